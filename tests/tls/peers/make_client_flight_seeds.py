#!/usr/bin/env python3
"""Writes fuzz/seeds/tls_client_flight/: the ClientHellos openssl s_client sends for TLS 1.0,
1.1 and 1.2 with RSA, DHE and ECDHE suites (and a resumption offer of a session ticket
extension), as the records arrive, each after the fuzz target's two leading bytes;
and the same hellos followed by a plaintext ClientKeyExchange of an RSA-sized random
block and a change_cipher_spec, so that the key exchange is reached. TLS 1.3 hellos (three
suites, several groups, one whose share the server does not take) go to a server with
TLS 1.3 on, alone and followed by the compatibility change_cipher_spec.

Run: /usr/bin/python3 tests/tls/peers/make_client_flight_seeds.py"""

import os
import socket
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "..", "fuzz", "seeds", "tls_client_flight")

CLIENTS = {
    "tls10_rsa": ["-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0"],
    "tls11_dhe": ["-tls1_1", "-cipher", "DHE-RSA-AES128-SHA:@SECLEVEL=0"],
    "tls12_default": ["-tls1_2"],
    "tls12_ecdhe_groups": ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-groups", "P-256:P-384"],
    "tls12_rsa_gcm": ["-tls1_2", "-cipher", "AES256-GCM-SHA384"],
    "tls13_and_12": ["-cipher", "ALL:@SECLEVEL=0"],
}

# TLS 1.3 clients and the option byte of the fuzz target: TLS 1.0 to 1.3 (0x41), with
# P-384 alone allowed (0xC1: a HelloRetryRequest unless the client shares P-384).
CLIENTS13 = {
    "tls13_default": (["-tls1_3"], 0x41),
    "tls13_groups": (["-tls1_3", "-groups", "P-256:X25519:ffdhe2048"], 0x41),
    "tls13_retry": (["-tls1_3", "-groups", "X25519:P-384"], 0xC1),
    "tls13_p384_cert": (["-tls1_3", "-groups", "P-384", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"], 0xC5),
}


def capture(args):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    client = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port] + args,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    conn, _ = listener.accept()
    conn.settimeout(5)
    data = b""
    while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    conn.close()
    listener.close()
    client.kill()
    client.wait(10)
    return data


def main():
    os.makedirs(OUT, exist_ok=True)
    key_exchange = bytes([16, 0, 0, 130, 0, 128]) + bytes((i * 37) & 0xFF for i in range(128))
    tail = bytes([22, 3, 3, 0, len(key_exchange)]) + key_exchange + bytes([20, 3, 3, 0, 1, 1])
    for name, args in CLIENTS.items():
        hello = capture(args)
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes([1, 0]) + hello)
        with open(os.path.join(OUT, name + "_kex"), "wb") as f:
            f.write(bytes([1, 0]) + hello + tail)
    ccs = bytes([20, 3, 3, 0, 1, 1])
    for name, (args, option) in CLIENTS13.items():
        hello = capture(args)
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes([option, 0]) + hello)
        with open(os.path.join(OUT, name + "_ccs"), "wb") as f:
            f.write(bytes([option, 0]) + hello + ccs)


if __name__ == "__main__":
    main()
