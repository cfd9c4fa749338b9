"""User-defined table types (CREATE / DROP TYPE ... AS TABLE) and bulk load: INSERT BULK names
the target, and the rows follow in a BULK LOAD message (Session.bulk_load)."""
from __future__ import annotations

from ...results import Done
from .. import sqltypes as T
from ..errors import SqlError, sql_error
from ..storage import TableTypeMeta
from .rows import default_fn, insert_rows


def run_create_type(sess, st, ctx):
    dbl, namel, db = sess.object_key(st.parts)
    if not sess.store.db_exists(db):
        raise sql_error(911, db)
    if (dbl, namel) in sess.store.table_types:
        raise sql_error(2714, st.parts[-1])
    # the columns are checked now, as CREATE TABLE checks them (and nothing is kept of them)
    for i, cd in enumerate(st.table.columns):
        if cd.collation and T.known_collation(cd.collation) is None:
            raise sql_error(50000, f"Invalid collation '{cd.collation}'.", severity=16)
        T.make_type(cd.type, None, sess.collation, cast=False, col_index=i + 1)
    names = [cd.name.lower() for cd in st.table.columns]
    if len(set(names)) != len(names):
        dup = next(n for n in names if names.count(n) > 1)
        raise sql_error(2705, dup, st.parts[-1])
    sess.store.table_types[(dbl, namel)] = TableTypeMeta(sess.store.db_canonical(db), st.parts[-1], st.table)
    yield sess.done(None)


def run_drop_type(sess, st, ctx):
    for parts in st.names:
        dbl, namel, _ = sess.object_key(parts)
        tt = sess.store.table_types.get((dbl, namel))
        if tt is None:
            if st.if_exists:
                continue
            raise sql_error(218, ".".join(parts))
        for proc in list(sess.store.procs.values()):
            if any(p[1].name == "table" and (p[1].table_type or "").lower() == namel for p in proc.params):
                raise sql_error(3732, tt.name, proc.name)
        del sess.store.table_types[(dbl, namel)]
    yield sess.done(None)


def run_insert_bulk(sess, st, ctx):
    meta = sess.resolve_table(st.target)
    idx = []
    for name, tdecl, _ in st.columns:
        ci = meta.by_name.get(name.lower())
        if ci is None:
            raise sql_error(207, name)
        if ci in idx:
            raise sql_error(264, name)
        T.make_type(tdecl, None, sess.collation, cast=False)  # an unknown type fails here
        idx.append(ci)
    sess.bulk_pending = (st.target, idx, {k.upper(): v for k, v in st.options.items()})
    yield sess.done(None)


def bulk_load(sess, columns, rows):
    """Insert the rows of a BULK LOAD message into the table the INSERT BULK named. columns:
    what the message's COLMETADATA described (each with .info.sql_type)."""
    pending, sess.bulk_pending = sess.bulk_pending, None
    if pending is None:
        raise sql_error(4804, "A bulk load data stream arrived without an INSERT BULK statement before it.")
    target, idx, options = pending
    meta = sess.resolve_table(target)
    if len(columns) != len(idx):
        raise sql_error(4804, f"The bulk load data has {len(columns)} columns where INSERT BULK named {len(idx)}.")
    types = [c.info.sql_type for c in columns]
    keep = list(range(len(idx)))
    ident = meta.identity_index
    keep_identity = "KEEP_IDENTITY" in options
    # without KEEP_IDENTITY the server numbers the rows itself; the rowversion is always its own
    keep = [j for j in keep if not (idx[j] == ident and not keep_identity)
            and not meta.columns[idx[j]].rowversion]
    target_idx = [idx[j] for j in keep]
    src_types = [types[j] for j in keep]
    defaults = {}
    if "KEEP_NULLS" not in options:
        # a NULL in the data takes the column's default, where it has one
        for k, ci in enumerate(target_idx):
            dfn = default_fn(sess, meta, ci)
            if dfn is not None:
                defaults[k] = dfn
    source = []
    for r in rows:
        vals = [r[j] for j in keep]
        for k, dfn in defaults.items():
            if vals[k] is None:
                vals[k] = dfn()
        source.append(vals)
    saved = sess.identity_insert
    if keep_identity and ident is not None and ident in target_idx:
        sess.identity_insert = meta.physical
    try:
        with sess.statement():
            n = insert_rows(sess, meta, target_idx, src_types, source, "INSERT")
    finally:
        sess.identity_insert = saved
    sess.rowcount = n
    return [Done(n)]


def bulk_load_events(sess, columns, rows):
    try:
        return bulk_load(sess, columns, rows)
    except SqlError as e:
        sess.last_error = e.number
        return [sess.message(e, 1), Done(error=True)]

