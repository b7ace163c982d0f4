"""What the end-to-end scripts that run inside a network namespace of their own share: the list of
failed checks, the start that re-runs the script under `unshare -rn` (or other namespaces; exit 77
where namespaces are not available, 1 with failures, 0 when every check held), the instrument's
console as it comes, the test kit's Modbus master and a plain register read."""
import os
import select
import socket
import struct
import subprocess
import sys
import time

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def receive(s, n):
    """At least n bytes from the socket (as they come, in chunks); fewer only when the peer closed it."""
    reply = b""
    while len(reply) < n:
        chunk = s.recv(64)
        if not chunk:
            break
        reply += chunk
    return reply


def holding_register(port, number):
    """One holding register over Modbus/TCP (function 3, unit 255: the instrument itself) on
    loopback; None when the reply is not a normal one."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 255, 3, number, 1))
        reply = receive(s, 11)
    return struct.unpack(">H", reply[9:11])[0] if len(reply) >= 11 and reply[7] == 3 else None


def main(inside, arguments, doc, held, namespaces="-rn"):
    """Runs inside(*arguments) in namespaces of its own (unshare's options); `held` is printed when
    every check held."""
    if len(sys.argv) != arguments + 1:
        print(doc)
        return 2
    if os.environ.get("QM_IN_NAMESPACE") != "1":
        env = dict(os.environ, QM_IN_NAMESPACE="1")
        probe = subprocess.run(["unshare", namespaces, "true"], capture_output=True)
        if probe.returncode != 0:
            print("the namespaces (unshare %s) are not available here:" % namespaces, probe.stderr.decode().strip())
            return 77
        return subprocess.run(["unshare", namespaces, sys.executable] + sys.argv, env=env).returncode
    inside(*sys.argv[1:])
    if failures:
        return 1
    print(held)
    return 0


class Console:
    """The instrument's standard input and output."""

    def __init__(self, proc):
        self.proc = proc
        self.seen = b""

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def wait_for(self, text, seconds, since=0):
        """Whether text shows (from offset since on) within seconds."""
        deadline = time.monotonic() + seconds
        needle = text.encode()
        while needle not in self.seen[since:] and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                break
            self.seen += chunk
        return needle in self.seen[since:]

    def count(self, text):
        """How often text has shown so far."""
        while select.select([self.proc.stdout], [], [], 0)[0]:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                break
            self.seen += chunk
        return self.seen.count(text.encode())


class Master:
    """The test kit's Modbus master on an instrument's port (from 127.0.0.2 to 127.0.0.1)."""

    def __init__(self, script, port, await_seconds=180):
        self.script = script
        self.port = str(port)
        self.await_seconds = await_seconds

    def run(self, *args):
        done = subprocess.run(["/usr/bin/python3", self.script, args[0], self.port] + list(args[1:]),
                              capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout.strip()

    def awaited(self, wanted, *args):
        """Asks again until the answer satisfies wanted or await_seconds have passed, pausing
        between asks (short at first, then up to 0.4 s: each ask starts Python); the last answer."""
        deadline = time.monotonic() + self.await_seconds
        pause = 0.05
        while True:
            code, out = self.run(*args)
            if code == 0 and wanted(out) or time.monotonic() >= deadline:
                return out
            time.sleep(min(pause, max(0.0, deadline - time.monotonic())))
            pause = min(2 * pause, 0.4)
