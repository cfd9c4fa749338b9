#!/usr/bin/env python3
"""Seeds of fuzz/fuzz_pkcs12.cpp and fuzz/fuzz_wallet_header.cpp: PKCS #12 files of the
openssl command under the targets' password "pw" (MAC and encryption iterations kept at
or below the targets' ceiling of 64, files without MAC, plain and legacy ciphers), and
DES-form wallet headers (python3-pycryptodome's DES) in front of one of them.
    /usr/bin/python3 tests/vectors/pki/pkcs12/make_fuzz_seeds.py   (writes fuzz/seeds/)
"""

import os
import subprocess
import tempfile

from Cryptodome.Cipher import DES

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "..", "..", "..", "..", "fuzz", "seeds")


def run(*args):
    subprocess.run(args, check=True, capture_output=True)


def reset(name):
    folder = os.path.join(SEEDS, name)
    os.makedirs(folder, exist_ok=True)
    for f in os.listdir(folder):
        os.remove(os.path.join(folder, f))
    return folder


with tempfile.TemporaryDirectory() as work:
    key, crt = os.path.join(work, "k.pem"), os.path.join(work, "c.pem")
    ca_key, ca_crt = os.path.join(work, "ca.key"), os.path.join(work, "ca.crt")
    run("openssl", "req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout",
        key, "-out", crt, "-days", "3650", "-subj", "/CN=fuzz")
    run("openssl", "req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout",
        ca_key, "-out", ca_crt, "-days", "3650", "-subj", "/CN=fuzz ca")
    pkcs12 = reset("pkcs12")
    variants = {
        "aes_iter1": ["-iter", "1"],
        "aes_nomac": ["-iter", "1", "-nomac"],
        "plain_nomac": ["-keypbe", "NONE", "-certpbe", "NONE", "-nomac"],
        "plain_mac1": ["-keypbe", "NONE", "-certpbe", "NONE", "-iter", "1", "-macalg", "sha1"],
        "legacy_nomac": ["-legacy", "-iter", "1", "-nomac"],
        "legacy_mac": ["-legacy", "-iter", "1", "-nomaciter"],
        "chain_named": ["-iter", "1", "-nomac", "-certfile", ca_crt, "-name", "fuzz", "-caname", "ca"],
        "des3_sha512": ["-descert", "-keypbe", "DES-EDE3-CBC", "-iter", "1", "-macalg", "sha512"],
    }
    for name, args in variants.items():
        out = os.path.join(pkcs12, name)
        run("openssl", "pkcs12", "-export", "-inkey", key, "-in", crt, "-passout", "pass:pw", "-out", out, *args)
    pfx = open(os.path.join(pkcs12, "plain_nomac"), "rb").read()

    wallets = reset("wallet_header")
    des_key = bytes.fromhex("0123456789ABCDEF")
    for name, secret in (("pad4", b"01234567890123456789\x04\x04\x04\x04"), ("zero", b"0" * 23 + b"\x00"),
                         ("pad8", b"0123456789abcdef" + b"\x08" * 8)):
        body = des_key.hex().upper().encode() + DES.new(des_key, DES.MODE_CBC, bytes(8)).encrypt(secret).hex().encode()
        with open(os.path.join(wallets, name), "wb") as f:
            f.write(b"\xa1\xf8\x4e7\x00\x00\x00\x06\x00\x00\x00A5" + body + pfx[:64])
    with open(os.path.join(wallets, "aes"), "wb") as f:
        f.write(b"\xa1\xf8\x4e8\x00\x00\x00\x06\x00\x00\x00\x21\x06" + bytes(range(32)) + pfx[:32])
