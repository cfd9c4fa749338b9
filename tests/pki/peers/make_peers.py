#!/usr/bin/env python3
"""Makes the peer structures of the certificate library's tests in a build folder.

Certificates, revocation lists, PKCS#8 and PKCS#12 files and CMS messages are made
by the openssl command and python3-cryptography; python3-asn1crypto reads every
field the tests compare, python3-pyasn1 tells whether a file is DER (it decodes and
re-encodes it; our encoder must give such a file back byte for byte where the
template describes all of it), and `openssl asn1parse` lists where each element's contents lie.
The readings go to manifest.txt beside the files, one record per line:

    file <name> <template> <der 0|1> <complete 0|1>
    span <contents offset> <contents length> ...
    field <path> <kind> <value>

A path walks the decoded tree: a name finds a field below the current node, #n takes
repetition n. Kinds: oid (dotted), hex (value octets, upper case), int, text (UTF-8),
time (YYYYMMDDHHMMSS), null (1 absent, 0 present), count (repetitions); and for the
support objects: dn (a Name as dotted=value pairs, sorted and joined by "+" inside an RDN, "," between
RDNs; ours must also encode it back to the same bytes), gn (the GeneralNames in an
extension value as kind=value joined by " ;; ", built back byte for byte), pss and
oaep (the parameters in the field, or with the path "-" the whole file, as hash,
mask hash, salt length and trailer field numbers, encoded back byte for byte).

Usage: make_peers.py OUTDIR
"""

import datetime
import ipaddress
import os
import subprocess
import sys

from asn1crypto import cms, core, crl, keys, pkcs12, x509
from cryptography import x509 as cx509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID, ObjectIdentifier
from pyasn1.codec.der import decoder as der_decoder
from pyasn1.codec.der import encoder as der_encoder

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
manifest = []


def path(name):
    return os.path.join(OUT, name)


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True, timeout=60).stdout


def write(name, der):
    with open(path(name), "wb") as f:
        f.write(der)


def is_der(der):
    try:
        value, rest = der_decoder.decode(der)
        return not rest and der_encoder.encode(value) == der
    except Exception:
        return False


def spans(name):
    out = openssl("asn1parse", "-inform", "DER", "-in", path(name)).decode()
    result = []
    for line in out.splitlines():
        head = line.split(":", 1)
        if len(head) < 2 or "hl=" not in line:
            continue
        offset = int(head[0])
        hl = int(line.split("hl=")[1].split()[0])
        length = int(line.split(" l=")[1].split()[0])
        result.append("%d %d" % (offset + hl, length))
    return result


def record(name, template, fields, complete=True):
    der = open(path(name), "rb").read()
    manifest.append("file %s %s %d %d" % (name, template, 1 if is_der(der) else 0, 1 if complete else 0))
    manifest.append("span " + " ".join(spans(name)))
    for p, kind, value in fields:
        manifest.append("field %s %s %s" % (p, kind, value))


def num(value):
    return int.from_bytes(value.contents, "big")


def hexs(b):
    return b.hex().upper()


def tstr(dt):
    return dt.strftime("%Y%m%d%H%M%S")


# ---- keys and certificates made by the openssl command

openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", path("rsa.key"))
openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path("ec.key"))
openssl("genpkey", "-algorithm", "ED25519", "-out", path("ed25519.key"))

