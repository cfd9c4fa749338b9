"""One client session: runs batches statement by statement and yields result events."""
from __future__ import annotations

import datetime as _dt
import decimal
import itertools
import re
import sqlite3
import struct
import threading
import time
import zlib

from ..results import Column, Done, EnvChange, Message, ResultSet, ReturnStatus
from . import ast as A
from . import sqltypes as T
from .errors import COMPILE_ERRORS, SqlError, sql_error
from .expr import CExpr, Compiler, Scope, ScopeColumn, Source
from .parser import Parser, parse_batch
from .query import FromBuilder, plan_select, pushdown_filters, scan_table
from .storage import TEMPDB, ColMeta, ProcMeta

D = decimal.Decimal
NO_TRAN = b"\0" * 8

_tran_ids = itertools.count(1)
_table_var_ids = itertools.count(1)
_tran_lock = threading.Lock()


class _Abort(Exception):
    """Stops the rest of the batch (compile errors, THROW, XACT_ABORT, cancel)."""


class _Break(Exception):
    pass


class _Continue(Exception):
    pass


class _Return(Exception):
    def __init__(self, value=None):
        super().__init__("return")
        self.value = value


class _Caught(Exception):
    """A run-time error inside BEGIN TRY: goes to the CATCH block instead of the client."""

    def __init__(self, error):
        super().__init__(error.text)
        self.error = error


SYSTEM_PROCS = {"sp_executesql": "sys_executesql", "sp_prepare": "sys_prepare", "sp_prepexec": "sys_prepexec",
                "sp_execute": "sys_execute", "sp_unprepare": "sys_unprepare"}


class Variable:
    __slots__ = ("name", "type", "value")

    def __init__(self, name, type_, value=None):
        self.name = name
        self.type = type_
        self.value = value


class BatchContext:
    def __init__(self):
        self.vars = {}
        self.ctes = {}  # common table expressions of the running statement: name -> (columns, Select)
        self.table_vars = {}  # @name -> private temp table name
        self.outer = []  # (scope, row cell) of the queries enclosing the subquery being compiled
        self.corr_used = set()  # ids of cells a correlated reference reads
        self.cte_busy = set()

    def get_var(self, name):
        v = self.vars.get(name.lower())
        if v is None:
            raise sql_error(137, name)
        return v


def _fmt_raiserror(fmt, args):
    """printf-style substitution as RAISERROR does it: %s %d %i %u %x %X %o with flags/width."""
    out = []
    it = iter(args)
    pos = 0
    for m in re.finditer(r"%([-+ 0#]*)(\*|\d+)?(?:\.(\*|\d+))?(?:h|l|I64)?([sdiuxXo%])", fmt):
        out.append(fmt[pos:m.start()])
        pos = m.end()
        flags, width, prec, conv = m.groups()
        if conv == "%":
            out.append("%")
            continue
        if width == "*":
            width = str(next(it, 0) or 0)
        if prec == "*":
            prec = str(next(it, 0) or 0)
        # the message is at most 2047 characters anyway: never build a bigger field
        if width and width.lstrip("-").isdigit() and int(width) > 2047:
            width = "2047"
        if prec and prec.isdigit() and int(prec) > 2047:
            prec = "2047"
        try:
            v = next(it)
        except StopIteration:
            out.append("(null)")
            continue
        if v is None:
            out.append("(null)")
            continue
        fmt_prefix = "%" + (flags or "") + (width or "") + ("." + prec if prec else "")
        try:
            if conv == "s":
                out.append((fmt_prefix + "s") % (v if isinstance(v, str) else T.value_text(v)))
            elif conv in "diu":
                out.append((fmt_prefix + "d") % int(v))
            else:
                out.append((fmt_prefix + conv) % int(v))
        except (TypeError, ValueError):
            out.append(str(v))
    out.append(fmt[pos:])
    return "".join(out)


def _delay_seconds(text, for_time=False):
    m = re.fullmatch(r"\s*(\d{1,2}):(\d{1,2})(?::(\d{1,2})(?:\.(\d{1,3}))?)?\s*", text or "")
    if not m:
        raise sql_error(148, text)
    h, mi, s = int(m.group(1)), int(m.group(2)), int(m.group(3) or 0)
    ms = int((m.group(4) or "0").ljust(3, "0"))
    if h > 23 or mi > 59 or s > 59:
        raise sql_error(148, text)
    return h * 3600 + mi * 60 + s + ms / 1000.0


class RowStream:
    """Counts rows as the consumer pulls them and turns a failure mid-stream into a stored
    error, so the statement can report it after the rows already sent."""

    def __init__(self, factory, cancel):
        self.factory = factory
        self.cancel = cancel
        self.count = 0
        self.error = None
        self.started = False
        self.complete = False

    def __iter__(self):
        self.started = True
        cancel = self.cancel
        n = 0
        try:
            for r in self.factory():
                n += 1
                if not n & 4095:
                    self.count = n
                    if cancel():
                        return
                yield r
            self.complete = True
        except SqlError as e:
            self.error = e
        except Exception as e:  # a fault of ours: report it rather than drop the connection
            self.error = internal_error(e)
        finally:
            self.count = n


def internal_error(e):
    return SqlError(50000, 16, f"Internal engine error: {type(e).__name__}: {e}", 1)


