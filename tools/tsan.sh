#!/usr/bin/env bash
# Builds the tests and the instrument with ThreadSanitizer in their own tree (build-tsan/, see
# tools/test_tree.sh), runs every test through CTest, then the instrument on a new state directory
# for a minute (SECONDS, the first argument) under 5 Modbus masters writing and reading parameters,
# with two power failures and restarts (tools/tsan_load.py). Fails on any report. Outside CI: the
# build and the run take long. QM_JOBS (default: every core) is the number of compile jobs and of
# tests run side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
tools/install-deps.sh --tests
source tools/test_tree.sh
configure_tsan_tree
jobs=${QM_JOBS:-$(nproc)}
cmake --build build-tsan -j "$jobs"
# Address-space randomisation on recent kernels leaves no room for ThreadSanitizer's shadow memory.
norandom=(setarch "$(uname -m)" -R)
# A report makes the program's exit status 66, which fails its test.
export TSAN_OPTIONS=second_deadlock_stack=1
"${norandom[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
"${norandom[@]}" /usr/bin/python3 tools/tsan_load.py build-tsan/app/quillmere "$reports" "$seconds"
if compgen -G "$reports/tsan.*" >/dev/null; then
  cat "$reports"/tsan.*
  echo "ThreadSanitizer: the running instrument reported the races above"
  exit 1
fi
echo "ThreadSanitizer: no report"
