#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer over the whole back end) and runs each for a set time.
#   scripts/fuzz.sh [SECONDS-PER-TARGET] [TARGET...]      (default 60 s, every target)
# Each target starts from its seed corpus in fuzz/corpus/NAME (the model-file seeds are
# written into build-fuzz/seeds/ by fuzz_model_seed, being mostly zero weights); what it
# learns goes to build-fuzz/corpus/NAME, and any crash to build-fuzz/crashes/ (keep it
# as a test case in tests/fuzz_regressions).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(args check_url ledger_lines model_file recording replies iq)
build_dir=${ANVIL_FUZZ_BUILD_DIR:-build-fuzz}
clang=${ANVIL_CLANG:-clang-16}
command -v "$clang" >/dev/null || { echo "fuzz: $clang not found (apt-get install clang-16 libclang-rt-16-dev)" >&2; exit 1; }

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$clang" \
  -DCMAKE_CXX_COMPILER="${clang/clang/clang++}" -DANVIL_FUZZ=ON -DANVIL_SANITIZE=address,undefined \
  -DANVIL_BUILD_SHELL=OFF -DANVIL_BUILD_TESTS=OFF -DANVIL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]/#/fuzz_}" fuzz_model_seed

# Leaks inside system libraries met on damaged input are listed in fuzz/lsan.supp.
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0
command -v llvm-symbolizer >/dev/null && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer)}
mkdir -p "$build_dir/crashes" "$build_dir/seeds/model_file"
"$build_dir/fuzz/fuzz_model_seed" "$build_dir/seeds/model_file"
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build_dir/corpus/$t"
  log="$build_dir/fuzz_$t.log"
  seeds=()
  for dir in "fuzz/corpus/$t" "$build_dir/seeds/$t"; do [[ -d $dir ]] && seeds+=("$dir"); done
  max_len=65536
  [[ $t == model_file ]] && max_len=262144 # the smallest whole model is 182 KiB
  echo "fuzz_$t: ${seconds}s"
  if ! "$build_dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=$max_len \
      -print_final_stats=1 -artifact_prefix="$build_dir/crashes/$t-" \
      "$build_dir/corpus/$t" "${seeds[@]}" >"$log" 2>&1; then
    status=1
    echo "fuzz_$t: FOUND A FAULT (see $log and $build_dir/crashes/)"
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|cov: ' "$log" | tail -3 | sed "s/^/  /"
done
exit $status
