#!/usr/bin/env python3
"""Runs the tls_peer program against openssl s_server on 127.0.0.1 with TLS 1.3: the
three suites over x25519 and with a HelloRetryRequest forced by -groups (P-256, P-384,
ffdhe2048), TLS 1.3 alone, RSA, ECDSA and Ed25519 server certificates, resumption with tickets
(-num_tickets 2, s_server counting the cache hit) and after a HelloRetryRequest (the
-www page saying "Reused"), tls_peer's KeyUpdate before its data (s_server -rev, both
receive modes), KeyUpdate both ways (tls_peer's own request, then
s_server's k and K), a client certificate asked during the handshake
(-Verify 1) and after it (s_server's c); then TLS 1.2 resumption by ticket (no session
cache, so the second handshake carries no Certificate) and by session id (-no_ticket).
Last, a scripted TLS 1.3 server (scripted_tls13_server.py) whose NewSessionTicket carries
GREASE extensions of 0, 2 and 16 bytes: the ticket is taken and the reply behind it read,
in both receive modes.

Each suite and group row asks openssl first whether it speaks the row on this host
(`openssl ciphers -s`, and s_server taking the group): a row a host's policy takes out
is skipped with the reason, the others run. Every wait on s_server's output and on
tls_peer has a bound.

Usage: tls13_peer_check.py PATH_TO_TLS_PEER"""

import array
import fcntl
import os
import subprocess
import sys
import tempfile
import termios
import time

from scripted_tls13_server import ScriptedServer
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from childio import ChildOutput, Silent, finish  # noqa: E402
from freeport import free_port  # noqa: E402

PEER = sys.argv[1]
# s_server -rev answers each line reversed and closes the connection on CLOSE.
TEXT = "tls peer\nCLOSE\n"
REVERSED = "reep slt\n"



def skip(row, reason):
    """A row left out, in the form the run's skip list collects (as the C++ programs
    print theirs): one line, the check and row as one word, then the reason."""
    print("[  SKIPPED ] %s.%s: %s" % (os.path.basename(sys.argv[0]).split(".")[0], "_".join(row.split()),
                                     " ".join(reason.split())), flush=True)

def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_keys(tmp):
    p = lambda name: os.path.join(tmp, name)
    for name, algorithm in (("rsa", ["-newkey", "rsa:2048"]),
                            ("ec", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]),
                            ("ed", ["-newkey", "ed25519"]),
                            ("client", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"]),
                            ("client_rsa", ["-newkey", "rsa:2048"])):
        run(["openssl", "req", "-x509"] + algorithm + ["-nodes", "-keyout", p(name + ".key"), "-out",
                                                        p(name + ".crt"), "-subj", "/CN=" + name, "-days", "2"])


class NotTaken(RuntimeError):
    """s_server refused an argument of the row (a group this host's openssl lacks)."""


def openssl_speaks(version, suite):
    """Whether this host's openssl offers `suite` at `version` (s_server's flag)."""
    option = "-ciphersuites" if version == "-tls1_3" else "-cipher"
    out = subprocess.run(["openssl", "ciphers", "-s", version, option, suite] +
                         (["-cipher", "NULL"] if version == "-tls1_3" else []),
                         capture_output=True, text=True, timeout=60)
    return out.returncode == 0 and suite in out.stdout.split(":") + out.stdout.split()


