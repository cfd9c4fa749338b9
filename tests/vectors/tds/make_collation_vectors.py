#!/usr/bin/python3
"""Writes collation.vec: the ANSI code page of each LCID and SQL sort id as an
independent TDS client (Debian's python3-tds, module pytds.collate) has them.

lcid2charset answers CP1252 for every LCID it does not list, so only the LCIDs its
source names are written (read from the function's comparisons); sortid2charset
raises for an unlisted sort id, so every sort id that it answers is written.

Run:  /usr/bin/python3 tests/vectors/tds/make_collation_vectors.py
"""

import ast
import inspect
import os

import pytds.collate as collate

out = []


def listed_lcids():
    tree = ast.parse(inspect.getsource(collate.lcid2charset))
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and isinstance(node.test, ast.Compare):
            comparator = node.test.comparators[0]
            values = comparator.elts if isinstance(comparator, ast.Tuple) else [comparator]
            for value in values:
                yield value.value


for lcid in sorted(set(listed_lcids())):
    out.append(f"Op = lcid\nId = {lcid:04X}\nCodePage = {collate.lcid2charset(lcid)[2:]}")
for sort_id in range(256):
    try:
        charset = collate.sortid2charset(sort_id)
    except Exception:
        continue
    out.append(f"Op = sortid\nId = {sort_id}\nCodePage = {charset[2:]}")

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "collation.vec")
with open(path, "w") as f:
    f.write("# LCID and sort-id code pages of pytds.collate; written by make_collation_vectors.py.\n\n")
    f.write("\n\n".join(out) + "\n")
print(path, len(out), "entries")
