"""An independent reader and writer of .uhh history files (Python standard library only).

decode(data) walks the records of a file and answers one dump line per record (the format that
uhh_crosscheck_tool prints), the reason the valid data ended and the offset after the last complete
record. Writer builds files record by record, with its own sample compression.
"""
import dataclasses
import struct

IDS = set(range(256, 264)) | set(range(272, 286)) | {508}


class Stop(Exception):
    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


def num(v):
    return '%.17g' % v


def text(units):
    return 'u' + ''.join('%04x' % u for u in units)


def lst(values):
    return ','.join(str(v) for v in values) if values else '-'


def hexs(b):
    return bytes(b).hex() if len(b) else '-'


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.sum = 0

    def begin(self):
        self.sum = 0
        if self.pos >= len(self.data):
            return None
        b = self.data[self.pos]
        if b == 0xFF:
            self.pos += 1
            self.sum = b
            return 508
        if b != 0xFE:
            raise Stop('bad-record')
        if self.pos + 1 >= len(self.data):
            raise Stop('truncated')
        n = self.data[self.pos + 1]
        if n >= 0xFE:
            raise Stop('bad-escape')
        if n >= 0xFC or 256 + n not in IDS:
            raise Stop('bad-record')
        self.pos += 2
        self.sum = b + n
        return 256 + n

    def byte(self):
        if self.pos >= len(self.data):
            raise Stop('truncated')
        b = self.data[self.pos]
        if b < 0xFE:
            self.pos += 1
            self.sum += b
            return b
        if b == 0xFF:
            raise Stop('bad-record')
        if self.pos + 1 >= len(self.data):
            raise Stop('truncated')
        n = self.data[self.pos + 1]
        if n >= 0xFE:
            raise Stop('bad-escape')
        if n < 0xFC:
            raise Stop('bad-record')
        self.pos += 2
        self.sum += b + n
        return n + 2

    def raw(self, n):
        return bytes(self.byte() for _ in range(n))

    def end(self):
        expected = (43 + self.sum) % 256
        if self.byte() != expected:
            raise Stop('bad-checksum')

    def u16(self):
        return struct.unpack('>H', self.raw(2))[0]

    def s32(self):
        return struct.unpack('>i', self.raw(4))[0]

    def f32(self):
        return struct.unpack('>f', self.raw(4))[0]

    def f64(self):
        return struct.unpack('>d', self.raw(8))[0]

    def groups(self, limit):
        value = 0
        for i in range(limit):
            b = self.byte()
            value |= (b & 0x7F) << (7 * i)
            if not b & 0x80:
                return value
        raise Stop('bad-record')

    def flex(self):
        v = self.groups(5)
        if v > 0xFFFFFFFF:
            raise Stop('bad-record')
        return v

    def ticks(self):
        return float(self.groups(8))

    def text(self):
        units = []
        while True:
            u = self.u16()
            if u == 0:
                return units
            if len(units) >= 0xFFFF:
                raise Stop('bad-record')
            units.append(u)


class Group:
    """Layout and last recorded state of the group a file belongs to."""

    def __init__(self):
        self.points = []  # (minmax, isdouble, n, offset)
        self.due = 0
        self.headers = []
        self.reset()
        self.last = 0.0
        self.interval = 1.0

    def refs(self):
        out = []
        for p, (minmax, _, _, _) in enumerate(self.points):
            out.append((p, True))
            if minmax:
                out.append((p, False))
        return out

    def reset(self):
        refs = self.refs()
        self.values = [bytearray(8) for _ in refs]
        self.statuses = [0] * len(refs)
        self.pstates = [0] * len(self.points)
        self.alarms = [0] * (2 * len(self.points))

    def images(self):
        out = [hexs(self.values[v][:self.points[p][2]]) for v, (p, _) in enumerate(self.refs())]
        return ','.join(out) if out else '-'

    def state(self):
        return ' values=%s statuses=%s points=%s alarms=%s' % (
            self.images(), lst(self.statuses), lst(self.pstates), lst(self.alarms))

    def value(self, v):
        p = self.points[self.refs()[v][0]]
        if p[1]:
            return struct.unpack('>d', bytes(self.values[v]))[0] - p[3]
        return struct.unpack('>f', bytes(self.values[v][:4]))[0] - p[3]


def nibbles(r, count):
    out = []
    for i in range(0, count, 2):
        b = r.byte()
        out.append(b & 15)
        if i + 1 < count:
            out.append(b >> 4)
    return out


def crumbs(r, count):
    out = []
    for i in range(0, count, 4):
        b = r.byte()
        out.extend((b >> (2 * j)) & 3 for j in range(min(4, count - i)))
    return out


