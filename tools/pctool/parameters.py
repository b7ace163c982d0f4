"""Parameters named as the parameter reference (docs/parameters.md) names them: the reference's
anchors, read from the block tables the reference itself is generated from, with the instance after
"@". Values are read and written with functions 104 and 107 by parameter address."""

import difflib
import glob
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "blockgen"))

from blockgen import load_classes, order_classes  # noqa: E402
from blockgen_model import Shared  # noqa: E402
from blockgen_reference import TYPE_CISP, TYPE_NAMES, TYPE_STRING, parameter_entries  # noqa: E402

from . import route, scrambler  # noqa: E402
from .link import head_of  # noqa: E402

TYPE_BIT, TYPE_I16, TYPE_TIME, TYPE_F32, TYPE_F32S, TYPE_I32, TYPE_EDGE = 0, 2, 3, 4, 5, 6, 9
SHORT_TYPES = (0, 1, 2, 9)
FLOAT_TYPES = (TYPE_F32, TYPE_F32S)
CONFIGURATION_ONLY_BELOW = 3  # write modes below this one take configuration mode
MAX_READ = 125  # registers one function-104 request reads


def load_entries():
    """Every parameter of the block tables by its reference anchor."""
    shared_path = os.path.join(ROOT, "core", "blocks", "model", "globals.blk.toml")
    files = [f for f in glob.glob(os.path.join(ROOT, "core", "**", "*.blk.toml"), recursive=True)
             if os.path.abspath(f) != os.path.abspath(shared_path)]
    shared = Shared(shared_path)
    classes = load_classes(files, None, shared)
    ordered, _, _ = order_classes(classes)
    for _, c in classes:
        c.build()
    return parameter_entries(ordered, shared)


class Parameter:
    """One parameter of one instance: its reference entry and its address."""

    def __init__(self, entry, member, instance):
        self.entry = entry
        self.member, self.instance = member, instance
        self.cisp = entry.address + (member << 24) + (instance << 16)
        self.name = f"{entry.anchor}@{member}.{instance}" if entry.run > 1 else f"{entry.anchor}@{instance}"

    def units(self, entries):
        """The parameter holding this one's units text, of the same class and instance, or None."""
        if self.entry.units is None:
            return None
        entry = next(e for e in entries.values() if e.address == self.entry.units)
        return Parameter(entry, self.member, self.instance)

    @property
    def registers(self):
        return min(self.entry.high, MAX_READ) if self.entry.type == TYPE_STRING else 2

    def needs_configuration(self):
        return self.entry.mode < CONFIGURATION_ONLY_BELOW


def resolve(entries, reference):
    """NAME[@INSTANCE] to a Parameter; in a run of classes (the I/O modules, one class a slot)
    INSTANCE may be CLASS.INSTANCE (the slot and the channel, as board.toml numbers them)."""
    anchor, _, where = reference.partition("@")
    entry = entries.get(anchor.lstrip("#"))
    if entry is None:
        near = difflib.get_close_matches(anchor, entries.keys(), n=3)
        hint = f"; did you mean {', '.join(near)}?" if near else ""
        raise ValueError(f"no parameter {anchor!r} in the reference{hint}")
    parts = (where or "0").split(".")
    try:
        numbers = [int(p, 10) for p in parts]
    except ValueError:
        raise ValueError(f"{reference}: the instance is a number, or CLASS.INSTANCE in a run of classes") from None
    member, instance = (0, numbers[0]) if len(numbers) == 1 else numbers if len(numbers) == 2 else (-1, -1)
    if not 0 <= member < entry.run or not 0 <= instance < entry.instances or (len(numbers) == 2 and entry.run == 1):
        shape = f"CLASS.INSTANCE with CLASS 0 to {entry.run - 1} and " if entry.run > 1 else ""
        raise ValueError(f"{reference}: {shape}instances 0 to {entry.instances - 1}")
    return Parameter(entry, member, instance)


def enum_text(entry, value):
    return next((t for v, t in entry.enums if v == value), None)


