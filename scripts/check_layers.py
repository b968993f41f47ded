#!/usr/bin/env python3
"""Fails when an include in tools/ points against the layer order of
tools/layers.txt, when modules (a header and its source) include each other
in a cycle, or when an outside library's
header reaches a layer below the one it belongs to.

usage: check_layers.py [TOOLS_DIR]   (default: the tools/ beside scripts/)
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
SOURCES = (".cpp", ".hpp", ".h")


def read_layers(path):
    """Each layer's rank (layers of one line share it) and the outside
    headers (prefixes) first allowed at each rank."""
    rank, outside = {}, []
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        names, _, headers = line.partition(":")
        level = len({r for r in rank.values()})
        for name in names.split():
            rank[name] = level
        outside += [(prefix, level) for prefix in headers.split()]
    return rank, outside


def layer_of(tools, path):
    rel = path.relative_to(tools)
    return rel.parts[0] if len(rel.parts) > 1 else None


def resolve(tools, path, name):
    """Our file a quoted include names (its own folder first, then tools/),
    or None for a header from outside the tool."""
    for base in (path.parent, tools):
        candidate = (base / name).resolve()
        if candidate.is_file() and tools in candidate.parents:
            return candidate
    return None


def check(tools):
    tools = tools.resolve()
    rank, outside = read_layers(tools / "layers.txt")
    top = max(rank.values(), default=0) + 1
    files = sorted(p.resolve() for p in tools.rglob("*") if p.suffix in SOURCES)
    problems = []

    def level(path):
        layer = layer_of(tools, path)
        if layer is None:
            return top
        if layer not in rank:
            problems.append(f"{path.relative_to(tools)}: folder {layer}/ is no layer of layers.txt")
            return top
        return rank[layer]

    ours, theirs = {}, {}
    for path in files:
        ours[path], theirs[path] = [], []
        for kind, name in INCLUDE.findall(path.read_text(errors="replace")):
            target = resolve(tools, path, name) if kind == '"' else None
            (ours[path] if target else theirs[path]).append(target or name)

    for path in files:
        rel = path.relative_to(tools)
        for target in ours[path]:
            if target == path:
                continue
            mine, its = level(path), level(target)
            if its > mine or (its == mine and layer_of(tools, path) != layer_of(tools, target)):
                problems.append(
                    f"{rel}: includes {target.relative_to(tools)}, "
                    f"which is not below layer {layer_of(tools, path) or 'main'}"
                )

    # Outside headers reached, through our own headers too.
    reached = {}

    def reach(path, seen):
        if path in reached:
            return reached[path]
        names = {(name, path) for name in theirs[path]}
        for target in ours[path]:
            if target not in seen:
                names |= reach(target, seen | {target})
        reached[path] = names
        return names

    for path in files:
        mine = level(path)
        for name, via in sorted(reach(path, {path}), key=lambda n: (n[0], str(n[1]))):
            for prefix, allowed in outside:
                if name.startswith(prefix) and allowed > mine:
                    through = "" if via == path else f" through {via.relative_to(tools)}"
                    problems.append(
                        f"{path.relative_to(tools)}: reaches <{name}>{through}, "
                        f"which belongs to a higher layer"
                    )

    # Cycles among our modules (a header with its source), each told once.
    arrows = {}
    for path in files:
        arrows.setdefault(path.with_suffix(""), set()).update(
            t.with_suffix("") for t in ours[path] if t.with_suffix("") != path.with_suffix("")
        )
    state, stack, told = {}, [], set()

    def visit(module):
        state[module] = "open"
        stack.append(module)
        for target in sorted(arrows.get(module, ())):
            if state.get(target) == "open":
                cycle = stack[stack.index(target):]
                if frozenset(cycle) not in told:
                    told.add(frozenset(cycle))
                    names = " -> ".join(str(m.relative_to(tools)) for m in cycle + [target])
                    problems.append(f"include cycle: {names}")
            elif target not in state:
                visit(target)
        stack.pop()
        state[module] = "done"

    for module in sorted(arrows):
        if module not in state:
            visit(module)
    return problems


def main(argv):
    tools = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent / "tools"
    if not (tools / "layers.txt").is_file():
        print(f"check_layers: no layers.txt in {tools}", file=sys.stderr)
        return 2
    problems = check(tools)
    for problem in problems:
        print(f"check_layers: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
