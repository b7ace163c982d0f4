"""One Modbus/TCP connection to the instrument as the PC tool makes it: unit 255, the login on the
instrument block's Security parameters, the parameter functions 103, 104, 106 and 107, the security
table in battery-backed memory and the instrument mode."""

import socket
import struct
import time
import zlib

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ModbusRequest, ModbusResponse

UNIT = 255  # the instrument itself, unless its Unit ID Enable is "Instrument" (route.py)
# Instrument block, Security and Info subclasses: (high, low) words of each parameter address.
USER_ID = (0xE800, 0x0303)
PASSWORD = (0xE800, 0x0304)
STATUS = (0xE800, 0x0305)  # 1 logged in, 0 refused, 2 check still running, 3 disabled, 4 expired
APPLY_PASSWORD = (0xE800, 0x0315)
PASS_NOT_SET = (0xE800, 0x031A)
INSTRUMENT_MODE = (0xE800, 0x0405)
MODE_OPERATING, MODE_CONFIGURATION = 0, 2
SECURITY_AREA = 0xD0
# Applying the staged security table: the word the PC tool writes at this offset of the area.
SECURITY_APPLY = (SECURITY_AREA, 0xFFFF)
SECURITY_APPLY_CODE = 0xC001
MAX_REGISTERS = 120
LOGIN_CHECK_SECONDS = 30
SECURITY_RELOADED = 6
LOGIN_RESULTS = {0: "wrong password", 2: "not checked in time", 3: "account disabled", 4: "password expired",
                 5: "logged out for inactivity", 6: "security reloaded"}
# The connection's first request, answered within this, tells whether the port speaks Modbus/TCP and
# whether the instrument gave the connection one of its slots.
FIRST_ANSWER_SECONDS = 5
FIRST_ANSWER_ID = 0x5154  # its transaction id
MAX_LENGTH = 254  # the largest MBAP length
# What the instrument's exception codes mean for a parameter function.
EXCEPTIONS = {1: "refused: the user lacks the permission, or the instrument is not in the mode it takes",
              2: "no such parameter",
              3: "not accessible (a locked-down instrument answers its security parameters alone) or not valid",
              4: "the instrument could not keep the change (its storage refused it, or the commit took too long)",
              6: "outside the parameter's limits or enumeration"}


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


def request(code, head, values=None, count=0, unit=UNIT):
    class Request(ModbusRequest):
        function_code = code

        def encode(self):
            if values is None:
                return struct.pack(">HHH", *head, count)
            return struct.pack(">HHHB%dH" % len(values), *head, len(values), 2 * len(values), *values)

    r = Request()
    r.unit_id = r.slave_id = unit  # the attribute's name depends on the pymodbus release
    return r


def head_of(cisp):
    return cisp >> 16, cisp & 0xFFFF


def text(s):
    return [ord(ch) for ch in s] + [0]


