"""Typing and evaluation of the binary operators + - * / % & | ^.

Each operand falls in one family (string, binary, datetime, integer, ...). The first rule
of BINARY_RULES whose operator and operand families match decides the result: a builder
that returns the compiled operation, or the error SQL Server gives for that pairing. A
string meeting a number is converted to the number's type and matched again.

Result types follow SQL Server's rules:
  * mixed numbers convert to the type of higher data type precedence; bit computes as int;
  * integer arithmetic stays in the wider integer type (overflow is error 8115);
  * decimal arithmetic: + - give scale max(s1,s2) and precision max(s1,s2)+max(p1-s1,p2-s2)+1,
    * gives p1+p2+1 / s1+s2, / gives scale max(6, s1+p2+1) and precision p1-s1+s2+scale;
    above 38 digits the integral part is kept and the scale shrinks (not below 6 for * and /);
  * money with money or integers stays money, rounded to 4 places;
  * string + string concatenates (nvarchar if either side is; lengths add, capped at 8000
    bytes, max stays max); binary + binary likewise gives varbinary;
  * datetime/smalldatetime +/- a number adds days; datetime - datetime is the difference
    from 1900-01-01.
"""
from __future__ import annotations

import datetime as _dt
import decimal
import math
import operator

from ..results import MAX, SqlType
from . import sqltypes as T
from .cexpr import CExpr, const, higher, is_null_lit, nulls_or
from .errors import sql_error

D = decimal.Decimal
CTX = T.CTX

OP_NAMES = {"+": "add", "-": "subtract", "*": "multiply", "/": "divide", "%": "modulo"}
BITWISE_NAMES = {"&": "boolean AND", "|": "boolean OR", "^": "boolean XOR"}

ARITHMETIC = "+-*/%"
BITWISE = "&|^"
ANY_OP = ARITHMETIC + BITWISE


def family(t):
    n = t.name
    if n in ("text", "ntext", "xml"):
        return "lob"
    if T.is_str(t):
        return "str"
    if T.is_bin(t):
        return "bin"
    if n in ("datetime", "smalldatetime"):
        return "datetime"
    if n in T.DATE_TYPES:
        return "date"
    if n == "bit":
        return "bit"
    if n in T.INT_TYPES:
        return "int"
    if n in T.FLOAT_TYPES:
        return "float"
    if n in T.MONEY_TYPES:
        return "money"
    if n in T.DEC_TYPES:
        return "dec"
    return "other"


NUMBERS = frozenset({"bit", "int", "float", "money", "dec"})
STRINGS = frozenset({"str", "lob"})
DATES = frozenset({"datetime", "date"})
INT_OR_BIT = frozenset({"int", "bit"})
ALL = frozenset({"lob", "str", "bin", "datetime", "date", "bit", "int", "float", "money", "dec", "other"})
NOT_NUMBERS = ALL - NUMBERS


# -- helpers ----------------------------------------------------------------------------------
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


# -- builders: (compiler, op, left, right) -> CExpr, or raise ------------------------------------
def _concat(c, op, l, r):
    lt, rt = l.type, r.type
    if family(lt) == "lob" or family(rt) == "lob":
        raise sql_error(402, lt.name, rt.name, "add")
    t = _str_result(lt, rt, operator.add)
    limit = None if t.length == MAX else t.length

    def cat(a, b):
        s = a + b
        if limit is not None and len(s) > limit:
            s = s[:limit]
        return s
    return CExpr(nulls_or(l.fn, r.fn, cat), t, l.nullable or r.nullable)


def _binary_concat(c, op, l, r):
    lt, rt = l.type, r.type
    n = MAX if MAX in (lt.length, rt.length) else min(8000, lt.length + rt.length)
    lf, rf = l.fn, r.fn

    def bcat(row):
        a = lf(row)
        b = rf(row)
        return None if a is None or b is None else a + b
    return CExpr(bcat, SqlType("varbinary", n), l.nullable or r.nullable)


def _date_arith(op, d, num):
    t = d.type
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
        rounded = T.round_datetime(v, t.name)
        if rounded is None:
            raise sql_error(517, t.name)
        return rounded
    return CExpr(f, t, d.nullable or num.nullable)


def _datetime_left(c, op, l, r):
    return _date_arith(op, l, r)


def _datetime_right(c, op, l, r):
    return _date_arith(op, r, l)


def _refuse_left_date(c, op, l, r):
    raise sql_error(8117, l.type.name, OP_NAMES.get(op, op))


def _refuse_right_date(c, op, l, r):
    raise sql_error(8117, r.type.name, OP_NAMES.get(op, op))


def _number_type(t):
    return t if t.name != "bit" else T.T_INT


def _string_left_to_number(c, op, l, r):
    return binary_op(c, op, c.convert_to(l, _number_type(r.type)), r)


def _string_right_to_number(c, op, l, r):
    return binary_op(c, op, l, c.convert_to(r, _number_type(l.type)))


def _refuse_strings(c, op, l, r):
    raise sql_error(8117, l.type.name, OP_NAMES.get(op, op))


def _refuse_left_operand(c, op, l, r):
    raise sql_error(8117, l.type.name, OP_NAMES.get(op) or BITWISE_NAMES.get(op, op))


def _refuse_right_operand(c, op, l, r):
    raise sql_error(8117, r.type.name, OP_NAMES.get(op) or BITWISE_NAMES.get(op, op))


