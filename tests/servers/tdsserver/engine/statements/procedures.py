"""Stored procedures (CREATE / DROP PROCEDURE, numbered procedures p;2, EXEC), table-valued
parameters, and the system procedures a batch or an RPC may call: sp_executesql, sp_prepare,
sp_prepexec, sp_execute, sp_unprepare (the catalogue and describe procedures live in
`catalog_procs`)."""
from __future__ import annotations

import itertools

from ...results import Done, EnvChange, ResultSet, ReturnStatus
from .. import ast as A
from ..batch import BatchContext, Return, Variable
from ..errors import SqlError, sql_error
from ..parser import parse_batch
from ..storage import TEMPDB, ProcMeta, proc_key
from .compile import first_compile_error
from .rows import insert_rows, read_all

_table_param_ids = itertools.count(1)


def run_create_proc(sess, st, ctx):
    dbl, namel, db = sess.object_key(st.parts)
    if not sess.store.db_exists(db):
        raise sql_error(911, db)
    group = st.group or 1
    key = (dbl, proc_key(namel, group))
    if key in sess.store.procs and not st.replace:
        raise sql_error(2714, st.parts[-1] if group == 1 else f"{st.parts[-1]};{group}")
    params = [(n, sess.resolve_type(tdecl, col_index=i + 1), default, out)
              for i, (n, tdecl, default, out) in enumerate(st.params)]
    sess.store.procs[key] = ProcMeta(sess.store.db_canonical(db), st.parts[-1], params, st.body, st.body_line, group)
    yield sess.done(None)


def run_drop_proc(sess, st, ctx):
    for parts in st.names:
        dbl, namel, _ = sess.object_key(parts)
        # dropping a procedure drops every numbered procedure of its group
        keys = [k for k in sess.store.procs if k[0] == dbl and (k[1] == namel or k[1].startswith(namel + ";"))]
        if not keys and not st.if_exists:
            raise SqlError(3701, 11, f"Cannot drop the procedure '{'.'.join(parts)}', because it does not "
                           "exist or you do not have permission.", 5)
        for k in keys:
            del sess.store.procs[k]
    yield sess.done(None)


def find_proc(sess, parts, group=1):
    dbl, namel, _ = sess.object_key(parts)
    return sess.store.procs.get((dbl, proc_key(namel, group)))


# ------------------------------------------------------------------ table-valued parameters
def bind_table_param(sess, inner, name, typ, source, outer_ctx):
    """Give the procedure (or statement text) a READONLY table variable `name` of table type
    typ.table_type, filled from a table-valued parameter, a caller's table variable, or
    nothing (DEFAULT)."""
    tt = sess.find_table_type(typ.table_type)
    if tt is None:
        raise sql_error(2715, 1, typ.table_type or "table")
    key = name.lower()
    tname = f"#@{name[1:]}_p{next(_table_param_ids)}"
    node = tt.table
    from .ddl import create_table
    create_table(sess, A.CreateTable((tname,), node.columns, node.pk, node.pk_name, node.uniques, node.checks,
                                     node.fks))
    inner.table_vars[key] = tname
    inner.readonly.add(key)
    meta = sess.store.lookup(TEMPDB, tname, sess.spid)
    if source is None:
        return
    if isinstance(source, A.Var):
        src_name = outer_ctx.table_vars.get(source.name.lower())
        if src_name is None:
            raise sql_error(206, "table", tt.name)
        src = sess.store.lookup(TEMPDB, src_name, sess.spid)
        if len(src.columns) != len(meta.columns):
            raise sql_error(206, "table", tt.name)
        idx = list(range(len(meta.columns)))
        types = [c.type for c in src.columns]
        rows = [row for _, row in read_all(sess, src, outer_ctx, None)]
    else:
        if isinstance(source, A.Literal) and source.kind == "null":
            return
        tv = source.value if isinstance(source, A.Value) else None
        if tv is None:
            if isinstance(source, A.Value):
                return
            raise sql_error(206, "a scalar value", tt.name)
        cols = list(tv.columns)
        if cols and len(cols) != len(meta.columns):
            raise sql_error(213)
        idx = [i for i, c in enumerate(cols) if not c.default]
        types = [cols[i].info.sql_type for i in idx]
        rows = [tuple(r[i] for i in idx) for r in tv.rows]
    ident = meta.identity_index
    if ident is not None and ident in idx:
        # an identity column's values come from the client: it behaves as IDENTITY_INSERT ON
        saved = sess.identity_insert
        sess.identity_insert = meta.physical
    else:
        saved = None
    try:
        with sess.statement():
            insert_rows(sess, meta, idx, types, rows, "INSERT")
    finally:
        if saved is not None or (ident is not None and ident in idx):
            sess.identity_insert = saved