class Instrument:
    def __init__(self, host, port, source=None):
        # source: the local address to connect from (a PC tool on the network rather than loopback)
        self.host, self.port = host, port
        self.where = f"{host} port {port}"
        self.client = ModbusTcpClient(host, port=port, timeout=5, source_address=(source, 0) if source else None)
        self.unit = UNIT  # the unit it answers to as itself (route.py)
        self.connect()
        for code in (103, 104, 106, 107):
            self.client.register(response_class(code))

    def connect(self):
        if not self.client.connect():
            raise RuntimeError(f"cannot connect to {self.where}")

    def reconnect(self):
        self.client.close()
        self.connect()

    def close(self):
        self.client.close()

    def first_answer(self, unit, cisp):
        """The first word of the parameter at cisp asked of unit (function 104) as the connection's
        first request, its answer read here byte by byte: what comes back says at once whether the
        port speaks Modbus/TCP and whether the instrument gave the connection a slot. (word, None),
        (None, exception code), or (None, None) when nothing came within FIRST_ANSWER_SECONDS."""
        s = self.client.socket
        was = s.gettimeout()
        s.settimeout(FIRST_ANSWER_SECONDS)
        try:
            s.sendall(struct.pack(">HHHBBHHH", FIRST_ANSWER_ID, 0, 8, unit, 104, cisp >> 16, cisp & 0xFFFF, 1))
            head = b""
            while len(head) < 7:
                head += self.received(s, head)
                self.check_head(s, head, unit)
            rest = b""
            length = struct.unpack(">H", head[4:6])[0]
            while len(rest) < length - 1:
                rest += self.received(s, head + rest)
        except socket.timeout:
            return None, None
        except (ConnectionResetError, BrokenPipeError):
            raise RuntimeError(self.slots_taken()) from None
        finally:
            s.settimeout(was)
        if rest[0] == 104 | 0x80:
            return None, rest[1]
        if rest[0] == 104 and len(rest) >= 4:
            return struct.unpack(">H", rest[2:4])[0], None
        raise RuntimeError(f"{self.where} does not answer as the instrument does: function {rest[0]} to function 104")

    def slots_taken(self):
        return (f"{self.where} closed the connection without an answer: the instrument's four connection slots for "
                "masters are all taken; try again once one is free")

    def received(self, s, before):
        chunk = s.recv(1 if len(before) < 7 else MAX_LENGTH)
        if chunk:
            return chunk
        if before:
            raise RuntimeError(f"{self.where} closed the connection in the middle of its answer {before!r}")
        raise RuntimeError(self.slots_taken())

    def check_head(self, s, head, unit):
        """Refuses, as soon as it shows, a head that is no Modbus/TCP answer to the first request."""
        wanted = struct.pack(">HH", FIRST_ANSWER_ID, 0)
        fits = head[:4] == wanted[:len(head)]
        if fits and len(head) >= 6:
            fits = 3 <= struct.unpack(">H", head[4:6])[0] <= MAX_LENGTH
        if fits and len(head) >= 7:
            fits = head[6] == unit
        if fits:
            return
        s.settimeout(0.2)  # what else it says at once, to show it
        try:
            head += s.recv(64)
        except OSError:
            pass
        raise RuntimeError(f"{self.where} does not speak Modbus/TCP: it answered {head[:48]!r}")

    def call(self, code, head, values=None, count=0):
        r = self.client.execute(request(code, head, values, count, self.unit))
        if r.isError():
            meaning = EXCEPTIONS.get(getattr(r, "exception_code", None))
            said = f"function {code} on {head[0]:04X}{head[1]:04X}: {r}"
            raise RuntimeError(f"{said}: {meaning}" if meaning else said)
        return r.registers

    def login(self, name, password):
        # Security data loaded while the check ran logs every connection out with status 6: log in
        # again, as the user would.
        for _ in range(3):
            status = self.checked_login(name, password)
            if status != SECURITY_RELOADED:
                return status
        return status

    def checked_login(self, name, password):
        self.call(107, USER_ID, text(name))
        self.call(107, PASSWORD, text(password))
        # The check runs in a task of its own, behind every busier one: on a loaded host it can take
        # seconds, and status 2 only says it has not ended yet.
        deadline = time.monotonic() + LOGIN_CHECK_SECONDS
        while True:
            status = self.call(104, STATUS, count=1)[0]
            if status != 2 or time.monotonic() >= deadline:
                return status
            time.sleep(0.05)

    def logged_in(self, name, password):
        """Logs in or raises, naming the login's result."""
        status = self.login(name, password)
        if status != 1:
            raise RuntimeError(f"the login of {name} was refused ({LOGIN_RESULTS.get(status, status)})")
        return self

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

    def apply_security(self):
        """Loads the staged table for every user; the instrument then logs every connection out."""
        self.call(106, SECURITY_APPLY, [SECURITY_APPLY_CODE])

    def mode(self):
        return self.call(104, INSTRUMENT_MODE, count=1)[0]

    def set_mode(self, mode):
        self.call(107, INSTRUMENT_MODE, [mode, 0])
