"""Five-language text tables of the block classes.

A text is given in a data file as a plain string (English only), as a table of languages
{en, fr, de, it, es} (missing translations fall back to English) or as {shared = "key"}, a text of
the shared table. The table layout is: u16 language mask, u16 0, one entry per id of {u32 offset,
u16 delta per further language}, then the UTF-16BE texts, each ending with 0.
"""

import struct

LANGUAGES = ("en", "fr", "de", "it", "es")
LANGUAGE_MASK = 0x001F


class BlockgenError(Exception):
    pass


def normalise_text(value, where):
    """Returns ('shared', key) or ('own', (en, fr, de, it, es))."""
    if isinstance(value, str):
        return ("own", (value,) * len(LANGUAGES))
    if isinstance(value, dict):
        if "shared" in value:
            if len(value) != 1:
                raise BlockgenError(f"{where}: a shared text takes no other keys")
            return ("shared", value["shared"])
        unknown = set(value) - set(LANGUAGES)
        if unknown:
            raise BlockgenError(f"{where}: unknown languages {sorted(unknown)}")
        if "en" not in value:
            raise BlockgenError(f"{where}: a text needs its English form")
        english = value["en"]
        return ("own", tuple(value.get(lang) or english for lang in LANGUAGES))
    raise BlockgenError(f"{where}: a text is a string or a table of languages, not {value!r}")


class TextTable:
    """Collects the texts of one table; equal texts share one id."""

    def __init__(self, reserved=()):
        self.texts = []
        self.index = {}
        for forms in reserved:
            self.texts.append(forms)

    def add(self, forms):
        if forms in self.index:
            return self.index[forms]
        self.index[forms] = len(self.texts)
        self.texts.append(forms)
        return self.index[forms]

    def set(self, text_id, forms):
        self.texts[text_id] = forms
        self.index.setdefault(forms, text_id)

    def to_bytes(self):
        entry_size = 4 + 2 * (len(LANGUAGES) - 1)
        pool = bytearray()
        pool_offsets = {}

        def place(text):
            if text not in pool_offsets:
                pool_offsets[text] = len(pool)
                pool.extend(text.encode("utf-16-be") + b"\0\0")
            return pool_offsets[text]

        entries = bytearray()
        base = entry_size * len(self.texts)
        for forms in self.texts:
            first = place(forms[0])
            if len(pool) - first > 0xFFFF - 1024:
                # keep every translation within reach of its English text's 16-bit delta
                first = len(pool)
                pool.extend(forms[0].encode("utf-16-be") + b"\0\0")
            deltas = []
            for text in forms[1:]:
                if text == forms[0]:
                    deltas.append(0)
                    continue
                deltas.append(len(pool) - first)
                pool.extend(text.encode("utf-16-be") + b"\0\0")
                if deltas[-1] > 0xFFFF:
                    raise BlockgenError("text table too large for 16-bit deltas")
            entries.extend(struct.pack(">I", base + first))
            entries.extend(struct.pack(">" + "H" * len(deltas), *deltas))
        return struct.pack(">HH", LANGUAGE_MASK, 0) + bytes(entries) + bytes(pool)
