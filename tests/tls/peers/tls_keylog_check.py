#!/usr/bin/env python3
"""Our client against our server with both key logs on: `tls_peer connect --keylog`
through a recording relay to `tls_peer serve --keylog`, one TLS 1.2 session (ECDHE,
AES-128-GCM) and one TLS 1.3 session, on 127.0.0.1.

Both ends must log the same lines, in the NSS key-log format, for the client random the
ClientHello carried. The secrets are then checked against the recorded wire with the
independent oracle of the TLS vector generators (Python's hmac and hashlib for the PRF
and the TLS 1.3 key schedule, python3-cryptography for the record AEADs):
  TLS 1.2: the key block from CLIENT_RANDOM's master secret opens both Finished
           records, whose verify data must be the PRF over the transcript, and both
           application records (the line sent and its echo);
  TLS 1.3: the handshake traffic secrets open the server's encrypted flight and the
           client's Finished, both Finished values are recomputed over the transcript,
           and the application traffic secrets open the line and its echo.
EXPORTER_SECRET (the engine has no exporters) is checked for agreement and length only.

Usage: tls_keylog_check.py PATH_TO_TLS_PEER"""

import hashlib
import hmac
import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "vectors", "tls"))
from make_prf_vectors import p_hash  # noqa: E402
from make_tls13_vectors import SUITES, Schedule  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from childio import ChildOutput, Silent  # noqa: E402

PEER = sys.argv[1]
FAILURES = []
TLS13_LABELS = {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_TRAFFIC_SECRET_0",
                "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"}


