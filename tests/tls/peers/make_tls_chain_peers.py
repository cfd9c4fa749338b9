#!/usr/bin/env python3
"""Makes the chains a TLS peer may send, with python3-cryptography and openssl genrsa,
asks `openssl verify -x509_strict` (with -verify_hostname or -verify_ip) for its
verdict on each, and writes manifest.txt for the TLS library's chain tests:

    case <name> <openssl 0|1> <our error code name, "-" for accepted>
    chain <file>...     the certificates as the peer sends them, leaf first
    trust <file>        a certificate of the trusted storage
    ca <file>           the options' CA certificate
    host <name>         the expected host name
    option <name>       an option set for the case (one that relaxes a check)
    openssl <text>      what openssl said

system_roots.pem holds the roots that stand for the system's bundle; the tests point
SSL_CERT_FILE at it. Nothing openssl refuses may be accepted by us, except in rows
that name an option relaxing the check.

Usage: make_tls_chain_peers.py OUTDIR
"""

import datetime
import ipaddress
import os
import random
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
DAY = datetime.timedelta(days=1)
rng = random.Random(77)


def rsa_key(bits=2048):
    if bits >= 2048:
        return rsa.generate_private_key(65537, bits)
    # python3-cryptography refuses keys under 1024 bits in newer releases.
    pem = subprocess.run(["openssl", "genrsa", str(bits)], check=True, capture_output=True).stdout
    return serialization.load_pem_private_key(pem, None)


def name(cn):
    """None: a subject without a common name."""
    attributes = [x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Tessaly Test")]
    if cn is not None:
        attributes.append(x509.NameAttribute(NameOID.COMMON_NAME, cn))
    return x509.Name(attributes)


class Cert:
    def __init__(self, cert, key):
        self.cert, self.key = cert, key


def build(subject, key, issuer=None, ca=False, san=None, eku=None, eku_critical=False, ku=None,
          not_before=None, not_after=None, path_length=None):
    """`issuer` None makes a self-signed certificate; an empty `san` none."""
    issuer_name = subject if issuer is None else issuer.cert.subject
    issuer_key = key if issuer is None else issuer.key
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name)
         .public_key(key.public_key()).serial_number(rng.getrandbits(63))
         .not_valid_before(not_before or NOW - DAY).not_valid_after(not_after or NOW + 30 * DAY))
    b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                        critical=False)
    if ca:
        b = b.add_extension(x509.BasicConstraints(ca=True, path_length=path_length), critical=True)
        b = b.add_extension(x509.KeyUsage(True, False, False, False, False, True, True, False, False), critical=True)
    else:
        b = b.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        digital, encipher = ku if ku is not None else (True, True)
        b = b.add_extension(x509.KeyUsage(digital, False, encipher, False, False, False, False, False, False),
                            critical=True)
        b = b.add_extension(x509.ExtendedKeyUsage(eku or [ExtendedKeyUsageOID.SERVER_AUTH]), critical=eku_critical)
        if san:
            b = b.add_extension(x509.SubjectAlternativeName(san), critical=False)
    return Cert(b.sign(issuer_key, hashes.SHA256()), key)


def dns(*names):
    return [x509.DNSName(n) for n in names]


def ip(*addresses):
    return [x509.IPAddress(ipaddress.ip_address(a)) for a in addresses]


files = {}


def save(label, c):
    path = label + ".pem"
    with open(os.path.join(OUT, path), "wb") as f:
        f.write(c.cert.public_bytes(serialization.Encoding.PEM))
    files[label] = path
    return path


def bundle(label, certs):
    path = label + ".pem"
    with open(os.path.join(OUT, path), "wb") as f:
        for c in certs:
            f.write(c.cert.public_bytes(serialization.Encoding.PEM))
    return path


