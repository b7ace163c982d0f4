#!/usr/bin/env python3
"""Writes an upgrade package: make_package.py OUT DEST=CONTENT... (gzip tar with upgrade.xml and digests)."""
import hashlib
import io
import sys
import tarfile


def add(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    tar.addfile(info, io.BytesIO(data))


def main():
    out, pairs = sys.argv[1], sys.argv[2:]
    script = ['<?xml version="1.0"?>', '<upgrade xmlns="http://quillmere.invalid/kvn/Upgrade/1">']
    with tarfile.open(out, "w:gz", format=tarfile.USTAR_FORMAT) as tar:
        for n, pair in enumerate(pairs):
            dest, content = pair.split("=", 1)
            data = content.encode()
            add(tar, f"files/f{n}.bin", data)
            add(tar, f"files/f{n}.md5", (hashlib.md5(data).hexdigest().upper() + "  f.bin\n").encode())
            script.append(f"  <copy><source>files/f{n}.bin</source><dest>{dest}</dest><md5>files/f{n}.md5</md5></copy>")
        script.append("</upgrade>\n")
        add(tar, "upgrade.xml", "\n".join(script).encode())


if __name__ == "__main__":
    main()
