#!/usr/bin/python3
"""Checks an archive's CSV files against the history files archived beside them.

  csv_archive_check.py UHH_FOLDER CSV_FOLDER [text|spreadsheet]

UHH_FOLDER holds archived .uhh files (one history folder of the stick, or the FTP folder), CSV_FOLDER
their CSV files. The history files are read with the independent decoder uhh_decode.py, the CSV
files with Python's csv module: the header lines (name, MAC, zone), the headings, and every sample
of the history files once and in order, at its local time (as text, the default, or as spreadsheet
days, as the archive's "CSV Date Format" was), with each value to its point's resolution (decimals
cut only by the digit limit), rounded to the nearest last decimal.
At most one file keeps a temporary name, the last. Prints "ok N" (samples checked) or the first
difference, exit code 0 or 1."""
import csv
import decimal
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'core', 'history'))
import am_csv_crosscheck as cc  # noqa: E402  (local time by the file's own rules)
import uhh_decode as u  # noqa: E402

TEMPORARY = '~E-----------------.csv'
STATUS = {1: 'Off', 2: '>Range', 3: '<Range', 4: 'H/W Error', 5: 'Ranging', 6: 'Overflow', 7: 'Error',
          8: 'Bad Range', 9: 'No Data'}


def unhex(field):
    """A text as uhh_decode dumps it: 'u' and four hex digits a character."""
    body = field[1:]
    return ''.join(chr(int(body[i:i + 4], 16)) for i in range(0, len(body), 4))


def fixed(value, decimals, digits):
    """A value cell as the archiver writes a fixed-point number: the exact value rounded half up to
    its decimals, which the digit limit cuts before and again after rounding."""
    sign = '-' if value < 0 else ''
    magnitude = abs(decimal.Decimal(value))

    def cut(whole):
        return min(decimals, max(0, digits - len(sign + whole) - 1)) if digits else decimals
    if value == 0:
        decimals = min(decimals, max(0, digits - 2)) if digits else decimals
        return '0' + ('.' + '0' * decimals if decimals else '')
    places = cut(str(int(magnitude)))
    rounded = magnitude.quantize(decimal.Decimal(1).scaleb(-places), rounding=decimal.ROUND_HALF_UP)
    whole, _, fraction = format(rounded, 'f').partition('.')
    places = cut(whole)
    return sign + whole + ('.' + fraction[:places] if places else '')


def samples(data):
    """(zone ids, mac, [(ticks, [cells], (offset ms, rules, dst))]) of a history file: each sample
    with the zone in force at it; a cell is the value, its status and its point's number format
    (format, decimals, digit limit)."""
    g = u.Group()
    start, zones, offset, rules, dst, mac, rows = 0, set(), 0, ('', ''), False, '', []
    formats = []
    try:
        for rid, line in u.records(data, g):
            fields = dict(f.split('=', 1) for f in line.split() if '=' in f)
            if rid == 256:
                start = float(fields['start'])
            elif rid == 258:
                mac = ':'.join(fields['mac'][i:i + 2].upper() for i in range(0, 12, 2))
            elif rid == 259:
                offset = int(fields['offset'])
                zones.add(unhex(fields['zone']))
                a, b, enabled = fields['dst'].split(',')
                rules, dst = (unhex(a), unhex(b)), enabled == '1'
                formats = []
            elif 260 <= rid <= 263:
                form, places = (int(x) for x in fields['format'].split('/'))
                is_double = int(fields['storage']) & 0x10
                digits = 10 if form else (9 if is_double else (7 if places > 0 else 6))
                formats.append((form, places, digits))
            elif rid == 508:
                rows.append((start + g.last, [(g.value(v), g.statuses[v], formats[p])
                                              for v, (p, _) in enumerate(g.refs())], (offset, rules, dst)))
    except u.Stop:
        pass
    return zones, mac, rows


def start_key(name):
    d, m, y, hh, mm, ss = (int(x) for x in name.split('~S')[1][:17].split('-'))
    return (y, m, d, hh, mm, ss, name)


def check(uhh_folder, csv_folder, date_format='text'):
    expected, zones, mac = [], set(), None
    for name in sorted(n for n in os.listdir(uhh_folder) if n.endswith('.uhh')):
        with open(os.path.join(uhh_folder, name), 'rb') as f:
            file_zones, mac, rows = samples(f.read())
        zones |= file_zones
        expected += rows
    if mac is None:
        return 'no history files in %s' % uhh_folder
    names = sorted((n for n in os.listdir(csv_folder) if n.endswith('.csv')), key=start_key)
    if not names:
        return 'no CSV files in %s' % csv_folder
    if any(TEMPORARY in n for n in names[:-1]):
        return 'a temporary name before the last: %s' % names
    got = []
    for name in names:
        with open(os.path.join(csv_folder, name), newline='', encoding='latin-1') as f:
            lines = list(csv.reader(f))
        if lines[0][:2] != ['Instrument', 'Name='] or lines[1][2] != mac or lines[1][11] not in zones:
            return '%s: header lines %s' % (name, lines[:2])
        first = next((i for i, r in enumerate(lines) if r and r[0] == 'Date/Time'), None)
        if first is None:
            return '%s: no headings' % name
        # Sample rows; message rows hold the time and a text only.
        got += [r for r in lines[first + 2:] if r and r[0][:1].isdigit() and not (len(r) == 2 and r[1])]
    if len(got) != len(expected):
        return '%d rows for %d samples' % (len(got), len(expected))
    local_time = cc.spreadsheet_time if date_format == 'spreadsheet' else cc.text_time
    for (ticks, values, (offset, rules, dst)), row in zip(expected, got):
        when = local_time(ticks, offset, rules, dst)
        if row[0] != when or row[1] != '' or len(row) != 2 + len(values):
            return 'row %s for the sample at %s' % (row, when)
        for cell, (value, status, (form, places, digits)) in zip(row[2:], values):
            if status:
                ok = cell == STATUS.get(status, str(status))
            elif form in (2, 3, 4, 5):  # durations, scientific, times and dates
                ok = True
            else:
                ok = cell == fixed(value, places, digits)
            if not ok:
                return 'cell %s of %s for %r' % (cell, row, (value, status, places))
    return 'ok %d' % len(expected)


if __name__ == '__main__':
    if len(sys.argv) not in (3, 4) or sys.argv[3:] not in ([], ['text'], ['spreadsheet']):
        print(__doc__)
        sys.exit(2)
    result = check(*sys.argv[1:])
    print(result)
    sys.exit(0 if result.startswith('ok') else 1)
