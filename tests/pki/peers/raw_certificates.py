"""Certificates written element by element, for what the certificate builders refuse:
public keys that are made-up numbers of any size (no key is generated: a modulus is
random odd bytes, so 57 certificates of 16,384-bit keys take milliseconds to make) and
fields whose DER does not decode (an empty extension value, a truncated time, a broken
object identifier). A certificate made by python3-cryptography is taken apart into its
elements, one element is replaced, and the result is signed again by the issuer's key,
or given a signature of random bytes.

    rsa_key_info(n, e), dsa_key_info(p, q, g, y)   SubjectPublicKeyInfo DER
    random_odd(bits)                                a random odd number of that size
    with_key(der, key_info, signer)                 the certificate with another key
    replace_extension(der, oid, value, critical, signer)
    replace_validity(der, not_before, not_after, signer)   times as raw element DER
    oversized_chain(leaf_key, issuer_name, subject_name, count, root_name, san, root_id)
        the peer's attack: a leaf "issued" by `issuer_name` with a random signature and
        `count` certificates of that name, each an RSA key of a 16,384-bit modulus and a
        16,384-bit public exponent under `root_name`, also with random signatures.
    name_constraint_flood(leaf_key, subtrees, addresses, host, constrained=True)
        the peer's other attack: a CA of its own making, issued by nobody anyone
        trusts, with `subtrees` excluded iPAddress subtrees (none holding a name of the
        leaf), over a leaf of `addresses` IPv4 addresses and the DNS name `host`; made
        with the certificate builder, DER of both. With constrained=False the CA holds
        the subtrees' addresses as alternative names instead (the control).
    attribute_flood(leaf_key, count, host)
        a third: a leaf whose issuer name is one RDN of `count` attributes, under a CA of
        its own making (issued by nobody anyone trusts) whose subject holds the same
        attributes in reverse order, so that every comparison of the two names matches
        the attributes one to one in any order; written element by element (the
        builders sort a SET OF), DER of both."""

import base64
import datetime
import random

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, padding, rsa

_rng = random.Random(138)
_template_key = ec.generate_private_key(ec.SECP256R1())

SHA256_RSA = bytes.fromhex("300d06092a864886f70d01010b0500")
SHA256_ECDSA = bytes.fromhex("300a06082a8648ce3d040302")
SHA256_DSA = bytes.fromhex("300b0609608648016503040302")
MD5_RSA = bytes.fromhex("300d06092a864886f70d0101040500")


# ---- DER elements

def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + length + content


def elements(der):
    """The elements of a constructed element's content: (tag, whole element) pairs."""
    content = _content(der)
    out, at = [], 0
    while at < len(content):
        tag = content[at]
        first = content[at + 1]
        if first < 0x80:
            size, head = first, 2
        else:
            count = first & 0x7F
            size, head = int.from_bytes(content[at + 2:at + 2 + count], "big"), 2 + count
        out.append((tag, content[at:at + head + size]))
        at += head + size
    return out


def _content(der):
    first = der[1]
    return der[2:] if first < 0x80 else der[2 + (first & 0x7F):]


