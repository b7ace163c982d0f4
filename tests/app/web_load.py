#!/usr/bin/python3
"""Holds a web server busy the way careless or hostile clients do, on a loopback port: SLOW
connections that send a request head a few bytes at a time and never finish it, and IDLE
connections that send nothing. A connection the server closes is opened again, so the load stays
until the standard input ends (or LIMIT seconds pass). It raises its own soft descriptor limit.

usage: web_load.py PORT SLOW IDLE [LIMIT]
Prints "loaded N" once N connections are open, then "ended" with the count it reopened."""
import errno
import os
import resource
import select
import socket
import sys
import time

TRICKLE_S = 1.0
HEAD_START = b"GET /login.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))


def connect(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    code = s.connect_ex(("127.0.0.1", port))
    if code not in (0, errno.EINPROGRESS):
        s.close()
        return None
    return s


def main():
    if len(sys.argv) not in (4, 5):
        raise SystemExit(__doc__)
    port, slow_count, idle_count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    limit = float(sys.argv[4]) if len(sys.argv) == 5 else 120.0
    raise_descriptor_limit(slow_count + idle_count + 64)
    slow, idle = [], []
    while len(slow) < slow_count or len(idle) < idle_count:
        s = connect(port)
        if s is None:
            time.sleep(0.01)
            continue
        (slow if len(slow) < slow_count else idle).append(s)
    print("loaded", len(slow) + len(idle), flush=True)
    reopened = 0
    line = 0
    end = time.monotonic() + limit
    while time.monotonic() < end:
        ready, _, _ = select.select([sys.stdin], [], [], TRICKLE_S)
        if ready and not sys.stdin.readline():
            break
        line += 1
        for group in (slow, idle):
            for i, s in enumerate(group):
                try:
                    if group is slow:
                        s.send(HEAD_START if line == 1 else b"X-a%d: b\r\n" % line)
                    elif s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    continue
                except OSError:
                    s.close()
                    replacement = connect(port)
                    if replacement is not None:
                        group[i] = replacement
                        reopened += 1
                        if group is slow:
                            try:
                                replacement.send(HEAD_START)
                            except OSError:
                                pass
    for s in slow + idle:
        s.close()
    print("ended", reopened, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
