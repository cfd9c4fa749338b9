"""SELECT planning and execution.

A plan holds the result columns and a `rows()` factory that yields fresh row tuples each
time it is called. Table scans read SQLite in keyset-paginated chunks (never holding the
store lock across a yield), so a million-row result streams without a temporary copy;
sorting, grouping and DISTINCT materialise what they must.
"""
from __future__ import annotations

import decimal
import itertools
import math
import operator
import sqlite3

from ..results import MAX, Column, SqlType
from . import ast as A
from . import sqltypes as T
from .errors import SqlError, sql_error
from .expr import AGGREGATES, CExpr, Compiler, Grouping, Scope, ScopeColumn, Source

D = decimal.Decimal


class Plan:
    def __init__(self, columns, rows, cacheable, tables, order_by=(), exprs=None, assigns=None):
        self.columns = columns
        self.rows = rows
        self.cacheable = cacheable
        self.tables = tables
        self.order_by = order_by
        self.exprs = exprs
        self.assigns = assigns


def contains_aggregate(node):
    if isinstance(node, A.Window):
        return False  # COUNT(*) OVER (...) does not group the query
    if isinstance(node, A.Func) and node.name in AGGREGATES:
        return True
    if isinstance(node, (A.ScalarSub, A.Exists, A.InSelect)):
        return isinstance(node, A.InSelect) and contains_aggregate(node.operand)
    if isinstance(node, A.Node):
        for s in node.__slots__:
            v = getattr(node, s)
            if isinstance(v, A.Node) and contains_aggregate(v):
                return True
            if isinstance(v, (list, tuple)):
                for x in v:
                    if isinstance(x, A.Node) and contains_aggregate(x):
                        return True
                    if isinstance(x, tuple):
                        for y in x:
                            if isinstance(y, A.Node) and contains_aggregate(y):
                                return True
    return False


# -- sources ----------------------------------------------------------------------------------
def table_columns(meta):
    return [ScopeColumn(c.name, c.type, c.nullable, bool(c.identity), meta.name, user_type=c.user_type)
            for c in meta.columns]


def conjuncts(node):
    if isinstance(node, A.And):
        return conjuncts(node.left) + conjuncts(node.right)
    return [node]


_FLIP = {"=": "=", "<": ">", ">": "<", "<=": ">=", ">=": "<="}


def pushdown_filters(session, ctx, meta, alias, where):
    """Conjuncts of WHERE that SQLite can pre-filter exactly: an integer column against an
    integer value, or a character column equal to a character value (the column's SQLite
    collation compares as the SQL Server one does). The full WHERE still runs on every row
    that comes back, so a pre-filter only ever saves work."""
    if where is None:
        return []
    cols = [ScopeColumn(c.name, c.type, c.nullable) for c in meta.columns]
    scope = Scope([Source(alias, {meta.name}, cols, 0)])
    out = []
    for c in conjuncts(where):
        rowids = rowid_filter(c)
        if rowids is not None:
            out.append(rowids)
            continue
        if not isinstance(c, A.Compare) or c.op not in _FLIP:
            continue
        for col_node, val_node, op in ((c.left, c.right, c.op), (c.right, c.left, _FLIP[c.op])):
            if not isinstance(col_node, A.ColRef):
                continue
            try:
                src, ci = scope.resolve(col_node.parts)
                val = Compiler(session, ctx).compile(val_node)
            except SqlError:
                continue
            ct, vt = meta.columns[ci].type, val.type
            if ct.name in T.INT_TYPES and vt.name in T.INT_TYPES:
                out.append((ci, op, val.fn))
            elif op == "=" and ct.name in ("char", "varchar", "nchar", "nvarchar") and \
                    vt.name in ("char", "varchar", "nchar", "nvarchar"):
                out.append((ci, op, val.fn))
            break
    return out


ROWID = "%rowid"  # the hidden column that carries a row's SQLite rowid (no query can spell it)


def rowid_filter(c):
    """A conjunct naming rows by their rowid (`%rowid = v`, `%rowid IN (v, ...)`: what server
    cursors and their positioned changes build) as a pre-filter, else None."""
    def is_rowid(n):
        return isinstance(n, A.ColRef) and len(n.parts) == 1 and n.parts[0] == ROWID
    if isinstance(c, A.Compare) and c.op == "=" and is_rowid(c.left) and isinstance(c.right, A.Value):
        return ("rowid", "IN", lambda _r, v=c.right.value: (v,))
    if isinstance(c, A.InList) and not c.negate and is_rowid(c.operand) and \
            all(isinstance(i, A.Value) for i in c.items):
        return ("rowid", "IN", lambda _r, vs=tuple(i.value for i in c.items): vs)
    return None


