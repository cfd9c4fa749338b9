#!/usr/bin/env python3
"""A scripted SSH server for the connection tests, built on python3-cryptography.

It speaks one configuration (curve25519-sha256, ssh-ed25519, aes128-ctr with
hmac-sha2-256) and can misbehave on purpose: messages where strict key exchange forbids
them, a guessed first packet, group-exchange groups of any size, a DISCONNECT during
authentication, re-keys of its own (also with another host key), and silence; or
("logins:ACTION,...") several connections with one host key whose logins are not
answered or refused, for a client's retry.

Usage: ssh_kex_peer.py SCENARIO. Listens on 127.0.0.1, prints its port, serves one
connection and prints one result line. Every wait is bounded by the socket time-out.
"""

import hashlib
import hmac
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, padding, rsa, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

STRICT_S = "kex-strict-s-v00@openssh.com"
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def u32(n):
    return struct.pack(">I", n)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def mpint(b):
    b = b.lstrip(b"\0")
    if b and b[0] & 0x80:
        b = b"\0" + b
    return string(b)


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def byte(self):
        self.pos += 1
        return self.data[self.pos - 1]

    def u32(self):
        self.pos += 4
        return struct.unpack(">I", self.data[self.pos - 4:self.pos])[0]

    def string(self):
        n = self.u32()
        self.pos += n
        return self.data[self.pos - n:self.pos]


class Peer:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.seq_in = self.seq_out = 0
        self.out = self.inp = None  # (encryptor or decryptor, mac key)
        self.strict = False
        self.session_id = None
        self.host_key = ed25519.Ed25519PrivateKey.generate()
        self.v_c = self.v_s = b""

    def read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("client closed")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def versions(self, banner=b""):
        self.v_s = b"SSH-2.0-ScriptedPeer"
        self.sock.sendall(banner + self.v_s + b"\r\n")
        line = b""
        while not line.endswith(b"\n"):
            line += self.read(1)
        self.v_c = line.rstrip(b"\r\n")

    def send(self, payload):
        block = 16 if self.out else 8
        pad = block - (5 + len(payload)) % block
        if pad < 4:
            pad += block
        packet = u32(1 + len(payload) + pad) + bytes([pad]) + payload + os.urandom(pad)
        if self.out:
            mac = hmac.new(self.out[1], u32(self.seq_out) + packet, hashlib.sha256).digest()
            packet = self.out[0].update(packet) + mac
        self.sock.sendall(packet)
        self.seq_out = (self.seq_out + 1) & 0xFFFFFFFF

    def recv(self):
        if self.inp:
            first = self.inp[0].update(self.read(16))
            length = struct.unpack(">I", first[:4])[0]
            rest = self.inp[0].update(self.read(length + 4 - 16))
            packet = first + rest
            mac = self.read(32)
            if not hmac.compare_digest(mac, hmac.new(self.inp[1], u32(self.seq_in) + packet, hashlib.sha256).digest()):
                raise ValueError("bad MAC from the client")
        else:
            length = struct.unpack(">I", self.read(4))[0]
            packet = u32(length) + self.read(length)
        self.seq_in = (self.seq_in + 1) & 0xFFFFFFFF
        pad = packet[4]
        return packet[5:4 + length - pad]

    def kexinit(self, kex="curve25519-sha256", follows=False, host_keys="ssh-ed25519"):
        return (b"\x14" + os.urandom(16) + string(kex) + string(host_keys) + string("aes128-ctr") * 2 +
                string("hmac-sha2-256") * 2 + string("none") * 2 + string("") * 2 + bytes([follows]) + u32(0))

    def derive(self, k, h, letter, size):
        key = hashlib.sha256(mpint(k) + h + letter + self.session_id).digest()
        while len(key) < size:
            key += hashlib.sha256(mpint(k) + h + key).digest()
        return key[:size]

    def exchange(self, client_kexinit=None, strict_marker=False, host_key=None, hook=None, rsa_names=None):
        """One curve25519 exchange in the server role; the client's KEXINIT may already
        have arrived. `hook` runs after our ECDH reply, before our NEWKEYS. With
        rsa_names (offered, signed with) the host key is RSA."""
        kex = "curve25519-sha256" + ("," + STRICT_S if strict_marker else "")
        ours = self.kexinit(kex, host_keys=rsa_names[0] if rsa_names else "ssh-ed25519")
        self.send(ours)
        while client_kexinit is None:
            message = self.recv()
            if message[0] == 20:
                client_kexinit = message
        if self.session_id is None and strict_marker and b"kex-strict-c-v00@openssh.com" in client_kexinit:
            self.strict = True
        init = self.recv()
        assert init[0] == 30, "expected ECDH init, got %d" % init[0]
        q_c = Reader(init[1:]).string()
        eph = x25519.X25519PrivateKey.generate()
        q_s = eph.public_key().public_bytes(*RAW)
        k = eph.exchange(x25519.X25519PublicKey.from_public_bytes(q_c))
        key = host_key or self.host_key
        if rsa_names:
            key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            numbers = key.public_key().public_numbers()
            k_s = string("ssh-rsa") + mpint(numbers.e.to_bytes(4, "big")) + mpint(numbers.n.to_bytes(257, "big"))
        else:
            k_s = string("ssh-ed25519") + string(key.public_key().public_bytes(*RAW))
        h = hashlib.sha256(string(self.v_c) + string(self.v_s) + string(client_kexinit) + string(ours) +
                           string(k_s) + string(q_c) + string(q_s) + mpint(k)).digest()
        if self.session_id is None:
            self.session_id = h
        if rsa_names:
            digest = hashes.SHA512() if rsa_names[1] == "rsa-sha2-512" else hashes.SHA256()
            signature = string(rsa_names[1]) + string(key.sign(h, padding.PKCS1v15(), digest))
        else:
            signature = string("ssh-ed25519") + string(key.sign(h))
        self.send(b"\x1f" + string(k_s) + string(q_s) + string(signature))
        if hook:
            hook()
        self.send(b"\x15")
        self.out = (Cipher(algorithms.AES(self.derive(k, h, b"D", 16)),
                           modes.CTR(self.derive(k, h, b"B", 16))).encryptor(), self.derive(k, h, b"F", 32))
        if self.strict:
            self.seq_out = 0
        newkeys = self.recv()
        if newkeys[0] == 1:
            raise EOFError("disconnect: " + disconnect_text(newkeys))
        assert newkeys == b"\x15", "expected NEWKEYS, got %r" % newkeys[:1]
        self.inp = (Cipher(algorithms.AES(self.derive(k, h, b"C", 16)),
                           modes.CTR(self.derive(k, h, b"A", 16))).decryptor(), self.derive(k, h, b"E", 32))
        if self.strict:
            self.seq_in = 0

    def service(self):
        request = self.recv()
        assert request[0] == 5, "expected SERVICE_REQUEST, got %d" % request[0]
        self.send(b"\x06" + string("ssh-userauth"))


