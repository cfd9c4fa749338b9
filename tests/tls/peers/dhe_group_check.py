#!/usr/bin/env python3
"""The TLS 1.2 client (tls_peer connect) against a scripted server whose finite-field
DHE group is hostile, with the client's CPU for each handshake measured in its own
process. The server answers one ClientHello with DHE_RSA_AES_128_GCM_SHA256: its
certificate, a ServerKeyExchange properly signed with the certificate's key over the
group it was given, and ServerHelloDone. Groups:

  - ffdhe2048 with a server value g^s (the control): the server finishes the handshake
    (premaster, master secret, the client's Finished checked, its own Finished, then
    close_notify) and the client must complete it;
  - a random odd prime field of 10,001 bits and one of the length field's maximum
    (524,280 bits): refused before any arithmetic;
  - a composite p = a * b with b = 1 (mod a) and server value b, so that every secret is
    b, shorter than p whatever the client's exponent (just under the size bound, where
    each modular power costs most).

A hostile group must end with an illegal_parameter alert from the client, and cost at
most a few times the control's CPU (a generous bound: debug builds under sanitizers on a
loaded machine). The group's size is its prime's in bits: a proper 1,024-bit group
(RFC 2409's second) whose server value is 127 octets long (one exchange in 256) must
complete, and a 1,023-bit p, 128 octets on the wire, is refused. Then the refusals that
need no arithmetic, each a fatal alert: p = 1 and that 1,023-bit p
(insufficient_security, "The Diffie-Hellman key length should be at least 1024 bits"),
and a ServerKeyExchange signature in another version's form (decode_error): TLS 1.2
algorithm octets under TLS 1.0 and 1.1 (DHE_RSA_AES_128_CBC_SHA), none under TLS 1.2.
The records, the PRF and AES-GCM are written here from the RFC
(hmac, hashlib, python3-cryptography): nothing of the engine under test.

Usage: dhe_group_check.py PATH_TO_TLS_PEER"""

import datetime
import hashlib
import hmac
import os
import secrets
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PEER = sys.argv[1] if len(sys.argv) > 1 else None
SUITE = 0x009E  # DHE_RSA_AES_128_GCM_SHA256
# A pre-mend client spends minutes on the largest group: it is stopped after this.
CHILD_LIMIT = 120

FFDHE2048_P = int(
    "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    "7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    "984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    "B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    "9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    "886B423861285C97FFFFFFFFFFFFFFFF", 16)
# RFC 2409's second group, 1,024 bits.
MODP1024_P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)


def u8(b):
    return bytes([len(b)]) + b


def u16(b):
    return struct.pack(">H", len(b)) + b


def u24(b):
    return struct.pack(">I", len(b))[1:] + b


