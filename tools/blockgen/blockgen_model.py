"""Reads the per-class data files into descriptor words, tables and layouts."""

import re
from pathlib import Path
import struct
import tomllib

from blockgen_texts import BlockgenError, TextTable, normalise_text

TYPES = {"bit": 0, "u8": 1, "i16": 2, "time32": 3, "f32": 4, "f32s": 5, "i32": 6, "string": 7,
         "cisp": 8, "edge": 9}
# Storage type of a limit or default constant by parameter type code.
CONST_FORMAT = {0: ">B", 1: ">B", 2: ">h", 3: ">i", 4: ">f", 5: ">f", 6: ">i", 7: ">B", 8: ">I", 9: ">B"}
ACCESS = {"cfg": 0, "op": 3}
CONF = {"pw": 3, "act": 2}
ENTRY_POINTS = ("execute", "cold_start", "avail_alt", "effects", "limits")
FIELD_TYPES = {"u8": ("u8", 1), "i8": ("i8", 1), "u16": ("be16", 2), "i16": ("bei16", 2), "u32": ("be32", 4),
               "i32": ("bei32", 4), "f32": ("befloat", 4), "f64": ("bedouble", 8), "char16": ("char16be", 2)}
CLASS_KEYS = {"cl", "ext_id", "prefix", "name", "help", "max_instances", "ram_bytes", "nv_bytes", "nv_offset",
              "nv_pad", "subclass_count", "entry_points", "library", "run", "instance_names", "subclass_order",
              "replaces"}
PARAM_KEYS = {"name", "id", "type", "value", "low", "high", "avail", "alter", "access", "conf", "limit_kind",
              "prohibit_wiring", "wire_effects", "format", "bit", "secondary", "format_group", "enum", "no_clone",
              "repeat", "default"}
# Keys that hold numbers (or words such as "never"): a substituted "{expr}" in a repeat comes back as
# text and is read as a number again.
NUMERIC_PARAM_KEYS = {"low", "high", "avail", "alter", "access", "conf", "limit_kind", "prohibit_wiring",
                      "wire_effects", "format", "bit", "secondary", "format_group", "enum", "no_clone"}
NONE_ENUM = -128
CPP_KEYWORDS = {"auto", "bool", "break", "case", "char", "class", "const", "default", "delete", "do", "double",
                "else", "enum", "float", "for", "if", "int", "long", "new", "operator", "private", "public",
                "register", "return", "short", "signed", "sizeof", "static", "struct", "switch", "this",
                "union", "unsigned", "void", "volatile", "while"}


GLOBAL_RULES_HEADER = Path(__file__).resolve().parents[2] / "core/access/include/access/global_rules.h"


def known_global_rules():
    """The global rule numbers the rule code answers: its GLOBAL_RULE_* constants, read once."""
    if not hasattr(known_global_rules, "numbers"):
        text = GLOBAL_RULES_HEADER.read_text(encoding="utf-8")
        known_global_rules.numbers = {int(v, 16) for v in re.findall(r"GLOBAL_RULE_\w+\s*=\s*0x([0-9A-Fa-f]+)", text)}
    return known_global_rules.numbers


def rule_number(value, where):
    """A rule: a number, "never" (0x8000) or "G<hex>" (0x8000 + n, as G1, G7, G9 are written).
    Numbers from 0x8000 up are global rules and must be ones the global rule code knows."""
    number = None
    if isinstance(value, int) and 0 <= value <= 0xFFFF:
        number = value
    elif value == "never":
        number = 0x8000
    elif isinstance(value, str) and re.fullmatch(r"G[0-9A-Fa-f]{1,3}", value):
        number = 0x8000 + int(value[1:], 16)
    if number is None:
        raise BlockgenError(f"{where}: bad rule {value!r}")
    if number >= 0x8000 and number not in known_global_rules():
        raise BlockgenError(f"{where}: unknown global rule {value!r} (0x{number:04X})")
    return number


