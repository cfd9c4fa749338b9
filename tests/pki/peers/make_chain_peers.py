#!/usr/bin/env python3
"""Makes certificate chains and revocation lists with python3-cryptography (and
asn1crypto where a builder refuses: duplicate extensions, mismatched algorithms),
judges each chain with `openssl verify -attime T`, and writes manifest.txt:

    case <name> <T as seconds since 1970> <openssl 0|1> <openssl error text>
    chain <file>           leaf first, then the untrusted intermediates
    root <file>            a trusted root (zero or more)
    crl <uri> <file>       a list the handler serves for a distribution point
    allow <status>         a status we add where openssl accepts (a named rule)
    expect <status>        a status our set must hold
    differs <rule>         openssl refuses, we accept by the rule named
    check_crl              the chain is checked with the revocation handler
    pinned                 the chain's last certificate is the trust anchor (the roots
                           are the trust store; openssl runs with -partial_chain)
    absent <status>        a status our set must not hold
    never <uri>            a list the handler must never be asked for
    fields <file>          openssl x509 -subject -issuer -serial -dates -fingerprint lines follow
    f <line>
    crltext <file>         openssl crl -text lines follow
    t <line>

Usage: make_chain_peers.py OUTDIR
"""

import datetime
import ipaddress
import os
import random
import subprocess
import sys

from asn1crypto import x509 as ax509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed448, ed25519, padding, rsa
from cryptography.x509.oid import ExtensionOID, NameOID

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
manifest = []
T = datetime.datetime(2030, 6, 1, 12, 0, 0, tzinfo=datetime.timezone.utc)
DAY = datetime.timedelta(days=1)
SEC = datetime.timedelta(seconds=1)

KEYS = {}


def key(kind):
    if kind not in KEYS:
        if kind == "rsa":
            KEYS[kind] = rsa.generate_private_key(65537, 2048)
        elif kind.startswith("rsa"):
            KEYS[kind] = rsa.generate_private_key(65537, 2048)
        elif kind == "p256":
            KEYS[kind] = ec.generate_private_key(ec.SECP256R1())
        elif kind == "p384":
            KEYS[kind] = ec.generate_private_key(ec.SECP384R1())
        elif kind == "ed25519":
            KEYS[kind] = ed25519.Ed25519PrivateKey.generate()
        elif kind == "dsa":
            KEYS[kind] = dsa.generate_private_key(2048)
        else:
            KEYS[kind] = ec.generate_private_key(ec.SECP256R1())
    return KEYS[kind]


def name(cn, **extra):
    attrs = []
    if "o" in extra:
        attrs.append(x509.NameAttribute(NameOID.ORGANIZATION_NAME, extra["o"]))
    if cn is not None:
        attrs.append(x509.NameAttribute(NameOID.COMMON_NAME, cn))
    if "email" in extra:
        attrs.append(x509.NameAttribute(NameOID.EMAIL_ADDRESS, extra["email"]))
    return x509.Name(attrs)


SERIAL = [1000]


def sign_args(signer, how):
    if isinstance(signer, (ed25519.Ed25519PrivateKey, ed448.Ed448PrivateKey)):
        return {"algorithm": None}
    if how == "pss":
        return {"algorithm": hashes.SHA256(),
                "rsa_padding": padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)}
    if how == "sha1":
        return {"algorithm": hashes.SHA1()}
    if how == "md5":
        return {"algorithm": hashes.MD5()}
    return {"algorithm": hashes.SHA256()}


def cert(subject, issuer_name, subject_key, signer, ca=None, pathlen=None, nb=None, na=None, ku=True,
         extra=(), cdp=None, freshest=None, how="sha256", serial=None):
    SERIAL[0] += 1
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name)
         .public_key(subject_key.public_key()).serial_number(serial or SERIAL[0])
         .not_valid_before(nb or T - 30 * DAY).not_valid_after(na or T + 30 * DAY))
    if ca is not None:
        b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=pathlen), critical=True)
    if ca and ku:
        b = b.add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                          key_encipherment=False, data_encipherment=False,
                                          key_agreement=False, key_cert_sign=True, crl_sign=True,
                                          encipher_only=False, decipher_only=False), critical=True)
    elif ca and ku is False:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                          key_encipherment=False, data_encipherment=False,
                                          key_agreement=False, key_cert_sign=False, crl_sign=False,
                                          encipher_only=False, decipher_only=False), critical=True)
    if cdp:
        b = b.add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
            [x509.UniformResourceIdentifier(cdp)], None, None, None)]), critical=False)
    if freshest:
        b = b.add_extension(x509.FreshestCRL([x509.DistributionPoint(
            [x509.UniformResourceIdentifier(freshest)], None, None, None)]), critical=False)
    for ext, critical in extra:
        b = b.add_extension(ext, critical=critical)
    return b.sign(signer, **sign_args(signer, how))


def pem(c):
    return c.public_bytes(serialization.Encoding.PEM)


def crl(issuer_cert, signer, revoked=(), number=1, this=None, nxt=None, extra=(), how="sha256"):
    b = (x509.CertificateRevocationListBuilder().issuer_name(issuer_cert.subject)
         .last_update(this or T - DAY).next_update(nxt or T + 7 * DAY)
         .add_extension(x509.CRLNumber(number), critical=False))
    for ext, critical in extra:
        b = b.add_extension(ext, critical=critical)
    for serial, exts in revoked:
        r = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(T - 2 * DAY)
        for ext, critical in exts:
            r = r.add_extension(ext, critical=critical)
        b = b.add_revoked_certificate(r.build())
    return b.sign(signer, **sign_args(signer, how))


def resign(cert_obj, signer, mutate_tbs=None, outer_oid=None):
    """Rebuilds a certificate through asn1crypto: changes the TBS, signs it again."""
    ac = ax509.Certificate.load(cert_obj.public_bytes(serialization.Encoding.DER))
    tbs = ac["tbs_certificate"]
    if mutate_tbs:
        mutate_tbs(tbs)
    tbs_der = tbs.dump(force=True)
    sig = signer.sign(tbs_der, padding.PKCS1v15(), hashes.SHA256())
    alg = ax509.SignedDigestAlgorithm({"algorithm": outer_oid or "sha256_rsa", "parameters": None})
    out = ax509.Certificate({"tbs_certificate": tbs, "signature_algorithm": alg, "signature_value": sig})
    return out.dump(force=True)


def write(fname, data):
    with open(os.path.join(OUT, fname), "wb") as f:
        f.write(data)
    return fname


def der_to_pem_file(fname, der):
    c = x509.load_der_x509_certificate(der)
    return write(fname, pem(c))


def openssl_verify(case, chain, roots, crls, flags):
    cmd = ["openssl", "verify", "-attime", str(int(T.timestamp()) if case.get("t") is None else case["t"])]
    rootfile = os.path.join(OUT, case["name"] + ".roots.pem")
    with open(rootfile, "wb") as f:
        for r in roots:
            f.write(open(os.path.join(OUT, r), "rb").read())
    cmd += ["-CAfile", rootfile]
    if len(chain) > 1:
        inter = os.path.join(OUT, case["name"] + ".inter.pem")
        with open(inter, "wb") as f:
            for c in chain[1:]:
                f.write(open(os.path.join(OUT, c), "rb").read())
        cmd += ["-untrusted", inter]
    cmd += flags
    for _, c in crls:
        cmd += ["-CRLfile", os.path.join(OUT, c)]
    cmd.append(os.path.join(OUT, chain[0]))
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    text = (p.stdout + p.stderr).replace("\n", " | ")
    return p.returncode == 0, text


