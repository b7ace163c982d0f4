#!/ usr / bin / env python3
"""History files from the independent Python writer (zones with and without daylight saving, min/max,
digital and float64 points, interval changes, messages, batches) converted by uhh_csv_tool and read
back with Python's csv module: every sample once and in order, at its local time (as text, and as
spreadsheet days), with the value the Python side wrote, to the point's decimals; every message once
with its text."""
import calendar
import csv
import os
import random
import subprocess
import sys
import tempfile
import unittest

import uhh_decode as uhh

TOOL = None
T0 = 8 * calendar.timegm((2026, 3, 31, 0, 0, 0))  # ticks of the file's start
#(descriptor, units, minmax, isdouble, n, offset, decimals, flag) : flag 1 is a digital point
POINTS = [('Flow', 'l/s', True, False, 4, 0.0, 2, 0), ('Level', 'm', False, True, 8, 0.0, 3, 0),
          ('Pump', '', False, False, 4, 0.0, 0, 1), ('Temp', 'degC', False, False, 3, 50.0, 1, 0)]
STATUS = {0: None, 2: '>Range', 3: '<Range'}


def layout():
    return [(p[2], p[3], p[4], p[5]) for p in POINTS]


def header(w, zone, offset_ms, rules, dst):
    uhh.write_file_start(w, T0, 8, 0, 1)
    uhh.write_header_set(w, uhh.HeaderSet(
        points=layout(), mac=b'\x00\x11\x22\xa1\xb2\xc3', name='Quill', descriptor='Boiler', zone=zone,
        zone_offset=offset_ms, dst_rules=rules, grid=(1 if dst else 0, 1, 5, 4, 0), chart=(0.0, 100.0, 0.0, 100.0),
        alarm_types=(), pvflags=[p[7] for p in POINTS], formats=[(0, p[6]) for p in POINTS],
        texts=[(p[0], p[1], 'On', 'Off') for p in POINTS]))


def reference(w, g, interval):
    uhh.write_reference(w, g, len(w.out), 0, interval, interval)


def message_body(text):
    return bytes(12) + b''.join(ord(c).to_bytes(2, 'big') for c in text) + b'\x00\x00'


def history_file(rng, zone, offset_ms, rules, dst, samples, batches):
    """The bytes and the expected rows: ('S', ticks, [cells]) or ('M', ticks, text), in file order."""
    w = uhh.Writer()
    g = uhh.Group()
    g.points = layout()
    g.reset()
    header(w, zone, offset_ms, rules, dst)
    g.pstates = [4] * len(POINTS)
    interval = 8
    reference(w, g, interval)
    rows = []
    t = -interval
    values = [(rng.uniform(-40, 40), 0, 4) for _ in g.refs()]
    for i in range(samples):
        if i in (40, 80):
            w.begin(272 if i == 40 else 273)
            w.ticks(4)
            w.end()
            interval += 4 if i == 40 else -4
        t += interval
        values = [(round(v + rng.uniform(-3, 3), 3) if rng.random() < 0.7 else v,
                   rng.choice([0, 0, 0, 0, 2, 3]), 4) for v, _, _ in values]
        uhh.write_sample(w, g, values)
        cells = []
        for v, (p, first) in enumerate(g.refs()):
            status = STATUS[g.statuses[v]]
            if status:
                cells.append(status)
            elif POINTS[p][7] == 1:
                cells.append('1' if g.value(v) != 0.0 else '0')
            else:
                cells.append((g.value(v), POINTS[p][6]))
#A min / max point shows its second value first.
        ordered, v = [], 0
        for p in POINTS:
            if p[2]:
                ordered += [cells[v + 1], cells[v]]
                v += 2
            else:
                ordered.append(cells[v])
                v += 1
        rows.append(('S', T0 + t, ordered))
        if rng.random() < 0.05:
            text = 'Alarm "%d" on' % i
            w.begin(280)
            w.ticks(t)
            w.flex(len(message_body(text)))
            w.raw(message_body(text))
            w.flex(0)
            w.flex(1)
            w.end()
            rows.append(('M', T0 + t, text))
        if batches and i in (30, 60):
            w.begin(282 if i == 30 else 283)
            w.ticks(t)
            w.text('Lot')
            if i == 30:
                w.flex(1)
                w.text('Batch')
                w.text('Lot 9')
            w.end()
    w.begin(257)
    w.flex(0)
    w.ticks(T0 + t + 1)
    w.ticks(interval - 1)
    w.flex(0)
    w.byte(0)
    w.end()
    return bytes(w.out), rows


def rule_moment(year, text, shift):
    """Local seconds of a rule 'month,occurrence,weekday,ms' in the year."""
    month, occ, weekday, ms = (int(x) for x in text.split(','))
    days = calendar.monthrange(year, month + 1)[1]
