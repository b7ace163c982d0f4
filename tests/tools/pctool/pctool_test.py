"""Checks of the PC tool's pieces that need no instrument: the security text it stages, the value
images of functions 104 and 107, the names it resolves, the port it takes from a state directory,
what it makes of the first answer on a connection and the units it asks."""

import contextlib
import io
import os
import re
import socket
import struct
import sys
import tempfile
import threading
import unittest
from unittest import mock

sys.path.insert(0, os.environ["QM_TOOLS_DIR"])

import instrument  # noqa: E402
from blockgen_reference import Entry  # noqa: E402  (on the path the tool's parameters module gives)
from pctool import link, parameters, route, scrambler, security, units  # noqa: E402

# A security text as the instrument writes it, users 0 to 4 (passwords empty).
PERMISSION_LINES = [security.permission_line(k, k == 2) for k in range(len(security.PERMISSIONS))]
TEXT = "\n".join(["SECURITY,2,1,7,1,0"] + [
    line for user, name in enumerate(["Logged Out", "Operator", "Supervisor", "Admin.local", "Engineer"])
    for line in [f"[1,{user}]", "EP,", "ER,", "UN," + name, "FN," + name, "DN,", "PC,0", "RC,0", "RU,"]
    + PERMISSION_LINES] + ["[2]", "ENUM_RecordLogins,0", "ENUM_PasswordRetries,5", ""])


class SecurityTextEdits(unittest.TestCase):
    def test_a_new_user_is_a_section_as_the_instrument_writes_one(self):
        text = security.SecurityText(TEXT)
        self.assertEqual(text.add_user("Alice", "alice123"), 5)
        lines = [text.lines[i] for i in text.span(5)]
        self.assertEqual(text.lines[text.sections()[5]], "[1,5]")
        self.assertEqual(lines[0], "EP," + security.scramble("alice123", 5))
        self.assertEqual(lines[1], "ER," + security.scramble("alice123", 5))
        self.assertEqual(lines[2:6], ["UN,Alice", "FN,Alice", "DN,", lines[5]])
        self.assertTrue(lines[5].startswith("PC,") and lines[5][3:].isdigit())
        self.assertEqual(lines[6:8], ["RC,0", "RU,"])
        self.assertEqual(lines[8:], PERMISSION_LINES, "enabled, Edit Own Password alone")
        self.assertEqual(lines[8 + 13], "AP,ENUM_AccountDisabled,1,EAP,ENUM_EditOutputChannelDefault,0")
        self.assertEqual(str(text).split("\n")[-3:], ["ENUM_RecordLogins,0", "ENUM_PasswordRetries,5", ""])

    def test_permissions_change_only_the_users_own_line(self):
        text = security.SecurityText(TEXT)
        for name in ("WebServer", "AlarmAcknowledge", security.REMOTE_CONNECTION):
            with self.subTest(name=name):
                text.set_permission(4, name, True)
                self.assertTrue(text.permission(4, name))
                self.assertFalse(text.permission(3, name))
                text.set_permission(4, name, False)
                self.assertFalse(text.permission(4, name))
        self.assertEqual(str(text), TEXT)

    def test_names_and_passwords_the_text_cannot_hold_are_refused(self):
        cases = [("", "pass1"), ("x" * 21, "pass1"), ("Two\nlines", "pass1"), (" Padded", "pass1"),
                 ("Engineer", "pass1"), ("Ω", "pass1"), ("Carol", ""), ("Carol", "p" * 21), ("Carol", "a\nb"),
                 ("Carol", "Ωmega")]
        for name, password in cases:
            with self.subTest(name=name, password=password):
                text = security.SecurityText(TEXT)
                with self.assertRaisesRegex(ValueError, "^(a user name|a password|there is a user)"):
                    text.add_user(name, password)
                self.assertEqual(str(text), TEXT)

    def test_the_table_holds_at_most_its_users(self):
        text = security.SecurityText(TEXT)
        for k in range(5, security.MAX_USERS):
            text.add_user(f"u{k}", "pass1")
        with self.assertRaisesRegex(ValueError, "at most 500 users"):
            text.add_user("one more", "pass1")

    def test_the_last_user_of_a_name_is_the_one(self):
        text = security.SecurityText(TEXT)
        text.set_field(1, "UN,", "Engineer")
        self.assertEqual(text.user_number("Engineer"), 4)
        with self.assertRaises(ValueError):
            text.user_number("engineer")  # names compare exactly

    def test_permission_names_are_taken_case_blind(self):
        self.assertEqual(security.grantable("webserver"), "WebServer")
        self.assertEqual(security.grantable("REMOTECONNECTION"), security.REMOTE_CONNECTION)
        with self.assertRaises(ValueError):
            security.grantable("Web")