def add_case(cname, chain_certs, roots, crls=(), flags=(), allow=(), expect=(), t=None, differs=None,
             pinned=False, absent=(), never=()):
    chain = []
    for i, c in enumerate(chain_certs):
        data = c if isinstance(c, bytes) else pem(c)
        if not data.startswith(b"-----"):
            data = pem(x509.load_der_x509_certificate(data))
        chain.append(write("%s.%d.pem" % (cname, i), data))
    root_files = []
    for i, r in enumerate(roots):
        root_files.append(write("%s.root%d.pem" % (cname, i), pem(r)))
    crl_files = []
    for i, (uri, c) in enumerate(crls):
        crl_files.append((uri, write("%s.crl%d.pem" % (cname, i),
                                     c.public_bytes(serialization.Encoding.PEM))))
    case = {"name": cname, "t": t}
    ok, text = openssl_verify(case, chain, root_files, crl_files, list(flags))
    when = int(T.timestamp()) if t is None else t
    manifest.append("case %s %d %d %s" % (cname, when, 1 if ok else 0, text))
    for c in chain:
        manifest.append("chain " + c)
    for r in root_files:
        manifest.append("root " + r)
    for uri, c in crl_files:
        manifest.append("crl %s %s" % (uri, c))
    for a in allow:
        manifest.append("allow " + a)
    for e in expect:
        manifest.append("expect " + e)
    if differs:
        manifest.append("differs " + differs)
    if "-crl_check" in flags or "-crl_check_all" in flags:
        manifest.append("check_crl")
    if pinned:
        manifest.append("pinned")
    for a in absent:
        manifest.append("absent " + a)
    for uri in never:
        manifest.append("never " + uri)


# ---- the usual three-level chains, one per key kind
def three(kind, how="sha256", depth=3):
    rk, ik, lk = key(kind + "-root"), key(kind + "-inter"), key(kind + "-leaf")
    if kind == "rsa" or kind == "pss":
        rk, ik, lk = key("rsa-root"), key("rsa-inter"), key("rsa-leaf")
    elif kind in ("p256", "p384", "ed25519", "dsa"):
        rk, ik, lk = key(kind), key(kind + "i") if kind != "dsa" else key(kind), key(kind)
        if kind == "ed25519":
            rk, ik, lk = ed25519.Ed25519PrivateKey.generate(), ed25519.Ed25519PrivateKey.generate(), \
                ed25519.Ed25519PrivateKey.generate()
        if kind == "p384":
            rk, ik, lk = (ec.generate_private_key(ec.SECP384R1()) for _ in range(3))
    root = cert(name(kind + " Root"), name(kind + " Root"), rk, rk, ca=True, how=how)
    if depth == 1:
        return [root], [root], (rk, None, None)
    inter = cert(name(kind + " Inter"), root.subject, ik, rk, ca=True, how=how)
    if depth == 2:
        leaf = cert(name(kind + " Leaf"), root.subject, lk, rk, how=how)
        return [leaf], [root], (rk, None, lk)
    leaf = cert(name(kind + " Leaf"), inter.subject, lk, ik, how=how)
    chain = [leaf, inter]
    if depth == 4:
        inter2 = cert(name(kind + " Inter2"), inter.subject, key("rsa-i2"), ik, ca=True, how=how)
        leaf = cert(name(kind + " Leaf"), inter2.subject, lk, key("rsa-i2"), how=how)
        chain = [leaf, inter2, inter]
    return chain, [root], (rk, ik, lk)


for kind in ("rsa", "p256", "p384", "ed25519", "dsa"):
    chain, roots, _ = three(kind)
    add_case("good-" + kind, chain, roots)


def openssl_pss_chain():
    """python3-cryptography of this release cannot sign with PSS: openssl does."""
    d = os.path.join(OUT, "pss")
    os.makedirs(d, exist_ok=True)
    keys = {}
    for role in ("root", "inter", "leaf"):
        keys[role] = os.path.join(d, role + ".key")
        with open(keys[role], "wb") as f:
            f.write(key("rsa-" + role).private_bytes(serialization.Encoding.PEM,
                                                     serialization.PrivateFormat.PKCS8,
                                                     serialization.NoEncryption()))
    ext = os.path.join(d, "ca.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    pss = ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32", "-sha256"]
    run = lambda args: subprocess.run(["openssl"] + args, check=True, capture_output=True, timeout=60)
    start = T - 30 * DAY
    run(["req", "-x509", "-new", "-key", keys["root"], "-subj", "/CN=PSS Root", "-days", "3650",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
         "-out", os.path.join(d, "root.pem"), "-not_before" if False else "-days", "4000"] + pss)
    for role, issuer, extfile in (("inter", "root", ext), ("leaf", "inter", None)):
        run(["req", "-new", "-key", keys[role], "-subj", "/CN=PSS " + role, "-out", os.path.join(d, role + ".csr")])
        args = ["x509", "-req", "-in", os.path.join(d, role + ".csr"), "-CA", os.path.join(d, issuer + ".pem"),
                "-CAkey", keys[issuer], "-set_serial", str(7000 + len(role)), "-days", "4000",
                "-out", os.path.join(d, role + ".pem")] + pss
        if extfile:
            args += ["-extfile", extfile]
        run(args)
    load = lambda role: x509.load_pem_x509_certificate(open(os.path.join(d, role + ".pem"), "rb").read())
    del start
    return [load("leaf"), load("inter")], [load("root")]


chain, roots = openssl_pss_chain()
add_case("good-pss", chain, roots)
chain, roots, _ = three("rsa", depth=4)
add_case("good-rsa-4", chain, roots)
chain, roots, _ = three("rsa", depth=2)
add_case("good-rsa-2", chain, roots)
chain, roots, _ = three("rsa", depth=1)
add_case("good-rsa-1", chain, roots)

# ---- dates
rk, ik, lk = key("rsa-root"), key("rsa-inter"), key("rsa-leaf")
root = cert(name("Date Root"), name("Date Root"), rk, rk, ca=True)
inter = cert(name("Date Inter"), root.subject, ik, rk, ca=True)
for label, nb, na in (("expired", T - 30 * DAY, T - DAY), ("notyet", T + DAY, T + 30 * DAY),
                      ("notafter-now", T - DAY, T)):
    leaf = cert(name("Leaf " + label), inter.subject, lk, ik, nb=nb, na=na)
    add_case("leaf-" + label, [leaf, inter], [root],
             differs="validity includes NotAfter itself; openssl counts it expired" if label == "notafter-now" else None)
leaf = cert(name("Leaf"), inter.subject, lk, ik, nb=T - DAY, na=T)
add_case("leaf-notafter-plus1", [leaf, inter], [root], t=int(T.timestamp()) + 1, expect=["csExpired"])
inter_old = cert(name("Date Inter"), root.subject, ik, rk, ca=True, na=T - DAY)
leaf = cert(name("Leaf"), inter.subject, lk, ik)
add_case("inter-expired", [leaf, inter_old], [root], expect=["csExpired"])
root_old = cert(name("Date Root"), name("Date Root"), rk, rk, ca=True, na=T - DAY)
add_case("root-expired", [leaf, inter], [root_old], expect=["csExpired"])
inter_new = cert(name("Date Inter"), root.subject, ik, rk, ca=True, nb=T + DAY, na=T + 30 * DAY)
add_case("inter-notyet", [leaf, inter_new], [root], expect=["csExpired"])
root_new = cert(name("Date Root"), name("Date Root"), rk, rk, ca=True, nb=T + DAY, na=T + 30 * DAY)
add_case("root-notyet", [leaf, inter], [root_new], expect=["csExpired"])

