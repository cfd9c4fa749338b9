"""Server cursors: sp_cursoropen, sp_cursoroption, sp_cursorfetch, sp_cursor and
sp_cursorclose, and the prepared forms sp_cursorprepare, sp_cursorexecute, sp_cursorprepexec
and sp_cursorunprepare.

A cursor's statement is parsed and run by the engine like any batch statement, its
parameters bound as variables, never pasted into text. By type:
- static: the rows are copied when the cursor opens; later changes are not seen; read-only;
- keyset: the rowids of its rows are fixed when it opens; every fetch reads their current
  values, and a row deleted since shows as missing (ROWSTAT 2, its values NULL);
- dynamic: every fetch runs the statement again (live membership); no absolute moves;
- forward-only and fast-forward: the rows stream once, forwards only.

Keyset and dynamic cursors need the rows of one base table (a rowid names each row); for any
other statement they are downgraded to static, as SQL Server downgrades a cursor it cannot
key. Every fetched row carries a last, hidden column ROWSTAT.

A procedure that fails reports the error and returns status 1; a fast-forward cursor with
AUTO_CLOSE that reaches its end is closed and its fetch returns 16. Population is never
asynchronous here, so status 2 does not occur.
"""
from __future__ import annotations

import dataclasses
import itertools

from ...results import BrowseInfo, Column, Done, Message, ResultSet
from .. import ast as A
from .. import sqltypes as T
from ..errors import SqlError, sql_error
from ..query import ROWID, contains_aggregate, plan_select
from ..storage import TEMPDB
from .dml import run_delete, run_insert, run_update
from .procedures import _parse_at_level, arg_value, bind_params, set_output

# scrollopt
KEYSET, DYNAMIC, FORWARD_ONLY, STATIC, FAST_FORWARD = 0x1, 0x2, 0x4, 0x8, 0x10
PARAMETERIZED_STMT, AUTO_FETCH, AUTO_CLOSE, CHECK_ACCEPTED_TYPES = 0x1000, 0x2000, 0x4000, 0x8000
TYPE_ACCEPTABLE = {KEYSET: 0x10000, DYNAMIC: 0x20000, FORWARD_ONLY: 0x40000, STATIC: 0x80000,
                   FAST_FORWARD: 0x100000}
TYPE_NAMES = {KEYSET: "keyset", DYNAMIC: "dynamic", FORWARD_ONLY: "forward only", STATIC: "static",
              FAST_FORWARD: "fast forward"}
# ccopt
READ_ONLY, SCROLL_LOCKS, OPTIMISTIC, OPTIMISTIC_VALUES = 0x1, 0x2, 0x4, 0x8
CHECK_ACCEPTED_OPTS = 0x8000
CC_ACCEPTABLE = {READ_ONLY: 0x10000, SCROLL_LOCKS: 0x20000, OPTIMISTIC: 0x40000, OPTIMISTIC_VALUES: 0x80000}
# sp_cursorfetch fetch types
FIRST, NEXT, PREV, LAST, ABSOLUTE, RELATIVE = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20
REFRESH, INFO, PREV_NOADJUST, SKIP_UPDT_CNCY = 0x80, 0x100, 0x200, 0x400
FETCH_NAMES = {FIRST: "First", NEXT: "Next", PREV: "Prior", LAST: "Last", ABSOLUTE: "Absolute",
               RELATIVE: "Relative", REFRESH: "Refresh", INFO: "Info", PREV_NOADJUST: "Prior"}
# sp_cursor operations
OP_UPDATE, OP_DELETE, OP_INSERT, OP_REFRESH, OP_LOCK, OP_SETPOSITION, OP_ABSOLUTE = 1, 2, 4, 8, 0x10, 0x20, 0x40
# sp_cursoroption codes
OPT_TEXTPTR_ONLY, OPT_CURSOR_NAME, OPT_TEXTDATA, OPT_SCROLLOPT, OPT_CCOPT, OPT_ROWCOUNT = 1, 2, 3, 4, 5, 6
# ROWSTAT of a fetched row
ROW_FETCHED, ROW_MISSING = 1, 2
# return statuses
RC_FAILED, RC_AUTO_CLOSED = 1, 16

DEFAULT_FETCH_ROWS = 20
ROWID_BATCH = 500  # rowids per keyed read: well inside SQLite's parameter limit
ROWSTAT = Column("ROWSTAT", T.T_INT, nullable=False, computed=True, hidden=True)

