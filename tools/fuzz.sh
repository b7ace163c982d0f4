#!/usr/bin/env bash
# Builds the libFuzzer entry points with clang and runs each for a short while (seconds per fuzzer,
# default 10). A crash leaves its input in build-fuzz/fuzz/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" -DCMAKE_C_FLAGS="-O1 -g1" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQM_FUZZ=ON -DQM_TESTS=OFF -DQM_BENCH=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build-fuzz --target fuzzers
cd build-fuzz/fuzz
for fuzzer in fuzz_*; do
  [[ -x $fuzzer ]] || continue
  echo "fuzzing $fuzzer for ${seconds}s"
  ./"$fuzzer" -max_total_time="$seconds" -print_final_stats=0 2>"$fuzzer.log" || { tail -40 "$fuzzer.log"; exit 1; }
done
echo "fuzzers: no crash"
