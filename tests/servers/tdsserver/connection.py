"""One client connection: PRELOGIN -> LOGIN7 -> requests, with a handler per packet type."""
from __future__ import annotations

import enum
import logging
import socket
import struct
import time
from typing import Callable, Dict, Optional

from . import login as login7
from . import prelogin
from . import tokens as tk
from .config import LOGINACK_VERSION, MAX_PACKET, MIN_PACKET, DEFAULT_PACKET, TDS_VERSIONS
from .packets import Message, PacketReader, PacketType, PacketWriter, PeerGone, ProtocolError, Status
from .results import Done, EnvChange, Message as EngineMessage, ResultSet, ReturnStatus
from .wiretypes import V71, V72, TypeMapper

log = logging.getLogger("tdsserver")

ROWS_PER_CHUNK = 512
POLL_INTERVAL = 0.02
UTF8_SUPPORT = 0x0A
CURCMD_SELECT = 0xC1
CURCMD_EXECUTE = 0xE0


class State(enum.Enum):
    INITIAL = "initial"
    PRELOGIN_DONE = "prelogin done"
    LOGGED_IN = "logged in"
    CLOSED = "closed"


# Which requests each state accepts; anything else is a protocol error.
ALLOWED = {
    # Old clients may start with LOGIN7 directly, without PRELOGIN.
    State.INITIAL: {PacketType.PRELOGIN, PacketType.LOGIN7},
    State.PRELOGIN_DONE: {PacketType.LOGIN7},
    State.LOGGED_IN: {PacketType.SQL_BATCH, PacketType.RPC, PacketType.ATTENTION,
                      PacketType.TRANSACTION_MANAGER, PacketType.BULK_LOAD},
}


class Unsupported(Exception):
    pass


def _type_name(ptype: int) -> str:
    try:
        return PacketType(ptype).name
    except ValueError:
        return f"packet type 0x{ptype:02X}"


def negotiate_version(client_word: int, server_word: int) -> int:
    """Highest emulated level both sides speak."""
    if client_word >> 24 == 0x71:
        client_word = max(client_word, 0x71000001)
    want = min(client_word, server_word)
    best = None
    for word in sorted(TDS_VERSIONS.values()):
        if word <= want:
            best = word
    if best is None:
        raise Unsupported(f"client TDS version 0x{client_word:08X} is older than 7.0")
    return best


