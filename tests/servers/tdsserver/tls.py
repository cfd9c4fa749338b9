"""TLS as a SQL Server with a certificate runs it: the handshake inside PRELOGIN packets,
then either the whole session or only LOGIN7 in TLS records straight on the socket.

The PRELOGIN ENCRYPTION answers decide the mode (`session_mode`): "full" when either side
said ON or REQ, "login-only" when both said OFF, plain otherwise. The handshake runs right
after the PRELOGIN reply: each message of PRELOGIN packets (0x12) the client sends carries
TLS bytes, and the server's flight goes back in PRELOGIN packets (a table response below TDS
7.2) of the current packet size, EOM on the last. It is bounded in messages and by the login
time-out. Afterwards a `TlsSocket` stands in for the socket: in full mode for the rest of the
connection (MARS framing included), in login-only mode for LOGIN7 alone, after which TLS is
dropped without a close_notify and every byte is plain TDS again.

Python's `ssl` does the TLS (an `SSLObject` over two `MemoryBIO`s), so this needs nothing
beyond the standard library.
"""
from __future__ import annotations

import logging
import select
import socket
import ssl
import threading
import time
import warnings
from typing import Optional

from . import prelogin
from .packets import HEADER, HEADER_SIZE, PacketType, PeerGone, ProtocolError, ReadTimeout, Status, fill
from .reqlog import Request

log = logging.getLogger("tdsserver")

# TLS 1.3 is never offered: its handshake does not fit the PRELOGIN exchange SQL Server runs
VERSIONS = {
    "1.0": ssl.TLSVersion.TLSv1,
    "1.1": ssl.TLSVersion.TLSv1_1,
    "1.2": ssl.TLSVersion.TLSv1_2,
    "1.3": ssl.TLSVersion.TLSv1_3,
}

FULL = "full"
LOGIN_ONLY = "login-only"

# bounds of one handshake: client messages, and bytes in one message
MAX_FLIGHTS = 16
MAX_FLIGHT_BYTES = 256 * 1024
RECV_CHUNK = 65536


# RFC 7919's ffdhe2048 group, so that the DHE suites can be chosen (a public constant)
FFDHE2048_PEM = """-----BEGIN DH PARAMETERS-----
MIIBCAKCAQEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz
+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a
87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7
YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi
7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD
ssbzSibBsu/6iGtCOGEoXJf//////////wIBAg==
-----END DH PARAMETERS-----
"""


def _load_dh_params(ctx: ssl.SSLContext) -> None:
    import tempfile
    with tempfile.NamedTemporaryFile("w", suffix=".pem") as f:
        f.write(FFDHE2048_PEM)
        f.flush()
        ctx.load_dh_params(f.name)


class TlsFailure(Exception):
    """The handshake failed or did not finish in time; the connection ends."""


