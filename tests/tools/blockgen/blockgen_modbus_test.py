"""Checks of the register map generator's placement rules."""

import os
import sys
import unittest

sys.path.insert(0, os.environ["BLOCKGEN_DIR"])

from blockgen_modbus import Table  # noqa: E402
from blockgen_texts import BlockgenError  # noqa: E402


class Placement(unittest.TestCase):
    def test_registers_refused_by_region(self):
        cases = [
            # (register, is a text, part of the refusal or None when placed)
            (0, False, "outside 1..65519"),
            (65520, False, "outside 1..65519"),
            (1, False, None),
            (24543, False, None),
            (24544, False, "MAC provisioning"),
            (24559, False, "MAC provisioning"),
            (24560, False, None),
            (24576, False, "region for a number"),
            (24576, True, None),
            (59391, True, None),
            (59392, True, "region for a text"),
            (4096, True, "region for a text"),
        ]
        for register, is_text, refusal in cases:
            with self.subTest(register=register, is_text=is_text):
                table = Table()
                if refusal is None:
                    table.add(register, 0x01000000, is_text, "map")
                    self.assertEqual(table.by_register, {register: 0x01000000})
                else:
                    with self.assertRaisesRegex(BlockgenError, refusal):
                        table.add(register, 0x01000000, is_text, "map")

    def test_a_register_holds_one_parameter(self):
        table = Table()
        table.add(4200, 0x01000000, False, "map")
        with self.assertRaisesRegex(BlockgenError, "already holds 0x01000000"):
            table.add(4200, 0x01000001, False, "map")


if __name__ == "__main__":
    unittest.main()
