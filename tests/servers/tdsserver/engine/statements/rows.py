"""Writing rows: per-column conversion and length rules, defaults, identity values, CHECK and
FOREIGN KEY constraints, duplicate-key reports, and the generated row builders that keep
bulk inserts fast."""
from __future__ import annotations

import decimal
import sqlite3
import zlib

from .. import ast as A
from .. import sqltypes as T
from ..batch import BatchContext
from ..errors import SqlError, sql_error
from ..expr import Compiler, Scope, ScopeColumn, Source
from ..parser import Parser
from ..query import FromBuilder, pushdown_filters, scan_table

D = decimal.Decimal


def assign_check(sess, meta, ci, verb):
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


def column_converter(sess, meta, ci, src_type, verb):
    t = meta.columns[ci].type
    conv = T.converter(src_type, T.wide_type(t), None, sess.dateformat)
    check = assign_check(sess, meta, ci, verb)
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


def default_fn(sess, meta, ci):
    col = meta.columns[ci]
    if col.default_text is None:
        return None
    if col.default_node is None:
        p = Parser(col.default_text)
        col.default_node = p.expr()
    ce = Compiler(sess, BatchContext()).compile(col.default_node)
    conv = column_converter(sess, meta, ci, ce.type, "INSERT")
    f = ce.fn
    if conv is None:
        return lambda: f(())
    return lambda: conv(f(()))


def fk_checks(sess, meta, verb, only=None):
    """Checks that a row's foreign key values exist in the referenced tables (NULL passes)."""
    out = []
    for name, idx, pname, pcols, _ in meta.fks:
        if only is not None and not set(idx) & only:
            continue

        def check(vals, name=name, idx=idx, pname=pname, pcols=pcols):
            key = [vals[i] for i in idx]
            if any(v is None for v in key):
                return
            parent = sess.store.lookup(meta.db, pname, meta.owner)
            found = parent is not None and key_exists(sess, parent, [parent.by_name[c.lower()] for c in pcols],
                                                      key, [meta.columns[i].type for i in idx])
            if not found:
                raise SqlError(547, 16, f'The {verb} statement conflicted with the FOREIGN KEY constraint '
                               f'"{name}". The conflict occurred in database "{meta.db}", table '
                               f'"dbo.{pname}", column \'{pcols[0]}\'.', 0)
        out.append(check)
    return out


def key_params(sess, meta, cols, key, types):
    params = []
    for ci, v, t in zip(cols, key, types):
        ct = meta.columns[ci].type
        conv = T.converter(t, ct, None, sess.dateformat)
        v = conv(v) if conv else v
        enc = T.encoder(ct)
        params.append(enc(v) if enc and v is not None else v)
    return params


def key_exists(sess, meta, cols, key, types):
    where = " AND ".join(f"c{ci} = ?" for ci in cols)
    sql = f"SELECT 1 FROM {meta.qualified} WHERE {where} LIMIT 1"
    return sess.store.conn.execute(sql, key_params(sess, meta, cols, key, types)).fetchone() is not None


def referencing_rows(sess, child, cols, key, types):
    where = " AND ".join(f"c{ci} = ?" for ci in cols)
    conv = child.reader()
    sql = f"SELECT rowid, {', '.join(f'c{i}' for i in range(len(child.columns)))} FROM {child.qualified} " \
          f"WHERE {where}"
    return [(r[0], conv(r)) for r in sess.store.conn.execute(sql, key_params(sess, child, cols, key, types))]


def delete_rows(sess, meta, rows, verb="DELETE"):
    """Delete (rowid, row) pairs, first settling the foreign keys that reference them:
    NO ACTION refuses with 547, CASCADE deletes the referencing rows too."""
    gone = {rowid for rowid, _ in rows}
    for child, (fname, cidx, _, pcols, on_delete) in sess.store.referencing(meta):
        pidx = [meta.by_name[c.lower()] for c in pcols]
        types = [meta.columns[i].type for i in pidx]
        doomed = []
        seen = set()
        for _, row in rows:
            key = [row[i] for i in pidx]
            if any(v is None for v in key):
                continue
            for rid, crow in referencing_rows(sess, child, cidx, key, types):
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
            delete_rows(sess, child, doomed, verb)
    sess.store.conn.executemany(f"DELETE FROM {meta.qualified} WHERE rowid = ?", [(r,) for r in gone])
    if gone:
        sess.store.touch(meta)


def check_fns(sess, meta, verb):
    """CHECK constraints of a table as (predicate over a row of its columns, message)."""
    if not meta.checks:
        return []
    scope = Scope([Source(None, {meta.name}, [ScopeColumn(c.name, c.type, c.nullable)
                                              for c in meta.columns], 0)])
    out = []
    for name, text, col in meta.checks:
        fn = Compiler(sess, BatchContext(), scope).condition(Parser(text).expr()).fn
        where = f", column '{col}'." if col else "."
        out.append((fn, f'The {verb} statement conflicted with the CHECK constraint "{name}". The '
                        f'conflict occurred in database "{meta.db}", table "dbo.{meta.name}"{where}'))
    return out


