#!/usr/bin/env bash
# Builds the libFuzzer entry points in the test tree (tools/test_tree.sh) and runs each for a short
# while (seconds per fuzzer, default 10; as many at once as there are cores), starting from its seeds in fuzz/corpus/NAME (made from real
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
fuzz_one() {
  local fuzzer=$1 seeds=../../fuzz/corpus/${1#fuzz_}
  local corpora=("corpus/$fuzzer")  # the first is where libFuzzer keeps what it finds
  mkdir -p "${corpora[0]}"
  [[ -d $seeds ]] && corpora+=("$seeds")
  ./"$fuzzer" "${corpora[@]}" -max_total_time="$seconds" -print_final_stats=0 2>"$fuzzer.log" ||
    { echo "$fuzzer failed:"; tail -40 "$fuzzer.log"; return 1; }
}
# As many fuzzers at once as there are cores; every one runs to its end, any failure fails the run.
status=0
for fuzzer in fuzz_*; do
  [[ -x $fuzzer ]] || continue
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || status=1; done
  echo "fuzzing $fuzzer for ${seconds}s"
  fuzz_one "$fuzzer" &
done
while (($(jobs -rp | wc -l) > 0)); do wait -n || status=1; done
wait || status=1
((status == 0)) || exit 1
echo "fuzzers: no crash"
