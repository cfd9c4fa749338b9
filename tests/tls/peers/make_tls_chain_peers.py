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
import math
import os
import random
import subprocess
import sys

from asn1crypto import x509 as ax509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed448, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, ExtensionOID, NameOID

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


def name(cn, o="Tessaly Test", printable=False):
    """None: a subject without a common name. `printable` writes O as a PrintableString."""
    kind = {"_type": x509.name._ASN1Type.PrintableString} if printable else {}
    attributes = [x509.NameAttribute(NameOID.ORGANIZATION_NAME, o, **kind)]
    if cn is not None:
        attributes.append(x509.NameAttribute(NameOID.COMMON_NAME, cn))
    return x509.Name(attributes)


class Cert:
    def __init__(self, cert, key):
        self.cert, self.key = cert, key


def build(subject, key, issuer=None, ca=False, san=None, eku=None, eku_critical=False, ku=None,
          not_before=None, not_after=None, path_length=None, extra=(), how=None, raw_path_length=None,
          ski_critical=False, aki_critical=False):
    """`issuer` None makes a self-signed certificate; an empty `san` none. `how` is the
    signature's hash (SHA-256 by default); `raw_path_length` the content octets (hex)
    of a pathLenConstraint INTEGER written as they are."""
    issuer_name = subject if issuer is None else issuer.cert.subject
    issuer_key = key if issuer is None else issuer.key
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name)
         .public_key(key.public_key()).serial_number(rng.getrandbits(63))
         .not_valid_before(not_before or NOW - DAY).not_valid_after(not_after or NOW + 30 * DAY))
    b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=ski_critical)
    b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                        critical=aki_critical)
    if ca and raw_path_length is not None:
        octets = bytes.fromhex(raw_path_length)
        value = bytes([0x01, 0x01, 0xFF, 0x02, len(octets)]) + octets
        b = b.add_extension(x509.UnrecognizedExtension(ExtensionOID.BASIC_CONSTRAINTS,
                                                       bytes([0x30, len(value)]) + value), critical=True)
        b = b.add_extension(x509.KeyUsage(True, False, False, False, False, True, True, False, False), critical=True)
    elif ca:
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
    algorithm = {"sha1": hashes.SHA1(), "md5": hashes.MD5()}.get(how, hashes.SHA256())
    return Cert(b.sign(issuer_key, algorithm), key)


def with_duplicate_extension(c, issuer, index):
    """The certificate with its extension `index` written twice, signed again."""
    ac = ax509.Certificate.load(c.cert.public_bytes(serialization.Encoding.DER))
    tbs = ac["tbs_certificate"]
    extensions = tbs["extensions"]
    extensions.append(extensions[index])
    tbs["extensions"] = extensions
    tbs_der = tbs.dump(force=True)
    signature = issuer.key.sign(tbs_der, padding.PKCS1v15(), hashes.SHA256())
    out = ax509.Certificate({"tbs_certificate": tbs, "signature_algorithm": ac["signature_algorithm"],
                             "signature_value": signature})
    return Cert(x509.load_der_x509_certificate(out.dump(force=True)), c.key)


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
# A root of the system's with an extension nobody knows, marked critical.
UNKNOWN_CRITICAL = x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.55555.7"), b"\x05\x00")
sys_odd_root = build(name("Chain Test System Odd Root"), rsa_key(), ca=True, extra=[(UNKNOWN_CRITICAL, True)])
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
                 ("sys_root", sys_root), ("sys_odd_root", sys_odd_root), ("i1", i1), ("i2", i2), ("i3", i3), ("i1_expired", i1_expired),
                 ("ec_i", ec_i), ("sys_i", sys_i)]:
    save(label, c)
bundle("system_roots", [sys_root, sys_odd_root])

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
# A pinned certificate is the caller's anchor: held to the critical-extension rule.
odd_pinned = build(name(HOST), leaf_key, san=dns(HOST), extra=[(UNKNOWN_CRITICAL, True)])
case("self_signed_pinned_unknown_critical", [odd_pinned], "seUnknownCriticalExtension", trust=[odd_pinned])
case("self_signed_pinned_wrong_name", [pinned], "seInvalidSubjectName", trust=[pinned],
     host="elsewhere.example.test")