def scan_table(session, meta, filters=(), with_rowid=False, rowid_last=False):
    """Rows of a base table in key order, read in chunks with the store lock held per chunk.
    filters: (column index, operator, value function) pre-filters for SQLite; ("rowid", "IN",
    function giving the rowids) keeps only those rows."""
    store = session.store
    conv = meta.reader()
    cols = ", ".join(f"c{i}" for i in range(len(meta.columns)))
    if len(meta.pk) == 1 and meta.columns[meta.pk[0]].type.name in T.INT_TYPES and not with_rowid \
            and not rowid_last:
        key = f"c{meta.pk[0]}"
    else:
        key = "rowid"
    chunk = store.CHUNK
    cancel = session.cancel_check
    value_fns = [fn for _, _, fn in filters]

    def gen():
        vals = []
        cond = ""
        for (ci, op, _), fn in zip(filters, value_fns):
            v = fn(())
            if ci == "rowid":
                v = tuple(int(x) for x in v if x is not None)
                # placeholders only: the values travel as parameters
                cond += f" AND rowid IN ({', '.join('?' * len(v))})" if v else " AND 0"
                vals.extend(v)
                continue
            if v is None:
                return  # a comparison with NULL is never true
            cond += f" AND c{ci} {op} ?"
            vals.append(v)
        vals = tuple(vals)
        first = f"SELECT {key}, {cols} FROM {meta.qualified} WHERE 1{cond} ORDER BY {key} LIMIT {chunk}"
        nxt = f"SELECT {key}, {cols} FROM {meta.qualified} WHERE {key} > ?{cond} ORDER BY {key} LIMIT {chunk}"
        last = None
        while True:
            session.lock_store()
            try:
                try:
                    cur = store.conn.execute(first if last is None else nxt,
                                             vals if last is None else (last,) + vals)
                    rows = cur.fetchall()
                except sqlite3.OperationalError:
                    return  # the table went away under a lazy reader
            finally:
                store.release()
            if not rows:
                return
            last = rows[-1][0]
            if with_rowid:
                yield from ((r[0], conv(r)) for r in rows)
            elif rowid_last:
                yield from (conv(r) + (r[0],) for r in rows)
            else:
                yield from map(conv, rows)
            if len(rows) < chunk or cancel():
                return
    return gen


def series_rows(start, stop, step):
    def gen():
        if step > 0:
            return ((v,) for v in range(start, stop + 1, step))
        return ((v,) for v in range(start, stop - 1, step))
    return gen


