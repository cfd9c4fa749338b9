"""Expression compiler: AST -> (Python closure over a row tuple, SQL Server result type).

Result types follow SQL Server's rules for the common cases:
  * literals: 5 -> int, 3000000000 -> numeric(10,0), 1.5 -> numeric(2,1), 1e0 -> float,
    'x' -> varchar(1), N'x' -> nvarchar(1), 0x01 -> varbinary(1), NULL -> int, $1 -> money;
  * binary operators: the rule table in `operators`;
  * built-in functions: `functions`; comparisons bring both sides to the type of higher
    data type precedence.
Predicates evaluate to True, False or None (UNKNOWN).
"""
from __future__ import annotations

import decimal
import operator

from ..results import MAX, SqlType
from . import ast as A
from . import sqltypes as T
from .cexpr import CExpr, const, higher, is_null_lit, nulls_or
from .errors import SqlError, sql_error
from .functions import FUNCS, str_arg, like_regex
from .operators import binary_op

D = decimal.Decimal
CTX = T.CTX

PREDICATES = (A.And, A.Or, A.Not, A.Compare, A.IsNull, A.InList, A.InSelect, A.Between, A.Like,
              A.Exists)

AGGREGATES = {"COUNT", "COUNT_BIG", "SUM", "AVG", "MIN", "MAX", "STDEV", "VAR", "STRING_AGG"}

# functions whose value changes between runs: results using them are never cached
VOLATILE_FUNCS = {"NEWID", "GETDATE", "SYSDATETIME", "SYSDATETIMEOFFSET", "GETUTCDATE",
                  "SYSUTCDATETIME", "CURRENT_TIMESTAMP", "RAND", "DB_NAME", "SUSER_NAME",
                  "SUSER_SNAME", "USER_NAME", "CURRENT_USER", "SESSION_USER", "SYSTEM_USER",
                  "USER", "SCOPE_IDENTITY", "IDENT_CURRENT", "OBJECT_ID", "CURRENT_DATE",
                  "HOST_NAME", "APP_NAME", "DB_ID", "ERROR_MESSAGE", "ERROR_NUMBER", "ERROR_SEVERITY",
                  "ERROR_STATE", "ERROR_LINE", "ERROR_PROCEDURE", "@@"}


class ScopeColumn:
    __slots__ = ("name", "type", "nullable", "identity", "table", "computed", "user_type")

    def __init__(self, name, type_, nullable=True, identity=False, table=None, computed=False, user_type=0):
        self.name = name
        self.type = type_
        self.nullable = nullable
        self.identity = identity
        self.table = table
        self.computed = computed  # an expression of a derived table, CTE or view
        self.user_type = user_type

    @classmethod
    def of(cls, col, name=None, table=None, nullable=None):
        """A column of a derived table, CTE, view or outer join from a result or scope column."""
        return cls(col.name if name is None else name, col.type, col.nullable if nullable is None else nullable,
                   col.identity, table, col.computed, col.user_type)


class Source:
    """One table source in a FROM clause: its exposed name and its columns in the row."""

    def __init__(self, alias, names, columns, offset):
        self.alias = alias.lower() if alias else None
        self.names = {n.lower() for n in names if n}  # names a column may be qualified with
        self.columns = columns
        self.offset = offset
        self.by_name = {}
        for i, c in enumerate(columns):
            self.by_name.setdefault(c.name.lower(), i)


class Scope:
    def __init__(self, sources=()):
        self.sources = list(sources)

    @property
    def width(self):
        return sum(len(s.columns) for s in self.sources)

    def resolve(self, parts):
        col = parts[-1].lower()
        qual = [p.lower() for p in parts[:-1] if p]
        hits = []
        for s in self.sources:
            if qual:
                q = qual[-1]
                if s.alias is not None:
                    if q != s.alias:
                        continue
                elif q not in s.names:
                    continue
            i = s.by_name.get(col)
            if i is not None:
                hits.append((s, i))
        if not hits:
            if qual and not self._has_qual(qual):
                raise sql_error(4104, ".".join(parts))
            raise sql_error(207, parts[-1])
        if len(hits) > 1:
            raise sql_error(209, parts[-1])
        return hits[0]

    def _has_qual(self, qual):
        q = qual[-1]
        return any((s.alias == q) if s.alias is not None else (q in s.names) for s in self.sources)


