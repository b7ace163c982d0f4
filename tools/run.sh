#!/usr/bin/env bash
# Installs what is missing, builds the instrument and runs it on state/ (or the directory given with
# --state DIR; a relative one is taken from the directory this is run in). A board restart ends the
# process with exit code 75; it is then started again on the same state, as the real board would
# reboot. SIGINT and SIGTERM (and SIGHUP) stop the instrument and this script; SIGUSR1 is passed on
# as a power failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
build="$root/build"
bin="$build/app/quillmere"

# A second start goes straight to the binary: the packages are checked again only when their list
# changed, CMake configures only a new build folder (ninja runs it again when a CMake file changed)
# and the build runs only when something changed.
deps_stamp="$build/.deps-checked"
deps_sum=$(cksum <"$root/tools/install-deps.sh")
if [[ ! -f $deps_stamp || $(<"$deps_stamp") != "$deps_sum" ]]; then
  "$root/tools/install-deps.sh"
  mkdir -p "$build"
  printf '%s\n' "$deps_sum" >"$deps_stamp"
fi
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
fi
# ninja itself takes a second even with nothing to do (CMake re-checks its file lists), so it runs
# only when a file of the tree is newer than the last build. The state directory is no source, even
# inside the tree: the instrument writes to it all the time.
state=state
args=("$@")
for ((i = 0; i < ${#args[@]}; ++i)); do
  case ${args[i]} in
  --state) if ((i + 1 < ${#args[@]})); then state=${args[i + 1]}; fi ;;
  --state=*) state=${args[i]#--state=} ;;
  esac
done
# find's -path takes a pattern: the directory's own name is matched literally.
state_pattern=$(realpath -m -- "$state" | sed 's/[][*?\\]/\\&/g')
built="$build/.built"
if [[ ! -x $bin || ! -f $built ||
  -n $(find "$root" -mindepth 1 \( -path "$root/build*" -o -path "$root/.git" -o -path "$state_pattern" \) -prune \
    -o -newer "$built" -print -quit) ]]; then
  touch "$built.new"
  ninja -C "$build" quillmere | grep -v '^ninja: \(Entering directory\|Leaving directory\|no work to do\)' || true
  [[ ${PIPESTATUS[0]} -eq 0 ]] || exit 1
  mv "$built.new" "$built"
fi

child=0
stopping=0
forward() {
  [[ $1 == USR1 ]] || stopping=1
  if ((child)); then kill -s "$1" "$child" 2>/dev/null || true; fi
}
trap 'forward INT' INT
trap 'forward TERM' TERM
trap 'forward TERM' HUP
trap 'forward USR1' USR1
# Never leave the instrument behind: on any way out of this script it is stopped, and if the
# script is killed outright the kernel sends it SIGTERM (parent-death signal).
trap 'if ((child)); then kill -s TERM "$child" 2>/dev/null || true; fi' EXIT

while true; do
  setpriv --pdeathsig TERM -- "$bin" "$@" <&0 &
  child=$!
  # wait returns early for every signal caught above; wait again until the instrument has ended,
  # then take its exit status (the shell keeps it).
  while kill -0 "$child" 2>/dev/null; do wait "$child" || true; done
  wait "$child" && rc=0 || rc=$?
  child=0
  if [[ $rc -ne 75 || $stopping -eq 1 ]]; then exit "$rc"; fi
  echo "quillmere: board restart"
done
