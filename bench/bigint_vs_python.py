#!/usr/bin/python3
"""Big-integer rows beside Python's int, measured in one run on the same machine.

Runs bench_bigint (a Release build with -DTESSALY_BENCH=ON) and times the same
operations on Python ints of the same sizes; prints both and Python / ours (above 1
means we are faster).

Run:  /usr/bin/python3 bench/bigint_vs_python.py [build/release/bench/bench_bigint]
"""

import random
import subprocess
import sys
import timeit


def python_rows():
    rng = random.Random(1)

    def bits(n):
        return rng.getrandbits(n) | (1 << (n - 1))

    a2048, b2048, a4096, a8192 = bits(2048), bits(2048), bits(4096), bits(8192)
    text = str(a2048)
    ops = {
        'mul_2048x2048': lambda: a2048 * b2048,
        'sqr_2048': lambda: a2048 * a2048,
        'mul_4096x4096': lambda: a4096 * (a4096 + 1),
        'div_4096/2048': lambda: a4096 // b2048,
        'mod_4096%2048': lambda: a4096 % b2048,
        'div_8192/4096': lambda: a8192 // a4096,
        'tostring10_2048': lambda: str(a2048),
        'parse10_2048': lambda: int(text),
        'add_2048': lambda: a2048 + b2048,
    }
    rows = {}
    for name, op in ops.items():
        timer = timeit.Timer(op)
        number, _ = timer.autorange()
        rows[name] = min(timer.repeat(5, number)) / number * 1e9
    return rows


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else 'build/release/bench/bench_bigint'
    ours = {}
    for line in subprocess.run([exe], check=True, capture_output=True, text=True).stdout.splitlines():
        name, ns = line.split()
        ours[name] = float(ns)
    theirs = python_rows()
    print('%-18s %12s %12s %8s' % ('row', 'tessaly ns', 'python ns', 'ratio'))
    for name, ns in ours.items():
        py = theirs.get(name)
        print('%-18s %12.0f %12.0f %8.2f' % (name, ns, py, py / ns) if py else '%-18s %12.0f' % (name, ns))


if __name__ == '__main__':
    main()
