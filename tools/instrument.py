#!/usr/bin/python3
"""The instrument from a PC, over Modbus/TCP, as its PC configuration tool reaches it: passwords,
users and their permissions, parameters by the names of docs/parameters.md, and what a recording
group records. Each command logs in (--user, --password) on a connection of its own, prints one line
of what it did or of each value, and exits 0; a refusal exits 1 with the reason, a wrong argument 2."""

import argparse
import logging
import os
import sys
import tomllib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pymodbus.exceptions import ModbusException  # noqa: E402

from pctool import link, parameters, route, security  # noqa: E402

DEFAULT_PORT = 1502  # the port a new instrument started by a user other than root listens on
STANDARD_PORT = 502  # what a board.toml without a modbus line in [ports] leaves


def modbus_port(state):
    try:
        with open(os.path.join(state, "board.toml"), "rb") as f:
            board = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        raise ValueError(f"--state {state}: cannot read its board.toml: {e}") from None
    return board.get("ports", {}).get("modbus", STANDARD_PORT)


def connect(args):
    port = args.port if args.port is not None else modbus_port(args.state) if args.state else DEFAULT_PORT
    instrument = link.Instrument(args.host, port)
    route.address(instrument, args.unit)
    return instrument


def logged_in(args, password=None):
    password = login_password(args) if password is None else password
    return connect(args).logged_in(args.user, password)


def login_password(args):
    """The password the user gave; none at all is said as such, not left to be refused as wrong."""
    if not args.password:
        raise ValueError(f"no password for {args.user}: set QM_PASSWORD or give --password")
    return args.password


def in_mode_for(instrument, needed, work):
    """Runs work with the instrument in configuration mode when needed, then puts the mode back."""
    mode = instrument.mode()
    enter = needed and mode != link.MODE_CONFIGURATION
    if enter:
        instrument.set_mode(link.MODE_CONFIGURATION)
    try:
        return work()
    finally:
        if enter:
            restore_mode(instrument, mode)


def restore_mode(instrument, mode):
    """Puts the mode back through the unit the instrument answers to now (the one a change of its
    Unit ID Enable or Address left); should even that be refused, says how to leave configuration
    mode rather than leave it unsaid."""
    try:
        instrument.set_mode(mode)
    except RuntimeError as e:
        raise RuntimeError(f"the instrument stays in configuration mode ({e}); leave it with "
                           f"--unit ADDRESS set qv_instrument-info-im {mode}") from None


# Security: the staged table, applied as the PC tool applies it.


def changed_security(args, change):
    """Edits the security table with change (which answers (user, message)), stages and applies it
    (the instrument logs every connection out, whatever its mode), then logs in again and checks
    that the instrument took the user's section as written."""
    instrument = logged_in(args)
    try:
        text = security.SecurityText(instrument.read_security())
    except RuntimeError:
        raise RuntimeError(f"{args.user} may not edit the users: that takes EditAccessPermissions") from None
    me = text.user_number(args.user)
    user, message = change(text)
    instrument.write_security(str(text))
    instrument.apply_security()
    instrument.close()
    password = args.password
    if user == me and getattr(args, "new_password", None) is not None:
        password = args.new_password
    taken = security.SecurityText(logged_in(args, password).read_security())
    wanted = [line for line in section(text, user) if not line.startswith("PC,")]
    if [line for line in section(taken, user) if not line.startswith("PC,")] != wanted:
        raise RuntimeError("the instrument did not take the change (users 0 to 3 never hold WebServer, "
                           "user 3 always holds its administration permissions)")
    print(message)
    return 0


def section(text, user):
    try:
        return [text.lines[i] for i in text.span(user)]
    except ValueError:
        return []


def leave_lockdown(args):
    code, message = security.claim(connect(args), args.new_password)
    print(message, file=sys.stdout if code == 0 else sys.stderr)
    return code


def set_password(args):
    def change(text):
        user = text.user_number(args.name)
        text.set_password(user, args.new_password)
        return user, f"user {user} {args.name}: password set"

    return changed_security(args, change)


def add_user(args):
    def change(text):
        user = text.add_user(args.name, args.new_password)
        return user, f"user {user} {args.name} added ({', '.join(sorted(security.NEW_USER_PERMISSIONS))})"

    return changed_security(args, change)


