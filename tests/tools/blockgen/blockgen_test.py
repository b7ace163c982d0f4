"""Checks of the block table generator: the real data files, and data-file errors it must refuse."""

import glob
import os
import struct
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.environ["BLOCKGEN_DIR"])

import blockgen  # noqa: E402
from blockgen_model import BlockClass, Shared  # noqa: E402
from blockgen_texts import BlockgenError, TextTable, normalise_text  # noqa: E402

SOURCE = os.environ["QM_SOURCE_DIR"]
SHARED = os.path.join(SOURCE, "core", "blocks", "model", "globals.blk.toml")


def class_files():
    files = glob.glob(os.path.join(SOURCE, "core", "**", "*.blk.toml"), recursive=True)
    return [f for f in files if os.path.abspath(f) != os.path.abspath(SHARED)]


class RealDataFiles(unittest.TestCase):
    def test_registry_generates(self):
        with tempfile.TemporaryDirectory() as out:
            self.assertEqual(blockgen.main(["--shared", SHARED, "--out", out] + class_files()), 0)
            with open(os.path.join(out, "src", "registry.cpp"), encoding="utf-8") as f:
                registry = f.read()
        self.assertIn("static_assert(1253 == INSTANCE_COUNT", registry)
        self.assertIn("static_assert(236552 == BLOCK_RAM_BYTES && 468832 == NV_MIRROR_BYTES)", registry)


class ClassFileCase(unittest.TestCase):
    """Builds one small class file."""

    HEADER = """
        [class]
        cl = 6
        prefix = "tiny"
        ext_id = 0xEE
        name = "Tiny"
        max_instances = 2
        ram_bytes = 8
        nv_bytes = 4
        nv_offset = 0
        subclass_count = 1
        """

    def build(self, body, header=None):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "tiny.blk.toml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(header or self.HEADER) + textwrap.dedent(body))
            c = BlockClass(path, Shared(SHARED))
            c.build()
            return c


