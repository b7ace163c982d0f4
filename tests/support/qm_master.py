#!/usr/bin/python3
"""The test kit's Modbus/TCP master: talks to an instrument on a loopback port as a PC tool on the
network would (every connection comes from 127.0.0.2, so the loopback slots stay free; a leading
"--from ADDRESS" makes it another loopback address, as a second PC would be).

  qm_master.py claim PORT PASSWORD           take a new instrument out of lockdown
  qm_master.py login PORT NAME PASSWORD [PASSWORD ..]   log in as that user, each password in turn
                                             on one connection: prints each security status
                                             (1 logged in); a refusal exits 1
  qm_master.py regs PORT FIRST COUNT         function-3 registers, decimal, space-separated
  qm_master.py float PORT REG                the IEEE image (61440 + 2 x REG) of the parameter at REG
  qm_master.py get PORT PASSWORD CISP [TYPE] a parameter's value (function 104), Engineer logged in
  qm_master.py set PORT PASSWORD CISP VALUE [TYPE]   write it (function 107)
  qm_master.py settext PORT PASSWORD CISP TEXT       write a text (function 107, one character a
                                                     register, then the terminator)
  qm_master.py setmany PORT PASSWORD CISP TYPE VALUE [CISP TYPE VALUE ..]   the writes of set, in
                                                     order, on one connection
  qm_master.py session PORT PASSWORD STEP..  on one connection, Engineer logged in, back to back
                                             as a PC tool sends them: REG:=VALUE writes one register
                                             (function 6), CISP=VALUE:TYPE sets a parameter
                                             (function 107), pause:SECONDS waits
  qm_master.py watched PORT PASSWORD CISP STATUSREG PVREG STEP..   the steps of session, while a
                                             second connection samples every 5 ms the parameter
                                             CISP, the register STATUSREG and the IEEE image of
                                             PVREG: a line "VALUE STATUS PV" each, until STATUSREG
                                             reads 0 after the steps (at most 60 s)
  qm_master.py anonset PORT CISP VALUE [TYPE]        set without logging in; a refusal exits 1
  qm_master.py write PORT PASSWORD REG VALUE         one register (function 6), Engineer logged in
  qm_master.py ieee PORT PASSWORD REG VALUE          the IEEE image (61440 + 2 x REG) of a float
                                                     (function 16; "nan", "inf" too); a refusal
                                                     prints "exception N", its exception code
  qm_master.py users PORT PASSWORD FILE      stage a security text and apply it
  qm_master.py remote PORT PASSWORD USER REMOTE   give user number USER the remote password REMOTE
                                             and Remote Connection Enable (FTP, the web)
  qm_master.py web PORT PASSWORD USER        give user number USER the Web Server permission
  qm_master.py webuser PORT PASSWORD USER NAME USERPASS [PERMISSION..]
                                             make user number USER (an existing one, or the next
                                             after the last) NAME with password USERPASS, the Web
                                             Server permission and the named permissions
                                             (AlarmAcknowledge, Signing, ...), no others
  qm_master.py manage PORT PASSWORD SETTING VALUE   set a user management setting (RequireSigning,
                                             PasswordRetries, ...)
  qm_master.py config PORT PASSWORD on|off   configuration or operating mode (IM, register 199)
  qm_master.py layout PORT PASSWORD [WORD ..] the PC tool's graphical wiring layout: writes the
                                             words from its start (function 106, in configuration),
                                             then prints its first three words (function 103)
  qm_master.py alarms PORT                   the alarm summary: "channel C unack U system S any A
                                             list N N ..." (the active system alarms, newest first)
  qm_master.py factory PORT PASSWORD STEP..  on one connection, Engineer logged in: enter the
                                             factory sub-mode (diagnostics words 0xFFFF and the
                                             entry word), then each STEP in turn: CISP=VALUE writes
                                             a short parameter, REG?VALUE waits up to 60 s for the
                                             register to read VALUE; leaves the sub-mode at the end
  qm_master.py serve                         answers commands read from the input, one a line (a
                                             JSON array of the arguments above), each on its own
                                             connections as a run of its own would be: a line
                                             "reply CODE LENGTH", then the LENGTH bytes it printed

CISP is a parameter address (0x8E000100 or decimal). TYPE is "int" (8- and 16-bit parameters),
"i32", "float" or "text" (one character a register); without it an integer is written to a short
parameter and anything else as a float, and a read shows an integer when it carries an 8-bit
value. Exit code 0 on success, 1 when the instrument refused, 2 on a usage error."""

import contextlib
import io
import json
import logging
import os
import struct
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from pctool import link, security  # noqa: E402  (the one implementation of login and security staging)

