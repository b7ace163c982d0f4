#!/usr/bin/env bash
# Installs what is missing, builds the instrument and runs it on state/ (or the directory given with
# --state DIR). A board restart ends the process with exit code 75; it is then started again on
# the same state, as the real board would reboot.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build --target quillmere
while true; do
  set +e
  build/app/quillmere "$@"
  rc=$?
  set -e
  [[ $rc -eq 75 ]] || exit $rc
  echo "quillmere: board restart"
done
