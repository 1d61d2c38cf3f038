#!/usr/bin/python3
"""Checks that every namespace a library source opens follows the folder it lives in, so that a
reader can tell from a name where to find it:

- a file in a folder below its library directory opens namespaces that begin with the folder's
  path (`core/recipe/raw.hpp` -> `recipe` or `recipe::raw`, `agent/peer/link.hpp` -> `peer` or
  `peer::link`);
- a file directly in the library directory opens its own name (`core/chain.hpp` -> `chain`);
  base/ opens `base`;
- a name of another module that a file only declares ahead (`namespace yaml { class Node; }`), or
  in which it only declares functions over that module's types, where it includes the module
  (core/debug.hpp's debug forms, found beside the types they show), and the namespaces of the
  standard and third-party libraries (a `std::hash` or `fmt::formatter` specialisation), are not
  the file's own and are not checked.

The agent keeps a few names older than its rooms. `agent/README.md` lists each with the places
(paths below agent/, a trailing `/` for a folder and everything under it) where it is used; a
name is allowed only there, and a row that names nothing in its places is a fault too, so the
table cannot go stale.

Usage: check_names.py ROOT   (exit status 1 and one line per fault)"""

import os
import re
import sys

sys.dont_write_bytecode = True  # the test run leaves the source tree as it found it
import check_layers  # noqa: E402

LIBRARIES = ["base", "protocol", "core", "agent", "cli"]
FOREIGN = {"std", "fmt", "boost", "CLI", "testing", "YAML", "nlohmann"}
EXCEPTIONS_FILE = "agent/README.md"

TOKEN = re.compile(r"\bnamespace\s+([A-Za-z_][\w:]*)\s*\{|\bnamespace\s*\{|\binline\s+namespace\s+\w+\s*\{|[{}]")
FORWARD = re.compile(
    r"^(?:(?:template\s*<[^<>]*>\s*)?(?:class|struct|union)\s+\w+\s*;"
    r"|enum(?:\s+class|\s+struct)?\s+\w+\s*:\s*[\w:]+\s*;|\s+)*$")
ROW = re.compile(r"^\|\s*(.*?)\s*\|\s*(.*?)\s*\|\s*$")
TICKED = re.compile(r"`([^`]+)`")


def strip(text):
    """The source without comments, string and character literals (kept as empty quotes)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c == "R" and text.startswith('"', i + 1) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            i = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""')
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append(c + c)
        else:
            out.append(c)
            i += 1
    return "".join(out)


def opened(text):
    """(namespace, body) for each named namespace a file opens outside any other named one."""
    text = strip(text).replace("FMT_BEGIN_NAMESPACE", "namespace fmt {").replace("FMT_END_NAMESPACE", "}")
    stack = []  # per open brace: a name, "" for an unnamed or inline namespace, None for anything else
    found = []
    for m in TOKEN.finditer(text):
        tok = m.group(0)
        if tok == "}":
            if stack:
                name, start = stack.pop()
                if name and not any(s[0] for s in stack):
                    found.append((name, text[start:m.start()]))
            continue
        if tok == "{":
            stack.append((None, m.end()))
        elif m.group(1):
            stack.append((m.group(1), m.end()))
        else:
            stack.append(("", m.end()))
    return found


def own_prefix(rel):
    """The namespace a library source must open, from its path."""
    parts = rel[: rel.rfind(".")].split("/")
    lib, below = parts[0], parts[1:]
    if lib == "base":
        return "base"
    if len(below) == 1:
        return below[0]
    return "::".join(below[:-1])


def read_exceptions(root):
    """[(namespace, [place, ...])] from the agent's table of names older than its rooms."""
    path = os.path.join(root, EXCEPTIONS_FILE)
    rows = []
    if not os.path.exists(path):
        return rows
    in_table = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line)
            if not m:
                in_table = False
                continue
            if (m.group(1), m.group(2)) == ("namespace", "where"):
                in_table = True
            if not in_table or "---" in m.group(1):
                continue
            names = TICKED.findall(re.sub(r"\([^)]*\)", "", m.group(1)))
            places = TICKED.findall(m.group(2))
            if names and places:
                rows.extend((name, places) for name in names)
    return rows


def in_place(rel, place):
    below = rel[len("agent/"):rel.rfind(".")]
    if place.endswith("/"):
        return below.startswith(place)
    return below == place


def follows(name, prefix):
    return name == prefix or name.startswith(prefix + "::")


def module_names(root, path):
    """The names the library headers a source includes open where they live."""
    names = set()
    for _, target in check_layers.includes(path):
        if target.split("/")[0] not in LIBRARIES or not os.path.exists(os.path.join(root, target)):
            continue
        with open(os.path.join(root, target), encoding="utf-8", errors="replace") as f:
            names.update(name for name, _ in opened(f.read()) if follows(name, own_prefix(target)))
    return names


def check(root):
    faults = []
    exceptions = read_exceptions(root)
    used = set()
    for lib in LIBRARIES:
        for d, dirs, files in os.walk(os.path.join(root, lib)):
            dirs.sort()
            for f in sorted(files):
                if not f.endswith((".hpp", ".cpp")):
                    continue
                path = os.path.join(d, f)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                prefix = own_prefix(rel)
                with open(path, encoding="utf-8", errors="replace") as src:
                    text = src.read()
                blocks = opened(text)
                for name, body in blocks:
                    if follows(name, prefix) or name.split("::")[0] in FOREIGN or FORWARD.match(body):
                        continue
                    if "{" not in body and name in module_names(root, path):
                        continue
                    allowed = [(n, p) for n, places in exceptions for p in places
                               if follows(name, n) and lib == "agent" and in_place(rel, p)]
                    if allowed:
                        used.update(allowed)
                        continue
                    listed = f", or a name {EXCEPTIONS_FILE} lists for its place" if lib == "agent" else ""
                    faults.append(f"{rel}: opens namespace {name}; a file there opens {prefix} or a name below it{listed}")
    for name, places in exceptions:
        for place in places:
            if (name, place) not in used:
                faults.append(f"{EXCEPTIONS_FILE}: {name} is listed for {place}, where no file opens it")
    return faults


if __name__ == "__main__":
    sys.exit(check_layers.run(check, __doc__))