_handles = itertools.count(180150001)
_prepared_handles = itertools.count(1073741825)


@dataclasses.dataclass
class Buffered:
    """One row of a cursor's fetch buffer: what sp_cursor's row numbers refer to."""
    rowid: object          # None for a static cursor's row
    values: tuple          # as fetched (compared before a change through the cursor)
    status: int
    check: bool            # the fetch asked for the concurrency check (no SKIP_UPDT_CNCY)


class ServerCursor:
    def __init__(self, sess, handle, kind, ccopt, sel, ctx, plan_columns, exprs, base, tref):
        self.owner = sess
        self.handle = handle
        self.kind = kind
        self.ccopt = ccopt
        self.sel = sel
        self.ctx = ctx
        self.base = base          # TableMeta of the one base table, or None
        self.tref = tref          # its TableRef in the statement (carries the rowid)
        # the base column each cursor column shows, or None for an expression
        self.colmap = []
        for ce in exprs:
            info = ce.colinfo
            if base is not None and info is not None and info[0].columns[info[1]].name != ROWID and \
                    info[0].names == {base.name} and info[1] < len(base.columns):
                self.colmap.append(info[1])
            else:
                self.colmap.append(None)
        # a missing row travels with NULL values: every column may be NULL
        self.columns = [dataclasses.replace(c, nullable=True) for c in plan_columns] + [ROWSTAT]
        self.width = len(plan_columns)
        self.rows = None          # static: the copied rows; keyset: the rowids
        self.stream = None        # forward-only: the running statement's rows
        self.order = []           # dynamic: the rowids in order at the last fetch
        self.start = 0            # first row of the current block (0: before the first row)
        self.size = 1             # rows the last positioning fetch asked for
        self.anchor = None        # dynamic: rowid of the first row of the current block
        self.after = False        # dynamic and forward-only: positioned after the last row
        self.buffer = []
        self.options = {}
        self.name = None

    # -- reading rows
    def select_with_rowid(self, where=None, plain=False):
        """The statement with the rowid as its last column; plain: only its select list and
        FROM (a keyed read of rows whatever WHERE, ORDER BY or TOP said)."""
        s = self.sel
        items = list(s.items) + [A.SelectItem(A.ColRef((ROWID,)), ROWID, None)]
        if plain:
            return A.Select(False, None, False, items, None, s.from_, where, None, None, None, None, None, [],
                            s.line, s.tokens)
        return A.Select(s.distinct, s.top, s.top_percent, items, None, s.from_, s.where, s.group_by, s.having,
                        s.order_by, s.offset, s.fetch, [], s.line, s.tokens)

    def run_plan(self, sess, sel, rowid):
        plan = plan_select(sess, self.ctx, sel, rowid_for=self.tref if rowid else None)
        return plan.rows()

    def by_rowid(self, sess, rowids):
        """Current values of the rows with these rowids: {rowid: values}; a row deleted since
        is absent."""
        out = {}
        ids = [k for k in dict.fromkeys(rowids) if k is not None]
        for i in range(0, len(ids), ROWID_BATCH):
            part = ids[i:i + ROWID_BATCH]
            where = A.InList(A.ColRef((ROWID,)), [A.Value(k, T.T_BIGINT) for k in part], False)
            for r in self.run_plan(sess, self.select_with_rowid(where, plain=True), True):
                out[r[-1]] = r[:-1]
        return out

    def membership(self, sess):
        """A dynamic cursor's rows now: [(rowid, values)] in the statement's order."""
        limit = sess.engine.max_cursor_rows
        rows = list(itertools.islice(self.run_plan(sess, self.select_with_rowid(), True), limit + 1))
        if len(rows) > limit:
            raise too_many_rows(limit)
        return [(r[-1], r[:-1]) for r in rows]

    def missing(self):
        return (None,) * self.width


def too_many_rows(limit):
    return sql_error(50000, f"The cursor's statement returns more than {limit} rows, the most a cursor of this "
                     "server holds.")


