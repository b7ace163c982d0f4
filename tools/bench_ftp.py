#!/usr/bin/env python3
"""The running instrument's FTP server from outside, beside python3-pyftpdlib serving the same file
on the same machine: Python's ftplib fetches a 16 MiB file of the /system drive (RETR, passive,
binary), RUNS times from each, alternating. Prints the server process's CPU per MiB for both and
the instrument's wall time beside its paced ceiling: the server pauses one system tick (1/60 s)
after every 10240 bytes it sends, so a transfer can take no less than that many ticks.

The instrument's CPU is what the transfer adds to its idle load: the CPU of the transfer minus the
CPU the same instrument spends idle over an equal time, measured just after. CPU is each thread's
run time in nanoseconds (/proc/PID/task/*/schedstat), read after the login and after the transfer's
final reply, while the session's task still lives: the tick-rounded process times would round
pyftpdlib's few milliseconds to 0 or 10.

pyftpdlib sends as fast as the client reads; the instrument's pacing (a wake-up and a 10240-byte
segment to a client that sleeps between them, 1639 times) is a cost no server can avoid while it
keeps that pacing. So the same fetch is also measured from the pacing done the plain way
(PACED_SENDER: sendfile and an absolute sleep per tick, one thread, the same file, read as ftplib
reads a RETR), and printed beside pyftpdlib and beside the instrument for information.

usage: bench_ftp.py QUILLMERE_BINARY PACED_SENDER [RUNS]
Exit status 1 when a goal is missed (the table is printed either way)."""
import ftplib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from bench_instrument import print_compared, start, stop
from bench_modbus import claim, free_port, wait_listening, CLAIM_PASSWORD

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
MASTER = os.path.join(ROOT, "tests", "support", "qm_master.py")
PYFTPD = os.path.join(ROOT, "tests", "core", "system", "filecopy", "pyftpd_server.py")
FILE_BYTES = 16 << 20
BLOCK = 10240
TICK_S = 1.0 / 60
REMOTE_PASSWORD = "ftpbench42"
ENGINEER = 4
CPU_GOAL = 2.0
WALL_GOAL = 1.1


def cpu_seconds(pid):
    """Run time of every living thread of the process, to the nanosecond."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


def checked(received, source):
    if received != FILE_BYTES:
        raise SystemExit(f"{source} gave {received} bytes")


def measured(pid, port, user, password, path):
    """(wall seconds, server CPU seconds) of one RETR of path, from the command to its final
    reply."""
    received = 0

    def count(block):
        nonlocal received
        received += len(block)

    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=120)
    ftp.login(user, password)
    c0, begin = cpu_seconds(pid), time.monotonic()
    ftp.retrbinary("RETR " + path, count, blocksize=65536)
    wall, cpu = time.monotonic() - begin, cpu_seconds(pid) - c0
    ftp.quit()
    checked(received, f"RETR from port {port}")
    return wall, cpu


def measured_paced(pid, port):
    """(wall seconds, CPU seconds) of the plain paced sender, read as ftplib reads a RETR."""
    received = 0
    c0, begin = cpu_seconds(pid), time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        while block := s.recv(65536):
            received += len(block)
    wall, cpu = time.monotonic() - begin, cpu_seconds(pid) - c0
    checked(received, "the paced sender")
    return wall, cpu


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    binary = sys.argv[1]
    paced_binary = sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    state = tempfile.mkdtemp(prefix="quillmere-ftp-")
    served = tempfile.mkdtemp(prefix="pyftpd-")
    modbus, ftp_port = free_port(), free_port()
    with open(os.path.join(state, "board.toml"), "w") as f:
        f.write(f'[identity]\nmac = "02:12:34:56:78:9b"\n\n[ports]\nmodbus = {modbus}\nftp = {ftp_port}\n')
    payload = os.urandom(FILE_BYTES)
    with open(os.path.join(served, "bench.bin"), "wb") as f:
        f.write(payload)
    ref = subprocess.Popen(["/usr/bin/python3", PYFTPD, served, os.devnull, "normal"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    paced = subprocess.Popen([paced_binary, os.path.join(served, "bench.bin"), str(BLOCK), str(round(TICK_S * 1e9))],
                             stdout=subprocess.PIPE, text=True)
    ours, theirs, plain = [], [], []
    try:
        ref_port = int(ref.stdout.readline().split()[1])
        paced_port = int(paced.stdout.readline())
        proc, _, _ = start(binary, state)
        try:
            wait_listening(modbus)
            claim(modbus)
            out = subprocess.run(["/usr/bin/python3", MASTER, "remote", str(modbus), CLAIM_PASSWORD, str(ENGINEER),
                                  REMOTE_PASSWORD], capture_output=True, text=True)
            if out.returncode != 0:
                raise SystemExit(f"cannot give the Engineer remote access: {out.stdout}{out.stderr}")
            with open(os.path.join(state, "system", "bench.bin"), "wb") as f:
                f.write(payload)
            for _ in range(runs):
                wall, cpu = measured(proc.pid, ftp_port, "Engineer", REMOTE_PASSWORD, "/system/bench.bin")
                c0 = cpu_seconds(proc.pid)
                time.sleep(wall)
                ours.append((wall, cpu - (cpu_seconds(proc.pid) - c0)))
                theirs.append(measured(ref.pid, ref_port, "u", "p", "/bench.bin"))
                plain.append(measured_paced(paced.pid, paced_port))
        finally:
            stop(proc)
    finally:
        for server in (ref, paced):
            server.kill()
            server.wait()
        shutil.rmtree(state, ignore_errors=True)
        shutil.rmtree(served, ignore_errors=True)
    mib = FILE_BYTES / (1 << 20)
    our_cpu = max(median([c for _, c in ours]), 0.0) / mib * 1000
    their_cpu = median([c for _, c in theirs]) / mib * 1000
    plain_cpu = median([c for _, c in plain]) / mib * 1000
    wall = median([w for w, _ in ours])
    ceiling = -(-FILE_BYTES // BLOCK) * TICK_S
    rows = []
    for name, value, base, base_name, goal in (
        ("CPU per MiB (idle load taken off)", our_cpu, their_cpu, "pyftpdlib", CPU_GOAL),
        ("wall time of the RETR", wall * 1000, ceiling * 1000, "paced ceiling", WALL_GOAL),
        ("CPU per MiB (idle load taken off)", our_cpu, plain_cpu, "plain paced sender", None),
        ("plain paced sender's CPU per MiB", plain_cpu, their_cpu, "pyftpdlib", None),
    ):
        ratio = value / base if base else float("inf")
        verdict = "" if goal is None else "ok" if ratio <= goal else "MISSED"
        rows.append((f"RETR 16 MiB: {name}", f"{value:.1f} ms", f"{base:.1f} ms {base_name}", f"{ratio:.2f}x",
                     "-" if goal is None else f"<= {goal}x", verdict))
    header = ("FTP from outside", "quillmere", "baseline (same run)", "ratio", "goal", "")
    return print_compared(header, rows)


if __name__ == "__main__":
    sys.exit(main())
