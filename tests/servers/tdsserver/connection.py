"""One client connection: PRELOGIN -> LOGIN7 -> requests, with a handler per packet type."""
from __future__ import annotations

import enum
import logging
import socket
import time
from typing import Callable, Dict, List, Optional

from . import login as login7
from . import prelogin
from . import tls as tlslayer
from . import tokens as tk
from .config import LOGINACK_VERSION, MAX_PACKET, MIN_PACKET, DEFAULT_PACKET, TDS_VERSIONS
from .packets import (HEADER, HEADER_SIZE, Message, PacketReader, PacketType, PacketWriter, PeerGone, ProtocolError,
                      Status)
from .reqlog import Request
from .responses import BatchResponder, Responder, RpcResponder, log_params

# the cursor procedures whose first parameter is the cursor's handle
CURSOR_IN = ("sp_cursorfetch", "sp_cursor", "sp_cursoroption", "sp_cursorclose")
from .results import Done, Message as EngineMessage
from .rpc import Headers, TmRequest, read_all_headers, read_rpc_request, read_tm_request
from .smp import SESSION_IDLE, SessionPipe, SmpMux, SmpPacketReader, SmpPacketWriter
from .wirein import Cursor, StreamError, read_bulk_stream
from .wiretypes import V71, V72, TypeMapper

log = logging.getLogger("tdsserver")

POLL_INTERVAL = 0.02
UTF8_SUPPORT = 0x0A
# the error a request gets when its ALL_HEADERS names another transaction than the open one
RESUME_FAILED = 3971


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


