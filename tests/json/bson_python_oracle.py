#!/usr/bin/env python3
"""The BSON reader and writer against python3-bson, an independent encoder and
decoder of the format:

- seeded random documents of every kind bson.encode writes must read (our reader)
  and write again (our writer) to the very same bytes;
- seeded random trees of every kind our writer writes must decode with bson.decode,
  and encoding what it decoded must give our bytes back (the values are the same).

    bson_python_oracle.py PATH_OF_tests_json     (CTest passes the path)
"""

import datetime
import os
import random
import subprocess
import sys
import tempfile

import bson
from bson.binary import Binary
from bson.code import Code
from bson.decimal128 import Decimal128
from bson.int64 import Int64
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.regex import Regex
from bson.timestamp import Timestamp


def text(rng):
    out = []
    for _ in range(rng.randrange(10)):
        cp = rng.randrange(0x110000) if rng.randrange(4) == 0 else rng.randrange(1, 0x80)
        out.append(chr(cp) if not 0xD800 <= cp <= 0xDFFF else "x")
    return "".join(out)


def name(rng):
    return text(rng).replace("\0", "")


def value(rng, depth):
    kind = rng.randrange(18 if depth < 4 else 16)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.randrange(-2 ** 31, 2 ** 31)
    if kind == 3:
        return Int64(rng.randrange(-2 ** 63, 2 ** 63))
    if kind == 4:
        return rng.choice([rng.uniform(-1e308, 1e308), rng.random(), -0.0, float("inf"), 1e-320])
    if kind == 5:
        return text(rng)
    if kind == 6:
        return ObjectId(bytes(rng.randrange(256) for _ in range(12)))
    if kind == 7:
        epoch = datetime.datetime(1970, 1, 1)
        ms = rng.randrange(-62135596800000, 253402300800000)
        return epoch + datetime.timedelta(milliseconds=ms)
    if kind == 8:
        return Code(text(rng))
    if kind == 9:
        return Regex(name(rng), "".join(c for c in "ilmsux" if rng.random() < 0.5))
    if kind == 10:
        return Timestamp(rng.randrange(2 ** 32), rng.randrange(2 ** 32))
    if kind == 11:
        return Binary(bytes(rng.randrange(256) for _ in range(rng.randrange(40))),
                      rng.choice([0, 1, 2, 5, 128, 200]))
    if kind == 12:
        return MinKey()
    if kind == 13:
        return MaxKey()
    if kind == 14:
        return Decimal128(rng.choice(["1.5", "-0", "0E+6111", "1E-6176", "-Infinity", "NaN", "1E+3",
                                      "9.999999999999999999999999999999999E+6144", "-0.000001",
                                      "123456789012345678901234567890"]))
    if kind == 15:
        return Code(text(rng), document(rng, depth + 1))
    if kind == 16:
        return [value(rng, depth + 1) for _ in range(rng.randrange(5))]
    return document(rng, depth + 1)


def document(rng, depth=0):
    return {name(rng): value(rng, depth) for _ in range(rng.randrange(6))}


def main():
    binary = sys.argv[1]
    rng = random.Random(20261214)
    documents = [bson.encode(document(rng)) for _ in range(300)]
    with tempfile.TemporaryDirectory() as tmp:
        inp = os.path.join(tmp, "in.bson")
        out = os.path.join(tmp, "out.txt")
        with open(inp, "wb") as f:
            f.write(b"".join(documents))
        env = dict(os.environ, TESSALY_BSON_ORACLE_IN=inp, TESSALY_BSON_ORACLE_OUT=out)
        run = subprocess.run([binary, "--gtest_filter=HxJsonBsonOracle.*", "--gtest_brief=1"], env=env,
                             capture_output=True, timeout=300)
        if run.returncode != 0:
            sys.exit(run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace"))
        with open(out, encoding="ascii") as f:
            lines = f.read().splitlines()
    if "--" not in lines:
        sys.exit("our side stopped: %s" % (lines[-1] if lines else "no output"))
    split = lines.index("--")
    failures = []
    if split != len(documents):
        failures.append("read %d of %d documents" % (split, len(documents)))
    for i, (ours, theirs) in enumerate(zip(lines[:split], documents)):
        if ours != theirs.hex():
            failures.append("document %d: wrote %s\n  python3-bson %s" % (i, ours, theirs.hex()))
    written = lines[split + 1:]
    if len(written) != 300:
        failures.append("expected 300 written documents, got %d" % len(written))
    for i, hexed in enumerate(written):
        ours = bytes.fromhex(hexed)
        try:
            decoded = bson.decode(ours)
            again = bson.encode(decoded)
        except Exception as e:  # noqa: BLE001 - any refusal is a finding
            failures.append("tree %d: python3-bson refused %s: %s" % (i, hexed, e))
            continue
        if again != ours:
            failures.append("tree %d: ours %s\n  python3-bson %s" % (i, hexed, again.hex()))
    if failures:
        sys.exit("\n".join(failures[:20]) + "\n%d failures" % len(failures))
    print("%d documents read and written, %d written and decoded" % (len(documents), len(written)))


if __name__ == "__main__":
    main()