# ---- issuer, key, signature
leaf = cert(name("Leaf"), name("Someone Else"), lk, ik)
add_case("wrong-issuer-name", [leaf, inter], [root])
leaf = cert(name("Leaf"), inter.subject, lk, key("rsa-other"))
add_case("wrong-key", [leaf, inter], [root], expect=["csInvalidSignature"])
good = cert(name("Leaf"), inter.subject, lk, ik)
der = bytearray(good.public_bytes(serialization.Encoding.DER))
der[-1] ^= 1
add_case("flipped-bit", [bytes(der), inter], [root], expect=["csInvalidSignature"])
mismatch = resign(good, ik, outer_oid="sha384_rsa")
add_case("outer-inner-mismatch", [mismatch, inter], [root], expect=["csInvalidSignature"])
# An EC CA named as the issuer of an RSA-signed leaf: its key is of the wrong kind.
ec_ca_key = ec.generate_private_key(ec.SECP256R1())
ec_ca = cert(name("Mixed Root"), name("Mixed Root"), ec_ca_key, ec_ca_key, ca=True)
leaf = cert(name("Leaf"), ec_ca.subject, lk, rk)
add_case("ca-key-type-differs", [leaf], [ec_ca], expect=["csInvalidSignature"])

# ---- basic constraints and key usage
for label, ca, ku in (("ca-false", False, None), ("no-bc", None, None), ("no-keycertsign", True, False)):
    bad = cert(name("Bad Inter"), root.subject, ik, rk, ca=ca, ku=ku)
    leaf = cert(name("Leaf"), bad.subject, lk, ik)
    add_case("inter-" + label, [leaf, bad], [root])
p0 = cert(name("P0 Inter"), root.subject, ik, rk, ca=True, pathlen=0)
sub = cert(name("Sub Inter"), p0.subject, key("rsa-sub"), ik, ca=True)
leaf = cert(name("Leaf"), sub.subject, lk, key("rsa-sub"))
add_case("pathlen0-above-subca", [leaf, sub, p0], [root], expect=["csInvalidBasicConstraints"])
leaf = cert(name("Leaf"), p0.subject, lk, ik)
add_case("pathlen0-leaf", [leaf, p0], [root])


def raw_basic_constraints(pathlen_hex):
    """CA true with a pathLenConstraint INTEGER of the content octets given."""
    octets = bytes.fromhex(pathlen_hex)
    value = bytes([0x01, 0x01, 0xFF, 0x02, len(octets)]) + octets
    return x509.UnrecognizedExtension(ExtensionOID.BASIC_CONSTRAINTS, bytes([0x30, len(value)]) + value)


# A negative pathLenConstraint (FF, -1) is invalid, not a count of 255; one of nine
# octets (2^64) limits nothing and converts to no error.
ku_ca = x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                      data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                      encipher_only=False, decipher_only=False)
neg = cert(name("Negative Inter"), root.subject, ik, rk, extra=[(raw_basic_constraints("ff"), True), (ku_ca, True)])
sub = cert(name("Sub Inter"), neg.subject, key("rsa-sub"), ik, ca=True)
leaf = cert(name("Leaf"), sub.subject, lk, key("rsa-sub"))
add_case("pathlen-negative", [leaf, sub, neg], [root], expect=["csInvalidBasicConstraints"])
huge = cert(name("Huge Inter"), root.subject, ik, rk,
            extra=[(raw_basic_constraints("010000000000000000"), True), (ku_ca, True)])
leaf = cert(name("Leaf"), huge.subject, lk, ik)
add_case("pathlen-2-to-64", [leaf, huge], [root])

# ---- keys we cannot use: a status, never an exception (openssl knows them)
for label, odd in (("ed448", ed448.Ed448PrivateKey.generate()),
                   ("brainpool", ec.generate_private_key(ec.BrainpoolP256R1()))):
    leaf = cert(name("Leaf"), inter.subject, odd, ik)
    add_case(label + "-leaf", [leaf, inter], [root], allow=["csUnusableCertificate"],
             expect=["csUnusableCertificate"])
    odd_inter = cert(name("Odd Inter"), root.subject, odd, rk, ca=True)
    leaf = cert(name("Leaf"), odd_inter.subject, lk, odd)
    # The leaf's signature cannot be checked with a key we cannot read.
    add_case(label + "-inter", [leaf, odd_inter], [root], allow=["csUnusableCertificate", "csInvalidSignature"],
             expect=["csUnusableCertificate"])

# ---- the hash of a signature decides its strength, whatever the certificate's key
AUTH1 = ["-auth_level", "1"]
ek256 = key("p256")
for label, signer, issuer, how, status in (
        ("ec-leaf-md5-by-rsa", ik, inter, "md5", "csForbiddenSignature"),
        ("ec-leaf-sha1-by-rsa", ik, inter, "sha1", "csInsecureSignature")):
    leaf = cert(name("EC Leaf"), issuer.subject, ek256, signer, how=how)
    add_case(label, [leaf, issuer], [root], flags=AUTH1, expect=[status])
ec_root_key = ec.generate_private_key(ec.SECP256R1())
ec_root = cert(name("EC Hash Root"), name("EC Hash Root"), ec_root_key, ec_root_key, ca=True)
ec_inter = cert(name("EC Hash Inter"), ec_root.subject, ek256, ec_root_key, ca=True)
leaf = cert(name("EC Leaf"), ec_inter.subject, key("p256i"), ek256, how="sha1")
add_case("ec-leaf-ecdsa-sha1", [leaf, ec_inter], [ec_root], flags=AUTH1, expect=["csInsecureSignature"])
md5_ec_inter = cert(name("MD5 EC Inter"), root.subject, ek256, rk, ca=True, how="md5")
leaf = cert(name("Leaf"), md5_ec_inter.subject, lk, ek256)
add_case("rsa-leaf-under-md5-ec-inter", [leaf, md5_ec_inter], [root], flags=AUTH1, expect=["csForbiddenSignature"])

# ---- name constraints
nc = x509.NameConstraints(
    permitted_subtrees=[x509.DNSName("good.test"), x509.RFC822Name("good.test"),
                        x509.IPAddress(ipaddress.ip_network("10.0.0.0/8")),
                        x509.DirectoryName(name(None, o="Good Org")), x509.UniformResourceIdentifier(".good.test")],
    excluded_subtrees=[x509.DNSName("bad.good.test"), x509.RFC822Name("bad@good.test"),
                       x509.IPAddress(ipaddress.ip_network("10.9.0.0/16")),
                       x509.DirectoryName(name("Banned", o="Good Org"))])
nci = cert(name("NC Inter", o="Good Org"), root.subject, ik, rk, ca=True, extra=[(nc, True)])
for label, san, subj in (
        ("dns-in", [x509.DNSName("www.good.test")], name("Leaf", o="Good Org")),
        ("dns-out", [x509.DNSName("www.evil.test")], name("Leaf", o="Good Org")),
        ("dns-excluded", [x509.DNSName("x.bad.good.test")], name("Leaf", o="Good Org")),
        ("email-in", [x509.RFC822Name("a@good.test")], name("Leaf", o="Good Org")),
        ("email-out", [x509.RFC822Name("a@evil.test")], name("Leaf", o="Good Org")),
        ("email-excluded", [x509.RFC822Name("bad@good.test")], name("Leaf", o="Good Org")),
        ("ip-excluded", [x509.IPAddress(ipaddress.ip_address("10.9.1.1"))], name("Leaf", o="Good Org")),
        ("dirname-excluded", [x509.DNSName("www.good.test")], name("Banned", o="Good Org")),
        ("uri-out", [x509.UniformResourceIdentifier("https://www.evil.test/x")], name("Leaf", o="Good Org")),
        ("uri-in", [x509.UniformResourceIdentifier("https://www.good.test:8443/x")], name("Leaf", o="Good Org")),
        ("ip-in", [x509.IPAddress(ipaddress.ip_address("10.1.2.3"))], name("Leaf", o="Good Org")),
        ("ip-out", [x509.IPAddress(ipaddress.ip_address("192.168.1.1"))], name("Leaf", o="Good Org")),
        ("dirname-out", [x509.DNSName("www.good.test")], name("Leaf", o="Evil Org")),
        ("subject-email-out", [x509.DNSName("www.good.test")], name("Leaf", o="Good Org", email="x@evil.test"))):
    leaf = cert(subj, nci.subject, lk, ik, extra=[(x509.SubjectAlternativeName(san), False)])
    add_case("nc-" + label, [leaf, nci], [root])