CERTS = [
    ("cert_rsa.der", "rsa.key", []),
    ("cert_ec.der", "ec.key", []),
    ("cert_ed25519.der", "ed25519.key", []),
    ("cert_rsapss.der", "rsa.key", ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"]),
]
for name, key, extra in CERTS:
    pem = openssl("req", "-x509", "-new", "-key", path(key), "-subj", "/C=US/O=Example/CN=Host", "-days", "30",
                  "-addext", "subjectAltName=DNS:host.example,IP:127.0.0.1", *extra, "-outform", "DER",
                  "-out", path(name))


def cert_fields(c, prefix=""):
    tbs = c["tbs_certificate"]
    fields = [
        (prefix + "TBSCertificate/SerialNumber", "hex", hexs(tbs["serial_number"].contents)),
        (prefix + "TBSCertificate/Signature/Algorithm", "oid", tbs["signature"]["algorithm"].dotted),
        (prefix + "TBSCertificate/SubjectPublicKeyInfo/Algorithm/Algorithm", "oid",
         tbs["subject_public_key_info"]["algorithm"]["algorithm"].dotted),
        (prefix + "TBSCertificate/SubjectPublicKey", "hex", hexs(tbs["subject_public_key_info"]["public_key"].contents[1:])),
        (prefix + "TBSCertificate/Validity/NotBefore", "time", tstr(tbs["validity"]["not_before"].native)),
        (prefix + "TBSCertificate/Validity/NotAfter", "time", tstr(tbs["validity"]["not_after"].native)),
        (prefix + "TBSCertificate/Subject", "count", len(tbs["subject"].chosen)),
        (prefix + "SignatureValue", "hex", hexs(c["signature_value"].contents[1:])),
    ]
    for i, rdn in enumerate(tbs["subject"].chosen):
        fields.append((prefix + "TBSCertificate/Subject/#%d/Attrs/#0/AttrType" % i, "oid", rdn[0]["type"].dotted))
        fields.append((prefix + "TBSCertificate/Subject/#%d/Attrs/#0/AttrValue" % i, "text", rdn[0]["value"].native))
    exts = tbs["extensions"]
    fields.append((prefix + "TBSCertificate/Extensions", "count", len(exts)))
    for i, ext in enumerate(exts):
        fields.append((prefix + "TBSCertificate/Extensions/#%d/ExtnID" % i, "oid", ext["extn_id"].dotted))
        fields.append((prefix + "TBSCertificate/Extensions/#%d/Critical" % i, "null",
                       0 if ext["critical"].native else 1))
    return fields


for name, _, _ in CERTS:
    record(name, "asn1_CERTIFICATE_DESC", cert_fields(x509.Certificate.load(open(path(name), "rb").read())))

# ---- revocation lists: python3-cryptography signs; one without NextUpdate is built
# field by field (the builders insist on one) and signed the same way.

ca_key = serialization.load_pem_private_key(open(path("ec.key"), "rb").read(), None)
issuer = cx509.Name([cx509.NameAttribute(NameOID.COMMON_NAME, "Peer CA")])
now = datetime.datetime(2025, 1, 1, 12, 0, 0)


def crl_builder(entries):
    b = cx509.CertificateRevocationListBuilder().issuer_name(issuer).last_update(now)
    b = b.next_update(now + datetime.timedelta(days=7))
    for serial in entries:
        r = cx509.RevokedCertificateBuilder().serial_number(serial).revocation_date(now)
        if serial == 2:
            r = r.add_extension(cx509.CRLReason(cx509.ReasonFlags.key_compromise), False)
        b = b.add_revoked_certificate(r.build())
    return b.add_extension(cx509.CRLNumber(5), False)


write("crl_entries.der", crl_builder([1, 2, 0x1234567890]).sign(ca_key, hashes.SHA256())
      .public_bytes(serialization.Encoding.DER))
write("crl_empty.der", crl_builder([]).sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))

base = crl.CertificateList.load(open(path("crl_entries.der"), "rb").read())
tbs = base["tbs_cert_list"].copy()
tbs["next_update"] = None
tbs_der = tbs.dump(force=True)
signature = ca_key.sign(tbs_der, ec.ECDSA(hashes.SHA256()))
no_next = crl.CertificateList({"tbs_cert_list": crl.TbsCertList.load(tbs_der),
                               "signature_algorithm": base["signature_algorithm"], "signature": signature})
write("crl_no_next_update.der", no_next.dump(force=True))


def crl_fields(c):
    t = c["tbs_cert_list"]
    fields = [("TBSCertList/ThisUpdate", "time", tstr(t["this_update"].native)),
              ("TBSCertList/NextUpdate", "null", 1 if isinstance(t["next_update"], core.Void) else 0),
              ("TBSCertList/Signature/Algorithm", "oid", t["signature"]["algorithm"].dotted),
              ("CrlExtensions", "count", len(t["crl_extensions"])),
              ("CrlExtensions/#0/ExtnID", "oid", t["crl_extensions"][0]["extn_id"].dotted),
              ("SignatureValue", "hex", hexs(c["signature"].contents[1:]))]
    revoked = t["revoked_certificates"]
    if len(revoked):
        fields.append(("RevokedCertificates", "count", len(revoked)))
        for i, r in enumerate(revoked):
            fields.append(("RevokedCertificates/#%d/UserCertificate" % i, "hex", hexs(r["user_certificate"].contents)))
            fields.append(("RevokedCertificates/#%d/CrlEntryExtensions" % i, "null",
                           0 if len(r["crl_entry_extensions"]) else 1))
    else:
        fields.append(("RevokedCertificates", "null", 1))
    return fields