case("trust_server_certificate", [leaf(i1, san=dns("other.example.test")), i1], "-",
     options=["TrustServerCertificate"])

# Name constraints: a CA that permits only DNS example.com, one that excludes
# bar.example.com. The host name a leaf is taken for passes the constraints too. A
# leaf whose names break them is reported as such (seCertNameConstraintViolated, which
# no option relaxes), over the host mismatch it may also be.
NC = "seCertNameConstraintViolated"


def nc_ca(label, permitted=None, excluded=None):
    constraints = x509.NameConstraints(permitted_subtrees=permitted, excluded_subtrees=excluded)
    c = build(name(label), rsa_key(), issuer=root, ca=True, extra=[(constraints, True)])
    save(label.replace(" ", "_"), c)
    return c


nc_permit = nc_ca("NC Permit", permitted=dns("example.com"))
nc_exclude = nc_ca("NC Exclude", excluded=dns("bar.example.com"))
for label, ca, cn, san, host, expect in [
        ("nc_cn_outside_permitted", nc_permit, "evil.com", [], "evil.com", NC),
        ("nc_cn_inside_permitted", nc_permit, "db.example.com", [], "db.example.com", "-"),
        ("nc_cn_beside_dns_name", nc_permit, "evil.com", dns("db.example.com"), "db.example.com", "-"),
        ("nc_wildcard_over_excluded", nc_exclude, "x", dns("*.example.com"), "bar.example.com", NC),
        ("nc_wildcard_over_excluded_other_host", nc_exclude, "x", dns("*.example.com"), "foo.example.com", NC),
        ("nc_trailing_dot_excluded", nc_exclude, "x", dns("bar.example.com."), "bar.example.com", NC),
        ("nc_empty_label_excluded", nc_exclude, "x", dns("bar..example.com"), "bar.example.com", NC),
        ("nc_upper_case_excluded", nc_exclude, "x", dns("BAR.Example.COM"), "bar.example.com", NC),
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
                               nc_other], NC, trust=[R], host="db.example.com")

# The hash of a certificate's signature decides its strength, whatever its own key:
# a P-256 leaf signed with SHA-1 or MD5 (by an RSA or an EC CA), and an RSA leaf under
# a P-256 intermediate that the root signed with MD5. openssl verify at -auth_level 1
# takes SHA-1 and MD5 for too weak, as we do; only SHA-1 is ours to relax.
AUTH1 = ["-auth_level", "1"]
for label, issuer, how, expect in [("p256_leaf_sha1_by_rsa", i1, "sha1", "seInsecureSignature"),
                                   ("p256_leaf_md5_by_rsa", i1, "md5", "seForbiddenSignature"),
                                   ("p256_leaf_ecdsa_sha1", ec_i, "sha1", "seInsecureSignature")]:
    anchor = files["ec_root"] if issuer is ec_i else R
    weak_leaf = leaf(issuer, key=p256_key, how=how)
    case(label, [weak_leaf, issuer], expect, trust=[anchor], flags=AUTH1)
    case(label + "_insecurity_ignored", [weak_leaf, issuer], "-" if how == "sha1" else expect, trust=[anchor],
         flags=AUTH1, options=["IgnoreServerCertificateInsecurity"])
md5_ec_i = build(name("MD5 EC Intermediate"), ec.generate_private_key(ec.SECP256R1()), issuer=root, ca=True,
                 how="md5")
case("rsa_leaf_under_md5_signed_ec_intermediate", [leaf(md5_ec_i), md5_ec_i], "seForbiddenSignature",
     trust=[R], flags=AUTH1)

