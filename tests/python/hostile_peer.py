"""A scripted TDS peer for the hostile-server tests: it answers the steps of a login the
way a scenario says (a PRELOGIN reply, a TLS handshake inside PRELOGIN, a login reply, a
reply to the first request), and can keep a message open for ever. Loopback only; each
connection runs on a thread of its own and ends when the client goes or the peer stops.

Run as a program (`python hostile_peer.py CERT KEY`) it listens once per scenario below and
prints one JSON line of {scenario: port}, then serves until its standard input closes: the
TLS libraries stay out of the test's sanitizer-watched process."""

import json
import select
import sys
import socket
import ssl
import struct
import threading
import time

REPLY, ATTENTION, LOGIN7, PRELOGIN = 0x04, 0x06, 0x10, 0x12
EOM = 0x01
# The DONE that acknowledges an attention (its status holds DONE_ATTN).
DONE_ATTENTION = b"\xfd" + struct.pack("<HHQ", 0x20, 0, 0)

ENCRYPT_OFF, ENCRYPT_ON, ENCRYPT_NOT_SUP = 0x00, 0x01, 0x02

# No connection of a test lasts longer than this.
LIFETIME = 30


def packet(ptype, body, last=True, number=1):
    return struct.pack(">BBHHBB", ptype, EOM if last else 0, len(body) + 8, 0, number & 0xFF, 0) + body


def message(ptype, body, size=4096):
    """A whole message cut into packets of at most `size` bytes."""
    chunks = [body[i:i + size - 8] for i in range(0, len(body), size - 8)] or [b""]
    return b"".join(packet(ptype, c, i == len(chunks) - 1, i + 1) for i, c in enumerate(chunks))


def prelogin_reply(encryption):
    options = [(0x00, bytes([16, 0, 0x03, 0xE8, 0, 0])), (0x01, bytes([encryption]))]
    offset = 5 * len(options) + 1
    table, data = b"", b""
    for token, value in options:
        table += struct.pack(">BHH", token, offset + len(data), len(value))
        data += value
    return table + b"\xff" + data


def _text(s):
    return s.encode("utf-16-le")


def login_ack():
    """LOGINACK for TDS 7.4, an ENVCHANGE of the packet size, and a final DONE."""
    name = _text("hostile")
    ack = bytes([1]) + bytes([0x74, 0, 0, 4]) + bytes([len("hostile")]) + name + bytes([16, 0, 0, 0])
    tokens = b"\xad" + struct.pack("<H", len(ack)) + ack
    env = bytes([4, 4]) + _text("4096") + bytes([4]) + _text("4096")
    tokens += b"\xe3" + struct.pack("<H", len(env)) + env
    tokens += b"\xfd" + struct.pack("<HHQ", 0, 0, 0)
    return tokens


# The answer to the session's edition query: a VARCHAR(128) and an INT in one row.
EDITION_RESULT = bytes.fromhex(
    "810200" "00000000 0100 A7 8000 0904D00034 00" "00000000 0100 26 04 00"
    "D1 0800 " + "Standard".encode().hex() + " 04 02000000"
    "FD 1000 C100 0100000000000000")


# One INT column and one row (1), then a counted DONE: a reply to "SELECT 1".
ONE_ROW = bytes.fromhex("810100 00000000 0000 38 00 D1 01000000 FD 1000 C100 0100000000000000")
# What the unasked_replies scenario sends after the reply to a request holding the key.
UNASKED = {
    # a second whole reply, whose row (777) the next statement took for its own
    "hostile_stale": message(REPLY, ONE_ROW.replace(bytes.fromhex("D1 01000000"), bytes.fromhex("D1 09030000"))),
    # 20,000 acknowledgements of attentions never sent, each a message of its own
    "hostile_acks": message(REPLY, DONE_ATTENTION) * 20000,
}


