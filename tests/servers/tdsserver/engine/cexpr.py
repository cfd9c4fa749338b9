"""A compiled expression: a function of the row tuple with its SQL Server type."""
from __future__ import annotations

from . import sqltypes as T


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


def nulls_or(lf, rf, combine):
    """row -> combine(a, b) of two operand functions, NULL when either side is NULL (the right
    side is not evaluated when the left one is NULL)."""
    def f(row):
        a = lf(row)
        if a is None:
            return None
        b = rf(row)
        if b is None:
            return None
        return combine(a, b)
    return f


def higher(t1, t2):
    return t1 if T.PRECEDENCE[t1.name] >= T.PRECEDENCE[t2.name] else t2
