"""SELECT: result sets, variable assignment and SELECT INTO."""
from __future__ import annotations


from ...results import ResultSet
from ..batch import RowStream
from ..errors import SqlError, sql_error
from ..query import plan_select
from ..storage import ColMeta
from .rows import insert_rows


def run_select(sess, st, ctx):
    if st.from_:
        yield from sess.maybe_implicit_tran()
    try:
        plan = plan_select(sess, ctx, st)
    except SqlError as e:
        if sess.describing and e.number == 208 and "'#" in e.text:
            # a #temp table the statement makes before this one: it exists once the
            # statement is executed, so the prepare cannot describe this result yet
            yield sess.done(None)
            return
        raise
    if st.into:
        if sess.fmtonly:
            # described, not run: the table is made when the statement runs (a prepared
            # SELECT INTO creates nothing until it is executed)
            yield sess.done(None)
            return
        yield from select_into(sess, st, plan)
        return
    if plan.assigns:
        n = 0
        for row in plan.rows():
            n += 1
            for name, i, t in plan.assigns:
                var = ctx.get_var(name)
                var.value = sess.to_var(row[i], t, var.type)
        sess.rowcount = n
        sess.last_error = 0
        yield sess.done(n, select=True)
        return
    key = None
    if plan.cacheable:
        versions = tuple(sorted({(t.physical, sess.store.version(t)) for t in plan.tables}))
        key = (sess.database, sess.norm_key(st), versions, sess.dateformat)
    if sess.fmtonly:
        yield ResultSet(plan.columns, [], None, plan.order_by)
        yield sess.done(None)
        return
    stream = RowStream(plan.rows, sess.cancel_check)
    yield ResultSet(plan.columns, stream, key, plan.order_by)
    if not stream.started and key is not None:
        n = sess.store.known_rowcount(key)
        if n is None:
            for _ in stream:
                pass
        else:
            stream.count = n
            stream.complete = True
    if stream.error is not None:
        sess.rowcount = stream.count
        raise stream.error
    if stream.complete and key is not None:
        sess.store.remember_rowcount(key, stream.count)
    sess.rowcount = stream.count
    sess.last_error = 0
    yield sess.done(stream.count)


def select_into(sess, st, plan):
    for c in plan.columns:
        if not c.name:
            raise sql_error(50000, "An object or column name is missing or empty. For SELECT INTO "
                            "statements, verify each column has a name.", severity=16)
    db, name, owner = sess.split_name(st.into)
    if db is None:
        raise sql_error(208, ".".join(st.into))
    with sess.statement():
        name = sess.new_table_name(db, name, owner, st.into[-1])
        metas = [ColMeta(c.name, c.type, c.nullable, None, None) for c in plan.columns]
        t = sess.store.create_table((db, name, metas, [], None, []), owner)
        n = insert_rows(sess, t, list(range(len(metas))), [c.type for c in plan.columns], plan.rows(), "INSERT")
    sess.temp_table_made(t)
    sess.rowcount = n
    sess.last_error = 0
    yield sess.done(n, select=True)
