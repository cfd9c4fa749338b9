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


def higher(t1, t2):
    return t1 if T.PRECEDENCE[t1.name] >= T.PRECEDENCE[t2.name] else t2
