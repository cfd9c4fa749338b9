#!/usr/bin/env python3
"""The object serializer and deserializers against Python's json module.

Writing: seeded random records (every property kind of the registered test record and each
nullable wrapper) are handed to the JSON test program as property assignments; it
builds the objects through the property reflection and writes them with ObjectToJSON,
one text per record, then all of them with ListToJSON. Each text must load with
json.loads (strict) to exactly the values the record holds: dates as their ISO texts,
64-bit integers exact, NaN and the infinities as null.

Reading: the same records written by json.dumps (with and without ensure_ascii, member
names in mixed letter case) are read by both front ends (text, and value tree) and
written again with ObjectToJSON; both must give the record's values back. Members
JSON cannot carry into a double (NaN, the infinities) are left out of the input.

    json_objects_python_oracle.py PATH_OF_tests_json     (CTest passes the path)
"""

import datetime
import json
import math
import os
import random
import subprocess
import sys
import tempfile

SPECIAL = '"\\/\b\f\n\r\t\x00\x01\x1f\x7f\u00e9\u20ac\uffff\U0001F600\U0010FFFF a'
EPOCH = datetime.datetime(1899, 12, 30)


def random_text(rng):
    out = []
    for _ in range(rng.randrange(10)):
        choice = rng.randrange(4)
        if choice == 0:
            out.append(rng.choice(SPECIAL))
        elif choice == 1:
            out.append(chr(0x20 + rng.randrange(0x5F)))
        elif choice == 2:
            cp = rng.randrange(0x10000)
            out.append(chr(cp) if not 0xD800 <= cp <= 0xDFFF else "y")
        else:
            out.append(chr(0x10000 + rng.randrange(0x100000)))
    return "".join(out)


def hex_text(text):
    return text.encode("utf-8").hex() or "-"


def random_int(rng, bits, signed=True):
    if signed:
        return rng.choice([rng.randrange(-(1 << (bits - 1)), 1 << (bits - 1)), -(1 << (bits - 1)),
                           (1 << (bits - 1)) - 1, 0, rng.randrange(-100, 100)])
    return rng.choice([rng.randrange(1 << bits), (1 << bits) - 1, 0, (1 << (bits - 1))])


def random_double(rng):
    return rng.choice([rng.uniform(-1e300, 1e300), rng.random() * 10 ** rng.randrange(-320, 300),
                       float(rng.randrange(100000)) / 8, -0.0, 0.1, math.nan, math.inf, -math.inf])


