#!/usr/bin/python3
"""Writes numeric.vec, the oracle table for the TDS decimal record (sign byte and
16-byte little-endian magnitude with precision and scale).

Values come from Python's decimal module, independent of the C++ code. Cases:
- Op = numeric: every precision 1 to 38, every scale 0 to the precision, both signs
  (a full-width magnitude when positive, a shorter one when negative), with zero and
  the largest magnitude of the precision at the edge scales.
  Expected: the text with exactly `scale` places ("-" unless zero), the double nearest
  the value, and the packed digits of the BCD form.
- Op = double: doubles converted with precision and scale 0 (the shortest text that
  reads back as the same double) and with a fixed number of places (correctly rounded
  from the double's exact value, ties to even). Expected: magnitude, scale, sign.

Run:  /usr/bin/python3 tests/vectors/tds/make_numeric_vectors.py
"""

import os
import random
from decimal import Decimal, getcontext

getcontext().prec = 200
rng = random.Random(20261214)
out = []


def emit(**fields):
    out.append("\n".join(f"{k} = {v}" for k, v in fields.items()))


def le16(magnitude):
    return magnitude.to_bytes(16, "little").hex()


def text_of(negative, magnitude, scale):
    digits = str(magnitude)
    if scale:
        digits = digits.rjust(scale + 1, "0")
        digits = digits[:-scale] + "." + digits[-scale:]
    return ("-" if negative and magnitude else "") + digits


def magnitudes(precision, scale, negative):
    top = 10 ** precision - 1
    if negative:
        yield rng.randint(0, 10 ** rng.randint(0, precision - 1))  # shorter
    else:
        yield rng.randint(10 ** (precision - 1), top)  # full width
    if scale in (0, precision) and precision in (1, 2, 16, 17, 18, 19, 20, 38):
        yield top
        yield 0


for precision in range(1, 39):
    for scale in range(0, precision + 1):
        for negative in (False, True):
            for magnitude in magnitudes(precision, scale, negative):
                value = Decimal(magnitude).scaleb(-scale)
                if negative:
                    value = -value
                emit(Op="numeric", Precision=precision, Scale=scale, Sign=0 if negative else 1,
                     Val=le16(magnitude), Str=text_of(negative, magnitude, scale),
                     Double=repr(float(value)), BcdDigits=str(magnitude).rjust(precision, "0"))


def emit_double(x, precision, scale):
    if precision == 0 and scale == 0:
        d = Decimal(repr(x)).normalize()
    else:
        d = Decimal("%.*f" % (scale, x))
    exponent = d.as_tuple().exponent
    places = max(0, -exponent)
    magnitude = int(abs(d).scaleb(places))
    emit(Op="double", Double=x.hex(), Precision=precision, Scale=scale,
         ExpectScale=places, ExpectSign=0 if (x < 0 and magnitude) else 1, ExpectVal=le16(magnitude))


for x in (0.0, -0.0, 0.1, 0.5, 1.0, 100.0, 123.45, -123.45, 3.5, 1e22, 1e-5, 0.0001,
          2.0 ** 53, 1.7976931348623157e+38 / 1e10, 5e-324 * 1e300, 0.30000000000000004):
    emit_double(x, 0, 0)
for _ in range(300):
    x = rng.uniform(1, 10) * 10.0 ** rng.randint(-20, 20) * rng.choice((1, -1))
    emit_double(x, 0, 0)
for x, p, s in ((3.5, 5, 2), (0.125, 5, 2), (0.375, 5, 2), (-0.001, 5, 2), (2.5, 1, 0), (3.5, 1, 0),
                (1234567.891, 18, 6)):
    emit_double(x, p, s)
for _ in range(200):
    s = rng.randint(0, 10)
    x = rng.uniform(-1e12, 1e12) / 10 ** rng.randint(0, 8)
    emit_double(x, rng.randint(1, 38), s)

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "numeric.vec")
with open(path, "w") as f:
    f.write("# Oracle for the TDS decimal record; written by make_numeric_vectors.py.\n\n")
    f.write("\n\n".join(out) + "\n")
print(path, len(out), "cases")