class DataFileErrors(ClassFileCase):
    """One small class file per case; each must be refused with a message."""

    def param(self, lines):
        return "[[subclass]]\nindex = 0\n[[subclass.param]]\n" + textwrap.dedent(lines)

    def test_a_good_class_builds(self):
        c = self.build(self.param('name = "A"\ntype = "u8"\nvalue = "ram:7"\nlow = 0\nhigh = 9\n'))
        words = c.subclasses[0]["params"][0]["words"]
        self.assertEqual(words[1], 7)
        self.assertEqual(words[6] >> 12, 1)

    def test_refusals(self):
        cases = {
            "value beyond the RAM record": 'name = "A"\ntype = "i32"\nvalue = "ram:6"\nlow = 0\nhigh = 9\n',
            "value beyond the NV record": 'name = "A"\ntype = "u8"\nvalue = "nv:4"\nlow = 0\nhigh = 9\n',
            "limit missing": 'name = "A"\ntype = "u8"\nvalue = "ram:0"\nlow = 0\n',
            "limits without a Limits entry": 'name = "A"\ntype = "u8"\nvalue = "ram:0"\nlow = "limits"\nhigh = 1\n',
            "unknown enumeration": 'name = "A"\ntype = "u8"\nvalue = "ram:0"\nlow = 0\nhigh = 1\nenum = "nope"\n',
            "unknown type": 'name = "A"\ntype = "u64"\nvalue = "ram:0"\nlow = 0\nhigh = 1\n',
            "bad rule": 'name = "A"\ntype = "u8"\nvalue = "ram:0"\nlow = 0\nhigh = 1\nalter = "sometimes"\n',
            "limit outside the type": 'name = "A"\ntype = "u8"\nvalue = "ram:0"\nlow = 0\nhigh = 300\n',
            "unknown key": 'name = "A"\ntype = "u8"\nvalue = "ram:0"\nlow = 0\nhigh = 1\ncolour = 3\n',
            "unknown constant": 'name = "A"\ntype = "u8"\nvalue = "ram:0"\nlow = "rom:x"\nhigh = 1\n',
            "unknown global rule": 'name = "A"\ntype = "u8"\nvalue = "ram:0"\nlow = 0\nhigh = 1\navail = "G5"\n',
            "unknown global rule as a number": 'name = "A"\ntype = "u8"\nvalue = "ram:0"\nlow = 0\nhigh = 1\n'
                                               'alter = 0x8004\n',
        }
        for what, lines in cases.items():
            with self.subTest(what), self.assertRaises(BlockgenError):
                self.build(self.param(lines))

    def test_layout_refusals(self):
        cases = {
            "overlapping fields": '[[ram.field]]\nname = "a"\ntype = "u32"\n[[ram.field]]\nname = "b"\ntype = "u8"\noffset = 2\n',
            "field beyond the record": '[[nv.field]]\nname = "a"\ntype = "u32"\noffset = 2\n',
            "keyword as a field name": '[[ram.field]]\nname = "long"\ntype = "u8"\n',
            "subclass beyond the count": '[[subclass]]\nindex = 1\n',
        }
        for what, body in cases.items():
            with self.subTest(what), self.assertRaises(BlockgenError):
                self.build(body)

    def test_repeated_parameters(self):
        c = self.build(self.param('repeat = [2, 3]\nname = "P{n0}_{n1}"\ntype = "u8"\n'
                                  'value = "ram:{2 * i0 + i1}"\nlow = 0\nhigh = 1\n'))
        params = c.subclasses[0]["params"]
        self.assertEqual(len(params), 6)
        self.assertEqual([p["words"][1] for p in params], [0, 1, 2, 2, 3, 4])
        self.assertEqual(params[5]["symbol"], "P2_3")

    def test_repeated_numbers_are_numbers(self):
        c = self.build(self.param('repeat = [2, 3]\nname = "B{n0}_{n1}"\ntype = "bit"\nvalue = "ram:{i0}"\n'
                                  'bit = "{i1}"\nlow = "{i1}"\nhigh = 1\navail = "{36 + 8 * i0 + i1}"\n'
                                  'alter = "{0x8000 + i0}"\naccess = "{3 * i0}"\nno_clone = "{i0}"\n'))
        words = [p["words"] for p in c.subclasses[0]["params"]]
        self.assertEqual([w[4] for w in words], [36, 37, 38, 44, 45, 46])
        self.assertEqual([w[5] for w in words], [0x8000] * 3 + [0x8001] * 3)
        self.assertEqual([w[7] >> 13 for w in words], [0, 1, 2] * 2)
        self.assertEqual([(w[6] >> 6) & 3 for w in words], [0] * 3 + [3] * 3)
        self.assertEqual([w[8] for w in words], [0] * 3 + [0x100] * 3)
        self.assertEqual(len({w[2] for w in words}), 3)  # three different low-limit constants
        with self.assertRaises(BlockgenError):
            self.build(self.param('repeat = 2\nname = "R{n}"\ntype = "u8"\nvalue = "ram:{i}"\nlow = 0\nhigh = 1\n'
                                  'avail = "{n} apples"\n'))

    def test_known_global_rules_build(self):
        c = self.build(self.param('name = "A"\ntype = "u8"\nvalue = "ram:0"\nlow = 0\nhigh = 1\n'
                                  'avail = "G9"\nalter = "never"\n'))
        self.assertEqual(c.subclasses[0]["params"][0]["words"][4:6], [0x8009, 0x8000])

    def test_repeated_subclasses(self):
        header = self.HEADER.replace("subclass_count = 1", "subclass_count = 4")
        c = self.build('[[subclass]]\nindex = 1\nrepeat = 3\nname = "Wire {n}"\n'
                       'param = [{ name = "End", type = "u8", value = "ram:{2 * i + 1}", low = 0, high = "{i}" }]\n',
                       header)
        self.assertEqual([len(s["params"]) for s in c.subclasses], [0, 1, 1, 1])
        self.assertEqual([s["params"][0]["words"][1] for s in c.subclasses[1:]], [1, 3, 5])
        self.assertEqual(len({s["name"] for s in c.subclasses[1:]}), 3)
        refused = {
            "without an index": '[[subclass]]\nrepeat = 2\n',
            "beyond the count": '[[subclass]]\nindex = 2\nrepeat = 3\n',
            "overlapping a listed subclass": '[[subclass]]\nindex = 1\nrepeat = 2\n[[subclass]]\nindex = 2\n',
            "with repeated parameters": '[[subclass]]\nindex = 1\nrepeat = 2\n'
                                        'param = [{ repeat = 2, type = "u8", value = "ram:0", low = 0, high = 1 }]\n',
        }
        for what, body in refused.items():
            with self.subTest(what), self.assertRaises(BlockgenError):
                self.build(body, header)

    def test_each_class_of_a_run_formats_from_its_own_parameters(self):
        header = self.HEADER.replace('prefix = "tiny"', 'prefix = "tiny_{n}"\nrun = 3')
        c = self.build('[[format_group]]\nunits = 0xFFFFFF02\nresolution = "@0.1"\n' +
                       self.param('name = "A"\ntype = "f32"\nvalue = "ram:0"\nlow = 0\nhigh = 1\nformat_group = 0\n'),
                       header)
        self.assertEqual([c.format_groups_of(n) for n in range(3)],
                         [[(0xFFFFFF02, 0xEE000001)], [(0xFFFFFF02, 0xEF000001)], [(0xFFFFFF02, 0xF0000001)]])

    def test_registry_refuses_a_moved_nv_area(self):
        files = class_files()
        with tempfile.TemporaryDirectory() as d:
            src = [f for f in files if f.endswith("qv_web.blk.toml")][0]
            with open(src, encoding="utf-8") as f:
                text = f.read().replace("nv_offset = 468628", "nv_offset = 468600")
            moved = os.path.join(d, "qv_web.blk.toml")
            with open(moved, "w", encoding="utf-8") as f:
                f.write(text)
            others = [f for f in files if not f.endswith("qv_web.blk.toml")]
            self.assertEqual(blockgen.main(["--shared", SHARED, "--out", d] + others + [moved]), 1)
            self.assertEqual(blockgen.main(["--shared", SHARED, "--out", d] + others), 1)  # cl 48 missing


