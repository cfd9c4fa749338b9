"""Replies to requests: the engine's events turned into one response message.

`Responder` streams events (result sets, messages, ENVCHANGEs, RETURNSTATUS, DONEs) and
handles a cancel; `BatchResponder` answers an SQL batch, `RpcResponder` one RPC request
(which may hold several calls), and the transaction-manager and bulk-load replies are the
short ones at the end.
"""
from __future__ import annotations

import logging
from typing import List, Optional

from . import tokens as tk
from .packets import PacketType, PeerGone, ProtocolError
from .reqlog import LoggedParam, Request, keep
from .results import (MAX, BrowseInfo, Column, Done, EnvChange, Message as EngineMessage, ResultSet, ReturnStatus,
                      RpcArg, SqlType)
from .rpc import RpcCall, RpcParam
from .wirein import NULLTYPE, TVPTYPE
from .wiretypes import V72

log = logging.getLogger("tdsserver")

ROWS_PER_CHUNK = 512
RPC_NO_METADATA = 0x02
# the cursor procedures whose return status 1 the client treats as failure (cursor_status_1)
STATUS_1_PROCS = ("sp_cursorfetch", "sp_cursor")
# the output parameter that gives out a new cursor's handle
CURSOR_OUT = {"sp_cursoropen": 0, "sp_cursorexecute": 1, "sp_cursorprepexec": 1}
CURCMD_SELECT = 0xC1
CURCMD_EXECUTE = 0xE0