# ------------------------------------------------------------------ running procedures
def run_proc(sess, proc, args, ctx):
    """Bind args [(name|None, expr, output)] to proc's parameters, run its body, yield its
    events and a ReturnStatus; returns (return value, the procedure's variables)."""
    inner = BatchContext()
    given = {}
    tables = {}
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
        if is_out and not p[3]:
            raise sql_error(8162, p[0])
        if is_out and isinstance(expr, A.Var):
            outputs.append((p[0], expr.name))
            if expr.name.lower() in ctx.default_vars:
                continue
        if isinstance(expr, A.Literal) and expr.kind == "default":
            continue
        if p[1].name == "table":
            tables[p[0].lower()] = expr
            continue
        v, vt = sess.eval_scalar(ctx, expr)
        if vt.name == "sql_variant" and p[1].name != "sql_variant":
            # A procedure takes no sql_variant for a parameter of another type without an
            # explicit CONVERT, whatever the value inside it.
            raise sql_error(206, "sql_variant", p[1].name)
        given[p[0].lower()] = sess.to_var(v, vt, p[1])
    for name, typ, default, _ in proc.params:
        if typ.name == "table":
            continue
        if name.lower() in given:
            value = given[name.lower()]
        elif default is not None:
            v, vt = sess.eval_scalar(BatchContext(), default)
            value = sess.to_var(v, vt, typ)
        else:
            raise sql_error(201, proc.name, name)
        inner.vars[name.lower()] = Variable(name, typ, value)
    if len(sess.proc_stack) >= 32:
        raise sql_error(50000, "Maximum stored procedure, function, trigger, or view nesting level exceeded "
                        "(limit 32).", severity=16)
    saved = (sess.tokens, sess.line_offset, sess.scope_identity)
    sess.proc_stack.append(proc.name)
    sess.exec_level += 1
    sess.line_offset = proc.body_line - 1
    ret = 0
    try:
        with sess.temp_scope():
            for name, typ, _, _ in proc.params:
                if typ.name == "table":
                    bind_table_param(sess, inner, name, typ, tables.get(name.lower()), ctx)
            stmts, toks = _parse_at_level(sess, proc.body, inner)
            sess.tokens = toks
            yield from sess.run_block(stmts, inner)
    except Return as r:
        ret = r.value if r.value is not None else 0
    finally:
        sess.drop_table_vars(inner)
        sess.proc_stack.pop()
        sess.exec_level -= 1
        sess.tokens, sess.line_offset, sess.scope_identity = saved
    yield ReturnStatus(ret)
    for inner_name, outer_name in outputs:
        src = inner.vars[inner_name.lower()]
        dst = ctx.get_var(outer_name)
        dst.value = sess.to_var(src.value, src.type, dst.type)
        ctx.bound_outputs.add(outer_name.lower())
    return ret, inner


def _parse_at_level(sess, text, ctx):
    """Parse (and compile) the body a procedure or sp_executesql runs. Its errors belong to
    the level it runs at: a TRY around the call takes them."""
    try:
        declared = list(ctx.vars.keys()) + list(ctx.table_vars.keys())
        # The statements of a text depend on nothing but it and the names declared (the
        # parser reads no catalogue, and running never changes the tree), so a text run
        # again, as an array execution's batch is with every request, is parsed once. The
        # compile check below still runs every time: it reads the catalogue.
        key = (text, tuple(declared))
        parsed = sess.bodies_parsed.get(key)
        if parsed is None:
            parsed = parse_batch(text, declared)
            if len(sess.bodies_parsed) >= 16:
                sess.bodies_parsed.clear()
            sess.bodies_parsed[key] = parsed
        stmts, toks = parsed
        err = first_compile_error(sess, stmts, ctx)
    except SqlError as e:
        e.level = sess.exec_level
        raise
    if err is not None:
        err.level = sess.exec_level
        raise err
    return stmts, toks


def system_proc_exists(sess, key):
    """Whether this server holds the system procedure `key` (lower case)."""
    from .catalog_procs import CATALOG_PROCS
    from .cursors import CURSOR_PROCS
    from .describe_procs import DESCRIBE_PROCS
    if key in getattr(sess, "missing_procedures", ()):
        return False
    return any(key in procs for procs in (SYSTEM_PROCS, CATALOG_PROCS, DESCRIBE_PROCS, CURSOR_PROCS))