# A leaf without DNS names: its common name, read as a host name, is held to the DNS
# subtrees (openssl does the same).
for label, cn in (("cn-out", "www.evil.test"), ("cn-in", "www.good.test"), ("cn-not-a-host", "Leaf Of Good Org")):
    leaf = cert(name(cn, o="Good Org"), nci.subject, lk, ik,
                extra=[(x509.SubjectAlternativeName([x509.RFC822Name("a@good.test")]), False)])
    add_case("nc-" + label, [leaf, nci], [root])
# A wildcard that can stand for an excluded name, a trailing dot and an empty label are
# all refused; openssl compares the names as written and accepts them.
for label, dns_name in (("wildcard-over-excluded", "*.good.test"), ("trailing-dot-excluded", "bad.good.test."),
                        ("empty-label-excluded", "x.bad..good.test"), ("upper-case-excluded", "X.BAD.Good.Test")):
    leaf = cert(name("Leaf", o="Good Org"), nci.subject, lk, ik,
                extra=[(x509.SubjectAlternativeName([x509.DNSName(dns_name)]), False)])
    add_case("nc-" + label, [leaf, nci], [root], allow=["csNameConstraintViolation"],
             expect=["csNameConstraintViolation"])

# ---- extensions
unknown = x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.55555.1"), b"\x05\x00")
leaf = cert(name("Leaf"), inter.subject, lk, ik, extra=[(unknown, True)])
add_case("unknown-critical", [leaf, inter], [root], expect=["csUnknownCriticalExtension"])


def duplicate_ext(tbs):
    exts = tbs["extensions"]
    exts.append(exts[0])
    tbs["extensions"] = exts


base = cert(name("Leaf"), inter.subject, lk, ik, extra=[(x509.SubjectAlternativeName([x509.DNSName("a.test")]), False)])
add_case("duplicate-extension", [resign(base, ik, duplicate_ext), inter], [root], expect=["csUnusableCertificate"])
pol = x509.CertificatePolicies([x509.PolicyInformation(x509.ObjectIdentifier("1.2.3.4"), None)])
anyp = x509.CertificatePolicies([x509.PolicyInformation(x509.ObjectIdentifier("2.5.29.32.0"), None)])
otherp = x509.CertificatePolicies([x509.PolicyInformation(x509.ObjectIdentifier("1.2.3.5"), None)])
pinter = cert(name("Pol Inter"), root.subject, ik, rk, ca=True, extra=[(anyp, False)])
leaf = cert(name("Leaf"), pinter.subject, lk, ik, extra=[(pol, True)])
add_case("policy-any", [leaf, pinter], [root])
pinter = cert(name("Pol Inter"), root.subject, ik, rk, ca=True, extra=[(otherp, False)])
leaf = cert(name("Leaf"), pinter.subject, lk, ik, extra=[(pol, True)])
# Issuer policies that do not hold the leaf's: openssl without policy checking accepts.
add_case("policy-missing", [leaf, pinter], [root], allow=["csInvalidPolicies"], expect=["csInvalidPolicies"])

# ---- weak signatures (RSA leaves)
for how, status in (("sha1", "csInsecureSignature"), ("md5", "csForbiddenSignature")):
    leaf = cert(name("Leaf"), inter.subject, lk, ik, how=how)
    add_case("leaf-" + how, [leaf, inter], [root], allow=[status], expect=[status])

# ---- anchor missing from the trust store
leaf = cert(name("Leaf"), inter.subject, lk, ik)
other_root = cert(name("Other Root"), name("Other Root"), key("rsa-other"), key("rsa-other"), ca=True)
add_case("anchor-missing", [leaf, inter], [other_root], expect=["csUntrustedRoot"])

# ---- revocation: leaf under the root, CDP on the leaf
CDP = "http://crl.test/root.crl"
DELTA = "http://crl.test/delta.crl"
croot = cert(name("CRL Root"), name("CRL Root"), rk, rk, ca=True)
rleaf = cert(name("Revocable Leaf"), croot.subject, lk, rk, cdp=CDP, serial=0x5001)
add_case("crl-clean", [rleaf], [croot], [(CDP, crl(croot, rk))], ["-crl_check"])
for reason in (x509.ReasonFlags.key_compromise, x509.ReasonFlags.superseded, x509.ReasonFlags.certificate_hold):
    c = crl(croot, rk, revoked=[(0x5001, [(x509.CRLReason(reason), False)])])
    add_case("crl-revoked-" + reason.name, [rleaf], [croot], [(CDP, c)], ["-crl_check"],
             expect=["csCertificateIsRevoked"])
c = crl(croot, rk, revoked=[(0x5001, [])])
add_case("crl-revoked-noreason", [rleaf], [croot], [(CDP, c)], ["-crl_check"], expect=["csCertificateIsRevoked"])
c = crl(croot, rk, revoked=[(0x7777, [])])
add_case("crl-other-serial", [rleaf], [croot], [(CDP, c)], ["-crl_check"])
add_case("crl-missing", [rleaf], [croot], [], ["-crl_check"], expect=["csCRLNotFound"])
c = crl(croot, rk, this=T - 10 * DAY, nxt=T - DAY)
add_case("crl-stale", [rleaf], [croot], [(CDP, c)], ["-crl_check"], expect=["csCRLIsNotValid"])
c = crl(croot, key("rsa-other"))
add_case("crl-wrong-key", [rleaf], [croot], [(CDP, c)], ["-crl_check"], expect=["csInvalidSignature"])
# A list its CA did not sign that names the leaf: its entries are never read.
c = crl(croot, key("rsa-other"), revoked=[(0x5001, [(x509.CRLReason(x509.ReasonFlags.key_compromise), False)])])
add_case("crl-wrong-key-revoked", [rleaf], [croot], [(CDP, c)], ["-crl_check"], expect=["csInvalidSignature"])
# The same lists in BER: the list, its signed part, the entry list, each entry and the
# extensions in the indefinite-length form, signed again over those bytes.
def tlv_split(data):
    """(tag, whole element, contents) of each DER element in data."""
    out, i = [], 0
    while i < len(data):
        tag, n, j = data[i], data[i + 1], i + 2
        if n & 0x80:
            k = n & 0x7F
            n, j = int.from_bytes(data[j:j + k], "big"), j + k
        out.append((tag, data[i:j + n], data[j:j + n]))
        i = j + n
    return out


def indefinite(tag, contents):
    return bytes([tag, 0x80]) + contents + b"\x00\x00"


def ber_crl(crl_obj, signer):
    [(_, _, body)] = tlv_split(crl_obj.public_bytes(serialization.Encoding.DER))
    (_, _, tbs), (_, alg, _), _ = tlv_split(body)
    fields, after_time = [], False
    for tag, whole, contents in tlv_split(tbs):
        if tag == 0x30 and after_time:
            whole = indefinite(0x30, b"".join(indefinite(0x30, e) for _, _, e in tlv_split(contents)))
        elif tag == 0xA0:
            [(_, _, exts)] = tlv_split(contents)
            whole = indefinite(0xA0, indefinite(0x30, exts))
        after_time = after_time or tag in (0x17, 0x18)
        fields.append(whole)
    signed = indefinite(0x30, b"".join(fields))
    signature = signer.sign(signed, padding.PKCS1v15(), hashes.SHA256())
    return indefinite(0x30, signed + alg + bytes([0x03, 0x82]) + (len(signature) + 1).to_bytes(2, "big")
                      + b"\x00" + signature)