class FromBuilder:
    def __init__(self, session, ctx, compiler):
        self.session = session
        self.ctx = ctx
        self.c = compiler
        self.tables = []
        self.cacheable = True
        self.rowid_for = None  # the TableRef whose rows UPDATE/DELETE change
        self.rowid_source = None

    def cte_source(self, node, offset):
        key = node.parts[0].lower()
        name, names, sel = self.ctx.ctes[key]
        if key in self.ctx.cte_busy:
            raise sql_error(50000, f"The common table expression '{name}' refers to itself; recursive "
                            "common table expressions are not supported by this server.", severity=16)
        self.ctx.cte_busy.add(key)
        try:
            plan = plan_select(self.session, self.ctx, sel)
        finally:
            self.ctx.cte_busy.discard(key)
        self.tables.extend(plan.tables)
        if not plan.cacheable:
            self.cacheable = False
        if names is not None and len(names) != len(plan.columns):
            raise sql_error(50000, f"'{name}' has fewer columns than were specified in the column list."
                            if len(names) > len(plan.columns) else
                            f"'{name}' has more columns than were specified in the column list.", severity=16)
        cols = []
        for i, col in enumerate(plan.columns):
            cname = names[i] if names is not None else col.name
            if not cname:
                raise sql_error(8155, i + 1, name)
            cols.append(ScopeColumn.of(col, cname))
        return [Source(node.alias, {name}, cols, offset)], plan.rows

    def table_source(self, node, meta, offset):
        """Source of a base table; the target of UPDATE/DELETE ... FROM also carries its rowid
        as a hidden last column (a name no query can spell)."""
        cols = table_columns(meta)
        rowid = node is self.rowid_for
        if rowid:
            cols.append(ScopeColumn(ROWID, T.T_BIGINT, False))
        src = Source(node.alias, {meta.name}, cols, offset)
        if rowid:
            self.rowid_source = (src, meta)
        return src, rowid

    def is_base_table(self, node):
        parts = [p.lower() for p in node.parts]
        if len(parts) == 1 and parts[0] in getattr(self.ctx, "ctes", {}):
            return False
        if self.session.resolve_table(node.parts, must_exist=False) is None:
            return False  # a view, or an error the general path reports
        return not (len(parts) >= 2 and parts[-2] in ("sys", "information_schema"))

    def view_source(self, node, offset):
        from .parser import Parser
        name, names, text = self.session.find_view(node.parts)
        key = ("view", name.lower())
        if key in self.ctx.cte_busy:
            raise sql_error(50000, f"View '{name}' refers to itself.", severity=16)
        self.ctx.cte_busy.add(key)
        try:
            sel = Parser(text).select_statement()
            plan = plan_select(self.session, self.ctx, sel)
        finally:
            self.ctx.cte_busy.discard(key)
        self.tables.extend(plan.tables)
        self.cacheable = False  # a view can be redefined without any table changing
        if names is not None and len(names) != len(plan.columns):
            raise sql_error(50000, f"View '{name}' has a different number of columns than its column list.",
                            severity=16)
        cols = []
        for i, col in enumerate(plan.columns):
            cname = names[i] if names is not None else col.name
            if not cname:
                raise sql_error(8155, i + 1, name)
            cols.append(ScopeColumn.of(col, cname, col.table))
        return [Source(node.alias, {name}, cols, offset)], plan.rows

    def build(self, items, where=None):
        if len(items) == 1 and isinstance(items[0], A.TableRef) and where is not None and \
                self.is_base_table(items[0]):
            node = items[0]
            meta = self.session.resolve_table(node.parts)
            self.tables.append(meta)
            src, rowid = self.table_source(node, meta, 0)
            filters = pushdown_filters(self.session, self.ctx, meta, node.alias, where)
            return Scope([src]), scan_table(self.session, meta, filters, rowid_last=rowid)
        scope = Scope()
        producer = None
        for item in items:
            s2, p2 = self.source(item, scope.width)
            if producer is None:
                producer = p2
            else:
                producer = cross_join(producer, p2)
            scope.sources.extend(s2)
        return scope, producer

    def source(self, node, offset):
        if isinstance(node, A.TableRef) and len(node.parts) == 1 and \
                node.parts[0].lower() in getattr(self.ctx, "ctes", {}):
            return self.cte_source(node, offset)
        if isinstance(node, A.TableRef) and len(node.parts) >= 2 and \
                node.parts[-2].lower() in ("sys", "information_schema"):
            from .catalog_views import view
            found = view(self.session, node.parts)
            if found is not None:
                cols, data = found
                self.cacheable = False  # DDL does not version the catalogue
                return [Source(node.alias, {node.parts[-1]}, cols, offset)], lambda: iter(data)
        if isinstance(node, A.TableRef) and node is not self.rowid_for and \
                self.session.resolve_table(node.parts, must_exist=False) is None and \
                self.session.find_view(node.parts) is not None:
            return self.view_source(node, offset)
        if isinstance(node, A.TableRef):
            meta = self.session.resolve_table(node.parts)
            self.tables.append(meta)
            src, rowid = self.table_source(node, meta, offset)
            return [src], scan_table(self.session, meta, rowid_last=rowid)
        if isinstance(node, A.SeriesSrc):
            args = [self.c.compile(a) for a in node.args]
            for a in args:
                if not a.const:
                    self.cacheable = False
            types = [a.type for a in args]
            for t in types:
                if t.name not in T.INT_TYPES and t.name not in T.DEC_TYPES:
                    raise sql_error(8116, t.name, 1, "generate_series")
            if any(t.name == "bigint" for t in types):
                vt = T.T_BIGINT
            elif any(t.name in T.DEC_TYPES for t in types):
                vt = SqlType("numeric", precision=38, scale=0)
            else:
                vt = T.T_INT
            fns = [a.fn for a in args]
            src = Source(node.alias, {"generate_series"}, [ScopeColumn("value", vt, False)], offset)

            def gen():
                vals = [f(()) for f in fns]
                if any(v is None for v in vals):
                    return iter(())
                start, stop = int(vals[0]), int(vals[1])
                step = int(vals[2]) if len(vals) > 2 else (1 if start <= stop else -1)
                if step == 0:
                    raise sql_error(50000, "Invalid value for step: step cannot be 0.", severity=16)
                rows = series_rows(start, stop, step)()
                if vt.name in T.DEC_TYPES:
                    return ((D(v[0]),) for v in rows)
                return rows
            return [src], gen
        if isinstance(node, A.ValuesSrc):
            width = len(node.rows[0])
            if any(len(r) != width for r in node.rows):
                raise sql_error(50000, "The number of columns for each row in a table "
                                "value constructor must be the same.", severity=16)
            if node.columns is not None and len(node.columns) != width:
                raise sql_error(50000, f"'{node.alias}' has more columns than were specified "
                                "in the column list.", severity=16)
            compiled = [[self.c.compile(e) for e in r] for r in node.rows]
            if not self.c.cacheable:
                self.cacheable = False
            cols = []
            fns = []
            for j in range(width):
                t = self.c.result_type([r[j] for r in compiled])
                name = node.columns[j] if node.columns is not None else None
                if not name:
                    raise sql_error(8155, j + 1, node.alias)
                cols.append(ScopeColumn(name, t, True, computed=True))
                fns.append([self.c.convert_to(r[j], t).fn for r in compiled])
            nrows = len(compiled)

            def gen():
                return (tuple(fns[j][i](()) for j in range(width)) for i in range(nrows))
            return [Source(node.alias, {node.alias}, cols, offset)], gen
        if isinstance(node, A.DerivedSrc):
            plan = plan_select(self.session, self.ctx, node.select)
            self.tables.extend(plan.tables)
            if not plan.cacheable:
                self.cacheable = False
            cols = []
            for i, col in enumerate(plan.columns):
                if not col.name:
                    raise sql_error(8155, i + 1, node.alias)
                cols.append(ScopeColumn.of(col))
            return [Source(node.alias, {node.alias}, cols, offset)], plan.rows
        if isinstance(node, A.Join):
            ls, lp = self.source(node.left, offset)
            lw = sum(len(s.columns) for s in ls)
            rs, rp = self.source(node.right, offset + lw)
            rw = sum(len(s.columns) for s in rs)
            if node.kind in ("RIGHT", "FULL"):
                for s in ls:
                    s.columns = [ScopeColumn.of(c, table=c.table, nullable=True) for c in s.columns]
            if node.kind in ("LEFT", "FULL"):
                for s in rs:
                    s.columns = [ScopeColumn.of(c, table=c.table, nullable=True) for c in s.columns]
            if node.kind == "CROSS":
                return ls + rs, cross_join(lp, rp)
            scope = Scope(ls + rs)
            comp = Compiler(self.session, self.ctx, scope)
            on = comp.condition(node.on).fn
            if not comp.cacheable:
                self.cacheable = False
            self.tables.extend(comp.tables)
            keys = _equi_keys(comp, node.on, offset, offset + lw, offset + lw)
            if offset:
                # ON was compiled against the full FROM row; this join sees only its own part
                pre = (None,) * offset
                on_rel = on
                on = lambda row: on_rel(pre + row)  # noqa: E731
                if keys is not None:
                    lk, rk = keys
                    keys = (lambda l: lk(pre + l), rk)
            return ls + rs, join_rows(node.kind, lp, rp, on, lw, rw, keys)
        raise sql_error(102, type(node).__name__)


