#!/usr/bin/env bash
# Installs what is missing, builds the tests and the fuzzers in one tree (tools/test_tree.sh), runs
# every test through CTest, then each fuzzer briefly.
set -euo pipefail
usage() {
  cat <<'USAGE'
usage: tools/test.sh [--help]

Installs what is missing (Debian packages), builds the tests and the fuzzers in build-test/, runs
every test through CTest, then each fuzzer briefly. It takes no other argument. To build and run a
few suites, see docs/developers.md; the longer checks run by hand: tools/fuzz.sh SECONDS,
tools/tsan.sh and tools/mutants.sh.
USAGE
}
if (($# > 0)); then
  if [[ $# -eq 1 && ($1 == --help || $1 == -h) ]]; then
    usage
    exit 0
  fi
  usage >&2
  exit 2
fi
cd "$(dirname "$0")/.."
tools/install-deps.sh --tests
source tools/test_tree.sh
configure_test_tree
cmake --build build-test -j "$(nproc)"
tools/check-guards.sh build-test
# handle_abort: a program ended by abort (an uncaught exception, a failed check) prints its stack.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:handle_abort=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Entries run side by side by the share of a core each takes (QM_SHARES_PER_CORE, cmake/quillmere.cmake):
# a computing entry a whole core, one that mostly waits a share, so the waits overlap.
shares=$(sed -n 's/^QM_SHARES_PER_CORE:STRING=//p' build-test/CMakeCache.txt)
slots=$((shares * $(nproc)))
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "0", "slots": %d}]}]}\n' "$slots" \
  >build-test/cores.json
ctest --test-dir build-test --output-on-failure -j "$slots" --resource-spec-file "$PWD/build-test/cores.json" --timeout 300
# A short run of every fuzzer (its seeds and a few seconds of its own inputs); long runs belong
# outside CI (tools/fuzz.sh SECONDS).
tools/fuzz.sh 3