ber_revoked = [(0x7777, []), (0x5001, [(x509.CRLReason(x509.ReasonFlags.key_compromise), False)])]
write("crl-ber-revoked.der", ber_crl(crl(croot, rk, revoked=ber_revoked), rk))
write("crl-ber-wrong-key.der", ber_crl(crl(croot, rk, revoked=ber_revoked), key("rsa-other")))

nocrlsign = cert(name("CRL Root"), name("CRL Root"), rk, rk, ca=True, ku=None)
ku_only = x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                        data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=False,
                        encipher_only=False, decipher_only=False)
nocrlsign = cert(name("CRL Root"), name("CRL Root"), rk, rk, ca=True, ku=None, extra=[(ku_only, True)])
add_case("crl-issuer-no-crlsign", [rleaf], [nocrlsign], [(CDP, crl(croot, rk))], ["-crl_check"],
         expect=["csInvalidKeyUsage"])
c = crl(croot, rk, revoked=[(0x5001, [(x509.CertificateIssuer([x509.DirectoryName(name("Elsewhere"))]), True)])],
        extra=[(x509.IssuingDistributionPoint(None, None, False, False, None, True, False), True)])
add_case("crl-certificate-issuer-other", [rleaf], [croot], [(CDP, c)], ["-crl_check", "-extended_crl"])
c = crl(croot, rk, revoked=[(0x7777, [(x509.CertificateIssuer([x509.DirectoryName(name("Elsewhere"))]), True)]),
                            (0x5001, [(x509.CertificateIssuer([x509.DirectoryName(croot.subject)]), True)])],
        extra=[(x509.IssuingDistributionPoint(None, None, False, False, None, True, False), True)])
add_case("crl-certificate-issuer-own", [rleaf], [croot], [(CDP, c)], ["-crl_check", "-extended_crl"],
         expect=["csCertificateIsRevoked"])
# Many entries, serials of every length in no order, the leaf's among serials that
# share its octets as a prefix or suffix; and an indirect list where the leaf's serial
# stands first in another issuer's scope, then far later in its own.
many = random.Random(5001)
fillers = [many.getrandbits(many.randint(1, 159)) for _ in range(3000)]
fillers = [v for v in fillers if v not in (0, 0x5001)] + [0x50, 0x500100, 0x15001, 0x50015001]
many.shuffle(fillers)
c = crl(croot, rk, revoked=[(v, []) for v in fillers[:1500]]
        + [(0x5001, [(x509.CRLReason(x509.ReasonFlags.superseded), False)])]
        + [(v, []) for v in fillers[1500:]])
add_case("crl-many-revoked", [rleaf], [croot], [(CDP, c)], ["-crl_check"], expect=["csCertificateIsRevoked"])
elsewhere = [(x509.CertificateIssuer([x509.DirectoryName(name("Elsewhere"))]), True)]
c = crl(croot, rk, revoked=[(0x5001, elsewhere + [(x509.CRLReason(x509.ReasonFlags.key_compromise), False)])]
        + [(v, []) for v in fillers[:1000]]
        + [(0x5001, [(x509.CertificateIssuer([x509.DirectoryName(croot.subject)]), True),
                     (x509.CRLReason(x509.ReasonFlags.superseded), False)])]
        + [(v, []) for v in fillers[1000:2000]],
        extra=[(x509.IssuingDistributionPoint(None, None, False, False, None, True, False), True)])
add_case("crl-many-issuers-own", [rleaf], [croot], [(CDP, c)], ["-crl_check", "-extended_crl"],
         expect=["csCertificateIsRevoked"])
c = crl(croot, rk, revoked=[(0x5001, [])],
        extra=[(x509.IssuingDistributionPoint(None, None, False, True, None, False, False), True)])
add_case("crl-idp-only-ca", [rleaf], [croot], [(CDP, c)], ["-crl_check"], expect=["csCRLIsNotValid"])
c = crl(croot, rk, revoked=[(0x5001, [])],
        extra=[(x509.IssuingDistributionPoint(None, None, True, False, None, False, False), True)])
add_case("crl-idp-only-user", [rleaf], [croot], [(CDP, c)], ["-crl_check"], expect=["csCertificateIsRevoked"])
c = crl(croot, rk, extra=[(unknown, True)])
add_case("crl-unknown-critical", [rleaf], [croot], [(CDP, c)], ["-crl_check"], expect=["csCRLIsNotValid"])

# ---- deltas: the leaf names the delta point
dleaf = cert(name("Delta Leaf"), croot.subject, lk, rk, cdp=CDP, freshest=DELTA, serial=0x5002)
base = crl(croot, rk, number=10, revoked=[(0x5002, [(x509.CRLReason(x509.ReasonFlags.certificate_hold), False)])])
delta = crl(croot, rk, number=11, revoked=[(0x5002, [(x509.CRLReason(x509.ReasonFlags.remove_from_crl), False)])],
            extra=[(x509.DeltaCRLIndicator(10), True)])
add_case("delta-remove", [dleaf], [croot], [(CDP, base), (DELTA, delta)], ["-crl_check", "-use_deltas"])
base = crl(croot, rk, number=10)
delta = crl(croot, rk, number=11, revoked=[(0x5002, [(x509.CRLReason(x509.ReasonFlags.key_compromise), False)])],
            extra=[(x509.DeltaCRLIndicator(10), True)])
add_case("delta-revokes", [dleaf], [croot], [(CDP, base), (DELTA, delta)], ["-crl_check", "-use_deltas"],
         expect=["csCertificateIsRevoked"])
delta = crl(croot, rk, number=13, revoked=[(0x5002, [(x509.CRLReason(x509.ReasonFlags.key_compromise), False)])],
            extra=[(x509.DeltaCRLIndicator(12), True)])
add_case("delta-base-too-new", [dleaf], [croot], [(CDP, base), (DELTA, delta)], ["-crl_check", "-use_deltas"],
         allow=["csCRLIsNotValid"], expect=["csCRLIsNotValid"])

# ---- two distribution points: the first has no list (the handler raises for it), the
# second is served by a list whose issuing distribution point names only it
CDP2 = "http://crl.test/second.crl"
b = (x509.CertificateBuilder().subject_name(name("Two Points")).issuer_name(croot.subject)
     .public_key(lk.public_key()).serial_number(0x5003).not_valid_before(T - 30 * DAY).not_valid_after(T + 30 * DAY)
     .add_extension(x509.CRLDistributionPoints([
         x509.DistributionPoint([x509.UniformResourceIdentifier("http://crl.test/missing.crl")], None, None, None),
         x509.DistributionPoint([x509.UniformResourceIdentifier(CDP2)], None, None, None)]), critical=False))
two = b.sign(rk, hashes.SHA256())
idp2 = x509.IssuingDistributionPoint([x509.UniformResourceIdentifier(CDP2)], None, False, False, None, False, False)
c = crl(croot, rk, extra=[(idp2, True)])
add_case("crl-second-point", [two], [croot], [(CDP2, c)], ["-crl_check"])

# ---- pinned certificates: the leaf itself in the trust store (-partial_chain), so the
# chain is the leaf alone and its issuer is nowhere in it. A list is believed only under
# a trusted certificate of its issuer's name: without one the point has no list and is
# not even asked for (openssl: "CRL signature failure" with a list, "unable to get
# certificate CRL" without); with the CA trusted too, a list another key signed is
# refused on its signature and nothing of it (entries, its freshest-CRL point) is read.
PCDP = "http://crl.test/pinned.crl"
FORGER = "http://forger.test/fresh.crl"
PDELTA = "http://crl.test/pinned-delta.crl"
fk = key("rsa-forger")
pleaf = cert(name("Pinned Leaf"), croot.subject, lk, rk, cdp=PCDP, serial=0x5005)
forged_empty = crl(croot, fk)
forged_fresh = crl(croot, fk, extra=[(x509.FreshestCRL([x509.DistributionPoint(
    [x509.UniformResourceIdentifier(FORGER)], None, None, None)]), False)])
