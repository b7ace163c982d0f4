#!/usr/bin/env python3
"""Generates the analogue inputs' built-in linearisation tables from the sensors' reference curves.

usage: lingen.py OUTPUT.cpp

Each table keeps its point count and its first and last temperatures as the instrument defines them;
its points are samples of the sensor's reference curve (curves.py names the sources), placed
where the curve bends most so that linear interpolation between them stays closest to the curve.
The normalised tables are samples of sqrt(x), x^1.5 and x^2.5. Sources of the curves in curves.py.
"""
import math
import sys

import curves as c

# Lin Type, name, points, first (raw, eng), last (raw, eng), curve of eng -> raw, lead-in points.
# A lead-in point stands before the first sampled point (type B's flat start, the normalised
# tables' catch of negative inputs).
K_B_LEAD = [(-100.0, -0.0001)]
TABLES = [
    (0, "Type B", 66, (0.0, 0.0), (13.82, 1820.0), c.TYPE_B, K_B_LEAD),
    (1, "Type C", 38, (0.0, 0.1079), (37.06, 2313.9), c.TYPE_C, []),
    (2, "Type D", 65, (0.0, 0.0694), (40.817, 2494.9), c.TYPE_D, []),
    (3, "Type E", 65, (-9.835, -269.97), (76.373, 999.97), c.TYPE_E, []),
    (4, "Type G2", 65, (0.0, 0.0665), (38.556, 2313.9), c.TYPE_G2, []),
    (5, "Type J", 65, (-8.095, -209.98), (69.553, 1200.0), c.TYPE_J, []),
    (6, "Type K", 65, (-6.458, -269.96), (54.886, 1372.0), c.TYPE_K, []),
    (7, "Type L", 42, (-8.15, -200.0), (53.14, 900.0), c.TYPE_L, []),
    (8, "Type N", 65, (-4.345, -269.96), (47.513, 1300.0), c.TYPE_N, []),
    (9, "Type R", 65, (-0.226, -49.872), (21.089, 1767.0), c.TYPE_R, []),
    (10, "Type S", 52, (-0.236, -49.963), (18.682, 1767.0), c.TYPE_S, []),
    (11, "Type T", 65, (-6.258, -269.98), (20.872, 400.02), c.TYPE_T, []),
    (12, "Type U", 29, (-5.698, -199.87), (34.304, 599.81), c.TYPE_U, []),
    (13, "NiMoNiCo", 32, (-1.731, -49.929), (74.104, 1410.0), c.NIMO_NICO, []),
    (14, "Platinel", 65, (0.0, 0.0268), (54.535, 1369.6), c.PLATINEL, []),
    # No function is published for Ni vs Ni-Mo: NiMo-NiCo's negative leg is nickel with 0.8 % cobalt,
    # and its function meets this table's own end points within 0.1 mV.
    (15, "NiNiMo", 23, (0.0, 0.1387), (73.95, 1405.9), c.NIMO_NICO, []),
    (16, "Pt20RhPt40Rh", 64, (0.0, 0.0664), (4.968, 1887.9), c.PT40RH_PT20RH, []),
    (21, "Cu10", 2, (8.269, -19.9), (18.674, 249.9), c.CU10, []),
    (22, "Pt100", 35, (18.524, -200.01), (390.77, 850.97), c.PT100, []),
    (23, "Pt100a", 15, (17.18, -199.82), (327.0, 629.72), c.JPT100, []),
    (24, "JPT100", 65, (17.14, -200.0), (327.02, 630.0), c.JPT100, []),
    (25, "PT1000", 65, (185.32, -199.91), (3902.6, 849.99), c.PT1000, []),
    (26, "Ni100", 65, (69.545, -59.904), (289.09, 249.9), c.NI100, []),
    (27, "Ni120", 65, (83.454, -59.904), (346.908, 249.9), c.NI120, []),
    (28, "Cu53", 17, (37.112, -70.002), (98.157, 200.0), c.CU53, []),
]
# Type B's voltage falls below 0 mV up to about 41 C: its samples start above that.
SAMPLE_FROM = {0: 50.0}
NEGATIVE_CATCH = (-1.0e30, 0.0)
USER_LINS = (17, 18, 19, 20)
LIN_TYPES = 33


def density(curve, t, h):
    """How fast the curve's inverse bends at t, per degree (|E''| / E'), for placing samples."""
    d1 = (curve(t + h) - curve(t - h)) / (2 * h)
    d2 = (curve(t + h) - 2 * curve(t) + curve(t - h)) / (h * h)
    return math.sqrt(abs(d2) / max(abs(d1), 1e-12))


