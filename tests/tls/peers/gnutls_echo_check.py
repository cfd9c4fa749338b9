#!/usr/bin/env python3
"""Runs tls_peer connect (the TLS client component) against gnutls-serv --echo: TLS 1.2
and TLS 1.3, with the certificate's name checked against our own CA, in both receive
modes; TLS 1.3 against a gnutls-serv that accepts only the ffdhe2048 group; and a
session resumed after a HelloRetryRequest (a server taking P-256 and P-384 only).

gnutls-serv has no option to listen on one address, and test servers must listen on
the loopback interface only: the script runs itself again in a network namespace of
its own (unshare -n), whose only interface is the loopback, and starts the server and
the client there. Where no namespace can be made (no unshare, no privilege) it skips
with the reason (exit code 77), as it does without gnutls-serv.

Each server's priority is asked first what it gives on this host (`gnutls-cli --priority
P --list`: its versions and groups), for a host's policy may take some out (FFDHE groups
disabled under a strict one). A row gnutls-serv cannot serve goes to another peer that
speaks it where there is one (the FFDHE2048 row to openssl s_server -groups ffdhe2048,
started only once it accepted that group), or is skipped with the reason; every row
names the peer that served it.

Usage: gnutls_echo_check.py PATH_TO_TLS_PEER"""

import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
from freeport import free_port  # noqa: E402
SKIP = 77
# Every run of the program under test ends within this bound, or fails its row.
RUN_SECONDS = 60



def skip(row, reason):
    """A row left out, in the form the run's skip list collects (as the C++ programs
    print theirs): one line, the check and row as one word, then the reason."""
    print("[  SKIPPED ] %s.%s: %s" % (os.path.basename(sys.argv[0]).split(".")[0], "_".join(row.split()),
                                     " ".join(reason.split())), flush=True)