def _equi_keys(comp, on, lo, mid, pad_width):
    """(left key fn, right key fn) for an `a.x = b.y` conjunct of ON joining the two sides,
    so the join can hash instead of comparing every pair; None when there is none."""
    for c in conjuncts(on):
        if not (isinstance(c, A.Compare) and c.op == "=" and isinstance(c.left, A.ColRef)
                and isinstance(c.right, A.ColRef)):
            continue
        try:
            a = comp.compile(c.left)
            b = comp.compile(c.right)
        except SqlError:
            continue
        ia = a.colinfo[0].offset + a.colinfo[1]
        ib = b.colinfo[0].offset + b.colinfo[1]
        if ia >= mid and ib < mid:
            a, b = b, a
            ia, ib = ib, ia
        if not (ia < mid <= ib):
            continue
        la, rb, key = comp.compile_pair(a, b)
        lf, rf = la.fn, rb.fn
        pad = (None,) * pad_width

        def lkey(row, lf=lf, key=key):
            v = lf(row)
            return None if v is None else (key(v) if key else v)

        def rkey(r, rf=rf, key=key):
            v = rf(pad + r)
            return None if v is None else (key(v) if key else v)
        return lkey, rkey
    return None


def cross_join(lp, rp):
    def gen():
        right = None
        for l in lp():
            if right is None:
                right = list(rp())
            for r in right:
                yield l + r
    return gen


def join_rows(kind, lp, rp, on, lw, rw, keys=None):
    def gen():
        right = list(rp())
        matched = bytearray(len(right))
        null_r = (None,) * rw
        buckets = None
        if keys is not None:
            lkey, rkey = keys
            buckets = {}
            for i, r in enumerate(right):
                k = rkey(r)
                if k is not None:
                    buckets.setdefault(k, []).append((i, r))
        everything = list(enumerate(right))
        for l in lp():
            hit = False
            if buckets is not None:
                k = lkey(l)
                candidates = buckets.get(k, ()) if k is not None else ()
            else:
                candidates = everything
            for i, r in candidates:
                row = l + r
                if on(row) is True:
                    hit = True
                    matched[i] = 1
                    yield row
            if not hit and kind in ("LEFT", "FULL"):
                yield l + null_r
        if kind in ("RIGHT", "FULL"):
            null_l = (None,) * lw
            for i, r in enumerate(right):
                if not matched[i]:
                    yield null_l + r
    return gen


# -- aggregation ------------------------------------------------------------------------------
class Acc:
    __slots__ = ("name", "fn", "distinct", "type", "key", "order")

    def __init__(self, name, arg, distinct, t, order=None):
        self.order = order  # STRING_AGG's WITHIN GROUP ordering: [(key fn, desc)]
        self.name = name
        self.fn = arg.fn if arg is not None else None
        self.distinct = distinct
        self.type = t
        self.key = T.sort_key_fn(arg.type) if arg is not None else None


