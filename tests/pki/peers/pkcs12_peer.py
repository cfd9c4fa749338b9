#!/usr/bin/env python3
"""The PKCS #12 files of the PKCS #12 and wallet tests (tests/pki/test_HxPKCS12.cpp).

  pkcs12_peer.py OUT     writes keys, certificates, a revocation list and PFX files into
                         the folder OUT, and OUT/manifest.vec describing each PFX: its
                         password and what python3-cryptography (or the assembling code)
                         says it holds

Writers: openssl pkcs12 -export (each cipher and MAC combination), python3-cryptography's
serializer, and PFX files assembled here with python3-asn1crypto from openssl-made parts
(CRL, secret, unknown and nested bags, signed and enveloped contents through openssl cms).
Wallet files put a DES-form auto-login header (python3-pycryptodome's DES) before a PFX.

Manifest keys per PFX block: File, Password, Keys (PKCS #8 DER hex, comma separated, file
order), KeyNames, Certs (DER hex), CertNames (| separated), CertKey (index of the key each
certificate carries, -1 for none), CRLs (DER hex), Secrets (count). Wallet blocks: File,
WalletPassword (hex) or Error.
"""

import datetime
import hashlib
import hmac
import os
import subprocess
import sys

from asn1crypto import core
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.hazmat.primitives.serialization import pkcs12 as cpkcs12
from cryptography.x509.oid import NameOID
from Cryptodome.Cipher import DES, DES3

OUT = sys.argv[1]
PASSWORD = "pass word"
WALLET_PASSWORD = "WalletPassw0rd-12345"  # 20 characters: 4 bytes of padding
NOW = datetime.datetime.now(datetime.timezone.utc)
blocks = []


def path(name):
    return os.path.join(OUT, name)


def run(*args, data=None):
    r = subprocess.run(args, input=data, capture_output=True, check=False)
    if r.returncode != 0:
        sys.exit(" ".join(args) + ": " + r.stderr.decode(errors="replace"))
    return r.stdout


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)


def pem_write(name, obj):
    if hasattr(obj, "private_bytes"):
        data = obj.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())
    else:
        data = obj.public_bytes(serialization.Encoding.PEM)
    write(name, data)


def pkcs8(key):
    return key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def make_cert(name, key, issuer=None, issuer_key=None, ca=False):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    builder = (x509.CertificateBuilder().subject_name(subject)
               .issuer_name(issuer.subject if issuer else subject)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(NOW - datetime.timedelta(days=1))
               .not_valid_after(NOW + datetime.timedelta(days=30))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    signer = issuer_key or key
    algorithm = None if isinstance(signer, ed25519.Ed25519PrivateKey) else hashes.SHA256()
    return builder.sign(signer, algorithm)


# ---------------------------------------------------------------- identities

rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
rsa_cert = make_cert("rsa", rsa_key)
p256_key = ec.generate_private_key(ec.SECP256R1())
p256_cert = make_cert("p256", p256_key)
ed_key = ed25519.Ed25519PrivateKey.generate()
ed_cert = make_cert("ed25519", ed_key)
ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ca_cert = make_cert("Root CA", ca_key, ca=True)
leaf_key = ec.generate_private_key(ec.SECP256R1())
leaf_cert = make_cert("leaf", leaf_key, ca_cert, ca_key)
crl = (x509.CertificateRevocationListBuilder().issuer_name(ca_cert.subject)
       .last_update(NOW - datetime.timedelta(days=1)).next_update(NOW + datetime.timedelta(days=30))
       .add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(7).revocation_date(NOW).build())
       .sign(ca_key, hashes.SHA256()))

for name, key, cert in (("rsa", rsa_key, rsa_cert), ("p256", p256_key, p256_cert), ("ed25519", ed_key, ed_cert),
                        ("ca", ca_key, ca_cert), ("leaf", leaf_key, leaf_cert)):
    pem_write(name + ".key", key)
    pem_write(name + ".crt", cert)
write("ca.crl", crl.public_bytes(serialization.Encoding.DER))