# Directory names under name constraints compare prepared: case, inner and outer
# spaces and the string type do not count (RFC 5280 7.1, RFC 4518). A CA that excludes
# O=Evil Corp (a PrintableString), and one that permits only O=Good Corp.
nc_dir_exclude = nc_ca("NC Exclude Directory", excluded=[x509.DirectoryName(name(None, "Evil Corp", printable=True))])
nc_dir_permit = nc_ca("NC Permit Directory", permitted=[x509.DirectoryName(name(None, "Good Corp", printable=True))])
for label, ca, o, printable, expect in [
        ("nc_dirname_excluded_exact", nc_dir_exclude, "Evil Corp", True, "seCertNameConstraintViolated"),
        ("nc_dirname_excluded_upper_case", nc_dir_exclude, "EVIL CORP", True, "seCertNameConstraintViolated"),
        ("nc_dirname_excluded_utf8", nc_dir_exclude, "Evil Corp", False, "seCertNameConstraintViolated"),
        ("nc_dirname_excluded_spaces", nc_dir_exclude, " Evil  Corp ", True, "seCertNameConstraintViolated"),
        ("nc_dirname_beside_excluded", nc_dir_exclude, "Evil Corps", True, "-"),
        ("nc_dirname_permitted_utf8", nc_dir_permit, "Good Corp", False, "-"),
        ("nc_dirname_permitted_case_spaces", nc_dir_permit, "good  CORP", False, "-"),
        ("nc_dirname_outside_permitted", nc_dir_permit, "Bad Corp", True, "seCertNameConstraintViolated")]:
    case(label, [build(name(HOST, o, printable), leaf_key, issuer=ca, san=dns(HOST)), ca], expect, trust=[R])

# No ignore option relaxes a name-constraint failure or a certificate that carries an
# extension twice: IgnoreServerCertificateValidity is about dates. The expected host
# is held to the iPAddress subtrees as a name is held to the DNS subtrees.
VALIDITY = ["IgnoreServerCertificateValidity"]
nc_ip_exclude = nc_ca("NC Exclude IP", excluded=[x509.IPAddress(ipaddress.ip_network("10.9.0.0/16"))])
nc_mail_exclude = nc_ca("NC Exclude Mail", excluded=[x509.RFC822Name("evil.test")])
for label, ca, san, host, o in [
        ("nc_ip_excluded", nc_ip_exclude, ip("10.9.1.1"), "10.9.1.1", None),
        ("nc_second_dns_name_outside_permitted", nc_permit, dns("db.example.com", "evil.com"), "db.example.com",
         None),
        ("nc_email_excluded", nc_mail_exclude, dns(HOST) + [x509.RFC822Name("a@evil.test")], HOST, None),
        ("nc_dirname_excluded", nc_dir_exclude, dns(HOST), HOST, "EVIL CORP")]:
    subject = name(HOST, o, printable=True) if o else name(HOST)
    c = build(subject, leaf_key, issuer=ca, san=san)
    case(label + "_validity_ignored", [c, ca], "seCertNameConstraintViolated", trust=[R], host=host,
         options=VALIDITY)
duplicate_san = with_duplicate_extension(leaf(i1), i1, 5)
case("duplicate_san", [duplicate_san, i1], "seCertNotUsable", trust=[R])
case("duplicate_san_validity_ignored", [duplicate_san, i1], "seCertNotUsable", trust=[R], options=VALIDITY)

# pathLenConstraint: a negative INTEGER (FF, -1) makes the certificate invalid, where
# it was read as 255 and let two more CAs through; one of nine octets (2^64) limits
# nothing and is no error.
neg_ca = build(name("Negative Path Length CA"), rsa_key(), issuer=root, ca=True, raw_path_length="ff")
neg_ca2 = build(name("Under Negative CA 2"), ec.generate_private_key(ec.SECP256R1()), issuer=neg_ca, ca=True)
neg_ca3 = build(name("Under Negative CA 3"), ec.generate_private_key(ec.SECP256R1()), issuer=neg_ca2, ca=True)
case("negative_path_length", [leaf(neg_ca3), neg_ca3, neg_ca2, neg_ca], "seCertCANotValid", trust=[R])
case("negative_path_length_alone", [leaf(neg_ca), neg_ca], "seCertCANotValid", trust=[R])
huge_ca = build(name("Huge Path Length CA"), rsa_key(), issuer=root, ca=True, raw_path_length="010000000000000000")
case("path_length_2_to_64", [leaf(huge_ca), huge_ca], "-", trust=[R])

