#!/usr/bin/env python3
"""python3-cryptography's key serialisations, for the key import and export tests.

    key_serial_peer.py write DIR
        Makes RSA, DSA, EC (P-256, P-384, secp256k1), Ed25519 and X25519 keys and writes
        each in every serialisation the library offers for it: PKCS#8 PEM and DER, plain
        and under the best available encryption, the traditional PEM forms plain and
        enciphered, the OpenSSH private form plain and enciphered, the public-key info
        in PEM and DER, PKCS#1 public PEM and the one-line public key. Prints one line
        per file: "<name> <password or -> <private|public> <reference name>", the
        reference being the plain PKCS#8 DER of the same key.
    key_serial_peer.py read PATH:PASSWORD ...
        Loads each file (the password "-" for none) and prints the key as plain PKCS#8
        DER (a private key) or public-key info DER (a public key), in hex, one line each;
        "ERROR <reason>" for a file it refuses.
"""

import os
import sys

from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed25519, rsa, x25519

PASSWORD = b"passphrase"


def keys():
    return {
        "rsa": rsa.generate_private_key(65537, 2048),
        "dsa": dsa.generate_private_key(1024),
        "p256": ec.generate_private_key(ec.SECP256R1()),
        "p384": ec.generate_private_key(ec.SECP384R1()),
        "k256": ec.generate_private_key(ec.SECP256K1()),
        "ed25519": ed25519.Ed25519PrivateKey.generate(),
        "x25519": x25519.X25519PrivateKey.generate(),
    }


def write(folder):
    enc = s.BestAvailableEncryption(PASSWORD)
    none = s.NoEncryption()
    pem, der = s.Encoding.PEM, s.Encoding.DER
    for name, key in keys().items():
        files = []

        def put(suffix, data, password, private):
            path = os.path.join(folder, name + suffix)
            with open(path, "wb") as f:
                f.write(data)
            files.append((name + suffix, password, private))

        put(".p8.der", key.private_bytes(der, s.PrivateFormat.PKCS8, none), "-", "private")
        put(".p8.pem", key.private_bytes(pem, s.PrivateFormat.PKCS8, none), "-", "private")
        put(".p8enc.pem", key.private_bytes(pem, s.PrivateFormat.PKCS8, enc), PASSWORD.decode(), "private")
        put(".p8enc.der", key.private_bytes(der, s.PrivateFormat.PKCS8, enc), PASSWORD.decode(), "private")
        if name in ("rsa", "dsa", "p256", "p384", "k256"):
            put(".trad.pem", key.private_bytes(pem, s.PrivateFormat.TraditionalOpenSSL, none), "-", "private")
            put(".tradenc.pem", key.private_bytes(pem, s.PrivateFormat.TraditionalOpenSSL, enc),
                PASSWORD.decode(), "private")
            put(".trad.der", key.private_bytes(der, s.PrivateFormat.TraditionalOpenSSL, none), "-", "private")
        # The OpenSSH private form of DSA keys is not read there; secp256k1 has no SSH name.
        if name in ("rsa", "p256", "p384", "ed25519"):
            put(".openssh", key.private_bytes(pem, s.PrivateFormat.OpenSSH, none), "-", "private")
            put(".opensshenc", key.private_bytes(pem, s.PrivateFormat.OpenSSH, enc), PASSWORD.decode(), "private")
            put(".pub", key.public_key().public_bytes(s.Encoding.OpenSSH, s.PublicFormat.OpenSSH), "-", "public")
        pub = key.public_key()
        put(".spki.pem", pub.public_bytes(pem, s.PublicFormat.SubjectPublicKeyInfo), "-", "public")
        put(".spki.der", pub.public_bytes(der, s.PublicFormat.SubjectPublicKeyInfo), "-", "public")
        if name == "rsa":
            put(".pkcs1.pem", pub.public_bytes(pem, s.PublicFormat.PKCS1), "-", "public")
        for file, password, private in files:
            print(file, password, private, name + ".p8.der")


def load(path, password):
    with open(path, "rb") as f:
        data = f.read()
    pw = None if password == "-" else password.encode()
    if data.startswith(b"-----BEGIN OPENSSH PRIVATE KEY"):
        return s.load_ssh_private_key(data, pw)
    if data.split(b" ", 1)[0] in (b"ssh-rsa", b"ssh-dss", b"ssh-ed25519") or data.startswith(b"ecdsa-"):
        return s.load_ssh_public_key(data)
    loaders = (
        [s.load_pem_private_key, s.load_pem_public_key] if data.startswith(b"-----") else
        [s.load_der_private_key, s.load_der_public_key])
    try:
        return loaders[0](data, pw)
    except (ValueError, TypeError):
        return loaders[1](data)


def read(items):
    for item in items:
        path, password = item.rsplit(":", 1)
        try:
            key = load(path, password)
        except Exception as e:  # the test wants the reason beside the file
            print("ERROR", type(e).__name__, str(e).replace("\n", " "))
            continue
        if hasattr(key, "private_bytes"):
            out = key.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption())
        else:
            out = key.public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo)
        print(out.hex())


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    else:
        read(sys.argv[2:])
