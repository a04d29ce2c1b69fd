#!/usr/bin/env bash
# clang-tidy (checks in .clang-tidy) over our C++ sources, with the compile
# commands of a configured native tree.
# Usage: scripts/tidy.sh [--all | --since REV] [BUILD_DIR (default build/dev)]
#
# A whole-tree run takes far longer than the test command can afford on a
# two-core machine, so by default only the sources changed since TIDY_BASE are
# checked (a changed header brings in the sources that include it). Everything
# changed since then must be clean; after a clean `--all` run, move TIDY_BASE
# forward.
set -euo pipefail
cd "$(dirname "$0")/.."
TIDY_BASE=114147b
mode=since
base=$TIDY_BASE
build=build/dev
while [ $# -gt 0 ]; do
  case "$1" in
    --all) mode=all ;;
    --since)
      base=$2
      shift
      ;;
    *) build=$1 ;;
  esac
  shift
done
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "tidy: $db is missing; configure that tree first" >&2
  exit 2
fi
root=$(pwd)
# Our translation units in the compile database (generated sources excluded).
mapfile -t units < <(python3 - "$db" "$root" <<'PY'
import json, sys
db, root = sys.argv[1], sys.argv[2]
dirs = ("common/", "device/", "src/", "tools/", "bench/")
seen = set()
for entry in json.load(open(db)):
    f = entry["file"]
    if f.startswith(root + "/"):
        rel = f[len(root) + 1:]
        if rel.startswith(dirs) and rel not in seen:
            seen.add(rel)
            print(rel)
PY
)
if [ "$mode" = since ]; then
  mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.hpp')
  selected=()
  for unit in "${units[@]}"; do
    for file in "${changed[@]}"; do
      case "$file" in
        *.cpp) if [ "$file" = "$unit" ]; then selected+=("$unit") && break; fi ;;
        *.hpp)
          # Public headers are included by their path under include/, private ones by name.
          inc=${file#*include/}
          if grep -qF -e "\"$inc\"" -e "<$inc>" -e "/$(basename "$file")\"" -e "\"$(basename "$file")\"" "$unit"; then
            selected+=("$unit") && break
          fi
          ;;
      esac
    done
  done
  echo "tidy: ${#selected[@]} of ${#units[@]} sources changed since $base"
else
  selected=("${units[@]}")
  echo "tidy: all ${#selected[@]} sources"
fi
if [ "${#selected[@]}" -eq 0 ]; then exit 0; fi
jobs=${VELTRIX_JOBS:-$(nproc)}
# clang prints a count of the (suppressed) warnings in system headers per file.
set +e
printf '%s\n' "${selected[@]}" | xargs -P "$jobs" -n 1 clang-tidy-14 -p "$build" --quiet 2>&1 |
  grep -v ' warnings\? generated\.$'
status=${PIPESTATUS[1]}
if [ "$status" -ne 0 ]; then
  echo "tidy: findings above"
  exit 1
fi
echo "tidy: clean"