forged_delta = crl(croot, fk, number=3, extra=[(x509.DeltaCRLIndicator(1), True)])
forged_revoked = crl(croot, fk, revoked=[(0x5005, [])])
own_revoked = crl(croot, rk, revoked=[(0x5005, [])])
PIN = ["-partial_chain", "-crl_check"]
add_case("pinned-forged-empty", [pleaf], [pleaf], [(PCDP, forged_empty)], PIN, pinned=True,
         expect=["csCRLNotFound"], never=[PCDP])
add_case("pinned-forged-freshest", [pleaf], [pleaf], [(PCDP, forged_fresh), (FORGER, forged_delta)], PIN,
         pinned=True, expect=["csCRLNotFound"], never=[PCDP, FORGER])
add_case("pinned-own-list", [pleaf], [pleaf], [(PCDP, own_revoked)], PIN, pinned=True,
         expect=["csCRLNotFound"], never=[PCDP])
add_case("pinned-ca-trusted-forged-empty", [pleaf], [pleaf, croot], [(PCDP, forged_empty)], PIN,
         pinned=True, expect=["csInvalidSignature"])
add_case("pinned-ca-trusted-forged-freshest", [pleaf], [pleaf, croot], [(PCDP, forged_fresh), (FORGER, forged_delta)],
         PIN, pinned=True, expect=["csInvalidSignature"], never=[FORGER])
add_case("pinned-ca-trusted-forged-revoked", [pleaf], [pleaf, croot], [(PCDP, forged_revoked)], PIN,
         pinned=True, expect=["csInvalidSignature"], absent=["csCertificateIsRevoked"])
add_case("pinned-ca-trusted-revoked", [pleaf], [pleaf, croot], [(PCDP, own_revoked)], PIN, pinned=True,
         expect=["csCertificateIsRevoked"])
add_case("pinned-ca-trusted-clean", [pleaf], [pleaf, croot], [(PCDP, crl(croot, rk))], PIN, pinned=True)
# The leaf names a delta point: the delta is its complete list's signer's or nobody's.
pdleaf = cert(name("Pinned Delta Leaf"), croot.subject, lk, rk, cdp=PCDP, freshest=PDELTA, serial=0x5006)
base10 = crl(croot, rk, number=10)
add_case("pinned-ca-trusted-forged-delta", [pdleaf], [pdleaf, croot],
         [(PCDP, base10), (PDELTA, crl(croot, fk, number=11, revoked=[(0x5006, [])],
                                       extra=[(x509.DeltaCRLIndicator(10), True)]))],
         PIN + ["-use_deltas"], pinned=True, expect=["csInvalidSignature"], absent=["csCertificateIsRevoked"])
add_case("pinned-ca-trusted-own-delta", [pdleaf], [pdleaf, croot],
         [(PCDP, base10), (PDELTA, crl(croot, rk, number=11, revoked=[(0x5006, [])],
                                       extra=[(x509.DeltaCRLIndicator(10), True)]))],
         PIN + ["-use_deltas"], pinned=True, expect=["csCertificateIsRevoked"])
add_case("pinned-delta-no-ca", [pdleaf], [pdleaf],
         [(PCDP, base10), (PDELTA, crl(croot, fk, number=11, extra=[(x509.DeltaCRLIndicator(10), True)]))],
         PIN + ["-use_deltas"], pinned=True, expect=["csCRLNotFound"], never=[PCDP, PDELTA])
# An indirect list of a CRL issuer the point names, trusted beside the pinned leaf.
ik2 = key("rsa-indirect")
indirect_ca = cert(name("Indirect CRL Issuer"), name("Indirect CRL Issuer"), ik2, ik2, ca=True)
ICDP = "http://crl.test/indirect.crl"
b = (x509.CertificateBuilder().subject_name(name("Pinned Indirect Leaf")).issuer_name(croot.subject)
     .public_key(lk.public_key()).serial_number(0x5007).not_valid_before(T - 30 * DAY)
     .not_valid_after(T + 30 * DAY)
     .add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
         [x509.UniformResourceIdentifier(ICDP)], None, None, [x509.DirectoryName(indirect_ca.subject)])]),
         critical=False))
pileaf = b.sign(rk, hashes.SHA256())
indirect_idp = x509.IssuingDistributionPoint(None, None, False, False, None, True, False)
for label, signer, roots, status in (("own", ik2, [pileaf, indirect_ca], "csCertificateIsRevoked"),
                                     ("forged", fk, [pileaf, indirect_ca], "csInvalidSignature"),
                                     ("untrusted", ik2, [pileaf], "csCRLNotFound")):
    c = crl(indirect_ca, signer, revoked=[(0x5007, [(x509.CertificateIssuer([x509.DirectoryName(croot.subject)]),
                                                     True)])],
            extra=[(indirect_idp, True)])
    add_case("pinned-indirect-" + label, [pileaf], roots, [(ICDP, c)], PIN + ["-extended_crl"],
             pinned=True, expect=[status], never=[ICDP] if label == "untrusted" else ())
# An entry of the indirect list before any certificate-issuer entry is of the CRL issuer's
# own certificates: the leaf of the same serial is not revoked by it.
c = crl(indirect_ca, ik2, revoked=[(0x5007, [])], extra=[(indirect_idp, True)])
add_case("pinned-indirect-issuers-own-entry", [pileaf], [pileaf, indirect_ca], [(ICDP, c)], PIN + ["-extended_crl"],
         pinned=True, differs="an indirect list is read for a pinned certificate")
# A trust anchor that is not self-signed (an intermediate taken as the anchor) whose own
# point is served a list of its issuer's name signed by a fresh key that revokes it:
# without its issuer trusted the point has no list; with it, the list is refused on its
# signature. openssl checks an anchor's list under the anchor itself, so it refuses the
# issuer's own list too.
ACDP = "http://crl.test/anchor.crl"
LCDP = "http://crl.test/anchor-leaf.crl"
ainter = cert(name("Anchor Inter"), croot.subject, ik, rk, ca=True, cdp=ACDP, serial=0x5008)
aleaf = cert(name("Anchor Leaf"), ainter.subject, lk, ik, cdp=LCDP)
inter_clean = crl(ainter, ik)
ALL = ["-partial_chain", "-crl_check_all"]
forged_root_revokes = crl(croot, key("rsa-fresh"), revoked=[(0x5008, [])])
add_case("anchor-inter-forged-revokes", [aleaf, ainter], [ainter], [(LCDP, inter_clean), (ACDP, forged_root_revokes)],
         ALL, pinned=True, expect=["csCRLNotFound"], absent=["csCertificateIsRevoked"], never=[ACDP])
add_case("anchor-inter-root-trusted-forged-revokes", [aleaf, ainter], [ainter, croot],
         [(LCDP, inter_clean), (ACDP, forged_root_revokes)], ALL, pinned=True, expect=["csInvalidSignature"],
         absent=["csCertificateIsRevoked"])
add_case("anchor-inter-root-trusted-revoked", [aleaf, ainter], [ainter, croot],
         [(LCDP, inter_clean), (ACDP, crl(croot, rk, revoked=[(0x5008, [])]))], ALL, pinned=True,
         expect=["csCertificateIsRevoked"])
add_case("anchor-inter-root-trusted-clean", [aleaf, ainter], [ainter, croot],
         [(LCDP, inter_clean), (ACDP, crl(croot, rk))], ALL, pinned=True,
         differs="an anchor's list is checked under its issuer in the trust store")

