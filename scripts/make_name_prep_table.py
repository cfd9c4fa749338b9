#!/usr/bin/env python3
"""Writes pki/HxNamePrepTable.inc, the character mapping that directory names are
prepared with before name constraints compare them (pki/HxX509Names.cpp).

Each code point maps to what RFC 4518's mapping step and compatibility decomposition
make of it:
  - nothing: the soft hyphens (U+00AD, U+1806), U+034F, the variation selectors, U+FFFC,
    U+200B, and every other control (Cc) and format (Cf) character;
  - SPACE: tab, LF, VT, FF, CR, NEL and every separator (Zs, Zl, Zp);
  - else its full case folding (CaseFolding.txt, statuses C and F), each part of it
    replaced by its compatibility decomposition (UnicodeData.txt, applied until none
    is left), and again until nothing changes: so fullwidth, circled or mathematical
    letters, ligatures and precomposed letters come out as the plain letters and marks
    they are made of.
Hangul syllables decompose by the arithmetic the standard gives; the C++ code does
that itself, so they are not in the table. Canonical reordering of combining marks and
composition are left out (both sides of a comparison are prepared alike, so a name
still matches itself whichever way it is written, except for marks written in another
order).

Every output is checked to map to itself (preparing twice changes nothing), and, when
Python's own Unicode database has the same version as the files, every code point is
checked against casefold() and NFKD applied until they change nothing.

Reads /usr/share/unicode (Debian package unicode-data) or the directory given.
Run from anywhere: /usr/bin/python3 scripts/make_name_prep_table.py [UNICODE_DIR]
"""

import os
import re
import sys
import unicodedata

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
OUT = os.path.join(ROOT, "pki", "HxNamePrepTable.inc")

HANGUL_FIRST, HANGUL_LAST = 0xAC00, 0xD7A3


def read_unicode_data():
    """{code: (name, category, decomposition list or None)}, ranges expanded."""
    rows = {}
    first = None
    with open(os.path.join(DATA, "UnicodeData.txt")) as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            code, name, category, decomposition = int(fields[0], 16), fields[1], fields[2], fields[5]
            if name.endswith(", First>"):
                first = code
                continue
            if name.endswith(", Last>"):
                for c in range(first, code + 1):
                    rows[c] = (name, category, None)
                continue
            parts = [p for p in decomposition.split() if not p.startswith("<")]
            rows[code] = (name, category, [int(p, 16) for p in parts] if parts else None)
    return rows


def read_case_folding():
    folding = {}
    with open(os.path.join(DATA, "CaseFolding.txt")) as f:
        for line in f:
            line = line.split("#")[0].strip()
            if not line:
                continue
            code, status, mapping = [p.strip() for p in line.split(";")[:3]]
            if status in ("C", "F"):
                folding[int(code, 16)] = [int(p, 16) for p in mapping.split()]
    return folding


def read_version():
    with open(os.path.join(DATA, "ReadMe.txt")) as f:
        m = re.search(r"Version (\d+\.\d+\.\d+)", f.read())
    return m.group(1) if m else "?"


UNICODE = read_unicode_data()
FOLDING = read_case_folding()
VERSION = read_version()

# RFC 4518 2.2, with the lists of controls, format characters and separators taken from
# the data rather than from the RFC's copy of Unicode 3.2.
SPACE_CONTROLS = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x85}
NOTHING = {0x00AD, 0x1806, 0x034F, 0xFFFC, 0x200B}
NOTHING |= {c for c, (name, _, _) in UNICODE.items() if "VARIATION SELECTOR" in name}
NOTHING |= {c for c, (_, cat, _) in UNICODE.items() if cat in ("Cc", "Cf") and c not in SPACE_CONTROLS}
SPACES = SPACE_CONTROLS | {c for c, (_, cat, _) in UNICODE.items() if cat in ("Zs", "Zl", "Zp")}
assert not NOTHING & SPACES


