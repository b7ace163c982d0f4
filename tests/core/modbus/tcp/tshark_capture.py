#!/usr/bin/python3
"""Captures a master's session with the slave under test and has tshark decode it as Modbus/TCP:
python3 tshark_capture.py PORT DIR.

The traffic is the pymodbus master's (same set-up as pymodbus_master.py) plus raw requests for the
diagnostics echo, a block write, a long read, the parameter-address read and an unknown function.
Exits 0 when every reply of the slave decodes as a Modbus/TCP response and no frame is malformed, 77 when
tshark is missing or may not capture here, 1 otherwise."""

import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import time

import pymodbus_master

UNIT = 255


def raw_requests(port):
    pdus = [
        bytes([8, 0, 0, 0xAB, 0xCD]),                        # diagnostics echo
        bytes([16, 0x13, 0x88, 0, 2, 4, 0, 1, 0, 2]),         # block write
        bytes([3, 0x10, 0x00, 0, 125]),                       # 125 registers
        bytes([104, 0x80, 0, 0, 0, 0, 2]),                    # read by parameter address
        bytes([65, 0, 1]),                                    # unknown function
    ]
    replies = 0
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        for tid, pdu in enumerate(pdus, start=1):
            s.sendall(struct.pack(">HHHB", tid, 0, len(pdu) + 1, UNIT) + pdu)
            if s.recv(512):  # a reply comes in one segment on loopback; tshark judges its framing
                replies += 1
    return replies


def start_capture(port, path):
    """tshark writing the slave's traffic to path, once it says it captures; None when it cannot or
    does not say so within a minute (a loaded host may take long to start it)."""
    tshark = subprocess.Popen(["tshark", "-i", "lo", "-f", f"tcp port {port}", "-F", "pcap", "-w", path],
                              stderr=subprocess.PIPE)
    said = b""
    deadline = time.monotonic() + 60
    while b"Capture started" not in said:
        ready, _, _ = select.select([tshark.stderr], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(tshark.stderr.fileno(), 4096) if ready else b""
        if not chunk:
            tshark.terminate()
            tshark.wait(timeout=20)
            print(f"tshark does not capture: {said.decode(errors='replace').strip()}")
            return None
        said += chunk
    return tshark


def tcp_segments(data, port):
    """(offset of the TCP header's ports, length of the TCP payload, source port) for each TCP segment
    of a loopback pcap capture that has the port at one end."""
    endian = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
    at = 24
    while at + 16 <= len(data):
        captured = struct.unpack_from(endian + "I", data, at + 8)[0]
        ip = at + 16 + 14  # after the loopback device's Ethernet header
        at += 16 + captured
        if at > len(data) or data[ip] >> 4 != 4 or data[ip + 9] != 6:
            continue
        tcp = ip + (data[ip] & 0x0F) * 4
        source, destination = struct.unpack_from(">HH", data, tcp)
        payload = struct.unpack_from(">H", data, ip + 2)[0] - (tcp - ip) - (data[tcp + 12] >> 4) * 4
        if port in (source, destination):
            yield tcp, payload, source


def wait_for_replies(path, port, count):
    """Gives the capture up to twenty seconds to hold count segments with data from the slave."""
    for _ in range(200):
        with open(path, "rb") as f:
            data = f.read()
        if sum(1 for _, n, src in tcp_segments(data, port) if src == port and n > 0) >= count:
            return
        time.sleep(0.1)


def move_to_port_502(path, port, out_path):
    """Copies a loopback capture with the slave's port changed to 502, the port on which tshark tells
    Modbus/TCP requests from replies (it ignores the TCP checksums this leaves wrong)."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    for tcp, _, _ in list(tcp_segments(data, port)):
        for field in (tcp, tcp + 2):
            if struct.unpack_from(">H", data, field)[0] == port:
                struct.pack_into(">H", data, field, 502)
    with open(out_path, "wb") as f:
        f.write(data)


def decode(path, display_filter, fields):
    out = subprocess.run(["tshark", "-r", path, "-Y", display_filter, "-T", "fields"] +
                         [x for f in fields for x in ("-e", f)], capture_output=True, text=True, check=True).stdout
    return [line.split("\t") for line in out.splitlines() if line]


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]
    if shutil.which("tshark") is None:
        print("no tshark")
        return 77
    path = os.path.join(directory, "capture.pcap")
    tshark = start_capture(port, path)
    if tshark is None:
        return 77
    try:
        if pymodbus_master.main(port) != 0:
            return 1
        sent = raw_requests(port)
        wait_for_replies(path, port, 5 + sent)
    finally:
        tshark.terminate()
        tshark.wait(timeout=20)
    at_502 = os.path.join(directory, "at502.pcap")
    move_to_port_502(path, port, at_502)
    malformed = decode(at_502, "_ws.malformed || _ws.expert.severity >= warning", ["frame.number", "_ws.col.Info"])
    replies = decode(at_502, "mbtcp && tcp.srcport == 502", ["mbtcp.trans_id", "_ws.col.Info"])
    failures = [f"malformed: {m}" for m in malformed]
    failures += [f"not seen as a reply: {r}" for r in replies if "Response" not in r[1]]
    # pymodbus sends five requests before the raw ones.
    if len(replies) < 5 + sent:
        failures.append(f"only {len(replies)} replies decoded as Modbus/TCP, {5 + sent} sent")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
