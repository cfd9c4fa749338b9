"""CREATE / ALTER / DROP TABLE, CREATE INDEX, CREATE / DROP VIEW."""
from __future__ import annotations

import time
import zlib

from .. import sqltypes as T
from ..batch import BatchContext
from ..errors import SqlError, sql_error
from ..expr import Compiler, Scope, ScopeColumn, Source
from ..parser import Parser
from ..query import plan_select
from ..storage import ColMeta
from .rows import column_converter, default_fn, insert_raw, read_all


def is_rowversion(tdecl):
    return tdecl.name.lower() in ("rowversion", "timestamp")


def run_create_table(sess, st, ctx):
    yield from sess.maybe_implicit_tran()
    create_table(sess, st)
    sess.rowcount = 0
    yield sess.done(None)


def create_table(sess, st):
    db, name, owner = sess.split_name(st.parts)
    if db is None:
        raise sql_error(911, st.parts[-3] if len(st.parts) >= 3 else sess.database)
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
        t = T.make_type(cd.type, coll, sess.collation, cast=False, col_index=i + 1)
        if cd.collation and not T.is_str(t):
            raise sql_error(50000, f"Expression type {t.name} is invalid for COLLATE clause.",
                            severity=16)
        nullable = cd.nullable
        rowversion = is_rowversion(cd.type)
        if rowversion:
            if any(c.rowversion for c in cols):
                raise sql_error(2738, name, cd.name)
            if nullable is None:
                nullable = False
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
            Compiler(sess, BatchContext()).compile(cd.default)  # reject column references now
        cols.append(ColMeta(cd.name, t, nullable, cd.identity, cd.default_text, rowversion))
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
        Compiler(sess, BatchContext(), scope).condition(Parser(text).expr())  # reject bad ones now
        if not cname:
            tag = f"{name.lstrip('#')[:8]}__{col[:8]}" if col else name.lstrip("#")[:8]
            cname = f"CK__{tag}__{zlib.crc32((name + text + str(len(checks))).encode()):08X}"
        checks.append((cname, text, col))
    fks = []
    for fname, ccols, pparts, pcols, on_delete in st.fks or ():
        fks.append(foreign_key(sess, name, cols, pk, fname, ccols, pparts, pcols, on_delete, owner))
    if pk and not pk_name:
        pk_name = f"PK__{name.lstrip('#')[:8]}__{zlib.crc32((name + str(time.time())).encode()):08X}"
    with sess.statement():
        name = sess.new_table_name(db, name, owner, st.parts[-1])
        t = sess.store.create_table((db, name, cols, pk, pk_name, uniques), owner, checks, fks)
    sess.temp_table_made(t)


def foreign_key(sess, name, cols, pk, fname, ccols, pparts, pcols, on_delete, owner):
    if on_delete not in ("NO ACTION", "CASCADE"):
        raise sql_error(50000, f"ON DELETE {on_delete} is not supported by this server.", severity=16)
    pname = pparts[-1]
    fname = fname or f"FK__{name.lstrip('#')[:8]}__{pname.lstrip('#')[:8]}__" \
                     f"{zlib.crc32((name + pname + ','.join(ccols)).encode()):08X}"
    if len(pparts) == 1 and pname.lower() == name.lower():
        parent_cols = [c.name for c in cols]
        parent_pk = [cols[i].name for i in pk]
    else:
        parent = sess.resolve_table(pparts, must_exist=False)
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


def alter_column_meta(sess, cd, index, table):
    coll = None
    if cd.collation:
        coll = T.known_collation(cd.collation)
        if coll is None:
            raise sql_error(50000, f"Invalid collation '{cd.collation}'.", severity=16, state=1)
    t = T.make_type(cd.type, coll, sess.collation, cast=False, col_index=index + 1)
    if cd.primary_key or cd.unique or cd.identity or is_rowversion(cd.type):
        raise sql_error(50000, f"ALTER TABLE on '{table}': PRIMARY KEY, UNIQUE, IDENTITY and rowversion "
                        "columns can only be declared by CREATE TABLE on this server.", severity=16)
    return ColMeta(cd.name, t, cd.nullable is not False, None, cd.default_text)


