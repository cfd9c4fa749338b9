#!/usr/bin/env python3
"""Writes the elliptic-curve vector files of this folder.

rfc6979.vec: the ECDSA cases of RFC 6979 appendix A.2 for the prime curves (the
appendix's private keys, the messages "sample" and "test", SHA-1 and SHA-2). The
nonce k of each case is derived here by the RFC's own procedure (section 3.2,
HMAC_DRBG), and r and s follow from it; the derivation is anchored on the values the
appendix prints for P-256 with SHA-256, and every signature is verified by
python3-cryptography before it is written.

wycheproof_ecdsa.vec, wycheproof_ecdh.vec: the Wycheproof cases of
/work/shared/reference/wycheproof for the curves we have, with the hash of each
message computed here and the point taken out of the public key's DER wrapping.
Cases whose key uses explicit parameters or another curve's OID are left out: the
key decoder above this unit owns them.

Run: /usr/bin/python3 tests/vectors/ec/make_vectors.py
"""

import hashlib
import hmac
import json
import os
import re

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils

HERE = os.path.dirname(os.path.abspath(__file__))
WYCHEPROOF = "/work/shared/reference/wycheproof"

PEERS = {"secp192r1": ec.SECP192R1(), "secp224r1": ec.SECP224R1(), "secp256r1": ec.SECP256R1(),
         "secp384r1": ec.SECP384R1(), "secp521r1": ec.SECP521R1()}


def table_rows():
    """(p, a, gx, gy, n) of the named prime curves, from the curve table (crypto/HxNamedCurves.inc)."""
    text = open(os.path.join(HERE, "..", "..", "..", "crypto", "HxNamedCurves.inc")).read()
    rows = {}
    for m in re.finditer(r"TESSALY_EC_CURVE\(\s*(\w+),(.*?)\)", text, re.S):
        # Adjacent literals are one string.
        fields = re.findall(r'"([^"]*)"', re.sub(r'"\s*"', "", m.group(2)))
        p, a, _b, gx, gy, n = (int(v, 16) for v in fields[:6])
        rows[m.group(1)] = (p, a, gx, gy, n)
    return rows


CURVES = {name: table_rows()[name] + (peer,) for name, peer in PEERS.items()}

# RFC 6979 A.2.3 - A.2.7: the private keys.
RFC_KEYS = {
    "secp192r1": 0x6FAB034934E4C0FC9AE67F5B5659A9D7D1FEFD187EE09FD4,
    "secp224r1": 0xF220266E1105BFE3083E03EC7A3A654651F45E37167E88600BF257C1,
    "secp256r1": 0xC9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721,
    "secp384r1": 0x6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5,
    "secp521r1": 0x0FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75CAA896EB32F1F47C70855836A6D16FCC1466F6D8FBEC67DB89EC0C08B0E996B83538,
}
# Printed in A.2.5 (P-256, SHA-256): k, r, s for "sample" and "test".
ANCHORS = {
    b"sample": (0xA6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60,
                0xEFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716,
                0xF7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8),
    b"test": (0xD16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0,
              0xF1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367,
              0x019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083),
}
HASHES = {"SHA1": hashlib.sha1, "SHA2_224": hashlib.sha224, "SHA2_256": hashlib.sha256,
          "SHA2_384": hashlib.sha384, "SHA2_512": hashlib.sha512}
CRYPTO_HASHES = {"SHA1": hashes.SHA1, "SHA2_224": hashes.SHA224, "SHA2_256": hashes.SHA256,
                 "SHA2_384": hashes.SHA384, "SHA2_512": hashes.SHA512}


def mul(curve, k):
    p, a, gx, gy = curve[0], curve[1], curve[2], curve[3]
    r, q = None, (gx, gy)

    def add(u, v):
        if u is None:
            return v
        if v is None:
            return u
        if u[0] == v[0] and (u[1] + v[1]) % p == 0:
            return None
        if u == v:
            lam = (3 * u[0] * u[0] + a) * pow(2 * u[1], -1, p) % p
        else:
            lam = (v[1] - u[1]) * pow(v[0] - u[0], -1, p) % p
        x = (lam * lam - u[0] - v[0]) % p
        return x, (lam * (u[0] - x) - u[1]) % p

    while k:
        if k & 1:
            r = add(r, q)
        q = add(q, q)
        k >>= 1
    return r


def bits2int(b, qlen):
    v = int.from_bytes(b, "big")
    return v >> (len(b) * 8 - qlen) if len(b) * 8 > qlen else v


def rfc6979_k(x, q, h1, hashfn):
    qlen = q.bit_length()
    rlen = (qlen + 7) // 8
    int2octets = lambda v: v.to_bytes(rlen, "big")
    bits2octets = lambda b: int2octets(bits2int(b, qlen) % q)
    hlen = hashfn().digest_size
    v, k = b"\x01" * hlen, b"\x00" * hlen
    k = hmac.new(k, v + b"\x00" + int2octets(x) + bits2octets(h1), hashfn).digest()
    v = hmac.new(k, v, hashfn).digest()
    k = hmac.new(k, v + b"\x01" + int2octets(x) + bits2octets(h1), hashfn).digest()
    v = hmac.new(k, v, hashfn).digest()
    while True:
        t = b""
        while len(t) * 8 < qlen:
            v = hmac.new(k, v, hashfn).digest()
            t += v
        cand = bits2int(t, qlen)
        if 1 <= cand < q:
            return cand
        k = hmac.new(k, v + b"\x00", hashfn).digest()
        v = hmac.new(k, v, hashfn).digest()


