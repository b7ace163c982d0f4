#!/usr/bin/env python3
"""The running instrument under Modbus load, for tools/tsan.sh: starts QUILLMERE_BINARY on a new
state directory, claims it, and for SECONDS has 5 masters (the loopback slots) log in, write and
read back a parameter and read registers, while the supply fails twice (SIGUSR1); each board
restart (exit code 75) is started again on the same state, as tools/run.sh does. Every process of
the run writes its ThreadSanitizer reports under REPORT_DIR (TSAN_OPTIONS log_path).

usage: tsan_load.py QUILLMERE_BINARY REPORT_DIR [SECONDS]
Exit status 1 when a process reported a race or ended other than by restart or stop, or when no
write reached the instrument."""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import qm_master  # noqa: E402  (the test kit's master: login and parameter calls)
from bench_instrument import drain  # noqa: E402
from bench_modbus import free_port, wait_listening  # noqa: E402

MASTERS = 5
PASSWORD = "tsan-load"
RESTART_EXIT = 75
# An AO2 in slot 0: "PV" input of point 1.1, writable while the instrument runs.
BOARD_MODULES = '[slot_0]\nident = 80\nversion = 200\n'
PV_INPUT = "0x8E000107"
READY_TIMEOUT_S = 120.0  # ThreadSanitizer slows the start-up several times over


class Instrument:
    """The quillmere process of the run, started again after each board restart."""

    def __init__(self, binary, state, reports):
        self.binary, self.state, self.port = binary, state, free_port()
        self.env = dict(os.environ, TSAN_OPTIONS=f"log_path={reports}/tsan second_deadlock_stack=1")
        self.proc = None
        self.failures = []
        with open(os.path.join(state, "board.toml"), "w") as f:
            f.write(f'[identity]\nmac = "02:12:34:56:78:9b"\n\n[ports]\nmodbus = {self.port}\n\n{BOARD_MODULES}')

    def start(self):
        self.proc = subprocess.Popen([self.binary, "--state", self.state], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env)
        threading.Thread(target=drain, args=(self.proc.stdout.fileno(),), daemon=True).start()
        wait_listening(self.port, READY_TIMEOUT_S)

    def power_fail(self):
        """Fails the supply and waits for the board restart; starts it again."""
        self.proc.send_signal(signal.SIGUSR1)
        rc = self.proc.wait(timeout=READY_TIMEOUT_S)
        if rc != RESTART_EXIT:
            self.failures.append(f"a power failure ended quillmere with {rc}, not a board restart")
        self.start()

    def stop(self):
        self.proc.terminate()
        try:
            rc = self.proc.wait(timeout=READY_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        if rc != 0:
            self.failures.append(f"quillmere ended with {rc} when stopped")


def master(port, until, counts, index):
    """Logs in, writes and reads back; a connection lost to a restart is opened again."""
    rng = random.Random(index)
    instrument = None
    while time.monotonic() < until:
        try:
            if instrument is None:
                instrument = qm_master.ep.Instrument(qm_master.HOST, port)
                if instrument.login("Engineer", PASSWORD) != 1:
                    raise RuntimeError("login refused")
            value = f"{rng.uniform(0.0, 100.0):.2f}"
            instrument.call(107, qm_master.head(PV_INPUT), qm_master.image_words(value, "float"))
            instrument.call(104, qm_master.head(PV_INPUT), count=2)
            qm_master.holding(instrument, 65523, 1)
            counts[index] += 1
        except (RuntimeError, OSError, ValueError, AttributeError):
            # The instrument restarts, or answers busy meanwhile: connect again shortly.
            if instrument is not None:
                instrument.client.close()
            instrument = None
            time.sleep(0.2)
    if instrument is not None:
        instrument.client.close()


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    binary, reports = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    os.makedirs(reports, exist_ok=True)
    state = tempfile.mkdtemp(prefix="quillmere-tsan-")
    q = Instrument(binary, state, reports)
    try:
        q.start()
        code, message = qm_master.ep.claim(qm_master.connect(q.port), PASSWORD)
        if code != 0:
            raise SystemExit(f"cannot claim the instrument: {message}")
        begin = time.monotonic()
        until = begin + seconds
        counts = [0] * MASTERS
        masters = [threading.Thread(target=master, args=(q.port, until, counts, i)) for i in range(MASTERS)]
        for m in masters:
            m.start()
        for fraction in (1 / 3, 2 / 3):
            time.sleep(max(0.0, begin + seconds * fraction - time.monotonic()))
            q.power_fail()
        for m in masters:
            m.join()
        q.stop()
    finally:
        if q.proc is not None and q.proc.poll() is None:
            q.proc.kill()
            q.proc.wait()
        shutil.rmtree(state, ignore_errors=True)
    print(f"Modbus load: {sum(counts)} write-read rounds from {MASTERS} masters, 2 power failures")
    if sum(counts) == 0:
        q.failures.append("no write reached the instrument")
    for failure in q.failures:
        print(failure)
    return 1 if q.failures else 0


if __name__ == "__main__":
    sys.exit(main())
