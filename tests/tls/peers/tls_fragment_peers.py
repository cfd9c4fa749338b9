#!/usr/bin/env python3
"""Handshake messages cut over many records, at both ends, on 127.0.0.1.

Our server (`tls_peer serve`) meets openssl s_client sending records of at most 512
bytes (-max_send_frag, and -split_send_frag with it) with a hello made long by an ALPN
list, over TLS 1.0, 1.2 and 1.3; and, through a relay that re-cuts the client's
plaintext handshake records, a 1.1 KB ClientHello in records of 1024 bytes and every
hello in records of one byte.

Our client (`tls_peer connect`) meets openssl s_server -rev through the same relay
re-cutting the server's plaintext handshake records into records of one byte: for TLS
1.0 and 1.2 the whole first flight, for TLS 1.3 the ServerHello (all that travels
before the keys change).

The relay re-cuts the records of type handshake in one direction until the first
record of another type goes that way (a ChangeCipherSpec, or protected data): only
plaintext is cut, and never across a key change.

Usage: tls_fragment_peers.py PATH_TO_TLS_PEER"""

import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

from openssl_server import OpensslServer

# The server process, s_client and the row check are the server peer test's own.
from tls_server_peers import FAILURES, PEER, SKIPS, Server, check, run, s_client, s_client_can

# Long enough that the ClientHello is above 1024 bytes whatever else openssl puts in it.
ALPN = ",".join("p%02d" % i + "x" * 60 for i in range(18))


class Recutter:
    """Re-cuts one direction's plaintext handshake records into records of `size` bytes."""

    def __init__(self, size):
        self.size = size
        self.buffer = b""
        self.cutting = size > 0
        self.largest_in = 0
        self.records_out = 0

    def feed(self, data):
        if not self.cutting:
            return data
        self.buffer += data
        out = b""
        while self.cutting and len(self.buffer) >= 5:
            length = int.from_bytes(self.buffer[3:5], "big")
            if len(self.buffer) < 5 + length:
                break
            header, body = self.buffer[:5], self.buffer[5:5 + length]
            self.buffer = self.buffer[5 + length:]
            if header[0] != 22:
                self.cutting = False
                out += header + body
                break
            self.largest_in = max(self.largest_in, length)
            for i in range(0, length, self.size):
                piece = body[i:i + self.size]
                out += header[:3] + len(piece).to_bytes(2, "big") + piece
                self.records_out += 1
        if not self.cutting:
            out += self.buffer
            self.buffer = b""
        return out


class Relay:
    """Accepts one connection and relays it to `port`, re-cutting as told."""

    def __init__(self, port, to_server=0, to_client=0, seconds=30):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(seconds)
        self.port = self.listener.getsockname()[1]
        self.target = port
        self.up = Recutter(to_server)
        self.down = Recutter(to_client)
        self.seconds = seconds
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        finally:
            self.listener.close()
        server = socket.create_connection(("127.0.0.1", self.target), timeout=self.seconds)
        pairs = {client: (server, self.up), server: (client, self.down)}
        deadline = time.monotonic() + self.seconds
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select(list(pairs), [], [], 0.2)
                for s in ready:
                    data = s.recv(65536)
                    other, cutter = pairs[s]
                    if not data:
                        return
                    other.sendall(cutter.feed(data))
        except OSError:
            pass
        finally:
            client.close()
            server.close()


VERSIONS = [("1.0", "-tls1", ["-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"]),
            ("1.2", "-tls1_2", []),
            ("1.3", "-tls1_3", [])]


def our_server(tmp):
    server = Server(tmp, "rsa", ["--min", "1.0", "--max", "1.3"])
    try:
        for version, flag, extra in VERSIONS:
            if not s_client_can("our server %s" % version, [flag] + extra):
                continue
            for name, args in [("-max_send_frag 512", ["-max_send_frag", "512"]),
                               ("-split_send_frag 512", ["-max_send_frag", "1024", "-split_send_frag", "512"])]:
                out = s_client(server.port, [flag, "-alpn", ALPN] + extra + args, "cut line\n")
                got = server.line()
                check("our server %s, s_client %s" % (version, name),
                      got.startswith("tls " + version) and "cut line" in out, got + " / " + out[-300:])
            for size, name in [(1024, "a long ClientHello in records of 1024 bytes"),
                               (1, "the client's handshake records cut to one byte")]:
                relay = Relay(server.port, to_server=size)
                out = s_client(relay.port, [flag, "-alpn", ALPN] + extra, "cut line\n")
                got = server.line()
                relay.thread.join(5)
                cut = relay.up.largest_in > size and relay.up.records_out > 1
                check("our server %s, %s" % (version, name),
                      cut and got.startswith("tls " + version) and "cut line" in out,
                      "%d bytes in the largest record; %s / %s" % (relay.up.largest_in, got, out[-300:]))
    finally:
        server.close()


def our_client(tmp):
    for version, flag, extra in VERSIONS:
        with OpensslServer(os.path.join(tmp, "rsa.crt"), os.path.join(tmp, "rsa.key"),
                           ["-rev", "-naccept", "1", flag] + extra) as server:
            relay = Relay(server.port, to_client=1)
            out = subprocess.run([PEER, "connect", "127.0.0.1", str(relay.port), "--min", version, "--max",
                                  version, "--trust"], input=b"one byte records\n", stdout=subprocess.PIPE,
                                 timeout=60).stdout.decode(errors="replace")
            relay.thread.join(5)
            check("our client %s, server handshake records cut to one byte" % version,
                  relay.down.records_out > 50 and out.startswith("tls " + version) and
                  "sdrocer etyb eno" in out, "%d records / %s" % (relay.down.records_out, out[-300:]))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", os.path.join(tmp, "rsa.key"),
             "-out", os.path.join(tmp, "rsa.crt"), "-subj", "/CN=localhost", "-days", "2"])
        our_server(tmp)
        our_client(tmp)
    if SKIPS:
        print("%d skipped (this host's peers cannot make them): %s" % (len(SKIPS), "; ".join(SKIPS)))
    if FAILURES:
        print("%d failed" % len(FAILURES))
        sys.exit(1)


main()