def run_exec(sess, st, ctx):
    if len(st.name) == 1 and st.name[0].startswith("@"):
        # EXEC @name: the variable's text is the procedure's name
        from ..parser import Parser
        text = ctx.get_var(st.name[0]).value
        p = Parser(str(text or ""))
        try:
            parts = p.name_parts()
        except SqlError:
            parts = None
        if parts is None or p.tok.kind != "eof":
            raise sql_error(2812, str(text))
        st = A.Exec(parts, st.args, st.ret_var, line=st.line, tokens=st.tokens, rpc=st.rpc, group=1)
    name = ".".join(p for p in st.name if p)
    group = st.group or 1
    if group != 1:
        name += f";{group}"
    errors_before = sess.errors_sent
    from .catalog_procs import CATALOG_PROCS
    from .describe_procs import DESCRIBE_PROCS
    key = st.name[-1].lower()
    from .cursors import CURSOR_PROCS
    system = (SYSTEM_PROCS.get(key) or CATALOG_PROCS.get(key) or DESCRIBE_PROCS.get(key)
              or CURSOR_PROCS.get(key)) if group == 1 else None
    if key in getattr(sess, "missing_procedures", ()):
        # the missing procedures switch: this server has no such system procedure
        system = None
        number = getattr(sess, "missing_procedure_error", 0)
        if number:
            # as another T-SQL server answers it: its own number, and the transaction ends
            if sess.trancount:
                from .transactions import rollback
                events = list(rollback(sess, None))
                if not getattr(sess, "unannounced_ends", False):
                    yield from events
            raise SqlError(number, 16, f"procedure {name} does not exist")
    if system is not None:
        # a system procedure's statements run one level down, as a procedure's do
        sess.exec_level += 1
        try:
            # a system procedure's generator may return its status (the cursor procedures do)
            status = yield from system(sess, st, ctx)
        finally:
            sess.exec_level -= 1
        yield ReturnStatus(status or 0)
    else:
        proc = find_proc(sess, st.name, group)
        if proc is None:
            raise sql_error(2812, name)
        ret, _ = yield from run_proc(sess, proc, st.args, ctx)
        if st.ret_var:
            ctx.get_var(st.ret_var).value = ret
    sess.last_error = 0
    if st.rpc:
        return  # an RPC's DONEPROC is the wire layer's
    if sess.exec_level == 0:
        # EXEC in SQL text ends with DONEPROC, after the procedure's RETURNSTATUS
        yield Done(None, error=sess.errors_sent > errors_before, proc=True)
    else:
        yield sess.done(None)


def arg_value(sess, ctx, args, i, what):
    if i >= len(args):
        raise sql_error(201, what[0], what[1])
    v, _ = sess.eval_scalar(ctx, args[i][1])
    return v


def bind_params(sess, decl, rest, ctx, procname):
    """The parameters `decl` declares, bound from (name, expr, output) arguments: (context
    holding them as variables, [(parameter, caller variable)] of the outputs, {parameter:
    table source}, the declarations)."""
    declared = sess.parse_param_declarations(decl)
    # Names are unique (the declarations refuse a repeat), so a map finds each argument's
    # parameter at once, however many an array batch declares.
    by_name = {d[0].lower(): d for d in declared}
    params = {}
    tables = {}
    outputs = []
    for i, (pname, expr, is_out) in enumerate(rest):
        if pname is None:
            if i >= len(declared):
                raise sql_error(8144, procname)
            pname = declared[i][0]
        match = by_name.get(pname.lower())
        if match is None:
            raise sql_error(8145, pname, procname)
        if is_out and not match[2]:
            raise sql_error(8162, match[0])
        if isinstance(expr, A.Literal) and expr.kind == "default":
            continue
        if match[1].name == "table":
            tables[match[0].lower()] = expr
            continue
        if type(expr) is A.Value:
            # A value the request carried is its own result: no expression to compile
            # for each of an array execution's thousands.
            v, vt = expr.value, expr.type
        else:
            v, vt = sess.eval_scalar(ctx, expr)
        params[match[0]] = (match[1], sess.to_var(v, vt, match[1]))
        if is_out and isinstance(expr, A.Var):
            outputs.append((match[0], expr.name))
    inner = BatchContext()
    for name, typ, _ in declared:
        if typ.name == "table":
            continue
        t, v = params.get(name, (typ, None))
        inner.vars[name.lower()] = Variable(name, t, v)
    return inner, outputs, tables, declared


def _database_back(sess, database):
    """A USE inside statement text lasts to the text's end, as SQL Server's does: the caller's
    database again, announced."""
    if sess.database != database:
        left = sess.database
        sess.database = database
        yield EnvChange("database", database, left)


