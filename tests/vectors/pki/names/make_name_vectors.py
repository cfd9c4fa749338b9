#!/usr/bin/env python3
"""Writes the certificates beside this script and manifest.txt: directory names under
name constraints, each leaf judged by `openssl verify` and by us.

Two CAs under one root: exclude.pem excludes O=Evil Corp (a PrintableString) and four
names in other scripts; permit.pem permits only O=Good Corp (a PrintableString) and
O=École (a UTF8String). Each leaf (leaf_<label>.pem)
is O=<value>, CN=Leaf, or O=Good Corp, CN=<value>. EC P-256 keys, three in all; the
certificates never expire, so the files are made once and committed.

manifest.txt, one row a line, fields split by tabs:
    <label> <CA file> <openssl 1 accepts, 0 refuses> <ours 1 accepts, 0 refuses> <openssl's message> <why they differ>

openssl compares names after folding ASCII case and ASCII white space only, so every
row where RFC 4518's mapping makes two writings of a name one differs. A name with a
malformed BMPString or UniversalString cannot be loaded by openssl at all; a UTF8String
that is not UTF-8 is malformed to us as well.

Run: /usr/bin/python3 tests/vectors/pki/names/make_name_vectors.py
"""

import base64
import datetime
import os
import re
import subprocess
import tempfile

from asn1crypto import x509 as ax509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
START = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
END = datetime.datetime(9999, 12, 31, 23, 59, 59, tzinfo=datetime.timezone.utc)
PRINTABLE = x509.name._ASN1Type.PrintableString
ROOT_KEY, CA_KEY, LEAF_KEY = (ec.generate_private_key(ec.SECP256R1()) for _ in range(3))
SERIAL = [100]


def attribute(oid, value, kind=None):
    return x509.NameAttribute(oid, value, **({"_type": kind} if kind else {}))


def cert(subject, issuer, key, signer, ca=False, nc=None):
    SERIAL[0] += 1
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer.subject if issuer else subject)
         .public_key(key.public_key()).serial_number(SERIAL[0]).not_valid_before(START).not_valid_after(END)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(signer.public_key()), critical=False)
    if ca:
        b = b.add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    if nc is not None:
        b = b.add_extension(nc, critical=True)
    return b.sign(signer, hashes.SHA256())


def der(c):
    return c.public_bytes(serialization.Encoding.DER)


def pem_file(name, der_bytes):
    text = b"-----BEGIN CERTIFICATE-----\n"
    b64 = base64.b64encode(der_bytes)
    for i in range(0, len(b64), 64):
        text += b64[i:i + 64] + b"\n"
    text += b"-----END CERTIFICATE-----\n"
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(text)
    return name


def with_raw_value(c, marker, tag, contents):
    """The certificate with the UTF8String `marker` of its subject replaced by a value
    of `tag` with these contents (as many octets as the marker), signed again."""
    ac = ax509.Certificate.load(der(c))
    tbs = ac["tbs_certificate"].dump()
    old = bytes([0x0C, len(marker)]) + marker.encode()
    assert len(contents) == len(marker) and tbs.count(old) == 1
    tbs = tbs.replace(old, bytes([tag, len(contents)]) + contents)
    signature = CA_KEY.sign(tbs, ec.ECDSA(hashes.SHA256()))
    out = ax509.Certificate({"tbs_certificate": ax509.TbsCertificate.load(tbs),
                             "signature_algorithm": ac["signature_algorithm"], "signature_value": signature})
    return out.dump()


def directory(*attributes):
    return x509.DirectoryName(x509.Name(list(attributes)))


O, CN = NameOID.ORGANIZATION_NAME, NameOID.COMMON_NAME
root = cert(x509.Name([attribute(O, "Name Tests"), attribute(CN, "Name Root")]), None, ROOT_KEY, ROOT_KEY, ca=True)
exclude = cert(x509.Name([attribute(O, "Name Tests"), attribute(CN, "Exclude CA")]), root, CA_KEY, ROOT_KEY, ca=True,
               nc=x509.NameConstraints(permitted_subtrees=None, excluded_subtrees=[
                   directory(attribute(O, "Evil Corp", PRINTABLE)),
                   directory(attribute(O, "\u0100BOLS")),              # Latin Extended-A
                   directory(attribute(O, "\u0540\u0531\u0545")),      # Armenian
                   directory(attribute(O, "\u039f\u0394\u039f\u03a3")),  # Greek
                   directory(attribute(O, "Stra\u00dfe"))]))