def substitute(value, variables, where):
    """Replaces {expression} in strings of a repeated parameter (i, n; i0, n0, i1, n1 for nests)."""
    if isinstance(value, str):
        def evaluate(match):
            try:
                return str(eval(match.group(1), {"__builtins__": {}}, dict(variables)))  # noqa: S307 (build input)
            except Exception as exc:  # a bad expression is a data-file error
                raise BlockgenError(f"{where}: cannot evaluate {{{match.group(1)}}}: {exc}") from exc
        return re.sub(r"\{([^{}]+)\}", evaluate, value)
    if isinstance(value, dict):
        return {k: substitute(v, variables, where) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, variables, where) for v in value]
    return value


def english_of(text, where):
    """The English form of a text, for comments in the generated code."""
    kind, forms = normalise_text(text, where)
    return f"shared:{forms}" if kind == "shared" else forms[0]


def identifier(name, where):
    """A name that becomes a C++ constant."""
    if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z_]\w*", name) or name in CPP_KEYWORDS:
        raise BlockgenError(f"{where}: {name!r} is not a C++ identifier")
    return name


def split_pinned(value, where):
    """{ id = N, text = ... } pins a text to id N: returns (N, text); any other text (None, text)."""
    if not isinstance(value, dict) or not {"id", "text"} & value.keys():
        return None, value
    if set(value) != {"id", "text"} or not isinstance(value["id"], int):
        raise BlockgenError(f"{where}: a pinned text is {{ id = <number>, text = ... }}")
    return value["id"], value["text"]


def place_enums(specs, where):
    """Slot of each [[enum]] in file order: its 'index', else the lowest slot no enumeration pins or took."""
    pinned = [e["index"] for e in specs if "index" in e]
    for k in pinned:
        if not isinstance(k, int) or not 0 <= k < 127 or pinned.count(k) > 1:
            raise BlockgenError(f"{where}: enumeration index {k!r} outside 0..126 or given twice")
    taken, slots, free = set(pinned), [], 0
    for e in specs:
        if "index" in e:
            slots.append(e["index"])
            continue
        while free in taken:
            free += 1
        taken.add(free)
        slots.append(free)
    return slots


def number_or_text(value):
    """A substituted value that was meant as a number comes back as a string: read it back."""
    if isinstance(value, str):
        try:
            return int(value, 0)
        except ValueError:
            try:
                return float(value)
            except ValueError:
                return value
    return value


class Layout:
    """Named fields of a RAM or NV record, laid out in order (an explicit offset may skip ahead)."""

    def __init__(self, fields, size, where):
        self.fields = []
        self.size = size
        self.by_name = {}
        offset = 0
        for f in fields:
            name = f["name"]
            if not re.fullmatch(r"[A-Za-z_]\w*", name) or name in CPP_KEYWORDS:
                raise BlockgenError(f"{where}: field name {name!r} is not a C++ identifier")
            if f.get("type") not in FIELD_TYPES:
                raise BlockgenError(f"{where}: field {name}: type must be one of {sorted(FIELD_TYPES)}")
            ctype, width = FIELD_TYPES[f["type"]]
            offset = f.get("offset", offset)
            count = f.get("count", 1)
            if self.fields and offset < self.fields[-1][1] + self.fields[-1][3] * self.fields[-1][4]:
                raise BlockgenError(f"{where}: field {name} overlaps the field before it")
            if offset + width * count > size:
                raise BlockgenError(f"{where}: field {name} ends beyond the record's {size} bytes")
            if name in self.by_name:
                raise BlockgenError(f"{where}: field {name} given twice")
            self.fields.append((name, offset, ctype, width, count))
            self.by_name[name] = (offset, width, count)
            offset += width * count

    def offset_of(self, spec, where):
        match = re.fullmatch(r"(\w+)(?:\[(\d+)\])?", spec)
        if not match or match.group(1) not in self.by_name:
            raise BlockgenError(f"{where}: no field {spec!r}")
        offset, width, count = self.by_name[match.group(1)]
        index = int(match.group(2) or 0)
        if index >= count:
            raise BlockgenError(f"{where}: index {index} beyond field {match.group(1)}[{count}]")
        return offset + index * width


