#!/usr/bin/env python3
"""Runs real clients against `tls_peer serve` on 127.0.0.1: openssl s_client over TLS 1.0,
1.1 and 1.2 with RSA, DHE and ECDHE suites (x25519, P-256, P-384, P-521) on an RSA and a
P-256 certificate, session tickets (-sess_out/-sess_in), a client certificate (alone,
and with its intermediate against a trust file of root and intermediate),
TLS_FALLBACK_SCSV, a TLS 1.1-only server for a
client offering TLS 1.2 with an RSA suite, and a Python ssl client; over TLS 1.3 the three
suites, the key-share groups, the client's first of two groups taken (also in TLS 1.2), a
HelloRetryRequest, resumption by ticket, a client
certificate, KeyUpdate both ways, Python ssl, gnutls-cli and our own client. A server
with --async (the secure socket's controller reading in the background, the handshake
on its reader's thread) meets s_client (TLS 1.2 and 1.3, resumption, KeyUpdate, a
renegotiation, a refused fallback) and our own client reading in the background too,
with a bulk echo. Each row handshakes, sends a line and expects it echoed; the server's
own line names version, suite and full/resumed. s_client -sigalgs naming nothing the key
signs with is refused with handshake_failure (never signed under a scheme it did not
offer), and s_client -early_data with another server's ticket gets its early data skipped
and a 1-RTT handshake.

Each s_client row first asks s_client what it offers (its ClientHello, caught by a
listener that speaks no TLS): a host's policy may take suites, groups, versions or
signature schemes away. A DHE row s_client cannot make is made by botan tls_client
(its own TLS code, which reads no system policy) under a policy of that version, suite
and the RFC 7919 groups, and named after it; any other row no peer here can make is
printed as "SKIP name: reason". Every read of a peer's output has a bound: a server
that says nothing about a connection fails that row within LINE_SECONDS.

With TESSALY_TESTSSL=1 (and testssl from the testssl.sh package) it also runs `testssl
--robot -R -C` against a TLS 1.3 server with renegotiation off: several minutes, so not by
default.

Usage: tls_server_peers.py PATH_TO_TLS_PEER"""

import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from client_offers import GROUPS, hello, missing

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from childio import ChildOutput, Silent, finish  # noqa: E402
from freeport import free_port  # noqa: E402

PEER = sys.argv[1] if len(sys.argv) > 1 else None
FAILURES = []
SKIPS = []
# How long a row waits for the server's line about its connection: a client that never
# connects (one this host's policy stops) leaves the server silent, and the row fails
# here, not at the run's time-out.
LINE_SECONDS = 30


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_files(tmp):
    p = lambda name: os.path.join(tmp, name)
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("rsa.key"), "-out",
         p("rsa.crt"), "-subj", "/CN=localhost", "-days", "2"])
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         p("ec.key"), "-out", p("ec.crt"), "-subj", "/CN=localhost", "-days", "2"])
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("client.key"), "-out",
         p("client.crt"), "-subj", "/CN=tessaly client", "-days", "2",
         "-addext", "extendedKeyUsage=clientAuth"])


