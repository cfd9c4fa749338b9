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
    end server          the chain is a client's, checked as a server checks it
    differs <why>       openssl refuses what we accept, for the reason given
    openssl <text>      what openssl said

system_roots.pem holds the roots that stand for the system's bundle; the tests point
SSL_CERT_FILE at it. Nothing openssl refuses may be accepted by us, except in rows
that name an option relaxing the check or say why they differ.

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
          not_before=None, not_after=None, path_length=None, extra=()):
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
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH] if eku is None else eku), critical=eku_critical)
        if san:
            b = b.add_extension(x509.SubjectAlternativeName(san), critical=False)
    for extension, critical in extra:
        b = b.add_extension(extension, critical=critical)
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


def openssl(chain, trusted, host=None, flags=()):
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
    cmd = ["openssl", "verify", "-x509_strict", "-CAfile", cafile] + list(flags)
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


def case(label, chain_certs, expect, trust=(), ca=None, system=False, host=HOST, options=(), flags=(),
         end=None, differs=None):
    chain = []
    for i, c in enumerate(chain_certs):
        chain.append(c if isinstance(c, str) else save("%s_%d" % (label, i), c))
    trust_files = [t if isinstance(t, str) else save("%s_trust_%d" % (label, i), t) for i, t in enumerate(trust)]
    ca_file = None if ca is None else (ca if isinstance(ca, str) else save(label + "_ca", ca))
    anchors = ([ca_file] if ca_file else []) + ([] if ca_file else trust_files) + \
        (["system_roots.pem"] if system else [])
    ok, text = openssl(chain, anchors, host, flags)
    lines = ["case %s %d %s" % (label, ok, expect), "chain " + " ".join(chain)]
    lines += ["trust " + t for t in trust_files]
    if ca_file:
        lines.append("ca " + ca_file)
    if system:
        lines.append("system")
    if host:
        lines.append("host " + host)
    lines += ["option " + o for o in options]
    if end:
        lines.append("end " + end)
    if differs:
        lines.append("differs " + differs)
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
# Extended key usage binds whatever its criticality; anyExtendedKeyUsage allows every
# purpose (openssl's sslserver purpose does not take it, so that row asks no purpose).
# "end server" rows check a client's certificate as a server does.
SERVER = ["-purpose", "sslserver"]
CLIENT_AUTH, SERVER_AUTH = ExtendedKeyUsageOID.CLIENT_AUTH, ExtendedKeyUsageOID.SERVER_AUTH
ANY_EKU = x509.ObjectIdentifier("2.5.29.37.0")
for label, eku, critical, expect, flags in [
        ("noncritical_eku_without_server_auth", [CLIENT_AUTH], False, "seCertKeyUsageNotValid", SERVER),
        ("noncritical_eku_code_signing", [ExtendedKeyUsageOID.CODE_SIGNING], False, "seCertKeyUsageNotValid",
         SERVER),
        ("noncritical_eku_empty", [], False, "seCertKeyUsageNotValid", SERVER),
        ("noncritical_eku_both", [CLIENT_AUTH, SERVER_AUTH], False, "-", SERVER),
        ("noncritical_eku_any", [ANY_EKU], False, "-", []),
        ("critical_eku_any", [ANY_EKU], True, "-", [])]:
    case(label, [leaf(i1, eku=eku, eku_critical=critical), i1], expect, trust=[R], flags=flags)
for label, eku, expect, flags in [
        ("client_certificate_server_auth_only", [SERVER_AUTH], "seCertKeyUsageNotValid", ["-purpose", "sslclient"]),
        ("client_certificate_client_auth", [CLIENT_AUTH], "-", ["-purpose", "sslclient"]),
        ("client_certificate_any", [ANY_EKU], "-", [])]:
    case(label, [leaf(i1, eku=eku), i1], expect, trust=[R], host=None, flags=flags, end="server")
ke_only = leaf(i1, ku=(False, True))
case("key_usage_without_digital_signature", [ke_only, i1], "seCertKeyUsageNotValid", trust=[R])
case("key_usage_ignored", [ke_only, i1], "-", trust=[R], options=["IgnoreServerCertificateConstraints"])
case("rsa_1023_leaf", [leaf(i1, key=rsa_key(1023)), i1], "seErrorPublicKeyLength", trust=[R])
case("rsa_1023_leaf_trusted_anyway", [leaf(i1, key=rsa_key(1023)), i1], "seErrorPublicKeyLength", trust=[R],
     options=["TrustServerCertificate"])
# Keys under 2048 bits (RSA, DSA) or 224 bits (curves) anywhere in a chain are refused
# as insecure, as openssl's verify does at -auth_level 2, unless the caller relaxes that.
WEAK = ["-auth_level", "2"]
rsa_1024 = rsa_key(1024)
case("rsa_1024_leaf", [leaf(i1, key=rsa_1024), i1], "seInsecureSignature", trust=[R], flags=WEAK)
case("rsa_1024_leaf_relaxed", [leaf(i1, key=rsa_1024), i1], "-", trust=[R], flags=WEAK,
     options=["IgnoreServerCertificateInsecurity"])
for label, weak_key in [("rsa_1024", rsa_1024), ("dsa_1024", dsa.generate_private_key(1024)),
                        ("p192", ec.generate_private_key(ec.SECP192R1()))]:
    weak_ca = build(name("Weak CA " + label), weak_key, issuer=root, ca=True)
    case("weak_intermediate_" + label, [leaf(weak_ca), weak_ca], "seInsecureSignature", trust=[R], flags=WEAK)
