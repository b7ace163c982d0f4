#!/usr/bin/python3
"""Python's ftplib against the instrument's FTP server.

Usage: ftplib_client.py PORT HISTORY_NAME HISTORY_COPY MODE (MODE "passive" or "port"). Fetches the
history file into HISTORY_COPY and walks the commands a PC uses; prints each failed check and
exits 1 when any failed.
"""
import ftplib
import io
import sys

port, history_name, history_copy, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
failures = []


def check(what, ok):
    if not ok:
        failures.append(what)
        print("FAILED:", what, flush=True)


def refused(what, call):
    try:
        call()
        check(what + " refused", False)
    except ftplib.error_perm as e:
        check(what + " answers 550 Guest access denied. (" + str(e) + ")", str(e) == "550 Guest access denied.")


def session(user, password):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=30)
    ftp.login(user, password)
    ftp.set_pasv(mode == "passive")
    return ftp


alice = session("alice", "pa")
check("root lists history, system, usb", sorted(alice.nlst("/")) == ["history", "system", "usb"])
with open(history_copy, "wb") as f:
    alice.retrbinary("RETR /history/" + history_name, f.write)
check("history file listed under /history", history_name in alice.nlst("/history"))
check("SIZE", alice.size("/history/" + history_name) > 0)
check("MDTM", alice.sendcmd("MDTM /history/" + history_name).startswith("213 "))
for folder in ("/usb", "/system"):
    alice.storbinary("STOR " + folder + "/up.cfg", io.BytesIO(b"uploaded\n" * 1000))
    data = bytearray()
    alice.retrbinary("RETR " + folder + "/up.cfg", data.extend)
    check("STOR then RETR on " + folder, bytes(data) == b"uploaded\n" * 1000)
alice.rename("/usb/up.cfg", "/usb/moved.cfg")
check("RNFR/RNTO", "moved.cfg" in alice.nlst("/usb"))
alice.delete("/usb/moved.cfg")
check("DELE", "moved.cfg" not in alice.nlst("/usb"))
alice.mkd("/usb/newdir")
alice.cwd("/usb/newdir")
check("MKD and CWD", alice.sendcmd("PWD") == '257 Current directory is "/usb/newdir"')
alice.cwd("/")
alice.rmd("/usb/newdir")
refused("CWD /startup", lambda: alice.cwd("/startup"))
refused("RETR /startup/x", lambda: alice.retrbinary("RETR /startup/x", lambda b: None))
refused("STOR under /history", lambda: alice.storbinary("STOR /history/x.uhh", io.BytesIO(b"x")))
refused("STOR under /system/certs", lambda: alice.storbinary("STOR /system/certs/k.pem", io.BytesIO(b"x")))

# Every spelling of the boot drive's key is refused by every reading command, whatever the current
# directory; the same spelling of a served file is served (where the spelling names it at all), so
# each refusal is the path's. {d} is the drive, {f} the file under it.
SPELLINGS = [
    ("/{d}/{f}", "/", True), ("//{d}/{f}", "/", True), ("/./{d}/{f}", "/", True), ("/.//{d}/{f}", "/", True),
    ("/./{d}/./{f}", "/", True), ("/{d}//{f}", "/", True), ("/{d}/{f}/", "/", True),
    ("{d}/{f}", "/", True), ("./{d}/{f}", "/", True), ("../{d}/{f}", "/history", True),
    ("{d}/{f}", "/history", True), ("/history/{d}/{f}", "/usb", True), ("/history/../{d}/{f}", "/", True),
    ("/usb/../{d}/{f}", "/", True), ("/system/../../{d}/{f}", "/", True), ("/history/./../{d}//{f}", "/", True),
    ("/{D}/{f}", "/", False), ("/{d}/./{F}", "/", False), ("//{D}//{F}", "/history", False),
]
KEY, PAGE = ("startup", "certs/server.pem"), ("system", "up.cfg")


def spelled(template, drive, name):
    return template.format(d=drive, f=name, D=drive.upper(), F=name.upper())


def fetched(ftp, path):
    """The file's bytes, or None when the server refuses it."""
    data = bytearray()
    try:
        ftp.retrbinary("RETR " + path, data.extend)
        return bytes(data)
    except ftplib.error_perm:
        return None


def answer(call):
    try:
        return call()
    except ftplib.error_perm as e:
        return str(e)


carol = session("alice", "pa")
for template, directory, names_page in SPELLINGS:
    carol.cwd(directory)
    key = spelled(template, *KEY)
    check("RETR " + key + " in " + directory + " refused", fetched(carol, key) is None)
    check("SIZE " + key + " refused", answer(lambda: carol.sendcmd("SIZE " + key)).startswith("550 "))
    check("MDTM " + key + " refused", answer(lambda: carol.sendcmd("MDTM " + key)).startswith("550 "))
    check("NLST " + key + " refused", "server.pem" not in str(answer(lambda: carol.nlst(key))))
    folder = key[: key.rstrip("/").rfind("/")] or "/"
    check("CWD " + folder + " refused", answer(lambda: carol.cwd(folder)).startswith("5"))
    check("RNFR " + key + " refused", answer(lambda: carol.sendcmd("RNFR " + key)).startswith("550 "))
    page = spelled(template, *PAGE)
    if names_page:
        check("RETR " + page + " in " + directory + " served", fetched(carol, page) == b"uploaded\n" * 1000)
carol.quit()

bob = session("bob", "pb")
data = bytearray()
bob.retrbinary("RETR /system/up.cfg", data.extend)
check("bob reads /system", len(data) == 9000)
refused("bob's STOR", lambda: bob.storbinary("STOR /usb/bob.cfg", io.BytesIO(b"x")))
refused("bob's DELE", lambda: bob.delete("/system/up.cfg"))
refused("bob's MKD", lambda: bob.mkd("/usb/bobdir"))
bob.quit()
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
