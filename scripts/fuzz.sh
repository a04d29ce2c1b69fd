#!/usr/bin/env bash
# Builds the device layer's libFuzzer targets with clang (ASan + UBSan) in
# build/fuzz and runs each for FUZZ_SECONDS (default 20). Longer by hand:
#   FUZZ_SECONDS=600 scripts/fuzz.sh   or   scripts/fuzz.sh receive_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
targets=(config_parse_fuzz debug_snapshot_fuzz hall_status_fuzz receive_fuzz intel_hex_fuzz halvik_answer_fuzz http_request_fuzz)
if [[ $# -gt 0 ]]; then targets=("$@"); fi

cmake -S . -B build/fuzz -G Ninja \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRIX_SANITIZE="address;undefined" \
  -DVELTRIX_FUZZ=ON -DVELTRIX_BUILD_HOST=OFF -DVELTRIX_BUILD_TESTS=OFF -DVELTRIX_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j2 --target "${targets[@]}" fuzz_make_seeds

corpus=build/fuzz/corpus
artifacts=build/fuzz/artifacts
rm -rf "$artifacts" && mkdir -p "$artifacts"
for t in "${targets[@]}"; do mkdir -p "$corpus/$t"; done
build/fuzz/device/fuzz/fuzz_make_seeds "$corpus"
for d in device/fuzz/seeds/*/; do cp -n "$d"* "$corpus/$(basename "$d")/" 2>/dev/null || true; done

for t in "${targets[@]}"; do
  echo "== $t (${seconds}s)"
  build/fuzz/device/fuzz/"$t" -max_total_time="$seconds" -max_len=20000 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/$t-" -print_final_stats=1 "$corpus/$t" 2>&1 | grep -E '^(==|#[0-9]+ +DONE|stat::number_of_executed_units|SUMMARY|ERROR)' || true
  # libFuzzer exits non-zero on a crash; grep above swallows it, so check explicitly.
  if ls "$artifacts/$t-"* >/dev/null 2>&1; then
    echo "fuzz target $t found a failing input:" && ls "$artifacts/$t-"*
    exit 1
  fi
done
echo "fuzzing finished without failures"
