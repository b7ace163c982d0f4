#!/usr/bin/python3
"""The real instrument on a host disk that fills: its state directory on a small file system of the
test's own (a tmpfs mounted in a mount namespace of its own).

Run as: storage_full.py QUILLMERE QM_MASTER FTP_CLIENT WORKDIR. Re-runs itself under `unshare -rmn`
(user, mount and network namespaces; loopback brought up). Two phases on one instrument:
1. A new instrument, its memory files reserved when they were made. The disk is filled to its last
   64 KiB: the storage alarm (11) and a console line say so, writes are still answered (the space
   they need was reserved), an FTP upload into /system answers 452 (ftplib and curl hear it, not a
   reset data connection). The filler goes: the alarm clears, the console says so, the upload is
   stored; an upload that would take the instrument's own 1 MiB answers 452 before the storage
   fills.
2. The same instrument with its memory files made sparse, as one made before they were reserved.
   Started on a full disk it reaches INIT COMPLETE and says it cannot reserve them; once the disk
   refuses the memories, a write is answered with exception 4 and reads back as it was before, and
   the console says why. Killed there, its disk given room and started again, the refused write is
   still not there; writes are answered again.
After each phase a restart finds every answered write; the instrument never crashes (a stop ends
it with 0). Ends 0 when every check holds, 1 with the failures, 77 when namespaces are not available
here."""
import os
import shutil
import subprocess
import sys
import time

from namespace_checks import Console, Master, check, failures, main

MODBUS_PORT = 1502
FTP_PORT = 2121
PASSWORD = "secret42"
FTP_PASSWORD = "ftp42"
DISK_MB = 128
STORAGE_ALARM = 11
NOTE = ["0xE7000401", "0xE7000402", "0xE7000403"]  # group 1's Note1..Note3
MEMORY_FILES = ("sram.bin", "nor.bin", "memories.journal", "memories.tail")
FULL_LINE = "storage: the host's disk has less than"
REFUSED_LINE = "storage: the host's disk refuses the memories ("
ROOM_LINE = "storage: the host's disk has room again"
FAILING_LINE = "storage: the host's disk fails to write the memories"
UNRESERVED_LINE = "memories: the host's disk has no room to reserve the memory files"
REFUSED_WRITE = "the instrument could not keep the change"


def say(text):
    """A line of progress: the caller reads the output as it comes."""
    print(text, flush=True)


def system_alarms(summary):
    words = summary.split()
    return [int(w) for w in words[words.index("list") + 1:]] if "list" in words else []


