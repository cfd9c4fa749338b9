#!/usr/bin/env python3
"""Makes certificates and revocation lists carrying every extension the extension
classes decode, and writes how the peers read them.

Certificates come from `openssl req -x509 -addext`-style configuration sections and
`openssl x509 -req -extfile`; revocation lists from python3-cryptography's builder
and from `openssl ca -gencrl`. Values no peer builds (subject directory attributes,
the old basic-constraints and authority-key-identifier forms, an SCT list) go in as
`DER:` values. Each extension's fields are then read with python3-cryptography
(python3-asn1crypto for policy mappings and directory attributes, which it does not
parse; the old forms are checked against pyasn1 and described from what was built)
and written to manifest.txt:

    file <name> <cert|crl>
    ext <scope> <index> <dotted identifier> <critical 0|1>
    f <key> <value>

scope is "c" for the certificate's or list's own extensions and "e<k>" for the
entry k of a list. The keys and value forms are those the C++ test renders from our
objects (tests/pki/test_HxCertificateExtensionPeers.cpp).

Usage: make_ext_peers.py OUTDIR
"""

import datetime
import os
import subprocess
import sys

from asn1crypto import x509 as ax509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509 import certificate_transparency as ct
from cryptography.x509.oid import ExtensionOID, NameOID
from pyasn1.codec.der import decoder as der_decoder

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
manifest = []


def path(name):
    return os.path.join(OUT, name)


def run(*args, data=None):
    return subprocess.run(list(args), input=data, check=True, capture_output=True, timeout=60, cwd=OUT).stdout


def openssl(*args):
    return run("openssl", *args)


# ---- DER pieces for the values no peer builds


def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        return bytes([tag, n]) + body
    if n < 0x100:
        return bytes([tag, 0x81, n]) + body
    return bytes([tag, 0x82, n >> 8, n & 0xFF]) + body


