#!/usr/bin/env python3
"""The running instrument's Modbus/TCP from outside, beside a libmodbus server on the same machine:
the same libmodbus load against each, with 1 and 5 connections (the instrument's loopback limit),
SECONDS per run, runs alternating instrument, reference, instrument, reference. Prints requests per
second, p50 and p99 latency and the server process's CPU per request for both, the ratios and the
goals. A third server in the same runs (instrument, reference, floor, in turn) is the floor of the
instrument's hand-off: the same libmodbus server with a thread per connection that posts each
request to one driver thread and waits for its answer; the instrument's CPU per request is shown
beside it too (no goal: it shows what the hand-off itself costs).

First function-3 reads of 10 registers that a new, locked-down instrument answers to anyone (the
identity registers); then the test kit's master claims the instrument, and each request is a read
of 10 registers of the network settings followed by a function-6 write of one of them with the
value read (a register without a parameter, which takes the whole write path, including the wait
for the non-volatile commit, and changes nothing).

Then, on the instrument alone, one master reading (the identity registers) with nobody else, and
the same reader beside a second master that writes as fast as it can with no login (function 6
to a network setting, refused): the reader must keep half its rate and its p99 within 5x.

usage: bench_modbus.py QUILLMERE_BINARY LOAD_BINARY REFERENCE_BINARY [SECONDS]
(the floor, modbus_handoff_reference, is taken from the reference's folder)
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
# (name, first register, count, register written back or None)
LOADS = (("reads", 101, 10, None), ("read+write", 4096, 10, 4104))
CLAIM_PASSWORD = "bench42"
MASTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support", "qm_master.py")
RATE_GOAL = 0.9  # at least this times the reference's requests per second
P99_GOAL = 2.0
CPU_GOAL = 2.0
# The reader beside a writer against the reader alone, in the same run.
READER = ("reads", 101, 10, None)
WRITER_REGISTER = 4104
BESIDE_RATE_GOAL = 0.5
BESIDE_P99_GOAL = 5.0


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


def claim(port):
    """Takes the new instrument out of lockdown (the test kit's master runs on the system Python,
    which holds pymodbus)."""
    out = subprocess.run(["/usr/bin/python3", MASTER, "claim", str(port), CLAIM_PASSWORD], capture_output=True,
                         text=True)
    if out.returncode != 0:
        raise SystemExit(f"cannot claim the instrument: {out.stdout}{out.stderr}")


def run_load(load, port, connections, seconds, pid, spec):
    """One run of a load (LOADS) against the server on `port` (process `pid`): the load's figures
    and the server's CPU seconds spent meanwhile."""
    _, start, count, write = spec
    args = [str(start), str(count)] + ([] if write is None else [str(write)])
    c0 = cpu_seconds(pid)
    out = subprocess.run([load, "127.0.0.1", str(port), str(connections), str(seconds)] + args,
                         capture_output=True, text=True)
    cpu = cpu_seconds(pid) - c0
    if out.returncode != 0:
        raise SystemExit(f"load against port {port} failed: {out.stdout}{out.stderr}")
    figures = dict(field.split("=") for field in out.stdout.split())
    return {k: float(v) for k, v in figures.items()}, cpu