for name in ("crl_entries.der", "crl_empty.der", "crl_no_next_update.der"):
    c = crl.CertificateList.load(open(path(name), "rb").read())
    record(name, "asn1_CERTIFICATE_LIST_DESC", crl_fields(c))
    # The partial template keeps the entries as one raw element.
    record(name, "asn1_PARTIAL_CERTIFICATE_LIST_DESC",
           [f if f[0] != "RevokedCertificates" else (f[0], "null", 0 if f[1] == "count" else 1)
            for f in crl_fields(c) if not f[0].startswith("RevokedCertificates/")])

# ---- PKCS#8, plain and encrypted, and a SEC1 EC key

for key, template, name in (("rsa.key", "asn1_RSA_PKCS8_KEY_DESC", "pkcs8_rsa.der"),
                            ("ec.key", "asn1_EC_PKCS8_KEY_DESC", "pkcs8_ec.der"),
                            ("ed25519.key", "asn1_PKCS8_KEY_DESC", "pkcs8_ed25519.der")):
    write(name, openssl("pkcs8", "-topk8", "-nocrypt", "-in", path(key), "-outform", "DER"))
    info = keys.PrivateKeyInfo.load(open(path(name), "rb").read())
    fields = [("Version", "int", num(info["version"]))]
    inner = info["private_key"].parsed
    if template == "asn1_RSA_PKCS8_KEY_DESC":
        fields += [("PrivateKey/PubMod", "hex", hexs(inner["modulus"].contents)),
                   ("PrivateKey/PubExp", "int", inner["public_exponent"].native),
                   ("PrivateKey/U", "hex", hexs(inner["coefficient"].contents))]
    elif template == "asn1_EC_PKCS8_KEY_DESC":
        fields += [("PrivateKey/PrivateKey", "hex", hexs(inner["private_key"].contents)),
                   ("PrivateKey/PublicKey", "hex", hexs(inner["public_key"].contents[1:]))]
    else:
        # The Ed25519 key template is the writer's (it has no place for absent
        # parameters); keys are read through the general one.
        fields += [("PrivateKeyAlgorithm/Algorithm", "oid", info["private_key_algorithm"]["algorithm"].dotted),
                   ("PrivateKeyAlgorithm/Parameters", "null", 1),
                   ("PrivateKey", "hex", hexs(info["private_key"].contents))]
    record(name, template, fields)

write("ec_sec1.der", openssl("ec", "-in", path("ec.key"), "-outform", "DER"))
sec1 = keys.ECPrivateKey.load(open(path("ec_sec1.der"), "rb").read())
record("ec_sec1.der", "asn1_EC_PRIVATE_KEY_DESC",
       [("Version", "int", num(sec1["version"])), ("Named", "oid", sec1["parameters"].chosen.dotted),
        ("PrivateKey", "hex", hexs(sec1["private_key"].contents))])

write("rsa_spki.der", openssl("pkey", "-in", path("rsa.key"), "-pubout", "-outform", "DER"))
spki = keys.PublicKeyInfo.load(open(path("rsa_spki.der"), "rb").read())
record("rsa_spki.der", "asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2",
       [("PubMod", "hex", hexs(spki["public_key"].parsed["modulus"].contents)),
        ("PubExp", "int", spki["public_key"].parsed["public_exponent"].native)])

write("pkcs8_encrypted.der", openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", "pass:peer",
                                     "-in", path("rsa.key"), "-outform", "DER"))