HOST = "127.0.0.1"
DEFAULT_SOURCE = "127.0.0.2"
SOURCE = DEFAULT_SOURCE
IEEE_BASE = 61440
INSTRUMENT_MODE = 199
MODE_CONFIGURATION, MODE_OPERATING = 2, 0
SUMMARY = 0xE900  # the alarm summary's class and instance
SUMMARY_FLAGS = {"channel": 1, "unack": 4, "system": 2, "any": 3}  # its "Main" parameters
SUMMARY_LIST = 0x0100  # "System" parameters Alarm1 ID ..
SUMMARY_LIST_SHOWN = 32
FACTORY_ARM, FACTORY_ENTRY, FACTORY_LEAVE = 0xFFFF, 2718, 4590
FACTORY_COMMS_ENABLED = (0xE800, 0x0413)
AWAIT_SECONDS = 60
WIRING_LAYOUT = 0xC1  # the area of the PC tool's graphical wiring layout


OPENED = []  # the connections of the command being answered, closed when it ends


def connect(port):
    instrument = link.Instrument(HOST, port, source=SOURCE)
    OPENED.append(instrument)
    return instrument


def logged_in(port, password):
    instrument = connect(port)
    status = instrument.login("Engineer", password)
    if status != 1:
        raise RuntimeError(f"the Engineer's login was refused ({link.LOGIN_RESULTS.get(status, status)})")
    return instrument


def head(cisp):
    value = int(cisp, 0)
    return value >> 16, value & 0xFFFF


def holding(instrument, first, count):
    r = instrument.client.read_holding_registers(first, count, slave=link.UNIT)
    if r.isError():
        raise RuntimeError(f"registers {first}..{first + count - 1}: {r}")
    return r.registers


def image_words(value, kind):
    if kind is None:
        try:
            int(value, 0)
            kind = "int"
        except ValueError:
            kind = "float"
    if kind == "float":
        return list(struct.unpack(">2H", struct.pack(">f", float(value))))
    if kind == "text":
        return [ord(c) for c in value] + [0]
    number = int(value, 0)
    if kind == "i32":
        return list(struct.unpack(">2H", struct.pack(">i", number)))
    return [number & 0xFFFF, 0]  # a short parameter takes the first register


def shown(words, kind):
    if kind is None:
        kind = "int" if words[1] == 0 and words[0] < 0x100 else "float"
    if kind == "text":
        return "".join(map(chr, words[:words.index(0)] if 0 in words else words))
    if kind == "int":
        return str(words[0])
    if kind == "i32":
        return str(struct.unpack(">i", struct.pack(">2H", *words))[0])
    return "%g" % struct.unpack(">f", struct.pack(">2H", *words))[0]


