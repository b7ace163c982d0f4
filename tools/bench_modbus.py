#!/usr/bin/env python3
"""The running instrument's Modbus/TCP from outside, beside a libmodbus server on the same machine:
the same libmodbus load against each, with 1 and 5 connections (the instrument's loopback limit),
SECONDS per run, three rounds, each round running instrument, reference and floor in turn. Prints
requests per second, p50 and p99 latency, the server process's CPU per request (its CPU time over
the run, read from outside, divided by the requests) and the instrument's thread switches per
request, each as the median of the rounds with their minimum and maximum, and the ratios of the
same-round figures against the reference, with the goals. A third server in the same rounds is the
floor of the instrument's hand-off: the same libmodbus server with a thread per connection that
posts each request to one driver thread and waits for its answer; the instrument's CPU per request
is shown beside it too (no goal: it shows what the hand-off itself costs).

The test kit's master first claims the new instrument and names 127.0.0.1 its preferred master: a
program on the host is a peer like any other, which has four slots and the preferred master's. Then
function-3 reads of 10 registers that the instrument answers to anyone (the identity registers).
Then the master puts it in configuration mode, each master logs in as the Engineer, and each
request is a read of 10 registers of the
instrument's locale settings followed by a write (function 6, then in its own rows function 16) of
one of them, Date Format, with the value read, its lowest bit flipped: a parameter write that changes
stored data, so it takes the whole write path, the commit and its wait included (the memories on the
host's disk). The reference beside these rows makes each written register as durable before it
answers: a journalled store into a memory-mapped file, synced to the disk for each write.

Then, on the instrument alone, one master reading (the identity registers) with nobody else, and
the same reader beside a second master that writes as fast as it can with no login (function 6
to Date Format, refused): the reader must keep half its rate and its p99 within 5x.

usage: bench_modbus.py QUILLMERE_BINARY LOAD_BINARY REFERENCE_BINARY [SECONDS]
(the floor, modbus_handoff_reference, is taken from the reference's folder)
Exit status 1 when a goal is missed (the table is printed either way)."""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from bench_instrument import cpu_seconds, print_compared, start, stop, thread_counters

CONNECTIONS = (1, 5)
ROUNDS = 3
DATE_FORMAT = 22530  # the instrument block's Locale "Date Format" (0 .. 2), stored
PREFERRED_MASTER_IP = "0xEA000300"  # the network block's Modbus "PrefMaster IP"
# (name, first register, count, register written or None, write function, goals: requests/s at
# least, p99 and CPU per request at most, times the reference's)
LOADS = (
    ("reads", 101, 10, None, None, (0.9, 2.0, 2.0)),
    ("read+write (function 6)", 22528, 10, DATE_FORMAT, 6, (1.0, 2.0, 2.0)),
    ("read+write (function 16)", 22528, 10, DATE_FORMAT, 16, (1.0, 2.0, 2.0)),
)
CLAIM_PASSWORD = "bench42"
ENGINEER = "Engineer"
MASTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support", "qm_master.py")
# The reader beside a writer against the reader alone, in the same run.
READER = LOADS[0]
WRITER_REGISTER = DATE_FORMAT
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


def master(*args):
    """The test kit's master (it runs on the system Python, which holds pymodbus)."""
    out = subprocess.run(["/usr/bin/python3", MASTER] + [str(a) for a in args], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"qm_master.py {' '.join(map(str, args))}: {out.stdout}{out.stderr}")


def claim(port):
    """Takes the new instrument out of lockdown; the host's fifth master takes the preferred
    master's slot."""
    master("claim", port, CLAIM_PASSWORD)
    master("config", port, CLAIM_PASSWORD, "on")
    master("settext", port, CLAIM_PASSWORD, PREFERRED_MASTER_IP, "127.0.0.1")
    master("config", port, CLAIM_PASSWORD, "off")


def switches(pid):
    return {tid: counters[2] for tid, counters in thread_counters(pid).items()}


def switched_since(before, after):
    """Thread switches between two readings: a thread started meanwhile counts from 0; one that has
    ended is not counted (its last switches are lost, which only makes the figure smaller)."""
    return sum(n - before.get(tid, 0) for tid, n in after.items())