class Session:
    def __init__(self, engine, database, user, spid):
        self.engine = engine
        self.store = engine.store
        self.database = engine.store.db_canonical(database)
        self.user = user
        self.spid = spid
        self.trancount = 0
        self.transaction_descriptor = NO_TRAN
        self.nocount = False
        self.xact_abort = False
        self.implicit_transactions = False
        self.dateformat = "mdy"
        self.lock_timeout_ms = -1
        self.textsize = -1
        self.rowcount = 0
        self.last_error = 0
        self.last_identity = None
        self.scope_identity = None
        self.identity_insert = None  # physical name of the table with IDENTITY_INSERT ON
        self.table_vars = {}  # the running batch's table variables (@name -> temp table name)
        self.savepoints = {}
        self.try_depth = 0
        self.current_error = None  # the error a CATCH block handles
        self.fmtonly = False  # SET FMTONLY ON: result metadata only, nothing runs
        # parse-time option: takes effect from the next batch on
        self.quoted_identifier = True
        self.proc_stack = []  # names of the procedures running (innermost last)
        self.line_offset = 0  # procedure bodies count lines from their CREATE batch
        self.output_params = []  # (name, SqlType, value) of the last execute_procedure call
        self.prepared = {}  # sp_prepare handle -> (statement text, parameter declarations)
        self._prepared_seq = 0
        self.host_name = None  # what HOST_NAME() and APP_NAME() report: the wire layer sets them from
        self.app_name = None   # the login when it knows them
        self.cancel_check = lambda: False
        self.closed = False
        self.collation = engine.default_collation

    # -- public API --------------------------------------------------------------------------
    def execute_batch(self, sql, should_cancel=None, params=None):
        self.cancel_check = should_cancel or (lambda: False)
        # SCOPE_IDENTITY() sees only inserts of its own scope: each batch starts a new one
        self.scope_identity = None
        self.try_depth = 0
        self.current_error = None
        ctx = BatchContext()
        if params:
            for name, (t, v) in params.items():
                key = name if name.startswith("@") else "@" + name
                ctx.vars[key.lower()] = Variable(key, t, v)
        try:
            stmts, toks = parse_batch(sql, ctx.vars.keys(), self.quoted_identifier)
        except SqlError as e:
            self.last_error = e.number
            yield self._message(e, e.line or 1)
            yield Done(error=True)
            return
        except RecursionError:
            yield Message(191, 1, 15, "Some part of your SQL statement is nested too deeply. Rewrite the "
                          "query or break it up into smaller queries.", 1)
            yield Done(error=True)
            return
        except Exception as e:  # a parser fault of ours must not take the connection down
            yield self._message(internal_error(e), 1)
            yield Done(error=True)
            return
        self._toks = toks
        self._sql = sql
        try:
            yield from self.run_block(stmts, ctx)
        except (_Abort, _Return):
            pass
        except (_Break, _Continue):
            pass
        finally:
            self._drop_table_vars(ctx)

    def _drop_table_vars(self, ctx):
        for tname in ctx.table_vars.values():
            meta = self.store.lookup(TEMPDB, tname, self.spid)
            if meta is None:
                continue
            try:
                self.lock_store()
            except SqlError:
                continue  # left for close() to drop
            try:
                self.store.conn.execute("SAVEPOINT tvar")
                self.store.drop_table(meta)
                self.store.conn.execute("RELEASE tvar")
            finally:
                self.store.release()
        ctx.table_vars.clear()

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.engine.forget(self)
        store = self.store
        with store.lock:
            if self.trancount and store.tran_owner is self:
                try:
                    store.end_owner(False)
                except sqlite3.Error:
                    store.tran_owner = None
                    store.cond.notify_all()
            self.trancount = 0
            self.transaction_descriptor = NO_TRAN
            for key, t in list(store.tables.items()):
                if t.owner == self.spid and t.owner:
                    try:
                        store.acquire(self, 5.0)
                    except SqlError:
                        continue
                    try:
                        store.conn.execute("SAVEPOINT closing")
                        store.drop_table(t)
                        store.conn.execute("RELEASE closing")
                    finally:
                        store.release()

    def reset(self, database=None):
        """What a client's connection reset asks for (a pooled connection handed out again):
        roll back, drop the session's temp tables and prepared statements, and put the SET
        options back. Returns the events to send (a rollback's ENVCHANGE, a database change)."""
        events = []
        if self.trancount:
            events.extend(self._rollback(A.RollbackTran(None, line=1)))
        store = self.store
        for t in list(store.tables.values()):
            if t.owner == self.spid and t.owner:
                try:
                    self.lock_store()
                except SqlError:
                    continue
                try:
                    store.conn.execute("SAVEPOINT resetting")
                    store.drop_table(t)
                    store.conn.execute("RELEASE resetting")
                finally:
                    store.release()
        self.prepared.clear()
        self.nocount = self.xact_abort = self.implicit_transactions = self.fmtonly = False
        self.quoted_identifier = True
        self.dateformat = "mdy"
        self.lock_timeout_ms = -1
        self.textsize = -1
        self.identity_insert = None
        self.last_identity = self.scope_identity = None
        self.rowcount = self.last_error = 0
        if database is not None and self.store.db_exists(database) and \
                self.store.db_canonical(database) != self.database:
            old = self.database
            self.database = self.store.db_canonical(database)
            events.append(EnvChange("database", self.database, old))
        return events

    # transaction-manager requests of the wire layer use these (each returns events)
    def begin_transaction(self):
        return list(self._begin())

    def commit_transaction(self):
        return list(self._commit(A.CommitTran(None, line=1)))

    def rollback_transaction(self):
        return list(self._rollback(A.RollbackTran(None, line=1)))

    # -- helpers -----------------------------------------------------------------------------
    def _message(self, e, line):
        line = line if e.line is None else e.line
        return Message(e.number, e.state, e.severity, e.text, line + self.line_offset, self.proc_name(),
                       e.severity > 10)

    def proc_name(self):
        return self.proc_stack[-1] if self.proc_stack else ""

    def lock_timeout(self):
        cap = self.engine.lock_wait_cap
        if self.lock_timeout_ms is None or self.lock_timeout_ms < 0:
            return cap
        return min(self.lock_timeout_ms / 1000.0, cap)

    def lock_store(self):
        self.store.acquire(self, self.lock_timeout(), self.cancel_check)

    def done(self, count, error=False):
        return Done(None if self.nocount or count is None else count, error, bool(self.proc_stack))

    def resolve_table(self, parts, must_exist=True):
        db, name, owner = self.split_name(parts)
        t = self.store.lookup(db, name, owner) if db is not None else None
        if t is None and must_exist:
            raise sql_error(208, ".".join(p for p in parts))
        return t

    def split_name(self, parts):
        parts = list(parts)
        name = parts[-1]
        if len(parts) == 1 and name.startswith("@"):
            tname = self.table_vars.get(name.lower())
            if tname is None:
                raise sql_error(1087, name)
            return TEMPDB, tname, self.spid
        db = self.database
        if len(parts) >= 3 and parts[-3]:
            db = parts[-3]
        if name.startswith("#"):
            return TEMPDB, name, (0 if name.startswith("##") else self.spid)
        if not self.store.db_exists(db):
            return None, name, 0
        return self.store.db_canonical(db), name, 0

    def object_id(self, name):
        if name is None:
            return None
        p = Parser(name)
        try:
            parts = p.name_parts()
        except SqlError:
            return None
        if p.tok.kind != "eof":
            return None
        t = self.resolve_table(parts, must_exist=False)
        if t is None:
            return None
        return zlib.crc32(t.physical.encode()) & 0x7FFFFFFF

    def ident_current(self, name):
        t = self.resolve_table((name,), must_exist=False) if name else None
        if t is None:
            return None
        v = self.store.identity.get(t.physical)
        return None if v is None else D(v)

    # -- statements --------------------------------------------------------------------------
    def run_block(self, stmts, ctx):
        for st in stmts:
            if self.cancel_check():
                raise _Abort()
            yield from self.run_statement(st, ctx)

    def run_statement(self, st, ctx):
        h = getattr(self, "s_" + type(st).__name__)
        self.table_vars = ctx.table_vars
        if self.fmtonly and isinstance(st, (A.Insert, A.Update, A.Delete, A.Truncate, A.CreateTable,
                                            A.DropTable, A.Waitfor, A.Print, A.Raiserror)):
            yield Done(None)
            return
        try:
            yield from h(st, ctx)
        except SqlError as e:
            self.last_error = e.number
            compile_error = e.number in COMPILE_ERRORS
            if e.line is None or not compile_error:
                e.line = st.line
            if self.try_depth and e.severity > 10 and not compile_error:
                raise _Caught(e)
            yield self._message(e, st.line)
            yield Done(error=True, in_proc=bool(self.proc_stack))
            if self.xact_abort and e.severity > 10 and not compile_error and self.trancount:
                yield from self._rollback(st)
            if e.batch_abort or (self.xact_abort and e.severity > 10):
                raise _Abort()
        except (_Abort, _Break, _Continue, _Return, _Caught):
            raise
        except GeneratorExit:
            raise
        except Exception as e:
            err = internal_error(e)
            self.last_error = err.number
            yield self._message(err, st.line)
            yield Done(error=True, in_proc=bool(self.proc_stack))

    def compiler(self, ctx, scope=None):
        return Compiler(self, ctx, scope)

    def eval_scalar(self, ctx, node):
        c = self.compiler(ctx)
        ce = c.compile(node)
        return ce.fn(()), ce.type

    def eval_condition(self, ctx, node):
        c = self.compiler(ctx)
        return c.condition(node).fn(()) is True

    def norm_key(self, st):
        s, e = st.tokens
        return tuple(t.norm() for t in self._toks[s:e])

    def maybe_implicit_tran(self):
        if self.implicit_transactions and self.trancount == 0:
            yield from self._begin()

    # SELECT -------------------------------------------------------------------------------
    def s_Select(self, st, ctx):
        if st.from_:
            yield from self.maybe_implicit_tran()
        plan = plan_select(self, ctx, st)
        if st.into:
            yield from self._select_into(st, plan)
            return
        if plan.assigns:
            n = 0
            for row in plan.rows():
                n += 1
                for name, i, t in plan.assigns:
                    var = ctx.get_var(name)
                    var.value = self._to_var(row[i], t, var.type)
            self.rowcount = n
            self.last_error = 0
            yield self.done(n)
            return
        key = None
        if plan.cacheable:
            versions = tuple(sorted({(t.physical, self.store.version(t)) for t in plan.tables}))
            key = (self.database, self.norm_key(st), versions, self.dateformat)
        if self.fmtonly:
            yield ResultSet(plan.columns, [], None, plan.order_by)
            yield Done(None)
            return
        stream = RowStream(plan.rows, self.cancel_check)
        yield ResultSet(plan.columns, stream, key, plan.order_by)
        if not stream.started and key is not None:
            n = self.store.known_rowcount(key)
            if n is None:
                for _ in stream:
                    pass
            else:
                stream.count = n
                stream.complete = True
        if stream.error is not None:
            self.rowcount = stream.count
            raise stream.error
        if stream.complete and key is not None:
            self.store.remember_rowcount(key, stream.count)
        self.rowcount = stream.count
        self.last_error = 0
        yield self.done(stream.count)

    def _select_into(self, st, plan):
        for c in plan.columns:
            if not c.name:
                raise sql_error(50000, "An object or column name is missing or empty. For SELECT INTO "
                                "statements, verify each column has a name.", severity=16)
        db, name, owner = self.split_name(st.into)
        if db is None:
            raise sql_error(208, ".".join(st.into))
        self.lock_store()
        try:
            if self.store.lookup(db, name, owner) is not None:
                raise sql_error(2714, name)
            self.store.conn.execute("SAVEPOINT stmt")
            try:
                metas = [ColMeta(c.name, c.type, c.nullable, None, None) for c in plan.columns]
                t = self.store.create_table((db, name, metas, [], None, []), owner)
                n = self._insert_rows(t, list(range(len(metas))), [c.type for c in plan.columns],
                                      plan.rows(), "INSERT")
                self.store.conn.execute("RELEASE stmt")
            except BaseException:
                self._rollback_stmt()
                raise
        finally:
            self.store.release()
        self.rowcount = n
        self.last_error = 0
        yield self.done(n)

    def _rollback_stmt(self):
        try:
            self.store.conn.execute("ROLLBACK TO stmt")
            self.store.conn.execute("RELEASE stmt")
        finally:
            self.store.reload_catalog()

    def _to_var(self, v, src, dst):
        if v is None:
            return None
        conv = T.converter(src, dst, None, self.dateformat)
        return conv(v) if conv else v

    # INSERT -------------------------------------------------------------------------------
    def _assign_check(self, meta, ci, verb):
        """The column's NOT NULL and length rules for a value already in the column's family.
        Too long is error 2628 (CAST, by contrast, truncates silently); trailing blanks past
        the length are dropped without error."""
        col = meta.columns[ci]
        t = col.type
        n = t.length
        tname = f"{meta.db}.dbo.{meta.name}"
        limited = n is not None and n != T.MAX
        nat = T.is_nstr(t)
        codec = T.codec_of(t.collation)
        single_byte = codec in T._SINGLE_BYTE

        def check(v):
            if v is None:
                if not col.nullable:
                    raise sql_error(515, col.name, tname, verb)
                return None
            if limited:
                if T.is_str(t):
                    if nat:
                        size = T.utf16_len(v)
                    elif single_byte:
                        size = len(v)  # one byte per character in these code pages
                    else:
                        size = len(v.encode(codec, "replace"))
                    if size > n:
                        keep = T.utf16_prefix(v, n) if nat else \
                            v.encode(codec, "replace")[:n].decode(codec, "ignore")
                        if v[len(keep):].strip(" "):
                            raise sql_error(2628, tname, col.name, keep)
                        v = keep
                elif T.is_bin(t) and len(v) > n:
                    raise sql_error(2628, tname, col.name, "0x" + v[:n].hex().upper())
            return v
        return check

    def _column_converter(self, meta, ci, src_type, verb):
        t = meta.columns[ci].type
        conv = T.converter(src_type, T.wide_type(t), None, self.dateformat)
        check = self._assign_check(meta, ci, verb)
        name, length = t.name, t.length
        codec = T.codec_of(t.collation)
        col = meta.columns[ci]
        if name not in ("binary", "char", "nchar") and \
                (length is None or length == T.MAX or not (T.is_str(t) or T.is_bin(t))):
            # no length rule and no padding: only the conversion and NOT NULL remain
            if col.nullable:
                return conv  # None: the value goes in as it is
            if conv is None:
                return check
            return lambda v: check(conv(v))

        def f(v):
            if v is not None and conv is not None:
                v = conv(v)
            v = check(v)
            if v is not None:
                if name == "binary" and len(v) < length:
                    v = v + bytes(length - len(v))
                elif name == "char":
                    v = v + " " * max(length - len(v.encode(codec, "replace")), 0)
                elif name == "nchar" and T.utf16_len(v) < length:
                    v = v + " " * (length - T.utf16_len(v))
            return v
        return f

    def _default_fn(self, meta, ci):
        col = meta.columns[ci]
        if col.default_text is None:
            return None
        if col.default_node is None:
            p = Parser(col.default_text)
            col.default_node = p.expr()
        ce = Compiler(self, BatchContext()).compile(col.default_node)
        conv = self._column_converter(meta, ci, ce.type, "INSERT")
        f = ce.fn
        if conv is None:
            return lambda: f(())
        return lambda: conv(f(()))

    def _foreign_key(self, name, cols, pk, fname, ccols, pparts, pcols, on_delete, owner):
        if on_delete not in ("NO ACTION", "CASCADE"):
            raise sql_error(50000, f"ON DELETE {on_delete} is not supported by this server.", severity=16)
        pname = pparts[-1]
        fname = fname or f"FK__{name.lstrip('#')[:8]}__{pname.lstrip('#')[:8]}__" \
                         f"{zlib.crc32((name + pname + ','.join(ccols)).encode()):08X}"
        if len(pparts) == 1 and pname.lower() == name.lower():
            parent_cols = [c.name for c in cols]
            parent_pk = [cols[i].name for i in pk]
        else:
            parent = self.resolve_table(pparts, must_exist=False)
            if parent is None or parent.owner != owner:
                raise sql_error(1767, fname, pname)
            pname = parent.name
            parent_cols = [c.name for c in parent.columns]
            parent_pk = [parent.columns[i].name for i in parent.pk]
        pcols = list(pcols or parent_pk)
        lower = [c.lower() for c in parent_cols]
        if not pcols or len(pcols) != len(ccols) or any(c.lower() not in lower for c in pcols):
            raise sql_error(1776, pname, fname)
        pcols = [parent_cols[lower.index(c.lower())] for c in pcols]
        idx = []
        for c in ccols:
            k = next((i for i, col in enumerate(cols) if col.name.lower() == c.lower()), None)
            if k is None:
                raise sql_error(1769, fname, c, name)
            idx.append(k)
        return (fname, idx, pname, pcols, on_delete)

    def _fk_checks(self, meta, verb, only=None):
        """Checks that a row's foreign key values exist in the referenced tables (NULL passes)."""
        out = []
        for name, idx, pname, pcols, _ in meta.fks:
            if only is not None and not set(idx) & only:
                continue

            def check(vals, name=name, idx=idx, pname=pname, pcols=pcols):
                key = [vals[i] for i in idx]
                if any(v is None for v in key):
                    return
                parent = self.store.lookup(meta.db, pname, meta.owner)
                found = parent is not None and self._exists(parent, [parent.by_name[c.lower()] for c in pcols],
                                                            key, [meta.columns[i].type for i in idx])
                if not found:
                    raise SqlError(547, 16, f'The {verb} statement conflicted with the FOREIGN KEY constraint '
                                   f'"{name}". The conflict occurred in database "{meta.db}", table '
                                   f'"dbo.{pname}", column \'{pcols[0]}\'.', 0)
            out.append(check)
        return out

    def _key_params(self, meta, cols, key, types):
        params = []
        for ci, v, t in zip(cols, key, types):
            ct = meta.columns[ci].type
            conv = T.converter(t, ct, None, self.dateformat)
            v = conv(v) if conv else v
            enc = T.encoder(ct)
            params.append(enc(v) if enc and v is not None else v)
        return params

    def _exists(self, meta, cols, key, types):
        where = " AND ".join(f"c{ci} = ?" for ci in cols)
        sql = f"SELECT 1 FROM {meta.qualified} WHERE {where} LIMIT 1"
        return self.store.conn.execute(sql, self._key_params(meta, cols, key, types)).fetchone() is not None

    def _referencing_rows(self, child, cols, key, types):
        where = " AND ".join(f"c{ci} = ?" for ci in cols)
        conv = child.reader()
        sql = f"SELECT rowid, {', '.join(f'c{i}' for i in range(len(child.columns)))} FROM {child.qualified} " \
              f"WHERE {where}"
        return [(r[0], conv(r)) for r in self.store.conn.execute(sql, self._key_params(child, cols, key, types))]

    def _delete_rows(self, meta, rows, verb="DELETE"):
        """Delete (rowid, row) pairs, first settling the foreign keys that reference them:
        NO ACTION refuses with 547, CASCADE deletes the referencing rows too."""
        gone = {rowid for rowid, _ in rows}
        for child, (fname, cidx, _, pcols, on_delete) in self.store.referencing(meta):
            pidx = [meta.by_name[c.lower()] for c in pcols]
            types = [meta.columns[i].type for i in pidx]
            doomed = []
            seen = set()
            for _, row in rows:
                key = [row[i] for i in pidx]
                if any(v is None for v in key):
                    continue
                for rid, crow in self._referencing_rows(child, cidx, key, types):
                    if child.physical == meta.physical and rid in gone:
                        continue  # a row referencing a row that goes too
                    if on_delete != "CASCADE":
                        raise SqlError(547, 16, f'The {verb} statement conflicted with the REFERENCE constraint '
                                       f'"{fname}". The conflict occurred in database "{child.db}", table '
                                       f'"dbo.{child.name}", column \'{child.columns[cidx[0]].name}\'.', 0)
                    if rid not in seen:
                        seen.add(rid)
                        doomed.append((rid, crow))
            if doomed:
                self._delete_rows(child, doomed, verb)
        self.store.conn.executemany(f"DELETE FROM {meta.qualified} WHERE rowid = ?", [(r,) for r in gone])
        if gone:
            self.store.touch(meta)

    def _check_fns(self, meta, verb):
        """CHECK constraints of a table as (predicate over a row of its columns, message)."""
        if not meta.checks:
            return []
        scope = Scope([Source(None, {meta.name}, [ScopeColumn(c.name, c.type, c.nullable)
                                                  for c in meta.columns], 0)])
        out = []
        for name, text, col in meta.checks:
            fn = Compiler(self, BatchContext(), scope).condition(Parser(text).expr()).fn
            where = f", column '{col}'." if col else "."
            out.append((fn, f'The {verb} statement conflicted with the CHECK constraint "{name}". The '
                            f'conflict occurred in database "{meta.db}", table "dbo.{meta.name}"{where}'))
        return out

    def _insert_rows(self, meta, target_idx, src_types, rows, verb, output=None):
        """Insert source rows (tuples aligned with target_idx) into meta; returns the count."""
        store = self.store
        ncol = len(meta.columns)
        ident = meta.identity_index
        explicit_identity = ident is not None and ident in target_idx
        if explicit_identity and self.identity_insert != meta.physical:
            raise sql_error(544, meta.name)
        if ident is not None and not explicit_identity and self.identity_insert == meta.physical:
            raise sql_error(545, meta.name)
        convs = [self._column_converter(meta, ci, st_, verb) for ci, st_ in zip(target_idx, src_types)]
        build = self._row_builder(ncol, target_idx, convs)
        missing = [ci for ci in range(ncol) if ci not in target_idx and ci != ident]
        defaults = []
        for ci in missing:
            dfn = self._default_fn(meta, ci)
            if dfn is None:
                col = meta.columns[ci]
                if not col.nullable:
                    raise sql_error(515, col.name, f"{meta.db}.dbo.{meta.name}", verb)
                if col.type.name == "binary" and False:
                    pass
            defaults.append((ci, dfn))
        encode = self._row_encoder(meta.writer())
        checks = self._check_fns(meta, verb)
        fk_checks = self._fk_checks(meta, verb)
        self_ref = any(fk[2].lower() == meta.name.lower() for fk in meta.fks)
        ph = ", ".join("?" for _ in range(ncol))
        sql = f"INSERT INTO {meta.qualified} ({', '.join(f'c{i}' for i in range(ncol))}) VALUES ({ph})"
        seed, incr = meta.columns[ident].identity if ident is not None else (None, None)
        ilo, ihi = (T.INT_RANGES.get(meta.columns[ident].type.name, (-(10 ** 38), 10 ** 38))
                    if ident is not None else (0, 0))
        count = 0
        batch = []
        out_rows = [] if output is not None else None

        def flush():
            store.conn.execute("SAVEPOINT chunk")
            try:
                store.conn.executemany(sql, batch)
            except sqlite3.IntegrityError:
                store.conn.execute("ROLLBACK TO chunk")
                store.conn.execute("RELEASE chunk")
                self._report_duplicate(meta, sql, batch)
                raise
            store.conn.execute("RELEASE chunk")
            batch.clear()

        for src in rows:
            vals = build(src)
            for ci, dfn in defaults:
                vals[ci] = dfn() if dfn is not None else None
            if ident is not None:
                cur = store.identity.get(meta.physical)
                if explicit_identity:
                    v = vals[ident]
                    if v is None:
                        raise sql_error(515, meta.columns[ident].name, f"{meta.db}.dbo.{meta.name}", verb)
                    iv = int(v)
                    if cur is None or (iv > cur if incr > 0 else iv < cur):
                        store.identity[meta.physical] = iv
                else:
                    iv = seed if cur is None else cur + incr
                    if not ilo <= iv <= ihi:
                        raise sql_error(8115, "IDENTITY", meta.columns[ident].type.name)
                    store.identity[meta.physical] = iv
                    vals[ident] = iv if meta.columns[ident].type.name in T.INT_TYPES else D(iv)
                self.last_identity = iv
                self.scope_identity = iv
            for fn, msg in checks:
                if fn(vals) is False:  # UNKNOWN passes a CHECK
                    raise SqlError(547, 16, msg, 0)
            if fk_checks:
                if self_ref and batch:
                    flush()  # a row may reference one inserted just before it
                for check in fk_checks:
                    check(vals)
            if out_rows is not None:
                out_rows.append(tuple(vals))
            batch.append(encode(vals))
            count += 1
            if len(batch) >= 10000:
                flush()
                if self.cancel_check():
                    raise sql_error(50000, "Query was cancelled by user.", severity=16)
        if batch:
            flush()
        if count:
            store.touch(meta)
        if output is not None:
            output.extend(out_rows)
        return count

    @staticmethod
    def _row_builder(ncol, target_idx, convs):
        """source tuple -> list of column values, generated once per statement (hot loop)."""
        env = {}
        parts = ["None"] * ncol
        for j, (ci, conv) in enumerate(zip(target_idx, convs)):
            if conv is None:
                parts[ci] = f"s[{j}]"
            else:
                env[f"c{ci}"] = conv
                parts[ci] = f"c{ci}(s[{j}])"
        # generated from column positions only; no statement text reaches this source
        exec("def build(s):\n    return [" + ", ".join(parts) + "]\n", env)
        return env["build"]

    @staticmethod
    def _row_encoder(encs):
        env = {}
        parts = []
        for i, e in enumerate(encs):
            if e is None:
                parts.append(f"v[{i}]")
            else:
                env[f"e{i}"] = e
                parts.append(f"(None if (x{i} := v[{i}]) is None else e{i}(x{i}))")
        tail = "," if len(parts) == 1 else ""
        exec("def encode(v):\n    return (" + ", ".join(parts) + tail + ")\n", env)
        return env["encode"]

    def _report_duplicate(self, meta, sql, batch):
        """Find the row that broke a PRIMARY KEY/UNIQUE constraint and raise 2627 naming it."""
        store = self.store
        store.conn.execute("SAVEPOINT dupfind")
        try:
            for row in batch:
                try:
                    store.conn.execute(sql, row)
                except sqlite3.IntegrityError:
                    keycols = meta.pk or (meta.uniques[0][1] if meta.uniques else [])
                    dec = [T.decoder(meta.columns[i].type) for i in keycols]
                    vals = []
                    for i, d in zip(keycols, dec):
                        v = row[i]
                        vals.append("NULL" if v is None else T.value_text(d(v) if d else v))
                    cname = meta.pk_name if meta.pk else (meta.uniques[0][0] if meta.uniques else None)
                    if not cname:
                        cname = f"PK__{meta.name[:8]}__{zlib.crc32(meta.physical.encode()):08X}"
                    kind = "PRIMARY KEY" if meta.pk else "UNIQUE KEY"
                    raise SqlError(2627, 14, f"Violation of {kind} constraint '{cname}'. Cannot insert "
                                   f"duplicate key in object 'dbo.{meta.name}'. The duplicate key value is "
                                   f"({', '.join(vals)}).", 1)
        finally:
            store.conn.execute("ROLLBACK TO dupfind")
            store.conn.execute("RELEASE dupfind")
        raise SqlError(2627, 14, f"Violation of PRIMARY KEY constraint in object 'dbo.{meta.name}'.", 1)


    def s_Insert(self, st, ctx):
        yield from self.maybe_implicit_tran()
        meta = self.resolve_table(st.target)
        ncol = len(meta.columns)
        ident = meta.identity_index
        if st.columns is not None:
            idx = []
            for c in st.columns:
                i = meta.by_name.get(c.lower())
                if i is None:
                    raise sql_error(207, c)
                if i in idx:
                    raise sql_error(264, c)
                idx.append(i)
        else:
            if ident is not None and self.identity_insert == meta.physical:
                raise sql_error(8101, meta.name)
            idx = [i for i in range(ncol) if i != ident]
        comp = Compiler(self, ctx)
        if st.values is not None:
            compiled = []
            for row in st.values:
                if len(row) != len(idx):
                    if st.columns is None:
                        raise sql_error(213)
                    raise sql_error(109 if len(row) < len(idx) else 110)
                compiled.append([None if isinstance(e, A.Literal) and e.kind == "default" else comp.compile(e)
                                 for e in row])
            # DEFAULT inside VALUES: evaluate the column default (or NULL) for that cell
            src_types = []
            for j in range(len(idx)):
                ts = [r[j].type for r in compiled if r[j] is not None]
                src_types.append(ts[0] if ts and all(t == ts[0] for t in ts) else None)
            rows = self._values_rows(meta, idx, compiled, src_types)
            src_types = [t if t is not None else T.wide_type(meta.columns[ci].type)
                         for t, ci in zip(src_types, idx)]
        elif st.exec_ is not None:
            # the procedure's result sets become the rows; its other events go to the client
            captured = []
            exec_st = st.exec_
            exec_st.line = st.line
            for ev in self.s_Exec(exec_st, ctx):
                if isinstance(ev, ResultSet):
                    if len(ev.columns) != len(idx):
                        raise sql_error(213)
                    captured.append((ev.columns, list(ev.rows)))
                elif isinstance(ev, (Message, EnvChange)):
                    yield ev
            src_types = [T.wide_type(meta.columns[ci].type) for ci in idx]
            rows = []
            for cols_, data in captured:
                convs = [T.converter(c.type, t, None, self.dateformat) for c, t in zip(cols_, src_types)]
                rows.extend(tuple(v if f is None or v is None else f(v) for v, f in zip(r, convs)) for r in data)
        elif st.select is not None:
            plan = plan_select(self, ctx, st.select)
            if len(plan.columns) != len(idx):
                if st.columns is None:
                    raise sql_error(213)
                raise sql_error(120 if len(plan.columns) < len(idx) else 121)
            src_types = [c.type for c in plan.columns]
            reads_target = any(t.physical == meta.physical for t in plan.tables)
            if reads_target:
                # read the whole source first: rows inserted now must not feed this statement
                rows = iter(list(plan.rows()))
            else:
                rows = plan.rows()
        else:
            idx = []
            src_types = []
            rows = [()]
        out = [] if st.output else None
        self.lock_store()
        try:
            self.store.conn.execute("SAVEPOINT stmt")
            try:
                n = self._insert_rows(meta, idx, src_types, rows, "INSERT", output=out)
                self.store.conn.execute("RELEASE stmt")
            except BaseException:
                self._rollback_stmt()
                raise
        finally:
            self.store.release()
        if st.output:
            yield from self._output(st.output, meta, ctx, out, None)
        self.rowcount = n
        self.last_error = 0
        yield self.done(n)

    def _values_rows(self, meta, idx, compiled, src_types):
        for r in compiled:
            out = []
            for j, ce in enumerate(r):
                if ce is None:
                    dfn = self._default_fn(meta, idx[j])
                    out.append(dfn() if dfn else None)
                    continue
                v = ce.fn(())
                if src_types[j] is None and v is not None:
                    # mixed types in one VALUES column: bring each to the column's family here
                    conv = T.converter(ce.type, T.wide_type(meta.columns[idx[j]].type), None, self.dateformat)
                    v = conv(v) if conv else v
                out.append(v)
            yield out

    def _output(self, items, meta, ctx, new_rows, old_rows):
        cols = [ScopeColumn(c.name, c.type, c.nullable, bool(c.identity), meta.name) for c in meta.columns]
        n = len(cols)
        sources = []
        if old_rows is not None:
            sources.append(Source("deleted", {"deleted"}, cols, 0))
        if new_rows is not None:
            sources.append(Source("inserted", {"inserted"}, cols, n if old_rows is not None else 0))
        scope = Scope(sources)
        comp = Compiler(self, ctx, scope)
        exprs = []
        columns = []
        for it in items:
            if isinstance(it.expr, A.Star):
                q = (it.expr.qualifier or ("inserted" if new_rows is not None else "deleted",))[-1].lower()
                src = [s for s in sources if s.alias == q]
                if not src:
                    raise sql_error(207, q)
                for i, c in enumerate(cols):
                    exprs.append(CExpr(lambda r, k=src[0].offset + i: r[k], c.type, c.nullable))
                    columns.append(Column(c.name, c.type, c.nullable, c.identity, meta.name))
                continue
            ce = comp.compile(it.expr)
            exprs.append(ce)
            name = it.alias
            if name is None and ce.colinfo is not None:
                name = ce.colinfo[0].columns[ce.colinfo[1]].name
            columns.append(Column(name or "", ce.type, ce.nullable, False, None))
        if old_rows is not None and new_rows is not None:
            rows = [o + nw for o, nw in zip(old_rows, new_rows)]
        else:
            rows = new_rows if new_rows is not None else old_rows
        data = [tuple(e.fn(r) for e in exprs) for r in rows]
        yield ResultSet(columns, data)

    # UPDATE / DELETE ----------------------------------------------------------------------
    def _read_all(self, meta, ctx, where):
        """(rowid, row) of every row that may match WHERE (pre-filtered in SQLite where exact)."""
        filters = pushdown_filters(self, ctx, meta, None, where)
        return list(scan_table(self, meta, filters, with_rowid=True)())

    def _dml_source(self, target, from_, where, ctx):
        """Rows an UPDATE/DELETE looks at: the target table alone, or the FROM clause with the
        target among its sources (found by alias or name; joined in when absent). Each row
        carries the target's rowid in a hidden column."""
        node = self._find_target(target, from_) if from_ else None
        if node is None:
            node = A.TableRef(tuple(target), None)
            items = [node] + list(from_ or [])
        else:
            items = list(from_)
        fb = FromBuilder(self, ctx, Compiler(self, ctx))
        fb.rowid_for = node
        scope, producer = fb.build(items, where)
        if fb.rowid_source is None:
            raise sql_error(50000, f"The target '{'.'.join(target)}' of the statement is not a table.", severity=16)
        src, meta = fb.rowid_source
        return meta, scope, src, producer

    @staticmethod
    def _find_target(target, items):
        want = target[-1].lower()
        found = []

        def walk(n):
            if isinstance(n, A.Join):
                walk(n.left)
                walk(n.right)
            elif isinstance(n, A.TableRef):
                if (n.alias or n.parts[-1]).lower() == want or (len(target) > 1 and n.parts[-1].lower() == want):
                    found.append(n)
        for it in items:
            walk(it)
        return found[0] if found else None

    def s_Update(self, st, ctx):
        yield from self.maybe_implicit_tran()
        meta, scope, src, producer = self._dml_source(st.target, st.from_, st.where, ctx)
        comp = Compiler(self, ctx, scope)
        where = comp.condition(st.where).fn if st.where is not None else None
        offset = src.offset
        ncol = len(meta.columns)
        ridx = offset + ncol
        qual = src.alias or meta.name
        sets = []
        var_sets = []
        seen = set()
        for target, op, e in st.sets:
            if target[0] == "@":
                ce = comp.compile(e if op == "=" else A.Binary(op[0], A.Var(target[1]), e))
                var_sets.append((ctx.get_var(target[1]), ce))
                continue
            ci = meta.by_name.get(target[-1].lower())
            if ci is None:
                raise sql_error(207, target[-1])
            if ci in seen:
                raise sql_error(264, target[-1])
            seen.add(ci)
            if meta.columns[ci].identity:
                raise sql_error(8102, meta.columns[ci].name)
            if isinstance(e, A.Literal) and e.kind == "default":
                dfn = self._default_fn(meta, ci)
                sets.append((ci, None, (lambda row, d=dfn: d() if d else None)))
                continue
            if op != "=":
                e = A.Binary(op[0], A.ColRef((qual, meta.columns[ci].name)), e)
            ce = comp.compile(e)
            conv = self._column_converter(meta, ci, ce.type, "UPDATE")
            sets.append((ci, conv, ce.fn))
        encs = meta.writer()
        checks = self._check_fns(meta, "UPDATE")
        changed = {ci for ci, _, _ in sets}
        fk_checks = self._fk_checks(meta, "UPDATE", only=changed)
        referenced = [(child, fk) for child, fk in self.store.referencing(meta)
                      if {meta.by_name[c.lower()] for c in fk[3]} & changed]
        tname = f"{meta.db}.dbo.{meta.name}"
        out_old = [] if st.output else None
        out_new = [] if st.output else None
        self.lock_store()
        try:
            self.store.conn.execute("SAVEPOINT stmt")
            try:
                rows = list(producer())  # all of them first: updated rows must not come round again
                updates = []
                done_ids = set()
                n = 0
                for row in rows:
                    if where is not None and where(row) is not True:
                        continue
                    rowid = row[ridx]
                    if rowid in done_ids:
                        continue  # a join may match a target row more than once: the first match wins
                    done_ids.add(rowid)
                    n += 1
                    old = row[offset:ridx]
                    new = list(old)
                    for ci, conv, fn in sets:
                        v = fn(row)
                        new[ci] = conv(v) if conv is not None else v
                        if conv is None and v is None and not meta.columns[ci].nullable:
                            raise sql_error(515, meta.columns[ci].name, tname, "UPDATE")
                    for var, ce in var_sets:
                        var.value = self._to_var(ce.fn(row), ce.type, var.type)
                    for fn, msg in checks:
                        if fn(new) is False:
                            raise SqlError(547, 16, msg, 0)
                    for check in fk_checks:
                        check(new)
                    for child, (fname, cidx, _, pcols, _) in referenced:
                        pidx = [meta.by_name[c.lower()] for c in pcols]
                        key = [old[i] for i in pidx]
                        if any(v is None for v in key) or [new[i] for i in pidx] == key:
                            continue
                        if self._referencing_rows(child, cidx, key, [meta.columns[i].type for i in pidx]):
                            raise SqlError(547, 16, f'The UPDATE statement conflicted with the REFERENCE '
                                           f'constraint "{fname}". The conflict occurred in database '
                                           f'"{child.db}", table "dbo.{child.name}", column '
                                           f"'{child.columns[cidx[0]].name}'.", 0)
                    if out_old is not None:
                        out_old.append(old)
                        out_new.append(tuple(new))
                    enc = [(encs[i](v) if (encs[i] is not None and v is not None) else v)
                           for i, v in enumerate(new)]
                    updates.append(tuple(enc[ci] for ci, _, _ in sets) + (rowid,))
                if sets and updates:
                    assign = ", ".join(f"c{ci} = ?" for ci, _, _ in sets)
                    sql = f"UPDATE {meta.qualified} SET {assign} WHERE rowid = ?"
                    try:
                        self.store.conn.executemany(sql, updates)
                    except sqlite3.IntegrityError:
                        raise SqlError(2627, 14, f"Violation of PRIMARY KEY constraint "
                                       f"'{meta.pk_name or 'PK__' + meta.name[:8]}'. Cannot insert duplicate key "
                                       f"in object 'dbo.{meta.name}'.", 1)
                    self.store.touch(meta)
                self.store.conn.execute("RELEASE stmt")
            except BaseException:
                self._rollback_stmt()
                raise
        finally:
            self.store.release()
        if st.output:
            yield from self._output(st.output, meta, ctx, out_new, out_old)
        self.rowcount = n
        self.last_error = 0
        yield self.done(n)

    def s_Delete(self, st, ctx):
        yield from self.maybe_implicit_tran()
        if st.where is None and not st.output and not st.from_ and \
                not self.store.referencing(self.resolve_table(st.target)):
            meta = self.resolve_table(st.target)
            self.lock_store()
            try:
                n = self.store.conn.execute(f"DELETE FROM {meta.qualified}").rowcount
                if n:
                    self.store.touch(meta)
            finally:
                self.store.release()
            self.rowcount = n
            self.last_error = 0
            yield self.done(n)
            return
        meta, scope, src, producer = self._dml_source(st.target, st.from_, st.where, ctx)
        comp = Compiler(self, ctx, scope)
        where = comp.condition(st.where).fn if st.where is not None else None
        offset = src.offset
        ridx = offset + len(meta.columns)
        out_old = [] if st.output else None
        self.lock_store()
        try:
            self.store.conn.execute("SAVEPOINT stmt")
            try:
                doomed = []
                done_ids = set()
                for row in list(producer()):
                    if where is not None and where(row) is not True:
                        continue
                    rowid = row[ridx]
                    if rowid in done_ids:
                        continue
                    done_ids.add(rowid)
                    doomed.append((rowid, row[offset:ridx]))
                    if out_old is not None:
                        out_old.append(row[offset:ridx])
                self._delete_rows(meta, doomed)
                n = len(doomed)
                self.store.conn.execute("RELEASE stmt")
            except BaseException:
                self._rollback_stmt()
                raise
        finally:
            self.store.release()
        if st.output:
            yield from self._output(st.output, meta, ctx, None, out_old)
        self.rowcount = n
        self.last_error = 0
        yield self.done(n)

    def s_Truncate(self, st, ctx):
        yield from self.maybe_implicit_tran()
        meta = self.resolve_table(st.parts)
        if self.store.referencing(meta):
            raise sql_error(4712, meta.name)
        self.lock_store()
        try:
            self.store.conn.execute(f"DELETE FROM {meta.qualified}")
            self.store.touch(meta)
            if meta.identity_index is not None:
                self.store.identity[meta.physical] = None
        finally:
            self.store.release()
        self.rowcount = 0
        yield self.done(None)

    # DDL ------------------------------------------------------------------------------------
    def s_CreateTable(self, st, ctx):
        yield from self.maybe_implicit_tran()
        self._create_table(st)
        self.rowcount = 0
        yield self.done(None)

    def _create_table(self, st):
        db, name, owner = self.split_name(st.parts)
        if db is None:
            raise sql_error(911, st.parts[-3] if len(st.parts) >= 3 else self.database)
        if len(name) > 128 or not name.strip("#"):
            raise sql_error(102, name)
        cols = []
        seen = set()
        ident_seen = False
        pk = []
        pk_name = None
        for i, cd in enumerate(st.columns):
            if cd.name.lower() in seen:
                raise sql_error(2705, cd.name, name)
            seen.add(cd.name.lower())
            coll = None
            if cd.collation:
                coll = T.known_collation(cd.collation)
                if coll is None:
                    raise sql_error(50000, f"Invalid collation '{cd.collation}'.", severity=16, state=1)
            t = T.make_type(cd.type, coll, self.collation, cast=False, col_index=i + 1)
            if cd.collation and not T.is_str(t):
                raise sql_error(50000, f"Expression type {t.name} is invalid for COLLATE clause.",
                                severity=16)
            nullable = cd.nullable
            if cd.identity:
                if ident_seen:
                    raise sql_error(50000, f"Multiple identity columns specified for table '{name}'. Only one "
                                    "identity column per table is allowed.", severity=16)
                ident_seen = True
                if not (t.name in T.INT_TYPES or (t.name in T.DEC_TYPES and t.scale == 0)):
                    raise sql_error(50000, f"Identity column '{cd.name}' must be of data type int, bigint, "
                                    "smallint, tinyint, or decimal or numeric with a scale of 0, and "
                                    "constrained to be nonnullable.", severity=16)
                if nullable is True:
                    raise sql_error(50000, f"Could not create IDENTITY attribute on nullable column "
                                    f"'{cd.name}', table '{name}'.", severity=16)
                nullable = False
            if cd.primary_key:
                if pk:
                    raise sql_error(8110)
                if nullable is True:
                    raise sql_error(8111, name)
                nullable = False
                pk = [i]
            if nullable is None:
                nullable = True
            if cd.default is not None:
                Compiler(self, BatchContext()).compile(cd.default)  # reject column references now
            cols.append(ColMeta(cd.name, t, nullable, cd.identity, cd.default_text))
        if st.pk:
            if pk:
                raise sql_error(8110)
            for cn in st.pk:
                ci = next((k for k, c in enumerate(cols) if c.name.lower() == cn.lower()), None)
                if ci is None:
                    raise sql_error(50000, f"Column name '{cn}' does not exist in the target table or view.",
                                    severity=16)
                if cols[ci].nullable and st.columns[ci].nullable is True:
                    raise sql_error(8111, name)
                cols[ci].nullable = False
                pk.append(ci)
            pk_name = st.pk_name
        uniques = []
        for i, cd in enumerate(st.columns):
            if cd.unique:
                uniques.append((None, [i]))
        for uname, ucols in st.uniques:
            idxs = []
            for cn in ucols:
                ci = next((k for k, c in enumerate(cols) if c.name.lower() == cn.lower()), None)
                if ci is None:
                    raise sql_error(50000, f"Column name '{cn}' does not exist in the target table or view.",
                                    severity=16)
                idxs.append(ci)
            uniques.append((uname, idxs))
        checks = []
        scope = Scope([Source(None, {name}, [ScopeColumn(c.name, c.type, c.nullable) for c in cols], 0)])
        for cname, text, col in st.checks or ():
            Compiler(self, BatchContext(), scope).condition(Parser(text).expr())  # reject bad ones now
            if not cname:
                tag = f"{name.lstrip('#')[:8]}__{col[:8]}" if col else name.lstrip("#")[:8]
                cname = f"CK__{tag}__{zlib.crc32((name + text + str(len(checks))).encode()):08X}"
            checks.append((cname, text, col))
        fks = []
        for fname, ccols, pparts, pcols, on_delete in st.fks or ():
            fks.append(self._foreign_key(name, cols, pk, fname, ccols, pparts, pcols, on_delete, owner))
        if pk and not pk_name:
            pk_name = f"PK__{name.lstrip('#')[:8]}__{zlib.crc32((name + str(time.time())).encode()):08X}"
        self.lock_store()
        try:
            if self.store.lookup(db, name, owner) is not None:
                raise sql_error(2714, name)
            self.store.conn.execute("SAVEPOINT stmt")
            try:
                self.store.create_table((db, name, cols, pk, pk_name, uniques), owner, checks, fks)
                self.store.conn.execute("RELEASE stmt")
            except BaseException:
                self._rollback_stmt()
                raise
        finally:
            self.store.release()

    def _alter_column_meta(self, cd, index, table):
        coll = None
        if cd.collation:
            coll = T.known_collation(cd.collation)
            if coll is None:
                raise sql_error(50000, f"Invalid collation '{cd.collation}'.", severity=16, state=1)
        t = T.make_type(cd.type, coll, self.collation, cast=False, col_index=index + 1)
        if cd.primary_key or cd.unique or cd.identity:
            raise sql_error(50000, f"ALTER TABLE on '{table}': PRIMARY KEY, UNIQUE and IDENTITY columns can "
                            "only be declared by CREATE TABLE on this server.", severity=16)
        return ColMeta(cd.name, t, cd.nullable is not False, None, cd.default_text)

    def s_AlterTable(self, st, ctx):
        """ALTER TABLE ADD / DROP COLUMN / ALTER COLUMN: the table is rebuilt under a new physical
        name with its rows carried over (converted where a column's type changes)."""
        yield from self.maybe_implicit_tran()
        meta = self.resolve_table(st.parts)
        old_cols = meta.columns
        new_cols = [ColMeta(c.name, c.type, c.nullable, c.identity, c.default_text) for c in old_cols]
        source = list(range(len(old_cols)))  # where each new column's value comes from (None: new)
        convs = {}
        if st.action == "ADD":
            for cd in st.columns:
                if cd.name.lower() in {c.name.lower() for c in new_cols}:
                    raise sql_error(2705, cd.name, meta.name)
                new_cols.append(self._alter_column_meta(cd, len(new_cols), meta.name))
                source.append(None)
        elif st.action == "DROP":
            for n in st.names:
                k = next((i for i, c in enumerate(new_cols) if c.name.lower() == n.lower()), None)
                if k is None:
                    raise SqlError(4924, 16, f"ALTER TABLE DROP COLUMN failed because column '{n}' does not "
                                   f"exist in table '{meta.name}'.", 1)
                if source[k] in meta.pk or any(source[k] in cols for _, cols in meta.uniques):
                    raise SqlError(5074, 16, f"The object constraining column '{n}' is dependent on column "
                                   f"'{n}'.", 1)
                del new_cols[k]
                del source[k]
            if not new_cols:
                raise SqlError(4923, 16, f"ALTER TABLE DROP COLUMN failed because '{st.names[-1]}' is the only "
                               "data column in table '{meta.name}'. A table must have at least one data column.", 1)
        else:
            cd = st.columns[0]
            k = next((i for i, c in enumerate(new_cols) if c.name.lower() == cd.name.lower()), None)
            if k is None:
                raise sql_error(207, cd.name)
            col = self._alter_column_meta(cd, k, meta.name)
            col.default_text = new_cols[k].default_text
            col.identity = new_cols[k].identity
            new_cols[k] = col
            convs[k] = T.converter(old_cols[source[k]].type, T.wide_type(col.type), None, self.dateformat)
        pk = [source.index(i) for i in meta.pk]
        uniques = [(n, [source.index(i) for i in cols]) for n, cols in meta.uniques]
        self.lock_store()
        try:
            self.store.conn.execute("SAVEPOINT stmt")
            try:
                rows = [r for _, r in self._read_all(meta, ctx, None)]
                ident = self.store.identity.get(meta.physical)
                self.store.drop_table(meta)
                dropped = {n.lower() for n in (st.names or ())}
                checks = [c for c in meta.checks if not (c[2] and c[2].lower() in dropped)]
                fks = [(fname, [source.index(i) for i in idx], pname, pcols, od)
                       for fname, idx, pname, pcols, od in meta.fks if all(i in source for i in idx)]
                t = self.store.create_table((meta.db, meta.name, new_cols, pk, meta.pk_name, uniques), meta.owner,
                                            checks, fks)
                if t.identity_index is not None:
                    self.store.identity[t.physical] = ident
                if rows:
                    defaults = {}
                    for k, src in enumerate(source):
                        if src is None:
                            dfn = self._default_fn(t, k) if not new_cols[k].nullable else None
                            if dfn is None and not new_cols[k].nullable:
                                raise SqlError(4901, 16, "ALTER TABLE only allows columns to be added that can "
                                               "contain nulls, or have a DEFAULT definition specified. Column "
                                               f"'{new_cols[k].name}' cannot be added to non-empty table "
                                               f"'{meta.name}' because it does not satisfy these conditions.", 1)
                            defaults[k] = dfn
                    checks = {k: self._column_converter(t, k, T.wide_type(new_cols[k].type), "UPDATE")
                              for k in convs}
                    out = []
                    for r in rows:
                        vals = []
                        for k, src in enumerate(source):
                            if src is None:
                                d = defaults.get(k)
                                vals.append(d() if d else None)
                                continue
                            v = r[src]
                            if k in convs:
                                if convs[k] is not None and v is not None:
                                    v = convs[k](v)
                                if checks[k] is not None:
                                    v = checks[k](v)
                            vals.append(v)
                        out.append(vals)
                    self._insert_raw(t, out)
                self.store.conn.execute("RELEASE stmt")
            except BaseException:
                self._rollback_stmt()
                raise
        finally:
            self.store.release()
        yield self.done(None)

    def _insert_raw(self, meta, rows):
        """Rows already in the columns' Python types straight into the table (no rules applied)."""
        ncol = len(meta.columns)
        encode = self._row_encoder(meta.writer())
        sql = f"INSERT INTO {meta.qualified} ({', '.join(f'c{i}' for i in range(ncol))}) " \
              f"VALUES ({', '.join('?' for _ in range(ncol))})"
        try:
            self.store.conn.executemany(sql, [encode(r) for r in rows])
        except sqlite3.IntegrityError:
            raise SqlError(1505, 16, f"The CREATE UNIQUE INDEX statement terminated because a duplicate key "
                           f"was found for the object name 'dbo.{meta.name}'.", 1)
        self.store.touch(meta)

    def s_CreateIndex(self, st, ctx):
        yield self.done(None)

    def s_DropTable(self, st, ctx):
        yield from self.maybe_implicit_tran()
        self.lock_store()
        try:
            for parts in st.names:
                meta = self.resolve_table(parts, must_exist=False)
                if meta is None:
                    if st.if_exists:
                        continue
                    raise sql_error(3701, ".".join(parts))
                if any(child.physical != meta.physical for child, _ in self.store.referencing(meta)):
                    raise sql_error(3726, meta.name)
                self.store.conn.execute("SAVEPOINT stmt")
                try:
                    self.store.drop_table(meta)
                    self.store.conn.execute("RELEASE stmt")
                except BaseException:
                    self._rollback_stmt()
                    raise
                if self.identity_insert == meta.physical:
                    self.identity_insert = None
        finally:
            self.store.release()
        self.rowcount = 0
        yield self.done(None)

    # SET / DECLARE ---------------------------------------------------------------------------
    _ON_OFF = {"ANSI_NULLS", "QUOTED_IDENTIFIER", "ANSI_WARNINGS", "ANSI_PADDING", "ARITHABORT",
               "ARITHIGNORE", "CONCAT_NULL_YIELDS_NULL", "NUMERIC_ROUNDABORT", "ANSI_NULL_DFLT_ON",
               "ANSI_NULL_DFLT_OFF", "CURSOR_CLOSE_ON_COMMIT", "ANSI_DEFAULTS", "NOCOUNT", "XACT_ABORT",
               "IMPLICIT_TRANSACTIONS", "FMTONLY", "NOEXEC", "PARSEONLY", "SHOWPLAN_ALL",
               "SHOWPLAN_TEXT", "SHOWPLAN_XML", "STATISTICS", "FORCEPLAN", "REMOTE_PROC_TRANSACTIONS",
               "NO_BROWSETABLE", "XML"}
    _VALUED = {"TEXTSIZE", "DATEFORMAT", "LOCK_TIMEOUT", "LANGUAGE", "DATEFIRST", "DEADLOCK_PRIORITY",
               "ROWCOUNT", "TRANSACTION ISOLATION LEVEL", "QUERY_GOVERNOR_COST_LIMIT", "CONTEXT_INFO"}

    def s_SetOption(self, st, ctx):
        value = st.value
        if isinstance(value, A.Node):
            value = self.eval_scalar(ctx, value)[0]
        for name in st.names:
            if name == "STATISTICS":
                continue
            if value in ("ON", "OFF"):
                if name not in self._ON_OFF and not name.startswith("STATISTICS"):
                    if name in ("IO", "TIME", "PROFILE"):
                        continue
                    raise sql_error(102, name)
                on = value == "ON"
                if name == "NOCOUNT":
                    self.nocount = on
                elif name == "XACT_ABORT":
                    self.xact_abort = on
                elif name == "IMPLICIT_TRANSACTIONS":
                    self.implicit_transactions = on
                elif name == "FMTONLY":
                    self.fmtonly = on
                elif name == "QUOTED_IDENTIFIER":
                    self.quoted_identifier = on
                elif name in ("NOEXEC", "PARSEONLY") and on:
                    raise sql_error(50000, f"SET {name} ON is not supported by this server.", severity=16)
            else:
                if name not in self._VALUED:
                    raise sql_error(102, name)
                if name == "DATEFORMAT":
                    v = str(value).lower()
                    if v not in ("mdy", "dmy", "ymd", "ydm", "myd", "dym"):
                        raise sql_error(50000, f"'{value}' is not a valid date format.", severity=16)
                    self.dateformat = v
                elif name == "LOCK_TIMEOUT":
                    self.lock_timeout_ms = int(value)
                elif name == "TEXTSIZE":
                    self.textsize = int(value)
                elif name == "ROWCOUNT" and int(value) != 0:
                    raise sql_error(50000, "SET ROWCOUNT with a non-zero value is not supported by this server.",
                                    severity=16)
        yield self.done(None)

    def s_SetIdentityInsert(self, st, ctx):
        meta = self.resolve_table(st.parts)
        if meta.identity_index is None:
            raise sql_error(50000, f"Table '{meta.name}' does not have the identity property. Cannot perform "
                            "SET operation.", severity=16)
        if st.on:
            if self.identity_insert not in (None, meta.physical):
                other = next((t.name for t in list(self.store.tables.values())
                              if t.physical == self.identity_insert), "?")
                raise sql_error(8107, other, meta.name)
            self.identity_insert = meta.physical
        elif self.identity_insert == meta.physical:
            self.identity_insert = None
        yield self.done(None)

    def s_SetVar(self, st, ctx):
        var = ctx.get_var(st.name)
        e = st.expr if st.op == "=" else A.Binary(st.op[0], A.Var(st.name), st.expr)
        v, t = self.eval_scalar(ctx, e)
        var.value = self._to_var(v, t, var.type)
        self.rowcount = 1
        self.last_error = 0
        yield self.done(None)

    def s_Declare(self, st, ctx):
        for name, tspec, init in st.vars:
            if tspec is None:
                # a table variable: a private temp table that lives until its batch ends
                key = name.lower()
                if key not in ctx.table_vars:
                    tname = f"#@{name[1:]}_{next(_table_var_ids)}"
                    init.parts = (tname,)
                    self._create_table(init)
                    ctx.table_vars[key] = tname
                continue
            t = T.make_type(tspec, None, self.collation, cast=False)
            var = Variable(name, t, None)
            ctx.vars[name.lower()] = var
            if init is not None:
                v, vt = self.eval_scalar(ctx, init)
                var.value = self._to_var(v, vt, t)
        self.rowcount = 0
        self.last_error = 0
        yield self.done(None)

    # messages ---------------------------------------------------------------------------------
    def _as_text(self, v, t):
        if v is None:
            return ""
        if T.is_str(t):
            return v
        return T.value_to_string(v, t)

    def s_Print(self, st, ctx):
        v, t = self.eval_scalar(ctx, st.expr)
        if not (T.is_str(t) or t.name in T.NUMERIC or t.name in T.DATE_TYPES or t.name == "uniqueidentifier"):
            raise sql_error(50000, f"Argument data type {t.name} is invalid for argument 1 of print function.",
                            severity=16)
        text = self._as_text(v, t)
        yield Message(0, 1, 0, text[:8000], st.line + self.line_offset, self.proc_name(), False)
        self.last_error = 0
        yield self.done(None)

    def s_Raiserror(self, st, ctx):
        vals = []
        for a in st.args:
            v, t = self.eval_scalar(ctx, a)
            vals.append((v, t))
        msg, mt = vals[0]
        sev = vals[1][0]
        state = vals[2][0]
        if sev is None or state is None:
            raise sql_error(50000, "Cannot specify a null severity or state for RAISERROR.", severity=16)
        sev = int(sev)
        state = int(state)
        if state < 0:
            state = 1
        state = min(state, 255)
        number = 50000
        if mt.name in T.INT_TYPES:
            number = int(msg)
            text = f"Error {number}, severity {sev}, state {state} was raised, but no message with that " \
                   "error number was found in sys.messages. If error is larger than 50000, make sure the " \
                   "user-defined message is added using sp_addmessage."
            number = 18054 if number != 50000 else 50000
            sev = 16
        else:
            fmt = msg if msg is not None else ""
            text = _fmt_raiserror(fmt, [v for v, _ in vals[3:]])
        if sev < 0:
            sev = 0
        if sev > 25:
            sev = 25
        if sev > 18 and "LOG" not in st.options:
            raise sql_error(50000, "Error severity levels greater than 18 can only be specified by members of "
                            "the sysadmin role, using the WITH LOG option.", severity=16)
        if sev > 10:
            raise SqlError(number, sev, text[:2047], state, st.line)
        yield Message(number, state, sev, text[:2047], st.line + self.line_offset, self.proc_name(), False)
        self.last_error = 0
        yield self.done(None)

    def s_Throw(self, st, ctx):
        if not st.args:
            if self.current_error is None:
                raise sql_error(50000, "THROW without parameters should be used inside a CATCH block.",
                                severity=16)
            e = self.current_error
            raise SqlError(e.number, e.severity, e.text, e.state, st.line, batch_abort=True)
        num, _ = self.eval_scalar(ctx, st.args[0])
        msg, _ = self.eval_scalar(ctx, st.args[1])
        state, _ = self.eval_scalar(ctx, st.args[2])
        if num is None or int(num) < 50000:
            raise sql_error(50000, f"Error number {num} in the THROW statement is outside the valid range. "
                            "Specify an error number in the valid range of 50000 to 2147483647.", severity=16)
        raise SqlError(int(num), 16, str(msg or ""), int(state or 1), st.line, batch_abort=True)
        yield  # pragma: no cover

    # USE / WAITFOR ---------------------------------------------------------------------------
    def s_Use(self, st, ctx):
        if not self.store.db_exists(st.name):
            raise sql_error(911, st.name)
        new = self.store.db_canonical(st.name)
        old = self.database
        self.database = new
        yield EnvChange("database", new, old)
        yield Message(5701, 1, 0, f"Changed database context to '{new}'.", st.line, "", False)
        yield self.done(None)

    def s_Waitfor(self, st, ctx):
        v, t = self.eval_scalar(ctx, st.expr)
        if isinstance(v, (_dt.datetime, _dt.time)):
            tm = v.time() if isinstance(v, _dt.datetime) else v
            secs = tm.hour * 3600 + tm.minute * 60 + tm.second + tm.microsecond / 1e6
        else:
            secs = _delay_seconds(v if isinstance(v, str) else str(v))
        if st.kind == "TIME":
            now = _dt.datetime.now()
            now_s = now.hour * 3600 + now.minute * 60 + now.second + now.microsecond / 1e6
            secs = (secs - now_s) % 86400
        deadline = time.monotonic() + secs
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            if self.cancel_check():
                raise _Abort()
            time.sleep(min(left, 0.02))
        yield self.done(None)

    # transactions ------------------------------------------------------------------------------
    def _begin(self):
        if self.trancount == 0:
            self.lock_store()
            try:
                self.store.begin_owner(self)
            finally:
                self.store.release()
            with _tran_lock:
                tid = next(_tran_ids)
            self.transaction_descriptor = struct.pack("<Q", tid)
            self.savepoints = {}
            self.trancount = 1
            yield EnvChange("begin_tran", self.transaction_descriptor, b"")
        else:
            self.trancount += 1

    def _commit(self, st):
        if self.trancount == 0:
            raise sql_error(3902)
        if self.trancount > 1:
            self.trancount -= 1
            return
        with self.store.lock:
            self.store.end_owner(True)
        old = self.transaction_descriptor
        self.trancount = 0
        self.transaction_descriptor = NO_TRAN
        self.savepoints = {}
        yield EnvChange("commit_tran", b"", old)

    def _rollback(self, st):
        if self.trancount == 0:
            raise sql_error(3903)
        with self.store.lock:
            self.store.end_owner(False)
        old = self.transaction_descriptor
        self.trancount = 0
        self.transaction_descriptor = NO_TRAN
        self.savepoints = {}
        yield EnvChange("rollback_tran", b"", old)

    def s_BeginTran(self, st, ctx):
        yield from self._begin()
        yield self.done(None)

    def s_CommitTran(self, st, ctx):
        yield from self._commit(st)
        yield self.done(None)

    def s_RollbackTran(self, st, ctx):
        name = st.name
        if name and self.trancount and name.lower() in self.savepoints:
            sp = self.savepoints[name.lower()]
            with self.store.lock:
                self.store.conn.execute(f"ROLLBACK TO {sp}")
                self.store.reload_catalog()
            yield self.done(None)
            return
        yield from self._rollback(st)
        yield self.done(None)

    def s_SaveTran(self, st, ctx):
        if self.trancount == 0:
            raise sql_error(50000, "Cannot issue SAVE TRANSACTION when there is no active transaction.",
                            severity=16)
        if st.name:
            sp = f"sp{len(self.savepoints) + 1}"
            with self.store.lock:
                self.store.conn.execute(f"SAVEPOINT {sp}")
            self.savepoints[st.name.lower()] = sp
        yield self.done(None)

    # control flow ----------------------------------------------------------------------------
    def s_If(self, st, ctx):
        if self.eval_condition(ctx, st.cond):
            yield from self.run_statement(st.then, ctx)
        elif st.else_ is not None:
            yield from self.run_statement(st.else_, ctx)

    def s_While(self, st, ctx):
        while self.eval_condition(ctx, st.cond):
            if self.cancel_check():
                raise _Abort()
            try:
                yield from self.run_statement(st.body, ctx)
            except _Break:
                break
            except _Continue:
                continue

    def s_WithStmt(self, st, ctx):
        saved = dict(ctx.ctes)
        for name, cols, sel in st.ctes:
            ctx.ctes[name.lower()] = (name, cols, sel)
        st.stmt.tokens = st.tokens
        try:
            yield from getattr(self, "s_" + type(st.stmt).__name__)(st.stmt, ctx)
        finally:
            ctx.ctes = saved

    def s_Block(self, st, ctx):
        yield from self.run_block(st.body, ctx)

    def s_TryCatch(self, st, ctx):
        self.try_depth += 1
        caught = None
        try:
            yield from self.run_block(st.body, ctx)
        except _Caught as c:
            caught = c.error
        finally:
            self.try_depth -= 1
        if caught is None:
            return
        saved = self.current_error
        self.current_error = caught
        try:
            yield from self.run_block(st.handler, ctx)
        finally:
            self.current_error = saved

    def s_Break(self, st, ctx):
        raise _Break()
        yield  # pragma: no cover

    def s_Continue(self, st, ctx):
        raise _Continue()
        yield  # pragma: no cover

    def s_Return(self, st, ctx):
        value = None
        if st.expr is not None:
            v, t = self.eval_scalar(ctx, st.expr)
            value = self._to_var(v, t, T.T_INT)
        raise _Return(value)
        yield  # pragma: no cover

    def s_Noop(self, st, ctx):
        yield self.done(None)

    def parse_param_declarations(self, decl):
        """'@a int, @b nvarchar(10) OUTPUT' -> [(name, SqlType, is_output)] (sp_executesql's
        second argument, also what an RPC caller declares)."""
        out = []
        if not decl or not decl.strip():
            return out
        p = Parser(decl)
        while True:
            t = p.tok
            if t.kind != "var" or t.value.startswith("@@"):
                raise p.error()
            p.advance()
            p.accept_kw("AS")
            typ = T.make_type(p.type_spec(), None, self.collation)
            is_out = bool(p.accept_word("OUTPUT", "OUT"))
            if any(n.lower() == t.value.lower() for n, _, _ in out):
                raise sql_error(134, t.value)
            out.append((t.value, typ, is_out))
            if not p.accept_op(","):
                break
        if p.tok.kind != "eof":
            raise p.error()
        return out

    # procedures ---------------------------------------------------------------------------------
    def _proc_key(self, parts):
        db = parts[-3] if len(parts) >= 3 and parts[-3] else self.database
        return db.lower(), parts[-1].lower(), db

    def s_CreateProc(self, st, ctx):
        dbl, namel, db = self._proc_key(st.parts)
        if not self.store.db_exists(db):
            raise sql_error(911, db)
        if (dbl, namel) in self.store.procs and not st.replace:
            raise sql_error(2714, st.parts[-1])
        params = [(n, T.make_type(tspec, None, self.collation, col_index=i + 1), default, out)
                  for i, (n, tspec, default, out) in enumerate(st.params)]
        self.store.procs[(dbl, namel)] = ProcMeta(self.store.db_canonical(db), st.parts[-1], params, st.body,
                                                  st.body_line)
        yield self.done(None)

    def find_view(self, parts):
        dbl, namel, _ = self._proc_key(parts)
        return self.store.views.get((dbl, namel))

    def s_CreateView(self, st, ctx):
        dbl, namel, db = self._proc_key(st.parts)
        if not self.store.db_exists(db):
            raise sql_error(911, db)
        if ((dbl, namel) in self.store.views and not st.replace) or \
                self.resolve_table(st.parts, must_exist=False) is not None:
            raise sql_error(2714, st.parts[-1])
        # planned once now so that a broken definition fails the CREATE
        plan_select(self, BatchContext(), st.select)
        self.store.views[(dbl, namel)] = (st.parts[-1], st.columns, st.text)
        yield self.done(None)

    def s_DropView(self, st, ctx):
        for parts in st.names:
            dbl, namel, _ = self._proc_key(parts)
            if self.store.views.pop((dbl, namel), None) is None and not st.if_exists:
                raise SqlError(3701, 11, f"Cannot drop the view '{'.'.join(parts)}', because it does not exist "
                               "or you do not have permission.", 5)
        yield self.done(None)

    def s_DropProc(self, st, ctx):
        for parts in st.names:
            dbl, namel, _ = self._proc_key(parts)
            if self.store.procs.pop((dbl, namel), None) is None and not st.if_exists:
                raise SqlError(3701, 11, f"Cannot drop the procedure '{'.'.join(parts)}', because it does not "
                               "exist or you do not have permission.", 5)
        yield self.done(None)

    def _run_proc(self, proc, args, ctx):
        """Bind args [(name|None, expr, output)] to proc's parameters, run its body, yield its
        events and a ReturnStatus; returns (return value, the procedure's variables)."""
        inner = BatchContext()
        given = {}
        outputs = []
        for i, (pname, expr, is_out) in enumerate(args):
            if pname is None:
                if i >= len(proc.params):
                    raise sql_error(8144, proc.name)
                p = proc.params[i]
            else:
                p = next((q for q in proc.params if q[0].lower() == pname.lower()), None)
                if p is None:
                    raise sql_error(8145, pname, proc.name)
            if isinstance(expr, A.Literal) and expr.kind == "default":
                continue
            v, vt = self.eval_scalar(ctx, expr)
            given[p[0].lower()] = self._to_var(v, vt, p[1])
            if is_out and p[3] and isinstance(expr, A.Var):
                outputs.append((p[0], expr.name))
        for name, typ, default, _ in proc.params:
            if name.lower() in given:
                value = given[name.lower()]
            elif default is not None:
                v, vt = self.eval_scalar(BatchContext(), default)
                value = self._to_var(v, vt, typ)
            else:
                raise sql_error(201, proc.name, name)
            inner.vars[name.lower()] = Variable(name, typ, value)
        if len(self.proc_stack) >= 32:
            raise sql_error(50000, "Maximum stored procedure, function, trigger, or view nesting level exceeded "
                            "(limit 32).", severity=16)
        saved = (self._toks, self.line_offset, self.scope_identity)
        self.proc_stack.append(proc.name)
        self.line_offset = proc.body_line - 1
        ret = 0
        try:
            stmts, toks = parse_batch(proc.body, inner.vars.keys())
            self._toks = toks
            yield from self.run_block(stmts, inner)
        except _Return as r:
            ret = r.value if r.value is not None else 0
        finally:
            self._drop_table_vars(inner)
            self.proc_stack.pop()
            self._toks, self.line_offset, self.scope_identity = saved
        yield ReturnStatus(ret)
        for inner_name, outer_name in outputs:
            src = inner.vars[inner_name.lower()]
            dst = ctx.get_var(outer_name)
            dst.value = self._to_var(src.value, src.type, dst.type)
        return ret, inner

    def execute_procedure(self, name, args, should_cancel=None):
        """Run a procedure for an RPC request. args: [(name or None, SqlType, value, is_output)].
        Yields the events; afterwards `output_params` holds (name, SqlType, value) for each
        output argument, in the order given."""
        self.cancel_check = should_cancel or (lambda: False)
        self.scope_identity = None
        self.try_depth = 0
        self.current_error = None
        self._toks = []
        ctx = BatchContext()
        exec_args = []
        outs = []
        for i, (pname, typ, value, is_out) in enumerate(args):
            expr = A.Value(value, typ)
            if is_out:
                var = f"@__out{i}"
                ctx.vars[var] = Variable(var, typ, value)
                expr = A.Var(var)
                outs.append((pname, typ, var))
            exec_args.append((pname, expr, is_out))
        parser = Parser(name)
        try:
            parts = parser.name_parts()
        except SqlError:
            parts = (name,)
        st = A.Exec(parts, exec_args, None, line=1, tokens=(0, 0), rpc=True)
        self.output_params = []
        try:
            yield from self.run_statement(st, ctx)
        except (_Abort, _Return, _Break, _Continue):
            pass
        self.output_params = [(pname, typ, ctx.vars[var].value) for pname, typ, var in outs]

    def s_Exec(self, st, ctx):
        name = ".".join(p for p in st.name if p)
        system = SYSTEM_PROCS.get(st.name[-1].lower())
        if system is not None:
            yield from getattr(self, system)(st, ctx)
            self.last_error = 0
            return
        dbl, namel, _ = self._proc_key(st.name)
        proc = self.store.procs.get((dbl, namel))
        if proc is None:
            raise sql_error(2812, name)
        ret, _ = yield from self._run_proc(proc, st.args, ctx)
        if st.ret_var:
            ctx.get_var(st.ret_var).value = ret
        self.last_error = 0
        if not st.rpc:
            # EXEC inside a batch ends with its own DONE; an RPC's end is the wire layer's DONEPROC
            yield self.done(None)

    def _arg_value(self, ctx, args, i, what):
        if i >= len(args):
            raise sql_error(201, what[0], what[1])
        v, _ = self.eval_scalar(ctx, args[i][1])
        return v

    def _run_with_params(self, stmt, decl, rest, ctx, procname):
        """Run statement text with its declared parameters bound from (name, expr, output)
        arguments, as sp_executesql and sp_execute do."""
        declared = self.parse_param_declarations(decl)
        params = {}
        outputs = []
        for i, (pname, expr, is_out) in enumerate(rest):
            if pname is None:
                if i >= len(declared):
                    raise sql_error(8003)
                pname = declared[i][0]
            match = next((d for d in declared if d[0].lower() == pname.lower()), None)
            if match is None:
                raise sql_error(8145, pname, procname)
            v, vt = self.eval_scalar(ctx, expr)
            params[match[0]] = (match[1], self._to_var(v, vt, match[1]))
            if is_out and match[2] and isinstance(expr, A.Var):
                outputs.append((match[0], expr.name))
        for d in declared:
            params.setdefault(d[0], (d[1], None))
        inner = BatchContext()
        for k, (t, v) in params.items():
            inner.vars[k.lower()] = Variable(k, t, v)
        stmts, toks = parse_batch(stmt or "", inner.vars.keys())
        saved = self._toks
        self._toks = toks
        try:
            yield from self.run_block(stmts, inner)
        except _Return:
            pass
        finally:
            self._toks = saved
            self._drop_table_vars(inner)
        for inner_name, outer_name in outputs:
            src = inner.vars[inner_name.lower()]
            dst = ctx.get_var(outer_name)
            dst.value = self._to_var(src.value, src.type, dst.type)

    def sys_executesql(self, st, ctx):
        stmt = self._arg_value(ctx, st.args, 0, ("sp_executesql", "@statement"))
        rest = st.args[1:]
        decl = None
        if rest and (rest[0][0] is None or rest[0][0].lower() == "@params"):
            decl = self._arg_value(ctx, rest, 0, ("sp_executesql", "@params"))
            rest = rest[1:]
        yield from self._run_with_params(stmt, decl, rest, ctx, "sp_executesql")

    def _set_output(self, ctx, arg, value):
        expr = arg[1]
        if isinstance(expr, A.Var):
            var = ctx.get_var(expr.name)
            var.value = self._to_var(value, T.T_INT, var.type)

    def sys_prepare(self, st, ctx, execute=False):
        what = "sp_prepexec" if execute else "sp_prepare"
        if len(st.args) < 3:
            raise sql_error(201, what, ["@handle", "@params", "@stmt"][len(st.args)])
        decl = self._arg_value(ctx, st.args, 1, (what, "@params"))
        stmt = self._arg_value(ctx, st.args, 2, (what, "@stmt"))
        parse_batch(stmt or "", [d[0] for d in self.parse_param_declarations(decl)])  # fails now if bad
        self._prepared_seq += 1
        handle = self._prepared_seq
        self.prepared[handle] = (stmt, decl)
        self._set_output(ctx, st.args[0], handle)
        if execute:
            yield from self._run_with_params(stmt, decl, st.args[3:], ctx, what)

    def sys_prepexec(self, st, ctx):
        yield from self.sys_prepare(st, ctx, execute=True)

    def sys_execute(self, st, ctx):
        handle = self._arg_value(ctx, st.args, 0, ("sp_execute", "@handle"))
        entry = self.prepared.get(handle)
        if entry is None:
            raise SqlError(8179, 16, f"Could not find prepared statement with handle {handle}.", 4)
        yield from self._run_with_params(entry[0], entry[1], st.args[1:], ctx, "sp_execute")

    def sys_unprepare(self, st, ctx):
        handle = self._arg_value(ctx, st.args, 0, ("sp_unprepare", "@handle"))
        self.prepared.pop(handle, None)
        return
        yield  # pragma: no cover

