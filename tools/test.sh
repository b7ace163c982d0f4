#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test through CTest, then each fuzzer briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --tests
tools/check-layers.sh
tools/check-format.sh
jobs=$(nproc)
# -O1 with minimal debug info keeps the sanitizer build quick to compile and its reports readable; ccache
# shares objects between clones of the repository.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" \
  -DCMAKE_C_FLAGS="-O1 -g1" -DQM_SANITIZE=ON -DQM_BENCH=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build-test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 300
# A short run of every fuzzer; long runs belong outside CI (tools/fuzz.sh SECONDS).
tools/fuzz.sh 10
