"""TYPE_INFO and value encoders for every column type, per negotiated TDS version.

A `ColumnCodec` is built once per column when a result set starts; its `encode` turns
one Python value (or None) into the bytes a ROW token carries for it. Types an older
client cannot read are sent the way a downlevel server would send them:

* before 7.3, date/time/datetime2/datetimeoffset travel as nvarchar text
  ('YYYY-MM-DD', 'hh:mm:ss[.fffffff]', ... with the scale's digits);
* before 7.2, varchar(max)/nvarchar(max)/varbinary(max) become text/ntext/image,
  xml becomes ntext and sql_variant becomes nvarchar(4000) text;
* 7.0 has no per-column collation: character data is sent in the server code page.

A column that cannot hold NULL goes out in the fixed-length form of its type where one
exists (INT4 rather than INTN, FLT8 rather than FLTN, ...), as SQL Server sends it: no
length in TYPE_INFO, no length prefix in the row.
"""
from __future__ import annotations

import datetime
import decimal
import struct
import uuid
from typing import Any, Callable, Optional

from . import collation as coll
from .results import MAX, Column, SqlType, SqlVariantValue

# TDS data type bytes
INTN = 0x26
BITN = 0x68
DECIMALN = 0x6A
NUMERICN = 0x6C
MONEYN = 0x6E
FLTN = 0x6D
DATETIMN = 0x6F
DATEN = 0x28
TIMEN = 0x29
DATETIME2N = 0x2A
DATETIMEOFFSETN = 0x2B
GUIDTYPE = 0x24
BIGVARCHR = 0xA7
BIGCHAR = 0xAF
NVARCHAR = 0xE7
NCHAR = 0xEF
BIGVARBIN = 0xA5
BIGBINARY = 0xAD
TEXT = 0x23
NTEXT = 0x63
IMAGE = 0x22
XML = 0xF1
SSVARIANT = 0x62
# fixed-length types, used inside sql_variant
INT1 = 0x30
BIT = 0x32
INT2 = 0x34
INT4 = 0x38
INT8 = 0x7F
FLT4 = 0x3B
FLT8 = 0x3E
MONEY = 0x3C
MONEY4 = 0x7A
DATETIME = 0x3D
DATETIM4 = 0x3A

V70 = 0x70000000
V71 = 0x71000000
V72 = 0x72000000
V73 = 0x73000000
V73B = 0x730B0003

PLP_NULL = b"\xff" * 8
PLP_UNKNOWN = 0xFFFFFFFFFFFFFFFE
PLP_TERMINATOR = b"\x00\x00\x00\x00"
USHORT_NULL = b"\xff\xff"

# Column flags
F_NULLABLE = 0x0001
F_CASESEN = 0x0002
F_UPDATEABLE_RW = 0x0004
F_UPDATEABLE_UNKNOWN = 0x0008
F_IDENTITY = 0x0010
F_COMPUTED = 0x0020  # from 7.2 on; a reserved bit before
# A column the client keeps but does not show (a server cursor's ROWSTAT), from 7.2 on. The bit
# is the one our own client reads as hidden; COLINFO's hidden bit would make it drop the column.
F_HIDDEN = 0x1000

# A fixed text pointer and timestamp: clients only need them to be present.
TEXTPTR = bytes(range(1, 17))
TEXT_TIMESTAMP = b"\x01\x00\x00\x00\x00\x00\x00\x00"

# Wide enough for 38 digits at any scale: the default context rounds at 28.
_DEC = decimal.Context(prec=100, Emax=999, Emin=-999)

_DAY0_1900 = datetime.date(1900, 1, 1).toordinal()
_ORD0 = datetime.date(1, 1, 1).toordinal()


class EncodeError(ValueError):
    """A value cannot be sent as its column's declared type."""


def _decimal_size(precision: int) -> int:
    if precision <= 9:
        return 5
    if precision <= 19:
        return 9
    if precision <= 28:
        return 13
    return 17


def _time_size(scale: int) -> int:
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


def _time_units(t, scale: int) -> int:
    micros = ((t.hour * 60 + t.minute) * 60 + t.second) * 1_000_000 + t.microsecond
    if scale >= 6:
        return micros * 10 ** (scale - 6)
    return micros // 10 ** (6 - scale)


