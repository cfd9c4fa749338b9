#!/usr/bin/env python3
"""Serves a revocation list over HTTP on 127.0.0.1 for the revocation-list cache tests.

    crl_server.py FOLDER

Makes a CA (FOLDER/ca.pem) and its list revoking serial 0x1234 (FOLDER/crl.der and
crl.pem) with python3-cryptography, and a list of the CA's name signed by another key
with a later next update (FOLDER/forged.der), prints "PORT <n>" once listening, then
answers: /crl.der and /crl.pem the list, /forged the forged list,
/missing 404, /bad a body that is no list, /loop a redirection to itself, /redir a
redirection to /crl.der, /held the list once the file FOLDER/release exists, /stall
nothing for 40 s, /huge 64 MiB and one byte of zeros, /huge-unsized the same without a
length (the connection's end ends it).
Every request's path goes to stdout. It stops by itself after 300 s.
"""

import datetime
import http.server
import os
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def make_files(folder):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "CRL Test CA")])
    now = datetime.datetime.now(datetime.timezone.utc)
    ca = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
          .serial_number(1).not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
          .sign(key, hashes.SHA256()))
    revoked = (x509.RevokedCertificateBuilder().serial_number(0x1234)
               .revocation_date(now - datetime.timedelta(hours=1)).build())
    crl = (x509.CertificateRevocationListBuilder().issuer_name(name).last_update(now - datetime.timedelta(hours=1))
           .next_update(now + datetime.timedelta(days=7)).add_revoked_certificate(revoked)
           .sign(key, hashes.SHA256()))
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    der = crl.public_bytes(serialization.Encoding.DER)
    pem = crl.public_bytes(serialization.Encoding.PEM)
    with open(os.path.join(folder, "crl.der"), "wb") as f:
        f.write(der)
    with open(os.path.join(folder, "crl.pem"), "wb") as f:
        f.write(pem)
    # A forger names a later next update than the CA's.
    forged = (x509.CertificateRevocationListBuilder().issuer_name(name)
              .last_update(now - datetime.timedelta(hours=1)).next_update(now + datetime.timedelta(days=30))
              .sign(ec.generate_private_key(ec.SECP256R1()), hashes.SHA256()))
    forged = forged.public_bytes(serialization.Encoding.DER)
    with open(os.path.join(folder, "forged.der"), "wb") as f:
        f.write(forged)
    return der, pem, forged


def main():
    der, pem, forged = make_files(sys.argv[1])

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body=b"", headers=()):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            print("GET " + self.path, flush=True)
            if self.path == "/crl.der":
                self.reply(200, der, [("Content-Type", "application/pkix-crl")])
            elif self.path == "/crl.pem":
                self.reply(200, pem)
            elif self.path == "/forged":
                self.reply(200, forged)
            elif self.path == "/bad":
                self.reply(200, b"this is not a revocation list\n")
            elif self.path == "/loop":
                self.reply(302, headers=[("Location", "/loop")])
            elif self.path == "/redir":
                self.reply(302, headers=[("Location", "/crl.der")])
            elif self.path == "/held":
                # The list once FOLDER/release exists (10 s at the most).
                release = os.path.join(sys.argv[1], "release")
                end = time.time() + 10
                while not os.path.exists(release) and time.time() < end:
                    time.sleep(0.005)
                self.reply(200, der, [("Content-Type", "application/pkix-crl")])
            elif self.path == "/stall":
                time.sleep(40)
            elif self.path in ("/huge", "/huge-unsized"):
                size = (64 << 20) + 1
                self.send_response(200)
                if self.path == "/huge":
                    self.send_header("Content-Length", str(size))
                else:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                self.end_headers()
                piece = bytes(1 << 20)
                try:
                    while size > 0:
                        n = min(size, len(piece))
                        self.wfile.write(piece[:n])
                        size -= n
                except OSError:
                    pass
            else:
                self.reply(404, b"not found")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Timer(300, server.shutdown).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
