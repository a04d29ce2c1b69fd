#!/usr/bin/env bash
# The host's threaded code under ThreadSanitizer: builds the tsan preset
# (only tests marked THREADED are built there) and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VELTRIX_JOBS:-$(nproc)}
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
# TSan needs the classic address space layout on newer kernels.
setarch "$(uname -m)" -R ctest --preset tsan -j "$jobs" --timeout 300