enc = keys.EncryptedPrivateKeyInfo.load(open(path("pkcs8_encrypted.der"), "rb").read())
params = enc["encryption_algorithm"]["parameters"]
record("pkcs8_encrypted.der", "asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC",
       [("Salt", "hex", hexs(params["key_derivation_func"]["parameters"]["salt"].contents)),
        ("Iters", "int", params["key_derivation_func"]["parameters"]["iteration_count"].native),
        ("Algo", "oid", params["encryption_scheme"]["algorithm"].dotted),
        ("IV", "hex", hexs(params["encryption_scheme"]["parameters"].contents)),
        ("EncryptedData", "hex", hexs(enc["encrypted_data"].contents))],
       # The template leaves out the key length and pseudo-random function.
       complete=False)

# ---- PKCS#12 and CMS

with open(path("cert_rsa.pem"), "wb") as f:
    f.write(openssl("x509", "-inform", "DER", "-in", path("cert_rsa.der")))
write("bundle.p12", openssl("pkcs12", "-export", "-in", path("cert_rsa.pem"), "-inkey", path("rsa.key"),
                            "-passout", "pass:peer"))
pfx = pkcs12.Pfx.load(open(path("bundle.p12"), "rb").read())
record("bundle.p12", "asn1_PFX_DESC",
       [("Version", "int", num(pfx["version"])), ("ContentType", "oid", pfx["auth_safe"]["content_type"].dotted),
        ("Iters", "int", pfx["mac_data"]["iterations"].native), ("MacSalt", "hex", hexs(pfx["mac_data"]["mac_salt"].contents)),
        ("Mac/DigestAlgorithm/Algorithm", "oid", pfx["mac_data"]["mac"]["digest_algorithm"]["algorithm"].dotted)])

with open(path("message.txt"), "wb") as f:
    f.write(b"peer message\r\n" * 20)
write("cms_signed.der", openssl("cms", "-sign", "-nodetach", "-binary", "-in", path("message.txt"), "-signer",
                                path("cert_rsa.pem"), "-inkey", path("rsa.key"), "-outform", "DER"))
signed = cms.ContentInfo.load(open(path("cms_signed.der"), "rb").read())
sd = signed["content"]
record("cms_signed.der", "asn1_SIGNED_DATA_DESC",
       [("ContentType", "oid", signed["content_type"].dotted), ("Content/Version", "int", num(sd["version"])),
        ("eContentType", "oid", sd["encap_content_info"]["content_type"].dotted),
        ("eContent", "hex", hexs(sd["encap_content_info"]["content"].contents)),
        ("DigestAlgorithms", "count", len(sd["digest_algorithms"])),
        ("Certificates", "count", len(sd["certificates"]))]
       + cert_fields(sd["certificates"][0].chosen, "Certificates/#0/"))

write("cms_enveloped.der", openssl("cms", "-encrypt", "-binary", "-aes256", "-in", path("message.txt"),
                                   "-recip", path("cert_rsa.pem"), "-outform", "DER"))
env = cms.ContentInfo.load(open(path("cms_enveloped.der"), "rb").read())
ed = env["content"]
ktri = ed["recipient_infos"][0].chosen
record("cms_enveloped.der", "asn1_ENVELOPED_DATA_DESC",
       [("ContentType", "oid", env["content_type"].dotted), ("Content/Version", "int", num(ed["version"])),
        ("RecipientInfos", "count", len(ed["recipient_infos"])),
        ("RecipientInfos/#0/ktri/Version", "int", num(ktri["version"])),
        ("RecipientInfos/#0/ktri/SerialNumber", "hex", hexs(ktri["rid"].chosen["serial_number"].contents)),
        ("RecipientInfos/#0/ktri/EncryptedKey", "hex", hexs(ktri["encrypted_key"].contents)),
        ("EncryptedContentInfo/ContentEncryptionAlgorithm/Algorithm", "oid",
         ed["encrypted_content_info"]["content_encryption_algorithm"]["algorithm"].dotted),
        ("EncryptedContent", "hex", hexs(ed["encrypted_content_info"]["encrypted_content"].contents))])

# ---- names of every string type, multi-valued RDNs, unknown attribute types and
# subject alternative names of every kind (python3-cryptography and openssl req)

HASHES = {"1.3.14.3.2.26": 1, "2.16.840.1.101.3.4.2.1": 2, "2.16.840.1.101.3.4.2.3": 3,
          "2.16.840.1.101.3.4.2.4": 4, "2.16.840.1.101.3.4.2.2": 5}


