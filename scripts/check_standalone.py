#!/usr/bin/env python3
"""Checks that every library, test and benchmark source compiles on its own.

The CI trees and pip's build compile the sources in batches (unity builds), where a
source that forgot a header still compiles when an earlier source of its batch
included it; a plain `cmake -S . -B build` compiles each source alone and then fails.
This check takes a tree configured without batches and with compile_commands.json
(CMAKE_EXPORT_COMPILE_COMMANDS), and runs each library source's own command with
-fsyntax-only in place of the object output: no code is generated.

Most of a source's time goes to the headers it includes, the same few for most of
them, so those are parsed once (Clang's precompiled headers), in two ways:

- A source gets a precompiled header of one of the project's headers (its anchor) that
  it includes anyway, with everything that header includes: the anchor and all it can
  include are among what the source itself includes, so the source sees nothing it
  would not see alone. The anchors are chosen so that each is shared by several
  sources. An anchor is reached through includes outside any #if and ahead of their
  file's code (not one inside a namespace or after code that uses its names: read
  precompiled, it comes first and at file scope), and no file the source reads beside
  the anchor may set a macro that the anchor's files name, nor one ahead of a header
  from outside the tree. The catch: a header the source reads before the anchor that
  uses the anchor's names without including it (one that depends on the order of
  includes) passes here, as it does in every build of that source.
- A source without an anchor gets a precompiled header of the C++ standard headers the
  libraries include, unless it sets a macro ahead of one: one that forgot one of the
  project's headers still fails, while one that forgot a standard header and got it
  through another of the project's headers passes, as it does in any build.

A source that fails either way is checked again as it stands, with nothing
precompiled, and only a fault found so is reported. A source whose flags a
precompiled header does not fit is checked without it.

Usage: check_standalone.py BUILD_DIR [JOBS]
(BUILD_DIR configured with the tests, the default, and with TESSALY_BENCH=ON.)
Prints each source that fails with the compiler's first lines, and exits 1 if any.
"""

import collections
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

# The library folders.
LIBRARIES = {
    "runtime", "transport", "crypto", "dataset", "datatypes", "mssql", "tds", "python",
    "pki", "tls", "ssh", "json", "websocket",
}
# The folders whose sources are checked: the libraries', and the test programs' and
# benchmarks' too. A plain `cmake -S . -B build` builds the tests (they are on by
# default) and the benchmark tree builds them as well, each source alone, while the CI
# trees batch them: a test source that forgot a header broke both plain builds unseen.
CHECKED = LIBRARIES | {"tests", "bench"}
# A source that never finishes compiling fails the check instead of holding the run.
SOURCE_TIMEOUT_S = 300


