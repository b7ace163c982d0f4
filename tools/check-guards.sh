#!/usr/bin/env bash
# Every guard of the layering, in one command: the text checks, the format check and the planted
# faults of tools/mutants/ still applying, on the tree, and, given a configured and built BUILD
# folder, the checks of its evaluated target graph and compiled objects (tools/guards): include
# visibility, the layer graph, host calls, orphan sources. Each failure names the file and the rule;
# the exit status is non-zero when any guard fails.
#
#   tools/check-guards.sh [--skip GUARD,...] [BUILD]
#   GUARD: layers format plants includes graph host_calls orphans
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
skip=,
if [[ ${1:-} == --skip ]]; then
  skip=",$2,"
  shift 2
fi
build=${1:-}
fail=0
run() {
  local guard=$1
  shift
  [[ $skip == *",$guard,"* ]] && { echo "guard $guard: skipped"; return; }
  "$@" || { echo "guard $guard: FAILED"; fail=1; }
}
run layers "$here/check-layers.sh" "$here/.."
run format "$here/check-format.sh" "$here/.."
run plants "$here/guards/plants.sh"
if [[ -n $build ]]; then
  for guard in includes graph host_calls orphans; do
    run $guard /usr/bin/python3 -B "$here/guards/$guard.py" "$build"
  done
fi
exit $fail
