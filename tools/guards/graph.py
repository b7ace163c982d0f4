"""Layer graph guard: every link between product targets goes to the same wing or to a wing listed
above it in layers.txt, and the targets hold no cycle. Reads the evaluated graph of a build folder.

    graph.py BUILD_DIR
"""
import os
import sys

from facts import Facts, is_product, under

LAYERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "layers.txt")


def read_wings():
    wings = []  # (rank, name, folder)
    with open(LAYERS) as lines:
        for line in lines:
            words = line.split("#", 1)[0].split()
            if words:
                wings += [(len({w[1] for w in wings}), words[0], folder) for folder in words[1:]]
    return wings


def wing_of(folder, wings):
    found = [w for w in wings if under(folder, w[2])]
    return max(found, key=lambda w: len(w[2]))[:2] if found else None


def cycles(graph):
    """Strongly connected components of more than one target, or a target linking itself (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in graph[node]:
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1 or node in graph[node]:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def main(build):
    facts = Facts(build)
    wings = read_wings()
    graph = {}
    errors = []
    for target in sorted(facts.product_targets(), key=lambda t: t.name):
        where = f"{target.dir}/CMakeLists.txt"
        wing = wing_of(target.dir, wings)
        if wing is None:
            errors.append(f"{where}: layer graph: {target.name} lies in no wing of tools/guards/layers.txt")
        graph[target.name] = set()
        for item in dict.fromkeys(target.items("LINKS")):
            dep = facts.targets.get(item)
            if dep is None:
                if os.path.isabs(item) and (facts.relative(item) is not None or facts.in_build(item)):
                    errors.append(f"{where}: layer graph: {target.name} links a file of the tree, {item}")
                continue
            if not is_product(dep.dir):
                errors.append(f"{where}: layer graph: {target.name} links {dep.name} ({dep.dir}), outside the layers")
                continue
            graph[target.name].add(dep.name)
            dep_wing = wing_of(dep.dir, wings)
            if wing and dep_wing and dep_wing[0] > wing[0]:
                errors.append(f"{where}: layer graph: {target.name} ({wing[1]}) links {dep.name} ({dep_wing[1]}), "
                              f"a wing listed after it")
    for component in cycles(graph):
        errors.append(f"{facts.targets[component[0]].dir}/CMakeLists.txt: layer graph: cycle among "
                      + " ".join(component))
    if errors:
        print("\n".join(errors))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