def beside_writer(load, port, seconds, pid):
    """The reader alone, then beside a writer that starts first and ends after it: both figures."""
    alone = measure([run_load(load, port, 1, seconds, pid, READER)])
    writer = subprocess.Popen([load, "127.0.0.1", str(port), "1", str(seconds + 1), str(WRITER_REGISTER), "0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(0.3)
        beside = measure([run_load(load, port, 1, seconds, pid, READER)])
    finally:
        out, err = writer.communicate()
    figures = dict(field.split("=") for field in out.split())
    if float(figures.get("requests", 0)) == 0:
        raise SystemExit(f"the writer wrote nothing: {out}{err}")
    return beside, alone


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
    handoff_reference = os.path.join(os.path.dirname(reference), "modbus_handoff_reference")
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 5.0
    state = tempfile.mkdtemp(prefix="quillmere-modbus-")
    port = free_port()
    # A new instrument whose Modbus port is one nobody else on the host holds.
    with open(os.path.join(state, "board.toml"), "w") as f:
        f.write(f'[identity]\nmac = "02:12:34:56:78:9a"\n\n[ports]\nmodbus = {port}\n')
    ref = subprocess.Popen([reference], stdout=subprocess.PIPE, text=True)
    floor = subprocess.Popen([handoff_reference], stdout=subprocess.PIPE, text=True)
    results = {}
    try:
        ref_port = int(ref.stdout.readline())
        floor_port = int(floor.stdout.readline())
        proc, _, _ = start(binary, state)
        try:
            wait_listening(port)
            contention = beside_writer(load, port, seconds, proc.pid)
            for spec in LOADS:
                if spec[3] is not None:
                    claim(port)
                for n in CONNECTIONS:
                    ours, theirs, floors = [], [], []
                    for _ in range(2):
                        ours.append(run_load(load, port, n, seconds, proc.pid, spec))
                        theirs.append(run_load(load, ref_port, n, seconds, ref.pid, spec))
                        floors.append(run_load(load, floor_port, n, seconds, floor.pid, spec))
                    results[(spec[0], n)] = (measure(ours), measure(theirs), measure(floors))
        finally:
            stop(proc)
    finally:
        for server in (ref, floor):
            server.kill()
            server.wait()
        shutil.rmtree(state, ignore_errors=True)
    rows = []
    for (kind, n), (ours, theirs, floor_figures) in results.items():
        for name, key, unit, goal, higher_better in (
            ("requests/s", "rate", "/s", RATE_GOAL, True),
            ("p50 latency", "p50", " us", None, False),
            ("p99 latency", "p99", " us", P99_GOAL, False),
            ("CPU per request", "cpu", " us", CPU_GOAL, False),
        ):
            ratio = ours[key] / theirs[key] if theirs[key] else float("inf")
            ok = None if goal is None else (ratio >= goal if higher_better else ratio <= goal)
            goal_text = "" if goal is None else (f">= {goal}x" if higher_better else f"<= {goal}x")
            rows.append((f"{kind}, {n} connection{'s' if n > 1 else ''}: {name}", f"{ours[key]:.1f}{unit}",
                         f"{theirs[key]:.1f}{unit} libmodbus", f"{ratio:.2f}x", goal_text, ok))
        cpu_floor = floor_figures["cpu"]
        rows.append((f"{kind}, {n} connection{'s' if n > 1 else ''}: CPU per request", f"{ours['cpu']:.1f} us",
                     f"{cpu_floor:.1f} us hand-off floor", f"{ours['cpu'] / cpu_floor:.2f}x" if cpu_floor else "inf",
                     "", None))
    beside, alone = contention
    for name, key, unit, goal, higher_better in (
        ("requests/s", "rate", "/s", BESIDE_RATE_GOAL, True),
        ("p99 latency", "p99", " us", BESIDE_P99_GOAL, False),
    ):
        ratio = beside[key] / alone[key] if alone[key] else float("inf")
        ok = ratio >= goal if higher_better else ratio <= goal
        goal_text = f">= {goal}x" if higher_better else f"<= {goal}x"
        rows.append((f"reader beside a writer: {name}", f"{beside[key]:.1f}{unit}", f"{alone[key]:.1f}{unit} alone",
                     f"{ratio:.2f}x", goal_text, ok))
    header = ("Modbus/TCP from outside", "quillmere", "baseline (same run)", "ratio", "goal", "")
    table = [header] + [r[:5] + ("" if r[5] is None else ("ok" if r[5] else "MISSED"),) for r in rows]
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for r in table:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    return 1 if any(r[5] is False for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
