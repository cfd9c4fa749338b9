#!/usr/bin/env python3
"""Runs the tls_peer program against openssl s_server -rev on 127.0.0.1: a certificate
signed by a CA of our own checked through --ca and the host name, a suite list, a
version range, the refusal of a wrong host name and of an unknown CA, and --trust.
Then against a Python ssl server that answers and ends the connection, with and without
close_notify: a cut must fail the run after the answer (TLS 1.2 and 1.3, reading on the
caller's thread and in the background).

Each row asks its peer first whether it speaks the row's version and suite on this host
(`openssl ciphers -s`, Python's ssl versions): a host's policy may take suites out of
OpenSSL (no anonymous DH at all under a strict one). The anonymous-DH rows then go to
botan tls_server (botan_server.py), whose TLS code and policy are its own; a row no peer
here can serve is skipped with the reason. Each row names the peer that served it.

Usage: tls_peer_check.py PATH_TO_TLS_PEER"""

import os
import socket
import subprocess
import ssl
import sys
import tempfile
import threading

import botan_server
from openssl_server import OpensslServer

PEER = sys.argv[1]
# Every run of the program under test ends within this bound, or fails its row.
RUN_SECONDS = 60
OPENSSL = "openssl s_server"
BOTAN = "botan tls_server"
# Botan's policy for the anonymous rows: anonymous DH on an RFC 7919 group, TLS 1.0 to 1.2.
ANON_POLICY = """allow_tls10 = true
allow_tls11 = true
allow_tls12 = true
ciphers = AES-128 AES-256
macs = SHA-1 SHA-256
key_exchange_methods = DH
signature_methods = ANONYMOUS
dh_group = ffdhe/ietf/2048
"""



def skip(row, reason):
    """A row left out, in the form the run's skip list collects (as the C++ programs
    print theirs): one line, the check and row as one word, then the reason."""
    print("[  SKIPPED ] %s.%s: %s" % (os.path.basename(sys.argv[0]).split(".")[0], "_".join(row.split()),
                                     " ".join(reason.split())), flush=True)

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


