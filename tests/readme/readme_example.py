#!/usr/bin/python3
"""Runs the README's worked example as a user would paste it, and checks what each step shows.

  readme_example.py README QUILLMERE CONSOLE_CLIENT

The example's steps are the fenced blocks of README after a line "<!-- example: NAME -->", in
order; "<!-- example-typed: NAME -->" marks text typed at the instrument's own console. Each block
runs in bash, in a new folder holding links to the repository's top-level entries (so `tools/...`
works and `state/` is new), with the variables the earlier blocks exported. Three kinds of line
stand for what a user does by hand:
  tools/run.sh ARGS   stops the instrument if it runs (Ctrl-C) and starts the built QUILLMERE with
                      ARGS in the background, then waits until it has started;
  xdg-open URL        a browser: logs in with curl as the Engineer ($QM_PASSWORD) and fetches URL;
  telnet HOST PORT    a terminal: logs in to the network console with CONSOLE_CLIENT as the Engineer.
Run in a network of its own (the standard unprivileged ports are then free); brings loopback up.
Prints each step and its output; exit code 0 when every step ran and passed its check, 125 when
loopback cannot be brought up."""
import ctypes
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

STEP_BOUND = 600  # seconds a step may take on a loaded host under the sanitizers
START_BOUND = 300
NO_NETWORK = 125  # the exit code of a run that cannot have a network of its own


def dies_with_us():
    """In a child before its program: it gets SIGTERM should this script end without stopping it."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def blocks(readme):
    """(kind, name, text) of every marked block, in order; kind "shell" or "typed"."""
    text = open(readme, encoding="utf-8").read()
    found = re.findall(r"<!-- example(-typed)?: ([\w-]+) -->\s*\n```\w*\n(.*?)```", text, re.S)
    return [("typed" if typed else "shell", name, body) for typed, name, body in found]


class Instrument:
    """The instrument a run.sh line starts, its console kept in a file."""

    def __init__(self, binary, folder):
        self.binary, self.folder = binary, folder
        self.process = None
        self.console = os.path.join(folder, "console.log")
        self.lines = []
        self.lock = threading.Lock()

    def start(self, args):
        self.stop()
        self.lines = []
        self.process = subprocess.Popen([self.binary] + args, cwd=self.folder, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=dies_with_us)
        threading.Thread(target=self._keep, args=(self.process,), daemon=True).start()
        return self.wait_for("INIT COMPLETE", START_BOUND) and self.wait_for("Modbus/TCP listening", START_BOUND)

    def _keep(self, process):
        with open(self.console, "a", encoding="latin-1") as log:
            for raw in process.stdout:
                line = raw.decode("latin-1")
                log.write(line)
                log.flush()
                with self.lock:
                    self.lines.append(line)

    def wait_for(self, text, bound, since=0):
        """Whether a console line from line number `since` on holds text within bound seconds."""
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            with self.lock:
                if any(text in line for line in self.lines[since:]):
                    return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.2)
        return False

    def listening(self):
        """The console's lines that name where it listens."""
        with self.lock:
            return "".join(line for line in self.lines if "listening" in line or "serial port" in line)

    def type(self, text):
        with self.lock:
            since = len(self.lines)
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()
        return since

    def stop(self):
        """Ctrl-C: answers the exit code (None when nothing ran)."""
        if self.process is None:
            return None
        self.process.send_signal(signal.SIGINT)
        try:
            code = self.process.wait(STEP_BOUND)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.process = None
        return code