def hexes(items):
    return ",".join(i.hex() for i in items)


def record(name, password, keys_, key_names, certs, cert_names, cert_key, crls=(), secrets=0):
    blocks.append({
        "File": name, "Password": password, "Keys": hexes(keys_), "KeyNames": "|".join(key_names),
        "Certs": hexes(certs), "CertNames": "|".join(cert_names), "CertKey": ",".join(map(str, cert_key)),
        "CRLs": hexes(crls), "Secrets": str(secrets)})


def oracle(name, password):
    """What python3-cryptography reads from a file: the key, the certificate with it, the others."""
    data = open(path(name), "rb").read()
    p = cpkcs12.load_pkcs12(data, password.encode() if password else None)
    certs, names, cert_key = [], [], []
    if p.cert is not None:
        certs.append(der(p.cert.certificate))
        names.append((p.cert.friendly_name or b"").decode())
        cert_key.append(0 if p.key is not None else -1)
    for c in p.additional_certs:
        certs.append(der(c.certificate))
        names.append((c.friendly_name or b"").decode())
        cert_key.append(-1)
    keys_ = [pkcs8(p.key)] if p.key is not None else []
    return keys_, certs, names, cert_key


IDENTITIES = {"rsa": (rsa_key, rsa_cert), "p256": (p256_key, p256_cert), "ed25519": (ed_key, ed_cert),
              "leaf": (leaf_key, leaf_cert), "ca": (ca_key, ca_cert)}


def export(name, identity, *args, password=PASSWORD, key_name="", chain=(), chain_name=""):
    key, cert = IDENTITIES[identity]
    extra = ["-certfile", path(chain[0] + ".crt")] if chain else []
    run("openssl", "pkcs12", "-export", "-inkey", path(identity + ".key"), "-in", path(identity + ".crt"),
        "-passout", "pass:" + password, "-out", path(name), *extra, *args)
    certs = [der(cert)] + [der(IDENTITIES[c][1]) for c in chain]
    names = [key_name] + [chain_name] * len(chain)
    cert_key = [0] + [-1] * len(chain)
    try:
        seen = oracle(name, password)
    except ValueError:
        seen = None  # files without MAC: this python3-cryptography refuses them
    if seen is not None and seen != ([pkcs8(key)], certs, names, cert_key):
        sys.exit(name + ": python3-cryptography reads another content")
    # openssl gives the key the name of its certificate.
    record(name, password, [pkcs8(key)], [key_name], certs, names, cert_key)


# ---------------------------------------------------------------- openssl writer

export("default.p12", "rsa")
export("legacy.p12", "rsa", "-legacy")
export("mac_sha1.p12", "rsa", "-macalg", "sha1")
export("mac_sha512.p12", "p256", "-macalg", "sha512")
export("iter.p12", "rsa", "-iter", "3000")
export("nomaciter.p12", "rsa", "-nomaciter")
export("nomac.p12", "rsa", "-nomac")
export("plain.p12", "rsa", "-keypbe", "NONE", "-certpbe", "NONE")
export("plain_nomac.p12", "p256", "-keypbe", "NONE", "-certpbe", "NONE", "-nomac")
export("p256.p12", "p256")
export("ed25519.p12", "ed25519")
export("chain.p12", "leaf", "-name", "leaf name", "-caname", "Root CA", key_name="leaf name", chain=("ca",),
       chain_name="Root CA")
export("des3.p12", "rsa", "-descert", "-keypbe", "DES-EDE3-CBC")
export("wallet.p12", "rsa", password=WALLET_PASSWORD)
export("wallet2.p12", "p256", password=WALLET_PASSWORD)

# ---------------------------------------------------------------- python3-cryptography writer

for name, encryption in (("crypto_plain.p12", serialization.NoEncryption()),
                         ("crypto_best.p12", serialization.BestAvailableEncryption(PASSWORD.encode()))):
    write(name, cpkcs12.serialize_key_and_certificates(b"crypto name", leaf_key, leaf_cert, [ca_cert],
                                                       encryption))
    pw = PASSWORD if "best" in name else ""
    keys_, certs, names, cert_key = oracle(name, pw)
    record(name, pw, keys_, ["crypto name"], certs, names, cert_key)