# ------------------------------------------------------------------ positions
def move(start, size, total, ftype, rownum, nrows):
    """(new start, rows to return) of a fetch over `total` rows, from a block starting at `start`
    (0 before the first row, total + 1 after the last) that asked for `size` rows, with the
    rules of block cursors: a move that would start before row 1 by at most one block starts
    at row 1, further than that lands before the first row."""
    n = nrows

    def clamp_low(s, offset):
        if s >= 1:
            return s
        return 1 if abs(offset) <= n else 0

    if ftype == FIRST:
        s = 1 if n > 0 else 0  # no rows asked: positioned before the first row
    elif ftype == NEXT:
        s = 1 if start == 0 else (start if start > total else start + size)
    elif ftype in (PREV, PREV_NOADJUST):
        if start == 0 or start == 1:
            s = 0
        elif start > total:
            s = max(1, total - n + 1)
        elif start - n >= 1:
            s = start - n
        elif ftype == PREV_NOADJUST:
            return 1, start - 1  # only the rows before the current block
        else:
            s = 1
    elif ftype == LAST:
        s = max(1, total - n + 1) if n > 0 else total + 1
    elif ftype == ABSOLUTE:
        if rownum > 0:
            s = rownum
        elif rownum < 0:
            s = clamp_low(total + rownum + 1, rownum)
        else:
            s = 0
    elif ftype == RELATIVE:
        if start == 0:
            s = rownum if rownum > 0 else 0
        elif start > total:
            s = clamp_low(total + 1 + rownum, rownum) if rownum < 0 else total + 1
        else:
            s = clamp_low(start + rownum, rownum)
    elif ftype == REFRESH:
        s, n = start, size
    else:
        raise ValueError(ftype)
    if s > total:
        s = total + 1
    if s < 1 or s > total or n <= 0:
        return s, 0
    return s, min(n, total - s + 1)


# ------------------------------------------------------------------ arguments
def _args(sess, ctx, st, count):
    """Values of the first `count` arguments (None when absent or DEFAULT)."""
    out = []
    for i in range(count):
        if i < len(st.args):
            expr = st.args[i][1]
            if isinstance(expr, A.Literal) and expr.kind == "default":
                out.append(None)
                continue
            out.append(sess.eval_scalar(ctx, expr)[0])
        else:
            out.append(None)
    return out


def _int(proc, name, v, default=None):
    if v is None:
        if default is None:
            raise sql_error(16902, proc, name)
        return default
    try:
        return int(v)
    except (TypeError, ValueError):
        raise sql_error(16902, proc, name) from None


def _out(sess, ctx, st, i, value):
    if i < len(st.args):
        set_output(sess, ctx, st.args[i], value, T.T_INT)


def find_cursor(sess, handle):
    cur = sess.group.cursors.get(handle)
    if cur is None:
        raise sql_error(16999, (handle or 0) & 0xFFFFFFFF)
    return cur


def guarded(fn):
    """A cursor procedure: an error is reported and the procedure returns status 1."""
    def run(sess, st, ctx):
        try:
            return (yield from fn(sess, st, ctx))
        except SqlError as e:
            sess.last_error = e.number
            yield sess.message(e, st.line)
            return RC_FAILED
    run.__name__ = fn.__name__
    return run


# ------------------------------------------------------------------ opening
def _single_table(sess, sel):
    """The TableRef of a SELECT that reads one base table row by row (what a keyset or dynamic
    cursor can key), else None."""
    if not isinstance(sel, A.Select) or sel.unions or sel.distinct or sel.group_by or sel.having is not None:
        return None
    if not sel.from_ or len(sel.from_) != 1 or not isinstance(sel.from_[0], A.TableRef):
        return None
    if any(it.assign for it in sel.items) or any(contains_aggregate(it.expr) or _has_window(it.expr)
                                                  for it in sel.items):
        return None
    tref = sel.from_[0]
    parts = [p.lower() for p in tref.parts]
    if len(parts) >= 2 and parts[-2] in ("sys", "information_schema"):
        return None
    if sess.resolve_table(tref.parts, must_exist=False) is None:
        return None
    return tref


def _has_window(node):
    if isinstance(node, A.Window):
        return True
    if isinstance(node, A.Node):
        for s in node.__slots__:
            v = getattr(node, s)
            if isinstance(v, A.Node) and _has_window(v):
                return True
            if isinstance(v, (list, tuple)) and any(isinstance(x, A.Node) and _has_window(x) for x in v):
                return True
    return False


def _requested_type(scrollopt):
    for bit in (KEYSET, DYNAMIC, FORWARD_ONLY, STATIC, FAST_FORWARD):
        if scrollopt & bit:
            return bit
    return FORWARD_ONLY