class Responder:
    """Streams the events of one request into the response message being written.

    A cancel stops at a token boundary. The transaction state travels in ENVCHANGE only:
    SQL Server never sets DONE_INXACT.
    """

    def __init__(self, conn):
        self.conn = conn
        self.w = conn.writer
        self.v = conn.version
        self.pending: Optional[Done] = None
        self.error_seen = False
        self.first_error: Optional[int] = None
        # CurCmd of the next DONE: SELECT (0xC1) when it closes a result set or ends a
        # SELECT that gave none (SELECT INTO, variables assigned). The engine does not
        # say which other statement ran, so those carry 0.
        self.curcmd = 0
        self.cancelled = False
        # result sets go without their description (COLMETADATA 0xFFFF): RPC option fNoMetaData
        self.no_metadata = False

    # -- DONE tokens
    def _emit_done(self, d: Done, more: bool) -> None:
        status = 0
        if more:
            status |= tk.DONE_MORE
        if d.error:
            status |= tk.DONE_ERROR
        if d.proc:
            token, curcmd = tk.DONEPROC, CURCMD_EXECUTE
        else:
            token = tk.DONEINPROC if d.in_proc else tk.DONE
            curcmd = CURCMD_SELECT if d.select else self.curcmd
        self.w.write(tk.done(status, d.rowcount, self.v, token, curcmd))
        self.curcmd = 0

    def _flush_pending(self) -> None:
        if self.pending is not None:
            self._emit_done(self.pending, True)
            self.pending = None

    def on_done(self, d: Done) -> None:
        """A DONE is held back until the next event shows whether more results follow."""
        self._flush_pending()
        self.pending = d

    def error(self, number: int, text: str, severity: int = 16, state: int = 1) -> None:
        self.w.write(tk.message(True, number, state, severity, text, self.conn.cfg.server_name, "", 1, self.v))
        self.note_error(number)

    def note_error(self, number: int) -> None:
        self.error_seen = True
        if self.first_error is None:
            self.first_error = number

    # -- events
    def stream(self, gen) -> None:
        conn = self.conn
        w = self.w
        try:
            for ev in gen:
                if conn.reader.attention_pending:
                    self.cancelled = True
                    break
                if isinstance(ev, Done):
                    self.on_done(ev)
                    continue
                self._flush_pending()
                if isinstance(ev, ResultSet):
                    self.curcmd = CURCMD_SELECT
                    if self.send_resultset(ev):
                        self.cancelled = True
                        break
                elif isinstance(ev, EngineMessage):
                    w.write(tk.message(ev.is_error, ev.number, ev.state, ev.severity, ev.text,
                                       conn.cfg.server_name, ev.proc_name or "", ev.line, self.v))
                    if ev.is_error:
                        self.note_error(ev.number)
                elif isinstance(ev, EnvChange):
                    self.write_envchange(ev)
                elif isinstance(ev, ReturnStatus):
                    w.write(tk.returnstatus(self.return_status(ev.value)))
                else:
                    raise TypeError(f"engine produced an unknown event {type(ev).__name__}")
        except (PeerGone, ProtocolError):
            raise
        except Exception as e:
            log.exception("spid %d: request failed inside the server", conn.spid)
            self._flush_pending()
            self.error(50000, f"Internal error in the test server: {type(e).__name__}: {e}")
            self.pending = Done(error=True)
        finally:
            if hasattr(gen, "close"):
                try:
                    gen.close()
                except Exception:
                    log.exception("spid %d: closing the request failed", conn.spid)

    def return_status(self, value: int) -> int:
        return value

    def finish(self) -> None:
        """End the message: the final DONE, or the cancel's end and its acknowledgement."""
        conn = self.conn
        w = self.w
        if self.cancelled or conn.should_cancel():
            # The response in flight ends at this token boundary with a DONE that
            # has MORE clear; the acknowledgement follows as a message of its own
            # (some clients look for it only in a message that starts after their
            # attention was sent).
            self._flush_pending()
            conn.reader.take_attention()
            entry = conn.log(Request(conn.spid, "attention"))
            w.write(tk.done(tk.DONE_FINAL, None, self.v))
            w.end_message()
            w.begin(PacketType.REPLY)
            w.write(tk.done(tk.DONE_ATTN, None, self.v))
            w.end_message()
            conn.log_done(entry)
            return
        self.final_done()
        w.end_message()

    def final_done(self) -> None:
        if self.pending is None:
            self.pending = Done(error=self.error_seen)
        elif self.pending.in_proc:
            self._flush_pending()
            self.pending = Done(error=self.error_seen)
        self._emit_done(self.pending, False)
        self.pending = None

    def write_envchange(self, ev: EnvChange) -> None:
        kind = tk.ENV_KINDS.get(ev.kind)
        if kind is None:
            raise ValueError(f"unknown ENVCHANGE kind {ev.kind!r}")
        if kind in (tk.ENV_DATABASE, tk.ENV_LANGUAGE):
            self.w.write(tk.envchange_str(kind, ev.new or "", ev.old or ""))
            return
        new, old = ev.new or b"", ev.old or b""
        if kind == tk.ENV_BEGIN_TRAN and self.conn.cfg.faults.wrong_descriptor:
            # the negative-test switch: announce a descriptor the server will not accept back
            new = bytes(b ^ 0x5A for b in new)
        # Sent at every level: clients below 7.2 keep no descriptor but may watch the changes.
        self.w.write(tk.envchange_bytes(kind, new, old))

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
        if self.no_metadata:
            # the client keeps the description it already has (an RPC with fNoMetaData)
            head = tk.colmetadata([], self.v)
        else:
            head = tk.colmetadata(codecs, self.v)
            if rs.order_by:
                head += tk.order(rs.order_by)
            if rs.browse is not None:
                tables = rs.browse.tables
                if faults.tabname_five_parts:
                    # the negative-test switch: more name parts than any table name has
                    tables = [("srv", "db", "dbo", "extra") + tuple(t[-1:]) for t in tables]
                infos = rs.browse.columns
                if conn.cfg.colinfo_hides_rowstat:
                    infos = [(n, t, st | BrowseInfo.HIDDEN if rs.columns[n - 1].hidden else st, b)
                             for n, t, st, b in infos]
                head += tk.tabname(tables, self.v) + tk.colinfo(infos)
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
        # A result cut short (an error or a cancel mid-stream) is no result to replay.
        if record is not None and getattr(rs.rows, "complete", True):
            conn.server.cache.put(key, record)
        return False


class BatchResponder(Responder):
    def run(self, text: str, prefix: bytes = b"") -> None:
        self.w.begin(PacketType.REPLY)
        self.w.write(prefix)
        self.stream(self.conn.session.execute_batch(text, self.conn.should_cancel))
        self.finish()


def rpc_args(call: RpcCall) -> List[RpcArg]:
    out = []
    for p in call.params:
        typ = None if p.info.type_id == NULLTYPE else p.info.sql_type
        if p.info.type_id == TVPTYPE and p.value is not None:
            name = ".".join(x for x in p.value.type_name[1:] if x)
            typ = SqlType("table", table_type=name or None)
        out.append(RpcArg(p.name or None, typ, p.value, p.by_ref, p.default))
    return out


def log_params(call: RpcCall) -> List[LoggedParam]:
    return [LoggedParam(p.ordinal, p.name, p.status, p.info.label(), keep(p.value)) for p in call.params]