# An anchor that is not self-signed is vouched for by no certificate below it: a CA of
# its issuer's name that the anchor's own key made (the chain the server sends runs
# through it) signs no list of the anchor's (openssl: "unable to get certificate CRL"
# without the root, "CRL signature failure" with it).
SLCDP = "http://crl.test/shadow-leaf.crl"
sk = key("rsa-shadow")
shadow = cert(croot.subject, ainter.subject, sk, ik, ca=True)
sleaf = cert(name("Shadow Leaf"), croot.subject, lk, sk, cdp=SLCDP)
shadow_list = crl(croot, sk)
add_case("anchor-shadow-issuer", [sleaf, shadow, ainter], [ainter], [(SLCDP, shadow_list), (ACDP, shadow_list)],
         ALL, pinned=True, expect=["csCRLNotFound"], never=[ACDP])
add_case("anchor-shadow-issuer-root-trusted", [sleaf, shadow, ainter], [ainter, croot],
         [(SLCDP, shadow_list), (ACDP, shadow_list)], ALL, pinned=True, expect=["csInvalidSignature"])
# A CA's new key signed by its old one, taken as the anchor, signs its own lists.
xk1, xk2 = key("rsa-x1"), key("rsa-x2")
XCDP, XLCDP = "http://crl.test/x.crl", "http://crl.test/x-leaf.crl"
x2 = cert(name("Rollover CA"), name("Rollover CA"), xk2, xk1, ca=True, cdp=XCDP)
xleaf = cert(name("Rollover Leaf"), x2.subject, lk, xk2, cdp=XLCDP)
add_case("anchor-self-issued-own-key", [xleaf, x2], [x2], [(XLCDP, crl(x2, xk2)), (XCDP, crl(x2, xk2))], ALL,
         pinned=True)
# A pinned leaf beside a trusted CA of its issuer's name and another key: that CA did not
# issue it and signs no list of it, so the point has no list (openssl chains the leaf to
# that CA and fails on the leaf's signature).
croot2 = cert(croot.subject, croot.subject, key("rsa-root2"), key("rsa-root2"), ca=True)
for label, c in (("own-list", crl(croot, rk)), ("its-list", crl(croot2, key("rsa-root2"))),
                 ("its-list-revoked", crl(croot2, key("rsa-root2"), revoked=[(0x5005, [])]))):
    add_case("pinned-sibling-ca-" + label, [pleaf], [pleaf, croot2], [(PCDP, c)], PIN, pinned=True,
             expect=["csCRLNotFound"], never=[PCDP])
# The same beside an anchor that is not self-signed: with both CAs of the root's name
# trusted, the one that issued the anchor signs its list, whichever comes first.
for label, c, status in (("sibling-list", crl(croot2, key("rsa-root2")), "csInvalidSignature"),
                         ("own-list", crl(croot, rk, revoked=[(0x5008, [])]), "csCertificateIsRevoked")):
    add_case("anchor-inter-sibling-roots-" + label, [aleaf, ainter], [ainter, croot2, croot],
             [(LCDP, inter_clean), (ACDP, c)], ALL, pinned=True, expect=[status])
# A delta no newer than its complete list (an old one replayed) does not take a certificate
# held again off the list; a delta another key signed is refused; a delta's own
# freshest-CRL point is never followed.
held10 = crl(croot, rk, number=10, revoked=[(0x5002, [(x509.CRLReason(x509.ReasonFlags.certificate_hold), False)])])
for n in (9, 10):
    d = crl(croot, rk, number=n, revoked=[(0x5002, [(x509.CRLReason(x509.ReasonFlags.remove_from_crl), False)])],
            extra=[(x509.DeltaCRLIndicator(n - 1), True)])
    add_case("delta-stale-%d" % n, [dleaf], [croot], [(CDP, held10), (DELTA, d)], ["-crl_check", "-use_deltas"],
             expect=["csCertificateIsRevoked"])
d = crl(croot, fk, number=11, revoked=[(0x5002, [])], extra=[(x509.DeltaCRLIndicator(10), True)])
add_case("delta-other-key", [dleaf], [croot], [(CDP, base), (DELTA, d)], ["-crl_check", "-use_deltas"],
         expect=["csInvalidSignature"], absent=["csCertificateIsRevoked"])
d = crl(croot, rk, number=11, extra=[(x509.DeltaCRLIndicator(10), True), (x509.FreshestCRL([x509.DistributionPoint(
    [x509.UniformResourceIdentifier(FORGER)], None, None, None)]), False)])
add_case("delta-own-freshest", [dleaf], [croot], [(CDP, base), (DELTA, d), (FORGER, crl(croot, fk))],
         ["-crl_check", "-use_deltas"], never=[FORGER])
# A list of some reasons only (its scope's, or the point's) leaves the others unknown.
kc = x509.IssuingDistributionPoint(None, None, False, False, frozenset([x509.ReasonFlags.key_compromise]), False,
                                   False)
add_case("crl-idp-some-reasons", [rleaf], [croot], [(CDP, crl(croot, rk, extra=[(kc, True)]))], ["-crl_check"],
         expect=["csCRLNotFound"])
c = crl(croot, rk, revoked=[(0x5001, [(x509.CRLReason(x509.ReasonFlags.key_compromise), False)])], extra=[(kc, True)])
add_case("crl-idp-some-reasons-revoked", [rleaf], [croot], [(CDP, c)], ["-crl_check"],
         expect=["csCertificateIsRevoked"])
RDP = "http://crl.test/reasons.crl"
b = (x509.CertificateBuilder().subject_name(name("Reasons Leaf")).issuer_name(croot.subject)
     .public_key(lk.public_key()).serial_number(0x5011).not_valid_before(T - 30 * DAY)
     .not_valid_after(T + 30 * DAY)
     .add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
         [x509.UniformResourceIdentifier(RDP)], None, frozenset([x509.ReasonFlags.key_compromise]), None)]),
         critical=False))
add_case("crl-point-some-reasons", [b.sign(rk, hashes.SHA256())], [croot], [(RDP, crl(croot, rk))], ["-crl_check"],
         expect=["csCRLNotFound"])
ou = x509.IssuingDistributionPoint(None, None, True, False, None, False, False)
add_case("anchor-inter-only-user-list", [aleaf, ainter], [ainter, croot],
         [(LCDP, inter_clean), (ACDP, crl(croot, rk, extra=[(ou, True)]))], ALL, pinned=True,
         expect=["csCRLIsNotValid"])
# A list whose outer algorithm is not its signed part's is refused whichever hash signed
# it, and nothing of it is read (openssl takes the outer one's and obeys its entries).
def outer_algorithm(crl_obj, signer, hash_algorithm, outer):
    from asn1crypto import crl as acrl
    cl = acrl.CertificateList.load(crl_obj.public_bytes(serialization.Encoding.DER))
    tbs = cl["tbs_cert_list"]
    out = acrl.CertificateList({"tbs_cert_list": tbs,
                                "signature_algorithm": {"algorithm": outer, "parameters": None},
                                "signature": signer.sign(tbs.dump(), padding.PKCS1v15(), hash_algorithm)})
    return x509.load_der_x509_crl(out.dump(force=True))


for label, h in (("outer-hash", hashes.SHA384()), ("inner-hash", hashes.SHA256())):
    c = outer_algorithm(crl(croot, rk, revoked=[(0x5001, [])]), rk, h, "sha384_rsa")
    add_case("crl-algorithm-mismatch-" + label, [rleaf], [croot], [(CDP, c)], ["-crl_check"],
             expect=["csInvalidSignature"], absent=["csCertificateIsRevoked"])
