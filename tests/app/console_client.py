#!/usr/bin/python3
"""A raw socket client of the instrument's network console: python3 console_client.py PORT USER [COMMAND...].

Reads the password from its standard input (never from the command line), logs in, runs each
command and prints everything the console sent. Exits 0 after the commands, 1 when the login was
refused or the connection ended, 2 on a usage error."""

import socket
import sys

BOUND_SECONDS = 30


def read_until(sock, received, texts):
    """Reads until one of texts has arrived; answers it, or None when the connection ended."""
    while True:
        for text in texts:
            at = received[0].find(text, received[1])
            if at >= 0:
                received[1] = at + len(text)
                return text
        chunk = sock.recv(4096)
        if not chunk:
            return None
        received[0] += chunk.decode("latin-1")


def main(argv):
    if len(argv) < 3:
        return 2
    password = sys.stdin.readline().rstrip("\n")
    received = ["", 0]
    with socket.create_connection(("127.0.0.1", int(argv[1])), timeout=BOUND_SECONDS) as sock:
        ok = read_until(sock, received, ["User: "]) is not None
        if ok:
            sock.sendall((argv[2] + "\r\n").encode())
            ok = read_until(sock, received, ["Password: "]) is not None
        if ok:
            sock.sendall((password + "\r\n").encode())
            ok = read_until(sock, received, ["-> ", "Login incorrect\r\n"]) == "-> "
        for command in argv[3:] if ok else []:
            sock.sendall((command + "\n").encode())
            ok = read_until(sock, received, ["-> "]) is not None
    sys.stdout.write(received[0])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
