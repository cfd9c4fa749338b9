"""INSERT, UPDATE, DELETE and TRUNCATE TABLE."""
from __future__ import annotations

import sqlite3

from ...results import Column, EnvChange, Message, ResultSet
from .. import ast as A
from .. import sqltypes as T
from ..errors import SqlError, sql_error
from ..expr import CExpr, Compiler, Scope, ScopeColumn, Source
from ..query import plan_select
from .procedures import run_exec
from .rows import (check_fns, column_converter, default_fn, delete_rows, dml_source, fk_checks, insert_rows,
                   referencing_rows)


def check_writable(ctx, target):
    """A table-valued parameter is READONLY."""
    if len(target) == 1 and target[0].lower() in ctx.readonly:
        raise sql_error(10700, target[0])


def run_insert(sess, st, ctx):
    check_writable(ctx, st.target)
    yield from sess.maybe_implicit_tran()
    meta = sess.resolve_table(st.target)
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
        if ident is not None and sess.identity_insert == meta.physical:
            raise sql_error(8101, meta.name)
        idx = [i for i in range(ncol) if i != ident]
    comp = Compiler(sess, ctx)
    # the server sets a rowversion column: only DEFAULT may stand for it
    rv = meta.rowversion_index
    rv_given = rv is not None and rv in idx
    if rv_given and st.values is None:
        raise sql_error(273)
    if st.values is not None:
        compiled = []
        for row in st.values:
            if len(row) != len(idx):
                if st.columns is None:
                    raise sql_error(213)
                raise sql_error(109 if len(row) < len(idx) else 110)
            compiled.append([None if isinstance(e, A.Literal) and e.kind == "default" else comp.compile(e)
                             for e in row])
            if rv_given and compiled[-1][idx.index(rv)] is not None:
                raise sql_error(273)
        # DEFAULT inside VALUES: evaluate the column default (or NULL) for that cell
        src_types = []
        for j in range(len(idx)):
            ts = [r[j].type for r in compiled if r[j] is not None]
            src_types.append(ts[0] if ts and all(t == ts[0] for t in ts) else None)
        rows = values_rows(sess, meta, idx, compiled, src_types)
        src_types = [t if t is not None else T.wide_type(meta.columns[ci].type)
                     for t, ci in zip(src_types, idx)]
    elif st.exec_ is not None:
        # the procedure's result sets become the rows; its other events go to the client
        captured = []
        exec_st = st.exec_
        exec_st.line = st.line
        for ev in run_exec(sess, exec_st, ctx):
            if isinstance(ev, ResultSet):
                if len(ev.columns) != len(idx):
                    raise sql_error(213)
                captured.append((ev.columns, list(ev.rows)))
            elif isinstance(ev, (Message, EnvChange)):
                yield ev
        src_types = [T.wide_type(meta.columns[ci].type) for ci in idx]
        rows = []
        for cols_, data in captured:
            convs = [T.converter(c.type, t, None, sess.dateformat) for c, t in zip(cols_, src_types)]
            rows.extend(tuple(v if f is None or v is None else f(v) for v, f in zip(r, convs)) for r in data)
    elif st.select is not None:
        plan = plan_select(sess, ctx, st.select)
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
    with sess.statement():
        n = insert_rows(sess, meta, idx, src_types, rows, "INSERT", output=out)
    if st.output:
        yield from output_rows(sess, st.output, meta, ctx, out, None)
    sess.rowcount = n
    sess.last_error = 0
    yield sess.done(n)


def values_rows(sess, meta, idx, compiled, src_types):
    for r in compiled:
        out = []
        for j, ce in enumerate(r):
            if ce is None:
                dfn = default_fn(sess, meta, idx[j])
                out.append(dfn() if dfn else None)
                continue
            v = ce.fn(())
            if src_types[j] is None and v is not None:
                # mixed types in one VALUES column: bring each to the column's family here
                conv = T.converter(ce.type, T.wide_type(meta.columns[idx[j]].type), None, sess.dateformat)
                v = conv(v) if conv else v
            out.append(v)
        yield out


def output_rows(sess, items, meta, ctx, new_rows, old_rows):
    cols = [ScopeColumn(c.name, c.type, c.nullable, bool(c.identity), meta.name) for c in meta.columns]
    n = len(cols)
    sources = []
    if old_rows is not None:
        sources.append(Source("deleted", {"deleted"}, cols, 0))
    if new_rows is not None:
        sources.append(Source("inserted", {"inserted"}, cols, n if old_rows is not None else 0))
    scope = Scope(sources)
    comp = Compiler(sess, ctx, scope)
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
                columns.append(Column(c.name, c.type, c.nullable, c.identity, meta.name, user_type=c.user_type))
            continue
        ce = comp.compile(it.expr)
        exprs.append(ce)
        name = it.alias
        if name is None and ce.colinfo is not None:
            name = ce.colinfo[0].columns[ce.colinfo[1]].name
        columns.append(Column(name or "", ce.type, ce.nullable, computed=ce.colinfo is None))
    if old_rows is not None and new_rows is not None:
        rows = [o + nw for o, nw in zip(old_rows, new_rows)]
    else:
        rows = new_rows if new_rows is not None else old_rows
    data = [tuple(e.fn(r) for e in exprs) for r in rows]
    yield ResultSet(columns, data)