def _requested_cc(ccopt):
    for bit in (READ_ONLY, SCROLL_LOCKS, OPTIMISTIC, OPTIMISTIC_VALUES):
        if ccopt & bit:
            return bit
    return READ_ONLY


def open_cursor(sess, ctx, st, stmt, decl, values, scrollopt, ccopt, rowcount, outs):
    """Opens a cursor over `stmt`; yields its events and returns the status. outs: argument
    positions of (cursor, scrollopt, ccopt, rowcount) for the output values."""
    proc = "sp_cursoropen"
    owned = sum(1 for c in sess.group.cursors.values() if c.owner is sess)
    if owned >= sess.engine.max_cursors:
        raise sql_error(50000, f"The session already has {owned} open cursors, the most this server allows.")
    inner, _, tables, _ = bind_params(sess, decl, values, ctx, proc)
    if tables:
        raise sql_error(50000, "A cursor's statement cannot take table-valued parameters.")
    stmts, _ = _parse_at_level(sess, stmt or "", inner)
    sel = stmts[0] if len(stmts) == 1 else None
    if not isinstance(sel, A.Select) or sel.into is not None or any(it.assign for it in sel.items):
        # no cursor for anything but one SELECT: the statements run as they are, in a scope of
        # their own as sp_executesql runs its text (a level deeper, their #temp tables and
        # table variables gone when the call ends)
        yield Message(16954, 1, 10, "Executing SQL directly; no cursor.", 1, is_error=False)
        sess.exec_level += 1
        try:
            with sess.temp_scope():
                yield from sess.run_block(stmts, inner)
        finally:
            sess.exec_level -= 1
            sess.drop_table_vars(inner)
        _out(sess, ctx, st, outs[0], 0)
        _out(sess, ctx, st, outs[3], -1)
        return 0
    if sel.from_:
        yield from sess.maybe_implicit_tran()
    asked = _requested_type(scrollopt)
    tref = _single_table(sess, sel)
    kind = asked
    switched = False
    if kind in (KEYSET, DYNAMIC) and tref is None:
        kind = STATIC
    elif kind == STATIC and tref is not None and getattr(sess, "cursor_static_as_keyset", False):
        kind, switched = KEYSET, True  # the negative-test switch: a downgrade the client did not accept
    if kind != asked and not switched and scrollopt & CHECK_ACCEPTED_TYPES and \
            not scrollopt & TYPE_ACCEPTABLE[kind]:
        raise sql_error(16955)
    cc_asked = _requested_cc(ccopt)
    cc = READ_ONLY if kind in (STATIC, FAST_FORWARD) or tref is None else cc_asked
    if cc != cc_asked and ccopt & CHECK_ACCEPTED_OPTS and not ccopt & CC_ACCEPTABLE[cc] and not switched:
        raise sql_error(16955)
    keyed = tref is not None and kind != STATIC
    sel_plan = sel
    if keyed:
        items = list(sel.items) + [A.SelectItem(A.ColRef((ROWID,)), ROWID, None)]
        sel_plan = A.Select(sel.distinct, sel.top, sel.top_percent, items, None, sel.from_, sel.where,
                            sel.group_by, sel.having, sel.order_by, sel.offset, sel.fetch, [], sel.line,
                            sel.tokens)
    plan = plan_select(sess, inner, sel_plan, rowid_for=tref if keyed else None)
    columns = plan.columns[:-1] if keyed else plan.columns
    exprs = plan.exprs[:-1] if keyed else (plan.exprs or [])
    base = sess.resolve_table(tref.parts) if tref is not None else None
    cur = ServerCursor(sess, next(_handles), kind, cc, sel, inner, columns, exprs, base, tref)
    limit = sess.engine.max_cursor_rows
    count = -1
    if kind in (STATIC, KEYSET):
        rows = list(itertools.islice(plan.rows(), limit + 1))
        if len(rows) > limit:
            raise too_many_rows(limit)
        cur.rows = [r[-1] for r in rows] if kind == KEYSET else [tuple(r) for r in rows]
        count = len(rows)
    elif kind in (FORWARD_ONLY, FAST_FORWARD):
        cur.stream = iter(plan.rows())
    sess.group.cursors[cur.handle] = cur
    _out(sess, ctx, st, outs[0], cur.handle)
    _out(sess, ctx, st, outs[1], kind)
    _out(sess, ctx, st, outs[2], cc)
    _out(sess, ctx, st, outs[3], count)
    if scrollopt & AUTO_CLOSE:
        cur.options["auto_close"] = True
    if scrollopt & AUTO_FETCH and rowcount:
        # the first rows come with the open: one result with the description and the rows
        return (yield from fetch(sess, cur, NEXT, 0, int(rowcount)))
    # the description of the rows to come, without rows
    yield ResultSet(cur.columns, [], browse=browse_info(cur))
    return 0