def expect(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        FAILURES.append(what)


class Relay:
    """Forwards one connection to `port` and keeps what went each way."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.sent = {"client": b"", "server": b""}
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        client, _ = self.listener.accept()
        server = socket.create_connection(("127.0.0.1", self.target), timeout=30)
        peers = {client: (server, "client"), server: (client, "server")}
        open_ends = {client, server}
        deadline = time.monotonic() + 30
        while open_ends and time.monotonic() < deadline:
            ready, _, _ = select.select(list(open_ends), [], [], 0.5)
            for s in ready:
                other, name = peers[s]
                data = s.recv(65536)
                if not data:
                    open_ends.discard(s)
                    try:
                        other.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    continue
                self.sent[name] += data
                other.sendall(data)
        client.close()
        server.close()
        self.listener.close()

    def join(self):
        self.thread.join(40)


def records(stream):
    out, at = [], 0
    while at + 5 <= len(stream):
        n = struct.unpack(">H", stream[at + 3:at + 5])[0]
        out.append((stream[at], stream[at + 5:at + 5 + n]))
        at += 5 + n
    return out


def split_messages(data):
    out, at = [], 0
    while at + 4 <= len(data):
        n = 4 + int.from_bytes(data[at + 1:at + 4], "big")
        out.append(data[at:at + n])
        at += n
    return out


def read_log(path):
    lines = [line.rstrip("\n") for line in open(path)] if os.path.exists(path) else []
    return lines


def by_random(lines, client_random):
    found = {}
    for line in lines:
        label, rnd, secret = line.split(" ")
        if rnd == client_random.hex():
            found[label] = bytes.fromhex(secret)
    return found


def check_tls12(relay, lines, text):
    c2s, s2c = records(relay.sent["client"]), records(relay.sent["server"])
    hello = split_messages(c2s[0][1])[0]
    client_random = hello[6:38]
    keys = by_random(lines, client_random)
    expect(list(keys) == ["CLIENT_RANDOM"] and len(keys["CLIENT_RANDOM"]) == 48,
           "TLS 1.2: one CLIENT_RANDOM line of a 48-byte master secret for the ClientHello's random")
    if "CLIENT_RANDOM" not in keys:
        return
    master = keys["CLIENT_RANDOM"]
    server_plain = b""
    server_ccs = next(i for i, r in enumerate(s2c) if r[0] == 20)
    for kind, body in s2c[:server_ccs]:
        server_plain += body
    server_flight = split_messages(server_plain)
    server_random = server_flight[0][6:38]
    client_ccs = next(i for i, r in enumerate(c2s) if r[0] == 20)
    client_flight = b"".join(body for _, body in c2s[1:client_ccs])
    block = p_hash("sha256", master, b"key expansion" + server_random + client_random, 40)
    client_key, server_key, client_iv, server_iv = block[:16], block[16:32], block[32:36], block[36:40]

    def open_record(key, salt, seq, kind, body):
        aad = struct.pack(">Q", seq) + bytes([kind, 3, 3]) + struct.pack(">H", len(body) - 24)
        return AESGCM(key).decrypt(salt + body[:8], body[8:], aad)

    # Tickets, if any, come before the server's ChangeCipherSpec and stay in the transcript.
    transcript = hello + b"".join(server_flight) + client_flight
    try:
        client_finished = open_record(client_key, client_iv, 0, 22, c2s[client_ccs + 1][1])
        server_finished = open_record(server_key, server_iv, 0, 22, s2c[server_ccs + 1][1])
        line = open_record(client_key, client_iv, 1, 23, c2s[client_ccs + 2][1])
        echo = open_record(server_key, server_iv, 1, 23, s2c[server_ccs + 2][1])
    except Exception as e:  # an InvalidTag is the finding
        expect(False, "TLS 1.2: the records open under the logged master secret (%r)" % e)
        return
    verify = p_hash("sha256", master, b"client finished" + hashlib.sha256(transcript).digest(), 12)
    expect(client_finished == b"\x14\x00\x00\x0c" + verify, "TLS 1.2: the client's Finished is the PRF's")
    transcript += client_finished
    verify = p_hash("sha256", master, b"server finished" + hashlib.sha256(transcript).digest(), 12)
    expect(server_finished == b"\x14\x00\x00\x0c" + verify, "TLS 1.2: the server's Finished is the PRF's")
    expect(line == text and echo == text, "TLS 1.2: the line and its echo open under the logged keys")


def check_tls13(relay, lines, text):
    c2s, s2c = records(relay.sent["client"]), records(relay.sent["server"])
    hello = split_messages(c2s[0][1])[0]
    client_random = hello[6:38]
    keys = by_random(lines, client_random)
    server_hello = split_messages(s2c[0][1])[0]
    session_id_length = server_hello[38]
    code = struct.unpack(">H", server_hello[39 + session_id_length:41 + session_id_length])[0]
    name = next(n for n, row in SUITES.items() if row[0] == code)
    _, hash_, aead, key_length = SUITES[name]
    schedule = Schedule(hash_)
    expect(set(keys) == TLS13_LABELS and all(len(v) == schedule.n for v in keys.values()),
           "TLS 1.3 (%s): the five labels with secrets of the hash's length" % name)
    if set(keys) != TLS13_LABELS:
        return

    class Opener:
        def __init__(self, secret):
            self.aead = aead(schedule.expand_label(secret, b"key", b"", key_length))
            self.iv = schedule.expand_label(secret, b"iv", b"", 12)
            self.seq = 0

        def open(self, body):
            nonce = bytes(a ^ b for a, b in zip(self.iv, bytes(4) + struct.pack(">Q", self.seq)))
            self.seq += 1
            header = bytes([23, 3, 3]) + struct.pack(">H", len(body))
            inner = self.aead.decrypt(nonce, body, header).rstrip(b"\0")
            return inner[-1], inner[:-1]

    try:
        opener = Opener(keys["SERVER_HANDSHAKE_TRAFFIC_SECRET"])
        server_plain, server_app = b"", None
        for kind, body in s2c[1:]:
            if kind != 23:
                continue
            inner_kind, inner = opener.open(body)
            if server_app is not None:
                server_app.append((inner_kind, inner))
                continue
            server_plain += inner
            # The application keys follow the server's Finished.
            if any(m[0] == 20 for m in split_messages(server_plain)):
                opener = Opener(keys["SERVER_TRAFFIC_SECRET_0"])
                server_app = []
        client_opener = Opener(keys["CLIENT_HANDSHAKE_TRAFFIC_SECRET"])
        client_inner = [body for kind, body in c2s[1:] if kind == 23]
        _, client_finished = client_opener.open(client_inner[0])
        client_app = Opener(keys["CLIENT_TRAFFIC_SECRET_0"])
        line = client_app.open(client_inner[1])
    except Exception as e:  # an InvalidTag is the finding
        expect(False, "TLS 1.3: the records open under the logged secrets (%r)" % e)
        return
    flight = split_messages(server_plain)
    transcript = hello + server_hello + b"".join(flight[:-1])
    expected = schedule.finished(keys["SERVER_HANDSHAKE_TRAFFIC_SECRET"], transcript)
    expect(flight[-1] == b"\x14" + len(expected).to_bytes(3, "big") + expected,
           "TLS 1.3: the server's Finished is the schedule's")
    transcript += flight[-1]
    expected = schedule.finished(keys["CLIENT_HANDSHAKE_TRAFFIC_SECRET"], transcript)
    expect(client_finished == b"\x14" + len(expected).to_bytes(3, "big") + expected,
           "TLS 1.3: the client's Finished is the schedule's")
    echoed = b"".join(inner for kind, inner in server_app or [] if kind == 23)
    expect(line == (23, text) and echoed == text, "TLS 1.3: the line and its echo open under the logged keys")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        p = lambda name: os.path.join(tmp, name)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", p("ec.key"), "-out", p("ec.crt"), "-subj", "/CN=localhost", "-days",
                        "2"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = subprocess.Popen([PEER, "serve", "--cert", p("ec.crt"), "--key", p("ec.key"), "--min", "1.2",
                                   "--max", "1.3", "--connections", "2", "--keylog", p("server.log")],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            try:
                m = re.match(r"port (\d+)", ChildOutput(server.stdout, "tls_peer serve").line(60))
            except Silent:
                m = None
            if not m:
                raise RuntimeError("tls_peer serve did not start")
            port = int(m.group(1))
            sessions = []
            for version, extra in (("1.2", ["--ciphers", "ECDHE_ECDSA_AES_128_GCM_SHA256"]), ("1.3", [])):
                text = ("key log line over TLS %s\n" % version).encode()
                relay = Relay(port)
                out = subprocess.run([PEER, "connect", "127.0.0.1", str(relay.port), "--trust", "--min", version,
                                      "--max", version, "--keylog", p("client.log")] + extra, input=text,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60).stdout
                relay.join()
                expect(out.startswith(("tls %s " % version).encode()) and text in out,
                       "TLS %s: our client and server agree and echo (%s)" % (version, out[:60]))
                sessions.append((version, relay, text))
            server.wait(timeout=30)
        finally:
            if server.poll() is None:
                server.kill()
            server.wait(10)
        client_lines, server_lines = read_log(p("client.log")), read_log(p("server.log"))
        expect(len(client_lines) == 6 and sorted(client_lines) == sorted(server_lines),
               "both ends log the same six lines (%d and %d)" % (len(client_lines), len(server_lines)))
        expect(all(re.fullmatch(r"[A-Z_0-9]+ [0-9a-f]{64} [0-9a-f]+", line) for line in client_lines),
               "the lines are in the key-log format")
        expect(oct(os.stat(p("client.log")).st_mode & 0o777) == "0o600", "the key log is the owner's alone")
        for version, relay, text in sessions:
            (check_tls12 if version == "1.2" else check_tls13)(relay, client_lines, text)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("all key-log checks passed")


if __name__ == "__main__":
    main()