class Example:
    def __init__(self, quillmere, console_client, folder):
        self.folder = folder
        self.instrument = Instrument(quillmere, folder)
        self.console_client = console_client
        self.env_file = os.path.join(folder, ".example-env")
        open(self.env_file, "w").close()
        self.groups = []  # process groups of the blocks (servers they left running)

    def bash(self, script):
        """Runs script in bash with the exported variables of the earlier blocks; (code, output)."""
        wrapped = "source %s\nset -e\n%s\nexport -p > %s\n" % (shlex.quote(self.env_file), script,
                                                                shlex.quote(self.env_file))
        # Output to a file, not a pipe: a server a block leaves running keeps its descriptors.
        with tempfile.TemporaryFile() as out:
            process = subprocess.Popen(["/bin/bash", "-c", wrapped], cwd=self.folder, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                                       preexec_fn=dies_with_us)
            self.groups.append(process.pid)
            # A line now and then: whoever reads this output waits for lines, not for the step.
            deadline = time.monotonic() + STEP_BOUND
            said = time.monotonic()
            while process.poll() is None and time.monotonic() < deadline:
                time.sleep(0.5)
                if time.monotonic() - said >= 10:
                    print("  ... still running", flush=True)
                    said = time.monotonic()
            if process.poll() is None:
                process.kill()
            code = process.wait()
            out.seek(0)
            return code, out.read().decode("utf-8", "replace")

    def variable(self, name):
        code, out = self.bash('printf %s "$' + name + '"')
        return out if code == 0 else ""

    def browser(self, url):
        """A browser's visit to the trend page: the login form as the Engineer, then the page."""
        jar = os.path.join(self.folder, ".cookies")
        base = re.match(r"(https?://[^/]+)", url).group(1)
        login = subprocess.run(["curl", "-sk", "-c", jar, "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                                "--data-urlencode", "username=Engineer",
                                "--data-urlencode", "password=" + self.variable("QM_PASSWORD"), base + "/auth/login"],
                               capture_output=True, text=True)
        said = "login %s\n" % login.stdout
        # The page, then what its script asks for group 1 on "Show": the points and the newest samples.
        for path in (url, base + "/api/v1/instruments/1/hgroupsh?group=0&interval=1",
                     base + "/api/v1/instruments/1/hgroupsd?group=0&direction=1"):
            page = subprocess.run(["curl", "-sk", "-b", jar, "-w", "\n%{http_code}", "--max-time", "30", path],
                                  capture_output=True, text=True)
            said += page.stdout + "\n"
        return 0, said

    def terminal(self, port):
        """A telnet user: the Engineer logs in to the network console and gets its prompt."""
        client = subprocess.run(["/usr/bin/python3", self.console_client, port, "Engineer"],
                                input=self.variable("QM_PASSWORD") + "\n", capture_output=True, text=True,
                                timeout=STEP_BOUND)
        return client.returncode, client.stdout

    def shell(self, body):
        """Runs a block: its lines in bash, but for the lines a user does by hand (see above)."""
        code, out, pending = 0, "", []

        def flush():
            nonlocal code, out
            if pending and code == 0:
                code, said = self.bash("\n".join(pending))
                out += said
            pending.clear()

        for line in body.splitlines():
            words = line.split()
            if words[:1] == ["tools/run.sh"]:
                # A user stops the running instrument before changing its files: Ctrl-C first.
                self.instrument.stop()
                flush()
                if code == 0:
                    started = self.instrument.start(shlex.split(line)[1:])
                    out += self.instrument.listening()
                    if not started:
                        code, out = 1, out + "the instrument did not start\n"
            elif words[:1] == ["xdg-open"]:
                flush()
                code, said = self.browser(words[1]) if code == 0 else (code, "")
                out += said
            elif words[:1] == ["telnet"]:
                flush()
                code, said = self.terminal(words[2]) if code == 0 else (code, "")
                out += said
            else:
                pending.append(line)
        flush()
        return code, out

    def typed(self, body):
        """Text typed at the instrument's console: its answer is the console's lines after it."""
        since = self.instrument.type(body)
        self.instrument.wait_for("value = ", STEP_BOUND, since)
        with self.instrument.lock:
            return 0, "".join(self.instrument.lines[since:])

    def finish(self):
        code = self.instrument.stop()
        for group in self.groups:
            try:
                os.killpg(group, signal.SIGTERM)
            except ProcessLookupError:
                pass
        return code


def has(*patterns):
    """A check: every pattern (a regular expression) is found in the step's output."""
    return lambda out: all(re.search(p, out, re.M) for p in patterns)


# Steps read right after a change the instrument needs a moment to apply, and a seconds' bound on
# reading them again.
SETTLING = {"read-channel"}
SETTLE_BOUND = 60

