#!/usr/bin/env bash
# Sizes and speeds of wasm builds of the device module, under Node and WebKitGTK.
#   bench/wasm_eh/run.sh <wasm_eh_webkit binary> label=<module dir> [label=<module dir>...]
# Every workload runs in a fresh process, so one workload's compilation in the
# background does not land in another's figures. WASM_EH_ONLY picks workloads
# (comma-separated keys: codec,throw,calls-ok,calls-fail,ping,config-io).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
runner=$1
shift
workloads=${WASM_EH_ONLY:-codec,throw,calls-ok,calls-fail,ping,config-io}
status=0
for pair in "$@"; do
  label=${pair%%=*}
  dir=${pair#*=}
  echo "== $label ($dir)"
  for f in veltrix-device.wasm veltrix-device.mjs veltrix-device-test.wasm; do
    if [ ! -f "$dir/$f" ]; then
      echo "missing $dir/$f (build veltrix-device and veltrix-device-test there first)"
      status=1
      continue 2
    fi
    printf '  %-26s %9d bytes raw %9d bytes gzip -9\n' "$f" "$(stat -c %s "$dir/$f")" "$(gzip -9c "$dir/$f" | wc -c)"
  done
done
for pair in "$@"; do
  label=${pair%%=*}
  dir=${pair#*=}
  for w in ${workloads//,/ }; do
    WASM_EH_ONLY=$w node "$here/node-bench.mjs" "$dir" "$label" || status=1
  done
done
for pair in "$@"; do
  label=${pair%%=*}
  dir=${pair#*=}
  for w in ${workloads//,/ }; do
    # The session bus and Xvfb chatter on stderr; the page's failures come on stdout or the exit status.
    WASM_EH_ONLY=$w NO_AT_BRIDGE=1 timeout 900 xvfb-run -a dbus-run-session "$runner" "$dir" "$label" 2>/dev/null ||
      status=1
  done
done
exit $status