def _finish(acc, state):
    name, t = acc.name, acc.type
    if name in ("COUNT", "COUNT_BIG"):
        n = state[0]
        if name == "COUNT" and n > 2**31 - 1:
            raise sql_error(8115, "expression", "int")
        return n
    vals = state[1]
    if name == "STRING_AGG":
        if not vals:
            return None
        if acc.order:
            pairs = [(v, v[2]) for v in vals]
            sort_rows(pairs, acc.order)
            vals = [p[0] for p in pairs]
        text = vals[0][0] + "".join(sep + v for v, sep, _ in vals[1:])
        if t.length not in (None, MAX) and len(text) > t.length:
            raise sql_error(50000, "STRING_AGG aggregation result exceeded the limit of 8000 bytes. Use LOB "
                            "types to avoid result truncation.", severity=16)
        return text
    if name in ("MIN", "MAX"):
        return state[2]
    if state[0] == 0:
        return None
    if name in ("STDEV", "VAR"):
        xs = [float(v) for v in vals]
        if len(xs) < 2:
            return None
        m = sum(xs) / len(xs)
        var = sum((x - m) ** 2 for x in xs) / (len(xs) - 1)
        return math.sqrt(var) if name == "STDEV" else var
    total = state[2]
    tn = t.name
    if name == "AVG":
        n = state[0]
        if tn in T.INT_TYPES:
            q = abs(total) // n
            return q if total >= 0 else -q
        if tn in T.FLOAT_TYPES:
            return total / n
        q = D(1).scaleb(-(t.scale if tn in T.DEC_TYPES else 4))
        return T.CTX.divide(D(total), D(n)).quantize(q, rounding=decimal.ROUND_DOWN, context=T.CTX)
    if tn in T.INT_TYPES:
        lo, hi = T.INT_RANGES[tn]
        if not lo <= total <= hi:
            raise sql_error(8115, "expression", tn)
        return total
    if tn in T.DEC_TYPES:
        return T.check_decimal(D(total), t.precision, t.scale, t, t)
    if tn in T.MONEY_TYPES:
        return D(total).quantize(D("0.0001"), context=T.CTX)
    return float(total)


def acc_add(a, s, row):
    """Fold one row into aggregate state s = [count, distinct set or value list, total/extreme]."""
    if a.fn is None:
        s[0] += 1
        return
    v = a.fn(row)
    if v is None:
        return
    if a.distinct:
        kv = a.key(v) if a.key else v
        if kv in s[1]:
            return
        s[1].add(kv)
    s[0] += 1
    if a.name in ("MIN", "MAX"):
        cur = s[2]
        if cur is None:
            s[2] = v
        else:
            kv = a.key(v) if a.key else v
            kc = a.key(cur) if a.key else cur
            if (kv < kc) if a.name == "MIN" else (kv > kc):
                s[2] = v
    elif a.name in ("STDEV", "VAR", "STRING_AGG"):
        if not isinstance(s[1], list):
            s[1] = []
        s[1].append(v)
    elif a.name in ("SUM", "AVG"):
        if s[2] is None:
            s[2] = v if not isinstance(v, bool) else int(v)
        else:
            # Decimal sums go through the engine's 100-digit context, never the
            # thread's default 28 digits that would round a decimal(38) total
            s[2] = T.CTX.add(s[2], v) if isinstance(v, D) else s[2] + v


def _order_key(vals, keys):
    return tuple((0,) if v is None else (1, k(v) if k else v) for v, k in zip(vals, keys))


def apply_windows(rows, wcalls, base_cell):
    """Append each window function's value to every row (rows: a list of tuples)."""
    if not rows:
        return rows
    base_cell[0] = len(rows[0])
    columns = []
    for wcall in wcalls:
        vals = [None] * len(rows)
        pkeys = [T.sort_key_fn(p.type) for p in wcall.partition]
        parts = {}
        for i, r in enumerate(rows):
            k = tuple(None if (v := p.fn(r)) is None else (kf(v) if kf else v)
                      for p, kf in zip(wcall.partition, pkeys))
            parts.setdefault(k, []).append(i)
        ofns = [o.fn for o, _ in wcall.order]
        okeys = [T.sort_key_fn(o.type) for o, _ in wcall.order]
        for idxs in parts.values():
            peer = None
            if ofns:
                pairs = [(i, tuple(f(rows[i]) for f in ofns)) for i in idxs]
                sort_rows(pairs, [(k, desc) for k, (_, desc) in zip(okeys, wcall.order)])
                idxs = [p[0] for p in pairs]
                peer = [_order_key(p[1], okeys) for p in pairs]
            _window_values(wcall, rows, idxs, peer, vals)
        columns.append(vals)
    return [r + tuple(c[i] for c in columns) for i, r in enumerate(rows)]


