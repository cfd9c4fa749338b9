"""Test certificates, made when a test runs (no private key is kept in the tree).

    pki = make_pki(directory)     # PEM files in `directory`, keys readable by the owner only
    pki.ca                        # the test CA's certificate: what a client trusts
    pki.rsa, pki.ec               # (certificate, key) of leaves for localhost and 127.0.0.1
    pki.expired                   # a leaf of the CA whose validity ended
    pki.wrong_name                # a leaf of the CA for another host name
    pki.self_signed               # a leaf for localhost that signs itself
    pki.bulky                     # a leaf of the CA whose certificate alone passes 4096 bytes
    pki.other_ca                  # a CA that signed none of them

From a shell: python3 -m tdsserver.tlscerts DIR   (prints the files it made)
Needs python3-cryptography; the server itself does not.
"""
from __future__ import annotations

import dataclasses
import datetime
import ipaddress
import os
import sys
from typing import Tuple

HOSTS = ("localhost", "127.0.0.1")


@dataclasses.dataclass
class Pki:
    directory: str
    ca: str
    other_ca: str
    rsa: Tuple[str, str]
    ec: Tuple[str, str]
    expired: Tuple[str, str]
    wrong_name: Tuple[str, str]
    self_signed: Tuple[str, str]
    short_rsa: Tuple[str, str]
    bulky: Tuple[str, str]


def _name(common_name: str):
    from cryptography import x509
    from cryptography.x509.oid import NameOID
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Tessaly tests"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _rsa():
    from cryptography.hazmat.primitives.asymmetric import rsa
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _rsa_short():
    # below the 1024 bits a client must refuse whatever it trusts
    from cryptography.hazmat.primitives.asymmetric import rsa
    return rsa.generate_private_key(public_exponent=65537, key_size=768)


def _p256():
    from cryptography.hazmat.primitives.asymmetric import ec
    return ec.generate_private_key(ec.SECP256R1())


def _cert(subject_cn, key, issuer_cn, issuer_key, *, ca=False, hosts=(), days=(-1, 365)):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    b = (x509.CertificateBuilder()
         .subject_name(_name(subject_cn))
         .issuer_name(_name(issuer_cn))
         .public_key(key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(now + datetime.timedelta(days=days[0]))
         .not_valid_after(now + datetime.timedelta(days=days[1]))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    if issuer_key is not key:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                            critical=False)
    if ca:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    else:
        names = []
        for h in hosts:
            try:
                names.append(x509.IPAddress(ipaddress.ip_address(h)))
            except ValueError:
                names.append(x509.DNSName(h))
        if names:
            b = b.add_extension(x509.SubjectAlternativeName(names), critical=False)
        b = b.add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def _write(directory: str, stem: str, cert, key=None):
    from cryptography.hazmat.primitives import serialization
    cert_path = os.path.join(directory, stem + ".pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if key is None:
        return cert_path
    key_path = os.path.join(directory, stem + ".key")
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def make_pki(directory: str) -> Pki:
    os.makedirs(directory, exist_ok=True)
    ca_key, other_key = _p256(), _p256()
    ca = _cert("Tessaly Test CA", ca_key, "Tessaly Test CA", ca_key, ca=True, days=(-1, 3650))
    other = _cert("Tessaly Other CA", other_key, "Tessaly Other CA", other_key, ca=True, days=(-1, 3650))
    rsa_key, ec_key, old_key, wrong_key, self_key, bulky_key = _rsa(), _p256(), _p256(), _p256(), _p256(), _p256()
    # a server's flight then needs more than one packet of the default size
    short_key = _rsa_short()
    many = HOSTS + tuple(f"replica-{i:03d}.tessaly.test" for i in range(200))
    return Pki(
        directory=directory,
        ca=_write(directory, "ca", ca),
        other_ca=_write(directory, "other-ca", other),
        rsa=_write(directory, "leaf-rsa", _cert("localhost", rsa_key, "Tessaly Test CA", ca_key, hosts=HOSTS),
                   rsa_key),
        ec=_write(directory, "leaf-p256", _cert("localhost", ec_key, "Tessaly Test CA", ca_key, hosts=HOSTS),
                  ec_key),
        expired=_write(directory, "leaf-expired",
                       _cert("localhost", old_key, "Tessaly Test CA", ca_key, hosts=HOSTS, days=(-30, -1)), old_key),
        wrong_name=_write(directory, "leaf-other-name",
                          _cert("db.other.invalid", wrong_key, "Tessaly Test CA", ca_key,
                                hosts=("db.other.invalid",)), wrong_key),
        self_signed=_write(directory, "leaf-self-signed",
                           _cert("localhost", self_key, "localhost", self_key, hosts=HOSTS), self_key),
        bulky=_write(directory, "leaf-bulky", _cert("localhost", bulky_key, "Tessaly Test CA", ca_key, hosts=many),
                     bulky_key),
        short_rsa=_write(directory, "leaf-rsa-768",
                         _cert("localhost", short_key, "Tessaly Test CA", ca_key, hosts=HOSTS), short_key),
    )


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: python3 -m tdsserver.tlscerts DIR", file=sys.stderr)
        sys.exit(2)
    pki = make_pki(sys.argv[1])
    for field in dataclasses.fields(pki):
        print(f"{field.name}: {getattr(pki, field.name)}")