def entry(type_, enums=(), high=None):
    return Entry("x", "X", 0, 1, 1, type_, enums, None, high, 3, True)


class Values(unittest.TestCase):
    def test_images_round_trip(self):
        cases = [  # type, text written, registers, value read back
            (0, "1", [1, 0], 1), (1, "255", [255, 0], 255), (2, "-2", [0xFFFE, 0], -2),
            (4, "12.5", list(struct.unpack(">2H", struct.pack(">f", 12.5))), 12.5),
            (5, "-0.25", list(struct.unpack(">2H", struct.pack(">f", -0.25))), -0.25),
            (6, "-70000", list(struct.unpack(">2H", struct.pack(">i", -70000))), -70000),
            (3, "90000", list(struct.unpack(">2H", struct.pack(">i", 90000))), 90000),
            (8, "0xE8000405", [0xE800, 0x0405], 0xE8000405),
        ]
        for type_, text, words, value in cases:
            with self.subTest(type=type_, text=text):
                e = entry(type_)
                self.assertEqual(parameters.encoded(e, text), words)
                self.assertEqual(parameters.decoded(e, words), value)

    def test_numbers_outside_the_type_are_refused(self):
        cases = [(0, "2"), (1, "256"), (1, "-1"), (2, "32768"), (6, "2147483648"), (8, "-1"), (4, "x"), (2, "1.5")]
        for type_, text in cases:
            with self.subTest(type=type_, text=text):
                with self.assertRaises(ValueError):
                    parameters.encoded(entry(type_), text)

    def test_a_bit_reads_as_one_whatever_its_mask(self):
        self.assertEqual(parameters.decoded(entry(0), [8, 0]), 1)

    def test_texts_and_enumerations(self):
        e = entry(7, high=6)
        self.assertEqual(parameters.encoded(e, "mV"), [ord("m"), ord("V"), 0])
        with self.assertRaises(ValueError):
            parameters.encoded(e, "abcdef")  # five characters and the end
        self.assertEqual(parameters.decoded(e, [ord("m"), ord("V"), 0, 65, 0, 0]), "mV")
        e = entry(1, ((0, "FalseBad "), (3, "TrueGood ")))
        self.assertEqual(parameters.encoded(e, "truegood"), [3, 0])
        self.assertEqual(parameters.encoded(e, "0"), [0, 0])
        with self.assertRaises(ValueError):
            parameters.encoded(e, "2")  # a number the enumeration does not have
        self.assertEqual(parameters.shown(e, 3), "3 (TrueGood )")
        e = entry(6, ((3, "1 sec"), (4, "2 secs")))  # an interval code is 32 bits wide
        self.assertEqual(parameters.encoded(e, "2 SECS"), [0, 4])
        self.assertEqual(parameters.decoded(e, [0, 4]), 4)