def _window_values(wcall, rows, idxs, peer, vals):
    name = wcall.name
    n = len(idxs)
    if name == "ROW_NUMBER":
        for j, i in enumerate(idxs):
            vals[i] = j + 1
    elif name in ("RANK", "DENSE_RANK"):
        rank = dense = 0
        for j, i in enumerate(idxs):
            if j == 0 or peer[j] != peer[j - 1]:
                rank = j + 1
                dense += 1
            vals[i] = rank if name == "RANK" else dense
    elif name == "NTILE":
        buckets = int(wcall.args[0].fn(rows[idxs[0]])) if wcall.args else 1
        if buckets <= 0:
            raise sql_error(50000, "The function 'NTILE' takes only positive int or bigint expressions as "
                            "parameter.", severity=16)
        size, extra = divmod(n, buckets)
        j = 0
        for b in range(buckets):
            for _ in range(size + (1 if b < extra else 0)):
                if j < n:
                    vals[idxs[j]] = b + 1
                    j += 1
    elif name in ("LAG", "LEAD"):
        expr = wcall.args[0].fn
        off = int(wcall.args[1].fn(rows[idxs[0]])) if len(wcall.args) > 1 else 1
        dflt = wcall.args[2] if len(wcall.args) > 2 else None
        conv = T.converter(dflt.type, wcall.type) if dflt is not None else None
        for j, i in enumerate(idxs):
            k = j - off if name == "LAG" else j + off
            if 0 <= k < n:
                vals[i] = expr(rows[idxs[k]])
            elif dflt is not None:
                v = dflt.fn(rows[i])
                vals[i] = conv(v) if conv else v
    else:
        acc = Acc(name, wcall.args[0] if wcall.args else None, False, wcall.type)
        state = [0, None, None]
        if peer is None:
            for i in idxs:
                acc_add(acc, state, rows[i])
            v = _finish(acc, state)
            for i in idxs:
                vals[i] = v
            return
        # with ORDER BY: a running value over the rows up to and including the current peers
        j = 0
        while j < n:
            k = j
            while k < n and peer[k] == peer[j]:
                acc_add(acc, state, rows[idxs[k]])
                k += 1
            v = _finish(acc, [state[0], list(state[1]) if isinstance(state[1], list) else state[1], state[2]])
            for m in range(j, k):
                vals[idxs[m]] = v
            j = k


def aggregate_rows(rows, group_fns, group_keys, accs, has_group_by):
    """Group rows; returns a list of tuples (group values..., aggregate results...)."""
    groups = {}
    order = []
    for row in rows:
        gv = tuple(f(row) for f in group_fns)
        gk = tuple((None if v is None else (k(v) if k else v)) for v, k in zip(gv, group_keys))
        st = groups.get(gk)
        if st is None:
            st = [gv, [[0, set() if a.distinct else None, None] for a in accs]]
            groups[gk] = st
            order.append(gk)
        for a, s in zip(accs, st[1]):
            acc_add(a, s, row)
    if not order and not has_group_by:
        gk = ()
        groups[gk] = [(), [[0, None, None] for a in accs]]
        order.append(gk)
    out = []
    for gk in order:
        gv, states = groups[gk]
        out.append(tuple(gv) + tuple(_finish(a, s) for a, s in zip(accs, states)))
    return out


# -- ordering ---------------------------------------------------------------------------------
def sort_rows(pairs, keys):
    """pairs: list of (out_row, sortkeys tuple); keys: list of (key fn or None, desc)."""
    for i in range(len(keys) - 1, -1, -1):
        k, desc = keys[i]

        def keyf(p, i=i, k=k):
            v = p[1][i]
            if v is None:
                return (0, 0)
            return (1, k(v) if k else v)
        pairs.sort(key=keyf, reverse=desc)
    return pairs


def distinct_rows(rows, key_fns):
    seen = set()
    for r in rows:
        k = tuple(None if v is None else (f(v) if f else v) for v, f in zip(r, key_fns))
        if k in seen:
            continue
        seen.add(k)
        yield r


# -- the planner ------------------------------------------------------------------------------
def plan_select(session, ctx, sel, rowid_for=None):
    """The plan of a SELECT. rowid_for: a TableRef of its FROM whose rows carry their rowid in
    a hidden column (ROWID), which the select list may name (server cursors do)."""
    if sel.unions:
        return plan_union(session, ctx, sel)
    return plan_core(session, ctx, sel, rowid_for)


def result_column(name, ce):
    """The result column of a compiled select-list item: a plain column keeps what its
    source says of it; anything else is a read-only expression."""
    if ce.colinfo is None:
        return Column(name or "", ce.type, ce.nullable, computed=True)
    src, i = ce.colinfo
    col = src.columns[i]
    return Column(col.name if name is None else name, ce.type, ce.nullable, col.identity, col.table,
                  col.computed, col.user_type)



def make_projection(fns):
    """row -> tuple(f(row) for f in fns), generated as one function: the row loop is hot."""
    env = {f"f{i}": f for i, f in enumerate(fns)}
    body = ", ".join(f"f{i}(r)" for i in range(len(fns)))
    # generated from positions only; no query text reaches this source
    exec(f"def proj(r):\n    return ({body}{',' if len(fns) == 1 else ''})\n", env)
    return env["proj"]


