#!/usr/bin/env python3
"""Makes the certificates the TLS client component's tests serve with openssl s_server,
gnutls-serv and Python's ssl module, with python3-cryptography (EC P-256 keys, quick
to make):

    ca.crt ca.key              the root the client trusts ("SSL Client Test CA")
    other_ca.crt               a second root, issuer of other_client
    localhost.crt/.key         DNS:localhost and IP:127.0.0.1
    other.crt/.key             DNS:other.test only (the default of a virtual host)
    expired.crt/.key           localhost, expired yesterday
    self.crt/.key              localhost, self-signed
    client.crt/.key            CN=client, issued by the CA, client auth
    client_b.crt/.key          CN=client-b, issued by the CA
    other_client.crt/.key      CN=other-client, issued by other_ca
    revoked.crt/.key           localhost, revoked in ca.crl, distribution point on the
                               list server
    listed.crt/.key            localhost, not revoked, same distribution point
    dead_point.crt/.key        localhost, distribution point on DEAD_PORT
    bad_signature.crt/.key     localhost with the list server's distribution point and
                               a signature that does not verify
    https_list.crt/.key        localhost, distribution point https://localhost:HTTPS_PORT/
                               ca.crl: the certificate of the https server of that list
    https_revoked.crt/.key     localhost, revoked in ca.crl, distribution point on the
                               https list server
    ca.crl                     the CA's list (DER) revoking revoked.crt and https_revoked.crt
    pinned_forged.crt/.key     localhost, distribution point /forged_empty.crl: a list of
                               the CA's name signed by another key, listing nothing
    pinned_fresh.crt/.key      localhost, distribution point /forged_fresh.crl: the same,
                               whose freshest-CRL point is /elsewhere.crl (served too)
    anchor_inter.crt           a CA issued by the root, distribution point
                               /root_forged.crl: a list of the root's name signed by a
                               fresh key that revokes anchor_inter
    anchor_leaf.crt/.key       localhost, issued by anchor_inter
    shadow_anchor.crt          a CA issued by the root, distribution point
                               /shadow_anchor.crl: a list of the root's name signed by
                               the key of a CA of the root's name shadow_anchor issued
    shadow_leaf.crt/.key       localhost, issued by that CA; shadow_chain.pem holds the
                               CA and shadow_anchor, as the server sends them
    chain_*.pem                leaf then CA, as servers send them
    intermediate.crt           a CA issued by the root ("SSL Client Test Intermediate")
    int_localhost.crt/.key     localhost as above, issued by the intermediate
    int_client.crt/.key        CN=int-client, issued by the intermediate, client auth
    root_intermediate.pem      the root, then the intermediate (a trust file)
    intermediate_root.pem      the same two the other way round

Usage: ssl_client_peers.py OUTDIR CRL_PORT DEAD_PORT [HTTPS_PORT]
(the two https_ certificates only with HTTPS_PORT)
"""

import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

OUT, CRL_PORT, DEAD_PORT = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
HTTPS_PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 0
os.makedirs(OUT, exist_ok=True)
NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
DAY = datetime.timedelta(days=1)
serial = [1000]


def key():
    return ec.generate_private_key(ec.SECP256R1())


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Tessaly Test"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def write(stem, cert, k=None):
    with open(os.path.join(OUT, stem + ".crt"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if k is not None:
        with open(os.path.join(OUT, stem + ".key"), "wb") as f:
            f.write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))


def make_ca(cn, issuer=None, issuer_key=None, point=None):
    k = key()
    b = (x509.CertificateBuilder().subject_name(name(cn))
         .issuer_name(name(cn) if issuer is None else issuer.subject).public_key(k.public_key())
         .serial_number(serial[0]).not_valid_before(NOW - DAY).not_valid_after(NOW + 30 * DAY)
         .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
         .add_extension(x509.KeyUsage(True, False, False, False, False, True, True, False, False), critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(k.public_key()), critical=False))
    if point is not None:
        b = b.add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
            [x509.UniformResourceIdentifier(point)], None, None, None)]), critical=False)
    serial[0] += 1
    return b.sign(k if issuer is None else issuer_key, hashes.SHA256()), k