def _fmt_fraction(micros: int, scale: int) -> str:
    if scale == 0:
        return ""
    digits = f"{micros:06d}0"[:scale] if scale <= 7 else f"{micros:06d}0"
    return "." + digits


def _fmt_time(t, scale: int) -> str:
    return f"{t.hour:02d}:{t.minute:02d}:{t.second:02d}" + _fmt_fraction(t.microsecond, scale)


def _fmt_date(d) -> str:
    return f"{d.year:04d}-{d.month:02d}-{d.day:02d}"


def _fmt_offset(dt) -> str:
    off = dt.utcoffset() or datetime.timedelta(0)
    minutes = int(off.total_seconds()) // 60
    sign = "+" if minutes >= 0 else "-"
    minutes = abs(minutes)
    return f"{sign}{minutes // 60:02d}:{minutes % 60:02d}"


def temporal_text(name: str, value, scale: int) -> str:
    """The string a downlevel client gets for a date/time value."""
    if name == "date":
        return _fmt_date(value)
    if name == "time":
        return _fmt_time(value, scale)
    if name == "datetime2":
        return _fmt_date(value) + " " + _fmt_time(value, scale)
    return _fmt_date(value) + " " + _fmt_time(value, scale) + " " + _fmt_offset(value)


def temporal_text_length(name: str, scale: int) -> int:
    frac = scale + 1 if scale else 0
    return {"date": 10, "time": 8 + frac, "datetime2": 19 + frac, "datetimeoffset": 26 + frac}[name]


# ---------------------------------------------------------------- raw value bytes
# These produce the bare value (no length prefix); sql_variant and the column
# encoders below both build on them.

def money_bytes(v, size: int) -> bytes:
    units = int(_DEC.scaleb(decimal.Decimal(v), 4).to_integral_value(decimal.ROUND_HALF_EVEN, _DEC))
    if size == 4:
        if not -2**31 <= units < 2**31:
            raise EncodeError(f"value {v} out of range for smallmoney")
        return struct.pack("<i", units)
    if not -2**63 <= units < 2**63:
        raise EncodeError(f"value {v} out of range for money")
    return struct.pack("<iI", units >> 32, units & 0xFFFFFFFF)


def decimal_bytes(v, precision: int, scale: int) -> bytes:
    """Sign byte (1 = positive) and the little-endian magnitude of value * 10**scale."""
    size = _decimal_size(precision)
    d = decimal.Decimal(v)
    if not d.is_finite():
        raise EncodeError(f"value {v} is not a finite decimal")
    units = int(_DEC.scaleb(d, scale).to_integral_value(decimal.ROUND_HALF_UP, _DEC))
    mag = abs(units)
    if mag >= 10 ** precision:
        raise EncodeError(f"value {v} does not fit decimal({precision},{scale})")
    return (b"\x01" if units >= 0 else b"\x00") + mag.to_bytes(size - 1, "little")


def datetime_bytes(v) -> bytes:
    days = v.toordinal() - _DAY0_1900
    ticks = ((v.hour * 60 + v.minute) * 60 + v.second) * 300 + (v.microsecond * 3 + 5000) // 10000
    if ticks >= 25920000:  # rounding reached midnight
        days += 1
        ticks = 0
    return struct.pack("<iI", days, ticks)


def smalldatetime_bytes(v) -> bytes:
    days = v.toordinal() - _DAY0_1900
    minutes = v.hour * 60 + v.minute
    if not 0 <= days <= 0xFFFF:
        raise EncodeError(f"value {v} out of range for smalldatetime")
    return struct.pack("<HH", days, minutes)


def date_bytes(v) -> bytes:
    return (v.toordinal() - _ORD0).to_bytes(3, "little")


def time_bytes(v, scale: int) -> bytes:
    return _time_units(v, scale).to_bytes(_time_size(scale), "little")


def datetime2_bytes(v, scale: int) -> bytes:
    return time_bytes(v, scale) + date_bytes(v)


def datetimeoffset_bytes(v, scale: int) -> bytes:
    off = v.utcoffset()
    if off is None:
        off = datetime.timedelta(0)
    minutes = int(off.total_seconds()) // 60
    try:
        utc = v.replace(tzinfo=None) - off
    except OverflowError:
        raise EncodeError(f"value {v} out of range for datetimeoffset") from None
    return time_bytes(utc, scale) + date_bytes(utc) + struct.pack("<h", minutes)


