#!/usr/bin/env bash
# Sets up, builds and runs every test: wasm tests under Node, UI checks and
# Vitest, native tests under ASan+UBSan, the host's threaded tests under TSan,
# fuzzers briefly, and the format check. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
jobs=${VELTRIX_JOBS:-$(nproc)}
failed=()
step() {
  local name=$1
  shift
  echo
  echo "==== $name"
  local t0=$SECONDS
  if ! "$@"; then failed+=("$name"); fi
  timings+=("$(printf '%5d s  %s' $((SECONDS - t0)) "$name")")
}
timings=()

scripts/setup.sh || exit 1

step "wasm build" bash -c "cmake --preset wasm >/dev/null && cmake --build --preset wasm -j $jobs"
step "wasm tests (Node)" ctest --preset wasm -j "$jobs"

step "UI format check" bash -c "cd ui && npm run --silent format:check"
step "UI lint" bash -c "cd ui && npx eslint ."
step "UI type check" bash -c "cd ui && npm run --silent typecheck"
step "UI tests (Vitest)" bash -c "cd ui && npx vitest run"
step "UI bundle" bash -c "cd ui && npm run --silent build"

# The Debian package from a release build of the app and CLI (it embeds the bundle above),
# checked by the distribution's validators and installed into a scratch root.
step "Debian package" bash -c "scripts/package.sh && scripts/check-package.sh"

step "native build (ASan+UBSan)" bash -c "cmake --preset dev >/dev/null && cmake --build --preset dev -j $jobs"
step "native tests (ASan+UBSan)" ctest --preset dev -j "$jobs" --timeout 300

# The real app under Xvfb, driven through WebKitWebDriver with simulated keypads.
step "real app end to end" env E2E_DEMO=v3,orlo,v2,v2-se-gen2 E2E_XSHOT=build/dev/src/webview/tests/veltrix_x_screenshot \
  timeout 900 xvfb-run -a dbus-run-session node ui/e2e/app.e2e.mjs build/bin/veltrix build/dev/e2e

if [ -f scripts/test-tsan.sh ]; then step "threaded tests (TSan)" scripts/test-tsan.sh; fi
if [ -f scripts/fuzz.sh ]; then step "fuzzers (short run)" scripts/fuzz.sh; fi
step "format check" cmake --build --preset dev --target format-check
# A whole-tree run takes an hour on two cores: the step checks what changed since the last one
# (TIDY_BASE in the script), which must stay clean.
step "clang-tidy (sources changed since the last whole-tree run)" scripts/tidy.sh build/dev

echo
echo "Step times:"
printf '  %s\n' "${timings[@]}"
echo "  total $SECONDS s"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED steps: ${failed[*]}"
  exit 1
fi
echo "All test steps passed."
