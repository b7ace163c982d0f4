#!/usr/bin/python3
"""The real instrument slews its clock towards an SNTP server 1.5 s ahead: no step, no new time
segment.

Run as: sntp_slew.py QUILLMERE QM_MASTER WORKDIR. Re-runs itself under `unshare -rn`, so that the
server answers on the standard port 123 of loopback. The server answers the host's time 1.5 s on.
The instrument (a MAC address ending in 0x00: it asks at its first engine cycle) gets SNTP enabled
with the server 127.0.0.1 and is started again, so that it asks at once. Its "Time" (ms of the day)
is read back to back over Modbus: each change of the value marks the start of one of its cycles,
whose clock time against the host's gives the instrument's offset. Slewing shortens the coming
I/O cycles until the difference is used up (about 1 ms a cycle of 125 ms), so the offset moves
towards the server's at that rate (the median of the rates between readings: a loaded host that
drops ticks sets the instrument back now and then), never by a jump forward; a step would move it
by the whole 1.5 s at once and start a new time segment. Ends 0 when every check holds, 1 with the failures, 77 when namespaces are not
available here."""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from pctool import link  # noqa: E402
from dhcp_dnssd import Console, Master, stop  # noqa: E402
from namespace_checks import check, failures, main  # noqa: E402

AHEAD_SECONDS = 1.5
MAC = "02:10:20:30:40:00"
MODBUS_PORT = 1502
PASSWORD = "secret42"
SNTP_ENABLE, SNTP_SERVER = "0xEA000106", "0xEA000107"
TIME_OF_DAY = (0xE800, 0x0101)  # the instrument's "Time", ms of the day
NTP_EPOCH_OFFSET = 2208988800
# How long the offset is watched, in readings of a window each: every cycle (125 ms) is shortened by
# a tick (0.98 ms) of slip.
WATCH_SECONDS = 16
WINDOW_SECONDS = 2
SLIP_PER_SECOND_MS = 8 * 1000.0 / 1024


class AheadServer(threading.Thread):
    """An SNTP server on 127.0.0.1:123 whose clock runs a lead before the host's. A request waits
    until the lead is set (the instrument waits 20 s for an answer)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 123))
        self.lead = None
        self.lead_set = threading.Event()
        self.asked = threading.Event()

    def run(self):
        while True:
            request, peer = self.sock.recvfrom(512)
            if len(request) < 48:
                continue
            self.asked.set()
            if not self.lead_set.wait(15):
                continue
            now = time.time() + self.lead + NTP_EPOCH_OFFSET
            stamp = struct.pack(">II", int(now), int((now % 1) * 2**32))
            reply = bytes([0x24, 2, 6, 0xEC]) + bytes(8) + b"LOCL" + stamp + request[40:48] + stamp + stamp
            self.sock.sendto(reply, peer)


def write_board(state):
    os.makedirs(state, exist_ok=True)
    services = ("http", "https", "ftp", "telnet", "history", "http_alt", "ethernetip", "ethernetip_io",
                "ethernetip_broadcast")
    ports = "".join("%s = %d\n" % (s, MODBUS_PORT + 1 + k) for k, s in enumerate(services))
    with open(os.path.join(state, "board.toml"), "w") as f:
        f.write('[identity]\nmac = "%s"\n[ports]\nmodbus = %d\n%s' % (MAC, MODBUS_PORT, ports))


def start(quillmere, state):
    console = Console(subprocess.Popen([quillmere, "--state", state], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT))
    check(console.wait_for("Modbus/TCP listening on port %d" % MODBUS_PORT, 180), "the instrument starts")
    return console


def offset_ms(instrument, console):
    """The instrument's clock against the host's, in ms, and the host's time of the reading: the
    median, over a window, of its time against the host's when a read first shows a new value (a
    cycle has begun). None when its time stood still all the window (a stalled host)."""
    differences = []
    last = None
    began = time.monotonic()
    while time.monotonic() - began < WINDOW_SECONDS:
        before = time.time()
        words = instrument.call(104, TIME_OF_DAY, count=2)
        value = words[0] << 16 | words[1]
        if last is not None and value != last:
            differences.append(value - (before % 86400) * 1000.0)
        last = value
    console.wait_for("\0", 0)  # keep the console's pipe drained
    if not differences:
        return None
    return sorted(differences)[len(differences) // 2], began + WINDOW_SECONDS / 2


def inside(quillmere, master_script, work):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    server = AheadServer()
    server.start()
    state = os.path.join(work, "state")
    write_board(state)
    master = Master(master_script, MODBUS_PORT)
    console = start(quillmere, state)
    try:
        check(master.run("claim", PASSWORD)[0] == 0, "the instrument is claimed")
        for step in (["config", PASSWORD, "on"], ["set", PASSWORD, SNTP_ENABLE, "1"],
                     ["settext", PASSWORD, SNTP_SERVER, "127.0.0.1"], ["config", PASSWORD, "off"]):
            check(master.run(*step)[0] == 0, "SNTP set up: %r" % step)
    finally:
        stop(console)
    console = start(quillmere, state)
    try:
        instrument = link.Instrument("127.0.0.1", MODBUS_PORT, source="127.0.0.2").logged_in("Engineer", PASSWORD)
        check(server.asked.wait(60), "the instrument asks the server")
        # The clock chip keeps whole seconds: the instrument starts up to a second behind the host.
        first = offset_ms(instrument, console)
        check(first is not None, "the instrument's time moves on")
        if first is None:
            return
        server.lead = AHEAD_SECONDS + first[0] / 1000.0
        server.lead_set.set()
        readings = []
        while time.monotonic() - first[1] < WATCH_SECONDS:
            reading = offset_ms(instrument, console)
            if reading is not None:
                readings.append(reading)
        print("offsets (ms): %.0f, then" % first[0], " ".join("%.0f" % o for o, _ in readings), flush=True)
        # A loaded host may drop ticks, which sets the instrument back; the slew is the steady gain
        # between readings, and a step a jump forward.
        changes = [(b - a, (tb - ta)) for (a, ta), (b, tb) in zip([first] + readings, readings)]
        rates = sorted(change / seconds for change, seconds in changes[1:])  # from the answer on
        check(len(rates) >= WATCH_SECONDS // WINDOW_SECONDS // 2, "the instrument's time moves on: %r" % rates)
        if rates:
            rate = rates[len(rates) // 2]
            check(SLIP_PER_SECOND_MS / 3 < rate < SLIP_PER_SECOND_MS * 2,
                  "slewed towards the server by %.1f ms/s (%.1f expected)" % (rate, SLIP_PER_SECOND_MS))
        jumps = [change for change, _ in changes if change > 250]
        check(not jumps, "no step: %r" % jumps)
    finally:
        stop(console)
    if failures:
        sys.stdout.write("---- the instrument's console\n" + console.seen.decode("latin-1")[-6000:])


if __name__ == "__main__":
    sys.exit(main(inside, 3, __doc__, "the clock was slewed towards the server without a step"))
