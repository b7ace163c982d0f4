#!/usr/bin/env python3
"""The time the RTU bridge adds: one function-3 read of 10 registers (the identity registers a new
instrument answers to anyone) over the instrument's own pseudo-terminal at 38400 baud, beside the
same read over Modbus/TCP to the same instrument, alternating, ROUNDS times each. The RTU round
trip is counted without the 3.5 character times of silence that end the request frame, and both
rounds are timed from before their request is written. Requests are 40 ms apart, as a polling
master sends them (the bridge takes a loopback connection per frame), and each round, RTU or
Modbus/TCP, follows such a pause: neither finds the instrument still busy with the other (the
transmitter's release runs for 2.5 character times after the RTU answer) or warm from it.

usage: bench_serial.py QUILLMERE_BINARY [ROUNDS]
Exit status 1 when the goal is missed (the table is printed either way)."""
import os
import select
import socket
import statistics
import struct
import sys
import tempfile
import termios
import time
import tty

from bench_instrument import start, stop
from bench_modbus import free_port, wait_listening

GOAL = 3.0  # the RTU round trip, less the silence, at most this times the Modbus/TCP one
SILENCE_S = 3.5 * 10 / 38400
FIRST, COUNT = 101, 10
PAUSE_S = 0.04


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes((crc & 0xFF, crc >> 8))


def read_exactly(fd, read, n, deadline):
    got = b""
    while len(got) < n:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        got += read(n - len(got))
    return got


def rtu_round(fd):
    pdu = bytes((1, 3)) + struct.pack(">HH", FIRST, COUNT)
    frame = pdu + crc16(pdu)
    begin = time.perf_counter()
    os.write(fd, frame)
    answer = read_exactly(fd, lambda n: os.read(fd, n), 5 + 2 * COUNT, time.monotonic() + 2)
    if len(answer) != 5 + 2 * COUNT:
        return None
    return time.perf_counter() - begin - SILENCE_S


def tcp_round(sock, tid):
    # Timed from before the write, as the RTU round is.
    begin = time.perf_counter()
    sock.sendall(struct.pack(">HHHBBHH", tid, 0, 6, 255, 3, FIRST, COUNT))
    answer = read_exactly(sock, sock.recv, 9 + 2 * COUNT, time.monotonic() + 2)
    if len(answer) != 9 + 2 * COUNT:
        raise SystemExit("no Modbus/TCP answer")
    return time.perf_counter() - begin


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    with tempfile.TemporaryDirectory() as tmp:
        state = os.path.join(tmp, "state")
        os.makedirs(state)
        port = free_port()
        with open(os.path.join(state, "board.toml"), "w") as f:
            f.write(f'[identity]\nmac = "02:10:20:30:40:51"\n[ports]\nmodbus = {port}\n')
        proc, _, _ = start(sys.argv[1], state)
        try:
            wait_listening(port)
            fd = os.open(os.path.join(state, "tyCo0"), os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            termios.tcsetattr(fd, termios.TCSANOW, termios.tcgetattr(fd))
            # From 127.0.0.2, as a master on the network: the loopback slots stay the bridge's.
            sock = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.2", 0))
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # The serial task sets its port up (and empties it) in its first round after start-up.
            if all(rtu_round(fd) is None for _ in range(5)):
                raise SystemExit("no RTU answer after start-up")
            rtu, tcp = [], []
            for i in range(rounds):
                took = rtu_round(fd)
                if took is None:
                    raise SystemExit(f"no RTU answer in round {i}")
                rtu.append(took)
                time.sleep(PAUSE_S)
                tcp.append(tcp_round(sock, i & 0xFFFF))
                time.sleep(PAUSE_S)
            sock.close()
            os.close(fd)
        finally:
            stop(proc)
    r, t = statistics.median(rtu) * 1e6, statistics.median(tcp) * 1e6
    ratio = r / t
    print(f"{'serial bridge':<28}{'median us':>12}")
    print(f"{'RTU read of 10 (38400)':<28}{r:>12.0f}")
    print(f"{'Modbus/TCP read of 10':<28}{t:>12.0f}")
    print(f"{'ratio (goal <= ' + str(GOAL) + ')':<28}{ratio:>12.2f}  {'ok' if ratio <= GOAL else 'MISSED'}")
    return 0 if ratio <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
