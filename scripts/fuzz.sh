#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer over the whole back end) and runs each for a set time.
#   scripts/fuzz.sh [SECONDS-PER-TARGET] [TARGET...]      (default 60 s, every target)
# Each target starts from its seed corpus in fuzz/corpus/NAME; what it learns goes to
# build-fuzz/corpus/NAME, and any crash to build-fuzz/crashes/ (keep it as a test case).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(args check_url ledger_lines)
build_dir=${ANVIL_FUZZ_BUILD_DIR:-build-fuzz}
clang=${ANVIL_CLANG:-clang-16}
command -v "$clang" >/dev/null || { echo "fuzz: $clang not found (apt-get install clang-16 libclang-rt-16-dev)" >&2; exit 1; }

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$clang" \
  -DCMAKE_CXX_COMPILER="${clang/clang/clang++}" -DANVIL_FUZZ=ON -DANVIL_SANITIZE=address,undefined \
  -DANVIL_BUILD_SHELL=OFF -DANVIL_BUILD_TESTS=OFF -DANVIL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build_dir/crashes"
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build_dir/corpus/$t"
  log="$build_dir/fuzz_$t.log"
  echo "fuzz_$t: ${seconds}s"
  if ! "$build_dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build_dir/crashes/$t-" \
      "$build_dir/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    status=1
    echo "fuzz_$t: FOUND A FAULT (see $log and $build_dir/crashes/)"
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|cov: ' "$log" | tail -3 | sed "s/^/  /"
done
exit $status
