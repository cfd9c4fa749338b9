"""What SQL Server finds when it compiles a batch before running any of it.

A column that does not exist in a table that does exist (207) fails the whole batch at
compile time: nothing of the batch runs. A statement on a table that does not exist yet
(one the batch creates, a #temp table) is resolved only when it runs, so this pass skips
it, and any error other than 207 is left for the run to report where it happens.
"""
from __future__ import annotations

from .. import ast as A
from ..batch import BatchContext, Variable
from ..errors import SqlError, sql_error
from ..expr import Compiler
from ..query import plan_select
from .rows import dml_source

# statements whose body is more statements
_NESTED = {
    A.Block: lambda st: st.body,
    A.TryCatch: lambda st: list(st.body) + list(st.handler),
    A.While: lambda st: [st.body],
    A.If: lambda st: [st.then] + ([st.else_] if st.else_ is not None else []),
}


class _Stop(Exception):
    """Later statements compile in a context this pass does not know (USE)."""


def first_compile_error(sess, stmts, ctx):
    """The 207 error the batch fails with at compile time, or None."""
    scratch = BatchContext()
    scratch.vars = dict(ctx.vars)
    saved = sess.table_vars
    sess.table_vars = scratch.table_vars
    try:
        for st in stmts:
            err = _walk(sess, st, scratch)
            if err is not None:
                return err
    except _Stop:
        pass
    finally:
        sess.table_vars = saved
    return None


def _walk(sess, st, ctx):
    kind = type(st)
    if kind is A.Use:
        raise _Stop()
    nested = _NESTED.get(kind)
    if nested is not None:
        for inner in nested(st):
            err = _walk(sess, inner, ctx)
            if err is not None:
                return err
        return None
    if kind is A.Declare:
        _declare(sess, st, ctx)
        return None
    check = _CHECKS.get(kind)
    if check is None:
        return None
    try:
        check(sess, st, ctx)
    except SqlError as e:
        if e.number == 207:
            if e.line is None:
                e.line = st.line
            return e
    except Exception:
        pass  # the run reports it where it happens
    return None


def _declare(sess, st, ctx):
    for name, tdecl, _ in st.vars:
        if tdecl is None:
            continue  # a table variable exists only once the batch runs
        try:
            t = sess.resolve_type(tdecl)
        except SqlError:
            continue
        if t.name != "table":
            ctx.vars[name.lower()] = Variable(name, t, None)


def _select(sess, st, ctx):
    plan_select(sess, ctx, st)


def _with(sess, st, ctx):
    saved = dict(ctx.ctes)
    for name, cols, sel in st.ctes:
        ctx.ctes[name.lower()] = (name, cols, sel)
    try:
        check = _CHECKS.get(type(st.stmt))
        if check is not None:
            check(sess, st.stmt, ctx)
    finally:
        ctx.ctes = saved


def _insert(sess, st, ctx):
    meta = sess.resolve_table(st.target)
    for c in st.columns or ():
        if c.lower() not in meta.by_name:
            raise sql_error(207, c)
    comp = Compiler(sess, ctx)
    for row in st.values or ():
        for e in row:
            if not (isinstance(e, A.Literal) and e.kind == "default"):
                comp.compile(e)
    if st.select is not None:
        plan_select(sess, ctx, st.select)


def _update(sess, st, ctx):
    meta, scope, _, _ = dml_source(sess, st.target, st.from_, st.where, ctx)
    comp = Compiler(sess, ctx, scope)
    if st.where is not None:
        comp.condition(st.where)
    for target, _, e in st.sets:
        if target[0] != "@" and target[-1].lower() not in meta.by_name:
            raise sql_error(207, target[-1])
        if not (isinstance(e, A.Literal) and e.kind == "default"):
            comp.compile(e)


def _delete(sess, st, ctx):
    _, scope, _, _ = dml_source(sess, st.target, st.from_, st.where, ctx)
    if st.where is not None:
        Compiler(sess, ctx, scope).condition(st.where)


_CHECKS = {A.Select: _select, A.WithStmt: _with, A.Insert: _insert, A.Update: _update, A.Delete: _delete}