class Connection:
    def __init__(self, server, sock: socket.socket, spid: int):
        self.server = server
        self.cfg = server.config
        self.sock = sock
        self.spid = spid
        self.state = State.INITIAL
        self.reader = PacketReader(sock, self.cfg.idle_timeout, self.cfg.packet_timeout, self.cfg.max_request)
        # A client may pause between fetches for a long time; only one that stops
        # reading for the whole idle timeout is given up on.
        self.writer = PacketWriter(sock, DEFAULT_PACKET, spid, self.cfg.faults, self.cfg.idle_timeout)
        self.version = self.cfg.version_word
        self.session = None
        self.mapper: Optional[TypeMapper] = None
        self.user = ""
        self.login_database = ""
        self._last_poll = 0.0
        self.handlers: Dict[int, Callable[[Message], bool]] = {
            PacketType.PRELOGIN: self.on_prelogin,
            PacketType.LOGIN7: self.on_login,
            PacketType.SQL_BATCH: self.on_batch,
            PacketType.ATTENTION: self.on_attention,
            PacketType.RPC: self.on_unsupported_request,
            PacketType.TRANSACTION_MANAGER: self.on_unsupported_request,
            PacketType.BULK_LOAD: self.on_unsupported_request,
        }

    # ------------------------------------------------------------ main loop
    def run(self) -> None:
        try:
            # Each read waits at most the idle time-out; stop() also shuts the socket down.
            while not self.server.stopping:
                msg = self.reader.read_message()
                log.debug("spid %d: got %s", self.spid, msg and (msg.type, msg.status, len(msg.payload)))
                if msg is None:
                    break
                allowed = ALLOWED.get(self.state, set())
                if msg.type not in allowed:
                    raise ProtocolError(f"{_type_name(msg.type)} not allowed in state {self.state.value}")
                if msg.ignored and msg.type != PacketType.ATTENTION:
                    # The client abandoned this request part way: it is not run, and the
                    # answer is a lone DONE with the error bit.
                    self.writer.send_message(PacketType.REPLY, tk.done(tk.DONE_ERROR, None, self.version))
                    continue
                if not self.handlers[msg.type](msg):
                    break
        except (PeerGone, ConnectionError) as e:
            log.debug("spid %d: client gone: %s", self.spid, e)
        except ProtocolError as e:
            log.info("spid %d: protocol error: %s", self.spid, e)
        except Unsupported as e:
            log.info("spid %d: %s", self.spid, e)
        except Exception:
            log.exception("spid %d: internal error", self.spid)
        finally:
            self.close()

    def close(self) -> None:
        self.state = State.CLOSED
        if self.session is not None:
            try:
                self.session.close()
            except Exception:
                log.exception("spid %d: closing the session failed", self.spid)
            self.session = None
        try:
            self.sock.close()
        except OSError:
            pass

    # ------------------------------------------------------------ PRELOGIN
    def on_prelogin(self, msg: Message) -> bool:
        req = prelogin.parse(msg.payload)
        enc, must_end = prelogin.encryption_reply(req.encryption)
        inst = req.instance
        inst_ok = inst == "" or inst.lower() in (self.cfg.instance_name.lower(), "mssqlserver")
        reply = prelogin.build_reply(self.cfg.version_tuple(), enc, inst_ok, self.spid)
        self.writer.send_message(PacketType.REPLY, reply)
        self.state = State.PRELOGIN_DONE
        if must_end:
            log.info("spid %d: client requires encryption, which this server does not offer", self.spid)
            return False
        return True

    # ------------------------------------------------------------ LOGIN7
    def on_login(self, msg: Message) -> bool:
        lg = login7.parse(msg.payload)
        self.version = negotiate_version(lg.tds_version, self.cfg.version_word)
        v = self.version
        w = self.writer
        name = self.cfg.server_name
        self.user = lg.username

        def fail(*errors) -> bool:
            w.begin(PacketType.REPLY)
            for number, state, severity, text in errors:
                w.write(tk.message(True, number, state, severity, text, name, "", 1, v))
            w.write(tk.done(tk.DONE_ERROR, None, v))
            w.end_message()
            return False

        login_failed = (18456, 1, 14, f"Login failed for user '{lg.username}'.")
        expected = self.cfg.users.get(lg.username)
        if lg.integrated_security and not lg.username:
            return fail((18452, 1, 14, "Login failed. The login is from an untrusted domain and cannot be used "
                                       "with Integrated authentication."))
        if expected is None or lg.password != expected:
            return fail(login_failed)
        database = lg.database or self.server.default_database
        try:
            self.session = self.server.engine.open_session(database=database, user=lg.username, spid=self.spid)
        except Exception as e:
            if type(e).__name__ != "UnknownDatabase":
                log.exception("spid %d: opening a session failed", self.spid)
            return fail((4060, 1, 11, f'Cannot open database "{database}" requested by the login. '
                                      f'The login failed.'), login_failed)

        size = self.cfg.packet_size
        if size is None:
            req = lg.packet_size
            size = DEFAULT_PACKET if req == 0 else max(MIN_PACKET, min(MAX_PACKET, req))
        faults = self.cfg.faults
        self.mapper = TypeMapper(v, faults.plp_chunk, faults.plp_unknown_length, faults.nullable_fixed_types)
        dbname = self.session.database
        self.login_database = dbname
        w.begin(PacketType.REPLY)
        w.write(tk.envchange_str(tk.ENV_DATABASE, dbname, "master"))
        w.write(tk.message(False, 5701, 2, 0, f"Changed database context to '{dbname}'.", name, "", 1, v))
        if v >= V71:
            w.write(tk.envchange_bytes(tk.ENV_COLLATION, self.mapper.default_collation.wire, b""))
        else:
            # 7.0 learns the character set and sort rules through these instead.
            w.write(tk.envchange_str(tk.ENV_CHARSET, "iso_1", ""))
            w.write(tk.envchange_str(tk.ENV_UNICODE_LCID, "1033", ""))
            w.write(tk.envchange_str(tk.ENV_COMPARISON, "196609", ""))
        w.write(tk.envchange_str(tk.ENV_LANGUAGE, "us_english", ""))
        w.write(tk.message(False, 5703, 1, 0, "Changed language setting to us_english.", name, "", 1, v))
        w.write(tk.envchange_str(tk.ENV_PACKETSIZE, str(size), str(DEFAULT_PACKET)))
        w.write(tk.loginack(LOGINACK_VERSION.get(v, v), "Tessaly Test Server", self.cfg.version_tuple()))
        if lg.features is not None:
            acks = []
            if UTF8_SUPPORT in lg.features:
                acks.append((UTF8_SUPPORT, b"\x00"))
            w.write(tk.featureextack(acks))
        w.write(tk.done(tk.DONE_FINAL, None, v))
        w.end_message()
        w.straddle = self.cfg.faults.straddle
        w.set_packet_size(size)
        self.state = State.LOGGED_IN
        if self.cfg.faults.drop_after_login:
            return False
        return True

    # ------------------------------------------------------------ requests
    def _batch_text(self, payload: bytes) -> str:
        pos = 0
        if self.version >= V72 and len(payload) >= 4:
            total = struct.unpack_from("<I", payload, 0)[0]
            # ALL_HEADERS is mandatory from 7.2 on; its length counts itself.
            if total < 4 or total > len(payload):
                raise ProtocolError(f"ALL_HEADERS length {total} does not fit the request")
            pos = total
        body = payload[pos:]
        if len(body) % 2:
            raise ProtocolError("SQL batch text is not whole UTF-16 code units")
        return body.decode("utf-16-le", errors="replace")

    def should_cancel(self) -> bool:
        if self.reader.attention_pending:
            return True
        now = time.monotonic()
        if now - self._last_poll < POLL_INTERVAL:
            return False
        self._last_poll = now
        return self.reader.poll_attention()

    def on_attention(self, msg: Message) -> bool:
        # A cancel that came after the response was complete still gets its
        # acknowledgement: a message holding only DONE with the ATTN bit.
        self.reader.take_attention()
        self.writer.begin(PacketType.REPLY)
        self.writer.write(tk.done(tk.DONE_ATTN, None, self.version))
        self.writer.end_message()
        return True

    def on_unsupported_request(self, msg: Message) -> bool:
        kind = {PacketType.RPC: "RPC requests", PacketType.TRANSACTION_MANAGER: "Transaction manager requests",
                PacketType.BULK_LOAD: "Bulk load"}[msg.type]
        w = self.writer
        w.begin(PacketType.REPLY)
        w.write(tk.message(True, 40000, 1, 16, f"{kind} are not supported by this server.",
                           self.cfg.server_name, "", 1, self.version))
        w.write(tk.done(tk.DONE_ERROR, None, self.version))
        w.end_message()
        return True

    def on_batch(self, msg: Message) -> bool:
        text = self._batch_text(msg.payload)
        prefix = b""
        if msg.status & (Status.RESET_CONNECTION | Status.RESET_CONNECTION_SKIP_TRAN):
            prefix = self.reset_session(skip_tran=not msg.status & Status.RESET_CONNECTION)
        BatchResponder(self).run(text, prefix)
        return True

    def reset_session(self, skip_tran: bool) -> bytes:
        """Back to the state right after login (pooled clients ask for this on reuse).

        The engine has no partial reset, so the session is replaced by a fresh one on
        the login database; with SKIPTRAN an open transaction keeps the old session.
        Returns the tokens that acknowledge the reset.
        """
        out = b""
        if not (skip_tran and self.session.trancount > 0):
            old_db = self.session.database
            self.session.close()
            self.session = self.server.engine.open_session(database=self.login_database, user=self.user,
                                                           spid=self.spid)
            if self.session.database != old_db:
                out += tk.envchange_str(tk.ENV_DATABASE, self.session.database, old_db)
        if self.version >= V72:
            out += tk.envchange_bytes(tk.ENV_RESET_ACK, b"", b"")
        return out