def random_date(rng):
    when = datetime.datetime(rng.randrange(1, 10000), rng.randrange(1, 13), rng.randrange(1, 29),
                             rng.randrange(24), rng.randrange(60), rng.randrange(60),
                             rng.randrange(1000) * 1000)
    parts = "%d %d %d %d %d %d %d" % (when.year, when.month, when.day, when.hour, when.minute,
                                      when.second, when.microsecond // 1000)
    return parts, "%04d-%02d-%02dT%02d:%02d:%02d.%03d" % (when.year, when.month, when.day, when.hour, when.minute,
                                                          when.second, when.microsecond // 1000)


def json_double(value):
    return None if math.isnan(value) or math.isinf(value) else value


def random_record(rng):
    """(lines for the test program, the values Python expects back)."""
    lines = []
    expected = {}

    def put(name, text, value):
        lines.append("%s\t%s" % (name, text))
        expected[name] = value

    ident = random_int(rng, 32)
    put("Id", str(ident), ident)
    name = random_text(rng)
    put("Name", hex_text(name), name)
    wide = random_text(rng)
    put("Wide", hex_text(wide), wide)
    big = random_int(rng, 64)
    put("Big", str(big), big)
    count = random_int(rng, 32, signed=False)
    put("Count", str(count), count)
    ratio = random_double(rng)
    put("Ratio", repr(ratio), json_double(ratio))
    parts, iso = random_date(rng)
    put("Stamp", parts, iso)
    day = float(rng.randrange(-1000, 100000))
    put("Day", repr(day), day)
    flag = rng.random() < 0.5
    put("Flag", str(int(flag)), flag)
    shade = rng.randrange(3)
    put("Shade", str(shade), shade)
    byte_flag = rng.randrange(2)
    put("ByteFlag", str(byte_flag), byte_flag)
    ints = [random_int(rng, 32) for _ in range(rng.randrange(5))]
    put("Ints", " ".join(map(str, ints)), ints)
    longs = [random_int(rng, 64) for _ in range(rng.randrange(5))]
    put("Longs", " ".join(map(str, longs)), longs)
    doubles = [random_double(rng) for _ in range(rng.randrange(4))]
    put("Doubles", " ".join(map(repr, doubles)), [json_double(d) for d in doubles])
    bools = [rng.random() < 0.5 for _ in range(rng.randrange(4))]
    put("Bools", " ".join(str(int(b)) for b in bools), bools)
    strings = [random_text(rng) for _ in range(rng.randrange(4))]
    put("Lines", " ".join(hex_text(s) for s in strings), strings)
    expected["Child"] = None
    levels = [random_int(rng, 32) for _ in range(rng.randrange(3))]
    put("Children", " ".join(map(str, levels)), [{"Level": n, "Next": None} for n in levels])

    def nullable(name, make, to_text):
        # No wrapper, a null wrapper and a wrapper holding a value.
        choice = rng.randrange(3)
        if choice == 0:
            expected[name] = None
        elif choice == 1:
            put(name, "null", None)
        else:
            value, shown = make()
            put(name, to_text(value), shown)

    nullable("NInt", lambda: (lambda v: (v, v))(random_int(rng, 64)), str)
    nullable("NDouble", lambda: (lambda v: (v, json_double(v)))(random_double(rng)), repr)
    nullable("NBool", lambda: (lambda v: (v, v))(rng.random() < 0.5), lambda v: str(int(v)))
    nullable("NStr", lambda: (lambda v: (v, v))(random_text(rng)), hex_text)
    nullable("NDate", lambda: random_date(rng), lambda parts: parts)
    # An array wrapper is null exactly while its array is empty.
    nullable("NArr", lambda: (lambda v: (v, v or None))([random_int(rng, 32) for _ in range(rng.randrange(4))]),
             lambda v: " ".join(map(str, v)) or "-")
    expected["Twice"] = ((ident * 2 + (1 << 31)) % (1 << 32)) - (1 << 31)
    return lines, expected


def same(a, b):
    """Equal values, a float equal to an int of the same value included (json reads -0 as 0)."""
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    return a == b


def mixed_case(rng, value):
    if isinstance(value, dict):
        return {"".join(c.upper() if rng.random() < 0.5 else c.lower() for c in k): mixed_case(rng, v)
                for k, v in value.items()}
    if isinstance(value, list):
        return [mixed_case(rng, v) for v in value]
    return value


def readable(expected):
    """(the input Python writes, what reading and writing it again must give)."""
    given = dict(expected)
    back = dict(expected)
    if expected["Ratio"] is None:
        del given["Ratio"]
        back["Ratio"] = 0
    given["Doubles"] = back["Doubles"] = [d for d in expected["Doubles"] if d is not None]
    if expected["NDouble"] is None:
        given["NDouble"] = None
    return given, back


def read_back(binary, records):
    rng = random.Random(20261216)
    inputs = []
    for i, (_, expected) in enumerate(records):
        given, back = readable(expected)
        text = json.dumps(mixed_case(rng, given), ensure_ascii=(i % 2 == 0))
        inputs.append((text, back))
    with tempfile.TemporaryDirectory() as tmp:
        inp = os.path.join(tmp, "in.bin")
        out = os.path.join(tmp, "out.bin")
        with open(inp, "wb") as f:
            for text, _ in inputs:
                f.write(text.encode("utf-8") + b"\0")
        env = dict(os.environ, TESSALY_JSON_OBJECTS_READ_IN=inp, TESSALY_JSON_OBJECTS_READ_OUT=out)
        run = subprocess.run([binary, "--gtest_filter=HxJsonObjectsOracle.*", "--gtest_brief=1"], env=env,
                             capture_output=True, timeout=300)
        if run.returncode != 0:
            sys.exit(run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace"))
        with open(out, "rb") as f:
            texts = f.read().split(b"\0")
    if texts[-1] != b"" or len(texts) != 2 * len(inputs) + 1:
        sys.exit("expected %d texts read back, got %d" % (2 * len(inputs), len(texts) - 1))
    failures = []
    for k, (text, back) in enumerate(inputs):
        for front, got in (("text", texts[2 * k]), ("tree", texts[2 * k + 1])):
            try:
                loaded = json.loads(got.decode("utf-8"), strict=True)
            except ValueError:
                failures.append("%s front end on %r: %r" % (front, text, got))
                continue
            if not same(loaded, back):
                failures.append("%s front end read %r\nwrote %r\nexpected %r" % (front, text, got, back))
    return failures


def main():
    binary = sys.argv[1]
    rng = random.Random(20261215)
    records = [random_record(rng) for _ in range(300)]
    with tempfile.TemporaryDirectory() as tmp:
        inp = os.path.join(tmp, "in.txt")
        out = os.path.join(tmp, "out.bin")
        with open(inp, "w", encoding="ascii") as f:
            for lines, _ in records:
                f.write("\n".join(lines) + "\n--\n")
        env = dict(os.environ, TESSALY_JSON_OBJECTS_IN=inp, TESSALY_JSON_OBJECTS_OUT=out)
        run = subprocess.run([binary, "--gtest_filter=HxJsonObjectsOracle.*", "--gtest_brief=1"], env=env,
                             capture_output=True, timeout=300)
        if run.returncode != 0:
            sys.exit(run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace"))
        with open(out, "rb") as f:
            texts = f.read().split(b"\0")
    if texts[-1] != b"" or len(texts) != len(records) + 2:
        sys.exit("expected %d texts, got %d" % (len(records) + 1, len(texts) - 1))
    failures = []
    loaded_all = []
    for (lines, expected), text in zip(records, texts):
        try:
            loaded = json.loads(text.decode("utf-8"), strict=True)
        except ValueError as e:
            failures.append("json.loads refused %r: %s" % (text, e))
            continue
        loaded_all.append(expected)
        if not same(loaded, expected):
            failures.append("wrote %r\nexpected %r\nfrom %r" % (text, expected, lines))
    try:
        whole = json.loads(texts[len(records)].decode("utf-8"), strict=True)
        if not same(whole, [expected for _, expected in records]):
            failures.append("ListToJSON differs")
    except ValueError as e:
        failures.append("json.loads refused the list: %s" % e)
    failures += read_back(binary, records)
    if failures:
        sys.exit("\n".join(failures[:10]) + "\n%d failures" % len(failures))
    print("%d objects and one list of them loaded by json, and read back by both front ends" % len(records))


if __name__ == "__main__":
    main()
