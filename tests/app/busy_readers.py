#!/usr/bin/python3
"""Masters reading back to back beside two busy loops, and the instrument's engine cycles meanwhile.

  busy_readers.py PORT PASSWORD SECONDS READERS

READERS masters, each a process of its own on a loopback address of its own, read 125 registers
from 4096 on (parameters: each value a turn of the parameter database) back to back for SECONDS,
beside two busy loops on the cores this runs on. Meanwhile a sampler, logged in as the Engineer,
reads virtual channel 3's value (a totaliser, which grows in every engine cycle) every 20 ms: each
new value is an engine cycle. Prints how many every 10 s, and at the end
"cycles N seconds S longest_gap G reads R failed F": the cycles seen, the longest time without a
new one, the readers' answered requests and those that got no answer. Exit code 0, 2 on a usage
error."""

import multiprocessing
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from pctool import link  # noqa: E402
from pymodbus.client import ModbusTcpClient  # noqa: E402

HOST = "127.0.0.1"
FIRST, COUNT = 4096, 125
TOTAL = (0xE602, 0x0103)  # virtual channel 3 "PV"
SAMPLE_EVERY = 0.02
TELL_EVERY = 10
ANSWER_SECONDS = 30  # a reader's wait for an answer: a slow answer is no failure, none is


def read_back_to_back(port, source, seconds, answered, failed):
    client = ModbusTcpClient(HOST, port=port, timeout=ANSWER_SECONDS, retries=0, source_address=(source, 0))
    client.connect()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            r = client.read_holding_registers(FIRST, COUNT, slave=link.UNIT)
            ok = not r.isError()
        except Exception:  # pymodbus raises for an answer that never came
            ok = False
        with (answered if ok else failed).get_lock():
            (answered if ok else failed).value += 1
    client.close()


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    port, password, seconds, readers = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    sampler = link.Instrument(HOST, port, source="127.0.0.2").logged_in("Engineer", password)
    sampler.client.socket.settimeout(ANSWER_SECONDS)
    answered, failed = multiprocessing.Value("l", 0), multiprocessing.Value("l", 0)
    busy = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(2)]
    masters = [multiprocessing.Process(target=read_back_to_back,
                                       args=(port, "127.0.0.%d" % (3 + k), seconds, answered, failed))
               for k in range(readers)]
    cycles, longest, last = 0, 0.0, None
    try:
        for m in masters:
            m.start()
        begun = time.monotonic()
        seen = begun
        told = begun
        while time.monotonic() - begun < seconds:
            value = sampler.call(104, TOTAL, count=2)
            now = time.monotonic()
            if last is not None and value != last:
                cycles += 1
                longest = max(longest, now - seen)
                seen = now
            last = value
            if now - told >= TELL_EVERY:
                told = now
                print("after %.0f s: %d engine cycles, longest gap %.2f s" % (now - begun, cycles, longest), flush=True)
            time.sleep(SAMPLE_EVERY)
        longest = max(longest, time.monotonic() - seen)
        for m in masters:
            m.join()
    finally:
        for b in busy:
            b.kill()
            b.wait()
    print("cycles %d seconds %.1f longest_gap %.2f reads %d failed %d"
          % (cycles, seconds, longest, answered.value, failed.value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
