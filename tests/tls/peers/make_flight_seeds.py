#!/usr/bin/env python3
"""Writes fuzz/seeds/tls_server_flight/: the first flights of openssl s_server (ServerHello
up to ServerHelloDone, as the records arrive) answering a TLS 1.2 or TLS 1.0 ClientHello
built here, one per kind of key exchange and certificate: RSA, DHE, ECDHE on x25519 and
P-256 with RSA and ECDSA certificates, and a TLS 1.0 ECDHE flight. Each seed is the
fuzz target's two leading bytes (offer 1, no cut) and the records.

Run: /usr/bin/python3 tests/tls/peers/make_flight_seeds.py"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

from openssl_server import OpensslServer

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "..", "fuzz", "seeds", "tls_server_flight")

SUITES = [0x002F, 0x0035, 0x009C, 0x0033, 0x009E, 0xC013, 0xC02F, 0xC009, 0xC02B, 0xCCA8]


def vector(width, data):
    return len(data).to_bytes(width, "big") + data


def extension(code, body):
    return struct.pack(">HH", code, len(body)) + body


def client_hello(version):
    body = bytes([3, version]) + os.urandom(32) + b"\x00"
    body += vector(2, b"".join(struct.pack(">H", s) for s in SUITES)) + b"\x01\x00"
    groups = vector(2, struct.pack(">HHH", 0x001D, 0x0017, 0x0018))
    schemes = vector(2, struct.pack(">HHHHH", 0x0401, 0x0403, 0x0804, 0x0201, 0x0203))
    extensions = (extension(0xFF01, b"\x00") + extension(0x0017, b"") + extension(0x000B, b"\x01\x00") +
                  extension(0x000A, groups) + extension(0x000D, schemes))
    body += vector(2, extensions)
    message = b"\x01" + vector(3, body)
    return b"\x16\x03\x01" + vector(2, message)


def read_flight(sock):
    """The records up to the one holding ServerHelloDone."""
    data = b""
    deadline = time.time() + 20
    while time.time() < deadline:
        at = 0
        while at + 5 <= len(data):
            length = int.from_bytes(data[at + 3:at + 5], "big")
            if at + 5 + length > len(data):
                break
            record = data[at + 5:at + 5 + length]
            # Handshake messages of the record: stop at ServerHelloDone (type 14).
            pos = 0
            while data[at] == 22 and pos + 4 <= len(record):
                if record[pos] == 14:
                    return data[:at + 5 + length]
                pos += 4 + int.from_bytes(record[pos + 1:pos + 4], "big")
            at += 5 + length
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    raise RuntimeError("no ServerHelloDone from the server")


def run(args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def capture(tmp, name, version, cipher, cert, extra):
    with OpensslServer(os.path.join(tmp, cert + ".crt"), os.path.join(tmp, cert + ".key"),
                       ["-cipher", cipher, "-naccept", "1", "-www"] + extra) as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=20) as c:
            c.sendall(client_hello(version))
            flight = read_flight(c)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(b"\x01\x00" + flight)
    print(name, len(flight))


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", os.path.join(tmp, "rsa.key"),
             "-out", os.path.join(tmp, "rsa.crt"), "-subj", "/CN=localhost", "-days", "30"])
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             os.path.join(tmp, "ec.key"), "-out", os.path.join(tmp, "ec.crt"), "-subj", "/CN=localhost", "-days",
             "30"])
        run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048", "-out",
             os.path.join(tmp, "dh.pem")])
        capture(tmp, "rsa_tls12", 3, "AES128-SHA", "rsa", ["-tls1_2"])
        capture(tmp, "dhe_rsa_tls12", 3, "DHE-RSA-AES128-GCM-SHA256", "rsa",
                ["-tls1_2", "-dhparam", os.path.join(tmp, "dh.pem")])
        capture(tmp, "ecdhe_rsa_x25519_tls12", 3, "ECDHE-RSA-AES128-GCM-SHA256", "rsa",
                ["-tls1_2", "-groups", "X25519"])
        capture(tmp, "ecdhe_ecdsa_p256_tls12", 3, "ECDHE-ECDSA-AES128-GCM-SHA256", "ec",
                ["-tls1_2", "-groups", "P-256"])
        capture(tmp, "ecdhe_rsa_tls10", 1, "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", "rsa",
                ["-tls1", "-groups", "P-256"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
