#!/usr/bin/env python3
"""Writes fuzz_x509_chain_builder_pool.inc: Ed25519 certificates where several share a
subject (two roots of one name, rollover links both ways, intermediates of one name
under either root, self-issued certificates that point at each other) so the chain
builder meets many candidates per name, dead ends and loops. Also writes the target's
seeds under seeds/x509_chain_builder/. Run again only to change the pool.

Usage: make_chain_builder_pool.py
"""

import datetime
import os

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
START = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
END = datetime.datetime(2040, 1, 1, tzinfo=datetime.timezone.utc)
keys = [ed25519.Ed25519PrivateKey.generate() for _ in range(5)]


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


serial = [100]


def cert(subject, issuer, key, signer, ca=True):
    serial[0] += 1
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(keys[key].public_key()).serial_number(serial[0]).not_valid_before(START)
         .not_valid_after(END)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(keys[key].public_key()), critical=False)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(keys[signer].public_key()),
                        critical=False))
    return b.sign(keys[signer], None).public_bytes(serialization.Encoding.DER)


# (subject, issuer, key, signer, ca)
pool = [
    ("A", "A", 0, 0, True),   # 0 root A, key 0
    ("A", "A", 1, 1, True),   # 1 root A, key 1
    ("A", "A", 1, 0, True),   # 2 rollover: key 1 signed by key 0
    ("A", "A", 0, 1, True),   # 3 rollover back: key 0 signed by key 1
    ("B", "A", 2, 0, True),   # 4 B under A key 0
    ("B", "A", 2, 1, True),   # 5 B cross-signed under A key 1
    ("B", "A", 3, 0, True),   # 6 B of another key under A key 0
    ("B", "B", 3, 2, True),   # 7 self-issued B: key 3 signed by key 2
    ("B", "B", 2, 3, True),   # 8 self-issued B: key 2 signed by key 3 (a loop with 7)
    ("C", "B", 4, 2, False),  # 9 leaf under B key 2
    ("C", "B", 4, 3, False),  # 10 leaf under B key 3
    ("C", "A", 4, 1, False),  # 11 leaf under A key 1
    ("A", "B", 0, 3, True),   # 12 A signed by B key 3 (a loop through the names)
]
ders = [cert(*row) for row in pool]
with open(os.path.join(HERE, "fuzz_x509_chain_builder_pool.inc"), "w") as f:
    f.write("// Made by fuzz/make_chain_builder_pool.py: the certificates the target picks from.\n")
    for i, der in enumerate(ders):
        f.write("const uint8_t kPool%d[] = {%s};\n" % (i, ",".join("0x%02x" % b for b in der)))
    f.write("const TPoolEntry kPool[] = {%s};\n" % ", ".join("{kPool%d, sizeof(kPool%d)}" % (i, i)
                                                         for i in range(len(ders))))

# Seeds: leaf, anchor mask (two bytes), the received certificates by index.
seeds = {
    "plain": bytes([9, 0x01, 0x00, 4]),
    "cross_signed": bytes([9, 0x02, 0x00, 6, 4, 5]),
    "rollover": bytes([10, 0x01, 0x00, 7, 6, 2, 1]),
    "loops": bytes([10, 0x00, 0x10, 7, 8, 12, 2, 3, 4, 5, 6]),
    "everything": bytes([9, 0xff, 0x1f] + list(range(13)) * 2),
    "nothing_trusted": bytes([11, 0x00, 0x00, 0, 1, 2, 3]),
    "extra_der": bytes([9, 0x01, 0x00, 4, 0xff]) + ders[5],
    # A root as the leaf, trusted itself, with its rollover twin received: the chain
    # must not end at the leaf's own certificate again.
    "leaf_is_an_anchor": bytes([13, 0x01, 0xc2, 0, 2, 8, 5, 0, 10, 0, 3, 5, 3, 4]),
}
out = os.path.join(HERE, "seeds", "x509_chain_builder")
os.makedirs(out, exist_ok=True)
for label, data in seeds.items():
    with open(os.path.join(out, label), "wb") as f:
        f.write(data)
