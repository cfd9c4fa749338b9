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

from openssl_speed import ROOT, best_of, build, openssl, ours, print_ratios


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=2)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()
    exe = os.path.join(build(args.build, "bench_bigint"), "bench_bigint")
    best_ours, best_theirs = best_of(lambda: ours([exe, "--modpow"]),
                                     lambda: openssl(["rsa2048", "ffdh2048"], args.seconds))
    print_ratios(best_ours, best_theirs, [("rsa2048_private_crt", "rsa2048_sign"),
                                          ("dh14_x256", "ffdh2048_derive"), ("dh14_x2047", "ffdh2048_derive")],
                 width=20)


if __name__ == "__main__":
    main()