def run(args):
    command, port = args[0], int(args[1])
    rest = args[2:]
    if command == "claim" and len(rest) == 1:
        code, message = security.claim(connect(port), rest[0])
        print(message)
        return code
    if command == "login" and len(rest) >= 2:
        instrument = connect(port)
        statuses = [instrument.login(rest[0], password) for password in rest[1:]]
        print(" ".join(str(s) for s in statuses))
        return 0 if statuses[-1] == 1 else 1
    if command == "regs" and len(rest) == 2:
        print(" ".join(str(v) for v in holding(connect(port), int(rest[0]), int(rest[1]))))
        return 0
    if command == "float" and len(rest) == 1:
        print(shown(holding(connect(port), IEEE_BASE + 2 * int(rest[0]), 2), "float"))
        return 0
    if command == "get" and len(rest) in (2, 3):
        text = len(rest) == 3 and rest[2] == "text"
        words = logged_in(port, rest[0]).call(104, head(rest[1]), count=32 if text else 2)
        print(shown(words, rest[2] if len(rest) == 3 else None))
        return 0
    if command == "set" and len(rest) in (3, 4):
        logged_in(port, rest[0]).call(107, head(rest[1]), image_words(rest[2], rest[3] if len(rest) == 4 else None))
        return 0
    if command == "setmany" and len(rest) >= 4 and (len(rest) - 1) % 3 == 0:
        instrument = logged_in(port, rest[0])
        for k in range(1, len(rest), 3):
            instrument.call(107, head(rest[k]), image_words(rest[k + 2], rest[k + 1]))
        return 0
    if command == "session" and len(rest) >= 2:
        return session(logged_in(port, rest[0]), rest[1:])
    if command == "watched" and len(rest) >= 5:
        return watched(port, rest[0], rest[1], int(rest[2]), int(rest[3]), rest[4:])
    if command == "anonset" and len(rest) in (2, 3):
        try:
            connect(port).call(107, head(rest[0]), image_words(rest[1], rest[2] if len(rest) == 3 else None))
        except RuntimeError as refusal:
            print(refusal)
            return 1
        return 0
    if command == "settext" and len(rest) == 3:
        logged_in(port, rest[0]).call(107, head(rest[1]), image_words(rest[2], "text"))
        return 0
    if command == "write" and len(rest) == 3:
        r = logged_in(port, rest[0]).client.write_register(int(rest[1]), int(rest[2], 0), slave=link.UNIT)
        if r.isError():
            raise RuntimeError(f"register {rest[1]}: {r}")
        return 0
    if command == "ieee" and len(rest) == 3:
        words = image_words(rest[2], "float")
        r = logged_in(port, rest[0]).client.write_registers(IEEE_BASE + 2 * int(rest[1]), words, slave=link.UNIT)
        if r.isError():
            print(f"exception {getattr(r, 'exception_code', '?')}")
            return 1
        return 0
    if command == "users" and len(rest) == 2:
        with open(rest[1], encoding="latin-1") as f:
            text = f.read()
        instrument = logged_in(port, rest[0])
        instrument.write_security(text)
        instrument.apply_security()
        print("security applied")
        return 0
    if command == "remote" and len(rest) == 3:
        return restaged(port, rest[0], lambda security: with_remote(security, int(rest[1]), rest[2]))
    if command == "web" and len(rest) == 2:
        return restaged(port, rest[0], lambda security: with_web_permission(security, int(rest[1])))
    if command == "webuser" and len(rest) >= 4:
        return restaged(port, rest[0], lambda security: with_user(security, int(rest[1]), rest[2], rest[3], rest[4:]))
    if command == "manage" and len(rest) == 3:
        return restaged(port, rest[0], lambda security: with_setting(security, rest[1], int(rest[2])))
    if command == "config" and len(rest) == 2 and rest[1] in ("on", "off"):
        mode = MODE_CONFIGURATION if rest[1] == "on" else MODE_OPERATING
        r = logged_in(port, rest[0]).client.write_register(INSTRUMENT_MODE, mode, slave=link.UNIT)
        if r.isError():
            raise RuntimeError(f"instrument mode: {r}")
        return 0
    if command == "factory" and len(rest) >= 2:
        return factory_session(logged_in(port, rest[0]), rest[1:])
    if command == "layout" and len(rest) >= 1:
        instrument = logged_in(port, rest[0])
        if len(rest) > 1:
            instrument.call(106, (WIRING_LAYOUT, 0), [int(word, 0) for word in rest[1:]])
        print(" ".join(str(word) for word in instrument.call(103, (WIRING_LAYOUT, 0), count=3)))
        return 0
    if command == "alarms" and not rest:
        print(alarm_summary(connect(port)))
        return 0
    print(__doc__)
    return 2


def restaged(port, password, change):
    """Stages the instrument's security text as change makes it and applies it."""
    instrument = logged_in(port, password)
    instrument.write_security(change(instrument.read_security()))
    instrument.apply_security()
    print("security applied")
    return 0


def awaited(check):
    deadline = time.monotonic() + AWAIT_SECONDS
    while not check():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def register_reads(instrument, reg, value):
    seen = [None]

    def check():
        seen[0] = holding(instrument, reg, 1)[0]
        return seen[0] == value

    reached = awaited(check)
    print(f"register {reg} reads {seen[0]}")
    return reached


def factory_session(instrument, steps):
    for word in (FACTORY_ARM, FACTORY_ENTRY):
        r = instrument.client.diag_query_data([word], slave=link.UNIT)
        if r.isError():
            raise RuntimeError(f"diagnostics word {word}: {r}")
    try:
        # the instrument block offers the factory parameters from its next cycle on
        if not awaited(lambda: instrument.call(104, FACTORY_COMMS_ENABLED, count=2)[0] == 1):
            raise RuntimeError("the factory sub-mode was not entered")
        for step in steps:
            if "=" in step:
                cisp, value = step.split("=", 1)
                instrument.call(107, head(cisp), image_words(value, "int"))
            elif "?" in step:
                reg, value = step.split("?", 1)
                if not register_reads(instrument, int(reg), int(value)):
                    return 1
            else:
                raise ValueError(f"step {step}: CISP=VALUE or REG?VALUE")
    finally:
        instrument.client.diag_query_data([FACTORY_LEAVE], slave=link.UNIT)
    return 0


def session(instrument, steps):
    for step in steps:
        if step.startswith("pause:"):
            time.sleep(float(step[len("pause:"):]))
        elif ":=" in step:
            reg, value = step.split(":=", 1)
            r = instrument.client.write_register(int(reg), int(value, 0), slave=link.UNIT)
            if r.isError():
                raise RuntimeError(f"register {reg}: {r}")
        elif "=" in step and ":" in step:
            cisp, value = step.split("=", 1)
            value, kind = value.rsplit(":", 1)
            instrument.call(107, head(cisp), image_words(value, kind))
        else:
            raise ValueError(f"step {step}: REG:=VALUE, CISP=VALUE:TYPE or pause:SECONDS")
    return 0


WATCH_PERIOD = 0.005


