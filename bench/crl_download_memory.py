#!/usr/bin/env python3
"""Peak memory of the TLS client's revocation check on the download path: a server
certificate (openssl s_server) whose distribution point is a list at the download cap
(2,900,000 entries, 63.8 MB) on a local http server, and bench_crl_download (a Release
tree) switching to TLS with revocation checking on. Each case runs in a process of its
own with a HOME of its own, so its peak (VmHWM) is that one handshake's,
and the cache it reads and writes is $HOME/CRL:

    DER or BER (the signed part, the entry list and each entry in the indefinite form)
    signed by the CA, or by another key (a list of the CA's name anyone on a plain-http
        path could send)
    the cache empty, or filled: with the CA's list by an earlier run of the client; with
        the forged one written there as the cache writes lists (before the lists were
        kept only once their signature held, a client put it there itself)

The floor is the same handshake with revocation checking off. The list server counts
the downloads of each case (a list refused on its signature is asked for once more,
fresh). With --unsized the server sends no Content-Length (the connection's end ends
the body).

    python3 bench/crl_download_memory.py [--entries N] [--unsized] [--build DIR]
"""

import argparse
import datetime
import hashlib
import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import NameOID

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crl_memory_vs_openssl import ber, der, der_int, utc  # noqa: E402
from openssl_speed import ROOT, build  # noqa: E402

NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0, tzinfo=None)
FIRST_SERIAL = 0x100000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_list(entries, issuer, signer, indefinite):
    """A list of `entries` serials from FIRST_SERIAL, none of them the server's."""
    sha256_rsa = der(0x30, der(0x06, bytes.fromhex("2a864886f70d01010b")) + b"\x05\x00")
    revoked_at = utc(NOW - datetime.timedelta(days=10))
    body = b"".join(der(0x30, der_int(FIRST_SERIAL + i) + revoked_at) for i in range(entries))
    number = der(0xA0, der(0x30, der(0x30, der(0x06, bytes.fromhex("551d14")) + der(0x04, der_int(1)))))
    wrap = ber if indefinite else der
    tbs = wrap(0x30, der_int(1) + sha256_rsa + issuer.public_bytes() + utc(NOW - datetime.timedelta(days=1))
               + utc(NOW + datetime.timedelta(days=6)) + wrap(0x30, body) + number)
    signature = signer.sign(tbs, padding.PKCS1v15(), hashes.SHA256())
    return der(0x30, tbs + sha256_rsa + der(0x03, b"\x00" + signature))


def as_cached(data):
    """The list as the cache writes it: PEM in lines of 64."""
    import base64
    text = base64.b64encode(data)
    lines = b"".join(text[i:i + 64] + b"\n" for i in range(0, len(text), 64))
    return b"-----BEGIN X509 CRL-----\n" + lines + b"-----END X509 CRL-----\n"


class ListServer:
    """Serves FOLDER/list.crl on 127.0.0.1; counts the requests."""

    def __init__(self, folder, unsized):
        self.requests = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0" if unsized else "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.requests += 1
                with open(os.path.join(folder, "list.crl"), "rb") as f:
                    data = f.read()
                self.send_response(200)
                if unsized:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                else:
                    self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    self.wfile.write(data)
                except OSError:
                    pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--entries", type=int, default=2_900_000)
    parser.add_argument("--unsized", action="store_true")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()
    exe = os.path.join(build(args.build, "bench_crl_download"), "bench_crl_download")
    with tempfile.TemporaryDirectory() as folder:
        lists = ListServer(folder, args.unsized)
        point = "http://127.0.0.1:%d/list.crl" % lists.port
        ca_key = rsa.generate_private_key(65537, 2048)
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Bench Download CA")])
        ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
              .serial_number(1).not_valid_before(NOW - datetime.timedelta(days=30))
              .not_valid_after(NOW + datetime.timedelta(days=30))
              .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
              .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                             critical=True)
              .sign(ca_key, hashes.SHA256()))
        leaf_key = ec.generate_private_key(ec.SECP256R1())
        leaf = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME,
                                                                                        "localhost")]))
                .issuer_name(ca_name).public_key(leaf_key.public_key()).serial_number(2)
                .not_valid_before(NOW - datetime.timedelta(days=3)).not_valid_after(NOW + datetime.timedelta(days=30))
                .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
                .add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
                    [x509.UniformResourceIdentifier(point)], None, None, None)]), critical=False)
                .sign(ca_key, hashes.SHA256()))
        paths = {n: os.path.join(folder, n) for n in ("ca.pem", "leaf.pem", "leaf.key")}
        with open(paths["ca.pem"], "wb") as f:
            f.write(ca.public_bytes(serialization.Encoding.PEM))
        with open(paths["leaf.pem"], "wb") as f:
            f.write(leaf.public_bytes(serialization.Encoding.PEM))
        with open(paths["leaf.key"], "wb") as f:
            f.write(leaf_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
        port = free_port()
        server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert",
                                   paths["leaf.pem"], "-key", paths["leaf.key"], "-quiet"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                with socket.socket() as s:
                    if s.connect_ex(("127.0.0.1", port)) == 0:
                        break
                time.sleep(0.05)

            def client(home, *extra):
                env = dict(os.environ, HOME=home)
                out = subprocess.run([exe, paths["ca.pem"], str(port), *extra], env=env, check=True,
                                     capture_output=True, text=True, timeout=600).stdout
                return dict(line.split() for line in out.splitlines())

            with tempfile.TemporaryDirectory() as home:
                floor = int(client(home, "--no-lists")["crl_peak_kib"])
            other = rsa.generate_private_key(65537, 2048)
            cache_name = hashlib.sha1(point.encode()).hexdigest() + ".crl"
            print(f"list: {args.entries} entries; the handshake alone peaks at {floor / 1024:.1f} MiB"
                  f"{'; served without a length' if args.unsized else ''}")
            print(f"{'form':5} {'signed by':10} {'cache':7} {'peak MiB':>9} {'less floor':>11} {'MB':>6} "
                  f"{'downloads':>9} {'verdict':>8} {'seconds':>8} {'cache after':>12}")
            for form in ("DER", "BER"):
                for signer in ("the CA", "another"):
                    data = make_list(args.entries, ca_name, ca_key if signer == "the CA" else other, form == "BER")
                    with open(os.path.join(folder, "list.crl"), "wb") as f:
                        f.write(data)
                    for cache in ("empty", "filled"):
                        with tempfile.TemporaryDirectory() as home:
                            if cache == "filled":
                                if signer == "the CA":
                                    client(home)
                                else:
                                    os.makedirs(os.path.join(home, "CRL"), mode=0o700)
                                    with open(os.path.join(home, "CRL", cache_name), "wb") as f:
                                        f.write(as_cached(data))
                            lists.requests = 0
                            row = client(home)
                            kept = os.listdir(os.path.join(home, "CRL")) if os.path.isdir(
                                os.path.join(home, "CRL")) else []
                            peak = int(row["crl_peak_kib"])
                            verdict = "ok" if row["crl_error"] == "0" else "refused"
                            print(f"{form:5} {signer:10} {cache:7} {peak / 1024:9.1f} {(peak - floor) / 1024:11.1f} "
                                  f"{len(data) / 1e6:6.1f} {lists.requests:9d} {verdict:>8} "
                                  f"{float(row['crl_seconds']):8.2f} {'the list' if kept else 'nothing':>12}")
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
