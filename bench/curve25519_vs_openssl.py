#!/usr/bin/env python3
"""X25519 and Ed25519 beside `openssl speed`: ours from bench_25519 (a Release tree),
OpenSSL's ecdhx25519 derive and ed25519 sign and verify. Both count processor time.
The ratio is OpenSSL's time over ours: 1 means as fast, 0.5 half OpenSSL's speed.

    python3 bench/curve25519_vs_openssl.py [--seconds S] [--build DIR]
"""

import argparse
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(build_dir, target="bench_25519"):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTESSALY_BENCH=ON", "-DTESSALY_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", target, "-j", "4"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "bench", target)


def ours(exe):
    out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
    return {name: float(ns) for name, ns in (line.split() for line in out.splitlines())}


def openssl(seconds):
    out = subprocess.run(["openssl", "speed", "-seconds", str(seconds), "-mr", "ecdhx25519", "ed25519"],
                         check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        fields = line.split(":")
        if fields[0] == "+F5":
            rows["x25519"] = 1e9 / float(fields[3])
        elif fields[0] == "+F6":
            rows["ed25519_sign"] = 1e9 / float(fields[4])
            rows["ed25519_verify"] = 1e9 / float(fields[5])
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=2)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()
    exe = build(args.build)
    best_ours, best_theirs = {}, {}
    for _ in range(3):
        for name, ns in ours(exe).items():
            best_ours[name] = min(ns, best_ours.get(name, ns))
        for name, ns in openssl(args.seconds).items():
            best_theirs[name] = min(ns, best_theirs.get(name, ns))
    print(f"{'operation':16} {'ours us':>9} {'openssl us':>11} {'ratio':>6}")
    for name in ("x25519", "ed25519_sign", "ed25519_verify"):
        print(f"{name:16} {best_ours[name] / 1000:9.1f} {best_theirs[name] / 1000:11.1f} "
              f"{best_theirs[name] / best_ours[name]:6.2f}")


if __name__ == "__main__":
    main()
