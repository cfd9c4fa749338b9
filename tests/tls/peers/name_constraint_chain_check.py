#!/usr/bin/env python3
"""Chains of a peer's own making, issued by nobody anyone trusts, sent in a live
handshake with a time-out of TIMEOUT seconds:
  - a CA with 5,000 excluded iPAddress subtrees over a leaf of 5,000 addresses
    (25,000,000 name comparisons had the constraints been checked; seconds of CPU in
    a release build before): a chain that reaches no anchor binds nothing to its
    constraints;
  - a leaf whose issuer name is one RDN of 9,000 attributes, under a CA whose subject
    holds them in reverse order (matched pair by pair, 40,000,000 comparisons each time
    the two names were compared: a second of a release build's CPU, 90 s of this
    client's under the sanitizers);
each sent
  - by openssl s_server -cert_chain to the tls_peer client, TLS 1.2 and TLS 1.3;
  - by openssl s_client -cert_chain to the tls_peer server that asks for a client
    certificate, TLS 1.2 and TLS 1.3, handshaking in Connect and on the background
    reader (--async).
Each handshake must end, refused with a bad_certificate alert, well within its
time-out.

Usage: name_constraint_chain_check.py PATH_TO_TLS_PEER"""

import os
import resource
import subprocess
import sys
import tempfile
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

from openssl_server import OpensslServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pki", "peers"))
import raw_certificates  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from childio import ChildOutput  # noqa: E402

PEER = sys.argv[1]
HOST = "db.example.test"
TIMEOUT = 10
COUNT = 5000
ATTRIBUTES = 9000


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def server_identity(folder):
    """A self-signed certificate for the tls_peer server; its own file is the server's
    only trusted certificate, so no client chain under it exists."""
    import datetime
    key = rsa.generate_private_key(65537, 2048)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Name Constraint Check Server")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(7).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30)).sign(key, hashes.SHA256()))
    return (write(os.path.join(folder, "server.pem"), cert.public_bytes(serialization.Encoding.PEM)),
            write(os.path.join(folder, "server.key"), key_pem(key)))


def client_side(paths, version):
    """Our client against s_server: (ok, report)."""
    env = dict(os.environ, SSL_CERT_FILE=paths["roots.pem"])
    with OpensslServer(paths["leaf.pem"], paths["leaf.key"],
                       ["-rev", "-naccept", "1", "-cert_chain", paths["chain.pem"]]) as server:
        before, start = children_cpu(), time.monotonic()
        try:
            out = subprocess.run([PEER, "connect", "127.0.0.1", str(server.port), "--host", HOST, "--min", version,
                                  "--max", version, "--timeout", str(TIMEOUT)], input=b"x\n", stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, env=env, timeout=300)
            code, text = out.returncode, out.stdout.decode(errors="replace").strip()
        except subprocess.TimeoutExpired:
            code, text = -1, "still running after 300 s"
        wall, cpu = time.monotonic() - start, children_cpu() - before
        try:
            server.process.wait(30)
        except subprocess.TimeoutExpired:
            pass
        said = ChildOutput(server.process.stdout, "openssl s_server").rest(10).decode(errors="replace") \
            if server.process.poll() is not None else ""
    alert = "alert bad certificate" in said and "SSL alert number 42" in said
    ok = code == 1 and text.startswith("error ") and alert and wall < TIMEOUT and cpu < TIMEOUT
    return ok, "client, TLS %s: exit %d, %.2f s wall, %.2f s CPU, %r, bad_certificate %s" % (
        version, code, wall, cpu, text[:160], "received" if alert else "NOT received")


def server_side(paths, version, background=False):
    """Our server, asking for a client certificate, against s_client: (ok, report)."""
    server = subprocess.Popen([PEER, "serve", "--cert", paths["server.pem"], "--key", paths["server.key"],
                               "--request-cert", paths["server.pem"], "--connections", "1", "--min", version,
                               "--max", version, "--timeout", str(TIMEOUT)] + (["--async"] if background else []),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        said = ChildOutput(server.stdout, "tls_peer serve")
        port = int(said.line(60).split()[1])
        before, start = children_cpu(), time.monotonic()
        client = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1_2" if version == "1.2"
                                 else "-tls1_3", "-cert", paths["leaf.pem"], "-key", paths["leaf.key"], "-cert_chain",
                                 paths["chain.pem"], "-ign_eof"], input=b"x\n", stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=300)
        try:
            server.wait(300)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(10)
        wall, cpu = time.monotonic() - start, children_cpu() - before
        said = said.rest(10).decode(errors="replace").strip()
    finally:
        if server.poll() is None:
            server.kill()
            server.wait(10)
    heard = client.stdout.decode(errors="replace")
    alert = "alert bad certificate" in heard or "alert number 42" in heard
    ok = said.startswith("error ") and alert and wall < TIMEOUT
    return ok, "server%s, TLS %s: %.2f s wall, %.2f s CPU (both ends), server %r, bad_certificate %s" % (
        " (background reader)" if background else "", version, wall, cpu, said[:160],
        "received" if alert else "NOT received")


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        key = rsa.generate_private_key(65537, 2048)
        server_pem, server_key = server_identity(tmp)
        floods = [("5,000 subtrees over 5,000 addresses", raw_certificates.name_constraint_flood(key, COUNT, COUNT,
                                                                                                 HOST)),
                  ("an RDN of 9,000 attributes", raw_certificates.attribute_flood(key, ATTRIBUTES, HOST))]
        for title, (leaf, ca) in floods:
            print(title)
            paths = {"leaf.pem": write(os.path.join(tmp, "leaf.pem"), raw_certificates.pem(leaf)),
                     "chain.pem": write(os.path.join(tmp, "chain.pem"), raw_certificates.pem(ca)),
                     "leaf.key": write(os.path.join(tmp, "leaf.key"), key_pem(key)),
                     # No system root in common with the chain: the client's trust is its own.
                     "roots.pem": write(os.path.join(tmp, "roots.pem"), b""),
                     "server.pem": server_pem, "server.key": server_key}
            for side in (client_side, server_side, lambda p, v: server_side(p, v, background=True)):
                for version in ("1.2", "1.3"):
                    ok, report = side(paths, version)
                    print("  %s: %s" % (report, "ok" if ok else "FAILED"), flush=True)
                    failures += 0 if ok else 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
