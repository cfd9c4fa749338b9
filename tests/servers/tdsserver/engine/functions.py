"""Built-in scalar functions: FUNCS maps each name to a builder (compiler, call node) -> CExpr.
Each builder checks its arguments and gives the result type SQL Server gives."""
from __future__ import annotations

import datetime as _dt
import decimal
import math
import re
import uuid

from ..results import MAX, SqlType
from . import ast as A
from . import sqltypes as T
from .cexpr import CExpr, is_null_lit
from .errors import SqlError, sql_error

D = decimal.Decimal
CTX = T.CTX

# largest string a function may build: (max) values are bounded by memory here, not by 2 GB
MAX_STRING = 1 << 28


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


# -- built-in scalar functions ----------------------------------------------------------------
def _args(c, n, lo, hi=None):
    hi = lo if hi is None else hi
    if not lo <= len(n.args) <= hi:
        raise sql_error(174, n.name.lower(), lo)
    return [c.compile(a) for a in n.args]


def str_arg(c, ce, keep_binary=False):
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
    a = str_arg(c, a, keep_binary=True)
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
        a = str_arg(c, a)
        g = str.upper if upper else str.lower
        return CExpr(_nullsafe1(a.fn, g), a.type, a.nullable)
    return h


def _int_arg(c, ce):
    if ce.type.name in T.INT_TYPES:
        return ce
    return c.convert_to(ce, T.T_BIGINT)


def f_substring(c, n):
    s, st, ln = _args(c, n, 3)
    s = str_arg(c, s, keep_binary=True)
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
        s = str_arg(c, s)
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
    s = str_arg(c, s)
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
    # SQL Server takes the replacement's nullability
    return CExpr(lambda row: v if (v := af(row)) is not None else bf(row), t, b.nullable)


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
    # nullable unless every argument is NOT NULL
    return CExpr(f, t, any(a.nullable for a in args))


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
        a = str_arg(c, a)
        g = {"L": lambda s: s.lstrip(" "), "R": lambda s: s.rstrip(" "), "B": lambda s: s.strip(" ")}[kind]
        t = a.type
        if t.name in ("char", "nchar"):
            t = SqlType("varchar" if t.name == "char" else "nvarchar", t.length, collation=t.collation)
        return CExpr(_nullsafe1(a.fn, g), t, a.nullable)
    return h


def f_replace(c, n):
    s, old, new = [str_arg(c, x) for x in _args(c, n, 3)]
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
    needle, hay = str_arg(c, args[0]), str_arg(c, args[1])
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
    args = [str_arg(c, c.compile(a)) for a in n.args]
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
    a = str_arg(c, a)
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
            # outside the UCS-2 range the answer is NULL
            return CExpr(_nullsafe1(a.fn, lambda k: chr(k) if 0 <= k <= 0xFFFF else None),
                         SqlType("nchar", 1, collation=c.session.collation), True)
        codec = T.codec_of(c.session.collation)
        return CExpr(_nullsafe1(a.fn, lambda k: bytes([k]).decode(codec, "replace") if 0 <= k < 256
                                else None),
                     SqlType("char", 1, collation=c.session.collation), True)
    return h


def f_ascii(unicode_):
    def h(c, n):
        (a,) = _args(c, n, 1)
        a = str_arg(c, a)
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
    s, rep = str_arg(c, s), str_arg(c, rep)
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
    p, s = str_arg(c, p), str_arg(c, s)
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
    s = str_arg(c, args[0])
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

FUNCS.update({"SQRT": f_math(math.sqrt, "sqrt"), "EXP": f_math(math.exp, "exp"),
              "LOG": f_math(math.log, "log"), "LOG10": f_math(math.log10, "log10"),
              "SIN": f_math(math.sin, "sin"), "COS": f_math(math.cos, "cos"),
              "TAN": f_math(math.tan, "tan")})

