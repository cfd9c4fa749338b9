#!/usr/bin/env python3
"""Writes tls13_keylog.vec: real TLS 1.3 handshakes with `openssl s_server -tls1_3
-keylogfile` on 127.0.0.1, driven by the small TLS 1.3 client below (hmac/hashlib for
the schedule, python3-cryptography for the key shares and the record AEADs).

The client's own key share is known, so the (EC)DHE shared secret can be recorded. Its
schedule is checked here against every secret the server logs, and the server checks
its Finished (a wrong one ends in an alert), so what is written is what openssl
computed. Sessions: each of the three suites over x25519; a HelloRetryRequest forced by
the server's -groups P-256, P-384 and ffdhe2048 (the client shares x25519 first); and a
second connection resumed with the first ticket of the one before (pre_shared_key,
psk_dhe_ke).

Per session: the suite, the shared secret, the handshake messages in order (including
the HelloRetryRequest, without message_hash), the secrets of the key log, both
Finished, and for tickets the resumption master secret and ticket nonce the client
saw; a resumed session has the binder and the length of the ClientHello part it covers.

Each session also keeps the first record the server protected under its handshake keys
and under its application keys, and the client's Finished record.

Run: /usr/bin/python3 tests/vectors/tls/make_tls13_vectors.py [output]
     /usr/bin/python3 tests/vectors/tls/make_tls13_vectors.py --live <tests_tls>
       (CTest's tests_tls13_live: a fresh capture checked by the test program)
"""

import hashlib
import hmac
import os
import secrets
import socket
import struct
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives.asymmetric import dh, ec, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
from freeport import free_port  # noqa: E402

SUITES = {"TLS_AES_128_GCM_SHA256": (0x1301, hashlib.sha256, AESGCM, 16),
          "TLS_AES_256_GCM_SHA384": (0x1302, hashlib.sha384, AESGCM, 32),
          "TLS_CHACHA20_POLY1305_SHA256": (0x1303, hashlib.sha256, ChaCha20Poly1305, 32)}
GROUPS = {"x25519": 0x001d, "P-256": 0x0017, "P-384": 0x0018, "ffdhe2048": 0x0100}
FFDHE2048_P = int(
    "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    "7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    "984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    "B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    "9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    "886B423861285C97FFFFFFFFFFFFFFFF", 16)


def u8(b):
    return bytes([len(b)]) + b


def u16(b):
    return struct.pack(">H", len(b)) + b


def u24(b):
    return struct.pack(">I", len(b))[1:] + b


class Schedule:
    def __init__(self, hash_):
        self.h = hash_
        self.n = hash_().digest_size

    def extract(self, salt, ikm):
        return hmac.new(salt or bytes(self.n), ikm, self.h).digest()

    def expand_label(self, secret, label, context, length):
        info = struct.pack(">H", length) + u8(b"tls13 " + label) + u8(context)
        out, t, i = b"", b"", 1
        while len(out) < length:
            t = hmac.new(secret, t + info + bytes([i]), self.h).digest()
            out, i = out + t, i + 1
        return out[:length]

    def derive(self, secret, label, messages):
        return self.expand_label(secret, label, self.h(messages).digest(), self.n)

    def finished(self, base, transcript):
        key = self.expand_label(base, b"finished", b"", self.n)
        return hmac.new(key, self.h(transcript).digest(), self.h).digest()


class Share:
    def __init__(self, group):
        self.group = group
        if group == "x25519":
            self.key = x25519.X25519PrivateKey.generate()
            self.public = self.key.public_key().public_bytes(serialization.Encoding.Raw,
                                                             serialization.PublicFormat.Raw)
        elif group.startswith("P-"):
            self.key = ec.generate_private_key(ec.SECP256R1() if group == "P-256" else ec.SECP384R1())
            self.public = self.key.public_key().public_bytes(serialization.Encoding.X962,
                                                             serialization.PublicFormat.UncompressedPoint)
        else:
            numbers = dh.DHParameterNumbers(FFDHE2048_P, 2)
            self.key = numbers.parameters().generate_private_key()
            self.public = self.key.public_key().public_numbers().y.to_bytes(256, "big")

    def shared(self, peer):
        if self.group == "x25519":
            return self.key.exchange(x25519.X25519PublicKey.from_public_bytes(peer))
        if self.group.startswith("P-"):
            curve = ec.SECP256R1() if self.group == "P-256" else ec.SECP384R1()
            return self.key.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(curve, peer))
        y = int.from_bytes(peer, "big")
        return self.key.exchange(dh.DHPublicNumbers(y, dh.DHParameterNumbers(FFDHE2048_P, 2)).public_key())


