#!/usr/bin/python3
"""Five pymodbus masters at once against the slave under test, 2,000 reads each:
python3 pymodbus_stress.py PORT.

Expects the test's set-up (tcp_slave_test.cpp, AllConnectionsAtOnceGetEachTheirOwnAnswers). Each
master walks the cases from its own starting point, so replies handed to the wrong connection, or
out of turn, show as a wrong transaction identifier or wrong values. Exits 0 when every reply is
the one asked for."""

import sys
import threading

from pymodbus.client import ModbusTcpClient
from pymodbus.register_read_message import ReadHoldingRegistersRequest

UNIT = 255
MASTERS = 5
REQUESTS = 2000
# (start register, count, the registers' values)
CASES = (
    (4200, 1, [1234]),
    (59904, 2, [0x4145, 0x70A4]),
    (59906, 2, [3, 0]),  # int32 views come low word first
    (59904, 4, [0x4145, 0x70A4, 3, 0]),
    (59908, 2, [0xFFFB, 0x8000]),
)


def master(index, port, failures, answered):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
    if not client.connect():
        failures.append(f"master {index}: cannot connect")
        return
    try:
        for n in range(REQUESTS):
            start, count, values = CASES[(index + n) % len(CASES)]
            request = ReadHoldingRegistersRequest(start, count, unit=UNIT)
            reply = client.execute(request)
            if reply is None or reply.isError():
                failures.append(f"master {index} request {n}: {reply}")
                return
            if reply.transaction_id != request.transaction_id:
                failures.append(f"master {index} request {n}: transaction {reply.transaction_id}, "
                                f"asked {request.transaction_id}")
                return
            if reply.registers != values:
                failures.append(f"master {index} request {n} ({start}, {count}): {reply.registers}")
                return
            answered[index] += 1
    finally:
        client.close()


def main(port):
    failures = []
    answered = [0] * MASTERS
    threads = [threading.Thread(target=master, args=(i, port, failures, answered)) for i in range(MASTERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for f in failures:
        print(f)
    if sum(answered) != MASTERS * REQUESTS:
        print(f"answered {answered}, expected {REQUESTS} each")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1])))