def run_update(sess, st, ctx):
    check_writable(ctx, st.target)
    yield from sess.maybe_implicit_tran()
    meta, scope, src, producer = dml_source(sess, st.target, st.from_, st.where, ctx)
    comp = Compiler(sess, ctx, scope)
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
        if meta.columns[ci].rowversion:
            raise sql_error(272)
        if isinstance(e, A.Literal) and e.kind == "default":
            dfn = default_fn(sess, meta, ci)
            sets.append((ci, None, (lambda row, d=dfn: d() if d else None)))
            continue
        if op != "=":
            e = A.Binary(op[0], A.ColRef((qual, meta.columns[ci].name)), e)
        ce = comp.compile(e)
        conv = column_converter(sess, meta, ci, ce.type, "UPDATE")
        sets.append((ci, conv, ce.fn))
    rv = meta.rowversion_index
    if rv is not None and sets:
        sets.append((rv, None, lambda row: sess.store.next_rowversion(meta.db)))  # every changed row
    encs = meta.writer()
    checks = check_fns(sess, meta, "UPDATE")
    changed = {ci for ci, _, _ in sets}
    fk_tests = fk_checks(sess, meta, "UPDATE", only=changed)
    referenced = [(child, fk) for child, fk in sess.store.referencing(meta)
                  if {meta.by_name[c.lower()] for c in fk[3]} & changed]
    tname = f"{meta.db}.dbo.{meta.name}"
    out_old = [] if st.output else None
    out_new = [] if st.output else None
    sess.lock_store()
    try:
        sess.store.conn.execute("SAVEPOINT stmt")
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
                    var.value = sess.to_var(ce.fn(row), ce.type, var.type)
                for fn, msg in checks:
                    if fn(new) is False:
                        raise SqlError(547, 16, msg, 0)
                for check in fk_tests:
                    check(new)
                for child, (fname, cidx, _, pcols, _) in referenced:
                    pidx = [meta.by_name[c.lower()] for c in pcols]
                    key = [old[i] for i in pidx]
                    if any(v is None for v in key) or [new[i] for i in pidx] == key:
                        continue
                    if referencing_rows(sess, child, cidx, key, [meta.columns[i].type for i in pidx]):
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
                    sess.store.conn.executemany(sql, updates)
                except sqlite3.IntegrityError:
                    raise SqlError(2627, 14, f"Violation of PRIMARY KEY constraint "
                                   f"'{meta.pk_name or 'PK__' + meta.name[:8]}'. Cannot insert duplicate key "
                                   f"in object 'dbo.{meta.name}'.", 1)
                sess.store.touch(meta)
            sess.store.conn.execute("RELEASE stmt")
        except BaseException:
            sess.rollback_statement()
            raise
    finally:
        sess.store.release()
    if st.output:
        yield from output_rows(sess, st.output, meta, ctx, out_new, out_old)
    sess.rowcount = n
    sess.last_error = 0
    yield sess.done(n)


def run_delete(sess, st, ctx):
    check_writable(ctx, st.target)
    yield from sess.maybe_implicit_tran()
    if st.where is None and not st.output and not st.from_ and \
            not sess.store.referencing(sess.resolve_table(st.target)):
        meta = sess.resolve_table(st.target)
        sess.lock_store()
        try:
            n = sess.store.conn.execute(f"DELETE FROM {meta.qualified}").rowcount
            if n:
                sess.store.touch(meta)
        finally:
            sess.store.release()
        sess.rowcount = n
        sess.last_error = 0
        yield sess.done(n)
        return
    meta, scope, src, producer = dml_source(sess, st.target, st.from_, st.where, ctx)
    comp = Compiler(sess, ctx, scope)
    where = comp.condition(st.where).fn if st.where is not None else None
    offset = src.offset
    ridx = offset + len(meta.columns)
    out_old = [] if st.output else None
    sess.lock_store()
    try:
        sess.store.conn.execute("SAVEPOINT stmt")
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
            delete_rows(sess, meta, doomed)
            n = len(doomed)
            sess.store.conn.execute("RELEASE stmt")
        except BaseException:
            sess.rollback_statement()
            raise
    finally:
        sess.store.release()
    if st.output:
        yield from output_rows(sess, st.output, meta, ctx, None, out_old)
    sess.rowcount = n
    sess.last_error = 0
    yield sess.done(n)


def run_truncate(sess, st, ctx):
    check_writable(ctx, st.parts)
    yield from sess.maybe_implicit_tran()
    meta = sess.resolve_table(st.parts)
    if sess.store.referencing(meta):
        raise sql_error(4712, meta.name)
    sess.lock_store()
    try:
        sess.store.conn.execute(f"DELETE FROM {meta.qualified}")
        sess.store.touch(meta)
        if meta.identity_index is not None:
            sess.store.identity[meta.physical] = None
    finally:
        sess.store.release()
    sess.rowcount = 0
    yield sess.done(None)