class Grouping:
    """Aggregation of one grouped query: group keys and aggregate calls found while compiling."""

    def __init__(self, group_nodes, group_exprs):
        self.keys = {n.key(): i for i, n in enumerate(group_nodes)}
        self.group_exprs = group_exprs
        self.aggs = []  # (name, arg CExpr or None, distinct, result type)

    @property
    def nkeys(self):
        return len(self.keys)


class Compiler:
    """Compiles expressions against a scope for one statement of one session."""

    def __init__(self, session, ctx, scope=None, agg=None):
        self.session = session
        self.ctx = ctx
        self.scope = scope or Scope()
        self.agg = agg
        self.cacheable = True
        self.tables = []  # TableMeta read by subqueries
        self.windows = None  # WindowCalls of a select list (None where they are not allowed)
        self.window_base = [0]  # where window values start in a row: known once rows exist

    def sub(self, scope=None, agg=None):
        c = Compiler(self.session, self.ctx, scope or self.scope, agg)
        c.parent = self
        return c

    def dateformat(self):
        return self.session.dateformat

    # -- entry points ------------------------------------------------------------------------
    def compile(self, node):
        if self.agg is not None and not isinstance(node, (A.Literal,)):
            idx = self.agg.keys.get(node.key())
            if idx is not None:
                g = self.agg.group_exprs[idx]
                return CExpr(operator.itemgetter(idx), g.type, g.nullable, colinfo=g.colinfo)
        m = getattr(self, "c_" + type(node).__name__, None)
        if m is None:
            raise sql_error(102, type(node).__name__)
        return m(node)

    def condition(self, node):
        if not isinstance(node, PREDICATES):
            raise sql_error(4145, _near(node))
        return self.compile(node)

    def convert_to(self, ce, dst, style=None):
        """ce converted to dst (implicit conversion rules)."""
        conv = T.converter(ce.type, dst, style, self.dateformat())
        if conv is None:
            return CExpr(ce.fn, dst, ce.nullable, ce.const, ce.value, ce.colinfo)
        if ce.const:
            v = conv(ce.value)
            return const(v, dst, ce.nullable)
        f = ce.fn
        return CExpr(lambda row: conv(f(row)), dst, ce.nullable)

    # -- leaves ------------------------------------------------------------------------------
    def c_Literal(self, n):
        if n.kind == "null":
            return const(None, T.T_NULL)
        if n.kind == "default":
            raise sql_error(156, "DEFAULT")
        if n.kind == "datepart":
            return const(n.value, SqlType("varchar", len(n.value)))
        t, v = T.literal_type(n.kind, n.value, self.session.collation)
        ce = const(v, t, False)
        ce.lit = True
        return ce

    def c_Value(self, n):
        self.cacheable = False
        return const(n.value, n.type, n.value is None)

    def c_Var(self, n):
        var = self.ctx.get_var(n.name)
        self.cacheable = False
        return CExpr(lambda row: var.value, var.type, True)

    def c_Global(self, n):
        self.cacheable = False
        s = self.session
        name = n.name
        coll = s.engine.default_collation
        table = {
            "VERSION": (SqlType("nvarchar", 300, collation=coll), lambda: s.engine.version_banner),
            "SPID": (T.T_SMALLINT, lambda: s.spid),
            "ROWCOUNT": (T.T_INT, lambda: s.rowcount),
            "TRANCOUNT": (T.T_INT, lambda: s.trancount),
            "IDENTITY": (T.T_IDENTITY, lambda: None if s.last_identity is None else D(s.last_identity)),
            "SERVERNAME": (SqlType("nvarchar", 128, collation=coll), lambda: s.engine.server_name),
            "ERROR": (T.T_INT, lambda: s.last_error),
            "LANGUAGE": (SqlType("nvarchar", 128, collation=coll), lambda: s.language),
            "LANGID": (T.T_SMALLINT, lambda: 0),
            "MAX_PRECISION": (SqlType("tinyint"), lambda: 38),
            "OPTIONS": (T.T_INT, lambda: 0),
            "TEXTSIZE": (T.T_INT, lambda: s.textsize),
            "LOCK_TIMEOUT": (T.T_INT, lambda: s.lock_timeout_ms),
            "DATEFIRST": (SqlType("tinyint"), lambda: 7),
            "NESTLEVEL": (T.T_INT, lambda: len(s.proc_stack)),
            "FETCH_STATUS": (T.T_INT, lambda: -1),
            "DBTS": (SqlType("varbinary", 8), lambda: s.store.last_rowversion(s.database)),
        }
        if name not in table:
            raise sql_error(137, "@@" + name)
        t, get = table[name]
        return CExpr(lambda row: get(), t, True)

    def c_ColRef(self, n):
        if self.agg is not None:
            raise sql_error(8120, ".".join(n.parts))
        try:
            src, i = self.scope.resolve(n.parts)
        except SqlError as e:
            if e.number not in (207, 4104):
                raise
            found = self.outer_ref(n.parts)
            if found is None:
                raise
            return found
        col = src.columns[i]
        idx = src.offset + i
        return CExpr(operator.itemgetter(idx), col.type, col.nullable, colinfo=(src, i))

    def c_Star(self, n):
        raise sql_error(102, "*")

    def c_Collate(self, n):
        ce = self.compile(n.operand)
        name = T.known_collation(n.collation)
        if name is None:
            raise sql_error(50000, f"Invalid collation '{n.collation}'.", severity=16, state=1)
        if not T.is_str(ce.type):
            raise sql_error(50000, f"Expression type {ce.type.name} is invalid for COLLATE clause.",
                            severity=16)
        t = SqlType(ce.type.name, ce.type.length, collation=name)
        return CExpr(ce.fn, t, ce.nullable, ce.const, ce.value, ce.colinfo)

    # -- operators ---------------------------------------------------------------------------
    def c_Unary(self, n):
        ce = self.compile(n.operand)
        t = ce.type
        f = ce.fn
        if n.op == "~":
            if t.name not in T.INT_TYPES and t.name != "bit":
                raise sql_error(8117, t.name, "~")
            if t.name == "bit":
                return CExpr(lambda row: None if (v := f(row)) is None else not v, t, ce.nullable)
            if t.name == "tinyint":
                return CExpr(lambda row: None if (v := f(row)) is None else (~v) & 0xFF, t, ce.nullable)
            return CExpr(lambda row: None if (v := f(row)) is None else ~v, t, ce.nullable)
        if T.is_str(t):
            ce = self.convert_to(ce, T.T_FLOAT)
            t, f = ce.type, ce.fn
        if t.name not in T.NUMERIC or t.name == "bit":
            raise sql_error(8117, t.name, "minus" if n.op == "-" else "plus")
        if n.op == "+":
            return ce
        if t.name in T.INT_TYPES:
            lo, hi = T.INT_RANGES[t.name]
            if t.name == "tinyint":
                t = T.T_INT
                lo, hi = T.INT_RANGES["int"]

            def neg(row):
                v = f(row)
                if v is None:
                    return None
                if -v > hi:
                    raise sql_error(8115, "expression", t.name)
                return -v
            return CExpr(neg, t, ce.nullable)
        if t.name in T.FLOAT_TYPES:
            return CExpr(lambda row: None if (v := f(row)) is None else -v, t, ce.nullable)
        return CExpr(lambda row: None if (v := f(row)) is None else CTX.minus(v), t, ce.nullable)

    def c_Binary(self, n):
        l = self.compile(n.left)
        r = self.compile(n.right)
        op = n.op
        out = self.binary(op, l, r)
        if l.const and r.const and out is not None:
            # fold constants now: errors surface at run time of the statement, as in SQL Server
            try:
                v = out.fn(())
                return const(v, out.type, out.nullable)
            except SqlError:
                return out
        return out

    def binary(self, op, l, r):
        return binary_op(self, op, l, r)

    # -- predicates --------------------------------------------------------------------------
    def comparable(self, l, r):
        """Bring two operands to a common type; returns (l, r, key function or None)."""
        if is_null_lit(l):
            l = const(None, r.type)
        elif is_null_lit(r):
            r = const(None, l.type)
        lt, rt = l.type, r.type
        if T.is_str(lt) and T.is_str(rt):
            if lt.name in ("text", "ntext") or rt.name in ("text", "ntext"):
                raise sql_error(402, lt.name, rt.name, "equal to")
            coll = lt.collation if (l.colinfo or not r.colinfo) else rt.collation
            return l, r, T.str_key(coll)
        if lt.name in T.NUMERIC and rt.name in T.NUMERIC:
            return l, r, None
        if T.is_bin(lt) and T.is_bin(rt):
            return l, r, None
        if lt.name == "sql_variant" or rt.name == "sql_variant":
            k = T.sort_key_fn(SqlType("sql_variant"))
            if lt.name != "sql_variant":
                l = self.convert_to(l, SqlType("sql_variant"))
            if rt.name != "sql_variant":
                r = self.convert_to(r, SqlType("sql_variant"))
            return l, r, k
        h = higher(lt, rt)
        if h.name in T.DATE_TYPES:
            # compare date/time values at full precision of the wider kind
            if h.name == "datetime" or h.name == "smalldatetime":
                h = SqlType("datetime2", scale=7)
            elif h.name in ("datetime2", "datetimeoffset", "time"):
                h = SqlType(h.name, scale=7)
        if lt != h:
            l = self.convert_to(l, h)
        if rt != h:
            r = self.convert_to(r, h)
        return l, r, T.sort_key_fn(h)

    def compile_pair(self, l, r):
        """comparable() for two compiled operands (used by joins that hash on a key)."""
        return self.comparable(l, r)

    def c_Compare(self, n):
        l = self.compile(n.left)
        r = self.compile(n.right)
        l, r, key = self.comparable(l, r)
        op = {"=": operator.eq, "<>": operator.ne, "!=": operator.ne, "<": operator.lt,
              ">": operator.gt, "<=": operator.le, ">=": operator.ge, "!<": operator.ge,
              "!>": operator.le}[n.op]
        if key is None:
            cmp = nulls_or(l.fn, r.fn, op)
        else:
            cmp = nulls_or(l.fn, r.fn, lambda a, b: op(key(a), key(b)))
        return CExpr(cmp, T.T_BIT, True)

    def c_And(self, n):
        a = self.condition(n.left).fn
        b = self.condition(n.right).fn

        def f(row):
            x = a(row)
            if x is False:
                return False
            y = b(row)
            if y is False:
                return False
            if x is None or y is None:
                return None
            return True
        return CExpr(f, T.T_BIT)

    def c_Or(self, n):
        a = self.condition(n.left).fn
        b = self.condition(n.right).fn

        def f(row):
            x = a(row)
            if x is True:
                return True
            y = b(row)
            if y is True:
                return True
            if x is None or y is None:
                return None
            return False
        return CExpr(f, T.T_BIT)

    def c_Not(self, n):
        a = self.condition(n.operand).fn
        return CExpr(lambda row: None if (x := a(row)) is None else not x, T.T_BIT)

    def c_IsNull(self, n):
        f = self.compile(n.operand).fn
        if n.negate:
            return CExpr(lambda row: f(row) is not None, T.T_BIT, False)
        return CExpr(lambda row: f(row) is None, T.T_BIT, False)

    def c_Between(self, n):
        lo = self.c_Compare(A.Compare(">=", n.operand, n.low)).fn
        hi = self.c_Compare(A.Compare("<=", n.operand, n.high)).fn

        def f(row):
            a = lo(row)
            if a is False:
                r = False
            else:
                b = hi(row)
                r = False if b is False else (None if a is None or b is None else True)
            if n.negate:
                return None if r is None else not r
            return r
        return CExpr(f, T.T_BIT)

    def c_InList(self, n):
        left = self.compile(n.operand)
        items = [self.compile(i) for i in n.items]
        pairs = []
        for it in items:
            l, r, key = self.comparable(left, it)
            pairs.append((l.fn, r.fn, key))
        neg = n.negate

        def f(row):
            unknown = False
            for lf, rf, key in pairs:
                a = lf(row)
                if a is None:
                    return None
                b = rf(row)
                if b is None:
                    unknown = True
                    continue
                if (key(a) == key(b)) if key else (a == b):
                    return not neg
            if unknown:
                return None
            return neg
        return CExpr(f, T.T_BIT)

    def outer_ref(self, parts):
        """A column of an enclosing query (correlated subquery): reads the outer row that the
        subquery's evaluation put in the cell of that level."""
        for scope, cell in reversed(getattr(self.ctx, "outer", [])):
            try:
                src, i = scope.resolve(parts)
            except SqlError:
                continue
            col = src.columns[i]
            idx = src.offset + i
            self.ctx.corr_used.add(id(cell))
            return CExpr(lambda row: cell[0][idx], col.type, col.nullable)
        return None

    def _subquery(self, select):
        """Plan a subquery; returns (plan, cell, correlated). A correlated subquery reads the
        current outer row from cell[0], so its result is computed per outer row."""
        from .query import plan_select
        cell = [None]
        stack = self.ctx.outer
        pushed = self.agg is None  # grouped rows do not have the scope's layout
        if pushed:
            stack.append((self.scope, cell))
        try:
            plan = plan_select(self.session, self.ctx, select)
        finally:
            if pushed:
                stack.pop()
        if not plan.cacheable:
            self.cacheable = False
        self.tables.extend(plan.tables)
        return plan, cell, id(cell) in self.ctx.corr_used

    def c_InSelect(self, n):
        left = self.compile(n.operand)
        plan, cell, correlated = self._subquery(n.select)
        if len(plan.columns) != 1:
            raise sql_error(116)
        col = plan.columns[0]
        # the probe reads the subquery's single column; comparable() adds any conversion
        probe = CExpr(operator.itemgetter(0), col.type, True)
        l, r, key = self.comparable(left, probe)
        lf, rf = l.fn, r.fn
        cache = []

        def values():
            if correlated:
                cache.clear()
            if not cache:
                vals = set()
                has_null = False
                for row in plan.rows():
                    v = rf(row)
                    if v is None:
                        has_null = True
                    else:
                        vals.add(key(v) if key else v)
                cache.append((vals, has_null))
            return cache[0]
        neg = n.negate

        def f(row):
            a = lf(row)
            if a is None:
                return None
            cell[0] = row
            vals, has_null = values()
            if (key(a) if key else a) in vals:
                return not neg
            if has_null:
                return None
            return neg
        return CExpr(f, T.T_BIT)

    def c_Exists(self, n):
        plan, cell, correlated = self._subquery(n.select)
        cache = []

        def f(row):
            if correlated or not cache:
                cell[0] = row
                it = iter(plan.rows())
                cache[:] = [next(it, None) is not None]
            return cache[0]
        return CExpr(f, T.T_BIT, False)

    def c_ScalarSub(self, n):
        plan, cell, correlated = self._subquery(n.select)
        if len(plan.columns) != 1:
            raise sql_error(116)
        col = plan.columns[0]
        cache = []

        def f(row):
            if correlated or not cache:
                cell[0] = row
                rows = []
                for r in plan.rows():
                    rows.append(r)
                    if len(rows) > 1:
                        raise sql_error(512)
                cache[:] = [rows[0][0] if rows else None]
            return cache[0]
        return CExpr(f, col.type, True)

    def c_Like(self, n):
        left = self.compile(n.operand)
        pat = self.compile(n.pattern)
        if not T.is_str(left.type):
            left = self.convert_to(left, SqlType("varchar", 8000, collation=self.session.collation))
        if not T.is_str(pat.type):
            pat = self.convert_to(pat, SqlType("varchar", 8000, collation=self.session.collation))
        esc = self.compile(n.escape).fn if n.escape is not None else (lambda row: None)
        ci = T.case_insensitive(left.type.collation)
        lf, pf = left.fn, pat.fn
        cache = {}
        neg = n.negate

        def f(row):
            a = lf(row)
            p = pf(row)
            if a is None or p is None:
                return None
            e = esc(row)
            rx = cache.get((p, e))
            if rx is None:
                rx = like_regex(p, e, ci)
                if len(cache) < 1000:
                    cache[(p, e)] = rx
            r = rx.match(a) is not None
            return not r if neg else r
        return CExpr(f, T.T_BIT)

    def c_Case(self, n):
        results = [self.compile(r) for _, r in n.whens]
        else_ = self.compile(n.else_) if n.else_ is not None else const(None, T.T_INT)
        t = self.result_type(results + ([else_] if n.else_ is not None else []))
        results = [self.convert_to(r, t) for r in results]
        else_ = self.convert_to(else_, t) if n.else_ is not None else const(None, t)
        if n.operand is not None:
            conds = [self.c_Compare(A.Compare("=", n.operand, w)).fn for w, _ in n.whens]
        else:
            conds = [self.condition(w).fn for w, _ in n.whens]
        pairs = list(zip(conds, [r.fn for r in results]))
        ef = else_.fn

        def f(row):
            for c, r in pairs:
                if c(row) is True:
                    return r(row)
            return ef(row)
        return CExpr(f, t, True)

    def result_type(self, exprs):
        """Common type of CASE/COALESCE branches: highest precedence, widest length/scale."""
        nonnull = [e for e in exprs if not is_null_lit(e)] or exprs
        t = nonnull[0].type
        for e in nonnull[1:]:
            t = higher(t, e.type)
        if T.is_str(t):
            lens = [e.type.length for e in nonnull if T.is_str(e.type)]
            n = MAX if MAX in lens else max(lens)
            return SqlType(t.name, n, collation=t.collation)
        if t.name in T.DEC_TYPES:
            ints = 0
            sc = 0
            for e in nonnull:
                if T.is_exact(e.type):
                    p, s = T.dec_params(e.type)
                    ints = max(ints, p - s)
                    sc = max(sc, s)
            return SqlType(t.name, precision=min(38, ints + sc), scale=sc)
        if T.is_bin(t):
            lens = [e.type.length for e in nonnull if T.is_bin(e.type)]
            return SqlType(t.name, MAX if MAX in lens else max(lens))
        return t

    def c_Cast(self, n):
        ce = self.compile(n.operand)
        dst = T.make_type(n.type, default_collation=self.session.collation, cast=True)
        if T.is_str(dst) and ce.type.collation and T.is_str(ce.type):
            dst = SqlType(dst.name, dst.length, collation=ce.type.collation)
        style = None
        if n.style is not None:
            st = self.compile(n.style)
            if not st.const:
                raise sql_error(50000, "Style must be a constant.", severity=16)
            style = int(st.value) if st.value is not None else None
        conv = T.converter(ce.type, dst, style, self.dateformat(), implicit=False)
        if n.kind in ("TRY_CAST", "TRY_CONVERT") and conv is not None:
            inner = conv

            def conv(v):
                try:
                    return inner(v)
                except SqlError as e:
                    if e.number == 529:
                        raise
                    return None
        # TRY_CAST / TRY_CONVERT give NULL for what they cannot convert
        nullable = ce.nullable or n.kind.startswith("TRY")
        if conv is None:
            return CExpr(ce.fn, dst, nullable, ce.const, ce.value)
        f = ce.fn
        if ce.const:
            try:
                v = conv(ce.value)
                return const(v, dst, nullable)
            except SqlError:
                pass
        return CExpr(lambda row: conv(f(row)), dst, nullable)

    # -- functions ---------------------------------------------------------------------------
    def c_Func(self, n):
        name = n.name
        if name in AGGREGATES:
            return self.aggregate(n)
        if name in VOLATILE_FUNCS:
            self.cacheable = False
        h = FUNCS.get(name)
        if h is None:
            raise sql_error(195, name.lower(), line=n.line)
        return h(self, n)

    def c_Window(self, n):
        if self.windows is None:
            raise sql_error(4108)
        f = n.func
        name = f.name
        saved = self.windows
        self.windows = None  # no window inside a window
        saved_agg = self.agg
        try:
            args = [self.compile(a) for a in f.args]
            part = [self.compile(p) for p in n.partition]
            order = [(self.compile(e), desc) for e, desc in n.order]
        finally:
            self.windows = saved
            self.agg = saved_agg
        if name in ("ROW_NUMBER", "RANK", "DENSE_RANK", "NTILE", "LAG", "LEAD") and not order:
            raise sql_error(4112, name.lower())
        if name in ("ROW_NUMBER", "RANK", "DENSE_RANK"):
            t = T.T_BIGINT
        elif name == "NTILE":
            t = T.T_BIGINT
        elif name in ("LAG", "LEAD"):
            if not args:
                raise sql_error(174, name.lower(), 1)
            t = args[0].type
        elif name in AGGREGATES:
            if f.star and name not in ("COUNT", "COUNT_BIG"):
                raise sql_error(102, "*")
            if not f.star and len(args) != 1:
                raise sql_error(174, name.lower(), 1)
            t = agg_result_type(name, args[0].type if args else None)
        else:
            raise sql_error(195, name.lower())
        wcall = WindowCall(name, args, f.star, part, order, t)
        saved.append(wcall)
        k = len(saved) - 1
        base = self.window_base
        return CExpr(lambda row: row[base[0] + k], t, True)

    def aggregate(self, n):
        if self.agg is None:
            raise sql_error(50000, "An aggregate may not appear in the WHERE clause unless it is in a "
                            "subquery contained in a HAVING clause or a select list, and the column "
                            "being aggregated is an outer reference.", severity=16)
        rowc = self.sub(self.scope, None)
        name = n.name
        arg = None
        if name == "STRING_AGG":
            return self.string_agg(n, rowc)
        if n.star:
            if name not in ("COUNT", "COUNT_BIG"):
                raise sql_error(102, "*")
        else:
            if len(n.args) != 1:
                raise sql_error(174, name.lower(), 1)
            arg = rowc.compile(n.args[0])
        if not rowc.cacheable:
            self.cacheable = False
        t = agg_result_type(name, arg.type if arg is not None else None)
        slot = self.agg.nkeys + len(self.agg.aggs)
        self.agg.aggs.append((name, arg, n.distinct, t, None))
        return CExpr(operator.itemgetter(slot), t, name not in ("COUNT", "COUNT_BIG"))

    def string_agg(self, n, rowc):
        """STRING_AGG(value, separator) [WITHIN GROUP (ORDER BY ...)]: its state is a list of
        (value, separator, order keys) joined when the group ends."""
        if len(n.args) != 2:
            raise sql_error(174, "string_agg", 2)
        v = str_arg(rowc, rowc.compile(n.args[0]))
        sep = rowc.compile(n.args[1])
        if not sep.const:
            raise sql_error(50000, "Separator parameter for STRING_AGG must be a string literal or variable.",
                            severity=16)
        sep = str_arg(rowc, sep)
        order = [(rowc.compile(e), desc) for e, desc in (n.within or [])]
        if not rowc.cacheable:
            self.cacheable = False
        nat = T.is_nstr(v.type)
        t = SqlType("nvarchar" if nat else "varchar", MAX if v.type.length == MAX else (4000 if nat else 8000),
                    collation=v.type.collation)
        vf, sf = v.fn, sep.fn
        ofns = [o.fn for o, _ in order]

        def fn(row):
            x = vf(row)
            if x is None:
                return None
            return (x, sf(row) or "", tuple(f(row) for f in ofns))
        keys = [(T.sort_key_fn(o.type), desc) for o, desc in order]
        slot = self.agg.nkeys + len(self.agg.aggs)
        self.agg.aggs.append(("STRING_AGG", CExpr(fn, t), False, t, keys))
        return CExpr(operator.itemgetter(slot), t, True)


class WindowCall:
    def __init__(self, name, args, star, partition, order, t):
        self.name = name
        self.args = args
        self.star = star
        self.partition = partition
        self.order = order
        self.type = t


def agg_result_type(name, at):
    """Result type of an aggregate over values of type `at`."""
    if name == "COUNT":
        return T.T_INT
    if name == "COUNT_BIG":
        return T.T_BIGINT
    if name in ("MIN", "MAX"):
        return at
    if name in ("STDEV", "VAR"):
        return T.T_FLOAT
    if at.name in ("tinyint", "smallint", "int"):
        return T.T_INT
    if at.name == "bigint":
        return T.T_BIGINT
    if at.name in T.DEC_TYPES:
        return SqlType("decimal" if at.name == "decimal" else "numeric", precision=38,
                       scale=max(at.scale, 6) if name == "AVG" else at.scale)
    if at.name in T.MONEY_TYPES:
        return T.T_MONEY
    if at.name in T.FLOAT_TYPES:
        return T.T_FLOAT
    raise sql_error(8117, at.name, name.lower())


def _near(node):
    if isinstance(node, A.ColRef):
        return node.parts[-1]
    if isinstance(node, A.Literal):
        return str(node.value)
    return ")"
