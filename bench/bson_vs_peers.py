#!/usr/bin/python3
"""BSON encode and decode speed beside python3-bson (its C extension) and libbson, on
one generated document set, in MB/s of the BSON. Ours and libbson run in bench_json
(a Release build with -DTESSALY_BENCH=ON; libbson is linked when libbson-dev is
installed); python3-bson is timed here. Ratios are ours / peer (above 1 means we are
faster).

Run:  /usr/bin/python3 bench/bson_vs_peers.py [build/release/bench/bench_json]
"""

import datetime
import os
import random
import subprocess
import sys
import tempfile
import time

import bson
from bson.int64 import Int64
from bson.objectid import ObjectId


def documents(count):
    rng = random.Random(3)
    base = datetime.datetime(2020, 1, 1)
    return [{"_id": ObjectId(bytes(rng.randrange(256) for _ in range(12))), "n": rng.randrange(10 ** 6),
             "big": Int64(rng.randrange(2 ** 40)), "x": rng.random(), "name": "item%d" % i,
             "when": base + datetime.timedelta(milliseconds=rng.randrange(10 ** 10)),
             "tags": ["t%d" % rng.randrange(50) for _ in range(rng.randrange(6))],
             "sub": {"a": rng.random() < 0.5, "b": None, "c": "x" * rng.randrange(40)}} for i in range(count)]


def best(op, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        op()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/bench_json"
    docs = documents(100000)
    encoded = [bson.encode(d) for d in docs]
    data = b"".join(encoded)
    size = len(data) / 1e6
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "docs.bson")
        with open(path, "wb") as f:
            f.write(data)
        run = subprocess.run([exe, "bson", path], check=True, capture_output=True, text=True)
    rows = {line.split()[1]: float(line.split()[2]) for line in run.stdout.splitlines()}
    dec = size / best(lambda: [bson.decode(b) for b in encoded])
    enc = size / best(lambda: [bson.encode(d) for d in docs])
    print("%d documents, %.1f MB (python3-bson C extension: %s)" % (len(docs), size, bson.has_c()))
    print("  %-12s decode %8.1f MB/s   encode %8.1f MB/s" % ("ours", rows["ours_decode"], rows["ours_encode"]))
    print("  %-12s decode %8.1f MB/s   encode %8.1f MB/s   ours/peer %.2f %.2f"
          % ("python3-bson", dec, enc, rows["ours_decode"] / dec, rows["ours_encode"] / enc))
    if "libbson_decode" in rows:
        ld, le = rows["libbson_decode"], rows["libbson_encode"]
        print("  %-12s decode %8.1f MB/s   encode %8.1f MB/s   ours/peer %.2f %.2f"
              % ("libbson", ld, le, rows["ours_decode"] / ld, rows["ours_encode"] / le))


if __name__ == "__main__":
    main()
