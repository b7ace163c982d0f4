#!/usr/bin/python3
"""A small EtherNet/IP scanner written from the public encapsulation and CIP formats, for the tests:
it talks to an instrument on loopback only.

  eip_scanner.py identity udp|tcp PORT       ListIdentity: name, serial (hex), address, port, product code
  eip_scanner.py get PORT CLASS INST ATTR    Get_Attribute_Single: general status and data (hex)
  eip_scanner.py routed-get PORT CLASS INST ATTR  the same wrapped in Unconnected Send to backplane
                                             slot 0, as Logix-style clients send it
  eip_scanner.py set PORT CLASS INST ATTR HEX  Set_Attribute_Single: general status
  eip_scanner.py io PORT WORD VALUE SECONDS IOPORT  an exclusive-owner connection to 112/100 for SECONDS,
                                             O->T word WORD = VALUE (big-endian); prints the last
                                             T->O word 0 and whether T->O stopped after Forward_Close

Exit code 0, 1 when the instrument did not answer as the format says, 2 on a usage error."""

import random
import socket
import struct
import sys
import time

HOST = "127.0.0.1"


def encap(command, session, body=b""):
    return struct.pack("<HHII8sI", command, len(body), session, 0, b"scanner!", 0) + body


def read_encap(s):
    head = b""
    while len(head) < 24:
        chunk = s.recv(24 - len(head))
        if not chunk:
            raise RuntimeError("connection closed")
        head += chunk
    command, length, session, status = struct.unpack("<HHII", head[:12])
    body = b""
    while len(body) < length:
        chunk = s.recv(length - len(body))
        if not chunk:
            raise RuntimeError("connection closed")
        body += chunk
    return command, session, status, body


def identity_item(body):
    count, = struct.unpack_from("<H", body, 0)
    if count != 1:
        raise RuntimeError("ListIdentity without one item")
    item_type, length, version = struct.unpack_from("<HHH", body, 2)
    if item_type != 0x0C or version != 1:
        raise RuntimeError("not an identity item")
    _, port, addr = struct.unpack_from(">HHI", body, 8)
    vendor, dev_type, product, major, minor, status, serial, name_len = struct.unpack_from("<HHHBBHIB", body, 24)
    name = body[39:39 + name_len].decode("latin-1")
    state = body[39 + name_len]
    if 4 + length != len(body) - 2 or state != 0xFF:
        raise RuntimeError("identity item length or state")
    return "%s %08X %s %d %d" % (name, serial, socket.inet_ntoa(struct.pack(">I", addr)), port, product)


class Session:
    def __init__(self, port):
        self.s = socket.create_connection((HOST, port), timeout=5)
        self.s.sendall(encap(0x65, 0, struct.pack("<HH", 1, 0)))
        _, self.session, status, _ = read_encap(self.s)
        if status != 0:
            raise RuntimeError("RegisterSession refused: %d" % status)

    def request(self, cip, extra_items=b"", extra_count=0):
        body = struct.pack("<IHHHHHH", 0, 10, 2 + extra_count, 0, 0, 0xB2, len(cip)) + cip + extra_items
        self.s.sendall(encap(0x6F, self.session, body))
        _, _, status, reply = read_encap(self.s)
        if status != 0:
            raise RuntimeError("SendRRData status %d" % status)
        length, = struct.unpack_from("<H", reply, 14)
        return reply[16:16 + length]


def path(cls, inst, attr=None):
    p = bytes([0x20, cls]) + (bytes([0x24, inst]) if inst < 256 else bytes([0x25, 0]) + struct.pack("<H", inst))
    return p + (bytes([0x30, attr]) if attr is not None else b"")


def unconnected_send(cip):
    """cip wrapped in the Connection Manager's Unconnected Send, routed to backplane port 1, slot 0."""
    return (bytes([0x52, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0xF0]) + struct.pack("<H", len(cip)) + cip +
            b"\0" * (len(cip) % 2) + bytes([1, 0, 0x01, 0x00]))