class Records:
    def __init__(self, sock, aead):
        self.sock, self.aead, self.buf = sock, aead, b""
        self.rkey = self.wkey = None
        # The first protected record under each key, as it went over the wire.
        self.first_reads, self.first_writes = [], []

    def keys(self, sched, secret):
        cls, klen = self.aead
        return [cls(sched.expand_label(secret, b"key", b"", klen)),
                sched.expand_label(secret, b"iv", b"", 12), 0]

    def read_record(self):
        while len(self.buf) < 5 or len(self.buf) < 5 + struct.unpack(">H", self.buf[3:5])[0]:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("server closed")
            self.buf += data
        n = struct.unpack(">H", self.buf[3:5])[0]
        header, body, self.buf = self.buf[:5], self.buf[5:5 + n], self.buf[5 + n:]
        ctype = header[0]
        if ctype == 23 and self.rkey:
            aead, iv, seq = self.rkey
            if seq == 0:
                self.first_reads.append(header + body)
            nonce = bytes(a ^ b for a, b in zip(iv, bytes(4) + struct.pack(">Q", seq)))
            self.rkey[2] += 1
            inner = aead.decrypt(nonce, body, header).rstrip(b"\0")
            ctype, body = inner[-1], inner[:-1]
        if ctype == 21:
            raise RuntimeError(f"alert {body.hex()}")
        return ctype, body

    def write(self, ctype, body):
        if self.wkey:
            aead, iv, seq = self.wkey
            nonce = bytes(a ^ b for a, b in zip(iv, bytes(4) + struct.pack(">Q", seq)))
            self.wkey[2] += 1
            header = bytes([23, 3, 3]) + struct.pack(">H", len(body) + 1 + 16)
            record = header + aead.encrypt(nonce, body + bytes([ctype]), header)
            if seq == 0:
                self.first_writes.append(record)
            self.sock.sendall(record)
        else:
            self.sock.sendall(bytes([ctype, 3, 1 if ctype == 22 else 3]) + u16(body))


class Messages:
    def __init__(self, records):
        self.records, self.buf = records, b""

    def next(self):
        while len(self.buf) < 4 or len(self.buf) < 4 + int.from_bytes(self.buf[1:4], "big"):
            ctype, body = self.records.read_record()
            if ctype == 20:
                continue
            assert ctype == 22, ctype
            self.buf += body
        n = 4 + int.from_bytes(self.buf[1:4], "big")
        m, self.buf = self.buf[:n], self.buf[n:]
        return m


def extensions(block):
    out = {}
    while block:
        t, n = struct.unpack(">HH", block[:4])
        out[t] = block[4:4 + n]
        block = block[4 + n:]
    return out


HRR_RANDOM = bytes.fromhex("CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C")


def client_hello(suite, groups, share, rnd, cookie=None, psk=None, sched=None):
    """A ClientHello; with psk (identity, obfuscated age, resumption secret, nonce) the
    pre_shared_key extension comes last and its binder is filled in."""
    ext = [(43, u8(b"\x03\x04")),
           (10, u16(b"".join(struct.pack(">H", GROUPS[g]) for g in groups))),
           (13, u16(bytes.fromhex("0804080504030503040106010805"))),
           (51, u16(struct.pack(">H", GROUPS[share.group]) + u16(share.public))),
           (45, u8(b"\x01"))]
    if cookie is not None:
        ext.append((44, cookie))
    if psk is not None:
        identity, age = psk[0], psk[1]
        binders = u16(u8(bytes(sched.n)))
        ext.append((41, u16(u16(identity) + struct.pack(">I", age)) + binders))
    block = b"".join(struct.pack(">HH", t, len(v)) + v for t, v in ext)
    body = (b"\x03\x03" + rnd[:32] + u8(rnd[32:]) +
            u16(struct.pack(">H", SUITES[suite][0])) + b"\x01\x00" + u16(block))
    msg = b"\x01" + u24(body)
    binder_info = None
    if psk is not None:
        res, nonce = psk[2], psk[3]
        pskey = sched.expand_label(res, b"resumption", nonce, sched.n)
        early = sched.extract(b"", pskey)
        binder_key = sched.derive(early, b"res binder", b"")
        covered = msg[:len(msg) - sched.n - 3]
        binder = sched.finished(binder_key, covered)
        msg = covered + binders[:3] + binder
        binder_info = (binder, len(covered), pskey)
    return msg, binder_info


