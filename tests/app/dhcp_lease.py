#!/usr/bin/python3
"""The real instrument keeps its DHCP lease while the server answers: renewed at T1 by a request
unicast to the server, rebound at T2 by a broadcast one when the server no longer answers at its
old address, and never expired nor discovered anew meanwhile.

Run as: dhcp_lease.py QUILLMERE WORKDIR. Re-runs itself under `unshare -rn`. dnsmasq runs on a host
of its own (a network namespace behind the veth pair dh0/dh1): a server on the instrument's host
would hold the leased address itself (the host side of dh0 holds it), so its kernel would drop the
renewals as coming from an address of its own and deliver its replies locally. That host discards
a link-layer broadcast that carries a unicast IP address, as RFC 1122 has hosts do. dnsmasq gives
T1 15 s and T2 30 s (its lease is two minutes at least). The checks read the instrument's console
and the requests the server's host receives on dh1: the first renewal is a request to the server's
IP and link address that the server ACKs; once the server's address changes, the unicast renewal
goes unanswered and a broadcast rebinding request with the leased address gets the ACK of the
server at its new address; the next renewal goes to that address. Ends 0 when every check holds,
1 with the failures, 77 when namespaces are not available here."""
import ctypes
import os
import socket
import struct
import subprocess
import sys
import time

from dhcp_dnssd import LEASED, MAC, MODBUS_PORT, SERVER, start_dnsmasq, start_instrument, stop
from namespace_checks import check, failures, main

SERVER_MOVED = "10.77.0.2"
T1_SECONDS = 15
T2_SECONDS = 30
# Far beyond T2 of a lease: the wait for any one ACK.
ACK_SECONDS = 120
CLONE_NEWNET = 0x40000000
ETH_P_IP = 0x0800
PACKET_HOST = 0
DISCOVER, REQUEST = 1, 3