def insert_rows(sess, meta, target_idx, src_types, rows, verb, output=None):
    """Insert source rows (tuples aligned with target_idx) into meta; returns the count."""
    store = sess.store
    ncol = len(meta.columns)
    ident = meta.identity_index
    explicit_identity = ident is not None and ident in target_idx
    if explicit_identity and sess.identity_insert != meta.physical:
        raise sql_error(544, meta.name)
    if ident is not None and not explicit_identity and sess.identity_insert == meta.physical:
        raise sql_error(545, meta.name)
    rv = meta.rowversion_index  # set here, whatever the statement gave (only DEFAULT gets this far)
    convs = [None if ci == rv else column_converter(sess, meta, ci, st_, verb)
             for ci, st_ in zip(target_idx, src_types)]
    build = row_builder(ncol, target_idx, convs)
    missing = [ci for ci in range(ncol) if ci not in target_idx and ci != ident and ci != rv]
    defaults = []
    for ci in missing:
        dfn = default_fn(sess, meta, ci)
        if dfn is None:
            col = meta.columns[ci]
            if not col.nullable:
                raise sql_error(515, col.name, f"{meta.db}.dbo.{meta.name}", verb)
            if col.type.name == "binary" and False:
                pass
        defaults.append((ci, dfn))
    encode = row_encoder(meta.writer())
    checks = check_fns(sess, meta, verb)
    fk_tests = fk_checks(sess, meta, verb)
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
            report_duplicate(sess, meta, sql, batch)
            raise
        store.conn.execute("RELEASE chunk")
        batch.clear()

    for src in rows:
        vals = build(src)
        for ci, dfn in defaults:
            vals[ci] = dfn() if dfn is not None else None
        if rv is not None:
            vals[rv] = store.next_rowversion(meta.db)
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
            sess.last_identity = iv
            sess.scope_identity = iv
        for fn, msg in checks:
            if fn(vals) is False:  # UNKNOWN passes a CHECK
                raise SqlError(547, 16, msg, 0)
        if fk_tests:
            if self_ref and batch:
                flush()  # a row may reference one inserted just before it
            for check in fk_tests:
                check(vals)
        if out_rows is not None:
            out_rows.append(tuple(vals))
        batch.append(encode(vals))
        count += 1
        if len(batch) >= 10000:
            flush()
            if sess.cancel_check():
                raise sql_error(50000, "Query was cancelled by user.", severity=16)
    if batch:
        flush()
    if count:
        store.touch(meta)
    if output is not None:
        output.extend(out_rows)
    return count


def row_builder(ncol, target_idx, convs):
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


def row_encoder(encs):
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


def report_duplicate(sess, meta, sql, batch):
    """Find the row that broke a PRIMARY KEY/UNIQUE constraint and raise 2627 naming it."""
    store = sess.store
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


def insert_raw(sess, meta, rows):
    """Rows already in the columns' Python types straight into the table (no rules applied)."""
    ncol = len(meta.columns)
    encode = row_encoder(meta.writer())
    sql = f"INSERT INTO {meta.qualified} ({', '.join(f'c{i}' for i in range(ncol))}) " \
          f"VALUES ({', '.join('?' for _ in range(ncol))})"
    try:
        sess.store.conn.executemany(sql, [encode(r) for r in rows])
    except sqlite3.IntegrityError:
        raise SqlError(1505, 16, f"The CREATE UNIQUE INDEX statement terminated because a duplicate key "
                       f"was found for the object name 'dbo.{meta.name}'.", 1)
    sess.store.touch(meta)


def read_all(sess, meta, ctx, where):
    """(rowid, row) of every row that may match WHERE (pre-filtered in SQLite where exact)."""
    filters = pushdown_filters(sess, ctx, meta, None, where)
    return list(scan_table(sess, meta, filters, with_rowid=True)())


def dml_source(sess, target, from_, where, ctx):
    """Rows an UPDATE/DELETE looks at: the target table alone, or the FROM clause with the
    target among its sources (found by alias or name; joined in when absent). Each row
    carries the target's rowid in a hidden column."""
    node = find_target(target, from_) if from_ else None
    if node is None:
        node = A.TableRef(tuple(target), None)
        items = [node] + list(from_ or [])
    else:
        items = list(from_)
    fb = FromBuilder(sess, ctx, Compiler(sess, ctx))
    fb.rowid_for = node
    scope, producer = fb.build(items, where)
    if fb.rowid_source is None:
        raise sql_error(50000, f"The target '{'.'.join(target)}' of the statement is not a table.", severity=16)
    src, meta = fb.rowid_source
    return meta, scope, src, producer


def find_target(target, items):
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