# Keys this side cannot use (Ed448, curves it does not know) make the certificate
# unusable: a status and a bad_certificate alert, never an exception. openssl knows
# these keys and accepts the chains.
for label, key in [("ed448_leaf", ed448.Ed448PrivateKey.generate()),
                   ("brainpool_p256_leaf", ec.generate_private_key(ec.BrainpoolP256R1()))]:
    case(label, [leaf(i1, key=key), i1], "seCertNotUsable", trust=[R])
bp_ca = build(name("Brainpool CA"), ec.generate_private_key(ec.BrainpoolP256R1()), issuer=root, ca=True)
case("brainpool_intermediate", [leaf(bp_ca), bp_ca], "seCertNotUsable", trust=[R])


def openssl_leaf(label, issuer, issuer_file, curve):
    """A leaf on a curve python3-cryptography does not know, made by openssl."""
    run = lambda args: subprocess.run(["openssl"] + args, check=True, capture_output=True, timeout=60)
    base = os.path.join(OUT, label)
    run(["ecparam", "-name", curve, "-genkey", "-noout", "-out", base + ".key"])
    with open(base + ".ca.key", "wb") as f:
        f.write(issuer.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()))
    with open(base + ".ext", "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n" % HOST)
    run(["req", "-new", "-key", base + ".key", "-subj", "/O=Tessaly Test/CN=" + HOST, "-out", base + ".csr"])
    run(["x509", "-req", "-in", base + ".csr", "-CA", os.path.join(OUT, issuer_file),
         "-CAkey", base + ".ca.key", "-set_serial", "4242", "-days", "30", "-sha256", "-extfile", base + ".ext",
         "-out", base + ".pem"])
    return label + ".pem"


case("prime239v1_leaf", [openssl_leaf("prime239v1_leaf", i1, files["i1"], "prime239v1"), files["i1"]],
     "seCertNotUsable", trust=[R])

# The walk by names that runs when no chain reaches an anchor stays within the chain
# builder's bounds (16 certificates: 14 intermediates) and never makes a chain trusted:
# 20 intermediates under a trusted root are refused, as openssl does with the same depth.
DEPTH = ["-verify_depth", "14"]
long_cas = [root]
for n in range(20):
    long_cas.append(build(name("Long Chain CA %d" % n), ec.generate_private_key(ec.SECP256R1()), issuer=long_cas[-1],
                          ca=True))
long_leaf = leaf(long_cas[-1], key=p256_key)
case("twenty_intermediates", [long_leaf] + long_cas[:0:-1], "seCertNotTrusted", trust=[R], flags=DEPTH)
case("twenty_intermediates_untrusted", [long_leaf] + long_cas[:0:-1], "seCertNotTrusted", trust=[files["ec_root"]],
     flags=DEPTH)
case("twelve_intermediates", [leaf(long_cas[12], key=p256_key)] + long_cas[12:0:-1], "-", trust=[R], flags=DEPTH)

# A floor under the key sizes that IgnoreServerCertificateInsecurity relaxes: RSA and
# DSA keys under 1024 bits and curves under 160 bits are refused whatever the options
# (openssl at -auth_level 1 draws the same line); P-192 stays above it.
rsa_512_ca = build(name("RSA 512 CA"), rsa_key(512), issuer=root, ca=True)
INSECURITY = ["IgnoreServerCertificateInsecurity"]
case("rsa_512_intermediate_insecurity_ignored", [leaf(rsa_512_ca), rsa_512_ca], "seForbiddenSignature",
     trust=[R], flags=AUTH1, options=INSECURITY)
rsa_512_root = build(name("RSA 512 Root"), rsa_key(512), ca=True)
rsa_512_root_i = build(name("Under RSA 512 Root"), rsa_key(), issuer=rsa_512_root, ca=True)
case("rsa_512_root_insecurity_ignored", [leaf(rsa_512_root_i), rsa_512_root_i], "seForbiddenSignature",
     trust=[rsa_512_root], flags=AUTH1, options=INSECURITY)
