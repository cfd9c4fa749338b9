"""Values a client sends: TYPE_INFO and values of RPC parameters, table-valued parameters and
bulk-load rows, read back into SqlTypes and Python values.

Every read goes through one checked cursor; a length that does not fit, a type byte this
server does not know or a precision out of range raises `StreamError`, which the request
handlers turn into a SQL Server-style error (the connection stays usable: the whole request
message is already in memory, so nothing of the next request is lost).
"""
from __future__ import annotations

import dataclasses
import datetime
import decimal
import struct
import uuid
from typing import Any, List, Optional, Tuple

from . import collation as coll
from .results import MAX, SqlType, SqlVariantValue
from .wiretypes import (BIGBINARY, BIGCHAR, BIGVARBIN, BIGVARCHR, BIT, BITN, DATEN, DATETIM4, DATETIME, DATETIME2N,
                        DATETIMEOFFSETN, DATETIMN, DECIMALN, FLT4, FLT8, FLTN, GUIDTYPE, IMAGE, INT1, INT2, INT4,
                        INT8, INTN, MONEY, MONEY4, MONEYN, NCHAR, NTEXT, NUMERICN, NVARCHAR, SSVARIANT, TEXT,
                        TIMEN, V71, V72, XML)

NULLTYPE = 0x1F
TVPTYPE = 0xF3
UDTTYPE = 0xF0
# the pre-7.0 forms with one-byte lengths, still accepted from old clients
VARBINARY = 0x25
VARCHAR = 0x27
BINARY = 0x2D
CHAR = 0x2F

PLP_NULL = 0xFFFFFFFFFFFFFFFF
PLP_UNKNOWN = 0xFFFFFFFFFFFFFFFE

_DEC = decimal.Context(prec=100, Emax=999, Emin=-999)
_DAY0_1900 = datetime.date(1900, 1, 1).toordinal()
_ORD0 = datetime.date(1, 1, 1).toordinal()
_MAX_ORD = datetime.date(9999, 12, 31).toordinal()


class StreamError(Exception):
    """The request stream is malformed. number/text: the SQL Server error to report."""

    def __init__(self, number: int, text: str):
        super().__init__(text)
        self.number = number
        self.text = text


RPC_STREAM = "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream is incorrect."


def param_error(number: int, ordinal: int, name: str, detail: str) -> StreamError:
    return StreamError(number, f'{RPC_STREAM} Parameter {ordinal} ("{name}"): {detail}')


class Cursor:
    """Checked little-endian reads over one request payload."""
    __slots__ = ("data", "pos", "end")

    def __init__(self, data, pos: int = 0, end: Optional[int] = None):
        self.data = data
        self.pos = pos
        self.end = len(data) if end is None else end

    def left(self) -> int:
        return self.end - self.pos

    def take(self, n: int) -> bytes:
        if n < 0 or self.pos + n > self.end:
            raise EndOfStream()
        b = bytes(self.data[self.pos:self.pos + n])
        self.pos += n
        return b

    def u8(self) -> int:
        if self.pos >= self.end:
            raise EndOfStream()
        v = self.data[self.pos]
        self.pos += 1
        return v

    def peek(self) -> Optional[int]:
        return self.data[self.pos] if self.pos < self.end else None

    def unpack(self, st: struct.Struct):
        if self.pos + st.size > self.end:
            raise EndOfStream()
        v = st.unpack_from(self.data, self.pos)
        self.pos += st.size
        return v

    def u16(self) -> int:
        return self.unpack(_U16)[0]

    def u32(self) -> int:
        return self.unpack(_U32)[0]

    def u64(self) -> int:
        return self.unpack(_U64)[0]

    def b_varchar(self) -> str:
        return utf16(self.take(2 * self.u8()))

    def us_varchar(self) -> str:
        return utf16(self.take(2 * self.u16()))


class EndOfStream(Exception):
    """A read ran past the end of the message (turned into a StreamError by the caller)."""


_U16 = struct.Struct("<H")
_U32 = struct.Struct("<I")
_U64 = struct.Struct("<Q")


def utf16(b: bytes) -> str:
    return b.decode("utf-16-le", errors="surrogatepass")


