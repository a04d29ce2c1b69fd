#!/usr/bin/env bash
# Memory of the whole app (our process and the WebKit processes it starts)
# after it has sat idle with simulated keypads connected. Prints figures;
# never fails on them.
#   bench/app/app_memory.sh [BINARY] [IDLE_SECONDS] [DEMO_MODELS]
# Run under a display (xvfb-run -a bench/app/app_memory.sh) with a release build.
set -euo pipefail
bin=${1:-build/bin/veltrix}
idle=${2:-60}
models=${3:-v3}

profile=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$profile"' EXIT
# A private profile: the single-instance lock and settings are per user.
HOME=$profile XDG_CONFIG_HOME=$profile/config XDG_DATA_HOME=$profile/data XDG_CACHE_HOME=$profile/cache \
  "$bin" --demo="$models" >/dev/null 2>&1 &
pid=$!
sleep "$idle"

# Our process and every descendant (WebKit's web and network processes).
tree() {
  echo "$1"
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$c"; done
}
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
total_pss=0
total_private=0
for p in $(tree "$pid"); do
  [ -r /proc/"$p"/smaps_rollup ] || continue
  name=$(tr -d '\0' </proc/"$p"/comm)
  pss=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup)
  private=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' /proc/"$p"/smaps_rollup)
  printf '%-24s PSS %7s MB   private %7s MB\n' "$name" "$(mb "$pss")" "$(mb "$private")"
  total_pss=$((total_pss + pss))
  total_private=$((total_private + private))
done
printf 'figure app after %s s idle with --demo=%s: PSS %s MB, private %s MB (goal: 250 MB)\n' \
  "$idle" "$models" "$(mb "$total_pss")" "$(mb "$total_private")"
