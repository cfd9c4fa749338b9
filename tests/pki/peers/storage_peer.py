#!/usr/bin/env python3
"""The python3-cryptography side of the file storage tests (tests/pki/test_HxFileStorage.cpp).
Bytes travel as hexadecimal output words.

  key KIND PASS OUT    a new key (rsa, dsa, p256, ed25519) as encrypted PKCS#8 PEM under PASS
                       ("-" for none: plain PKCS#8); prints its plain PKCS#8 DER
  read FILE PASS       the key of an encrypted PKCS#8 PEM file ("-" for the empty password);
                       prints its plain PKCS#8 DER
  pub FILE             the public key of a PEM file (PKCS#1 RSA or SubjectPublicKeyInfo);
                       prints its SubjectPublicKeyInfo DER
  certcrl CRT CRL      a self-signed P-256 certificate and a revocation list it signed, as PEM
"""

import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed25519, rsa
from cryptography.x509.oid import NameOID


def make_key(kind):
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=1024)
    if kind == "dsa":
        return dsa.generate_private_key(key_size=1024)
    if kind == "p256":
        return ec.generate_private_key(ec.SECP256R1())
    return ed25519.Ed25519PrivateKey.generate()


def pkcs8(key):
    return key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).hex()


def main(cmd, *a):
    if cmd == "key":
        key = make_key(a[0])
        enc = serialization.NoEncryption() if a[1] == "-" else serialization.BestAvailableEncryption(a[1].encode())
        with open(a[2], "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, enc))
        print(pkcs8(key))
    elif cmd == "read":
        with open(a[0], "rb") as f:
            key = serialization.load_pem_private_key(f.read(), b"" if a[1] == "-" else a[1].encode())
        print(pkcs8(key))
    elif cmd == "pub":
        with open(a[0], "rb") as f:
            key = serialization.load_pem_public_key(f.read())
        print(key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo).hex())
    elif cmd == "certcrl":
        key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "storage test")])
        now = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                .serial_number(7).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
                .sign(key, hashes.SHA256()))
        revoked = x509.RevokedCertificateBuilder().serial_number(9).revocation_date(now).build()
        crl = (x509.CertificateRevocationListBuilder().issuer_name(name).last_update(now)
               .next_update(now + datetime.timedelta(days=3650)).add_revoked_certificate(revoked)
               .sign(key, hashes.SHA256()))
        with open(a[0], "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(a[1], "wb") as f:
            f.write(crl.public_bytes(serialization.Encoding.PEM))
        print("OK")
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(*sys.argv[1:])