# ------------------------------------------------------------------ collations
_LCID_CODEPAGE = {
    0x0405: "cp1250", 0x040E: "cp1250", 0x0415: "cp1250", 0x0418: "cp1250", 0x041A: "cp1250", 0x041B: "cp1250",
    0x0424: "cp1250", 0x0419: "cp1251", 0x0402: "cp1251", 0x0422: "cp1251", 0x0423: "cp1251", 0x042F: "cp1251",
    0x0408: "cp1253", 0x041F: "cp1254", 0x040D: "cp1255", 0x0401: "cp1256", 0x0425: "cp1257", 0x0426: "cp1257",
    0x0427: "cp1257", 0x042A: "cp1258", 0x041E: "cp874", 0x0411: "cp932", 0x0804: "gbk", 0x0412: "cp949",
    0x0404: "big5", 0x0C04: "big5",
}


@dataclasses.dataclass(frozen=True)
class WireCollation:
    raw: bytes
    codec: str
    name: Optional[str]  # a collation this server knows by name, else None (the default)


def collation_from_wire(raw: bytes) -> WireCollation:
    word, sort_id = struct.unpack("<IB", raw)
    lcid = word & 0xFFFFF
    for c in coll.all_collations():
        if c.lcid == lcid and c.sort_id == sort_id and c.wire == raw:
            return WireCollation(raw, c.codec, c.name)
    for c in coll.all_collations():
        if c.lcid == lcid and c.sort_id == sort_id:
            return WireCollation(raw, c.codec, c.name)
    if word & coll.UTF8:
        return WireCollation(raw, "utf-8", None)
    if sort_id:
        # SQL collations fix the code page by sort id; the ones clients send are Latin-1 ones
        return WireCollation(raw, "cp1252", None)
    return WireCollation(raw, _LCID_CODEPAGE.get(lcid & 0xFFFF, "cp1252"), None)


DEFAULT_WIRE_COLLATION = collation_from_wire(coll.lookup(None).wire)


# ------------------------------------------------------------------ TYPE_INFO
@dataclasses.dataclass
class TypeInfo:
    """One TYPE_INFO as a client sent it, and what it means to this server."""
    type_id: int
    max_len: int = 0          # the length field (bytes), 0xFFFF for a PLP (MAX) type
    precision: int = 0
    scale: int = 0
    collation: Optional[WireCollation] = None
    sql_type: Optional[SqlType] = None   # None only for NULLTYPE
    tvp: Optional["TvpInfo"] = None
    table_name: Optional[List[str]] = None  # TEXT/NTEXT/IMAGE in a bulk COLMETADATA

    def label(self) -> str:
        """The type as the request log shows it: the wire type and its length/precision."""
        name = TYPE_NAMES.get(self.type_id, f"0x{self.type_id:02X}")
        if self.type_id in (INTN, BITN, FLTN, MONEYN, DATETIMN, GUIDTYPE, VARBINARY, VARCHAR, BINARY, CHAR):
            return f"{name}({self.max_len})"
        if self.type_id in (DECIMALN, NUMERICN):
            return f"{name}({self.precision},{self.scale})"
        if self.type_id in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
            return f"{name}({self.scale})"
        if self.type_id in (BIGVARCHR, BIGVARBIN, NVARCHAR, BIGCHAR, BIGBINARY, NCHAR):
            return f"{name}({'MAX' if self.max_len == 0xFFFF else self.max_len})"
        if self.type_id == TVPTYPE and self.tvp is not None:
            return f"{name}({'.'.join(p for p in self.tvp.type_name if p)})"
        return name