def make_context(cfg) -> ssl.SSLContext:
    """The server context of a configuration with a certificate; ValueError names what is wrong."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    with warnings.catch_warnings():
        # 1.0 and 1.1 are deprecated in the ssl module; a test server still offers them
        warnings.simplefilter("ignore", DeprecationWarning)
        ctx.minimum_version = VERSIONS[cfg.tls_min_version]
        ctx.maximum_version = VERSIONS[cfg.tls_max_version]
    ctx.options |= getattr(ssl, "OP_NO_RENEGOTIATION", 0)
    _load_dh_params(ctx)
    try:
        ctx.set_ciphers(cfg.tls_ciphers)
    except ssl.SSLError:
        raise ValueError(f"TLS cipher list {cfg.tls_ciphers!r} selects no cipher") from None
    try:
        ctx.load_cert_chain(cfg.tls_cert, cfg.tls_key)
    except (OSError, ssl.SSLError) as e:
        raise ValueError(f"TLS certificate {cfg.tls_cert!r} with key {cfg.tls_key!r}: {e}") from None
    return ctx


def session_mode(client_value, answer: int) -> Optional[str]:
    """What the two ENCRYPTION values agree on: FULL, LOGIN_ONLY or None (plain)."""
    if answer == prelogin.ENCRYPT_NOT_SUP:
        return None
    if answer in (prelogin.ENCRYPT_ON, prelogin.ENCRYPT_REQ):
        return FULL
    base = None if client_value is None else client_value & ~prelogin.ENCRYPT_CLIENT_CERT
    if base == prelogin.ENCRYPT_OFF:
        return LOGIN_ONLY
    if base in (prelogin.ENCRYPT_ON, prelogin.ENCRYPT_REQ):
        return FULL
    return None


class TlsSocket:
    """The socket-like face of a TLS session over a connected socket, for the packet reader
    and writer and the MARS multiplexer: recv, sendall, settimeout, fileno, shutdown, close.

    One thread reads while others write (MARS): the SSL object is used under a lock held only
    for its own calls, and writers are ordered by another lock held until their records are on
    the socket, so that records leave in the order they were made and a writer blocked on a
    slow client never stops the reader."""

    def __init__(self, raw: socket.socket, obj: ssl.SSLObject, incoming: ssl.MemoryBIO,
                 outgoing: ssl.MemoryBIO, spid: int, send_timeout: float):
        self.raw = raw
        self.obj = obj
        self.incoming = incoming
        self.outgoing = outgoing
        self.spid = spid
        self.timeout: Optional[float] = None
        self.ssl_lock = threading.Lock()
        self.write_lock = threading.Lock()
        self.peer_closed = False
        # reads wait in select(); the socket's own time-out bounds only the sends
        raw.settimeout(send_timeout)

    def settimeout(self, t: Optional[float]) -> None:
        self.timeout = t

    def fileno(self) -> int:
        return self.raw.fileno()

    def buffered(self) -> bool:
        """Whether bytes that arrived are waiting in TLS (select on the socket misses them)."""
        with self.ssl_lock:
            return self.obj.pending() > 0 or self.incoming.pending > 0

    def _available(self, n: int) -> Optional[bytes]:
        """Plain bytes of the records already received (up to n); b"" at the client's
        close_notify or end of stream; None when a record is still incomplete."""
        out = bytearray()
        with self.ssl_lock:
            while len(out) < n and not self.peer_closed:
                try:
                    data = self.obj.read(n - len(out))
                except ssl.SSLWantReadError:
                    break
                except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                    self.peer_closed = True
                    break
                except ssl.SSLError as e:
                    log.info("spid %d: TLS failure: %s", self.spid, e.reason or e)
                    raise
                if not data:
                    # read() gives b"" once the client's close_notify has come
                    self.peer_closed = True
                    break
                out += data
        if out:
            return bytes(out)
        return b"" if self.peer_closed else None

    def recv(self, n: int) -> bytes:
        deadline = None if self.timeout is None else time.monotonic() + self.timeout
        while True:
            data = self._available(n)
            if data is not None:
                return data
            wait = None if deadline is None else deadline - time.monotonic()
            if wait is not None and wait <= 0:
                raise socket.timeout("timed out")
            ready, _, _ = select.select([self.raw], [], [], wait)
            if not ready:
                raise socket.timeout("timed out")
            chunk = self.raw.recv(RECV_CHUNK)
            with self.ssl_lock:
                if chunk:
                    self.incoming.write(chunk)
                else:
                    self.incoming.write_eof()

    def sendall(self, data) -> None:
        with self.write_lock:
            with self.ssl_lock:
                self.obj.write(bytes(data))
                records = self.outgoing.read()
            self.raw.sendall(records)

    def shutdown(self, how: int) -> None:
        self.raw.shutdown(how)

    def close(self) -> None:
        """Sends a close_notify when it can (without waiting for the client's), then closes."""
        try:
            with self.write_lock:
                with self.ssl_lock:
                    try:
                        self.obj.unwrap()
                    except ssl.SSLWantReadError:
                        pass
                    records = self.outgoing.read()
                self.raw.settimeout(1.0)
                self.raw.sendall(records)
        except (OSError, ValueError):
            pass
        self.raw.close()

    def leftover(self) -> bytes:
        """Login-only mode, after LOGIN7: plain bytes the client sent after it inside TLS
        (none from a sound client); whatever else TLS still holds is dropped."""
        out = bytearray()
        with self.ssl_lock:
            for _ in range(64):
                try:
                    data = self.obj.read(RECV_CHUNK)
                except ssl.SSLError:
                    break
                if not data:
                    break
                out += data
            self.incoming.read()
        return bytes(out)


def _read_flight(conn, deadline: float) -> bytes:
    """One message of PRELOGIN packets: TLS bytes of the client's flight."""
    reader = conn.reader
    parts = []
    total = 0
    for _ in range(MAX_FLIGHT_BYTES // HEADER_SIZE):
        fill(reader.sock, reader.buf, HEADER_SIZE, deadline)
        ptype, status, length, _spid, _pid, _win = HEADER.unpack_from(reader.buf, 0)
        if ptype != PacketType.PRELOGIN:
            name = PacketType(ptype).name if ptype in PacketType._value2member_map_ else f"0x{ptype:02X}"
            raise ProtocolError(f"a {name} packet where the TLS handshake was to go on in PRELOGIN packets")
        if length < HEADER_SIZE or length > reader.max_packet:
            raise ProtocolError(f"packet length {length} out of range")
        fill(reader.sock, reader.buf, length, deadline)
        parts.append(bytes(reader.buf[HEADER_SIZE:length]))
        del reader.buf[:length]
        total += length - HEADER_SIZE
        if total > MAX_FLIGHT_BYTES:
            raise TlsFailure(f"a handshake message larger than {MAX_FLIGHT_BYTES} bytes")
        if status & Status.EOM:
            return b"".join(parts)
    raise TlsFailure("a handshake message of too many packets")


def _log(conn, mode: str, obj: Optional[ssl.SSLObject] = None, error: Optional[str] = None) -> None:
    entry = Request(conn.spid, "tls", tls_mode=mode, tls_error=error)
    if obj is not None:
        entry.tls_version = obj.version()
        cipher = obj.cipher()
        entry.tls_cipher = cipher[0] if cipher else None
    conn.log_done(conn.log(entry))


def start(conn, mode: str) -> None:
    """Runs the handshake after the PRELOGIN reply and puts TLS under the connection's reader
    (and, in full mode, its writer and the multiplexer to come). Raises TlsFailure,
    ProtocolError or PeerGone when the connection cannot go on."""
    from .wiretypes import V72
    cfg = conn.cfg
    deadline = time.monotonic() + cfg.login_timeout
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = conn.server.tls.wrap_bio(incoming, outgoing, server_side=True)
    reply_type = PacketType.PRELOGIN if cfg.version_word >= V72 else PacketType.REPLY
    try:
        for _ in range(MAX_FLIGHTS):
            incoming.write(_read_flight(conn, deadline))
            failure = None
            try:
                obj.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            except ssl.SSLError as e:
                failure = e.reason or str(e)
                done = False
            flight = outgoing.read()
            if flight:
                # the server's flight, or the alert that tells the client why it failed
                conn.writer.send_message(reply_type, flight)
            if failure is not None:
                raise TlsFailure(f"TLS handshake failed: {failure}")
            if done:
                break
        else:
            raise TlsFailure(f"TLS handshake not finished after {MAX_FLIGHTS} client messages")
    except ReadTimeout:
        _log(conn, mode, error="handshake not finished within the login time-out")
        raise TlsFailure("TLS handshake not finished within the login time-out") from None
    except PeerGone as e:
        # a client that refuses the certificate often just closes the connection
        _log(conn, mode, error=f"the client left during the handshake: {e}")
        raise
    except ProtocolError as e:
        _log(conn, mode, error=str(e))
        raise
    except TlsFailure as e:
        _log(conn, mode, error=str(e))
        raise
    # records the client sent right after its last handshake message are TLS, not TDS
    incoming.write(bytes(conn.reader.buf))
    conn.reader.buf.clear()
    tls = TlsSocket(conn.sock, obj, incoming, outgoing, conn.spid, cfg.idle_timeout)
    conn.tls, conn.tls_mode = tls, mode
    conn.reader.sock = tls
    if mode == FULL:
        conn.sock = tls
        conn.writer.sock = tls
    _log(conn, mode, obj)
    log.info("spid %d: %s, %s, %s", conn.spid, obj.version(), obj.cipher()[0], mode)


def end_login(conn) -> None:
    """Login-only mode: LOGIN7 has been read through TLS; from here on the connection is plain.
    Bytes the client sent inside TLS after LOGIN7 are never read as TDS."""
    tls = conn.tls
    extra = bytes(conn.reader.buf) + tls.leftover()
    conn.reader.buf.clear()
    conn.reader.sock = tls.raw
    conn.tls = None
    if extra:
        raise ProtocolError(f"{len(extra)} bytes after LOGIN7 inside TLS, where only LOGIN7 is encrypted")