def scale(r):
    vals = [r.byte(), r.f64(), r.f64(), r.f32(), r.f32(), r.byte(), r.byte()]
    return '%d/%s/%s/%s/%s/%d/%d' % (vals[0], num(vals[1]), num(vals[2]), num(vals[3]), num(vals[4]), vals[5], vals[6])


def batch_fields(r):
    f = r.flex()
    if f > 255:
        raise Stop('bad-record')
    names = [text(r.text()) for _ in range(f)]
    values = [text(r.text()) for _ in range(f)]
    return ' names=%s values=%s' % (','.join(names) or '-', ','.join(values) or '-')


def record(r, rid, g):
    if rid == 256:
        if r.raw(4) != b'UHH\x00':
            raise Stop('bad-record')
        uhh, start, lead, seg = r.byte(), r.ticks(), r.ticks(), r.s32()
        seq = int.from_bytes(r.raw(3), 'big')
        g.last = -lead
        return ' uhh=%d start=%s lead=%s segment=%d seq=%d mode=%d' % (uhh, num(start), num(lead), seg, seq, r.byte())
    if rid == 257:
        return ' ref=%d end=%s next=%s msg=%d mode=%d' % (r.flex(), num(r.ticks()), num(r.ticks()), r.flex(), r.byte())
    if rid == 258:
        return ' version=%s value=%d mac=%s group=%d epoch=%d tps=%d' % (
            text(r.text()), r.flex(), r.raw(6).hex(), r.byte(), r.u16(), r.byte())
    if rid == 259:
        s = ' version=%s nameflag=%d name=%s descriptor=%s third=%s' % (
            text(r.text()), r.byte(), text(r.text()), text(r.text()), text(r.text()))
        p = r.u16()
        types = []
        for i in range(0, p, 4):
            b = r.byte()
            types.extend((b >> (2 * j)) & 3 for j in range(min(4, p - i)))
        s += ' types=%s a=%d b=%d zero=%d' % (lst(types), r.flex(), r.flex(), r.byte())
        s += ' language=%s country=%s zone=%s offset=%d' % (text(r.text()), text(r.text()), text(r.text()), r.s32())
        s += ' dst=%s,%s,%d' % (text(r.text()), text(r.text()), r.byte())
        s += ' grid=%d/%d/%d/%d chart=' % (r.byte(), r.byte(), r.byte(), r.byte())
        for _ in range(2):
            s += '%s/%s/%s/%s;' % (num(r.f64()), num(r.f64()), num(r.f32()), num(r.f32()))
        g.due, g.headers, g.points = p, [], []
        g.reset()
        return s
    if 260 <= rid <= 263:
        s = ' number=%d pvflag=%d a=%s b=%s' % (r.u16(), r.byte(), scale(r), scale(r))
        storage = r.byte()
        offset = r.f64()
        minmax, isdouble, n = bool(storage & 0x40), bool(storage & 0x10), storage & 15
        s += ' storage=%d offset=%s format=%d/%d' % (storage, num(offset), r.byte(), r.byte())
        s += ' texts=%s' % ','.join(text(r.text()) for _ in range(4))
        count = r.byte()
        types = nibbles(r, count)
        s += ' alarmtypes=%s minor=%d/%d' % (lst(types), r.byte(), r.byte())
        if n < 1 or n > (8 if isdouble else 4):
            raise Stop('bad-record')
        if len(g.headers) < g.due:
            g.headers.append((minmax, isdouble, n, offset))
            if len(g.headers) == g.due:
                g.points = list(g.headers)
                g.reset()
        return s
    if rid in (272, 273):
        size = r.ticks()
        g.interval += size if rid == 272 else -size
        return ' size=%s' % num(size)
    if rid == 274:
        back, time, interval, since = r.flex(), r.ticks(), r.ticks(), r.ticks()
        g.reset()
        for v, (p, _) in enumerate(g.refs()):
            g.values[v][:g.points[p][2]] = r.raw(g.points[p][2])
        g.pstates = nibbles(r, len(g.points))
        g.statuses = [r.byte() for _ in g.statuses]
        g.alarms = crumbs(r, len(g.alarms))
        g.interval, g.last = interval, time - since
        return ' back=%d time=%s interval=%s since=%s' % (back, num(time), num(interval), num(since)) + g.state()
    if rid == 275:
        time = r.ticks()
        for i, x in enumerate(crumbs(r, len(g.alarms))):
            g.alarms[i] ^= x
        return ' time=%s alarms=%s' % (num(time), lst(g.alarms))
    if 277 <= rid <= 279:
        time, index = r.ticks(), r.flex()
        if index >= len(g.alarms):
            raise Stop('bad-record')
        g.alarms[index] ^= rid - 276
        return ' time=%s index=%d alarms=%s' % (num(time), index, lst(g.alarms))
    if rid == 276:
        raise Stop('bad-record')
    if rid == 280:
        time = r.ticks()
        body = r.raw(r.flex())
        return ' time=%s body=%s back=%d category=%d' % (num(time), hexs(body), r.flex(), r.flex())
    if rid == 281:
        return ''
    if rid == 282:
        return ' time=%s name=%s' % (num(r.ticks()), text(r.text())) + batch_fields(r)
    if rid == 283:
        return ' time=%s name=%s' % (num(r.ticks()), text(r.text()))
    if rid == 284:
        return ' byname=%d start=%s segment=%d name=%s' % (r.byte(), num(r.ticks()), r.s32(), text(r.text())) + \
            batch_fields(r)
    if rid == 285:
        return ' back=%d time=%s' % (r.flex(), num(r.ticks()))
    # 508: the sample
    refs = g.refs()
    codes = nibbles(r, len(refs))
    for v, (p, _) in enumerate(refs):
        n = g.points[p][2]
        c = codes[v] & 7
        b = c + 1 if (n == 8 and c) else c
        if b > n:
            raise Stop('bad-record')
        for i in range(n - b, n):
            g.values[v][i] ^= r.byte()
    flagged = [v for v, (p, first) in enumerate(refs) if first and codes[v] & 8]
    px = nibbles(r, len(flagged))
    changed = set()
    for v, x in zip(flagged, px):
        g.pstates[refs[v][0]] ^= x & 7
        if x & 8:
            changed.add(v)
    changed |= {v for v, (p, first) in enumerate(refs) if not first and codes[v] & 8}
    for v in sorted(changed):
        g.statuses[v] ^= r.byte()
    g.last += g.interval
    return ' time=%s values=%s statuses=%s points=%s' % (num(g.last), g.images(), lst(g.statuses), lst(g.pstates))


