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
    """Collects the texts of one table. Pinned texts keep their ids; every other text takes the lowest
    free id on first appearance, and equal texts share one id."""

    def __init__(self, reserved=()):
        self.texts = []
        self.index = {}
        self.pinned = {}
        self.free = 0  # no id below is free: pins come before the texts that fill the gaps
        for forms in reserved:
            self.texts.append(forms)

    def add(self, forms):
        if forms in self.index:
            return self.index[forms]
        while self.free < len(self.texts) and self.texts[self.free] is not None:
            self.free += 1
        if self.free == len(self.texts):
            self.texts.append(None)
        text_id = self.free
        self.texts[text_id] = forms
        self.index[forms] = text_id
        return text_id

    def set(self, text_id, forms):
        self.texts[text_id] = forms
        self.index.setdefault(forms, text_id)

    def pin(self, text_id, forms, where):
        """Places a text at a fixed id before any other text is added; the ids between stay free."""
        if not 0 <= text_id <= 0x7FFF:
            raise BlockgenError(f"{where}: its id lies outside the table's 16-bit ids")
        if text_id in self.pinned:
            raise BlockgenError(f"{where}: its id is already pinned by {self.pinned[text_id]}")
        if text_id < len(self.texts) and self.texts[text_id] is not None:
            raise BlockgenError(f"{where}: its id is reserved for the class's help or name")
        self.texts.extend([None] * (text_id + 1 - len(self.texts)))
        self.pinned[text_id] = where
        self.set(text_id, forms)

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
            forms = forms or ("",) * len(LANGUAGES)  # an id no text took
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