def run_alter_table(sess, st, ctx):
    """ALTER TABLE ADD / DROP COLUMN / ALTER COLUMN: the table is rebuilt under a new physical
    name with its rows carried over (converted where a column's type changes)."""
    yield from sess.maybe_implicit_tran()
    meta = sess.resolve_table(st.parts)
    old_cols = meta.columns
    new_cols = [ColMeta(c.name, c.type, c.nullable, c.identity, c.default_text, c.rowversion) for c in old_cols]
    source = list(range(len(old_cols)))  # where each new column's value comes from (None: new)
    convs = {}
    if st.action == "ADD":
        for cd in st.columns:
            if cd.name.lower() in {c.name.lower() for c in new_cols}:
                raise sql_error(2705, cd.name, meta.name)
            new_cols.append(alter_column_meta(sess, cd, len(new_cols), meta.name))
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
                           f"data column in table '{meta.name}'. A table must have at least one data column.", 1)
    else:
        cd = st.columns[0]
        k = next((i for i, c in enumerate(new_cols) if c.name.lower() == cd.name.lower()), None)
        if k is None:
            raise sql_error(207, cd.name)
        col = alter_column_meta(sess, cd, k, meta.name)
        col.default_text = new_cols[k].default_text
        col.identity = new_cols[k].identity
        new_cols[k] = col
        convs[k] = T.converter(old_cols[source[k]].type, T.wide_type(col.type), None, sess.dateformat)
    pk = [source.index(i) for i in meta.pk]
    uniques = [(n, [source.index(i) for i in cols]) for n, cols in meta.uniques]
    sess.lock_store()
    try:
        sess.store.conn.execute("SAVEPOINT stmt")
        try:
            rows = [r for _, r in read_all(sess, meta, ctx, None)]
            ident = sess.store.identity.get(meta.physical)
            sess.store.drop_table(meta)
            dropped = {n.lower() for n in (st.names or ())}
            checks = [c for c in meta.checks if not (c[2] and c[2].lower() in dropped)]
            fks = [(fname, [source.index(i) for i in idx], pname, pcols, od)
                   for fname, idx, pname, pcols, od in meta.fks if all(i in source for i in idx)]
            t = sess.store.create_table((meta.db, meta.name, new_cols, pk, meta.pk_name, uniques), meta.owner,
                                        checks, fks)
            if t.identity_index is not None:
                sess.store.identity[t.physical] = ident
            if rows:
                defaults = {}
                for k, src in enumerate(source):
                    if src is None:
                        dfn = default_fn(sess, t, k) if not new_cols[k].nullable else None
                        if dfn is None and not new_cols[k].nullable:
                            raise SqlError(4901, 16, "ALTER TABLE only allows columns to be added that can "
                                           "contain nulls, or have a DEFAULT definition specified. Column "
                                           f"'{new_cols[k].name}' cannot be added to non-empty table "
                                           f"'{meta.name}' because it does not satisfy these conditions.", 1)
                        defaults[k] = dfn
                checks = {k: column_converter(sess, t, k, T.wide_type(new_cols[k].type), "UPDATE")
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
                insert_raw(sess, t, out)
            sess.store.conn.execute("RELEASE stmt")
        except BaseException:
            sess.rollback_statement()
            raise
    finally:
        sess.store.release()
    yield sess.done(None)


def run_create_index(sess, st, ctx):
    yield sess.done(None)


def run_drop_table(sess, st, ctx):
    yield from sess.maybe_implicit_tran()
    sess.lock_store()
    try:
        for parts in st.names:
            meta = sess.resolve_table(parts, must_exist=False)
            if meta is None:
                if st.if_exists:
                    continue
                raise sql_error(3701, ".".join(parts))
            if any(child.physical != meta.physical for child, _ in sess.store.referencing(meta)):
                raise sql_error(3726, meta.name)
            sess.store.conn.execute("SAVEPOINT stmt")
            try:
                sess.store.drop_table(meta)
                sess.store.conn.execute("RELEASE stmt")
            except BaseException:
                sess.rollback_statement()
                raise
            if sess.identity_insert == meta.physical:
                sess.identity_insert = None
    finally:
        sess.store.release()
    sess.rowcount = 0
    yield sess.done(None)


def run_create_view(sess, st, ctx):
    dbl, namel, db = sess.object_key(st.parts)
    if not sess.store.db_exists(db):
        raise sql_error(911, db)
    if ((dbl, namel) in sess.store.views and not st.replace) or \
            sess.resolve_table(st.parts, must_exist=False) is not None:
        raise sql_error(2714, st.parts[-1])
    # planned once now so that a broken definition fails the CREATE
    plan_select(sess, BatchContext(), st.select)
    sess.store.views[(dbl, namel)] = (st.parts[-1], st.columns, st.text)
    yield sess.done(None)


def run_drop_view(sess, st, ctx):
    for parts in st.names:
        dbl, namel, _ = sess.object_key(parts)
        if sess.store.views.pop((dbl, namel), None) is None and not st.if_exists:
            raise SqlError(3701, 11, f"Cannot drop the view '{'.'.join(parts)}', because it does not exist "
                           "or you do not have permission.", 5)
    yield sess.done(None)