def records(data, g):
    """Each record of data as (id, dump line), g following them; Stop where the data stops being
    whole."""
    r = Reader(data)
    while True:
        rid = r.begin()
        if rid is None:
            return
        line = record(r, rid, g)
        r.end()
        yield rid, line


def decode(data, group=None):
    """(dump lines, stop reason, valid end, group state)"""
    r = Reader(data)
    g = group or Group()
    lines = []
    valid = 0
    try:
        while True:
            offset = r.pos
            rid = r.begin()
            if rid is None:
                return lines, 'end', valid, g
            line = '%d %d' % (offset, rid) + record(r, rid, g)
            r.end()
            lines.append(line)
            valid = r.pos
    except Stop as stop:
        return lines, stop.reason, valid, g


class Writer:
    """Builds records; sample() compresses against the writer's own copy of the state."""

    def __init__(self):
        self.out = bytearray()
        self.sum = 0

    def _raw(self, b):
        self.out.append(b)
        self.sum += b

    def begin(self, rid):
        self.sum = 0
        if rid == 508:
            self._raw(0xFF)
        else:
            self._raw(0xFE)
            self._raw(rid - 256)

    def byte(self, b):
        if b >= 0xFE:
            self._raw(0xFE)
            self._raw(b - 2)
        else:
            self._raw(b)

    def raw(self, bs):
        for b in bs:
            self.byte(b)

    def end(self):
        c = (43 + self.sum) % 256
        self.out.extend([0xFE, c - 2] if c >= 0xFE else [c])

    def u16(self, v):
        self.raw(struct.pack('>H', v))

    def s32(self, v):
        self.raw(struct.pack('>i', v))

    def f32(self, v):
        self.raw(struct.pack('>f', v))

    def f64(self, v):
        self.raw(struct.pack('>d', v))

    def flex(self, v):
        while v >= 0x80:
            self.byte(0x80 | (v & 0x7F))
            v >>= 7
        self.byte(v)

    def ticks(self, t):
        self.flex(int(t + 0.5))

    def text(self, s):
        for ch in s:
            self.u16(ord(ch))
        self.u16(0)

    def nibbles(self, items):
        for i in range(0, len(items), 2):
            self.byte((items[i] & 15) | ((items[i + 1] & 15) << 4 if i + 1 < len(items) else 0))

    def crumbs(self, items):
        for i in range(0, len(items), 4):
            self.byte(sum((x & 3) << (2 * j) for j, x in enumerate(items[i:i + 4])))


def stored(point, value):
    minmax, isdouble, n, offset = point
    image = struct.pack('>d', value + offset) if isdouble else struct.pack('>f', value + offset)
    return bytearray(image[:n] + bytes(8 - n))


