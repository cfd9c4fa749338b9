#!/usr/bin/env python3
"""Checks that every library source compiles on its own.

The CI trees and pip's build compile the sources in batches (unity builds), where a
source that forgot a header still compiles when an earlier source of its batch
included it; a plain `cmake -S . -B build` compiles each source alone and then fails.
This check takes a tree configured without batches and with compile_commands.json
(CMAKE_EXPORT_COMPILE_COMMANDS), and runs each library source's own command with
-fsyntax-only in place of the object output: no code is generated. The C++ standard
library's headers, about nine tenths of what each source reads, are parsed once into a
precompiled header that every source's check loads (Clang): a source that forgot one
of the project's headers still fails, while one that forgot a standard header and got
it through another of the project's headers passes, as it does in any build. A source
whose flags the precompiled header does not fit is checked without it.

Usage: check_standalone.py BUILD_DIR [JOBS]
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

# The library folders: the test programs are compiled alone in a plain build too, but
# their sources are batched only in the CI trees, where a break shows at once.
LIBRARIES = {
    "runtime", "transport", "crypto", "dataset", "datatypes", "mssql", "tds", "python",
    "pki", "tls", "ssh", "json", "websocket",
}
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


def make_pch(entry, root, build):
    """Precompiles the standard headers with the flags of the most common entry's command;
    returns the extra arguments that load it, or [] when it cannot be made."""
    header = os.path.join(build, "standalone_std.h")
    with open(header, "w", encoding="utf-8") as f:
        f.writelines(f"#include <{name}>\n" for name in standard_headers(root))
    args = syntax_command(entry)
    compiler = args[0]
    if "clang" not in os.path.basename(compiler):
        return []
    flags = [a for a in args[1:-1] if a.startswith("-") and a != entry["file"]]
    pch = header + ".pch"
    proc = subprocess.run([compiler, *flags, "-x", "c++-header", header, "-o", pch],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=SOURCE_TIMEOUT_S)
    if proc.returncode != 0:
        print(f"check_standalone: no precompiled header ({proc.stdout.strip()[:200]}); checking without")
        return []
    return ["-include-pch", pch, "-include", header]


def run(cmd, directory):
    return subprocess.run(cmd, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=SOURCE_TIMEOUT_S)


def check(entry, pch_args):
    cmd = syntax_command(entry)
    try:
        proc = run(cmd[:1] + pch_args + cmd[1:], entry["directory"]) if pch_args else None
        if proc is None or (proc.returncode != 0 and "PCH file" in proc.stdout):
            proc = run(cmd, entry["directory"])
    except subprocess.TimeoutExpired:
        return entry["file"], f"did not finish within {SOURCE_TIMEOUT_S} s"
    if proc.returncode != 0:
        return entry["file"], "\n".join(proc.stdout.splitlines()[:20])
    return entry["file"], None


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 1
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    chosen = []
    for entry in entries:
        rel = os.path.relpath(os.path.abspath(entry["file"]), root)
        if rel.split(os.sep)[0] in LIBRARIES:
            chosen.append(entry)
    if not chosen:
        print(f"check_standalone: no library source in {build}/compile_commands.json")
        return 1
    flags = collections.Counter(tuple(a for a in syntax_command(e)[1:] if a.startswith("-"))
                                for e in chosen)
    common = flags.most_common(1)[0][0]
    pch_args = make_pch(next(e for e in chosen if tuple(
        a for a in syntax_command(e)[1:] if a.startswith("-")) == common), root, build)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, fault in pool.map(lambda e: check(e, pch_args), chosen):
            if fault is not None:
                failed += 1
                print(f"{os.path.relpath(path, root)} does not compile alone:\n{fault}\n")
    print(f"check_standalone: {len(chosen) - failed} of {len(chosen)} library sources compile alone")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