class Stream:
    """Bytes of the client, plain or inside TLS; reads end with the peer's stop. `report`
    tells the peer's owner that a step of the script is done (see HostilePeer.reported)."""

    def __init__(self, sock, stop, report=lambda name: None):
        self.sock, self.stop, self.tls, self.inbuf = sock, stop, None, b""
        self.report = report
        self.end = time.monotonic() + LIFETIME

    def _recv_raw(self):
        while not self.stop.is_set() and time.monotonic() < self.end:
            ready, _, _ = select.select([self.sock], [], [], 0.05)
            if ready:
                data = self.sock.recv(65536)
                if not data:
                    raise ConnectionError("client gone")
                return data
        raise ConnectionError("stopped")

    def read(self, n):
        while len(self.inbuf) < n:
            if self.tls is None:
                self.inbuf += self._recv_raw()
                continue
            obj, incoming, _ = self.tls
            try:
                self.inbuf += obj.read(65536)
            except ssl.SSLWantReadError:
                incoming.write(self._recv_raw())
        data, self.inbuf = self.inbuf[:n], self.inbuf[n:]
        return data

    def read_message(self):
        body, ptype = b"", None
        while True:
            header = self.read(8)
            ptype, status, length = header[0], header[1], struct.unpack(">H", header[2:4])[0]
            body += self.read(length - 8)
            if status & EOM:
                return ptype, body

    def send(self, data):
        if self.tls is None:
            self.sock.sendall(data)
            return
        obj, _, outgoing = self.tls
        obj.write(data)
        self.sock.sendall(outgoing.read())

    def handshake(self, context, flight_cut=None):
        """The server's side of TLS inside PRELOGIN messages. flight_cut: each flight goes
        out as several PRELOGIN messages, cut at these offsets."""
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = context.wrap_bio(incoming, outgoing, server_side=True)
        while True:
            _, body = self.read_message()
            incoming.write(body)
            try:
                obj.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            flight = outgoing.read()
            if flight:
                cuts = [c for c in (flight_cut or []) if 0 < c < len(flight)]
                parts = [flight[a:b] for a, b in zip([0] + cuts, cuts + [len(flight)])]
                self.sock.sendall(b"".join(message(PRELOGIN, p) for p in parts))
            if done:
                self.tls = (obj, incoming, outgoing)
                return


def serve_requests(stream, answer=lambda stream, body: False):
    """The session's requests after its login until the client goes: each that `answer`
    does not take, the edition query of the session's set-up answered with its row and
    any other with a DONE."""
    while True:
        _, body = stream.read_message()
        if answer(stream, body):
            continue
        if "SERVERPROPERTY".encode("utf-16-le") in body:
            stream.send(message(REPLY, EDITION_RESULT))
        else:
            stream.send(message(REPLY, b"\xfd" + struct.pack("<HHQ", 0, 0, 0)))


class HostilePeer:
    """Runs `script(stream)` for each connection; `port` is where it listens. What the
    scripts report is counted by name, for a test to wait on (`wait_reported`)."""

    def __init__(self, script):
        self.script, self.stop = script, threading.Event()
        self._reports, self._reported = {}, threading.Condition()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.threads, self.errors = [], []
        self.accepter = threading.Thread(target=self._accept, daemon=True)
        self.accepter.start()

    def _accept(self):
        self.listener.settimeout(0.05)
        while not self.stop.is_set():
            try:
                sock, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            t = threading.Thread(target=self._run, args=(sock,), daemon=True)
            t.start()
            self.threads.append(t)

    def _report(self, name):
        with self._reported:
            self._reports[name] = self._reports.get(name, 0) + 1
            self._reported.notify_all()

    def reported(self, name):
        """How many times the scripts have reported `name` so far."""
        with self._reported:
            return self._reports.get(name, 0)

    def wait_reported(self, name, count, seconds):
        """Whether `name` has been reported `count` times within `seconds`."""
        with self._reported:
            return self._reported.wait_for(lambda: self._reports.get(name, 0) >= count, seconds)

    def _run(self, sock):
        try:
            self.script(Stream(sock, self.stop, self._report))
        except (ConnectionError, OSError, ssl.SSLError):
            pass
        except Exception as e:  # noqa: BLE001 - kept for the test to show
            self.errors.append(e)
        finally:
            sock.close()

    def close(self):
        self.stop.set()
        self.accepter.join(5)
        for t in self.threads:
            t.join(5)
        self.listener.close()


def endless(stream, ptype, body_size=4088, pause=0.0):
    """Packets of `ptype` without EOM, until the client goes or the peer stops."""
    body = b"\x00" * body_size
    number = 1
    end = time.monotonic() + LIFETIME
    while not stream.stop.is_set() and time.monotonic() < end:
        stream.send(packet(ptype, body, last=False, number=number))
        number += 1
        if pause:
            time.sleep(pause)


# ---- scenarios: what the peer does with one connection

def _tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


