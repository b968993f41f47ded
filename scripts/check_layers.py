#!/usr/bin/env python3
"""Fails when an include in tools/ points against the layer order of
tools/layers.txt, when modules (a header and its source) include each other
in a cycle, or when an outside library's
header reaches a layer below the one it belongs to. The folders that
layers.txt names as standing on the tool (beside tools/: bindings/,
monitor/) may include any layer; no layer includes them, and they include
neither each other.

usage: check_layers.py [TOOLS_DIR]   (default: the tools/ beside scripts/)
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
SOURCES = (".cpp", ".hpp", ".h")


ON_TOP = "on top:"


def read_layers(path):
    """Each layer's rank (layers of one line share it), the outside
    headers (prefixes) first allowed at each rank, and the folders beside
    tools/ that stand on top of it."""
    rank, outside, on_top = {}, [], []
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith(ON_TOP):
            on_top += line[len(ON_TOP):].split()
            continue
        names, _, headers = line.partition(":")
        level = len({r for r in rank.values()})
        for name in names.split():
            rank[name] = level
        outside += [(prefix, level) for prefix in headers.split()]
    return rank, outside, on_top


def layer_of(tools, path):
    rel = path.relative_to(tools)
    return rel.parts[0] if len(rel.parts) > 1 else None


def resolve(roots, path, name):
    """Our file a quoted include names (its own folder first, then tools/,
    then the folder holding tools/), or None for a header from outside the
    tool and the folders on top of it."""
    tools = roots[0]
    for base in (path.parent, tools, tools.parent):
        candidate = (base / name).resolve()
        if candidate.is_file() and any(root in candidate.parents for root in roots):
            return candidate
    return None


def check(tools):
    tools = tools.resolve()
    rank, outside, on_top = read_layers(tools / "layers.txt")
    top = max(rank.values(), default=0) + 1
    problems = []
    consumers = []
    for folder in on_top:
        if (tools.parent / folder).is_dir():
            consumers.append((tools.parent / folder).resolve())
        else:
            problems.append(f"layers.txt: no folder {folder}/ beside tools/")
    roots = [tools, *consumers]
    files = sorted(p.resolve() for root in roots for p in root.rglob("*") if p.suffix in SOURCES)

    def consumer_of(path):
        return next((c for c in consumers if c in path.parents), None)

    def shown(path):
        """tools/ files by their layer and name, the others by their folder."""
        return path.relative_to(tools.parent if consumer_of(path) else tools)

    def level(path):
        if consumer_of(path):
            return top + 1
        layer = layer_of(tools, path)
        if layer is None:
            return top
        if layer not in rank:
            problems.append(f"{shown(path)}: folder {layer}/ is no layer of layers.txt")
            return top
        return rank[layer]

    ours, theirs = {}, {}
    for path in files:
        ours[path], theirs[path] = [], []
        for kind, name in INCLUDE.findall(path.read_text(errors="replace")):
            target = resolve(roots, path, name) if kind == '"' else None
            (ours[path] if target else theirs[path]).append(target or name)

    for path in files:
        rel = shown(path)
        for target in ours[path]:
            if target == path:
                continue
            mine, its = consumer_of(path), consumer_of(target)
            if its and not mine:
                problems.append(
                    f"{rel}: includes {shown(target)}, which stands on top of the tool's layers"
                )
                continue
            if mine:
                if its and its != mine:
                    problems.append(
                        f"{rel}: includes {shown(target)}; {mine.name}/ and {its.name}/ "
                        f"include neither each other"
                    )
                continue
            mine, its = level(path), level(target)
            if its > mine or (its == mine and layer_of(tools, path) != layer_of(tools, target)):
                problems.append(
                    f"{rel}: includes {shown(target)}, "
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
                    through = "" if via == path else f" through {shown(via)}"
                    problems.append(
                        f"{shown(path)}: reaches <{name}>{through}, "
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
                    names = " -> ".join(str(shown(m)) for m in cycle + [target])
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