def unscrambled(text):
    """The clear text the instrument takes from a scrambled one: the salt, then two digits a character."""
    key, salt = scrambler.alphabet(), text[: scrambler.SALT]
    pairs = text[scrambler.SALT :]
    return "".join(chr(ord(salt[k % scrambler.SALT]) ^ (16 * key.index(pairs[2 * k]) + key.index(pairs[2 * k + 1])))
                   for k in range(len(pairs) // 2))


class Passwords(unittest.TestCase):
    def test_a_stored_password_is_written_scrambled_and_never_shown(self):
        stored = Entry("x", "X", 0, 1, 1, 7, (), None, 89, 1, True, True, True)
        for clear in ("Arch-pass1", "", "\xe9t\xe9" + "x" * 37):
            with self.subTest(clear=clear):
                words = parameters.encoded(stored, clear)
                self.assertEqual(words[-1], 0)
                text = "".join(map(chr, words[:-1]))
                self.assertEqual(len(text), scrambler.SALT + 2 * len(clear))
                self.assertEqual(unscrambled(text), clear)
        self.assertNotEqual(parameters.encoded(stored, "p"), parameters.encoded(stored, "p"))  # a new salt each time
        for refused in ("x" * 41, "\u0101"):  # 8 + 2 x 41 characters would not fit; one character of 16 bits
            with self.subTest(refused=refused), self.assertRaises(ValueError):
                parameters.encoded(stored, refused)
        self.assertEqual(parameters.read(None, parameters.Parameter(stored, 0, 0)), None)  # no request
        self.assertNotIn("Arch", parameters.shown(stored, "Arch-pass1"))

    def test_a_password_kept_in_ram_is_written_as_typed(self):
        ram = Entry("x", "X", 0, 1, 1, 7, (), None, 21, 3, True, True, False)
        self.assertEqual(parameters.encoded(ram, "pw"), [ord("p"), ord("w"), 0])
        self.assertNotIn("pw", parameters.shown(ram, "pw"))

    def test_the_writable_stored_passwords_are_the_archive_servers(self):
        entries = parameters.load_entries()
        found = sorted(a for a, e in entries.items() if parameters.scrambled(e) and e.writable)
        self.assertEqual(found, ["network-archiving-primary-password", "network-archiving-sec-password"])
        self.assertTrue(entries["network-archiving-primary-user"].writable)
        self.assertFalse(entries["network-archiving-primary-user"].password)


class Names(unittest.TestCase):
    def test_every_row_of_the_reference_is_a_name_with_its_address(self):
        with open(os.path.join(os.environ["QM_TOOLS_DIR"], "..", "docs", "parameters.md"), encoding="utf-8") as f:
            rows = dict(re.findall(r'^\| \d+ \| <a id="([^"]+)"></a>[^|]*\| (0x[0-9A-F]{8}) \|', f.read(), re.M))
        entries = parameters.load_entries()
        self.assertGreater(len(rows), 2000)
        self.assertEqual({anchor: f"0x{e.address:08X}" for anchor, e in entries.items()}, rows)


class Arguments(unittest.TestCase):
    """Refused before any connection: nothing listens on port 1."""

    def test_wrong_arguments_exit_2_with_the_reason(self):
        cases = [
            (["grant", "Bob"], "name a user and at least one permission"),
            (["grant", "Bob", "WebServer", "Teleport"], "no permission 'Teleport': one of AccountDisabled,"),
            (["get", "qv_group-recording-intervalx"], "did you mean qv_group-recording-intervalb"),
            (["get", "#qv_group-recording-intervala@30"], "instances 0 to 29"),
            (["get", "io_module-main-pv@16.0"], "CLASS.INSTANCE with CLASS 0 to 15 and instances 0 to 15"),
            (["get", "io_module-main-pv@0.16"], "CLASS.INSTANCE with CLASS 0 to 15 and instances 0 to 15"),
            (["get", "qv_group-recording-enable@0.1"], "instances 0 to 29"),
            (["get", "qv_group-recording-enable@one"], "the instance is a number"),
            (["set", "io_module-main-pv@0.0", "5"], "io_module-main-pv@0.0 is read-only"),
            (["set", "qv_group-recording-intervala", "3 secs"], 'takes one of "0.125 sec"'),
            (["set", "qv_group-trend-descriptor", "Boiler", "qv_group-recording-intervala", "3 secs"],
             'takes one of "0.125 sec"'),
            (["set", "qv_group-trend-descriptor", "Boiler", "qv_group-recording-intervala"],
             "qv_group-recording-intervala: a NAME without its VALUE"),
            (["record", "31", "0.0"], "groups are 1 to 30"),
            (["record", "0", "0.0"], "groups are 1 to 30"),
            (["record", "1", "16.0"], "SLOT.CHANNEL with SLOT 0 to 15 and CHANNEL 0 to 15"),
            (["record", "1", "0.16"], "SLOT.CHANNEL with SLOT 0 to 15 and CHANNEL 0 to 15"),
            (["record", "1", "0"], "SLOT.CHANNEL"),
            (["record", "1"] + ["0.0"] * 241, "a group records at most 240 points"),
            (["record", "1", "0.0", "--interval", "3 secs"], "takes one of"),
        ]
        for args, says in cases:
            with self.subTest(args=args[:4]):
                said = io.StringIO()
                with contextlib.redirect_stderr(said), self.assertRaises(SystemExit) as end:
                    instrument.main(["--port", "1"] + args)
                self.assertEqual(end.exception.code, 2)
                self.assertIn(says, said.getvalue())


    def test_no_password_is_said_as_missing(self):
        environment = {k: v for k, v in os.environ.items() if k != "QM_PASSWORD"}
        for args in (["get", "qv_group-recording-intervala"], ["set", "qv_group-trend-descriptor", "Boiler"],
                     ["add-user", "Bob", "bob12345"], ["--password", "", "grant", "Bob", "WebServer"]):
            with self.subTest(args=args), mock.patch.dict(os.environ, environment, clear=True):
                said = io.StringIO()
                with contextlib.redirect_stderr(said), self.assertRaises(SystemExit) as end:
                    instrument.main(["--port", "1"] + args)
                self.assertEqual(end.exception.code, 2)
                self.assertIn("no password for Engineer: set QM_PASSWORD or give --password", said.getvalue())


class Port(unittest.TestCase):
    def port(self, board):
        with tempfile.TemporaryDirectory() as state:
            with open(os.path.join(state, "board.toml"), "w") as f:
                f.write(board)
            return instrument.modbus_port(state)

    def test_the_state_directorys_board_gives_the_port(self):
        self.assertEqual(self.port("[ports]\nmodbus = 1602\nhttp = 8080\n"), 1602)
        self.assertEqual(self.port("[identity]\nmac = \"02:10:20:30:40:50\"\n"), 502)
        with self.assertRaises(ValueError):
            self.port("[ports\n")


class FirstAnswer(unittest.TestCase):
    """The connection's first request, answered by the far end of a socket pair as scripted."""

    def answer(self, reply, close=False):
        ours, theirs = socket.socketpair()
        tool = object.__new__(link.Instrument)
        tool.where = "127.0.0.1 port 1502"
        tool.client = mock.Mock(socket=ours)

        def far_end():
            theirs.recv(64)
            theirs.sendall(reply)
            if close:
                theirs.close()

        peer = threading.Thread(target=far_end)
        peer.start()
        try:
            with mock.patch.object(link, "FIRST_ANSWER_SECONDS", 0.5):
                return tool.first_answer(255, route.ADDRESS)
        finally:
            peer.join()
            ours.close()
            if not close:
                theirs.close()

    def test_answers_exceptions_and_silence(self):
        head = struct.pack(">HH", link.FIRST_ANSWER_ID, 0)
        self.assertEqual(self.answer(head + struct.pack(">HBBBH", 5, 255, 104, 2, 7)), (7, None))
        self.assertEqual(self.answer(head + struct.pack(">HBBB", 3, 255, 104 | 0x80, 4)), (None, 4))
        self.assertEqual(self.answer(b""), (None, None))

    def test_what_is_no_answer_of_the_instrument_is_said(self):
        head = struct.pack(">HH", link.FIRST_ANSWER_ID, 0)
        cases = [
            (b"User: ", False, "does not speak Modbus/TCP: it answered b'User: '"),
            (b"", True, "closed the connection without an answer: the instrument's four connection slots for "
             "masters are all taken"),
            (head + struct.pack(">HB", 3, 7), False, "does not speak Modbus/TCP"),  # another unit
            (head + struct.pack(">H", 255), False, "does not speak Modbus/TCP"),  # a length no frame has
            (head + struct.pack(">HBB", 5, 255, 104), True, "closed the connection in the middle of its answer"),
        ]
        for reply, close, said in cases:
            with self.subTest(reply=reply):
                with self.assertRaises(RuntimeError) as refused:
                    self.answer(reply, close)
                self.assertIn("127.0.0.1 port 1502 " + said, str(refused.exception))


class Route(unittest.TestCase):
    """The units the tool asks, the instrument's answers to each scripted."""

    def setUp(self):
        memory = tempfile.TemporaryDirectory()
        self.addCleanup(memory.cleanup)
        environment = mock.patch.dict(os.environ, {"XDG_STATE_HOME": memory.name})
        environment.start()
        self.addCleanup(environment.stop)

    def route(self, answers, unit=None):
        """answers: unit -> (word, code). The unit found (or the refusal's text) and the units asked."""
        tool = mock.Mock(host="127.0.0.1", port=1502)
        asked = []

        def first_answer(asking, cisp):
            self.assertEqual(cisp, route.ADDRESS)
            asked.append(asking)
            return answers.get(asking, (None, None))

        tool.first_answer = first_answer
        try:
            route.address(tool, unit)
        except RuntimeError as e:
            return str(e), asked
        return tool.unit, asked

    def test_only_the_unit_taken_for_the_instrument_is_asked(self):
        self.assertEqual(self.route({255: (1, None)}), (255, [255]))
        self.assertEqual(self.route({9: (None, 4)}, unit=9)[1], [9])
        self.assertEqual(self.route({255: (None, 3)}), (255, [255]), "a locked-down instrument refuses with 3")
        refused, asked = self.route({255: (None, 4)})
        self.assertEqual(asked, [255], "no unit but 255 without a memory")
        self.assertIn('under Unit ID Enable "Instrument" it answers only as its Address, which give with --unit',
                      refused)
        # The tool's own change leaves the Address: the next commands ask it alone.
        route.readdress(mock.Mock(host="127.0.0.1", port=1502), 7)
        self.assertEqual(self.route({7: (7, None)}), (7, [7]))
        self.assertEqual(units.recalled("127.0.0.1", 1503), None, "another instrument")

    def test_a_unit_remembered_that_no_longer_answers_as_the_instrument_gives_way_to_255(self):
        for answer in ((None, 4), (None, None), (1, None)):  # the serial port, silence, a serial slave's Address
            with self.subTest(answer=answer):
                units.remember("127.0.0.1", 1502, 7)
                self.assertEqual(self.route({7: answer, 255: (1, None)}), (255, [7, 255]))
                self.assertEqual(units.recalled("127.0.0.1", 1502), 255)

    def test_the_memory_keeps_the_instruments_reached_last(self):
        for port in range(units.MOST + 1):
            units.remember("127.0.0.1", port, 5)
        self.assertIsNone(units.recalled("127.0.0.1", 0))
        self.assertEqual(units.recalled("127.0.0.1", units.MOST), 5)
        with open(units.path(), "w") as f:
            f.write("[no table")
        self.assertIsNone(units.recalled("127.0.0.1", units.MOST))


if __name__ == "__main__":
    unittest.main()
