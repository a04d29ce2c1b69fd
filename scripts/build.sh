#!/usr/bin/env bash
# Builds everything in dependency order:
#   device layer as wasm -> UI bundle (includes the .wasm) -> native (embeds the UI).
# Usage: scripts/build.sh [native preset: release (default) | dev | tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
preset=${1:-release}
jobs=${VELTRIX_JOBS:-$(nproc)}

echo "== wasm device layer"
cmake --preset wasm >/dev/null
cmake --build --preset wasm -j "$jobs"

echo "== UI bundle"
(cd ui && npm run --silent build)

echo "== native ($preset)"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
