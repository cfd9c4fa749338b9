#!/usr/bin/env python3
"""Lists the headers a program's sources include, for its precompiled header.

A batch of unoptimised test sources spent about a quarter of its compile time reading
the project's own headers and the test helpers, each batch again: precompiled once for
the program, they are read once. Only what every source could include first is taken:
an include at the top level of a file (not under #if), of a header with an include
guard or #pragma once, that at least --min of the sources include (a header only one
source includes is read once either way). The standard headers come first, in the
order first met, then the project's own, each once. Prints one absolute path or
<name> a line.

    pch_headers.py --root DIR [--min N] a.cpp b.cpp ...
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^#\s*include\s*([<"])([^>"]+)[>"]')
CONDITION_OPEN = re.compile(r"^#\s*if")
CONDITION_CLOSE = re.compile(r"^#\s*endif")
GUARDED = re.compile(r"^#\s*(pragma\s+once|ifndef\s+\w+)", re.MULTILINE)
# A header that includes Python's must come before any standard header: not shared.
NOT_SHARED = {"Python.h"}


def includes(path):
    depth = 0
    with open(path, encoding="utf-8", errors="replace") as source:
        for line in source:
            if CONDITION_OPEN.match(line):
                depth += 1
            elif CONDITION_CLOSE.match(line):
                depth -= 1
            elif depth == 0:
                match = INCLUDE.match(line)
                if match:
                    yield match.group(1), match.group(2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--min", type=int, default=1)
    parser.add_argument("sources", nargs="+")
    args = parser.parse_args()
    system, own = [], []
    counts = {}
    for source in args.sources:
        for kind, name in set(includes(source)):
            counts[kind, name] = counts.get((kind, name), 0) + 1
    for source in args.sources:
        for kind, name in includes(source):
            if counts[kind, name] < args.min:
                continue
            if os.path.basename(name) in NOT_SHARED:
                continue
            if kind == "<":
                if f"<{name}>" not in system:
                    system.append(f"<{name}>")
                continue
            if not name.endswith(".h"):
                continue
            for base in (os.path.dirname(source), args.root, os.path.join(args.root, "tests")):
                path = os.path.abspath(os.path.join(base, name))
                if os.path.isfile(path):
                    break
            else:
                continue
            with open(path, encoding="utf-8", errors="replace") as header:
                if not GUARDED.search(header.read()):
                    continue
            if path not in own:
                own.append(path)
    sys.stdout.write("".join(f"{line}\n" for line in system + own))
    return 0


if __name__ == "__main__":
    sys.exit(main())
