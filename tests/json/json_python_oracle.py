#!/usr/bin/env python3
"""The JSON text reader and writer against Python's json module, an independent
reader and writer of the same grammar:

- seeded random values go through json.dumps (with and without ensure_ascii) and
  must read back (our FromText) to the same value;
- seeded random trees written by our ToText must load with json.loads to the value
  the tree holds;
- a seeded corpus of texts near JSON (documents with a leading "+", bare words,
  trailing text, stray commas, bytes that are not UTF-8, bad escapes, comments, cuts):
  every text our reader accepts must, written again, load with json.loads (strict:
  no NaN or Infinity) to the value our reader read;
- seeded documents behind byte order marks and blanks: our reader takes exactly the
  texts json.loads takes (one leading mark), with the same value, and refuses the rest.

Values are compared in the canonical form of json_canonical.py.

    json_python_oracle.py PATH_OF_tests_json     (CTest passes the path)
"""

import json
import os
import random
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from json_canonical import canonical  # noqa: E402

SPECIAL = '"\\/\b\f\n\r\t\x00\x01\x1f\x7f\u00e9\u20ac\uffff\U0001F600\U0010FFFF a'


def random_text(rng):
    out = []
    for _ in range(rng.randrange(12)):
        choice = rng.randrange(4)
        if choice == 0:
            out.append(rng.choice(SPECIAL))
        elif choice == 1:
            out.append(chr(0x20 + rng.randrange(0x5F)))
        elif choice == 2:
            cp = rng.randrange(0x10000)
            out.append(chr(cp) if not 0xD800 <= cp <= 0xDFFF else "x")
        else:
            out.append(chr(0x10000 + rng.randrange(0x100000)))
    return "".join(out)


def random_value(rng, depth=0):
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.randrange(-(10 ** rng.randrange(1, 40)), 10 ** rng.randrange(1, 40))
    if kind == 3:
        return rng.choice([rng.uniform(-1e300, 1e300), rng.random() * 10 ** rng.randrange(-320, 300),
                           float(rng.randrange(100000)) / 8, -0.0])
    if kind in (4, 5):
        return random_text(rng)
    if kind == 6:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(5))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(5))}


MUTATIONS = [
    (rb"(?<=[\[,:])(?=\d)", b"+"),
    (rb'"[^"\\]*"(?=\s*[,\]}])', b"word"),
    (rb'"[^"\\]*"(?=\s*[,\]}])', b"NaN"),
    (rb'"[^"\\]*"(?=\s*[,\]}])', b"Infinity"),
    (rb"true|false|null", b"TRUE"),
    (rb"true", b"truex"),
    (rb",", b",,"),
    (rb",", b" "),
    (rb"(?=[\]}])", b","),
    (rb'(?<=")(?=[^"\\]*")', b"\xff"),
    (rb'(?<=")(?=[^"\\]*")', b"\xc3"),
    (rb'(?<=")(?=[^"\\]*")', b"\xed\xa0\x80"),
    (rb'(?<=")(?=[^"\\]*")', b"\xc0\xaf"),
    (rb'(?<=")(?=[^"\\]*")', b"\\q"),
    (rb'(?<=")(?=[^"\\]*")', b"\\u12"),
    (rb'(?<=")(?=[^"\\]*")', b"\t"),
    (rb'(?<=")(?=[^"\\]*")', b"\\"),
    (rb'"(?=[^"\\]*")', b"'"),
    (rb"(?=[\[{])", b"/*c*/"),
    (rb"(?<=\d)(?=[,\]}])", b"e5"),
    (rb"(?<=\d)(?=[,\]}])", b".5"),
]
TAILS = [b"", b"", b" x", b"]", b"}}", b" 1", b",", b"\x7f"]


def near_json(rng):
    """A JSON text, changed in a few seeded places."""
    text = json.dumps(random_value(rng), ensure_ascii=rng.random() < 0.5).encode("utf-8")
    for _ in range(rng.randrange(4)):
        pattern, insert = rng.choice(MUTATIONS)
        spots = [m.span() for m in re.finditer(pattern, text)]
        if spots:
            start, end = rng.choice(spots)
            if start == end:
                text = text[:start] + insert + text[start:]
            else:
                text = text[:start] + insert + text[end:]
    if rng.random() < 0.1:
        text = text[:rng.randrange(len(text) + 1)]
    return text + rng.choice(TAILS)


BOM = b"\xef\xbb\xbf"
# One mark in front is passed over (json.loads takes bytes as "utf-8-sig"); a second
# one, or one behind a blank or inside the document, is no JSON.
MARKED = [lambda d: BOM + d, lambda d: BOM + b" \r\n" + d, lambda d: BOM + BOM + d,
          lambda d: b" " + BOM + d, lambda d: b"\n" + BOM + BOM + d, lambda d: BOM + b"\t" + BOM + d,
          lambda d: d[:1] + BOM + d[1:] if d[:1] in (b"[", b"{") else BOM + b" " + BOM + d]