def run_load(load, port, connections, seconds, pid, spec, instrument=True):
    """One run of a load (LOADS) against the server on `port` (process `pid`): the load's figures,
    the server's CPU seconds and thread switches while the load was measured (not while its masters
    connected and logged in). Writers log in on the instrument; the libmodbus servers have no users."""
    _, first, count, write, function, _ = spec
    args = [str(first), str(count)]
    if write is not None:
        args += [str(write), str(function)] + ([ENGINEER, CLAIM_PASSWORD] if instrument else [])
    proc = subprocess.Popen([load, "127.0.0.1", str(port), str(connections), str(seconds)] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    proc.stdout.readline()  # "ready"
    c0, s0 = cpu_seconds(pid), switches(pid)
    out, err = proc.communicate()
    cpu, switched = cpu_seconds(pid) - c0, switched_since(s0, switches(pid))
    if proc.returncode != 0:
        raise SystemExit(f"load against port {port} failed: {out}{err}")
    figures = {k: float(v) for k, v in (field.split("=") for field in out.split())}
    return {
        "rate": figures["requests"] / figures["seconds"],
        "p50": figures["p50_us"],
        "p99": figures["p99_us"],
        "cpu": 1e6 * cpu / figures["requests"],
        "switches": switched / figures["requests"],
    }


def beside_writer(load, port, seconds, pid):
    """The reader alone, then beside a writer that starts first and ends after it: both figures."""
    alone = run_load(load, port, 1, seconds, pid, READER)
    writer = subprocess.Popen([load, "127.0.0.1", str(port), "1", str(seconds + 1), str(WRITER_REGISTER), "0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(0.3)
        beside = run_load(load, port, 1, seconds, pid, READER)
    finally:
        out, err = writer.communicate()
    figures = dict(field.split("=") for field in out.split() if "=" in field)
    if float(figures.get("requests", 0)) == 0:
        raise SystemExit(f"the writer wrote nothing: {out}{err}")
    return beside, alone


def spread(values, unit=""):
    """median [min .. max] of the rounds."""
    return f"{statistics.median(values):.1f}{unit} [{min(values):.1f} .. {max(values):.1f}]"


def ratio_spread(ours, theirs):
    ratios = [a / b if b else float("inf") for a, b in zip(ours, theirs)]
    return statistics.median(ratios), f"{statistics.median(ratios):.2f}x [{min(ratios):.2f} .. {max(ratios):.2f}]"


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
    # The reference's writes go to a store in the same file system as the instrument's memories.
    ref = subprocess.Popen([reference, os.path.join(state, "reference-store.bin")], stdout=subprocess.PIPE, text=True)
    floor = subprocess.Popen([handoff_reference], stdout=subprocess.PIPE, text=True)
    results = {}
    try:
        ref_port = int(ref.stdout.readline())
        floor_port = int(floor.stdout.readline())
        proc, _, _ = start(binary, state)
        try:
            wait_listening(port)
            claim(port)
            contention = beside_writer(load, port, seconds, proc.pid)
            configuring = False
            for spec in LOADS:
                if spec[3] is not None and not configuring:
                    master("config", port, CLAIM_PASSWORD, "on")
                    configuring = True
                for n in CONNECTIONS:
                    rounds = []
                    for _ in range(ROUNDS):
                        rounds.append((run_load(load, port, n, seconds, proc.pid, spec),
                                       run_load(load, ref_port, n, seconds, ref.pid, spec, False),
                                       run_load(load, floor_port, n, seconds, floor.pid, spec, False)))
                    results[(spec, n)] = rounds
        finally:
            stop(proc)
    finally:
        for server in (ref, floor):
            server.kill()
            server.wait()
        shutil.rmtree(state, ignore_errors=True)
    rows = []
    for (spec, n), rounds in results.items():
        kind, _, _, write, _, (rate_goal, p99_goal, cpu_goal) = spec
        anchor = "libmodbus" if write is None else "libmodbus, a sync per write"
        label = f"{kind}, {n} connection{'s' if n > 1 else ''}"
        for name, key, unit, goal, higher_better in (
            ("requests/s", "rate", "/s", rate_goal, True),
            ("p50 latency", "p50", " us", None, False),
            ("p99 latency", "p99", " us", p99_goal, False),
            ("CPU per request", "cpu", " us", cpu_goal, False),
        ):
            ours = [r[0][key] for r in rounds]
            theirs = [r[1][key] for r in rounds]
            ratio, ratio_text = ratio_spread(ours, theirs)
            ok = None if goal is None else (ratio >= goal if higher_better else ratio <= goal)
            goal_text = "" if goal is None else (f">= {goal}x" if higher_better else f"<= {goal}x")
            rows.append((f"{label}: {name}", spread(ours, unit), f"{spread(theirs, unit)} {anchor}", ratio_text,
                         goal_text, ok))
        ours = [r[0]["cpu"] for r in rounds]
        floors = [r[2]["cpu"] for r in rounds]
        rows.append((f"{label}: CPU per request", spread(ours, " us"), f"{spread(floors, ' us')} hand-off floor",
                     ratio_spread(ours, floors)[1], "", None))
        rows.append((f"{label}: thread switches per request", spread([r[0]["switches"] for r in rounds]),
                     f"{spread([r[1]['switches'] for r in rounds])} {anchor}", "", "", None))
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
    header = ("Modbus/TCP from outside", "quillmere", "baseline (same rounds)", "ratio", "goal", "")
    return print_compared(header, [r[:5] + ("" if r[5] is None else ("ok" if r[5] else "MISSED"),) for r in rows])


if __name__ == "__main__":
    sys.exit(main())