def scenarios(cert, key):
    context = _tls_context(cert, key) if cert else None

    def prelogin_flood(stream):
        stream.read_message()
        endless(stream, REPLY)

    def prelogin_drip(stream):
        stream.read_message()
        endless(stream, REPLY, body_size=1, pause=0.05)

    def handshake_flood(stream):
        stream.read_message()
        stream.send(message(REPLY, prelogin_reply(ENCRYPT_ON)))
        stream.read_message()  # the ClientHello
        endless(stream, PRELOGIN)

    def handshake_drip(stream):
        stream.read_message()
        stream.send(message(REPLY, prelogin_reply(ENCRYPT_ON)))
        stream.read_message()
        endless(stream, PRELOGIN, body_size=1, pause=0.05)

    def login_flood_plain(stream):
        stream.read_message()
        stream.send(message(REPLY, prelogin_reply(ENCRYPT_NOT_SUP)))
        stream.read_message()  # LOGIN7
        endless(stream, REPLY)

    def login_drip_plain(stream):
        stream.read_message()
        stream.send(message(REPLY, prelogin_reply(ENCRYPT_NOT_SUP)))
        stream.read_message()
        endless(stream, REPLY, body_size=1, pause=0.05)

    def login_flood_tls(stream):
        stream.read_message()
        stream.send(message(REPLY, prelogin_reply(ENCRYPT_ON)))
        stream.handshake(context)
        stream.read_message()  # LOGIN7, inside TLS
        endless(stream, REPLY)

    def login_drip_tls(stream):
        stream.read_message()
        stream.send(message(REPLY, prelogin_reply(ENCRYPT_ON)))
        stream.handshake(context)
        stream.read_message()
        endless(stream, REPLY, body_size=1, pause=0.05)

    def split_flight(cuts):
        def run(stream):
            stream.read_message()
            stream.send(message(REPLY, prelogin_reply(ENCRYPT_ON)))
            stream.handshake(context, flight_cut=cuts)
            stream.read_message()
            stream.send(message(REPLY, login_ack()))
            serve_requests(stream)
        return run

    def slow_rows(acknowledge):
        return lambda stream: _slow_rows(stream, acknowledge)

    def _slow_rows(stream, acknowledge):
        # A plain login, the session's set-up answered, then rows of a query that keep
        # coming, each well within any receive's time-out, until the client's attention,
        # which is acknowledged as a server does (the connection then takes requests
        # again), or, when not to acknowledge, for ever.
        stream.read_message()
        stream.send(message(REPLY, prelogin_reply(ENCRYPT_NOT_SUP)))
        stream.read_message()
        stream.send(message(REPLY, login_ack()))

        def drip_rows(stream, body):
            if "hostile_slow_rows".encode("utf-16-le") not in body:
                return False
            stream.send(packet(REPLY, bytes.fromhex("810100 00000000 0000 38 016100"), last=False))
            number = 2
            end = time.monotonic() + LIFETIME
            while not stream.stop.is_set() and time.monotonic() < end:
                stream.send(packet(REPLY, b"\xd1" + struct.pack("<i", number), last=False, number=number))
                number += 1
                if not select.select([stream.sock], [], [], 0.1)[0]:
                    continue
                if not acknowledge:
                    time.sleep(0.1)
                    continue
                ptype, _ = stream.read_message()
                if ptype == ATTENTION:
                    stream.send(packet(REPLY, DONE_ATTENTION, number=number))
                    break
            return True

        serve_requests(stream, drip_rows)

    def unasked_replies(stream):
        # A plain login, then requests answered as a server out of step with its client
        # answers them: after the reply asked for, a second whole reply (a row of 777) or a
        # run of attention acknowledgements nobody asked for, in the same write or (the
        # stale reply) in a small one of its own; or an acknowledgement alone as the reply
        # to a request that sent no attention. Once the stale reply is written, the peer
        # reports "hostile_late": a thread of a loaded machine can be held up between the
        # two writes, and a test waits for the report so that only the stack's hold-back
        # stands between the stale reply and the client.
        stream.read_message()
        stream.send(message(REPLY, prelogin_reply(ENCRYPT_NOT_SUP)))
        stream.read_message()
        stream.send(message(REPLY, login_ack()))

        def answer(stream, body):
            if "hostile_late".encode("utf-16-le") in body:
                # The stale reply in a write of its own right after the one asked for: the
                # peer's TCP stack holds it back (Nagle) until the first is acknowledged.
                stream.send(message(REPLY, ONE_ROW))
                stream.send(UNASKED["hostile_stale"])
                stream.report("hostile_late")
                return True
            for key, extra in UNASKED.items():
                if key.encode("utf-16-le") in body:
                    stream.send(message(REPLY, ONE_ROW) + extra)
                    return True
            if "hostile_ack_reply".encode("utf-16-le") in body:
                stream.send(message(REPLY, DONE_ATTENTION))
                return True
            return False

        serve_requests(stream, answer)

    table = {
        "unasked_replies": unasked_replies,
        "slow_rows": slow_rows(True),
        "slow_rows_deaf": slow_rows(False),
        "prelogin_flood": prelogin_flood,
        "prelogin_drip": prelogin_drip,
        "handshake_flood": handshake_flood,
        "handshake_drip": handshake_drip,
        "login_flood_plain": login_flood_plain,
        "login_drip_plain": login_drip_plain,
    }
    if context is not None:
        table.update({
            "login_flood_tls": login_flood_tls,
            "login_drip_tls": login_drip_tls,
            "split_flight_1": split_flight([1]),
            "split_flight_5": split_flight([5]),
            "split_flight_100": split_flight([100]),
            "split_flight_many": split_flight(list(range(50, 4000, 50))),
        })
    return table


def main():
    cert, key = (sys.argv[1], sys.argv[2]) if len(sys.argv) > 2 else (None, None)
    peers = {name: HostilePeer(script) for name, script in scenarios(cert, key).items()}
    print(json.dumps({name: peer.port for name, peer in peers.items()}), flush=True)
    sys.stdin.read()
    for peer in peers.values():
        peer.close()


if __name__ == "__main__":
    main()
