#!/usr/bin/env python3
"""Register map generator: places the block classes' parameters on Modbus registers.

  blockgen_modbus.py --map MAP.toml --shared globals.blk.toml --out FILE.cpp [--test-class FILE] CLASS_FILES...

The map file holds the layout rules; the parameters themselves come from the class data files, so
the table grows as classes gain parameters. A rule naming a parameter that no class file holds yet
places nothing.

  [[row]]   one parameter of every instance: class (prefix, without _{n} for a run), param (its
            symbol), optional sub (subclass index), register (expression of i = instance index and
            s = index in a run of classes), optional instances (how many, from 0); with repeat = N
            the row places the N parameters whose symbols are param with {n} = 1..N, and the
            expression also has p = n - 1
  [[auto]]  every numeric parameter of a class that no row placed, in subclass and parameter order:
            class, base, stride (registers per instance), optional step (registers per parameter,
            1 when left out) and skip (symbol patterns, fnmatch style, of parameters left unplaced)

Checks: no register twice, texts only in 24576..59391 and numbers only where the slave serves them
(1..24575 and the views 59904..60927), no register among the MAC provisioning registers
24544..24559, rows and autos within their class.
"""

import argparse
import fnmatch
import os
import sys

import tomllib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from blockgen import load_classes, order_classes, write_if_changed  # noqa: E402
from blockgen_model import Shared  # noqa: E402
from blockgen_texts import BlockgenError  # noqa: E402

TYPE_STRING = 7
TEXT_FIRST, TEXT_LAST = 24576, 59391
VIEW_FIRST, VIEW_LAST = 59904, 60927
REGISTER_LAST = 65519
MAC_FIRST, MAC_LAST = 24544, 24559


def evaluate(expr, i, s, where, p=0):
    if isinstance(expr, int):
        return expr
    try:
        value = eval(str(expr), {"__builtins__": {}}, {"i": i, "s": s, "p": p})  # noqa: S307 - our own data file
    except Exception as exc:  # noqa: BLE001
        raise BlockgenError(f"{where}: register expression {expr!r}: {exc}") from exc
    if not isinstance(value, int):
        raise BlockgenError(f"{where}: register expression {expr!r} is not a whole number")
    return value


def class_runs(ordered):
    """prefix without _{n} -> [(external id, class)], one per class of a run."""
    runs = {}
    for _, prefix, c, _, _ in ordered:
        key = c.prefix.replace("_{n}", "").replace("{n}", "")
        runs.setdefault(key, []).append((c.ext_id + len(runs.get(key, [])), c))
    return runs


def params_of(c):
    for sub, s in enumerate(c.subclasses):
        if s is None:
            continue
        for k, p in enumerate(s["params"]):
            yield sub, k, p


class Table:
    def __init__(self):
        self.by_register = {}
        self.placed = set()

    def add(self, register, cisp, is_text, where):
        if not 1 <= register <= REGISTER_LAST:
            raise BlockgenError(f"{where}: register {register} outside 1..{REGISTER_LAST}")
        if MAC_FIRST <= register <= MAC_LAST:
            raise BlockgenError(f"{where}: register {register} is a MAC provisioning register")
        in_text = TEXT_FIRST <= register <= TEXT_LAST
        if is_text != in_text or (not is_text and TEXT_LAST < register < VIEW_FIRST) or register > VIEW_LAST:
            kind = "a text" if is_text else "a number"
            raise BlockgenError(f"{where}: register {register} is not in the region for {kind}")
        if register in self.by_register:
            raise BlockgenError(f"{where}: register {register} already holds 0x{self.by_register[register]:08X}")
        self.by_register[register] = cisp
        self.placed.add(cisp)


def cisp_of(ext, instance, sub, param):
    return (ext << 24) | (instance << 16) | (sub << 8) | param


def row_symbols(row):
    """(p, symbol) of each parameter a row names."""
    if "repeat" not in row:
        return [(0, row["param"])]
    return [(n - 1, row["param"].replace("{n}", str(n))) for n in range(1, row["repeat"] + 1)]


def place_rows(table, rows, runs, where):
    for n, row in enumerate(rows):
        w = f"{where}: row {n}"
        for s, (ext, c) in enumerate(runs.get(row["class"], [])):
            for rp, symbol in row_symbols(row):
                matches = [(sub, k, p) for sub, k, p in params_of(c)
                           if p["symbol"] == symbol and row.get("sub", sub) == sub]
                if len(matches) > 1:
                    raise BlockgenError(f"{w}: '{symbol}' names {len(matches)} parameters; give 'sub'")
                if not matches:
                    continue
                sub, k, p = matches[0]
                count = row.get("instances", c.max_instances)
                if count > c.max_instances:
                    raise BlockgenError(f"{w}: {count} instances, the class has {c.max_instances}")
                for i in range(count):
                    register = evaluate(row["register"], i, s, w, rp)
                    table.add(register, cisp_of(ext, i, sub, k), p["type"] == TYPE_STRING, w)


def skipped(auto, symbol):
    return any(fnmatch.fnmatchcase(symbol, pattern) for pattern in auto.get("skip", []))


def place_autos(table, autos, runs, where):
    for n, auto in enumerate(autos):
        w = f"{where}: auto {n}"
        for s, (ext, c) in enumerate(runs.get(auto["class"], [])):
            for i in range(c.max_instances):
                k = 0
                for sub, param, p in params_of(c):
                    cisp = cisp_of(ext, i, sub, param)
                    if p["type"] == TYPE_STRING or cisp in table.placed or skipped(auto, p["symbol"]):
                        continue
                    if k >= auto["stride"]:
                        raise BlockgenError(f"{w}: more than {auto['stride']} registers of numeric parameters per instance")
                    base = evaluate(auto["base"], i, s, w)
                    table.add(base + i * auto["stride"] + k, cisp, False, w)
                    k += auto.get("step", 1)


def place_all(rules, ordered, where):
    """The register table of the map rules over the ordered classes (built)."""
    runs = class_runs(ordered)
    for rule in rules.get("row", []) + rules.get("auto", []):
        if rule.get("class") not in runs:
            raise BlockgenError(f"{where}: no class '{rule.get('class')}'")
    table = Table()
    place_rows(table, rules.get("row", []), runs, where)
    place_autos(table, rules.get("auto", []), runs, where)
    return table


def emit(table):
    lines = [
        "// Generated by tools/blockgen/blockgen_modbus.py from the register map rules and the block",
        "// class data files. Do not edit.",
        '#include "slave/modbus_tab.h"',
        "",
        "const ModbusTabEntry modbus_tab[] = {",
    ]
    for register in sorted(table.by_register):
        lines.append(f"    {{0x{table.by_register[register]:08X}u, {register}, 0}},")
    if not table.by_register:
        lines.append("    {0xFFFFFFFFu, 0, 0},")
    lines += ["};", "", f"u32 GetModbusTabSize() {{ return {len(table.by_register)}; }}", ""]
    return "\n".join(lines)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--map", required=True)
    ap.add_argument("--shared", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--test-class")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args(argv)
    try:
        shared = Shared(args.shared)
        classes = load_classes(args.files, args.test_class, shared)
        ordered, _, _ = order_classes(classes)
        for _, c in classes:
            c.build()
        with open(args.map, "rb") as f:
            rules = tomllib.load(f)
        write_if_changed(args.out, emit(place_all(rules, ordered, args.map)))
        return 0
    except (BlockgenError, KeyError, OSError, ValueError) as exc:
        print(f"blockgen_modbus: {exc}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