class BatchResponder:
    """Streams the events of one batch as one response message.

    A DONE is held back until the next event shows whether more results follow
    (DONE_MORE). A cancel stops at a token boundary and ends with DONE_ATTN. The
    transaction state travels in ENVCHANGE only: SQL Server never sets DONE_INXACT.
    """

    def __init__(self, conn: Connection):
        self.conn = conn
        self.w = conn.writer
        self.v = conn.version
        self.pending: Optional[Done] = None
        self.error_seen = False
        # CurCmd of the next DONE: SELECT (0xC1) when it closes a result set. The
        # engine does not say which other statement ran, so those carry 0.
        self.curcmd = 0

    def _emit_done(self, d: Done, more: bool) -> None:
        status = 0
        if more:
            status |= tk.DONE_MORE
        if d.error:
            status |= tk.DONE_ERROR
        if d.proc:
            token, curcmd = tk.DONEPROC, CURCMD_EXECUTE
        else:
            token, curcmd = (tk.DONEINPROC if d.in_proc else tk.DONE), self.curcmd
        self.w.write(tk.done(status, d.rowcount, self.v, token, curcmd))
        self.curcmd = 0

    def _flush_pending(self) -> None:
        if self.pending is not None:
            self._emit_done(self.pending, True)
            self.pending = None

    def run(self, text: str, prefix: bytes = b"") -> None:
        conn = self.conn
        w = self.w
        w.begin(PacketType.REPLY)
        w.write(prefix)
        cancelled = False
        gen = None
        try:
            gen = iter(conn.session.execute_batch(text, conn.should_cancel))
            for ev in gen:
                if conn.reader.attention_pending:
                    cancelled = True
                    break
                if isinstance(ev, Done):
                    self._flush_pending()
                    self.pending = ev
                    continue
                self._flush_pending()
                if isinstance(ev, ResultSet):
                    self.curcmd = CURCMD_SELECT
                    if self.send_resultset(ev):
                        cancelled = True
                        break
                elif isinstance(ev, EngineMessage):
                    w.write(tk.message(ev.is_error, ev.number, ev.state, ev.severity, ev.text,
                                       conn.cfg.server_name, ev.proc_name or "", ev.line, self.v))
                    if ev.is_error:
                        self.error_seen = True
                elif isinstance(ev, EnvChange):
                    self.write_envchange(ev)
                elif isinstance(ev, ReturnStatus):
                    w.write(tk.returnstatus(ev.value))
                else:
                    raise TypeError(f"engine produced an unknown event {type(ev).__name__}")
        except (PeerGone, ProtocolError):
            raise
        except Exception as e:
            log.exception("spid %d: batch failed inside the server", conn.spid)
            self._flush_pending()
            w.write(tk.message(True, 50000, 1, 16, f"Internal error in the test server: {type(e).__name__}: {e}",
                               conn.cfg.server_name, "", 1, self.v))
            self.pending = Done(error=True)
        finally:
            if gen is not None and hasattr(gen, "close"):
                try:
                    gen.close()
                except Exception:
                    log.exception("spid %d: closing the batch failed", conn.spid)
        if cancelled or conn.should_cancel():
            # The response in flight ends at this token boundary with a DONE that
            # has MORE clear; the acknowledgement follows as a message of its own
            # (some clients look for it only in a message that starts after their
            # attention was sent).
            self._flush_pending()
            conn.reader.take_attention()
            w.write(tk.done(tk.DONE_FINAL, None, self.v))
            w.end_message()
            w.begin(PacketType.REPLY)
            w.write(tk.done(tk.DONE_ATTN, None, self.v))
        else:
            if self.pending is None:
                self.pending = Done(error=self.error_seen)
            elif self.pending.in_proc:
                self._flush_pending()
                self.pending = Done(error=self.error_seen)
            self._emit_done(self.pending, False)
            self.pending = None
        w.end_message()

    def write_envchange(self, ev: EnvChange) -> None:
        kind = tk.ENV_KINDS.get(ev.kind)
        if kind is None:
            raise ValueError(f"unknown ENVCHANGE kind {ev.kind!r}")
        if kind in (tk.ENV_DATABASE, tk.ENV_LANGUAGE):
            self.w.write(tk.envchange_str(kind, ev.new or "", ev.old or ""))
        elif self.v >= V72:
            # Transaction ENVCHANGEs exist from 7.2 on; older clients track nothing.
            self.w.write(tk.envchange_bytes(kind, ev.new or b"", ev.old or b""))

    def send_resultset(self, rs: ResultSet) -> bool:
        """Write COLMETADATA, ORDER and ROW tokens. True when the client cancelled."""
        conn = self.conn
        w = self.w
        faults = conn.cfg.faults
        key = None
        if rs.cache_key is not None:
            key = (rs.cache_key, self.v, faults.plp_chunk, faults.plp_unknown_length)
            chunks = conn.server.cache.get(key)
            if chunks is not None:
                for chunk in chunks:
                    w.write(chunk)
                    if conn.should_cancel():
                        return True
                return False
        codecs = [conn.mapper.codec(c) for c in rs.columns]
        head = tk.colmetadata(codecs, self.v)
        if rs.order_by:
            head += tk.order(rs.order_by)
        w.write(head)
        record = [head] if key is not None else None
        recorded = len(head)
        limit = conn.server.cache.max_bytes
        enc = tk.RowEncoder(codecs, self.v).encode
        batch = []
        for row in rs.rows:
            batch.append(enc(row))
            if len(batch) >= ROWS_PER_CHUNK:
                data = b"".join(batch)
                batch.clear()
                w.write(data)
                if record is not None:
                    recorded += len(data)
                    if recorded > limit:
                        record = None
                    else:
                        record.append(data)
                if conn.should_cancel():
                    return True
        if batch:
            data = b"".join(batch)
            w.write(data)
            if record is not None:
                record.append(data)
        if record is not None:
            conn.server.cache.put(key, record)
        return False
