#!/usr/bin/python3
"""How long `tessaly.connect` takes to read a connection string of many keys before it
refuses it: N keys no builder knows (`k0=0;k1=1;...`), and the same N keys given as
keyword arguments. Nothing is connected to; the refusal names the first key. The time
grows with N, not with its square.

Not a test: run by hand, e.g.
    /usr/bin/python3 bench/connection_string_keys.py --keys 5000 10000 20000 40000
(TESSALY_MODULE_DIR points at the folder holding the built module, default
build/release/python.)
"""
from __future__ import annotations

import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_tessaly():
    sys.path.insert(0, os.environ.get("TESSALY_MODULE_DIR", os.path.join(ROOT, "build", "release", "python")))
    import tessaly

    return tessaly


def refused_after(tessaly, call) -> float:
    start = time.perf_counter()
    try:
        call()
    except tessaly.Error as e:
        assert "k0" in str(e), e
    else:
        raise AssertionError("the keys were taken")
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, nargs="+", default=[5000, 10000, 20000, 40000])
    parser.add_argument("--runs", type=int, default=3, help="best of this many runs")
    args = parser.parse_args()
    tessaly = load_tessaly()
    print(f"{'keys':>8} {'string s':>10} {'keywords s':>11}")
    for n in args.keys:
        text = ";".join(f"k{i}={i}" for i in range(n))
        keywords = {f"k{i}": str(i) for i in range(n)}
        as_text = min(refused_after(tessaly, lambda: tessaly.connect(text)) for _ in range(args.runs))
        as_keywords = min(refused_after(tessaly, lambda: tessaly.connect(**keywords)) for _ in range(args.runs))
        print(f"{n:>8} {as_text:>10.3f} {as_keywords:>11.3f}")


if __name__ == "__main__":
    main()
