"""Include visibility guard: a target names include folders of its own folder only; another folder's
headers reach it only through linking the library that owns them. So no global include folder, no
folder reaching into another's include/ or src/, and no -I hidden in compile options or flags.

    includes.py BUILD_DIR
"""
import os
import sys

from facts import Facts, under

INCLUDE_PROPERTIES = ("INCLUDE_DIRECTORIES", "INTERFACE_INCLUDE_DIRECTORIES", "INTERFACE_SYSTEM_INCLUDE_DIRECTORIES")
OPTION_PROPERTIES = ("COMPILE_OPTIONS", "INTERFACE_COMPILE_OPTIONS")
INCLUDE_FLAGS = ("-I", "-isystem", "-iquote", "-idirafter", "-include", "--include", "/I")


def owner(facts, folder):
    """The folder with the CMakeLists.txt that owns <folder> (relative to the source tree)."""
    while folder not in ("", ".") and not os.path.exists(os.path.join(facts.root, folder, "CMakeLists.txt")):
        folder = os.path.dirname(folder)
    return folder or "."


def cache_flags(facts):
    flags = {}
    with open(os.path.join(facts.build, "CMakeCache.txt")) as cache:
        for line in cache:
            name = line.split(":", 1)[0]
            if name.startswith(("CMAKE_C_FLAGS", "CMAKE_CXX_FLAGS")) and "=" in line:
                flags[name] = line.split("=", 1)[1].strip()
    return flags


def main(build):
    facts = Facts(build)
    errors = []
    folders = {t.dir for t in facts.targets.values() if t.dir != "."}
    for target in sorted(facts.targets.values(), key=lambda t: t.name):
        where = f"{target.dir}/CMakeLists.txt"
        for prop in INCLUDE_PROPERTIES:
            for path in target.items(prop):
                if facts.in_build(path):
                    # Generated headers: refused in the build folder of another target.
                    folder = os.path.relpath(os.path.realpath(path), facts.build)
                    holders = [d for d in folders if under(folder, d)]
                    mine = not holders or max(holders, key=len) == target.dir
                elif facts.relative(path) is not None:
                    mine = owner(facts, facts.relative(path)) == target.dir
                else:
                    continue
                if not mine:
                    errors.append(f"{where}: include visibility: {target.name} names another folder's include "
                                  f"folder {path}; link the library that owns it")
        for prop in OPTION_PROPERTIES:
            for option in target.items(prop):
                if option.startswith(INCLUDE_FLAGS):
                    errors.append(f"{where}: include visibility: {target.name} passes an include folder as a "
                                  f"compile option, {option}")
    for name, value in cache_flags(facts).items():
        if any(word.startswith(INCLUDE_FLAGS) for word in value.split()):
            errors.append(f"CMakeCache.txt: include visibility: {name} names a global include folder: {value}")
    if errors:
        print("\n".join(sorted(set(errors))))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
