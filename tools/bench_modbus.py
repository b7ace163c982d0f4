#!/usr/bin/env python3
"""The running instrument's Modbus/TCP from outside, beside a libmodbus server on the same machine:
the same libmodbus load (function-3 reads of 10 registers) against each, with 1 and 5 connections
(the instrument's loopback limit), SECONDS per run, runs alternating instrument, reference,
instrument, reference. Prints requests per second, p50 and p99 latency and the server process's CPU
per request for both, the ratios and the goals.

Reads only: a new instrument is locked down and answers reads of its registers to anyone; the
read-then-write pairs wait for a master that can claim it.

usage: bench_modbus.py QUILLMERE_BINARY LOAD_BINARY REFERENCE_BINARY [SECONDS]
Exit status 1 when a goal is missed (the table is printed either way)."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from bench_instrument import cpu_seconds, start, stop

CONNECTIONS = (1, 5)
# The instrument's network settings block: numeric registers every instrument answers.
READ_START = 4096
READ_COUNT = 10
RATE_GOAL = 0.9  # at least this times the reference's requests per second
P99_GOAL = 2.0
CPU_GOAL = 2.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout_s=30.0):
    """The Modbus system block starts listening in the engine's first cycles, after the start-up."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def run_load(load, port, connections, seconds, pid):
    """One run against the server on `port` (process `pid`): the load's figures and the server's
    CPU seconds spent meanwhile."""
    c0 = cpu_seconds(pid)
    out = subprocess.run([load, "127.0.0.1", str(port), str(connections), str(seconds), str(READ_START),
                          str(READ_COUNT)], capture_output=True, text=True)
    cpu = cpu_seconds(pid) - c0
    if out.returncode != 0:
        raise SystemExit(f"load against port {port} failed: {out.stdout}{out.stderr}")
    figures = dict(field.split("=") for field in out.stdout.split())
    return {k: float(v) for k, v in figures.items()}, cpu


def measure(runs):
    """Requests per second, p50 and p99 (the mean of the runs) and CPU microseconds per request."""
    requests = sum(r["requests"] for r, _ in runs)
    seconds = sum(r["seconds"] for r, _ in runs)
    return {
        "rate": requests / seconds,
        "p50": sum(r["p50_us"] for r, _ in runs) / len(runs),
        "p99": sum(r["p99_us"] for r, _ in runs) / len(runs),
        "cpu": 1e6 * sum(cpu for _, cpu in runs) / requests,
    }


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    binary, load, reference = sys.argv[1:4]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 5.0
    state = tempfile.mkdtemp(prefix="quillmere-modbus-")
    port = free_port()
    # A new instrument whose Modbus port is one nobody else on the host holds.
    with open(os.path.join(state, "board.toml"), "w") as f:
        f.write(f'[identity]\nmac = "02:12:34:56:78:9a"\n\n[ports]\nmodbus = {port}\n')
    ref = subprocess.Popen([reference], stdout=subprocess.PIPE, text=True)
    results = {}
    try:
        ref_port = int(ref.stdout.readline())
        proc, _, _ = start(binary, state)
        try:
            wait_listening(port)
            for n in CONNECTIONS:
                ours, theirs = [], []
                for _ in range(2):
                    ours.append(run_load(load, port, n, seconds, proc.pid))
                    theirs.append(run_load(load, ref_port, n, seconds, ref.pid))
                results[n] = (measure(ours), measure(theirs))
        finally:
            stop(proc)
    finally:
        ref.kill()
        ref.wait()
        shutil.rmtree(state, ignore_errors=True)
    rows = []
    for n, (ours, theirs) in results.items():
        for name, key, unit, goal, higher_better in (
            ("requests/s", "rate", "/s", RATE_GOAL, True),
            ("p50 latency", "p50", " us", None, False),
            ("p99 latency", "p99", " us", P99_GOAL, False),
            ("CPU per request", "cpu", " us", CPU_GOAL, False),
        ):
            ratio = ours[key] / theirs[key] if theirs[key] else float("inf")
            ok = None if goal is None else (ratio >= goal if higher_better else ratio <= goal)
            goal_text = "" if goal is None else (f">= {goal}x" if higher_better else f"<= {goal}x")
            rows.append((f"{n} connection{'s' if n > 1 else ''}: {name}", f"{ours[key]:.1f}{unit}",
                         f"{theirs[key]:.1f}{unit} libmodbus", f"{ratio:.2f}x", goal_text, ok))
    header = ("Modbus/TCP from outside", "quillmere", "baseline (same run)", "ratio", "goal", "")
    table = [header] + [r[:5] + ("" if r[5] is None else ("ok" if r[5] else "MISSED"),) for r in rows]
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for r in table:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    return 1 if any(r[5] is False for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