def browse_info(cur):
    if cur.base is None:
        return None
    meta = cur.base
    table = (meta.name,) if meta.db == TEMPDB else ("dbo", meta.name)
    cols = []
    for k, (col, bi) in enumerate(zip(cur.columns, cur.colmap), start=1):
        if bi is None:
            cols.append((k, 0, BrowseInfo.EXPRESSION, None))
            continue
        status = BrowseInfo.KEY if bi in meta.pk else 0
        name = meta.columns[bi].name
        if col.name != name:
            status |= BrowseInfo.DIFFERENT_NAME
        cols.append((k, 1, status, name))
    cols.append((len(cur.columns), 0, BrowseInfo.EXPRESSION, None))
    return BrowseInfo([table], cols)


@guarded
def sys_cursoropen(sess, st, ctx):
    cursor, stmt, scrollopt, ccopt, rowcount = _args(sess, ctx, st, 5)
    scrollopt = _int("sp_cursoropen", "scrollopt", scrollopt, FORWARD_ONLY)
    ccopt = _int("sp_cursoropen", "ccopt", ccopt, READ_ONLY)
    decl, rest = None, []
    if len(st.args) > 5:
        decl = arg_value(sess, ctx, st.args, 5, ("sp_cursoropen", "@paramdef"))
        rest = st.args[6:]
    return (yield from open_cursor(sess, ctx, st, stmt, decl, rest, scrollopt, ccopt, rowcount, (0, 2, 3, 4)))


@guarded
def sys_cursorprepare(sess, st, ctx):
    _, decl, stmt, _, scrollopt, ccopt = _args(sess, ctx, st, 6)
    _parse_at_level(sess, stmt or "", bind_params(sess, decl, [], ctx, "sp_cursorprepare")[0])
    handle = next(_prepared_handles)
    sess.cursor_prepared[handle] = (stmt, decl, scrollopt, ccopt)
    _out(sess, ctx, st, 0, handle)
    # the options are settled when the cursor opens (sp_cursorexecute): they go back as given
    _out(sess, ctx, st, 4, scrollopt)
    _out(sess, ctx, st, 5, ccopt)
    return 0
    yield  # pragma: no cover


@guarded
def sys_cursorexecute(sess, st, ctx):
    handle, _, scrollopt, ccopt, rowcount = _args(sess, ctx, st, 5)
    entry = sess.cursor_prepared.get(handle)
    if entry is None:
        raise SqlError(8179, 16, f"Could not find prepared statement with handle {handle}.", 4)
    stmt, decl, pscroll, pcc = entry
    scrollopt = _int("sp_cursorexecute", "scrollopt", scrollopt if scrollopt is not None else pscroll,
                     FORWARD_ONLY)
    ccopt = _int("sp_cursorexecute", "ccopt", ccopt if ccopt is not None else pcc, READ_ONLY)
    return (yield from open_cursor(sess, ctx, st, stmt, decl, st.args[5:], scrollopt, ccopt, rowcount,
                                   (1, 2, 3, 4)))


@guarded
def sys_cursorprepexec(sess, st, ctx):
    _, _, decl, stmt, scrollopt, ccopt, rowcount = _args(sess, ctx, st, 7)
    scrollopt = _int("sp_cursorprepexec", "scrollopt", scrollopt, FORWARD_ONLY)
    ccopt = _int("sp_cursorprepexec", "ccopt", ccopt, READ_ONLY)
    handle = next(_prepared_handles)
    sess.cursor_prepared[handle] = (stmt, decl, scrollopt, ccopt)
    _out(sess, ctx, st, 0, handle)
    return (yield from open_cursor(sess, ctx, st, stmt, decl, st.args[7:], scrollopt, ccopt, rowcount,
                                   (1, 4, 5, 6)))


@guarded
def sys_cursorunprepare(sess, st, ctx):
    handle, = _args(sess, ctx, st, 1)
    if sess.cursor_prepared.pop(handle, None) is None:
        raise SqlError(8179, 16, f"Could not find prepared statement with handle {handle}.", 4)
    return 0
    yield  # pragma: no cover


