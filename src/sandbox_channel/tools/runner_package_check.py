#!/usr/bin/python3
"""Checks the runner package before it is zipped: every module that a module of the zip imports
is in the zip too, and the modules import each other one way only (no cycle).

usage: runner_package_check.py RUNNER_DIR FILE...   (FILE: a path under RUNNER_DIR, as zipped)

Exits 0 when both hold; else names each missing module and each cycle and exits 1. The build runs
it on the list it zips, so a module left out fails the build, not the runner at its start.
"""

import ast
import os
import sys

PACKAGE = "velk_runner"


def module_of(path):
    """"velk_runner/users.py" -> "users"; "__main__.py" -> "__main__"."""
    name = path[:-3] if path.endswith(".py") else path
    if name.startswith(PACKAGE + "/"):
        name = name[len(PACKAGE) + 1:]
    return name


def imported(tree):
    """The package's modules that `tree` imports, wherever the import stands (one inside a
    function is a dependency as much as one at the top)."""
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            if node.level == 1 and node.module is None:
                found.update(alias.name for alias in node.names)
            elif node.level == 1:
                found.add(node.module.split(".")[0])
            elif node.level == 0 and node.module == PACKAGE:
                found.update(alias.name for alias in node.names)
            elif node.level == 0 and node.module and node.module.startswith(PACKAGE + "."):
                found.add(node.module.split(".")[1])
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.startswith(PACKAGE + "."):
                    found.add(alias.name.split(".")[1])
    return found


def cycles(graph):
    """Each cycle of `graph` ({module: set of modules}), as a list of modules, found by depth-first
    search; one cycle per back edge."""
    found, state = [], {}

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                found.append(path[path.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt, path)
        path.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [])
    return found


def check(runner_dir, files):
    """The problems of the zip made of `files`, as sentences (none: it may be zipped)."""
    problems = []
    graph = {}
    present = {module_of(f) for f in files}
    for f in files:
        with open(os.path.join(runner_dir, f), encoding="utf-8") as source:
            try:
                tree = ast.parse(source.read(), filename=f)
            except SyntaxError as e:
                problems.append(f"{f} does not parse: {e}")
                continue
        name = module_of(f)
        graph[name] = {m for m in imported(tree) if m != name}
        for m in sorted(graph[name]):
            if m not in present:
                problems.append(f"the runner's zip lacks {PACKAGE}/{m}.py, which {f} imports")
    for cycle in cycles({k: v for k, v in graph.items() if k != "__main__"}):
        problems.append("the runner's modules import each other in a cycle: " + " -> ".join(cycle))
    return problems


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(argv[1], argv[2:])
    for p in problems:
        print(f"runner package: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
