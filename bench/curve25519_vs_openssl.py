#!/usr/bin/env python3
"""X25519 and Ed25519 beside `openssl speed`: ours from bench_25519 (a Release tree),
OpenSSL's ecdhx25519 derive and ed25519 sign and verify. Both count processor time.
The ratio is OpenSSL's time over ours: 1 means as fast, 0.5 half OpenSSL's speed.

    python3 bench/curve25519_vs_openssl.py [--seconds S] [--build DIR]
"""

import argparse
import os

from openssl_speed import ROOT, best_of, build, openssl, ours, print_ratios


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=2)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()
    exe = os.path.join(build(args.build, "bench_25519"), "bench_25519")
    best_ours, best_theirs = best_of(lambda: ours([exe]), lambda: openssl(["ecdhx25519", "ed25519"], args.seconds))
    print_ratios(best_ours, best_theirs, [("x25519", "ecdh_x25519"), ("ed25519_sign", "ed25519_sign"),
                                          ("ed25519_verify", "ed25519_verify")])


if __name__ == "__main__":
    main()