p192_ca = build(name("P-192 CA"), ec.generate_private_key(ec.SECP192R1()), issuer=root, ca=True)
case("p192_intermediate_insecurity_ignored", [leaf(p192_ca), p192_ca], "-", trust=[R], flags=AUTH1,
     options=INSECURITY)

# A trust anchor the caller gives (the trusted storage, the CA certificate) is held to
# the critical-extension rule; the system's roots are taken as they come.
for label, kw in [("unknown_critical", {"extra": [(UNKNOWN_CRITICAL, True)]}),
                  ("critical_aki", {"aki_critical": True}), ("critical_ski", {"ski_critical": True})]:
    odd_root = build(name("Odd Root " + label), rsa_key(), ca=True, **kw)
    odd_i = build(name("Under Odd Root " + label), rsa_key(), issuer=odd_root, ca=True)
    case("trusted_root_" + label, [leaf(odd_i), odd_i], "seUnknownCriticalExtension", trust=[odd_root])
    if label == "unknown_critical":
        case("ca_certificate_" + label, [leaf(odd_i), odd_i], "seUnknownCriticalExtension", ca=odd_root)
sys_odd_i = build(name("Under System Odd Root"), rsa_key(), issuer=sys_odd_root, ca=True)
case("system_root_unknown_critical", [leaf(sys_odd_i), sys_odd_i], "-", system=True,
     differs="the system's roots are taken as the system gives them")

# Two paths to the root through one CA key: the first sent runs through a CA whose
# name constraints exclude the leaf's name, the second through one without. The
# builder backs up from the first; openssl takes the first issuer and does not.
nc_key = rsa_key()
nc_path_bad = build(name("Two Path CA"), nc_key, issuer=root, ca=True,
                    extra=[(x509.NameConstraints(permitted_subtrees=None, excluded_subtrees=dns("example.test")), True)])
nc_path_good = build(name("Two Path CA"), nc_key, issuer=root, ca=True)
nc_path_leaf = leaf(nc_path_bad)
case("name_constraint_first_path_backs_up", [nc_path_leaf, nc_path_bad, nc_path_good], "-", trust=[R],
     differs="openssl takes the first issuer sent and does not back up from a name-constraint failure")
case("name_constraint_only_path", [nc_path_leaf, nc_path_bad], "seCertNameConstraintViolated", trust=[R])

# Keys past the sizes any signer uses are refused before any arithmetic runs on them,
# as a status of their certificate (never an exception, never seconds of CPU): an RSA
# modulus over 16,384 bits, a public exponent over 33 bits, even or 1, DSA with P over
# 10,000 bits or Q of another size than 160, 224 or 256 bits. The peer's attack needs
# no CA and no key: 57 certificates named like the leaf's issuer, each with a
# 16,384-bit modulus and a 16,384-bit exponent, and random bytes for every signature.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pki", "peers"))
import raw_certificates as raw  # noqa: E402


def save_der(label, der):
    path = label + ".pem"
    with open(os.path.join(OUT, path), "wb") as f:
        f.write(raw.pem(der))
    return path


def raw_chain(label, ders):
    return [save_der("%s_%d" % (label, i), d) for i, d in enumerate(ders)]


def random_below(bound):
    return rng.getrandbits(bound.bit_length() - 1) | 1


ROOT_NAME = root.cert.subject
oversized = raw.oversized_chain(leaf_key, name("Oversized Issuer CA"), name(HOST), 57, root_name=ROOT_NAME,
                                san=[HOST], root_id=raw.key_id(root_key.public_key()))
case("oversized_issuer_keys_57", raw_chain("oversized_57", oversized), "seCertNotUsable", trust=[R])


ODD_CA_ID = b"\x0d" * 20


def issued_by(ca_name, signature_algorithm=None, signature=None):
    """A leaf of leaf_key "issued" by `ca_name`: its signature is made up."""
    public = leaf_key.public_key()
    return raw.with_key(raw.template(name(HOST), ca_name, False, san=[HOST], own_id=raw.key_id(public),
                                     issuer_id=ODD_CA_ID), raw.public_key_info(public), None, signature_algorithm,
                        signature)


