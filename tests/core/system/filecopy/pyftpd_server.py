#!/usr/bin/python3
"""A pyftpdlib server on a free loopback port for the file copy tests.

Usage: pyftpd_server.py HOME LOG MODE. Prints "PORT <n>" once listening, logs every command line
received to LOG, and serves HOME to user "u" with password "p". MODE: "normal"; "drop" (a RETR
sends half the file and cuts the data connection); "refuse" (a RETR is answered 550).
"""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

home, log_path, mode = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        with open(log_path, "a") as log:
            log.write(line + "\n")
        if cmd == "RETR" and mode == "refuse":
            self.respond("550 Not for you.")
            return
        if cmd == "RETR" and mode == "drop":
            with open(self.fs.ftp2fs(self.fs.ftpnorm(arg)), "rb") as f:
                data = f.read()
            self.respond("150 Here it comes.")
            self.data_channel.push(data[: len(data) // 2])
            self.data_channel.close()
            self.respond("426 Cut off.")
            return
        return super().pre_process_command(line, cmd, arg)


authorizer = DummyAuthorizer()
authorizer.add_user("u", "p", home, perm="elr")
Handler.authorizer = authorizer
Handler.passive_ports = None
server = FTPServer(("127.0.0.1", 0), Handler)
print("PORT", server.socket.getsockname()[1], flush=True)
server.serve_forever(timeout=0.5)
