#!/usr/bin/env bash
# Builds in dependency order:
#   device layer as wasm -> UI bundle (includes the .wasm) -> native (embeds the UI).
# Usage: scripts/build.sh [native preset: release (default) | dev | tsan] [--app]
#   --app builds only what a user runs (the module the page loads, the app and
#   veltrix-cli) and skips the test and benchmark programs: a first run is
#   minutes shorter.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
preset=release
app_only=0
for arg in "$@"; do
  case "$arg" in
    --app) app_only=1 ;;
    release | dev | tsan) preset=$arg ;;
    *)
      echo "build: unknown argument '$arg' (presets: release, dev, tsan; flag: --app)" >&2
      exit 2
      ;;
  esac
done
jobs=${VELTRIX_JOBS:-$(nproc)}
wasm_targets=()
native_targets=()
if [ "$app_only" -eq 1 ]; then
  wasm_targets=(--target veltrix-device)
  native_targets=(--target veltrix veltrix-cli)
fi

echo "== wasm device layer"
cmake --preset wasm >/dev/null
cmake --build --preset wasm -j "$jobs" "${wasm_targets[@]}"

echo "== UI bundle"
(cd ui && npm run --silent build)

echo "== native ($preset)"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs" "${native_targets[@]}"