def write_sample(w, g, values):
    """values: (value, status, point state) per value; g holds the last recorded state."""
    refs = g.refs()
    codes, body, pnib, sbytes = [], [], [], []
    for v, (p, first) in enumerate(refs):
        point = g.points[p]
        n = point[2]
        image = stored(point, values[v][0])
        k = n
        while k and image[n - k] == g.values[v][n - k]:
            k -= 1
        b, c = k, k
        if n == 8 and k == 1:
            b = 2
        elif n == 8 and k >= 2:
            c = k - 1
        body.extend(image[i] ^ g.values[v][i] for i in range(n - b, n))
        g.values[v][n - b:n] = image[n - b:n]
        sx = g.statuses[v] ^ values[v][1]
        g.statuses[v] = values[v][1]
        if first:
            px = (g.pstates[p] ^ values[v][2]) | (8 if sx else 0)
            g.pstates[p] = values[v][2]
            flag = px != 0
            if flag:
                pnib.append(px)
        else:
            flag = sx != 0
        if sx:
            sbytes.append(sx)
        codes.append(c | (8 if flag else 0))
    w.begin(508)
    w.nibbles(codes)
    w.raw(body)
    w.nibbles(pnib)
    w.raw(sbytes)
    w.end()


def write_file_start(w, start, lead, segment, seq, mode=0):
    w.begin(256)
    w.raw(b'UHH\x00')
    w.byte(0x30)
    w.ticks(start)
    w.ticks(lead)
    w.s32(segment)
    w.raw((seq & 0xFFFFFF).to_bytes(3, 'big'))
    w.byte(mode)
    w.end()


@dataclasses.dataclass
class HeaderSet:
    """What a test chooses in a group's header blocks (258, 259 and one 260-263 block per point)."""
    points: list  # (minmax, isdouble, stored bytes, offset) per point
    types: list = None  # point type per point
    group: int = 0
    mac: bytes = bytes(6)
    name: str = 'Unit'
    descriptor: str = 'G8'
    b: int = 8
    zone: str = 'GMT'
    zone_offset: int = 0
    grid: tuple = (1, 5, 1, 0, 1)
    chart: tuple = (0.0, 1.0, 0.0, 100.0)
    dst_rules: tuple = ('2,-1,1,3600000', '9,-1,1,7200000')
    scale: tuple = (1, 0.0, 100.0, 0.0, 100.0, 1, 5)
    alarm_types: tuple = (0, 0)
    minor: tuple = (1, 1)
    # Per point; None is the same default for every point.
    pvflags: list = None
    formats: list = None  # (format, decimals)
    texts: list = None  # (descriptor, units, on text, off text)

    def __post_init__(self):
        n = len(self.points)
        self.types = self.types or [0] * n
        self.pvflags = self.pvflags or [0] * n
        self.formats = self.formats or [(0, 1)] * n
        self.texts = self.texts or [('Flow', 'l/s', 'On', 'Off')] * n


def write_header_set(w, h):
    w.begin(258)
    w.text('2.0')
    w.flex(62)
    w.raw(h.mac)
    w.byte(h.group)
    w.u16(1970)
    w.byte(8)
    w.end()
    w.begin(259)
    w.text('V2.43')
    w.byte(0)
    w.text(h.name)
    w.text(h.descriptor)
    w.text('')
    w.u16(len(h.points))
    w.crumbs(h.types)
    w.flex(8)
    w.flex(h.b)
    w.byte(0)
    for t in ('EN', 'GB', h.zone):
        w.text(t)
    w.s32(h.zone_offset)
    for rule in h.dst_rules:
        w.text(rule)
    w.raw(h.grid)
    for _ in range(2):
        w.f64(h.chart[0])
        w.f64(h.chart[1])
        w.f32(h.chart[2])
        w.f32(h.chart[3])
    w.end()
    for i, (minmax, isdouble, n, offset) in enumerate(h.points):
        w.begin(260 + h.types[i])
        w.u16(i)
        w.byte(h.pvflags[i])
        for _ in range(2):
            w.byte(h.scale[0])
            w.f64(h.scale[1])
            w.f64(h.scale[2])
            w.f32(h.scale[3])
            w.f32(h.scale[4])
            w.byte(h.scale[5])
            w.byte(h.scale[6])
        w.byte((0x40 if minmax else 0) | (0x10 if isdouble else 0) | n)
        w.f64(offset)
        w.raw(h.formats[i])
        for t in h.texts[i]:
            w.text(t)
        w.byte(len(h.alarm_types))
        w.nibbles(h.alarm_types)
        w.raw(h.minor)
        w.end()


def write_reference(w, g, back, time, interval, since):
    w.begin(274)
    w.flex(back)
    w.ticks(time)
    w.ticks(interval)
    w.ticks(since)
    for v, (p, _) in enumerate(g.refs()):
        w.raw(g.values[v][:g.points[p][2]])
    w.nibbles(g.pstates)
    w.raw(g.statuses)
    w.crumbs(g.alarms)
    w.end()
