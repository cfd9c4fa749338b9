"""Expression compiler: AST -> (Python closure over a row tuple, SQL Server result type).

Result types follow SQL Server's rules for the common cases:
  * literals: 5 -> int, 3000000000 -> numeric(10,0), 1.5 -> numeric(2,1), 1e0 -> float,
    'x' -> varchar(1), N'x' -> nvarchar(1), 0x01 -> varbinary(1), NULL -> int, $1 -> money;
  * mixed operands convert to the type of higher data type precedence;
  * integer arithmetic stays in the wider integer type (overflow is error 8115);
  * decimal arithmetic: + - give scale max(s1,s2) and precision max(s1,s2)+max(p1-s1,p2-s2)+1,
    * gives p1+p2+1 / s1+s2, / gives scale max(6, s1+p2+1) and precision p1-s1+s2+scale;
    above 38 digits the integral part is kept and the scale shrinks (not below 6 for * and /);
  * string + string concatenates (nvarchar if either side is; lengths add, capped at 8000
    bytes, max stays max);
  * functions return the types documented beside each one below.
Predicates evaluate to True, False or None (UNKNOWN).
"""
from __future__ import annotations

import datetime as _dt
import decimal
import operator
import re
import uuid

from ..results import MAX, SqlType
from . import ast as A
from . import sqltypes as T
from .errors import SqlError, sql_error

D = decimal.Decimal
CTX = T.CTX

OP_NAMES = {"+": "add", "-": "subtract", "*": "multiply", "/": "divide", "%": "modulo"}

# largest string a function may build: (max) values are bounded by memory here, not by 2 GB
MAX_STRING = 1 << 28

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


class CExpr:
    __slots__ = ("fn", "type", "nullable", "const", "value", "colinfo", "lit")

    def __init__(self, fn, type_, nullable=True, const=False, value=None, colinfo=None):
        self.lit = False  # a literal as written (not a folded expression)
        self.fn = fn
        self.type = type_
        self.nullable = nullable
        self.const = const
        self.value = value
        self.colinfo = colinfo  # (Source, column index) for a plain column reference


def is_null_lit(ce):
    return ce.const and ce.value is None and ce.type is T.T_NULL


def const(v, t, nullable=None):
    return CExpr(lambda row: v, t, v is None if nullable is None else nullable, True, v)


class ScopeColumn:
    __slots__ = ("name", "type", "nullable", "identity", "table")

    def __init__(self, name, type_, nullable=True, identity=False, table=None):
        self.name = name
        self.type = type_
        self.nullable = nullable
        self.identity = identity
        self.table = table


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


class AggSpec:
    """Aggregation of one grouped query: group keys and aggregate calls found while compiling."""

    def __init__(self, group_nodes, group_exprs):
        self.keys = {n.key(): i for i, n in enumerate(group_nodes)}
        self.group_exprs = group_exprs
        self.aggs = []  # (name, arg CExpr or None, distinct, result type)

    @property
    def nkeys(self):
        return len(self.keys)


def _const_dec_params(ce):
    """Decimal (precision, scale) of an operand. An integer constant counts only its own
    digits (SELECT 1.0 / 3 is numeric(7,6), not numeric(13,12) as an int column would give)."""
    if ce.lit and ce.value is not None and ce.type.name in T.INT_TYPES:
        return max(1, len(str(abs(int(ce.value))))), 0
    return T.dec_params(ce.type)


def _trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def _trunc_mod(a, b):
    return a - b * _trunc_div(a, b)


def dec_result(op, p1, s1, p2, s2):
    if op in "+-":
        s = max(s1, s2)
        p = s + max(p1 - s1, p2 - s2) + 1
        mins = 0
    elif op == "*":
        p, s = p1 + p2 + 1, s1 + s2
        mins = 6
    elif op == "/":
        s = max(6, s1 + p2 + 1)
        p = p1 - s1 + s2 + s
        mins = 6
    else:  # %
        s = max(s1, s2)
        p = min(p1 - s1, p2 - s2) + s
        mins = 0
    if p > 38:
        intd = p - s
        s = max(38 - intd, min(s, mins))
        p = 38
    return max(p, 1), max(s, 0)


def higher(t1, t2):
    return t1 if T.PRECEDENCE[t1.name] >= T.PRECEDENCE[t2.name] else t2


def _str_result(t1, t2, op_len):
    nat = T.is_nstr(t1) or T.is_nstr(t2)
    name = "nvarchar" if nat else "varchar"
    limit = 4000 if nat else 8000
    l1 = MAX if t1.length == MAX or t1.name in ("text", "ntext", "xml") else (t1.length or 1)
    l2 = MAX if t2.length == MAX or t2.name in ("text", "ntext", "xml") else (t2.length or 1)
    if l1 == MAX or l2 == MAX:
        n = MAX
    else:
        n = min(op_len(l1, l2), limit)
    coll = t1.collation if T.is_str(t1) else t2.collation
    return SqlType(name, n, collation=coll)


def _decimal_arith(op, a, b):
    """+ - * / % of two exact values in the engine's wide decimal context."""
    a = a if isinstance(a, D) else D(a)
    b = b if isinstance(b, D) else D(b)
    if op == "+":
        return CTX.add(a, b)
    if op == "-":
        return CTX.subtract(a, b)
    if op == "*":
        return CTX.multiply(a, b)
    if b == 0:
        raise sql_error(8134)
    return CTX.divide(a, b) if op == "/" else CTX.remainder(a, b)

def like_regex(pattern, escape, ci):
    out = []
    i = 0
    n = len(pattern)
    while i < n:
        c = pattern[i]
        if escape and c == escape and i + 1 < n:
            out.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        if c == "%":
            out.append(".*")
        elif c == "_":
            out.append(".")
        elif c == "[":
            j = pattern.find("]", i + 1)
            if j < 0:
                out.append(re.escape(c))
            else:
                body = pattern[i + 1:j]
                neg = body.startswith("^")
                if neg:
                    body = body[1:]
                body = body.replace("\\", "\\\\")
                out.append("[" + ("^" if neg else "") + body + "]")
                i = j
        else:
            out.append(re.escape(c))
        i += 1
    return re.compile("".join(out) + r"\Z", re.S | (re.I if ci else 0))