def watched(port, password, cisp, status_reg, pv_reg, steps):
    """Samples a point while the steps run: what a display polling it would have shown."""
    watcher = logged_in(port, password)
    stepper = logged_in(port, password)
    done = threading.Event()
    failure = []

    def run_steps():
        try:
            session(stepper, steps)
        except Exception as e:  # noqa: BLE001  (reported after the watch)
            failure.append(e)
        done.set()

    thread = threading.Thread(target=run_steps)
    thread.start()
    deadline = None
    while True:
        ended = done.is_set()
        value = shown(watcher.call(104, head(cisp), count=2), None)
        status = holding(watcher, status_reg, 1)[0]
        pv = shown(holding(watcher, IEEE_BASE + 2 * pv_reg, 2), "float")
        print(f"{value} {status} {pv}", flush=True)
        if ended:
            deadline = deadline or time.monotonic() + AWAIT_SECONDS
            if status == 0 or time.monotonic() > deadline:
                break
        time.sleep(WATCH_PERIOD)
    thread.join()
    if failure:
        raise failure[0]
    return 0


def alarm_summary(instrument):
    """The summary's flags and its list; an entry is offered only while it is occupied."""
    flags = " ".join(f"{name} {instrument.call(104, (SUMMARY, param), count=1)[0]}"
                     for name, param in SUMMARY_FLAGS.items())
    entries = []
    for k in range(SUMMARY_LIST_SHOWN):
        try:
            n = instrument.call(104, (SUMMARY, SUMMARY_LIST + k), count=1)[0]
        except RuntimeError:
            break
        if n == 0:
            break
        entries.append(str(n))
    return f"{flags} list {' '.join(entries)}".rstrip()


def with_web_permission(text, user):
    """The security text with the user's Web Server permission set."""
    edited = security.SecurityText(text)
    edited.set_permission(user, "WebServer", True)
    return str(edited)


def with_remote(text, user, password):
    """The security text with the user's remote password and Remote Connection Enable set."""
    edited = security.SecurityText(text)
    edited.set_field(user, "ER,", security.scramble(password, user))
    edited.set_permission(user, security.REMOTE_CONNECTION, True)
    return str(edited)


def with_user(text, user, name, password, permissions):
    """The security text with user USER (appended after the last when it is the next number) named
    NAME with PASSWORD, the Web Server permission and the named permissions alone."""
    edited = security.SecurityText(text)
    count = len(edited.sections())
    if user == count:
        edited.add_user(name, password)
    elif user > count:
        raise ValueError(f"user {user}: users are added in turn, the next is {count}")
    edited.set_field(user, "UN,", name)
    edited.set_field(user, "FN,", name)
    edited.set_field(user, "EP,", security.scramble(password, user))
    edited.set_field(user, "ER,", "")
    granted = {"WebServer"} | set(permissions)
    for permission in security.PERMISSIONS:
        edited.set_permission(user, permission, permission in granted)
    return str(edited)


def with_setting(text, setting, value):
    """The security text with the user management setting ENUM_SETTING at VALUE."""
    edited = security.SecurityText(text)
    edited.set_setting(setting, value)
    return str(edited)


def answer(args):
    global SOURCE
    SOURCE = DEFAULT_SOURCE
    if args[:1] == ["--from"] and len(args) >= 2:
        SOURCE, args = args[1], args[2:]
    if len(args) < 2:
        print(__doc__)
        return 2
    try:
        return run(args)
    except (RuntimeError, ValueError, OSError) as e:
        print(e)
        return 1


class CurrentStderr:
    """Whatever sys.stderr is at the time of writing."""

    def write(self, text):
        return sys.stderr.write(text)

    def flush(self):
        sys.stderr.flush()


def serve():
    """One process for many commands: Python and pymodbus start once, not at every ask."""
    sys.stdin.reconfigure(errors="surrogateescape")  # as the arguments of a run of its own are read
    for handler in logging.getLogger().handlers:  # pymodbus's warnings among what the command said
        if isinstance(handler, logging.StreamHandler):
            handler.setStream(CurrentStderr())
    for line in sys.stdin:
        said = io.StringIO()
        with contextlib.redirect_stdout(said), contextlib.redirect_stderr(said):
            try:
                code = answer(json.loads(line))
            except Exception:  # what would end a run of its own with a trace
                traceback.print_exc()
                code = 1
            finally:
                while OPENED:
                    OPENED.pop().client.close()
        out = said.getvalue().encode("utf-8", "surrogateescape")
        if out and not out.endswith(b"\n"):
            out += b"\n"  # the reader takes whole lines
        sys.stdout.buffer.write(b"reply %d %d\n" % (code, len(out)) + out)
        sys.stdout.buffer.flush()
    return 0


def main():
    if sys.argv[1:] == ["serve"]:
        return serve()
    return answer(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
