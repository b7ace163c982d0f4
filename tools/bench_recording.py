#!/usr/bin/env python3
"""What recording costs the running instrument now that what it stores reaches the host's disk: 30
groups recording two points each at the fastest interval (0.125 s), beside the same instrument idle
(a new instrument, group 1 every 10 s) measured in the same run. Prints the CPU of the process in
% of one core (goal: below 10 %), its ratio to the idle figure, the bytes the process sent to the
disk per second (/proc/PID/io write_bytes) and the memory syncs per second (msync, fdatasync and
fsync calls, counted by strace over a second window of the same length, since strace itself costs
CPU). The write volume: the idle instrument's bytes to the disk over a long span (VOLUME_SECONDS,
checkpoints included; goal: at most 32 KiB/s) and its syncs (goal: at most one a second), and what
the 30 groups write beyond the idle instrument beside what their history grows by (the sizes of the
files under /history, read over FTP, at the start and the end of the span; goal: at most twice).

usage: bench_recording.py QUILLMERE_BINARY [SECONDS [VOLUME_SECONDS]]
Exit status 1 when a goal is missed (the table is printed either way)."""
import ftplib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from bench_instrument import cpu_seconds, print_compared, start, stop
from bench_modbus import MASTER, free_port, wait_listening

GROUPS = 30
CPU_GOAL_PCT = 10.0
IDLE_VOLUME_GOAL_KIB = 32.0
SYNCS_GOAL = 1.0
GROWTH_RATIO_GOAL = 2.0
PASSWORD = "bench42"
FTP_PASSWORD = "benchftp"
# An AO2 in slot 0: points 257 and 258 are its channels.
SLOTS = '[slot_0]\nident = 80\nversion = 200\n'
MODE = "0xE8000405"  # 2 configuration, 0 operating
ENABLE, INTERVAL_A, INTERVAL_B, POINT_1, POINT_2 = 0xE7000203, 0xE7000205, 0xE7000207, 0xE700020C, 0xE700020D


def master(*args):
    out = subprocess.run(["/usr/bin/python3", MASTER] + [str(a) for a in args], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"qm_master.py {' '.join(map(str, args))}: {out.stdout}{out.stderr}")


def of_group(cisp, g):
    return f"0x{cisp | g << 16:08X}"


def record_everywhere(port):
    """Every group records module 1's two channels at 0.125 s (the instrument claimed)."""
    master("set", port, PASSWORD, MODE, "2")
    for g in range(GROUPS):
        master("setmany", port, PASSWORD, of_group(ENABLE, g), "int", "1", of_group(INTERVAL_A, g), "i32", "0",
               of_group(INTERVAL_B, g), "i32", "0", of_group(POINT_1, g), "int", "257", of_group(POINT_2, g), "int",
               "258")
    master("set", port, PASSWORD, MODE, "0")


def written_bytes(pid):
    with open(f"/proc/{pid}/io") as f:
        fields = dict(line.split(": ") for line in f.read().splitlines())
    return int(fields["write_bytes"])


def history_bytes(ftp_port):
    """The bytes the history's files hold, as the instrument's FTP server lists them."""
    client = ftplib.FTP()
    client.connect("127.0.0.1", ftp_port, timeout=30)
    client.login("Engineer", FTP_PASSWORD)
    lines = []
    client.retrlines("LIST /history", lines.append)
    client.quit()
    return sum(int(line.split()[4]) for line in lines if line.startswith("-"))


def measure(pid, seconds):
    """(CPU % of a core, bytes to the disk per second) over the span."""
    c0, w0, t0 = cpu_seconds(pid), written_bytes(pid), time.monotonic()
    time.sleep(seconds)
    span = time.monotonic() - t0
    return 100 * (cpu_seconds(pid) - c0) / span, (written_bytes(pid) - w0) / span


def syncs_per_second(pid, seconds):
    """msync, fdatasync and fsync calls per second of every thread, or None without strace."""
    if shutil.which("strace") is None:
        return None
    tracer = subprocess.Popen(["strace", "-f", "-c", "-e", "trace=msync,fdatasync,fsync", "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(seconds)
    tracer.send_signal(2)
    _, err = tracer.communicate()
    calls = 0
    for line in err.splitlines():
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(msync|fdatasync|fsync)$", line)
        if m:
            calls += int(m.group(1))
    return calls / seconds


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    volume_seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 600.0
    state = tempfile.mkdtemp(prefix="quillmere-recording-")
    port, ftp_port = free_port(), free_port()
    with open(os.path.join(state, "board.toml"), "w") as f:
        f.write(f'[identity]\nmac = "02:12:34:56:78:9b"\n\n[ports]\nmodbus = {port}\nftp = {ftp_port}\n\n{SLOTS}')
    try:
        proc, _, _ = start(binary, state)
        try:
            wait_listening(port)
            master("claim", port, PASSWORD)
            master("remote", port, PASSWORD, "4", FTP_PASSWORD)
            _, idle_volume = measure(proc.pid, volume_seconds)
            idle_cpu, idle_bytes = measure(proc.pid, seconds)
            idle_syncs = syncs_per_second(proc.pid, seconds)
            record_everywhere(port)
            time.sleep(2)  # the groups' first files started
            history_before = history_bytes(ftp_port)
            cpu, disk_bytes = measure(proc.pid, seconds)
            growth = (history_bytes(ftp_port) - history_before) / seconds
            syncs = syncs_per_second(proc.pid, seconds)
        finally:
            stop(proc)
    finally:
        shutil.rmtree(state, ignore_errors=True)

    def per_second(v):
        return "not measured (no strace)" if v is None else f"{v:.1f} /s"

    beyond = max(disk_bytes - idle_bytes, 0.0)
    rows = [
        (f"{GROUPS} groups at 0.125 s: CPU", f"{cpu:.1f} % of a core", f"{idle_cpu:.1f} % idle",
         f"{cpu / max(idle_cpu, 0.01):.2f}x", f"< {CPU_GOAL_PCT:.0f} %", cpu < CPU_GOAL_PCT),
        (f"idle: bytes to the disk over {volume_seconds:.0f} s", f"{idle_volume / 1024:.1f} KiB/s", "", "",
         f"<= {IDLE_VOLUME_GOAL_KIB:.0f} KiB/s", idle_volume <= IDLE_VOLUME_GOAL_KIB * 1024),
        ("idle: syncs", per_second(idle_syncs), "", "", f"<= {SYNCS_GOAL:.0f} /s",
         None if idle_syncs is None else idle_syncs <= SYNCS_GOAL + 0.05),
        (f"{GROUPS} groups at 0.125 s: bytes to the disk",
         f"{disk_bytes / 1024:.1f} KiB/s, {beyond / 1024:.1f} beyond idle",
         f"history grows {growth / 1024:.1f} KiB/s", f"{beyond / max(growth, 1.0):.2f}x",
         f"<= {GROWTH_RATIO_GOAL:.0f}x", beyond <= GROWTH_RATIO_GOAL * growth),
        (f"{GROUPS} groups at 0.125 s: syncs", per_second(syncs), f"{per_second(idle_syncs)} idle", "",
         f"<= {SYNCS_GOAL:.0f} /s", None if syncs is None else syncs <= SYNCS_GOAL + 0.05),
    ]
    header = ("recording", "quillmere", "baseline (same run)", "ratio", "goal", "")
    return print_compared(header, [r[:5] + ("" if r[5] is None else ("ok" if r[5] else "MISSED"),) for r in rows])


if __name__ == "__main__":
    sys.exit(main())
