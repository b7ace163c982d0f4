"""Orphan guard: every product source file is compiled by a product target, so none escapes the
object checks.

    orphans.py BUILD_DIR
"""
import os
import sys

from facts import PRODUCT_ROOTS, Facts

SOURCE_EXTENSIONS = (".c", ".cc", ".cpp", ".cxx", ".c++", ".cp", ".C")


def main(build):
    facts = Facts(build)
    built = set()
    for target in facts.product_targets():
        for source in target.items("SOURCES") + target.items("QM_UNITY_MERGED"):
            path = source if os.path.isabs(source) else os.path.join(facts.root, target.dir, source)
            rel = facts.relative(path)
            if rel is not None:
                built.add(rel)
    errors = []
    for root in PRODUCT_ROOTS:
        for folder, _, files in os.walk(os.path.join(facts.root, root)):
            for name in files:
                rel = facts.relative(os.path.join(folder, name))
                if name.endswith(SOURCE_EXTENSIONS) and rel not in built:
                    errors.append(f"{rel}: orphan source: no product target compiles it")
    if errors:
        print("\n".join(sorted(errors)))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
