#!/usr/bin/python3
"""Masters that never log in against newcomers, on an instrument's Modbus/TCP port whose four
remote slots they hold (each master from a loopback address of its own, so the remote slots are the
ones taken).

  modbus_slot_readers.py PORT PASSWORD

First: the first master reads once and then stays silent on its connection; three others poll every
0.2 s. Newcomers that do not log in are refused and the silent master keeps its slot: one that only
reads, one whose password is wrong (it reads its status, 0, then it is closed), one that writes its
User Id and then reads something else before its password. A fifth master logs in as the Engineer
with PASSWORD: it gets the silent master's slot, and that master, reading again on a new
connection, is refused. Then the fifth leaves, the first master
gets its slot back and polls too, and once the four have held their slots ten seconds a sixth master
that only reads is refused. No poll of the four ever fails, apart from the first master's giving
way. Prints a line for each of these as it holds, "failed: WHAT" for one that does not. Exit 0 when
all of it held."""

import errno
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from pctool import link  # noqa: E402

HOST = "127.0.0.1"
REGISTER = 65523  # the identity block's fixed all-ones word
POLL_SECONDS = 0.2
LOGIN_GRACE_SECONDS = 10  # what the instrument once gave masters that had not logged in


def connected(port, source):
    instrument = link.Instrument(HOST, port, source=source)
    instrument.client.params.retries = 0  # a closed connection shows at once
    return instrument


def read_once(instrument):
    r = instrument.client.read_holding_registers(REGISTER, 1, slave=link.UNIT)
    if r.isError():
        raise RuntimeError(str(r))
    return r.registers[0]


def served(port, source, attempt):
    """attempt() on a new connection: the connection when it was answered, else None."""
    instrument = None
    try:
        instrument = connected(port, source)
        if attempt(instrument):
            return instrument
    except Exception:
        pass
    if instrument is not None:
        instrument.client.close()
    return None


def still_connected(instrument):
    """Whether the instrument keeps the connection, looked at without sending a request."""
    try:
        return instrument.client.socket.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except OSError as e:
        return e.errno in (errno.EAGAIN, errno.EWOULDBLOCK)


def closed_by_instrument(instrument, seconds=10):
    end = time.monotonic() + seconds
    while still_connected(instrument):
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def user_id_then_read(instrument):
    instrument.call(107, link.USER_ID, link.text("Engineer"))
    read_once(instrument)
    return True


class Poller(threading.Thread):
    """Reads every POLL_SECONDS on its connection; counts the reads that failed."""

    def __init__(self, instrument):
        super().__init__(daemon=True)
        self.instrument = instrument
        self.failures = 0
        self.reads = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(POLL_SECONDS):
            try:
                read_once(self.instrument)
                self.reads += 1
            except Exception:
                self.failures += 1

    def end(self):
        self.stop.set()
        self.join()
        self.instrument.client.close()


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    port, password = int(sys.argv[1]), sys.argv[2]
    ok = True

    def said(holds, what):
        nonlocal ok
        print(what if holds else f"failed: {what}", flush=True)
        ok = ok and holds

    first = served(port, "127.0.0.11", lambda i: read_once(i) == 0xFFFF)
    if first is None:
        print("failed: the first master was not served", flush=True)
        return 1
    begun = time.monotonic()
    pollers = []
    for k in (12, 13, 14):
        instrument = served(port, f"127.0.0.{k}", lambda i: read_once(i) == 0xFFFF)
        if instrument is None:
            print(f"failed: master {k} was not served", flush=True)
            return 1
        pollers.append(Poller(instrument))
    for p in pollers:
        p.start()
    time.sleep(1.5)  # the first master a second and more without a request, the others polling

    said(served(port, "127.0.0.20", lambda i: read_once(i) == 0xFFFF) is None, "a reader refused")
    wrong = served(port, "127.0.0.21", lambda i: i.login("Engineer", password + "x") == 0)
    said(wrong is not None and closed_by_instrument(wrong), "a wrong password answered, then closed")
    if wrong is not None:
        wrong.client.close()
    said(served(port, "127.0.0.22", user_id_then_read) is None, "a User Id and then a read refused")
    said(still_connected(first), "the silent master kept its slot")

    fifth = served(port, "127.0.0.15", lambda i: i.login("Engineer", password) == 1)
    said(fifth is not None, "fifth logged in")
    try:
        read_once(first)
        gave_way = False
    except Exception:
        gave_way = True
    first.client.close()
    said(gave_way, "the silent master gave way")
    said(served(port, "127.0.0.11", lambda i: read_once(i) == 0xFFFF) is None, "the silent master refused again")

    if fifth is not None:
        fifth.client.close()
    back = None
    end = time.monotonic() + 30
    while back is None and time.monotonic() < end:
        back = served(port, "127.0.0.11", lambda i: read_once(i) == 0xFFFF)
        if back is None:
            time.sleep(0.5)
    said(back is not None, "the first master back")
    if back is not None:
        pollers.append(Poller(back))
        pollers[-1].start()
    time.sleep(max(0.0, begun + LOGIN_GRACE_SECONDS + 1 - time.monotonic()))
    said(served(port, "127.0.0.16", lambda i: read_once(i) == 0xFFFF) is None, "sixth refused")
    time.sleep(2)
    for p in pollers:
        p.end()
    said(all(p.failures == 0 for p in pollers) and all(p.reads > 0 for p in pollers), "the four unharmed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
