"""Stored procedures (CREATE / DROP PROCEDURE, EXEC) and the system procedures a batch may
call: sp_executesql, sp_prepare, sp_prepexec, sp_execute, sp_unprepare."""
from __future__ import annotations


from ...results import Done, ReturnStatus
from .. import ast as A
from .. import sqltypes as T
from ..batch import BatchContext, Return, Variable
from ..errors import SqlError, sql_error
from ..parser import parse_batch
from ..storage import ProcMeta
from .compile import first_compile_error


def run_create_proc(sess, st, ctx):
    dbl, namel, db = sess.object_key(st.parts)
    if not sess.store.db_exists(db):
        raise sql_error(911, db)
    if (dbl, namel) in sess.store.procs and not st.replace:
        raise sql_error(2714, st.parts[-1])
    params = [(n, T.make_type(tdecl, None, sess.collation, col_index=i + 1), default, out)
              for i, (n, tdecl, default, out) in enumerate(st.params)]
    sess.store.procs[(dbl, namel)] = ProcMeta(sess.store.db_canonical(db), st.parts[-1], params, st.body,
                                              st.body_line)
    yield sess.done(None)


def run_drop_proc(sess, st, ctx):
    for parts in st.names:
        dbl, namel, _ = sess.object_key(parts)
        if sess.store.procs.pop((dbl, namel), None) is None and not st.if_exists:
            raise SqlError(3701, 11, f"Cannot drop the procedure '{'.'.join(parts)}', because it does not "
                           "exist or you do not have permission.", 5)
    yield sess.done(None)


def run_proc(sess, proc, args, ctx):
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
        v, vt = sess.eval_scalar(ctx, expr)
        given[p[0].lower()] = sess.to_var(v, vt, p[1])
        if is_out and p[3] and isinstance(expr, A.Var):
            outputs.append((p[0], expr.name))
    for name, typ, default, _ in proc.params:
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
    return ret, inner


def _parse_at_level(sess, text, ctx):
    """Parse (and compile) the body a procedure or sp_executesql runs. Its errors belong to
    the level it runs at: a TRY around the call takes them."""
    try:
        stmts, toks = parse_batch(text, ctx.vars.keys())
        err = first_compile_error(sess, stmts, ctx)
    except SqlError as e:
        e.level = sess.exec_level
        raise
    if err is not None:
        err.level = sess.exec_level
        raise err
    return stmts, toks


def run_exec(sess, st, ctx):
    name = ".".join(p for p in st.name if p)
    errors_before = sess.errors_sent
    system = SYSTEM_PROCS.get(st.name[-1].lower())
    if system is not None:
        yield from system(sess, st, ctx)
        yield ReturnStatus(0)
    else:
        dbl, namel, _ = sess.object_key(st.name)
        proc = sess.store.procs.get((dbl, namel))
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


def run_with_params(sess, stmt, decl, rest, ctx, procname):
    """Run statement text with its declared parameters bound from (name, expr, output)
    arguments, as sp_executesql and sp_execute do."""
    declared = sess.parse_param_declarations(decl)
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
        v, vt = sess.eval_scalar(ctx, expr)
        params[match[0]] = (match[1], sess.to_var(v, vt, match[1]))
        if is_out and match[2] and isinstance(expr, A.Var):
            outputs.append((match[0], expr.name))
    for d in declared:
        params.setdefault(d[0], (d[1], None))
    inner = BatchContext()
    for k, (t, v) in params.items():
        inner.vars[k.lower()] = Variable(k, t, v)
    saved = sess.tokens
    sess.exec_level += 1
    try:
        stmts, toks = _parse_at_level(sess, stmt or "", inner)
        sess.tokens = toks
        yield from sess.run_block(stmts, inner)
    except Return:
        pass
    finally:
        sess.exec_level -= 1
        sess.tokens = saved
        sess.drop_table_vars(inner)
    for inner_name, outer_name in outputs:
        src = inner.vars[inner_name.lower()]
        dst = ctx.get_var(outer_name)
        dst.value = sess.to_var(src.value, src.type, dst.type)


def sys_executesql(sess, st, ctx):
    stmt = arg_value(sess, ctx, st.args, 0, ("sp_executesql", "@statement"))
    rest = st.args[1:]
    decl = None
    if rest and (rest[0][0] is None or rest[0][0].lower() == "@params"):
        decl = arg_value(sess, ctx, rest, 0, ("sp_executesql", "@params"))
        rest = rest[1:]
    yield from run_with_params(sess, stmt, decl, rest, ctx, "sp_executesql")


def set_output(sess, ctx, arg, value):
    expr = arg[1]
    if isinstance(expr, A.Var):
        var = ctx.get_var(expr.name)
        var.value = sess.to_var(value, T.T_INT, var.type)


def sys_prepare(sess, st, ctx, execute=False):
    what = "sp_prepexec" if execute else "sp_prepare"
    if len(st.args) < 3:
        raise sql_error(201, what, ["@handle", "@params", "@stmt"][len(st.args)])
    decl = arg_value(sess, ctx, st.args, 1, (what, "@params"))
    stmt = arg_value(sess, ctx, st.args, 2, (what, "@stmt"))
    parse_batch(stmt or "", [d[0] for d in sess.parse_param_declarations(decl)])  # fails now if bad
    sess.prepared_seq += 1
    handle = sess.prepared_seq
    sess.prepared[handle] = (stmt, decl)
    set_output(sess, ctx, st.args[0], handle)
    if execute:
        yield from run_with_params(sess, stmt, decl, st.args[3:], ctx, what)


def sys_prepexec(sess, st, ctx):
    yield from sys_prepare(sess, st, ctx, execute=True)


def sys_execute(sess, st, ctx):
    handle = arg_value(sess, ctx, st.args, 0, ("sp_execute", "@handle"))
    entry = sess.prepared.get(handle)
    if entry is None:
        raise SqlError(8179, 16, f"Could not find prepared statement with handle {handle}.", 4)
    yield from run_with_params(sess, entry[0], entry[1], st.args[1:], ctx, "sp_execute")


def sys_unprepare(sess, st, ctx):
    handle = arg_value(sess, ctx, st.args, 0, ("sp_unprepare", "@handle"))
    sess.prepared.pop(handle, None)
    return
    yield  # pragma: no cover


SYSTEM_PROCS = {"sp_executesql": sys_executesql, "sp_prepare": sys_prepare, "sp_prepexec": sys_prepexec,
                "sp_execute": sys_execute, "sp_unprepare": sys_unprepare}