class Compiler:
    """Compiles expressions against a scope for one statement of one session."""

    def __init__(self, session, ctx, scope=None, agg=None):
        self.session = session
        self.ctx = ctx
        self.scope = scope or Scope()
        self.agg = agg
        self.cacheable = True
        self.tables = []  # TableMeta read by subqueries
        self.windows = None  # WindowSpecs of a select list (None where they are not allowed)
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
            "LANGUAGE": (SqlType("nvarchar", 128, collation=coll), lambda: "us_english"),
            "LANGID": (T.T_SMALLINT, lambda: 0),
            "MAX_PRECISION": (SqlType("tinyint"), lambda: 38),
            "OPTIONS": (T.T_INT, lambda: 0),
            "TEXTSIZE": (T.T_INT, lambda: s.textsize),
            "LOCK_TIMEOUT": (T.T_INT, lambda: s.lock_timeout_ms),
            "DATEFIRST": (SqlType("tinyint"), lambda: 7),
            "NESTLEVEL": (T.T_INT, lambda: len(s.proc_stack)),
            "FETCH_STATUS": (T.T_INT, lambda: -1),
            "DBTS": (SqlType("varbinary", 8), lambda: b"\0" * 7 + b"\x01"),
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
        if is_null_lit(l) and not is_null_lit(r):
            l = const(None, r.type)
        elif is_null_lit(r) and not is_null_lit(l):
            r = const(None, l.type)
        lt, rt = l.type, r.type
        ln, rn = lt.name, rt.name
        nullable = l.nullable or r.nullable
        lf, rf = l.fn, r.fn
        # string concatenation
        if op == "+" and T.is_str(lt) and T.is_str(rt):
            if ln in ("text", "ntext", "xml") or rn in ("text", "ntext", "xml"):
                raise sql_error(402, ln, rn, "add")
            t = _str_result(lt, rt, operator.add)
            limit = None if t.length == MAX else t.length

            def cat(row):
                a = lf(row)
                if a is None:
                    return None
                b = rf(row)
                if b is None:
                    return None
                s = a + b
                if limit is not None and len(s) > limit:
                    s = s[:limit]
                return s
            return CExpr(cat, t, nullable)
        if op == "+" and T.is_bin(lt) and T.is_bin(rt):
            n = MAX if MAX in (lt.length, rt.length) else min(8000, lt.length + rt.length)
            t = SqlType("varbinary", n)

            def bcat(row):
                a = lf(row)
                b = rf(row)
                return None if a is None or b is None else a + b
            return CExpr(bcat, t, nullable)
        # date arithmetic: datetime +/- number of days
        if op in "+-" and ln in ("datetime", "smalldatetime") and \
                (rn in T.NUMERIC or rn in ("datetime", "smalldatetime")):
            return self._date_arith(op, l, r, lt)
        if op == "+" and rn in ("datetime", "smalldatetime") and ln in T.NUMERIC:
            return self._date_arith(op, r, l, rt)
        if ln in T.DATE_TYPES or rn in T.DATE_TYPES:
            raise sql_error(8117, ln if ln in T.DATE_TYPES else rn, OP_NAMES.get(op, op))
        # strings meeting numbers convert to the number's type
        if T.is_str(lt) and rn in T.NUMERIC:
            l = self.convert_to(l, rt if rn != "bit" else T.T_INT)
        elif T.is_str(rt) and ln in T.NUMERIC:
            r = self.convert_to(r, lt if ln != "bit" else T.T_INT)
        elif T.is_str(lt) and T.is_str(rt):
            raise sql_error(8117, ln, OP_NAMES.get(op, op))
        lt, rt = l.type, r.type
        ln, rn = lt.name, rt.name
        lf, rf = l.fn, r.fn
        if ln not in T.NUMERIC or rn not in T.NUMERIC:
            bad = ln if ln not in T.NUMERIC else rn
            raise sql_error(8117, bad, {"+": "add", "-": "subtract", "*": "multiply", "/": "divide",
                                        "%": "modulo", "&": "boolean AND", "|": "boolean OR",
                                        "^": "boolean XOR"}.get(op, op))
        if op in "&|^":
            if ln not in T.INT_TYPES + ("bit",) or rn not in T.INT_TYPES + ("bit",):
                raise sql_error(402, ln, rn, {"&": "boolean AND", "|": "boolean OR", "^": "boolean XOR"}[op])
            t = higher(lt, rt)
            pyop = {"&": operator.and_, "|": operator.or_, "^": operator.xor}[op]
            if t.name == "bit":
                def bitop(row):
                    a, b = lf(row), rf(row)
                    return None if a is None or b is None else bool(pyop(int(a), int(b)))
            else:
                def bitop(row):
                    a, b = lf(row), rf(row)
                    return None if a is None or b is None else pyop(int(a), int(b))
            return CExpr(bitop, t, nullable)
        if ln == "bit" and rn == "bit":
            raise sql_error(8117, "bit", OP_NAMES[op])
        t = higher(lt, rt)
        if t.name == "bit":
            t = T.T_INT
        tn = t.name
        if tn in T.FLOAT_TYPES:
            is_real = tn == "real"

            def fop(row):
                a = lf(row)
                if a is None:
                    return None
                b = rf(row)
                if b is None:
                    return None
                a = float(a)
                b = float(b)
                if op == "+":
                    v = a + b
                elif op == "-":
                    v = a - b
                elif op == "*":
                    v = a * b
                elif op == "/":
                    if b == 0:
                        raise sql_error(8134)
                    v = a / b
                else:
                    if b == 0:
                        raise sql_error(8134)
                    import math
                    v = math.fmod(a, b)
                if v in (float("inf"), float("-inf")):
                    raise sql_error(8115, "expression", tn)
                return T.round_real(v) if is_real else v
            return CExpr(fop, t, nullable)
        if tn in T.INT_TYPES:
            lo, hi = T.INT_RANGES[tn]
            if op == "+":
                def iop(row):
                    a = lf(row)
                    if a is None:
                        return None
                    b = rf(row)
                    if b is None:
                        return None
                    v = a + b
                    if v < lo or v > hi:
                        raise sql_error(8115, "expression", tn)
                    return v
            else:
                def iop(row):
                    a = lf(row)
                    if a is None:
                        return None
                    b = rf(row)
                    if b is None:
                        return None
                    a = int(a)
                    b = int(b)
                    if op == "-":
                        v = a - b
                    elif op == "*":
                        v = a * b
                    elif op == "/":
                        if b == 0:
                            raise sql_error(8134)
                        v = _trunc_div(a, b)
                    else:
                        if b == 0:
                            raise sql_error(8134)
                        v = _trunc_mod(a, b)
                    if v < lo or v > hi:
                        raise sql_error(8115, "expression", tn)
                    return v
            return CExpr(iop, t, nullable)
        # exact decimals and money
        if tn in T.MONEY_TYPES and (ln in T.MONEY_TYPES + T.INT_TYPES + ("bit",)) and \
                (rn in T.MONEY_TYPES + T.INT_TYPES + ("bit",)):
            rt_ = T.T_MONEY if "money" in (ln, rn) else SqlType("smallmoney")
            lo, hi = T.MONEY_RANGES[rt_.name]
            q = D("0.0001")
            rounding = decimal.ROUND_HALF_UP

            def mop(row):
                a = lf(row)
                if a is None:
                    return None
                b = rf(row)
                if b is None:
                    return None
                v = _decimal_arith(op, a, b).quantize(q, rounding=rounding, context=CTX)
                if v < lo or v > hi:
                    raise sql_error(8115, "expression", rt_.name)
                return v
            return CExpr(mop, rt_, nullable)
        p1, s1 = _const_dec_params(l)
        p2, s2 = _const_dec_params(r)
        p, s = dec_result(op, p1, s1, p2, s2)
        t = SqlType("numeric" if "numeric" in (ln, rn) and "decimal" not in (ln, rn) else "decimal",
                    precision=p, scale=s)
        q = D(1).scaleb(-s)
        limit = D(10) ** (p - s)
        rounding = decimal.ROUND_DOWN if op == "/" else decimal.ROUND_HALF_UP

        def dop(row):
            a = lf(row)
            if a is None:
                return None
            b = rf(row)
            if b is None:
                return None
            v = _decimal_arith(op, a, b).quantize(q, rounding=rounding, context=CTX)
            if abs(v) >= limit:
                raise sql_error(8115, "expression", "numeric")
            return v
        return CExpr(dop, t, nullable)

    def _date_arith(self, op, d, num, t):
        df, nf = d.fn, num.fn
        other_is_date = num.type.name in ("datetime", "smalldatetime")

        def f(row):
            a = df(row)
            b = nf(row)
            if a is None or b is None:
                return None
            try:
                if other_is_date:
                    delta = b - T.EPOCH_1900
                else:
                    delta = _dt.timedelta(days=float(b))
                v = a + delta if op == "+" else a - delta
            except OverflowError:
                raise sql_error(517, t.name)
            r = T.round_datetime(v, t.name)
            if r is None:
                raise sql_error(517, t.name)
            return r
        return CExpr(f, t, d.nullable or num.nullable)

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
        lf, rf = l.fn, r.fn
        if key is None:
            def cmp(row):
                a = lf(row)
                if a is None:
                    return None
                b = rf(row)
                if b is None:
                    return None
                return op(a, b)
        else:
            def cmp(row):
                a = lf(row)
                if a is None:
                    return None
                b = rf(row)
                if b is None:
                    return None
                return op(key(a), key(b))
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
        if conv is None:
            return CExpr(ce.fn, dst, ce.nullable, ce.const, ce.value)
        f = ce.fn
        if ce.const:
            try:
                v = conv(ce.value)
                return const(v, dst, ce.nullable)
            except SqlError:
                pass
        return CExpr(lambda row: conv(f(row)), dst, ce.nullable or n.kind.startswith("TRY"))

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
        wspec = WindowSpec(name, args, f.star, part, order, t)
        saved.append(wspec)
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
        v = _str_arg(rowc, rowc.compile(n.args[0]))
        sep = rowc.compile(n.args[1])
        if not sep.const:
            raise sql_error(50000, "Separator parameter for STRING_AGG must be a string literal or variable.",
                            severity=16)
        sep = _str_arg(rowc, sep)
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
        wspecs = [(T.sort_key_fn(o.type), desc) for o, desc in order]
        slot = self.agg.nkeys + len(self.agg.aggs)
        self.agg.aggs.append(("STRING_AGG", CExpr(fn, t), False, t, wspecs))
        return CExpr(operator.itemgetter(slot), t, True)


