#!/usr/bin/python3
"""Broadcast-storm protection of the real instrument inside a network namespace of its own.

Run as: broadcast_storm.py QUILLMERE QM_MASTER HISTORY_TOOL RECORDED_EVENTS WORKDIR. Re-runs itself
under `unshare -rn` and makes a veth pair (st0 for the instrument, st1 for this script). Started
with [ethernet] host_interface = "st0" but without CAP_NET_RAW, the instrument says once that
protection is off. Started again with it, it is flooded from st1 with UDP broadcasts sent from a
packet socket, in bursts, until it says it entered protection (at most FLOOD_BURSTS bursts).
Checks: system alarm 32 is raised, Modbus/TCP answers while protection holds (also under a further
burst), the alarm clears once the flood has stopped, and the group's history holds "Broadcast storm
detected" and "Broadcast storm ended" once each. Ends 0 when every check holds, 1 with the failures,
77 when namespaces are not available here."""
import os
import socket
import struct
import subprocess
import sys

from namespace_checks import Console, Master, check, failures, holding_register, main

MODBUS_PORT = 1502
PASSWORD = "secret42"
STORM_ALARM = 32
FLOOD_BURSTS = 20
BURST_FRAMES = 400
# Protection holds for at least eleven 400-tick periods (73 s) and ends after ten quiet ones.
STORM_END_SECONDS = 300
DETECTED = "Broadcast storm detected - Entering rate protection mode!"
FINISHED = "Broadcast storm finished - Resuming normal communications!"
AI_MODULE = '[slot_0]\nident = 64\nversion = 203\npoint_0 = "mV 50"\n'


def system_alarms(summary):
    words = summary.split()
    return [int(w) for w in words[words.index("list") + 1:]] if "list" in words else []


def modbus_answers():
    """Whether a function-3 read of one register gets its reply on the instrument's port."""
    try:
        return holding_register(MODBUS_PORT, 122) is not None
    except OSError:
        return False


def broadcast(ident):
    """A UDP broadcast datagram in an Ethernet frame; ident keeps consecutive frames apart."""
    payload = b"storm" * 8
    udp = struct.pack(">HHHH", 40000, 9, 8 + len(payload), 0) + payload
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), ident & 0xFFFF, 0, 64, 17, 0,
                     socket.inet_aton("10.88.0.2"), socket.inet_aton("255.255.255.255"))
    return b"\xff" * 6 + bytes.fromhex("0200000000b1") + b"\x08\x00" + ip + udp


def burst(sock, first):
    for k in range(BURST_FRAMES):
        sock.send(broadcast(first + k))
    return first + BURST_FRAMES


def new_state(work, name):
    state = os.path.join(work, name)
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, "board.toml"), "w") as f:
        f.write('[identity]\nmac = "02:10:20:30:40:5b"\n[ports]\nmodbus = %d\nhttp = 8080\nhttps = 8443\n'
                'ftp = 2121\ntelnet = 2323\n[ethernet]\nhost_interface = "st0"\n%s' % (MODBUS_PORT, AI_MODULE))
    return state


def start_instrument(command, state):
    return subprocess.Popen(command + ["--state", state], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def stop_instrument(proc):
    proc.terminate()
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def inside(quillmere, master_script, history_tool, recorded_events, work):
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "add", "st0", "type", "veth", "peer", "name", "st1"],
                ["ip", "link", "set", "st0", "up"], ["ip", "link", "set", "st1", "up"]):
        subprocess.run(cmd, check=True)
    # Without the right to raw frames the instrument runs, and says that protection is off.
    proc = start_instrument(["/usr/bin/setpriv", "--bounding-set=-net_raw", quillmere], new_state(work, "unprivileged"))
    console = Console(proc)
    check(console.wait_for("Modbus/TCP listening", 120), "the instrument starts without CAP_NET_RAW")
    check(console.count("broadcast storm protection is off: no packet socket on st0: Operation not permitted") == 1,
          "without CAP_NET_RAW the console says once that protection is off")
    stop_instrument(proc)

    state = new_state(work, "state")
    proc = start_instrument([quillmere], state)
    console = Console(proc)
    try:
        if not console.wait_for("Modbus/TCP listening", 120):
            check(False, "the instrument starts")
            return
        check(console.count("broadcast storm protection is off") == 0, "protection is on with st0")
        master = Master(master_script, MODBUS_PORT)
        check(master.run("claim", PASSWORD)[0] == 0, "the instrument is claimed")
        summary = master.awaited(lambda out: "list" in out, "alarms")
        check(STORM_ALARM not in system_alarms(summary), "no storm alarm before the flood: " + summary)

        flood = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        flood.bind(("st1", 0))
        sent = 0
        for _ in range(FLOOD_BURSTS):
            sent = burst(flood, sent)
            if console.wait_for(DETECTED, 0.2):
                break
        if not console.count(DETECTED):
            check(False, "%d broadcasts put the instrument into protection" % sent)
            return
        summary = master.awaited(lambda out: STORM_ALARM in system_alarms(out), "alarms")
        check(STORM_ALARM in system_alarms(summary), "the storm raises system alarm 32: " + summary)
        check(modbus_answers(), "Modbus/TCP answers while protection holds")
        burst(flood, sent)
        check(modbus_answers(), "Modbus/TCP answers under a further burst")
        flood.close()

        check(console.wait_for(FINISHED, STORM_END_SECONDS), "protection ends once the flood has stopped")
        summary = master.awaited(lambda out: STORM_ALARM not in system_alarms(out), "alarms")
        check(STORM_ALARM not in system_alarms(summary), "the storm alarm clears: " + summary)
        check(console.count(DETECTED) == 1 and console.count(FINISHED) == 1, "the console says each once")
    finally:
        stop_instrument(proc)
    extracted = os.path.join(work, "extracted")
    subprocess.run([history_tool, "extract", state, extracted], check=True, capture_output=True)
    events = subprocess.run(["/usr/bin/python3", recorded_events, extracted], capture_output=True,
                            text=True).stdout.splitlines()
    for text in ("Broadcast storm detected", "Broadcast storm ended"):
        check(events.count("message 1 " + text) == 1, "the history holds %r once: %r" % (text, events))
    if failures:
        sys.stdout.write("---- the console\n" + console.seen.decode("latin-1")[-6000:])


if __name__ == "__main__":
    sys.exit(main(inside, 5, __doc__, "all broadcast storm checks held"))
