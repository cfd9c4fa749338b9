#!/usr/bin/python3
"""Generates the vector-element vectors from Python's own IEEE packing.

struct's 'e' format is binary16 with round-to-nearest-even, 'f' binary32 and 'd'
binary64; float() and repr() read and write the shortest decimal text of a double.
The converter rounds ties away from zero, as the stored vector format does, and gives
magnitudes below 2^-25 (and both zeros) as an unsigned 0: half_of() takes struct's
result and corrects exactly those cases, found with exact fractions.

half.vec         every one of the 65,536 half patterns as the single it stands for:
                 Base = first pattern (hex), Singles = 256 singles as 8 hex digits each
                 (big-endian bit patterns); a NaN half is written as "NaN-----".
single_to_half.vec  singles (bit pattern, hex) and the half they convert to;
                 "Overflow" where the value rounds beyond 65504 (an infinity for the
                 converter).
float_text.vec   Kind = Float32 | Float64, Bits = hex pattern, Text = the shortest text
                 Python finds that reads back to the same value.

Run: /usr/bin/python3 tests/vectors/vector/make_vectors.py   (rewrites the .vec files)
"""

import math
import os
import random
import struct
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20261214)


def single_bits(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def single_of(bits):
    return struct.unpack('<f', struct.pack('<I', bits))[0]


def write_halves():
    lines = ["# Every half pattern and the single it stands for (make_vectors.py)."]
    for base in range(0, 65536, 256):
        cells = []
        for h in range(base, base + 256):
            v = struct.unpack('<e', struct.pack('<H', h))[0]
            cells.append("NaN-----" if math.isnan(v) else "%08X" % single_bits(v))
        lines += ["", "Base = %04X" % base, "Singles = " + "".join(cells)]
    with open(os.path.join(HERE, "half.vec"), "w") as f:
        f.write("\n".join(lines) + "\n")


def half_value(h):
    return Fraction(struct.unpack('<e', struct.pack('<H', h))[0])


def half_of(x):
    if abs(x) < 2.0 ** -25:
        return "0000"
    try:
        h = struct.unpack('<H', struct.pack('<e', x))[0]
    except OverflowError:
        return "Overflow"
    if math.isinf(x):
        return "%04X" % h
    exact = Fraction(x)
    if half_value(h) != exact:
        # A tie between two neighbours: struct took the even one, we take the one
        # further from zero.
        for other in (h - 1, h + 1):
            if other < 0 or other > 0xFFFF or (other & 0x8000) != (h & 0x8000) or (other & 0x7FFF) >= 0x7C00:
                continue
            if half_value(other) + half_value(h) == 2 * exact and abs(half_value(other)) > abs(half_value(h)):
                return "%04X" % other
    return "%04X" % h


def singles_for_halves():
    values = set()
    # Edges: zeros, ones, the largest half and the values around overflow, the
    # subnormal range and its lower end, exact ties between neighbouring halves.
    for x in (0.0, -0.0, 1.0, -2.0, 1.9999, 65504.0, 65519.0, 65520.0, 1e6, -1e6,
              2.0 ** -14, 2.0 ** -24, 2.0 ** -25, 2.0 ** -26, 3 * 2.0 ** -26, 2.0 ** -25 + 2.0 ** -40,
              6.1e-5, 0.1, 1 / 3, 1e-8, -1e-8, float("inf"), float("-inf")):
        values.add(single_bits(x))
    for h in range(0, 0x7C00, 29):
        lo = struct.unpack('<e', struct.pack('<H', h))[0]
        hi = struct.unpack('<e', struct.pack('<H', h + 1))[0]
        mid = (lo + hi) / 2  # exact in a single: a tie
        for v in (mid, -mid, lo, hi):
            if single_bits(v) == single_bits(single_of(single_bits(v))):
                values.add(single_bits(v))
    # Random singles across the half range and beyond it, both signs.
    for _ in range(5000):
        e = rng.randint(-30, 17)
        v = rng.uniform(1, 2) * 2.0 ** e * rng.choice((1, -1))
        values.add(single_bits(v))
    for _ in range(1000):
        values.add(rng.getrandbits(32) & 0x7F7FFFFF | rng.getrandbits(1) << 31)
    return sorted(values)


def write_single_to_half():
    lines = ["# Singles and the half they convert to: ties away from zero (make_vectors.py)."]
    for bits in singles_for_halves():
        lines += ["", "Single = %08X" % bits, "Half = " + half_of(single_of(bits))]
    with open(os.path.join(HERE, "single_to_half.vec"), "w") as f:
        f.write("\n".join(lines) + "\n")


def shortest_single(bits):
    x = single_of(bits)
    for digits in range(1, 10):
        text = "%.*g" % (digits, x)
        try:
            if single_bits(float(text)) == bits:
                return text
        except OverflowError:  # rounded up beyond the largest single
            pass
    raise AssertionError(bits)


def write_float_text():
    lines = ["# Shortest texts that read back to the same value (make_vectors.py)."]
    doubles = [0.0, 2.25, 0.1, 1 / 3, 1e22, 1e-7, 123456789.125, 5e-324, 1.7976931348623157e308, -42.0]
    doubles += [rng.uniform(-1e6, 1e6) for _ in range(600)]
    doubles += [rng.uniform(1, 2) * 2.0 ** rng.randint(-1000, 1000) for _ in range(600)]
    for d in doubles:
        lines += ["", "Kind = Float64", "Bits = %016X" % struct.unpack('<Q', struct.pack('<d', d))[0],
                  "Text = " + repr(d)]
    singles = [0.0, 2.25, 0.1, 1 / 3, 1e20, 1e-7, 16777216.0, 1e-45, 3.4028234663852886e38, -42.0]
    singles += [rng.uniform(-1e4, 1e4) for _ in range(600)]
    singles += [rng.uniform(1, 2) * 2.0 ** rng.randint(-140, 120) for _ in range(600)]
    for s in singles:
        bits = single_bits(s)
        lines += ["", "Kind = Float32", "Bits = %08X" % bits, "Text = " + shortest_single(bits)]
    with open(os.path.join(HERE, "float_text.vec"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    write_halves()
    write_single_to_half()
    write_float_text()
