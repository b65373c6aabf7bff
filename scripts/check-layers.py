#!/usr/bin/env python3
"""Checks the core's includes against the layer table in core/README.md.

Each module (a .h/.cpp pair in core/) may include modules of its own layer or of the layers
above it, and no two modules may need each other, directly or through others. Prints every
include against the table and every cycle, and exits 1 when there is one.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
core = root / "core"

layers = {}
for line in (core / "README.md").read_text(encoding="utf-8").splitlines():
    cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
    if len(cells) < 2 or "`" not in cells[1]:
        continue
    rank = len(set(layers.values()))
    for module in re.findall(r"`([a-z0-9_]+)`", cells[1]):
        layers[module] = rank

includes = {}
for source in sorted(core.glob("*.[hc]*")):
    if source.suffix not in (".h", ".cpp"):
        continue
    module = source.stem
    needed = includes.setdefault(module, set())
    for included in re.findall(r'#include "core/([a-z0-9_]+)\.h"', source.read_text(encoding="utf-8")):
        if included != module:
            needed.add(included)

problems = []
for module in sorted(includes):
    if module not in layers:
        problems.append(f"core/{module}: not in the layer table of core/README.md")
        continue
    for included in sorted(includes[module]):
        if included in layers and layers[included] > layers[module]:
            problems.append(f"core/{module} includes core/{included}, a layer below it")


def find_cycle(start):
    path, seen = [start], set()

    def walk(module):
        for included in sorted(includes.get(module, ())):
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
for module in sorted(includes):
    cycle = find_cycle(module)
    if cycle and frozenset(cycle) not in reported:
        reported.add(frozenset(cycle))
        problems.append("cycle: " + " -> ".join(f"core/{name}" for name in cycle))

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