class Instrument:
    def __init__(self, quillmere, master_script, state):
        self.quillmere, self.state = quillmere, state
        self.master = Master(master_script, MODBUS_PORT)
        self.master_script = master_script
        self.proc = None
        self.console = None

    def start(self):
        self.proc = subprocess.Popen([self.quillmere, "--state", self.state], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.console = Console(self.proc)
        return self.console.wait_for("INIT COMPLETE", 120) and self.console.wait_for("Modbus/TCP listening", 60)

    def stop(self):
        """SIGTERM; the exit code (0: a clean stop)."""
        self.proc.terminate()
        try:
            return self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()

    def note(self, k, text):
        """Writes note k: (exit code, what the master said)."""
        done = subprocess.run(["/usr/bin/python3", self.master_script, "settext", str(MODBUS_PORT), PASSWORD, NOTE[k],
                               text], capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout + done.stderr

    def read_note(self, k):
        return self.master.run("get", PASSWORD, NOTE[k], "text")[1]

    def alarm_shown(self, shown):
        summary = self.master.awaited(lambda out: (STORAGE_ALARM in system_alarms(out)) == shown, "alarms")
        return (STORAGE_ALARM in system_alarms(summary)) == shown


def upload(ftp_client, size):
    done = subprocess.run(["/usr/bin/python3", ftp_client, str(FTP_PORT), "Engineer", FTP_PASSWORD, "store",
                           "/system", "upload.bin", str(size)], capture_output=True, text=True, timeout=120)
    return done.stdout.splitlines()[0] if done.stdout else done.stderr


def curl_upload(disk, size):
    """curl's upload of size bytes into /system: (exit code, what it said)."""
    source = os.path.join(os.path.dirname(disk), "curl-upload.bin")
    with open(source, "wb") as f:
        f.write(b"c" * size)
    try:
        done = subprocess.run(["curl", "-sS", "--max-time", "120", "-T", source, "--user", "Engineer:" + FTP_PASSWORD,
                               "ftp://127.0.0.1:%d/system/curl.bin" % FTP_PORT], capture_output=True, text=True,
                              timeout=150)
        return done.returncode, (done.stdout + done.stderr).strip()
    finally:
        os.remove(source)


def room(disk):
    st = os.statvfs(disk)
    return st.f_bavail * st.f_frsize


def fill(disk, leave):
    """A filler file takes the disk's room but `leave` bytes."""
    st = os.statvfs(disk)
    room = st.f_bavail * st.f_frsize
    fd = os.open(os.path.join(disk, "filler"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    try:
        os.posix_fallocate(fd, 0, max(room - leave, 4096))
    finally:
        os.close(fd)


def make_sparse(state):
    """The memory files as an instrument made before they were reserved has them: zeros are holes,
    and of the journal (emptied by the clean stop) only its header page is written."""
    for name in ("sram.bin", "nor.bin"):
        path = os.path.join(state, name)
        subprocess.run(["cp", "--sparse=always", path, path + ".sparse"], check=True)
        os.replace(path + ".sparse", path)
    journal = os.path.join(state, "memories.journal")
    with open(journal, "r+b") as f:
        header = f.read(4096)
        size = os.fstat(f.fileno()).st_size
        f.truncate(0)
        f.write(header)
        f.truncate(size)
    os.truncate(os.path.join(state, "memories.tail"), 0)
    for name in MEMORY_FILES:
        st = os.stat(os.path.join(state, name))
        check(st.st_blocks * 512 < max(st.st_size, 1), "%s made sparse" % name)


def inside(quillmere, master_script, ftp_client, work):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    disk = os.path.join(work, "disk")
    os.makedirs(disk, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % DISK_MB, "tmpfs", disk], check=True)
    state = os.path.join(disk, "state")
    os.makedirs(state)
    with open(os.path.join(state, "board.toml"), "w") as f:
        f.write('[identity]\nmac = "02:10:20:30:40:5d"\n[ports]\nmodbus = %d\nhttp = 8080\nhttps = 8443\nftp = %d\n'
                'telnet = 2323\n[memory]\nnor_size = 67108864\n' % (MODBUS_PORT, FTP_PORT))
    q = Instrument(quillmere, master_script, state)
    try:
        say("1. a new instrument, its memory files reserved")
        if not q.start():
            check(False, "the new instrument starts")
            return
        check(q.master.run("claim", PASSWORD)[0] == 0, "the instrument is claimed")
        check(q.master.run("remote", PASSWORD, "4", FTP_PASSWORD)[0] == 0, "the Engineer may use FTP")
        check(q.note(0, "before")[0] == 0, "a write is answered")
        fill(disk, 64 * 1024)
        say("   the disk filled")
        check(q.console.wait_for(FULL_LINE, 30), "the console says the disk is full")
        check(q.alarm_shown(True), "the storage alarm is raised")
        code, said = q.note(1, "while full")
        check(code == 0, "a write whose space was reserved is answered on a full disk: " + said)
        said = upload(ftp_client, 8 << 20)
        check(said == "452 Insufficient storage space", "ftplib hears an upload without room answered 452: " + said)
        code, said = curl_upload(disk, 8 << 20)
        check(code != 0 and "452" in said, "curl hears an upload without room answered 452: %d %s" % (code, said))
        os.remove(os.path.join(disk, "filler"))
        say("   the disk has room again")
        check(q.console.wait_for(ROOM_LINE, 30), "the console says there is room again")
        check(q.alarm_shown(False), "the storage alarm clears")
        check(upload(ftp_client, 1000) == "226 Transfer complete", "an upload is stored again")
        fill(disk, (3 << 20) // 2)
        said = upload(ftp_client, 1 << 20)
        check(said == "452 Insufficient storage space", "an upload that would take the instrument's own room "
              "answers 452: " + said)
        check(room(disk) >= 1 << 20, "the instrument's own room is left")
        check(q.console.count(FULL_LINE) == 1, "the storage did not fill again")
        said = upload(ftp_client, 128 << 10)
        check(said == "226 Transfer complete", "an upload that leaves the room is stored: " + said)
        os.remove(os.path.join(disk, "filler"))
        check(q.proc.poll() is None, "the instrument runs")
        check(q.stop() == 0, "the instrument stops cleanly")
        if not q.start():
            check(False, "the instrument starts again")
            return
        check(q.read_note(0) == "before" and q.read_note(1) == "while full", "the answered writes are there")
        check(q.stop() == 0, "the instrument stops cleanly")

        say("2. the memory files made sparse, a start on a full disk")
        make_sparse(state)
        fill(disk, 24 * 1024)
        if not q.start():
            check(False, "a start on a full disk reaches INIT COMPLETE")
            return
        check(q.console.count(UNRESERVED_LINE) == 1, "the start says it cannot reserve the memory files")
        refused = None
        kept = ""
        deadline = time.monotonic() + 120
        while refused is None and time.monotonic() < deadline:
            text = "refused %d" % int(time.monotonic())
            code, said = q.note(2, text)
            if code != 0:
                refused = said
            else:
                kept = text
            say("   a write " + ("refused" if code != 0 else "answered: the disk still takes the memories"))
            time.sleep(0.5)
        check(refused is not None and REFUSED_WRITE in refused, "a write the disk refuses answers exception 4: %r"
              % refused)
        check(q.read_note(2) == kept, "a refused write is not in force: %r, not %r" % (q.read_note(2), kept))
        check(q.console.count(REFUSED_LINE) >= 1, "the console says the disk refuses the memories")
        check(q.console.count(FAILING_LINE) == 0, "a full disk is not said as a fault of the disk")
        check(q.alarm_shown(True), "the storage alarm is raised")
        # Killed while the disk refuses every sync: what the next start replays (the journal's tail,
        # which keeps the change and its undoing) must not bring the refused write back.
        q.proc.kill()
        q.proc.wait()
        os.remove(os.path.join(disk, "filler"))
        say("   killed; the disk has room again")
        if not q.start():
            check(False, "the killed instrument starts again")
            return
        check(q.read_note(2) == kept, "a refused write is not there after a kill either: %r" % q.read_note(2))
        code, said = q.note(2, "after room")
        check(code == 0, "a write is answered again: " + said)
        check(q.alarm_shown(False), "the storage alarm clears")
        check(q.proc.poll() is None, "the instrument runs")
        check(q.stop() == 0, "the instrument stops cleanly")
        if not q.start():
            check(False, "the instrument starts again")
            return
        check([q.read_note(k) for k in range(3)] == ["before", "while full", "after room"],
              "every answered write is there")
        check(q.stop() == 0, "the instrument stops cleanly")
    finally:
        if q.proc is not None and q.proc.poll() is None:
            q.stop()
        if failures and q.console is not None:
            sys.stdout.write("---- the console\n" + q.console.seen.decode("latin-1")[-6000:])
        subprocess.run(["umount", disk])
        shutil.rmtree(disk, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(inside, 4, __doc__, "all storage checks held", "-rmn"))