# The hierarchy: root -> i1 -> i2 -> i3, an EC root, a root only the "system" trusts, an
# older root that cross-signs root.
root_key, ec_root_key, sys_root_key, old_key = rsa_key(), ec.generate_private_key(ec.SECP256R1()), rsa_key(), rsa_key()
root = build(name("Chain Test Root"), root_key, ca=True)
old_root = build(name("Chain Test Old Root"), old_key, ca=True)
root_cross = build(name("Chain Test Root"), root_key, issuer=old_root, ca=True)
ec_root = build(name("Chain Test EC Root"), ec_root_key, ca=True)
sys_root = build(name("Chain Test System Root"), sys_root_key, ca=True)
i1 = build(name("Chain Test Intermediate 1"), rsa_key(), issuer=root, ca=True)
i2 = build(name("Chain Test Intermediate 2"), ec.generate_private_key(ec.SECP256R1()), issuer=i1, ca=True)
i3 = build(name("Chain Test Intermediate 3"), ec.generate_private_key(ec.SECP256R1()), issuer=i2, ca=True)
i1_expired = build(name("Chain Test Intermediate Expired"), rsa_key(), issuer=root, ca=True,
                   not_before=NOW - 60 * DAY, not_after=NOW - 2 * DAY)
ec_i = build(name("Chain Test EC Intermediate"), ec.generate_private_key(ec.SECP256R1()), issuer=ec_root, ca=True)
sys_i = build(name("Chain Test System Intermediate"), rsa_key(), issuer=sys_root, ca=True)

HOST = "db.example.test"
leaf_key = rsa_key()
p256_key = ec.generate_private_key(ec.SECP256R1())


def leaf(issuer, key=None, cn=HOST, san=None, **kw):
    return build(name(cn), key or leaf_key, issuer=issuer, san=dns(HOST) if san is None else san, **kw)


for label, c in [("root", root), ("old_root", old_root), ("root_cross", root_cross), ("ec_root", ec_root),
                 ("sys_root", sys_root), ("i1", i1), ("i2", i2), ("i3", i3), ("i1_expired", i1_expired),
                 ("ec_i", ec_i), ("sys_i", sys_i)]:
    save(label, c)
bundle("system_roots", [sys_root])

manifest = []


def openssl(chain, trusted, host=None):
    leaf_path = os.path.join(OUT, chain[0])
    untrusted = os.path.join(OUT, "untrusted_%d.pem" % len(manifest))
    with open(untrusted, "wb") as f:
        for p in chain[1:]:
            with open(os.path.join(OUT, p), "rb") as g:
                f.write(g.read())
    cafile = os.path.join(OUT, "cafile_%d.pem" % len(manifest))
    with open(cafile, "wb") as f:
        for p in trusted:
            with open(os.path.join(OUT, p), "rb") as g:
                f.write(g.read())
    cmd = ["openssl", "verify", "-x509_strict", "-CAfile", cafile]
    if len(chain) > 1:
        cmd += ["-untrusted", untrusted]
    if host:
        try:
            ipaddress.ip_address(host)
            cmd += ["-verify_ip", host]
        except ValueError:
            cmd += ["-verify_hostname", host]
    r = subprocess.run(cmd + [leaf_path], capture_output=True, text=True)
    text = (r.stdout + r.stderr).replace("\n", " | ").strip()
    return (1 if r.returncode == 0 and ": OK" in r.stdout else 0), text


def case(label, chain_certs, expect, trust=(), ca=None, system=False, host=HOST, options=()):
    chain = []
    for i, c in enumerate(chain_certs):
        chain.append(c if isinstance(c, str) else save("%s_%d" % (label, i), c))
    trust_files = [t if isinstance(t, str) else save("%s_trust_%d" % (label, i), t) for i, t in enumerate(trust)]
    ca_file = None if ca is None else (ca if isinstance(ca, str) else save(label + "_ca", ca))
    anchors = ([ca_file] if ca_file else []) + ([] if ca_file else trust_files) + \
        (["system_roots.pem"] if system else [])
    ok, text = openssl(chain, anchors, host)
    lines = ["case %s %d %s" % (label, ok, expect), "chain " + " ".join(chain)]
    lines += ["trust " + t for t in trust_files]
    if ca_file:
        lines.append("ca " + ca_file)
    if system:
        lines.append("system")
    if host:
        lines.append("host " + host)
    lines += ["option " + o for o in options]
    lines.append("openssl " + text)
    manifest.append("\n".join(lines))


