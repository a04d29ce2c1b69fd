#!/usr/bin/env bash
# The host's threaded code under ThreadSanitizer: builds the tsan preset
# (only tests marked THREADED are built there) and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VELTRIX_JOBS:-$(nproc)}
cmake --preset tsan >/dev/null
# Only the threaded tests and what they link: the rest has no threads to check.
cmake --build --preset tsan -j "$jobs" --target threaded_tests
# TSan needs the classic address space layout on newer kernels; tsan.supp
# covers the system libraries that are not built with it (GLib's D-Bus thread).
TSAN_OPTIONS="suppressions=$(pwd)/scripts/tsan.supp ${TSAN_OPTIONS:-}" \
  setarch "$(uname -m)" -R ctest --preset tsan -L threaded -j "$jobs" --timeout 300
