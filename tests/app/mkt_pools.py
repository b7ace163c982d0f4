"""Reads the 30 MKT window records out of a stopped instrument's sram.bin, written from the record
layout alone: per record one line 'pool N ok ENTRIES VALID NODATA SLOTS' when both header copies
carry the same, correct checksum and its pointers lie in place, else 'pool N bad REASON'.
SLOTS is the ring's length in slots (Num samples).

  mkt_pools.py SRAM_BIN"""
import struct
import sys

SRAM_BUS = 0x20000000        # battery-backed RAM as the processor addresses it; sram.bin offset 0
FIRST_RECORD = 0x201102F8    # the pool region, aligned up to 8
RECORD_BYTES = 1064
HEADER = slice(8, 128)
RING = 264
RING_SLOTS = 100
INSTANCES = 30


def check(record, n):
    cs_a, cs_b = struct.unpack_from('>HH', record, 0)
    a, b = record[8:128], record[128:248]
    (read, write, ring_end, ring_start) = struct.unpack_from('>4I', a, 56)
    (valid, entries, nodata) = struct.unpack_from('>3I', a, 100)
    updating = a[112]
    start = FIRST_RECORD + RECORD_BYTES * n + RING
    if ring_start != start:
        return 'bad ring start %#x, not %#x' % (ring_start, start)
    slots = (ring_end - ring_start) // 8
    if ring_end <= ring_start or (ring_end - ring_start) % 8 or slots > RING_SLOTS:
        return 'bad ring end %#x' % ring_end
    for name, p in (('read', read), ('write', write)):
        if not ring_start <= p < ring_end or (p - ring_start) % 8:
            return 'bad %s pointer %#x' % (name, p)
    if entries > slots:
        return 'bad entries %d' % entries
    live = range(min(entries, slots))
    dropped = None
    if updating and entries == slots:
        after = write + 8 if write + 8 < ring_end else ring_start
        dropped = (after - ring_start) // 8
    ring = 42 + sum(sum(record[RING + 8 * k:RING + 8 * k + 8]) for k in live if k != dropped)
    want = (42 + sum(a) + ring) & 0xFFFF
    if cs_a != want or cs_b != want:
        return 'bad checksums %#x %#x, not %#x' % (cs_a, cs_b, want)
    if a != b:
        return 'bad copy B differs from copy A'
    return 'ok %d %d %d %d' % (entries, valid, nodata, slots)


def main():
    with open(sys.argv[1], 'rb') as f:
        data = f.read()
    for n in range(INSTANCES):
        offset = FIRST_RECORD - SRAM_BUS + RECORD_BYTES * n
        record = data[offset:offset + RECORD_BYTES]
        if len(record) < RECORD_BYTES:
            print('pool %d bad beyond the file' % n)
            continue
        print('pool %d %s' % (n, check(record, n)))


if __name__ == '__main__':
    main()