def run_with_params(sess, stmt, decl, rest, ctx, procname):
    """Run statement text with its declared parameters bound from (name, expr, output)
    arguments, as sp_executesql and sp_execute do."""
    inner, outputs, tables, declared = bind_params(sess, decl, rest, ctx, procname)
    saved = sess.tokens
    database = sess.database
    sess.exec_level += 1
    try:
        with sess.temp_scope():
            for name, typ, _ in declared:
                if typ.name == "table":
                    bind_table_param(sess, inner, name, typ, tables.get(name.lower()), ctx)
            stmts, toks = _parse_at_level(sess, stmt or "", inner)
            sess.tokens = toks
            yield from sess.run_block(stmts, inner)
    except Return:
        pass
    except GeneratorExit:
        sess.database = database
        raise
    except Exception:
        yield from _database_back(sess, database)
        raise
    finally:
        sess.exec_level -= 1
        sess.tokens = saved
        sess.drop_table_vars(inner)
    yield from _database_back(sess, database)
    for inner_name, outer_name in outputs:
        src = inner.vars[inner_name.lower()]
        dst = ctx.get_var(outer_name)
        dst.value = sess.to_var(src.value, src.type, dst.type)
        ctx.bound_outputs.add(outer_name.lower())


def sys_executesql(sess, st, ctx):
    stmt = arg_value(sess, ctx, st.args, 0, ("sp_executesql", "@statement"))
    rest = st.args[1:]
    decl = None
    if rest and (rest[0][0] is None or rest[0][0].lower() == "@params"):
        decl = arg_value(sess, ctx, rest, 0, ("sp_executesql", "@params"))
        rest = rest[1:]
    yield from run_with_params(sess, stmt, decl, rest, ctx, "sp_executesql")


def set_output(sess, ctx, arg, value, typ):
    expr = arg[1]
    if isinstance(expr, A.Var) and arg[2]:
        var = ctx.get_var(expr.name)
        var.value = sess.to_var(value, typ, var.type)
        ctx.bound_outputs.add(expr.name.lower())


def sys_prepare(sess, st, ctx, execute=False):
    from .. import sqltypes as T
    what = "sp_prepexec" if execute else "sp_prepare"
    if len(st.args) < 3:
        raise sql_error(201, what, ["@handle", "@params", "@stmt"][len(st.args)])
    decl = arg_value(sess, ctx, st.args, 1, (what, "@params"))
    stmt = arg_value(sess, ctx, st.args, 2, (what, "@stmt"))
    parse_batch(stmt or "", [d[0] for d in sess.parse_param_declarations(decl)])  # fails now if bad
    if not execute and len(st.args) > 3:
        # the options argument (1: the text holds no parameter markers to rewrite)
        arg_value(sess, ctx, st.args, 3, (what, "@options"))
    sess.prepared_seq += 1
    handle = sess.prepared_seq
    sess.prepared[handle] = (stmt, decl)
    set_output(sess, ctx, st.args[0], handle, T.T_INT)
    if execute:
        yield from run_with_params(sess, stmt, decl, st.args[3:], ctx, what)
    else:
        # the prepare describes the statement's results: their metadata, no rows
        yield from describe_only(sess, stmt, decl, ctx, what)


def describe_only(sess, stmt, decl, ctx, what):
    """The result-set metadata `stmt` would give, found under FMTONLY: nothing runs."""
    saved = sess.fmtonly, sess.describing
    sess.fmtonly = sess.describing = True
    try:
        for ev in run_with_params(sess, stmt, decl, [], ctx, what):
            if isinstance(ev, ResultSet):
                yield ResultSet(ev.columns, [], None, ev.order_by)
                yield Done(None, in_proc=True)
            elif not isinstance(ev, Done):
                yield ev
    finally:
        sess.fmtonly, sess.describing = saved


def sys_prepexec(sess, st, ctx):
    yield from sys_prepare(sess, st, ctx, execute=True)


def _handle(sess, ctx, st, what):
    handle = arg_value(sess, ctx, st.args, 0, (what, "@handle"))
    if handle not in sess.prepared:
        raise SqlError(8179, 16, f"Could not find prepared statement with handle {handle}.", 4)
    return handle


def sys_execute(sess, st, ctx):
    entry = sess.prepared[_handle(sess, ctx, st, "sp_execute")]
    yield from run_with_params(sess, entry[0], entry[1], st.args[1:], ctx, "sp_execute")


def sys_unprepare(sess, st, ctx):
    # a client may release a handle well after its last use (a deferred release), even after
    # other statements were prepared: any live handle of the session is accepted
    del sess.prepared[_handle(sess, ctx, st, "sp_unprepare")]
    return
    yield  # pragma: no cover


SYSTEM_PROCS = {"sp_executesql": sys_executesql, "sp_prepare": sys_prepare, "sp_prepexec": sys_prepexec,
                "sp_execute": sys_execute, "sp_unprepare": sys_unprepare}