def der_oid(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    out = bytearray([arcs[0] * 40 + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        out += bytes(reversed(chunk))
    return tlv(0x06, bytes(out))


def int_hex(n):
    """The content octets of a DER INTEGER, upper-case hexadecimal."""
    length = n.bit_length() // 8 + 1 if n >= 0 else (n + 1).bit_length() // 8 + 1
    return n.to_bytes(length, "big", signed=True).hex().upper()


# Subject directory attributes: date of birth and a two-valued attribute.
SDA_ATTRS = [("1.3.6.1.5.5.7.9.1", [(0x18, b"19700101120000Z")]),
             ("2.5.4.3", [(0x0C, b"first"), (0x13, b"second")])]
SDA = tlv(0x30, b"".join(tlv(0x30, der_oid(o) + tlv(0x31, b"".join(tlv(t, v) for t, v in values)))
                         for o, values in SDA_ATTRS))
# The old basic constraints (2.5.29.10): subject type CA (bit 0) and path length 2.
BC_OLD = tlv(0x30, tlv(0x03, bytes([0x06, 0x80])) + tlv(0x02, b"\x02"))
# The old authority key identifier (2.5.29.1): key id, a bare directory name, serial.
AKI_OLD_NAME = tlv(0x30, tlv(0x31, tlv(0x30, der_oid("2.5.4.3") + tlv(0x0C, b"Old Issuer"))))
AKI_OLD = tlv(0x30, tlv(0x80, bytes.fromhex("0a0b0c")) + tlv(0xA1, AKI_OLD_NAME) + tlv(0x82, bytes.fromhex("00c8")))

# Two SCTs as RFC 6962 lays them out: one without extensions, one with.
SCT_TIMES = [1700000000123, 1719792000000]


def sct(log, ms, extensions, signature):
    body = bytes([0]) + bytes([log]) * 32 + ms.to_bytes(8, "big")
    body += len(extensions).to_bytes(2, "big") + extensions
    body += bytes([4, 3]) + len(signature).to_bytes(2, "big") + signature
    return len(body).to_bytes(2, "big") + body


def sct_signature(seed):
    # An ECDSA-Sig-Value shape: SEQUENCE of two INTEGERs.
    r = bytes([0x11 + seed]) * 32
    s = bytes([0x22 + seed]) * 32
    return tlv(0x30, tlv(0x02, r) + tlv(0x02, s))


SCT_LIST_BODY = sct(0xA1, SCT_TIMES[0], b"", sct_signature(0)) + sct(0xB2, SCT_TIMES[1], b"\x01\x02\x03",
                                                                    sct_signature(1))
SCT_VALUE = tlv(0x04, len(SCT_LIST_BODY).to_bytes(2, "big") + SCT_LIST_BODY)

# ---- certificates by openssl

CONFIG = """
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Extension Peer
O = Tessaly Tests

[ca_ext]
basicConstraints = critical,CA:TRUE,pathlen:3
keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,keyCertSign,cRLSign,encipherOnly,decipherOnly
extendedKeyUsage = serverAuth,clientAuth,codeSigning,1.2.3.4
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always,issuer:always
subjectAltName = @san
issuerAltName = DNS:issuer.example,email:ca@example.org
certificatePolicies = 1.2.3.4.5,@pol1
policyMappings = 1.2.3.4.5:1.2.3.4.6,1.2.3.7:1.3.6.1.4.1.99.1
crlDistributionPoints = crldp_full,crldp_rel,crldp_issuer
freshestCRL = URI:http://delta.example/d.crl
authorityInfoAccess = OCSP;URI:http://ocsp.example,caIssuers;URI:http://ca.example/ca.cer
subjectInfoAccess = caRepository;URI:http://repo.example/,1.3.6.1.5.5.7.48.5;DNS:ts.example
nameConstraints = critical,permitted;DNS:.example.com,permitted;IP:10.0.0.0/255.0.0.0,permitted;email:.example.com,permitted;dirName:nc_dir,excluded;DNS:bad.example.com,excluded;IP:2001:db8::/ffff:ffff::,excluded;email:bad@example.com
2.5.29.9 = DER:{sda}
1.3.6.1.4.1.11129.2.4.2 = DER:{sct}

[san]
DNS.1 = a.example
DNS.2 = *.b.example
email.1 = me@example.org
IP.1 = 192.0.2.1
IP.2 = 2001:db8::1
URI.1 = https://c.example/x
dirName.1 = san_dir
otherName.1 = 1.2.3.4;UTF8:other value
RID.1 = 1.2.3.4.5.6

[san_dir]
CN = Dir Name
O = Dir Org

[nc_dir]
O = Constrained Org

[pol1]
policyIdentifier = 1.3.6.1.4.1.99.2
CPS.1 = http://cps.example/cps
userNotice.1 = @notice1
userNotice.2 = @notice2

[notice1]
explicitText = "Explicit only"

[notice2]
organization = Tessaly Org
noticeNumbers = 1, 2
explicitText = UTF8:Notice text

[crldp_full]
fullname = URI:http://crl.example/a.crl,URI:ldap://crl.example/a
reasons = keyCompromise, CACompromise, superseded, AACompromise
CRLissuer = dirName:crl_issuer_dir

[crldp_rel]
relativename = crl_rel

[crl_rel]
CN = Relative Part

[crldp_issuer]
CRLissuer = DNS:crl-issuer.example

[crl_issuer_dir]
CN = CRL Issuer

[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
authorityKeyIdentifier = keyid:always,issuer:always
subjectKeyIdentifier = hash
subjectAltName = DNS:leaf.example
2.5.29.10 = DER:{bc_old}
2.5.29.1 = DER:{aki_old}

[crl_ext]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = @idp

[idp]
fullname = URI:http://crl.example/ossl.crl
onlysomereasons = keyCompromise, superseded
onlyuser = TRUE

[ca]
default_ca = test_ca

[test_ca]
database = index.txt
crlnumber = crlnumber
default_md = sha256
default_crl_days = 30
crl_extensions = crl_ext
""".format(sda=SDA.hex(), sct=SCT_VALUE.hex(), bc_old=BC_OLD.hex(), aki_old=AKI_OLD.hex())

with open(path("ext.cnf"), "w") as f:
    f.write(CONFIG)

openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
        "-out", "ca.pem", "-days", "30", "-config", "ext.cnf", "-extensions", "ca_ext")
openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der")
openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "leaf.key",
        "-out", "leaf.csr", "-config", "ext.cnf", "-subj", "/CN=leaf.example")
openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "4660", "-days", "30",
        "-extfile", "ext.cnf", "-extensions", "leaf_ext", "-out", "leaf.pem")
