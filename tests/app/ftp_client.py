#!/usr/bin/python3
"""Python's ftplib as a PC logs in to the running instrument on 127.0.0.1.

Usage: ftp_client.py PORT USER PASSWORD [RETRY_SECONDS]. Prints the greeting, the login reply and
the root's names (space-separated), one a line; a refusal prints the server's reply and ends with 1.
With RETRY_SECONDS, as a PC that fetches on a schedule: a server not there yet or answering "try
later" (4xx) is tried again for up to that long, and each answer that differs from the one before
it is printed.

ftp_client.py PORT USER PASSWORD store FOLDER NAME BYTES: uploads BYTES bytes as FOLDER/NAME in
binary and prints the upload's final reply (or the refusal), then FOLDER's names (space-separated)."""
import ftplib
import io
import sys
import time

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def store(folder, name, size):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=20)
    ftp.login(user, password)
    try:
        print(ftp.storbinary("STOR " + folder + "/" + name, io.BytesIO(b"q" * size)), flush=True)
    except ftplib.all_errors as e:
        print(e, flush=True)
    print(" ".join(sorted(n.rsplit("/", 1)[-1] for n in ftp.nlst(folder))), flush=True)
    ftp.quit()


if len(sys.argv) > 4 and sys.argv[4] == "store":
    store(sys.argv[5], sys.argv[6], int(sys.argv[7]))
    sys.exit(0)

retry = float(sys.argv[4]) if len(sys.argv) > 4 else 0


def attempt():
    ftp = ftplib.FTP()
    try:
        print(ftp.connect("127.0.0.1", port, timeout=20), flush=True)
        print(ftp.login(user, password), flush=True)
        print(" ".join(sorted(ftp.nlst("/"))), flush=True)
        ftp.quit()
        return None
    except (ftplib.error_temp, ConnectionRefusedError) as e:
        ftp.close()
        return str(e)


deadline = time.monotonic() + retry
last = None
try:
    while True:
        temporary = attempt()
        if temporary is None:
            break
        if temporary != last:
            print(temporary, flush=True)
            last = temporary
        if time.monotonic() >= deadline:
            sys.exit(1)
        time.sleep(0.05)
except ftplib.all_errors as e:
    print(e)
    sys.exit(1)