def make_leaf(cn, issuer, issuer_key, dns=(), ips=(), client=False, not_after=None, point=None, self_signed=False):
    k = key()
    subject = name(cn)
    b = (x509.CertificateBuilder().subject_name(subject)
         .issuer_name(subject if self_signed else issuer.subject).public_key(k.public_key())
         .serial_number(serial[0]).not_valid_before(NOW - 3 * DAY)
         .not_valid_after(not_after or NOW + 30 * DAY)
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
         .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True)
         .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH if client
                                               else ExtendedKeyUsageOID.SERVER_AUTH]), critical=False))
    serial[0] += 1
    names = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    if names:
        b = b.add_extension(x509.SubjectAlternativeName(names), critical=False)
    if point is not None:
        b = b.add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
            [x509.UniformResourceIdentifier(point)], None, None, None)]), critical=False)
    return b.sign(k if self_signed else issuer_key, hashes.SHA256()), k


ca, ca_key = make_ca("SSL Client Test CA")
other_ca, other_ca_key = make_ca("SSL Client Other CA")
write("ca", ca, ca_key)
write("other_ca", other_ca)

list_point = "http://127.0.0.1:%d/ca.crl" % CRL_PORT
dead_point = "http://127.0.0.1:%d/ca.crl" % DEAD_PORT
leaves = {
    "localhost": make_leaf("localhost", ca, ca_key, ["localhost"], ["127.0.0.1"]),
    "other": make_leaf("other.test", ca, ca_key, ["other.test"]),
    "expired": make_leaf("localhost", ca, ca_key, ["localhost"], ["127.0.0.1"], not_after=NOW - DAY),
    "self": make_leaf("localhost", None, None, ["localhost"], ["127.0.0.1"], self_signed=True),
    "client": make_leaf("client", ca, ca_key, client=True),
    "client_b": make_leaf("client-b", ca, ca_key, client=True),
    "other_client": make_leaf("other-client", other_ca, other_ca_key, client=True),
    "revoked": make_leaf("localhost", ca, ca_key, ["localhost"], ["127.0.0.1"], point=list_point),
    "listed": make_leaf("localhost", ca, ca_key, ["localhost"], ["127.0.0.1"], point=list_point),
    "dead_point": make_leaf("localhost", ca, ca_key, ["localhost"], ["127.0.0.1"], point=dead_point),
    "bad_signature": make_leaf("localhost", ca, ca_key, ["localhost"], ["127.0.0.1"], point=list_point),
    "pinned_forged": make_leaf("localhost", ca, ca_key, ["localhost"], ["127.0.0.1"],
                               point="http://127.0.0.1:%d/forged_empty.crl" % CRL_PORT),
    "pinned_fresh": make_leaf("localhost", ca, ca_key, ["localhost"], ["127.0.0.1"],
                              point="http://127.0.0.1:%d/forged_fresh.crl" % CRL_PORT),
}
if HTTPS_PORT:
    https_point = "https://localhost:%d/ca.crl" % HTTPS_PORT
    for stem in ("https_list", "https_revoked"):
        leaves[stem] = make_leaf("localhost", ca, ca_key, ["localhost"], ["127.0.0.1"], point=https_point)
