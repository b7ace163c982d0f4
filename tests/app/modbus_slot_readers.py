#!/usr/bin/python3
"""Masters on the network that never log in against one that does, on an instrument's Modbus/TCP
port (every connection from 127.0.0.2, so the remote slots are the ones taken).

  modbus_slot_readers.py PORT PASSWORD READ_SECONDS BOUND_SECONDS

Four readers each connect and read one register every READ_SECONDS, and connect again when the
instrument has closed them. Once all four have read, a fifth master connects and logs in as the
Engineer with PASSWORD, again and again until that succeeds or BOUND_SECONDS have passed; then a
sixth master that does not log in does the same with one read, and the fifth reads once more on its
connection. Prints "fifth served", "sixth served" and "fifth kept" as they hold, "refused: WHO" for
one that was not served within the bound. Exit 0 when all of it held."""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from pctool import link  # noqa: E402

HOST = "127.0.0.1"
SOURCE = "127.0.0.2"
REGISTER = 65523  # the identity block's fixed all-ones word


def read_once(instrument):
    r = instrument.client.read_holding_registers(REGISTER, 1, slave=link.UNIT)
    if r.isError():
        raise RuntimeError(str(r))
    return r.registers[0]


def connected(port):
    instrument = link.Instrument(HOST, port, source=SOURCE)
    instrument.client.params.retries = 0  # a closed connection shows at once
    return instrument


class Reader(threading.Thread):
    def __init__(self, port, every):
        super().__init__(daemon=True)
        self.port, self.every = port, every
        self.read = threading.Event()
        self.stop = threading.Event()

    def run(self):
        instrument = None
        while not self.stop.is_set():
            try:
                if instrument is None:
                    instrument = connected(self.port)
                read_once(instrument)
                self.read.set()
            except Exception:  # closed by the instrument: a master connects again
                if instrument is not None:
                    instrument.client.close()
                instrument = None
            self.stop.wait(self.every)
        if instrument is not None:
            instrument.client.close()


def within(bound, attempt):
    """attempt() until it answers a connection, or None once the bound has passed."""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        instrument = None
        try:
            instrument = connected(PORT)
            if attempt(instrument):
                return instrument
        except Exception:
            pass
        if instrument is not None:
            instrument.client.close()
        time.sleep(1)
    return None


def main():
    global PORT
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    PORT, password = int(sys.argv[1]), sys.argv[2]
    every, bound = float(sys.argv[3]), float(sys.argv[4])
    readers = [Reader(PORT, every) for _ in range(4)]
    for r in readers:
        r.start()
    ok = all(r.read.wait(bound) for r in readers)
    if not ok:
        print("refused: readers", flush=True)
    fifth = within(bound, lambda i: i.login("Engineer", password) == 1) if ok else None
    if fifth is None:
        print("refused: fifth", flush=True)
        ok = False
    else:
        print("fifth served", flush=True)
        sixth = within(bound, lambda i: read_once(i) == 0xFFFF)
        if sixth is None:
            print("refused: sixth", flush=True)
            ok = False
        else:
            print("sixth served", flush=True)
            try:
                ok = read_once(fifth) == 0xFFFF and ok
                print("fifth kept", flush=True)
            except Exception as e:
                print(f"refused: fifth after the sixth ({e})", flush=True)
                ok = False
            sixth.client.close()
        fifth.client.close()
    for r in readers:
        r.stop.set()
    for r in readers:
        r.join()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