# A trusted signer whose certificate ran out signs no list: the pinned leaf's CA (openssl
# chains the leaf to it: "certificate has expired") and an indirect list's CRL issuer.
old_root = cert(croot.subject, croot.subject, rk, rk, ca=True, nb=T - 60 * DAY, na=T - DAY)
add_case("pinned-expired-ca", [pleaf], [pleaf, old_root], [(PCDP, crl(croot, rk))], PIN, pinned=True,
         expect=["csExpired"])
old_indirect = cert(indirect_ca.subject, indirect_ca.subject, ik2, ik2, ca=True, nb=T - 60 * DAY, na=T - DAY)
c = crl(indirect_ca, ik2, extra=[(indirect_idp, True)])
add_case("pinned-indirect-expired-issuer", [pileaf], [pileaf, old_indirect], [(ICDP, c)], PIN + ["-extended_crl"],
         pinned=True, expect=["csExpired"])
# A delta in place of the complete list (openssl takes it), and a list of another
# partition at the point, are not the point's list.
add_case("crl-delta-as-complete", [rleaf], [croot],
         [(CDP, crl(croot, rk, number=11, extra=[(x509.DeltaCRLIndicator(10), True)]))], ["-crl_check"],
         allow=["csCRLIsNotValid"], expect=["csCRLIsNotValid"])
op = x509.IssuingDistributionPoint([x509.UniformResourceIdentifier("http://crl.test/other.crl")], None, False, False,
                                   None, False, False)
add_case("crl-idp-other-point", [rleaf], [croot], [(CDP, crl(croot, rk, extra=[(op, True)]))], ["-crl_check"],
         expect=["csCRLIsNotValid"])
add_case("crl-not-yet-valid", [rleaf], [croot], [(CDP, crl(croot, rk, this=T + DAY, nxt=T + 7 * DAY))], ["-crl_check"],
         differs="a list's this-update time is not held to the clock (its next update is)")
c = crl(croot, rk, extra=[(x509.IssuingDistributionPoint(None, None, False, False, None, False, True), True)])
write("crl-attribute-only.pem", c.public_bytes(serialization.Encoding.PEM))
# A delta without a next update.
def without_next_update(crl_obj, signer):
    from asn1crypto import crl as acrl, pem as apem
    cl = acrl.CertificateList.load(crl_obj.public_bytes(serialization.Encoding.DER))
    tbs = cl["tbs_cert_list"]
    del tbs["next_update"]
    tbs_der = tbs.dump(force=True)
    out = acrl.CertificateList({"tbs_cert_list": tbs, "signature_algorithm": cl["signature_algorithm"],
                                "signature": signer.sign(tbs_der, padding.PKCS1v15(), hashes.SHA256())})
    return apem.armor("X509 CRL", out.dump(force=True))


write("delta-no-next.pem", without_next_update(crl(croot, rk, number=11, extra=[(x509.DeltaCRLIndicator(10), True)]), rk))
write("base-10.pem", crl(croot, rk, number=10).public_bytes(serialization.Encoding.PEM))
# An EC leaf signed with ECDSA-SHA1, a critical authority key identifier, critical EKU and SAN.
ek = key("p256")
eroot = cert(name("EC Root"), name("EC Root"), ek, ek, ca=True)
write("ec-sha1.pem", pem(cert(name("EC Leaf"), eroot.subject, ek, ek, how="sha1")))
write("ec-root.pem", pem(eroot))
aki = x509.AuthorityKeyIdentifier.from_issuer_public_key(ek.public_key())
eku = x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH])
write("critical-aki.pem", pem(cert(name("EC Leaf"), eroot.subject, ek, ek, extra=[(aki, True)])))
write("critical-eku-san.pem", pem(cert(name("EC Leaf"), eroot.subject, ek, ek,
                                       extra=[(eku, True), (x509.SubjectAlternativeName([x509.DNSName("a.test")]), True)])))

# ---- revocation lists beside openssl crl -text
for f in ("crl-revoked-key_compromise.crl0.pem", "delta-remove.crl1.pem", "crl-certificate-issuer-own.crl0.pem"):
    p = subprocess.run(["openssl", "crl", "-noout", "-text", "-in", os.path.join(OUT, f)], capture_output=True,
                       text=True, timeout=60, check=True)
    manifest.append("crltext " + f)
    for line in p.stdout.splitlines():
        manifest.append("t " + line.strip())

# ---- single items for the unit cases
def v1(tbs):
    tbs["version"] = "v1"
    del tbs["extensions"]


plain = cert(name("V1 Leaf"), root.subject, lk, rk)
write("v1.pem", pem(x509.load_der_x509_certificate(resign(plain, rk, v1))))
write("serial-a1.pem", pem(cert(name("Serial"), root.subject, lk, rk, serial=0xA1)))
for size in (1000, 960):
    for pad in range(1, 900):
        blob = x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.55555.2"), b"\x04" + bytes([0x82]) +
                                          pad.to_bytes(2, "big") + b"a" * pad)
        c = cert(name("Sized"), root.subject, lk, rk, extra=[(blob, False)])
        if len(c.public_bytes(serialization.Encoding.DER)) == size:
            write("size%d.pem" % size, pem(c))
            break
write("ca.pem", pem(croot) + pem(root) + pem(nci) + b"\n")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa-pss", "-pkeyopt", "rsa_keygen_bits:2048", "-nodes",
                "-keyout", os.path.join(OUT, "pss-key.pem"), "-subj", "/CN=PSS Key", "-days", "30",
                "-out", os.path.join(OUT, "pss-key-cert.pem")], check=True, capture_output=True, timeout=120)
n = lk.private_numbers()
write("rsa-leaf-key.txt", ("%x\n%x\n%x\n%x\n%x\n" % (n.public_numbers.n, n.public_numbers.e, n.d, n.p, n.q)).encode())
write("rsa-leaf.pem", pem(cert(name("Keyed Leaf"), root.subject, lk, rk)))

# ---- fields beside openssl x509
for i, kind in enumerate(("rsa", "p256", "ed25519", "dsa")):
    fname = "good-%s.0.pem" % kind
    p = subprocess.run(["openssl", "x509", "-noout", "-subject", "-issuer", "-serial", "-dates", "-fingerprint",
                        "-sha1", "-nameopt", "RFC2253", "-in", os.path.join(OUT, fname)],
                       capture_output=True, text=True, timeout=60, check=True)
    manifest.append("fields " + fname)
    for line in p.stdout.splitlines():
        manifest.append("f " + line)

# An RSA key of a 0-bit modulus is under every floor: broken, whatever its
# certificate's signature; one whose modulus INTEGER has no content octets does not
# read, and its certificate is unusable. openssl refuses both at -auth_level 1 ("EE
# certificate key too weak").
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import raw_certificates as raw  # noqa: E402

bound_root_key, bound_inter_key = key("rsa-bound-root"), key("rsa-bound-inter")
bound_root = cert(name("Key Bound Root"), name("Key Bound Root"), bound_root_key, bound_root_key, ca=True)
bound_inter = cert(name("Key Bound Intermediate"), bound_root.subject, bound_inter_key, bound_root_key, ca=True)
bound_leaf = cert(name("zero.example.test"), bound_inter.subject, key("rsa-bound-leaf"), bound_inter_key,
                  ca=False).public_bytes(serialization.Encoding.DER)
for label, modulus_der, status in [("rsa_zero_modulus_leaf", None, "csForbiddenSignature"),
                                   ("rsa_empty_modulus_leaf", raw.tlv(0x02, b""), "csUnusableCertificate")]:
    zero_leaf = raw.with_key(bound_leaf, raw.rsa_key_info(0, 65537, modulus_der), bound_inter_key)
    add_case(label, [zero_leaf, bound_inter], [bound_root], flags=["-auth_level", "1"], expect=[status])

with open(os.path.join(OUT, "manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
