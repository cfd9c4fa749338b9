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
these keep their shapes), 500-deep arrays side by side (2,000 and 4,000 of them,
2 and 4 MB), and shapes a hostile peer may send: 10^6 empty objects, 10^6 objects of
one member, an object of 10^6 members, 500-deep objects side by side, long texts
among short ones (300 strings of 70,000 bytes, each behind one of 7).

The BSON rows read BSON documents through FromBinaryStream, which builds every value
as a node, beside python3-bson's decode: 10^6 zeros in an array, 10^6 members of one
zero, and 10^6 null members with empty names (2 bytes each, the smallest element).

Run:  /usr/bin/python3 bench/json_memory.py [build/bench/bench/bench_json]
"""

import os
import struct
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


BSON_ROW = r"""
import bson, sys
def kib(field):
    for line in open('/proc/self/status'):
        if line.startswith(field + ':'):
            return int(line.split()[1])
data = open(sys.argv[1], 'rb').read()
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')
base = kib('VmRSS')
value = bson.decode(data)
print(kib('VmHWM') - base, kib('VmRSS') - base)
"""


def zeros(count=10 ** 7):
    return "[" + ",".join(["0"] * count) + "]"


def deep(count, depth=500):
    return "[" + ",".join(["[" * depth + "]" * depth] * count) + "]"


def hostile():
    n = 10 ** 6
    return {"objects": "[" + ",".join(["{}"] * n) + "]",
            "members1": "[" + ",".join(['{"a":0}'] * n) + "]",
            "wide": "{" + ",".join('"k%07d":%d' % (i, i) for i in range(n)) + "}",
            "deepobj": "[" + ",".join(['{"a":' * 500 + "0" + "}" * 500] * 2000) + "]",
            "longshort": "[" + ",".join(['"1234567","' + "x" * 70000 + '"'] * 300) + "]"}


def document(body):
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def bson_docs():
    n = 10 ** 6
    zeros_array = document(b"".join(b"\x10" + str(i).encode() + b"\0" + struct.pack("<i", 0) for i in range(n)))
    return {"zeros": document(b"\x04a\0" + zeros_array),
            "members": document(b"".join(b"\x10k" + str(i).encode() + b"\0" + struct.pack("<i", 0)
                                         for i in range(n))),
            "nulls": document(b"\x0a\0" * n)}


def ours(exe, mode, path):
    out = subprocess.run([exe, "memory", mode, path], check=True, capture_output=True, text=True).stdout.split()
    return int(out[3]) / 1024, int(out[5]) / 1024


def python(path, row=PYTHON_ROW):
    peak, held = subprocess.run([sys.executable, "-c", row, path], check=True, capture_output=True,
                                text=True).stdout.split()
    return int(peak) / 1024, int(held) / 1024


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/bench_json"
    docs = {"zeros": zeros(), "canada": json_vs_peers.canada(), "twitter": json_vs_peers.twitter(),
            "deep2000": deep(2000), "deep4000": deep(4000)}
    docs.update(hostile())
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
        print()
        print("%-9s %8s | %-23s | %-15s" % ("BSON", "input", "FromBinaryStream peak", "python3-bson peak"))
        for name, data in bson_docs().items():
            path = os.path.join(tmp, name + ".bson")
            with open(path, "wb") as f:
                f.write(data)
            size = len(data) / 2 ** 20
            peak, _ = ours(exe, "bson", path)
            try:
                py_peak, _ = python(path, BSON_ROW)
                peer = "%7.1f MiB" % py_peak
            except subprocess.CalledProcessError:
                peer = "refused"
            print("%-9s %4.1f MiB | %7.1f MiB, %5.1fx input | %s" % (name, size, peak, peak / size, peer))


if __name__ == "__main__":
    main()
