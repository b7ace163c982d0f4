#!/usr/bin/python3
"""Gives a new instrument's Engineer a password over Modbus/TCP, as the PC tool does, which ends its
lockdown: python3 tools/engineer_password.py [--host HOST] [--port PORT] PASSWORD

Steps: log in as "Engineer" with the empty password (function 107 on User Id and Password, then
read Status with function 104 until the check has run); read the battery-backed security table
(function 103, area 0xD0: a 4-byte length, then the zlib-compressed security text); put the new
password, scrambled for user 4, in the Engineer's "EP," line; write the table back (function 106,
area 0xD0); write 1 to Apply Password (function 107), which loads the logged-in user's own entry.
Exits 0 once "Engineer Pass Not Set" reads 0 and the new password logs in."""

import argparse
import struct
import sys
import time
import zlib

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ModbusRequest, ModbusResponse

UNIT = 255  # the instrument itself, whatever its Unit ID Enable
ENGINEER = 4
# Instrument block, Security subclass: (high, low) words of each parameter address.
USER_ID = (0xE800, 0x0303)
PASSWORD = (0xE800, 0x0304)
STATUS = (0xE800, 0x0305)  # 1 logged in, 0 refused, 2 check still running
APPLY_PASSWORD = (0xE800, 0x0315)
PASS_NOT_SET = (0xE800, 0x031A)
SECURITY_AREA = 0xD0
MAX_REGISTERS = 120

# The password-field scrambler's settings: the instrument's defaults.
ALPHABET = "Qm7xK2vR9bLz0TcW4pYa8NfJ1sHd6GuE3iVo5rXkBlMeAwOyCgqZjSh_tD-nPIUF"
TAPS, STEPS = 0xE10A53, 29


def response_class(code):
    class Response(ModbusResponse):
        function_code = code
        _rtu_byte_count_pos = 2

        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.registers = []

        def decode(self, data):
            if code in (103, 104):  # a byte count, then the registers; writes echo the request head
                self.registers = list(struct.unpack(">%dH" % (data[0] // 2), data[1 : 1 + data[0]]))

    return Response


def request(code, head, values=None, count=0):
    class Request(ModbusRequest):
        function_code = code

        def encode(self):
            if values is None:
                return struct.pack(">HHH", *head, count)
            return struct.pack(">HHHB%dH" % len(values), *head, len(values), 2 * len(values), *values)

    r = Request()
    r.unit_id = r.slave_id = UNIT  # the attribute's name depends on the pymodbus release
    return r


class Instrument:
    def __init__(self, host, port, source=None):
        # source: the local address to connect from (a PC tool on the network rather than loopback)
        self.client = ModbusTcpClient(host, port=port, timeout=5, source_address=(source, 0) if source else None)
        if not self.client.connect():
            raise RuntimeError(f"cannot connect to {host} port {port}")
        for code in (103, 104, 106, 107):
            self.client.register(response_class(code))

    def call(self, code, head, values=None, count=0):
        r = self.client.execute(request(code, head, values, count))
        if r.isError():
            raise RuntimeError(f"function {code} on {head[0]:04X}{head[1]:04X}: {r}")
        return r.registers

    def login(self, name, password):
        self.call(107, USER_ID, text(name))
        self.call(107, PASSWORD, text(password))
        for _ in range(100):  # the check runs in a task of its own
            status = self.call(104, STATUS, count=1)[0]
            if status != 2:
                return status
            time.sleep(0.05)
        return status

    def read_security(self):
        words = self.call(103, (SECURITY_AREA, 0), count=2)
        length = words[0] << 16 | words[1]
        data = b""
        while len(data) < length:
            n = min(MAX_REGISTERS, (length - len(data) + 1) // 2)
            data += struct.pack(">%dH" % n, *self.call(103, (SECURITY_AREA, 4 + len(data)), count=n))
        return zlib.decompress(data[:length]).decode("latin-1")

    def write_security(self, security):
        packed = zlib.compress(security.encode("latin-1"))
        store = struct.pack(">I", len(packed)) + packed + b"\0" * (len(packed) % 2)
        for offset in range(0, len(store), 2 * MAX_REGISTERS):
            chunk = store[offset : offset + 2 * MAX_REGISTERS]
            self.call(106, (SECURITY_AREA, offset), list(struct.unpack(">%dH" % (len(chunk) // 2), chunk)))


def text(s):
    return [ord(ch) for ch in s] + [0]


def mix(v):
    for _ in range(STEPS):
        v = ((v << 1) & 0xFFFFFF) ^ (TAPS if v & 0x800000 else 0)
    return v


def scramble(password, user):
    block = bytearray(2) + password.encode("latin-1")
    m = len(block)
    for k in range(m):
        block[k] ^= (user >> 8) & 0xFF if k % 2 == 0 else user & 0xFF
    for j in range(2 * m):
        a, b, c = j % m, (j + 1) % m, (j + 2) % m
        v = mix(block[a] << 16 | block[b] << 8 | block[c])
        block[a], block[b], block[c] = v >> 16, (v >> 8) & 0xFF, v & 0xFF
    checksum = zlib.adler32(bytes(block)) & 0xFFFF
    block += bytes([checksum >> 8, checksum & 0xFF])
    out = ""
    for i in range(0, len(block), 3):
        group = block[i : i + 3]
        bits = int.from_bytes(group + bytes(3 - len(group)), "big")
        out += "".join(ALPHABET[(bits >> (18 - 6 * d)) & 0x3F] for d in range(len(group) + 1))
    return out


def with_engineer_password(security, password):
    lines = security.split("\n")
    section = None
    for i, line in enumerate(lines):
        if line.startswith("[1,") or line.startswith("[2]"):
            section = line
        elif section == f"[1,{ENGINEER}]" and line.startswith("EP,"):
            lines[i] = "EP," + scramble(password, ENGINEER)
        elif section == f"[1,{ENGINEER}]" and line.startswith("PC,"):
            lines[i] = "PC,%d" % round(time.time() * 1000)  # whole milliseconds: %g would round off up to 83 minutes
    return "\n".join(lines)


def claim(instrument, password):
    """Takes a new instrument out of lockdown; answers (exit code, message)."""
    if not 1 <= len(password) <= 20:
        return 2, "the password takes 1 to 20 characters"
    if instrument.call(104, PASS_NOT_SET, count=1) != [1]:
        return 1, "the Engineer has a password already: the instrument is not in lockdown"
    if instrument.login("Engineer", "") != 1:
        return 1, "cannot log in as Engineer with the empty password"
    instrument.write_security(with_engineer_password(instrument.read_security(), password))
    instrument.call(107, APPLY_PASSWORD, [1])
    for _ in range(40):  # the instrument block shows the lockdown flag at its next cycle
        if instrument.call(104, PASS_NOT_SET, count=1) == [0]:
            break
        time.sleep(0.05)
    if instrument.call(104, PASS_NOT_SET, count=1) != [0] or instrument.login("Engineer", password) != 1:
        return 1, "the new password was not taken"
    return 0, "the Engineer has a password: the instrument has left lockdown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=502)
    parser.add_argument("password")
    args = parser.parse_args()
    code, message = claim(Instrument(args.host, args.port), args.password)
    print(message)
    return code


if __name__ == "__main__":
    sys.exit(main())
