"""What a TLS client program on this host offers, asked before a test relies on it.

A host's TLS libraries may carry a system policy that removes suites, groups, versions or
signature schemes whatever the command line asks for: the client then refuses to start,
or starts and leaves the thing out of its ClientHello. `hello(argv)` runs the client
against a listener on 127.0.0.1 that speaks no TLS and reads its first flight (every wait
bounded); `missing(...)` names what the hello lacks.

    offered = hello(["openssl", "s_client", "-connect", "127.0.0.1:PORT", "-tls1_2"])
    reason = missing(offered, suites=[0x009E], groups=[0x0100])  # None: all offered"""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from childio import ChildOutput, finish  # noqa: E402

GROUPS = {"X25519": 0x001D, "X448": 0x001E, "P-256": 0x0017, "P-384": 0x0018, "P-521": 0x0019,
          "ffdhe2048": 0x0100, "ffdhe3072": 0x0101, "ffdhe4096": 0x0102}


class Hello:
    def __init__(self, suites, groups, versions, sigalgs, said=""):
        self.suites, self.groups, self.versions, self.sigalgs = suites, groups, versions, sigalgs
        self.said = said


def parse(record_bytes):
    """The suites, groups, versions and signature schemes of a ClientHello's records."""
    body = b""
    at = 0
    while at + 5 <= len(record_bytes) and record_bytes[at] == 22:
        length = int.from_bytes(record_bytes[at + 3:at + 5], "big")
        body += record_bytes[at + 5:at + 5 + length]
        at += 5 + length
    if len(body) < 4 or body[0] != 1:
        return None
    h = body[4:4 + int.from_bytes(body[1:4], "big")]
    try:
        p = 2 + 32
        p += 1 + h[p]
        n = int.from_bytes(h[p:p + 2], "big")
        suites = [int.from_bytes(h[i:i + 2], "big") for i in range(p + 2, p + 2 + n, 2)]
        p += 2 + n
        p += 1 + h[p]
        groups, versions, sigalgs = [], [h[0] << 8 | h[1]], []
        end = p + 2 + int.from_bytes(h[p:p + 2], "big") if p + 2 <= len(h) else p
        p += 2
        while p + 4 <= end:
            kind, size = int.from_bytes(h[p:p + 2], "big"), int.from_bytes(h[p + 2:p + 4], "big")
            data = h[p + 4:p + 4 + size]
            if kind == 10:
                groups = [int.from_bytes(data[i:i + 2], "big") for i in range(2, len(data) - 1, 2)]
            elif kind == 13:
                sigalgs = [int.from_bytes(data[i:i + 2], "big") for i in range(2, len(data) - 1, 2)]
            elif kind == 43 and data:
                versions = [int.from_bytes(data[i:i + 2], "big") for i in range(1, len(data) - 1, 2)]
            p += 4 + size
    except IndexError:
        return None
    return Hello(suites, groups, versions, sigalgs)


def hello(argv, timeout=10):
    """The Hello the client sends (argv with PORT for the listener's port), or a Hello
    with nothing offered and `said` holding the client's output when it sends none."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(timeout)
        port = str(listener.getsockname()[1])
        proc = subprocess.Popen([a.replace("PORT", port) for a in argv], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        data = b""
        try:
            deadline = time.monotonic() + timeout
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                conn = None
            if conn is not None:
                with conn:
                    while time.monotonic() < deadline and (
                            len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big")):
                        conn.settimeout(max(0.01, deadline - time.monotonic()))
                        try:
                            chunk = conn.recv(65536)
                        except socket.timeout:
                            break
                        if not chunk:
                            break
                        data += chunk
        finally:
            if proc.poll() is None:
                proc.kill()
            finish(proc, 10)
            said = ChildOutput(proc.stdout, argv[0]).rest(5).decode(errors="replace")
            proc.stdout.close()
            proc.stdin.close()
    got = parse(data)
    if got is None:
        return Hello([], [], [], [], said.strip()[-300:] or "no ClientHello")
    got.said = said
    return got


def missing(offered, suites=(), groups=(), versions=(), sigalgs=()):
    """What `offered` lacks of the suites, groups, versions (0x0301...) and signature
    schemes asked for, as text; None when it offers them all."""
    if not offered.suites:
        return "it sends no ClientHello: " + offered.said.replace("\n", " ")
    lacks = ["suite 0x%04X" % s for s in suites if s not in offered.suites]
    lacks += ["group 0x%04X" % g for g in groups if g not in offered.groups]
    lacks += ["version 0x%04X" % v for v in versions if v not in offered.versions]
    lacks += ["signature scheme 0x%04X" % s for s in sigalgs if s not in offered.sigalgs]
    return "its ClientHello offers no " + ", ".join(lacks) if lacks else None