class WindowSpec:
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


# -- built-in scalar functions ----------------------------------------------------------------
def _args(c, n, lo, hi=None):
    hi = lo if hi is None else hi
    if not lo <= len(n.args) <= hi:
        raise sql_error(174, n.name.lower(), lo)
    return [c.compile(a) for a in n.args]


def _str_arg(c, ce, keep_binary=False):
    """A string function's argument as a string (binary stays binary where the function
    works on bytes too: LEN, SUBSTRING)."""
    if T.is_str(ce.type):
        return ce
    if ce.type.name in T.BIN_TYPES:
        if keep_binary:
            return ce
        n = ce.type.length if ce.type.length not in (None, MAX) else MAX
        return c.convert_to(ce, SqlType("varchar", n, collation=c.session.collation))
    return c.convert_to(ce, SqlType("varchar", 8000 if ce.type.name not in T.DATE_TYPES else 30,
                                    collation=c.session.collation))


def _nullsafe1(f, g):
    return lambda row: None if (v := f(row)) is None else g(v)


def f_len(c, n):
    (a,) = _args(c, n, 1)
    a = _str_arg(c, a, keep_binary=True)
    t = T.T_BIGINT if a.type.length == MAX else T.T_INT
    if T.is_bin(a.type):
        return CExpr(_nullsafe1(a.fn, len), t, a.nullable)
    if T.is_nstr(a.type):
        return CExpr(_nullsafe1(a.fn, lambda s: T.utf16_len(s.rstrip(" "))), t, a.nullable)
    return CExpr(_nullsafe1(a.fn, lambda s: len(s.rstrip(" "))), t, a.nullable)


def f_datalength(c, n):
    (a,) = _args(c, n, 1)
    t = T.T_BIGINT if a.type.length == MAX else T.T_INT
    at = a.type
    nm = at.name
    if T.is_str(at):
        if T.is_nstr(at):
            g = lambda s: len(s.encode("utf-16-le"))
        else:
            codec = T.codec_of(at.collation)
            g = lambda s: len(s.encode(codec, "replace"))
    elif T.is_bin(at):
        g = len
    else:
        fixed = {"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8, "bit": 1, "float": 8, "real": 4,
                 "money": 8, "smallmoney": 4, "date": 3, "datetime": 8, "smalldatetime": 4,
                 "uniqueidentifier": 16}
        if nm in fixed:
            size = fixed[nm]
            g = lambda v: size
        elif nm in T.DEC_TYPES:
            p = at.precision
            size = 5 if p <= 9 else 9 if p <= 19 else 13 if p <= 28 else 17
            g = lambda v: size
        elif nm in ("time", "datetime2", "datetimeoffset"):
            s = at.scale
            base = 3 if s <= 2 else 4 if s <= 4 else 5
            size = base + {"time": 0, "datetime2": 3, "datetimeoffset": 5}[nm]
            g = lambda v: size
        else:
            g = lambda v: len(T.value_to_string(v, at))
    return CExpr(_nullsafe1(a.fn, g), t, a.nullable)


def f_case(upper):
    def h(c, n):
        (a,) = _args(c, n, 1)
        a = _str_arg(c, a)
        g = str.upper if upper else str.lower
        return CExpr(_nullsafe1(a.fn, g), a.type, a.nullable)
    return h


def _int_arg(c, ce):
    if ce.type.name in T.INT_TYPES:
        return ce
    return c.convert_to(ce, T.T_BIGINT)


def f_substring(c, n):
    s, st, ln = _args(c, n, 3)
    s = _str_arg(c, s, keep_binary=True)
    st, ln = _int_arg(c, st), _int_arg(c, ln)
    sf, stf, lnf = s.fn, st.fn, ln.fn
    t = s.type
    if t.name in ("char", "nchar", "text", "ntext"):
        t = SqlType({"char": "varchar", "nchar": "nvarchar", "text": "varchar", "ntext": "nvarchar"}[t.name],
                    t.length if t.name in ("char", "nchar") else MAX, collation=t.collation)
    elif t.name == "binary" or t.name == "image":
        t = SqlType("varbinary", t.length)

    def f(row):
        v, a, b = sf(row), stf(row), lnf(row)
        if v is None or a is None or b is None:
            return None
        if b < 0:
            raise sql_error(537, "substring")
        start = a - 1
        end = start + b
        if start < 0:
            start = 0
        if end <= start:
            return v[:0]
        return v[start:end]
    return CExpr(f, t, True)


def f_left_right(left):
    def h(c, n):
        s, k = _args(c, n, 2)
        s = _str_arg(c, s)
        k = _int_arg(c, k)
        sf, kf = s.fn, k.fn
        t = s.type
        if t.name in ("char", "nchar"):
            t = SqlType("varchar" if t.name == "char" else "nvarchar", t.length, collation=t.collation)

        def f(row):
            v, m = sf(row), kf(row)
            if v is None or m is None:
                return None
            if m < 0:
                raise sql_error(537, "left" if left else "right")
            return v[:m] if left else (v[len(v) - m:] if m else v[:0])
        return CExpr(f, t, True)
    return h


