#!/usr/bin/env python3
"""Splits a test program's sources into unity batches that can share a translation unit.

Test sources keep their helpers file-local (anonymous namespaces, statics), and many
pick the same short names (ErrorOf, Hex, RunCommand), which clash once two such files
are compiled as one. This reads the names each source declares at namespace scope
(declarations start in the first column: namespaces are not indented), and the names
it brings in with `using namespace` from the shared test headers, and puts each source
into the first batch that has room and where none of its own names is declared or
brought in, and none it brings in is declared: a batch never holds two entities of one
name that a call could find. Sources listed with --alone, and sources
whose names clash with every open batch, start batches of their own.

Prints one "source|batch" line per source, for CMake's UNITY_GROUP property.

    unity_groups.py --size 8 --prefix tests_pki [--alone a.cpp ...] -- a.cpp b.cpp ...
"""

import argparse
import glob
import os
import re
import sys

DECLARATIONS = [
    # A function: its name before the first opening parenthesis of the line.
    re.compile(r"^(?:(?:static|inline|constexpr|consteval|const|\[\[\w+\]\])\s+)*"
               r"(?:[\w:]+(?:<[^;{()]*>)?[\s*&]+)+(\w+)\s*\("),
    re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:struct|class|enum(?:\s+class)?|union)\s+(\w+)"),
    # A constant or variable with an initializer.
    re.compile(r"^(?:(?:static|inline|constexpr|const|thread_local)\s+)+[\w:<>,\s*&]+?\s(\w+)\s*"
               r"(?:\[[^\]]*\])?\s*(?:=|\{)"),
    re.compile(r"^(?:static\s+)?[\w:<>,]+[\s*&]+(\w+)\s*(?:\[[^\]]*\])?\s*(?:=|\{|;)"),
    re.compile(r"^using\s+(\w+)\s*="),
    re.compile(r"^using\s+[\w:]+::(\w+)\s*;"),
    re.compile(r"^#\s*define\s+(\w+)"),
]
# Lines that look like declarations but declare nothing a second file could clash with.
IGNORED = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "INSTANTIATE_TEST_SUITE_P", "namespace", "return",
           "if", "for", "while", "switch", "main", "operator"}


def declared_names(path):
    names = set()
    with open(path, encoding="utf-8", errors="replace") as source:
        for line in source:
            if not line or line.startswith(("namespace", "using namespace", "extern \"C\"")):
                continue
            if line[0] in " \t}/#" and not line.startswith(("#define", "# define")):
                continue
            for pattern in DECLARATIONS:
                match = pattern.match(line)
                if match:
                    if match.group(1) not in IGNORED:
                        names.add(match.group(1))
                    break
    return names


USING_NAMESPACE = re.compile(r"^using\s+namespace\s+([\w:]+)\s*;")
NAMESPACE = re.compile(r"^namespace\s+([\w:]+)\s*\{")


def header_names(sources):
    """Names each namespace of the shared test headers declares, by the namespace's last
    component: the headers beside the sources and in the test tree's top folder."""
    folders = set()
    for source in sources:
        folder = os.path.dirname(os.path.abspath(source))
        folders.add(folder)
        folders.add(os.path.dirname(folder))
    by_namespace = {}
    for folder in folders:
        for header in glob.glob(os.path.join(folder, "*.h")):
            with open(header, encoding="utf-8", errors="replace") as text:
                spaces = [m.group(1).split("::")[-1] for m in map(NAMESPACE.match, text) if m]
            names = declared_names(header)
            for space in spaces:
                by_namespace.setdefault(space, set()).update(names)
    return by_namespace


def imported_names(path, by_namespace):
    names = set()
    with open(path, encoding="utf-8", errors="replace") as source:
        for line in source:
            match = USING_NAMESPACE.match(line)
            if match:
                names |= by_namespace.get(match.group(1).split("::")[-1], set())
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=8)
    parser.add_argument("--prefix", default="batch")
    parser.add_argument("--alone", nargs="*", default=[])
    parser.add_argument("sources", nargs="+")
    args = parser.parse_args()
    alone = set(args.alone)
    by_namespace = header_names(args.sources)
    batches = []  # [declared, brought in, count]
    lines = []
    for source in args.sources:
        if any(source.endswith(a) for a in alone):
            continue
        own = declared_names(source)
        brought = imported_names(source, by_namespace) - own
        for index, (declared, imported, count) in enumerate(batches):
            if count < args.size and not (own & (declared | imported)) and not (brought & declared):
                declared |= own
                imported |= brought
                batches[index][2] += 1
                break
        else:
            batches.append([set(own), set(brought), 1])
            index = len(batches) - 1
        lines.append(f"{source}|{args.prefix}_{index}")
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