R = files["root"]
rsa_leaf = leaf(i1)
case("rsa_leaf_one_intermediate", [rsa_leaf, i1], "-", trust=[R])
case("rsa_leaf_upper_case_host", [rsa_leaf, i1], "-", trust=[R], host=HOST.upper())
case("p256_leaf_three_intermediates_shuffled", [leaf(i3, key=p256_key), i1, i3, i2], "-", trust=[R])
case("p256_leaf_ec_root", [leaf(ec_i, key=p256_key), ec_i], "-", trust=[files["ec_root"]])
case("root_sent_by_peer", [rsa_leaf, R, i1], "-", trust=[R])
case("root_only_in_message", [rsa_leaf, i1, R], "seCertNotTrusted", trust=[files["ec_root"]])
case("no_trust_source", [rsa_leaf, i1], "seCertNotTrusted")
case("cross_signed_root", [rsa_leaf, i1, files["root_cross"]], "-", trust=[R])
case("cross_signed_root_untrusted", [rsa_leaf, i1, files["root_cross"]], "seCertNotTrusted",
     trust=[files["ec_root"]])
case("ca_certificate", [rsa_leaf, i1], "-", ca=R)
case("ca_certificate_other", [rsa_leaf, i1], "seCertSignatureNotValid", ca=files["old_root"])
case("trusted_intermediate_completed_from_system", [leaf(sys_i), files["sys_i"]], "-",
     trust=[files["sys_i"]], system=True)
case("system_root", [leaf(sys_i), files["sys_i"]], "-", system=True)
expired = leaf(i1, not_before=NOW - 60 * DAY, not_after=NOW - 2 * DAY)
case("expired_leaf", [expired, i1], "seCertNotValidityPeriod", trust=[R])
case("expired_leaf_ignored", [expired, i1], "-", trust=[R], options=["IgnoreServerCertificateValidity"])
case("expired_intermediate", [leaf(i1_expired), files["i1_expired"]], "seCertNotValidityPeriod", trust=[R])
case("expired_and_untrusted", [expired, i1], "seCertNotTrusted", options=["IgnoreServerCertificateValidity"])
case("wrong_name", [rsa_leaf, i1], "seInvalidSubjectName", trust=[R], host="other.example.test")
for label, san, host, expect in [
        ("wildcard_one_label", "*.b.c", "a.b.c", "-"),
        ("wildcard_case", "*.b.c", "A.B.C", "-"),
        ("wildcard_not_bare_domain", "*.b.c", "b.c", "seInvalidSubjectName"),
        ("wildcard_not_two_labels", "*.b.c", "x.a.b.c", "seInvalidSubjectName"),
        ("wildcard_not_in_middle", "a.*.c", "a.b.c", "seInvalidSubjectName"),
        ("wildcard_not_two_label_name", "*.c", "b.c", "seInvalidSubjectName"),
        ("wildcard_not_partial", "f*.b.c", "foo.b.c", "seInvalidSubjectName"),
        ("question_mark_is_plain", "?.b.c", "a.b.c", "seInvalidSubjectName"),
        ("bracket_is_plain", "[a-z].b.c", "a.b.c", "seInvalidSubjectName")]:
    case(label, [leaf(i1, cn="no-match.invalid", san=dns(san)), i1], expect, trust=[R], host=host)
