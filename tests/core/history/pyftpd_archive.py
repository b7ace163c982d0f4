#!/usr/bin/python3
"""A pyftpdlib server on a free loopback port for the archiver tests.

Usage: pyftpd_archive.py HOME LOG MODE [PASSWORD [PORT]]. Prints "PORT <n>" once listening (on PORT
when given, else a free one), logs every command line
received to LOG (passwords included, so that tests can see what was sent), and serves HOME to user
"u" with password PASSWORD ("p" without it). MODE: "normal"; "drop" (a STOR's data connection is cut after 2000 bytes);
"refuse" (a STOR's first data is answered 451 and the data connection cut, leaving an empty file);
"vanish" (after 1500 bytes of a STOR the session ends, control connection and all, with no reply);
"full" (a finished STOR is answered 452); "pasv2" (PASV names 127.0.0.2, where nothing listens);
"silent" (a finished STOR gets no reply); "slow" (a STOR takes 256 bytes a second);
"norename" (RNTO is refused).
"""
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

home, log_path, mode = sys.argv[1], sys.argv[2], sys.argv[3]
password = sys.argv[4] if len(sys.argv) > 4 else "p"
port = int(sys.argv[5]) if len(sys.argv) > 5 else 0
CUT_AFTER = {"drop": 2000, "refuse": 0, "vanish": 1500}  # bytes a STOR keeps before it is cut


class Dtp(DTPHandler):
    def handle_read(self):
        if mode == "slow":
            chunk = self.recv(256)
            self.tot_bytes_received += len(chunk)
            self.file_obj.write(chunk)
            time.sleep(1)
            return None
        if mode not in CUT_AFTER:
            return super().handle_read()
        chunk = self.recv(500)
        if self.tot_bytes_received + len(chunk) > CUT_AFTER[mode]:
            if mode == "vanish":
                self.cmd_channel.close()
                return
            self._resp = ("426 Cut off." if mode == "drop" else "451 Refused.", None)
            self.close()
            return
        self.tot_bytes_received += len(chunk)
        self.file_obj.write(chunk)

    handle_read_event = handle_read  # the loop calls this name


class Handler(FTPHandler):
    dtp_handler = Dtp

    def pre_process_command(self, line, cmd, arg):
        with open(log_path, "a") as log:
            log.write(line + "\n")
        if mode == "norename" and cmd == "RNTO":
            self.respond("550 Not allowed.")
            return None
        return super().pre_process_command(line, cmd, arg)

    def respond(self, resp, logfun=None):
        if resp.startswith("226") and mode == "full":
            resp = "452 Insufficient storage space."
        if resp.startswith("226") and mode == "silent":
            return
        if resp.startswith("227") and mode == "pasv2":
            resp = resp.replace("127,0,0,1", "127,0,0,2")
        if logfun is None:
            super().respond(resp)
        else:
            super().respond(resp, logfun)


authorizer = DummyAuthorizer()
authorizer.add_user("u", password, home, perm="elradfmw")
Handler.authorizer = authorizer
server = FTPServer(("127.0.0.1", port), Handler)
print("PORT", server.socket.getsockname()[1], flush=True)
server.serve_forever(timeout=0.5)