# ---------------------------------------------------------------- assembled here


def pkcs12_kdf(password, salt, purpose, iterations, length, hash_name="sha256"):
    """RFC 7292 appendix B.2 (the MAC key and the PBE keys of assembled files)."""
    h = hashlib.new(hash_name)
    u, v = h.digest_size, h.block_size
    p = (password.encode("utf-16-be") + b"\0\0") if password else b""

    def stretch(s):
        return (s * ((v * ((len(s) + v - 1) // v)) // len(s) + 1))[:v * ((len(s) + v - 1) // v)] if s else b""

    d, i, out = bytes([purpose]) * v, stretch(salt) + stretch(p), b""
    while len(out) < length:
        a = d + i
        for _ in range(iterations):
            a = hashlib.new(hash_name, a).digest()
        out += a
        b = (a * (v // u + 1))[:v]
        blocks_i = []
        for k in range(0, len(i), v):
            n = (int.from_bytes(i[k:k + v], "big") + int.from_bytes(b, "big") + 1) % (1 << (8 * v))
            blocks_i.append(n.to_bytes(v, "big"))
        i = b"".join(blocks_i)
    return out[:length]


def seq(*parts):
    """A SEQUENCE of DER parts (bytes or asn1crypto values)."""
    return core.Sequence(contents=b"".join(p if isinstance(p, bytes) else p.dump() for p in parts)).dump()


def set_of(*parts):
    return core.SetOf(contents=b"".join(parts)).dump()


def explicit0(element):
    return bytes([0xA0]) + length(element) + element


def length(content):
    n = len(content)
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def oid(dotted):
    return core.ObjectIdentifier(dotted).dump()


def octets(data):
    return core.OctetString(data).dump()


def attrs(name=None, key_id=None):
    values = b""
    if name is not None:
        values += seq(oid("1.2.840.113549.1.9.20"), set_of(core.BMPString(name).dump()))
    if key_id is not None:
        values += seq(oid("1.2.840.113549.1.9.21"), set_of(octets(key_id)))
    return set_of(values) if values else b""


def bag(bag_id, value_der, name=None, key_id=None):
    return seq(oid(bag_id), explicit0(value_der), attrs(name, key_id))


def key_bag(key, name=None, key_id=None):
    return bag("1.2.840.113549.1.12.10.1.1", pkcs8(key), name, key_id)


def cert_bag(cert, name=None, key_id=None, cert_type="1.2.840.113549.1.9.22.1"):
    return bag("1.2.840.113549.1.12.10.1.3", seq(oid(cert_type), explicit0(octets(der(cert)))), name, key_id)


def safe_contents(items):
    return seq(*items)


def data_info(content):
    return seq(oid("1.2.840.113549.1.7.1"), explicit0(octets(content)))


def encrypted_info(content, password, iterations=1000):
    """EncryptedData under pbeWithSHAAnd3-KeyTripleDES-CBC, keyed by our own KDF and pycryptodome."""
    salt = os.urandom(8)
    key = pkcs12_kdf(password, salt, 1, iterations, 24, "sha1")
    iv = pkcs12_kdf(password, salt, 2, iterations, 8, "sha1")
    pad = 8 - len(content) % 8
    encrypted = DES3.new(key, DES3.MODE_CBC, iv).encrypt(content + bytes([pad]) * pad)
    alg = seq(oid("1.2.840.113549.1.12.1.3"), seq(octets(salt), core.Integer(iterations).dump()))
    body = bytes([0x80]) + length(encrypted) + encrypted
    eci = seq(oid("1.2.840.113549.1.7.1"), alg, body)
    return seq(oid("1.2.840.113549.1.7.6"), explicit0(seq(core.Integer(0).dump(), eci)))


def auth_safe(infos):
    return seq(*infos)


def pfx(authsafe_der, password, mac=True, iterations=1000, with_iters=True, auth_info=None):
    parts = [core.Integer(3).dump(), auth_info if auth_info is not None else data_info(authsafe_der)]
    if mac:
        salt = os.urandom(16)
        key = pkcs12_kdf(password, salt, 3, iterations if with_iters else 1, 32)
        digest = hmac.new(key, authsafe_der, "sha256").digest()
        dai = seq(seq(oid("2.16.840.1.101.3.4.2.1"), core.Null().dump()), octets(digest))
        parts.append(seq(dai, octets(salt), core.Integer(iterations).dump() if with_iters else b""))
    return seq(*parts)


KEY_ID = bytes.fromhex("01020304")
CRL_DER = crl.public_bytes(serialization.Encoding.DER)

# Keys, a CRL, a secret, an unknown bag and a nested SafeContents inside an encrypted
# content; plain and encrypted contents side by side; a SHA-256 MAC.
nested = bag("1.2.840.113549.1.12.10.1.6", safe_contents([cert_bag(ca_cert, "nested ca")]))
first = safe_contents([key_bag(rsa_key, "my key", KEY_ID), cert_bag(rsa_cert, "my cert", KEY_ID),
                       bag("1.2.840.113549.1.12.10.1.4", seq(oid("1.2.840.113549.1.9.23.1"),
                                                             explicit0(octets(CRL_DER)))),
                       bag("1.2.840.113549.1.12.10.1.5", seq(oid("1.2.3.4.5"), explicit0(octets(b"top secret")))),
                       bag("1.2.840.113549.1.12.10.1.7", seq(core.Integer(42).dump()))])
second = safe_contents([nested, cert_bag(p256_cert, "after nested")])
mixed_safe = auth_safe([data_info(first), encrypted_info(second, PASSWORD)])
for name, with_iters in (("bags.p12", True), ("bags_noiters.p12", False)):
    write(name, pfx(mixed_safe, PASSWORD, with_iters=with_iters))
    record(name, PASSWORD, [pkcs8(rsa_key)], ["my key"], [der(rsa_cert), der(ca_cert), der(p256_cert)],
           ["my cert", "nested ca", "after nested"], [0, -1, -1], [CRL_DER], 1)

# Encrypted certificates without MAC (openssl leaves certificates plain under -nomac).
write("nomac_enc.p12", pfx(auth_safe([encrypted_info(safe_contents([cert_bag(rsa_cert)]), PASSWORD)]), PASSWORD,
                           mac=False))
record("nomac_enc.p12", PASSWORD, [], [], [der(rsa_cert)], [""], [-1])

# Pairing: a key and a certificate without ids pair; a certificate without id does not
# take a key that has one; two certificates with one id both take its key; a
# certificate without id whose key is not the id-less key, and one whose id no key
# has, keep their public keys.
pairs = safe_contents([key_bag(p256_key, key_id=KEY_ID), key_bag(rsa_key), cert_bag(rsa_cert),
                       cert_bag(p256_cert, key_id=KEY_ID), cert_bag(p256_cert, "second", KEY_ID),
                       cert_bag(ed_cert), cert_bag(rsa_cert, "other id", b"\x09")])
write("pairs.p12", pfx(auth_safe([data_info(pairs)]), PASSWORD, mac=False))
record("pairs.p12", PASSWORD, [pkcs8(p256_key), pkcs8(rsa_key)], ["", ""],
       [der(rsa_cert), der(p256_cert), der(p256_cert), der(ed_cert), der(rsa_cert)],
       ["", "", "second", "", "other id"], [1, 0, 0, -1, -1])

# Two certificates with one friendly name.
twins = safe_contents([cert_bag(rsa_cert, "twin"), cert_bag(p256_cert, "twin")])
write("twins.p12", pfx(auth_safe([data_info(twins)]), PASSWORD))
record("twins.p12", PASSWORD, [], [], [der(rsa_cert), der(p256_cert)], ["twin", "twin"], [-1, -1])

# Friendly names a file storage must refuse, and one padded with blanks.
write("badname.p12", pfx(auth_safe([data_info(safe_contents([cert_bag(rsa_cert, "../escape")]))]), PASSWORD))
write("blankname.p12", pfx(auth_safe([data_info(safe_contents([cert_bag(rsa_cert, "  padded \t")]))]),
                           PASSWORD))
# A certificate bag of an unknown certificate type.
odd_cert = cert_bag(rsa_cert, cert_type="1.2.3.4")
write("oddcert.p12", pfx(auth_safe([data_info(safe_contents([odd_cert]))]), PASSWORD))

# A signed AuthSafe (openssl cms -sign over the AuthenticatedSafe) and an enveloped
# content (openssl cms -encrypt over a SafeContents for rsa.crt).
signed_safe = auth_safe([data_info(safe_contents([cert_bag(p256_cert, "signed")]))])
write("authsafe.der", signed_safe)
signed_info = run("openssl", "cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in",
                  path("authsafe.der"), "-signer", path("rsa.crt"), "-inkey", path("rsa.key"))
write("signed.p12", pfx(b"", "", mac=False, auth_info=signed_info))
record("signed.p12", "", [], [], [der(p256_cert)], ["signed"], [-1])
write("safecontents.der", safe_contents([key_bag(p256_key, "sealed", KEY_ID), cert_bag(p256_cert, "sealed",
                                                                                         KEY_ID)]))
enveloped_info = run("openssl", "cms", "-encrypt", "-binary", "-outform", "DER", "-aes256", "-in",
                     path("safecontents.der"), path("rsa.crt"))
write("enveloped.p12", pfx(auth_safe([enveloped_info]), PASSWORD))
record("enveloped.p12", PASSWORD, [pkcs8(p256_key)], ["sealed"], [der(p256_cert)], ["sealed"], [0])

# ---------------------------------------------------------------- wallets


def wallet(name, body, version=b"6", scheme=b"A5", pfx_name="wallet.p12", key=None):
    key = key or os.urandom(8)
    if scheme == b"A5":
        middle = key.hex().upper().encode() + DES.new(key, DES.MODE_CBC, bytes(8)).encrypt(body).hex().upper().encode()
    else:
        middle = os.urandom(32)
    header = b"\xa1\xf8\x4e" + version + b"\x00\x00\x00\x06\x00\x00\x00" + scheme + middle
    tail = open(path(pfx_name), "rb").read() if pfx_name else b""
    write(name, header + tail)


def padded(text):
    raw = text.encode()
    return raw + bytes([24 - len(raw)]) * (24 - len(raw))


wallet("cwallet.sso", padded(WALLET_PASSWORD))
os.makedirs(path("second"), exist_ok=True)
wallet(os.path.join("second", "cwallet.sso"), padded(WALLET_PASSWORD), version=b"8", pfx_name="wallet2.p12")
wallet("zero.sso", b"0123456789abcdefghijklm\x00")
wallet("v9.sso", padded(WALLET_PASSWORD), version=b"9")
wallet("header_only.sso", padded(WALLET_PASSWORD), pfx_name=None)
wallet("badpad.sso", b"0123456789abcdefghijklm\x09")
wallet("aes.sso", b"", scheme=b"\x21\x06")
wallet("scheme.sso", padded(WALLET_PASSWORD), scheme=b"B5")
blocks.append({"File": "cwallet.sso", "WalletPassword": WALLET_PASSWORD.encode().hex()})
blocks.append({"File": "zero.sso", "WalletPassword": b"0123456789abcdefghijklm\x00".hex()})
for name in ("v9.sso", "header_only.sso", "badpad.sso", "scheme.sso"):
    blocks.append({"File": name, "Error": "sePKCS12DataBroken"})
blocks.append({"File": "aes.sso", "Error": "unsupported wallet scheme"})

with open(path("manifest.vec"), "w") as f:
    for b in blocks:
        for k, v in b.items():
            f.write(f"{k} = {v}\n" if v != "" else f"{k} =\n")
        f.write("\n")