class ServerHost:
    """A network namespace of its own, kept by a sleeping process, that commands enter."""

    def __init__(self):
        self.proc = subprocess.Popen(["unshare", "-n", "sleep", "100000"])
        own = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 30
        while self.namespace() in (None, own) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.enter = ["nsenter", "-t", str(self.proc.pid), "-n"]

    def namespace(self):
        try:
            return os.readlink("/proc/%d/ns/net" % self.proc.pid)
        except OSError:
            return None

    def run(self, *cmd):
        subprocess.run(self.enter + list(cmd), check=True)

    def packet_socket(self, interface):
        """A packet socket on interface, made inside the namespace (it stays there)."""
        libc = ctypes.CDLL(None, use_errno=True)
        own = os.open("/proc/self/ns/net", os.O_RDONLY)
        other = os.open("/proc/%d/ns/net" % self.proc.pid, os.O_RDONLY)
        try:
            if libc.setns(other, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
            s.bind((interface, ETH_P_IP))
            s.setblocking(False)
            return s
        finally:
            libc.setns(own, CLONE_NEWNET)
            os.close(own)
            os.close(other)

    def close(self):
        self.proc.kill()
        self.proc.wait()


class ClientRequests:
    """What the server's host receives from DHCP clients: message type, IP destination, ciaddr and
    whether the frame was addressed to the host's link address."""

    def __init__(self, sock):
        self.sock = sock
        self.seen = []

    def all(self):
        while True:
            try:
                frame, address = self.sock.recvfrom(2048)
            except BlockingIOError:
                return self.seen
            request = self.parse(frame, address[2])
            if request is not None:
                self.seen.append(request)

    @staticmethod
    def parse(frame, pkttype):
        if len(frame) < 20 or frame[9] != 17:
            return None
        ihl = (frame[0] & 0x0F) * 4
        udp = frame[ihl:]
        if len(udp) < 8 + 240 or struct.unpack(">H", udp[2:4])[0] != 67 or udp[8] != 1:
            return None
        bootp = udp[8:]
        kind, at = None, 240
        while at + 1 < len(bootp) and bootp[at] != 255:
            if bootp[at] == 0:
                at += 1
                continue
            if bootp[at] == 53 and bootp[at + 1] >= 1 and at + 2 < len(bootp):
                kind = bootp[at + 2]
            at += 2 + bootp[at + 1]
        return {"type": kind, "to": socket.inet_ntoa(frame[16:20]), "ciaddr": socket.inet_ntoa(bootp[12:16]),
                "link_unicast": pkttype == PACKET_HOST}

    def renewals(self):
        """Requests made with the leased address (renewing or rebinding)."""
        return [r for r in self.all() if r["type"] == REQUEST and r["ciaddr"] == LEASED]


class Acks:
    """The "received ACK" lines of the console, one after the other."""

    def __init__(self, console):
        self.console = console
        self.end = 0

    def next(self):
        """Waits for the next ACK: the options printed before it, or None."""
        mark = self.end
        if not self.console.wait_for("received ACK on interface", ACK_SECONDS, since=mark):
            return None
        self.end = self.console.seen.index(b"received ACK on interface", mark) + 1
        return self.console.seen[mark:self.end].decode("latin-1")


def inside(quillmere, work):
    server = ServerHost()
    console = None
    dnsmasq = None
    try:
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "add", "dh0", "type", "veth", "peer", "name", "dh1"],
                    ["ip", "link", "set", "dh1", "netns", str(server.proc.pid)],
                    # The instrument's network stack holds its settings; the host's side holds its address.
                    ["ip", "addr", "add", LEASED + "/24", "dev", "dh0"], ["ip", "link", "set", "dh0", "up"]):
            subprocess.run(cmd, check=True)
        server.run("ip", "addr", "add", SERVER + "/24", "dev", "dh1")
        server.run("ip", "link", "set", "dh1", "up")
        server.run("sysctl", "-q", "-w", "net.ipv4.conf.dh1.drop_unicast_in_l2_multicast=1")
        requests = ClientRequests(server.packet_socket("dh1"))
        dnsmasq = start_dnsmasq(work, "dh1", [(MAC, LEASED)], ["--dhcp-option=58,%d" % T1_SECONDS,
                                                              "--dhcp-option=59,%d" % T2_SECONDS], server.enter)
        console = start_instrument(quillmere, work, "a", MAC, "dh0", MODBUS_PORT, "Y\n1\n",
                                   "1 - Obtain from a DHCP Server")
        acks = Acks(console)
        check(acks.next() is not None, "the lease is ACKed")

        options = acks.next()
        check(options is not None and "server identifier " + SERVER in options, "the lease is renewed")
        renewals = requests.renewals()
        check(len(renewals) == 1 and renewals[0]["to"] == SERVER and renewals[0]["link_unicast"],
              "renewed by the first request, unicast to the server's IP and link address: %r" % renewals)

        server.run("ip", "addr", "del", SERVER + "/24", "dev", "dh1")
        server.run("ip", "addr", "add", SERVER_MOVED + "/24", "dev", "dh1")
        moved = len(requests.renewals())
        options = acks.next()
        check(options is not None and "server identifier " + SERVER_MOVED in options,
              "the lease is rebound by the server at its new address")
        renewals = requests.renewals()[moved:]
        check(len(renewals) >= 2 and renewals[0]["to"] == SERVER and renewals[-1]["to"] == "255.255.255.255",
              "unicast renewals to the old address, then a broadcast rebinding request: %r" % renewals)

        rebound = len(requests.renewals())
        options = acks.next()
        check(options is not None and "server identifier " + SERVER_MOVED in options, "renewed again")
        renewals = requests.renewals()[rebound:]
        check(len(renewals) == 1 and renewals[0]["to"] == SERVER_MOVED and renewals[0]["link_unicast"],
              "the next renewal is unicast to the server's new address: %r" % renewals)

        discovers = [r for r in requests.all() if r["type"] == DISCOVER]
        check(len(discovers) == 1, "one DISCOVER, at the start: %d" % len(discovers))
        check(b"Lease expired" not in console.seen, "the lease never expired")
        check(console.seen.count(b"received OFFER") == 1, "one OFFER, at the start")
    finally:
        if console is not None:
            stop(console)
        if dnsmasq is not None:
            dnsmasq.terminate()
            dnsmasq.wait(timeout=30)
        server.close()
    if failures and console is not None:
        sys.stdout.write("---- the instrument's console\n" + console.seen.decode("latin-1")[-6000:])


if __name__ == "__main__":
    sys.exit(main(inside, 2, __doc__, "the lease was renewed and rebound and never lapsed"))
