#!/usr/bin/env python3
"""Fails when a unit includes a unit of a higher layer, or when units include
each other in a circle. The layers are the table under "## Layers" in
docs/architecture.md: one row a layer, lowest first, each naming its units as
paths without extension, where "folder/*" is every unit of the folder that no
other row names."""
import fnmatch
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
root = os.path.abspath(root)

with open(os.path.join(root, "docs", "architecture.md"), encoding="utf-8") as f:
    text = f.read()
section = re.search(r"^## Layers\n(.*?)(?=^## |\Z)", text, re.S | re.M)
if not section:
    sys.exit("docs/architecture.md has no \"## Layers\" section")
layers = []  # (name, [patterns])
for line in section.group(1).splitlines():
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if len(cells) < 3 or not cells[0].isdigit():
        continue
    layers.append((cells[1], re.findall(r"`([^`]+)`", cells[2])))
if not layers:
    sys.exit("the layer table is empty")

units = set()
for folder in ("app", "controls", "framework", "report"):
    for directory, _, files in os.walk(os.path.join(root, folder)):
        for name in files:
            if name.endswith((".h", ".cpp")):
                units.add(os.path.relpath(os.path.join(directory, os.path.splitext(name)[0]), root))


def layer_of(unit):
    wildcard = None
    for index, (_, patterns) in enumerate(layers):
        for pattern in patterns:
            if "*" not in pattern and pattern == unit:
                return index
            if "*" in pattern and fnmatch.fnmatch(unit, pattern) and wildcard is None:
                wildcard = index
    return wildcard


problems = []
graph = {}
include = re.compile(r'^\s*#\s*include\s+"([^"]+)\.h"', re.M)
for unit in sorted(units):
    level = layer_of(unit)
    if level is None:
        problems.append(f"{unit}: in no layer of docs/architecture.md")
        continue
    graph[unit] = set()
    for extension in (".h", ".cpp"):
        path = os.path.join(root, unit + extension)
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            for used in include.findall(f.read()):
                if used == unit or used not in units:
                    continue
                graph[unit].add(used)
                other = layer_of(used)
                if other is not None and other > level:
                    problems.append(f"{unit} ({layers[level][0]}) includes {used} "
                                    f"({layers[other][0]}), a higher layer")

# Circles between units of one layer.
state = {}


def visit(unit, path):
    state[unit] = "open"
    for used in sorted(graph.get(unit, ())):
        if state.get(used) == "open":
            circle = path[path.index(used):] + [used]
            problems.append("units include each other: " + " -> ".join(circle))
        elif used not in state:
            visit(used, path + [used])
    state[unit] = "done"


for unit in sorted(graph):
    if unit not in state:
        visit(unit, [unit])

for problem in problems:
    print(problem)
print(f"{len(units)} units in {len(layers)} layers: " +
      ("no back-edge" if not problems else f"{len(problems)} problems"))
sys.exit(1 if problems else 0)
