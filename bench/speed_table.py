#!/usr/bin/env python3
"""The public-key and AEAD rows the TLS handshakes lean on, ours beside `openssl speed`
in one run, as ratios (OpenSSL's time over ours: above 1 is faster than OpenSSL).

    python3 bench/speed_table.py [--core N] [--seconds S] [--build DIR]

Builds bench_ecdsa, bench_bigint and bench_crypto in a Release tree (build/bench by
default) and runs every measurement, ours and OpenSSL's, pinned to one core with
`taskset -c N` (the last core by default). Ours and OpenSSL's are measured in turns,
three rounds, each keeping its best figure, so that load from other work on the
machine falls on both alike; on a loaded machine the ratios still move by some
hundredths from run to run. Every row counts processor time, as `openssl speed` does;
ChaCha20-Poly1305 seals one 16 KiB message per step on the widest processor path.
"""

import argparse
import os

from openssl_speed import ROOT, best_of, build, openssl, openssl_evp, ours, run

# (row, our name, OpenSSL's name): ns per operation for both, except ChaCha20-Poly1305
# (bytes per second).
TABLE = [
    ("ECDH P-256", "ecdh_p256", "ecdh_p256"),
    ("ECDSA P-256 sign", "ecdsa_p256_sign", "ecdsa_p256_sign"),
    ("ECDSA P-256 verify", "ecdsa_p256_verify", "ecdsa_p256_verify"),
    ("ECDSA P-384 sign", "ecdsa_p384_sign", "ecdsa_p384_sign"),
    ("ECDSA P-384 verify", "ecdsa_p384_verify", "ecdsa_p384_verify"),
    ("ECDSA P-521 sign", "ecdsa_p521_sign", "ecdsa_p521_sign"),
    ("ECDSA P-521 verify", "ecdsa_p521_verify", "ecdsa_p521_verify"),
    ("ChaCha20-Poly1305, 16 KiB", "chacha_bytes_per_s", "evp_bytes_per_s"),
    ("RSA-2048 private (CRT)", "rsa2048_private_crt", "rsa2048_sign"),
    ("RSA-2048 public", "rsa2048_public", "rsa2048_verify"),
]


def ours_rows(core, bench_dir, seconds):
    rows = ours([os.path.join(bench_dir, "bench_ecdsa")], core)
    rows.update(ours([os.path.join(bench_dir, "bench_bigint"), "--modpow"], core))
    out = run([os.path.join(bench_dir, "bench_crypto"), str(seconds), "CHACHA20POLY1305", "hardware"], core)
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[0] == "RESULT":
            rows["chacha_bytes_per_s"] = float(parts[3])
    return rows


def openssl_rows(core, seconds):
    rows = openssl(["ecdhp256", "ecdsap256", "ecdsap384", "ecdsap521", "rsa2048"], seconds, core)
    rows.update(openssl_evp("chacha20-poly1305", 16384, seconds, core))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--core", type=int, default=os.cpu_count() - 1, help="the core to pin every run to")
    parser.add_argument("--seconds", type=float, default=1.0, help="time per OpenSSL and AEAD measurement")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"), help="Release build tree")
    args = parser.parse_args()
    bench_dir = build(args.build, "bench_ecdsa", "bench_bigint", "bench_crypto")
    best_ours, best_theirs = best_of(lambda: ours_rows(args.core, bench_dir, args.seconds),
                                     lambda: openssl_rows(args.core, args.seconds),
                                     larger_is_better=("chacha_bytes_per_s", "evp_bytes_per_s"))
    print(f"pinned to core {args.core}; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'primitive':27} {'ours':>12} {'openssl':>12} {'ratio':>6}")
    for row, mine, theirs in TABLE:
        if mine not in best_ours or theirs not in best_theirs:
            continue
        o, t = best_ours[mine], best_theirs[theirs]
        if mine == "chacha_bytes_per_s":
            print(f"{row:27} {o / 1e6:8.0f} MB/s {t / 1e6:8.0f} MB/s {o / t:6.2f}")
        else:
            print(f"{row:27} {o / 1000:9.1f} us {t / 1000:9.1f} us {t / o:6.2f}")


if __name__ == "__main__":
    main()