permit = cert(x509.Name([attribute(O, "Name Tests"), attribute(CN, "Permit CA")]), root, CA_KEY, ROOT_KEY, ca=True,
              nc=x509.NameConstraints(permitted_subtrees=[directory(attribute(O, "Good Corp", PRINTABLE)),
                                                          directory(attribute(O, "\u00c9cole"))],
                                      excluded_subtrees=None))
pem_file("root.pem", der(root))
pem_file("exclude.pem", der(exclude))
pem_file("permit.pem", der(permit))

OPENSSL_ASCII = "openssl folds ASCII case and ASCII spaces only"
RESTRICTED = ("openssl reads the octets of a restricted string type as Latin-1 whatever its set; we hold a name "
              "with octets outside its type's set to no directory subtree")
# (label, CA, O, CN, string type of the value or (tag, raw contents[, "O" or "CN": the attribute they replace;
# by default O under exclude.pem, CN under permit.pem]), ours accepts, why openssl differs)
ROWS = [
    ("evil_exact", exclude, "Evil Corp", "Leaf", PRINTABLE, False, None),
    ("evil_upper_utf8", exclude, "EVIL  CORP ", "Leaf", None, False, None),
    ("evil_bmp", exclude, "EVIL CORP", "Leaf", x509.name._ASN1Type.BMPString, False, None),
    ("evil_universal", exclude, "Evil Corp", "Leaf", x509.name._ASN1Type.UniversalString, False, None),
    ("evil_soft_hyphen", exclude, "Ev\u00adil Corp", "Leaf", None, False, OPENSSL_ASCII),
    ("evil_em_space", exclude, "Evil\u2003Corp", "Leaf", None, False, OPENSSL_ASCII),
    ("evil_ideographic_space", exclude, "Evil\u3000Corp", "Leaf", None, False, OPENSSL_ASCII),
    ("evil_zero_width_space", exclude, "Evil \u200bCorp", "Leaf", None, False, OPENSSL_ASCII),
    ("evil_no_break_space", exclude, "Evil\u00a0Corp", "Leaf", None, False, OPENSSL_ASCII),
    ("evil_fullwidth", exclude, "\uff25\uff56\uff49\uff4c \uff23\uff4f\uff52\uff50", "Leaf", None, False,
     OPENSSL_ASCII),
    ("evil_variation_selector", exclude, "Evil\ufe0f Corp", "Leaf", None, False, OPENSSL_ASCII),
    ("latin_extended_a", exclude, "\u0101bols", "Leaf", None, False, OPENSSL_ASCII),
    ("armenian", exclude, "\u0570\u0561\u0575", "Leaf", None, False, OPENSSL_ASCII),
    ("greek_final_sigma", exclude, "\u03bf\u03b4\u03bf\u03c2", "Leaf", None, False, OPENSSL_ASCII),
    ("sharp_s_as_ss", exclude, "STRASSE", "Leaf", None, False, OPENSSL_ASCII),
    ("evil_corps", exclude, "Evil Corps", "Leaf", None, True, None),
    ("evil_hyphen", exclude, "Evil\u2010Corp", "Leaf", None, True, None),
    ("evil_malformed_bmp", exclude, "Evil Corp", "Leaf", (0x1E, b"\x00E\x00v\x00i\x00l\x00 \x00C\x00o\x00r\x00p!"),
     False, None),
    ("good_utf8", permit, "good  CORP", "Leaf", None, True, None),
    ("good_fullwidth", permit, "\uff27\uff4f\uff4f\uff44 Corp", "Leaf", None, True,
     OPENSSL_ASCII + ": RFC 4518 maps fullwidth letters to ASCII, so this is O=Good Corp"),
    ("bad_corp", permit, "Bad Corp", "Leaf", None, False, None),
    ("good_cn_bmp_odd_length", permit, "Good Corp", "Leaf", (0x1E, b"\x00L\x00e\x00a\x00f!"), False, None),
    ("good_cn_bmp_lone_surrogate", permit, "Good Corp", "Leaf", (0x1E, b"\x00L\x00e\x00a\xd8\x00"), False, None),
    ("good_cn_universal_length", permit, "Good Corp", "Leaf", (0x1C, b"\x00\x00\x00L\x00"), False, None),
    ("good_cn_universal_beyond", permit, "Good Corp", "Leaf", (0x1C, b"\x00\x11\x00\x00"), False, None),
    ("good_cn_bmp_surrogate_pair", permit, "Good Corp", "Leaf", (0x1E, b"\xd8\x01\xdc\x00"), True,
     "openssl reads a BMPString as UCS-2 and cannot load one holding a surrogate pair; we read it as UTF-16, "
     "as the library shows such a name"),
    ("ecole_utf8", permit, "\u00c9cole", "Leaf", None, True, None),
    ("ecole_printable_utf8", permit, "Good Corp", "Leaf", (0x13, "\u00c9cole".encode(), "O"), False, None),
    ("ecole_ia5_utf8", permit, "Good Corp", "Leaf", (0x16, "\u00c9cole".encode(), "O"), False, None),
    ("good_cn_ia5_utf8", permit, "Good Corp", "Leaf", (0x16, "L\u00e9af".encode()), False, RESTRICTED),
    ("good_cn_printable_latin1", permit, "Good Corp", "Leaf", (0x13, b"L\xe9af"), False, RESTRICTED),
    ("good_cn_numeric_letters", permit, "Good Corp", "Leaf", (0x12, b"Leaf"), False, RESTRICTED),
    ("good_cn_visible_control", permit, "Good Corp", "Leaf", (0x1A, b"Le\x01f"), False, RESTRICTED),
    ("good_cn_printable_wildcard", permit, "Good Corp", "Leaf", (0x13, b"*.leaf"), True, None),
    ("good_cn_teletex_latin1", permit, "Good Corp", "Leaf", (0x14, b"L\xe9af"), True, None),
    # UTF8Strings that are not UTF-8: cut short, overlong spaces, a surrogate, past U+10FFFF, a stray
    # continuation octet (openssl cannot load any of them); and U+10FFFF itself, the last code point.
    ("good_cn_utf8_truncated", permit, "Good Corp", "Leaf", (0x0C, b"leaf\xc3"), False, None),
    ("evil_utf8_overlong_space", exclude, "Evil Corp", "Leaf", (0x0C, b"Evil\xc0\xa0Corp"), False, None),
    ("evil_utf8_overlong_space_three", exclude, "Evil Corp", "Leaf", (0x0C, b"Evil\xe0\x80\xa0Corp"), False, None),
    ("good_cn_utf8_surrogate", permit, "Good Corp", "Leaf", (0x0C, b"Le\xed\xa0\x80f"), False, None),
    ("good_cn_utf8_beyond", permit, "Good Corp", "Leaf", (0x0C, b"Le\xf4\x90\x80\x80f"), False, None),
    ("good_cn_utf8_continuation", permit, "Good Corp", "Leaf", (0x0C, b"Le\x80f"), False, None),
    ("good_cn_utf8_last_code_point", permit, "Good Corp", "Leaf", (0x0C, b"Le\xf4\x8f\xbf\xbff"), True, None),
]


