#!/usr/bin/env bash
# Memory of the whole app (our process and the WebKit processes it starts)
# after it has sat idle with simulated keypads connected, measured beside its
# floor: a bare WebKitGTK window of the same size showing a blank page
# (bare_window), one after the other under the same display and environment.
# Prints figures; never fails on them.
#   bench/app/app_memory.sh [BINARY] [IDLE_SECONDS] [DEMO_MODELS] [BARE_WINDOW]
# Run under a display (xvfb-run -a dbus-run-session bench/app/app_memory.sh) with a release build.
set -euo pipefail
bin=${1:-build/bin/veltrix}
idle=${2:-60}
models=${3:-v3}
bare=${4:-build/release/bench/app/bare_window}

profile=$(mktemp -d)
pid=
trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; rm -rf "$profile"' EXIT
# The same for both: a private profile (the single-instance lock and settings
# are per user) and WebKit's DMABUF renderer off, as under Xvfb it falls back anyway.
run() {
  HOME=$profile XDG_CONFIG_HOME=$profile/config XDG_DATA_HOME=$profile/data XDG_CACHE_HOME=$profile/cache \
    WEBKIT_DISABLE_DMABUF_RENDERER=1 "$@" >/dev/null 2>&1 &
  pid=$!
}

# A process and every descendant (WebKit's web and network processes).
tree() {
  echo "$1"
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$c"; done
}
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# Prints each process of the tree and sets total_pss / total_private (kB).
measure() {
  total_pss=0
  total_private=0
  local p name pss private
  for p in $(tree "$1"); do
    [ -r /proc/"$p"/smaps_rollup ] || continue
    name=$(tr -d '\0' </proc/"$p"/comm)
    pss=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup)
    private=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' /proc/"$p"/smaps_rollup)
    printf '  %-24s PSS %7s MB   private %7s MB\n' "$name" "$(mb "$pss")" "$(mb "$private")"
    total_pss=$((total_pss + pss))
    total_private=$((total_private + private))
  done
}
stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

bare_pss=
if [ -x "$bare" ]; then
  echo "bare window ($bare), after $idle s:"
  run "$bare"
  sleep "$idle"
  measure "$pid"
  stop
  bare_pss=$total_pss
  printf 'figure bare WebKitGTK window after %s s: PSS %s MB, private %s MB\n' \
    "$idle" "$(mb "$total_pss")" "$(mb "$total_private")"
else
  echo "no bare window program at $bare (cmake --build build/release --target bare_window)"
fi

echo "app ($bin --demo=$models), after $idle s:"
run "$bin" --demo="$models"
sleep "$idle"
measure "$pid"
stop
printf 'figure app after %s s idle with --demo=%s: PSS %s MB, private %s MB\n' \
  "$idle" "$models" "$(mb "$total_pss")" "$(mb "$total_private")"
if [ -n "$bare_pss" ]; then
  printf 'figure app over the bare window: %s MB PSS (goal: at most 45 MB)\n' "$(mb $((total_pss - bare_pss)))"
fi
