#!/usr/bin/env bash
# The planted-fault check, run outside CI (like the long fuzz runs): every plant in tools/mutants/
# is a small patch that removes one check the tests must guard (a CRC of a stored or received
# format, the order of a durable write, a bound of a parser of outside input, a rights check, the
# local time of an exported date, the power-cut runner's own check). Each plant is applied in one
# scratch git worktree of the committed HEAD with its own test tree (reused across plants and runs,
# so only what a plant touches is rebuilt; ccache is shared), only the targets its suites need are
# built, those suites run until the first failure, and the plant is reverted; the suite that failed
# then runs again without the plant and must pass. The table at the end names, for each plant, the
# first test that failed, or SURVIVED; the run fails unless every plant was caught.
#
#   tools/mutants.sh               every plant
#   tools/mutants.sh NAME...       those plants alone (file names without .patch)
#   tools/mutants.sh --list        the plants, what they plant and the suites that own them
#
# A plant's first line: "# <what it plants> | build: <targets> | ctest: <regex of the suites>"
# (the regex runs to the end of the line).
# QM_JOBS (default 4) is the number of compile jobs and of suites run side by side;
# QM_MUTANTS_TREE the scratch worktree (default: beside this one). The caller's own tree is only
# read; uncommitted changes there are not part of the run.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
plants=$repo/tools/mutants
jobs=${QM_JOBS:-4}
scratch=${QM_MUTANTS_TREE:-$(dirname "$repo")/.$(basename "$repo")-mutants}

field() {  # field FILE what|build|ctest (the regex runs to the end of the line)
  local line
  line=$(sed -n '1s/^# *//p' "$1")
  case $2 in
    what) sed 's/ *| build: .*//' <<<"$line" ;;
    build) sed -n 's/.*| build: *\(.*\) *| ctest: .*/\1/p' <<<"$line" | sed 's/ *$//' ;;
    ctest) sed -n 's/.*| ctest: *//p' <<<"$line" ;;
  esac
}

names=()
if [[ ${1:-} == --list ]]; then
  for p in "$plants"/*.patch; do
    printf '%-28s %-44s %s\n' "$(basename "$p" .patch)" "$(field "$p" ctest)" "$(field "$p" what)"
  done
  exit 0
elif (($# > 0)); then
  for n in "$@"; do
    [[ -f $plants/$n.patch ]] || { echo "no plant $n (tools/mutants.sh --list)" >&2; exit 2; }
    names+=("$n")
  done
else
  for p in "$plants"/*.patch; do names+=("$(basename "$p" .patch)"); done
fi

# The scratch worktree: never the caller's own, always the caller's committed HEAD, nothing else.
rev=$(git -C "$repo" rev-parse HEAD)
if ! git -C "$scratch" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$repo" worktree add --detach "$scratch" "$rev" >/dev/null
fi
[[ $(git -C "$scratch" rev-parse --show-toplevel) != "$repo" ]] || { echo "scratch tree is the caller's" >&2; exit 2; }
revert() { git -C "$scratch" checkout --force --detach -q "$rev" && git -C "$scratch" reset -q --hard "$rev"; }
trap revert EXIT
trap 'exit 130' INT TERM
revert
cd "$scratch"
source tools/test_tree.sh
configure_test_tree
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
logs=$scratch/build-test/mutants
mkdir -p "$logs"

# Builds the targets and runs the suites (the first failure stops the run); the log is left in
# $logs/NAME.log.
build_and_run() {  # build_and_run "TARGETS" NAME REGEX
  local targets=() t args=()
  read -ra targets <<<"$1"
  for t in "${targets[@]}"; do args+=(--target "$t"); done
  nice -n 10 cmake --build build-test -j "$jobs" "${args[@]}" >"$logs/$2.build.log" 2>&1 || return 3
  local status=0
  nice -n 10 ctest --test-dir build-test -R "$3" -j "$jobs" --timeout 900 --stop-on-failure --output-on-failure \
    >"$logs/$2.log" 2>&1 || status=$?
  grep -q 'No tests were found' "$logs/$2.log" && return 4
  return "$status"
}

first_failure() {  # the first failing case in a ctest log, else the first failing entry
  local name
  name=$(grep -m1 -o '^\[  FAILED  \] [^ ,]*' "$1" | sed 's/^\[  FAILED  \] //') || true
  [[ -n $name ]] || name=$(sed -n '/tests FAILED:/{n;s/^[[:space:]]*[0-9]* - \([^ ]*\).*/\1/p;q}' "$1")
  echo "${name:-?}"
}

results=()
failed=0
for n in "${names[@]}"; do
  p=$plants/$n.patch
  build=$(field "$p" build)
  regex=$(field "$p" ctest)
  if ! git apply --check "$p" 2>/dev/null; then
    result="does not apply"
  else
    git apply "$p"
    echo "plant $n: $(field "$p" what)"
    status=0
    build_and_run "$build" "$n" "$regex" || status=$?
    revert
    case $status in
      0) result=SURVIVED ;;
      3) result="build failed (see $logs/$n.build.log)" ;;
      4) result="no suite matches" ;;
      *)
        caught=$(first_failure "$logs/$n.log")
        # The suite that failed must pass without the plant, or the plant proves nothing.
        suite=${caught%%.*}
        if build_and_run "$build" "$n.unplanted" "^(${suite//./\\.}|${caught//./\\.})(\\.tick_wrap)?\$"; then
          result="caught by $caught"
        else
          result="$suite fails without the plant too (see $logs/$n.unplanted.log)"
        fi
        ;;
    esac
  fi
  [[ $result == caught* ]] || failed=1
  results+=("$n"$'\t'"$result"$'\t'"$regex")
  echo "  $result"
done

printf '\n%-28s %-72s %s\n' plant result "suites run"
for r in "${results[@]}"; do
  IFS=$'\t' read -r n result regex <<<"$r"
  printf '%-28s %-72s %s\n' "$n" "$result" "$regex"
done
((failed == 0)) || { echo "planted faults: not every plant was caught"; exit 1; }
echo "planted faults: every plant was caught"