#calendar : Monday 0; the rule : Sunday 1.
    want = (weekday - 2) % 7
    matches = [d for d in range(1, days + 1) if calendar.weekday(year, month + 1, d) == want]
    day = matches[occ - 1] if occ > 0 else matches[occ]
    return calendar.timegm((year, month + 1, day, 0, 0, 0)) + (ms // 1000) % 86400 + shift


def local(utc_seconds, offset_ms, rules, dst):
    t = utc_seconds + offset_ms // 1000
    if not dst:
        return t
    year = time_tuple(t)[0]
    start, end = rule_moment(year, rules[0], 0), rule_moment(year, rules[1], -3600)
    on = start < t <= end if start < end else not end < t <= start
    return t + 3600 if on else t


def time_tuple(seconds):
    import time
    return time.gmtime(seconds)


def text_time(ticks, offset_ms, rules, dst):
    seconds = int(ticks // 8)
    tm = time_tuple(local(seconds, offset_ms, rules, dst))
    out = '%02d/%02d/%02d %02d:%02d:%02d' % (tm.tm_mday, tm.tm_mon, tm.tm_year % 100, tm.tm_hour, tm.tm_min,
                                            tm.tm_sec)
    ms = int((ticks - seconds * 8) * 1000 / 8)
    return out + ('.%03d' % ms).rstrip('0') if ms else out


def spreadsheet_time(ticks, offset_ms, rules, dst):
    """Days since 30 December 1899 of the local time, whole seconds, as "%f" prints them."""
    return '%f' % (local(int(ticks // 8), offset_ms, rules, dst) / 86400 + 25569)


def convert(data, spreadsheet=False):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, 'h.uhh')
        out = os.path.join(folder, 'csv')
        os.mkdir(out)
        with open(path, 'wb') as f:
            f.write(data)
        subprocess.run([TOOL, path, out] + (['spreadsheet'] if spreadsheet else []), check=True, capture_output=True)
        files = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name), newline='', encoding='latin-1') as f:
                files[name] = list(csv.reader(f))
        return files


def start_key(name):
    s = name.split('~S')[1][:17].split('-')
    d, m, y, hh, mm, ss = (int(x) for x in s)
    return (y, m, d, hh, mm, ss, name)


class CsvCrossCheck(unittest.TestCase):
    EU = ('2,-1,1,3600000', '9,-1,1,7200000')
    CASES = [
        ('no daylight saving', (2026, 3, 31, 0, 0, 0), 'GMT', 0, ('', ''), False, False),
        ('clocks go forward in the file', (2026, 3, 28, 23, 59, 0), 'CET', 3600000, EU, True, True),
        ('clocks go back in the file', (2026, 10, 24, 23, 59, 0), 'CET', 3600000, EU, True, False),
        ('southern summer', (2026, 1, 10, 12, 0, 0), 'AEST', 36000000, ('9,1,1,7200000', '3,1,1,10800000'), True,
         False),
    ]

    def test_every_sample_once_in_order_local_time_and_decimals(self):
        global T0
        rng = random.Random(46)
        for (what, start, zone, offset, rules, dst, batches), spreadsheet in [(c, s) for c in self.CASES
                                                                               for s in (False, True)]:
            with self.subTest(what, spreadsheet=spreadsheet):
                T0 = 8 * calendar.timegm(start)
                data, rows = history_file(rng, zone, offset, rules, dst, 120, batches)
                files = convert(data, spreadsheet)
                when = spreadsheet_time if spreadsheet else text_time
                self.assertEqual(len(files), 3 if batches else 1)
                got = []
                for name in sorted(files, key=start_key):
                    self.assertNotIn('~E-----------------', name)
                    lines = files[name]
                    self.assertEqual(lines[0][:3], ['Instrument', 'Name=', 'Quill'])
                    self.assertEqual(lines[1][2], '00:11:22:A1:B2:C3')
                    self.assertEqual(lines[1][11], zone)
                    first = next(i for i, r in enumerate(lines) if r and r[0] == 'Date/Time')
                    got += lines[first + 3:]
                self.assertEqual(len(got), len(rows))
                for (kind, ticks, expected), line in zip(rows, got):
                    self.assertEqual(line[0], when(ticks, offset, rules, dst))
                    if kind == 'M':
                        self.assertEqual(line[1:], [expected])
                        continue
                    self.assertEqual(line[1], '')
                    self.assertEqual(len(line) - 2, len(expected))
                    for cell, want in zip(line[2:], expected):
                        if isinstance(want, tuple):
                            value, decimals = want
                            self.assertEqual(len(cell.split('.')[1]) if '.' in cell else 0, decimals, cell)
                            self.assertAlmostEqual(float(cell), value, delta=0.5 * 10 ** -decimals + 1e-9)
                        else:
                            self.assertEqual(cell, want)


if __name__ == '__main__':
    TOOL = sys.argv.pop(1)
    unittest.main()