def openssl_verify(leaf_file, ca_file):
    with tempfile.TemporaryDirectory() as tmp:
        result = subprocess.run(["openssl", "verify", "-x509_strict", "-CAfile", os.path.join(HERE, "root.pem"),
                                 "-untrusted", os.path.join(HERE, ca_file), os.path.join(HERE, leaf_file)],
                                capture_output=True, text=True, timeout=30, cwd=tmp)
    # Without the thread number an error line of openssl starts with.
    text = re.sub(r"\b[0-9A-F]{8,}:error:", "error:", " ".join((result.stdout + result.stderr).split()))
    return result.returncode == 0, text.replace(HERE + "/", "")


def main():
    for name in os.listdir(HERE):
        if name.startswith("leaf_") and name.endswith(".pem"):
            os.remove(os.path.join(HERE, name))
    lines = []
    for label, ca, o, cn, kind, ours, why in ROWS:
        raw = isinstance(kind, tuple)
        marker = "Z" * len(kind[1]) if raw else None
        target = (kind[2] if len(kind) > 2 else "O" if ca is exclude else "CN") if raw else None
        values = [attribute(O, marker if target == "O" else o, None if raw else kind),
                  attribute(CN, marker if target == "CN" else cn)]
        leaf = cert(x509.Name(values), ca, LEAF_KEY, CA_KEY)
        data = with_raw_value(leaf, marker, kind[0], kind[1]) if raw else der(leaf)
        leaf_file = pem_file("leaf_%s.pem" % label, data)
        ok, text = openssl_verify(leaf_file, "exclude.pem" if ca is exclude else "permit.pem")
        assert ok or not ours or why, "%s: openssl refuses what we accept, with no reason given: %s" % (label, text)
        if ok == ours:
            why = None
        lines.append("\t".join([label, "exclude.pem" if ca is exclude else "permit.pem", str(int(ok)),
                                str(int(ours)), text, why or "-"]))
    with open(os.path.join(HERE, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