def decoded(entry, words):
    """The value a function-104 read gave, as a number (or a text)."""
    t = entry.type
    if t == TYPE_STRING:
        return "".join(map(chr, words[: words.index(0)] if 0 in words else words))
    if t in SHORT_TYPES:
        v = words[0]
        if t in (TYPE_BIT, TYPE_EDGE):
            return 1 if v else 0  # a bit reads as its mask
        return v - 0x10000 if t == TYPE_I16 and v >= 0x8000 else v
    raw = struct.pack(">2H", words[0], words[1])
    if t in FLOAT_TYPES:
        return struct.unpack(">f", raw)[0]
    if t == TYPE_CISP:
        return struct.unpack(">I", raw)[0]
    return struct.unpack(">i", raw)[0]


def scrambled(entry):
    """Whether the instrument keeps the text scrambled: a stored password, which it takes only in that form."""
    return entry.password and entry.nonvolatile


def shown(entry, value, units=""):
    """The value as the command prints it: its enumeration text beside it, then the units."""
    if entry.password:
        return "(a password: never read back)"
    if entry.type == TYPE_STRING:
        return value
    if entry.type in FLOAT_TYPES:
        out = f"{value:.7g}"
    elif entry.type == TYPE_CISP:
        out = f"0x{value:08X}"
    else:
        out = str(value)
    label = enum_text(entry, value)
    if label is not None:
        out += f" ({label})"
    if entry.type == TYPE_TIME:
        out += " ms"
    return f"{out} {units}" if units else out


def encoded(entry, text):
    """The function-107 registers that write text (a number, or an enumeration text)."""
    t = entry.type
    if t == TYPE_STRING:
        if scrambled(entry):
            longest = scrambler.capacity(entry.high)
            if len(text) > longest or any(ord(c) > 0xFF for c in text):
                raise ValueError(f"{entry.anchor} takes at most {longest} characters, each of 8 bits")
            text = scrambler.scrambled(text)
        if len(text) > entry.high - 1:
            raise ValueError(f"{entry.anchor} takes at most {entry.high - 1} characters")
        return [ord(c) for c in text] + [0]
    if entry.enums:
        number = next((v for v, label in entry.enums if label.strip().lower() == text.strip().lower()), None)
        if number is None and text.strip().lstrip("-").isdigit():
            number = int(text, 10)
        if number is None or enum_text(entry, number) is None:
            choices = ", ".join(f'"{label}"' for _, label in entry.enums)
            raise ValueError(f"{entry.anchor} takes one of {choices} (or its number)")
    else:
        try:
            if t in FLOAT_TYPES:
                return list(struct.unpack(">2H", struct.pack(">f", float(text))))
            number = int(text, 0)
        except (ValueError, OverflowError):
            raise ValueError(f"{entry.anchor} is {TYPE_NAMES[t]}: {text!r} is no such number") from None
    if t in SHORT_TYPES:
        low, high = (-0x8000, 0x7FFF) if t == TYPE_I16 else (0, 1) if t in (TYPE_BIT, TYPE_EDGE) else (0, 0xFF)
        if not low <= number <= high:
            raise ValueError(f"{entry.anchor} is {TYPE_NAMES[t]}: {number} is outside {low} .. {high}")
        return [number & 0xFFFF, 0]
    low, high = (0, 0xFFFFFFFF) if t == TYPE_CISP else (-0x80000000, 0x7FFFFFFF)
    if not low <= number <= high:
        raise ValueError(f"{entry.anchor} is {TYPE_NAMES[t]}: {number} is outside {low} .. {high}")
    return list(struct.unpack(">2H", struct.pack(">I", number & 0xFFFFFFFF)))


def read(instrument, parameter):
    if parameter.entry.password:
        return None  # the instrument withholds it, and the tool would not print it
    return decoded(parameter.entry, instrument.call(104, head_of(parameter.cisp), count=parameter.registers))


def write(instrument, parameter, text):
    words = encoded(parameter.entry, text)
    unit = route.unit_after_write(instrument, parameter.cisp, words)
    instrument.call(107, head_of(parameter.cisp), words)
    if unit is not None:
        route.readdress(instrument, unit)
