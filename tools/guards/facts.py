"""The target graph the guards read: <build>/guards/targets.tsv, written by cmake/guards.cmake at
generate time with every generator expression evaluated."""
import os
import sys
from dataclasses import dataclass, field

# Folders of product code: every guard is about these.
PRODUCT_ROOTS = ("quillmere_lib", "platform", "board", "core", "app")


@dataclass
class Target:
    name: str
    type: str
    dir: str  # source folder, relative to the repository
    props: dict = field(default_factory=dict)

    def items(self, prop):
        return [v for v in self.props.get(prop, "").split(";") if v]


def under(path, folder):
    return folder == "." or path == folder or path.startswith(folder + "/")


def is_product(path):
    return any(under(path, root) for root in PRODUCT_ROOTS)


class Facts:
    def __init__(self, build):
        self.build = os.path.realpath(build)
        self.root = self._source_root()
        self.targets = {}
        path = os.path.join(self.build, "guards", "targets.tsv")
        if not os.path.exists(path):
            sys.exit(f"guards: {path} is missing; configure {self.build} with this tree's CMakeLists first")
        with open(path) as lines:
            for line in lines:
                name, kind, folder, *rest = line.rstrip("\n").split("\t")
                props = dict(item.split("=", 1) for item in rest)
                self.targets[name] = Target(name, kind, folder, props)

    def _source_root(self):
        with open(os.path.join(self.build, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    return os.path.realpath(line.split("=", 1)[1].strip())
        sys.exit(f"guards: {self.build} is not a configured build folder")

    def relative(self, path):
        """A path inside the source tree, relative to it; None for any other path."""
        path = os.path.realpath(path)
        if path == self.root or path.startswith(self.root + "/"):
            return os.path.relpath(path, self.root)
        return None

    def in_build(self, path):
        path = os.path.realpath(path)
        return path == self.build or path.startswith(self.build + "/")

    def product_targets(self):
        return [t for t in self.targets.values() if is_product(t.dir)]
