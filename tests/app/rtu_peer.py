#!/usr/bin/python3
"""Modbus RTU peers of the instrument's serial port (Debian's python3-pymodbus and pyserial), for
the end-to-end tests.

  rtu_peer.py read TTY ADDRESS FIRST COUNT   function-3 registers over RTU, space-separated
  rtu_peer.py raw TTY HEX                    writes the bytes, prints what comes back within a second
  rtu_peer.py serve TTY UNIT                 an RTU server: holding registers 0-9 hold 100-109
  rtu_peer.py tcp PORT UNIT FIRST COUNT      function-3 registers over Modbus/TCP from 127.0.0.2
  rtu_peer.py tcpseq PORT UNIT FIRST COUNT [FIRST COUNT ..]   the reads of tcp one after the other
                                             on one connection, a line each
  rtu_peer.py login TTY ADDRESS USER PASSWORD [PASSWORD ..]   logs in over RTU, one frame after
                                             the other as a PC tool does (User Id, Password, then
                                             Status until the check has run), with each password
                                             in turn: prints the Statuses, space-separated
  rtu_peer.py late TTY UNIT DELAY            an RTU server as serve, whose answer to the first
                                             request comes DELAY seconds late
  rtu_peer.py talk TTY SECONDS               a line that keeps talking: a byte every 10 ms
  rtu_peer.py heard TTY                      listens, answering nothing, until SIGTERM: prints the
                                             bytes heard in hex, a line each burst, or "none"
  rtu_peer.py tcptimed PORT UNIT FIRST COUNT [FIRST COUNT ..]   as tcpseq, each line followed by
                                             the seconds the read took

Exit code 0 with the values, 1 with "exception N" or "no answer", 2 on a usage error."""

import signal
import struct
import sys
import time

import serial
from pymodbus.client import ModbusSerialClient, ModbusTcpClient

BAUD = 38400


def show(r, end="\n"):
    if r is None or not hasattr(r, "isError"):
        print("no answer", end=end)
        return 1
    if r.isError():
        code = getattr(r, "exception_code", None)
        print(f"exception {code}" if code is not None else "no answer", end=end)
        return 1
    print(" ".join(str(v) for v in r.registers), end=end)
    return 0


def read(tty, address, first, count):
    client = ModbusSerialClient(port=tty, baudrate=BAUD, timeout=1, retries=0)
    if not client.connect():
        print("cannot open " + tty)
        return 1
    try:
        return show(client.read_holding_registers(first, count, slave=address))
    except Exception:  # pymodbus reports a silent slave by raising on some paths
        print("no answer")
        return 1
    finally:
        client.close()


def raw(tty, hex_bytes):
    with serial.Serial(tty, BAUD, timeout=1) as port:
        port.reset_input_buffer()
        port.write(bytes.fromhex(hex_bytes))
        answer = port.read(256)
    print(answer.hex() if answer else "none")
    return 0


def with_crc(frame):
    crc = 0xFFFF
    for b in frame:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes(frame) + bytes([crc & 0xFF, crc >> 8])


def exchange(port, frame):
    """Sends one RTU frame, answers the frame that comes back (without its CRC) or None."""
    port.reset_input_buffer()
    port.write(with_crc(frame))
    answer = port.read(256)
    if len(answer) < 4 or with_crc(answer[:-2]) != answer:
        return None
    return answer[:-2]


def login(tty, address, user, passwords):
    user_id, password_head, status_head = (0xE800, 0x0303), (0xE800, 0x0304), (0xE800, 0x0305)

    def write_text(head, text):
        words = [ord(ch) for ch in text] + [0]
        pdu = struct.pack(">BHHHB%dH" % len(words), 107, *head, len(words), 2 * len(words), *words)
        answer = exchange(port, bytes([address]) + pdu)
        return answer is not None and answer[1] == 107

    def status_after(password):
        if not write_text(user_id, user) or not write_text(password_head, password):
            return None
        for _ in range(200):  # the check runs in a task of its own, after its turn
            answer = exchange(port, bytes([address]) + struct.pack(">BHHH", 104, *status_head, 1))
            if answer is None or answer[1] != 104:
                return None
            status = struct.unpack(">H", answer[3:5])[0]
            if status != 2:
                return status
            time.sleep(0.05)
        return 2

    statuses = []
    with serial.Serial(tty, BAUD, timeout=1, inter_byte_timeout=0.02) as port:
        for password in passwords:
            status = status_after(password)
            if status is None:
                print("no answer")
                return 1
            statuses.append(str(status))
    print(" ".join(statuses))
    return 0


