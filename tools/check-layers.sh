#!/usr/bin/env bash
# Fails when instrument code reaches past the kernel layer or across layers: raw threads, sleeps,
# clock reads or timed waits of the host, host mutexes in code that runs as kernel tasks, relative,
# absolute or macro includes, extern declarations in board/ and core/, board/ including a core/
# header, core/ including the simulated hardware, or a register offset written as a bare number.
# This reads the text; the host calls are checked for certain on the objects (tools/guards). Time and threads are only had
# through platform/kernel, so tests can run on the manual clock: a task blocked on a host mutex counts
# as running and stalls the manual clock's settle.
#
#   tools/check-layers.sh [ROOT]      ROOT defaults to the repository (tests pass fixture trees)
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2

# Files allowed one host facility on purpose, each with the reason.
# The clock chip seeds its calendar from the host's time of day once, when the board is built.
allowed_clock_reads='^platform/hw/src/host_calendar\.cpp:'

extensions=()
for ext in c cc cpp cxx c++ h hh hpp hxx h++ inl ipp tpp inc; do extensions+=("--include=*.$ext"); done
# An include directive however spaced; the path follows it.
include='^[[:space:]]*#[[:space:]]*(include|include_next|import)[[:space:]]*'

fail=0
report() {
  local what=$1 dirs=$2 pattern=$3 allowed=${4:-}
  local hits
  # shellcheck disable=SC2086 # dirs is a list of folders
  hits=$(grep -rnE "${extensions[@]}" "$pattern" $dirs 2>/dev/null)
  if [[ -n "$allowed" && -n "$hits" ]]; then
    hits=$(grep -vE "$allowed" <<<"$hits")
  fi
  if [[ -n "$hits" ]]; then
    echo "layer check: $what"
    echo "$hits"
    fail=1
  fi
}

existing() { for d in "$@"; do [[ -d $d ]] && printf '%s ' "$d"; done; }

# Include prefixes of a layer's libraries: the folder names under each <library>/include/.
include_prefixes() {
  local dir
  # shellcheck disable=SC2086
  for dir in $(find "$@" -type d -path '*/include/*' -prune 2>/dev/null); do
    basename "$dir"
  done | sort -u | paste -sd'|'
}

scanned=$(existing core board app quillmere_lib platform/hw)
tasks=$(existing core board app quillmere_lib)
if [[ -n "$scanned" ]]; then
  report "threads outside the kernel layer" "$scanned" 'std::(j)?thread\b|pthread_create|std::async\b'
  report "sleeps outside the kernel layer" "$scanned" 'sleep_for|sleep_until|\busleep\(|\bnanosleep\(|\bsleep\('
  report "host clock reads outside the kernel layer" "$scanned" \
    'std::chrono::(steady|system|high_resolution|utc|tai|gps|file)_clock|\bclock_gettime\(|\bgettimeofday\(|\btimerfd_|(^|[^A-Za-z0-9_.>])time\(' \
    "$allowed_clock_reads"
  report "timed waits outside the kernel layer" "$scanned" \
    '\b(wait|try_lock|try_acquire|try_lock_shared)_(for|until)\b|condition_variable|#include *<(semaphore|latch|barrier)>|\b(sem_timedwait|sem_clockwait|pthread_cond_timedwait|pthread_cond_clockwait|pthread_mutex_timedlock|pthread_mutex_clocklock)\b'
  report "relative includes (name the header by its library's include path)" "$scanned" \
    "$include[<\"](\\.\\.?/|[^>\"]*/\\.\\.?/)"
  report "absolute includes" "$scanned" "$include[<\"]/"
  report "includes of a macro (name the header)" "$scanned" "$include([^<\"[:space:]]|\$)"
fi
if [[ -n "$tasks" ]]; then
  report "host mutexes in code that runs as kernel tasks" "$tasks" \
    'std::(recursive_|timed_|recursive_timed_|shared_|shared_timed_)?mutex\b|std::(lock_guard|unique_lock|scoped_lock|shared_lock)\b|pthread_mutex_'
fi
board=$(existing board)
core_prefixes=$(include_prefixes core)
if [[ -n "$board" && -n "$core_prefixes" ]]; then
  report "board/ includes a core/ header" "$board" "$include[<\"](core|$core_prefixes)/"
fi
# Register offsets and addresses are named once, in platform/hw/include/hw/regs/<device>.h.
drivers=$(existing board platform/hw/src)
if [[ -n "$drivers" ]]; then
  report "bare register numbers (name them in hw/regs/)" "$drivers" \
    'bus(Read|Write)(8|16|32)\([^,;)]*\b(0x[0-9A-Fa-f]+|[0-9]{2,})\b|case +0x[0-9A-Fa-f]+:'
fi
# A header of the library that owns a function declares it; a declaration of one's own reaches past
# the include check.
inner=$(existing board core)
if [[ -n "$inner" ]]; then
  report "extern declarations of functions in board/ or core/ (include the owner's header)" "$inner" \
    '\bextern\b[^;={]*\('
fi
core=$(existing core)
hw_prefixes=$(include_prefixes platform/hw)
if [[ -n "$core" ]]; then
  report "core/ includes the simulated hardware" "$core" "$include[<\"](platform/hw|${hw_prefixes:-hw})/"
fi
exit $fail
