#!/usr/bin/env python3
"""Writes crypto/HxNamedCurves.inc, the rows of the named-curve table.

The secp and sect rows are the SEC 2 domain parameters as `openssl ecparam -name NAME
-param_enc explicit -text` lists them; the x25519 row holds RFC 7748's prime and
Montgomery coefficient and RFC 8032's base point and group order. Every base point is
checked on its curve here (prime curves: y^2 = x^3 + ax + b mod p; binary curves:
y^2 + xy = x^3 + ax^2 + b over GF(2^m)), and for x25519 the base point's x is derived
from y = 4/5, so a wrong value stops the generator. The test of the table compares it
with OpenSSL's listing again at test time.

Run from anywhere: /usr/bin/python3 scripts/make_curve_table.py
"""

import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (name, OID, SSH identifier: RFC 5656's name where it gives one, else the OID)
ROWS = [
    ("secp160r1", "1.3.132.0.8", None), ("secp160r2", "1.3.132.0.30", None), ("secp160k1", "1.3.132.0.9", None),
    ("secp192r1", "1.2.840.10045.3.1.1", "nistp192"), ("secp192k1", "1.3.132.0.31", None),
    ("secp224r1", "1.3.132.0.33", "nistp224"), ("secp224k1", "1.3.132.0.32", None),
    ("secp256r1", "1.2.840.10045.3.1.7", "nistp256"), ("secp256k1", "1.3.132.0.10", None),
    ("secp384r1", "1.3.132.0.34", "nistp384"), ("secp521r1", "1.3.132.0.35", "nistp521"),
    ("sect163r1", "1.3.132.0.2", None), ("sect163r2", "1.3.132.0.15", None), ("sect163k1", "1.3.132.0.1", "nistk163"),
    ("sect193r1", "1.3.132.0.24", None), ("sect193r2", "1.3.132.0.25", None),
    ("sect233r1", "1.3.132.0.27", "nistb233"), ("sect233k1", "1.3.132.0.26", "nistk233"),
    ("sect239k1", "1.3.132.0.3", None), ("sect283r1", "1.3.132.0.17", None),
    ("sect283k1", "1.3.132.0.16", "nistk283"), ("sect409r1", "1.3.132.0.37", "nistb409"),
    ("sect409k1", "1.3.132.0.36", "nistk409"), ("sect571r1", "1.3.132.0.39", None),
    ("sect571k1", "1.3.132.0.38", "nistt571"),
]
OPENSSL_NAMES = {"secp192r1": "prime192v1", "secp256r1": "prime256v1"}


def listing(name):
    """The named curve's parameters from OpenSSL: a dict of integers."""
    text = subprocess.run(["openssl", "ecparam", "-name", OPENSSL_NAMES.get(name, name), "-param_enc", "explicit",
                           "-text", "-noout"], check=True, capture_output=True, text=True).stdout
    fields, key = {}, None
    for line in text.splitlines():
        m = re.match(r"^(Prime|Polynomial|A|B|Generator \(uncompressed\)|Order|Cofactor):\s*(.*)$", line)
        if m:
            key, rest = m.group(1), m.group(2).strip()
            small = re.match(r"^(\d+) \(0x[0-9a-f]+\)$", rest)
            fields[key] = hex(int(small.group(1)))[2:] if small else rest.replace(":", "")
        elif key and re.match(r"^\s+[0-9a-f:]+$", line):
            fields[key] += line.strip().replace(":", "")
        elif line.strip():
            key = None
    g = bytes.fromhex(fields["Generator (uncompressed)"])
    assert g[0] == 4
    size = (len(g) - 1) // 2
    binary = "Polynomial" in fields
    return {
        "binary": binary,
        "P": int(fields["Polynomial" if binary else "Prime"], 16),
        "A": int(fields["A"], 16), "B": int(fields["B"], 16),
        "Gx": int.from_bytes(g[1:1 + size], "big"), "Gy": int.from_bytes(g[1 + size:], "big"),
        "N": int(fields["Order"], 16), "H": int(fields["Cofactor"], 16),
    }


def gf2_mulmod(a, b, poly):
    m = poly.bit_length() - 1
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a >> m & 1:
            a ^= poly
    return r


def on_curve(c):
    x, y, a, b, p = c["Gx"], c["Gy"], c["A"], c["B"], c["P"]
    if not c["binary"]:
        return (y * y - (x * x * x + a * x + b)) % p == 0
    mul = lambda u, v: gf2_mulmod(u, v, p)
    return mul(y, y) ^ mul(x, y) == mul(mul(x, x), x) ^ mul(a, mul(x, x)) ^ b


def hex_text(v):
    """Small values as plain digits ("0", "7", "76D06"); others as whole bytes, most significant first."""
    if v < 2**32:
        return format(v, "X")
    return v.to_bytes((v.bit_length() + 7) // 8, "big").hex().upper()


def x25519_row():
    p = 2**255 - 19
    d = (-121665 * pow(121666, -1, p)) % p
    y = 4 * pow(5, -1, p) % p
    xx = (y * y - 1) * pow(d * y * y + 1, -1, p) % p
    x = pow(xx, (p + 3) // 8, p)
    if (x * x - xx) % p:
        x = x * pow(2, (p - 1) // 4, p) % p
    if x & 1:
        x = p - x
    assert (-x * x + y * y - 1 - d * x * x * y * y) % p == 0
    n = 2**252 + 27742317777372353535851937790883648493
    return ("x25519", "X25519", 32, p, 486662, 0, x, y, n, "1.3.101.110", "ssh-ed25519")


def main():
    rows = [x25519_row()]
    for name, oid, ssh in ROWS:
        c = listing(name)
        assert on_curve(c), name
        size = ((c["P"].bit_length() - 1 if c["binary"] else c["P"].bit_length()) + 7) // 8
        rows.append((name, "F2m" if c["binary"] else "Fp", size, c["P"], c["A"], c["B"], c["Gx"], c["Gy"], c["N"], oid, ssh or oid))
    lines = ["// Generated by scripts/make_curve_table.py; do not edit.",
             "// Name, CryptographyClass, Size, P, A, B, Gx, Gy, N, OId, SSHName: one row per curve, in the",
             "// order of THxECName."]
    for name, cls, size, p, a, b, gx, gy, n, oid, ssh in rows:
        lines.append(f'TESSALY_EC_CURVE({name}, ECCryptography{cls}Class, {size}, "{hex_text(p)}", "{hex_text(a)}",')
        lines.append(f'                 "{hex_text(b)}",')
        lines.append(f'                 "{hex_text(gx)}",')
        lines.append(f'                 "{hex_text(gy)}",')
        lines.append(f'                 "{hex_text(n)}", "{oid}", "{ssh}")')
    with open(os.path.join(ROOT, "crypto", "HxNamedCurves.inc"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