weak_root = build(name("Weak Root"), rsa_1024, ca=True)
weak_root_i = build(name("Weak Root Intermediate"), rsa_key(), issuer=weak_root, ca=True)
case("weak_root_rsa_1024", [leaf(weak_root_i), weak_root_i], "seInsecureSignature", trust=[weak_root],
     flags=WEAK)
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

# Name constraints: a CA that permits only DNS example.com, one that excludes
# bar.example.com. The host name a leaf is taken for passes the constraints too.
def nc_ca(label, permitted=None, excluded=None):
    constraints = x509.NameConstraints(permitted_subtrees=permitted, excluded_subtrees=excluded)
    c = build(name(label), rsa_key(), issuer=root, ca=True, extra=[(constraints, True)])
    save(label.replace(" ", "_"), c)
    return c


nc_permit = nc_ca("NC Permit", permitted=dns("example.com"))
nc_exclude = nc_ca("NC Exclude", excluded=dns("bar.example.com"))
for label, ca, cn, san, host, expect in [
        ("nc_cn_outside_permitted", nc_permit, "evil.com", [], "evil.com", "seInvalidSubjectName"),
        ("nc_cn_inside_permitted", nc_permit, "db.example.com", [], "db.example.com", "-"),
        ("nc_cn_beside_dns_name", nc_permit, "evil.com", dns("db.example.com"), "db.example.com", "-"),
        ("nc_wildcard_over_excluded", nc_exclude, "x", dns("*.example.com"), "bar.example.com",
         "seInvalidSubjectName"),
        ("nc_wildcard_over_excluded_other_host", nc_exclude, "x", dns("*.example.com"), "foo.example.com",
         "seCertificateNotValid"),
        ("nc_trailing_dot_excluded", nc_exclude, "x", dns("bar.example.com."), "bar.example.com",
         "seInvalidSubjectName"),
        ("nc_empty_label_excluded", nc_exclude, "x", dns("bar..example.com"), "bar.example.com",
         "seInvalidSubjectName"),
        ("nc_upper_case_excluded", nc_exclude, "x", dns("BAR.Example.COM"), "bar.example.com",
         "seInvalidSubjectName"),
        ("nc_beside_excluded", nc_exclude, "x", dns("foo.example.com"), "foo.example.com", "-"),
        ("nc_host_with_trailing_dot_excluded", nc_exclude, "x", dns("foo.example.com"), "bar.example.com.",
         "seInvalidSubjectName")]:
    case(label, [leaf(ca, cn=cn, san=san), ca], expect, trust=[R], host=host)

# Chains that build only when issuers are chosen by key and signature. A CA's key
# rollover: the new key's certificate is self-issued (subject = issuer) and signed by
# the old key, whose root is trusted.
old_key = rsa_key()
new_key = rsa_key()
rollover_root = build(name("Rollover Root"), old_key, ca=True)
rollover_new_self = build(name("Rollover Root"), new_key, ca=True)
rollover_link = build(name("Rollover Root"), new_key, issuer=rollover_root, ca=True)
case("key_rollover", [leaf(rollover_new_self), rollover_link], "-", trust=[rollover_root])
# A cross-signed CA sent twice: first as signed by a root nobody trusts (sent too), then
# as signed by the trusted root. The first candidate verifies the leaf and leads
# nowhere; the builder backs up to the second.
cross_key = rsa_key()
stranger = build(name("Stranger Root"), rsa_key(), ca=True)
cross_by_stranger = build(name("Cross CA"), cross_key, issuer=stranger, ca=True)
cross_by_root = build(name("Cross CA"), cross_key, issuer=root, ca=True)
cross_leaf = leaf(cross_by_root)
case("cross_signed_first_candidate_untrusted", [cross_leaf, cross_by_stranger, stranger, cross_by_root], "-",
     trust=[R], differs="openssl takes the first issuer sent and does not back up from the untrusted root")
# Two CAs of one name with different keys: the first sent did not sign the leaf.
renamed_old = build(name("Cross CA"), rsa_key(), issuer=root, ca=True)
case("same_name_first_candidate_other_key", [cross_leaf, renamed_old, cross_by_root], "-", trust=[R])
case("same_name_no_candidate_signs", [cross_leaf, renamed_old], "seCertSignatureNotValid", trust=[R])
# A trust store of an intermediate alone anchors the chain there.
case("trusted_intermediate_alone", [rsa_leaf, i1], "-", trust=[files["i1"]], flags=["-partial_chain"])
case("trusted_intermediate_alone_not_sent", [rsa_leaf], "-", trust=[files["i1"]], flags=["-partial_chain"])
# Name constraints with an otherName subtree: checked for certificates without one.
UPN = x509.ObjectIdentifier("1.3.6.1.4.1.311.20.2.3")
nc_other = nc_ca("NC Other", permitted=dns("example.com") + [x509.OtherName(UPN, b"\x0c\x0bexample.com")])
case("nc_other_name_subtree", [leaf(nc_other, cn="db.example.com", san=dns("db.example.com")), nc_other], "-",
     trust=[R], host="db.example.com")
case("nc_other_name_in_leaf", [leaf(nc_other, cn="db.example.com",
                                    san=dns("db.example.com") + [x509.OtherName(UPN, b"\x0c\x0da@example.com")]),
                               nc_other], "seCertificateNotValid", trust=[R], host="db.example.com")

with open(os.path.join(OUT, "manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
print("%d cases" % len(manifest))