class RomTable:
    """Big-endian constants that limit references point to; equal constants are shared."""

    def __init__(self):
        self.data = bytearray()
        self.placed = {}
        self.named = {}

    def add(self, fmt, value):
        raw = struct.pack(fmt, value)
        if raw not in self.placed:
            while len(self.data) % len(raw):
                self.data.append(0)
            self.placed[raw] = len(self.data)
            self.data.extend(raw)
        if len(self.data) > 0x3FFF:
            raise BlockgenError("constant table beyond 16 KiB")
        return self.placed[raw]

    def add_named(self, table, where):
        for name, spec in table.items():
            fmt = {"u8": ">B", "i16": ">h", "u16": ">H", "i32": ">i", "u32": ">I", "f32": ">f"}.get(spec.get("type"))
            if fmt is None or "value" not in spec:
                raise BlockgenError(f"{where}: constant {name} needs type (u8,i16,u16,i32,u32,f32) and value")
            self.named[name] = self.add(fmt, float(spec["value"]) if fmt == ">f" else int(spec["value"]))


def encode_constant(fmt, value, where):
    if fmt == ">f":
        return float(value)
    if isinstance(value, float):
        if not value.is_integer():
            raise BlockgenError(f"{where}: {value} is not an integer")
        value = int(value)
    lo, hi = {">B": (0, 255), ">h": (-32768, 32767), ">i": (-2**31, 2**31 - 1), ">I": (0, 2**32 - 1)}[fmt]
    if fmt == ">B" and -128 <= value < 0:
        value &= 0xFF
    if not lo <= value <= hi:
        raise BlockgenError(f"{where}: {value} does not fit the parameter's type")
    return value


class Shared:
    """The shared file: shared texts (negative ids), the shared enumerations and constants."""

    def __init__(self, path):
        with open(path, "rb") as f:
            doc = tomllib.load(f)
        if "shared" not in doc:
            raise BlockgenError(f"{path}: the shared file starts with [shared]")
        self.texts = TextTable()
        self.text_keys = {}
        self.pinned_texts = {}
        texts = [(key, *split_pinned(value, f"{path}: text {key}")) for key, value in doc.get("texts", {}).items()]
        for key, text_id, value in sorted(texts, key=lambda t: t[1] is None):  # pinned ones first
            where = f"{path}: text {key}"
            kind, forms = normalise_text(value, where)
            if kind != "own":
                raise BlockgenError(f"{path}: shared text {key} cannot refer to another shared text")
            if text_id is None:
                self.text_keys[key] = self.texts.add(forms)
                continue
            if text_id >= 0:
                raise BlockgenError(f"{where}: shared text ids are negative")
            self.texts.pin(~text_id, forms, where)
            self.text_keys[key] = ~text_id
            self.pinned_texts[identifier(key, where)] = text_id
        self.rom = RomTable()
        self.rom.add_named(doc.get("rom", {}), path)
        # Entries not given yet stay empty (no values) until the Part that uses them fills them in.
        self.enums = [(None, [])] * doc["shared"].get("enum_count", 0)
        self.enum_names = {}
        for e in doc.get("enum", []):
            index = e.get("index")
            if index is None or not 0 <= index < len(self.enums) or self.enums[index][0] is not None:
                raise BlockgenError(f"{path}: shared enum {e.get('name')} needs a free index below enum_count")
            pairs = enum_pairs(e, lambda v, w: ~self.shared_text(v, w), f"{path}: enum {e.get('name')}")
            self.enum_names[identifier(e["name"], f"{path}: enum")] = ~index
            self.enums[index] = (e["name"], pairs)

    def shared_text(self, value, where):
        if isinstance(value, dict) and "shared" in value:
            value = value["shared"]
        if isinstance(value, str) and value in self.text_keys:
            return self.text_keys[value]
        kind, forms = normalise_text(value, where)
        if kind != "own":
            raise BlockgenError(f"{where}: unknown shared text {forms!r}")
        return self.texts.add(forms)

    def text_id(self, key, where):
        if key not in self.text_keys:
            raise BlockgenError(f"{where}: unknown shared text {key!r}")
        return ~self.text_keys[key]


