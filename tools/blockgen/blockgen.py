#!/usr/bin/env python3
"""Block table generator: turns the per-class data files (*.blk.toml) into C++ tables.

  blockgen.py --shared globals.blk.toml --out DIR [--test-class FILE] CLASS_FILES...
      writes DIR/include/blockgen/<stem>.h, DIR/include/blockgen/classes.h, DIR/include/blockgen/globals.h,
      DIR/src/<stem>_tables.cpp, DIR/src/shared_tables.cpp and DIR/src/registry.cpp
      (a file is rewritten only when its content changes).
  blockgen.py --libraries [--test-class FILE] CLASS_FILES...
      prints the CMake targets that hold the classes' entry points, separated by ';'.
  blockgen.py --outputs --out DIR [--test-class FILE] CLASS_FILES...
      prints the files the first form writes, separated by ';'.
  blockgen.py --reference FILE.md --map MAP.toml --shared globals.blk.toml CLASS_FILES...
      writes the parameter reference (every class's parameters with their addresses, Modbus registers
      from the register map rules, types, values, ranges, defaults and write rules) instead of C++.
      With --compare COMMITTED.md it fails, naming the command that regenerates it, when the
      committed reference differs from the one just written.

See README.md beside this script for the data-file format.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from blockgen_emit import (ClassEmitter, emit_classes_header, emit_globals_header, emit_registry,  # noqa: E402
                           emit_shared)
from blockgen_model import BlockClass, Shared  # noqa: E402
from blockgen_texts import BlockgenError  # noqa: E402

CLASS_COUNT = 49


def stem_of(path):
    name = os.path.basename(path)
    if not name.endswith(".blk.toml"):
        raise BlockgenError(f"{path}: data files are named <class>.blk.toml")
    return name[: -len(".blk.toml")]


def load_classes(paths, test_class, shared):
    classes = [(stem_of(p), BlockClass(p, shared)) for p in sorted(paths)]
    if test_class:
        fixture = BlockClass(test_class, shared)
        target = [k for k, (_, c) in enumerate(classes) if c.prefix == fixture.replaces]
        if not fixture.replaces or len(target) != 1:
            raise BlockgenError(f"{test_class}: 'replaces' must name exactly one class prefix")
        fixture.adopt_header(classes[target[0]][1])
        classes[target[0]] = (stem_of(test_class), fixture)
    return classes


def order_classes(classes):
    """(cl index, prefix, class, ram offset, nv offset) in cl order, checked against the file headers."""
    by_cl = {}
    for stem, c in classes:
        if c.prefix.count("{n}") != (1 if c.run > 1 else 0):
            raise BlockgenError(f"{c.path}: a run of classes has '{{n}}' in its prefix, a single class not")
        if stem != c.prefix.replace("{n}", "").rstrip("_"):
            raise BlockgenError(f"{c.path}: the file is named after the class prefix")
        for n, prefix in enumerate(c.class_prefixes()):
            index = c.cl + n
            if index in by_cl:
                raise BlockgenError(f"{c.path}: cl index {index} also used by {by_cl[index][2].path}")
            by_cl[index] = (index, prefix, c)
    if sorted(by_cl) != list(range(CLASS_COUNT)):
        missing = sorted(set(range(CLASS_COUNT)) - set(by_cl))
        raise BlockgenError(f"the registry needs cl indices 0..{CLASS_COUNT - 1}; missing {missing}")
    ordered, ram, nv, exts = [], 0, 0, set()
    for index in range(CLASS_COUNT):
        _, prefix, c = by_cl[index]
        n = index - c.cl
        ext = c.ext_id + n
        if ext in exts:
            raise BlockgenError(f"{c.path}: external class id 0x{ext:02X} used twice")
        exts.add(ext)
        if n == 0 and c.nv_offset != nv:
            raise BlockgenError(f"{c.path}: NV area at {nv}, the file says {c.nv_offset}")
        ordered.append((index, prefix, c, ram, nv))
        ram += c.max_instances * c.ram_bytes
        nv += c.max_instances * c.nv_bytes + (c.nv_pad if n == c.run - 1 else 0)
    return ordered, ram, nv


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def outputs(out, stems):
    files = [os.path.join(out, "include", "blockgen", name) for name in ("classes.h", "globals.h")]
    files += [os.path.join(out, "src", name) for name in ("registry.cpp", "shared_tables.cpp")]
    for stem in stems:
        files.append(os.path.join(out, "include", "blockgen", f"{stem}.h"))
        files.append(os.path.join(out, "src", f"{stem}_tables.cpp"))
    return files


def reference(ordered, shared, map_path):
    # Imported here: the register map generator itself builds on this module.
    import tomllib

    from blockgen_modbus import place_all
    from blockgen_reference import emit_reference

    if not map_path or not shared:
        raise BlockgenError("--reference needs --map and --shared")
    with open(map_path, "rb") as f:
        rules = tomllib.load(f)
    table = place_all(rules, ordered, map_path)
    registers = {cisp: register for register, cisp in table.by_register.items()}
    return emit_reference(ordered, shared, registers)


def compare_reference(committed, text):
    from blockgen_reference import REGENERATE

    try:
        with open(committed, encoding="utf-8") as f:
            same = f.read() == text
    except FileNotFoundError:
        same = False
    if not same:
        print(f"blockgen: {committed} is out of date: run {REGENERATE}", file=sys.stderr)
        return 1
    return 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shared")
    ap.add_argument("--out")
    ap.add_argument("--test-class")
    ap.add_argument("--libraries", action="store_true")
    ap.add_argument("--outputs", action="store_true")
    ap.add_argument("--reference")
    ap.add_argument("--map")
    ap.add_argument("--compare")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args(argv)
    try:
        shared = Shared(args.shared) if args.shared else None
        classes = load_classes(args.files, args.test_class, shared)
        if args.outputs:
            print(";".join(outputs(args.out, [stem for stem, _ in classes])), end="")
            return 0
        if args.libraries:
            libs = sorted({c.library for _, c in classes if c.library and c.entry_points})
            print(";".join(libs), end="")
            return 0
        ordered, ram_total, nv_total = order_classes(classes)
        for _, c in classes:
            c.build()
        if args.reference:
            text = reference(ordered, shared, args.map)
            write_if_changed(args.reference, text)
            return compare_reference(args.compare, text) if args.compare else 0
        ram_offsets = {prefix: ram for _, prefix, _, ram, _ in ordered}
        stems = [stem for stem, _ in classes]
        for stem, c in classes:
            emitter = ClassEmitter(c, stem)
            write_if_changed(os.path.join(args.out, "include", "blockgen", f"{stem}.h"), emitter.header())
            write_if_changed(os.path.join(args.out, "src", f"{stem}_tables.cpp"), emitter.tables(ram_offsets))
        instance_total = sum(c.max_instances for _, _, c, _, _ in ordered)
        write_if_changed(os.path.join(args.out, "include", "blockgen", "classes.h"), emit_classes_header(ordered))
        write_if_changed(os.path.join(args.out, "src", "shared_tables.cpp"), emit_shared(shared))
        write_if_changed(os.path.join(args.out, "include", "blockgen", "globals.h"), emit_globals_header(shared))
        write_if_changed(os.path.join(args.out, "src", "registry.cpp"),
                         emit_registry(ordered, stems, ram_total, nv_total, instance_total))
        return 0
    except (BlockgenError, KeyError, OSError, ValueError) as exc:
        print(f"blockgen: {exc}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
