#!/usr/bin/python3
"""A small EtherNet/IP target written from the public encapsulation and CIP formats, for the tests:
a device with an identity, one exclusive-owner I/O connection and a few Logix tags, on 127.0.0.2.

  eip_target.py ENCAP_PORT IO_PORT SECONDS

It answers RegisterSession and SendRRData: Get_Attributes_All of the identity, Forward_Open and
Forward_Close, and Unconnected Send carrying a Multiple Service Packet of Read Tag and Write Tag.
Once a connection is open it produces T->O every RPI to the originator's I/O port with word 1 = 0
(little-endian). It prints one line per event, flushed: "ready", "identity", "open RPI_US",
"o2t HEX RUN" (word 0 of the O->T data as received, and the run bit, each time they change),
"write NAME VALUE", "read N" (tags in a read) and "close". It ends after SECONDS or when its standard
input closes."""

import select
import socket
import struct
import sys
import time

HOST = "127.0.0.2"
IDENTITY = struct.pack("<HHHBBHI", 0x0001, 0x000E, 0x0036, 20, 11, 0x0060, 0xC0FFEE01)
NAME = b"1756-L61/B LOGIX5561"
TAGS = {"Running": (0xC1, b"\x01"), "Level": (0xC3, struct.pack("<h", 1234)), "Total": (0xC4, struct.pack("<I", 0x12345678))}


def say(text):
    print(text, flush=True)


def reply_head(service, general=0, extended=()):
    return bytes([service | 0x80, 0, general, len(extended)]) + b"".join(struct.pack("<H", e) for e in extended)


def symbol(path):
    if len(path) < 2 or path[0] != 0x91:
        return None
    return path[2:2 + path[1]].decode("latin-1")