def f_replicate(c, n):
    s, k = _args(c, n, 2)
    s = _str_arg(c, s)
    k = _int_arg(c, k)
    t = s.type
    nat = T.is_nstr(t)
    if t.length == MAX:
        limit = None
        rt = SqlType("nvarchar" if nat else "varchar", MAX, collation=t.collation)
    else:
        limit = 4000 if nat else 8000
        rt = SqlType("nvarchar" if nat else "varchar", limit, collation=t.collation)
    sf, kf = s.fn, k.fn

    def f(row):
        v, m = sf(row), kf(row)
        if v is None or m is None or m < 0:
            return None
        if limit is not None:
            if not v:
                return v
            m = min(m, limit // len(v) + 1)
            return (v * m)[:limit]
        if len(v) * m > MAX_STRING:
            raise sql_error(50000, f"REPLICATE would build {len(v) * m} characters; this server stops at "
                            f"{MAX_STRING}.", severity=16)
        return v * m
    return CExpr(f, rt, True)


def f_isnull(c, n):
    a, b = _args(c, n, 2)
    t = a.type if not is_null_lit(a) else b.type
    b = c.convert_to(b, t)
    af, bf = a.fn, b.fn
    return CExpr(lambda row: v if (v := af(row)) is not None else bf(row), t, a.nullable and b.nullable)


def f_coalesce(c, n):
    if len(n.args) < 2:
        raise sql_error(50000, "The coalesce function requires at least 2 arguments.", severity=15)
    args = [c.compile(a) for a in n.args]
    t = c.result_type(args)
    fns = [c.convert_to(a, t).fn for a in args]

    def f(row):
        for g in fns:
            v = g(row)
            if v is not None:
                return v
        return None
    return CExpr(f, t, all(a.nullable for a in args))


def f_nullif(c, n):
    a, b = _args(c, n, 2)
    l, r, key = c.comparable(a, b)
    af, lf, rf = a.fn, l.fn, r.fn

    def f(row):
        x = lf(row)
        y = rf(row)
        if x is not None and y is not None and ((key(x) == key(y)) if key else x == y):
            return None
        return af(row)
    return CExpr(f, a.type, True)


def f_iif(c, n):
    if len(n.args) != 3:
        raise sql_error(174, "iif", 3)
    return c.c_Case(A.Case(None, [(n.args[0], n.args[1])], n.args[2]))


def f_newid(c, n):
    _args(c, n, 0)
    return CExpr(lambda row: uuid.uuid4(), T.T_GUID, False)


def _now_local():
    return _dt.datetime.now()


def f_getdate(c, n):
    _args(c, n, 0)
    return CExpr(lambda row: T.round_datetime(_now_local(), "datetime"), T.T_DATETIME, False)


def f_getutcdate(c, n):
    _args(c, n, 0)
    return CExpr(lambda row: T.round_datetime(_dt.datetime.utcnow(), "datetime"), T.T_DATETIME, False)


def f_sysdatetime(c, n):
    _args(c, n, 0)
    return CExpr(lambda row: _now_local(), SqlType("datetime2", scale=7), False)


def f_sysutcdatetime(c, n):
    _args(c, n, 0)
    return CExpr(lambda row: _dt.datetime.utcnow(), SqlType("datetime2", scale=7), False)


def f_sysdatetimeoffset(c, n):
    _args(c, n, 0)
    return CExpr(lambda row: _dt.datetime.now().astimezone(), SqlType("datetimeoffset", scale=7), False)


def f_db_name(c, n):
    s = c.session
    if n.args:
        (a,) = _args(c, n, 1)
        af = a.fn
        return CExpr(lambda row: s.engine.db_name_by_id(af(row)), SqlType("nvarchar", 128, collation=s.collation),
                     True)
    return CExpr(lambda row: s.database, SqlType("nvarchar", 128, collation=s.collation), False)


def f_db_id(c, n):
    s = c.session
    if n.args:
        (a,) = _args(c, n, 1)
        af = a.fn
        return CExpr(lambda row: s.engine.db_id(af(row)), T.T_SMALLINT, True)
    return CExpr(lambda row: s.engine.db_id(s.database), T.T_SMALLINT, True)


def f_user(c, n):
    s = c.session
    _args(c, n, 0, 1)
    name = n.name
    val = "dbo" if name in ("CURRENT_USER", "USER", "USER_NAME", "SESSION_USER") else None
    return CExpr(lambda row: val or s.user, SqlType("nvarchar", 128, collation=s.collation), False)


def f_abs(c, n):
    (a,) = _args(c, n, 1)
    if T.is_str(a.type):
        a = c.convert_to(a, T.T_FLOAT)
    t = a.type
    if t.name not in T.NUMERIC or t.name == "bit":
        raise sql_error(8116, t.name, 1, "abs")
    af = a.fn
    if t.name in T.INT_TYPES:
        lo, hi = T.INT_RANGES[t.name]

        def f(row):
            v = af(row)
            if v is None:
                return None
            v = abs(v)
            if v > hi:
                raise sql_error(8115, "expression", t.name)
            return v
        return CExpr(f, t, a.nullable)
    if t.name in T.FLOAT_TYPES:
        return CExpr(_nullsafe1(af, abs), t, a.nullable)
    return CExpr(_nullsafe1(af, CTX.abs), t, a.nullable)


def f_round(c, n):
    args = _args(c, n, 2, 3)
    a, k = args[0], _int_arg(c, args[1])
    trunc = args[2] if len(args) > 2 else None
    if T.is_str(a.type):
        a = c.convert_to(a, T.T_FLOAT)
    t = a.type
    if t.name not in T.NUMERIC or t.name == "bit":
        raise sql_error(8116, t.name, 1, "round")
    af, kf = a.fn, k.fn
    tf = trunc.fn if trunc is not None else (lambda row: 0)
    if t.name in T.DEC_TYPES:
        t = SqlType(t.name, precision=t.precision, scale=t.scale)

    def f(row):
        v, d = af(row), kf(row)
        if v is None or d is None:
            return None
        mode = decimal.ROUND_DOWN if tf(row) else decimal.ROUND_HALF_UP
        if isinstance(v, float):
            r = float(D(repr(v)).quantize(D(1).scaleb(-d), rounding=mode, context=CTX))
            return T.round_real(r) if t.name == "real" else r
        if isinstance(v, int):
            if d >= 0:
                return v
            r = int(D(v).quantize(D(1).scaleb(-d), rounding=mode, context=CTX))
            lo, hi = T.INT_RANGES.get(t.name, (None, None))
            if lo is not None and not lo <= r <= hi:
                raise sql_error(8115, "expression", t.name)
            return r
        scale = t.scale if t.name in T.DEC_TYPES else 4
        r = v.quantize(D(1).scaleb(-d), rounding=mode, context=CTX) if d < scale else v
        r = r.quantize(D(1).scaleb(-scale), context=CTX)
        if t.name in T.DEC_TYPES and r.adjusted() >= t.precision - t.scale and r != 0:
            raise sql_error(8115, "expression", "numeric")
        return r
    return CExpr(f, t, a.nullable)


def f_trim(kind):
    def h(c, n):
        (a,) = _args(c, n, 1)
        a = _str_arg(c, a)
        g = {"L": lambda s: s.lstrip(" "), "R": lambda s: s.rstrip(" "), "B": lambda s: s.strip(" ")}[kind]
        t = a.type
        if t.name in ("char", "nchar"):
            t = SqlType("varchar" if t.name == "char" else "nvarchar", t.length, collation=t.collation)
        return CExpr(_nullsafe1(a.fn, g), t, a.nullable)
    return h


def f_replace(c, n):
    s, old, new = [_str_arg(c, x) for x in _args(c, n, 3)]
    nat = any(T.is_nstr(x.type) for x in (s, old, new))
    t = SqlType("nvarchar" if nat else "varchar", MAX if s.type.length == MAX else (4000 if nat else 8000),
                collation=s.type.collation)
    ci = T.case_insensitive(s.type.collation)
    sf, of, nf = s.fn, old.fn, new.fn

    def f(row):
        v, o, w = sf(row), of(row), nf(row)
        if v is None or o is None or w is None:
            return None
        if o == "":
            return v
        if ci:
            return re.sub(re.escape(o), lambda m: w, v, flags=re.I)
        return v.replace(o, w)
    return CExpr(f, t, True)


def f_charindex(c, n):
    args = _args(c, n, 2, 3)
    needle, hay = _str_arg(c, args[0]), _str_arg(c, args[1])
    start = _int_arg(c, args[2]).fn if len(args) > 2 else (lambda row: 1)
    ci = T.case_insensitive(hay.type.collation)
    nf, hf = needle.fn, hay.fn

    def f(row):
        a, b, st = nf(row), hf(row), start(row)
        if a is None or b is None:
            return None
        st = max((st or 1) - 1, 0)
        if ci:
            a, b = a.lower(), b.lower()
        return b.find(a, st) + 1
    return CExpr(f, T.T_BIGINT if hay.type.length == MAX else T.T_INT, True)


def f_concat(c, n):
    if len(n.args) < 2:
        raise sql_error(50000, "The concat function requires 2 to 254 arguments.", severity=15)
    args = [_str_arg(c, c.compile(a)) for a in n.args]
    nat = any(T.is_nstr(a.type) for a in args)
    lens = [a.type.length for a in args]
    t = SqlType("nvarchar" if nat else "varchar",
                MAX if MAX in lens else min(sum(lens), 4000 if nat else 8000), collation=c.session.collation)
    fns = [a.fn for a in args]
    return CExpr(lambda row: "".join(v for g in fns if (v := g(row)) is not None), t, False)


def f_str(c, n):
    (a,) = _args(c, n, 1)
    af = a.fn
    return CExpr(_nullsafe1(af, lambda v: "%10.0f" % float(v) if len("%.0f" % float(v)) <= 10 else "*" * 10),
                 SqlType("varchar", 10, collation=c.session.collation), True)


def f_scope_identity(c, n):
    _args(c, n, 0)
    s = c.session
    return CExpr(lambda row: None if s.scope_identity is None else D(s.scope_identity), T.T_IDENTITY, True)


def f_ident_current(c, n):
    (a,) = _args(c, n, 1)
    s = c.session
    af = a.fn
    return CExpr(lambda row: s.ident_current(af(row)), T.T_IDENTITY, True)


def f_object_id(c, n):
    args = _args(c, n, 1, 2)
    s = c.session
    af = args[0].fn
    return CExpr(lambda row: s.object_id(af(row)), T.T_INT, True)


def f_error_info(kind):
    """ERROR_NUMBER() and friends: the error a CATCH block is handling (NULL elsewhere)."""
    def h(c, n):
        _args(c, n, 0)
        s = c.session

        def get(row):
            e = s.current_error
            if e is None:
                return None
            return {"NUMBER": e.number, "MESSAGE": e.text, "SEVERITY": e.severity, "STATE": e.state,
                    "LINE": e.line, "PROCEDURE": None}[kind]
        if kind in ("MESSAGE", "PROCEDURE"):
            return CExpr(get, SqlType("nvarchar", 4000 if kind == "MESSAGE" else 128, collation=s.collation))
        return CExpr(get, T.T_INT)
    return h


def f_serverproperty(c, n):
    (a,) = _args(c, n, 1)
    s = c.session
    af = a.fn
    c.cacheable = False

    def f(row):
        p = (af(row) or "").lower()
        e = s.engine
        v = {"productversion": e.server_version, "servername": e.server_name,
             "machinename": e.server_name, "edition": "Developer Edition (64-bit)",
             "engineedition": 3, "productlevel": "RTM", "collation": e.default_collation,
             "instancename": None, "isintegratedsecurityonly": 0}.get(p)
        if v is None:
            return None
        bt = T.T_INT if isinstance(v, int) else SqlType("nvarchar", len(v), collation=e.default_collation)
        from ..results import SqlVariantValue
        return SqlVariantValue(v, bt)
    return CExpr(f, SqlType("sql_variant"), True)


def f_sql_variant_property(c, n):
    v, p = _args(c, n, 2)
    vf, pf = v.fn, p.fn

    def f(row):
        x = vf(row)
        prop = (pf(row) or "").lower()
        if x is None:
            return None
        from ..results import SqlVariantValue
        bt = x.base_type if isinstance(x, SqlVariantValue) else v.type
        out = {"basetype": bt.name, "precision": bt.precision, "scale": bt.scale,
               "maxlength": bt.length, "collation": bt.collation}.get(prop)
        if out is None:
            return None
        vt = T.T_INT if isinstance(out, int) else SqlType("nvarchar", 128, collation=c.session.collation)
        return SqlVariantValue(out, vt)
    return CExpr(f, SqlType("sql_variant"), True)


_DATEPARTS = {"year": "year", "yy": "year", "yyyy": "year", "quarter": "quarter", "qq": "quarter",
              "q": "quarter", "month": "month", "mm": "month", "m": "month", "dayofyear": "dayofyear",
              "dy": "dayofyear", "y": "dayofyear", "day": "day", "dd": "day", "d": "day",
              "week": "week", "wk": "week", "ww": "week", "weekday": "weekday", "dw": "weekday",
              "hour": "hour", "hh": "hour", "minute": "minute", "mi": "minute", "n": "minute",
              "second": "second", "ss": "second", "s": "second", "millisecond": "millisecond",
              "ms": "millisecond", "microsecond": "microsecond", "mcs": "microsecond",
              "nanosecond": "nanosecond", "ns": "nanosecond"}


def _datepart_name(c, node):
    if not isinstance(node, A.Literal) or node.kind != "datepart" or node.value not in _DATEPARTS:
        raise sql_error(50000, "Invalid parameter 1 specified for date function.", severity=16)
    return _DATEPARTS[node.value]


def _as_datetime(c, ce):
    if T.is_str(ce.type):
        return c.convert_to(ce, SqlType("datetime2", scale=7))
    if ce.type.name not in T.DATE_TYPES:
        if ce.type.name in T.NUMERIC:
            return c.convert_to(ce, T.T_DATETIME)
        raise sql_error(8116, ce.type.name, 2, "datepart")
    return ce


def _to_dt(v):
    if isinstance(v, _dt.datetime):
        return v
    if isinstance(v, _dt.date):
        return _dt.datetime.combine(v, _dt.time(0))
    return _dt.datetime.combine(_dt.date(1900, 1, 1), v)


def f_datepart(c, n):
    if len(n.args) != 2:
        raise sql_error(174, "datepart", 2)
    part = _datepart_name(c, n.args[0])
    d = _as_datetime(c, c.compile(n.args[1]))
    df = d.fn

    def f(row):
        v = df(row)
        if v is None:
            return None
        x = _to_dt(v)
        return {"year": lambda: x.year, "quarter": lambda: (x.month - 1) // 3 + 1, "month": lambda: x.month,
                "dayofyear": lambda: x.timetuple().tm_yday, "day": lambda: x.day,
                "week": lambda: int(x.strftime("%U")) + 1, "weekday": lambda: x.isoweekday() % 7 + 1,
                "hour": lambda: x.hour, "minute": lambda: x.minute, "second": lambda: x.second,
                "millisecond": lambda: x.microsecond // 1000, "microsecond": lambda: x.microsecond,
                "nanosecond": lambda: x.microsecond * 1000}[part]()
    return CExpr(f, T.T_INT, d.nullable)


def f_datepart_fixed(part):
    def h(c, n):
        if len(n.args) != 1:
            raise sql_error(174, n.name.lower(), 1)
        node = A.Func("DATEPART", [A.Literal("datepart", part), n.args[0]], False, False, n.line)
        return f_datepart(c, node)
    return h


def f_dateadd(c, n):
    if len(n.args) != 3:
        raise sql_error(174, "dateadd", 3)
    part = _datepart_name(c, n.args[0])
    k = _int_arg(c, c.compile(n.args[1]))
    d = c.compile(n.args[2])
    if T.is_str(d.type) or (d.type.name in T.NUMERIC and d.type.name != "bit"):
        d = c.convert_to(d, T.T_DATETIME)
    elif d.type.name not in T.DATE_TYPES:
        raise sql_error(8116, d.type.name, 3, "dateadd")
    t = d.type
    kf, df = k.fn, d.fn

    def add_months(x, months):
        y, m = divmod(x.month - 1 + months, 12)
        yr = x.year + y
        import calendar
        day = min(x.day, calendar.monthrange(yr, m + 1)[1])
        return x.replace(year=yr, month=m + 1, day=day)

    months_per = {"year": 12, "quarter": 3, "month": 1}.get(part)
    unit_us = {"day": 86400 * 10**6, "dayofyear": 86400 * 10**6, "weekday": 86400 * 10**6,
               "week": 7 * 86400 * 10**6, "hour": 3600 * 10**6, "minute": 60 * 10**6, "second": 10**6,
               "millisecond": 1000, "microsecond": 1, "nanosecond": 0}.get(part)
    if t.name == "date" and months_per is None and unit_us < 86400 * 10**6:
        raise sql_error(50000, f"The datepart {part} is not supported by date function dateadd for data "
                        "type date.", severity=16)
    if t.name == "time" and (months_per is not None or unit_us >= 86400 * 10**6):
        raise sql_error(50000, f"The datepart {part} is not supported by date function dateadd for data "
                        "type time.", severity=16)
    rounding = t.name in ("datetime", "smalldatetime")
    scaled = t.name in ("datetime2", "datetimeoffset") and (t.scale or 7) < 6

    def f(row):
        m = kf(row)
        if m is None:
            return None
        v = df(row)
        if v is None:
            return None
        try:
            if months_per is not None:
                return add_months(v, m * months_per)
            delta = _dt.timedelta(microseconds=m * unit_us if unit_us else m // 1000)
            if t.name == "time":
                return (_dt.datetime.combine(_dt.date(2000, 1, 1), v) + delta).time()
            r = v + delta
            if rounding:
                r2 = T.round_datetime(r, t.name)
                if r2 is None:
                    raise sql_error(517, t.name)
                return r2
            if scaled:
                r2 = T.round_datetime(r.replace(tzinfo=None), "datetime2", t.scale)
                return r2.replace(tzinfo=r.tzinfo)
            return r
        except (OverflowError, ValueError):
            raise sql_error(517, t.name)
    return CExpr(f, t, True)


def f_datediff(c, n):
    if len(n.args) != 3:
        raise sql_error(174, n.name.lower(), 3)
    part = _datepart_name(c, n.args[0])
    a = _as_datetime(c, c.compile(n.args[1]))
    b = _as_datetime(c, c.compile(n.args[2]))
    af, bf = a.fn, b.fn
    big = n.name == "DATEDIFF_BIG"

    def f(row):
        x, y = af(row), bf(row)
        if x is None or y is None:
            return None
        x, y = _to_dt(x), _to_dt(y)
        if x.tzinfo is not None:
            x = x.astimezone(_dt.timezone.utc).replace(tzinfo=None)
        if y.tzinfo is not None:
            y = y.astimezone(_dt.timezone.utc).replace(tzinfo=None)
        if part == "year":
            r = y.year - x.year
        elif part == "quarter":
            r = (y.year * 4 + (y.month - 1) // 3) - (x.year * 4 + (x.month - 1) // 3)
        elif part == "month":
            r = (y.year * 12 + y.month) - (x.year * 12 + x.month)
        elif part in ("day", "dayofyear", "weekday"):
            r = (y.date() - x.date()).days
        elif part == "week":
            r = ((y.date() - x.date()).days + (x.isoweekday() % 7) - (y.isoweekday() % 7)) // 7
        else:
            unit = {"hour": 3600 * 10**6, "minute": 60 * 10**6, "second": 10**6, "millisecond": 1000,
                    "microsecond": 1, "nanosecond": 1}[part]
            ex = ((x - _dt.datetime(1, 1, 1)) // _dt.timedelta(microseconds=1)) // unit
            ey = ((y - _dt.datetime(1, 1, 1)) // _dt.timedelta(microseconds=1)) // unit
            r = ey - ex
            if part == "nanosecond":
                r *= 1000
        if not big and not -2**31 <= r < 2**31:
            raise sql_error(535)
        return r
    return CExpr(f, T.T_BIGINT if big else T.T_INT, True)


def f_eomonth(c, n):
    (a,) = _args(c, n, 1)
    a = c.convert_to(a, SqlType("date")) if a.type.name != "date" else a
    import calendar

    def g(v):
        return v.replace(day=calendar.monthrange(v.year, v.month)[1])
    return CExpr(_nullsafe1(a.fn, lambda v: g(v if not isinstance(v, _dt.datetime) else v.date())),
                 SqlType("date"), a.nullable)


def f_math(fn, name):
    def h(c, n):
        (a,) = _args(c, n, 1)
        a = c.convert_to(a, T.T_FLOAT)
        af = a.fn

        def f(row):
            v = af(row)
            if v is None:
                return None
            try:
                return fn(v)
            except (ValueError, OverflowError):
                raise sql_error(3623)
        return CExpr(f, T.T_FLOAT, a.nullable)
    return h


def f_ceiling_floor(up):
    import math

    def h(c, n):
        (a,) = _args(c, n, 1)
        a = _numeric_arg(c, a, "ceiling" if up else "floor")
        t = a.type
        if t.name in T.DEC_TYPES:
            t = SqlType(t.name, precision=t.precision, scale=0)
            g = lambda v: v.to_integral_value(rounding=decimal.ROUND_CEILING if up else decimal.ROUND_FLOOR)
        elif t.name in T.FLOAT_TYPES:
            g = lambda v: float(math.ceil(v) if up else math.floor(v))
        elif t.name in T.MONEY_TYPES:
            mode = decimal.ROUND_CEILING if up else decimal.ROUND_FLOOR
            g = lambda v: v.to_integral_value(rounding=mode).quantize(D("0.0001"))  # noqa: E731
        else:
            g = lambda v: v
        return CExpr(_nullsafe1(a.fn, g), t, a.nullable)
    return h


def _numeric_arg(c, a, fname):
    """A numeric function's argument: strings convert to float, other non-numbers are refused."""
    if T.is_str(a.type):
        return c.convert_to(a, T.T_FLOAT)
    if a.type.name not in T.NUMERIC or a.type.name == "bit":
        raise sql_error(8116, a.type.name, 1, fname)
    return a


def f_sign(c, n):
    (a,) = _args(c, n, 1)
    a = _numeric_arg(c, a, "sign")
    t = a.type
    if t.name in ("tinyint", "smallint"):
        t = T.T_INT
    if t.name in T.DEC_TYPES:
        t = SqlType(t.name, precision=t.precision, scale=t.scale)

    def g(v):
        s = (v > 0) - (v < 0)
        return type(v)(s) if not isinstance(v, int) else s
    return CExpr(_nullsafe1(a.fn, g), t, a.nullable)


def f_power(c, n):
    a, b = _args(c, n, 2)
    if a.type.name not in T.FLOAT_TYPES:
        a = c.convert_to(a, T.T_FLOAT)
    b = c.convert_to(b, T.T_FLOAT)
    af, bf = a.fn, b.fn

    def f(row):
        x, y = af(row), bf(row)
        if x is None or y is None:
            return None
        try:
            return float(x) ** float(y)
        except (OverflowError, ZeroDivisionError):
            raise sql_error(8115, "expression", "float")
    return CExpr(f, T.T_FLOAT, True)


def f_rand(c, n):
    import random
    return CExpr(lambda row: random.random(), T.T_FLOAT, False)


def f_reverse(c, n):
    (a,) = _args(c, n, 1)
    a = _str_arg(c, a)
    return CExpr(_nullsafe1(a.fn, lambda s: s[::-1]), a.type, a.nullable)


def f_space(c, n):
    (a,) = _args(c, n, 1)
    a = _int_arg(c, a)
    return CExpr(_nullsafe1(a.fn, lambda k: " " * min(k, 8000) if k >= 0 else None),
                 SqlType("varchar", 8000, collation=c.session.collation), True)


def f_char(nat):
    def h(c, n):
        (a,) = _args(c, n, 1)
        a = _int_arg(c, a)
        if nat:
            return CExpr(_nullsafe1(a.fn, chr), SqlType("nchar", 1, collation=c.session.collation), True)
        codec = T.codec_of(c.session.collation)
        return CExpr(_nullsafe1(a.fn, lambda k: bytes([k]).decode(codec, "replace") if 0 <= k < 256
                                else None),
                     SqlType("char", 1, collation=c.session.collation), True)
    return h


def f_ascii(unicode_):
    def h(c, n):
        (a,) = _args(c, n, 1)
        a = _str_arg(c, a)
        codec = T.codec_of(a.type.collation)
        if unicode_:
            g = lambda s: ord(s[0]) if s else None
        else:
            g = lambda s: s[0].encode(codec, "replace")[0] if s else None
        return CExpr(_nullsafe1(a.fn, g), T.T_INT, True)
    return h


def f_format_placeholder(c, n):
    raise sql_error(195, n.name.lower())


def f_isnumeric(c, n):
    (a,) = _args(c, n, 1)
    af = a.fn

    def f(row):
        v = af(row)
        if v is None:
            return 0
        if not isinstance(v, str):
            return 1 if isinstance(v, (int, float, D)) else 0
        return 1 if re.fullmatch(r"\s*[+-]?\$?(\d+\.?\d*|\.\d+)([eEdD][+-]?\d+)?\s*", v) else 0
    return CExpr(f, T.T_INT, False)


def f_stuff(c, n):
    s, st, ln, rep = _args(c, n, 4)
    s, rep = _str_arg(c, s), _str_arg(c, rep)
    st, ln = _int_arg(c, st), _int_arg(c, ln)
    nat = T.is_nstr(s.type) or T.is_nstr(rep.type)
    t = SqlType("nvarchar" if nat else "varchar", MAX if s.type.length == MAX else (4000 if nat else 8000),
                collation=s.type.collation)
    sf, stf, lnf, rf = s.fn, st.fn, ln.fn, rep.fn

    def f(row):
        v, a, b, r = sf(row), stf(row), lnf(row), rf(row)
        if v is None or a is None or b is None or a < 1 or a > len(v) or b < 0:
            return None
        return v[:a - 1] + (r or "") + v[a - 1 + b:]
    return CExpr(f, t, True)


def f_patindex(c, n):
    p, s = _args(c, n, 2)
    p, s = _str_arg(c, p), _str_arg(c, s)
    ci = T.case_insensitive(s.type.collation)
    pf, sf = p.fn, s.fn
    cache = {}

    def f(row):
        pat, v = pf(row), sf(row)
        if pat is None or v is None:
            return None
        rx = cache.get(pat)
        if rx is None:
            # PATINDEX finds where the LIKE pattern (without its leading %) starts matching
            body = pat[1:] if pat.startswith("%") else pat
            anchored = not pat.startswith("%")
            rx = (like_regex(body, None, ci), anchored)
            if len(cache) < 100:
                cache[pat] = rx
        regex, anchored = rx
        starts = [0] if anchored else range(len(v) + 1)
        for i in starts:
            if regex.match(v, i):
                return i + 1
        return 0
    return CExpr(f, T.T_BIGINT if s.type.length == MAX else T.T_INT, True)


def f_quotename(c, n):
    args = _args(c, n, 1, 2)
    s = _str_arg(c, args[0])
    q = args[1].fn if len(args) > 1 else (lambda row: "[")
    sf = s.fn
    pairs = {"[": ("[", "]"), "]": ("[", "]"), '"': ('"', '"'), "'": ("'", "'"), "(": ("(", ")"),
             ")": ("(", ")"), "<": ("<", ">"), ">": ("<", ">"), "{": ("{", "}"), "}": ("{", "}"),
             "`": ("`", "`")}

    def f(row):
        v, qc = sf(row), q(row)
        if v is None or qc is None or qc[:1] not in pairs or len(v) > 128:
            return None
        o, cl = pairs[qc[:1]]
        return o + v.replace(cl, cl + cl) + cl
    return CExpr(f, SqlType("nvarchar", 258, collation=c.session.collation), True)


def f_choose(c, n):
    if len(n.args) < 2:
        raise sql_error(174, "choose", 2)
    k = _int_arg(c, c.compile(n.args[0]))
    vals = [c.compile(a) for a in n.args[1:]]
    t = c.result_type(vals)
    fns = [c.convert_to(v, t).fn for v in vals]
    kf = k.fn

    def f(row):
        i = kf(row)
        if i is None or not 1 <= i <= len(fns):
            return None
        return fns[i - 1](row)
    return CExpr(f, t, True)


def f_isdate(c, n):
    (a,) = _args(c, n, 1)
    af = a.fn
    fmt = c.session

    def f(row):
        v = af(row)
        if v is None:
            return 0
        if not isinstance(v, str):
            return 1 if isinstance(v, (_dt.date, _dt.datetime)) else 0
        try:
            T.convert_value(v, SqlType("varchar", 8000), T.T_DATETIME, None, True, fmt.dateformat)
            return 1
        except SqlError:
            return 0
    return CExpr(f, T.T_INT, False)


_MONTH_FULL = ("January", "February", "March", "April", "May", "June", "July", "August", "September",
               "October", "November", "December")
_DAY_FULL = ("Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday")


def f_datename(c, n):
    if len(n.args) != 2:
        raise sql_error(174, "datename", 2)
    part = _datepart_name(c, n.args[0])
    d = _as_datetime(c, c.compile(n.args[1]))
    num = f_datepart(c, A.Func("DATEPART", n.args, False, False, n.line)).fn
    df = d.fn

    def f(row):
        v = df(row)
        if v is None:
            return None
        x = _to_dt(v)
        if part == "month":
            return _MONTH_FULL[x.month - 1]
        if part == "weekday":
            return _DAY_FULL[x.weekday()]
        return str(num(row))
    return CExpr(f, SqlType("nvarchar", 30, collation=c.session.collation), True)


def f_fromparts(kind):
    def h(c, n):
        counts = {"DATEFROMPARTS": 3, "DATETIMEFROMPARTS": 7, "DATETIME2FROMPARTS": 8, "TIMEFROMPARTS": 5}
        if len(n.args) != counts[kind]:
            raise sql_error(174, kind.lower(), counts[kind])
        args = [_int_arg(c, c.compile(a)) for a in n.args]
        fns = [a.fn for a in args]
        if kind == "DATEFROMPARTS":
            t = SqlType("date")
        elif kind == "DATETIMEFROMPARTS":
            t = T.T_DATETIME
        elif kind == "DATETIME2FROMPARTS":
            sc = args[7]
            if not sc.const:
                raise sql_error(50000, "The precision argument of DATETIME2FROMPARTS must be a constant.",
                                severity=16)
            t = SqlType("datetime2", scale=int(sc.value))
        else:
            sc = args[4]
            if not sc.const:
                raise sql_error(50000, "The precision argument of TIMEFROMPARTS must be a constant.", severity=16)
            t = SqlType("time", scale=int(sc.value))

        def f(row):
            v = [g(row) for g in fns]
            if any(x is None for x in v):
                return None
            try:
                if kind == "DATEFROMPARTS":
                    return _dt.date(v[0], v[1], v[2])
                if kind == "DATETIMEFROMPARTS":
                    r = T.round_datetime(_dt.datetime(v[0], v[1], v[2], v[3], v[4], v[5], v[6] * 1000), "datetime")
                    if r is None:
                        raise ValueError
                    return r
                if kind == "DATETIME2FROMPARTS":
                    frac, scale = v[6], v[7]
                    return _dt.datetime(v[0], v[1], v[2], v[3], v[4], v[5], frac * 10 ** (6 - scale)
                                        if scale <= 6 else frac // 10)
                frac, scale = v[3], v[4]
                return _dt.time(v[0], v[1], v[2], frac * 10 ** (6 - scale) if scale <= 6 else frac // 10)
            except (ValueError, OverflowError):
                raise sql_error(289, t.name)
        return CExpr(f, t, True)
    return h


def _session_text(c, n, attr):
    _args(c, n, 0)
    s = c.session
    return CExpr(lambda row: getattr(s, attr, None), SqlType("nvarchar", 128, collation=s.collation), True)


FUNCS = {
    "LEN": f_len, "DATALENGTH": f_datalength, "UPPER": f_case(True), "LOWER": f_case(False),
    "SUBSTRING": f_substring, "LEFT": f_left_right(True), "RIGHT": f_left_right(False),
    "REPLICATE": f_replicate, "ISNULL": f_isnull, "COALESCE": f_coalesce, "NULLIF": f_nullif,
    "IIF": f_iif, "NEWID": f_newid, "GETDATE": f_getdate, "CURRENT_TIMESTAMP": f_getdate,
    "GETUTCDATE": f_getutcdate, "SYSDATETIME": f_sysdatetime, "SYSUTCDATETIME": f_sysutcdatetime,
    "SYSDATETIMEOFFSET": f_sysdatetimeoffset, "DB_NAME": f_db_name, "DB_ID": f_db_id,
    "SUSER_NAME": f_user, "SUSER_SNAME": f_user, "USER_NAME": f_user, "CURRENT_USER": f_user,
    "SESSION_USER": f_user, "SYSTEM_USER": f_user, "USER": f_user,
    "ABS": f_abs, "ROUND": f_round, "LTRIM": f_trim("L"), "RTRIM": f_trim("R"), "TRIM": f_trim("B"),
    "REPLACE": f_replace, "CHARINDEX": f_charindex, "CONCAT": f_concat,
    "SCOPE_IDENTITY": f_scope_identity, "IDENT_CURRENT": f_ident_current, "OBJECT_ID": f_object_id,
    "ERROR_NUMBER": f_error_info("NUMBER"), "ERROR_MESSAGE": f_error_info("MESSAGE"),
    "ERROR_SEVERITY": f_error_info("SEVERITY"), "ERROR_STATE": f_error_info("STATE"),
    "ERROR_LINE": f_error_info("LINE"), "ERROR_PROCEDURE": f_error_info("PROCEDURE"),
    "SERVERPROPERTY": f_serverproperty, "SQL_VARIANT_PROPERTY": f_sql_variant_property,
    "DATEPART": f_datepart, "YEAR": f_datepart_fixed("year"), "MONTH": f_datepart_fixed("month"),
    "DAY": f_datepart_fixed("day"), "DATEADD": f_dateadd, "DATEDIFF": f_datediff,
    "DATEDIFF_BIG": f_datediff, "EOMONTH": f_eomonth,
    "CEILING": f_ceiling_floor(True), "FLOOR": f_ceiling_floor(False), "SIGN": f_sign,
    "POWER": f_power, "RAND": f_rand, "REVERSE": f_reverse, "SPACE": f_space,
    "CHAR": f_char(False), "NCHAR": f_char(True), "ASCII": f_ascii(False), "UNICODE": f_ascii(True),
    "HOST_NAME": lambda c, n: _session_text(c, n, "host_name"),
    "APP_NAME": lambda c, n: _session_text(c, n, "app_name"),
    "ISNUMERIC": f_isnumeric, "STUFF": f_stuff, "PATINDEX": f_patindex, "QUOTENAME": f_quotename,
    "CHOOSE": f_choose, "ISDATE": f_isdate, "DATENAME": f_datename,
    "DATEFROMPARTS": f_fromparts("DATEFROMPARTS"), "DATETIMEFROMPARTS": f_fromparts("DATETIMEFROMPARTS"),
    "DATETIME2FROMPARTS": f_fromparts("DATETIME2FROMPARTS"), "TIMEFROMPARTS": f_fromparts("TIMEFROMPARTS"),
}

import math as _math  # noqa: E402
FUNCS.update({"SQRT": f_math(_math.sqrt, "sqrt"), "EXP": f_math(_math.exp, "exp"),
              "LOG": f_math(_math.log, "log"), "LOG10": f_math(_math.log10, "log10"),
              "SIN": f_math(_math.sin, "sin"), "COS": f_math(_math.cos, "cos"),
              "TAN": f_math(_math.tan, "tan")})
