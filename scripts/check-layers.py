#!/usr/bin/env python3
"""Checks every include of the program's code against the layer table in core/README.md.

The table gives each layer of the core a folder and its modules, from the top layer down. A core
module lives in its layer's folder and includes only modules of its own layer or of the layers
above it, never Qt or anything outside the core, and no two modules need each other, directly or
through others. Outside the core, the window (gui/), main.cpp, the bench and the tests' support
use only the core's public headers (a header named *_detail.h is for the core and its tests), the
window and main.cpp nothing of the tests or the bench, and the bench and the tests' support
nothing of the window. Prints every problem and exits 1 when there is one.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
core = root / "core"

# module -> (rank, folder), from the rows of the table whose folder cell names a core folder.
layers = {}
for line in (core / "README.md").read_text(encoding="utf-8").splitlines():
    cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
    if len(cells) < 3:
        continue
    folder = re.fullmatch(r"`core/([a-z0-9_]+)/`", cells[1])
    if not folder:
        continue
    rank = len({rank for rank, _ in layers.values()})
    for module in re.findall(r"`([a-z0-9_]+)`", cells[2]):
        layers[module] = (rank, folder.group(1))

include_line = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
core_header = re.compile(r"core/([a-z0-9_]+)/([a-z0-9_]+)\.h")
qt_header = re.compile(r"Q[A-Za-z]+|Qt[A-Za-z]*/.*|q[a-z]+\.h")

problems = []


def sources(folder):
    return sorted(path for path in folder.rglob("*") if path.suffix in (".h", ".cpp"))


def read_includes(path):
    return include_line.findall(path.read_text(encoding="utf-8"))


def check_core_header(path, name, *, detail_allowed):
    """Checks an include of a core header from outside the core or from inside it."""
    match = core_header.fullmatch(name)
    if not match:
        problems.append(f"{path}: includes {name}, which is not core/<layer>/<module>.h")
        return None
    folder, module = match.groups()
    if module not in layers and not module.endswith("_detail"):
        problems.append(f"{path}: includes {name}, whose module is not in the layer table")
        return None
    owner = module[: -len("_detail")] if module.endswith("_detail") else module
    if owner in layers and layers[owner][1] != folder:
        problems.append(f"{path}: includes {name}, but {owner} is in core/{layers[owner][1]}/")
    if module.endswith("_detail") and not detail_allowed:
        problems.append(f"{path}: includes {name}, a header internal to the core")
    return owner


# The core itself.
needs = {}
for path in sources(core):
    relative = path.relative_to(core)
    module = path.stem[: -len("_detail")] if path.stem.endswith("_detail") else path.stem
    if module not in layers:
        problems.append(f"{path}: {module} is not in the layer table of core/README.md")
        continue
    rank, folder = layers[module]
    if len(relative.parts) != 2 or relative.parts[0] != folder:
        problems.append(f"{path}: {module} belongs in core/{folder}/")
    needed = needs.setdefault(module, set())
    for kind, name in read_includes(path):
        if kind == "<" and qt_header.fullmatch(name):
            problems.append(f"{path}: includes <{name}>: the core has no Qt in it")
        elif kind == '"' and not name.startswith("core/"):
            problems.append(f"{path}: includes {name}, which is outside the core")
        elif kind == '"':
            owner = check_core_header(path, name, detail_allowed=True)
            if owner and owner != module:
                needed.add(owner)
                if layers[owner][0] > rank:
                    problems.append(f"{path}: includes {name}, a layer below {module}'s")

# The code around the core: what each may include besides the core's public headers.
outside = {
    "gui": ("gui/",),
    "main.cpp": ("gui/",),
    "bench": ("bench/", "support/"),
    "tests/support": ("support/",),
}
for place, allowed in outside.items():
    target = root / place
    for path in [target] if target.is_file() else sources(target):
        for kind, name in read_includes(path):
            if kind == "<":
                if qt_header.fullmatch(name) and place in ("bench", "tests/support"):
                    problems.append(f"{path}: includes <{name}>, and Qt is the window's alone")
            elif name.startswith("core/"):
                check_core_header(path, name, detail_allowed=False)
            elif not name.startswith(allowed) and not (path.parent / name).exists():
                problems.append(f"{path}: includes {name}, which {place} may not use")


def find_cycle(start):
    path, seen = [start], set()

    def walk(module):
        for included in sorted(needs.get(module, ())):
            if included == start:
                return path + [start]
            if included not in seen:
                seen.add(included)
                path.append(included)
                found = walk(included)
                if found:
                    return found
                path.pop()
        return None

    return walk(start)


reported = set()
for module in sorted(needs):
    cycle = find_cycle(module)
    if cycle and frozenset(cycle) not in reported:
        reported.add(frozenset(cycle))
        problems.append("cycle: " + " -> ".join(cycle))

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