def attribute(port, service, cls, inst, attr, data=b"", routed=False):
    p = path(cls, inst, attr)
    cip = bytes([service, len(p) // 2]) + p + data
    reply = Session(port).request(unconnected_send(cip) if routed else cip)
    extra = reply[3]
    return reply[2], reply[4 + 2 * extra:]


def forward_open(serial, rpi_us):
    p = bytes([0x20, 0x04, 0x24, 0x80, 0x2C, 0x70, 0x2C, 0x64])
    body = struct.pack("<BBIIHHIB3xIHIHBB", 0x0A, 0x0E, 0, random.getrandbits(32), serial, 0x00FE, 0x5CA22E4,
                       1, rpi_us, 0x4000 | 106, rpi_us, 0x4000 | 102, 0x01, len(p) // 2) + p
    cm = bytes([0x54, 2, 0x20, 0x06, 0x24, 0x01])
    return cm + body


def forward_close(serial):
    p = bytes([0x20, 0x04, 0x24, 0x80, 0x2C, 0x70, 0x2C, 0x64])
    return bytes([0x4E, 2, 0x20, 0x06, 0x24, 0x01]) + struct.pack("<BBHHIBB", 0x0A, 0x0E, serial, 0x00FE,
                                                                   0x5CA22E4, len(p) // 2, 0) + p


def io(port, word, value, seconds):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((HOST, 0))
    udp.settimeout(0.05)
    sockaddr = struct.pack("<HH", 0x8001, 16) + struct.pack(">HHI8x", 2, udp.getsockname()[1], 0x7F000001)
    session = Session(port)
    reply = session.request(forward_open(0x4242, 125000), sockaddr, 1)
    if reply[2] != 0:
        print("forward open refused %02X %s" % (reply[2], reply[4:6].hex()))
        return 1
    o2t_id, t2o_id = struct.unpack_from("<II", reply, 4)
    target = (HOST, IO_PORT)
    data = bytearray(100)
    struct.pack_into(">H", data, 2 * word, value)
    count = 0
    last = None
    end = time.monotonic() + seconds
    next_send = 0.0
    while time.monotonic() < end:
        if time.monotonic() >= next_send:
            count = (count + 1) & 0xFFFF
            item = struct.pack("<HI", count, 1) + bytes(data)
            udp.sendto(struct.pack("<HHHIIHH", 2, 0x8002, 8, o2t_id, count, 0xB1, len(item)) + item, target)
            next_send = time.monotonic() + 0.1
        try:
            packet, _ = udp.recvfrom(1024)
        except socket.timeout:
            continue
        items, kind, length, conn_id = struct.unpack_from("<HHHI", packet, 0)
        if items == 2 and kind == 0x8002 and conn_id == t2o_id and len(packet) == 18 + 102:
            last = packet[20:22]
    closed = session.request(forward_close(0x4242))
    time.sleep(0.5)
    quiet = True
    udp.settimeout(1.0)
    try:
        while True:
            udp.recvfrom(1024)
            quiet = False
    except socket.timeout:
        pass
    if last is None:
        print("no T->O data")
        return 1
    print("%s %s %s" % (last.hex(), "closed" if closed[2] == 0 else "close-refused", "quiet" if quiet else "still-producing"))
    return 0


IO_PORT = 2222


def run(args):
    global IO_PORT
    if args[0] == "identity" and len(args) == 3:
        port = int(args[2])
        if args[1] == "udp":
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.settimeout(5)
            u.sendto(encap(0x63, 0), (HOST, port))
            reply, _ = u.recvfrom(1024)
            _, _, status, _ = struct.unpack_from("<HHII", reply, 0)
            body = reply[24:]
        else:
            s = socket.create_connection((HOST, port), timeout=5)
            s.sendall(encap(0x63, 0))
            _, _, status, body = read_encap(s)
        if status != 0:
            raise RuntimeError("ListIdentity status %d" % status)
        print(identity_item(body))
        return 0
    if args[0] in ("get", "routed-get") and len(args) == 5:
        status, data = attribute(int(args[1]), 0x0E, int(args[2], 0), int(args[3], 0), int(args[4], 0),
                                 routed=args[0] == "routed-get")
        print("%02X %s" % (status, data.hex()))
        return 0
    if args[0] == "set" and len(args) == 6:
        status, _ = attribute(int(args[1]), 0x10, int(args[2], 0), int(args[3], 0), int(args[4], 0),
                              bytes.fromhex(args[5]))
        print("%02X" % status)
        return 0
    if args[0] == "io" and len(args) == 6:
        IO_PORT = int(args[5])
        return io(int(args[1]), int(args[2]), int(args[3], 0), float(args[4]))
    print(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(run(sys.argv[1:]) if len(sys.argv) > 1 else 2)
    except (RuntimeError, OSError, struct.error, IndexError) as e:
        print(e)
        sys.exit(1)