def guid_bytes(v) -> bytes:
    if not isinstance(v, uuid.UUID):
        v = uuid.UUID(str(v))
    return v.bytes_le


# ---------------------------------------------------------------- codecs

class ColumnCodec:
    """How one column goes on the wire at one TDS version."""
    __slots__ = ("column", "wire_name", "type_info", "flags", "encode", "is_text", "fast", "fixed")

    def __init__(self, column: Column, wire_name: str, type_info: bytes, encode: Callable[[Any], bytes],
                 is_text: bool = False, fast=None, fixed: bool = False):
        self.column = column
        self.wire_name = wire_name
        self.type_info = type_info
        self.encode = encode
        self.is_text = is_text
        # (struct code, length byte) when a non-NULL value is exactly <len byte><struct code>;
        # (struct code, None) for a fixed-length type, whose value has no length byte
        self.fast = fast
        # a fixed-length type: the column must never hold NULL
        self.fixed = fixed
        self.flags = 0

    def set_flags(self, version: int) -> "ColumnCodec":
        column = self.column
        flags = F_NULLABLE if column.nullable else 0
        if column.computed:
            # an expression: read-only (updateable bits clear)
            if version >= V72:
                flags |= F_COMPUTED
        else:
            flags |= F_UPDATEABLE_UNKNOWN
        if column.identity:
            flags |= F_IDENTITY
        if column.hidden and version >= V72:
            flags |= F_HIDDEN
        self.flags = flags
        return self


class PlpWriter:
    def __init__(self, chunk: int, unknown_length: bool):
        self.chunk = max(2, chunk & ~1)  # even, so UTF-16 code units never split
        self.unknown = unknown_length

    def encode(self, data: bytes) -> bytes:
        n = len(data)
        total = PLP_UNKNOWN if self.unknown else n
        if n <= self.chunk:
            if n == 0:
                return struct.pack("<Q", total) + PLP_TERMINATOR
            return struct.pack("<QI", total, n) + data + PLP_TERMINATOR
        out = [struct.pack("<Q", total)]
        step = self.chunk
        for i in range(0, n, step):
            part = data[i:i + step]
            out.append(struct.pack("<I", len(part)))
            out.append(part)
        out.append(PLP_TERMINATOR)
        return b"".join(out)


def _nullable(fn: Callable[[Any], bytes], null: bytes) -> Callable[[Any], bytes]:
    def enc(v):
        if v is None:
            return null
        return fn(v)
    return enc


def _fixed_struct(code: str, size: int):
    st = struct.Struct("<B" + code)
    pk = st.pack
    def enc(v):
        if v is None:
            return b"\x00"
        return pk(size, v)
    return enc


def _not_null(name: str, fn: Callable[[Any], bytes]) -> Callable[[Any], bytes]:
    def enc(v):
        if v is None:
            raise EncodeError(f"NULL in a NOT NULL {name} column")
        return fn(v)
    return enc


# Fixed-length forms: type name -> (type id, struct code or None, value encoder)
_FIXED_FORMS = {
    "tinyint": (INT1, "B", None),
    "smallint": (INT2, "h", None),
    "int": (INT4, "i", None),
    "bigint": (INT8, "q", None),
    "bit": (BIT, "B", None),
    "real": (FLT4, "f", None),
    "float": (FLT8, "d", None),
    "money": (MONEY, None, lambda v: money_bytes(v, 8)),
    "smallmoney": (MONEY4, None, lambda v: money_bytes(v, 4)),
    "datetime": (DATETIME, None, datetime_bytes),
    "smalldatetime": (DATETIM4, None, smalldatetime_bytes),
}


def _text_codec(data_fn, null=b"\x00"):
    head = bytes([16]) + TEXTPTR + TEXT_TIMESTAMP
    def enc(v):
        if v is None:
            return null
        data = data_fn(v)
        return head + struct.pack("<i", len(data)) + data
    return enc


