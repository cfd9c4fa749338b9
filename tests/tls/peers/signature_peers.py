#!/usr/bin/env python3
"""Handshake signatures between python3-cryptography (and openssl pkeyutl) and ours,
over the keys of tests/vectors/tls/signature_keys.vec.

  signature_peers.py sign KEYS DIR     writes DIR/theirs.vec: for every key and every
                                       scheme of its kind, random content and the
                                       peer's signature; the test program checks them
  signature_peers.py verify KEYS DIR   reads DIR/ours.vec, written by the test program
                                       (Kind, Scheme, Content, Signature, Expect), and
                                       checks that each signature verifies here exactly
                                       when Expect is good

Scheme is the TLS 1.2 SignatureScheme code in hex, or md5sha1 for the 36-byte MD5 ||
SHA-1 digest of TLS 1.0 and 1.1: RSA signs it as a bare PKCS#1 v1.5 block (openssl
pkeyutl without a digest), ECDSA signs its SHA-1 half.
"""

import hashlib
import os
import subprocess
import sys
import tempfile

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, utils

HASHES = {2: hashes.SHA1, 4: hashes.SHA256, 5: hashes.SHA384, 6: hashes.SHA512}
PSS_HASHES = {4: hashes.SHA256, 5: hashes.SHA384, 6: hashes.SHA512,
              9: hashes.SHA256, 10: hashes.SHA384, 11: hashes.SHA512}
SCHEMES = {
    "rsa": ["0401", "0501", "0601", "0804", "0805", "0806", "0809", "080a", "080b", "0201", "md5sha1"],
    "rsapss": ["0804", "0809", "0401"],
    "p256": ["0403", "0503", "0203", "md5sha1"],
    "p384": ["0503", "0403"],
    "p521": ["0603", "0503"],
    "ed25519": ["0807"],
}


def read_blocks(path):
    blocks, block = [], {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                if block:
                    blocks.append(block)
                block = {}
            elif not line.startswith("#"):
                key, _, value = line.partition(" = ")
                block[key] = value
    if block:
        blocks.append(block)
    return blocks


def keys(path):
    return {b["Kind"]: serialization.load_der_private_key(bytes.fromhex(b["Key"]), None)
            for b in read_blocks(path)}


def md5sha1(content):
    return hashlib.md5(content).digest() + hashlib.sha1(content).digest()


def pkeyutl(key, args, data):
    with tempfile.TemporaryDirectory() as d:
        pem = os.path.join(d, "key.pem")
        with open(pem, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        return subprocess.run(["openssl", "pkeyutl", "-inkey", pem] + args, input=data,
                              capture_output=True, timeout=30)


def sign(key, scheme, content):
    if scheme == "md5sha1":
        if isinstance(key, rsa.RSAPrivateKey):
            out = pkeyutl(key, ["-sign"], md5sha1(content))
            out.check_returncode()
            return out.stdout
        return key.sign(md5sha1(content)[16:], ec.ECDSA(utils.Prehashed(hashes.SHA1())))
    code = int(scheme, 16)
    if isinstance(key, ed25519.Ed25519PrivateKey):
        return key.sign(content)
    if isinstance(key, ec.EllipticCurvePrivateKey):
        return key.sign(content, ec.ECDSA(HASHES[code >> 8]()))
    if code >> 8 == 8:
        h = PSS_HASHES[code & 0xFF]
        return key.sign(content, padding.PSS(padding.MGF1(h()), h.digest_size), h())
    return key.sign(content, padding.PKCS1v15(), HASHES[code >> 8]())


def verify(key, scheme, content, signature):
    public = key.public_key()
    try:
        if scheme == "md5sha1":
            if isinstance(key, rsa.RSAPrivateKey):
                with tempfile.NamedTemporaryFile() as sig:
                    sig.write(signature)
                    sig.flush()
                    out = pkeyutl(key, ["-verify", "-sigfile", sig.name], md5sha1(content))
                return out.returncode == 0 and b"Signature Verified Successfully" in out.stdout
            public.verify(signature, md5sha1(content)[16:], ec.ECDSA(utils.Prehashed(hashes.SHA1())))
            return True
        code = int(scheme, 16)
        if isinstance(key, ed25519.Ed25519PrivateKey):
            public.verify(signature, content)
        elif isinstance(key, ec.EllipticCurvePrivateKey):
            public.verify(signature, content, ec.ECDSA(HASHES[code >> 8]()))
        elif code >> 8 == 8:
            h = PSS_HASHES[code & 0xFF]
            public.verify(signature, content, padding.PSS(padding.MGF1(h()), h.digest_size), h())
        else:
            public.verify(signature, content, padding.PKCS1v15(), HASHES[code >> 8]())
        return True
    except InvalidSignature:
        return False


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("sign", "verify"):
        sys.exit(__doc__)
    mode, key_path, out_dir = sys.argv[1:]
    private = keys(key_path)
    if mode == "sign":
        os.makedirs(out_dir, exist_ok=True)
        lines = ["# Written by signature_peers.py sign", ""]
        for kind, schemes in SCHEMES.items():
            for scheme in schemes:
                content = os.urandom(150)
                lines += ["Kind = " + kind, "Scheme = " + scheme, "Content = " + content.hex(),
                          "Signature = " + sign(private[kind], scheme, content).hex(), ""]
        with open(os.path.join(out_dir, "theirs.vec"), "w") as f:
            f.write("\n".join(lines))
        return
    passed = failed = 0
    blocks = read_blocks(os.path.join(out_dir, "ours.vec"))
    for b in blocks:
        good = verify(private[b["Kind"]], b["Scheme"], bytes.fromhex(b["Content"]),
                      bytes.fromhex(b["Signature"]))
        if good == (b["Expect"] == "good"):
            passed += 1
        else:
            failed += 1
            print("mismatch:", b["Kind"], b["Scheme"], "expected", b["Expect"])
    # Every kind and scheme the peer signs must have come back signed by us.
    expected = sum(len(s) for s in SCHEMES.values())
    if sum(1 for b in blocks if b["Expect"] == "good") < expected:
        print("ours.vec holds fewer signatures than schemes:", len(blocks))
        failed += 1
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
