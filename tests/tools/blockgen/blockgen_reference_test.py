"""Checks of the parameter reference: rows read from the real tables, anchors, write rules and the
out-of-date check."""

import contextlib
import glob
import io
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ["BLOCKGEN_DIR"])

from blockgen import compare_reference, load_classes, order_classes, reference  # noqa: E402
from blockgen_model import Shared  # noqa: E402
from blockgen_reference import writing  # noqa: E402

SOURCE = os.environ["QM_SOURCE_DIR"]


def build_document():
    shared_path = os.path.join(SOURCE, "core/blocks/model/globals.blk.toml")
    files = [f for f in glob.glob(os.path.join(SOURCE, "core/**/*.blk.toml"), recursive=True) if f != shared_path]
    shared = Shared(shared_path)
    classes = load_classes(files, None, shared)
    ordered, _, _ = order_classes(classes)
    for _, c in classes:
        c.build()
    return reference(ordered, shared, os.path.join(SOURCE, "core/modbus/slave/modbus_map.toml"))


class Document(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = build_document()

    def row(self, anchor):
        lines = [line for line in self.text.splitlines() if f'<a id="{anchor}"></a>' in line]
        self.assertEqual(len(lines), 1, anchor)
        return [c.strip() for c in lines[0].strip("|").split(" | ")]

    def test_rows_give_address_register_type_and_writer(self):
        cases = [
            # anchor, (address, Modbus, type, range, writing)
            ("qv_instrument-security-user-id",
             ("0xE8000303", "24640", "string", "21 characters",
              "any mode; class rule 588; shown by class rule 588; no wire")),
            ("io_module-main-pv", ("0x8E000105", "256 + 16m + i", "f32 + status", None, "read-only")),
            ("io_module-trend-spanlowa", ("0x8E000203", "768 + 16m + 2i (i < 8)", "f32", None, None)),
            ("qv_group-recording-intervala", ("0xE7000205", "-", "i32", "0 .. 15", None)),
        ]
        for anchor, expected in cases:
            with self.subTest(anchor=anchor):
                row = self.row(anchor)
                got = (row[2], row[3], row[4], row[6], row[8])
                for want, have in zip(expected, got):
                    if want is not None:
                        self.assertEqual(have, want)

    def test_enumeration_texts_and_defaults_come_from_the_tables(self):
        row = self.row("qv_group-recording-intervala")
        self.assertTrue(row[5].startswith("0 0.125 sec, 1 0.25 sec"), row[5])
        self.assertRegex(self.text, r"\| 0 \(No\) \|")

    def test_every_anchor_is_unique_and_repeated_names_take_their_number(self):
        anchors = re.findall(r'<a id="([^"]+)"></a>', self.text)
        self.assertEqual(len(anchors), len(set(anchors)))
        self.assertIn("qv_instrument-security-reserved", anchors)
        self.assertIn("qv_instrument-security-reserved-2", anchors)
        for link in re.findall(r"\]\(#([^)]+)\)", self.text):
            self.assertIn(link, anchors)


class Writers(unittest.TestCase):
    def test_rules_and_access_in_words(self):
        def words(avail, alter, w6):
            return [0, 0, 0, 0, avail, alter, w6, 0, 0]

        cases = [
            (0x8000, 0x8001, 0xC0, "hidden"),
            (0x8001, 0x8000, 0xC0, "read-only"),
            (0x8001, 0x8003, 0xC0, "read-only"),
            (0x8001, 0x8001, 0x00, "configuration mode only; Full Configuration over a connection"),
            (0x8001, 0x8001, 0x40, "configuration mode; Full Configuration over a connection"),
            (0x8001, 0x8007, 0xC0, "any mode; a logged-in user over a connection"),
            (0x8001, 0x8009, 0xC0, "any mode; communications writes only; Full Configuration over a connection"),
            (5, 246, 0x60, "configuration mode; class rule 246; shown by class rule 5; no wire"),
        ]
        for avail, alter, w6, expected in cases:
            with self.subTest(avail=avail, alter=alter, w6=w6):
                self.assertEqual(writing(words(avail, alter, w6)), expected)


class OutOfDate(unittest.TestCase):
    def test_a_differing_or_missing_committed_file_names_the_command(self):
        with tempfile.TemporaryDirectory() as d:
            committed = os.path.join(d, "parameters.md")
            with open(committed, "w", encoding="utf-8") as f:
                f.write("# Parameter reference\n")
            self.assertEqual(compare_reference(committed, "# Parameter reference\n"), 0)
            for path in (committed, os.path.join(d, "missing.md")):
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    self.assertEqual(compare_reference(path, "# Parameter reference\nmore\n"), 1)
                self.assertIn(f"{path} is out of date: run cmake --build", err.getvalue())


if __name__ == "__main__":
    unittest.main()
