#!/usr/bin/env bash
# Builds the libFuzzer entry points in the test tree (tools/test_tree.sh) and runs each for a short
# while (seconds per fuzzer, default 10), starting from its seeds in fuzz/corpus/NAME (made from real
# files) and what earlier runs found in build-test/fuzz/corpus/. A crash leaves its input in
# build-test/fuzz/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
tools/install-deps.sh --tests
source tools/test_tree.sh
configure_test_tree
cmake --build build-test -j "$(nproc)" --target fuzzers
cd build-test/fuzz
for fuzzer in fuzz_*; do
  [[ -x $fuzzer ]] || continue
  echo "fuzzing $fuzzer for ${seconds}s"
  corpora=("corpus/$fuzzer")  # the first is where libFuzzer keeps what it finds
  mkdir -p "${corpora[0]}"
  seeds=../../fuzz/corpus/${fuzzer#fuzz_}
  [[ -d $seeds ]] && corpora+=("$seeds")
  ./"$fuzzer" "${corpora[@]}" -max_total_time="$seconds" -print_final_stats=0 2>"$fuzzer.log" ||
    { tail -40 "$fuzzer.log"; exit 1; }
done
echo "fuzzers: no crash"
