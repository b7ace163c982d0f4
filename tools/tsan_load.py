#!/usr/bin/env python3
"""The running instrument under load, for tools/tsan.sh: starts QUILLMERE_BINARY on a new state
directory, claims it and sets it up over Modbus as the tests do: all 30 groups recording two points
at the fastest interval, archiving every minute to a pyftpdlib server on loopback (and one demand
archive of everything at once), and the web server on. Then for SECONDS 5 masters (the loopback
slots) log in, write and read back a parameter and read registers, while a browser's worth of curl
requests, logged in over HTTPS, fetch the home, trend and messages pages and the JSON API, and the
supply fails twice (SIGUSR1); each board restart (exit code 75) is started again on the same state,
as tools/run.sh does. Every process of the run writes its ThreadSanitizer reports under REPORT_DIR
(TSAN_OPTIONS log_path).

usage: tsan_load.py QUILLMERE_BINARY REPORT_DIR [SECONDS]
Exit status 1 when a process reported a race or ended other than by restart or stop, or when no
write reached the instrument, no page was served or no file reached the FTP server."""
import contextlib
import io
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import qm_master  # noqa: E402  (the test kit's master: login and parameter calls)
from pymodbus.exceptions import ModbusException  # noqa: E402
from bench_instrument import drain  # noqa: E402
from bench_modbus import free_port, wait_listening  # noqa: E402

MASTERS = 5
PASSWORD = "tsan-load"
RESTART_EXIT = 75
# An AO2 in slot 0: "PV" input of point 1.1, writable while the instrument runs.
BOARD_MODULES = '[slot_0]\nident = 80\nversion = 200\n'
PV_INPUT = "0x8E000107"
READY_TIMEOUT_S = 120.0  # ThreadSanitizer slows the start-up several times over

GROUPS = 30
# Group 1's enable, intervals and first two points; group g's have g (from 0) in bits 16..
GROUP_ENABLE, GROUP_INTERVAL_A, GROUP_INTERVAL_B, GROUP_POINT_1, GROUP_POINT_2 = (
    0xE7000203, 0xE7000205, 0xE7000207, 0xE700020C, 0xE700020D)
INSTRUMENT_MODE = "0xE8000405"  # 2 configuration, 0 operating
WEB_SERVER_ENABLE = "0xE4000000"
ENGINEER = "4"  # the Engineer's user number
FTP_REMOTE_PATH, FTP_SERVER, FTP_USER, FTP_PASSWORD, FTP_SECONDARY = (
    "0xEA000200", "0xEA000201", "0xEA000202", "0xEA000203", "0xEA000204")
ARCHIVE_DESTINATION, ARCHIVE_RATE = "0xEA000207", "0xEA000208"  # 1 FTP server, 1 every minute
ARCHIVE_TO, ARCHIVE_NOW = "0xEA000400", "0xEA000403"  # 1 FTP server, 5 all
FTP_SCRIPT = os.path.join(ROOT, "tests", "core", "history", "pyftpd_archive.py")
SCRAMBLER_KEY = os.path.join(ROOT, "core", "blocks", "scrambler", "include", "scrambler", "scrambler_key.h")
PAGES = ["/home.html", "/trend.html", "/messages.html", "/api/v1/instruments/1/groups",
         "/api/v1/instruments/1/rtgroups?group=0", "/api/v1/instruments/1/hgroupsd?group=0&direction=0",
         "/api/v1/instruments/1/messages?group=0"]


class Instrument:
    """The quillmere process of the run, started again after each board restart."""

    def __init__(self, binary, state, reports):
        self.binary, self.state, self.port = binary, state, free_port()
        self.https = free_port()
        self.env = dict(os.environ, TSAN_OPTIONS=f"log_path={reports}/tsan second_deadlock_stack=1")
        self.proc = None
        self.failures = []
        ports = f"modbus = {self.port}\nhttps = {self.https}\n" + "".join(
            f"{service} = {free_port()}\n" for service in ("http", "history", "ftp", "telnet"))
        with open(os.path.join(state, "board.toml"), "w") as f:
            f.write(f'[identity]\nmac = "02:12:34:56:78:9b"\n\n[ports]\n{ports}\n{BOARD_MODULES}')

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
                instrument = qm_master.link.Instrument(qm_master.HOST, port, source=qm_master.SOURCE)
                if instrument.login("Engineer", PASSWORD) != 1:
                    raise RuntimeError("login refused")
            value = f"{rng.uniform(0.0, 100.0):.2f}"
            instrument.call(107, qm_master.head(PV_INPUT), qm_master.image_words(value, "float"))
            instrument.call(104, qm_master.head(PV_INPUT), count=2)
            qm_master.holding(instrument, 65523, 1)
            counts[index] += 1
        except (RuntimeError, OSError, ValueError, AttributeError, ModbusException):
            # The instrument restarts, or answers busy meanwhile: connect again shortly.
            if instrument is not None:
                instrument.client.close()
            instrument = None
            time.sleep(0.2)
    if instrument is not None:
        instrument.client.close()


def scrambled(clear):
    """A password parameter's text as a PC tool writes it (salt of the alphabet's first character)."""
    with open(SCRAMBLER_KEY) as f:
        alphabet = re.search(r'kAlphabet\[17\] = "(.{16})"', f.read()).group(1)
    salt = alphabet[0] * 8
    digits = "".join(alphabet[v >> 4] + alphabet[v & 15] for v in (ord(c) ^ ord(salt[i % 8]) for i, c in enumerate(clear)))
    return salt + digits