TYPE_NAMES = {
    NULLTYPE: "NULLTYPE", INT1: "INT1", BIT: "BIT", INT2: "INT2", INT4: "INT4", INT8: "INT8", DATETIM4: "DATETIM4",
    FLT4: "FLT4", MONEY: "MONEY", DATETIME: "DATETIME", FLT8: "FLT8", MONEY4: "MONEY4", GUIDTYPE: "GUID",
    INTN: "INTN", BITN: "BITN", DECIMALN: "DECIMALN", NUMERICN: "NUMERICN", FLTN: "FLTN", MONEYN: "MONEYN",
    DATETIMN: "DATETIMN", DATEN: "DATEN", TIMEN: "TIMEN", DATETIME2N: "DATETIME2N",
    DATETIMEOFFSETN: "DATETIMEOFFSETN", VARBINARY: "VARBINARY", VARCHAR: "VARCHAR", BINARY: "BINARY", CHAR: "CHAR",
    BIGVARBIN: "BIGVARBINARY", BIGVARCHR: "BIGVARCHAR", BIGBINARY: "BIGBINARY", BIGCHAR: "BIGCHAR",
    NVARCHAR: "NVARCHAR", NCHAR: "NCHAR", TEXT: "TEXT", NTEXT: "NTEXT", IMAGE: "IMAGE", XML: "XML",
    SSVARIANT: "SSVARIANT", TVPTYPE: "TVP", UDTTYPE: "UDT",
}

# fixed-length types: size, SqlType name
_FIXED = {INT1: (1, "tinyint"), BIT: (1, "bit"), INT2: (2, "smallint"), INT4: (4, "int"), INT8: (8, "bigint"),
          DATETIM4: (4, "smalldatetime"), FLT4: (4, "real"), MONEY: (8, "money"), DATETIME: (8, "datetime"),
          FLT8: (8, "float"), MONEY4: (4, "smallmoney")}
# one-byte-length types: allowed lengths -> SqlType name
_BYTELEN = {
    INTN: {1: "tinyint", 2: "smallint", 4: "int", 8: "bigint"},
    BITN: {1: "bit"},
    FLTN: {4: "real", 8: "float"},
    MONEYN: {4: "smallmoney", 8: "money"},
    DATETIMN: {4: "smalldatetime", 8: "datetime"},
    GUIDTYPE: {16: "uniqueidentifier"},
}
_SHORT_CHARS = {BIGVARCHR: "varchar", BIGCHAR: "char", VARCHAR: "varchar", CHAR: "char"}
_SHORT_NCHARS = {NVARCHAR: "nvarchar", NCHAR: "nchar"}
_SHORT_BINS = {BIGVARBIN: "varbinary", BIGBINARY: "binary", VARBINARY: "varbinary", BINARY: "binary"}
_TIME_SIZE = {0: 3, 1: 3, 2: 3, 3: 4, 4: 4, 5: 5, 6: 5, 7: 5}
_DEC_SIZE = [None] + [5] * 9 + [9] * 10 + [13] * 9 + [17] * 10


class Context:
    """Where a TYPE_INFO appears: an RPC parameter, a TVP column or a bulk COLMETADATA column."""
    RPC = "rpc"
    TVP = "tvp"
    BULK = "bulk"