def enum_pairs(spec, text_id, where):
    values = spec.get("values")
    if not isinstance(values, list) or not values:
        raise BlockgenError(f"{where}: values must be a non-empty list")
    pairs = []
    for k, item in enumerate(values):
        value, text = (item[0], item[1]) if isinstance(item, list) else (k, item)
        if not -128 <= value <= 255:
            raise BlockgenError(f"{where}: value {value} is not a byte")
        pairs.append((value & 0xFF, text_id(text, f"{where}[{k}]")))
    if len(pairs) > 255:
        raise BlockgenError(f"{where}: more than 255 values")
    return pairs


class BlockClass:
    """One data file: one class, or a run of classes sharing tables (the I/O modules)."""

    def __init__(self, path, shared):
        self.path = path
        with open(path, "rb") as f:
            doc = tomllib.load(f)
        head = doc.get("class")
        if head is None:
            raise BlockgenError(f"{path}: no [class] table")
        unknown = set(head) - CLASS_KEYS
        if unknown:
            raise BlockgenError(f"{path}: unknown class keys {sorted(unknown)}")
        self.shared = shared
        self.replaces = head.get("replaces")
        self.prefix = head["prefix"]
        self.cl = head.get("cl")
        self.ext_id = head.get("ext_id")
        self.run = head.get("run", 1)
        self.max_instances = head.get("max_instances")
        self.ram_bytes = head.get("ram_bytes")
        self.nv_bytes = head.get("nv_bytes")
        self.nv_offset = head.get("nv_offset")
        self.nv_pad = head.get("nv_pad", 0)
        self.subclass_count = head.get("subclass_count")
        self.entry_points = head.get("entry_points", [])
        self.library = head.get("library")
        for ep in self.entry_points:
            if ep not in ENTRY_POINTS:
                raise BlockgenError(f"{path}: unknown entry point {ep!r}")
        if self.entry_points and not self.library and not self.replaces:
            raise BlockgenError(f"{path}: a class with entry points names the library that holds them")
        self.doc = doc
        self.head = head
        self.texts = None

    def adopt_header(self, other):
        """A test class takes the place of the class it replaces: id, instances, sizes and NV offset."""
        for attr in ("cl", "ext_id", "max_instances", "ram_bytes", "nv_bytes", "nv_offset", "nv_pad"):
            setattr(self, attr, getattr(other, attr))
        self.run = 1

    def class_prefixes(self):
        if self.run == 1:
            return [self.prefix]
        return [self.prefix.replace("{n}", str(n + 1)) for n in range(self.run)]

    # ---- the descriptor tables ----------------------------------------------------------------

    def build(self):
        p = self.path
        for attr in ("cl", "ext_id", "max_instances", "ram_bytes", "nv_bytes", "nv_offset", "subclass_count"):
            if getattr(self, attr) is None:
                raise BlockgenError(f"{p}: class key {attr} missing")
        self.texts = TextTable(reserved=[("",) * 5, ("",) * 5])
        self.pinned_texts = {}
        for key, value in self.doc.get("texts", {}).items():
            where = f"{p}: text {key}"
            text_id, text = split_pinned(value, where)
            if text_id is None:
                raise BlockgenError(f"{where}: a class's [texts] are pinned: {{ id = <number>, text = ... }}")
            self.texts.pin(text_id, self.own_forms(text, where), where)
            self.pinned_texts[identifier(key, where)] = text_id
        if "help" in self.head:
            self.texts.set(0, self.own_forms(self.head["help"], f"{p}: help"))
        self.has_name = "name" in self.head
        if self.has_name:
            self.texts.set(1, self.own_forms(self.head["name"], f"{p}: name"))
        self.ram = Layout(self.doc.get("ram", {}).get("field", []), self.ram_bytes, f"{p}: ram")
        self.nv = Layout(self.doc.get("nv", {}).get("field", []), self.nv_bytes, f"{p}: nv")
        self.rom = RomTable()
        self.rom.add_named(self.doc.get("rom", {}), p)
        specs = self.doc.get("enum", [])
        if len(specs) > 127:
            raise BlockgenError(f"{p}: more than 127 enumerations")
        slots = place_enums(specs, p)
        self.enums = [(None, [])] * (max(slots) + 1 if slots else 0)  # a slot no enumeration takes stays empty
        self.enum_names = {}
        self.pinned_enums = {}
        for e, slot in zip(specs, slots):
            self.enum_names[e["name"]] = slot
            self.enums[slot] = (e["name"], enum_pairs(e, self.text_id, f"{p}: enum {e['name']}"))
            if "index" in e:
                self.pinned_enums[identifier(e["name"], f"{p}: enum")] = slot
        self.format_groups = [self.format_group(g, k) for k, g in enumerate(self.doc.get("format_group", []))]
        self.instance_names = self.build_instance_names()
        self.defaults_for = self.doc.get("param_defaults", {})
        subs = self.expand_subclasses(self.doc.get("subclass", []))
        self.subclasses = [None] * self.subclass_count
        for k, s in enumerate(subs):
            index = s.get("index", k)
            if not 0 <= index < self.subclass_count or self.subclasses[index] is not None:
                raise BlockgenError(f"{p}: subclass index {index} outside 0..{self.subclass_count - 1} or repeated")
            self.subclasses[index] = self.build_subclass(s, index)
        for index, s in enumerate(self.subclasses):
            if s is None:  # a subclass whose parameters come with the class's own code
                self.subclasses[index] = self.build_subclass({}, index)
        order = self.head.get("subclass_order", list(range(self.subclass_count)))
        if sorted(order) != list(range(self.subclass_count)):
            raise BlockgenError(f"{p}: subclass_order must list every subclass once")
        self.subclass_order = order

    def expand_subclasses(self, subs):
        """A subclass with `repeat = N` stands for N subclasses from its `index` up; {i} and {n} (0/1-based)
        in its strings take each one's position in the run."""
        out = []
        for k, s in enumerate(subs):
            count = s.get("repeat")
            if count is None:
                out.append(s)
                continue
            where = f"{self.path}: subclass run {k}"
            if not isinstance(count, int) or count < 1 or "index" not in s:
                raise BlockgenError(f"{where}: a repeated subclass needs an index and repeat = N (N >= 1)")
            if any("repeat" in p for p in s.get("param", [])):
                raise BlockgenError(f"{where}: parameters of a repeated subclass cannot repeat themselves")
            for i in range(count):
                one = substitute({key: v for key, v in s.items() if key not in ("repeat", "index")},
                                 {"i": i, "n": i + 1}, where)
                one["param"] = [{key: (number_or_text(v) if key in NUMERIC_PARAM_KEYS else v) for key, v in p.items()}
                                for p in one.get("param", [])]
                out.append({**one, "index": s["index"] + i})
        return out

    def own_forms(self, value, where):
        kind, forms = normalise_text(value, where)
        if kind != "own":
            raise BlockgenError(f"{where}: must be the class's own text")
        return forms

    def text_id(self, value, where):
        kind, forms = normalise_text(value, where)
        if kind == "shared":
            return self.shared.text_id(forms, where)
        return self.texts.add(forms)

    def build_instance_names(self):
        spec = self.head.get("instance_names")
        if spec is None:
            return []
        where = f"{self.path}: instance_names"
        if isinstance(spec, dict):
            count = spec.get("count", 0)
            if not 0 < count <= self.max_instances:
                raise BlockgenError(f"{where}: count must be 1..{self.max_instances}")
            return [self.text_id(substitute(spec["pattern"], {"i": i, "n": i + 1}, where), where) for i in range(count)]
        return [self.text_id(t, where) for t in spec]

    def format_groups_of(self, n):
        """The format groups of class n of the run: a word naming this class names class n."""
        def own(word):
            return word + (n << 24) if word >> 24 == self.ext_id else word
        return [(own(u), own(r)) for u, r in self.format_groups]

    def format_group(self, g, k):
        where = f"{self.path}: format_group {k}"
        words = []
        for key in ("units", "resolution"):
            v = g.get(key)
            if isinstance(v, str) and re.fullmatch(r"@\d+\.\d+", v):
                sub, par = v[1:].split(".")
                v = (self.ext_id << 24) | (int(sub) << 8) | int(par)
            if not isinstance(v, int) or not 0 <= v <= 0xFFFFFFFF:
                raise BlockgenError(f"{where}: {key} is a CISP, '@sub.param' or 0xFFFFFFxx")
            words.append(v)
        return tuple(words)

    def build_subclass(self, s, index):
        where = f"{self.path}: subclass {index}"
        name = self.text_id(s["name"], where) if "name" in s else self.shared.text_id("empty", where)
        avail = rule_number(s.get("avail", "G1"), where)
        params = []
        for k, spec in enumerate(s.get("param", [])):
            params.extend(self.expand_param({**self.defaults_for, **spec}, f"{where} param {k}"))
        if len(params) > 255:
            raise BlockgenError(f"{where}: more than 255 parameters")
        order = s.get("display_order")
        if order is not None:
            order = [n - 1 for n in order]
            if sorted(order) != list(range(len(params))):
                raise BlockgenError(f"{where}: display_order must list parameter numbers 1..{len(params)} once")
        return {"name": name, "avail": avail, "params": params, "order": order}

    def expand_param(self, spec, where):
        unknown = set(spec) - PARAM_KEYS
        if unknown:
            raise BlockgenError(f"{where}: unknown parameter keys {sorted(unknown)}")
        repeat = spec.get("repeat")
        if repeat is None:
            return [self.param(spec, where)]
        counts = [repeat] if isinstance(repeat, int) else list(repeat)
        combos = [[]]
        for c in counts:
            combos = [prefix + [i] for prefix in combos for i in range(c)]
        out = []
        for combo in combos:
            variables = {}
            for depth, i in enumerate(combo):
                variables[f"i{depth}"] = i
                variables[f"n{depth}"] = i + 1
            variables["i"], variables["n"] = combo[-1], combo[-1] + 1
            one = {k: v for k, v in spec.items() if k != "repeat"}
            one = {k: (v if k in ("name",) and not isinstance(v, (str, dict)) else substitute(v, variables, where))
                   for k, v in one.items()}
            for k in NUMERIC_PARAM_KEYS & one.keys():
                one[k] = number_or_text(one[k])
            if one.get("type") != "string" and "default" in one:
                one["default"] = number_or_text(one["default"])
            out.append(self.param(one, f"{where} {combo}"))
        return out

    def param(self, spec, where):
        if spec.get("type") not in TYPES:
            raise BlockgenError(f"{where}: type must be one of {sorted(TYPES)}")
        t = TYPES[spec["type"]]
        name = self.text_id(spec["name"], where) if "name" in spec else self.shared.text_id("reserved", where)
        value = self.reference(spec.get("value"), t, where, "value", allow_const=False)
        low = self.limit(spec.get("low"), t, where, "low")
        high = self.limit(spec.get("high"), t, where, "high")
        avail = rule_number(spec.get("avail", "G1"), where)
        alter = rule_number(spec.get("alter", "G1"), where)
        access = spec.get("access", 1)
        access = ACCESS.get(access, access)
        conf = spec.get("conf", 0)
        conf = CONF.get(conf, conf)
        limit_kind = spec.get("limit_kind", 0)
        limit_kind = 1 if limit_kind == "mask" else limit_kind
        for label, v, top in (("access", access, 3), ("conf", conf, 3), ("limit_kind", limit_kind, 3)):
            if not isinstance(v, int) or not 0 <= v <= top:
                raise BlockgenError(f"{where}: {label} {v!r} outside 0..{top}")
        fmt = spec.get("bit", spec.get("format", 0))
        fmt = number_or_text(fmt)
        if not isinstance(fmt, int) or not 0 <= fmt <= 7:
            raise BlockgenError(f"{where}: format/bit outside 0..7")
        fgroup = spec.get("format_group")
        secondary = spec.get("secondary", 0)
        if fgroup is not None:
            if not 0 <= fgroup < len(self.format_groups):
                raise BlockgenError(f"{where}: format_group {fgroup} not defined")
            secondary = fgroup
        if not 0 <= secondary <= 31:
            raise BlockgenError(f"{where}: secondary outside 0..31")
        enum_ref = self.enum_reference(spec.get("enum"), where)
        w6 = ((t << 12) | (limit_kind << 10) | (conf << 8) | (access << 6) |
              (0x20 if spec.get("prohibit_wiring") else 0) | (0x10 if spec.get("wire_effects") else 0) |
              (0x08 if fgroup is not None else 0))
        w7 = (fmt << 13) | (secondary << 8) | (enum_ref & 0xFF)
        w8 = 0x100 if spec.get("no_clone") else 0
        words = [name & 0xFFFF, value, low, high, avail, alter, w6, w7, w8]
        default = spec.get("default")
        symbol = spec.get("id") or (spec["name"] if isinstance(spec.get("name"), str) else None)
        label = english_of(spec["name"], where) if "name" in spec else "Reserved"
        return {"words": words, "type": t, "default": default, "symbol": symbol, "where": where, "label": label}

    def enum_reference(self, ref, where):
        if ref is None:
            return NONE_ENUM
        if isinstance(ref, int):
            if not -128 < ref < 128:
                raise BlockgenError(f"{where}: enum reference {ref} outside -127..127")
            return ref
        if ref.startswith("shared:"):
            key = ref[len("shared:"):]
            if key not in self.shared.enum_names:
                raise BlockgenError(f"{where}: no shared enumeration {key!r}")
            return self.shared.enum_names[key]
        if ref not in self.enum_names:
            raise BlockgenError(f"{where}: no enumeration {ref!r}")
        return self.enum_names[ref]

    def reference(self, ref, t, where, label, allow_const=True):
        """"ram:N", "nv:N", "ram.field[k]", "nv.field[k]", "rom:NAME", "grom:NAME" -> reference word."""
        if ref is None:
            raise BlockgenError(f"{where}: {label} reference missing")
        ref = number_or_text(ref)
        if not isinstance(ref, str):
            raise BlockgenError(f"{where}: {label} must be a reference string, not {ref!r}")
        match = re.fullmatch(r"(ram|nv)([:.])(.+)", ref)
        if match:
            area, sep, rest = match.groups()
            layout = self.ram if area == "ram" else self.nv
            offset = int(rest, 0) if sep == ":" else layout.offset_of(rest, where)
            size = 8 if t == 5 else max(1, {0: 1, 1: 1, 2: 2, 3: 4, 4: 4, 6: 4, 7: 2, 8: 4, 9: 1}[t])
            if offset + (size if label == "value" else 1) > layout.size:
                raise BlockgenError(f"{where}: {label} {ref} beyond the {area} record of {layout.size} bytes")
            return (0x8000 | offset) if area == "nv" else offset
        match = re.fullmatch(r"(g?rom):(\w+)", ref)
        if match and allow_const:
            table = self.rom if match.group(1) == "rom" else self.shared.rom
            if match.group(2) not in table.named:
                raise BlockgenError(f"{where}: no constant {ref!r}")
            return (0xC000 if match.group(1) == "rom" else 0x4000) | table.named[match.group(2)]
        raise BlockgenError(f"{where}: bad {label} reference {ref!r}")

    def limit(self, value, t, where, label):
        value = number_or_text(value)
        if value is None or value == "limits":
            if value is None and t not in (7, 8):
                raise BlockgenError(f"{where}: {label} limit missing")
            if value == "limits" and "limits" not in self.entry_points and not self.replaces:
                raise BlockgenError(f"{where}: {label} asks the Limits entry, which the class does not have")
            return 0xFFFF if value == "limits" else self.rom_constant(t, 0, where)
        if isinstance(value, (int, float)):
            return self.rom_constant(t, value, where)
        return self.reference(value, t, where, label)

    def rom_constant(self, t, value, where):
        fmt = CONST_FORMAT[t]
        return 0xC000 | self.rom.add(fmt, encode_constant(fmt, value, where))
