#!/usr/bin/env python3
"""Runs the tls_peer program against openssl s_server -rev on 127.0.0.1: a certificate
signed by a CA of our own checked through --ca and the host name, a suite list, a
version range, the refusal of a wrong host name and of an unknown CA, and --trust.
Then against a Python ssl server that answers and ends the connection, with and without
close_notify: a cut must fail the run after the answer (TLS 1.2 and 1.3, reading on the
caller's thread and in the background).

Usage: tls_peer_check.py PATH_TO_TLS_PEER"""

import os
import socket
import subprocess
import ssl
import sys
import tempfile
import threading

from openssl_server import OpensslServer

PEER = sys.argv[1]


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(tmp):
    p = lambda name: os.path.join(tmp, name)
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.crt"),
         "-subj", "/CN=tls_peer test CA", "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out", p("server.csr"),
         "-subj", "/CN=localhost"])
    with open(p("ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n")
    run(["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile", p("ext.cnf")])
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("other.key"), "-out",
         p("other.crt"), "-subj", "/CN=another CA", "-days", "2"])


def session(tmp, server_args, peer_args, text="tls peer\n"):
    with OpensslServer(os.path.join(tmp, "server.crt"), os.path.join(tmp, "server.key"),
                       ["-rev", "-naccept", "1"] + server_args) as server:
        out = subprocess.run([PEER, "connect", "127.0.0.1", str(server.port)] + peer_args, input=text.encode(),
                             stdout=subprocess.PIPE, timeout=60)
        return out.returncode, out.stdout.decode(errors="replace")


def ending_session(tmp, version, peer_args, clean):
    """One connection to a Python ssl server that reads a line, answers, then ends the
    connection with close_notify (clean) or shuts TCP down without it."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(tmp, "server.crt"), os.path.join(tmp, "server.key"))
    context.minimum_version = context.maximum_version = \
        ssl.TLSVersion.TLSv1_3 if version == "1.3" else ssl.TLSVersion.TLSv1_2
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)

    def serve():
        try:
            raw, _ = listener.accept()
            raw.settimeout(30)
            conn = context.wrap_socket(raw, server_side=True)
            line = b""
            while not line.endswith(b"\n") and len(line) < 100:
                data = conn.recv(100)
                if not data:
                    break
                line += data
            conn.sendall(b"answer\n")
            if clean:
                conn.unwrap()
                raw.recv(100)
            else:
                conn.shutdown(socket.SHUT_RDWR)  # leaves TLS without close_notify
            raw.close()
        except (OSError, ssl.SSLError):
            pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        out = subprocess.run([PEER, "connect", "127.0.0.1", str(listener.getsockname()[1]), "--ca",
                              os.path.join(tmp, "ca.crt"), "--host", "localhost", "--min", version, "--max",
                              version] + peer_args, input=b"line\n", stdout=subprocess.PIPE, timeout=60)
        return out.returncode, out.stdout.decode(errors="replace")
    finally:
        thread.join(30)
        listener.close()


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        make_certificates(tmp)
        ca = os.path.join(tmp, "ca.crt")
        other = os.path.join(tmp, "other.crt")
        cases = [
            ("CA and host name", [], ["--ca", ca, "--host", "localhost"], 0,
             "tls 1.2 ECDHE_RSA_AES_256_GCM_SHA384 full\nreep slt\n"),
            ("suite list and TLS 1.2", [], ["--ca", ca, "--host", "localhost", "--ciphers",
                                             "RSA_AES_128_CBC_SHA,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"], 0,
             "tls 1.2 RSA_AES_128_CBC_SHA full\nreep slt\n"),
            ("TLS 1.1 at most", ["-cipher", "ALL:@SECLEVEL=0"], ["--ca", ca, "--host", "localhost", "--max", "1.1"],
             0, "tls 1.1 ECDHE_RSA_AES_256_CBC_SHA full\nreep slt\n"),
            ("wrong host name", [], ["--ca", ca, "--host", "db.example.test"], 1, "error "),
            ("unknown CA", [], ["--ca", other, "--host", "localhost"], 1, "error "),
            ("trust", [], ["--trust", "--host", "db.example.test"], 0, "tls 1.2 "),
            ("background reading", [], ["--ca", ca, "--host", "localhost", "--async"], 0,
             "tls 1.2 ECDHE_RSA_AES_256_GCM_SHA384 full\nreep slt\n"),
            # Anonymous suites: no certificate at all, so nothing to check; offered only when
            # asked for by name.
            ("anonymous DH, AES-128", ["-nocert", "-cipher", "ADH-AES128-SHA:@SECLEVEL=0"],
             ["--ciphers", "ANON_AES_128_CBC_SHA"], 0, "tls 1.2 ANON_AES_128_CBC_SHA full\nreep slt\n"),
            ("anonymous DH, SHA-256", ["-nocert", "-cipher", "ADH-AES256-SHA256:@SECLEVEL=0"],
             ["--ciphers", "ANON_AES_256_CBC_SHA256"], 0, "tls 1.2 ANON_AES_256_CBC_SHA256 full\nreep slt\n"),
            ("anonymous DH, TLS 1.0", ["-nocert", "-cipher", "ADH-AES128-SHA:@SECLEVEL=0"],
             ["--ciphers", "ANON_AES_128_CBC_SHA", "--max", "1.0"], 0,
             "tls 1.0 ANON_AES_128_CBC_SHA full\nreep slt\n"),
        ]
        for name, server_args, peer_args, code, expected in cases:
            got_code, out = session(tmp, server_args, peer_args)
            ok = got_code == code and (out == expected if code == 0 and expected.endswith("\n")
                                       else out.startswith(expected))
            print("%-24s %s" % (name, "ok" if ok else "FAILED: exit %d, %r" % (got_code, out)))
            if not ok:
                failures.append(name)
        for version in ("1.2", "1.3"):
            for mode in ([], ["--async"]):
                for clean in (True, False):
                    name = "%s %s %s" % ("close_notify" if clean else "cut", version, mode[0] if mode else "sync")
                    got_code, out = ending_session(tmp, version, mode, clean)
                    lines = out.split("\n")
                    ok = (lines[0].startswith("tls %s " % version) and lines[1:2] == ["answer"] and
                          (got_code == 0 and lines[2:] == [""] if clean else
                           got_code == 1 and lines[2].startswith("error ")))
                    print("%-24s %s" % (name, "ok" if ok else "FAILED: exit %d, %r" % (got_code, out)))
                    if not ok:
                        failures.append(name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