class RpcResponder(Responder):
    """One RPC request: per call its results, DONEINPROC per statement, RETURNSTATUS, the
    RETURNVALUEs (ordinals counting every parameter of the call) and DONEPROC."""

    call_error = False
    call_first_error: Optional[int] = None
    call_proc = ""
    entry: Optional[Request] = None

    def return_status(self, value: int) -> int:
        if self.call_proc in STATUS_1_PROCS and self.conn.cfg.faults.cursor_status_1:
            # the negative-test switch: the cursor procedure reports failure, without an error
            value = 1
        if self.entry is not None:
            self.entry.status = value
        return value

    def run(self, calls: List[RpcCall], entries: List[Request], prefix: bytes = b"") -> None:
        conn = self.conn
        self.w.begin(PacketType.REPLY)
        self.w.write(prefix)
        for i, (call, entry) in enumerate(zip(calls, entries)):
            last = i == len(calls) - 1
            self.call_error = False
            self.call_first_error = None
            if call.no_exec:
                self.error(50000, "The RPC was not executed: the request marked it not to be run.")
            else:
                name = call.proc_name if call.proc_id is not None else call.name
                self.no_metadata = bool(call.option_flags & RPC_NO_METADATA)
                self.call_proc = call.proc_name.lower()
                self.entry = entry
                self.stream(conn.session.execute_procedure(name, rpc_args(call), conn.should_cancel))
                self.no_metadata = False
                if self.cancelled:
                    entry.error = self.call_first_error
                    conn.log_done(entry)
                    break
                self._flush_pending()
                try:
                    self.return_values(call, entry)
                except (PeerGone, ProtocolError):
                    raise
                except Exception as e:  # a value the parameter's type cannot carry back
                    log.exception("spid %d: output parameters failed", conn.spid)
                    self.error(50000, f"Internal error in the test server: {type(e).__name__}: {e}")
            entry.error = self.call_first_error
            self._flush_pending()
            status = (0 if last else tk.DONE_MORE) | (tk.DONE_ERROR if self.call_error else 0)
            self.w.write(tk.done(status, None, self.v, tk.DONEPROC, CURCMD_EXECUTE))
            conn.log_done(entry)
        if self.cancelled or conn.should_cancel():
            self.finish()
        else:
            self.w.end_message()

    def on_done(self, d: Done) -> None:
        # every statement inside the call is followed by more (at least the DONEPROC)
        if d.in_proc or d.proc:
            self._flush_pending()
            self.pending = Done(d.rowcount, d.error, True)
            self._flush_pending()
        elif d.error:
            self.call_error = True

    def note_error(self, number: int) -> None:
        super().note_error(number)
        self.call_error = True
        if self.call_first_error is None:
            self.call_first_error = number

    def return_values(self, call: RpcCall, entry: Request) -> None:
        session = self.conn.session
        outs = list(getattr(session, "output_params", []) or [])
        small, large = [], []
        for index, name, typ, value in outs:
            if index >= len(call.params):
                continue
            p = call.params[index]
            typ = self._returned_type(typ or p.info.sql_type or SqlType("int"))
            (large if typ.length == MAX or typ.name == "xml" else small).append((p, typ, value))
            if call.proc_name.lower() in ("sp_prepare", "sp_prepexec") and index == 0:
                entry.handle = value
            if index == CURSOR_OUT.get(call.proc_name.lower()):
                entry.cursor = value
        if self.conn.cfg.faults.returnvalue_for_input:
            # the negative-test switch: also return an input parameter
            p = next((q for q in call.params if not q.by_ref and q.info.sql_type is not None), None)
            if p is not None:
                small.append((p, self._returned_type(p.info.sql_type), p.value))
        # large-object output parameters come after the others, each group in order
        for p, typ, value in small + large:
            self.return_value(p, typ, value)

    def _returned_type(self, t: SqlType) -> SqlType:
        """Output parameters travel in the forms a parameter can have at this TDS level."""
        wide = {"text": "varchar", "ntext": "nvarchar", "image": "varbinary", "xml": "nvarchar"}
        if self.v >= V72:
            if t.name in ("text", "ntext", "image"):
                return SqlType(wide[t.name], MAX, collation=t.collation)
            return t
        if t.name in wide or t.length == MAX:
            name = wide.get(t.name, t.name)
            return SqlType(name, 4000 if name == "nvarchar" else 8000, collation=t.collation)
        return t

    def return_value(self, p: RpcParam, typ: SqlType, value) -> None:
        if typ.name == "table":
            return
        codec = self.conn.mapper.codec(Column(p.name, typ, nullable=True))
        if value is not None and typ.length is not None and typ.length > 0 and isinstance(value, (str, bytes)):
            value = value[:typ.length]
        self.w.write(tk.returnvalue(p.ordinal, p.name, codec, value, self.v))
