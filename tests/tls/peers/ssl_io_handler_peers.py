#!/usr/bin/env python3
"""Makes the test PKI of the TLS I/O handler's tests with the openssl command line
(openssl req and openssl x509), then prints "ready":

    ca.crt ca.key           the test CA (EC P-256, SHA-256)
    db1.crt db1.key         subject CN=db1, O=Example Org, ST=Nord; DNS:localhost and
                            IP:127.0.0.1; issued by the CA
    db1.pem                 db1.crt then db1.key, for socat
    other.crt other.key     DNS:other.test only, issued by the CA
    client.crt client.key   CN=tessaly-client, client auth, issued by the CA; the key is
                            PKCS #8 encrypted (AES-256-CBC) with the password "client-secret"
    sha1ca.crt              an RSA CA signed with SHA-1
    sha1.crt sha1.key       RSA, localhost and 127.0.0.1, signed with SHA-1 by sha1ca
    wallet/cwallet.sso      a wallet (DES auto-login header, then a PKCS #12 file made by
                            openssl pkcs12 -export) holding client.crt and its key
    aeswallet/cwallet.sso   a wallet header of the AES scheme

Usage: ssl_io_handler_peers.py OUTDIR
"""

import os
import subprocess
import sys

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
# Only the options given here: no site configuration changes the certificates.
ENV = dict(os.environ, OPENSSL_CONF="/dev/null")


def path(name):
    return os.path.join(OUT, name)


def run(*args):
    subprocess.run(["openssl", *args], check=True, env=ENV, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def ec_key(name, *encrypt):
    run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", *encrypt, "-out", path(name))


def rsa_key(name):
    run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path(name))


def ca(stem, subject, digest, key_maker):
    key_maker(stem + ".key")
    run("req", "-x509", "-new", "-key", path(stem + ".key"), "-subj", subject, "-days", "30", "-" + digest,
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-out", path(stem + ".crt"))


def leaf(stem, subject, issuer, digest, extensions, key_maker=ec_key, key_password=None):
    if key_password is None:
        key_maker(stem + ".key")
    else:
        ec_key(stem + ".key", "-aes-256-cbc", "-pass", "pass:" + key_password)
    ext = path(stem + ".ext")
    with open(ext, "w") as f:
        f.write("\n".join(extensions) + "\n")
    key_args = ["-key", path(stem + ".key")]
    if key_password is not None:
        key_args += ["-passin", "pass:" + key_password]
    run("req", "-new", *key_args, "-subj", subject, "-out", path(stem + ".csr"))
    run("x509", "-req", "-in", path(stem + ".csr"), "-CA", path(issuer + ".crt"), "-CAkey", path(issuer + ".key"),
        "-CAcreateserial", "-days", "30", "-" + digest, "-extfile", ext, "-out", path(stem + ".crt"))


SERVER = ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature,keyEncipherment",
          "extendedKeyUsage=serverAuth"]

ca("ca", "/CN=Tessaly IO Handler Test CA", "sha256", ec_key)
leaf("db1", "/CN=db1/O=Example Org/ST=Nord", "ca", "sha256",
     SERVER + ["subjectAltName=DNS:localhost,IP:127.0.0.1"])
leaf("other", "/CN=other.test", "ca", "sha256", SERVER + ["subjectAltName=DNS:other.test"])
leaf("client", "/CN=tessaly-client", "ca", "sha256",
     ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature", "extendedKeyUsage=clientAuth"],
     key_password="client-secret")
ca("sha1ca", "/CN=Tessaly SHA-1 Test CA", "sha1", rsa_key)
leaf("sha1", "/CN=localhost", "sha1ca", "sha1", SERVER + ["subjectAltName=DNS:localhost,IP:127.0.0.1"],
     key_maker=rsa_key)

WALLET_PASSWORD = "WalletPassw0rd-12345"


def wallet(folder, scheme, pfx):
    os.makedirs(path(folder), exist_ok=True)
    if scheme == b"A5":
        key = os.urandom(8)
        raw = WALLET_PASSWORD.encode()
        padded = raw + bytes([24 - len(raw)]) * (24 - len(raw))
        sealed = subprocess.run(["openssl", "enc", "-des-cbc", "-provider", "legacy", "-provider", "default",
                                 "-K", key.hex(), "-iv", "00" * 8, "-nopad"], input=padded, env=ENV, check=True,
                                capture_output=True).stdout
        middle = key.hex().upper().encode() + sealed.hex().upper().encode()
    else:
        middle = os.urandom(32)
    header = b"\xa1\xf8\x4e6\x00\x00\x00\x06\x00\x00\x00" + scheme + middle
    with open(path(os.path.join(folder, "cwallet.sso")), "wb") as f:
        f.write(header + pfx)


run("pkcs12", "-export", "-in", path("client.crt"), "-inkey", path("client.key"), "-passin", "pass:client-secret",
    "-passout", "pass:" + WALLET_PASSWORD, "-name", "walletclient", "-out", path("wallet.p12"))
try:
    with open(path("wallet.p12"), "rb") as f:
        wallet("wallet", b"A5", f.read())
except subprocess.CalledProcessError:
    # No DES without openssl's legacy provider: the wallet test skips.
    pass
wallet("aeswallet", b"\x21\x06", os.urandom(256))

with open(path("db1.pem"), "w") as f:
    for name in ("db1.crt", "db1.key"):
        with open(path(name)) as part:
            f.write(part.read())
print("ready", flush=True)
