#!/usr/bin/env python3
"""ECDSA P-256 sign and verify beside `openssl speed ecdsap256`: ours from bench_ecdsa (a
Release tree). Both count processor time. The ratio is OpenSSL's time over ours: 1
means as fast, 0.5 half OpenSSL's speed.

    python3 bench/ecdsa_vs_openssl.py [--seconds S] [--build DIR]
"""

import argparse
import os

from openssl_speed import ROOT, best_of, build, openssl, ours, print_ratios


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=2)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()
    exe = os.path.join(build(args.build, "bench_ecdsa"), "bench_ecdsa")
    best_ours, best_theirs = best_of(lambda: ours([exe]), lambda: openssl(["ecdsap256"], args.seconds))
    print_ratios(best_ours, best_theirs, [(n, n) for n in ("ecdsa_p256_sign", "ecdsa_p256_verify")])


if __name__ == "__main__":
    main()