def hangul(c):
    s = c - HANGUL_FIRST
    out = [0x1100 + s // 588, 0x1161 + (s % 588) // 28]
    if s % 28:
        out.append(0x11A7 + s % 28)
    return out


def decompose(c):
    if HANGUL_FIRST <= c <= HANGUL_LAST:
        return hangul(c)
    row = UNICODE.get(c)
    if row is None or row[2] is None:
        return [c]
    return [x for part in row[2] for x in decompose(part)]


def step(c):
    if c in NOTHING:
        return []
    if c in SPACES:
        return [0x20]
    return [x for part in FOLDING.get(c, [c]) for x in decompose(part)]


def prepare(c):
    out = [c]
    for _ in range(8):
        nxt = [x for part in out for x in step(part)]
        if nxt == out:
            return out
        out = nxt
    raise AssertionError("U+%04X does not settle" % c)


def python_reference(c):
    """The same mapping by Python's casefold() and NFKD, where they apply."""
    s = chr(c)
    for _ in range(8):
        t = "".join("" if ord(x) in NOTHING else " " if ord(x) in SPACES else x for x in s)
        t = unicodedata.normalize("NFKD", t.casefold())
        if t == s:
            break
        s = t
    return [ord(x) for x in s]


def encode(mapping):
    """Rows (first, last, stride, delta, offset, length): stride 1 or 2 maps the code
    points first, first + stride, ... last each to itself plus delta (those between to
    themselves); stride 0 maps every code point of first..last to the `length` code
    points of the pool at `offset` (length 0: to nothing)."""
    pool, offsets, rows = [], {}, []
    c, top = 0, max(mapping) + 1
    while c < top:
        out = mapping.get(c)
        if out is None:
            c += 1
            continue
        same = c
        while mapping.get(same + 1) == out:
            same += 1
        best = None
        if len(out) == 1:
            delta = out[0] - c
            for stride in (1, 2):
                last = c
                while (mapping.get(last + stride) == [last + stride + delta] and
                       all(last + k not in mapping for k in range(1, stride))):
                    last += stride
                if best is None or last > best[0]:
                    best = (last, stride)
        if best is not None and best[0] >= same:
            rows.append((c, best[0], best[1], out[0] - c, 0, 0))
            c = best[0] + 1
            continue
        key = tuple(out)
        if key not in offsets:
            offsets[key] = len(pool)
            pool.extend(out)
        rows.append((c, same, 0, 0, offsets[key], len(out)))
        c = same + 1
    return rows, pool


def main():
    mapping = {}
    mismatches = []
    # Python's database may be of another version: then the code points it has assigned
    # are compared (decompositions never change, and case foldings of assigned letters
    # have been stable for long).
    same_version = unicodedata.unidata_version == VERSION
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF or HANGUL_FIRST <= c <= HANGUL_LAST:
            continue
        out = prepare(c)
        if out != [c]:
            mapping[c] = out
        if (same_version or unicodedata.category(chr(c)) != "Cn") and out != python_reference(c):
            mismatches.append(c)
    # Preparing is idempotent: every output code point maps to itself.
    for c, out in mapping.items():
        for x in out:
            assert x == 0x20 or prepare(x) == [x], "U+%04X gives U+%04X, which maps on" % (c, x)
    for c in range(HANGUL_FIRST, HANGUL_LAST + 1):
        assert all(prepare(x) == [x] for x in hangul(c))
    assert not mismatches, "differs from casefold() and NFKD: " + " ".join("U+%04X" % c for c in mismatches[:20])
    rows, pool = encode(mapping)
    # The rows give back the mapping.
    for first, last, stride, delta, offset, length in rows:
        for c in range(first, last + 1):
            got = ([c + delta] if (c - first) % stride == 0 else [c]) if stride else pool[offset:offset + length]
            assert got == mapping.get(c, [c]), "row for U+%04X" % c
    lines = ["// Generated by scripts/make_name_prep_table.py from Unicode %s's UnicodeData.txt and" % VERSION,
             "// CaseFolding.txt; do not edit. %d code points that preparing changes, in rows" % len(mapping),
             "// {First, Last, Stride, Delta, Offset, Length} sorted by First, and the code points",
             "// that rows of stride 0 map to.",
             "constexpr TNamePrepRow NamePrepRows[] = {"]
    texts = ["{0x%X, 0x%X, %d, %d, %d, %d}," % row for row in rows]
    for i in range(0, len(texts), 4):
        lines.append("    " + " ".join(texts[i:i + 4]))
    lines += ["};", "constexpr char32_t NamePrepPool[] = {"]
    for i in range(0, len(pool), 10):
        lines.append("    " + " ".join("0x%X," % x for x in pool[i:i + 10]))
    lines.append("};")
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("%s: %d code points, %d rows, %d pool entries; checked against Python's Unicode %s" %
          (OUT, len(mapping), len(rows), len(pool), unicodedata.unidata_version))


if __name__ == "__main__":
    main()
