#!/usr/bin/env bash
# tools/test.sh with --help (or -h) prints its usage and exits 0; with anything else the usage goes
# to standard error with exit code 2; neither starts a run. The script runs from a copy in a scratch
# tree whose install step only says that a run started and fails, so a run that starts stops there.
#
#   help_test.sh TEST_SCRIPT
set -uo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tools"
cp "$1" "$scratch/tools/test.sh"
printf '#!/usr/bin/env bash\necho "a run started"\nexit 1\n' >"$scratch/tools/install-deps.sh"
chmod +x "$scratch/tools/test.sh" "$scratch/tools/install-deps.sh"

failed=0
expect() {  # expect CODE STREAM ARGS...: the exit code and where the usage goes (stdout or stderr)
  local code=$1 stream=$2
  shift 2
  "$scratch/tools/test.sh" "$@" >"$scratch/out" 2>"$scratch/err"
  local got=$?
  local what="tools/test.sh $*"
  [[ $got -eq $code ]] || { echo "$what: exit code $got, not $code"; failed=1; }
  grep -q '^usage: tools/test.sh' "$scratch/$stream" || { echo "$what: no usage on $stream"; failed=1; }
  if grep -q 'a run started' "$scratch/out" "$scratch/err"; then
    echo "$what: a run started"
    failed=1
  fi
}
expect 0 out --help
expect 0 out -h
expect 2 err --bogus
expect 2 err --help more
((failed == 0)) && echo "ok"
exit $failed