openssl("x509", "-in", "leaf.pem", "-outform", "DER", "-out", "leaf.der")

# openssl lists the SCTs it finds in the certificate.
text = openssl("x509", "-in", "ca.pem", "-noout", "-text").decode()
if text.count("Signed Certificate Timestamp:") != 2 or "A1:A1:A1:A1" not in text or "B2:B2:B2:B2" not in text:
    sys.exit("openssl x509 -text does not list the two SCTs")

# ---- revocation lists by openssl ca

with open(path("index.txt"), "w"):
    pass
with open(path("crlnumber"), "w") as f:
    f.write("1000\n")
for n, (serial, how) in enumerate([(4660, ["-crl_compromise", "20240101120000Z"]),
                                   (4661, ["-crl_reason", "superseded"]),
                                   (4662, ["-crl_hold", "1.2.840.10040.2.2"]),
                                   (4663, ["-crl_reason", "removeFromCRL"])]):
    if serial != 4660:
        openssl("req", "-new", "-key", "leaf.key", "-out", "r.csr", "-subj", "/CN=r%d" % n)
        openssl("x509", "-req", "-in", "r.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", str(serial),
                "-days", "30", "-out", "r%d.pem" % n)
        target = "r%d.pem" % n
    else:
        target = "leaf.pem"
    openssl("ca", "-config", "ext.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-revoke", target, *how)
openssl("ca", "-config", "ext.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-gencrl", "-out", "ossl.crl")
openssl("crl", "-in", "ossl.crl", "-outform", "DER", "-out", "ossl.der")

# ---- revocation lists by python3-cryptography

with open(path("ca.key"), "rb") as f:
    ca_key = serialization.load_pem_private_key(f.read(), None)
with open(path("ca.der"), "rb") as f:
    ca_cert = x509.load_der_x509_certificate(f.read())
NOW = datetime.datetime(2024, 3, 5, 13, 5, 9)
R = x509.ReasonFlags


def crl_file(name, extensions, entries):
    b = x509.CertificateRevocationListBuilder().issuer_name(ca_cert.subject).last_update(NOW).next_update(
        NOW + datetime.timedelta(days=7))
    for ext, critical in extensions:
        b = b.add_extension(ext, critical)
    for serial, entry_exts in entries:
        rb = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(NOW)
        for ext in entry_exts:
            rb = rb.add_extension(ext, False)
        b = b.add_revoked_certificate(rb.build())
    crl = b.sign(ca_key, hashes.SHA256())
    with open(path(name), "wb") as f:
        f.write(crl.public_bytes(serialization.Encoding.DER))


def uri(u):
    return x509.UniformResourceIdentifier(u)


reasons = [R.unspecified, R.key_compromise, R.ca_compromise, R.affiliation_changed, R.superseded,
           R.cessation_of_operation, R.certificate_hold, R.remove_from_crl, R.privilege_withdrawn,
           R.aa_compromise]