def dn_text(name):
    rdns = []
    for rdn in name.rdns:
        rdns.append("+".join(sorted("%s=%s" % (a.oid.dotted_string, a.value) for a in rdn)))
    return ",".join(rdns)


def ascii_name(oid):
    return {"2.5.4.3": "CN", "2.5.4.10": "O", "2.5.4.6": "C", "2.5.4.11": "OU"}[oid]


rsa_key = serialization.load_pem_private_key(open(path("rsa.key"), "rb").read(), None)
subject = cx509.Name([
    cx509.RelativeDistinguishedName([cx509.NameAttribute(NameOID.COUNTRY_NAME, "US", _ASN1Type.PrintableString)]),
    cx509.RelativeDistinguishedName([cx509.NameAttribute(NameOID.ORGANIZATION_NAME, "Example Ltd", _ASN1Type.UTF8String),
                                     cx509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, "Unit", _ASN1Type.T61String)]),
    cx509.RelativeDistinguishedName([cx509.NameAttribute(NameOID.LOCALITY_NAME, "Z\u00fcrich", _ASN1Type.BMPString)]),
    cx509.RelativeDistinguishedName([cx509.NameAttribute(NameOID.EMAIL_ADDRESS, "host@example.org", _ASN1Type.IA5String)]),
    cx509.RelativeDistinguishedName([cx509.NameAttribute(ObjectIdentifier("1.3.6.1.4.1.99999.7"), "private",
                                                         _ASN1Type.UTF8String)]),
    cx509.RelativeDistinguishedName([cx509.NameAttribute(NameOID.COMMON_NAME, "Names Host", _ASN1Type.PrintableString)]),
])
directory = cx509.Name([cx509.NameAttribute(NameOID.COUNTRY_NAME, "US"), cx509.NameAttribute(NameOID.COMMON_NAME, "Dir")])
sans = [cx509.DNSName("host.example"), cx509.IPAddress(ipaddress.IPv4Address("192.168.0.1")),
        cx509.IPAddress(ipaddress.IPv6Address("2001:db8::1")), cx509.RFC822Name("user@example.org"),
        cx509.UniformResourceIdentifier("https://example.org/x"), cx509.DirectoryName(directory),
        cx509.OtherName(ObjectIdentifier("1.3.6.1.4.1.311.20.2.3"), bytes.fromhex("0c0a7570634065782e6f7267")),
        cx509.RegisteredID(ObjectIdentifier("1.2.3.4.5"))]
names_cert = (cx509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(rsa_key.public_key())
              .serial_number(0x1234).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
              .add_extension(cx509.SubjectAlternativeName(sans), False).sign(rsa_key, hashes.SHA256()))
write("cert_names.der", names_cert.public_bytes(serialization.Encoding.DER))


def gn_text(general_names):
    out = []
    for g in general_names:
        if isinstance(g, cx509.DNSName):
            out.append("DNSName=" + g.value)
        elif isinstance(g, cx509.RFC822Name):
            out.append("Rfc822Name=" + g.value)
        elif isinstance(g, cx509.UniformResourceIdentifier):
            out.append("URL=" + g.value)
        elif isinstance(g, cx509.IPAddress):
            out.append("IPAddress=" + " ".join("%02x" % b for b in g.value.packed))
        elif isinstance(g, cx509.RegisteredID):
            out.append("RegisteredID=" + g.value.dotted_string)
        elif isinstance(g, cx509.OtherName):
            inner = g.value  # UTF8String element
            out.append("OtherName=%s=%s" % (g.type_id.dotted_string, inner[2:].decode()))
        elif isinstance(g, cx509.DirectoryName):
            out.append("DirectoryName=" + "; ".join("%s=%s" % (ascii_name(a.oid.dotted_string), a.value)
                                                    for a in g.value))
    return " ;; ".join(out)


def name_fields(cert_der):
    c = cx509.load_der_x509_certificate(cert_der)
    fields = [("TBSCertificate/Subject", "dn", dn_text(c.subject)),
              ("TBSCertificate/Issuer", "dn", dn_text(c.issuer))]
    for i, ext in enumerate(c.extensions):
        if isinstance(ext.value, cx509.SubjectAlternativeName):
            fields.append(("TBSCertificate/Extensions/#%d/ExtnValue" % i, "gn", gn_text(ext.value)))
    return fields


