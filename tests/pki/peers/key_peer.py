#!/usr/bin/env python3
"""The python3-cryptography side of the key peer tests (tests/pki/test_HxKeyPeers.cpp).
Numbers and bytes travel as hexadecimal arguments and output words.

  rsa_pem N E D P Q DP DQ QINV OUT     the private key as PEM (the library checks it)
  rsa_pss_2049 MSG                     a 2049-bit key: N E and a PSS/SHA-256 (salt 32) signature
  dsa_pair MSG                         a 2048/256 key: P Q G Y X and its signature r||s of MSG
  dsa_verify P Q G Y MSG RS HASH       OK or BAD (HASH: sha1 or sha256)
  ec_pair CURVE MSG                    a key: its SEC 1 point and its DER signature of MSG
  ec_verify CURVE POINT MSG DER        OK or BAD
  ed_sign SEED MSG                     the Ed25519 signature
  ed_verify PUBLIC MSG SIG             OK or BAD
"""

import subprocess
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed25519, padding, rsa, utils

CURVES = {"secp256r1": (ec.SECP256R1(), hashes.SHA256()), "secp384r1": (ec.SECP384R1(), hashes.SHA384()),
          "secp521r1": (ec.SECP521R1(), hashes.SHA512())}


def h(v):
    return "%x" % v


def n(text):
    return int(text, 16)


def b(text):
    return bytes.fromhex(text)


def verdict(call):
    try:
        call()
        print("OK")
    except InvalidSignature:
        print("BAD")


def main(cmd, *a):
    if cmd == "rsa_pem":
        pub = rsa.RSAPublicNumbers(n(a[1]), n(a[0]))
        key = rsa.RSAPrivateNumbers(n(a[3]), n(a[4]), n(a[2]), n(a[5]), n(a[6]), n(a[7]), pub).private_key()
        with open(a[8], "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        print("OK")
    elif cmd == "rsa_pss_2049":
        # The library rounds the size down to whole bytes: the primes come from the
        # openssl command (top two bits set, so 1025 and 1024 bits give 2049), the key
        # from their numbers.
        for _ in range(20):
            p, q = (int(subprocess.run(["openssl", "prime", "-generate", "-bits", bits], check=True,
                                       capture_output=True, text=True).stdout) for bits in ("1025", "1024"))
            if (p * q).bit_length() == 2049 and (p - 1) % 65537 and (q - 1) % 65537:
                break
        d = pow(65537, -1, (p - 1) * (q - 1))
        key = rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p),
                                    rsa.RSAPublicNumbers(65537, p * q)).private_key()
        sig = key.sign(b(a[0]), padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
        nums = key.public_key().public_numbers()
        print(h(nums.n), h(nums.e), sig.hex())
    elif cmd == "dsa_pair":
        key = dsa.generate_private_key(2048)
        r, s = utils.decode_dss_signature(key.sign(b(a[0]), hashes.SHA256()))
        p = key.private_numbers()
        q = p.public_numbers.parameter_numbers
        half = (q.q.bit_length() + 7) // 8
        print(h(q.p), h(q.q), h(q.g), h(p.public_numbers.y), h(p.x),
              (r.to_bytes(half, "big") + s.to_bytes(half, "big")).hex())
    elif cmd == "dsa_verify":
        key = dsa.DSAPublicNumbers(n(a[3]), dsa.DSAParameterNumbers(n(a[0]), n(a[1]), n(a[2]))).public_key()
        rs = b(a[5])
        half = len(rs) // 2
        sig = utils.encode_dss_signature(int.from_bytes(rs[:half], "big"), int.from_bytes(rs[half:], "big"))
        algo = hashes.SHA1() if a[6] == "sha1" else hashes.SHA256()
        verdict(lambda: key.verify(sig, b(a[4]), algo))
    elif cmd == "ec_pair":
        curve, algo = CURVES[a[0]]
        key = ec.generate_private_key(curve)
        point = key.public_key().public_bytes(serialization.Encoding.X962,
                                              serialization.PublicFormat.UncompressedPoint)
        print(point.hex(), key.sign(b(a[1]), ec.ECDSA(algo)).hex())
    elif cmd == "ec_verify":
        curve, algo = CURVES[a[0]]
        key = ec.EllipticCurvePublicKey.from_encoded_point(curve, b(a[1]))
        verdict(lambda: key.verify(b(a[3]), b(a[2]), ec.ECDSA(algo)))
    elif cmd == "ed_sign":
        print(ed25519.Ed25519PrivateKey.from_private_bytes(b(a[0])).sign(b(a[1])).hex())
    elif cmd == "ed_verify":
        key = ed25519.Ed25519PublicKey.from_public_bytes(b(a[0]))
        verdict(lambda: key.verify(b(a[2]), b(a[1])))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(*sys.argv[1:])