entries = [(100 + i, [x509.CRLReason(r)]) for i, r in enumerate(reasons)]
entries[1][1].append(x509.InvalidityDate(datetime.datetime(2023, 12, 31, 23, 59, 58)))
entries[2][1].append(x509.InvalidityDate(datetime.datetime(2023, 6, 1)))
entries[3][1].append(x509.CertificateIssuer([x509.DirectoryName(x509.Name([x509.NameAttribute(
    NameOID.COMMON_NAME, "Other CA")])), x509.DNSName("other.example")]))
crl_file("py1.crl", [(x509.CRLNumber(300), False),
                     (x509.IssuingDistributionPoint(full_name=[uri("http://crl.example/py1.crl")],
                                                    relative_name=None, only_contains_user_certs=True,
                                                    only_contains_ca_certs=False,
                                                    only_some_reasons=frozenset([R.key_compromise, R.ca_compromise,
                                                                                 R.aa_compromise]),
                                                    indirect_crl=False, only_contains_attribute_certs=False), True),
                     (x509.FreshestCRL([x509.DistributionPoint([uri("http://delta.example/py.crl")], None,
                                                               None, None)]), False),
                     (x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), False)], entries)
crl_file("py2.crl", [(x509.CRLNumber(301), False), (x509.DeltaCRLIndicator(299), True),
                     (x509.IssuingDistributionPoint(full_name=None, relative_name=x509.RelativeDistinguishedName(
                         [x509.NameAttribute(NameOID.COMMON_NAME, "Partition 7")]), only_contains_user_certs=False,
                         only_contains_ca_certs=True, only_some_reasons=None, indirect_crl=False,
                         only_contains_attribute_certs=False), True)], [(7, [])])
crl_file("py3.crl", [(x509.CRLNumber(0), False),
                     (x509.IssuingDistributionPoint(full_name=None, relative_name=None,
                                                    only_contains_user_certs=False, only_contains_ca_certs=False,
                                                    only_some_reasons=None, indirect_crl=False,
                                                    only_contains_attribute_certs=True), True)], [])
crl_file("py4.crl", [(x509.IssuingDistributionPoint(full_name=[uri("http://crl.example/indirect.crl")],
                                                    relative_name=None, only_contains_user_certs=False,
                                                    only_contains_ca_certs=False, only_some_reasons=None,
                                                    indirect_crl=True, only_contains_attribute_certs=False), True)],
         [(9, [x509.CertificateIssuer([x509.UniformResourceIdentifier("http://other.example/")])])])

# ---- the peers' readings

KU = ["digital_signature", "content_commitment", "key_encipherment", "data_encipherment", "key_agreement",
      "key_cert_sign", "crl_sign", "encipher_only", "decipher_only"]
REASON_NAMES = {R.key_compromise: "Key Compromise", R.ca_compromise: "CA Compromise",
                R.affiliation_changed: "Affiliation Changed", R.superseded: "Superseded",
                R.cessation_of_operation: "Cessation Of Operation", R.certificate_hold: "Certificate Hold",
                R.privilege_withdrawn: "Privilege Withdrawn", R.aa_compromise: "AA Compromise",
                R.remove_from_crl: "Remove From CRL", R.unspecified: "Unspecified"}
REASON_ORDER = [R.key_compromise, R.ca_compromise, R.affiliation_changed, R.superseded, R.cessation_of_operation,
                R.certificate_hold, R.privilege_withdrawn, R.aa_compromise, R.remove_from_crl, R.unspecified]


def reasons_text(flags):
    return ", ".join(REASON_NAMES[r] for r in REASON_ORDER if flags and r in flags)


def dn(name):
    return ",".join("+".join(sorted("%s=%s" % (a.oid.dotted_string, a.value) for a in rdn)) for rdn in name.rdns)


def inner_text(der):
    # The value of an other name: one element; strings show as text.
    tag, length = der[0], der[1]
    assert length < 0x80
    body = der[2:2 + length]
    return body.decode() if tag in (0x0C, 0x13, 0x16) else body.hex()


