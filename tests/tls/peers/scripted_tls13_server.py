"""A small TLS 1.3 server for what no installed peer sends: it answers one ClientHello with
TLS_AES_128_GCM_SHA256 over x25519, an ECDSA P-256 certificate and its CertificateVerify,
checks the client's Finished, then sends a NewSessionTicket whose extensions are GREASE
values (RFC 8701 section 4) of the lengths asked for, reads one line, answers
"reply: LINE" and closes with close_notify.

The key schedule, records and message framing are those of the TLS 1.3 vector
generator's own client (hmac and hashlib, python3-cryptography for x25519, ECDSA and
AES-GCM): nothing of the engine under test.

    server = ScriptedServer([2, 16]); server.start(); ... server.join(); server.error"""

import datetime
import hashlib
import os
import socket
import struct
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "vectors", "tls"))
from make_tls13_vectors import Messages, Records, Schedule, extensions, u8, u16, u24  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, x25519  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402


def message(kind, body):
    return bytes([kind]) + u24(body)


def certificate():
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "scripted")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2)).sign(key, hashes.SHA256()))
    return key, cert.public_bytes(serialization.Encoding.DER)


class ScriptedServer(threading.Thread):
    """One connection on 127.0.0.1 (`port`); `error` is None when the client read the
    reply and closed properly, else what went wrong."""

    def __init__(self, grease_lengths, grease_code=0x1A1A):
        super().__init__(daemon=True)
        self.lengths, self.code = grease_lengths, grease_code
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.error = "did not finish"

    def run(self):
        try:
            conn, _ = self.listener.accept()
            with conn:
                conn.settimeout(30)
                self.error = self.session(conn)
        except Exception as e:  # noqa: BLE001 - reported to the test
            self.error = "%s: %s" % (type(e).__name__, e)
        finally:
            self.listener.close()

    def session(self, conn):
        sched = Schedule(hashlib.sha256)
        records = Records(conn, (AESGCM, 16))
        messages = Messages(records)
        hello = messages.next()
        if hello[0] != 1:
            return "first message of type %d" % hello[0]
        body = hello[4:]
        at = 34
        session_id = body[at + 1:at + 1 + body[at]]
        at += 1 + body[at]
        at += 2 + struct.unpack(">H", body[at:at + 2])[0]
        at += 1 + body[at]
        offered = extensions(body[at + 2:])
        shares, peer = offered.get(0x33, b"")[2:], None
        while shares:
            group, n = struct.unpack(">HH", shares[:4])
            if group == 0x001D:
                peer = shares[4:4 + n]
            shares = shares[4 + n:]
        if peer is None:
            return "no x25519 share"
        own = x25519.X25519PrivateKey.generate()
        public = own.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        shared = own.exchange(x25519.X25519PublicKey.from_public_bytes(peer))
        server_hello = message(2, b"\x03\x03" + os.urandom(32) + u8(session_id) + b"\x13\x01\x00" +
                               u16(struct.pack(">HHH", 0x2B, 2, 0x0304) +
                                   struct.pack(">HHHH", 0x33, 36, 0x1D, 32) + public))
        records.write(22, server_hello)
        records.write(20, b"\x01")
        transcript = hello + server_hello
        early = sched.extract(None, bytes(sched.n))
        handshake = sched.extract(sched.derive(early, b"derived", b""), shared)
        client_hs = sched.derive(handshake, b"c hs traffic", transcript)
        server_hs = sched.derive(handshake, b"s hs traffic", transcript)
        records.wkey = records.keys(sched, server_hs)
        records.rkey = records.keys(sched, client_hs)
        key, der = certificate()
        flight = [message(8, u16(b"")), message(11, u8(b"") + u24(u24(der) + u16(b"")))]
        transcript += b"".join(flight)
        content = b" " * 64 + b"TLS 1.3, server CertificateVerify\0" + hashlib.sha256(transcript).digest()
        flight.append(message(15, struct.pack(">H", 0x0403) + u16(key.sign(content, ec.ECDSA(hashes.SHA256())))))
        transcript += flight[-1]
        flight.append(message(20, sched.finished(server_hs, transcript)))
        transcript += flight[-1]
        for m in flight:
            records.write(22, m)
        master = sched.extract(sched.derive(handshake, b"derived", b""), bytes(sched.n))
        client_ap = sched.derive(master, b"c ap traffic", transcript)
        server_ap = sched.derive(master, b"s ap traffic", transcript)
        finished = messages.next()
        if finished != message(20, sched.finished(client_hs, transcript)):
            return "the client's Finished is wrong"
        records.wkey = records.keys(sched, server_ap)
        records.rkey = records.keys(sched, client_ap)
        grease = b"".join(struct.pack(">HH", self.code, n) + os.urandom(n) for n in self.lengths)
        ticket = struct.pack(">II", 7200, 0x01020304) + u8(b"\x00") + u16(os.urandom(32)) + u16(grease)
        records.write(22, message(4, ticket))
        data = b""
        while b"\n" not in data:
            kind, body = records.read_record()
            if kind != 23:
                return "record of type %d where data was due" % kind
            data += body
        records.write(23, b"reply: " + data)
        records.write(21, b"\x01\x00")
        try:
            kind, body = records.read_record()
        except RuntimeError as e:  # the client's close_notify comes as an alert
            return None if "0100" in str(e) else str(e)
        except EOFError:
            return "the client closed without close_notify"
        return "record of type %d after the reply" % kind
