#!/usr/bin/env python3
"""Writes the seeds of the chain_validation target under seeds/chain_validation/: a
root, an intermediate and a leaf that carry the extensions validation reads (basic
constraints, key usage, extended key usage, subject alternative names, name
constraints, policies, authority information access, distribution points, key
identifiers), Ed25519 and P-256 keys, in the target's input form: an options byte,
then each certificate as a 16-bit length and its DER, the leaf first and the anchor
last. Run again only to change the seeds.

Usage: make_chain_validation_seeds.py
"""

import datetime
import ipaddress
import os
import struct

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import AuthorityInformationAccessOID, ExtendedKeyUsageOID, NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "seeds", "chain_validation")
START = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
END = datetime.datetime(2040, 1, 1, tzinfo=datetime.timezone.utc)
HOST = "db.example.test"


def name(cn, o=None):
    attributes = [x509.NameAttribute(NameOID.ORGANIZATION_NAME, o)] if o else []
    return x509.Name(attributes + [x509.NameAttribute(NameOID.COMMON_NAME, cn)])


serial = [500]


def cert(subject, issuer, key, signer, ca, extra=()):
    serial[0] += 1
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
         .public_key(key.public_key()).serial_number(serial[0]).not_valid_before(START).not_valid_after(END)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=1 if ca else None), critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(signer.public_key()), critical=False))
    if ca:
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
    for extension, critical in extra:
        b = b.add_extension(extension, critical=critical)
    algorithm = None if isinstance(signer, ed25519.Ed25519PrivateKey) else hashes.SHA256()
    return b.sign(signer, algorithm).public_bytes(serialization.Encoding.DER)


def seed(fname, flags, ders):
    with open(os.path.join(OUT, fname), "wb") as f:
        f.write(bytes([flags]) + b"".join(struct.pack(">H", len(d)) + d for d in ders))


root_key, inter_key, leaf_key = ed25519.Ed25519PrivateKey.generate(), ec.generate_private_key(
    ec.SECP256R1()), ed25519.Ed25519PrivateKey.generate()
uri = lambda u: x509.UniformResourceIdentifier(u)
aia = x509.AuthorityInformationAccess([x509.AccessDescription(AuthorityInformationAccessOID.CA_ISSUERS,
                                                              uri("http://ca.example.test/ca.crt"))])
cdp = x509.CRLDistributionPoints([x509.DistributionPoint([uri("http://ca.example.test/ca.crl")], None, None,
                                                         None)])
policies = x509.CertificatePolicies([x509.PolicyInformation(x509.ObjectIdentifier("1.3.6.1.4.1.55555.1.1"),
                                                            ["http://ca.example.test/cps"])])
root_name, inter_name = name("Seed Root", "Tessaly Test"), name("Seed Intermediate", "Tessaly Test")
root = cert(root_name, root_name, root_key, root_key, True)
constraints = x509.NameConstraints(
    permitted_subtrees=[x509.DNSName("example.test"), x509.IPAddress(ipaddress.ip_network("10.0.0.0/8")),
                        x509.DirectoryName(x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME,
                                                                         "Tessaly Test")]))],
    excluded_subtrees=[x509.DNSName("evil.example.test"), x509.RFC822Name("evil.test")])
inter = cert(inter_name, root_name, inter_key, root_key, True,
             [(constraints, True), (policies, False), (aia, False), (cdp, False)])
leaf = cert(name(HOST, "Tessaly Test"), inter_name, leaf_key, inter_key, False,
            [(x509.KeyUsage(True, False, False, False, False, False, False, False, False), True),
             (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH]), False),
             (x509.SubjectAlternativeName([x509.DNSName(HOST), x509.IPAddress(ipaddress.ip_address("10.1.2.3")),
                                           x509.RFC822Name("db@example.test")]), False),
             (policies, False), (aia, False), (cdp, False)])

os.makedirs(OUT, exist_ok=True)
seed("ca_certificate_host", 0x02, [leaf, inter, root])
seed("trusted_storage_server_end", 0x05, [leaf, inter, root])
seed("received_order", 0x0A, [leaf, root, inter, root])
