#!/usr/bin/env bash
# The one benchmark command: a Release build without sanitizers, every benchmark program run with
# repetitions, one table of medians beside the baselines measured in the same program run, their
# ratios and the goals; then the running instrument (start-up time, idle CPU and wake-ups), its
# Modbus/TCP from outside beside a libmodbus server, 30 groups recording beside the idle instrument
# (CPU, bytes to the disk and syncs per second), its EtherNet/IP T->O intervals beside the
# engine's cycles, its FTP beside pyftpdlib and a plain paced sender, and its web server beside nginx.
# QM_BENCH_REPETITIONS (default 5), QM_BENCH_IDLE_SECONDS (default 30), QM_BENCH_MODBUS_SECONDS
# (default 5), QM_BENCH_RECORDING_SECONDS (default 20), QM_BENCH_VOLUME_SECONDS (default 600: the idle
# instrument's write volume), QM_BENCH_EIP_SECONDS (default 30), QM_BENCH_FTP_RUNS (default 3) and QM_BENCH_WEB_SECONDS
# (default 10) change the effort. QM_JOBS (default: every core) is the build's job count.
#
# usage: tools/bench.sh [REGEX]  with a regular expression, only the benchmarks whose names match it
# run (with the baselines they name, which must match too), and the running instrument is measured
# only when the expression matches "instrument", "modbus", "recording", "serial", "ethernetip", "ftp"
# or "web".
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --bench  # the peers the instrument is measured beside
repetitions=${QM_BENCH_REPETITIONS:-5}
idle_seconds=${QM_BENCH_IDLE_SECONDS:-30}
modbus_seconds=${QM_BENCH_MODBUS_SECONDS:-5}
recording_seconds=${QM_BENCH_RECORDING_SECONDS:-20}
volume_seconds=${QM_BENCH_VOLUME_SECONDS:-600}
eip_seconds=${QM_BENCH_EIP_SECONDS:-30}
ftp_runs=${QM_BENCH_FTP_RUNS:-3}
web_seconds=${QM_BENCH_WEB_SECONDS:-10}
filter=${1:-}
jobs=${QM_JOBS:-$(nproc)}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON -DQM_SANITIZE=OFF >/dev/null
cmake --build build-bench -j "$jobs"
results=build-bench/bench-results
rm -rf "$results"
mkdir -p "$results"
status=0
for program in build-bench/bench/bench_*; do
  name=$(basename "$program")
  if [[ -n "$filter" ]] && ! "$program" --benchmark_list_tests --benchmark_filter="$filter" | grep -q .; then
    continue
  fi
  echo "running $name" >&2
  "$program" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_filter="${filter:-.}" --benchmark_out="$results/$name.json" --benchmark_out_format=json \
    >/dev/null || status=1
done
if compgen -G "$results/*.json" >/dev/null; then
  echo
  tools/bench_table.py "$results"/*.json || status=1
fi
if [[ -z "$filter" ]] || grep -qE "$filter" <<<"instrument"; then
  echo
  tools/bench_instrument.py build-bench/app/quillmere "$idle_seconds" build-bench/bench/app/wake_floor || status=1
fi
if [[ -z "$filter" ]] || grep -qE "$filter" <<<"modbus"; then
  echo
  tools/bench_modbus.py build-bench/app/quillmere build-bench/bench/app/modbus_load \
    build-bench/bench/app/modbus_reference "$modbus_seconds" || status=1
fi
if [[ -z "$filter" ]] || grep -qE "$filter" <<<"recording"; then
  echo
  tools/bench_recording.py build-bench/app/quillmere "$recording_seconds" "$volume_seconds" || status=1
fi
if [[ -z "$filter" ]] || grep -qE "$filter" <<<"serial"; then
  echo
  tools/bench_serial.py build-bench/app/quillmere || status=1
fi
if [[ -z "$filter" ]] || grep -qE "$filter" <<<"ethernetip"; then
  echo
  tools/bench_eip.py build-bench/app/quillmere "$eip_seconds" || status=1
fi
if [[ -z "$filter" ]] || grep -qE "$filter" <<<"ftp"; then
  echo
  tools/bench_ftp.py build-bench/app/quillmere build-bench/bench/app/paced_sender "$ftp_runs" || status=1
fi
if [[ -z "$filter" ]] || grep -qE "$filter" <<<"web"; then
  echo
  tools/bench_web.py build-bench/app/quillmere build-bench/bench/app/web_draw_probe "$web_seconds" || status=1
fi
exit $status