# What each step must show. A step of the README that has no entry here fails the run, so a new
# step comes with its check.
CHECKS = {
    "start": has(r"Modbus/TCP listening on port 1502$"),
    "leave-lockdown": has(r"left lockdown"),
    "fit-modules": has(r"Modbus/TCP listening on port 1502$"),
    "thermocouple": has(r"Thermocouple", r"1000"),
    "read-channel": has(r"^(499\.[5-9]|500\.[0-4])\d* °C$", r"^0 \(Ok\)$"),
    "read-channel-mbpoll": has(r"^\[61952\]:\s+(499\.[5-9]|500\.[0-4])", r"^\[2048\]:\s+0$"),
    "modbus-login": has(r"^without a login: exception 1$", r"^login status 1$", r"^199 written$", r"^22531 written$",
                        r"^Time Zone 14$"),
    "record": has(r"^group 1 records 0\.0, 1\.0 every 1 sec$", r"Enabled"),
    "name": has(r"^qv_group-trend-descriptor@0 = Boiler$", r"^io_module-main-descriptor@0\.0 = Flue gas$"),
    "web-on": has(r"Enabled", r"WebServer granted"),
    "trend-page": has(r"^login (200|30\d)$", r"<canvas id=\"trend\"",
                      r"\"desc\":\s*\[\"Flue gas\",\s*\"Point 2\.1\"\]", r"\"data\":\s*\[[^]]*\b500\b"),
    "archive-usb": has(r"^4 \(Complete\)$", r"^state/usb0/history/group1/\w+/Boiler~\w+\.uhh$",
                       r"^state/usb0/history/group1/\w+/CSV/Boiler~S[\d-]+~E[\d-]+\.csv$",
                       r"^state/usb0/history/group1/\w+/CSV/Group-1~S[\d-]+~E[\d-]+\.csv$"),
    "archive-ftp": has(r"^network-archiving-primary-user@0 = archiver$",
                       r"^network-archiving-primary-password@0 = \(a password: never read back\)$",
                       r"^4 \(Complete\)$", r"^USER 'archiver' logged in$", r"^Boiler~\w+\.uhh$",
                       r"^Boiler~S[\d-]+~E[\d-]+\.csv$"),
    "csv": has(r"^\['Date/Time', '', 'Flue gas', 'Point 2\.1'\] \['', '', '°C', ''\]$",
               r"^\['\d\d/\d\d/\d\d \d\d:\d\d:\d\d(\.\d+)?', '', '500\.0', '0'\]$"),
    "csv-pandas": has(r"^Date/Time\s*$", r"^20\d\d-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?\s+500\.0\s+0\.0$"),
    "second-user": has(r"^user 5 Fred added", r"^user 5 Fred: WebServer RemoteConnection granted$"),
    "ftp-server": has(r" Group-1~\w+\.uhh$", r" history$", r" system$", r" usb$"),
    "telnet-open": has(r"value = 0"),
    "telnet": has(r"-> $"),
    "rs485": has(r"^\[121\]:\s+3125$", r"^\[122\]:\s+1$"),
}


def main(argv):
    if len(argv) != 4:
        print(__doc__)
        return 2
    readme, quillmere, console_client = argv[1:]
    repository = os.path.dirname(os.path.abspath(readme))
    if subprocess.run(["ip", "link", "set", "lo", "up"]).returncode != 0:
        print("cannot bring loopback up in this network")
        return NO_NETWORK
    steps = blocks(readme)
    if not steps:
        print("no marked example blocks in", readme)
        return 1
    # The user's folder, in the current one: kept after a run for a look at what it left.
    folder = os.path.abspath("readme-example")
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    for entry in os.listdir(repository):
        if entry not in ("state", ".git"):
            os.symlink(os.path.join(repository, entry), os.path.join(folder, entry))
    example = Example(quillmere, console_client, folder)
    failed = None
    try:
        for kind, name, body in steps:
            print("== step %s\n%s" % (name, body), flush=True)
            code, out = example.typed(body) if kind == "typed" else example.shell(body)
            check = CHECKS.get(name)
            # Read again, as the README tells a user to, while the input still ranges after a change.
            deadline = time.monotonic() + SETTLE_BOUND
            while name in SETTLING and code == 0 and not check(out) and time.monotonic() < deadline:
                # Each try said, so whoever reads this output sees the step live and why it reads again.
                print("  ... read again:", " | ".join(out.splitlines()), flush=True)
                time.sleep(1)
                code, out = example.shell(body)
            print(out, flush=True)
            if code != 0 or check is None or not check(out):
                failed = "step %s: %s" % (name, "exit code %d" % code if code else
                                          "no check for it" if check is None else "unexpected output")
                break
    finally:
        stopped = example.finish()
    if failed is None and stopped != 0:
        failed = "the instrument's stop ended with %s" % stopped
    if failed:
        print("FAILED", failed)
        print("== instrument console\n" + open(example.instrument.console, encoding="latin-1").read())
        return 1
    print("ok %d steps" % len(steps))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
