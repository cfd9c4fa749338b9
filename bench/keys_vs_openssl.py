#!/usr/bin/env python3
"""RSA-2048 (PKCS#1 v1.5, SHA-256), ECDSA P-256 and Ed25519 signing and checking
through the key object beside `openssl speed rsa2048 ecdsap256 ed25519`: ours from
bench_keys (a Release tree). Both count processor time. The ratio is OpenSSL's time
over ours: 1 means as fast, 0.5 half OpenSSL's speed.

    python3 bench/keys_vs_openssl.py [--seconds S] [--build DIR]
"""

import argparse
import os

from openssl_speed import ROOT, best_of, build, openssl, ours, print_ratios

ROWS = ("rsa2048_sign", "rsa2048_verify", "ecdsa_p256_sign", "ecdsa_p256_verify", "ed25519_sign",
        "ed25519_verify")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=2)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()
    exe = os.path.join(build(args.build, "bench_keys"), "bench_keys")
    best_ours, best_theirs = best_of(lambda: ours([exe]),
                                     lambda: openssl(["rsa2048", "ecdsap256", "ed25519"], args.seconds))
    print_ratios(best_ours, best_theirs, [(n, n) for n in ROWS])


if __name__ == "__main__":
    main()
