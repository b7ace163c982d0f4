#!/usr/bin/env python3
"""DCP against the real instrument inside a network namespace of its own.

Run as: profinet_dcp.py QUILLMERE WORKDIR. Re-runs itself under `unshare -rn`, makes a veth
pair (pn0 for the instrument, pn1 for this client), starts the instrument with
[ethernet] host_interface = "pn0", and speaks DCP from pn1 in the public frame format, with tshark
capturing pn1. Ends 0 when every check holds, 1 with the failures, 77 when namespaces are not
available here."""
import os
import select
import socket
import struct
import subprocess
import sys
import time

from namespace_checks import check, holding_register, main

MAC = bytes.fromhex("021020304050")
CLIENT = bytes.fromhex("02000000aa01")
MULTICAST = bytes.fromhex("010ecf000000")
ETHERTYPE = 0x8892
MODBUS_PORT = 1502


def frame(dst, frame_id, service, xid, blocks):
    return dst + CLIENT + struct.pack(">HHBBIHH", ETHERTYPE, frame_id, service, 0, xid, 1 if service == 5 else 0,
                                      len(blocks)) + blocks


def block(option, sub, data):
    b = struct.pack(">BBH", option, sub, len(data)) + data
    return b + (b"\0" if len(data) % 2 else b"")


def parse_blocks(data):
    out = {}
    at = 0
    while at + 4 <= len(data):
        option, sub, length = struct.unpack(">BBH", data[at:at + 4])
        out.setdefault((option, sub), []).append(data[at + 4:at + 4 + length])
        at += 4 + length + (length % 2)
    return out


class Client:
    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETHERTYPE))
        self.sock.bind(("pn1", ETHERTYPE))
        self.xid = 100

    def ask(self, dst, frame_id, service, blocks, wait=2.0):
        """The device's reply (blocks by option/suboption, raw frame), or None."""
        self.xid += 1
        self.sock.send(frame(dst, frame_id, service, self.xid, blocks))
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            raw = self.sock.recv(1600)
            if raw[6:12] != MAC or raw[0:6] != CLIENT:
                continue
            _, _, _, stype, xid, _, length = struct.unpack(">HHBBIHH", raw[12:26])
            if xid == self.xid:
                return parse_blocks(raw[26:26 + length]), raw
        return None

    def identify(self, name=None, wait=2.0):
        blocks = block(2, 2, name.encode()) if name else block(0xFF, 0xFF, b"")
        reply = self.ask(MULTICAST, 0xFEFE, 5, blocks, wait)
        return reply[0] if reply else None

    def set(self, blocks):
        reply = self.ask(MAC, 0xFEFD, 4, blocks)
        if reply is None:
            return None
        return [bytes(r[:3]) for r in reply[0].get((5, 4), [])]


def start_instrument(quillmere, state):
    proc = subprocess.Popen([quillmere, "--state", state], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    for line in proc.stdout:
        if b"Modbus/TCP listening" in line:
            break
    return proc


def stop_instrument(proc):
    proc.terminate()
    proc.stdout.read()
    proc.wait(timeout=60)


def wait_for_identify(client, name=None):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        reply = client.identify(name, wait=1.0)
        if reply is not None:
            return reply
    return None


def station(reply):
    return reply[(2, 2)][0][2:].decode() if reply and (2, 2) in reply else None


def inside(quillmere, work):
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "add", "pn0", "type", "veth", "peer", "name", "pn1"],
                ["ip", "link", "set", "pn0", "up"], ["ip", "link", "set", "pn1", "up"]):
        subprocess.run(cmd, check=True)
    state = os.path.join(work, "state")
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, "board.toml"), "w") as f:
        f.write('[identity]\nmac = "02:10:20:30:40:50"\n[ports]\nmodbus = %d\nhttp = 8080\nhttps = 8443\n'
                'ftp = 2121\ntelnet = 2323\n[ethernet]\nhost_interface = "pn0"\n' % MODBUS_PORT)
    capture = os.path.join(work, "dcp.pcapng")
    tshark = subprocess.Popen(["tshark", "-q", "-i", "pn1", "-w", capture, "-f", "ether proto 0x8892"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in tshark.stderr:
        if b"Capturing on" in line:
            break
    client = Client()
    proc = start_instrument(quillmere, state)
    try:
        reply = wait_for_identify(client)
        check(reply is not None, "the instrument answers Identify All")
        if reply is None:
            return
        type_code = holding_register(MODBUS_PORT, 122)
        check(station(reply) == "fenlodax", "station name fenlodax, got %r" % station(reply))
        check(reply[(2, 1)][0][2:] == b"fenlodax", "type of station fenlodax")
        vendor, device = struct.unpack(">HH", reply[(2, 3)][0][2:6])
        check(device == type_code, "device ID %d is register 122 (%s)" % (device, type_code))
        ip = socket.inet_ntoa(reply[(1, 2)][0][2:6])
        check(ip == "192.168.111.222", "the network block's address, got " + ip)

        # Temporary name: answered by the new name, Device unchanged.
        check(client.set(block(2, 2, b"\0\0line-7")) == [bytes([2, 2, 0])], "temporary name taken")
        check(station(client.identify("line-7")) == "line-7", "identify by the temporary name")
        check(client.identify("fenlodax") is None, "the old name no longer answers")
        check(client.set(block(2, 2, b"\0\1-bad")) == [bytes([2, 2, 3])], "-bad refused with a block error")
        check(client.set(block(1, 2, b"\0\1" + socket.inet_aton("10.0.0.5") + socket.inet_aton("255.0.255.0") +
                               bytes(4))) == [bytes([1, 2, 3])], "10.0.0.5 mask 255.0.255.0 refused")
        check(client.set(block(5, 3, b"\0\0\1\0")) == [bytes([5, 3, 0])], "signal taken")
        stop_instrument(proc)
        proc = start_instrument(quillmere, state)
        check(station(wait_for_identify(client)) == "fenlodax", "a temporary name is gone after a restart")

        # Permanent name: Device holds it across a restart.
        check(client.set(block(2, 2, b"\0\1line-7")) == [bytes([2, 2, 0])], "permanent name taken")
        stop_instrument(proc)
        proc = start_instrument(quillmere, state)
        check(station(wait_for_identify(client)) == "line-7", "a permanent name survives a restart")
    finally:
        stop_instrument(proc)
        tshark.terminate()
        tshark.wait(timeout=30)
    decoded = subprocess.run(["tshark", "-r", capture, "-Y", "pn_dcp"], capture_output=True, text=True).stdout
    check(len(decoded.splitlines()) >= 10, "tshark decodes the frames as PROFINET DCP")
    bad = subprocess.run(["tshark", "-r", capture, "-Y", "_ws.malformed || _ws.expert.severity >= \"error\""],
                         capture_output=True, text=True).stdout
    check(bad.strip() == "", "no malformed frame: " + bad)


if __name__ == "__main__":
    sys.exit(main(inside, 2, __doc__, "all DCP checks held"))