def connect(port, suite, groups, resume=None):
    cipher, hash_, aead_cls, klen = SUITES[suite]
    sched = Schedule(hash_)
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    records = Records(sock, (aead_cls, klen))
    msgs = Messages(records)
    share = Share(groups[0])
    psk = None
    if resume is not None:
        age = int((time.time() - resume["received"]) * 1000)
        psk = (resume["ticket"], (age + resume["age_add"]) & 0xFFFFFFFF, resume["res"], resume["nonce"])
    rnd = secrets.token_bytes(64)
    ch, binder = client_hello(suite, groups, share, rnd, psk=psk, sched=sched)
    records.write(22, ch)
    transcript = [ch]
    sh = msgs.next()
    transcript.append(sh)
    hrr = sh[6:38] == HRR_RANDOM
    if hrr:
        ext = extensions(sh[4:][2 + 32 + 1 + sh[4 + 34] + 3 + 2:])
        group = [g for g, c in GROUPS.items() if c == struct.unpack(">H", ext[51])[0]][0]
        share = Share(group)
        ch2, _ = client_hello(suite, groups, share, rnd, cookie=ext.get(44))
        records.write(22, ch2)
        transcript.append(ch2)
        sh = msgs.next()
        transcript.append(sh)
    body = sh[4:]
    ext = extensions(body[2 + 32 + 1 + body[34] + 3 + 2:])
    assert struct.unpack(">H", body[35 + body[34]:37 + body[34]])[0] == cipher
    server_share = ext[51][4:]
    shared = share.shared(server_share)
    if resume is not None:
        assert ext.get(41) == b"\x00\x00", "not resumed"
    # The schedule (message_hash replaces the first ClientHello after a HelloRetryRequest).
    def th_bytes(upto):
        if hrr:
            first = b"\xfe\x00\x00" + bytes([sched.n]) + hash_(transcript[0]).digest()
            return first + b"".join(transcript[1:upto])
        return b"".join(transcript[:upto])
    early = sched.extract(b"", binder[2] if binder else bytes(sched.n))
    hs = sched.extract(sched.derive(early, b"derived", b""), shared)
    c_hs = sched.derive(hs, b"c hs traffic", th_bytes(len(transcript)))
    s_hs = sched.derive(hs, b"s hs traffic", th_bytes(len(transcript)))
    records.rkey = records.keys(sched, s_hs)
    while True:
        m = msgs.next()
        if m[0] == 20:
            assert m[4:] == sched.finished(s_hs, th_bytes(len(transcript))), "server Finished"
            transcript.append(m)
            break
        transcript.append(m)
    master = sched.extract(sched.derive(hs, b"derived", b""), bytes(sched.n))
    c_ap = sched.derive(master, b"c ap traffic", th_bytes(len(transcript)))
    s_ap = sched.derive(master, b"s ap traffic", th_bytes(len(transcript)))
    records.wkey = records.keys(sched, c_hs)
    cfin = b"\x14" + u24(sched.finished(c_hs, th_bytes(len(transcript))))
    records.write(22, cfin)
    transcript.append(cfin)
    res = sched.derive(master, b"res master", th_bytes(len(transcript)))
    records.rkey = records.keys(sched, s_ap)
    records.wkey = records.keys(sched, c_ap)
    tickets = []
    while len(tickets) < (1 if resume is not None else 2):
        m = msgs.next()
        assert m[0] == 4, m[0]
        b = m[4:]
        lifetime, age_add = struct.unpack(">II", b[:8])
        nonce = b[9:9 + b[8]]
        rest = b[9 + b[8]:]
        ticket = rest[2:2 + struct.unpack(">H", rest[:2])[0]]
        tickets.append({"ticket": ticket, "age_add": age_add, "nonce": nonce, "res": res,
                        "received": time.time(), "lifetime": lifetime})
    records.write(21, b"\x01\x00")
    sock.close()
    return {"client_random": ch[6:38], "transcript": transcript,
            "hrr": hrr, "shared": shared, "c_hs": c_hs, "s_hs": s_hs, "c_ap": c_ap, "s_ap": s_ap, "res": res,
            "tickets": tickets, "binder": binder, "reads": records.first_reads, "writes": records.first_writes}


def serve(tmp, port, naccept, extra, log):
    server = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-tls1_3",
                               "-key", os.path.join(tmp, "key.pem"), "-cert", os.path.join(tmp, "cert.pem"),
                               "-naccept", str(naccept), "-keylogfile", log, "-num_tickets", "2"] + extra,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
    from childio import ChildOutput, Silent
    try:
        ChildOutput(server.stdout, "openssl s_server").until(b"ACCEPT", 20)
        return server
    except Silent as e:
        server.kill()
        server.wait(10)
        raise RuntimeError("s_server did not start: %s" % e) from None