def loopback_up():
    """Brings lo up in a fresh namespace (SIOCGIFFLAGS, SIOCSIFFLAGS with IFF_UP)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    request = struct.pack("16sH14s", b"lo", 0, b"")
    flags = struct.unpack("16sH14s", fcntl.ioctl(s, 0x8913, request))[1]
    fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", flags | 0x1, b""))
    s.close()


def wait_port(port, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def serve(tmp, extra, log):
    port = free_port()
    server = subprocess.Popen([shutil.which("gnutls-serv"), "--echo", "-a", "-p", str(port), "--x509certfile",
                               os.path.join(tmp, "localhost.crt"), "--x509keyfile",
                               os.path.join(tmp, "localhost.key")] + extra,
                              stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    return server, port


def gnutls_gives(priority):
    """(versions, groups) a gnutls priority string gives on this host, by GnuTLS's names
    (VERS-TLS1.3, GROUP-FFDHE2048)."""
    out = subprocess.run(["gnutls-cli", "--priority", priority, "--list"], capture_output=True, text=True,
                         timeout=RUN_SECONDS).stdout
    found = {"Protocols": set(), "Groups": set()}
    for line in out.splitlines():
        key, _, value = line.partition(": ")
        if key in found:
            found[key] = {v.strip() for v in value.split(",")} - {"none", ""}
    return found["Protocols"], found["Groups"]


def run_peer(peer, port, version, extra):
    try:
        out = subprocess.run([peer, "connect", "localhost", str(port), "--ca", os.path.join(TMP, "ca.crt"),
                              "--min", "1.2", "--max", version] + extra,
                             input=b"echoed by gnutls\n", stdout=subprocess.PIPE, timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        return -1, "no end within %d s" % RUN_SECONDS
    return out.returncode, out.stdout.decode(errors="replace")


def openssl_ffdhe2048(peer, label):
    """The FFDHE2048 row against openssl s_server, TLS 1.3 on ffdhe2048 alone (our
    client's x25519 share draws a retry request there too); None where openssl here
    does not take the group either."""
    sys.path.insert(0, HERE)
    from openssl_server import OpensslServer
    try:
        server = OpensslServer(os.path.join(TMP, "localhost.crt"), os.path.join(TMP, "localhost.key"),
                               ["-tls1_3", "-groups", "ffdhe2048", "-rev", "-naccept", "1"])
    except RuntimeError as e:
        skip(label, "gnutls-serv here gives no GROUP-FFDHE2048, nor does openssl s_server take it: "
             + str(e)[:300])
        return None
    with server:
        code, text = run_peer(peer, server.port, "1.3", [])
    # s_server -rev answers the line reversed.
    ok = code == 0 and text.startswith("tls 1.3 ") and "sltung yb deohce" in text
    print("%s %s (openssl s_server -groups ffdhe2048)" % ("ok  " if ok else "FAIL", label))
    if not ok:
        print(text)
    return ok


def inside(peer, tmp):
    global TMP
    TMP = tmp
    loopback_up()
    failures = 0
    # The second server speaks TLS 1.3 with ffdhe2048 alone: our client's x25519 share
    # draws a HelloRetryRequest, and the handshake runs on the finite-field group. The
    # third takes P-256 and P-384 alone, so the second connection's hello, which offers
    # the first one's ticket with an x25519 share, draws a retry request too: the
    # session is resumed all the same (the ticket offered again, its binder over the
    # retry), and gnutls-serv says so. Each with the groups its rows need.
    servers = ((["TLS"], [], set(), (("1.2", []), ("1.3", []), ("1.3", ["--async"]))),
               (["TLS", "FFDHE2048"], ["--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-FFDHE2048"],
                {"GROUP-FFDHE2048"}, (("1.3", []),)),
               (["TLS", "P-256/P-384, resumed after a retry request"],
                ["--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-SECP384R1"],
                {"GROUP-SECP256R1", "GROUP-SECP384R1"}, (("1.3", ["--reconnect", "1"]),)))
    for name, server_args, groups, rows in servers:
        versions, given = gnutls_gives(server_args[1] if server_args else "NORMAL")
        served = []
        for version, extra in rows:
            label = " ".join(name[:1] + [version] + name[1:] + extra)
            lacking = sorted(groups - given) + ([] if "VERS-TLS" + version in versions else ["VERS-TLS" + version])
            if not lacking:
                served.append((version, extra, label))
            elif "FFDHE2048" in name:
                failures += openssl_ffdhe2048(peer, label) is False
            else:
                skip(label, "gnutls-serv here gives no %s, and no other peer here serves the row"
                     % ", ".join(lacking))
        if not served:
            continue
        log = tempfile.TemporaryFile()
        server, port = serve(tmp, server_args, log)
        try:
            if not wait_port(port):
                print("FAIL gnutls-serv did not start within 30 s (%s)" % " ".join(server_args))
                failures += 1
                continue
            for version, extra, label in served:
                code, text = run_peer(peer, port, version, extra)
                ok = code == 0 and text.startswith("tls %s " % version) and "echoed by gnutls" in text
                if "--reconnect" in extra:
                    log.seek(0)
                    ok = ok and " resumed\necho" in text and b"This is a resumed session" in log.read()
                print("%s %s (gnutls-serv)" % ("ok  " if ok else "FAIL", label))
                if not ok:
                    print(text)
                    failures += 1
        finally:
            server.kill()
            server.wait(10)
            log.close()
    return 1 if failures else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        return inside(sys.argv[2], sys.argv[3])
    peer = sys.argv[1]
    if not shutil.which("gnutls-serv"):
        print("SKIP gnutls-serv is not installed (gnutls-bin)")
        return SKIP
    unshare = shutil.which("unshare")
    if not unshare:
        print("SKIP no unshare to keep gnutls-serv (which listens on every interface) to a loopback")
        return SKIP
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(HERE, "ssl_client_peers.py"), tmp, "1", "1"], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        probe = subprocess.run([unshare, "-n", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               timeout=30)
        if probe.returncode != 0:
            print("SKIP gnutls-serv listens on every interface and no network namespace can be made here: "
                  + probe.stderr.decode(errors="replace").strip())
            return SKIP
        try:
            run = subprocess.run([unshare, "-n", sys.executable, os.path.abspath(__file__), "--inside", peer, tmp],
                                 timeout=240)
        except subprocess.TimeoutExpired:
            print("FAIL the rows did not end within 240 s")
            return 1
        return run.returncode


if __name__ == "__main__":
    sys.exit(main())