def granted(args, held):
    if args.list:
        print("\n".join(security.GRANTABLE))
        return 0
    if args.name is None or not args.permissions:
        raise ValueError("name a user and at least one permission (--list prints them)")
    names = [security.grantable(p) for p in args.permissions]

    def change(text):
        user = text.user_number(args.name)
        for name in names:
            text.set_permission(user, name, held)
        return user, f"user {user} {args.name}: {' '.join(names)} {'granted' if held else 'revoked'}"

    return changed_security(args, change)


# Parameters by the reference's names.


def get(args):
    entries = parameters.load_entries()
    parameter = parameters.resolve(entries, args.parameter)
    instrument = logged_in(args)
    units = parameter.units(entries)
    value = parameters.read(instrument, parameter)
    print(parameters.shown(parameter.entry, value, parameters.read(instrument, units) if units else ""))
    return 0


def set_parameter(args):
    """Writes every NAME VALUE pair in one session: one stay in configuration mode for all that
    need it (the instrument records nothing while it is there), none when none does."""
    entries = parameters.load_entries()
    pairs = named_values(entries, [args.parameter, args.value] + args.more)
    instrument = logged_in(args)

    def show(written):
        for parameter, _ in written:
            print(f"{parameter.name} = {parameters.shown(parameter.entry, parameters.read(instrument, parameter))}")

    def work():
        for k, (parameter, value) in enumerate(pairs):
            try:
                parameters.write(instrument, parameter, value)
            except RuntimeError as e:
                # Those written before it stay written: the user is told which, and what it refused.
                show(pairs[:k])
                rest = "; the ones after it are not written either" if k + 1 < len(pairs) else ""
                raise RuntimeError(f"{parameter.name} not written: {e}{rest}") from None
        show(pairs)

    in_mode_for(instrument, any(p.needs_configuration() for p, _ in pairs), work)
    return 0


def named_values(entries, words):
    """The (parameter, value) pairs of NAME VALUE words, each checked before any is written."""
    if len(words) % 2 != 0:
        raise ValueError(f"{words[-1]}: a NAME without its VALUE")
    pairs = []
    for name, value in zip(words[::2], words[1::2]):
        parameter = parameters.resolve(entries, name)
        if not parameter.entry.writable:
            raise ValueError(f"{parameter.name} is read-only")
        parameters.encoded(parameter.entry, value)  # a wrong value is refused before any change
        pairs.append((parameter, value))
    return pairs