def disconnect_text(message):
    r = Reader(message[1:])
    r.u32()
    return r.string().decode()


def serve(peer, counts=None):
    """Answers every message 50 with 51 until the client disconnects or closes; counts
    the message numbers it receives when asked to."""
    while True:
        try:
            message = peer.recv()
        except EOFError:
            return "ok closed"
        if counts is not None:
            counts[message[0]] = counts.get(message[0], 0) + 1
        if message[0] == 1:
            extra = "" if counts is None else " " + ",".join("%d:%d" % kv for kv in sorted(counts.items()))
            return "disconnect: " + disconnect_text(message) + extra
        if message[0] == 50:
            peer.send(b"\x33" + string("publickey") + b"\0")


def run(scenario, peer):
    name, _, arg = scenario.partition(":")
    if name == "plain":
        # No strict mode: IGNORE and DEBUG may come anywhere.
        peer.versions(banner=b"a banner line\r\nSSH\n")
        peer.send(b"\x02" + string("before"))
        peer.send(b"\x04\x01" + string("debug") + string(""))
        peer.exchange(hook=lambda: peer.send(b"\x02" + string("between")))
        peer.send(b"\x02" + string("after"))
        peer.service()
        # Data for a channel nobody opened is dropped; a global request with
        # want_reply is refused.
        peer.send(b"\x5e" + u32(7) + string("stray"))
        peer.send(b"\x50" + string("tessaly-test@example.com") + b"\x01")
        return serve(peer, {})
    if name == "strict":
        peer.versions()
        peer.exchange(strict_marker=True)
        peer.service()
        return serve(peer)
    if name == "count":
        # Counts what the client sends after the service request (IGNORE included).
        peer.versions()
        peer.exchange(strict_marker=True)
        counts = {}
        request = peer.recv()
        while request[0] == 2:
            counts[2] = counts.get(2, 0) + 1
            request = peer.recv()
        assert request[0] == 5
        peer.send(b"\x06" + string("ssh-userauth"))
        return serve(peer, counts)
    if name == "rsa-other-signature":
        # Agrees on rsa-sha2-256 and signs with rsa-sha2-512.
        peer.versions()
        peer.exchange(strict_marker=True, rsa_names=("rsa-sha2-256", "rsa-sha2-512"))
        peer.service()
        return serve(peer)
    if name == "strict-ignore-first":
        peer.versions()
        peer.send(b"\x02" + string("too early"))
        peer.exchange(strict_marker=True)
        return "unexpected success"
    if name == "strict-ignore-mid":
        peer.versions()
        peer.exchange(strict_marker=True, hook=lambda: peer.send(b"\x02" + string("too early")))
        return "unexpected success"
    if name == "follows":
        peer.versions()
        peer.send(peer.kexinit(follows=True))
        peer.recv()
        peer.recv()
        return "unexpected success"
    if name == "gex":
        peer.versions()
        peer.send(peer.kexinit("diffie-hellman-group-exchange-sha256"))
        peer.recv()
        request = Reader(peer.recv())
        assert request.byte() == 34
        asked = (request.u32(), request.u32(), request.u32())
        bits = int(arg)
        p = (1 << (bits - 1)) | 1
        peer.send(b"\x1f" + mpint(p.to_bytes((bits + 7) // 8, "big")) + mpint(b"\x02"))
        peer.recv()
        return "unexpected success %r" % (asked,)
    if name == "disconnect-auth":
        peer.versions()
        peer.exchange(strict_marker=True)
        peer.recv()
        # "hostile": an escape sequence, a line break, an 8-bit CSI (U+009B), a byte that
        # is no UTF-8 and a euro sign that is.
        text = b"bye\x1b[2J now\r\nforged \xc2\x9b31m \xff \xe2\x82\xac" if arg == "hostile" else b"bye now"
        peer.send(b"\x01" + u32(2) + string(text) + string(""))
        return "ok"
    if name == "disconnect-later":
        # Past the login's service, the first message numbered 50 or above (a login
        # request, a channel's open) is answered with a DISCONNECT; "hostile" puts an
        # escape sequence and a line break in its text.
        peer.versions()
        peer.exchange(strict_marker=True)
        peer.service()
        message = peer.recv()
        while message[0] < 50:
            message = peer.recv()
        text = b"going down\x1b[2J\r\nnow" if arg == "hostile" else b"going down for maintenance"
        peer.send(b"\x01" + u32(11) + string(text) + string(""))
        return "disconnected at %d" % message[0]
    if name == "rekey-server":
        # After the client's first message 50, a re-key of our own; "other" signs it
        # with another host key.
        peer.versions()
        peer.exchange(strict_marker=True)
        peer.service()
        message = peer.recv()
        assert message[0] == 50
        other = ed25519.Ed25519PrivateKey.generate() if arg == "other" else None
        try:
            peer.exchange(host_key=other)
        except EOFError as e:
            return str(e)
        return serve(peer)
    if name == "rekey-client":
        # The client re-keys: nothing numbered 50 or above may come between its KEXINIT
        # and its NEWKEYS.
        peer.versions()
        peer.exchange(strict_marker=True)
        peer.service()
        answered = 0
        while True:
            message = peer.recv()
            if message[0] == 50:
                peer.send(b"\x33" + string("publickey") + b"\0")
                answered += 1
            elif message[0] == 20:
                held = []
                original = peer.recv

                def watch():
                    m = original()
                    if m[0] >= 50 and peer.inp is old:
                        held.append(m[0])
                    return m
                old = peer.inp
                peer.recv = watch
                peer.exchange(client_kexinit=message)
                peer.recv = original
                rekeys = getattr(peer, "rekeys", 0) + 1
                peer.rekeys = rekeys
                if held:
                    return "order violated: %r" % held
            elif message[0] == 1:
                if arg == "count":
                    return "disconnect: %s answered %d rekeys %d" % (disconnect_text(message), answered,
                                                                     getattr(peer, "rekeys", 0))
                return "disconnect: %s answered %d" % (disconnect_text(message), answered)
    if name == "silent":
        peer.versions()
        peer.exchange(strict_marker=True)
        peer.service()
        requests = []
        while True:
            message = peer.recv()
            if message[0] == 80:
                requests.append(Reader(message[1:]).string().decode())
            if message[0] == 1:
                return "requests %s disconnect: %s" % (",".join(requests), disconnect_text(message))
    return "unknown scenario"


def logins(server, actions):
    """One connection per action, all with one host key: the key exchange and the login's
    service, then at the first message numbered 50 or above "mute" answers nothing until
    the client closes, "bye" sends a DISCONNECT "login refused N" (N counting from 1).
    Once a connection ended, the next must come within half a second (a client's retry
    comes at once). Returns the number of connections made."""
    host_key = ed25519.Ed25519PrivateKey.generate()
    count = 0
    for action in actions:
        server.settimeout(30 if count == 0 else 0.5)
        try:
            sock, _ = server.accept()
        except OSError:
            break
        count += 1
        sock.settimeout(30)
        peer = Peer(sock)
        peer.host_key = host_key
        try:
            peer.versions()
            peer.exchange(strict_marker=True)
            peer.service()
            message = peer.recv()
            while message[0] < 50:
                message = peer.recv()
            if action == "bye":
                peer.send(b"\x01" + u32(2) + string("login refused %d" % count) + string(""))
            while True:
                peer.recv()
        except Exception:  # the client closed: the next connection, if any
            pass
        sock.close()
    return "connections %d" % count


def main():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(30)
    print(server.getsockname()[1], flush=True)
    if sys.argv[1].startswith("logins:"):
        print(logins(server, sys.argv[1][len("logins:"):].split(",")), flush=True)
        return
    sock, _ = server.accept()
    sock.settimeout(30)
    try:
        result = run(sys.argv[1], Peer(sock))
    except Exception as e:  # the result line says what happened
        result = "error: %s: %s" % (type(e).__name__, e)
    print(result, flush=True)
    sock.close()


if __name__ == "__main__":
    main()