def gn(g):
    if isinstance(g, x509.DNSName):
        return "DNSName:" + g.value
    if isinstance(g, x509.RFC822Name):
        return "Rfc822Name:" + g.value
    if isinstance(g, x509.UniformResourceIdentifier):
        return "URL:" + g.value
    if isinstance(g, x509.IPAddress):
        v = g.value
        if hasattr(v, "network_address"):
            return "IPAddress:" + (v.network_address.packed + v.netmask.packed).hex()
        return "IPAddress:" + v.packed.hex()
    if isinstance(g, x509.RegisteredID):
        return "RegisteredID:" + g.value.dotted_string
    if isinstance(g, x509.DirectoryName):
        return "DirectoryName:" + dn(g.value)
    if isinstance(g, x509.OtherName):
        return "OtherName:" + g.type_id.dotted_string + "=" + inner_text(g.value)
    raise ValueError(g)


def gns(names):
    return " ;; ".join(gn(g) for g in names or [])


def relative(rdn):
    attrs = list(rdn)
    assert all(a.oid == NameOID.COMMON_NAME for a in attrs)
    return "Relative Name:" + ", ".join("CN=" + a.value for a in attrs)


def dp_name(full, rel):
    if full:
        return gns(full)
    if rel:
        return relative(rel)
    return ""


def utc_text(t):
    return t.strftime("%Y%m%d%H%M%S")


def fields(oid, value, raw):
    """The keys and values of one extension as the peers read it."""
    v = value
    if oid == "2.5.29.19":
        return [("ca", "1" if v.ca else "0"), ("pathlen", "none" if v.path_length is None else str(v.path_length))]
    if oid == "2.5.29.15":
        flags = []
        for i, name in enumerate(KU):
            try:
                if getattr(v, name):
                    flags.append(str(i))
            except ValueError:
                pass
        return [("flags", ",".join(flags))]
    if oid == "2.5.29.37":
        return [("usages", ",".join(u.dotted_string for u in v))]
    if oid == "2.5.29.14":
        return [("keyid", v.digest.hex())]
    if oid == "2.5.29.35":
        return [("keyid", (v.key_identifier or b"").hex()), ("issuer", gns(v.authority_cert_issuer)),
                ("serial", "" if v.authority_cert_serial_number is None else int_hex(v.authority_cert_serial_number))]
    if oid in ("2.5.29.17", "2.5.29.18", "2.5.29.29"):
        return [("names", gns(v))]
    if oid == "2.5.29.32":
        out = []
        for p in v:
            quals = []
            for q in p.policy_qualifiers or []:
                if isinstance(q, str):
                    quals.append("cps=" + q)
                else:
                    org = q.notice_reference.organization if q.notice_reference else ""
                    quals.append("un=%s/%s" % (org, q.explicit_text or ""))
            out.append("%s[%s]" % (p.policy_identifier.dotted_string, "|".join(quals)))
        return [("policies", " ".join(out))]
    if oid == "2.5.29.33":
        parsed = ax509.PolicyMappings.load(raw)
        return [("mappings", ",".join("%s>%s" % (m["issuer_domain_policy"].dotted, m["subject_domain_policy"].dotted)
                                      for m in parsed))]
    if oid == "2.5.29.9":
        parsed = ax509.SubjectDirectoryAttributes.load(raw)
        out = []
        for a in parsed:
            values = [val.contents.hex() for val in a["values"]]
            out.append("%s=%s" % (a["type"].dotted, "|".join(values)))
        return [("attrs", ";".join(out))]
    if oid in ("2.5.29.31", "2.5.29.46"):
        points = ["dp=%s/r=%s/i=%s" % (dp_name(p.full_name, p.relative_name), reasons_text(p.reasons),
                                       gns(p.crl_issuer)) for p in v]
        return [("points", " ## ".join(points))]
    if oid in ("1.3.6.1.5.5.7.1.1", "1.3.6.1.5.5.7.1.11"):
        return [("access", " ;; ".join("%s@%s" % (a.access_method.dotted_string, gn(a.access_location))
                                       for a in v))]
    if oid == "2.5.29.30":
        return [("permitted", gns(v.permitted_subtrees)), ("excluded", gns(v.excluded_subtrees))]
    if oid == "2.5.29.20":
        return [("number", int_hex(v.crl_number))]
    if oid == "2.5.29.27":
        return [("base", int_hex(v.crl_number))]
    if oid == "2.5.29.28":
        return [("dp", dp_name(v.full_name, v.relative_name)), ("reasons", reasons_text(v.only_some_reasons)),
                ("user", str(int(v.only_contains_user_certs))), ("ca", str(int(v.only_contains_ca_certs))),
                ("attr", str(int(v.only_contains_attribute_certs))), ("indirect", str(int(v.indirect_crl)))]
    if oid == "2.5.29.21":
        return [("reason", REASON_NAMES[v.reason])]
    if oid == "2.5.29.24":
        return [("date", utc_text(v.invalidity_date))]
    if oid == "1.3.6.1.4.1.11129.2.4.2":
        out = []
        for s in v:
            hash_name = {hashes.SHA256: "SHA256"}[type(s.signature_hash_algorithm)]
            sig_name = {ct.SignatureAlgorithm.ECDSA: "EC"}[s.signature_algorithm]
            out.append("v%d/%s/%s/%s/%s/%s" % (s.version.value + 1, s.log_id.hex(), utc_text(s.timestamp),
                                               hash_name, sig_name, s.signature.hex()))
        return [("scts", " ## ".join(out))]
    raise ValueError(oid)


