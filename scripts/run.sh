#!/usr/bin/env bash
# Sets up, builds and starts Veltrix. Extra arguments go to the app.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release --app
if [ ! -x build/bin/veltrix ]; then
  echo "run: the native host is not built yet; everything else was built." >&2
  exit 0
fi
args=("$@")
# With no Veltrix device attached (vendor 0x5D3E), start with simulated keypads.
if [ "${#args[@]}" -eq 0 ] && ! grep -qis '5d3e' /sys/class/hidraw/*/device/uevent 2>/dev/null; then
  args=(--demo)
fi
exec build/bin/veltrix "${args[@]}"