def _ushort_codec(data_fn):
    def enc(v):
        if v is None:
            return USHORT_NULL
        data = data_fn(v)
        if len(data) > 0xFFFE:
            raise EncodeError(f"value of {len(data)} bytes too long for a non-MAX column")
        return struct.pack("<H", len(data)) + data
    return enc


def _plp_codec(data_fn, plp: PlpWriter):
    def enc(v):
        if v is None:
            return PLP_NULL
        return plp.encode(data_fn(v))
    return enc


def _bytes_of(v) -> bytes:
    if isinstance(v, str):
        raise EncodeError("binary column got text")
    return bytes(v)


class TypeMapper:
    """Builds ColumnCodecs for one negotiated TDS version and one set of fault switches."""

    def __init__(self, version: int, plp_chunk: int = 8000, plp_unknown_length: bool = False,
                 nullable_fixed_types: bool = False):
        self.version = version
        self.plp = PlpWriter(plp_chunk, plp_unknown_length)
        # XML has no length known up front when the server streams it
        self.xml_plp = PlpWriter(plp_chunk, True)
        self.default_collation = coll.lookup(None)
        # the old behaviour: every number, bit, money and datetime in its nullable form
        self.nullable_fixed_types = nullable_fixed_types

    # -- helpers
    def _collation(self, st: SqlType) -> coll.Collation:
        c = coll.lookup(st.collation)
        if self.version < V71:
            # 7.0 knows no per-column collation: everything is in the server code page.
            return self.default_collation
        return c

    def _coll_bytes(self, c: coll.Collation) -> bytes:
        return c.wire if self.version >= V71 else b""

    def codec(self, column: Column) -> ColumnCodec:
        return self._codec(column).set_flags(self.version)

    def _codec(self, column: Column) -> ColumnCodec:
        st = column.type
        name = st.name.lower()
        v = self.version
        if name in ("date", "time", "datetime2", "datetimeoffset") and v < V73:
            return self._temporal_as_text(column, name)
        if name == "sql_variant" and v < V72:
            return self._variant_as_text(column)
        if name == "float" and st.precision is not None and st.precision <= 24:
            name = "real"
        if not column.nullable and not self.nullable_fixed_types and name in _FIXED_FORMS:
            return self._fixed(column, name)
        fn = getattr(self, "_c_" + name, None)
        if fn is None:
            raise EncodeError(f"unsupported column type {st.name!r}")
        return fn(column, st)

    def _fixed(self, column, name):
        tid, code, fn = _FIXED_FORMS[name]
        if code is not None:
            fn = struct.Struct("<" + code).pack
        return ColumnCodec(column, name, bytes([tid]), _not_null(name, fn),
                           fast=(code, None) if code is not None else None, fixed=True)

    # -- integers, bit, floats
    def _int(self, column, size, code):
        return ColumnCodec(column, column.type.name, bytes([INTN, size]), _fixed_struct(code, size), fast=(code, size))

    def _c_tinyint(self, c, st): return self._int(c, 1, "B")
    def _c_smallint(self, c, st): return self._int(c, 2, "h")
    def _c_int(self, c, st): return self._int(c, 4, "i")
    def _c_bigint(self, c, st): return self._int(c, 8, "q")

    def _c_bit(self, c, st):
        return ColumnCodec(c, "bit", bytes([BITN, 1]), _fixed_struct("B", 1), fast=("B", 1))

    def _c_float(self, c, st):
        # float(n) with n <= 24 is real
        if st.precision is not None and st.precision <= 24:
            return self._c_real(c, st)
        return ColumnCodec(c, "float", bytes([FLTN, 8]), _fixed_struct("d", 8), fast=("d", 8))

    def _c_real(self, c, st):
        return ColumnCodec(c, "real", bytes([FLTN, 4]), _fixed_struct("f", 4), fast=("f", 4))

    # -- exact numerics
    def _c_decimal(self, c, st, tcode=DECIMALN):
        p = st.precision or 18
        s = st.scale or 0
        size = _decimal_size(p)
        head = bytes([size])
        enc = _nullable(lambda v: head + decimal_bytes(v, p, s), b"\x00")
        return ColumnCodec(c, st.name, bytes([tcode, size, p, s]), enc)

    def _c_numeric(self, c, st):
        return self._c_decimal(c, st, NUMERICN)

    def _c_money(self, c, st):
        return ColumnCodec(c, "money", bytes([MONEYN, 8]), _nullable(lambda v: b"\x08" + money_bytes(v, 8), b"\x00"))

    def _c_smallmoney(self, c, st):
        return ColumnCodec(c, "smallmoney", bytes([MONEYN, 4]),
                           _nullable(lambda v: b"\x04" + money_bytes(v, 4), b"\x00"))

    # -- date and time
    def _c_datetime(self, c, st):
        return ColumnCodec(c, "datetime", bytes([DATETIMN, 8]), _nullable(lambda v: b"\x08" + datetime_bytes(v), b"\x00"))

    def _c_smalldatetime(self, c, st):
        return ColumnCodec(c, "smalldatetime", bytes([DATETIMN, 4]),
                           _nullable(lambda v: b"\x04" + smalldatetime_bytes(v), b"\x00"))

    def _c_date(self, c, st):
        return ColumnCodec(c, "date", bytes([DATEN]), _nullable(lambda v: b"\x03" + date_bytes(v), b"\x00"))

    def _scale(self, st):
        return 7 if st.scale is None else st.scale

    def _c_time(self, c, st):
        s = self._scale(st)
        head = bytes([_time_size(s)])
        return ColumnCodec(c, "time", bytes([TIMEN, s]), _nullable(lambda v: head + time_bytes(v, s), b"\x00"))

    def _c_datetime2(self, c, st):
        s = self._scale(st)
        head = bytes([_time_size(s) + 3])
        return ColumnCodec(c, "datetime2", bytes([DATETIME2N, s]),
                           _nullable(lambda v: head + datetime2_bytes(v, s), b"\x00"))

    def _c_datetimeoffset(self, c, st):
        s = self._scale(st)
        head = bytes([_time_size(s) + 5])
        return ColumnCodec(c, "datetimeoffset", bytes([DATETIMEOFFSETN, s]),
                           _nullable(lambda v: head + datetimeoffset_bytes(v, s), b"\x00"))

    def _temporal_as_text(self, c, name):
        s = self._scale(c.type)
        n = temporal_text_length(name, s)
        data = lambda v: temporal_text(name, v, s).encode("utf-16-le")
        info = bytes([NVARCHAR]) + struct.pack("<H", 2 * n) + self._coll_bytes(self.default_collation)
        return ColumnCodec(c, "nvarchar", info, _ushort_codec(data))

    def _c_uniqueidentifier(self, c, st):
        return ColumnCodec(c, "uniqueidentifier", bytes([GUIDTYPE, 16]),
                           _nullable(lambda v: b"\x10" + guid_bytes(v), b"\x00"))

    # -- character and binary
    def _char_data(self, cl: coll.Collation, pad_to: Optional[int]):
        codec = cl.codec
        def data(v):
            if isinstance(v, (bytes, bytearray)):
                b = bytes(v)
            else:
                # Characters the code page lacks become '?', as a server converting
                # to a column's code page does.
                b = str(v).encode(codec, errors="replace")
            if pad_to is not None and len(b) < pad_to:
                b += b" " * (pad_to - len(b))
            return b
        return data

    @staticmethod
    def _nchar_data(pad_to: Optional[int]):
        def data(v):
            b = str(v).encode("utf-16-le", errors="surrogatepass")
            if pad_to is not None and len(b) < 2 * pad_to:
                b += " ".encode("utf-16-le") * (pad_to - len(b) // 2)
            return b
        return data

    def _c_char(self, c, st, varying=False):
        cl = self._collation(st)
        if st.length == MAX:
            if self.version < V72:
                return self._c_text(c, st)
            info = bytes([BIGVARCHR]) + USHORT_NULL + self._coll_bytes(cl)
            return ColumnCodec(c, st.name, info, _plp_codec(self._char_data(cl, None), self.plp))
        n = st.length or 1
        info = bytes([BIGVARCHR if varying else BIGCHAR]) + struct.pack("<H", n) + self._coll_bytes(cl)
        return ColumnCodec(c, st.name, info, _ushort_codec(self._char_data(cl, None if varying else n)))

    def _c_varchar(self, c, st):
        return self._c_char(c, st, True)

    def _c_nchar(self, c, st, varying=False):
        cl = self._collation(st)
        if st.length == MAX:
            if self.version < V72:
                return self._c_ntext(c, st)
            info = bytes([NVARCHAR]) + USHORT_NULL + self._coll_bytes(cl)
            return ColumnCodec(c, st.name, info, _plp_codec(self._nchar_data(None), self.plp))
        n = st.length or 1
        info = bytes([NVARCHAR if varying else NCHAR]) + struct.pack("<H", 2 * n) + self._coll_bytes(cl)
        return ColumnCodec(c, st.name, info, _ushort_codec(self._nchar_data(None if varying else n)))

    def _c_nvarchar(self, c, st):
        return self._c_nchar(c, st, True)

    def _c_binary(self, c, st, varying=False):
        if st.length == MAX:
            if self.version < V72:
                return self._c_image(c, st)
            return ColumnCodec(c, st.name, bytes([BIGVARBIN]) + USHORT_NULL, _plp_codec(_bytes_of, self.plp))
        n = st.length or 1
        if varying:
            data = _bytes_of
        else:
            def data(v, n=n):
                b = _bytes_of(v)
                return b + b"\x00" * (n - len(b)) if len(b) < n else b
        return ColumnCodec(c, st.name, bytes([BIGVARBIN if varying else BIGBINARY]) + struct.pack("<H", n),
                           _ushort_codec(data))

    def _c_varbinary(self, c, st):
        return self._c_binary(c, st, True)

    def _c_text(self, c, st):
        cl = self._collation(st)
        info = bytes([TEXT]) + struct.pack("<i", 0x7FFFFFFF) + self._coll_bytes(cl)
        return ColumnCodec(c, "text", info, _text_codec(self._char_data(cl, None)), is_text=True)

    def _c_ntext(self, c, st):
        cl = self._collation(st)
        info = bytes([NTEXT]) + struct.pack("<i", 0x7FFFFFFE) + self._coll_bytes(cl)
        return ColumnCodec(c, "ntext", info, _text_codec(self._nchar_data(None)), is_text=True)

    def _c_image(self, c, st):
        info = bytes([IMAGE]) + struct.pack("<i", 0x7FFFFFFF)
        return ColumnCodec(c, "image", info, _text_codec(_bytes_of), is_text=True)

    def _c_xml(self, c, st):
        if self.version < V72:
            return self._c_ntext(c, SqlType("ntext"))
        data = lambda v: str(v).encode("utf-16-le", errors="surrogatepass")
        return ColumnCodec(c, "xml", bytes([XML, 0]), _plp_codec(data, self.xml_plp))

    # -- sql_variant
    def _c_sql_variant(self, c, st):
        def enc(v):
            if v is None:
                return b"\x00\x00\x00\x00"
            body = self.variant_body(v)
            return struct.pack("<I", len(body)) + body
        return ColumnCodec(c, "sql_variant", bytes([SSVARIANT]) + struct.pack("<i", 8016), enc)

    def _variant_as_text(self, c):
        def data(v):
            return variant_text(v).encode("utf-16-le", errors="surrogatepass")
        info = bytes([NVARCHAR]) + struct.pack("<H", 8000) + self._coll_bytes(self.default_collation)
        return ColumnCodec(c, "nvarchar", info, _ushort_codec(data))

    def variant_body(self, v) -> bytes:
        """BaseType, PropBytes, properties and the bare value of one sql_variant."""
        if isinstance(v, SqlVariantValue):
            value, bt = v.value, v.base_type
        else:
            value, bt = v, infer_variant_type(v)
        name = bt.name.lower()
        if name in ("date", "time", "datetime2", "datetimeoffset") and self.version < V73:
            text = temporal_text(name, value, self._scale(bt)).encode("utf-16-le")
            return bytes([NVARCHAR, 7]) + self.default_collation.wire + struct.pack("<H", len(text)) + text
        simple = _VARIANT_FIXED.get(name)
        if simple is not None:
            tcode, fn = simple
            return bytes([tcode, 0]) + fn(value)
        if name in ("decimal", "numeric"):
            p = bt.precision or 18
            s = bt.scale or 0
            return bytes([DECIMALN if name == "decimal" else NUMERICN, 2, p, s]) + decimal_bytes(value, p, s)
        if name in ("time", "datetime2", "datetimeoffset"):
            s = self._scale(bt)
            fn = {"time": time_bytes, "datetime2": datetime2_bytes, "datetimeoffset": datetimeoffset_bytes}[name]
            tcode = {"time": TIMEN, "datetime2": DATETIME2N, "datetimeoffset": DATETIMEOFFSETN}[name]
            return bytes([tcode, 1, s]) + fn(value, s)
        if name in ("binary", "varbinary"):
            data = _bytes_of(value)
            n = bt.length if bt.length and bt.length > 0 else max(1, len(data))
            return bytes([BIGBINARY if name == "binary" else BIGVARBIN, 2]) + struct.pack("<H", n) + data
        if name in ("char", "varchar"):
            cl = self._collation(bt)
            data = str(value).encode(cl.codec, errors="replace")
            n = bt.length if bt.length and bt.length > 0 else max(1, len(data))
            return (bytes([BIGCHAR if name == "char" else BIGVARCHR, 7]) + cl.wire + struct.pack("<H", n) + data)
        if name in ("nchar", "nvarchar"):
            cl = self._collation(bt)
            data = str(value).encode("utf-16-le", errors="surrogatepass")
            n = 2 * bt.length if bt.length and bt.length > 0 else max(2, len(data))
            return (bytes([NCHAR if name == "nchar" else NVARCHAR, 7]) + cl.wire + struct.pack("<H", n) + data)
        raise EncodeError(f"type {bt.name!r} cannot be a sql_variant base type")


_VARIANT_FIXED = {
    "tinyint": (INT1, lambda v: struct.pack("<B", v)),
    "smallint": (INT2, lambda v: struct.pack("<h", v)),
    "int": (INT4, lambda v: struct.pack("<i", v)),
    "bigint": (INT8, lambda v: struct.pack("<q", v)),
    "bit": (BIT, lambda v: b"\x01" if v else b"\x00"),
    "real": (FLT4, lambda v: struct.pack("<f", v)),
    "float": (FLT8, lambda v: struct.pack("<d", v)),
    "money": (MONEY, lambda v: money_bytes(v, 8)),
    "smallmoney": (MONEY4, lambda v: money_bytes(v, 4)),
    "datetime": (DATETIME, datetime_bytes),
    "smalldatetime": (DATETIM4, smalldatetime_bytes),
    "uniqueidentifier": (GUIDTYPE, guid_bytes),
    "date": (DATEN, date_bytes),
}


def infer_variant_type(v) -> SqlType:
    """Base type for a bare Python value stored in a sql_variant cell."""
    if isinstance(v, bool):
        return SqlType("bit")
    if isinstance(v, int):
        return SqlType("int") if -2**31 <= v < 2**31 else SqlType("bigint")
    if isinstance(v, float):
        return SqlType("float")
    if isinstance(v, decimal.Decimal):
        t = v.as_tuple()
        scale = max(0, -t.exponent) if isinstance(t.exponent, int) else 0
        return SqlType("numeric", precision=38, scale=min(scale, 38))
    if isinstance(v, datetime.datetime):
        if v.tzinfo is not None:
            return SqlType("datetimeoffset", scale=7)
        return SqlType("datetime2", scale=7)
    if isinstance(v, datetime.date):
        return SqlType("date")
    if isinstance(v, datetime.time):
        return SqlType("time", scale=7)
    if isinstance(v, uuid.UUID):
        return SqlType("uniqueidentifier")
    if isinstance(v, (bytes, bytearray)):
        return SqlType("varbinary", length=max(1, len(v)))
    return SqlType("nvarchar", length=max(1, len(str(v))))


def variant_text(v) -> str:
    if isinstance(v, SqlVariantValue):
        value, name, scale = v.value, v.base_type.name.lower(), v.base_type.scale
    else:
        value, name, scale = v, infer_variant_type(v).name, 7
    if name in ("date", "time", "datetime2", "datetimeoffset"):
        return temporal_text(name, value, 7 if scale is None else scale)
    if isinstance(value, (bytes, bytearray)):
        return "0x" + bytes(value).hex().upper()
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, datetime.datetime):
        return value.isoformat(sep=" ", timespec="milliseconds")
    return str(value)