def keylog(path):
    out = {}
    with open(path) as f:
        for ln in f:
            parts = ln.split()
            if len(parts) == 3:
                out[(parts[0], parts[1])] = parts[2]
    return out


def check(log, s):
    cr = s["client_random"].hex()
    for label, key in [("CLIENT_HANDSHAKE_TRAFFIC_SECRET", "c_hs"), ("SERVER_HANDSHAKE_TRAFFIC_SECRET", "s_hs"),
                       ("CLIENT_TRAFFIC_SECRET_0", "c_ap"), ("SERVER_TRAFFIC_SECRET_0", "s_ap")]:
        assert log.get((label, cr)) == s[key].hex(), (label, sorted(log))


def block(name, suite, group, s, resumed_from=None):
    msgs = s["transcript"]
    out = {"Case": name, "Suite": suite, "Group": group, "SharedSecret": s["shared"].hex(),
           "HelloRetryRequest": "yes" if s["hrr"] else "no",
           "Messages": ",".join(m.hex() for m in msgs),
           "ClientHandshakeTrafficSecret": s["c_hs"].hex(), "ServerHandshakeTrafficSecret": s["s_hs"].hex(),
           "ClientTrafficSecret0": s["c_ap"].hex(), "ServerTrafficSecret0": s["s_ap"].hex(),
           "ServerFinished": msgs[-2][4:].hex(), "ClientFinished": msgs[-1][4:].hex(),
           "ResumptionMasterSecret": s["res"].hex(), "TicketNonce": s["tickets"][0]["nonce"].hex(),
           "ServerHandshakeRecord": s["reads"][0].hex(), "ServerApplicationRecord": s["reads"][1].hex(),
           "ClientHandshakeRecord": s["writes"][0].hex()}
    if resumed_from is not None:
        out["ResumedWithSecret"] = resumed_from["res"].hex()
        out["ResumedWithNonce"] = resumed_from["nonce"].hex()
        out["Binder"] = s["binder"][0].hex()
        out["BinderCovers"] = str(s["binder"][1])
    return out


def live(program):
    """Captures fresh handshakes and runs the TLS test program's check over them."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "capture.vec")
        capture(path)
        env = dict(os.environ, TESSALY_TLS13_CAPTURE=path)
        return subprocess.run([program, "--gtest_filter=HxTls13HandshakeProtocol.LiveOpensslSessions",
                               "--gtest_brief=1"],
                              env=env, timeout=300).returncode


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--live":
        sys.exit(live(sys.argv[2]))
    capture(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "tls13_keylog.vec"))


def capture(out_path):
    blocks = []
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", os.path.join(tmp, "key.pem"), "-out", os.path.join(tmp, "cert.pem"),
                        "-days", "30", "-subj", "/CN=localhost"], check=True, capture_output=True, timeout=60)
        log = os.path.join(tmp, "keys.log")
        runs = [(suite, "x25519", [], 1) for suite in SUITES]
        runs += [("TLS_AES_128_GCM_SHA256", g, ["-groups", g], 1) for g in ("P-256", "P-384", "ffdhe2048")]
        runs += [("TLS_AES_128_GCM_SHA256", "x25519", [], 2)]
        for suite, group, extra, count in runs:
            port = free_port()
            server = serve(tmp, port, count, ["-ciphersuites", suite] + extra, log)
            try:
                groups = ["x25519", group] if group != "x25519" else ["x25519"]
                first = connect(port, suite, groups)
                check(keylog(log), first)
                name = f"{suite} {group}" + (" retry" if first["hrr"] else "")
                blocks.append(block(name, suite, group, first))
                if count == 2:
                    ticket = first["tickets"][0]
                    second = connect(port, suite, groups, resume=ticket)
                    check(keylog(log), second)
                    blocks.append(block(f"{suite} resumed", suite, group, second, ticket))
                server.wait(timeout=20)
            finally:
                server.kill()
                server.wait(timeout=10)
    lines = ["# Generated by make_tls13_vectors.py; do not edit.",
             "# TLS 1.3 handshakes with openssl s_server: handshake messages in order (comma-separated,",
             "# with their headers), the (EC)DHE shared secret, the server's key log, the first protected",
             "# record of the server under its handshake and application keys and the client's Finished record.", ""]
    for b in blocks:
        lines += [f"{k} = {v}" for k, v in b.items()] + [""]
    with open(out_path, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