def read_type_info(c: Cursor, version: int, where: str = Context.RPC) -> TypeInfo:
    """TYPE_INFO (or TVP_TYPE_INFO) at the cursor. Raises StreamError(8009/8016/8018) or EndOfStream."""
    tid = c.u8()
    if tid == NULLTYPE:
        return TypeInfo(tid)
    if tid in _FIXED:
        size, name = _FIXED[tid]
        return TypeInfo(tid, size, sql_type=SqlType(name))
    if tid in _BYTELEN:
        n = c.u8()
        name = _BYTELEN[tid].get(n)
        if name is None:
            raise _bad_length(tid)
        return TypeInfo(tid, n, sql_type=SqlType(name))
    if tid in (DECIMALN, NUMERICN):
        n, p, s = c.u8(), c.u8(), c.u8()
        if not 1 <= p <= 38 or s > p:
            raise StreamError(8016, f"Data type 0x{tid:02X} has an invalid precision or scale.")
        if n > 17 or n < 1:
            raise _bad_length(tid)
        return TypeInfo(tid, n, p, s, sql_type=SqlType("decimal" if tid == DECIMALN else "numeric", precision=p,
                                                         scale=s))
    if tid == DATEN:
        return TypeInfo(tid, 3, sql_type=SqlType("date"))
    if tid in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
        s = c.u8()
        if s > 7:
            raise StreamError(8016, f"Data type 0x{tid:02X} has an invalid precision or scale.")
        name = {TIMEN: "time", DATETIME2N: "datetime2", DATETIMEOFFSETN: "datetimeoffset"}[tid]
        return TypeInfo(tid, 0, 0, s, sql_type=SqlType(name, scale=s))
    if tid in (VARBINARY, VARCHAR, BINARY, CHAR):
        n = c.u8()
        col = _collation(c, version) if tid in (VARCHAR, CHAR) else None
        if tid in (VARCHAR, CHAR):
            return TypeInfo(tid, n, collation=col,
                            sql_type=SqlType(_SHORT_CHARS[tid], max(n, 1), collation=col.name))
        return TypeInfo(tid, n, sql_type=SqlType(_SHORT_BINS[tid], max(n, 1)))
    if tid in _SHORT_CHARS or tid in _SHORT_NCHARS or tid in _SHORT_BINS:
        n = c.u16()
        plp = n == 0xFFFF
        if plp and (version < V72 or tid in (BIGCHAR, NCHAR, BIGBINARY)):
            raise _bad_length(tid)
        if tid in _SHORT_BINS:
            if not plp and n > 8000:
                raise _bad_length(tid)
            return TypeInfo(tid, n, sql_type=SqlType(_SHORT_BINS[tid], MAX if plp else max(n, 1)))
        col = _collation(c, version)
        if tid in _SHORT_NCHARS:
            if not plp and (n > 8000 or n % 2):
                raise _bad_length(tid)
            return TypeInfo(tid, n, collation=col,
                            sql_type=SqlType(_SHORT_NCHARS[tid], MAX if plp else max(n // 2, 1), collation=col.name))
        if not plp and n > 8000:
            raise _bad_length(tid)
        return TypeInfo(tid, n, collation=col,
                        sql_type=SqlType(_SHORT_CHARS[tid], MAX if plp else max(n, 1), collation=col.name))
    if tid in (TEXT, NTEXT, IMAGE):
        n = c.u32()
        col = _collation(c, version) if tid != IMAGE else None
        info = TypeInfo(tid, n, collation=col,
                        sql_type=SqlType({TEXT: "text", NTEXT: "ntext", IMAGE: "image"}[tid],
                                         collation=col.name if col else None))
        return info
    if tid == SSVARIANT:
        return TypeInfo(tid, c.u32(), sql_type=SqlType("sql_variant"))
    if tid == XML and version >= V72:
        if c.u8():  # a schema collection: its three names
            c.b_varchar()
            c.b_varchar()
            c.us_varchar()
        return TypeInfo(tid, 0xFFFF, sql_type=SqlType("xml"))
    if tid == TVPTYPE and where == Context.RPC and version >= 0x73000000:
        return TypeInfo(tid, sql_type=SqlType("table"), tvp=read_tvp_metadata(c, version))
    raise StreamError(8009, f"Data type 0x{tid:02X} is unknown.")


def _bad_length(tid):
    return StreamError(8018, f"Data type 0x{tid:02X} has an invalid data length or metadata length.")


def _collation(c: Cursor, version: int) -> WireCollation:
    if version < V71:
        return DEFAULT_WIRE_COLLATION
    return collation_from_wire(c.take(5))


# ------------------------------------------------------------------ values
def read_value(c: Cursor, ti: TypeInfo, where: str = Context.RPC):
    """The value that follows a TYPE_INFO, as a Python object (None for NULL)."""
    tid = ti.type_id
    if tid == NULLTYPE:
        return None
    if tid in _FIXED:
        return _fixed_value(tid, c.take(ti.max_len))
    if tid in _BYTELEN:
        n = c.u8()
        if n == 0:
            return None
        if n not in _BYTELEN[tid]:
            raise _bad_length(tid)
        data = c.take(n)
        if tid == GUIDTYPE:
            return uuid.UUID(bytes_le=data)
        if tid == BITN:
            return data[0] != 0
        kind = _FIXED_BY_NAME[_BYTELEN[tid][n]]
        return _fixed_value(kind, data)
    if tid in (DECIMALN, NUMERICN):
        n = c.u8()
        if n == 0:
            return None
        if n > 17 or n < 2:
            raise _bad_length(tid)
        return decimal_value(c.take(n), ti.precision, ti.scale, tid)
    if tid in (DATEN, TIMEN, DATETIME2N, DATETIMEOFFSETN):
        n = c.u8()
        if n == 0:
            return None
        want = {DATEN: 3, TIMEN: 0, DATETIME2N: 3, DATETIMEOFFSETN: 5}[tid] + \
            (0 if tid == DATEN else _TIME_SIZE[ti.scale])
        if n != want:
            raise _bad_length(tid)
        return temporal_value(tid, c.take(n), ti.scale)
    if tid in (VARBINARY, VARCHAR, BINARY, CHAR):
        n = c.u8()
        if n == 0:
            return None  # the one-byte-length forms have no empty value: 0 is NULL
        return _text_or_bytes(ti, c.take(n))
    if tid in _SHORT_CHARS or tid in _SHORT_NCHARS or tid in _SHORT_BINS:
        if ti.max_len == 0xFFFF:
            data = read_plp(c, tid)
        else:
            n = c.u16()
            if n == 0xFFFF:
                return None
            if n > ti.max_len and ti.max_len:
                raise _bad_length(tid)
            data = c.take(n)
        return None if data is None else _text_or_bytes(ti, data)
    if tid in (TEXT, NTEXT, IMAGE):
        if where == Context.BULK and ti.table_name is not None:
            # the form a server sends and some bulk clients copy: a text pointer and a timestamp first
            ptr = c.u8()
            if ptr == 0:
                return None
            c.take(ptr)
            c.take(8)
        n = c.u32()
        if n == 0xFFFFFFFF:
            return None
        if n > 0x7FFFFFFF:
            raise _bad_length(tid)
        return _text_or_bytes(ti, c.take(n))
    if tid == XML:
        data = read_plp(c, tid)
        if data is None:
            return None
        if data[:2] == b"\xff\xfe":
            data = data[2:]
        return utf16(data)
    if tid == SSVARIANT:
        n = c.u32()
        if n == 0:
            return None
        if n > 8016 or n > ti.max_len and ti.max_len:
            raise _bad_length(tid)
        return variant_value(Cursor(c.take(n)))
    if tid == TVPTYPE:
        return read_tvp_rows(c, ti.tvp)
    raise StreamError(8009, f"Data type 0x{tid:02X} is unknown.")


_FIXED_BY_NAME = {name: tid for tid, (_, name) in _FIXED.items()}


def _fixed_value(tid, b: bytes):
    if tid == INT1:
        return b[0]
    if tid == BIT:
        return b[0] != 0
    if tid == INT2:
        return struct.unpack("<h", b)[0]
    if tid == INT4:
        return struct.unpack("<i", b)[0]
    if tid == INT8:
        return struct.unpack("<q", b)[0]
    if tid == FLT4:
        return struct.unpack("<f", b)[0]
    if tid == FLT8:
        return struct.unpack("<d", b)[0]
    if tid == MONEY:
        hi, lo = struct.unpack("<iI", b)
        return _DEC.scaleb(decimal.Decimal((hi << 32) | lo), -4)
    if tid == MONEY4:
        return _DEC.scaleb(decimal.Decimal(struct.unpack("<i", b)[0]), -4)
    if tid == DATETIME:
        days, ticks = struct.unpack("<iI", b)
        return datetime_value(days, ticks)
    if tid == DATETIM4:
        days, minutes = struct.unpack("<HH", b)
        if minutes >= 1440:
            raise _bad_length(DATETIM4)
        return datetime.datetime.fromordinal(_DAY0_1900 + days) + datetime.timedelta(minutes=minutes)
    raise StreamError(8009, f"Data type 0x{tid:02X} is unknown.")


def datetime_value(days: int, ticks: int) -> datetime.datetime:
    if not -53690 <= days <= 2958463 or ticks >= 25920000:
        raise _bad_length(DATETIME)
    micros = (ticks * 20000 + 3) // 6          # ticks of 1/300 s, rounded to microseconds
    base = datetime.datetime.fromordinal(_DAY0_1900 + days)
    return base + datetime.timedelta(microseconds=micros)


def decimal_value(b: bytes, precision: int, scale: int, tid: int = DECIMALN) -> decimal.Decimal:
    sign, mag = b[0], int.from_bytes(b[1:], "little")
    if mag >= 10 ** precision:
        raise StreamError(8016, f"Data type 0x{tid:02X} has an invalid precision or scale.")
    v = _DEC.scaleb(decimal.Decimal(mag), -scale)
    return v if sign else _DEC.minus(v)   # plain unary minus would round to 28 digits


def _micros(units: int, scale: int) -> int:
    # Python holds microseconds: a seventh fraction digit is dropped, never rounded into the next day
    return units * 10 ** (6 - scale) if scale <= 6 else units // 10 ** (scale - 6)


def _time_of(units: int, scale: int) -> datetime.time:
    us = _micros(units, scale)
    if us >= 86_400_000_000:
        raise _bad_length(TIMEN)
    s, us = divmod(us, 1_000_000)
    m, s = divmod(s, 60)
    h, m = divmod(m, 60)
    return datetime.time(h, m, s, us)


def _date_of(b: bytes) -> datetime.date:
    days = int.from_bytes(b, "little")
    if _ORD0 + days > _MAX_ORD:
        raise _bad_length(DATEN)
    return datetime.date.fromordinal(_ORD0 + days)


def temporal_value(tid: int, b: bytes, scale: int):
    if tid == DATEN:
        return _date_of(b)
    n = _TIME_SIZE[scale]
    t = _time_of(int.from_bytes(b[:n], "little"), scale)
    if tid == TIMEN:
        return t
    d = _date_of(b[n:n + 3])
    dt = datetime.datetime.combine(d, t)
    if tid == DATETIME2N:
        return dt
    offset = struct.unpack("<h", b[n + 3:n + 5])[0]
    if not -840 <= offset <= 840:
        raise _bad_length(tid)
    tz = datetime.timezone(datetime.timedelta(minutes=offset))
    try:
        return (dt + datetime.timedelta(minutes=offset)).replace(tzinfo=tz)
    except OverflowError:
        raise _bad_length(tid) from None


def _text_or_bytes(ti: TypeInfo, data: bytes):
    tid = ti.type_id
    if tid in (NVARCHAR, NCHAR, NTEXT):
        if len(data) % 2:
            raise _bad_length(tid)
        return utf16(data)
    if tid in (BIGVARCHR, BIGCHAR, VARCHAR, CHAR, TEXT):
        codec = ti.collation.codec if ti.collation is not None else "cp1252"
        return data.decode(codec, errors="replace")
    return data


def read_plp(c: Cursor, tid: int) -> Optional[bytes]:
    """A PLP value: total length, chunks, a zero terminator. None for the NULL marker."""
    total = c.u64()
    if total == PLP_NULL:
        return None
    parts = []
    got = 0
    while True:
        n = c.u32()
        if n == 0:
            break
        parts.append(c.take(n))
        got += n
    if total != PLP_UNKNOWN and got != total:
        raise _bad_length(tid)
    return b"".join(parts)


# sql_variant: base type -> (property byte count, reader of properties and value)
def variant_value(c: Cursor) -> SqlVariantValue:
    base = c.u8()
    props = c.u8()
    if base in _FIXED:
        size, name = _FIXED[base]
        if props != 0 or c.left() != size:
            raise _bad_length(SSVARIANT)
        return SqlVariantValue(_fixed_value(base, c.take(size)), SqlType(name))
    if base == GUIDTYPE:
        if props != 0 or c.left() != 16:
            raise _bad_length(SSVARIANT)
        return SqlVariantValue(uuid.UUID(bytes_le=c.take(16)), SqlType("uniqueidentifier"))
    if base == DATEN:
        if props != 0 or c.left() != 3:
            raise _bad_length(SSVARIANT)
        return SqlVariantValue(_date_of(c.take(3)), SqlType("date"))
    if base in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
        if props != 1:
            raise _bad_length(SSVARIANT)
        s = c.u8()
        if s > 7:
            raise StreamError(8016, f"Data type 0x{base:02X} has an invalid precision or scale.")
        name = {TIMEN: "time", DATETIME2N: "datetime2", DATETIMEOFFSETN: "datetimeoffset"}[base]
        return SqlVariantValue(temporal_value(base, c.take(c.left()), s), SqlType(name, scale=s))
    if base in (DECIMALN, NUMERICN):
        if props != 2:
            raise _bad_length(SSVARIANT)
        p, s = c.u8(), c.u8()
        if not 1 <= p <= 38 or s > p:
            raise StreamError(8016, f"Data type 0x{base:02X} has an invalid precision or scale.")
        name = "decimal" if base == DECIMALN else "numeric"
        return SqlVariantValue(decimal_value(c.take(c.left()), p, s, base), SqlType(name, precision=p, scale=s))
    if base in (BIGVARBIN, BIGBINARY):
        if props != 2:
            raise _bad_length(SSVARIANT)
        n = c.u16()
        return SqlVariantValue(c.take(c.left()), SqlType(_SHORT_BINS[base], max(n, 1)))
    if base in (BIGVARCHR, BIGCHAR, NVARCHAR, NCHAR):
        if props != 7:
            raise _bad_length(SSVARIANT)
        col = collation_from_wire(c.take(5))
        n = c.u16()
        data = c.take(c.left())
        if base in (NVARCHAR, NCHAR):
            if len(data) % 2:
                raise _bad_length(SSVARIANT)
            return SqlVariantValue(utf16(data), SqlType(_SHORT_NCHARS[base], max(n // 2, 1), collation=col.name))
        return SqlVariantValue(data.decode(col.codec, errors="replace"),
                               SqlType(_SHORT_CHARS[base], max(n, 1), collation=col.name))
    raise StreamError(8009, f"Data type 0x{base:02X} is unknown.")


# ------------------------------------------------------------------ table-valued parameters
@dataclasses.dataclass
class TvpColumn:
    name: str
    user_type: int
    flags: int
    info: TypeInfo

    @property
    def default(self) -> bool:
        return bool(self.flags & 0x200)  # fDefault: no value sent in the rows


@dataclasses.dataclass
class TvpInfo:
    type_name: Tuple[str, str, str]     # database, schema, name (any may be empty)
    columns: List[TvpColumn]
    order: List[Tuple[int, int]] = dataclasses.field(default_factory=list)    # (column, flags)
    column_order: Optional[List[int]] = None


@dataclasses.dataclass
class TableValue:
    """A table-valued parameter: its type name, its columns and its rows."""
    type_name: Tuple[str, str, str]
    columns: List[TvpColumn]
    rows: List[tuple]

    def column_types(self) -> List[Optional[SqlType]]:
        return [c.info.sql_type for c in self.columns]


TVP_ORDER_UNIQUE = 0x10
TVP_COLUMN_ORDERING = 0x11
TVP_END = 0x00
TVP_ROW = 0x01
MAX_TVP_COLUMNS = 1024


def read_tvp_metadata(c: Cursor, version: int) -> TvpInfo:
    names = (c.b_varchar(), c.b_varchar(), c.b_varchar())
    count = c.u16()
    cols: List[TvpColumn] = []
    if count != 0xFFFF:
        if count > MAX_TVP_COLUMNS:
            raise StreamError(8018, "Data type 0xF3 has an invalid data length or metadata length.")
        for _ in range(count):
            user_type = c.u32()
            flags = c.u16()
            info = read_type_info(c, version, Context.TVP)
            if info.type_id in (NULLTYPE, TVPTYPE) or info.type_id in _FIXED:
                raise StreamError(8009, f"Data type 0x{info.type_id:02X} is unknown.")
            name = c.b_varchar()
            cols.append(TvpColumn(name, user_type, flags, info))
    tvp = TvpInfo(names, cols)
    for _ in range(3):
        tok = c.u8()
        if tok == TVP_END:
            return tvp
        if tok == TVP_ORDER_UNIQUE:
            n = c.u16()
            tvp.order = [(c.u16(), c.u8()) for _ in range(min(n, MAX_TVP_COLUMNS + 1))]
        elif tok == TVP_COLUMN_ORDERING:
            n = c.u16()
            order = [c.u16() for _ in range(min(n, MAX_TVP_COLUMNS + 1))]
            if sorted(order) != list(range(1, len(cols) + 1)):
                raise StreamError(8018, "Data type 0xF3 has an invalid data length or metadata length.")
            tvp.column_order = order
        else:
            break
    raise StreamError(8018, "Data type 0xF3 has an invalid data length or metadata length.")


def read_tvp_rows(c: Cursor, tvp: TvpInfo) -> TableValue:
    cols = tvp.columns
    sent = [i for i, col in enumerate(cols) if not col.default]
    if tvp.column_order is not None:
        sent = [o - 1 for o in tvp.column_order if not cols[o - 1].default]
    rows = []
    while True:
        tok = c.u8()
        if tok == TVP_END:
            break
        if tok != TVP_ROW:
            raise StreamError(8018, "Data type 0xF3 has an invalid data length or metadata length.")
        row: List[Any] = [None] * len(cols)
        for i in sent:
            row[i] = read_value(c, cols[i].info, Context.TVP)
        rows.append(tuple(row))
    return TableValue(tvp.type_name, cols, rows)


# ------------------------------------------------------------------ bulk load COLMETADATA and rows
@dataclasses.dataclass
class BulkColumn:
    name: str
    user_type: int
    flags: int
    info: TypeInfo


def read_bulk_stream(data: bytes, version: int) -> Tuple[List[BulkColumn], List[tuple]]:
    """COLMETADATA, ROW tokens and DONE of a BULK LOAD message.

    Clients differ in how they send TEXT, NTEXT and IMAGE columns: some copy the server's form
    (a table name in COLMETADATA, a text pointer and a timestamp before each value), others
    send them as RPC parameters. Both are accepted: the form that parses the whole message wins.
    """
    first = None
    for with_table in (True, False):
        try:
            return _read_bulk(Cursor(data), version, with_table)
        except (StreamError, EndOfStream) as e:
            first = first or e
    if isinstance(first, EndOfStream):
        raise StreamError(4804, "While reading current row from host, a premature end-of-message was "
                                "encountered--an incoming data stream was interrupted when the server "
                                "expected to see more data. The host program may have terminated. Ensure "
                                "that you are using a supported client application programming interface "
                                "(API).")
    raise first


def _read_bulk(c: Cursor, version: int, with_table: bool):
    if c.u8() != 0x81:
        raise StreamError(4804, "The bulk load data does not start with column metadata.")
    count = c.u16()
    if count == 0xFFFF or count > 4096:
        raise StreamError(4804, "The bulk load data has no column metadata.")
    cols = []
    for _ in range(count):
        user_type = c.u32() if version >= V72 else c.u16()
        flags = c.u16()
        info = read_type_info(c, version, Context.BULK)
        if info.type_id == NULLTYPE:
            raise StreamError(8009, "Data type 0x1F is unknown.")
        if info.type_id in (TEXT, NTEXT, IMAGE) and with_table:
            if version >= V72:
                parts = [c.us_varchar() for _ in range(c.u8())]
            else:
                parts = [c.us_varchar()]
            info.table_name = parts
        cols.append(BulkColumn(c.b_varchar(), user_type, flags, info))
    rows = []
    while c.left():
        tok = c.u8()
        if tok == 0xD1:
            rows.append(tuple(read_value(c, col.info, Context.BULK) for col in cols))
        elif tok == 0xD2:
            bitmap = int.from_bytes(c.take((len(cols) + 7) // 8), "little")
            rows.append(tuple(None if bitmap >> i & 1 else read_value(c, col.info, Context.BULK)
                              for i, col in enumerate(cols)))
        elif tok == 0xFD:
            # some clients end the rows with DONE, others just end the message
            c.take(12 if version >= V72 else 8)
            break
        else:
            raise StreamError(4804, f"Unexpected token 0x{tok:02X} in the bulk load data.")
    if c.left():
        raise StreamError(4804, "The bulk load data goes on after its DONE token.")
    return cols, rows
