#!/usr/bin/python3
"""Stops a running instrument now and then, beside busy processes, and measures what that costs.

  clock_stall.py PORT PASSWORD PID STOPS
  clock_stall.py PORT PASSWORD offset-at

Measures the offset of the instrument's clock (Time, whole seconds of the day, read over Modbus)
from the host's at the instant the instrument's second changes; then, beside two busy loops,
stops the process (SIGSTOP) for 0.3 s STOPS times, 1 s apart, while another connection polls the
status register of input 1 of slot 0 (2048); lets it run a second; measures the offset again.
Prints "before_ms B after_ms A hw_errors N status_reads M": the clock's offset from the host's
before and after the stops, and how many status reads showed 4 (H/W Error) of how many.

With offset-at: logs in and prints "ready", then reads a line holding HOST_SECONDS (a float, seconds
since 1970) from its input, waits until the host's clock reads it, then measures the offset as before
but from reads 50 ms apart (so a clock that is right at once shows it at the first second that
turns), and prints "offset_ms O turned_at T" (T the host's time of that turn). Python and the login
are done before, so a loaded host's start of them does not delay the reads. Exit code 0, 2 on a
usage error."""

import os
import signal
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from pctool import link  # noqa: E402

HOST = "127.0.0.1"
SOURCE = "127.0.0.2"
TIME = (0xE800, 0x0101)  # qv_instrument Clock "Time": milliseconds of the day, in whole seconds
STATUS = 2048  # input 1 of slot 0
HW_ERROR = 4
DAY_MS = 86400000
STOP_SECONDS = 0.3
STOP_EVERY = 1.0


def logged_in(port, password):
    instrument = link.Instrument(HOST, port, source=SOURCE)
    if instrument.login("Engineer", password) != 1:
        raise RuntimeError("the Engineer's login was refused")
    return instrument


def clock_ms(instrument):
    words = instrument.call(104, TIME, count=2)
    return struct.unpack(">i", struct.pack(">2H", *words))[0]


def offset_and_turn(instrument, spacing=0.0):
    """The instrument's time of day less the host's, taken where the instrument's second changes:
    between the last read of the old second and the first of the new one; and the host's time there.
    Reads come `spacing` seconds apart (0: back to back)."""
    before_start = time.time()
    last = clock_ms(instrument)
    give_up = before_start + 10
    while before_start < give_up:
        time.sleep(spacing)
        start = time.time()
        now = clock_ms(instrument)
        end = time.time()
        if now != last:
            turned = (before_start + end) / 2
            host_ms = turned * 1000 % DAY_MS
            return (now - host_ms + DAY_MS / 2) % DAY_MS - DAY_MS / 2, turned
        last, before_start = now, start
    raise RuntimeError("the instrument's clock did not move")


def offset_ms(instrument):
    return offset_and_turn(instrument)[0]


class StatusPoll(threading.Thread):
    def __init__(self, instrument):
        super().__init__(daemon=True)
        self.instrument = instrument
        self.stop = threading.Event()
        self.reads = 0
        self.hw_errors = 0

    def run(self):
        while not self.stop.is_set():
            r = self.instrument.client.read_holding_registers(STATUS, 1, slave=link.UNIT)
            if r.isError():
                raise RuntimeError(f"status register: {r}")
            self.reads += 1
            if r.registers[0] == HW_ERROR:
                self.hw_errors += 1
            time.sleep(0.02)


def stop_repeatedly(pid, stops):
    for _ in range(stops):
        os.kill(pid, signal.SIGSTOP)
        try:
            time.sleep(STOP_SECONDS)
        finally:
            os.kill(pid, signal.SIGCONT)
        time.sleep(STOP_EVERY - STOP_SECONDS)


def offset_at(port, password):
    clock = logged_in(port, password)
    print("ready", flush=True)
    host_seconds = float(sys.stdin.readline())
    time.sleep(max(0.0, host_seconds - time.time()))
    offset, turned = offset_and_turn(clock, 0.05)
    print(f"offset_ms {offset:.0f} turned_at {turned:.3f}")
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[3] == "offset-at":
        return offset_at(int(sys.argv[1]), sys.argv[2])
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    port, password, pid, stops = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    clock = logged_in(port, password)
    poll = StatusPoll(logged_in(port, password))
    before = offset_ms(clock)
    busy = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(min(2, os.cpu_count() or 1))]
    try:
        poll.start()
        stop_repeatedly(pid, stops)
        time.sleep(STOP_EVERY)
        poll.stop.set()
        poll.join()
    finally:
        for b in busy:
            b.kill()
            b.wait()
    after = offset_ms(clock)
    print(f"before_ms {before:.0f} after_ms {after:.0f} hw_errors {poll.hw_errors} status_reads {poll.reads}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
