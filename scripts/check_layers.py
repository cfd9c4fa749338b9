#!/usr/bin/env python3
"""Checks the include graph of the C++ libraries.

- The runtime floor: an Rtl* file includes only Rtl* units, so the platform layer
  never leans on the units built on it.
- The library graph: a folder includes only itself and the folders below it.
- No unit-level include loops in the runtime library, the floor every other library
  stands on: a unit is a header and its source; unit A uses unit B when either file
  of A includes B's header.
- One definition per class: a class, struct or union of one qualified name defined in
  two files (two libraries, or two sources of one) breaks the one-definition rule once
  both are linked into one program; the linker keeps one of the inline members and
  the other file's objects are built, copied and freed with the wrong layout. Classes
  in an anonymous namespace are file-local and not counted.

Prints each fault and exits 1 when there is any.
"""

import os
import re
import sys

# Each library and the libraries it may include (besides itself); the graph is
# closed transitively below. dataset/ and datatypes/ form one library.
ALLOWED = {
    "runtime": set(),
    "transport": {"runtime"},
    "crypto": {"runtime"},
    "data": {"runtime", "transport", "crypto"},
    "mssql": {"data"},
    "tds": {"mssql", "crypto", "tls", "ssh"},
    "python": {"tds"},
    "pki": {"crypto", "transport"},
    "tls": {"pki", "transport"},
    "ssh": {"tls", "transport"},
    "json": {"ssh"},
    "websocket": {"json", "tls", "transport"},
}
LIBRARY_OF_FOLDER = {"dataset": "data", "datatypes": "data"}
LOOP_CHECKED = {"runtime"}
SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def library(folder):
    return LIBRARY_OF_FOLDER.get(folder, folder)


def closure(lib):
    seen, todo = set(), [lib]
    while todo:
        for below in ALLOWED.get(todo.pop(), ()):
            if below not in seen:
                seen.add(below)
                todo.append(below)
    return seen


def source_files(root):
    for folder in sorted(set(ALLOWED) | set(LIBRARY_OF_FOLDER)):
        path = os.path.join(root, folder)
        if not os.path.isdir(path):
            continue
        # The libraries are flat: one folder, no subfolders.
        for name in sorted(os.listdir(path)):
            if name.endswith(SOURCE_SUFFIXES):
                yield folder, name


def unit_of(folder, name):
    return folder + "/" + os.path.splitext(name)[0]


def check(root):
    faults = []
    uses = {}
    for folder, name in source_files(root):
        with open(os.path.join(root, folder, name), encoding="utf-8", errors="replace") as f:
            includes = INCLUDE.findall(f.read())
        unit = unit_of(folder, name)
        where = folder + "/" + name
        for inc in includes:
            parts = inc.split("/")
            if len(parts) != 2:
                continue
            inc_folder, inc_name = parts
            if inc_folder not in ALLOWED and inc_folder not in LIBRARY_OF_FOLDER:
                continue
            inc_unit = unit_of(inc_folder, inc_name)
            if name.startswith("Rtl") and not inc_name.startswith("Rtl"):
                faults.append(f"{where}: the runtime floor includes {inc}, which is not an Rtl* unit")
            lib, inc_lib = library(folder), library(inc_folder)
            if inc_lib != lib and inc_lib not in closure(lib):
                faults.append(f"{where}: {lib} includes {inc}, which is not below it")
            if inc_unit != unit and folder in LOOP_CHECKED and inc_folder in LOOP_CHECKED:
                uses.setdefault(unit, set()).add(inc_unit)
    faults.extend(find_loops(uses))
    faults.extend(find_class_clashes(root))
    return faults


# Comments, string and character literals (raw strings first), blanked before braces
# are counted.
RAW_STRING = re.compile(r'R"([^(\s]{0,16})\((?:.|\n)*?\)\1"')
NOISE = re.compile(r'//[^\n]*|/\*(?:.|\n)*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')
SCOPE = re.compile(r"\bnamespace\s+([\w:]*)\s*\{|\b(class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+(?:::\w+)*)"
                   r"(?:\s+final)?\s*(?::(?!:)[^;{}()]*)?\{|[{}]")


def class_definitions(text):
    """The qualified names of the classes a file defines outside anonymous namespaces
    and outside any function or class body."""
    text = RAW_STRING.sub('""', text)
    text = NOISE.sub(lambda m: "" if m.group(0).startswith("/") else '""', text)
    # Each open brace: ("ns", name), ("anon", None) or ("block", None).
    stack, found = [], []
    for m in SCOPE.finditer(text):
        token = m.group(0)
        if token == "}":
            if stack:
                stack.pop()
            continue
        if m.group(1) is not None or token.startswith("namespace"):
            name = m.group(1)
            stack.append(("ns", name) if name else ("anon", None))
            continue
        if m.group(3) is not None:
            if all(kind == "ns" for kind, _ in stack):
                found.append("::".join([n for _, n in stack] + [m.group(3)]))
            stack.append(("block", None))
            continue
        stack.append(("block", None))
    return found


def find_class_clashes(root):
    where = {}
    for folder, name in source_files(root):
        with open(os.path.join(root, folder, name), encoding="utf-8", errors="replace") as f:
            for qualified in set(class_definitions(f.read())):
                where.setdefault(qualified, []).append(folder + "/" + name)
    return [f"class {qualified} is defined in more than one file: {', '.join(files)}"
            for qualified, files in sorted(where.items()) if len(files) > 1]


def find_loops(uses):
    """One fault per strongly connected group of units (Tarjan's algorithm)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(start):
        # Iterative, so a long chain of units cannot exhaust Python's stack.
        work = [(start, iter(sorted(uses.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(uses.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))

    for unit in sorted(uses):
        if unit not in index:
            visit(unit)
    return [f"include loop between units: {', '.join(g)}" for g in sorted(groups)]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = check(os.path.abspath(root))
    for fault in faults:
        print(fault)
    if faults:
        print(f"layering check: {len(faults)} fault(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