def plan_core(session, ctx, sel, rowid_for=None):
    comp = Compiler(session, ctx)
    fb = FromBuilder(session, ctx, comp)
    fb.rowid_for = rowid_for
    if sel.from_:
        scope, producer = fb.build(sel.from_, sel.where)
    else:
        scope, producer = Scope(), (lambda: iter(((),)))
    comp = Compiler(session, ctx, scope)
    rows_fn = producer
    if sel.where is not None:
        pred = comp.condition(sel.where).fn
        base = rows_fn

        def rows_fn():
            return (r for r in base() if pred(r) is True)

    grouped = bool(sel.group_by) or any(contains_aggregate(it.expr) for it in sel.items) or \
        (sel.having is not None)
    agg = None
    pre_rows = rows_fn
    if grouped:
        gnodes = sel.group_by or []
        gexprs = [comp.compile(g) for g in gnodes]
        agg = Grouping(gnodes, gexprs)
        ocomp = Compiler(session, ctx, scope, agg)
    else:
        ocomp = comp

    # select list (window functions allowed here and in ORDER BY)
    windows = []
    ocomp.windows = windows
    exprs = []
    columns = []
    assigns = []
    for item in sel.items:
        if isinstance(item.expr, A.Star):
            if grouped:
                raise sql_error(8120, "*")
            qual = item.expr.qualifier
            srcs = scope.sources
            if qual:
                q = qual[-1].lower()
                srcs = [s for s in scope.sources if (s.alias == q if s.alias else q in s.names)]
                if not srcs:
                    raise sql_error(107, ".".join(qual))
            if not sel.from_:
                raise sql_error(263)
            for s in srcs:
                for i, col in enumerate(s.columns):
                    if col.name == ROWID:
                        continue
                    ce = CExpr(operator.itemgetter(s.offset + i), col.type, col.nullable, colinfo=(s, i))
                    exprs.append(ce)
                    columns.append(Column(col.name, col.type, col.nullable, col.identity, col.table,
                                          col.computed, col.user_type))
            continue
        ce = ocomp.compile(item.expr)
        if isinstance(item.expr, A.Literal) and item.expr.kind == "null":
            ce = CExpr(ce.fn, ce.type, True, ce.const, ce.value)
        if item.assign:
            # assignments ride along as output columns; the statement reads them per row
            assigns.append((item.assign, len(exprs), ce.type))
            exprs.append(ce)
            columns.append(Column("", ce.type, ce.nullable))
            continue
        exprs.append(ce)
        columns.append(result_column(item.alias, ce))
    if assigns and len(assigns) != len(exprs):
        raise sql_error(141)
    ocomp.windows = None
    having = ocomp.condition(sel.having).fn if sel.having is not None else None
    ocomp.windows = windows

    # ORDER BY: output columns by ordinal/alias/same expression, else extra sort keys
    order_keys = []   # (source, index or CExpr, key fn, desc)
    order_meta = []
    if sel.order_by:
        item_keys = [it.expr.key() if not isinstance(it.expr, A.Star) else None for it in sel.items
                     if not it.assign]
        for expr, desc in sel.order_by:
            if isinstance(expr, A.Literal) and expr.kind == "int":
                k = int(expr.value)
                if not 1 <= k <= len(columns):
                    raise sql_error(50000, f"The ORDER BY position number {k} is out of range of the "
                                    "number of items in the select list.", severity=16)
                order_keys.append(("out", k - 1, T.sort_key_fn(columns[k - 1].type), desc))
                order_meta.append(k)
                continue
            idx = None
            if isinstance(expr, A.ColRef) and len(expr.parts) == 1:
                nm = expr.parts[0].lower()
                hits = [i for i, it in enumerate(sel.items) if it.alias and it.alias.lower() == nm]
                if hits:
                    idx = hits[0]
            if idx is None and len(item_keys) == len(columns):
                k = expr.key()
                if k in item_keys:
                    idx = item_keys.index(k)
            if idx is None and isinstance(expr, A.ColRef) and len(expr.parts) == 1:
                # a column of SELECT * (or any output column) by its name
                nm = expr.parts[0].lower()
                hits = [i for i, c in enumerate(columns) if c.name.lower() == nm]
                if len(hits) == 1:
                    idx = hits[0]
            if idx is not None:
                order_keys.append(("out", idx, T.sort_key_fn(columns[idx].type), desc))
                order_meta.append(idx + 1)
                continue
            if sel.distinct:
                raise sql_error(145)
            ce = ocomp.compile(expr)
            order_keys.append(("row", ce.fn, T.sort_key_fn(ce.type), desc))
            order_meta.append(None)
    top = None
    if sel.top is not None:
        tce = comp.compile(sel.top)
        if not tce.const:
            comp.cacheable = False
        top = tce
    offset = comp.compile(sel.offset) if sel.offset is not None else None
    fetch = comp.compile(sel.fetch) if sel.fetch is not None else None

    cacheable = fb.cacheable and comp.cacheable and ocomp.cacheable and not assigns
    tables = fb.tables + comp.tables + ocomp.tables

    out_fns = [e.fn for e in exprs]
    all_idx = not grouped and not windows and all(e.colinfo is not None for e in exprs)
    if all_idx and exprs:
        idxs = [e.colinfo[0].offset + e.colinfo[1] for e in exprs]
        if idxs == list(range(scope.width)):
            project = None
        elif len(idxs) == 1:
            i0 = idxs[0]
            project = lambda r: (r[i0],)
        else:
            project = operator.itemgetter(*idxs)
    else:
        project = make_projection(out_fns)

    if grouped:
        accs = [Acc(n, a, d, t, o) for (n, a, d, t, o) in agg.aggs]
        gfns = [g.fn for g in agg.group_exprs]
        gkeys = [T.sort_key_fn(g.type) for g in agg.group_exprs]
        has_gb = bool(sel.group_by)

        def stage():
            grows = aggregate_rows(pre_rows(), gfns, gkeys, accs, has_gb)
            if having is not None:
                grows = [g for g in grows if having(g) is True]
            return grows
    else:
        stage = pre_rows

    distinct_keys = [T.sort_key_fn(c.type) for c in columns]
    row_keys = [s for s in order_keys]
    need_sort = bool(order_keys)

    window_base = ocomp.window_base

    def final():
        src = stage()
        if windows:
            src = apply_windows(list(src), windows, window_base)
        if need_sort:
            pairs = []
            for r in src:
                out = project(r) if project else r
                keys = tuple(out[s[1]] if s[0] == "out" else s[1](r) for s in row_keys)
                pairs.append((out, keys))
            sort_rows(pairs, [(s[2], s[3]) for s in row_keys])
            it = (p[0] for p in pairs)
            if sel.distinct:
                it = distinct_rows(it, distinct_keys)
        else:
            it = map(project, src) if project else src
            if sel.distinct:
                it = distinct_rows(it, distinct_keys)
        if offset is not None:
            o = offset.fn(())
            f = fetch.fn(()) if fetch is not None else None
            if o is None or o < 0 or (f is not None and f < 0):
                raise sql_error(50000, "The offset specified in a OFFSET clause may not be negative.",
                                severity=16)
            it = itertools.islice(it, o, None if f is None else o + f)
        if top is not None:
            n = top.fn(())
            if n is None:
                raise sql_error(50000, "The number of rows in the TOP clause must be an integer.",
                                severity=16)
            if sel.top_percent:
                rows = list(it)
                k = math.ceil(len(rows) * float(n) / 100.0)
                return iter(rows[:k])
            n = int(n)
            if n < 0:
                raise sql_error(50000, "A TOP N or FETCH rows count value may not be negative.", severity=16)
            it = itertools.islice(it, n)
        return it

    order_by = tuple(order_meta) if order_meta and all(m is not None for m in order_meta) else ()
    return Plan(columns, final, cacheable, tables, order_by, exprs, assigns)