def connect(port, peer_args, text):
    try:
        out = subprocess.run([PEER, "connect", "127.0.0.1", str(port)] + peer_args, input=text.encode(),
                             stdout=subprocess.PIPE, timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired as e:
        return -1, "no end within %d s: %r" % (RUN_SECONDS, (e.stdout or b"").decode(errors="replace"))
    return out.returncode, out.stdout.decode(errors="replace")


def openssl_speaks(version, cipher):
    """Whether this host's openssl offers `cipher` (a cipher string) at `version`
    (s_server's flag, "-tls1_2")."""
    out = subprocess.run(["openssl", "ciphers", "-s", version, cipher], capture_output=True, text=True,
                         timeout=RUN_SECONDS)
    return out.returncode == 0 and out.stdout.strip() != ""


def session(tmp, peer, server_args, peer_args, text="tls peer\n"):
    if peer == BOTAN:
        with botan_server.BotanServer(os.path.join(tmp, "server.crt"), os.path.join(tmp, "server.key"),
                                      ANON_POLICY) as server:
            return connect(server.port, peer_args, text)
    with OpensslServer(os.path.join(tmp, "server.crt"), os.path.join(tmp, "server.key"),
                       ["-rev", "-naccept", "1"] + server_args) as server:
        return connect(server.port, peer_args, text)


def python_speaks(version):
    """Whether Python's ssl here serves TLS `version` ("1.2", "1.3") with some suite."""
    if not (ssl.HAS_TLSv1_3 if version == "1.3" else ssl.HAS_TLSv1_2):
        return False
    try:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = context.maximum_version = \
            ssl.TLSVersion.TLSv1_3 if version == "1.3" else ssl.TLSVersion.TLSv1_2
    except (ValueError, ssl.SSLError):
        return False
    return any(c["protocol"] == ("TLSv1.3" if version == "1.3" else "TLSv1.2") for c in context.get_ciphers())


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
        return connect(listener.getsockname()[1], ["--ca", os.path.join(tmp, "ca.crt"), "--host", "localhost",
                                                   "--min", version, "--max", version] + peer_args, "line\n")
    finally:
        thread.join(30)
        listener.close()


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        make_certificates(tmp)
        ca = os.path.join(tmp, "ca.crt")
        other = os.path.join(tmp, "other.crt")
        # (name, what openssl must speak for it: version flag and cipher string, s_server's
        # arguments, tls_peer's, exit code, output). Anonymous rows have Botan's policy to
        # fall back on; botan tls_server echoes the line where s_server -rev reverses it.
        default = ("-tls1_2", "ECDHE-RSA-AES256-GCM-SHA384")
        cases = [
            ("CA and host name", default, [], ["--ca", ca, "--host", "localhost"], 0,
             "tls 1.2 ECDHE_RSA_AES_256_GCM_SHA384 full\nreep slt\n"),
            ("suite list and TLS 1.2", ("-tls1_2", "AES128-SHA"), [],
             ["--ca", ca, "--host", "localhost", "--ciphers",
              "RSA_AES_128_CBC_SHA,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"], 0,
             "tls 1.2 RSA_AES_128_CBC_SHA full\nreep slt\n"),
            ("TLS 1.1 at most", ("-tls1_1", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0"), ["-cipher", "ALL:@SECLEVEL=0"],
             ["--ca", ca, "--host", "localhost", "--max", "1.1"], 0,
             "tls 1.1 ECDHE_RSA_AES_256_CBC_SHA full\nreep slt\n"),
            ("wrong host name", default, [], ["--ca", ca, "--host", "db.example.test"], 1, "error "),
            ("unknown CA", default, [], ["--ca", other, "--host", "localhost"], 1, "error "),
            ("trust", default, [], ["--trust", "--host", "db.example.test"], 0, "tls 1.2 "),
            ("background reading", default, [], ["--ca", ca, "--host", "localhost", "--async"], 0,
             "tls 1.2 ECDHE_RSA_AES_256_GCM_SHA384 full\nreep slt\n"),
            # Anonymous suites: no certificate at all, so nothing to check; offered only when
            # asked for by name.
            ("anonymous DH, AES-128", ("-tls1_2", "ADH-AES128-SHA:@SECLEVEL=0"),
             ["-nocert", "-cipher", "ADH-AES128-SHA:@SECLEVEL=0"],
             ["--ciphers", "ANON_AES_128_CBC_SHA"], 0, "tls 1.2 ANON_AES_128_CBC_SHA full\nreep slt\n"),
            ("anonymous DH, SHA-256", ("-tls1_2", "ADH-AES256-SHA256:@SECLEVEL=0"),
             ["-nocert", "-cipher", "ADH-AES256-SHA256:@SECLEVEL=0"],
             ["--ciphers", "ANON_AES_256_CBC_SHA256"], 0, "tls 1.2 ANON_AES_256_CBC_SHA256 full\nreep slt\n"),
            ("anonymous DH, TLS 1.0", ("-tls1", "ADH-AES128-SHA:@SECLEVEL=0"),
             ["-nocert", "-cipher", "ADH-AES128-SHA:@SECLEVEL=0"],
             ["--ciphers", "ANON_AES_128_CBC_SHA", "--max", "1.0"], 0,
             "tls 1.0 ANON_AES_128_CBC_SHA full\nreep slt\n"),
        ]
        botan_versions = {"-tls1": "tls1.0", "-tls1_1": "tls1.1", "-tls1_2": "tls1.2"}
        botan_anon = {v: botan_server.speaks(ANON_POLICY, v) for v in botan_versions.values()}
        for name, (version, cipher), server_args, peer_args, code, expected in cases:
            peer = OPENSSL
            if not openssl_speaks(version, cipher):
                suite = expected.split()[2] if expected.startswith("tls ") else ""
                botan_name = "DH_anon_WITH_" + suite[len("ANON_"):] if suite.startswith("ANON_") else None
                if botan_name is None or botan_name not in botan_anon[botan_versions[version]]:
                    skip(name, "openssl here offers no %s at %s, and no other peer here serves it"
                         % (cipher, version))
                    continue
                peer = BOTAN
                expected = expected.replace("reep slt\n", "tls peer\n")
            try:
                got_code, out = session(tmp, peer, server_args, peer_args)
            except RuntimeError as e:
                got_code, out = -1, "%s: %s" % (peer, e)
            ok = got_code == code and (out == expected if code == 0 and expected.endswith("\n")
                                       else out.startswith(expected))
            print("%-24s %s (%s)" % (name, "ok" if ok else "FAILED: exit %d, %r" % (got_code, out), peer))
            if not ok:
                failures.append(name)
        for version in ("1.2", "1.3"):
            if not python_speaks(version):
                skip("close_notify and cut " + version, "Python's ssl here does not serve TLS " + version)
                continue
            for mode in ([], ["--async"]):
                for clean in (True, False):
                    name = "%s %s %s" % ("close_notify" if clean else "cut", version, mode[0] if mode else "sync")
                    got_code, out = ending_session(tmp, version, mode, clean)
                    lines = out.split("\n")
                    ok = (lines[0].startswith("tls %s " % version) and lines[1:2] == ["answer"] and
                          (got_code == 0 and lines[2:] == [""] if clean else
                           got_code == 1 and lines[2].startswith("error ")))
                    print("%-24s %s (Python ssl)" % (name, "ok" if ok else "FAILED: exit %d, %r" % (got_code, out)))
                    if not ok:
                        failures.append(name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
