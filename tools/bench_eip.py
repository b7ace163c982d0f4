#!/usr/bin/env python3
"""EtherNet/IP cyclic data of the running instrument from outside: an exclusive-owner I/O
connection at an RPI of 125 ms, held for SECONDS by the test kit's scanner, and the intervals at
which its T->O datagrams arrive, beside the intervals of the engine's cycles in the same run (the
ends of the engine task's waits for its next cycle, taken by strace on that one thread). Prints the
p50, p99 and largest interval of both, the ratio of the p99s and its goal.

usage: bench_eip.py QUILLMERE_BINARY [SECONDS]
Exit status 1 when the goal is missed (the table is printed either way)."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app"))
import eip_scanner as scanner  # noqa: E402  (the test kit's scanner, written from the public formats)
from bench_instrument import print_compared, start, stop  # noqa: E402
from bench_modbus import claim, free_port, wait_listening  # noqa: E402

RPI_US = 125000
P99_GOAL = 1.2
ENGINE_TASK = "fbexec"
CYCLE_WAIT_S = 0.05  # a wait at least this long is the one between two cycles


def engine_thread(pid):
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            if f.read().strip() == ENGINE_TASK:
                return tid
    raise SystemExit(f"no {ENGINE_TASK} thread in process {pid}")


def cyclic(port, io_port, seconds):
    """Arrival times of T->O datagrams during SECONDS of a connection (O->T sent every 100 ms)."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((scanner.HOST, 0))
    udp.settimeout(0.01)
    sockaddr = struct.pack("<HH", 0x8001, 16) + struct.pack(">HHI8x", 2, udp.getsockname()[1], 0x7F000001)
    session = scanner.Session(port)
    reply = session.request(scanner.forward_open(0x4243, RPI_US), sockaddr, 1)
    if reply[2] != 0:
        raise SystemExit("Forward_Open refused: %02X %s" % (reply[2], reply[4:6].hex()))
    o2t_id, t2o_id = struct.unpack_from("<II", reply, 4)
    arrivals = []
    count = 0
    end = time.monotonic() + seconds
    next_send = 0.0
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_send:
            count = (count + 1) & 0xFFFF
            item = struct.pack("<HI", count, 1) + bytes(100)
            udp.sendto(struct.pack("<HHHIIHH", 2, 0x8002, 8, o2t_id, count, 0xB1, len(item)) + item,
                       (scanner.HOST, io_port))
            next_send = now + 0.1
        try:
            packet, _ = udp.recvfrom(1024)
        except socket.timeout:
            continue
        if len(packet) >= 10 and struct.unpack_from("<I", packet, 6)[0] == t2o_id:
            arrivals.append(time.monotonic())
    session.request(scanner.forward_close(0x4243))
    return arrivals


def cycle_ends(trace):
    """The ends of the engine thread's long futex waits, from `strace -ttt -T` lines."""
    ends = []
    with open(trace) as f:
        for line in f:
            if "futex(" not in line or not line.rstrip().endswith(">"):
                continue
            try:
                stamp = float(line.split()[0])
                took = float(line.rsplit("<", 1)[1].rstrip(">\n"))
            except ValueError:  # "<detached ...>" and the like
                continue
            if took >= CYCLE_WAIT_S:
                ends.append(stamp + took)
    return ends


def intervals_ms(times):
    return sorted(1000.0 * (b - a) for a, b in zip(times, times[1:]))


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(p * len(sorted_values)))]


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    state = tempfile.mkdtemp(prefix="quillmere-eip-")
    modbus, encap, io, broadcast = free_port(), free_port(), free_port(), free_port()
    with open(os.path.join(state, "board.toml"), "w") as f:
        f.write(f'[identity]\nmac = "02:12:34:56:78:9a"\n\n[ports]\nmodbus = {modbus}\nethernetip = {encap}\n'
                f"ethernetip_io = {io}\nethernetip_broadcast = {broadcast}\n")
    trace = os.path.join(state, "engine.strace")
    try:
        proc, _, _ = start(binary, state)
        try:
            wait_listening(modbus)
            claim(modbus)  # nothing runs in lockdown
            wait_listening(encap)
            strace = subprocess.Popen(["strace", "-ttt", "-T", "-e", "trace=futex", "-o", trace, "-p",
                                       engine_thread(proc.pid)], stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            try:
                arrivals = cyclic(encap, io, seconds)
            finally:
                strace.terminate()
                strace.wait()
        finally:
            stop(proc)
        tto = intervals_ms(arrivals)
        cycles = intervals_ms(cycle_ends(trace))
    finally:
        shutil.rmtree(state, ignore_errors=True)
    if len(tto) < 10 or len(cycles) < 10:
        raise SystemExit(f"too few intervals: {len(tto)} T->O, {len(cycles)} engine cycles")
    ratio = percentile(tto, 0.99) / percentile(cycles, 0.99)
    ok = ratio <= P99_GOAL
    rows = [("EtherNet/IP T->O at RPI 125 ms", "quillmere", "baseline (same run)", "ratio", "goal", ""),
            ("interval p50", f"{percentile(tto, 0.5):.1f} ms", f"{percentile(cycles, 0.5):.1f} ms engine cycle",
             "", "", ""),
            ("interval p99", f"{percentile(tto, 0.99):.1f} ms", f"{percentile(cycles, 0.99):.1f} ms engine cycle",
             f"{ratio:.2f}x", f"<= {P99_GOAL}x", "ok" if ok else "MISSED"),
            ("interval max", f"{tto[-1]:.1f} ms", f"{cycles[-1]:.1f} ms engine cycle", "", "", ""),
            ("intervals", str(len(tto)), str(len(cycles)), "", "", "")]
    return print_compared(rows[0], rows[1:])


if __name__ == "__main__":
    sys.exit(main())
