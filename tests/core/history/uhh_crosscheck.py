"""Cross-check of our .uhh codec against the independent Python one in uhh_decode.py.

1. A file our encoder wrote is decoded by both sides; every record line must agree, and so must
   every cut, damaged copy of it.
2. Files the Python writer built (sample compression, every record type, escapes, damage) are
   decoded by our decoder; its lines must equal the Python decoder's, and the Python decoder must
   give back what the writer put in.
"""
import os
import random
import subprocess
import sys
import tempfile
import unittest

import uhh_decode as uhh

TOOL = None


def ours(files):
    """Our decoder's (lines, reason, valid end) for each byte string, in one run of the tool."""
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for i, data in enumerate(files):
            paths.append(os.path.join(d, '%d.uhh' % i))
            with open(paths[-1], 'wb') as f:
                f.write(bytes(data))
        out = subprocess.run([TOOL, 'decode'] + paths, check=True, capture_output=True, text=True).stdout
    results, lines = [], []
    for line in out.splitlines():
        if line.startswith('stop '):
            _, reason, valid = line.split()
            results.append((lines, reason, int(valid)))
            lines = []
        else:
            lines.append(line)
    return results


def compare(test, data, rng):
    copies = list(damaged_copies(data, rng))
    for (name, copy), result in zip(copies, ours([c for _, c in copies])):
        with test.subTest(name):
            test.assertEqual(result, theirs(copy))


def theirs(data):
    lines, reason, valid, _ = uhh.decode(bytes(data))
    return lines, reason, valid


def damaged_copies(data, rng):
    yield 'whole', data
    for _ in range(12):
        cut = rng.randrange(len(data))
        yield 'cut at %d' % cut, data[:cut]
    for _ in range(12):
        at = rng.randrange(len(data))
        copy = bytearray(data)
        copy[at] ^= 1 << rng.randrange(8)
        yield 'bit flip at %d' % at, copy
    for pair in (b'\xfe\xfe', b'\xfe\xff', b'\xff'):
        at = rng.randrange(len(data))
        yield 'insert %s at %d' % (pair.hex(), at), data[:at] + pair + data[at:]


class EncoderFileTest(unittest.TestCase):
    def test_python_reads_what_we_wrote(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'ours.uhh')
            subprocess.run([TOOL, 'write', path], check=True)
            with open(path, 'rb') as f:
                data = f.read()
        lines, reason, valid = theirs(data)
        self.assertEqual(reason, 'end')
        self.assertEqual(valid, len(data))
        kinds = {int(line.split()[1]) for line in lines}
        for rid in (256, 257, 258, 259, 260, 261, 263, 272, 273, 274, 275, 280, 281, 282, 283, 284, 285, 508):
            self.assertIn(rid, kinds)
        self.assertTrue(kinds & {277, 278, 279})
        compare(self, data, random.Random(26))


def python_file(rng):
    """A file from the Python writer; answers the bytes and the values of every sample written."""
    w = uhh.Writer()
    points = [(True, False, 4, 0.0), (False, True, 8, 0.0), (False, False, 2, -3.5), (False, True, 3, 12.0),
              (False, False, 3, 0.0)]
    g = uhh.Group()
    uhh.write_file_start(w, 1.6e10, 4, -5, 0x00FEFF)
    uhh.write_header_set(w, uhh.HeaderSet(
        points=points, types=[0, 1, 2, 3, 0], group=29, mac=b'\x02\xfe\xff\x00\x01\x02', name='Inst\u00fe',
        descriptor='G30', b=80, zone='+1:0', zone_offset=3600000, grid=(1, 2, 5, 4, 0), chart=(0.0, 254.0, 1.0, -1.0),
        scale=(0xFF, -1.0, 1.0, 0.0, 1.0, 1, 10), alarm_types=(3, 8), minor=(5, 5), pvflags=[1] * 5,
        formats=[(1, 2)] * 5, texts=[('Temp', '\u00b0C', 'On', 'Off')] * 5))
    g.points = list(points)
    g.reset()
    values = [(rng.uniform(-100, 100), 0, 4) for _ in g.refs()]
    for v, (p, first) in enumerate(g.refs()):
        g.values[v] = uhh.stored(points[p], values[v][0])
    g.statuses = [0] * len(values)
    g.pstates = [4] * len(points)
    uhh.write_reference(w, g, len(w.out), 0, 8, 4)
    written = []
    for i in range(400):
        if i % 37 == 5:
            w.begin(272)
            w.ticks(3)
            w.end()
        if i % 41 == 9:
            w.begin(273)
            w.ticks(2)
            w.end()
        new = []
        for v, (value, status, ps) in enumerate(values):
            if rng.random() < 0.4:
                value += rng.uniform(-5, 5)
            if rng.random() < 0.05:
                status = rng.randrange(256)
            if rng.random() < 0.05:
                ps = 4 | rng.randrange(4)
            new.append((value, status, ps))
        values = new
        uhh.write_sample(w, g, values)
        written.append([uhh.stored(points[p], values[v][0])[:points[p][2]].hex()
                        for v, (p, _) in enumerate(g.refs())])
        if i % 50 == 10:
            w.begin(280)
            w.ticks(i * 8)
            body = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200)))
            w.flex(len(body))
            w.raw(body)
            w.flex(0)
            w.flex(2)
            w.end()
        if i % 60 == 20:
            w.begin(275)
            w.ticks(i * 8)
            w.byte(0)
            w.crumbs([1, 3, 0, 1, 3, 1])
            w.end()
        if i % 70 == 30:
            w.begin(278)
            w.ticks(i * 8)
            w.flex(9)
            w.end()
        if i == 100:
            w.begin(282)
            w.ticks(800)
            w.text('B\u00ff')
            w.flex(2)
            for t in ('F1', 'F2', 'v1', ''):
                w.text(t)
            w.end()
            w.begin(283)
            w.ticks(808)
            w.text('')
            w.end()
            w.begin(281)
            w.end()
            w.begin(285)
            w.flex(300)
            w.ticks(808)
            w.end()
    w.begin(257)
    w.flex(1000)
    w.ticks(1.6e10 + 4000)
    w.ticks(1)
    w.flex(20)
    w.byte(3)
    w.end()
    return bytes(w.out), written


class PythonFileTest(unittest.TestCase):
    def test_we_read_what_python_wrote(self):
        rng = random.Random(260)
        data, written = python_file(rng)
        lines, reason, valid = theirs(data)
        self.assertEqual((reason, valid), ('end', len(data)))
        samples = [line for line in lines if line.split()[1] == '508']
        self.assertEqual([line.split(' values=')[1].split()[0].split(',') for line in samples], written)
        compare(self, data, rng)

    def test_spec_vectors(self):
        w = uhh.Writer()
        w.begin(281)
        w.end()
        self.assertEqual(bytes(w.out), b'\xfe\x19\x42')
        for value, wire in ((0, b'\x00'), (127, b'\x7f'), (128, b'\x80\x01'), (300, b'\xac\x02'),
                            (4294967295, b'\xfe\xfd' * 4 + b'\x0f')):
            w = uhh.Writer()
            w.flex(value)
            self.assertEqual(bytes(w.out), wire)
        self.assertEqual(ours([b'\xfe\x19\x42']), [(['0 281'], 'end', 3)])


if __name__ == '__main__':
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=1)