def odd_ca(label, key_info, leaf_der=None):
    ca_name = name("Key Bound CA " + label)
    ca = raw.with_key(raw.template(ca_name, ROOT_NAME, True, own_id=ODD_CA_ID,
                                   issuer_id=raw.key_id(root_key.public_key())), key_info, root_key)
    return [leaf_der or issued_by(ca_name), ca]


q16384 = raw.random_odd(16384)
p16384 = raw.random_odd(16384)
dsa_signature = raw.sequence(raw.integer(random_below(q16384)), raw.integer(random_below(q16384)))
for label, key_info, signature in [
        ("rsa_32768_bit_modulus_and_exponent", raw.oversized_rsa_info(32768, 32768), None),
        ("dsa_16384_bit_p_and_q", raw.dsa_key_info(p16384, q16384, random_below(p16384), random_below(p16384)),
         dsa_signature)]:
    ca_name = name("Key Bound CA " + label)
    leaf_der = issued_by(ca_name, raw.SHA256_DSA if signature else None, signature)
    case(label + "_issuer", raw_chain(label, odd_ca(label, key_info, leaf_der)), "seCertNotUsable", trust=[R])
real_n = leaf_key.public_key().public_numbers().n
for label, exponent in [("rsa_even_exponent", 65536), ("rsa_exponent_1", 1)]:
    case(label + "_issuer", raw_chain(label, odd_ca(label, raw.rsa_key_info(real_n, exponent))), "seCertNotUsable",
         trust=[R])


def key_with_exponent(bits):
    """An RSA-2048 key whose public exponent has `bits` bits (no new primes: those of
    the leaf key, which the CA key then shares its modulus with)."""
    numbers = leaf_key.private_numbers()
    p, q = numbers.p, numbers.q
    lam = (p - 1) * (q - 1)
    e = (1 << (bits - 1)) + 1
    while math.gcd(e, lam) != 1:
        e += 2
    d = pow(e, -1, lam)
    return rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p),
                                 rsa.RSAPublicNumbers(e, p * q)).private_key()


# A 33-bit exponent is the largest taken; openssl takes a 34-bit one under a 2048-bit
# modulus too, we do not.
for bits, expect in [(33, "-"), (34, "seCertNotUsable")]:
    ca_key = key_with_exponent(bits)
    ca = build(name("Exponent %d Bits CA" % bits), ca_key, issuer=root, ca=True)
    case("rsa_exponent_%d_bits_issuer" % bits, [leaf(ca), ca], expect, trust=[R])

# Fields that do not decode, in a certificate signed again so that nothing else is
# wrong with it: each is a status of that certificate and a bad_certificate alert,
# never an exception out of the check.
KU, SAN, AIA = raw.oid("2.5.29.15"), raw.oid("2.5.29.17"), raw.oid("1.3.6.1.5.5.7.1.1")
leaf_der = leaf(i1).cert.public_bytes(serialization.Encoding.DER)
i1_der = i1.cert.public_bytes(serialization.Encoding.DER)
not_before = raw.elements(raw.tbs_parts(leaf_der)[4])[0][1]
for label, chain_ders in [
        ("key_usage_critical_empty", [raw.replace_extension(leaf_der, KU, b"", True, i1.key), i1_der]),
        ("key_usage_bit_string_overrun", [raw.replace_extension(leaf_der, KU, b"\x03\x05\x00", True, i1.key), i1_der]),
        ("not_after_truncated", [raw.replace_validity(leaf_der, not_before, raw.tlv(0x17, b"3001011200"), i1.key),
                                 i1_der]),
        ("san_malformed", [raw.replace_extension(leaf_der, SAN, b"\x30\x05\x82\x03ab", False, i1.key), i1_der]),
        ("aia_malformed", [raw.replace_extension(leaf_der, AIA, b"\x30\x03\x30\x01\x06", False, i1.key), i1_der]),
        ("intermediate_extension_oid_malformed",
         [leaf_der, raw.replace_extension(i1_der, raw.tlv(0x06, b"\x2b\x80"), b"\x05\x00", False, root_key,
                                          append=True)])]:
    case("undecodable_" + label, raw_chain("undecodable_" + label, chain_ders), "seCertNotUsable", trust=[R])