def sample_temperatures(curve, t0, t1, n):
    """n temperatures from t0 to t1, spaced so that each interval's interpolation error is alike."""
    if n <= 2:
        return [t0, t1][:n]
    steps = 4000
    h = (t1 - t0) / steps
    rho = [density(curve, t0 + (i + 0.5) * h, h / 4) for i in range(steps)]
    mean = sum(rho) / steps
    rho = [r + 0.25 * mean for r in rho]  # never starve a stretch of samples
    cumulative = [0.0]
    for r in rho:
        cumulative.append(cumulative[-1] + r * h)
    total = cumulative[-1]
    out = [t0]
    j = 0
    for k in range(1, n - 1):
        goal = total * k / (n - 1)
        while cumulative[j + 1] < goal:
            j += 1
        frac = (goal - cumulative[j]) / (cumulative[j + 1] - cumulative[j])
        out.append(t0 + (j + frac) * h)
    out.append(t1)
    return out


def sensor_table(lin, count, first, last, curve, lead):
    start = SAMPLE_FROM.get(lin)
    points = list(lead)
    sampled = count - len(lead)
    if start is None:
        temps = sample_temperatures(curve, first[1], last[1], sampled)
        pts = [(curve(t), t) for t in temps]
    else:
        temps = sample_temperatures(curve, start, last[1], sampled - 1)
        pts = [first] + [(curve(t), t) for t in temps]
    # The engineering end points are the instrument's; the raw ones follow the curve, except for a
    # flat start that the curve cannot give (type B's 0 mV at 0 C).
    if start is not None:
        pts[0] = first
    points += pts
    return points


def normalised_tables():
    sqrt_pts = [NEGATIVE_CATCH] + [((0.9859 * k / 60) ** 2, 0.9859 * k / 60) for k in range(61)]
    x15 = [NEGATIVE_CATCH] + [(k / 61, (k / 61) ** 1.5) for k in range(62)]
    x25 = [NEGATIVE_CATCH] + [(k / 61, (k / 61) ** 2.5) for k in range(62)]
    return [(29, "Linear", [(0.0, 0.0), (1.0, 1.0)]), (30, "Sqrt", sqrt_pts), (31, "x 3/2", x15),
            (32, "x 5/2", x25)]


def f32(v):
    """A C++ float literal that reads back as the f32 nearest to v."""
    text = f"{v:.9g}"
    return text + ("f" if "." in text or "e" in text else ".0f")


def check(name, points):
    """Raw values strictly increasing (the search needs it), engineering values never falling."""
    raw = [p[0] for p in points]
    eng = [p[1] for p in points]
    for a, b in zip(raw, raw[1:]):
        if not a < b:
            sys.exit(f"lingen: {name}: raw values not increasing at {a}, {b}")
    for a, b in zip(eng, eng[1:]):
        if not a <= b:
            sys.exit(f"lingen: {name}: engineering values falling at {a}, {b}")


def emit(path):
    tables = []
    for lin, name, count, first, last, curve, lead in TABLES:
        pts = sensor_table(lin, count, first, last, curve, lead)
        assert len(pts) == count, name
        tables.append((lin, name, pts))
    tables += normalised_tables()
    tables.sort()
    lines = ["// generated by tools/lingen from the sensors' reference curves - do not edit",
             '#include "io_lin/lin_tables.h"', "", "namespace iolin {", "namespace {", ""]
    for lin, name, pts in tables:
        check(name, pts)
        pad = [0.0] * (66 - len(pts))
        raw = ", ".join(f32(p[0]) for p in pts) + "".join(", 0.0f" for _ in pad)
        eng = ", ".join(f32(p[1]) for p in pts) + "".join(", 0.0f" for _ in pad)
        lines += [f"// {name}", f"constexpr LinTable kLin{lin}{{0, nullptr, {len(pts)},",
                  f"    {{{raw}}},", f"    {{{eng}}}}};", ""]
    lines += ["}  // namespace", "", "const LinTable* const kBuiltInTables[kLinTypes] = {"]
    by_lin = {lin: name for lin, name, _ in tables}
    for lin in range(LIN_TYPES):
        lines.append(f"    &kLin{lin}," if lin in by_lin else "    nullptr,  // a user table")
    lines += ["};", "", "}  // namespace iolin", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    emit(sys.argv[1])
