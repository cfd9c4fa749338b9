#!/usr/bin/env python3
"""openssl s_server on 127.0.0.1 sends the tls_peer client a leaf "issued" by a name
and 57 certificates of that name, each with a 16,384-bit RSA modulus and a 16,384-bit
public exponent (random numbers; every signature random bytes): no CA and no key are
needed to send it. The client must refuse it with a bad_certificate alert, spending
little CPU: no arithmetic runs on a key past the sizes any signer uses.

The CPU bound is generous (a sanitizer build on a loaded machine); before the bounds
one such certificate cost seconds of CPU in a release build, and all of them minutes.

Usage: oversized_chain_check.py PATH_TO_TLS_PEER"""

import os
import resource
import subprocess
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

from openssl_server import OpensslServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pki", "peers"))
import raw_certificates  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from childio import ChildOutput  # noqa: E402

PEER = sys.argv[1]
HOST = "db.example.test"
CPU_LIMIT = 10.0


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def main():
    with tempfile.TemporaryDirectory() as tmp:
        key = rsa.generate_private_key(65537, 2048)
        chain = raw_certificates.oversized_chain(key, name("Oversized Issuer CA"), name(HOST), 57,
                                                 root_name=name("Oversized Root"), san=[HOST])
        paths = {n: os.path.join(tmp, n) for n in ("leaf.pem", "leaf.key", "chain.pem", "roots.pem")}
        with open(paths["leaf.pem"], "wb") as f:
            f.write(raw_certificates.pem(chain[0]))
        with open(paths["chain.pem"], "wb") as f:
            f.write(b"".join(raw_certificates.pem(c) for c in chain[1:]))
        with open(paths["leaf.key"], "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        # No system root in common with the chain: the client's trust is its own.
        with open(paths["roots.pem"], "wb") as f:
            f.write(b"")
        env = dict(os.environ, SSL_CERT_FILE=paths["roots.pem"])
        failures = []
        for version in ("1.2", "1.3"):
            with OpensslServer(paths["leaf.pem"], paths["leaf.key"],
                               ["-rev", "-naccept", "1", "-cert_chain", paths["chain.pem"]]) as server:
                before = children_cpu()
                out = subprocess.run([PEER, "connect", "127.0.0.1", str(server.port), "--host", HOST, "--min",
                                      version, "--max", version], input=b"x\n", stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, timeout=120)
                cpu = children_cpu() - before
                # s_server ends after its one connection and says which alert it got.
                try:
                    server.process.wait(30)
                except subprocess.TimeoutExpired:
                    pass
                said = ChildOutput(server.process.stdout, "openssl s_server").rest(10).decode(errors="replace") \
                    if server.process.poll() is not None else ""
            text = out.stdout.decode(errors="replace")
            alert = "alert bad certificate" in said and "SSL alert number 42" in said
            ok = out.returncode == 1 and text.startswith("error ") and alert and cpu < CPU_LIMIT
            print("oversized chain, TLS %s: exit %d, %.2f s of client CPU, client %r, bad_certificate %s: %s" %
                  (version, out.returncode, cpu, text.strip()[:160], "received" if alert else "NOT received",
                   "ok" if ok else "FAILED"))
            if not alert:
                print(said[-2000:])
            if not ok:
                failures.append(version)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