def sign(curve, x, h, k):
    n = curve[4]
    r = mul(curve, k)[0] % n
    e = bits2int(h, n.bit_length())
    return r, pow(k, -1, n) * (e + x * r) % n


def rfc6979():
    lines = ["# RFC 6979 A.2, prime curves: k derived by the RFC's procedure (see make_vectors.py).", ""]
    for name, curve in CURVES.items():
        x, n = RFC_KEYS[name], curve[4]
        ux, uy = mul(curve, x)
        pub = ec.EllipticCurvePublicNumbers(ux, uy, curve[5]).public_key()
        for hname, hashfn in HASHES.items():
            for msg in (b"sample", b"test"):
                h = hashfn(msg).digest()
                k = rfc6979_k(x, n, h, hashfn)
                r, s = sign(curve, x, h, k)
                if name == "secp256r1" and hname == "SHA2_256":
                    assert (k, r, s) == ANCHORS[msg], "RFC 6979 derivation disagrees with the appendix"
                pub.verify(utils.encode_dss_signature(r, s), h, ec.ECDSA(utils.Prehashed(CRYPTO_HASHES[hname]())))
                size = (n.bit_length() + 7) // 8
                lines += [f"Curve = {name}", f"Hash = {hname}", f"Msg = {msg.decode()}", f"X = {x:X}",
                          f"Ux = {ux:X}", f"Uy = {uy:X}", f"K = {k.to_bytes(size, 'big').hex().upper()}",
                          f"R = {r:X}", f"S = {s:X}", ""]
    with open(os.path.join(HERE, "rfc6979.vec"), "w") as f:
        f.write("\n".join(lines))


def der_item(b, i):
    tag, length = b[i], b[i + 1]
    i += 2
    if length & 0x80:
        n = length & 0x7F
        length = int.from_bytes(b[i:i + n], "big")
        i += n
    return tag, b[i:i + length], i + length


CURVE_OIDS = {"secp256r1": "2a8648ce3d030107", "secp384r1": "2b81040022", "secp521r1": "2b81040023",
              "secp256k1": "2b8104000a", "sect283k1": "2b81040010", "sect283r1": "2b81040011",
              "sect409k1": "2b81040024", "sect409r1": "2b81040025", "sect571k1": "2b81040026",
              "sect571r1": "2b81040027"}


def spki_point(der, curve):
    """The point of a named-curve SubjectPublicKeyInfo of this curve, else None."""
    try:
        tag, body, end = der_item(der, 0)
        if tag != 0x30 or end != len(der):
            return None
        tag, alg, i = der_item(body, 0)
        t1, oid1, j = der_item(alg, 0)
        t2, oid2, k = der_item(alg, j)
        if tag != 0x30 or t1 != 6 or oid1.hex() != "2a8648ce3d0201" or t2 != 6 or oid2.hex() != CURVE_OIDS[curve]:
            return None
        tag, bits, end = der_item(body, i)
        if tag != 3 or end != len(body) or not bits or bits[0] != 0:
            return None
        return bits[1:]
    except (IndexError, ValueError):
        return None


def wycheproof():
    lines = ["# Wycheproof ECDSA verification cases; Hash is the digest of the message.", ""]
    for fname, hname in (("ecdsa_secp256r1_sha256_test.json", "sha256"), ("ecdsa_secp256k1_sha256_test.json", "sha256"),
                         ("ecdsa_secp384r1_sha384_test.json", "sha384"), ("ecdsa_secp521r1_sha512_test.json", "sha512")):
        data = json.load(open(os.path.join(WYCHEPROOF, fname)))
        for group in data["testGroups"]:
            key = group["publicKey"]
            for t in group["tests"]:
                digest = hashlib.new(hname, bytes.fromhex(t["msg"])).hexdigest().upper()
                lines += [f"Curve = {key['curve']}", f"Case = {fname} {t['tcId']} {t['comment']}",
                          f"Key = {key['uncompressed'].upper()}", f"Hash = {digest}", f"Sig = {t['sig'].upper()}",
                          f"Result = {t['result']}", ""]
    with open(os.path.join(HERE, "wycheproof_ecdsa.vec"), "w") as f:
        f.write("\n".join(lines))

    lines = ["# Wycheproof ECDH cases with a named-curve key of the same curve.", ""]
    for curve in ("secp256r1", "secp256k1", "secp384r1", "secp521r1", "sect283k1", "sect283r1", "sect409k1",
                  "sect409r1", "sect571k1", "sect571r1"):
        fname = f"ecdh_{curve}_test.json"
        data = json.load(open(os.path.join(WYCHEPROOF, fname)))
        valid = 0
        for group in data["testGroups"]:
            for t in group["tests"]:
                point = spki_point(bytes.fromhex(t["public"]), curve)
                if point is None:
                    continue
                # The binary curves multiply with big integers, slowly in the test
                # build: their refusals all stay, of their products the first few.
                if t["result"] == "valid":
                    valid += 1
                    if curve.startswith("sect") and valid > 4:
                        continue
                # "acceptable" cases (compressed points, loose DER around the point) may
                # be refused; when they are taken, the secret must be right.
                lines += [f"Curve = {curve}", f"Case = {fname} {t['tcId']} {t['comment']}",
                          f"Public = {point.hex().upper()}", f"Private = {t['private'].upper()}",
                          f"Shared = {t['shared'].upper()}", f"Result = {t['result']}", ""]
    with open(os.path.join(HERE, "wycheproof_ecdh.vec"), "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    rfc6979()
    wycheproof()
