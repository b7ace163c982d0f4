#!/usr/bin/python3
"""An independent client of the instrument's history server (stdlib only): connects to
127.0.0.1:PORT, asks the protocol version, makes a navigator, selects /history, the first
instrument and every UHH number, opens GROUP and prints what it reads, one fact per line:
  version V / instrument N / latest T / clock T / items N status S consumed B / refreshed-latest T
and, given a pseudo-time FROM, 100 items forward and backward from it at INTERVAL ms:
  forward|backward N status S end value end value ...
Before the group's first file holds data it stops after "instrument -1" or "open 16", exit 0.
Usage: uhh_client.py PORT GROUP [INTERVAL FROM]"""
import socket
import struct
import sys


def i56(b):
    high = struct.unpack(">i", b[0:4])[0]
    low = int.from_bytes(b[4:7], "big")
    return high * (1 << 24) - low if high < 0 else high * (1 << 24) + low


def put_i56(x):
    x = int(x)
    high = int(x / (1 << 24))
    low = abs(x - high * (1 << 24))
    return struct.pack(">i", high) + low.to_bytes(3, "big")


class Client:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.handle = 0

    def exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                raise EOFError("server closed")
            out += chunk
        return out

    def ask(self, target, cmd, params=b"", payload=b""):
        head = bytearray(32)
        head[0:3] = len(payload).to_bytes(3, "big")
        head[3] = 2
        head[8] = target
        head[9] = cmd
        head[10:14] = struct.pack(">I", self.handle)
        head[14:14 + len(params)] = params
        self.s.sendall(bytes(head) + payload)
        res = self.exact(16)
        body = self.exact(int.from_bytes(res[0:3], "big"))
        return res[3], res, body

    def nav(self, cmd, params=b"", payload=b""):
        return self.ask(2, cmd, params, payload)


def item(body, pos):
    """One data item from pos: (end, values of every point, next pos)."""
    e = body[pos] != 0
    pos += 1
    end = i56(body[pos + 7:pos + 14])
    pos += 7 + 7 + 4 + 1
    if e:
        pos += 5 * 4 + 3
    points = struct.unpack(">H", body[pos:pos + 2])[0]
    pos += 2
    values = []
    for _ in range(points):
        v = body[pos + 3]
        pos += 4
        if e:
            pos += 12
        for k in range(v):
            value = struct.unpack(">d", body[pos:pos + 8])[0]
            pos += 9
            if e:
                pos += 4
            if k == 0:
                values.append(value)
    if e:
        n = struct.unpack(">i", body[pos:pos + 4])[0]
        pos += 4
        for _ in range(n):
            pos += 4 + struct.unpack(">i", body[pos:pos + 4])[0]
    return end, values, pos


def main():
    port, group = int(sys.argv[1]), int(sys.argv[2])
    c = Client(port)
    st, res, _ = c.ask(0, 16)
    print("version", struct.unpack(">H", res[4:6])[0])
    c.ask(0, 17)
    st, res, _ = c.ask(1, 16)
    c.handle = struct.unpack(">I", res[4:8])[0]
    c.nav(16, payload="/history".encode("utf-16-be"))
    st, res, body = c.nav(17)
    instruments = [int.from_bytes(body[3 * i:3 * i + 3], "big") for i in range(struct.unpack(">H", res[4:6])[0])]
    print("instrument", instruments[0] if instruments else -1)
    if not instruments:
        return 0  # nothing recorded yet: an answer, not a failure
    c.nav(18, instruments[0].to_bytes(3, "big"))
    st, res, body = c.nav(19)
    c.nav(21, bytes([body[-1], body[0]]))
    st, _, _ = c.nav(23, bytes([group, 0, 0, 0]))
    if st != 0:
        print("open", st)  # 16 until the group's first file holds data
        return 0 if st == 16 else 1
    st, res, _ = c.nav(31)
    latest = i56(res[4:11])
    print("latest", latest)
    st, res, _ = c.nav(36, put_i56(latest))
    print("clock", i56(res[4:11]))
    interval = int(sys.argv[3]) if len(sys.argv) > 4 else 1000
    c.nav(25, bytes([0]))
    c.nav(26, put_i56(interval))
    st, res, _ = c.nav(34)
    st, res, body = c.nav(45, struct.pack(">H", 100))
    count = struct.unpack(">H", res[4:6])[0]
    pos, firsts = 0, []
    for _ in range(count):
        end, values, pos = item(body, pos)
        firsts.append(end)
    print("items", count, "status", st, "consumed", pos == len(body))
    if len(sys.argv) > 4:
        for name, direction in (("forward", 1), ("backward", 0)):
            c.nav(25, bytes([direction]))
            c.nav(35, put_i56(float(sys.argv[4])))
            st, res, body = c.nav(45, struct.pack(">H", 100))
            count = struct.unpack(">H", res[4:6])[0]
            pos, words = 0, []
            for _ in range(count):
                end, values, pos = item(body, pos)
                words += [str(end), repr(values[0] if values else None)]
            print(name, count, "status", st, " ".join(words))
    c.nav(37)
    st, res, _ = c.nav(31)
    print("refreshed-latest", i56(res[4:11]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
