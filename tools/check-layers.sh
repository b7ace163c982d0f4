#!/usr/bin/env bash
# Fails when instrument code (core/, board/) reaches past the kernel layer: raw threads, sleeps,
# clock reads or timed waits of the host, or - for core/ - the simulated hardware's internals.
# Time and threads are only had through platform/kernel, so tests can run on the manual clock.
set -uo pipefail
cd "$(dirname "$0")/.."

fail=0
report() {
  local what=$1 dirs=$2 pattern=$3
  local hits
  hits=$(grep -rnE --include='*.cpp' --include='*.h' --include='*.hpp' "$pattern" $dirs 2>/dev/null)
  if [[ -n "$hits" ]]; then
    echo "layer check: $what"
    echo "$hits"
    fail=1
  fi
}

existing() { for d in "$@"; do [[ -d $d ]] && printf '%s ' "$d"; done; }

code=$(existing core board)
if [[ -n "$code" ]]; then
  report "threads outside the kernel layer" "$code" 'std::(j)?thread\b|pthread_create|std::async\b'
  report "sleeps outside the kernel layer" "$code" 'sleep_for|sleep_until|\busleep\(|\bnanosleep\(|\bsleep\('
  report "host clock reads outside the kernel layer" "$code" \
    'std::chrono::(steady|system|high_resolution)_clock|\bclock_gettime\(|\bgettimeofday\(|\btimerfd_'
  report "timed waits outside the kernel layer" "$code" 'condition_variable'
fi
core=$(existing core)
if [[ -n "$core" ]]; then
  report "core/ includes the simulated hardware" "$core" '#include *[<"](hw|platform/hw)/'
fi
exit $fail
