"""Encrypted sessions checked against independent peers: pytds over the same TLS server gives
the same rows, and the module logs in through a relay built on Python's ssl alone, which
runs TLS inside PRELOGIN in front of the plain test server (so the server's own TLS code is
not what the module meets)."""

import contextlib
import socket
import ssl
import struct
import threading

import pytest

from conftest import SERVERS, connect_string, start_tds_server

pytds = pytest.importorskip("pytds")
pytest.importorskip("cryptography")

STATEMENTS = [
    "SELECT 1 AS a, N'two' AS b, CAST(3.5 AS float) AS c",
    "SELECT value, REPLICATE(N'z', value) FROM generate_series(1, 200)",
    "SELECT REPLICATE(CAST('x' AS varchar(max)), 300000) AS big",
]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    import sys
    if str(SERVERS) not in sys.path:
        sys.path.insert(0, str(SERVERS))
    from tdsserver import tlscerts
    return tlscerts.make_pki(str(tmp_path_factory.mktemp("pki")))


def rows_of(conn):
    out = []
    cur = conn.cursor()
    for sql in STATEMENTS:
        cur.execute(sql)
        out.append([tuple(r) for r in cur.fetchall()])
    return out


def test_pytds_and_tessaly_read_the_same_rows_over_tls(tessaly, pki):
    cert, key = pki.rsa
    (host, port, user, password), server = start_tds_server(tls_cert=cert, tls_key=key)
    try:
        peer = pytds.connect(dsn="localhost", port=port, user=user, password=password, database="tessaly",
                             cafile=pki.ca, validate_host=True, login_timeout=10)
        try:
            expected = rows_of(peer)
        finally:
            peer.close()
        with contextlib.closing(tessaly.connect(connect_string(("localhost", port, user, password),
                                                               Encrypt="True", ServerCertificate=pki.ca,
                                                               Database="tessaly"))) as conn:
            assert rows_of(conn) == expected
        assert [e.tls_mode for e in server.requests.entries(kind="tls")] == ["full", "full"]
    finally:
        server.stop(timeout=5)


# ------------------------------------------------------------------ the relay

def _read_message(sock):
    """One TDS message: (packet type, body), or None at the end of the stream."""
    body, ptype = b"", None
    for _ in range(4096):
        head = _exact(sock, 8)
        if head is None:
            return None
        ptype, status, length = head[0], head[1], struct.unpack(">H", head[2:4])[0]
        body += _exact(sock, length - 8) or b""
        if status & 1:
            return ptype, body
    raise RuntimeError("message too long")


def _exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def _packet(ptype, body):
    return struct.pack(">BBHHBB", ptype, 1, len(body) + 8, 0, 1, 0) + body


def _set_encryption(body, value):
    """The PRELOGIN option table with its ENCRYPTION byte replaced."""
    data, pos = bytearray(body), 0
    while data[pos] != 0xFF:
        token, offset = data[pos], struct.unpack(">H", data[pos + 1:pos + 3])[0]
        if token == 0x01:
            data[offset] = value
        pos += 5
    return bytes(data)


class TlsRelay:
    """Accepts one client, answers its PRELOGIN with encryption on, runs the TLS handshake in
    PRELOGIN packets with Python's ssl, then carries the decrypted TDS bytes to a plain
    backend and its replies back in TLS records."""

    def __init__(self, backend, cert, key):
        self.backend = backend
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.load_cert_chain(cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(20)
        self.port = self.listener.getsockname()[1]
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            client, _ = self.listener.accept()
            client.settimeout(20)
            back = socket.create_connection(self.backend, timeout=20)
            ptype, body = _read_message(client)
            back.sendall(_packet(ptype, _set_encryption(body, 0x02)))
            _, reply = _read_message(back)
            client.sendall(_packet(0x04, _set_encryption(reply, 0x01)))
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = self.ctx.wrap_bio(incoming, outgoing, server_side=True)
            for _ in range(16):
                incoming.write(_read_message(client)[1])
                try:
                    tls.do_handshake()
                    done = True
                except ssl.SSLWantReadError:
                    done = False
                flight = outgoing.read()
                if flight:
                    client.sendall(_packet(0x12, flight))
                if done:
                    break
            lock = threading.Lock()

            def upstream():
                with contextlib.suppress(OSError, ssl.SSLError):
                    while True:
                        chunk = client.recv(65536)
                        if not chunk:
                            break
                        with lock:
                            incoming.write(chunk)
                            plain = b""
                            with contextlib.suppress(ssl.SSLWantReadError):
                                while True:
                                    piece = tls.read(65536)
                                    if not piece:
                                        break
                                    plain += piece
                        back.sendall(plain)
                # wakes the reply loop below: the client has gone
                with contextlib.suppress(OSError):
                    back.shutdown(socket.SHUT_RDWR)

            up = threading.Thread(target=upstream, daemon=True)
            up.start()
            with contextlib.suppress(OSError, ssl.SSLError):
                while True:
                    chunk = back.recv(65536)
                    if not chunk:
                        break
                    with lock:
                        tls.write(chunk)
                        records = outgoing.read()
                    client.sendall(records)
            client.close()
            up.join(20)
            back.close()
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e
        finally:
            self.listener.close()


def test_through_an_independent_tls_relay(tessaly, pki):
    (host, port, user, password), server = start_tds_server()
    try:
        cert, key = pki.rsa
        relay = TlsRelay((host, port), cert, key)
        with contextlib.closing(tessaly.connect(connect_string(("localhost", relay.port, user, password),
                                                               Encrypt="True", ServerCertificate=pki.ca))) as conn:
            cur = conn.cursor()
            cur.execute("SELECT N'relayed', LEN(REPLICATE(CAST('y' AS varchar(max)), 100000))")
            assert tuple(cur.fetchone()) == ("relayed", 100000)
        relay.thread.join(20)
        assert relay.error is None
    finally:
        server.stop(timeout=5)
