"""An independent reference of the virtual channel operations: arithmetic, totaliser and the mean
over a period, computed in double and rounded to float with struct. Prints one case a line with
floats as big-endian IEEE hex, for virtualchan_reference_test to run through the block:

  arith OP A B -> PV STATUS
  total RATE PERIOD SCALER ROLLOVER START DT,DT,... -> PV STATUS
  avg PERIOD START STEP DT,DT,... -> PV STATUS   (Input1 = START + k * STEP in cycle k, the
                                                  dt pattern repeated until the period ends)
"""
import math
import struct

FAIL = -9999.0
PERIOD_TICKS = [1, 2, 4, 8, 16, 40, 80, 160, 240, 480, 960, 2400, 4800, 9600, 14400, 28800, 57600,
                172800, 345600, 691200]
MAX = struct.unpack('>f', bytes.fromhex('7f7fffff'))[0]


def f32(x):
    """x rounded to float, or None when that is no finite float."""
    if math.isnan(x) or math.isinf(x):
        return None
    try:
        r = struct.unpack('>f', struct.pack('>f', x))[0]
    except OverflowError:
        return None
    return None if math.isinf(r) else r


def hx(x):
    return struct.pack('>f', x).hex()


def arith(op, a, b):
    a, b = f32(a) if not math.isinf(a) else a, f32(b) if not math.isinf(b) else b
    if op == 5 and b == 0.0:
        return FAIL, 7
    try:
        v = {2: a + b, 3: a - b, 4: a * b, 5: a / b if b else 0.0}[op]
    except (OverflowError, ZeroDivisionError):
        return FAIL, 7
    r = f32(v)
    return (FAIL, 7) if r is None else (r, 0)


def total(rate, period, scaler, rollover, start, dts):
    acc = f32(start)
    pv, status = acc, 0
    for dt in dts:
        d = f32(rate) * (dt / PERIOD_TICKS[period]) / f32(scaler)
        r = abs(f32(rollover)) if d >= 0 else -abs(f32(rollover))
        if (d >= 0 and d >= r - acc) or (d < 0 and d <= r - acc):
            acc = (acc + d - r) % r
        else:
            acc = acc + d
        pv, status = f32(acc), 0
    return pv, status


def average(period, start, step, dts):
    start, step = f32(start), f32(step)
    ticks, k, s, good = 0, 0, 0.0, 0
    while ticks < PERIOD_TICKS[period]:
        dt = dts[k % len(dts)]
        x = f32(start + k * step)
        s += x * dt
        good += dt
        ticks += dt
        k += 1
    return f32(s / good), 0


def main():
    inf = float('inf')
    for op, a, b in [(2, 1.5, 2.25), (3, 0.1, 0.2), (4, 1.1, 3.3), (5, 1.0, 3.0), (5, 2.0, 7.0),
                     (5, 1.0, 0.0), (5, 1.0, -0.0), (5, -4.0, 0.0), (4, MAX, 2.0), (2, MAX, MAX),
                     (3, -MAX, MAX), (2, inf, 1.0), (3, inf, inf), (4, 1e20, 1e20), (5, 1e30, 1e-30),
                     (2, 16777216.0, 1.0), (2, 16777216.0, 3.0), (4, 0.1, 0.1), (5, 1e-30, 1e10)]:
        pv, st = arith(op, a, b)
        print('arith %d %s %s -> %s %d' % (op, hx(a), hx(b), hx(pv), st))
    for rate, period, scaler, rollover, start, dts in [
            (10.0, 3, 1.0, 100.0, 98.25, [1, 1, 1]),  # 1.25 a cycle; 99.5 to 0.75
            (1000.0, 3, 1.0, 100.0, 10.0, [8]),  # beyond the rollover value
            (-10.0, 3, 1.0, 100.0, -95.0, [8]),  # negative flow
            (0.3, 3, 3.0, 1000.0, 0.0, [1, 3, 2, 1, 5, 7]),
            (12.5, 9, 1.0, 1e6, 123.0, [1, 2, 1, 1, 3] * 20)]:
        pv, st = total(rate, period, scaler, rollover, start, dts)
        print('total %s %d %s %s %s %s -> %s %d' % (hx(rate), period, hx(scaler), hx(rollover), hx(start),
                                                   ','.join(map(str, dts)), hx(pv), st))
    for period, start, step, dts in [(3, 2.0, 0.0, [1]), (3, 0.0, 1.0, [1, 2, 1, 3, 1]),
                                     (19, 20.3, 0.0, [1, 2, 1, 3, 1]), (19, 0.0, 0.001, [2, 1, 3]),
                                     (15, -50.0, 0.01, [1])]:
        pv, st = average(period, start, step, dts)
        print('avg %d %s %s %s -> %s %d' % (period, hx(start), hx(step), ','.join(map(str, dts)), hx(pv), st))


if __name__ == '__main__':
    main()
