#!/usr/bin/python3
"""Python's ftplib as a PC logs in to the running instrument on 127.0.0.1.

Usage: ftp_client.py PORT USER PASSWORD. Prints the greeting, the login reply and the root's names
(space-separated), one a line; a refusal prints the server's reply and ends with 1."""
import ftplib
import sys

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ftp = ftplib.FTP()
try:
    print(ftp.connect("127.0.0.1", port, timeout=20))
    print(ftp.login(user, password))
    print(" ".join(sorted(ftp.nlst("/"))))
    ftp.quit()
except ftplib.all_errors as e:
    print(e)
    sys.exit(1)
