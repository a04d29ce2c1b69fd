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
TIDY_BASE=db62a5f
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
  changed=$(git diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.hpp')
  mapfile -t selected < <(python3 - "$changed" "${units[@]}" <<'PY'
import re, sys
changed = sys.argv[1].split()
sources = {c for c in changed if c.endswith(".cpp")}
# Public headers are included by their path under include/, private ones by name.
headers = set()
for h in (c for c in changed if c.endswith(".hpp")):
    headers.add(h.split("include/", 1)[1] if "include/" in h else h.rsplit("/", 1)[-1])
    headers.add(h.rsplit("/", 1)[-1])
include = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
for unit in sys.argv[2:]:
    if unit in sources:
        print(unit)
        continue
    try:
        text = open(unit, encoding="utf-8", errors="replace").read()
    except OSError:
        continue
    for inc in include.findall(text):
        if inc in headers or inc.rsplit("/", 1)[-1] in headers and "/" not in inc:
            print(unit)
            break
PY
  )
  echo "tidy: ${#selected[@]} of ${#units[@]} sources changed since $base"
else
  selected=("${units[@]}")
  echo "tidy: all ${#selected[@]} sources"
fi
if [ "${#selected[@]}" -eq 0 ]; then exit 0; fi
jobs=${VELTRIX_JOBS:-$(nproc)}
# clang 14 does not see Boost 1.74's coroutine support by itself (g++ does);
# without these the network services' co_await code does not parse.
extra=(--extra-arg=-DBOOST_ASIO_HAS_CO_AWAIT --extra-arg=-DBOOST_ASIO_HAS_STD_COROUTINE)
# clang prints a count of the (suppressed) warnings in system headers per file.
set +e
printf '%s\n' "${selected[@]}" | xargs -P "$jobs" -n 1 clang-tidy-14 -p "$build" --quiet "${extra[@]}" 2>&1 |
  grep -v ' warnings\? generated\.$'
status=${PIPESTATUS[1]}
if [ "$status" -ne 0 ]; then
  echo "tidy: findings above"
  exit 1
fi
echo "tidy: clean"