def plan_union(session, ctx, sel):
    first = A.Select(sel.distinct, sel.top, sel.top_percent, sel.items, sel.into, sel.from_, sel.where,
                     sel.group_by, sel.having, None, None, None, [], sel.line, sel.tokens)
    plans = [plan_core(session, ctx, first)]
    for _, s in sel.unions:
        plans.append(plan_core(session, ctx, s))
    ncol = len(plans[0].columns)
    for p in plans[1:]:
        if len(p.columns) != ncol:
            raise sql_error(205)
    comp = Compiler(session, ctx)
    columns = []
    for i in range(ncol):
        ces = [CExpr(None, p.columns[i].type, p.columns[i].nullable) for p in plans]
        t = comp.result_type(ces)
        c0 = plans[0].columns[i]
        columns.append(Column(c0.name, t, any(p.columns[i].nullable for p in plans), False, None, c0.computed))
    convs = []
    for p in plans:
        cv = [T.converter(p.columns[i].type, columns[i].type) for i in range(ncol)]
        convs.append(cv if any(cv) else None)
    alls = [a for a, _ in sel.unions]
    dkeys = [T.sort_key_fn(c.type) for c in columns]
    order_keys = []
    for expr, desc in sel.order_by or []:
        idx = None
        if isinstance(expr, A.Literal) and expr.kind == "int":
            idx = int(expr.value) - 1
        elif isinstance(expr, A.ColRef):
            nm = expr.parts[-1].lower()
            for i, c in enumerate(columns):
                if c.name.lower() == nm:
                    idx = i
                    break
        if idx is None or not 0 <= idx < ncol:
            raise sql_error(50000, "ORDER BY items must appear in the select list if the statement "
                            "contains a UNION, INTERSECT or EXCEPT operator.", severity=16)
        order_keys.append((idx, dkeys[idx], desc))

    def rows():
        def conv_rows(p, cv):
            for r in p.rows():
                if cv is None:
                    yield r
                else:
                    yield tuple(v if f is None or v is None else f(v) for v, f in zip(r, cv))
        it = conv_rows(plans[0], convs[0])
        for k, p in enumerate(plans[1:]):
            it = itertools.chain(it, conv_rows(p, convs[k + 1]))
            if not alls[k]:
                it = distinct_rows(it, dkeys)
        if order_keys:
            pairs = [(r, tuple(r[i] for i, _, _ in order_keys)) for r in it]
            sort_rows(pairs, [(k, d) for _, k, d in order_keys])
            it = (p[0] for p in pairs)
        return it
    cacheable = all(p.cacheable for p in plans)
    tables = [t for p in plans for t in p.tables]
    return Plan(columns, rows, cacheable, tables, tuple(i + 1 for i, _, _ in order_keys))