class PinnedIds(ClassFileCase):
    """Texts and enumerations that code asks for by a fixed id or index."""

    def shared(self, texts):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "globals.blk.toml")
            with open(path, "w", encoding="utf-8") as f:
                f.write("[shared]\nenum_count = 1\n[texts]\n" + textwrap.dedent(texts))
            return Shared(path)

    def test_class_texts_keep_their_ids_and_others_fill_the_gaps(self):
        c = self.build('[texts]\nfive = { id = 5, text = "Five" }\n'
                       'three = { id = 3, text = { en = "Three", de = "Drei" } }\n'
                       '[[enum]]\nname = "e"\nvalues = ["A", "Five", "B", "C", "D"]\n')
        self.assertEqual(c.pinned_texts, {"five": 5, "three": 3})
        self.assertEqual(c.texts.texts[5][0], "Five")
        self.assertEqual(c.texts.texts[3][2], "Drei")
        self.assertEqual([t for _, t in c.enums[0][1]], [2, 5, 4, 6, 7])  # equal texts share the pinned id

    def test_pinned_enumerations_keep_their_indexes(self):
        c = self.build('[[enum]]\nname = "a"\nvalues = ["A"]\n[[enum]]\nname = "b"\nindex = 3\nvalues = ["B"]\n'
                       '[[enum]]\nname = "c"\nvalues = ["C"]\n[[enum]]\nname = "d"\nindex = 1\nvalues = ["D"]\n')
        self.assertEqual([name for name, _ in c.enums], ["a", "d", "c", "b"])
        self.assertEqual(c.pinned_enums, {"b": 3, "d": 1})
        self.assertEqual(c.enum_names["c"], 2)

    def test_gaps_are_empty_enumerations_and_texts(self):
        c = self.build('[texts]\nx = { id = 4, text = "X" }\n[[enum]]\nname = "z"\nindex = 2\nvalues = ["Z"]\n')
        self.assertEqual(c.enums[:2], [(None, [])] * 2)
        raw = c.texts.to_bytes()
        self.assertEqual(len(c.texts.texts), 5)
        offset = struct.unpack(">I", raw[4 + 12 * 3:4 + 12 * 3 + 4])[0]
        self.assertEqual(raw[4 + offset:4 + offset + 2], b"\0\0")  # id 3: the empty text

    def test_shared_texts_pin_negative_ids(self):
        shared = self.shared('a = "A"\nhigh = { id = -47, text = "HHHH" }\nb = "B"\n')
        self.assertEqual(shared.text_id("high", "t"), -47)
        self.assertEqual(shared.pinned_texts, {"high": -47})
        self.assertEqual([shared.text_id(k, "t") for k in ("a", "b")], [-1, -2])
        self.assertEqual(len(shared.texts.texts), 47)

    def test_refusals(self):
        class_cases = {
            "one id pinned twice": '[texts]\na = { id = 4, text = "A" }\nb = { id = 4, text = "B" }\n',
            "the name's id": '[texts]\na = { id = 1, text = "A" }\n',
            "negative class id": '[texts]\na = { id = -3, text = "A" }\n',
            "id beyond 16 bits": '[texts]\na = { id = 40000, text = "A" }\n',
            "class text without id": '[texts]\na = "A"\n',
            "pinned text with more keys": '[texts]\na = { id = 4, text = "A", en = "B" }\n',
            "name that is no identifier": '[texts]\n"a b" = { id = 4, text = "A" }\n',
            "enumeration index twice": '[[enum]]\nname = "a"\nindex = 2\nvalues = ["A"]\n'
                                       '[[enum]]\nname = "b"\nindex = 2\nvalues = ["B"]\n',
            "enumeration index beyond 126": '[[enum]]\nname = "a"\nindex = 127\nvalues = ["A"]\n',
        }
        for what, body in class_cases.items():
            with self.subTest(what), self.assertRaises(BlockgenError):
                self.build(body)
        shared_cases = {
            "positive shared id": 'a = { id = 3, text = "A" }\n',
            "shared id pinned twice": 'a = { id = -3, text = "A" }\nb = { id = -3, text = "B" }\n',
        }
        for what, texts in shared_cases.items():
            with self.subTest(what), self.assertRaises(BlockgenError):
                self.shared(texts)

    def test_constants_in_the_generated_headers(self):
        with tempfile.TemporaryDirectory() as out:
            self.assertEqual(blockgen.main(["--shared", SHARED, "--out", out] + class_files()), 0)
            with open(os.path.join(out, "include", "blockgen", "globals.h"), encoding="utf-8") as f:
                shared = f.read()
            with open(os.path.join(out, "include", "blockgen", "velk_strings.h"), encoding="utf-8") as f:
                velk = f.read()
            with open(os.path.join(out, "include", "blockgen", "classes.h"), encoding="utf-8") as f:
                classes = f.read()
            with open(os.path.join(out, "src", "Wiring_tables.cpp"), encoding="utf-8") as f:
                wiring = f.read()
        # Typed class ids keep their numbers; descriptor rows carry the parameter's name.
        self.assertIn("enum class ClassId : u8 {", classes)
        self.assertIn("    Wiring = 0x09,\n", classes)
        self.assertIn("constexpr u8 CLASS_ID_Wiring = static_cast<u8>(ClassId::Wiring);", classes)
        self.assertIn("constexpr ParameterDescriptor S125_params[] = {", wiring)
        self.assertRegex(wiring, r"\{0x[0-9A-F]{4}(, 0x[0-9A-F]{4}){8}\},  // 1 Destination\n")
        self.assertIn("constexpr i16 too_high = -47;", shared)
        self.assertIn("constexpr i16 too_low = -48;", shared)
        self.assertIn("constexpr i8 status = -9;", shared)
        self.assertIn("constexpr i16 unconfigured = 56;", velk)
        self.assertIn("constexpr i8 system_messages = 11;", velk)


class TextTables(unittest.TestCase):
    def test_layout_and_fallback(self):
        table = TextTable()
        table.add(normalise_text("Hi", "t")[1])
        table.add(normalise_text({"en": "Yes", "de": "Ja", "fr": ""}, "t")[1])
        raw = table.to_bytes()
        self.assertEqual(struct.unpack(">HH", raw[:4]), (0x1F, 0))
        offset, *deltas = struct.unpack(">IHHHH", raw[4 + 12:4 + 24])

        def text_at(pos):
            end = pos
            while raw[end:end + 2] != b"\0\0":
                end += 2
            return raw[pos:end].decode("utf-16-be")

        self.assertEqual(text_at(4 + offset), "Yes")
        self.assertEqual(deltas[0], 0)  # French missing: English
        self.assertEqual(text_at(4 + offset + deltas[1]), "Ja")

    def test_equal_texts_share_an_id(self):
        table = TextTable()
        self.assertEqual(table.add(("A",) * 5), table.add(("A",) * 5))


if __name__ == "__main__":
    unittest.main()