# TrustSelfSignedCertificate takes a lone self-signed certificate without the chain's
# checks: an MD5 signature, a key under 2048 bits and a subject alternative name
# written twice all pass. The handshake's own floor under the server's key stays: an
# RSA key under 1024 bits is refused whatever the options.
TRUST_SELF_SIGNED = ["TrustSelfSignedCertificate"]
for label, bits, expect in [("self_signed_md5_rsa1024_duplicate_san", 1024, "-"),
                            ("self_signed_md5_rsa512_duplicate_san", 512, "seErrorPublicKeyLength")]:
    own_key = rsa_key(bits)
    own = build(name(HOST), own_key, san=dns(HOST)).cert.public_bytes(serialization.Encoding.DER)
    san_value = raw.elements(raw.elements(raw.elements(raw.tbs_parts(own)[7])[0][1])[5][1])[1][1]
    odd = raw.replace_extension(own, SAN, raw._content(san_value), False, own_key, append=True, md5=True)
    case(label + "_trusted", raw_chain(label, [odd]), expect, options=TRUST_SELF_SIGNED)

# Name constraints cost a comparison per name and subtree: a check that would need
# more than 2^20 of them (the names of each certificate under a CA times the CA's
# subtrees, summed) is refused before any is made, as openssl refuses it. Just under
# the cap the same kind of chain passes.
def nc_flood(label, subtrees, names, excluded):
    bases = dns(*("h%d.flood.test" % i for i in range(subtrees)))
    ca = nc_ca(label, permitted=None if excluded else bases, excluded=bases if excluded else None)
    leaf_names = dns(*("%s.flood.test" % ("x%d" if excluded else "a.h%d") % i for i in range(names)))
    return [build(name(None), leaf_key, issuer=ca, san=leaf_names), ca]


NC_CAP = "seCertNameConstraintsTooComplex"
case("nc_cap_past_permitted", nc_flood("NC Flood Permit", 1025, 1025, False), NC_CAP, trust=[R], host=None)
case("nc_cap_past_excluded", nc_flood("NC Flood Exclude", 1025, 1025, True), NC_CAP, trust=[R], host=None)
case("nc_cap_within", nc_flood("NC Flood Within", 1020, 1020, False), "-", trust=[R], host=None)


# The cap is the chain's, not each CA's: two CAs of 760 excluded subtrees over a leaf of
# 760 names take about 580,000 comparisons each, 1,160,000 together.
def nc_flood_two_cas(subtrees, names):
    bases = dns(*("h%d.flood.test" % i for i in range(subtrees)))
    upper = nc_ca("NC Flood Upper", excluded=bases)
    lower = build(name("NC Flood Lower"), rsa_key(), issuer=upper, ca=True,
                  extra=[(x509.NameConstraints(permitted_subtrees=None, excluded_subtrees=bases), True)])
    leaf_names = dns(*("x%d.flood.test" % i for i in range(names)))
    return [build(name(None), leaf_key, issuer=lower, san=leaf_names), lower, upper]


case("nc_cap_past_two_cas", nc_flood_two_cas(760, 760), NC_CAP, trust=[R], host=None,
     differs="openssl caps the comparisons of each CA, not of the chain")

# A peer needs no CA to send a CA with a great many subtrees over a leaf with a great
# many names: a chain that reaches no anchor binds nothing to its constraints, so such
# a chain costs what its size costs, as one of the same size without constraints does.
case("nc_untrusted_thousands", raw_chain("nc_untrusted_thousands", raw.name_constraint_flood(leaf_key, 2500, 2500,
                                                                                               HOST)),
     "seCertNotTrusted", trust=[R])
case("nc_untrusted_control", raw_chain("nc_untrusted_control", raw.name_constraint_flood(leaf_key, 2500, 2500, HOST,
                                                                                           constrained=False)),
     "seCertNotTrusted", trust=[R])

with open(os.path.join(OUT, "manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
print("%d cases" % len(manifest))
