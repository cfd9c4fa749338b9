"""What a client should hand back for a value the server sent, per TDS level."""
from __future__ import annotations

import datetime as dt
from decimal import Decimal

from tdsserver.results import SqlVariantValue

LEVELS = {"7.0": 70, "7.1": 71, "7.2": 72, "7.3": 73, "7.3A": 73, "7.3B": 73, "7.4": 74}


def _frac(us: int, scale: int) -> str:
    return ("." + f"{us:06d}0"[:scale]) if scale else ""


def temporal_text(name: str, scale, v) -> str:
    """Text a server sends to a client too old for the date/time types."""
    scale = 7 if scale is None else scale
    if name == "date":
        return v.strftime("%Y-%m-%d") if v.year >= 1000 else f"{v.year:04d}-{v.month:02d}-{v.day:02d}"
    t = f"{v.hour:02d}:{v.minute:02d}:{v.second:02d}" + _frac(v.microsecond, scale)
    if name == "time":
        return t
    d = f"{v.year:04d}-{v.month:02d}-{v.day:02d} {t}"
    if name == "datetime2":
        return d
    off = int(v.utcoffset().total_seconds()) // 60
    sign = "+" if off >= 0 else "-"
    off = abs(off)
    return f"{d} {sign}{off // 60:02d}:{off % 60:02d}"


def variant_text(v: SqlVariantValue) -> str:
    x = v.value
    if isinstance(x, dt.datetime):
        return x.isoformat(sep=" ", timespec="milliseconds")
    return str(x)


def expected(st, value, level: int):
    """Python value a DB-API client should return. level: 70..74."""
    if value is None:
        return None
    name = st.name
    if name in ("date", "time", "datetime2", "datetimeoffset") and level < 73:
        return temporal_text(name, st.scale, value)
    if name == "sql_variant":
        if level < 72:
            return variant_text(value)
        return value.value
    if name in ("char", "nchar") and st.length and st.length > 0:
        value = value.ljust(st.length)
    if name == "binary" and st.length:
        value = value.ljust(st.length, b"\0")
    if name in ("char", "varchar", "text") and level == 70 and st.collation:
        # 7.0 has no per-column collation: the server code page replaces what it lacks.
        value = value.encode("cp1252", errors="replace").decode("cp1252")
    return value