class Server:
    """openssl s_server on a free port, started and waited for."""

    # A port found free can be taken by another program before s_server binds it (the
    # test programs run side by side): s_server then ends, and another port is tried.
    ATTEMPTS = 5

    def __init__(self, tmp, args, cert="rsa", interactive=False, answer="-rev"):
        for attempt in range(self.ATTEMPTS):
            self.port = free_port()
            argv = ["openssl", "s_server", "-accept", "127.0.0.1:%d" % self.port, "-cert",
                    os.path.join(tmp, cert + ".crt"), "-key", os.path.join(tmp, cert + ".key")] + args
            if not interactive:
                argv.append(answer)
            self.process = subprocess.Popen(argv, stdin=subprocess.PIPE if interactive else subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.lines = []
            self.out = ChildOutput(self.process.stdout, "openssl s_server")
            if self.wait_for(b"ACCEPT", port_taken_ok=attempt < self.ATTEMPTS - 1):
                return
            finish(self.process, 10)
            for stream in (self.process.stdin, self.process.stdout):
                if stream is not None:
                    stream.close()

    def wait_for(self, text, port_taken_ok=False):
        """Whether the text came; False only where port_taken_ok and s_server ended on a
        port taken."""
        try:
            self.lines.append(self.out.until(text, 30))
            return True
        except Silent as e:
            if port_taken_ok and self.out.ended and b"Address already in use" in self.out.buffer:
                return False
            # s_server ends at once on a group it does not take: that row is the host's
            # policy, not a fault.
            if self.out.ended and b"group" in self.out.buffer.lower():
                raise NotTaken(self.out.buffer[-300:].decode(errors="replace")) from None
            raise RuntimeError(str(e)) from None

    def type(self, line):
        """Writes a line to s_server once the one before was read: it takes what one read of
        its input brings as one command, so lines that a busy server finds together merge
        (a command line swallows the data line behind it)."""
        self.process.stdin.write(line)
        self.process.stdin.flush()
        unread = array.array("i", [1])
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            fcntl.ioctl(self.process.stdin.fileno(), termios.FIONREAD, unread)
            if unread[0] == 0:
                return
            time.sleep(0.005)
        raise RuntimeError("s_server did not read %r within 15 s" % line)

    def finish(self):
        """Everything s_server printed (its statistics included once it has ended)."""
        if self.process.stdin is not None and not self.process.stdin.closed:
            self.process.stdin.close()
        self.process.stdin = None
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.process.wait(10)
        rest = self.out.rest(10)
        return (b"".join(self.lines) + rest).decode(errors="replace")


def peer(port, args, text=TEXT):
    argv = [PEER, "connect", "127.0.0.1", str(port), "--trust", "--min", "1.2", "--max", "1.3"] + args
    try:
        out = subprocess.run(argv, input=text.encode(), stdout=subprocess.PIPE, timeout=60)
    except subprocess.TimeoutExpired:
        return -1, "no end within 60 s"
    return out.returncode, out.stdout.decode(errors="replace")


def main():
    failures = []

    def check(name, ok, detail):
        print("%-58s %s" % (name, "ok" if ok else "FAILED: %r" % (detail,)))
        if not ok:
            failures.append(name)

    with tempfile.TemporaryDirectory() as tmp:
        make_keys(tmp)
        key = lambda name: ["--cert", os.path.join(tmp, name + ".crt"), "--key", os.path.join(tmp, name + ".key")]

        # Suites and groups: the groups other than x25519 make s_server ask for a retry.
        suites = {"TLS_AES_128_GCM_SHA256": "AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384": "AES_256_GCM_SHA384",
                  "TLS_CHACHA20_POLY1305_SHA256": "CHACHA20_POLY1305_SHA256"}
        rows = [(suite, group) for suite in suites for group in ("X25519", "P-256", "P-384")]
        rows.append(("TLS_AES_128_GCM_SHA256", "ffdhe2048"))
        for suite, group in rows:
            if not openssl_speaks("-tls1_3", suite):
                skip("%s %s" % (suite, group), "openssl here offers no " + suite)
                continue
            try:
                server = Server(tmp, ["-tls1_3", "-naccept", "1", "-ciphersuites", suite, "-groups", group])
            except NotTaken as e:
                skip("%s %s" % (suite, group), "openssl s_server here does not take the group: " + str(e))
                continue
            code, out = peer(server.port, [])
            server.finish()
            check("%s %s (openssl s_server)" % (suite, group), code == 0 and out == "tls 1.3 %s full\n%s" % (suites[suite], REVERSED),
                  out)

        # TLS 1.3 alone: no protocol object of an older version to start from.
        server = Server(tmp, ["-tls1_3", "-naccept", "1"])
        code, out = peer(server.port, ["--min", "1.3"])
        server.finish()
        check("TLS 1.3 alone", code == 0 and out == "tls 1.3 AES_256_GCM_SHA384 full\n" + REVERSED, out)

        # tls_peer's KeyUpdate against s_server -rev, which pauses a second after reading
        # it: the reply (under the server's new keys) must still be read, in both modes.
        for mode in ([], ["--async"]):
            server = Server(tmp, ["-tls1_3", "-naccept", "1"])
            code, out = peer(server.port, ["--min", "1.3", "--key-update"] + mode)
            server.finish()
            check("KeyUpdate before data " + (mode[0] if mode else "caller reads"),
                  code == 0 and out == "tls 1.3 AES_256_GCM_SHA384 full\n" + REVERSED, out)

        for cert in ("ec", "ed"):
            server = Server(tmp, ["-tls1_3", "-naccept", "1"], cert=cert)
            code, out = peer(server.port, [])
            server.finish()
            check("server certificate " + cert, code == 0 and out.endswith("full\n" + REVERSED), out)

        # Resumption: two more connections, each with a ticket of the one before.
        server = Server(tmp, ["-tls1_3", "-naccept", "3", "-num_tickets", "2"])
        code, out = peer(server.port, ["--reconnect", "2"])
        log = server.finish()
        expected = "".join("tls 1.3 AES_256_GCM_SHA384 %s\n%s" % (kind, REVERSED)
                           for kind in ("full", "resumed", "resumed"))
        check("resumption with tickets", code == 0 and out == expected and "2 session cache hits" in log,
              (out, [l for l in log.splitlines() if "cache hits" in l]))

        # Resumption after a HelloRetryRequest: the ticket rides in a hello whose x25519
        # share s_server (P-256 and P-384 only) refuses, and the second hello offers it
        # again with a binder over the retry. Each connection sends two hellos; the
        # status page of -www says whether the session was reused.
        server = Server(tmp, ["-tls1_3", "-naccept", "2", "-num_tickets", "2", "-groups", "P-256:P-384", "-msg"],
                        answer="-www")
        code, out = peer(server.port, ["--reconnect", "1"], text="GET / HTTP/1.0\r\n\r\n")
        log = server.finish()
        hellos = sum(1 for l in log.splitlines() if l.startswith("<<<") and l.endswith("ClientHello"))
        check("resumption after a retry request",
              code == 0 and "AES_256_GCM_SHA384 resumed\n" in out and "Reused, TLSv1.3" in out and hellos == 4,
              (out[-400:], hellos))

        # Client certificate asked in the handshake, ECDSA P-384 and RSA-PSS.
        for name in ("client", "client_rsa"):
            server = Server(tmp, ["-tls1_3", "-naccept", "1", "-Verify", "1"])
            code, out = peer(server.port, key(name))
            log = server.finish()
            check("client certificate " + name,
                  code == 0 and out.endswith(REVERSED) and "depth=0 CN = " + name in log, (out, log[-300:]))

        # KeyUpdate: tls_peer asks first (its data then needs the server's new keys), then
        # s_server sends one (k) and one asking back (K); then a certificate request after
        # the handshake (c). Each line typed at s_server must come through.
        server = Server(tmp, ["-tls1_3", "-naccept", "1"], interactive=True)
        client = subprocess.Popen([PEER, "connect", "127.0.0.1", str(server.port), "--trust", "--min", "1.2", "--max",
                                   "1.3", "--key-update"] + key("client"), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        client.stdin.write(b"hello\n")
        client.stdin.close()
        client.stdin = None  # closed here: communicate below must not flush it
        server.wait_for(b"hello")
        for line in (b"k\n", b"one\n", b"K\n", b"two\n", b"c\n", b"three\n"):
            server.type(line)
        try:
            out = client.communicate(timeout=60)[0].decode(errors="replace")
        except subprocess.TimeoutExpired:
            client.kill()
            out = "no end within 60 s: " + client.communicate(timeout=10)[0].decode(errors="replace")
        log = server.finish()
        check("KeyUpdate both ways", client.returncode == 0 and out.endswith("one\ntwo\nthree\n") and
              log.count("SSL_do_handshake -> 1") >= 2, (out, log[-400:]))
        check("post-handshake authentication", "depth=0 CN = client" in log, log[-400:])

        # TLS 1.2: by ticket with no session cache, by session id with no tickets.
        for name, args in (("TLS 1.2 resumption by ticket", ["-no_cache"]),
                           ("TLS 1.2 resumption by session id", ["-no_ticket"])):
            server = Server(tmp, ["-tls1_2", "-naccept", "2", "-msg"] + args)
            code, out = peer(server.port, ["--max", "1.2", "--reconnect", "1"])
            log = server.finish()
            certificates = sum(1 for l in log.splitlines() if l.startswith(">>>") and l.endswith("Certificate"))
            check(name, code == 0 and out.endswith("resumed\n" + REVERSED) and "full\n" in out and certificates == 1,
                  (out, certificates))
        # RFC 8701 4: a server may grease its NewSessionTicket; the client skips those
        # extensions like any unknown one and reads on.
        for lengths, mode in (([16], []), ([0, 2, 16], ["--async"])):
            scripted = ScriptedServer(lengths)
            scripted.start()
            code, out = peer(scripted.port, ["--min", "1.3"] + mode, text="grease\n")
            scripted.join(30)
            check("NewSessionTicket with GREASE %s %s" % (lengths, mode[0] if mode else "caller reads"),
                  code == 0 and out == "tls 1.3 AES_128_GCM_SHA256 full\nreply: grease\n" and
                  scripted.error is None, (out, scripted.error))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
