#!/usr/bin/env python3
"""A TLS server on 127.0.0.1 made with Python's ssl module: it prints "PORT n", takes one
connection, answers each line with the line itself and the negotiated version and suite
("echo LINE|TLSv1.2|ECDHE-RSA-AES128-GCM-SHA256"), and ends when the client closes.

Usage: python_tls_server.py CERT KEY MIN MAX CIPHERS   (MIN and MAX 1.0, 1.1 or 1.2;
CIPHERS an OpenSSL cipher string)"""

import socket
import ssl
import sys
import warnings

# TLS 1.0 and 1.1 are what the old servers the client still meets speak.
warnings.filterwarnings("ignore", category=DeprecationWarning)

VERSIONS = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1, "1.2": ssl.TLSVersion.TLSv1_2}


def main():
    cert, key, minimum, maximum, ciphers = sys.argv[1:6]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.minimum_version = VERSIONS[minimum]
    context.maximum_version = VERSIONS[maximum]
    context.set_ciphers(ciphers)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(60)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    raw, _ = listener.accept()
    raw.settimeout(30)
    with context.wrap_socket(raw, server_side=True) as conn:
        data = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
            while b"\n" in data:
                line, data = data.split(b"\n", 1)
                reply = "echo %s|%s|%s\n" % (line.decode(), conn.version(), conn.cipher()[0])
                conn.sendall(reply.encode())
    listener.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, ssl.SSLError) as e:
        print("server error: %s" % e, flush=True)
        sys.exit(1)