record("cert_names.der", "asn1_CERTIFICATE_DESC", name_fields(open(path("cert_names.der"), "rb").read()))

openssl("req", "-x509", "-new", "-key", path("rsa.key"), "-multivalue-rdn", "-subj",
        "/C=US/O=Example+OU=Multi/CN=Multi Host", "-days", "30", "-addext",
        "subjectAltName=DNS:a.example,email:a@example.org,URI:http://a.example/,IP:::1,RID:1.2.3.4",
        "-outform", "DER", "-out", path("cert_multivalue.der"))
record("cert_multivalue.der", "asn1_CERTIFICATE_DESC", name_fields(open(path("cert_multivalue.der"), "rb").read()))

# ---- RSASSA-PSS and RSAES-OAEP parameters: the openssl certificate's, and sets made
# by openssl asn1parse -genconf


def top_level_tags(der):
    """The identifier octets of the elements inside the outer SEQUENCE."""
    body, tags, at = der[2:], [], 0
    while at < len(body):
        tags.append(body[at])
        at += 2 + body[at + 1]
    return tags


def params_text(der):
    p = keys.RSASSAPSSParams.load(der)
    mgf = p["mask_gen_algorithm"]
    trailer = int.from_bytes(p["trailer_field"].contents, "big") if 0xA3 in top_level_tags(der) else 0
    return "%d,%d,%d,%d" % (HASHES[p["hash_algorithm"]["algorithm"].dotted],
                            HASHES[mgf["parameters"]["algorithm"].dotted], p["salt_length"].native, trailer)


def oaep_text(der):
    p = keys.RSAESOAEPParams.load(der)
    return "%d,%d" % (HASHES[p["hash_algorithm"]["algorithm"].dotted],
                      HASHES[p["mask_gen_algorithm"]["parameters"]["algorithm"].dotted])


pss_cert = x509.Certificate.load(open(path("cert_rsapss.der"), "rb").read())
record("cert_rsapss.der", "asn1_CERTIFICATE_DESC",
       [("SignatureAlgorithm", "pss", params_text(pss_cert["signature_algorithm"]["parameters"].dump()))])

GENCONF = {
    "pss_default.der": ("asn1=SEQUENCE:e\n[e]\n", "pss"),
    "pss_sha256.der": ("asn1=SEQUENCE:p\n[p]\nh=EXPLICIT:0,SEQUENCE:h\nm=EXPLICIT:1,SEQUENCE:m\n"
                       "s=EXPLICIT:2,INTEGER:32\n[h]\no=OID:sha256\nn=NULL\n[m]\no=OID:mgf1\np=SEQUENCE:h\n", "pss"),
    "pss_sha512.der": ("asn1=SEQUENCE:p\n[p]\nh=EXPLICIT:0,SEQUENCE:h\nm=EXPLICIT:1,SEQUENCE:m\n"
                       "s=EXPLICIT:2,INTEGER:64\n[h]\no=OID:sha512\nn=NULL\n[m]\no=OID:mgf1\np=SEQUENCE:h\n", "pss"),
    "oaep_sha256.der": ("asn1=SEQUENCE:p\n[p]\nh=EXPLICIT:0,SEQUENCE:h\nm=EXPLICIT:1,SEQUENCE:m\n"
                        "[h]\no=OID:sha256\nn=NULL\n[m]\no=OID:mgf1\np=SEQUENCE:h\n", "oaep"),
}
for name, (conf, kind) in GENCONF.items():
    with open(path(name + ".cnf"), "w") as f:
        f.write(conf)
    openssl("asn1parse", "-genconf", path(name + ".cnf"), "-out", path(name), "-noout")
    der = open(path(name), "rb").read()
    if kind == "pss":
        record(name, "asn1_RSASSA_PSS_PARAMS_DESC", [("-", "pss", params_text(der))])
    else:
        record(name, "asn1_RSAES_OAEP_PARAMS_DESC", [("-", "oaep", oaep_text(der))])

with open(path("manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
print("made %d peer files in %s" % (sum(1 for m in manifest if m.startswith("file ")), OUT))
