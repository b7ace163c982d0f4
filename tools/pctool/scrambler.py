"""The scrambled form in which the instrument keeps a stored password parameter (the archive
servers' passwords): an 8-character salt of alphabet characters, then two alphabet characters (the
high and low hexadecimal digit) for each clear character XORed with the salt. The alphabet is read
from the instrument's own source, the one place it lives."""

import os
import re
import secrets

KEY_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core", "blocks", "scrambler",
                          "include", "scrambler", "scrambler_key.h")
SALT = 8


def alphabet():
    with open(KEY_HEADER, encoding="latin-1") as f:
        found = re.search(r'kAlphabet\[17\]\s*=\s*"([^"]{16})"', f.read())
    if found is None:
        raise RuntimeError(f"{KEY_HEADER}: no 16-character alphabet in it")
    return found.group(1)


def capacity(text_registers):
    """The longest clear text whose scrambled form fits a text of that many registers."""
    return (text_registers - 1 - SALT) // 2


def scrambled(clear):
    key = alphabet()
    salt = "".join(secrets.choice(key) for _ in range(SALT))
    out = salt
    for i, ch in enumerate(clear):
        v = (ord(ch) ^ ord(salt[i % SALT])) & 0xFF
        out += key[v >> 4] + key[v & 15]
    return out
