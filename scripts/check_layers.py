#!/usr/bin/python3
"""Checks the include graph of a source tree: the libraries include only downwards
(base <- protocol <- core <- agent <- cli), the rooms under agent/ include one another without
a cycle, and only agent/daemon/ (the wiring) and cli/ include agent/daemon/.

Usage: check_layers.py ROOT   (exit status 1 and one line per fault when the graph is wrong)
Tests under tests/ may include any room; they are not scanned."""

import os
import re
import sys

LIBRARIES = ["base", "protocol", "core", "agent", "cli"]
# Directories beside the libraries whose sources may include any library.
OTHERS = ["bench", "fuzz", "tools", "recipes"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def sources(root, top):
    for d, _, files in os.walk(os.path.join(root, top)):
        for f in sorted(files):
            if f.endswith((".hpp", ".cpp", ".h", ".cc")):
                path = os.path.join(d, f)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def room_of(rel):
    """The room of an agent source (agent/<room>/...); None for a file directly in agent/."""
    parts = rel.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "agent" else None


def find_cycle(graph):
    """One cycle of the graph as a list of nodes (first repeated last), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(root):
    faults = []
    rooms = {}  # room -> {included room -> first "file:line" that includes it}
    for top in LIBRARIES + OTHERS:
        for rel, path in sources(root, top):
            for number, target in includes(path):
                where = f"{rel}:{number}"
                lib = target.split("/")[0]
                if top in LIBRARIES and lib in LIBRARIES and LIBRARIES.index(lib) > LIBRARIES.index(top):
                    faults.append(f"{where}: {top}/ includes {target} from the library above it")
                if target.startswith("agent/daemon/") and top != "cli" and not rel.startswith("agent/daemon/"):
                    faults.append(f"{where}: includes {target}; only agent/daemon/ and cli/ may include the wiring room")
                src, dst = room_of(rel), room_of(target)
                if src and dst and src != dst:
                    rooms.setdefault(src, {}).setdefault(dst, where)
    graph = {room: set(targets) for room, targets in rooms.items()}
    cycle = find_cycle(graph)
    if cycle:
        steps = [f"agent/{a} -> agent/{b} ({rooms[a][b]})" for a, b in zip(cycle, cycle[1:])]
        faults.append("the rooms under agent/ include one another in a cycle: " + "; ".join(steps))
    return faults


def run(check_tree, usage):
    """The command line of a tree check: one line per fault, exit status 1 when there is any."""
    if len(sys.argv) != 2:
        print(usage.strip(), file=sys.stderr)
        return 2
    faults = check_tree(sys.argv[1])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(run(check, __doc__))