def number(n, length=None):
    return n.to_bytes(length or (n.bit_length() + 7) // 8, "big")


def message(kind, body):
    return bytes([kind]) + u24(body)


def prf(secret, label, seed, length):
    """P_SHA256 of TLS 1.2."""
    seed = label + seed
    out, a = b"", seed
    while len(out) < length:
        a = hmac.new(secret, a, hashlib.sha256).digest()
        out += hmac.new(secret, a + seed, hashlib.sha256).digest()
    return out[:length]


def certificate():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def random_odd(bits):
    return secrets.randbits(bits) | (1 << (bits - 1)) | 1


def composite_group(bits):
    """p = a * b with b = 1 (mod a): the server value b is its own square (b = 1 mod a,
    0 mod b), so b^x = b for every x, 16 bits shorter than p."""
    a = 65537
    while True:
        t = secrets.randbits(bits - 32) | (1 << (bits - 33))
        t -= t % 2  # b odd
        b = 1 + a * t
        p = a * b
        if p.bit_length() == bits:
            return p, 2, b


class Conn:
    """Plain records in; protected records (AES-128-GCM) once keys are set."""

    def __init__(self, sock):
        self.sock, self.buffer = sock, b""
        self.read_key = self.write_key = None
        self.read_seq = self.write_seq = 0

    def recv_exact(self, n):
        while len(self.buffer) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("client closed")
            self.buffer += data
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def record(self):
        head = self.recv_exact(5)
        body = self.recv_exact(struct.unpack(">H", head[3:5])[0])
        if self.read_key is not None:
            key, iv = self.read_key
            aad = struct.pack(">Q", self.read_seq) + head[:3] + struct.pack(">H", len(body) - 24)
            body = AESGCM(key).decrypt(iv + body[:8], body[8:], aad)
            self.read_seq += 1
        return head[0], body

    def send(self, kind, body):
        if self.write_key is not None:
            key, iv = self.write_key
            explicit = struct.pack(">Q", self.write_seq)
            aad = explicit + bytes([kind, 3, 3]) + struct.pack(">H", len(body))
            body = explicit + AESGCM(key).encrypt(iv + explicit, body, aad)
            self.write_seq += 1
        self.sock.sendall(bytes([kind, 3, 3]) + u16(body))

    def handshake(self, pending):
        """The next handshake message (type, whole message), reading records as needed."""
        while len(pending[0]) < 4 or len(pending[0]) < 4 + int.from_bytes(pending[0][1:4], "big"):
            kind, body = self.record()
            if kind != 22:
                return kind, body
            pending[0] += body
        length = 4 + int.from_bytes(pending[0][1:4], "big")
        whole, pending[0] = pending[0][:length], pending[0][length:]
        return 22, whole


def hello_fields(hello, suite=SUITE):
    """The client random and whether it asked for renegotiation_info."""
    body = hello[4:]
    random = body[2:34]
    pos = 34
    pos += 1 + body[pos]
    suites_length = struct.unpack(">H", body[pos:pos + 2])[0]
    suites = body[pos + 2:pos + 2 + suites_length]
    pos += 2 + suites_length
    pos += 1 + body[pos]
    renegotiation = any(suites[i:i + 2] == b"\x00\xff" for i in range(0, len(suites), 2))
    if pos < len(body):
        end = pos + 2 + struct.unpack(">H", body[pos:pos + 2])[0]
        pos += 2
        while pos < end:
            kind, length = struct.unpack(">HH", body[pos:pos + 4])
            renegotiation |= kind == 0xFF01
            pos += 4 + length
    return random, renegotiation, any(suites[i:i + 2] == struct.pack(">H", suite)
                                      for i in range(0, len(suites), 2))


class ScriptedServer(threading.Thread):
    """One connection; `outcome` tells what the client did after ServerHelloDone:
    "alert N" (a fatal alert of description N), "finished" (a whole handshake) or what
    went wrong."""

    def __init__(self, key, cert_der, group, private=None, version=b"\x03\x03", suite=SUITE, form="tls12"):
        super().__init__(daemon=True)
        self.key, self.cert_der = key, cert_der
        self.p, self.g, self.ys = group
        self.private = private
        # form: "tls12" (algorithm octets and signature), "with-algorithm" (the octets
        # before a signature of another version), "without-algorithm" (none in TLS 1.2)
        self.version, self.suite, self.form = version, suite, form
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(60)
        self.port = self.listener.getsockname()[1]
        self.outcome = "no connection"

    def run(self):
        try:
            sock, _ = self.listener.accept()
            sock.settimeout(CHILD_LIMIT + 30)
            with sock:
                self.outcome = self.serve(Conn(sock))
        except Exception as e:  # reported through outcome
            self.outcome = "server: %r" % e
        finally:
            self.listener.close()

    def serve(self, conn):
        pending = [b""]
        kind, hello = conn.handshake(pending)
        if kind != 22 or hello[0] != 1:
            return "no ClientHello"
        client_random, renegotiation, offered = hello_fields(hello, self.suite)
        if not offered:
            return "the client did not offer suite %04X" % self.suite
        server_random = os.urandom(32)
        extensions = b"\xff\x01\x00\x01\x00" if renegotiation else b""
        server_hello = message(2, self.version + server_random + b"\x00" + struct.pack(">HB", self.suite, 0) +
                               (u16(extensions) if extensions else b""))
        certificate_message = message(11, u24(u24(self.cert_der)))
        params = u16(number(self.p)) + u16(number(self.g)) + u16(number(self.ys))
        signature = self.key.sign(client_random + server_random + params, padding.PKCS1v15(), hashes.SHA256())
        if self.form == "with-algorithm":
            signature = os.urandom(len(signature))  # never checked: the form is wrong first
        algorithm = b"" if self.form == "without-algorithm" else b"\x04\x01"
        key_exchange = message(12, params + algorithm + u16(signature))
        done = message(14, b"")
        flight = server_hello + certificate_message + key_exchange + done
        for i in range(0, len(flight), 16384):
            conn.send(22, flight[i:i + 16384])
        transcript = hello + flight
        kind, reply = conn.handshake(pending)
        if kind == 21:
            return "alert %d" % reply[1] if reply[0] == 2 else "warning %d" % reply[1]
        if kind != 22 or reply[0] != 16:
            return "client sent %d/%d instead of an alert or ClientKeyExchange" % (kind, reply[0])
        if self.private is None:
            return "client sent its ClientKeyExchange"
        yc = int.from_bytes(reply[6:], "big")
        z = pow(yc, self.private, self.p)
        premaster = number(z)  # leading zero bytes stripped
        transcript += reply
        master = prf(premaster, b"master secret", client_random + server_random, 48)
        block = prf(master, b"key expansion", server_random + client_random, 40)
        conn.read_key = None
        kind, body = conn.record()
        if kind != 20:
            return "no ChangeCipherSpec"
        conn.read_key = (block[0:16], block[32:36])
        kind, finished = conn.handshake(pending)
        expected = prf(master, b"client finished", hashlib.sha256(transcript).digest(), 12)
        if kind != 22 or finished != message(20, expected):
            return "the client's Finished does not verify"
        transcript += finished
        conn.send(20, b"\x01")
        conn.write_key = (block[16:32], block[36:40])
        conn.send(22, message(20, prf(master, b"server finished", hashlib.sha256(transcript).digest(), 12)))
        conn.send(21, b"\x01\x00")  # close_notify
        return "finished"


def run_client(port, ca, version="1.2", cipher="DHE_RSA_AES_128_GCM_SHA256"):
    """tls_peer connect in a child: (exit code, stdout, CPU seconds of the child)."""
    with tempfile.TemporaryFile() as out:
        child = subprocess.Popen([PEER, "connect", "127.0.0.1", str(port), "--min", version, "--max", version,
                                  "--ciphers", cipher, "--ca", ca, "--host", "localhost"],
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        timer = threading.Timer(CHILD_LIMIT, lambda: os.kill(child.pid, signal.SIGKILL))
        timer.start()
        try:
            _, status, usage = os.wait4(child.pid, 0)
        finally:
            timer.cancel()
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        return child.returncode, out.read().decode(errors="replace"), usage.ru_utime + usage.ru_stime


def main():
    if PEER is None:
        print(__doc__)
        return 2
    key, cert = certificate()
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        ca = os.path.join(tmp, "server.crt")
        with open(ca, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        der = cert.public_bytes(serialization.Encoding.DER)

        def session(group, private=None, version="1.2", form="tls12"):
            legacy = version != "1.2"
            server = ScriptedServer(key, der, group, private, b"\x03" + bytes([int(version[2]) + 1]),
                                    0x0033 if legacy else SUITE, form)
            server.start()
            code, text, cpu = run_client(server.port, ca, version,
                                         "DHE_RSA_AES_128_CBC_SHA" if legacy else "DHE_RSA_AES_128_GCM_SHA256")
            server.join(60)
            return code, text.strip(), cpu, server.outcome

        s = secrets.randbits(1024)
        code, text, control, outcome = session((FFDHE2048_P, 2, pow(2, s, FFDHE2048_P)), s)
        print("ffdhe2048 control: exit %d, %.3f s of client CPU, server: %s, client: %s" %
              (code, control, outcome, text.splitlines()[:1]))
        if code != 0 or outcome != "finished" or "DHE_RSA_AES_128_GCM_SHA256 full" not in text:
            failures.append("the ffdhe2048 control did not complete")
        bound = 4 * control + 1.0
        hostile = [
            ("random odd 10,001-bit p", (random_odd(10001), 2, random_odd(10000)), "10001 bits"),
            ("random odd 524,280-bit p", (random_odd(524280), 2, random_odd(524272)), "524280 bits"),
            ("composite 9,984-bit p, every secret short", composite_group(9984), "exponents in a row"),
        ]
        for name, group, words in hostile:
            started = time.monotonic()
            code, text, cpu, outcome = session(group)
            print("%s: exit %d, %.3f s of client CPU (%.1f s wall), server: %s, client: %s" %
                  (name, code, cpu, time.monotonic() - started, outcome, text.splitlines()[-1:]))
            if outcome != "alert 47":
                failures.append("%s: the client did not end with illegal_parameter (%s)" % (name, outcome))
            if code == 0 or words not in text:
                failures.append("%s: the client's error does not say why: %r" % (name, text))
            if cpu > bound:
                failures.append("%s: %.3f s of client CPU, more than %.3f s (four times the control and "
                                "a second)" % (name, cpu, bound))
        # A server value of 127 octets from a proper 1,024-bit group: any element of the
        # group, held to its range alone.
        while True:
            short = secrets.randbits(1024)
            if pow(2, short, MODP1024_P).bit_length() <= 1016:
                break
        code, text, cpu, outcome = session((MODP1024_P, 2, pow(2, short, MODP1024_P)), short)
        print("1,024-bit group, a server value of 127 octets: exit %d, server: %s, client: %s" %
              (code, outcome, text.splitlines()[:1]))
        if code != 0 or outcome != "finished":
            failures.append("a 1,024-bit group with a short server value did not complete")
        good = (FFDHE2048_P, 2, pow(2, s, FFDHE2048_P))
        refused = [
            ("p = 1", (1, 1, 1), "1.2", "tls12", "alert 71", "Diffie-Hellman key length"),
            ("1,023-bit p", (random_odd(1023), 2, random_odd(1020)), "1.2", "tls12", "alert 71",
             "Diffie-Hellman key length"),
            ("TLS 1.0 with algorithm octets", good, "1.0", "with-algorithm", "alert 50", ""),
            ("TLS 1.1 with algorithm octets", good, "1.1", "with-algorithm", "alert 50", ""),
            ("TLS 1.2 without algorithm octets", good, "1.2", "without-algorithm", "alert 50", ""),
        ]
        for name, group, version, form, expected, words in refused:
            code, text, cpu, outcome = session(group, None, version, form)
            print("%s: exit %d, server: %s, client: %s" % (name, code, outcome, text.splitlines()[-1:]))
            if outcome != expected:
                failures.append("%s: the client did not end with %s (%s)" % (name, expected, outcome))
            if code == 0 or words not in text:
                failures.append("%s: the client's error does not say why: %r" % (name, text))
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