def _bitwise(c, op, l, r):
    t = higher(l.type, r.type)
    pyop = {"&": operator.and_, "|": operator.or_, "^": operator.xor}[op]
    as_bit = t.name == "bit"
    lf, rf = l.fn, r.fn

    def bitop(row):
        a, b = lf(row), rf(row)
        if a is None or b is None:
            return None
        v = pyop(int(a), int(b))
        return bool(v) if as_bit else v
    return CExpr(bitop, t, l.nullable or r.nullable)


def _refuse_bitwise(c, op, l, r):
    raise sql_error(402, l.type.name, r.type.name, BITWISE_NAMES[op])


def _refuse_bits(c, op, l, r):
    raise sql_error(8117, "bit", OP_NAMES[op])


def _float_op(op, l, r, t):
    tn = t.name
    is_real = tn == "real"

    def fop(a, b):
        a = float(a)
        b = float(b)
        if op == "+":
            v = a + b
        elif op == "-":
            v = a - b
        elif op == "*":
            v = a * b
        else:
            if b == 0:
                raise sql_error(8134)
            v = a / b if op == "/" else math.fmod(a, b)
        if v in (float("inf"), float("-inf")):
            raise sql_error(8115, "expression", tn)
        return T.round_real(v) if is_real else v
    return CExpr(nulls_or(l.fn, r.fn, fop), t, l.nullable or r.nullable)


def _int_op(op, l, r, t):
    tn = t.name
    lo, hi = T.INT_RANGES[tn]

    def checked(v):
        if v < lo or v > hi:
            raise sql_error(8115, "expression", tn)
        return v
    if op == "+":
        fn = nulls_or(l.fn, r.fn, lambda a, b: checked(a + b))
    else:
        def iop(a, b):
            a = int(a)
            b = int(b)
            if op == "-":
                return checked(a - b)
            if op == "*":
                return checked(a * b)
            if b == 0:
                raise sql_error(8134)
            return checked(_trunc_div(a, b) if op == "/" else _trunc_mod(a, b))
        fn = nulls_or(l.fn, r.fn, iop)
    return CExpr(fn, t, l.nullable or r.nullable)


def _money_op(op, l, r, t):
    rt_ = T.T_MONEY if "money" in (l.type.name, r.type.name) else SqlType("smallmoney")
    lo, hi = T.MONEY_RANGES[rt_.name]
    q = D("0.0001")

    def mop(a, b):
        v = _decimal_arith(op, a, b).quantize(q, rounding=decimal.ROUND_HALF_UP, context=CTX)
        if v < lo or v > hi:
            raise sql_error(8115, "expression", rt_.name)
        return v
    return CExpr(nulls_or(l.fn, r.fn, mop), rt_, l.nullable or r.nullable)


def _decimal_op(op, l, r, t):
    ln, rn = l.type.name, r.type.name
    p1, s1 = _const_dec_params(l)
    p2, s2 = _const_dec_params(r)
    p, s = dec_result(op, p1, s1, p2, s2)
    t = SqlType("numeric" if "numeric" in (ln, rn) and "decimal" not in (ln, rn) else "decimal",
                precision=p, scale=s)
    q = D(1).scaleb(-s)
    limit = D(10) ** (p - s)
    rounding = decimal.ROUND_DOWN if op == "/" else decimal.ROUND_HALF_UP

    def dop(a, b):
        v = _decimal_arith(op, a, b).quantize(q, rounding=rounding, context=CTX)
        if abs(v) >= limit:
            raise sql_error(8115, "expression", "numeric")
        return v
    return CExpr(nulls_or(l.fn, r.fn, dop), t, l.nullable or r.nullable)


# Arithmetic between two numbers is computed in the family of the higher-precedence type.
NUMBER_OPS = {"int": _int_op, "float": _float_op, "money": _money_op, "dec": _decimal_op}


def _arithmetic(c, op, l, r):
    t = _number_type(higher(l.type, r.type))
    return NUMBER_OPS[family(t)](op, l, r, t)


# (operators, left families, right families, builder): the first match decides.
BINARY_RULES = (
    ("+", STRINGS, STRINGS, _concat),
    ("+", {"bin"}, {"bin"}, _binary_concat),
    ("+-", {"datetime"}, NUMBERS | {"datetime"}, _datetime_left),
    ("+", NUMBERS, {"datetime"}, _datetime_right),
    (ANY_OP, DATES, ALL, _refuse_left_date),
    (ANY_OP, ALL, DATES, _refuse_right_date),
    (ANY_OP, STRINGS, NUMBERS, _string_left_to_number),
    (ANY_OP, NUMBERS, STRINGS, _string_right_to_number),
    (ANY_OP, STRINGS, STRINGS, _refuse_strings),
    (ANY_OP, NOT_NUMBERS, ALL, _refuse_left_operand),
    (ANY_OP, ALL, NOT_NUMBERS, _refuse_right_operand),
    (BITWISE, INT_OR_BIT, INT_OR_BIT, _bitwise),
    (BITWISE, ALL, ALL, _refuse_bitwise),
    (ARITHMETIC, {"bit"}, {"bit"}, _refuse_bits),
    (ARITHMETIC, NUMBERS, NUMBERS, _arithmetic),
)


def binary_op(c, op, l, r):
    """Compile `l op r` for compiler c (operands already compiled)."""
    # an untyped NULL takes the other operand's type
    if is_null_lit(l) and not is_null_lit(r):
        l = const(None, r.type)
    elif is_null_lit(r) and not is_null_lit(l):
        r = const(None, l.type)
    lf, rf = family(l.type), family(r.type)
    for ops, lfams, rfams, build in BINARY_RULES:
        if op in ops and lf in lfams and rf in rfams:
            return build(c, op, l, r)
    raise sql_error(8117, l.type.name, OP_NAMES.get(op, op))