def old_form_fields(oid, raw):
    """The two old forms, checked with pyasn1 and openssl asn1parse to be what was meant."""
    if oid == "2.5.29.10":
        decoded, rest = der_decoder.decode(raw)
        assert not rest and decoded[0][0] == 1 and int(decoded[1]) == 2
        return [("ca", "1"), ("pathlen", "2")]
    if oid == "2.5.29.1":
        with open(path("aki_old.der"), "wb") as f:
            f.write(raw)
        listing = openssl("asn1parse", "-inform", "DER", "-in", "aki_old.der").decode()
        for part in ("cont [ 0 ]", "cont [ 1 ]", "cont [ 2 ]", ":Old Issuer"):
            assert part in listing, listing
        return [("keyid", "0a0b0c"), ("issuer", "-:2.5.4.3=Old Issuer"), ("serial", "00C8")]
    raise ValueError(oid)


def describe(scope, extensions):
    for index, ext in enumerate(extensions):
        oid = ext.oid.dotted_string
        raw = ext.value.public_bytes() if not isinstance(ext.value, x509.UnrecognizedExtension) else ext.value.value
        manifest.append("ext %s %d %s %d" % (scope, index, oid, int(ext.critical)))
        if oid in ("2.5.29.10", "2.5.29.1"):
            pairs = old_form_fields(oid, raw)
        elif isinstance(ext.value, x509.UnrecognizedExtension) and oid not in ("2.5.29.33", "2.5.29.9"):
            pairs = [("hex", raw.hex())]
        else:
            pairs = fields(oid, ext.value, raw)
        for key, value in pairs:
            manifest.append("f %s %s" % (key, value))


for name in ["ca.der", "leaf.der"]:
    with open(path(name), "rb") as f:
        cert = x509.load_der_x509_certificate(f.read())
    manifest.append("file %s cert" % name)
    describe("c", cert.extensions)

for name in ["ossl.der", "py1.crl", "py2.crl", "py3.crl", "py4.crl"]:
    with open(path(name), "rb") as f:
        crl = x509.load_der_x509_crl(f.read())
    manifest.append("file %s crl" % name)
    describe("c", crl.extensions)
    for k, entry in enumerate(crl):
        describe("e%d" % k, entry.extensions)

with open(path("manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