# ------------------------------------------------------------------ fetching
def fetch(sess, cur, ftype, rownum, nrows):
    """One fetch: yields the rows (with ROWSTAT) as a result set and returns the status."""
    base = ftype & ~SKIP_UPDT_CNCY
    check = not ftype & SKIP_UPDT_CNCY
    limit = sess.engine.max_fetch_rows
    if nrows < 0 or nrows > limit:
        raise sql_error(50000, f"sp_cursorfetch: {nrows} rows asked for; a fetch returns 0 to {limit} rows.")
    if cur.kind in (FORWARD_ONLY, FAST_FORWARD):
        entries = _fetch_forward(sess, cur, base, nrows)
    elif cur.kind == DYNAMIC:
        entries = _fetch_dynamic(sess, cur, base, rownum, nrows)
    else:
        if base not in FETCH_NAMES or base == INFO:
            raise sql_error(16902, "sp_cursorfetch", "fetchtype")
        s, n = move(cur.start, cur.size, len(cur.rows), base, rownum, nrows)
        cur.start = s
        if base != REFRESH:
            cur.size = nrows
        entries = _rows_at(sess, cur, s, n)
    cur.buffer = [Buffered(rid, vals, status, check) for rid, vals, status in entries]
    rows = [tuple(vals) + (status,) for _, vals, status in entries]
    yield ResultSet(cur.columns, rows, browse=browse_info(cur))
    yield Done(len(rows), in_proc=True)
    if cur.options.get("auto_close") and cur.kind == FAST_FORWARD and len(rows) < nrows:
        close_cursor(sess, cur)
        return RC_AUTO_CLOSED
    return 0


def _rows_at(sess, cur, start, n):
    """Rows start .. start + n - 1 of a static or keyset cursor as (rowid, values, ROWSTAT)."""
    if n <= 0:
        return []
    if cur.kind == STATIC:
        return [(None, row, ROW_FETCHED) for row in cur.rows[start - 1:start - 1 + n]]
    ids = cur.rows[start - 1:start - 1 + n]
    now = cur.by_rowid(sess, ids)
    return [(k, now[k], ROW_FETCHED) if k in now else (k, cur.missing(), ROW_MISSING) for k in ids]


def _fetch_dynamic(sess, cur, ftype, rownum, nrows):
    if ftype == ABSOLUTE:
        raise sql_error(16911, "sp_cursorfetch", "Absolute", "dynamic")
    if ftype not in FETCH_NAMES or ftype == INFO:
        raise sql_error(16902, "sp_cursorfetch", "fetchtype")
    if ftype == REFRESH:
        ids = [b.rowid for b in cur.buffer]
        now = cur.by_rowid(sess, ids)
        return [(k, now[k], ROW_FETCHED) if k in now else (k, cur.missing(), ROW_MISSING) for k in ids]
    rows = cur.membership(sess)
    total = len(rows)
    start, gone = _dynamic_start(cur, rows)
    # when the block's first row is gone, the cursor stands between its neighbours: the next
    # fetch starts at the row after the gone one
    s, n = move(start, 0 if gone else cur.size, total, ftype, rownum, nrows)
    cur.size = nrows
    cur.order = [k for k, _ in rows]
    picked = rows[s - 1:s - 1 + n] if n > 0 else []
    cur.anchor = picked[0][0] if picked else None
    cur.after = not picked and s > total
    cur.start = s if picked else (total + 1 if cur.after else 0)
    return [(k, vals, ROW_FETCHED) for k, vals in picked]


def _dynamic_start(cur, rows):
    """(where the current block starts in the rows of now, whether its first row is gone): at
    that row, or when it is gone, after the nearest row before it that is still there."""
    if cur.after:
        return len(rows) + 1, False
    if cur.anchor is None:
        return 0, False
    index = {k: i for i, (k, _) in enumerate(rows)}
    if cur.anchor in index:
        return index[cur.anchor] + 1, False
    old = cur.order.index(cur.anchor) if cur.anchor in cur.order else 0
    for k in reversed(cur.order[:old]):
        if k in index:
            return index[k] + 2, True
    return 1, True


