#!/usr/bin/env python3
"""Makes the "wss:" test certificates with the openssl command in DIR: a CA (ca.crt)
and a server certificate it signed for the name "localhost" only (server.crt,
server.key), so that "127.0.0.1" is a name the certificate does not carry. Prints
"ready" when done."""

import os
import subprocess
import sys


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def main(out):
    p = lambda name: os.path.join(out, name)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "30", "-subj", "/CN=wss test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost")
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p("server.crt"), "-days", "30", "-extfile", p("server.ext"))
    print("ready", flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
