"""T-SQL text for the type cases: column DDL and value literals (no parameters:
RPC is not part of this server yet, so every value travels inside the batch)."""
from __future__ import annotations

import datetime as dt
import uuid
from decimal import Decimal

from tdsserver.results import MAX, SqlType, SqlVariantValue


def ddl(st: SqlType) -> str:
    n = st.name
    if n in ("char", "varchar", "nchar", "nvarchar", "binary", "varbinary"):
        s = f"{n}({'max' if st.length == MAX else st.length})"
    elif n in ("decimal", "numeric"):
        s = f"{n}({st.precision},{st.scale})"
    elif n in ("time", "datetime2", "datetimeoffset"):
        s = f"{n}({7 if st.scale is None else st.scale})"
    else:
        s = n
    if st.collation:
        s += f" COLLATE {st.collation}"
    return s


def _q(s: str) -> str:
    return "N'" + s.replace("'", "''") + "'"


def _frac(us: int) -> str:
    return f".{us:06d}" if us else ""


def literal(st: SqlType, v) -> str:
    if v is None:
        return "NULL"
    n = st.name
    if isinstance(v, SqlVariantValue):
        return f"CAST({literal(v.base_type, v.value)} AS {ddl(v.base_type)})"
    if n == "bit":
        return "1" if v else "0"
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, Decimal):
        return format(v, "f")
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, (bytes, bytearray)):
        return "0x" + bytes(v).hex()
    if isinstance(v, uuid.UUID):
        return f"'{v}'"
    if isinstance(v, dt.datetime):
        base = f"{v.year:04d}-{v.month:02d}-{v.day:02d} {v.hour:02d}:{v.minute:02d}:{v.second:02d}"
        if n == "datetime":
            return f"'{base}.{v.microsecond // 1000:03d}'"
        if n == "smalldatetime":
            return f"'{base}'"
        s = base + _frac(v.microsecond)
        if v.tzinfo is not None:
            off = int(v.utcoffset().total_seconds()) // 60
            sign = "+" if off >= 0 else "-"
            s += f" {sign}{abs(off) // 60:02d}:{abs(off) % 60:02d}"
        return f"'{s}'"
    if isinstance(v, dt.date):
        return f"'{v.year:04d}-{v.month:02d}-{v.day:02d}'"
    if isinstance(v, dt.time):
        return f"'{v.hour:02d}:{v.minute:02d}:{v.second:02d}{_frac(v.microsecond)}'"
    return _q(str(v))
