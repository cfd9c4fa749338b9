"""One client session: its state (options, transaction, variables of the running batch) and
the loop that runs a batch statement by statement through the handler table in
`statements`, turning errors into messages the way SQL Server reports them."""
from __future__ import annotations

import contextlib
import decimal
import sqlite3
import zlib

from ..results import Done, EnvChange, Message, ResultSet, RpcArg, SqlType
from . import sqltypes as T
from .batch import SIGNALS, Abort, BatchContext, Break, Caught, Continue, Goto, Return, Variable, internal_error
from .errors import COMPILE_ERRORS, NAME_ERRORS, SqlError, sql_error
from .expr import Compiler
from .parser import Parser, parse_batch, parse_proc_name
from .statements import DESCRIBE_SKIPPED, FMTONLY_SKIPPED, HANDLERS, transactions
from .statements.compile import first_compile_error
from .statements.transactions import NO_TRAN
from .storage import TEMPDB
from . import ast as A

D = decimal.Decimal


class SessionGroup:
    """What the sessions of one connection share when it multiplexes them (MARS): the
    transaction with its savepoints, and the server cursors. A connection without MARS is a
    group of one."""

    def __init__(self):
        self.trancount = 0
        self.transaction_descriptor = NO_TRAN
        self.savepoints = {}
        self.tran_name = None  # the name BEGIN TRANSACTION gave the outermost transaction
        # begun, but nothing has touched the store in it yet: it holds off no other session
        self.tran_unowned = False
        self.members = 0
        self.cursors = {}  # handle -> ServerCursor, of every session of the group


def _shared(name):
    return property(lambda s: getattr(s.group, name), lambda s, v: setattr(s.group, name, v))