ip_leaf = leaf(i1, san=ip("127.0.0.1", "::1"))
case("ip_only_san_address", [ip_leaf, i1], "-", trust=[R], host="127.0.0.1")
case("ip_only_san_ipv6", [ip_leaf, i1], "-", trust=[R], host="::1")
case("ip_only_san_other_address", [ip_leaf, i1], "seInvalidSubjectName", trust=[R], host="127.0.0.2")
case("ip_only_san_name_by_common_name", [ip_leaf, i1], "-", trust=[R], host=HOST)
case("address_not_by_common_name", [leaf(i1, cn="127.0.0.1", san=[]), i1], "seInvalidSubjectName",
     trust=[R], host="127.0.0.1")
case("address_not_by_dns_name", [leaf(i1, san=dns("127.0.0.1")), i1], "seInvalidSubjectName",
     trust=[R], host="127.0.0.1")
case("no_san_common_name", [leaf(i1, san=[]), i1], "-", trust=[R])
case("no_name_at_all", [leaf(i1, cn=None, san=[]), i1], "seInvalidSubjectName", trust=[R])
case("only_address_names_for_a_host_name", [leaf(i1, cn=None, san=ip("127.0.0.1")), i1], "seInvalidSubjectName",
     trust=[R])
case("dns_names_win_over_common_name", [leaf(i1, san=dns("other.example.test")), i1], "seInvalidSubjectName",
     trust=[R])
case("no_host_no_name_check", [leaf(i1, san=dns("other.example.test")), i1], "-", trust=[R], host=None)
case("critical_eku_without_server_auth",
     [leaf(i1, eku=[ExtendedKeyUsageOID.CLIENT_AUTH], eku_critical=True), i1], "seCertKeyUsageNotValid",
     trust=[R])
case("noncritical_eku_without_server_auth", [leaf(i1, eku=[ExtendedKeyUsageOID.CLIENT_AUTH]), i1], "-",
     trust=[R])
ke_only = leaf(i1, ku=(False, True))
case("key_usage_without_digital_signature", [ke_only, i1], "seCertKeyUsageNotValid", trust=[R])
case("key_usage_ignored", [ke_only, i1], "-", trust=[R], options=["IgnoreServerCertificateConstraints"])
case("rsa_1023_leaf", [leaf(i1, key=rsa_key(1023)), i1], "seErrorPublicKeyLength", trust=[R])
case("rsa_1023_leaf_trusted_anyway", [leaf(i1, key=rsa_key(1023)), i1], "seErrorPublicKeyLength", trust=[R],
     options=["TrustServerCertificate"])
case("rsa_1024_leaf", [leaf(i1, key=rsa_key(1024)), i1], "-", trust=[R])
case("dsa_leaf", [leaf(i1, key=dsa.generate_private_key(2048)), i1], "seInvalidPublicKeyAlgorithm",
     trust=[R], options=["TrustServerCertificate"])
self_signed = build(name(HOST), leaf_key, san=dns(HOST))
case("self_signed", [self_signed], "seCertNotTrusted", trust=[R])
case("self_signed_validity_ignored", [self_signed], "seCertNotTrusted", trust=[R],
     options=["IgnoreServerCertificateValidity"])
case("self_signed_trusted_by_option", [self_signed], "-", options=["TrustSelfSignedCertificate"])
case("self_signed_by_option_any_name", [self_signed], "-", host="elsewhere.example.test",
     options=["TrustSelfSignedCertificate"])
expired_self = build(name(HOST), leaf_key, san=dns(HOST), not_before=NOW - 60 * DAY, not_after=NOW - 2 * DAY)
case("self_signed_expired_by_option", [expired_self], "-", options=["TrustSelfSignedCertificate"])
pinned = save("pinned", self_signed)
case("self_signed_pinned", [pinned], "-", trust=[pinned])
case("self_signed_pinned_wrong_name", [pinned], "seInvalidSubjectName", trust=[pinned],
     host="elsewhere.example.test")
case("trust_server_certificate", [leaf(i1, san=dns("other.example.test")), i1], "-",
     options=["TrustServerCertificate"])

with open(os.path.join(OUT, "manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
print("%d cases" % len(manifest))
