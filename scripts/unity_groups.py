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
TEMPLATE_HEAD = re.compile(r"^template\s*<[^<>]*(?:<[^<>]*>[^<>]*)*>\s*(?=\S)")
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
            # A function template: its name follows the template head.
            line = TEMPLATE_HEAD.sub("", line, count=1) or line
            for pattern in DECLARATIONS:
                match = pattern.match(line)
                if match:
                    if match.group(1) not in IGNORED:
                        names.add(match.group(1))
                    break
    return names


USING_NAMESPACE = re.compile(r"^using\s+namespace\s+([\w:]+)\s*;")
NAMESPACE = re.compile(r"^namespace\s+([\w:]+)\s*\{")


INCLUDE = re.compile(r'^#\s*include\s+"([^"]+\.h)"')


def included_test_headers(source):
    """The test headers a source includes from another test folder (as
    "transport/SocketTestUtil.h"): found beside the source or from the test tree's top
    folder, the two include paths of a test program. Library headers are not looked at:
    a test name that clashes with one fails outside a batch too."""
    folder = os.path.dirname(os.path.abspath(source))
    found = []
    with open(source, encoding="utf-8", errors="replace") as text:
        for line in text:
            match = INCLUDE.match(line)
            if not match:
                continue
            for base in (folder, os.path.dirname(folder)):
                candidate = os.path.join(base, match.group(1))
                if os.path.isfile(candidate):
                    found.append(candidate)
                    break
    return found


def header_names(sources):
    """Names each namespace of the shared test headers declares, by the namespace's last
    component: the headers beside the sources, in the test tree's top folder, and those
    the sources include from other test folders."""
    folders = set()
    headers = set()
    for source in sources:
        folder = os.path.dirname(os.path.abspath(source))
        folders.add(folder)
        folders.add(os.path.dirname(folder))
        headers.update(included_test_headers(source))
    for folder in folders:
        headers.update(glob.glob(os.path.join(folder, "*.h")))
    by_namespace = {}
    for header in sorted(headers):
        with open(header, encoding="utf-8", errors="replace") as text:
            spaces = [m.group(1).split("::")[-1] for m in map(NAMESPACE.match, text) if m]
        names = declared_names(header)
        for space in spaces:
            by_namespace.setdefault(space, set()).update(names)
    return by_namespace


def imported_names(path, by_namespace):
    """The names a source brings in with `using namespace`, each with the namespaces it
    comes from. A directive stays in force for the sources after it in a batch."""
    names = {}
    with open(path, encoding="utf-8", errors="replace") as source:
        for line in source:
            match = USING_NAMESPACE.match(line)
            if match:
                space = match.group(1).split("::")[-1]
                for name in by_namespace.get(space, set()):
                    names.setdefault(name, set()).add(space)
    return names


def clashes(own, brought, declared, imported):
    """Whether a source can join a batch: none of its names is declared or brought in
    there, none it brings in is declared there, and a name it brings in that the batch
    brings in too comes from the same namespaces (else a use of it is ambiguous)."""
    if own & declared or own & imported.keys() or brought.keys() & declared:
        return True
    return any(name in imported and imported[name] != spaces for name, spaces in brought.items())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=8)
    parser.add_argument("--prefix", default="batch")
    parser.add_argument("--alone", nargs="*", default=[])
    parser.add_argument("sources", nargs="+")
    args = parser.parse_args()
    alone = set(args.alone)
    by_namespace = header_names(args.sources)
    batches = []  # [declared, brought in (name -> namespaces), count]
    lines = []
    for source in args.sources:
        if any(source.endswith(a) for a in alone):
            continue
        own = declared_names(source)
        brought = {name: spaces for name, spaces in imported_names(source, by_namespace).items() if name not in own}
        for index, (declared, imported, count) in enumerate(batches):
            if count < args.size and not clashes(own, brought, declared, imported):
                declared |= own
                for name, spaces in brought.items():
                    imported.setdefault(name, set()).update(spaces)
                batches[index][2] += 1
                break
        else:
            batches.append([set(own), {name: set(spaces) for name, spaces in brought.items()}, 1])
            index = len(batches) - 1
        lines.append(f"{source}|{args.prefix}_{index}")
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
