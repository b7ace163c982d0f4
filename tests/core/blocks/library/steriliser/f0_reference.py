#!/usr/bin/python3
"""F0 of the profiles steriliser_f0_test.cpp runs, by the published sum
F0 = sum of 10^((T - Tref) / z) * dt, dt in minutes, printed in milliseconds.
Each profile gives T per 125 ms step; steps below the low limit add nothing."""

STEP_MIN = 0.125 / 60.0

PROFILES = {
    "constant": dict(tref=121.0, z=10.0, low=100.0, temps=[121.0] * 40),
    "rising": dict(tref=121.0, z=10.0, low=100.0, temps=[110.0 + 0.1 * k for k in range(150)]),
    "hot": dict(tref=121.0, z=10.0, low=100.0, temps=[134.0] * 24),
    "below_low_limit": dict(tref=121.0, z=10.0, low=121.0, temps=[118.0 + 0.5 * k for k in range(12)]),
}


def f0(p):
    total = 0.0
    for t in p["temps"]:
        if t < p["low"]:
            continue
        total += 10 ** ((t - p["tref"]) / p["z"]) * STEP_MIN
    return total * 60000.0


if __name__ == "__main__":
    for name, p in PROFILES.items():
        print(f"{name}: {f0(p):.3f} ms over {len(p['temps'])} steps")
