#!/usr/bin/python3
"""JSON text parse and write speed beside Python's json, ujson, rapidjson and
simdjson, on a generated 20 MB record document and a string-heavy one, in MB/s of
the text. Ours and simdjson run in bench_json (a Release build with
-DTESSALY_BENCH=ON; simdjson is linked when libsimdjson-dev is installed); the
Python peers are timed here. Ratios are ours / peer (above 1 means we are faster).

A third row writes 100,000 records held as objects (ObjectToJSON of each, and
ListToJSON of all) beside json.dumps of the same records as dictionaries (our list
text must load back to exactly those dictionaries), then reads the texts back into
objects (ToObject of each by both front ends, ToList of all) beside json.loads.

Run:  /usr/bin/python3 bench/json_vs_peers.py [build/release/bench/bench_json]
"""

import json
import os
import random
import subprocess
import sys
import tempfile
import time


def records(size):
    rng = random.Random(1)
    rows = []
    total = 0
    while total < size:
        row = {"id": rng.randrange(10 ** 9), "name": "user%d" % rng.randrange(10 ** 6),
               "score": rng.random() * 1000, "active": rng.random() < 0.5, "tags": ["a", "bb", "ccc"][:rng.randrange(4)],
               "address": {"city": "City%d" % rng.randrange(1000), "zip": "%05d" % rng.randrange(10 ** 5)}, "note": None}
        rows.append(row)
        total += 160
    return json.dumps(rows, separators=(",", ":"))


def strings(size):
    rng = random.Random(2)
    words = ["alpha", "beta", "gamma", "d\u00e9lta", "\u03b5psilon", "quote\"d", "back\\slash", "tab\there", "\u4e2d\u6587"]
    rows = []
    total = 0
    while total < size:
        text = " ".join(rng.choice(words) for _ in range(rng.randrange(20, 60)))
        rows.append(text)
        total += len(text) + 3
    return json.dumps({"texts": rows}, ensure_ascii=False, separators=(",", ":"))


def object_records(count):
    """The records bench_json builds as objects, as dictionaries."""
    tags = ["a", "bb", "ccc"]
    return [{"id": (i * 7919) % 10 ** 9, "name": "user%d" % ((i * 31) % 10 ** 6), "score": (i % 1000) * 0.731,
             "active": i % 2 == 0, "tags": tags[:i % 4],
             "address": {"city": "City%d" % (i % 1000), "zip": "%05d" % ((i * 13) % 10 ** 5)}, "note": None}
            for i in range(count)]


def object_rows(exe, count=100000):
    rows = object_records(count)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "objects.json")
        run = subprocess.run([exe, "objects", str(count), out], check=True, capture_output=True, text=True)
        with open(out, encoding="utf-8") as f:
            ours_text = f.read()
    if json.loads(ours_text) != rows:
        sys.exit("ListToJSON text differs from the records")
    ours = dict(line.split()[1:] for line in run.stdout.splitlines())
    size = len(ours_text.encode("utf-8")) / 1e6
    each = size / best(lambda: [json.dumps(r, separators=(",", ":"), ensure_ascii=False) for r in rows])
    whole = size / best(lambda: json.dumps(rows, separators=(",", ":"), ensure_ascii=False))
    print("objects (%d records, %.1f MB)" % (count, size))
    print("  ours       each %8.1f MB/s   list %8.1f MB/s" % (float(ours["ours_each"]), float(ours["ours_list"])))
    print("  json       each %8.1f MB/s   list %8.1f MB/s   ours/peer %.2f %.2f"
          % (each, whole, float(ours["ours_each"]) / each, float(ours["ours_list"]) / whole))
    texts = [json.dumps(r, separators=(",", ":"), ensure_ascii=False) for r in rows]
    loads_each = size / best(lambda: [json.loads(t) for t in texts])
    loads_list = size / best(lambda: json.loads(ours_text))
    print("  read: ours each (text) %.1f MB/s, each (tree) %.1f MB/s, list %.1f MB/s"
          % (float(ours["ours_read_each"]), float(ours["ours_read_tree"]), float(ours["ours_read_list"])))
    print("  read: json each %.1f MB/s, list %.1f MB/s   ours/peer %.2f (text) %.2f (tree) %.2f (list)"
          % (loads_each, loads_list, float(ours["ours_read_each"]) / loads_each,
             float(ours["ours_read_tree"]) / loads_each, float(ours["ours_read_list"]) / loads_list))


def best(op, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        op()
        times.append(time.perf_counter() - start)
    return min(times)


def peers():
    out = {"json": (json.loads, lambda v: json.dumps(v, separators=(",", ":"), ensure_ascii=False))}
    try:
        import ujson
        out["ujson"] = (ujson.loads, lambda v: ujson.dumps(v, ensure_ascii=False))
    except ImportError:
        pass
    try:
        import rapidjson
        out["rapidjson"] = (rapidjson.loads, lambda v: rapidjson.dumps(v, ensure_ascii=False))
    except ImportError:
        pass
    return out


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/bench_json"
    object_rows(exe)
    docs = {"records": records(20 * 10 ** 6), "strings": strings(20 * 10 ** 6)}
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for name, text in docs.items():
            paths[name] = os.path.join(tmp, name + ".json")
            with open(paths[name], "w", encoding="utf-8") as f:
                f.write(text)
        run = subprocess.run([exe, "text"] + list(paths.values()), check=True, capture_output=True, text=True)
    rows = {}
    for line in run.stdout.splitlines():
        path, what, mbps = line.split()
        rows[(os.path.basename(path)[:-5], what)] = float(mbps)
    for name, text in docs.items():
        size = len(text.encode("utf-8")) / 1e6
        print("%s (%.1f MB)" % (name, size))
        ours_parse, ours_write = rows[(name, "ours_parse")], rows[(name, "ours_write")]
        print("  %-10s parse %8.1f MB/s   write %8.1f MB/s" % ("ours", ours_parse, ours_write))
        for peer in ("simdjson",):
            if (name, peer + "_parse") in rows:
                p, w = rows[(name, peer + "_parse")], rows[(name, peer + "_write")]
                print("  %-10s parse %8.1f MB/s   write %8.1f MB/s   ours/peer %.2f %.2f"
                      % (peer, p, w, ours_parse / p, ours_write / w))
        for peer, (loads, dumps) in peers().items():
            value = loads(text)
            p = size / best(lambda: loads(text))
            w = size / best(lambda: dumps(value))
            print("  %-10s parse %8.1f MB/s   write %8.1f MB/s   ours/peer %.2f %.2f"
                  % (peer, p, w, ours_parse / p, ours_write / w))


if __name__ == "__main__":
    main()