def integer(value):
    if value == 0:
        return tlv(0x02, b"\x00")
    octets = value.to_bytes((value.bit_length() + 8) // 8, "big")
    return tlv(0x02, octets)


def sequence(*parts):
    return tlv(0x30, b"".join(parts))


def random_bytes(count):
    return bytes(_rng.getrandbits(8) for _ in range(count))


def random_odd(bits):
    return _rng.getrandbits(bits) | (1 << (bits - 1)) | 1


def rsa_key_info(modulus, exponent, modulus_der=None):
    """`modulus_der` writes the modulus INTEGER as given (an empty one, say)."""
    key = sequence(modulus_der if modulus_der is not None else integer(modulus), integer(exponent))
    algorithm = sequence(tlv(0x06, bytes.fromhex("2a864886f70d010101")), b"\x05\x00")
    return sequence(algorithm, tlv(0x03, b"\x00" + key))


def dsa_key_info(p, q, g, y):
    algorithm = sequence(tlv(0x06, bytes.fromhex("2a8648ce380401")), sequence(integer(p), integer(q), integer(g)))
    return sequence(algorithm, tlv(0x03, b"\x00" + integer(y)))


def public_key_info(public_key):
    return public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


# ---- certificates

def key_id(public_key):
    """The key identifier python3-cryptography derives from a key."""
    return x509.SubjectKeyIdentifier.from_public_key(public_key).digest


def template(subject, issuer, ca, not_before=None, days=30, san=None, key=None, own_id=None, issuer_id=None):
    """`own_id` and `issuer_id` are the subject and authority key identifiers (none when
    not given): a made-up key has whatever identifier its certificate says."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
         .public_key((key or _template_key).public_key()).serial_number(_rng.getrandbits(63))
         .not_valid_before(not_before or now - datetime.timedelta(days=1))
         .not_valid_after((not_before or now) + datetime.timedelta(days=days)))
    b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    if own_id:
        b = b.add_extension(x509.SubjectKeyIdentifier(own_id), critical=False)
    if issuer_id:
        b = b.add_extension(x509.AuthorityKeyIdentifier(issuer_id, None, None), critical=False)
    if ca:
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
    elif san:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in san]), critical=False)
    return b.sign(_template_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


def signed(tbs_parts, signer, algorithm=None, signature=None, md5=False):
    """A certificate of the TBS elements (with the signature algorithm put in), signed by
    `signer` with SHA-256 (MD5 for an RSA signer with `md5`), or carrying `signature`
    (random bytes when None)."""
    if md5:
        algorithm = MD5_RSA
    if algorithm is None:
        algorithm = SHA256_RSA if isinstance(signer, rsa.RSAPrivateKey) or signer is None else (
            SHA256_DSA if isinstance(signer, dsa.DSAPrivateKey) else SHA256_ECDSA)
    parts = list(tbs_parts)
    parts[2] = algorithm
    tbs = sequence(*parts)
    if isinstance(signer, rsa.RSAPrivateKey):
        signature = signer.sign(tbs, padding.PKCS1v15(), hashes.MD5() if md5 else hashes.SHA256())
    elif isinstance(signer, ec.EllipticCurvePrivateKey):
        signature = signer.sign(tbs, ec.ECDSA(hashes.SHA256()))
    elif isinstance(signer, dsa.DSAPrivateKey):
        signature = signer.sign(tbs, hashes.SHA256())
    elif signature is None:
        signature = random_bytes(256)
    return sequence(tbs, algorithm, tlv(0x03, b"\x00" + signature))


def tbs_parts(der):
    """The TBS elements: version, serial, algorithm, issuer, validity, subject, key,
    extensions."""
    tbs = elements(der)[0][1]
    return [e for _, e in elements(tbs)]


def with_key(der, key_info, signer, algorithm=None, signature=None):
    parts = tbs_parts(der)
    parts[6] = key_info
    return signed(parts, signer, algorithm, signature)


def replace_validity(der, not_before, not_after, signer):
    parts = tbs_parts(der)
    parts[4] = sequence(not_before, not_after)
    return signed(parts, signer)


def replace_extension(der, oid_der, value, critical, signer, append=False, md5=False):
    """The extension named by `oid_der` (the whole OID element) given `value` as its
    extnValue content, or added at the end; `oid_der` may itself be malformed."""
    parts = tbs_parts(der)
    listed = [e for _, e in elements(elements(parts[7])[0][1])]
    new = sequence(oid_der, tlv(0x01, b"\xff") if critical else b"", tlv(0x04, value))
    replaced = False
    for i, extension in enumerate(listed):
        if not append and elements(extension)[0][1] == oid_der:
            listed[i], replaced = new, True
    if not replaced:
        listed.append(new)
    parts[7] = tlv(0xA3, sequence(*listed))
    return signed(parts, signer, md5=md5)


def oid(text):
    arcs = [int(a) for a in text.split(".")]
    body = bytes([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        body += bytes(reversed(chunk))
    return tlv(0x06, body)


def oversized_rsa_info(modulus_bits=16384, exponent_bits=16384):
    return rsa_key_info(random_odd(modulus_bits), random_odd(exponent_bits))


def oversized_chain(leaf_key, issuer_name, subject_name, count=57, root_name=None, san=None, root_id=None):
    leaf = with_key(template(subject_name, issuer_name, False, san=san, own_id=key_id(leaf_key.public_key()),
                             issuer_id=b"\x0c" * 20), public_key_info(leaf_key.public_key()), None)
    # Short random signatures: 57 of them fit in a handshake message of 256 KiB.
    candidates = [with_key(template(issuer_name, root_name or issuer_name, True, own_id=b"\x0c" * 20,
                                    issuer_id=root_id), oversized_rsa_info(), None, signature=random_bytes(64))
                  for _ in range(count)]
    return [leaf] + candidates


def name_constraint_flood(leaf_key, subtrees, addresses, host, constrained=True):
    import ipaddress
    ca_key = ec.generate_private_key(ec.SECP256R1())
    excluded = [x509.IPAddress(ipaddress.ip_network("10.%d.%d.0/24" % (i >> 8 & 255, i & 255)))
                for i in range(subtrees)]
    # Unconstrained, the CA holds as many addresses in a name extension of its own: a
    # chain of the same shape and nearly the same size, with nothing to compare.
    own = x509.NameConstraints(permitted_subtrees=None, excluded_subtrees=excluded) if constrained else \
        x509.SubjectAlternativeName([x509.IPAddress(n.value.network_address) for n in excluded])
    san = [x509.DNSName(host)] + [
        x509.IPAddress(ipaddress.ip_address("172.%d.%d.%d" % (16 + (i >> 16), i >> 8 & 255, i & 255)))
        for i in range(addresses)]
    start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
    end = start + datetime.timedelta(days=30)
    ca_name = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "Flood CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name)
          .issuer_name(x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "Flood Root")]))
          .public_key(ca_key.public_key()).serial_number(_rng.getrandbits(63))
          .not_valid_before(start).not_valid_after(end)
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(own, critical=constrained)
          .sign(_template_key, hashes.SHA256()))
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, host)])).issuer_name(ca_name)
            .public_key(leaf_key.public_key()).serial_number(_rng.getrandbits(63))
            .not_valid_before(start).not_valid_after(end)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName(san), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return [c.public_bytes(serialization.Encoding.DER) for c in (leaf, ca)]


def attribute_flood(leaf_key, count, host):
    def rdn_name(values):
        return sequence(tlv(0x31, b"".join(sequence(oid("2.5.4.3"), tlv(0x0C, v)) for v in values)))
    values = [b"%04x" % i for i in range(count)]
    ca_key = ec.generate_private_key(ec.SECP256R1())
    start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
    placeholder = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "Attribute Flood CA")])
    ca = (x509.CertificateBuilder().subject_name(placeholder)
          .issuer_name(x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "Attribute Flood Root")]))
          .public_key(ca_key.public_key()).serial_number(_rng.getrandbits(63))
          .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(_template_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
    parts = tbs_parts(ca)
    parts[5] = rdn_name(list(reversed(values)))
    ca = signed(parts, _template_key)
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, host)])).issuer_name(placeholder)
            .public_key(leaf_key.public_key()).serial_number(_rng.getrandbits(63))
            .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
            .sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
    parts = tbs_parts(leaf)
    parts[3] = rdn_name(values)
    return [signed(parts, ca_key), ca]


def pem(der):
    body = base64.b64encode(der).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return ("-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n").encode()