def no_constants(name):
    raise ValueError("constant " + name)


def main():
    binary = sys.argv[1]
    rng = random.Random(20261214)
    values = [random_value(rng) for _ in range(300)]
    texts = []
    for value in values:
        texts.append(json.dumps(value, ensure_ascii=True))
        texts.append(json.dumps(value, ensure_ascii=False))
    corpus = [near_json(rng) for _ in range(3000)]
    marked = [mark(json.dumps(random_value(rng)).encode("utf-8")) for _ in range(30) for mark in MARKED]
    with tempfile.TemporaryDirectory() as tmp:
        inp = os.path.join(tmp, "in.bin")
        out = os.path.join(tmp, "out.bin")
        near = os.path.join(tmp, "corpus.bin")
        marks = os.path.join(tmp, "marks.bin")
        with open(inp, "wb") as f:
            for text in texts:
                f.write(text.encode("utf-8") + b"\0")
        with open(near, "wb") as f:
            for text in corpus:
                f.write(text + b"\0")
        with open(marks, "wb") as f:
            for text in marked:
                f.write(text + b"\0")
        env = dict(os.environ, TESSALY_JSON_ORACLE_IN=inp, TESSALY_JSON_ORACLE_OUT=out,
                   TESSALY_JSON_ORACLE_CORPUS=near, TESSALY_JSON_ORACLE_MARKS=marks)
        run = subprocess.run([binary, "--gtest_filter=HxJsonOracle.*", "--gtest_brief=1"], env=env,
                             capture_output=True, timeout=300)
        if run.returncode != 0:
            sys.exit(run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace"))
        with open(out, "rb") as f:
            records = f.read().split(b"\0")
    if records[-1] != b"":
        sys.exit("the last record is not terminated")
    records = records[:-1]
    failures = []
    for i, text in enumerate(texts):
        expected = canonical(values[i // 2])
        got = records[i].decode("ascii", "replace")
        if got != expected:
            failures.append("read %r: %s, Python %s" % (text, got, expected))
    ours = records[len(texts):len(texts) + 800]
    rewritten = records[len(texts) + 800:len(texts) + 800 + 2 * len(corpus)]
    read_marked = records[len(texts) + 800 + 2 * len(corpus):]
    if len(ours) != 800:
        sys.exit("expected 400 trees, got %d records" % len(ours))
    for k in range(0, len(ours), 2):
        text, form = ours[k], ours[k + 1].decode("ascii")
        try:
            loaded = canonical(json.loads(text.decode("utf-8")))
        except ValueError as e:
            failures.append("json.loads refused %r: %s" % (text, e))
            continue
        if loaded != form:
            failures.append("wrote %r: Python reads %s, tree %s" % (text, loaded, form))
    if len(rewritten) != 2 * len(corpus):
        sys.exit("expected %d corpus records, got %d" % (2 * len(corpus), len(rewritten)))
    accepted = 0
    for k in range(0, len(rewritten), 2):
        source, text, form = corpus[k // 2], rewritten[k], rewritten[k + 1].decode("ascii")
        if text == b"-" and form == "":
            continue
        accepted += 1
        try:
            loaded = canonical(json.loads(text.decode("utf-8"), parse_constant=no_constants))
        except ValueError as e:
            failures.append("read %r, wrote %r, which json.loads refuses: %s" % (source, text, e))
            continue
        if loaded != form:
            failures.append("read %r, wrote %r: Python reads %s, tree %s" % (source, text, loaded, form))
    if len(read_marked) != len(marked):
        sys.exit("expected %d marked records, got %d" % (len(marked), len(read_marked)))
    taken = 0
    for text, got in zip(marked, read_marked):
        got = got.decode("utf-8", "replace")
        try:
            expected = canonical(json.loads(text))
            taken += 1
        except ValueError:
            expected = None
        if expected is None and not got.startswith("error: "):
            failures.append("marked %r: read as %s, which json.loads refuses" % (text, got))
        elif expected is not None and got != expected:
            failures.append("marked %r: read as %s, Python %s" % (text, got, expected))
    if failures:
        sys.exit("\n".join(failures[:20]) + "\n%d failures" % len(failures))
    print("%d texts read, %d trees written, %d of %d near-JSON texts accepted and written as JSON, "
          "%d of %d marked texts taken" % (len(texts), len(ours) // 2, accepted, len(corpus), taken, len(marked)))


if __name__ == "__main__":
    main()