def record(args):
    entries = parameters.load_entries()
    module = entries["io_module-main-pv"]
    groups = entries["qv_group-recording-enable"].instances
    if not 1 <= args.group <= groups:
        raise ValueError(f"groups are 1 to {groups}")
    group = args.group - 1
    points = []
    for point in args.points:
        slot, _, channel = point.partition(".")
        if not (slot.isdigit() and channel.isdigit() and int(slot) < module.run and int(channel) < module.instances):
            raise ValueError(f"{point}: SLOT.CHANNEL with SLOT 0 to {module.run - 1} and CHANNEL 0 to "
                             f"{module.instances - 1}, as board.toml numbers them")
        points.append((int(slot) + 1) << 8 | (int(channel) + 1))  # the group's point word counts from 1
    first = parameters.resolve(entries, f"qv_group-recording-point1@{group}")
    slots = sum(1 for anchor in entries if anchor.startswith("qv_group-recording-point"))
    if len(points) > slots:
        raise ValueError(f"a group records at most {slots} points")
    interval = parameters.resolve(entries, f"qv_group-recording-intervala@{group}")
    enable = parameters.resolve(entries, f"qv_group-recording-enable@{group}")
    parameters.encoded(interval.entry, args.interval)
    instrument = logged_in(args)

    def work():
        words = [w for p in points + [0] * (slots - len(points)) for w in (p, 0)]  # the later slots emptied
        step = link.MAX_REGISTERS
        for k in range(0, len(words), step):
            instrument.call(107, link.head_of(first.cisp + k // 2), words[k : k + step])
        parameters.write(instrument, interval, args.interval)
        parameters.write(instrument, enable, "Yes")

    in_mode_for(instrument, True, work)
    print(f"group {args.group} records {', '.join(args.points)} every {args.interval}")
    return 0


def parser():
    top = argparse.ArgumentParser(description=__doc__)
    top.add_argument("--host", default="127.0.0.1", help="the instrument's address (default 127.0.0.1)")
    top.add_argument("--port", type=int, help="its Modbus/TCP port (default: the modbus line of --state's "
                     f"board.toml [ports], {STANDARD_PORT} without one; {DEFAULT_PORT} without --state)")
    top.add_argument("--state", metavar="DIR", help="the instrument's state directory, for its port")
    top.add_argument("--unit", type=int, choices=range(1, 256), metavar="UNIT",
                     help="the unit id it answers to (default: the one it answered to last, else 255; under its "
                     'Unit ID Enable "Instrument" its Address, which the tool remembers once it has set or been '
                     "given it; no other unit is asked)")
    top.add_argument("--user", default="Engineer", help="who logs in (default Engineer)")
    top.add_argument("--password", default=os.environ.get("QM_PASSWORD", ""),
                     help="that user's password (default: $QM_PASSWORD, else empty)")
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name, function, text):
        p = sub.add_parser(name, help=text, description=text)
        p.set_defaults(run=function)
        return p

    p = command("leave-lockdown", leave_lockdown,
                "gives a new instrument's Engineer a password (it logs in with the empty one), which ends "
                "its lockdown")
    p.add_argument("new_password", metavar="NEWPASSWORD", help="1 to 20 characters")
    p = command("set-password", set_password,
                "sets a user's password, for the web and Modbus and as its remote (FTP) password")
    p.add_argument("name", metavar="USER")
    p.add_argument("new_password", metavar="NEWPASSWORD", help="1 to 20 characters")
    p = command("add-user", add_user,
                "adds a user with that password (also its remote, FTP, password), holding "
                f"{', '.join(sorted(security.NEW_USER_PERMISSIONS))} alone")
    p.add_argument("name", metavar="USER", help="1 to 20 characters, a name no user has")
    p.add_argument("new_password", metavar="PASSWORD", help="1 to 20 characters")
    for name, held, verb in (("grant", True, "gives"), ("revoke", False, "takes")):
        p = command(name, lambda args, held=held: granted(args, held),
                    f"{verb} a user permissions, by the names the security text has (case-blind; "
                    f"{security.REMOTE_CONNECTION} is FTP access); applied as the PC tool applies a "
                    "security table: in any mode, which stays as it was; every connection is logged out")
        p.add_argument("--list", action="store_true", help="prints the permission names")
        p.add_argument("name", metavar="USER", nargs="?")
        p.add_argument("permissions", metavar="PERMISSION", nargs="*")
    p = command("get", get, "reads a parameter: its value, its enumeration text and its units (a password is "
                "never read back)")
    p.add_argument("parameter", metavar="NAME[@INSTANCE]",
                   help="an anchor of docs/parameters.md (qv_group-recording-intervala@0); instances count "
                   "from 0 (default 0); the I/O modules take SLOT.CHANNEL as board.toml numbers them "
                   "(io_module-main-pv@0.1)")
    p = command("set", set_parameter,
                "writes parameters, entering and leaving configuration mode itself, once, when one of them "
                "takes it (the instrument records nothing meanwhile); prints the value each then reads; a "
                "stored password (an archive server's) is written scrambled, as the instrument keeps it")
    p.add_argument("parameter", metavar="NAME[@INSTANCE]", help="as for get")
    p.add_argument("value", metavar="VALUE", help='a number, or an enumeration text such as "1 sec"')
    p.add_argument("more", metavar="NAME VALUE", nargs="*", help="more parameters, written in the same session")
    p = command("record", record,
                "points a recording group at module channels, sets its interval and turns its recording "
                "on (in configuration mode, then the mode it was in)")
    p.add_argument("group", metavar="GROUP", type=int, help="1 to 30, as the web shows it")
    p.add_argument("points", metavar="SLOT.CHANNEL", nargs="+", help="a module channel, as board.toml numbers it")
    p.add_argument("--interval", default="1 sec", help='an interval text, such as "1 sec" (the default) or "1 min"')
    return top


def main(argv):
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)  # its failures reach the user as ours
    top = parser()
    args = top.parse_args(argv)
    try:
        return args.run(args)
    except ValueError as e:
        top.exit(2, f"{top.prog}: {e}\n")
    except (RuntimeError, OSError, ModbusException) as e:
        top.exit(1, f"{top.prog}: {e}\n")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