def setting(port, *args):
    """One qm_master.py command (after PORT PASSWORD) on connections of its own; fails the run when refused."""
    said = io.StringIO()
    with contextlib.redirect_stdout(said):
        try:
            code = qm_master.answer([args[0], str(port), PASSWORD, *args[1:]])
        finally:
            while qm_master.OPENED:
                qm_master.OPENED.pop().client.close()
    if code != 0:
        raise SystemExit(f"set-up step {' '.join(args)} refused: {said.getvalue()}")


def of_group(cisp, g):
    return f"0x{cisp | g << 16:08X}"


def set_up(port, ftp_port):
    """Web access for the Engineer, the web server on, 30 groups recording, archiving to the FTP server."""
    setting(port, "web", ENGINEER)
    setting(port, "set", INSTRUMENT_MODE, "2", "int")
    setting(port, "set", WEB_SERVER_ENABLE, "1", "int")
    for g in range(GROUPS):
        # Intervals 0: 0.125 s; points 257 and 258: module 1's channels 1 and 2.
        setting(port, "setmany", of_group(GROUP_ENABLE, g), "int", "1", of_group(GROUP_INTERVAL_A, g), "i32", "0",
                of_group(GROUP_INTERVAL_B, g), "i32", "0", of_group(GROUP_POINT_1, g), "int", "257",
                of_group(GROUP_POINT_2, g), "int", "258")
    for cisp, value in ((FTP_SERVER, f"127.0.0.1:{ftp_port}"), (FTP_USER, "u"), (FTP_PASSWORD, scrambled("p")),
                        (FTP_SECONDARY, "127.0.0.1"), (FTP_REMOTE_PATH, "archive")):
        setting(port, "set", cisp, value, "text")
    setting(port, "set", ARCHIVE_DESTINATION, "1", "int")
    setting(port, "set", ARCHIVE_RATE, "1", "int")
    setting(port, "set", INSTRUMENT_MODE, "0", "int")
    setting(port, "set", ARCHIVE_TO, "1", "int")
    setting(port, "set", ARCHIVE_NOW, "5", "int")


class FtpServer:
    """pyftpd_archive.py serving HOME/archive to user "u" with password "p" on a free loopback port."""

    def __init__(self, home):
        self.archive = os.path.join(home, "archive")
        os.makedirs(self.archive)
        self.proc = subprocess.Popen(["/usr/bin/python3", FTP_SCRIPT, home, os.path.join(home, "ftp.log"), "normal",
                                      "p"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise SystemExit("the FTP server did not start")
        self.port = int(line.split()[1])

    def files(self):
        return sum(len(names) for _, _, names in os.walk(self.archive))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def browse(https_port, until, counts, jar):
    """Logs in over HTTPS and opens the pages, again and again; a restart's refusals are waited out."""
    base = f"https://127.0.0.1:{https_port}"
    curl = ["/usr/bin/curl", "-sk", "--max-time", "30"]
    while time.monotonic() < until:
        subprocess.run(curl + ["-o", "/dev/null", "-c", jar, "--data", f"username=Engineer&password={PASSWORD}",
                               base + "/auth/login"], check=False)
        for page in PAGES:
            r = subprocess.run(curl + ["-o", "/dev/null", "-w", "%{http_code}", "-b", jar, base + page],
                               capture_output=True, text=True, check=False)
            if r.stdout == "200":
                counts[0] += 1
        time.sleep(0.5)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    binary, reports = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    os.makedirs(reports, exist_ok=True)
    state = tempfile.mkdtemp(prefix="quillmere-tsan-")
    peers = tempfile.mkdtemp(prefix="quillmere-tsan-peers-")
    q = Instrument(binary, state, reports)
    ftp = FtpServer(peers)
    try:
        q.start()
        code, message = qm_master.security.claim(qm_master.connect(q.port), PASSWORD)
        while qm_master.OPENED:
            qm_master.OPENED.pop().client.close()
        if code != 0:
            raise SystemExit(f"cannot claim the instrument: {message}")
        set_up(q.port, ftp.port)
        wait_listening(q.https, READY_TIMEOUT_S)
        begin = time.monotonic()
        until = begin + seconds
        counts = [0] * MASTERS
        pages = [0]
        workers = [threading.Thread(target=master, args=(q.port, until, counts, i)) for i in range(MASTERS)]
        workers.append(threading.Thread(target=browse, args=(q.https, until, pages, os.path.join(peers, "jar"))))
        for w in workers:
            w.start()
        for fraction in (1 / 3, 2 / 3):
            time.sleep(max(0.0, begin + seconds * fraction - time.monotonic()))
            q.power_fail()
        for w in workers:
            w.join()
        q.stop()
    finally:
        if q.proc is not None and q.proc.poll() is None:
            q.proc.kill()
            q.proc.wait()
        ftp.stop()
        shutil.rmtree(state, ignore_errors=True)
    archived = ftp.files()
    shutil.rmtree(peers, ignore_errors=True)
    print(f"Modbus load: {sum(counts)} write-read rounds from {MASTERS} masters, 2 power failures")
    print(f"recording {GROUPS} groups; {archived} files on the FTP server; {pages[0]} pages served over HTTPS")
    if sum(counts) == 0:
        q.failures.append("no write reached the instrument")
    if pages[0] == 0:
        q.failures.append("no page was served")
    if archived == 0:
        q.failures.append("no file reached the FTP server")
    for failure in q.failures:
        print(failure)
    return 1 if q.failures else 0


if __name__ == "__main__":
    sys.exit(main())
