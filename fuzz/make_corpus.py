#!/usr/bin/env python3
"""Builds the seed corpus of every fuzz target.

    make_corpus.py OUT_DIR

OUT_DIR/<target>/ receives the target's committed seeds (fuzz/seeds/<target>/, the
target being fuzz_<target>.cpp) and the seeds derived from the test vectors under
tests/vectors/: the texts of the decimal and number vectors for the decimal reader,
the byte strings of the code-page vectors (behind their code page) for the decoders.
"""

import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = os.path.join(HERE, "..", "tests", "vectors")
# A few hundred seeds per target keep the replay in CI to seconds.
MAX_DERIVED = 400


def read_vectors(area, name):
    """The blocks of a vector file as dicts ("Key = value" lines, blank-line separated)."""
    path = os.path.join(VECTORS, area, name)
    blocks, current = [], {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                if current:
                    blocks.append(current)
                current = {}
                continue
            if line.startswith("#"):
                continue
            key, sep, value = line.partition(" =")
            if sep:
                current[key] = value[1:] if value.startswith(" ") else value
    if current:
        blocks.append(current)
    return blocks


def bcd_seeds():
    seen = []
    for block in read_vectors("bcd", "bcd.vec"):
        if block.get("Op") == "parse" and "Input" in block:
            seen.append(bytes.fromhex(block["Input"]))
    for block in read_vectors("convert", "text_to_number.vec"):
        if "Text" in block:
            seen.append(block["Text"].encode("utf-8"))
    return seen


def encoding_seeds():
    seeds = []
    for block in read_vectors("encoding", "codepages.vec"):
        page = struct.pack("<I", int(block["CodePage"]))
        seeds.append(page + bytes.fromhex(block.get("Bytes", "")))
        seeds.append(struct.pack("<I", 65001) + bytes.fromhex(block.get("Text", "")))
    return seeds


DERIVED = {"BcdText": bcd_seeds, "Encodings": encoding_seeds}


def main():
    out = sys.argv[1]
    targets = sorted(
        name[len("fuzz_"):-len(".cpp")]
        for name in os.listdir(HERE)
        if name.startswith("fuzz_") and name.endswith(".cpp")
    )
    for target in targets:
        dest = os.path.join(out, target)
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        committed = os.path.join(HERE, "seeds", target)
        if os.path.isdir(committed):
            for name in sorted(os.listdir(committed)):
                shutil.copyfile(os.path.join(committed, name), os.path.join(dest, name))
        derived = DERIVED.get(target, lambda: [])()
        # Duplicates add nothing; keep the first of each.
        unique = list(dict.fromkeys(derived))[:MAX_DERIVED]
        for i, seed in enumerate(unique):
            with open(os.path.join(dest, "vector_%04d" % i), "wb") as f:
                f.write(seed)
        if not os.listdir(dest):
            # libFuzzer replays nothing from an empty corpus; one empty input at least.
            open(os.path.join(dest, "empty"), "wb").close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