class Target:
    def __init__(self, encap_port, io_port):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((HOST, encap_port))
        self.listener.listen(4)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((HOST, io_port))
        self.io_port = io_port
        self.streams = {}
        self.session = 0x1000
        self.conn = None  # originator address, t2o id, o2t id, rpi seconds, next production, sizes
        self.seq = 0
        self.last_o2t = None

    def serve_stream(self, s):
        try:
            self.peer = s.getpeername()[0]
            data = s.recv(4096)
        except OSError:  # the originator reset the connection
            data = b""
        if not data:
            s.close()
            del self.streams[s]
            return
        buf = self.streams[s] + data
        while len(buf) >= 24:
            command, length, session, status, context, options = struct.unpack_from("<HHII8sI", buf)
            if len(buf) < 24 + length:
                break
            body, buf = buf[24:24 + length], buf[24 + length:]
            if command == 0x65:
                self.session += 1
                s.sendall(struct.pack("<HHII8sI", command, 4, self.session, 0, context, 0) + body)
            elif command == 0x6F:
                cip = self.unconnected(body)
                out = struct.pack("<IHHHHHH", 0, 0, 2, 0, 0, 0xB2, len(cip)) + cip
                s.sendall(struct.pack("<HHII8sI", command, len(out), session, 0, context, 0) + out)
        self.streams[s] = buf

    def unconnected(self, body):
        _, _, count = struct.unpack_from("<IHH", body)
        at = 8
        cip = b""
        for _ in range(count):
            kind, length = struct.unpack_from("<HH", body, at)
            if kind == 0xB2:
                cip = body[at + 4:at + 4 + length]
            at += 4 + length
        return self.request(cip)

    def request(self, cip):
        service, words = cip[0], cip[1]
        path, data = cip[2:2 + 2 * words], cip[2 + 2 * words:]
        if service == 0x01 and path == b"\x20\x01\x24\x01":
            say("identity")
            return reply_head(service) + IDENTITY + bytes([len(NAME)]) + NAME
        if service == 0x54 and path == b"\x20\x06\x24\x01":
            return self.forward_open(data)
        if service == 0x4E and path == b"\x20\x06\x24\x01":
            serial, vendor, originator = struct.unpack_from("<HHI", data, 2)
            self.conn = None
            say("close")
            return reply_head(service) + struct.pack("<HHIBB", serial, vendor, originator, 0, 0)
        if service == 0x52 and path == b"\x20\x06\x24\x01":
            size, = struct.unpack_from("<H", data, 2)
            return self.multiple(data[4:4 + size])
        return reply_head(service, 0x08)

    def forward_open(self, data):
        (_, _, _, t2o_id, serial, vendor, originator, _, o2t_rpi, o2t_params, t2o_rpi, t2o_params,
         _, _) = struct.unpack_from("<BBIIHHIB3xIHIHBB", data)
        o2t_id = 0x7A000001
        self.conn = {"t2o": t2o_id, "o2t": o2t_id, "rpi": t2o_rpi / 1e6, "next": time.monotonic(),
                     "t2o_size": t2o_params & 0x1FF, "o2t_size": o2t_params & 0x1FF, "peer": self.peer}
        say("open %d" % t2o_rpi)
        return reply_head(0x54) + struct.pack("<IIHHIIIBB", o2t_id, t2o_id, serial, vendor, originator,
                                              o2t_rpi, t2o_rpi, 0, 0)

    def multiple(self, msg):
        if msg[0] != 0x0A:
            return reply_head(msg[0], 0x08)
        services = msg[2 + 2 * msg[1]:]
        count, = struct.unpack_from("<H", services)
        offsets = list(struct.unpack_from("<%dH" % count, services, 2)) + [len(services)]
        replies = []
        reads = 0
        for n in range(count):
            one = services[offsets[n]:offsets[n + 1]]
            service, words = one[0], one[1]
            name, data = symbol(one[2:2 + 2 * words]), one[2 + 2 * words:]
            if service == 0x4C:
                reads += 1
                if name in TAGS:
                    kind, value = TAGS[name]
                    replies.append(reply_head(service) + struct.pack("<H", kind) + value)
                else:
                    replies.append(reply_head(service, 0x04))
            elif service == 0x4D:
                kind, _ = struct.unpack_from("<HH", data)
                value, = struct.unpack_from("<h", data, 4)
                say("write %s %d" % (name, value))
                replies.append(reply_head(service))
            else:
                replies.append(reply_head(service, 0x08))
        if reads:
            say("read %d" % reads)
        general = 0x1E if any(r[2] != 0 for r in replies) else 0
        out = struct.pack("<H", count)
        at = 2 + 2 * count
        for r in replies:
            out += struct.pack("<H", at)
            at += len(r)
        return reply_head(0x0A, general) + out + b"".join(replies)

    def io(self):
        packet, _ = self.udp.recvfrom(2048)
        if self.conn is None or len(packet) < 24:
            return
        _, _, _, conn_id, _, _, length = struct.unpack_from("<HHHIIHH", packet)
        if conn_id != self.conn["o2t"] or length != self.conn["o2t_size"]:
            return
        header, = struct.unpack_from("<I", packet, 20)
        word0 = packet[24:26].hex()
        if (word0, header & 1) != self.last_o2t:
            self.last_o2t = (word0, header & 1)
            say("o2t %s %d" % (word0, header & 1))

    def produce(self):
        c = self.conn
        if c is None or time.monotonic() < c["next"]:
            return
        c["next"] += c["rpi"]
        self.seq += 1
        data = bytearray(c["t2o_size"] - 2)
        item = struct.pack("<H", self.seq & 0xFFFF) + bytes(data)
        packet = struct.pack("<HHHIIHH", 2, 0x8002, 8, c["t2o"], self.seq, 0xB1, len(item)) + item
        self.udp.sendto(packet, (c["peer"], self.io_port))

    def run(self, seconds):
        end = time.monotonic() + seconds
        say("ready")
        while time.monotonic() < end:
            ready, _, _ = select.select([self.listener, self.udp, sys.stdin] + list(self.streams), [], [], 0.02)
            for r in ready:
                if r is self.listener:
                    s, _ = self.listener.accept()
                    self.streams[s] = b""
                elif r is self.udp:
                    self.io()
                elif r is sys.stdin:
                    if not sys.stdin.buffer.read1(100):
                        return
                else:
                    self.serve_stream(r)
            self.produce()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    Target(int(sys.argv[1]), int(sys.argv[2])).run(float(sys.argv[3]))