def syntax_command(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg == "-o":
            skip = True
            continue
        if arg == "-c" or arg.startswith("-MF") or arg in ("-MD", "-MMD"):
            continue
        if arg == "-MT" or arg == "-MF":
            skip = True
            continue
        out.append(arg)
    return out + ["-fsyntax-only"]


def standard_headers(root):
    """The C++ standard headers (<name>, no suffix) that the library sources include."""
    names = set()
    pattern = re.compile(r"^#include <([a-z_]+)>", re.M)
    for folder in LIBRARIES:
        path = os.path.join(root, folder)
        if not os.path.isdir(path):
            continue
        for name in os.listdir(path):
            if name.endswith((".h", ".cpp")):
                with open(os.path.join(path, name), encoding="utf-8", errors="replace") as f:
                    names.update(pattern.findall(f.read()))
    return sorted(names)


def make_pch(entry, root, build, extras=(), name="standalone_std"):
    """Precompiles the standard headers (and the outside headers named in extras) with the
    flags of the entry's command; returns the extra arguments that load it, or [] when it
    cannot be made."""
    header = os.path.join(build, name + ".h")
    with open(header, "w", encoding="utf-8") as f:
        f.writelines(f"#include <{h}>\n" for h in (*standard_headers(root), *extras))
    args = syntax_command(entry)
    compiler = args[0]
    if "clang" not in os.path.basename(compiler):
        return []
    # The flags keep their arguments: "-isystem" without its folder would take the next.
    flags = list(pch_flags(entry))
    pch = header + ".pch"
    try:
        proc = subprocess.run([compiler, *flags, "-x", "c++-header", header, "-o", pch],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=SOURCE_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        print(f"check_standalone: no precompiled header within {SOURCE_TIMEOUT_S} s; checking without")
        return []
    if proc.returncode != 0:
        print(f"check_standalone: no precompiled header ({proc.stdout.strip()[:200]}); checking without")
        return []
    return ["-include-pch", pch, "-include", header]


# The test framework's headers: about four fifths of what a test source costs alone
# (two seconds of its two and a half). A test or benchmark source that surely includes
# them reads them precompiled, beneath its anchor (a chained precompiled header), as
# every source reads the standard headers: each includes them ahead of its code anyway.
FRAMEWORK = ("gtest/gtest.h", "gmock/gmock.h")
FRAMEWORK_INCLUDE = re.compile(r'^\s*#\s*include\s*<(gtest/gtest\.h|gmock/gmock\.h)>', re.M)


def framework_headers(entry, graph):
    """The framework headers the source or a header it surely includes names outside
    any #if (what a plain build of the source surely reads)."""
    source = os.path.abspath(os.path.join(entry["directory"], entry["file"]))
    dirs = include_dirs(syntax_command(entry), entry["directory"])
    found = set()
    for path in (source, *graph.closure(source, dirs, "sure")):
        try:
            with open(path, encoding="utf-8-sig", errors="replace") as f:
                text = logical_text(f.read())
        except OSError:
            continue
        depth = 0
        for line in text.split("\n"):
            if CONDITION_OPEN.match(line):
                depth += 1
            elif CONDITION_CLOSE.match(line):
                depth = max(depth - 1, 0)
            elif depth == 0:
                match = FRAMEWORK_INCLUDE.match(line)
                if match:
                    found.add(match.group(1))
    return tuple(h for h in FRAMEWORK if h in found)


def run(cmd, directory):
    return subprocess.run(cmd, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=SOURCE_TIMEOUT_S)


# What the anchors are chosen from: each file's includes as written. An include under
# #if may or may not be taken, so a source's own set holds only those outside any (what
# it surely includes) and an anchor's holds them all (what it may include). One after
# the file's first line of code may sit inside a namespace or follow code that uses its
# names, so an anchor is only a header reached through includes ahead of their file's
# code (placed). Comments and raw strings are read as the compiler reads them: a
# directive inside one is none.
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
CONDITION_OPEN = re.compile(r"^\s*#\s*if")
CONDITION_CLOSE = re.compile(r"^\s*#\s*endif")
DEFINES = re.compile(r"^\s*#\s*(?:define|undef)\s+([A-Za-z_]\w*)")
DIRECTIVE = re.compile(r"^\s*#")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
# Comments, raw strings, strings and characters in the order the compiler meets them.
TOKENS = re.compile(r'//[^\n]*|/\*.*?(?:\*/|\Z)|R"([^ ()\\\n]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"'
                    r"|'(?:\\.|[^'\\\n])*'", re.S)


def logical_text(text):
    """The text with its lines joined where they continue, comments made blank (their
    line ends kept) and raw strings made empty ones."""
    text = text.replace("\r\n", "\n").replace("\\\n", "")

    def blank(match):
        token = match.group(0)
        if token.startswith("/"):
            return " " + "\n" * token.count("\n")
        if token.startswith("R"):
            return '""'
        return token

    return TOKENS.sub(blank, text)


# What a file gives the choice of anchors: the headers it surely includes, those of them
# ahead of its code, and those it may include; whether
# it sets a macro ahead of any include and ahead of one from outside the tree, and the
# macros it sets anywhere.
Scan = collections.namedtuple("Scan", "sure placed maybe defines_before_include defines_before_external macros")


class IncludeGraph:
    """The project's own headers each file includes, found under the include folders
    of the commands (-I); headers outside the tree (the standard library's, Python's)
    are not followed. Also the macros each file sets and the names it uses."""

    def __init__(self, root):
        self.root = root
        self.files = {}
        self.closures = {}
        self.words = {}

    def scan(self, path, dirs):
        key = (path, dirs)
        if key in self.files:
            return self.files[key]
        sure, placed, maybe = [], [], []
        defines_before_include = defines_before_external = False
        defined = False
        code = False
        depth = 0
        macros = set()
        try:
            with open(path, encoding="utf-8-sig", errors="replace") as f:
                text = logical_text(f.read())
        except OSError:
            text = ""
        self.words[path] = frozenset(IDENTIFIER.findall(text))
        for line in text.split("\n"):
            if not DIRECTIVE.match(line):
                code = code or bool(line.strip())
                continue
            if CONDITION_OPEN.match(line):
                depth += 1
                continue
            if CONDITION_CLOSE.match(line):
                depth = max(depth - 1, 0)
                continue
            define = DEFINES.match(line)
            if define:
                defined = True
                macros.add(define.group(1))
                continue
            match = INCLUDE.match(line)
            if not match:
                continue
            defines_before_include = defines_before_include or defined
            found = self.resolve(match.group(2), match.group(1) == '"', os.path.dirname(path), dirs)
            if found is None:
                # A macro set ahead of a header from outside the tree may change it.
                defines_before_external = defines_before_external or defined
                continue
            maybe.append(found)
            if depth == 0:
                sure.append(found)
                if not code:
                    placed.append(found)
        self.files[key] = Scan(sure, placed, maybe, defines_before_include, defines_before_external, frozenset(macros))
        return self.files[key]

    def resolve(self, name, quoted, here, dirs):
        for folder in ((here,) if quoted else ()) + dirs:
            candidate = os.path.normpath(os.path.join(folder, name))
            if candidate.startswith(self.root + os.sep) and os.path.isfile(candidate):
                return candidate
        return None

    def closure(self, path, dirs, kind):
        """What the file reaches through the includes of the kind ("sure", "placed" or
        "maybe") of each file on the way."""
        key = (path, dirs, kind)
        if key in self.closures:
            return self.closures[key]
        seen = set()
        stack = [path]
        while stack:
            current = stack.pop()
            for header in getattr(self.scan(current, dirs), kind):
                if header not in seen:
                    seen.add(header)
                    stack.append(header)
        self.closures[key] = frozenset(seen)
        return self.closures[key]


def include_dirs(cmd, directory):
    dirs = []
    for i, arg in enumerate(cmd):
        if arg == "-I" and i + 1 < len(cmd):
            dirs.append(cmd[i + 1])
        elif arg.startswith("-I") and len(arg) > 2:
            dirs.append(arg[2:])
    return tuple(os.path.normpath(os.path.join(directory, d)) for d in dirs)


def pch_flags(entry):
    """The command's flags, in their order, without the compiler and the source (an
    include folder may come as two arguments: "-isystem", then the folder)."""
    source = os.path.abspath(os.path.join(entry["directory"], entry["file"]))
    args = syntax_command(entry)[1:-1]
    return tuple(a for a in args if os.path.abspath(os.path.join(entry["directory"], a)) != source)


def choose_anchors(entries, graph):
    """Maps each source that gets one to its anchor. A precompiled header costs about
    what reading its headers costs a source (taken as their size), and saves each source
    that takes it what those headers add to the anchor it had: repeatedly the anchor
    that saves the most beyond its own cost is taken, until none saves anything."""
    candidates = collections.defaultdict(set)
    for index, entry in enumerate(entries):
        source = os.path.abspath(os.path.join(entry["directory"], entry["file"]))
        cmd = syntax_command(entry)
        dirs = include_dirs(cmd, entry["directory"])
        if graph.scan(source, dirs).defines_before_include:
            # A macro the source sets before an include may change what the header
            # gives it: a header read ahead of the source would not see it.
            continue
        surely = graph.closure(source, dirs, "sure")
        for header in graph.closure(source, dirs, "placed"):
            # Everything the anchor may include is among what the source surely does.
            if not graph.closure(header, dirs, "maybe") <= surely:
                continue
            # A macro that a file outside the anchor sets may change what the anchor
            # gives the source: precompiled, the anchor is read before it is set. So
            # may one set ahead of an include of a standard header.
            inside = graph.closure(header, dirs, "maybe") | {header}
            outside = graph.closure(source, dirs, "maybe") - inside
            if any(graph.scan(h, dirs).defines_before_external for h in outside):
                continue
            macros = set()
            for h in outside:
                macros |= graph.scan(h, dirs).macros
            if macros and any(not macros.isdisjoint(graph.words[h]) for h in inside):
                continue
            candidates[(pch_flags(entry), header)].add(index)

    def size(path):
        try:
            return os.path.getsize(path)
        except OSError:
            return 0

    weight = {}
    for key in candidates:
        dirs = include_dirs(list(key[0]), "/")
        weight[key] = size(key[1]) + sum(size(h) for h in graph.closure(key[1], dirs, "maybe"))
    anchors = {}
    while True:
        best, best_gain = None, 0
        for key, users in candidates.items():
            gain = sum(max(weight[key] - weight[anchors[u]] if u in anchors else weight[key], 0)
                       for u in users) - weight[key]
            if gain > best_gain:
                best, best_gain = key, gain
        if best is None:
            break
        for user in candidates.pop(best):
            if user not in anchors or weight[anchors[user]] < weight[best]:
                anchors[user] = best
    return anchors


def sets_before_standard(entry, graph):
    """Whether the source sets a macro ahead of a header from outside the tree: read
    precompiled, the standard headers would not see it."""
    source = os.path.abspath(os.path.join(entry["directory"], entry["file"]))
    return graph.scan(source, include_dirs(syntax_command(entry), entry["directory"])).defines_before_external


def make_anchor_pch(key, entry, build, index, base_args=()):
    flags, header = key
    compiler = syntax_command(entry)[0]
    if "clang" not in os.path.basename(compiler):
        return None
    pch = os.path.join(build, f"standalone_anchor_{index}.pch")
    try:
        proc = subprocess.run([compiler, *base_args, *flags, "-fpch-instantiate-templates", "-x", "c++-header",
                               header, "-o", pch], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=SOURCE_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        return None
    if proc.returncode != 0:
        # The header itself may not compile alone: its users are checked without it.
        return None
    return ["-include-pch", pch]


def check(entry, pch_args, fallback_args):
    path = os.path.join(entry["directory"], entry["file"])
    cmd = syntax_command(entry)
    try:
        proc = None
        for extra in (pch_args, fallback_args):
            if extra:
                proc = run(cmd[:1] + extra + cmd[1:], entry["directory"])
                if proc.returncode == 0:
                    return path, None
        # Nothing precompiled: a fault is reported only as the source alone shows it.
        proc = run(cmd, entry["directory"])
    except subprocess.TimeoutExpired:
        return path, f"did not finish within {SOURCE_TIMEOUT_S} s"
    if proc.returncode != 0:
        return path, "\n".join(proc.stdout.splitlines()[:20])
    return path, None


def relative_top(entry, root):
    """The top folder of the entry's source in the tree (a source's path may be given
    relative to its command's folder)."""
    rel = os.path.relpath(os.path.abspath(os.path.join(entry["directory"], entry["file"])), root)
    return rel.split(os.sep)[0]


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 1
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    chosen = [entry for entry in entries if relative_top(entry, root) in CHECKED]
    if not chosen:
        print(f"check_standalone: no source to check in {build}/compile_commands.json")
        return 1
    library = [e for e in chosen if relative_top(e, root) in LIBRARIES]
    flags = collections.Counter(pch_flags(e) for e in library or chosen)
    common = flags.most_common(1)[0][0]
    std_args = make_pch(next(e for e in chosen if pch_flags(e) == common), root, build)
    graph = IncludeGraph(root)
    # The test and benchmark sources' base: the standard and framework headers, with
    # their own flags (each test program has its own include folders and macros).
    base_of = {}
    for i, e in enumerate(chosen):
        if relative_top(e, root) not in LIBRARIES and not sets_before_standard(e, graph):
            base_of[i] = (pch_flags(e), framework_headers(e, graph))
    base_keys = sorted(set(base_of.values()))
    base_users = {key: next(chosen[i] for i, k in base_of.items() if k == key) for key in base_keys}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        bases = list(pool.map(lambda item: make_pch(base_users[item[1]], root, build, item[1][1],
                                                    f"standalone_base_{item[0]}"), enumerate(base_keys)))
    base_args = dict(zip(base_keys, bases))
    anchors = choose_anchors(chosen, graph)
    # An anchor is made once for each base beneath it (none for the library sources).
    built = sorted({(k, base_of.get(i)) for i, k in anchors.items()}, key=lambda item: (item[0], item[1] or ()))
    users = {item: next(chosen[i] for i, k in anchors.items() if (k, base_of.get(i)) == item) for item in built}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        made = list(pool.map(lambda item: make_anchor_pch(item[1][0], users[item[1]], build, item[0],
                                                          base_args.get(item[1][1]) or ()), enumerate(built)))
    anchor_args = dict(zip(built, made))
    print(f"check_standalone: {len(anchors)} of {len(chosen)} sources read one of {len(set(anchors.values()))} "
          "headers precompiled with what they include")
    for (key, base), args in anchor_args.items():
        if args is None and base is None:
            print(f"check_standalone: {os.path.relpath(key[1], root)} does not precompile alone: its "
                  "sources are checked without it")

    def first_try(i):
        if i in anchors:
            return anchor_args.get((anchors[i], base_of.get(i))) or []
        return base_args.get(base_of.get(i)) or []

    def fallback(i, e):
        if i in base_of:
            return base_args.get(base_of[i]) or []
        return [] if sets_before_standard(e, graph) else std_args

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        checks = [pool.submit(check, e, first_try(i), fallback(i, e)) for i, e in enumerate(chosen)]
        for future in checks:
            path, fault = future.result()
            if fault is not None:
                failed += 1
                print(f"{os.path.relpath(path, root)} does not compile alone:\n{fault}\n")
    print(f"check_standalone: {len(chosen) - failed} of {len(chosen)} sources compile alone")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