class Server:
    """One tls_peer serve process for a group of rows."""

    def __init__(self, tmp, cert, args=()):
        self.tmp = tmp
        self.proc = subprocess.Popen([PEER, "serve", "--cert", os.path.join(tmp, cert + ".crt"), "--key",
                                      os.path.join(tmp, cert + ".key")] + list(args),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.out = ChildOutput(self.proc.stdout, "tls_peer serve")
        try:
            line = self.out.line(60)
        except Silent as e:
            line = str(e)
        m = re.match(r"port (\d+)", line)
        if not m:
            self.close()
            raise RuntimeError("tls_peer serve did not start: " + line)
        self.port = int(m.group(1))

    def line(self, seconds=None):
        """The server's next line; "(nothing ...)" when none comes within `seconds`
        (LINE_SECONDS by default)."""
        seconds = LINE_SECONDS if seconds is None else seconds
        try:
            return self.out.line(seconds).strip()
        except Silent:
            return "(nothing from tls_peer serve within %d s)" % seconds

    def line_within(self, seconds):
        """The next line, or "" when none comes in time."""
        try:
            return self.out.line(seconds).strip()
        except Silent:
            return ""

    def drain(self):
        """Reads the server's lines in the background from now on (for clients that make
        more connections than anyone counts); they collect in `lines`."""
        self.lines = []

        def run():
            # Ends with the server's output, which close() ends.
            while not self.out.ended:
                try:
                    self.lines.append(self.out.line(1).strip())
                except Silent:
                    pass

        threading.Thread(target=run, daemon=True).start()

    def close(self):
        self.proc.kill()
        finish(self.proc, 10)
        self.proc.stdout.close()


def converse(argv, text, done, timeout):
    """Runs a client with `text` on its input, closing the input once `done` holds for its
    output (or the client ended, or the time ran out); its output. Every wait is bounded:
    a client that hangs is killed."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = ChildOutput(proc.stdout, argv[0])
    seen = b""
    try:
        proc.stdin.write(text.encode())
        proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while not done(seen.decode(errors="replace")) and not out.ended and time.monotonic() < deadline:
            out._fill(min(deadline, time.monotonic() + 0.2))
            seen, out.buffer = seen + out.buffer, b""
        proc.stdin.close()
    except BrokenPipeError:
        pass
    finish(proc, timeout)
    seen += out.rest(5)
    proc.stdout.close()
    return seen.decode(errors="replace")


def s_client(port, args, text="echo me\n", timeout=20, quiet=True):
    """Runs s_client with `text` on its input, closing the input once the text came back
    (or the client ended, or the time ran out); its output."""
    want = text.splitlines()[0]
    return converse(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port] + (["-quiet"] if quiet else []) +
                    ["-no_ign_eof"] + args, text, lambda out: want in out, timeout)


def gnutls_cli(port, args, text="gnutls line", done=None, timeout=20):
    """Runs gnutls-cli with `text` on its input, closing the input once `done` holds for
    the output (default: the text came back) or the time ran out; its output."""
    return converse(["gnutls-cli", "--insecure", "--port", str(port), "127.0.0.1"] + args, text + "\n",
                    done or (lambda out: text in out), timeout)


def botan_client(tmp, port, version, policy, text="botan line", timeout=20):
    """Runs botan tls_client under the policy (a dict of Botan's policy settings) with
    `text` on its input; its output."""
    path = os.path.join(tmp, "botan-policy.txt")
    with open(path, "w") as f:
        f.write("".join("%s = %s\n" % item for item in policy.items()))
    return converse(botan_argv(path, port, version), text + "\n", lambda out: text in out, timeout)


def botan_argv(policy_path, port, version):
    # Botan writes what it receives through a buffered stdout: line buffering shows the
    # echo as it comes.
    return ["stdbuf", "-oL", "botan", "tls_client", "127.0.0.1", "--port=%s" % port, "--policy=" + policy_path,
            "--skip-system-cert-store", "--tls" + version]


def s_client_key_updates(port, args, timeout=20):
    """Runs s_client (not quiet, so that "k" and "K" lines are commands) sending a line,
    "k", a line, "K", a line, each after the echo of the one before; its output."""
    proc = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-no_ign_eof"] + args,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = b""
    deadline = time.monotonic() + timeout
    commands = 0
    try:
        for line, wait in [("one", b"one"), ("k", None), ("two", b"two"), ("K", None), ("three", b"three")]:
            proc.stdin.write((line + "\n").encode())
            proc.stdin.flush()
            # s_client takes a command only alone on its input: the next line goes once
            # it has shown the command's KEYUPDATE.
            commands += wait is None
            while ((out.count(b"KEYUPDATE") < commands if wait is None else b"\n" + wait not in out)
                   and time.monotonic() < deadline):
                ready, _, _ = select.select([proc.stdout], [], [], 0.2)
                if ready:
                    chunk = os.read(proc.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    out += chunk
        proc.stdin.close()
    except BrokenPipeError:
        pass
    finish(proc, timeout)
    out += ChildOutput(proc.stdout, "openssl s_client").rest(5)
    proc.stdout.close()
    return out.decode(errors="replace")


def s_client_renegotiate(port, answered, timeout=20):
    """s_client -tls1_2 sends a line, then "R" (a renegotiation), then a second line; its
    output once the second line came back or, when no answer is `answered`, once the
    client ended or after two seconds."""
    proc = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1_2", "-no_ign_eof"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = b""

    def read_until(want, seconds):
        nonlocal out
        deadline = time.monotonic() + seconds
        while want not in out and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk

    try:
        proc.stdin.write(b"one\n")
        proc.stdin.flush()
        read_until(b"\none", timeout)
        proc.stdin.write(b"R\n")
        proc.stdin.flush()
        read_until(b"RENEGOTIATING", timeout)
        time.sleep(0.3)
        proc.stdin.write(b"two\n")
        proc.stdin.flush()
        read_until(b"\ntwo", timeout if answered else 2)
    except BrokenPipeError:
        pass
    proc.kill()
    finish(proc, 10)
    proc.stdout.close()
    return out.decode(errors="replace")


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        FAILURES.append(name)


def skip(name, reason):
    print("SKIP " + name + ": " + reason)
    SKIPS.append(name)


VERSION_FLAGS = {"-tls1": 0x0301, "-tls1_1": 0x0302, "-tls1_2": 0x0303, "-tls1_3": 0x0304}
SIGALGS = {"RSA+SHA1": 0x0201, "ECDSA+SHA1": 0x0203, "rsa_pss_pss_sha256": 0x0809}


def s_client_lacks(args):
    """Why s_client on this host cannot make a row with these arguments (its ClientHello
    lacks a version or group they name, or it sends none); None when it can."""
    groups = []
    if "-groups" in args:
        groups = [GROUPS[g] for g in args[args.index("-groups") + 1].split(":") if g in GROUPS]
    versions = [VERSION_FLAGS[a] for a in args if a in VERSION_FLAGS]
    sigalgs = []
    if "-sigalgs" in args:
        sigalgs = [SIGALGS[g] for g in args[args.index("-sigalgs") + 1].split(":") if g in SIGALGS]
    client = ["-sess_out", "-sess_in", "-early_data"]
    probe = [a for i, a in enumerate(args) if a not in client and (i == 0 or args[i - 1] not in client)]
    return missing(hello(["openssl", "s_client", "-connect", "127.0.0.1:PORT"] + probe), groups=groups,
                   versions=versions, sigalgs=sigalgs)


def s_client_can(name, args):
    """Whether s_client on this host can make the row; prints its skip when not."""
    lacks = s_client_lacks(args)
    if lacks is not None:
        skip(name, "openssl s_client on this host: " + lacks)
    return lacks is None


def botan_policy(version, ciphers, macs, groups):
    """A Botan policy of one version, DHE key exchange with an RSA signature."""
    return {"allow_tls10": str(version == "1.0").lower(), "allow_tls11": str(version == "1.1").lower(),
            "allow_tls12": str(version == "1.2").lower(), "allow_dtls10": "false", "allow_dtls12": "false",
            "ciphers": ciphers, "macs": macs, "key_exchange_methods": "DH", "signature_methods": "RSA",
            "signature_hashes": "SHA-512 SHA-384 SHA-256", "groups": groups}


def row(server, name, args, version, suite, kind="full", text="echo me", botan=None):
    """s_client with `args` against the server, which must report `version`, `suite` and
    `kind`. Where this host's s_client cannot make the row, botan tls_client makes it
    under the policy `botan` (botan_policy's arguments) when given; else it is skipped
    with the reason."""
    lacks = s_client_lacks(args)
    if lacks is None:
        out = s_client(server.port, args, text + "\n")
        got = server.line()
        want = "tls %s %s %s" % (version, suite, kind)
        check(name, got == want and text in out, "server said %r, client said %r" % (got, out[-300:]))
        return
    if botan is None or not shutil.which("botan"):
        skip(name, "openssl s_client on this host: " + lacks +
             ("" if botan is None else "; botan (which speaks it) is not installed"))
        return
    policy = botan_policy(version, *botan)
    path = os.path.join(server.tmp, "botan-probe.txt")
    with open(path, "w") as f:
        f.write("".join("%s = %s\n" % item for item in policy.items()))
    name = "botan tls_client %s %s, for %s" % (version, suite, name)
    botan_lacks = missing(hello(botan_argv(path, "PORT", version)), versions=[VERSION_FLAGS[a] for a in args
                                                                     if a in VERSION_FLAGS])
    if botan_lacks is not None:
        skip(name, "openssl s_client on this host: %s; botan tls_client: %s" % (lacks, botan_lacks))
        return
    out = botan_client(server.tmp, server.port, version, policy, text)
    got = server.line()
    want = "tls %s %s %s" % (version, suite, kind)
    check(name, got == want and text in out, "server said %r, client said %r" % (got, out[-300:]))


def group_order(rsa):
    """Among groups both ends allow, the server takes the client's first, in TLS 1.2 and
    1.3, whichever order the client lists them in (s_client names the group it got)."""
    temp_keys = {"X25519": "X25519, 253 bits", "P-384": "ECDH, secp384r1, 384 bits"}
    rows = [("-tls1_2", ["-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], "ECDHE_RSA_AES_128_GCM_SHA256"),
            ("-tls1_3", [], "AES_256_GCM_SHA384")]
    for flag, cipher, suite in rows:
        for groups in ["X25519:P-384", "P-384:X25519"]:
            name = "s_client %s -groups %s gets %s" % (flag, groups, groups.split(":")[0])
            args = [flag, "-groups", groups] + cipher
            if not s_client_can(name, args):
                continue
            out = s_client(rsa.port, args, quiet=False)
            got = rsa.line()
            want = "Server Temp Key: " + temp_keys[groups.split(":")[0]]
            check(name, got == "tls %s %s full" % (flag[-3:].replace("_", "."), suite) and want in out,
                  "server said %r, client said %r" % (got, re.findall(r"Server Temp Key: [^\n]*", out)))


def tls13(tmp, rsa, ec):
    """The TLS 1.3 rows, on the two servers of the first group (both up to 1.3)."""
    for suite, name, server in [("TLS_AES_128_GCM_SHA256", "AES_128_GCM_SHA256", rsa),
                                ("TLS_AES_256_GCM_SHA384", "AES_256_GCM_SHA384", ec),
                                ("TLS_CHACHA20_POLY1305_SHA256", "CHACHA20_POLY1305_SHA256", rsa)]:
        row(server, "s_client -tls1_3 " + suite, ["-tls1_3", "-ciphersuites", suite], "1.3", name)
    for group in ["X25519", "P-256", "P-384", "ffdhe2048"]:
        row(rsa, "s_client -tls1_3 on " + group, ["-tls1_3", "-groups", group], "1.3", "AES_256_GCM_SHA384")
    # The first share is X448, which the server does not take: a retry for P-256, so the
    # client sends two hellos.
    name = "s_client -tls1_3 -groups X448:P-256 (HelloRetryRequest)"
    if s_client_can(name, ["-tls1_3", "-groups", "X448:P-256"]):
        out = s_client(rsa.port, ["-tls1_3", "-groups", "X448:P-256", "-msg"])
        got = rsa.line()
        check(name, got == "tls 1.3 AES_256_GCM_SHA384 full" and out.count(", ClientHello") == 2 and
              "echo me" in out, got + " / " + out[-300:])
    # A client that falls back to 1.2 from a server that speaks 1.3.
    out = s_client(rsa.port, ["-tls1_2", "-fallback_scsv"])
    got = rsa.line()
    check("s_client -tls1_2 -fallback_scsv refused", got.startswith("error") and "inappropriate fallback" in out,
          got + " / " + out[-200:])
    # A ticket, then a resumption by pre-shared key; a retry drops the ticket.
    sess = os.path.join(tmp, "sess13.pem")
    row(rsa, "s_client -tls1_3 ticket issued", ["-tls1_3", "-sess_out", sess], "1.3", "AES_256_GCM_SHA384")
    row(rsa, "s_client -tls1_3 -sess_in", ["-tls1_3", "-sess_in", sess], "1.3", "AES_256_GCM_SHA384",
        "resumed")
    row(rsa, "s_client -tls1_3 -sess_in after a retry", ["-tls1_3", "-sess_in", sess, "-groups", "X448:P-256"],
        "1.3", "AES_256_GCM_SHA384")
    # KeyUpdate: "k" updates the client's keys, "K" asks the server to update its own.
    out = s_client_key_updates(rsa.port, ["-tls1_3"])
    got = rsa.line()
    check("s_client -tls1_3 KeyUpdate k and K", got.startswith("tls 1.3") and out.count("KEYUPDATE") == 2 and
          "\nthree" in out, got + " / " + out[-300:])
    # Python ssl, a second connection resuming the first's session.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    session = None
    for kind in ["full", "resumed"]:
        with socket.create_connection(("127.0.0.1", rsa.port), timeout=20) as raw:
            with context.wrap_socket(raw, session=session) as tls:
                tls.sendall(b"python 1.3\n")
                echoed = tls.recv(100)
                reused = tls.session_reused
                session = tls.session
        got = rsa.line()
        check("python ssl TLS 1.3 " + kind, echoed == b"python 1.3\n" and got.endswith(kind) and
              reused == (kind == "resumed"), "%r %r %r" % (echoed, reused, got))
    # gnutls-cli, resuming.
    if shutil.which("gnutls-cli"):
        out = gnutls_cli(rsa.port, ["--resume", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3"])
        first, second = rsa.line(), rsa.line()
        check("gnutls-cli TLS 1.3 --resume", first.startswith("tls 1.3") and first.endswith("full") and
              second.endswith("resumed") and "gnutls line" in out, first + " / " + second + " / " + out[-300:])
    # Our own client, resuming (the server without tickets makes two full handshakes).
    for server, kind in [(rsa, "resumed"), (ec, "full")]:
        out = subprocess.run([PEER, "connect", "127.0.0.1", str(server.port), "--min", "1.3", "--max", "1.3",
                              "--trust", "--reconnect", "1"], input=b"own 1.3\n", stdout=subprocess.PIPE,
                             timeout=60).stdout.decode(errors="replace")
        first, second = server.line(), server.line()
        check("tls_peer connect --max 1.3 --reconnect 1, second " + kind, first.endswith("full") and
              second.endswith(kind) and out.count("own 1.3") == 2, first + " / " + second + " / " + out)


def signature_schemes(rsa, ec):
    """A client whose signature_algorithms name nothing the key signs with: TLS 1.2 passes
    over the suites that need a signature (RSA key transport needs none) and refuses with
    handshake_failure when none is left; TLS 1.3 refuses before its ServerHello."""
    for name, server, args in [
            ("-tls1_2 ECDHE-RSA -sigalgs rsa_pss_pss_sha256", rsa,
             ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-sigalgs", "rsa_pss_pss_sha256"]),
            ("-tls1_2 ECDHE-RSA -sigalgs RSA+SHA1", rsa,
             ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0", "-sigalgs", "RSA+SHA1"]),
            ("-tls1_2 ECDHE-ECDSA -sigalgs ECDSA+SHA1", ec,
             ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256:@SECLEVEL=0", "-sigalgs", "ECDSA+SHA1"]),
            ("-tls1_3 -sigalgs rsa_pss_pss_sha256", rsa, ["-tls1_3", "-sigalgs", "rsa_pss_pss_sha256", "-msg"])]:
        if not s_client_can("s_client %s refused" % name, args):
            continue
        out = s_client(server.port, args)
        got = server.line()
        check("s_client %s refused" % name, got.startswith("error") and "alert handshake failure" in out and
              "wrong signature type" not in out and "ServerHello" not in out, got + " / " + out[-300:])
    out = s_client(rsa.port, ["-tls1_2", "-sigalgs", "rsa_pss_pss_sha256"])
    got = rsa.line()
    check("s_client -tls1_2 -sigalgs rsa_pss_pss_sha256 takes RSA key transport",
          got.startswith("tls 1.2 RSA_") and "echo me" in out, got + " / " + out[-300:])


def early_data(tmp, rsa):
    """Early data the server declines (RFC 8446 4.2.10): s_client offers it with a ticket of
    another server (openssl s_server -early_data) and sends it at once; the server skips
    it and completes a 1-RTT handshake, also after a HelloRetryRequest (X448 first)."""
    sess = os.path.join(tmp, "early.pem")
    issuer = client = None
    try:
        # A port found free can be taken before s_server binds it: s_server then ends,
        # saying so, and another port is tried.
        for attempt in range(5):
            if issuer is not None:
                finish(issuer, 10)
                issuer.stdin.close()
                issuer.stdout.close()
            port = free_port()
            issuer = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-tls1_3",
                                       "-early_data", "-naccept", "1", "-cert", os.path.join(tmp, "rsa.crt"), "-key",
                                       os.path.join(tmp, "rsa.key")], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, stdin=subprocess.PIPE)
            out = ChildOutput(issuer.stdout, "openssl s_server -early_data")
            try:
                out.until(b"ACCEPT", 20)
                break
            except Silent as e:
                if attempt < 4 and out.ended and b"Address already in use" in out.buffer:
                    continue
                check("s_server -early_data started", False, str(e))
                return
        deadline = time.monotonic() + 20
        client = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1_3", "-sess_out",
                                   sess], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The ticket comes right after the handshake; s_client writes the session then.
        while time.monotonic() < deadline and not (os.path.exists(sess) and os.path.getsize(sess) > 0):
            time.sleep(0.05)
    finally:
        for process in (client, issuer):
            if process is not None:
                process.kill()
                finish(process, 10)
    if not os.path.exists(sess) or os.path.getsize(sess) == 0:
        check("s_server -early_data issued a ticket", False, "no session written")
        return
    early = os.path.join(tmp, "early.txt")
    with open(early, "w") as f:
        f.write("early line\n")
    for name, extra in [("", []), (" after a HelloRetryRequest", ["-groups", "X448:X25519"])]:
        if not s_client_can("s_client -early_data declined and skipped" + name, ["-tls1_3"] + extra):
            continue
        out = s_client(rsa.port, ["-tls1_3", "-sess_in", sess, "-early_data", early] + extra, quiet=False)
        got = rsa.line()
        check("s_client -early_data declined and skipped" + name,
              got == "tls 1.3 AES_256_GCM_SHA384 full" and "Early data was rejected" in out and
              "\necho me" in out and "early line" not in out, got + " / " + out[-300:])


def background(tmp):
    """The rows against a server whose socket reads in the background (--async)."""
    server = Server(tmp, "rsa", ["--max", "1.3", "--tickets", "1", "--renegotiation", "--async"])
    try:
        row(server, "--async s_client -tls1_2", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], "1.2",
            "ECDHE_RSA_AES_128_GCM_SHA256")
        sess = os.path.join(tmp, "sess_async.pem")
        row(server, "--async s_client -tls1_3 ticket issued", ["-tls1_3", "-sess_out", sess], "1.3",
            "AES_256_GCM_SHA384")
        row(server, "--async s_client -tls1_3 -sess_in", ["-tls1_3", "-sess_in", sess], "1.3",
            "AES_256_GCM_SHA384", "resumed")
        out = s_client_key_updates(server.port, ["-tls1_3"])
        got = server.line()
        check("--async s_client -tls1_3 KeyUpdate k and K", got.startswith("tls 1.3") and
              out.count("KEYUPDATE") == 2 and "\nthree" in out, got + " / " + out[-300:])
        out = s_client_renegotiate(server.port, True)
        got = server.line()
        check("--async s_client R, renegotiation on", got.startswith("tls 1.2") and "RENEGOTIATING" in out and
              "\ntwo" in out, got + " / " + out[-300:])
        out = s_client(server.port, ["-tls1_2", "-fallback_scsv"])
        got = server.line()
        check("--async s_client -tls1_2 -fallback_scsv refused", got.startswith("error") and
              "inappropriate fallback" in out, got + " / " + out[-200:])
        # Our client reading in the background too; 1 MiB of lines echoed whole.
        bulk = "".join("line %06d %s\n" % (i, "x" * 100) for i in range(9500)).encode()
        for version in ["1.2", "1.3"]:
            out = subprocess.run([PEER, "connect", "127.0.0.1", str(server.port), "--min", version, "--max", version,
                                  "--trust", "--async"], input=bulk, stdout=subprocess.PIPE, timeout=120).stdout
            got = server.line()
            head, _, echoed = out.partition(b"\n")
            check("--async tls_peer connect --async %s, 1 MiB echoed" % version,
                  got.startswith("tls " + version) and head.decode().startswith("tls " + version) and echoed == bulk,
                  "%s / %r / %d of %d bytes" % (got, head, len(echoed), len(bulk)))
    finally:
        server.close()


def testssl(tmp):
    """testssl: ROBOT (the RSA premaster oracle), secure renegotiation, client-initiated
    renegotiation refused (its hello gets no answer, which testssl reports as "likely not
    vulnerable, timed out"), no compression (CRIME)."""
    server = Server(tmp, "rsa", ["--max", "1.3"])
    server.drain()
    try:
        out = subprocess.run(["testssl", "--robot", "-R", "-C", "--color", "0", "--warnings", "off",
                              "127.0.0.1:%d" % server.port], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=900).stdout.decode(errors="replace")
    finally:
        server.close()
    for name, pattern in [("ROBOT", r"ROBOT\s+not vulnerable"),
                          ("secure renegotiation", r"Secure Renegotiation \(RFC 5746\)\s+supported"),
                          ("client-initiated renegotiation", r"Secure Client-Initiated Renegotiation\s+(likely )?not vulnerable"),
                          ("CRIME", r"CRIME, TLS \(CVE-2012-4929\)\s+not vulnerable")]:
        check("testssl " + name, re.search(pattern, out) is not None, out[-600:])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        make_files(tmp)
        rsa = Server(tmp, "rsa", ["--min", "1.0", "--max", "1.3", "--tickets", "1"])
        ec = Server(tmp, "ec", ["--min", "1.0", "--max", "1.3"])
        try:
            low = ["-cipher", "%s:@SECLEVEL=0"]
            # The groups a DHE row's Botan client lists (RFC 7919: the server takes one).
            FFDHE = "ffdhe/ietf/2048 ffdhe/ietf/3072"
            table = [
                ("-tls1", "AES128-SHA", "1.0", "RSA_AES_128_CBC_SHA", rsa),
                ("-tls1", "DHE-RSA-AES256-SHA", "1.0", "DHE_RSA_AES_256_CBC_SHA", rsa, ("AES-256", "SHA-1", FFDHE)),
                ("-tls1", "ECDHE-RSA-AES128-SHA", "1.0", "ECDHE_RSA_AES_128_CBC_SHA", rsa),
                ("-tls1", "ECDHE-ECDSA-AES256-SHA", "1.0", "ECDHE_ECDSA_AES_256_CBC_SHA", ec),
                ("-tls1_1", "AES256-SHA", "1.1", "RSA_AES_256_CBC_SHA", rsa),
                ("-tls1_1", "DHE-RSA-AES128-SHA", "1.1", "DHE_RSA_AES_128_CBC_SHA", rsa, ("AES-128", "SHA-1", FFDHE)),
                ("-tls1_1", "ECDHE-ECDSA-AES128-SHA", "1.1", "ECDHE_ECDSA_AES_128_CBC_SHA", ec),
                ("-tls1_2", "AES128-GCM-SHA256", "1.2", "RSA_AES_128_GCM_SHA256", rsa),
                ("-tls1_2", "AES256-SHA256", "1.2", "RSA_AES_256_CBC_SHA256", rsa),
                ("-tls1_2", "DHE-RSA-AES256-GCM-SHA384", "1.2", "DHE_RSA_AES_256_GCM_SHA384", rsa,
                 ("AES-256/GCM", "AEAD", FFDHE)),
                ("-tls1_2", "DHE-RSA-CHACHA20-POLY1305", "1.2", "DHE_RSA_CHACHA20_POLY1305_SHA256", rsa,
                 ("ChaCha20Poly1305", "AEAD", FFDHE)),
                ("-tls1_2", "ECDHE-RSA-AES256-GCM-SHA384", "1.2", "ECDHE_RSA_AES_256_GCM_SHA384", rsa),
                ("-tls1_2", "ECDHE-RSA-CHACHA20-POLY1305", "1.2", "ECDHE_RSA_CHACHA20_POLY1305_SHA256", rsa),
                ("-tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256", "1.2", "ECDHE_ECDSA_AES_128_GCM_SHA256", ec),
                ("-tls1_2", "ECDHE-ECDSA-AES256-SHA384", "1.2", "ECDHE_ECDSA_AES_256_CBC_SHA384", ec),
            ]
            for flag, cipher, version, suite, server, *botan in table:
                row(server, "s_client %s %s" % (flag, cipher), [flag, low[0], low[1] % cipher], version, suite,
                    botan=botan[0] if botan else None)
            for group in ["X25519", "P-256", "P-384", "P-521"]:
                row(rsa, "s_client ECDHE on " + group,
                    ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-groups", group], "1.2",
                    "ECDHE_RSA_AES_128_GCM_SHA256")
            row(rsa, "s_client DHE with ffdhe3072 listed",
                ["-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256", "-groups", "ffdhe3072:X25519"], "1.2",
                "DHE_RSA_AES_128_GCM_SHA256", botan=("AES-128/GCM", "AEAD", "ffdhe/ietf/3072 x25519"))

            # A session ticket, then a resumption with it.
            sess = os.path.join(tmp, "sess.pem")
            row(rsa, "s_client ticket issued", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256",
                                                 "-sess_out", sess], "1.2", "ECDHE_RSA_AES_128_GCM_SHA256")
            out = s_client(rsa.port, ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-sess_in", sess])
            got = rsa.line()
            check("s_client ticket resumed", got == "tls 1.2 ECDHE_RSA_AES_128_GCM_SHA256 resumed", got)

            # TLS_FALLBACK_SCSV from a client below our highest version.
            out = s_client(rsa.port, ["-tls1_1", "-fallback_scsv", "-cipher", "AES128-SHA:@SECLEVEL=0"])
            got = rsa.line()
            check("s_client -fallback_scsv below 1.2 refused", got.startswith("error") and
                  "inappropriate fallback" in out, got + " / " + out[-200:])

            group_order(rsa)
            tls13(tmp, rsa, ec)
            signature_schemes(rsa, ec)
            early_data(tmp, rsa)

            # Renegotiation off: the client's new hello is answered with a no_renegotiation
            # warning, never with silence; openssl gives the session up on it with a
            # handshake_failure alert, which the server reports.
            out = s_client_renegotiate(rsa.port, False)
            got = rsa.line()
            ended = rsa.line_within(10)
            check("s_client R, renegotiation off", got.startswith("tls 1.2") and "RENEGOTIATING" in out and
                  "\ntwo" not in out and ended.startswith("error") and "[40]" in ended,
                  got + " / " + ended + " / " + out[-300:])

            # The Python ssl client.
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.maximum_version = ssl.TLSVersion.TLSv1_2
            with socket.create_connection(("127.0.0.1", rsa.port), timeout=20) as raw:
                with context.wrap_socket(raw) as tls:
                    tls.sendall(b"python line\n")
                    echoed = tls.recv(100)
                    version = tls.version()
            got = rsa.line()
            check("python ssl", echoed == b"python line\n" and version == "TLSv1.2" and got.startswith("tls 1.2"),
                  "%r %r %r" % (echoed, version, got))
        finally:
            rsa.close()
            ec.close()

        # A client certificate, checked against its own CA file.
        server = Server(tmp, "rsa", ["--max", "1.3", "--request-cert", os.path.join(tmp, "client.crt")])
        try:
            row(server, "s_client -cert", ["-tls1_2", "-cert", os.path.join(tmp, "client.crt"), "-key",
                                           os.path.join(tmp, "client.key")], "1.2", "ECDHE_RSA_AES_256_GCM_SHA384")
            row(server, "s_client -tls1_3 -cert", ["-tls1_3", "-cert", os.path.join(tmp, "client.crt"), "-key",
                                                   os.path.join(tmp, "client.key")], "1.3", "AES_256_GCM_SHA384")
        finally:
            server.close()

        # A client sending its certificate and the intermediate that issued it, checked
        # against a trust file of the root and the intermediate in either order; a
        # client whose certificate another CA issued is refused.
        chain = os.path.join(tmp, "chain")
        subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                     "ssl_client_peers.py"), chain, "1", "1"],
                       check=True, stdout=subprocess.DEVNULL)
        in_chain = lambda name: os.path.join(chain, name)
        sends_chain = ["-cert", in_chain("int_client.crt"), "-key", in_chain("int_client.key"), "-cert_chain",
                       in_chain("intermediate.crt")]
        for trust in ("root_intermediate.pem", "intermediate_root.pem"):
            server = Server(tmp, "rsa", ["--max", "1.3", "--request-cert", in_chain(trust)])
            try:
                row(server, "s_client -cert_chain, trusting " + trust, ["-tls1_2"] + sends_chain, "1.2",
                    "ECDHE_RSA_AES_256_GCM_SHA384")
                row(server, "s_client -tls1_3 -cert_chain, trusting " + trust, ["-tls1_3"] + sends_chain, "1.3",
                    "AES_256_GCM_SHA384")
                if trust == "root_intermediate.pem":
                    s_client(server.port, ["-tls1_2", "-cert", in_chain("other_client.crt"), "-key",
                                           in_chain("other_client.key")])
                    got = server.line()
                    check("s_client -cert of another CA refused", got.startswith("error"), got)
            finally:
                server.close()

        # A TLS 1.1-only server and a client offering up to TLS 1.2 with an RSA suite: the
        # premaster carries 3,3, which must be accepted.
        server = Server(tmp, "rsa", ["--min", "1.1", "--max", "1.1"])
        try:
            row(server, "RSA premaster version of the hello", ["-min_protocol", "TLSv1.1", "-cipher",
                                                                "AES128-SHA:@SECLEVEL=0"], "1.1",
                "RSA_AES_128_CBC_SHA")
        finally:
            server.close()
        # Our own client: SSL 3.0 and single DES, which no Debian tool speaks, RC4 and 3DES.
        server = Server(tmp, "rsa", ["--min", "ssl3", "--max", "1.2", "--renegotiation"])
        try:
            # s_client's "R": a renegotiation the server takes (RFC 5746), the second line
            # comes back.
            out = s_client_renegotiate(server.port, True)
            got = server.line()
            check("s_client R, renegotiation on", got.startswith("tls 1.2") and "RENEGOTIATING" in out and
                  "\ntwo" in out and out.count("verify error") >= 2, got + " / " + out[-300:])
            for version, suite in [("ssl3", "RSA_3DES_168_CBC_SHA"), ("ssl3", "RSA_RC4_128_MD5"),
                                   ("ssl3", "RSA_DES_56_CBC_SHA"), ("ssl3", "DHE_RSA_DES_56_CBC_SHA"),
                                   ("1.0", "RSA_RC4_128_SHA"), ("1.1", "RSA_DES_56_CBC_SHA"),
                                   ("1.2", "RSA_3DES_168_CBC_SHA"), ("1.2", "ECDHE_RSA_3DES_168_CBC_SHA")]:
                out = subprocess.run([PEER, "connect", "127.0.0.1", str(server.port), "--min", version, "--max",
                                      version, "--ciphers", suite, "--trust"], input=b"own client\n",
                                     stdout=subprocess.PIPE, timeout=60).stdout.decode(errors="replace")
                got = server.line()
                want = "tls %s %s full" % (version, suite)
                check("tls_peer connect %s %s" % (version, suite),
                      got == want and out.startswith(want) and "own client" in out, got + " / " + out)
        finally:
            server.close()

        # gnutls-cli: 3DES, a resumption by ticket, and a record size limit.
        if shutil.which("gnutls-cli"):
            server = Server(tmp, "rsa", ["--tickets", "1", "--record-size-limit", "1024"])
            try:
                for name, priority, want in [
                        ("3DES", "NORMAL:-CIPHER-ALL:+3DES-CBC:-VERS-ALL:+VERS-TLS1.2", "RSA_3DES_168_CBC_SHA"),
                        ("RC4", "NORMAL:-CIPHER-ALL:+ARCFOUR-128:-VERS-ALL:+VERS-TLS1.0", "RC4_128"),
                        ("TLS 1.0", "NORMAL:-VERS-ALL:+VERS-TLS1.0", "tls 1.0"),
                        ("TLS 1.1", "NORMAL:-VERS-ALL:+VERS-TLS1.1", "tls 1.1")]:
                    out = gnutls_cli(server.port, ["--priority", priority])
                    got = server.line()
                    check("gnutls-cli " + name, got.startswith("tls") and (want is None or want in got) and
                          "gnutls line" in out, got + " / " + out[-300:])
                out = gnutls_cli(server.port, ["--resume", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"])
                first, second = server.line(), server.line()
                check("gnutls-cli --resume", first.endswith("full") and second.endswith("resumed"),
                      first + " / " + second + " / " + out[-300:])
                # gnutls-cli sends no more than one record per line: the line stays below
                # its limit, and the server's answer of 1024 is taken.
                out = gnutls_cli(server.port, ["--recordsize", "512", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"],
                                 "y" * 400)
                got = server.line()
                check("gnutls-cli --recordsize 512", got.startswith("tls 1.2") and "y" * 400 in out, got)
            finally:
                server.close()
        background(tmp)
        if os.environ.get("TESSALY_TESTSSL") == "1" and shutil.which("testssl"):
            testssl(tmp)
    if SKIPS:
        print("%d skipped (this host's peers cannot make them): %s" % (len(SKIPS), "; ".join(SKIPS)))
    if FAILURES:
        print("%d failed" % len(FAILURES))
        sys.exit(1)


if __name__ == "__main__":
    main()
