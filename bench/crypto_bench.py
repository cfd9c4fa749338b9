#!/usr/bin/env python3
"""Crypto benchmark: our hashes and ciphers against `openssl speed -evp` and python3-cryptography,
on the same machine in one run, as ratios.

    python3 bench/crypto_bench.py [--seconds S] [--build DIR]

Builds bench_crypto in a Release tree (build/bench by default) with TESSALY_BENCH on,
then measures 16 KiB updates for every row (for AES-GCM and ChaCha20-Poly1305 one
sealed message per 16 KiB, for AES-CBC one chain across them). Ours and the peers are
measured in turns, three rounds, and each keeps its best figure, so that load from other work on the
machine falls on all of them alike; every rate counts processor time. Each row is measured twice: with
the processor's instructions ("hardware") and without them ("portable"; OpenSSL is held
to the same by masking the instruction bits it reads in OPENSSL_ia32cap). Ratios
above 1 mean ours is faster. Later crypto work adds its rows to ROWS.
"""

import argparse
import os
import subprocess
import sys
import time

from openssl_speed import ROOT, build

BUFFER = 16384
ROUNDS = 3

# name in bench_crypto, name for openssl speed -evp, python3-cryptography measure,
# OPENSSL_ia32cap mask that takes OpenSSL off the instructions the hardware path uses
# (the first word is CPUID leaf 1 EDX:ECX, where bit 57 is AES-NI and bit 33 PCLMULQDQ;
# the second word is CPUID leaf 7 EBX, where bit 29 is the SHA extensions).
ROWS = [
    ("SHA2_256", "sha256", "hash:SHA256", ":~0x20000000"),
    ("SHA1", "sha1", "hash:SHA1", ":~0x20000000"),
    ("AES128GCM", "aes-128-gcm", "gcm:16", "~0x200000200000000"),
    ("AES256CBC", "aes-256-cbc", "cbc:32", "~0x200000200000000"),
    # OpenSSL's ChaCha20 and Poly1305 leave their vector code without SSSE3 (bit 41) and
    # AVX (bit 60) in the first word and AVX2 (bit 5) and AVX-512F (bit 16) in the second.
    ("CHACHA20POLY1305", "chacha20-poly1305", "chacha:32", "~0x1000020000000000:~0x10020"),
]


def ours(binary, seconds, name, path):
    out = subprocess.run([binary, str(seconds), name, path], check=True, capture_output=True, text=True,
                         timeout=60 + 10 * seconds).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[0] == "RESULT":
            return float(parts[3])
    return None  # no such path on this processor


def openssl(evp, seconds, mask=None):
    env = dict(os.environ)
    if mask:
        env["OPENSSL_ia32cap"] = mask
    out = subprocess.run(["openssl", "speed", "-evp", evp, "-bytes", str(BUFFER), "-seconds",
                          str(max(1, round(seconds))), "-mr"], check=True, capture_output=True, text=True,
                         env=env, timeout=60 + 10 * seconds).stdout
    for line in out.splitlines():
        if line.startswith("+F:"):
            return float(line.split(":")[3])
    raise RuntimeError("no result line from openssl speed")


def python_step(kind):
    """One 16 KiB step of python3-cryptography for a ROWS entry."""
    what, arg = kind.split(":")
    if what == "hash":
        from cryptography.hazmat.primitives import hashes
        h = hashes.Hash(getattr(hashes, arg)())
        return h.update
    if what == "chacha":
        from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
        aead, nonce = ChaCha20Poly1305(bytes(int(arg))), bytes(12)
        return lambda data: aead.encrypt(nonce, data, None)
    if what == "gcm":
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        aead, nonce = AESGCM(bytes(int(arg))), bytes(12)
        return lambda data: aead.encrypt(nonce, data, None)
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    enc = Cipher(algorithms.AES(bytes(int(arg))), modes.CBC(bytes(16))).encryptor()
    return enc.update


def python_cryptography(kind, seconds):
    step = python_step(kind)
    data = bytes(i * 131 & 0xFF for i in range(BUFFER))
    done = 0
    # Bounded by the wall clock, rated by the thread's processor time, as ours and OpenSSL's are.
    start, cpu = time.perf_counter(), time.thread_time()
    for _ in range(10_000_000):
        for _ in range(16):
            step(data)
        done += 16 * BUFFER
        if time.perf_counter() - start >= seconds:
            break
    return done / (time.thread_time() - cpu)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="time per measurement")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"), help="Release build tree")
    args = parser.parse_args()

    binary = os.path.join(build(args.build, "bench_crypto"), "bench_crypto")
    print(f"{'algorithm':16} {'path':9} {'ours MB/s':>10} {'openssl':>10} {'ratio':>6} "
          f"{'py-crypto':>10} {'ratio':>6}")
    for name, evp, pykind, mask in ROWS:
        for path in ("hardware", "portable"):
            o = s = p = 0.0
            for _ in range(ROUNDS):
                got = ours(binary, args.seconds, name, path)
                if got is None:
                    break
                o = max(o, got)
                s = max(s, openssl(evp, args.seconds, None if path == "hardware" else mask))
                if path == "hardware":
                    p = max(p, python_cryptography(pykind, args.seconds))
            if not o:
                continue
            py_cols = f"{p / 1e6:10.0f} {o / p:6.2f}" if p else f"{'':10} {'':6}"
            print(f"{name:16} {path:9} {o / 1e6:10.0f} {s / 1e6:10.0f} {o / s:6.2f} {py_cols}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