for stem, (cert, k) in leaves.items():
    write(stem, cert, k)
    if stem == "bad_signature":
        # The last byte of the DER is the signature's: changed, it no longer verifies.
        der = bytearray(cert.public_bytes(serialization.Encoding.DER))
        der[-1] ^= 0x01
        cert = x509.load_der_x509_certificate(bytes(der))
        write(stem, cert)
    with open(os.path.join(OUT, "chain_%s.pem" % stem), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        if stem != "self":
            f.write(ca.public_bytes(serialization.Encoding.PEM))

# An intermediate CA under the root, and a server and a client certificate it issued;
# the trust files hold the root and the intermediate in either order.
intermediate, intermediate_key = make_ca("SSL Client Test Intermediate", ca, ca_key)
write("intermediate", intermediate)
for stem, (cert, k) in {
        "int_localhost": make_leaf("localhost", intermediate, intermediate_key, ["localhost"], ["127.0.0.1"]),
        "int_client": make_leaf("int-client", intermediate, intermediate_key, client=True)}.items():
    write(stem, cert, k)
for stem, certs in (("root_intermediate", (ca, intermediate)), ("intermediate_root", (intermediate, ca))):
    with open(os.path.join(OUT, stem + ".pem"), "wb") as f:
        for cert in certs:
            f.write(cert.public_bytes(serialization.Encoding.PEM))

# An intermediate with a distribution point of its own, taken as the trust anchor, and
# a server certificate it issued.
anchor_inter, anchor_key = make_ca("SSL Client Anchor Intermediate", ca, ca_key,
                                   point="http://127.0.0.1:%d/root_forged.crl" % CRL_PORT)
write("anchor_inter", anchor_inter)
write("anchor_leaf", *make_leaf("localhost", anchor_inter, anchor_key, ["localhost"], ["127.0.0.1"]))


# Another intermediate taken as the anchor, and under it a CA of the root's name that the
# intermediate's key made, which issued a server certificate: the server sends that CA
# and the anchor, and the anchor's point serves a list of the root's name that CA signed.
shadow_anchor, shadow_anchor_key = make_ca("SSL Client Shadow Anchor", ca, ca_key,
                                           point="http://127.0.0.1:%d/shadow_anchor.crl" % CRL_PORT)
shadow_ca, shadow_key = make_ca("SSL Client Test CA", shadow_anchor, shadow_anchor_key)
write("shadow_anchor", shadow_anchor)
write("shadow_leaf", *make_leaf("localhost", shadow_ca, shadow_key, ["localhost"], ["127.0.0.1"]))
with open(os.path.join(OUT, "shadow_chain.pem"), "wb") as f:
    for cert in (shadow_ca, shadow_anchor):
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def forged_list(revoked=(), freshest=None, signer=None):
    """A list of the CA's name signed by a key of nobody's (or `signer`)."""
    b = (x509.CertificateRevocationListBuilder().issuer_name(ca.subject).last_update(NOW - DAY)
         .next_update(NOW + 7 * DAY))
    for number in revoked:
        b = b.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(number)
                                      .revocation_date(NOW - DAY).build())
    if freshest:
        b = b.add_extension(x509.FreshestCRL([x509.DistributionPoint(
            [x509.UniformResourceIdentifier(freshest)], None, None, None)]), critical=False)
    return b.sign(signer or key(), hashes.SHA256()).public_bytes(serialization.Encoding.DER)


for stem, data in (("forged_empty", forged_list()),
                   ("forged_fresh", forged_list(freshest="http://127.0.0.1:%d/elsewhere.crl" % CRL_PORT)),
                   ("elsewhere", forged_list()),
                   ("root_forged", forged_list(revoked=[anchor_inter.serial_number])),
                   ("shadow_anchor", forged_list(signer=shadow_key))):
    with open(os.path.join(OUT, stem + ".crl"), "wb") as f:
        f.write(data)

crl = (x509.CertificateRevocationListBuilder().issuer_name(ca.subject).last_update(NOW - DAY)
       .next_update(NOW + 7 * DAY))
for stem in ("revoked", "https_revoked"):
    if stem in leaves:
        crl = crl.add_revoked_certificate(x509.RevokedCertificateBuilder()
                                          .serial_number(leaves[stem][0].serial_number)
                                          .revocation_date(NOW - DAY).build())
crl = crl.sign(ca_key, hashes.SHA256())
with open(os.path.join(OUT, "ca.crl"), "wb") as f:
    f.write(crl.public_bytes(serialization.Encoding.DER))
print("ready", flush=True)