def late(tty, unit, delay):
    """Holding registers 0-9 hold 100-109; the first request's answer comes delay seconds late."""
    print("serving", flush=True)
    first = True
    pending = b""
    with serial.Serial(tty, BAUD, timeout=0.005) as port:
        while True:
            chunk = port.read(256)
            if chunk:
                pending += chunk
                continue
            frame, pending = pending, b""  # a silence ends the frame
            if len(frame) < 8 or frame[0] != unit or with_crc(frame[:-2]) != frame or frame[1] != 3:
                continue
            start, count = struct.unpack(">HH", frame[2:6])
            values = [100 + i for i in range(start, start + count)]
            if first:
                time.sleep(delay)
                first = False
            port.write(with_crc(bytes([unit, 3, 2 * count]) + struct.pack(">%dH" % count, *values)))
            port.flush()
            time.sleep(0.05)  # a slave's turnaround: its next answer is a frame of its own


def talk(tty, seconds):
    """Noise, a second master or a chattering device: a byte every 10 ms for seconds."""
    with serial.Serial(tty, BAUD) as port:
        print("talking", flush=True)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            port.write(b"\x55")
            time.sleep(0.01)
    return 0


def heard(tty):
    """What goes out on the line while the test works: a slave that answers nothing."""
    ended = []
    signal.signal(signal.SIGTERM, lambda *_: ended.append(True))
    bursts = []
    with serial.Serial(tty, BAUD, timeout=0.05) as port:
        print("listening", flush=True)
        while not ended:
            chunk = port.read(256)
            if chunk:
                bursts.append(chunk.hex())
    print("\n".join(bursts) if bursts else "none", flush=True)
    return 0


def serve(tty, unit):
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
    from pymodbus.framer.rtu_framer import ModbusRtuFramer
    from pymodbus.server import StartSerialServer

    block = ModbusSequentialDataBlock(0, [100 + i for i in range(10)])
    slave = ModbusSlaveContext(hr=block, zero_mode=True)
    context = ModbusServerContext(slaves={unit: slave}, single=False)
    print("serving", flush=True)
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=tty, baudrate=BAUD, timeout=0.005)
    return 0


def tcp(port, unit, first, count):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0, source_address=("127.0.0.2", 0))
    if not client.connect():
        print("cannot connect")
        return 1
    try:
        return show(client.read_holding_registers(first, count, slave=unit))
    finally:
        client.close()


def tcpseq(port, unit, reads):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0, source_address=("127.0.0.2", 0))
    if not client.connect():
        print("cannot connect")
        return 1
    try:
        return max(show(client.read_holding_registers(first, count, slave=unit)) for first, count in reads)
    finally:
        client.close()


def tcptimed(port, unit, reads):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=30, retries=0, source_address=("127.0.0.2", 0))
    if not client.connect():
        print("cannot connect")
        return 1
    try:
        worst = 0
        for first, count in reads:
            begun = time.monotonic()
            r = client.read_holding_registers(first, count, slave=unit)
            took = time.monotonic() - begun
            worst = max(worst, show(r, end=""))
            print(f" {took:.2f}", flush=True)
        return worst
    finally:
        client.close()


def main():
    args = sys.argv[1:]
    try:
        if len(args) == 5 and args[0] == "read":
            return read(args[1], int(args[2]), int(args[3]), int(args[4]))
        if len(args) == 3 and args[0] == "raw":
            return raw(args[1], args[2])
        if len(args) == 3 and args[0] == "serve":
            return serve(args[1], int(args[2]))
        if len(args) == 5 and args[0] == "tcp":
            return tcp(int(args[1]), int(args[2]), int(args[3]), int(args[4]))
        if len(args) >= 5 and len(args) % 2 == 1 and args[0] == "tcpseq":
            reads = [(int(args[i]), int(args[i + 1])) for i in range(3, len(args), 2)]
            return tcpseq(int(args[1]), int(args[2]), reads)
        if len(args) >= 5 and args[0] == "login":
            return login(args[1], int(args[2]), args[3], args[4:])
        if len(args) >= 5 and len(args) % 2 == 1 and args[0] == "tcptimed":
            reads = [(int(args[i]), int(args[i + 1])) for i in range(3, len(args), 2)]
            return tcptimed(int(args[1]), int(args[2]), reads)
        if len(args) == 2 and args[0] == "heard":
            return heard(args[1])
        if len(args) == 3 and args[0] == "talk":
            return talk(args[1], float(args[2]))
        if len(args) == 4 and args[0] == "late":
            return late(args[1], int(args[2]), float(args[3]))
    except ValueError:
        pass
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
