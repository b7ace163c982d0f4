"""Checks of the register map generator's placement rules."""

import glob
import os
import sys
import tomllib
import unittest

sys.path.insert(0, os.environ["BLOCKGEN_DIR"])

from blockgen import load_classes, order_classes  # noqa: E402
from blockgen_model import Shared  # noqa: E402
from blockgen_modbus import Table, class_runs, params_of, place_all  # noqa: E402
from blockgen_texts import BlockgenError  # noqa: E402

SOURCE = os.environ.get("QM_SOURCE_DIR", "")
SHARED = os.path.join(SOURCE, "core", "blocks", "model", "globals.blk.toml")
MAP = os.path.join(SOURCE, "core", "modbus", "slave", "modbus_map.toml")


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
            (59392, False, "region for a number"),
            (59903, False, "region for a number"),
            (59904, False, None),
            (60927, False, None),
            (60928, False, "region for a number"),
            (61440, False, "region for a number"),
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


# The layout masters rely on: register -> (class, I/O slot, instance, subclass, parameter symbol),
# first and last instances of every kind of row.
LAYOUT = [
    (107, "qv_instrument", 0, 0, 4, "Version Native"),
    (121, "qv_instrument", 0, 0, 4, "Company ID"),
    (122, "qv_instrument", 0, 0, 4, "Type Native"),
    (123, "qv_instrument", 0, 0, 1, "Time"),
    (124, "network", 0, 0, None, "Time Format"),
    (199, "qv_instrument", 0, 0, 4, "IM"),
    (256, "io_module", 0, 0, 1, "PV"),
    (511, "io_module", 15, 15, 1, "PV"),
    (512, "virtualchan", 0, 0, None, "PV"),
    (761, "virtualchan", 0, 249, None, "PV"),
    (768, "io_module", 0, 0, None, "SpanLowA"),
    (769, "io_module", 0, 0, None, "SpanHighA"),
    (1022, "io_module", 15, 7, None, "SpanLowA"),
    (1023, "io_module", 15, 7, None, "SpanHighA"),
    (1024, "virtualchan", 0, 0, None, "SpanLowA"),
    (1279, "virtualchan", 0, 127, None, "SpanHighA"),
    (1280, "virtualchan", 0, 0, None, "Modbus Input"),
    (1529, "virtualchan", 0, 249, None, "Modbus Input"),
    # channel block 2048 + 256s + 16c + k, slot 4 channel 6
    (2896, "io_module", 3, 5, 1, "Status"),
    (2897, "io_module", 3, 5, 3, "Alarm_Status"),
    (2898, "io_module", 3, 5, 4, "Alarm_Status"),
    (2901, "io_module", 3, 5, 3, "Acknowledge"),
    (2902, "io_module", 3, 5, 4, "Acknowledge"),
    (2905, "io_module", 3, 5, 1, "Resolution"),
    (6129, "io_module", 15, 15, 3, "Alarm_Status"),
    (6134, "io_module", 15, 15, 4, "Acknowledge"),
    # virtual channel block 6144 + 16v + k
    (6144, "virtualchan", 0, 0, None, "Status"),
    (6145, "virtualchan", 0, 0, 3, "Alarm_Status"),
    (6146, "virtualchan", 0, 0, 4, "Alarm_Status"),
    (6149, "virtualchan", 0, 0, 3, "Acknowledge"),
    (6150, "virtualchan", 0, 0, 4, "Acknowledge"),
    (6153, "virtualchan", 0, 0, None, "Resolution"),
    (10129, "virtualchan", 0, 249, 3, "Alarm_Status"),
    (10134, "virtualchan", 0, 249, 4, "Acknowledge"),
    (10144, "alm_summary", 0, 0, None, "Any Channel Alarm"),
    (10145, "alm_summary", 0, 0, None, "Any System Alarm"),
    (10146, "alm_summary", 0, 0, None, "Any Alarm"),
    (10147, "alm_summary", 0, 0, None, "Global Ack"),
    # group g + 1 from 10240 + 256g
    (10240, "qv_group", 0, 0, 2, "Point1"),
    (10479, "qv_group", 0, 0, 2, "Point240"),
    (10480, "qv_group", 0, 0, 3, "Active"),
    (10481, "qv_group", 0, 0, 3, "Acknowledge"),
    (17764, "qv_group", 0, 29, 2, "Point101"),
    (17905, "qv_group", 0, 29, 3, "Acknowledge"),
    (17920, "batch", 0, 0, None, "Active"),
    (17921, "batch", 0, 0, None, "Start"),
    (17922, "batch", 0, 0, None, "Stop"),
    (17923, "batch", 0, 0, None, "New"),
    (18387, "batch", 0, 29, None, "New"),
    (24576, "qv_instrument", 0, 0, 4, "Name"),
    (24607, "qv_instrument", 0, 0, 4, "Version"),
    (24614, "qv_instrument", 0, 0, 4, "Bootrom"),
    (24621, "qv_instrument", 0, 0, 1, "Date"),
    (24832, "io_module", 0, 0, 1, "Descriptor"),
    (24864, "io_module", 0, 0, 1, "Units"),
    (37072, "io_module", 15, 15, 1, "Descriptor"),
    (37104, "io_module", 15, 15, 1, "Units"),
    (37120, "virtualchan", 0, 0, None, "Descriptor"),
    (37152, "virtualchan", 0, 0, None, "Units"),
    (49072, "virtualchan", 0, 249, None, "Descriptor"),
    (49104, "virtualchan", 0, 249, None, "Units"),
    (49408, "qv_group", 0, 0, 1, "Descriptor"),
    (50336, "qv_group", 0, 29, 1, "Descriptor"),
    (50432, "qv_group", 0, 0, 4, "Note"),
    (53361, "qv_group", 0, 29, 4, "Note"),
    (58368, "batch", 0, 0, None, "Data_1"),
    (58377, "batch", 0, 0, None, "Data_10"),
    (58841, "batch", 0, 29, None, "Data_10"),
    (60512, "EthernetIP", 0, 0, 1, "Net Status Code"),
    (60514, "EthernetIP", 0, 0, 1, "IO Status Code"),
    (60548, "EthernetIP", 0, 0, 2, "input_1"),
    (60648, "EthernetIP", 0, 0, 3, "output_1"),
    (60748, "EthernetIP", 0, 0, 4, "Service Code"),
]