def _fetch_forward(sess, cur, ftype, nrows):
    if ftype not in (NEXT, FIRST) or (ftype == FIRST and (cur.start or cur.after)):
        raise sql_error(16911, "sp_cursorfetch", FETCH_NAMES.get(ftype, str(ftype)), "forward only")
    out = []
    keyed = cur.tref is not None
    for r in itertools.islice(cur.stream, nrows):
        out.append((r[-1], tuple(r[:-1]), ROW_FETCHED) if keyed else (None, tuple(r), ROW_FETCHED))
    if len(out) < nrows:
        cur.after = True
    cur.start += len(out)
    return out


@guarded
def sys_cursorfetch(sess, st, ctx):
    handle, ftype, rownum, nrows = _args(sess, ctx, st, 4)
    cur = find_cursor(sess, handle)
    ftype = _int("sp_cursorfetch", "fetchtype", ftype, NEXT)
    rownum = _int("sp_cursorfetch", "rownum", rownum, 0)
    nrows = _int("sp_cursorfetch", "nrows", nrows, DEFAULT_FETCH_ROWS)
    if ftype & ~SKIP_UPDT_CNCY == INFO:
        if cur.kind in (STATIC, KEYSET):
            total = len(cur.rows)
            pos = cur.start if 1 <= cur.start <= total else (0 if cur.start == 0 else -1)
        else:
            total = -1
            pos = -1 if cur.after else cur.start
        _out(sess, ctx, st, 2, pos)
        _out(sess, ctx, st, 3, total)
        return 0
    return (yield from fetch(sess, cur, ftype, rownum, nrows))


# ------------------------------------------------------------------ positioned changes
def _target_rows(cur, optype, rownum):
    """The fetch-buffer entries an sp_cursor operation works on."""
    if optype & OP_ABSOLUTE:
        if cur.kind not in (STATIC, KEYSET) or not 1 <= rownum <= len(cur.rows):
            raise sql_error(16930)
        k = cur.rows[rownum - 1]
        hit = next((b for b in cur.buffer if b.rowid == k), None)
        return [hit or Buffered(k, None, ROW_FETCHED, False)]
    if rownum == 0:
        return list(cur.buffer)
    if not 1 <= rownum <= len(cur.buffer):
        raise sql_error(16930)
    return [cur.buffer[rownum - 1]]


def _table_matches(cur, table):
    if not table or not str(table).strip():
        return True
    parts = [p.strip().strip("[]\"").lower() for p in str(table).split(".")]
    return parts[-1] == cur.base.name.lower()


def _values(sess, ctx, cur, args):
    """(base column name, expression) of each value argument: named ones (@column) name a
    column of the base table, unnamed ones follow the cursor's columns in order."""
    out = []
    for i, (pname, expr, _) in enumerate(args):
        if isinstance(expr, A.Literal) and expr.kind == "default":
            continue
        if pname:
            name = pname[1:] if pname.startswith("@") else pname
            if name.lower() not in cur.base.by_name:
                raise sql_error(207, name)
            out.append((cur.base.columns[cur.base.by_name[name.lower()]].name, expr))
            continue
        if i >= cur.width or cur.colmap[i] is None:
            raise sql_error(16933)
        out.append((cur.base.columns[cur.colmap[i]].name, expr))
    return out


def _target(cur):
    meta = cur.base
    return (meta.name,) if meta.db == TEMPDB else (meta.db, "", meta.name)


def _by_rowid(rowid):
    return A.Compare("=", A.ColRef((ROWID,)), A.Value(rowid, T.T_BIGINT))


def _run(handler, sess, node, ctx):
    """Runs a statement the cursor built; its error reaches the procedure."""
    for ev in handler(sess, node, ctx):
        if isinstance(ev, (Message,)):
            yield ev


