"""Host call guard: no object file of a product target references a host clock, sleep, thread, mutex,
semaphore or poll/select wait, except in the places host_calls.txt sanctions. It reads the undefined
symbols of the compiled objects (nm), so no spelling of the call escapes it.

    host_calls.py BUILD_DIR
"""
import os
import re
import subprocess
import sys

from facts import Facts, under

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host_calls.txt")


def read_data():
    symbols, allowed, checked = [], [], []
    with open(DATA) as lines:
        for line in lines:
            if line.startswith("#") or not line.strip():
                continue
            kind, rest = line.split(None, 1)
            if kind == "symbol":
                symbols.append(rest.strip())
            elif kind == "allow":
                path, names = rest.split()[:2]
                allowed.append((path, re.compile(names)))
            elif kind == "check":
                checked += rest.split()
    return re.compile("|".join(f"(?:{s})" for s in symbols)), allowed, checked


def sources_of(facts, target, obj):
    """The sources an object was compiled from, relative to the repository (Ninja and Makefiles both
    place it at CMakeFiles/<target>.dir/<path below the target's folder>.o). A unity build's object
    (cmake/unity.cmake: a merged file in _qm_unity/ of the target's build folder) holds every source
    its merged file includes, each named relative to the merged file."""
    marker = f"/CMakeFiles/{target.name}.dir/"
    rel = obj.split(marker, 1)[1] if marker in obj else os.path.basename(obj)
    rel = os.path.normpath(re.sub(r"\.(o|obj)$", "", rel))
    if rel.startswith("_qm_unity/"):
        merged = os.path.join(obj.split(marker, 1)[0], rel)
        with open(merged) as text:
            members = re.findall(r'^#include "(.+)"$', text.read(), re.M)
        return [facts.relative(os.path.join(os.path.dirname(merged), m)) or m for m in members]
    return [rel if rel.startswith("__/") else os.path.normpath(os.path.join(target.dir, rel))]


def main(build):
    facts = Facts(build)
    forbidden, allowed, checked = read_data()
    objects = {}
    for target in facts.targets.values():
        if not any(under(target.dir, root) for root in checked):
            continue
        for obj in target.items("OBJECTS"):
            objects[obj] = sources_of(facts, target, obj)
    missing = [o for o in objects if not os.path.exists(o)]
    if missing:
        print(f"host calls: {len(missing)} object files are not built, e.g. {missing[0]}; build {build} first")
        return 1
    errors = set()
    for chunk in range(0, len(objects), 500):
        names = sorted(objects)[chunk:chunk + 500]
        out = subprocess.run(["nm", "-A", "-u", "-C", *names], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            obj, _, rest = line.partition(":")
            symbol = rest.split(None, 1)[-1].split("@", 1)[0].strip()
            sources = objects[obj]
            # In a merged object the call may come from any of its sources: each must be allowed it.
            sanctioned = all(any(under(source, path) and symbols.fullmatch(symbol) for path, symbols in allowed)
                             for source in sources)
            if forbidden.fullmatch(symbol) and not sanctioned:
                errors.add(f"{' or '.join(sources)}: host call: {symbol} (only platform/kernel may wait, sleep or "
                           "read clocks)")
    if errors:
        print("\n".join(sorted(errors)))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
