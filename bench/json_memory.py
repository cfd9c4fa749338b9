#!/usr/bin/python3
"""Peak memory of reading one JSON document into a value tree, beside Python's json.

Each document is read in a process of its own, so that one read's heap never lowers
or raises another's figure: ours through FromText (the text read into memory first)
and through FromStream (from the file), Python's through json.loads of the text read
first. The figure is the growth of the process's peak resident set (VmHWM, reset just
before the read) over its resident set before the read, and what the tree still holds
once read (VmRSS after, less VmRSS before), in MiB.

The documents: an array of 10^7 zeros (20 MB), look-alikes of canada.json and
twitter.json (the generators of json_vs_peers.py: the originals are not shipped, so
these keep their shapes), and 500-deep arrays side by side (2,000 and 4,000 of them,
2 and 4 MB).

Run:  /usr/bin/python3 bench/json_memory.py [build/bench/bench/bench_json]
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import json_vs_peers  # noqa: E402

PYTHON_ROW = r"""
import json, sys
def kib(field):
    for line in open('/proc/self/status'):
        if line.startswith(field + ':'):
            return int(line.split()[1])
with open(sys.argv[1], encoding='utf-8') as f:
    text = f.read()
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')
base = kib('VmRSS')
value = json.loads(text)
print(kib('VmHWM') - base, kib('VmRSS') - base)
"""


def zeros(count=10 ** 7):
    return "[" + ",".join(["0"] * count) + "]"


def deep(count, depth=500):
    return "[" + ",".join(["[" * depth + "]" * depth] * count) + "]"


def ours(exe, mode, path):
    out = subprocess.run([exe, "memory", mode, path], check=True, capture_output=True, text=True).stdout.split()
    return int(out[3]) / 1024, int(out[5]) / 1024


def python(path):
    peak, held = subprocess.run([sys.executable, "-c", PYTHON_ROW, path], check=True, capture_output=True,
                                text=True).stdout.split()
    return int(peak) / 1024, int(held) / 1024


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/bench_json"
    docs = {"zeros": zeros(), "canada": json_vs_peers.canada(), "twitter": json_vs_peers.twitter(),
            "deep2000": deep(2000), "deep4000": deep(4000)}
    print("%-9s %8s | %-23s | %-23s | %-15s" % ("", "text", "FromText peak / held", "FromStream peak / held",
                                                 "json peak / held"))
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in docs.items():
            path = os.path.join(tmp, name + ".json")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            size = os.path.getsize(path) / 1e6 * (1e6 / 2 ** 20)
            text_peak, text_held = ours(exe, "text", path)
            stream_peak, stream_held = ours(exe, "stream", path)
            py_peak, py_held = python(path)
            print("%-9s %5.1f MiB | %7.1f / %7.1f MiB | %7.1f / %7.1f MiB | %5.1f / %5.1f MiB"
                  % (name, size, text_peak, text_held, stream_peak, stream_held, py_peak, py_held))
            print("%-9s %8s | %5.2fx json, %5.1fx text | %5.2fx json, %5.1fx text |"
                  % ("", "", text_peak / py_peak, text_peak / size, stream_peak / py_peak, stream_peak / size))


if __name__ == "__main__":
    main()
