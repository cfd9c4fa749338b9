#!/usr/bin/env python3
"""Writes tests/vectors/tls/hello_extensions.vec: the extension blocks of the RFC 8448
section 3 trace, and the first flights (ClientHello records) of openssl s_client and
gnutls-cli caught by a listener on 127.0.0.1 that speaks no TLS at all.

Before writing, the trace's key shares are proved with python3-cryptography (each public
value is the X25519 product of the trace's private key), and each client must offer the
extensions its flags ask for. `--out FILE` writes elsewhere: CI catches fresh flights
into its build tree and runs the C++ reader over them."""

import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "vectors", "tls", "hello_extensions.vec")

# RFC 8448 section 3 (simple 1-RTT handshake): the private keys and the extension blocks
# of the ClientHello, ServerHello and EncryptedExtensions.
TRACE_CLIENT_PRIVATE = "49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005"
TRACE_SERVER_PRIVATE = "b1580eeadf6dd589b8ef4f2d5652578cc810e9980191ec8d058308cea216a21e"
TRACE_CLIENT_SHARE = "99381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c"
TRACE_SERVER_SHARE = "c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f"
TRACE_CLIENT_BLOCK = (
    "0091" "0000000b0009000006736572766572" "ff01000100"
    "000a00140012001d0017001800190100010101020103010400230000"
    "003300260024001d0020" + TRACE_CLIENT_SHARE +
    "002b0003020304"
    "000d0020001e040305030603020308040805080604010501060102010402050206020202"
    "002d00020101" "001c00024001")
TRACE_SERVER_BLOCK = "002e" "003300240 01d0020".replace(" ", "") + TRACE_SERVER_SHARE + "002b00020304"
TRACE_ENCRYPTED_BLOCK = "0022" "000a00140012001d00170018001901000101010201030104" "001c00024001" "00000000"

CLIENTS = [
    ("openssl s_client -tls1_3 -servername -alpn -groups -sigalgs -maxfraglen",
     ["openssl", "s_client", "-connect", "127.0.0.1:PORT", "-tls1_3", "-servername", "db.tls.test",
      "-alpn", "tds/8.0,h2", "-groups", "X25519:P-256:ffdhe2048", "-sigalgs",
      "ECDSA+SHA256:RSA-PSS+SHA256:rsa_pss_pss_sha384:ed25519:RSA+SHA512", "-maxfraglen", "2048"],
     "0000,0001,000A,000D,0010,002B,0033"),
    ("openssl s_client -tls1_3 -groups P-384",
     ["openssl", "s_client", "-connect", "127.0.0.1:PORT", "-tls1_3", "-groups", "P-384"], "000A,002B,0033"),
    ("openssl s_client -tls1_3 -groups ffdhe2048",
     ["openssl", "s_client", "-connect", "127.0.0.1:PORT", "-tls1_3", "-groups", "ffdhe2048"],
     "000A,002B,0033"),
    ("openssl s_client -tls1_2 -maxfraglen -status",
     ["openssl", "s_client", "-connect", "127.0.0.1:PORT", "-tls1_2", "-servername", "db.tls.test",
      "-maxfraglen", "1024", "-status"], "0000,0001,0005"),
    ("gnutls-cli --recordsize --post-handshake-auth",
     ["gnutls-cli", "--insecure", "--port", "PORT", "--sni-hostname", "db.tls.test", "--alpn", "tds/8.0",
      "--recordsize", "4096", "--post-handshake-auth", "127.0.0.1"], "0000,0010,001C,002B,0031,0033"),
]


def read_client_hello(sock, deadline):
    """The first handshake record(s) until one whole ClientHello message is in."""
    data = b""
    sock.settimeout(1.0)
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            chunk = b""
        data += chunk
        body, pos = b"", 0
        while pos + 5 <= len(data):
            length = int.from_bytes(data[pos + 3:pos + 5], "big")
            if pos + 5 + length > len(data) or data[pos] != 22:
                break
            body += data[pos + 5:pos + 5 + length]
            pos += 5 + length
        if len(body) >= 4 and len(body) >= 4 + int.from_bytes(body[1:4], "big"):
            return body[:4 + int.from_bytes(body[1:4], "big")]
    raise SystemExit("no whole ClientHello: %r" % data[:64])


def catch_client(args):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        client = subprocess.Popen([a.replace("PORT", str(port)) for a in args], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            listener.settimeout(10)
            conn, _ = listener.accept()
            with conn:
                return read_client_hello(conn, time.monotonic() + 10)
        finally:
            client.kill()
            client.wait(10)


def extension_codes(hello):
    """The extension codes of a ClientHello message (header included), parsed here."""
    pos = 4 + 2 + 32
    pos += 1 + hello[pos]
    pos += 2 + int.from_bytes(hello[pos:pos + 2], "big")
    pos += 1 + hello[pos]
    end = pos + 2 + int.from_bytes(hello[pos:pos + 2], "big")
    pos += 2
    codes = []
    while pos < end:
        codes.append(int.from_bytes(hello[pos:pos + 2], "big"))
        pos += 4 + int.from_bytes(hello[pos + 2:pos + 4], "big")
    return codes


def has_all(codes, wanted):
    return all(int(w, 16) in codes for w in wanted.split(","))


def write(out):
    check_trace()
    blocks = [
        "Source = RFC 8448 section 3 ClientHello\nEnd = client\nBlock = %s\n" % TRACE_CLIENT_BLOCK,
        "Source = RFC 8448 section 3 ServerHello\nEnd = server\nBlock = %s\n" % TRACE_SERVER_BLOCK,
        "Source = RFC 8448 section 3 EncryptedExtensions\nEnd = server\nBlock = %s\n" % TRACE_ENCRYPTED_BLOCK,
    ]
    for source, args, wanted in CLIENTS:
        hello = catch_client(args)
        codes = extension_codes(hello)
        if not has_all(codes, wanted):
            raise SystemExit("%s left out one of %s" % (source, wanted))
        blocks.append("Source = %s\nHello = %s\nOffered = %s\n" % (source, hello.hex(), wanted))
    with open(out, "w") as f:
        f.write("# Generated by tests/tls/peers/capture_hellos.py; do not edit.\n"
                "# Block: an extension block as the trace has it; End: the end that sent it.\n"
                "# Hello: a real client's ClientHello message (header included); Offered: extension\n"
                "# codes its flags ask for.\n\n")
        f.write("\n".join(blocks))


def check_trace():
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    for private, public in ((TRACE_CLIENT_PRIVATE, TRACE_CLIENT_SHARE), (TRACE_SERVER_PRIVATE, TRACE_SERVER_SHARE)):
        key = X25519PrivateKey.from_private_bytes(bytes.fromhex(private))
        if key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex() != public:
            raise SystemExit("trace key share does not match its private key")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--out"] and len(sys.argv) == 3:
        os.makedirs(os.path.dirname(os.path.abspath(sys.argv[2])), exist_ok=True)
        write(sys.argv[2])
    else:
        write(OUT)
    print("hello extension vectors written")
