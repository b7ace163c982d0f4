#!/usr/bin/python3
"""A SIGTERM stops the real instrument with its fieldbuses at work, inside a network namespace of its
own on the standard ports.

Run as: fieldbus_stop.py QUILLMERE QM_MASTER WORKDIR. Re-runs itself under `unshare -rn`, makes a veth
pair (pn0 for the instrument, pn1 for the PROFINET client), starts the instrument with
[ethernet] host_interface = "pn0" and DNS-SD on, takes it out of lockdown, and holds what a plant
holds: a Modbus/TCP connection on port 502, an EtherNet/IP session on 44818, PROFINET DCP answered
on pn0. Then SIGTERM: the instrument ends with exit code 0, saying it stops, within 2.5 s (every
task ends when asked, in 0.1-0.3 s on an idle host and up to about a second on a very busy one; one
that waited where a delete does not reach would hold the stop for the kernel's 5 s bound and then be
reported as left behind). Ends 0 when every check holds, 1 with the
failures, 77 when namespaces are not available here."""
import os
import signal
import socket
import struct
import subprocess
import sys
import time

from dhcp_dnssd import Console
from namespace_checks import check, failures, main, receive
from profinet_dcp import Client, wait_for_identify

ADDRESS = "10.9.0.5"
PASSWORD = "secret42"
STOP_SECONDS = 60  # the wait for the exit, so that a slower stop is measured and reported
STOP_BOUND = 2.5  # seconds from SIGTERM to the exit: half the kernel's bound for a task left waiting


def eip_session():
    """An EtherNet/IP session registered on port 44818 (the stack opens it once claimed), or None."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            s = socket.create_connection((ADDRESS, 44818), timeout=5)
        except OSError:
            time.sleep(0.2)
            continue
        s.sendall(struct.pack("<HHII8sI", 0x65, 4, 0, 0, b"\0" * 8, 0) + struct.pack("<HH", 1, 0))
        reply = receive(s, 28)
        if len(reply) >= 28 and struct.unpack_from("<I", reply, 8)[0] == 0:
            return s
        s.close()
    return None


def inside(quillmere, master_script, work):
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "add", "pn0", "type", "veth", "peer", "name", "pn1"],
                ["ip", "addr", "add", ADDRESS + "/24", "dev", "pn0"], ["ip", "link", "set", "pn0", "up"],
                ["ip", "link", "set", "pn1", "up"]):
        subprocess.run(cmd, check=True)
    state = os.path.join(work, "state")
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, "board.toml"), "w") as f:
        f.write('[identity]\nmac = "02:10:20:30:40:50"\n[ethernet]\nhost_interface = "pn0"\ndnssd = true\n')
    proc = subprocess.Popen([quillmere, "--state", state], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    console = Console(proc)
    held = []
    try:
        # The Modbus/TCP slave listens a little after the start-up says it is complete.
        check(console.wait_for("Modbus/TCP listening on port 502", 120), "the instrument starts")
        claim = subprocess.run(["/usr/bin/python3", master_script, "claim", "502", PASSWORD], capture_output=True,
                               text=True, timeout=120)
        check(claim.returncode == 0, "claimed on port 502: " + claim.stdout + claim.stderr)
        if claim.returncode == 0:
            held.append(socket.create_connection(("127.0.0.1", 502), timeout=10))
        session = eip_session()
        check(session is not None, "an EtherNet/IP session is registered on port 44818")
        if session is not None:
            held.append(session)
        check(wait_for_identify(Client()) is not None, "PROFINET DCP answers an Identify on pn0")

        mark = len(console.seen)
        asked = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            code = None
        took = time.monotonic() - asked
        check(code == 0, "SIGTERM ends the instrument with exit code 0 (got %r)" % code)
        check(took < STOP_BOUND, "the stop took %.2f s, more than %.1f s" % (took, STOP_BOUND))
        console.wait_for("never printed", 5, since=mark)  # the rest of the output
        stopped = console.seen[mark:]
        check(b"quillmere: stopping (signal 15)" in stopped, "the instrument says it stops")
        check(b"did not end" not in stopped, "every task ended when asked")
    finally:
        for s in held:
            s.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if failures:
        sys.stdout.write("---- the instrument's console\n" + console.seen.decode("latin-1")[-6000:])


if __name__ == "__main__":
    sys.exit(main(inside, 3, __doc__, "the instrument stopped with every task ended"))
