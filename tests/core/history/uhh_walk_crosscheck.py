#!/usr/bin/env python3
"""Whole group histories made by the Python writer (clock changes, a cut tail, a corrupt file, the
sequence wrap), walked by uhh_walk_tool: every forward line must equal the Python decoding of the
same files (clock time and every value, in file order), pseudo-time must rise, and a backward walk
must step over the same samples."""
import os
import random
import subprocess
import sys
import tempfile
import unittest

import uhh_decode as uhh

INSTRUMENT = 0x00C0DE
GROUP = 7
POINTS = [(False, False, 4, 0.0), (True, True, 8, 0.0), (False, False, 3, 50.0)]
TYPES = [0, 1, 2]
SPACING = 300
T0 = 8 * 1704067200
HOUR = 8 * 3600
TOOL = None


HEADERS = uhh.HeaderSet(points=POINTS, types=TYPES, group=GROUP)


def reference(w, g, last, time, interval, since):
    offset = len(w.out)
    uhh.write_reference(w, g, offset - last if last is not None else offset, time, interval, since)
    return offset


def history_file(rng, seq, start, segment, samples, terminated=True):
    w = uhh.Writer()
    g = uhh.Group()
    g.points = list(POINTS)
    g.reset()
    interval = 8
    uhh.write_file_start(w, start, interval, segment, seq)
    uhh.write_header_set(w, HEADERS)
    values = [(rng.uniform(-50, 50), 0, 4) for _ in g.refs()]
    for v, (p, _) in enumerate(g.refs()):
        g.values[v] = uhh.stored(POINTS[p], values[v][0])
    g.pstates = [4] * len(POINTS)
    last = reference(w, g, None, 0, interval, interval)
    t = -interval
    for i in range(samples):
        if i == 15 or i == 30:
            w.begin(272 if i == 15 else 273)
            w.ticks(3)
            w.end()
            interval += 3 if i == 15 else -3
        t += interval
        values = [(v + rng.uniform(-2, 2) if rng.random() < 0.6 else v, s, 4 | rng.randrange(2))
                  for v, s, _ in values]
        uhh.write_sample(w, g, values)
        if len(w.out) - last >= SPACING:
            last = reference(w, g, last, t, interval, 0)
    if terminated:
        offset = len(w.out)
        w.begin(257)
        w.flex(offset - last)
        w.ticks(start + t + 1)
        w.ticks(interval - 1)
        w.flex(0)
        w.byte(0)
        w.end()
    return bytes(w.out)


def python_samples(data):
    """(clock time, values) of every sample the Python decoder reads, up to where the data end."""
    r = uhh.Reader(data)
    g = uhh.Group()
    out = []
    start = None
    try:
        while True:
            rid = r.begin()
            if rid is None:
                break
            line = uhh.record(r, rid, g)
            r.end()
            if rid == 256:
                start = float(line.split('start=')[1].split()[0])
            if rid == 508:
                out.append(('%.17g' % (start + g.last), ['%.17g' % g.value(v) for v in range(len(g.refs()))]))
    except uhh.Stop:
        pass
    return out


def lay(folder, files):
    for seq, data in files:
        sub = '%06X30%02X%06X' % (INSTRUMENT, GROUP, seq & ~31)
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
        with open(os.path.join(folder, sub, 'Unit~20240101_%06X30%02X%06X.uhh' % (INSTRUMENT, GROUP, seq)), 'wb') as f:
            f.write(data)


def walk(folder, direction):
    out = subprocess.run([TOOL, folder, str(GROUP), direction], check=True, capture_output=True, text=True).stdout
    lines = out.splitlines()
    return [line.split() for line in lines[:-1]], ' '.join(lines[-1].split()[:2])


class WalkCrossCheck(unittest.TestCase):
    def check(self, files):
        expected = []
        for _, data in files:
            expected.extend(python_samples(data))
        with tempfile.TemporaryDirectory() as folder:
            lay(folder, files)
            forward, stop = walk(folder, 'forward')
            backward, back_stop = walk(folder, 'backward')
        self.assertEqual(stop, 'stop 18')
        self.assertEqual(back_stop, 'stop 17')
        self.assertEqual(len(forward), len(expected))
        for i, (line, (clock, values)) in enumerate(zip(forward, expected)):
            self.assertEqual(line[1], clock, 'clock time of sample %d' % i)
            self.assertEqual(line[2:], values, 'values of sample %d' % i)
            if i:
                self.assertGreater(float(line[0]), float(forward[i - 1][0]), 'pseudo-time rises at %d' % i)
        self.assertEqual(len(backward), len(forward))
        self.assertEqual([b[0] for b in reversed(backward)], [f[0] for f in forward],
                         'backward steps meet the same sample times')

    def test_clock_changes(self):
        rng = random.Random(1)
        self.check([(1, history_file(rng, 1, T0, 3, 60)),
                    (2, history_file(rng, 2, T0 + HOUR, 4, 60)),
                    (3, history_file(rng, 3, T0 + HOUR // 2, 5, 60))])

    def test_cut_tail(self):
        rng = random.Random(2)
        for cut in range(1, 60, 7):
            with self.subTest(cut=cut):
                last = history_file(rng, 11, T0 + 2000, 0, 80, terminated=False)
                self.check([(10, history_file(rng, 10, T0, 0, 50)), (11, last[:-cut])])

    def test_corrupt_file(self):
        rng = random.Random(3)
        self.check([(20, history_file(rng, 20, T0, 0, 40)),
                    (21, b'\xfe\x00UHX\x00' + bytes(40)),
                    (22, history_file(rng, 22, T0 + 1000, 0, 40))])

    def test_sequence_wrap(self):
        rng = random.Random(4)
        files = []
        for i, seq in enumerate((0xFFFFFE, 0xFFFFFF, 0, 1)):
            files.append((seq, history_file(rng, seq, T0 + 500 * i, 0, 30)))
        self.check(files)


if __name__ == '__main__':
    TOOL = sys.argv.pop(1)
    unittest.main()
