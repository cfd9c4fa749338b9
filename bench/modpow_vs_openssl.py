#!/usr/bin/env python3
"""Modular powers beside `openssl speed`: the RSA-2048 private operation (ours by the
Chinese remainder theorem from two 1,024-bit ModPow calls and the recombination;
OpenSSL's rsa2048 sign) and Diffie-Hellman on a 2,048-bit group (ours: 2^x modulo
the group 14 prime with a 256-bit and a full-width x; OpenSSL's ffdh2048 derive).

    python3 bench/modpow_vs_openssl.py [--seconds S] [--build DIR]

Builds bench_bigint in a Release tree (build/bench by default), then measures ours and
OpenSSL in turns, three rounds, each keeping its best figure. Both count processor
time (`openssl speed` does unless told -elapsed), so other load on the machine slows
neither. The ratio is OpenSSL's time over ours: 1 means as fast, 0.25 a quarter of
OpenSSL's speed.
"""

import argparse
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUNDS = 3


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTESSALY_BENCH=ON", "-DTESSALY_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "bench_bigint", "-j", "4"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "bench", "bench_bigint")


def ours(exe):
    rows = {}
    out = subprocess.run([exe, "--modpow"], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        name, ns = line.split()
        rows[name] = float(ns)
    return rows


def openssl(seconds):
    """ns per rsa2048 sign and per ffdh2048 derive, from the machine-readable output."""
    out = subprocess.run(["openssl", "speed", "-seconds", str(seconds), "-mr", "rsa2048", "ffdh2048"],
                         check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        fields = line.split(":")
        if fields[0] == "+F2" and fields[2] == "2048":
            rows["rsa2048_sign"] = 1e9 / float(fields[3])
        elif fields[0] == "+F8" and fields[2] == "2048":
            rows["ffdh2048_derive"] = 1e9 / float(fields[3])
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=2)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()
    exe = build(args.build)
    best_ours, best_theirs = {}, {}
    for _ in range(ROUNDS):
        for best, rows in ((best_ours, ours(exe)), (best_theirs, openssl(args.seconds))):
            for name, ns in rows.items():
                best[name] = min(ns, best.get(name, ns))
    print("%-22s %12s" % ("row", "ns"))
    for name, ns in sorted(best_ours.items()):
        print("%-22s %12.0f" % (name, ns))
    for name, ns in sorted(best_theirs.items()):
        print("%-22s %12.0f  (openssl)" % (name, ns))
    pairs = (("rsa2048_private_crt", "rsa2048_sign"), ("dh14_x256", "ffdh2048_derive"),
             ("dh14_x2047", "ffdh2048_derive"))
    for mine, theirs in pairs:
        if mine in best_ours and theirs in best_theirs:
            print("%-22s / %-16s ratio %.2f" % (mine, theirs, best_theirs[theirs] / best_ours[mine]))


if __name__ == "__main__":
    main()