@unittest.skipUnless(SOURCE, "QM_SOURCE_DIR names the source tree")
class ProductionMap(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        files = glob.glob(os.path.join(SOURCE, "core", "**", "*.blk.toml"), recursive=True)
        files = [f for f in files if os.path.abspath(f) != os.path.abspath(SHARED)]
        classes = load_classes(files, None, Shared(SHARED))
        ordered, _, _ = order_classes(classes)
        for _, c in classes:
            c.build()
        with open(MAP, "rb") as f:
            cls.table = place_all(tomllib.load(f), ordered, MAP)
        cls.runs = class_runs(ordered)

    def cisp(self, key, slot, instance, sub, symbol):
        ext, c = self.runs[key][slot]
        found = [(s, k) for s, k, p in params_of(c) if p["symbol"] == symbol and sub in (None, s)]
        self.assertEqual(len(found), 1, f"{key} {symbol}")
        s, k = found[0]
        return (ext << 24) | (instance << 16) | (s << 8) | k

    def test_every_layout_row_holds_its_parameter(self):
        for register, key, slot, instance, sub, symbol in LAYOUT:
            with self.subTest(register=register, parameter=symbol):
                expected = self.cisp(key, slot, instance, sub, symbol)
                self.assertEqual(f"0x{self.table.by_register.get(register, 0):08X}", f"0x{expected:08X}")

    def test_ethernetip_parameters_are_two_registers_apart_in_the_view_region(self):
        ext = self.runs["EthernetIP"][0][0]
        registers = sorted(r for r, cisp in self.table.by_register.items() if cisp >> 24 == ext)
        self.assertEqual(registers, list(range(60512, registers[-1] + 1, 2)))
        self.assertLessEqual(registers[-1], 60926)


if __name__ == "__main__":
    unittest.main()
