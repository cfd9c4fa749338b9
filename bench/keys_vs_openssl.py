#!/usr/bin/env python3
"""RSA-2048 (PKCS#1 v1.5, SHA-256), ECDSA P-256 and Ed25519 signing and checking
through the key object beside `openssl speed rsa2048 ecdsap256 ed25519`: ours from
bench_keys (a Release tree). Both count processor time. The ratio is OpenSSL's time
over ours: 1 means as fast, 0.5 half OpenSSL's speed.

    python3 bench/keys_vs_openssl.py [--seconds S] [--build DIR]
"""

import argparse
import os
import subprocess

from curve25519_vs_openssl import ROOT, build, ours

ROWS = ("rsa2048_sign", "rsa2048_verify", "ecdsa_p256_sign", "ecdsa_p256_verify", "ed25519_sign",
        "ed25519_verify")


def openssl(seconds):
    out = subprocess.run(["openssl", "speed", "-seconds", str(seconds), "-mr", "rsa2048", "ecdsap256", "ed25519"],
                         check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        fields = line.split(":")
        if fields[0] == "+F2" and fields[2] == "2048":
            rows["rsa2048_sign"] = 1e9 / float(fields[3])
            rows["rsa2048_verify"] = 1e9 / float(fields[4])
        elif fields[0] == "+F4":
            rows["ecdsa_p256_sign"] = 1e9 / float(fields[3])
            rows["ecdsa_p256_verify"] = 1e9 / float(fields[4])
        elif fields[0] == "+F6":
            rows["ed25519_sign"] = 1e9 / float(fields[4])
            rows["ed25519_verify"] = 1e9 / float(fields[5])
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=2)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()
    exe = build(args.build, "bench_keys")
    best_ours, best_theirs = {}, {}
    for _ in range(3):
        for name, ns in ours(exe).items():
            best_ours[name] = min(ns, best_ours.get(name, ns))
        for name, ns in openssl(args.seconds).items():
            best_theirs[name] = min(ns, best_theirs.get(name, ns))
    print(f"{'operation':18} {'ours us':>9} {'openssl us':>11} {'ratio':>6}")
    for name in ROWS:
        print(f"{name:18} {best_ours[name] / 1000:9.1f} {best_theirs[name] / 1000:11.1f} "
              f"{best_theirs[name] / best_ours[name]:6.2f}")


if __name__ == "__main__":
    main()