@guarded
def sys_cursor(sess, st, ctx):
    handle, optype, rownum, table = _args(sess, ctx, st, 4)
    cur = find_cursor(sess, handle)
    optype = _int("sp_cursor", "optype", optype)
    rownum = _int("sp_cursor", "rownum", rownum, 0)
    values = st.args[4:]
    changes = optype & (OP_UPDATE | OP_DELETE | OP_INSERT)
    if changes and (cur.base is None or cur.ccopt == READ_ONLY or cur.kind in (STATIC, FAST_FORWARD)):
        raise sql_error(16929)
    if changes and not _table_matches(cur, table):
        raise sql_error(16933)
    if optype & OP_INSERT:
        vals = _values(sess, ctx, cur, values)
        node = A.Insert(_target(cur), [n for n, _ in vals] if vals else None, [[e for _, e in vals]] if vals else None,
                        None, not vals, None, st.line, (0, 0), None)
        yield from _run(run_insert, sess, node, ctx)
        yield Done(1, in_proc=True)
        return 0
    if optype & ~(OP_UPDATE | OP_DELETE | OP_REFRESH | OP_LOCK | OP_SETPOSITION | OP_ABSOLUTE) or not optype:
        raise sql_error(16902, "sp_cursor", "optype")
    targets = _target_rows(cur, optype, rownum)
    if optype & (OP_UPDATE | OP_DELETE):
        vals = _values(sess, ctx, cur, values) if optype & OP_UPDATE else []
        for b in targets:
            now = cur.by_rowid(sess, [b.rowid]).get(b.rowid)
            if now is None or (b.check and b.values is not None and cur.ccopt in (OPTIMISTIC, OPTIMISTIC_VALUES)
                               and tuple(now) != tuple(b.values)):
                raise sql_error(16934)
            if optype & OP_UPDATE:
                if vals:
                    node = A.Update(_target(cur), [((n,), "=", e) for n, e in vals], _by_rowid(b.rowid), None,
                                    None, st.line, (0, 0))
                    yield from _run(run_update, sess, node, ctx)
                after = cur.by_rowid(sess, [b.rowid]).get(b.rowid)
                b.values, b.status = (after, ROW_FETCHED) if after is not None else (cur.missing(), ROW_MISSING)
            else:
                node = A.Delete(_target(cur), _by_rowid(b.rowid), None, None, st.line, (0, 0))
                yield from _run(run_delete, sess, node, ctx)
                b.values, b.status = cur.missing(), ROW_MISSING
            yield Done(1, in_proc=True)
        return 0
    if optype & OP_REFRESH:
        if cur.kind == STATIC:
            rows = [tuple(b.values) + (b.status,) for b in targets]
        else:
            now = cur.by_rowid(sess, [b.rowid for b in targets])
            for b in targets:
                fresh = now.get(b.rowid)
                b.values, b.status = (fresh, ROW_FETCHED) if fresh is not None else (cur.missing(), ROW_MISSING)
            rows = [tuple(b.values) + (b.status,) for b in targets]
        yield ResultSet(cur.columns, rows, browse=browse_info(cur))
        yield Done(len(rows), in_proc=True)
    return 0


# ------------------------------------------------------------------ options and closing
@guarded
def sys_cursoroption(sess, st, ctx):
    handle, code, value = _args(sess, ctx, st, 3)
    cur = find_cursor(sess, handle)
    code = _int("sp_cursoroption", "code", code)
    if code == OPT_CURSOR_NAME:
        if not isinstance(value, str) or not value.strip():
            raise sql_error(16902, "sp_cursoroption", "value")
        cur.name = value
    elif code in (OPT_TEXTPTR_ONLY, OPT_TEXTDATA, OPT_SCROLLOPT, OPT_CCOPT, OPT_ROWCOUNT):
        # text and image values always travel whole here; the others are recorded only
        cur.options[code] = value
    else:
        raise sql_error(16902, "sp_cursoroption", "code")
    return 0
    yield  # pragma: no cover


@guarded
def sys_cursorclose(sess, st, ctx):
    handle, = _args(sess, ctx, st, 1)
    close_cursor(sess, find_cursor(sess, handle))
    return 0
    yield  # pragma: no cover


def close_cursor(sess, cur):
    sess.group.cursors.pop(cur.handle, None)
    stream, cur.stream = cur.stream, None
    if stream is not None and hasattr(stream, "close"):
        stream.close()
    cur.rows = cur.buffer = cur.order = None


def close_cursors(sess):
    """Frees the cursors a session opened (its end, or a connection reset)."""
    for cur in [c for c in sess.group.cursors.values() if c.owner is sess]:
        close_cursor(sess, cur)
    getattr(sess, "cursor_prepared", {}).clear()


CURSOR_PROCS = {"sp_cursoropen": sys_cursoropen, "sp_cursorfetch": sys_cursorfetch, "sp_cursor": sys_cursor,
                "sp_cursoroption": sys_cursoroption, "sp_cursorclose": sys_cursorclose,
                "sp_cursorprepare": sys_cursorprepare, "sp_cursorexecute": sys_cursorexecute,
                "sp_cursorprepexec": sys_cursorprepexec, "sp_cursorunprepare": sys_cursorunprepare}
