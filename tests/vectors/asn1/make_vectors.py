#!/usr/bin/env python3
"""Writes the DER vector files of this folder.

keys.vec: the public-key DERs of the Wycheproof files in
/work/shared/reference/wycheproof (ECDSA, EdDSA, DSA, RSA and RSA-PSS keys), each
with the key template that reads it; python3-cryptography loads every one first, so
only keys that a second reader takes are written. The ECDSA key groups repeat a few
keys many times; each key is written once.

handmade.vec: small structures made by hand, each with what decoding it must give
(Result = match, mismatch or error), covering the decoder's limits.

Run: /usr/bin/python3 tests/vectors/asn1/make_vectors.py
"""

import glob
import json
import os

from cryptography.hazmat.primitives.serialization import load_der_public_key

HERE = os.path.dirname(os.path.abspath(__file__))
WYCHEPROOF = "/work/shared/reference/wycheproof"


def key_template(der):
    if bytes.fromhex("2A864886F70D010101") in der:
        return "asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2"
    if bytes.fromhex("2A8648CE380401") in der:
        return "asn1_DSA_PUBLIC_KEY_OPENSSL_DESC"
    # EC, Ed25519 and RSA-PSS keys: the general SubjectPublicKeyInfo.
    return "asn1_EC_PUBLIC_KEY_DESC"


def keys():
    seen, blocks = set(), []
    for path in sorted(glob.glob(os.path.join(WYCHEPROOF, "*.json"))):
        name = os.path.basename(path)
        if not name.startswith(("ecdsa_", "ed25519_", "dsa_", "rsa_signature_", "rsa_pss_")):
            continue
        for group in json.load(open(path))["testGroups"]:
            der = bytes.fromhex(group.get("publicKeyDer", group.get("keyDer", "")))
            if not der or der in seen:
                continue
            try:
                load_der_public_key(der)
            except Exception:
                continue
            seen.add(der)
            blocks.append("Case = %s\nTemplate = %s\nDer = %s\n" % (name, key_template(der), der.hex().upper()))
    return blocks


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([tag, n])
    elif n < 0x100:
        head = bytes([tag, 0x81, n])
    else:
        head = bytes([tag, 0x82, n >> 8, n & 0xFF])
    return head + content


H = bytes.fromhex
RSA = "asn1_RSA_PUBLIC_KEY_PKCS1_DESC"
NAME = "asn1_DISTINGUISHED_NAME_FORMAT"
rdn = tlv(0x31, tlv(0x30, H("0603550403") + tlv(0x0C, b"peer")))
HANDMADE = [
    ("RSA public key", RSA, H("300D0208 00C3010203040506 020103"), "match"),
    ("trailing octets are ignored", RSA, H("3006020105020103ABCD"), "match"),
    ("long-form length of a short value", RSA, H("308106020105020103"), "match"),
    ("indefinite-length SEQUENCE", RSA, H("30800201050201030000"), "match"),
    ("end-of-contents octets that are not zero", RSA, H("30800201050201030101"), "mismatch"),
    ("INTEGER in place of the SEQUENCE", RSA, H("020105"), "mismatch"),
    ("missing mandatory INTEGER", RSA, H("3003020105"), "mismatch"),
    ("empty INTEGER", RSA, H("300502000201 03"), "mismatch"),
    ("nine length octets", RSA, H("3089010203040506070809"), "error"),
    ("five length octets", RSA, H("30850000000006020105020103"), "error"),
    ("length past the input", RSA, H("300E020105020103"), "error"),
    ("high tag number", RSA, H("3F8101020105"), "error"),
    ("distinguished name", NAME, tlv(0x30, rdn + rdn), "match"),
    ("empty distinguished name", NAME, H("3000"), "match"),
    ("ECDSA signature", "asn1_EC_SIGN_DESC", H("3006020101020102"), "match"),
    ("fixed OID of another algorithm", "asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2",
     tlv(0x30, tlv(0x30, H("06072A8648CE3D0201") + H("0500")) + tlv(0x03, H("00") + H("3006020105020103"))),
     "mismatch"),
]


def handmade():
    return ["Case = %s\nTemplate = %s\nDer = %s\nResult = %s\n" % (c, t, d.hex().upper(), r) for c, t, d, r in HANDMADE]


def write(name, header, blocks):
    with open(os.path.join(HERE, name), "w") as f:
        f.write(header + "\n" + "\n".join(blocks))


write("keys.vec", "# Wycheproof public keys in DER with the template that reads each; written by make_vectors.py.\n",
      keys())
write("handmade.vec", "# Hand-made DER structures and what decoding them gives; written by make_vectors.py.\n",
      handmade())
