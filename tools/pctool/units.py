"""The unit each instrument (by host and port) answered to as itself when the tool last reached it,
or was left answering to by the tool's own change: under Unit ID Enable "Instrument" that is its
Address, and the next command asks it alone rather than 255, which goes to the serial port. Kept in
the user's state folder ($XDG_STATE_HOME, else ~/.local/state); a memory that cannot be read or
written is no memory, and a unit remembered wrongly costs one more connection (route.py)."""

import json
import os
import tempfile

MOST = 64  # instruments remembered, the least recently reached forgotten first


def path():
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "quillmere", "pctool-units.json")


def table():
    try:
        with open(path()) as f:
            held = json.load(f)
    except (OSError, ValueError):
        return {}
    return held if isinstance(held, dict) else {}


def recalled(host, port):
    unit = table().get(f"{host} {port}")
    return unit if isinstance(unit, int) and 1 <= unit <= 255 else None


def remember(host, port, unit):
    held = table()
    key = f"{host} {port}"
    if held.get(key) == unit and list(held)[-1] == key:
        return
    held.pop(key, None)
    held[key] = unit
    while len(held) > MOST:
        held.pop(next(iter(held)))
    folder = os.path.dirname(path())
    try:
        os.makedirs(folder, exist_ok=True)
        with tempfile.NamedTemporaryFile("w", dir=folder, delete=False) as f:
            json.dump(held, f)
        os.replace(f.name, path())
    except OSError:
        pass