class Session:
    # the transaction belongs to the connection: every session of its group sees the same one
    trancount = _shared("trancount")
    transaction_descriptor = _shared("transaction_descriptor")
    savepoints = _shared("savepoints")
    tran_name = _shared("tran_name")
    tran_unowned = _shared("tran_unowned")

    def __init__(self, engine, database, user, spid, group=None):
        self.engine = engine
        self.store = engine.store
        self.database = engine.store.db_canonical(database)
        self.user = user
        self.spid = spid
        self.group = group if group is not None else SessionGroup()
        self.group.members += 1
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
        self.isolation_level = 2  # as a transaction-manager request numbers it (2: read committed)
        self.bulk_pending = None  # the target an INSERT BULK named, until its rows arrive
        self.try_levels = []  # execution level of each BEGIN TRY being run (innermost last)
        # 0 in the batch; one more inside each procedure or sp_executesql text
        self.exec_level = 0
        self.errors_sent = 0  # error messages reported so far (a procedure's DONEPROC shows them)
        self.language = "us_english"
        self.current_error = None  # the error a CATCH block handles
        self.fmtonly = False  # SET FMTONLY ON: result metadata only, nothing runs
        self.describing = False  # sp_prepare describing its statement (fmtonly is on as well)
        self.temp_scopes = []  # per procedure or statement-text scope running: the #temp tables it made
        # "#name" (lower case) -> [(scope depth, name the table lives under)] of the tables inner
        # scopes made while an outer one of that name existed: the last one still there hides
        # the others, and each goes with its scope
        self.temp_hiding = {}
        # parse-time option: takes effect from the next batch on
        self.quoted_identifier = True
        self.proc_stack = []  # names of the procedures running (innermost last)
        self.line_offset = 0  # procedure bodies count lines from their CREATE batch
        self.output_params = []  # (name, SqlType, value) of the last execute_procedure call
        self.declarations_made = {}  # parse_param_declarations' lists by (text, collation)
        self.bodies_parsed = {}  # (statements, tokens) of procedure and sp_executesql texts
        self.prepared = {}  # sp_prepare handle -> (statement text, parameter declarations)
        # sp_cursorprepare handle -> (statement text, parameter declarations, scrollopt, ccopt)
        self.cursor_prepared = {}
        # the negative-test switch: a static cursor comes back as a keyset one
        self.cursor_static_as_keyset = False
        # the loose announcements switch (Faults.loose_tran_announcements)
        self.loose_tran_announcements = False
        # system procedures this server lacks (Faults.missing_procedures)
        self.missing_procedures = set()
        self.prepared_seq = 0
        self.tokens = []  # tokens of the running batch or procedure body: cache keys are built from them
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
        self.try_levels = []
        self.exec_level = 0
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
            yield self.message(e, e.line or 1)
            yield Done(error=True)
            return
        except RecursionError:
            yield Message(191, 1, 15, "Some part of your SQL statement is nested too deeply. Rewrite the "
                          "query or break it up into smaller queries.", 1)
            yield Done(error=True)
            return
        except Exception as e:  # a parser fault of ours must not take the connection down
            yield self.message(internal_error(e), 1)
            yield Done(error=True)
            return
        self.tokens = toks
        try:
            err = first_compile_error(self, stmts, ctx)
            if err is not None:
                # the batch compiles as a whole: nothing of it runs
                self.last_error = err.number
                yield self.message(err, err.line or 1)
                yield Done(error=True)
                return
            yield from self.run_block(stmts, ctx)
        except (Abort, Return, Break, Continue):
            pass
        finally:
            self.drop_table_vars(ctx)

    def execute_procedure(self, name, args, should_cancel=None):
        """Run a procedure for an RPC request. args: RpcArg records (or (name or None, SqlType,
        value, is_output) tuples). Yields the events; afterwards `output_params` holds
        (argument index, name, SqlType, value) for each argument bound to an OUTPUT parameter.
        The name resolves as an object name (with an optional ;group number); it never runs as
        SQL text."""
        self.cancel_check = should_cancel or (lambda: False)
        self.scope_identity = None
        self.try_levels = []
        self.exec_level = 0
        self.current_error = None
        self.tokens = []
        self.output_params = []
        ctx = BatchContext()
        exec_args = []
        outs = []
        for i, a in enumerate(args):
            if not isinstance(a, RpcArg):
                a = RpcArg(a[0], a[1], a[2], a[3])
            typ = a.type if a.type is not None else T.T_NULL
            if a.default:
                expr = A.Literal("default", None)
            else:
                expr = A.Value(a.value, typ)
            if a.output:
                var = f"@__out{i}"
                ctx.vars[var] = Variable(var, typ, None if a.default else a.value)
                if a.default:
                    ctx.default_vars.add(var)  # by reference and "use the default": both hold
                expr = A.Var(var)
                outs.append((i, a.name or "", typ, var))
            exec_args.append((a.name, expr, a.output))
        try:
            parts, group = parse_proc_name(name)
        except SqlError:
            yield Message(2812, 62, 16, f"Could not find stored procedure '{name}'.", 1)
            yield Done(error=True)
            return
        st = A.Exec(parts, exec_args, None, line=1, tokens=(0, 0), rpc=True, group=group)
        try:
            yield from self.run_statement(st, ctx)
        except (Abort, Return, Break, Continue):
            pass
        finally:
            self.drop_table_vars(ctx)
        self.output_params = [(i, pname, typ, ctx.vars[var].value) for i, pname, typ, var in outs
                              if var in ctx.bound_outputs]

    def drop_table_vars(self, ctx):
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

    # -- #temp table scope ----------------------------------------------------------------------
    # A #temp table made by a plain batch lives until the session ends; one made inside a
    # procedure, sp_executesql or a prepared execution is dropped when that scope ends. Inner
    # scopes see (and may drop) the tables of the scopes around them. Each scope keeps the
    # names of the tables it made itself, so a MARS sibling's tables are never taken for them.
    def temp_table_made(self, t):
        if self.temp_scopes and t.owner and t.owner == self.spid and not t.name.startswith("#@"):
            self.temp_scopes[-1].add((t.db, t.name.lower(), t.owner))

    # A procedure or statement text may make a #temp table of a name its caller's scope has
    # made already: its own hides the caller's from then on, within it and the scopes it
    # calls, and the caller's is seen again once it ends. The same name made twice in one
    # scope is still error 2714.
    def visible_temp_name(self, name):
        for _, hidden in reversed(self.temp_hiding.get(name.lower(), ())):
            if self.store.lookup(TEMPDB, hidden, self.spid) is not None:
                return hidden
        return name

    def new_table_name(self, db, name, owner, shown):
        """The name a table about to be made gets: `name` (as split_name resolved it), or one
        of its own when it hides an outer scope's #temp table. Raises 2714 (naming `shown`) when
        the name is taken otherwise."""
        t = self.store.lookup(db, name, owner)
        if t is None:
            return name
        base = shown.lower()
        if not (owner and owner == self.spid and base.startswith("#") and not base.startswith("##")
                and self.temp_scopes and (t.db, t.name.lower(), t.owner) not in self.temp_scopes[-1]):
            raise sql_error(2714, shown)
        hiding = self.temp_hiding.setdefault(base, [])
        hidden = f"{shown}~{len(self.temp_scopes)}.{len(hiding) + 1}"
        hiding.append((len(self.temp_scopes), hidden))
        return hidden

    @contextlib.contextmanager
    def temp_scope(self):
        """The #temp tables made while this is open are dropped as it closes."""
        made = set()
        self.temp_scopes.append(made)
        try:
            yield
        finally:
            self.temp_scopes.pop()
            depth = len(self.temp_scopes)
            for base in list(self.temp_hiding):
                kept = [h for h in self.temp_hiding[base] if h[0] <= depth]
                if kept:
                    self.temp_hiding[base] = kept
                else:
                    del self.temp_hiding[base]
            for key in made:
                t = self.store.lookup(*key)
                if t is None:
                    continue  # dropped already, or rolled back
                try:
                    self.lock_store()
                except SqlError:
                    continue  # left for close() to drop
                try:
                    self.store.conn.execute("SAVEPOINT scope_end")
                    self.store.drop_table(t)
                    self.store.conn.execute("RELEASE scope_end")
                finally:
                    self.store.release()

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.engine.forget(self)
        from .statements.cursors import close_cursors
        close_cursors(self)
        self.group.members -= 1
        if self.group.members > 0:
            # other sessions of the connection live on: the transaction and the #temp
            # tables are theirs as well
            return
        store = self.store
        with store.lock:
            if self.trancount and store.tran_owner is self.group:
                try:
                    store.end_owner(False)
                except sqlite3.Error:
                    store.tran_owner = None
                    store.cond.notify_all()
            self.trancount = 0
            self.tran_unowned = False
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

    def reset(self, database=None, keep_transaction=False):
        """What a client's connection reset asks for (a pooled connection handed out again):
        roll back (unless keep_transaction: a reset that skips the transaction), drop the
        session's temp tables and prepared statements, and put the SET options and the
        isolation level back. Returns the events to send (a rollback's ENVCHANGE, a database
        change)."""
        events = []
        if self.trancount and not keep_transaction:
            events.extend(transactions.rollback(self, None))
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
        from .statements.cursors import close_cursors
        close_cursors(self)
        self.nocount = self.xact_abort = self.implicit_transactions = self.fmtonly = False
        self.isolation_level = 2
        self.quoted_identifier = True
        self.dateformat = "mdy"
        self.language = "us_english"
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

    def begin_transaction(self):
        return list(transactions.begin(self))

    def commit_transaction(self):
        return list(transactions.commit(self, None))

    def rollback_transaction(self):
        return list(transactions.rollback(self, None))

    def bulk_load(self, columns, rows):
        """The rows of a BULK LOAD message for the table the last INSERT BULK named."""
        from .statements.bulk import bulk_load_events
        self.cancel_check = lambda: False
        return bulk_load_events(self, columns, rows)

    # transaction-manager requests: each gives its events and never raises
    def tm_begin(self, isolation=0, name=""):
        return self._tm(transactions.tm_begin, isolation, name)

    def tm_commit(self, name="", begin_new=False, isolation=0, new_name=""):
        return self._tm(transactions.tm_commit, name, begin_new, isolation, new_name)

    def tm_rollback(self, name="", begin_new=False, isolation=0, new_name=""):
        return self._tm(transactions.tm_rollback, name, begin_new, isolation, new_name)

    def tm_save(self, name=""):
        return self._tm(transactions.tm_save, name)

    def _tm(self, fn, *args):
        self.cancel_check = lambda: False
        events = []
        try:
            events.extend(fn(self, *args))
        except SqlError as e:
            self.last_error = e.number
            events.append(self.message(e, 1))
            events.append(Done(error=True))
        return events

    # -- helpers the statement handlers share -------------------------------------------------
    def message(self, e, line):
        line = line if e.line is None else e.line
        if e.severity > 10:
            self.errors_sent += 1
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
        if self.tran_unowned:
            # The transaction takes the store with the first statement that works on it,
            # as SQL Server's takes its first locks then: begun with nothing done in it,
            # it held off no one.
            try:
                self.store.begin_owner(self.group)
            except BaseException:
                self.store.release()
                raise
            self.tran_unowned = False

    def done(self, count, error=False, select=False):
        return Done(None if self.nocount or count is None else count, error, self.exec_level > 0,
                    select=select)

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
        if name.startswith("##"):
            return TEMPDB, name, 0
        if name.startswith("#"):
            return TEMPDB, self.visible_temp_name(name), self.spid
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
            # a procedure: a system one this server holds (in its sys schema), or one made
            from .statements.procedures import find_proc, system_proc_exists
            if len(parts) >= 2 and parts[-2].lower() == "sys" and system_proc_exists(self, parts[-1].lower()):
                return -(zlib.crc32(parts[-1].lower().encode()) & 0x7FFFFFFF) - 1
            proc = find_proc(self, parts)
            if proc is None:
                return None
            return zlib.crc32(("proc:" + ".".join(parts).lower()).encode()) & 0x7FFFFFFF
        return zlib.crc32(t.physical.encode()) & 0x7FFFFFFF

    def ident_current(self, name):
        t = self.resolve_table((name,), must_exist=False) if name else None
        if t is None:
            return None
        v = self.store.identity.get(t.physical)
        return None if v is None else D(v)

    def object_key(self, parts):
        db = parts[-3] if len(parts) >= 3 and parts[-3] else self.database
        return db.lower(), parts[-1].lower(), db

    def find_view(self, parts):
        dbl, namel, _ = self.object_key(parts)
        return self.store.views.get((dbl, namel))

    # -- running statements ------------------------------------------------------------------
    def run_block(self, stmts, ctx):
        i = 0
        while i < len(stmts):
            if self.cancel_check():
                raise Abort()
            try:
                yield from self.run_statement(stmts[i], ctx)
                i += 1
            except Goto as g:
                # the label is here or in a list around this one (checked when the text was
                # parsed); a jump back loops as long as the batch runs, and a cancel ends it
                at = next((j for j, st in enumerate(stmts)
                           if isinstance(st, A.Label) and st.name.lower() == g.label.lower()), None)
                if at is None:
                    raise
                i = at + 1

    def run_statement(self, st, ctx):
        h = self.handler(st)
        self.table_vars = ctx.table_vars
        if self.fmtonly and isinstance(st, DESCRIBE_SKIPPED if self.describing else FMTONLY_SKIPPED):
            yield self.done(None)
            return
        open_result = False  # a result set of this statement not yet closed by its DONE
        gen = h(self, st, ctx)
        try:
            for ev in gen:
                if isinstance(ev, ResultSet):
                    open_result = True
                elif isinstance(ev, Done):
                    if self.skips_done(ev, open_result):
                        continue
                    open_result = False
                yield ev
        except SqlError as e:
            self.last_error = e.number
            compile_error = e.number in COMPILE_ERRORS
            if e.line is None or not compile_error:
                e.line = st.line
            if e.level is None:
                e.level = self.exec_level
            in_proc = self.exec_level > 0
            if self.catchable(e):
                if open_result:
                    yield Done(error=True, in_proc=in_proc)  # the result set cut short still ends
                raise Caught(e)
            yield self.message(e, st.line)
            yield Done(error=True, in_proc=in_proc)
            if self.xact_abort and e.severity > 10 and not compile_error and self.trancount:
                # the server rolls the transaction back by itself, announced as any rollback
                yield from transactions.rollback(self, st)
            if e.batch_abort or (self.xact_abort and e.severity > 10):
                raise Abort()
        except SIGNALS:
            raise
        except GeneratorExit:
            raise
        except Exception as e:
            err = internal_error(e)
            self.last_error = err.number
            yield self.message(err, st.line)
            yield Done(error=True, in_proc=self.exec_level > 0)
        finally:
            gen.close()

    def skips_done(self, done, open_result):
        """Under NOCOUNT ON a procedure's statements send no DONEINPROC, except the one that
        closes a result set (and those that report an error)."""
        return self.nocount and done.in_proc and not done.proc and not done.error and not open_result

    def catchable(self, e):
        """Whether a BEGIN TRY being run takes this error. Errors found when a statement is
        compiled or its names are resolved (syntax, a missing table or column) go to a
        TRY only from a lower level: a procedure or sp_executesql text called inside it."""
        if not self.try_levels or e.severity <= 10:
            return False
        if e.number in COMPILE_ERRORS or e.number in NAME_ERRORS:
            return self.try_levels[0] < e.level
        return True

    @staticmethod
    def handler(st):
        return HANDLERS[type(st)]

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
        return tuple(t.norm() for t in self.tokens[s:e])

    def maybe_implicit_tran(self):
        if self.implicit_transactions and self.trancount == 0 and not self.describing:
            yield from transactions.begin(self)

    @contextlib.contextmanager
    def statement(self):
        """The store lock and a savepoint for one statement's changes: a failure inside rolls
        the statement back (and nothing else), success keeps them."""
        self.lock_store()
        try:
            self.store.conn.execute("SAVEPOINT stmt")
            try:
                yield
                self.store.conn.execute("RELEASE stmt")
            except BaseException:
                self.rollback_statement()
                raise
        finally:
            self.store.release()

    def rollback_statement(self):
        try:
            self.store.conn.execute("ROLLBACK TO stmt")
            self.store.conn.execute("RELEASE stmt")
        finally:
            self.store.reload_catalog()

    def to_var(self, v, src, dst):
        if v is None:
            return None
        conv = T.converter(src, dst, None, self.dateformat)
        return conv(v) if conv else v

    def find_table_type(self, name):
        """The user-defined table type `name` ([db.][schema.]type) of the current database."""
        if not name:
            return None
        parts = [x for x in name.replace("[", "").replace("]", "").split(".")]
        db = parts[-3] if len(parts) >= 3 and parts[-3] else self.database
        return self.store.table_types.get((db.lower(), parts[-1].lower()))

    def resolve_type(self, tdecl, col_index=1):
        """A declared type: a user-defined table type when one has the name, else a system type."""
        tt = self.find_table_type(tdecl.name) if not tdecl.args else None
        if tt is not None:
            return SqlType("table", table_type=tt.name)
        return T.make_type(tdecl, None, self.collation, col_index=col_index)

    def parse_param_declarations(self, decl):
        """'@a int, @b nvarchar(10) OUTPUT' -> [(name, SqlType, is_output)] (sp_executesql's
        second argument, also what an RPC caller declares)."""
        out = []
        if not decl or not decl.strip():
            return out
        # An array execution sends the same declarations, thousands of them, with every
        # request: while no table type can give a name another meaning, the list made for
        # a text and collation is made once (the types are immutable; callers get a copy).
        key = (decl, self.collation) if not self.store.table_types else None
        made = self.declarations_made.get(key) if key is not None else None
        if made is not None:
            return list(made)
        p = Parser(decl)
        # A set, not a scan of the names so far: an array batch declares thousands.
        seen = set()
        types = {}  # (name, args) -> its type, for this text's repeats of a few types
        while True:
            t = p.tok
            if t.kind != "var" or t.value.startswith("@@"):
                raise p.error()
            p.advance()
            p.accept_kw("AS")
            tdecl = p.type_decl()
            tkey = (tdecl.name, tuple(tdecl.args))
            typ = types.get(tkey)
            if typ is None:
                typ = types[tkey] = self.resolve_type(tdecl)
            is_out = bool(p.accept_word("OUTPUT", "OUT"))
            p.accept_word("READONLY")
            if t.value.lower() in seen:
                raise sql_error(134, t.value)
            seen.add(t.value.lower())
            out.append((t.value, typ, is_out))
            if not p.accept_op(","):
                break
        if p.tok.kind != "eof":
            raise p.error()
        if key is not None:
            if len(self.declarations_made) >= 64:
                self.declarations_made.clear()
            self.declarations_made[key] = list(out)
        return out
