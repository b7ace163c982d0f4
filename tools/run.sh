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
jobs=${QM_JOBS:-$(nproc)}
if [[ ! -f $build/build.ninja ]]; then
  echo "quillmere: configuring the build in $build (CMake looks at the compilers and libraries: about a minute)"
  # Only the instrument's own sources, compiled in merged batches (QM_UNITY): half the compile work.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=OFF -DQM_UNITY=ON >/dev/null
fi
# ninja itself takes a second even with nothing to do (CMake re-checks its file lists), so it runs
# only when a file git tracks is newer than the last build: untracked ones (the state directory, a
# cache, a scratch folder) are no sources. Outside a git checkout it always runs.
built="$build/.built"
changed() {
  [[ -x $bin && -f $built ]] || return 0
  git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 0
  [[ -n $(cd "$root" && git ls-files -z | find -files0-from - -maxdepth 0 -newer "$built" -print -quit 2>/dev/null) ]]
}
if changed; then
  if [[ ! -x $bin ]]; then
    # The compile work of a first build with an empty compiler cache, in minutes of one core
    # (about 300 steps in merged batches: 168 and 186 s to a started instrument on 2 idle cores).
    core_minutes=6
    echo "quillmere: first build, usually about $(((core_minutes + jobs - 1) / jobs)) minutes on $jobs cores" \
      "(QM_JOBS; much less when the compiler cache already holds the objects)"
  fi
  touch "$built.new"
  ninja -C "$build" -j "$jobs" quillmere | grep -v '^ninja: \(Entering directory\|Leaving directory\|no work to do\)' || true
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
