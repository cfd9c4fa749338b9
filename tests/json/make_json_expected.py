#!/usr/bin/env python3
"""Writes tests/vectors/json/expected_y.txt: for every y_ file of the parsing suite,
the canonical form (json_canonical.py) of the value Python's json module reads from
it, one "<file> <form>" line each. The C++ suite test compares the tree it reads.

    make_json_expected.py
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from json_canonical import canonical  # noqa: E402

VECTORS = os.path.join(HERE, "..", "vectors", "json")


def main():
    lines = []
    for name in sorted(os.listdir(VECTORS)):
        if not (name.startswith("y_") and name.endswith(".json")):
            continue
        with open(os.path.join(VECTORS, name), "rb") as f:
            value = json.loads(f.read())
        lines.append("%s %s\n" % (name, canonical(value)))
    with open(os.path.join(VECTORS, "expected_y.txt"), "w", encoding="ascii") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