def _raw_payload(text: str) -> bytes:
    """The bytes of one raw reply message: hex with blanks ignored, "HEX*N" for N copies."""
    hexdigits, star, count = text.replace(" ", "").partition("*")
    return bytes.fromhex(hexdigits) * (int(count) if star else 1)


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
        self.reader = PacketReader(sock, self.cfg.idle_timeout, self.cfg.packet_timeout, self.cfg.max_request,
                                   self.cfg.max_request_packets)
        # A client may pause between fetches for a long time; only one that stops
        # reading for the whole idle timeout is given up on.
        self.writer = PacketWriter(sock, DEFAULT_PACKET, spid, self.cfg.faults, self.cfg.idle_timeout)
        self.version = self.cfg.version_word
        self.session = None
        self.mapper: Optional[TypeMapper] = None
        self.user = ""
        self.login_database = ""
        # what LOGIN7 said of the client: APP_NAME() and HOST_NAME() report them
        self.app_name: Optional[str] = None
        self.host_name: Optional[str] = None
        self._last_poll = 0.0
        # MARS: agreed in PRELOGIN; after login the multiplexer carries every request
        self.mars = False
        self.mux = None
        # TLS agreed in PRELOGIN (a tlslayer.TlsSocket while it carries the connection), and its
        # mode: tlslayer.FULL or tlslayer.LOGIN_ONLY
        self.tls = None
        self.tls_mode: Optional[str] = None
        self.protocol_failure: Optional[str] = None
        self.handlers: Dict[int, Callable[[Message], bool]] = {
            PacketType.PRELOGIN: self.on_prelogin,
            PacketType.LOGIN7: self.on_login,
            PacketType.SQL_BATCH: self.on_batch,
            PacketType.ATTENTION: self.on_attention,
            PacketType.RPC: self.on_rpc,
            PacketType.TRANSACTION_MANAGER: self.on_transaction_manager,
            PacketType.BULK_LOAD: self.on_bulk_load,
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
                if self.mux is not None:
                    # logged in over MARS: from here on the multiplexer reads the connection
                    self.mux.buf += self.reader.buf
                    self.reader.buf.clear()
                    self.mux.run()
                    break
        except (PeerGone, ConnectionError) as e:
            log.debug("spid %d: client gone: %s", self.spid, e)
        except ProtocolError as e:
            log.info("spid %d: protocol error: %s", self.spid, e)
            self.protocol_failure = str(e)
        except (Unsupported, tlslayer.TlsFailure) as e:
            log.info("spid %d: %s", self.spid, e)
        except Exception:
            log.exception("spid %d: internal error", self.spid)
        finally:
            self.close()

    def close(self) -> None:
        self.close_session()
        try:
            self.sock.close()
        except OSError:
            pass

    def close_session(self) -> None:
        self.state = State.CLOSED
        if self.session is not None:
            try:
                self.session.close()
            except Exception:
                log.exception("spid %d: closing the session failed", self.spid)
            self.session = None

    # ------------------------------------------------------------ PRELOGIN
    def on_prelogin(self, msg: Message) -> bool:
        req = prelogin.parse(msg.payload)
        with_tls = self.server.tls is not None
        enc, must_end = prelogin.encryption_reply(req.encryption, self.cfg.faults.prelogin_encryption, with_tls)
        inst = req.instance
        inst_ok = inst == "" or inst.lower() in (self.cfg.instance_name.lower(), "mssqlserver")
        # MARS from TDS 7.2 on, when the client asks for it
        self.mars = req.mars == 1 and self.cfg.mars and self.cfg.version_word >= V72
        reply = prelogin.build_reply(self.cfg.version_tuple(), enc, inst_ok, self.spid, self.mars)
        self.writer.send_message(PacketType.REPLY, reply)
        self.state = State.PRELOGIN_DONE
        if must_end:
            log.info("spid %d: client requires encryption, which this server does not offer", self.spid)
            return False
        mode = tlslayer.session_mode(req.encryption, enc) if with_tls else None
        if mode is not None:
            tlslayer.start(self, mode)
        return True

    # ------------------------------------------------------------ LOGIN7
    def on_login(self, msg: Message) -> bool:
        if self.tls is not None and self.tls_mode == tlslayer.LOGIN_ONLY:
            tlslayer.end_login(self)
        lg = login7.parse(msg.payload)
        if self.cfg.log_logins:
            self.log_done(self.log(Request(self.spid, "login", text=lg.username)))
        self.version = negotiate_version(lg.tds_version, self.cfg.version_word)
        v = self.version
        w = self.writer
        name = self.cfg.server_name
        self.user = lg.username
        self.app_name, self.host_name = lg.appname, lg.hostname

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
            self.session = self.open_session(database)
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
        if faults.route_to is not None:
            host, _, port = faults.route_to.rpartition(":")
            w.write(tk.envchange_routing(host, int(port)))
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
        if self.mars and v >= V72:
            self.mux = SmpMux(self)
        return True

    def open_session(self, database: str, share_with=None):
        """An engine session for this connection (share_with: a sibling MARS session)."""
        kw = {"share_with": share_with} if share_with is not None else {}
        sess = self.server.engine.open_session(database=database, user=self.user, spid=self.spid, **kw)
        if hasattr(sess, "cursor_static_as_keyset"):
            sess.cursor_static_as_keyset = self.cfg.faults.static_as_keyset
        if hasattr(sess, "loose_tran_announcements"):
            sess.loose_tran_announcements = self.cfg.faults.loose_tran_announcements
        for switch in ("commit_announces_begin", "unannounced_ends", "missing_procedure_error"):
            setattr(sess, switch, getattr(self.cfg.faults, switch))
        if hasattr(sess, "missing_procedures"):
            sess.missing_procedures = {name.lower() for name in self.cfg.faults.missing_procedures}
        if hasattr(sess, "app_name"):
            sess.app_name, sess.host_name = self.app_name, self.host_name
        return sess

    # ------------------------------------------------------------ requests
    def log(self, req: Request) -> Request:
        return self.server.requests.add(req)

    def log_done(self, req: Request) -> None:
        self.server.requests.done(req)

    def reply_error(self, number: int, text: str, entry: Optional[Request] = None, severity: int = 16) -> None:
        """A request refused as a whole: ERROR, then DONE with the error bit."""
        w = self.writer
        w.begin(PacketType.REPLY)
        w.write(tk.message(True, number, 1, severity, text, self.cfg.server_name, "", 1, self.version))
        w.write(tk.done(tk.DONE_ERROR, None, self.version))
        w.end_message()
        if entry is not None:
            entry.error = number
            self.log_done(entry)

    def raw_reply(self, text: str, entry: Request) -> Optional[bool]:
        """Answers a request the raw_replies fault names with its bytes, unchecked: True
        when it did, False when the connection then ends (a stall), None for any other
        request."""
        for key, reply in self.cfg.faults.raw_replies.items():
            if key not in text:
                continue
            stall = reply.endswith("...")
            if not stall:
                self.writer.send_messages(PacketType.REPLY, [_raw_payload(part) for part in reply.split("|")])
                self.log_done(entry)
                return True
            payload = _raw_payload(reply.rstrip("."))
            header = HEADER.pack(PacketType.REPLY, Status.NORMAL, HEADER_SIZE + len(payload), self.spid, 1, 0)
            self.writer._emit([header, payload])
            self.log_done(entry)
            self.stall()
            return False
        return None

    def delay(self, text: str) -> None:
        """Waits as long as the delays switch asks for a request whose text holds a key of it
        (the longest of the keys it holds), ending early when the server stops."""
        seconds = max((s for key, s in self.cfg.faults.delays.items() if key in text), default=0)
        end = time.monotonic() + seconds
        while seconds > 0 and not self.server.stopping and time.monotonic() < end:
            time.sleep(min(POLL_INTERVAL, max(0.0, end - time.monotonic())))

    def stall(self) -> None:
        """Answers nothing more: what the client sends is read and dropped until it goes
        away, the server stops or a minute has passed."""
        end = time.monotonic() + 60
        self.sock.settimeout(POLL_INTERVAL * 10)
        while not self.server.stopping and time.monotonic() < end:
            try:
                if not self.sock.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def headers(self, msg: Message, entry: Request, transaction_manager: bool = False):
        """ALL_HEADERS of a request, checked against the session's transaction. Returns the
        cursor after them, or None when the request was refused (the reply is sent)."""
        c = Cursor(msg.payload)
        try:
            h = read_all_headers(c, self.version, transaction_manager)
        except StreamError as e:
            self.reply_error(e.number, e.text, entry)
            return None
        entry.descriptor = h.descriptor_int
        # a full reset ends whatever transaction the client still names: nothing to check
        if not msg.status & Status.RESET_CONNECTION and self.descriptor_refused(h, entry):
            return None
        return c

    def descriptor_refused(self, h: Headers, entry: Request) -> bool:
        """A client that missed a transaction ENVCHANGE sends a descriptor that is not the open
        transaction's (or one when none is open): SQL Server refuses to resume it."""
        if h.descriptor is None:
            return False
        current = bytes(getattr(self.session, "transaction_descriptor", b"\0" * 8) or b"\0" * 8)
        if h.descriptor == current:
            return False
        if self.cfg.faults.loose_tran_announcements and h.descriptor_int == 0:
            # the switch's server runs a request that names no transaction inside the open one
            return False
        if self.cfg.faults.unannounced_ends and current == b"\0" * 8:
            # the switch's server runs a request naming a transaction it ended with none
            return False
        self.reply_error(RESUME_FAILED, f"The server failed to resume the transaction. Desc:{h.descriptor_int:x}.",
                         entry)
        return True

    def reset_prefix(self, msg: Message) -> bytes:
        if msg.status & (Status.RESET_CONNECTION | Status.RESET_CONNECTION_SKIP_TRAN):
            return self.reset_session(skip_tran=not msg.status & Status.RESET_CONNECTION)
        return b""

    def should_cancel(self) -> bool:
        if self.cfg.faults.ignore_attention:
            # the request runs to its end; the attention is answered after it
            return False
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
        entry = self.log(Request(self.spid, "attention"))
        self.reader.take_attention()
        self.writer.begin(PacketType.REPLY)
        self.writer.write(tk.done(tk.DONE_ATTN, None, self.version))
        self.writer.end_message()
        self.log_done(entry)
        return True

    def on_batch(self, msg: Message) -> bool:
        entry = self.log(Request(self.spid, "batch"))
        c = self.headers(msg, entry)
        if c is None:
            return True
        body = msg.payload[c.pos:]
        if len(body) % 2:
            self.reply_error(4002, "The incoming tabular data stream (TDS) protocol stream is incorrect. "
                                   "The SQL batch text is not whole UTF-16 code units.", entry)
            return True
        text = body.decode("utf-16-le", errors="surrogatepass")
        entry.text = text
        handled = self.raw_reply(text, entry)
        if handled is not None:
            return handled
        self.delay(text)
        prefix = self.reset_prefix(msg)
        r = BatchResponder(self)
        r.run(text, prefix)
        entry.error = r.first_error
        self.log_done(entry)
        return True

    def on_rpc(self, msg: Message) -> bool:
        entry = self.log(Request(self.spid, "rpc"))
        c = self.headers(msg, entry)
        if c is None:
            return True
        try:
            calls = read_rpc_request(c, self.version)
        except StreamError as e:
            self.reply_error(e.number, e.text, entry)
            return True
        entries: List[Request] = []
        for i, call in enumerate(calls):
            e = entry if i == 0 else self.log(Request(self.spid, "rpc", descriptor=entry.descriptor))
            e.proc, e.proc_id, e.option_flags, e.params = call.proc_name, call.proc_id, call.option_flags, \
                log_params(call)
            if call.proc_name.lower() in ("sp_execute", "sp_unprepare") and call.params:
                e.handle = call.params[0].value
            if call.proc_name.lower() in CURSOR_IN and call.params:
                e.cursor = call.params[0].value
            entries.append(e)
        texts = " ".join(str(p.value) for call in calls for p in call.params if isinstance(p.value, str))
        handled = self.raw_reply(texts, entry)
        if handled is not None:
            return handled
        self.delay(texts)
        prefix = self.reset_prefix(msg)
        RpcResponder(self).run(calls, entries, prefix)
        return True

    def on_transaction_manager(self, msg: Message) -> bool:
        entry = self.log(Request(self.spid, "tm"))
        c = self.headers(msg, entry, transaction_manager=True)
        if c is None:
            return True
        try:
            req = read_tm_request(c)
        except StreamError as e:
            self.reply_error(e.number, e.text, entry)
            return True
        entry.tm, entry.tm_name, entry.isolation = req.type_name, req.name or req.new_name, req.isolation
        # the reset comes first: a begin on a pooled connection starts the next user's transaction
        prefix = self.reset_prefix(msg)
        r = Responder(self)
        self.writer.begin(PacketType.REPLY)
        self.writer.write(prefix)
        r.stream(iter(self.run_tm(req)))
        r.finish()
        entry.error = r.first_error
        self.log_done(entry)
        return True

    def run_tm(self, req: TmRequest):
        sess = self.session
        begins = not self.cfg.faults.tm_begins_nothing
        if req.request_type == 5:
            return sess.tm_begin(req.isolation, req.name) if begins or self.cfg.faults.tm_begins_nothing == "next" \
                else [Done(None)]
        if req.request_type == 7:
            return sess.tm_commit(req.name, req.begin_new and begins, req.isolation, req.new_name)
        if req.request_type == 8:
            return sess.tm_rollback(req.name, req.begin_new and begins, req.isolation, req.new_name)
        if req.request_type == 9:
            return sess.tm_save(req.name)
        # DTC: enlisting, promoting and the coordinator's address need a coordinator
        return [EngineMessage(8509, 16, 1, "Distributed transactions are not supported by this server.", 1),
                Done(error=True)]

    def on_bulk_load(self, msg: Message) -> bool:
        entry = self.log(Request(self.spid, "bulk"))
        pending = getattr(self.session, "bulk_pending", None)
        if pending is None:
            self.reply_error(4804, "A bulk load data stream arrived without an INSERT BULK statement before it.",
                             entry)
            return True
        try:
            columns, rows = read_bulk_stream(msg.payload, self.version)
        except StreamError as e:
            self.session.bulk_pending = None
            self.reply_error(e.number, e.text, entry)
            return True
        entry.columns = [f"{col.name} {col.info.label()}" for col in columns]
        entry.rows = len(rows)
        r = Responder(self)
        self.writer.begin(PacketType.REPLY)
        r.stream(iter(self.session.bulk_load(columns, rows)))
        r.finish()
        entry.error = r.first_error
        self.log_done(entry)
        return True

    def connection_sessions(self) -> list:
        """The engine sessions of this connection: its own and those of its MARS sessions."""
        conn = getattr(self, "parent", self)
        sessions = [conn.session]
        mux = getattr(conn, "mux", None)
        if mux is not None:
            with mux.lock:
                sessions += [s.channel.session for s in mux.sessions.values() if s.channel is not None]
        return [sess for sess in sessions if sess is not None]

    def prepared_handles(self) -> int:
        """Statement handles open on this connection, in its session and those of its MARS
        sessions."""
        return sum(len(getattr(sess, "prepared", {})) + len(getattr(sess, "cursor_prepared", {}))
                   for sess in self.connection_sessions())

    def reset_session(self, skip_tran: bool) -> bytes:
        """Back to the state right after login (pooled clients ask for this on reuse), for
        a batch, an RPC and a transaction-manager request alike.

        The session is replaced by a fresh one on the login database; with SKIPTRAN an open
        transaction keeps the session, and everything else of it is put back in place
        (SET options, isolation level, #temp tables, prepared statements, the database).
        Returns the tokens that acknowledge the reset.
        """
        # The session is in the login's database again, which SQL Server does not announce:
        # a client keeps track of it itself, as of a logout and a new login.
        out = b""
        # The connection's MARS sessions share its #temp tables and cursors, and the reset is
        # the connection's: what the others prepared goes as well.
        for sess in self.connection_sessions():
            if sess is not self.session:
                getattr(sess, "prepared", {}).clear()
                getattr(sess, "cursor_prepared", {}).clear()
        if self.cfg.faults.reset_keeps_session and hasattr(self.session, "reset"):
            # the switch's server: the transaction and the database stay as they were
            database = self.session.database
            self.session.reset(database, keep_transaction=True)
        elif skip_tran and self.session.trancount > 0 and hasattr(self.session, "reset"):
            self.session.reset(self.login_database, keep_transaction=True)
        else:
            if self.session.trancount > 0:
                # the reset rolls the open transaction back: the client must forget its descriptor
                out += tk.envchange_bytes(tk.ENV_ROLLBACK_TRAN, b"", bytes(self.session.transaction_descriptor))
                rollback = getattr(self.session, "rollback_transaction", None)
                if rollback is not None:
                    rollback()  # here, not at close: a MARS session's siblings keep the transaction
            # nor does the close drop the #temp tables a sibling shares
            if hasattr(self.session, "reset"):
                self.session.reset()
            self.session.close()
            self.session = self.open_session(self.login_database)
        if self.version >= V72:
            out += tk.envchange_bytes(tk.ENV_RESET_ACK, b"", b"")
        return out


class MarsChannel(Connection):
    """The requests of one MARS session: the connection's request handlers over the session's
    DATA, on a thread of its own, with an engine session that shares the connection's
    transaction."""

    def __init__(self, conn: Connection, smp_session):
        super().__init__(conn.server, conn.sock, conn.spid)
        cfg = conn.cfg
        self.parent = conn
        self.smp = smp_session
        self.sid = smp_session.sid
        self.state = State.LOGGED_IN
        self.reader = SmpPacketReader(SessionPipe(smp_session), SESSION_IDLE, cfg.packet_timeout, cfg.max_request,
                                      cfg.max_request_packets)
        self.writer = SmpPacketWriter(smp_session, conn.writer.packet_size, conn.spid, cfg.faults, cfg.idle_timeout)
        self.writer.straddle = cfg.faults.straddle
        self.version = conn.version
        self.mapper = conn.mapper
        self.user = conn.user
        self.login_database = conn.login_database
        self.app_name, self.host_name = conn.app_name, conn.host_name
        # the database a new session starts in is where the connection's last request left it
        self.session = self.open_session(conn.mux.database)
        for ptype in (PacketType.PRELOGIN, PacketType.LOGIN7):
            del self.handlers[ptype]
        for ptype, handler in list(self.handlers.items()):
            self.handlers[ptype] = self._tracked(handler)

    def _tracked(self, handler):
        """The handler, with the session marked busy while it runs (the connection's idle time
        does not count then) and the database it leaves remembered for new sessions."""
        def run(msg: Message) -> bool:
            self.smp.busy = True
            try:
                return handler(msg)
            finally:
                self.smp.busy = False
                if self.session is not None:
                    self.parent.mux.database = self.session.database
        return run

    def open_session(self, database: str, share_with=None):
        return super().open_session(database, share_with=self.parent.session)

    def log(self, req: Request) -> Request:
        req.sid = self.sid
        return super().log(req)

    def close(self) -> None:
        # the connection's socket stays: other sessions use it
        self.close_session()
        if self.protocol_failure is not None:
            self.parent.mux.fail(f"protocol error on SMP session {self.sid}: {self.protocol_failure}")
