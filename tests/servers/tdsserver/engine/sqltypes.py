"""SQL Server types: declaration, literal typing, conversion, and the SQLite storage form.

Python value per type (what the wire layer encodes):
  tinyint/smallint/int/bigint -> int          bit -> bool
  decimal/numeric(p,s)        -> Decimal quantized to s places
  money/smallmoney            -> Decimal with 4 places
  float -> float              real -> float rounded to binary32
  char/varchar/nchar/nvarchar/text/ntext/xml -> str (char(n)/nchar(n) blank-padded)
  binary/varbinary/image      -> bytes (binary(n) zero-padded)
  date -> date   time(n) -> time   datetime/smalldatetime/datetime2(n) -> naive datetime
  datetimeoffset(n) -> aware datetime    uniqueidentifier -> UUID    sql_variant -> SqlVariantValue
Sub-second values are rounded to the type's precision: datetime to 1/300 s ticks,
smalldatetime to the minute, time/datetime2/datetimeoffset(n) to 10**-n s (Python holds
microseconds, so n = 7 keeps the microsecond value).

Storage in SQLite (round-trips exactly; ordering is done in Python, never by SQLite):
  integers/bit INTEGER, decimals TEXT in fixed-point form at the column scale, floats REAL,
  strings TEXT, binaries BLOB, date/time values ISO-8601 TEXT with 7 fractional digits
  (offset kept for datetimeoffset), uniqueidentifier TEXT, sql_variant TEXT (JSON).
"""
from __future__ import annotations

import datetime as _dt
import decimal
import json
import re
import struct
import uuid

from ..results import MAX, SqlType, SqlVariantValue
from .errors import SqlError, sql_error

D = decimal.Decimal
CTX = decimal.Context(prec=100, rounding=decimal.ROUND_HALF_UP, Emax=999999, Emin=-999999)

INT_RANGES = {"tinyint": (0, 255), "smallint": (-32768, 32767),
              "int": (-2**31, 2**31 - 1), "bigint": (-2**63, 2**63 - 1)}
MONEY_RANGES = {"money": (D("-922337203685477.5808"), D("922337203685477.5807")),
                "smallmoney": (D("-214748.3648"), D("214748.3647"))}

INT_TYPES = ("tinyint", "smallint", "int", "bigint")
DEC_TYPES = ("decimal", "numeric")
MONEY_TYPES = ("money", "smallmoney")
FLOAT_TYPES = ("float", "real")
CHAR_TYPES = ("char", "varchar", "text")
NCHAR_TYPES = ("nchar", "nvarchar", "ntext")
STR_TYPES = CHAR_TYPES + NCHAR_TYPES + ("xml",)
BIN_TYPES = ("binary", "varbinary", "image")
DATE_TYPES = ("date", "time", "datetime", "smalldatetime", "datetime2", "datetimeoffset")
NUMERIC = INT_TYPES + DEC_TYPES + MONEY_TYPES + FLOAT_TYPES + ("bit",)

# Data type precedence: in a mixed expression the operand of lower precedence converts to the
# type of higher precedence.
PRECEDENCE = {n: i for i, n in enumerate(reversed((
    "sql_variant", "xml", "datetimeoffset", "datetime2", "datetime", "smalldatetime", "date",
    "time", "float", "real", "decimal", "numeric", "money", "smallmoney", "bigint", "int",
    "smallint", "tinyint", "bit", "ntext", "text", "image", "uniqueidentifier", "nvarchar",
    "nchar", "varchar", "char", "varbinary", "binary")))}
PRECEDENCE["numeric"] = PRECEDENCE["decimal"]

T_INT = SqlType("int")
T_BIGINT = SqlType("bigint")
T_SMALLINT = SqlType("smallint")
T_BIT = SqlType("bit")
T_FLOAT = SqlType("float")
T_MONEY = SqlType("money")
T_DATETIME = SqlType("datetime")
T_GUID = SqlType("uniqueidentifier")
T_IDENTITY = SqlType("numeric", precision=38, scale=0)
# the type of a bare NULL literal: int, but it takes the other operand's type where one exists
T_NULL = SqlType("int")


def is_str(t):
    return t.name in STR_TYPES


def is_nstr(t):
    return t.name in NCHAR_TYPES or t.name == "xml"


def is_bin(t):
    return t.name in BIN_TYPES


def is_exact(t):
    return t.name in INT_TYPES or t.name in DEC_TYPES or t.name in MONEY_TYPES or t.name == "bit"


def dec_params(t):
    """(precision, scale) of an exact numeric type as decimal arithmetic sees it."""
    n = t.name
    if n in DEC_TYPES:
        return t.precision, t.scale
    return {"bit": (1, 0), "tinyint": (3, 0), "smallint": (5, 0), "int": (10, 0),
            "bigint": (19, 0), "money": (19, 4), "smallmoney": (10, 4)}[n]


def type_label(t):
    """A type as SQL Server spells it in messages: varchar(10), decimal(5,2), nvarchar(max)."""
    n = t.name
    if n in ("char", "varchar", "nchar", "nvarchar", "binary", "varbinary"):
        return f"{n}({'max' if t.length == MAX else t.length})"
    if n in DEC_TYPES:
        return f"{n}({t.precision},{t.scale})"
    if n in ("time", "datetime2", "datetimeoffset"):
        return f"{n}({t.scale})"
    return n


# -- collations -------------------------------------------------------------------------------
try:
    from .. import collation as _coll
except Exception:  # the wire side's table is optional for the engine
    _coll = None

_CODECS = {"sql_latin1_general_cp1_ci_as": "cp1252", "sql_latin1_general_cp1_cs_as": "cp1252",
           "latin1_general_ci_as": "cp1252", "latin1_general_cs_as": "cp1252",
           "latin1_general_bin": "cp1252", "latin1_general_bin2": "cp1252",
           "cyrillic_general_ci_as": "cp1251", "japanese_ci_as": "cp932",
           "chinese_prc_ci_as": "gbk", "greek_ci_as": "cp1253", "polish_ci_as": "cp1250"}


def known_collation(name):
    """Canonical spelling of a collation name, or None when unknown."""
    if _coll is not None:
        try:
            return _coll.lookup(name).name
        except Exception:
            pass
    key = name.lower()
    if key in _CODECS:
        for n in ("SQL_Latin1_General_CP1_CI_AS", "SQL_Latin1_General_CP1_CS_AS",
                  "Latin1_General_CI_AS", "Latin1_General_CS_AS", "Latin1_General_BIN",
                  "Latin1_General_BIN2", "Cyrillic_General_CI_AS", "Japanese_CI_AS",
                  "Chinese_PRC_CI_AS", "Greek_CI_AS", "Polish_CI_AS"):
            if n.lower() == key:
                return n
    return None


def codec_of(collation):
    if collation is None:
        return "cp1252"
    if _coll is not None:
        try:
            return _coll.lookup(collation).codec
        except Exception:
            pass
    return _CODECS.get(collation.lower(), "cp1252")


def case_insensitive(collation):
    c = (collation or "SQL_Latin1_General_CP1_CI_AS").upper()
    return "_CI" in c and "_BIN" not in c


def str_key(collation):
    """Comparison key for strings under a collation: trailing blanks never count, and case
    does not count under _CI collations."""
    if case_insensitive(collation):
        return lambda s: s.rstrip(" ").lower()
    return lambda s: s.rstrip(" ")


def to_codepage(s, collation):
    """What a char/varchar value keeps of a str: characters outside the code page become '?'."""
    codec = codec_of(collation)
    try:
        s.encode(codec)
        return s
    except UnicodeEncodeError:
        return s.encode(codec, "replace").decode(codec)


def byte_length(s, t):
    if is_nstr(t):
        return len(s.encode("utf-16-le"))
    return len(s.encode(codec_of(t.collation), "replace"))


# -- declaring types --------------------------------------------------------------------------
_ALIASES = {"integer": "int", "dec": "decimal", "character": "char", "double precision": "float",
            "rowversion": "binary", "timestamp": "binary", "sysname": "nvarchar"}


def make_type(tdecl, collation=None, default_collation="SQL_Latin1_General_CP1_CI_AS",
              cast=False, col_index=1):
    """SqlType from a TypeDecl. Length defaults to 1 in declarations and 30 in CAST/CONVERT."""
    raw = tdecl.name.lower()
    name = _ALIASES.get(raw, raw)
    args = list(tdecl.args)
    line = tdecl.line
    if raw == "sysname":
        return SqlType("nvarchar", 128, collation=collation or default_collation)
    if raw in ("rowversion", "timestamp"):
        return SqlType("binary", 8)
    if name not in PRECEDENCE:
        if cast:
            raise sql_error(243, tdecl.name, line=line)
        raise sql_error(2715, col_index, tdecl.name, line=line)

    def bad():
        return sql_error(1001, line, args[0] if args else 0, line=line)

    if name in ("char", "varchar", "nchar", "nvarchar", "binary", "varbinary"):
        if len(args) > 1:
            raise bad()
        limit = 4000 if name in ("nchar", "nvarchar") else 8000
        if not args:
            n = 30 if cast else 1
        elif args[0] == "max":
            if name in ("char", "nchar", "binary"):
                raise sql_error(102, "max", line=line)
            n = MAX
        else:
            n = args[0]
            if n < 1:
                raise bad()
            if n > limit:
                raise sql_error(131, n, "column" if not cast else "type", tdecl.name, limit, line=line)
        coll = None
        if name not in ("binary", "varbinary"):
            coll = collation or default_collation
        return SqlType(name, n, collation=coll)
    if name in ("text", "ntext"):
        return SqlType(name, MAX, collation=collation or default_collation)
    if name in DEC_TYPES:
        if len(args) > 2 or "max" in args:
            raise bad()
        p = args[0] if args else 18
        s = args[1] if len(args) > 1 else 0
        if p < 1 or p > 38:
            raise sql_error(2750, col_index, p, line=line) if p > 38 else bad()
        if s < 0 or s > p:
            raise bad()
        return SqlType(name, precision=p, scale=s)
    if name == "float":
        if len(args) > 1 or "max" in args:
            raise bad()
        if args:
            n = args[0]
            if n < 1 or n > 53:
                raise bad()
            if n <= 24:
                return SqlType("real")
        return SqlType("float")
    if name in ("time", "datetime2", "datetimeoffset"):
        if len(args) > 1 or "max" in args:
            raise bad()
        s = args[0] if args else 7
        if s < 0 or s > 7:
            raise bad()
        return SqlType(name, scale=s)
    if args:
        raise bad()
    if name == "xml":
        return SqlType("xml", MAX)
    return SqlType(name)


def literal_type(kind, text, collation=None):
    """Type and value of a literal, typed as SQL Server types constants."""
    if kind == "int":
        v = int(text)
        if -2**31 <= v <= 2**31 - 1:
            return T_INT, v
        digits = len(text.lstrip("-").lstrip("0")) or 1
        if digits > 38:
            raise sql_error(1007, text)
        return SqlType("numeric", precision=digits, scale=0), D(v)
    if kind == "dec":
        t = text.lstrip("-")
        whole, _, frac = t.partition(".")
        whole = whole.lstrip("0")
        s = len(frac)
        p = max(len(whole) + s, 1)
        if p > 38:
            raise sql_error(1007, text)
        p = max(p, s)
        return SqlType("numeric", precision=p, scale=s), D(text)
    if kind == "float":
        return T_FLOAT, float(text)
    if kind == "money":
        v = D(text).quantize(D("0.0001"), context=CTX)
        return T_MONEY, v
    if kind == "str":
        return SqlType("varchar", max(len(text.encode("cp1252", "replace")), 1), collation=collation), text
    if kind == "nstr":
        return SqlType("nvarchar", max(utf16_len(text), 1), collation=collation), text
    if kind == "bin":
        return SqlType("varbinary", max(len(text), 1)), text
    return T_INT, None


# -- date/time helpers ------------------------------------------------------------------------
EPOCH_1900 = _dt.datetime(1900, 1, 1)
DT_MIN = _dt.datetime(1753, 1, 1)
SDT_MIN = _dt.datetime(1900, 1, 1)
SDT_MAX = _dt.datetime(2079, 6, 6, 23, 59)
US_DAY = 86400 * 1000000
_MONTHS = {m: i + 1 for i, m in enumerate(
    ("jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"))}
_MONTH_NAMES = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def round_time_us(us_of_day, scale):
    """Round microseconds-of-day to 10**-scale s, half up (scale 7 keeps microseconds)."""
    if scale >= 6:
        return us_of_day
    q = 10 ** (6 - scale)
    return (us_of_day + q // 2) // q * q


def _us_of_day(t):
    return ((t.hour * 60 + t.minute) * 60 + t.second) * 1000000 + t.microsecond


def _time_from_us(us):
    s, us = divmod(us, 1000000)
    m, s = divmod(s, 60)
    h, m = divmod(m, 60)
    return _dt.time(h, m, s, us)


def round_datetime(d, name, scale=None):
    """A naive datetime rounded to what the type keeps; None if it leaves the type's range."""
    us = _us_of_day(d)
    day = d.date()
    if name == "datetime":
        ticks = (us * 300 + 500000) // 1000000
        us = (ticks * 10000 + 1) // 3
    elif name == "smalldatetime":
        us = (us + 30001000) // 60000000 * 60000000
    else:
        us = round_time_us(us, 7 if scale is None else scale)
    extra, us = divmod(us, US_DAY)
    try:
        day = day + _dt.timedelta(days=extra)
    except OverflowError:
        return None
    out = _dt.datetime.combine(day, _time_from_us(us))
    if name == "datetime" and out < DT_MIN:
        return None
    if name == "smalldatetime" and not (SDT_MIN <= out <= SDT_MAX):
        return None
    return out


_DT_RE = re.compile(
    r"""^\s*(?:
        (?P<y>\d{4})-(?P<m>\d{1,2})-(?P<d>\d{1,2})
      | (?P<y2>\d{4})(?P<m2>\d{2})(?P<d2>\d{2})(?=$|[\sT])
      | (?P<a>\d{1,2})[/.-](?P<b>\d{1,2})[/.-](?P<c>\d{2,4})
      | (?P<y3>\d{4})/(?P<m3>\d{1,2})/(?P<d3>\d{1,2})
      | (?P<mon>[A-Za-z]{3})[a-z]*\s+(?P<d4>\d{1,2}),?\s+(?P<y4>\d{4})
    )?
    (?:(?P<sep>\s*T|\s+|^\s*)
        (?P<H>\d{1,2}):(?P<M>\d{1,2})(?::(?P<S>\d{1,2})(?:[.:](?P<F>\d{0,9}))?)?
        \s*(?P<ampm>[AaPp][Mm])?
    )?
    \s*(?P<tz>Z|[+-]\d{1,2}:\d{2})?\s*$""", re.X)


def parse_datetime_text(s, dateformat="mdy"):
    """Parse a string as SQL Server's date/time input formats. Returns a dict with keys
    date (date|None), us (microseconds of day, rounded from 100 ns), ticks7 (100 ns units of
    the fraction), fdigits, offset (minutes|None); None when the text is no date/time."""
    m = _DT_RE.match(s)
    if not m or not s.strip():
        return None
    g = m.groupdict()
    date = None
    try:
        if g["y"]:
            date = _dt.date(int(g["y"]), int(g["m"]), int(g["d"]))
        elif g["y2"]:
            date = _dt.date(int(g["y2"]), int(g["m2"]), int(g["d2"]))
        elif g["y3"]:
            date = _dt.date(int(g["y3"]), int(g["m3"]), int(g["d3"]))
        elif g["a"]:
            a, b, c = int(g["a"]), int(g["b"]), int(g["c"])
            if len(g["c"]) == 2:
                c += 2000 if c < 50 else 1900
            if dateformat == "dmy":
                date = _dt.date(c, b, a)
            else:
                date = _dt.date(c, a, b)
        elif g["mon"]:
            mon = _MONTHS.get(g["mon"].lower())
            if mon is None:
                return None
            date = _dt.date(int(g["y4"]), mon, int(g["d4"]))
    except ValueError:
        return None
    us = 0
    fdigits = 0
    has_time = g["H"] is not None
    if has_time:
        h, mi = int(g["H"]), int(g["M"])
        sec = int(g["S"] or 0)
        frac = g["F"] or ""
        fdigits = len(frac)
        if fdigits > 7:
            return None
        if g["ampm"]:
            if h < 1 or h > 12:
                return None
            h = h % 12 + (12 if g["ampm"].lower() == "pm" else 0)
        if h > 23 or mi > 59 or sec > 59:
            return None
        ticks7 = int((frac + "0000000")[:7])
        us = ((h * 60 + mi) * 60 + sec) * 1000000 * 10 + ticks7
    elif date is None:
        return None
    offset = None
    if g["tz"]:
        if g["tz"] == "Z":
            offset = 0
        else:
            sign = -1 if g["tz"][0] == "-" else 1
            hh, mm = g["tz"][1:].split(":")
            offset = sign * (int(hh) * 60 + int(mm))
            if abs(offset) > 14 * 60:
                return None
    return {"date": date, "t7": us, "fdigits": fdigits, "offset": offset, "has_time": has_time}


def _t7_round(t7, scale):
    """Round 100 ns ticks-of-day to `scale` digits; result in microseconds (may equal a day)."""
    q = 10 ** (7 - scale)
    t7 = (t7 + q // 2) // q * q
    if scale < 7:
        return t7 // 10
    # Python keeps microseconds: a scale-7 value rounds to the nearest one, but never past the
    # end of its day (23:59:59.9999999 stays 23:59:59.999999 rather than becoming tomorrow)
    return min((t7 + 5) // 10, US_DAY - 1)


def _tz(offset_min):
    return _dt.timezone(_dt.timedelta(minutes=offset_min))


# -- conversion -------------------------------------------------------------------------------
class ConvertError(SqlError):
    pass


def _conv_failed(src, value, dst):
    sv = value if isinstance(value, str) else str(value)
    if dst.name in INT_TYPES or dst.name == "bit":
        return sql_error(245, src.name, sv, dst.name)
    if dst.name in DATE_TYPES:
        return sql_error(241)
    if dst.name == "uniqueidentifier":
        return sql_error(8169)
    return sql_error(8114, src.name, "numeric" if dst.name in DEC_TYPES else dst.name)


def _int_overflow(src, dst, value):
    """An integer that does not fit a narrower integer: tinyint and smallint name the value."""
    if dst.name in ("tinyint", "smallint") and (src.name in INT_TYPES or src.name == "bit"):
        return sql_error(220, dst.name, value)
    return _overflow(src, dst)


def _overflow(src, dst):
    if dst.name in DEC_TYPES:
        return sql_error(8115, src.name if src.name not in DEC_TYPES else "numeric", "numeric")
    return sql_error(8115, "expression" if src.name in INT_TYPES + ("bit",) or src.name in DEC_TYPES
                     or src.name in FLOAT_TYPES or src.name in MONEY_TYPES else src.name, dst.name)


def check_decimal(v, p, s, src, dst):
    if not v.is_finite() or (v != 0 and v.adjusted() >= p - s):
        raise _overflow(src, dst)
    v = v.quantize(D(1).scaleb(-s), context=CTX)
    if v != 0 and v.adjusted() >= p - s:  # rounding up may add a digit (99.995 -> 100.00)
        raise _overflow(src, dst)
    return v


def round_real(f):
    try:
        return struct.unpack("<f", struct.pack("<f", f))[0]
    except OverflowError:
        raise sql_error(8115, "expression", "real")


def _fmt_float(f, digits=6):
    """float -> varchar style 0: at most six significant digits, three-digit exponent."""
    if f == 0:
        return "0"
    s = "%.*g" % (digits, f)
    if "e" in s:
        mant, exp = s.split("e")
        sign = exp[0]
        return f"{mant}e{sign}{int(exp[1:]):03d}"
    return s


def _fmt_frac(us, scale):
    if scale <= 0:
        return ""
    return "." + ("%06d" % us + "0")[:scale]


def format_datetime(v, t, style=None):
    """Date/time value -> string as CAST/CONVERT produce it."""
    n = t.name
    scale = 3 if n == "datetime" else (0 if n == "smalldatetime" else (t.scale if t.scale is not None else 7))
    if n == "date":
        d = v
        tm = None
    elif n == "time":
        d = None
        tm = v
    else:
        d = v.date()
        tm = v.timetz() if n == "datetimeoffset" else v.time()
    if style in (None, 0, 100) and n in ("datetime", "smalldatetime"):
        h = tm.hour % 12 or 12
        return f"{_MONTH_NAMES[d.month - 1]} {d.day:2d} {d.year} {h:2d}:{tm.minute:02d}" \
               f"{'AM' if tm.hour < 12 else 'PM'}"

    def ds():
        return f"{d.year:04d}-{d.month:02d}-{d.day:02d}"

    def ts(sc):
        return f"{tm.hour:02d}:{tm.minute:02d}:{tm.second:02d}" + _fmt_frac(tm.microsecond, sc)

    def off():
        o = v.utcoffset()
        mins = int(o.total_seconds() // 60)
        sign = "-" if mins < 0 else "+"
        mins = abs(mins)
        return f"{sign}{mins // 60:02d}:{mins % 60:02d}"

    if style in (None, 0, 100, 121, 21, 25):
        if style in (121, 21, 25) and n == "datetime":
            scale = 3
        parts = []
        if d is not None:
            parts.append(ds())
        if tm is not None:
            parts.append(ts(scale))
        s = " ".join(parts)
        if n == "datetimeoffset":
            s += " " + off()
        return s
    if style in (120, 20):
        parts = []
        if d is not None:
            parts.append(ds())
        if tm is not None:
            parts.append(ts(0))
        return " ".join(parts)
    if style in (126, 127):
        s = ds() if d is not None else ""
        if tm is not None:
            frac = _fmt_frac(tm.microsecond, scale)
            if n == "datetime" and tm.microsecond == 0:
                frac = ""
            t2 = f"{tm.hour:02d}:{tm.minute:02d}:{tm.second:02d}{frac}"
            s = f"{s}T{t2}" if s else t2
        if n == "datetimeoffset":
            s += "Z" if style == 127 and v.utcoffset() == _dt.timedelta(0) else off()
        return s
    if d is None:
        d = _dt.date(1900, 1, 1)
    if tm is None:
        tm = _dt.time(0)
    simple = {23: ds(), 112: f"{d.year:04d}{d.month:02d}{d.day:02d}",
              101: f"{d.month:02d}/{d.day:02d}/{d.year:04d}", 1: f"{d.month:02d}/{d.day:02d}/{d.year % 100:02d}",
              103: f"{d.day:02d}/{d.month:02d}/{d.year:04d}", 3: f"{d.day:02d}/{d.month:02d}/{d.year % 100:02d}",
              104: f"{d.day:02d}.{d.month:02d}.{d.year:04d}", 111: f"{d.year:04d}/{d.month:02d}/{d.day:02d}",
              108: ts(0), 8: ts(0), 24: ts(0),
              114: f"{tm.hour:02d}:{tm.minute:02d}:{tm.second:02d}:{tm.microsecond // 1000:03d}"}
    if style in simple:
        return simple[style]
    raise sql_error(281, style, n)


def value_to_string(v, t, style=None):
    n = t.name
    if n in STR_TYPES:
        return v
    if n == "bit":
        return "1" if v else "0"
    if n in INT_TYPES:
        return str(v)
    if n in DEC_TYPES:
        return format(v, "f")
    if n in MONEY_TYPES:
        if style == 2:
            return format(v.quantize(D("0.0001"), context=CTX), "f")
        if style == 1:
            return "{:,.2f}".format(v.quantize(D("0.01"), context=CTX))
        return format(v.quantize(D("0.01"), context=CTX), "f")
    if n == "float":
        if style == 1:
            return "%.7e" % v
        if style in (2, 3):
            return repr(v)
        return _fmt_float(v)
    if n == "real":
        return _fmt_float(v)
    if n in DATE_TYPES:
        return format_datetime(v, t, style)
    if n == "uniqueidentifier":
        return str(v).upper()
    if n == "sql_variant":
        return value_to_string(v.value, v.base_type, style)
    raise sql_error(529, n, "varchar")


def _string_to_number(s, src, dst):
    txt = s.strip()
    n = dst.name
    if n in INT_TYPES:
        if not re.fullmatch(r"[+-]?\d+", txt):
            raise _conv_failed(src, s, dst)
        return int(txt)
    if n == "bit":
        u = txt.upper()
        if u == "TRUE":
            return 1
        if u == "FALSE":
            return 0
        if not re.fullmatch(r"[+-]?\d+", txt):
            raise _conv_failed(src, s, dst)
        return int(txt)
    if n in MONEY_TYPES:
        txt = txt.replace(",", "")
        if txt.startswith("$"):
            txt = txt[1:]
    if n in FLOAT_TYPES:
        if not re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", txt):
            raise _conv_failed(src, s, dst)
        return float(txt)
    if not re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)", txt):
        raise _conv_failed(src, s, dst)
    return D(txt)


def _fit_string(s, dst, explicit):
    """Apply a character type's length and code page to a str (CAST truncates silently)."""
    if dst.name in CHAR_TYPES:
        s = to_codepage(s, dst.collation)
    n = dst.length
    if n is not None and n != MAX:
        if dst.name in ("char", "varchar"):
            b = s.encode(codec_of(dst.collation), "replace")
            if len(b) > n:
                b = b[:n]
                s = b.decode(codec_of(dst.collation), "ignore")
        elif utf16_len(s) > n:
            s = utf16_prefix(s, n)
        if dst.name == "char":
            s = s + " " * (n - len(s.encode(codec_of(dst.collation), "replace")))
        elif dst.name == "nchar" and utf16_len(s) < n:
            s = s + " " * (n - utf16_len(s))
    return s


def utf16_len(s):
    """Length in UTF-16 code units: what nchar/nvarchar lengths count (a character outside
    the BMP takes two)."""
    if s.isascii():
        return len(s)
    return len(s.encode("utf-16-le", "surrogatepass")) // 2


def utf16_prefix(s, n):
    """The longest prefix of s within n UTF-16 code units, never splitting a pair."""
    if s.isascii():
        return s[:n]
    out = []
    used = 0
    for ch in s:
        w = 2 if ord(ch) > 0xFFFF else 1
        if used + w > n:
            break
        out.append(ch)
        used += w
    return "".join(out)


def _fit_binary(b, dst):
    n = dst.length
    if n is not None and n != MAX:
        if len(b) > n:
            b = b[:n]
        if dst.name == "binary" and len(b) < n:
            b = b + bytes(n - len(b))
    return b


def _datetime_from_parts(p, dst, src, s):
    n = dst.name
    date = p["date"]
    if n == "date":
        if date is None:
            date = _dt.date(1900, 1, 1)
        return date
    if n == "datetime" and p["fdigits"] > 3:
        raise sql_error(241)
    scale = {"datetime": 7, "smalldatetime": 7}.get(n, dst.scale)
    us = _t7_round(p["t7"], scale)
    if n == "time":
        return _time_from_us(us % US_DAY)
    if date is None:
        date = _dt.date(1900, 1, 1)
    extra, us = divmod(us, US_DAY)
    try:
        d = _dt.datetime.combine(date + _dt.timedelta(days=extra), _time_from_us(us))
    except OverflowError:
        raise sql_error(242, src.name, n)
    if n == "datetimeoffset":
        return d.replace(tzinfo=_tz(p["offset"] or 0))
    if p["offset"] is not None and n != "datetimeoffset":
        pass  # SQL Server drops the offset when the target has none
    if n in ("datetime", "smalldatetime"):
        r = round_datetime(d, n)
        if r is None:
            raise sql_error(242, src.name, n)
        return r
    return d


def _datetime_between(v, src, dst):
    s, n = src.name, dst.name
    if s == "date":
        if n == "time":
            raise sql_error(529, "date", "time")
        base = _dt.datetime.combine(v, _dt.time(0))
    elif s == "time":
        if n == "date":
            raise sql_error(529, "time", "date")
        if n == "time":
            return _time_from_us(round_time_us(_us_of_day(v), dst.scale) % US_DAY)
        base = _dt.datetime.combine(_dt.date(1900, 1, 1), v)
    elif s == "datetimeoffset":
        if n == "datetimeoffset":
            r = round_datetime(v.replace(tzinfo=None), "datetime2", dst.scale)
            if r is None:
                raise sql_error(242, s, n)
            return r.replace(tzinfo=v.tzinfo)
        base = v.replace(tzinfo=None)
    else:
        base = v
    if n == "date":
        return base.date()
    if n == "time":
        return _time_from_us(round_time_us(_us_of_day(base), dst.scale) % US_DAY)
    if n == "datetimeoffset":
        r = round_datetime(base, "datetime2", dst.scale)
        if r is None:
            raise sql_error(242, s, n)
        return r.replace(tzinfo=v.tzinfo if s == "datetimeoffset" else _dt.timezone.utc)
    r = round_datetime(base, n, dst.scale)
    if r is None:
        raise sql_error(242, s, n)
    return r


def convert_value(v, src, dst, style=None, explicit=True, dateformat="mdy"):
    """Convert one non-NULL value from type src to type dst, as CAST/CONVERT does."""
    s, n = src.name, dst.name
    if s == "sql_variant":
        if n == "sql_variant":
            return v
        return convert_value(v.value, v.base_type, dst, style, explicit, dateformat)
    if n == "sql_variant":
        return SqlVariantValue(v, src)
    # -> integers and bit
    if n in INT_TYPES or n == "bit":
        if s in INT_TYPES or s == "bit":
            iv = int(v)
        elif s in DEC_TYPES or s in MONEY_TYPES:
            iv = int(v)  # truncates toward zero
        elif s in FLOAT_TYPES:
            if v != v or v in (float("inf"), float("-inf")):
                raise _overflow(src, dst)
            iv = int(v)
        elif s in STR_TYPES:
            iv = _string_to_number(v, src, dst)
            if n != "bit" and isinstance(iv, D):
                iv = int(iv)
        elif s in BIN_TYPES:
            size = {"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8, "bit": 1}[n]
            b = v[-size:].rjust(size, b"\0")
            iv = int.from_bytes(b, "big", signed=n != "tinyint" and n != "bit")
        elif s in ("datetime", "smalldatetime") and n != "bit":
            days = (v - EPOCH_1900)
            iv = days.days + (1 if days.seconds >= 43200 else 0)
        else:
            raise sql_error(529, s, n)
        if n == "bit":
            return iv != 0
        lo, hi = INT_RANGES[n]
        if not lo <= iv <= hi:
            raise _int_overflow(src, dst, iv)
        return iv
    # -> exact decimals and money
    if n in DEC_TYPES or n in MONEY_TYPES:
        if s in INT_TYPES or s == "bit":
            dv = D(int(v))
        elif s in DEC_TYPES or s in MONEY_TYPES:
            dv = v
        elif s in FLOAT_TYPES:
            if v != v or v in (float("inf"), float("-inf")):
                raise _overflow(src, dst)
            dv = D(repr(v))
        elif s in STR_TYPES:
            dv = _string_to_number(v, src, dst)
        elif s in BIN_TYPES:
            raise sql_error(529, s, n)  # rarely meaningful; refuse rather than guess
        else:
            raise sql_error(529, s, n)
        if n in MONEY_TYPES:
            dv = dv.quantize(D("0.0001"), context=CTX)
            lo, hi = MONEY_RANGES[n]
            if not lo <= dv <= hi:
                raise sql_error(8115, "expression" if s not in STR_TYPES else s, n)
            return dv
        return check_decimal(dv, dst.precision, dst.scale, src, dst)
    # -> approximate
    if n in FLOAT_TYPES:
        if s in NUMERIC:
            fv = float(v)
        elif s in STR_TYPES:
            fv = _string_to_number(v, src, dst)
        elif s in ("datetime", "smalldatetime"):
            delta = v - EPOCH_1900
            fv = delta.days + (delta.seconds * 1e6 + delta.microseconds) / 86400e6
        else:
            raise sql_error(529, s, n)
        return round_real(fv) if n == "real" else fv
    # -> character
    if n in STR_TYPES:
        if s in STR_TYPES:
            out = v
        elif s in BIN_TYPES:
            if style in (1, 2):
                out = ("0x" if style == 1 else "") + v.hex().upper()
            elif is_nstr(dst):
                out = v[:len(v) // 2 * 2].decode("utf-16-le", "replace")
            else:
                out = v.decode(codec_of(dst.collation), "replace")
        else:
            out = value_to_string(v, src, style)
            if s in INT_TYPES + DEC_TYPES + MONEY_TYPES + FLOAT_TYPES and dst.length not in (None, MAX) \
                    and len(out) > dst.length:
                if s in INT_TYPES and dst.name in ("char", "varchar"):
                    return _fit_string("*", dst, explicit)
                raise sql_error(8115, "expression", dst.name)
        if n == "xml":
            return out
        return _fit_string(out, dst, explicit)
    # -> binary
    if n in BIN_TYPES:
        if s in BIN_TYPES:
            b = v
        elif s in NCHAR_TYPES:
            b = v.encode("utf-16-le")
        elif s in CHAR_TYPES:
            b = v.encode(codec_of(src.collation), "replace")
        elif s in INT_TYPES:
            size = {"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8}[s]
            b = int(v).to_bytes(size, "big", signed=True if s != "tinyint" else False)
        elif s == "bit":
            b = b"\x01" if v else b"\x00"
        elif s == "uniqueidentifier":
            b = v.bytes_le
        else:
            raise sql_error(529, s, n)
        if dst.length not in (None, MAX) and len(b) > dst.length and s in INT_TYPES:
            b = b[-dst.length:]
        return _fit_binary(b, dst)
    # -> date/time
    if n in DATE_TYPES:
        if s in STR_TYPES:
            p = parse_datetime_text(v, dateformat)
            if p is None:
                raise sql_error(241)
            if n == "date" and p["date"] is None and p["has_time"]:
                return _dt.date(1900, 1, 1)
            return _datetime_from_parts(p, dst, src, v)
        if s in DATE_TYPES:
            return _datetime_between(v, src, dst)
        if n in ("datetime", "smalldatetime") and (s in INT_TYPES or s in DEC_TYPES or s in FLOAT_TYPES
                                                   or s == "bit" or s in MONEY_TYPES):
            try:
                d = EPOCH_1900 + _dt.timedelta(days=float(v))
            except OverflowError:
                raise sql_error(8115, "expression", n)
            r = round_datetime(d, n)
            if r is None:
                raise sql_error(8115, "expression", n)
            return r
        raise sql_error(529 if s not in BIN_TYPES else 529, s, n)
    if n == "uniqueidentifier":
        if s == "uniqueidentifier":
            return v
        if s in STR_TYPES:
            txt = v.strip()
            if txt.startswith("{") and txt.endswith("}"):
                txt = txt[1:-1]
            if not re.fullmatch(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}",
                                txt[:36]):
                raise sql_error(8169)
            return uuid.UUID(txt[:36])
        if s in BIN_TYPES:
            b = v[:16].ljust(16, b"\0")
            return uuid.UUID(bytes_le=b)
        raise sql_error(529, s, n)
    raise sql_error(529, s, n)


def wide_type(t):
    """The unbounded type of t's family: values convert into it before a column's length check."""
    n = t.name
    if n in ("char", "varchar"):
        return SqlType("varchar", MAX, collation=t.collation)
    if n in ("nchar", "nvarchar"):
        return SqlType("nvarchar", MAX, collation=t.collation)
    if n in ("binary", "varbinary"):
        return SqlType("varbinary", MAX)
    return t


def converter(src, dst, style=None, dateformat="mdy", implicit=True):
    """A one-argument function converting values of src to dst (NULL passes through).
    Implicit conversions that SQL Server does not allow report 206 (operand type clash);
    explicit ones (CAST/CONVERT) report 529."""
    if src == dst and dst.name not in ("char", "nchar", "binary"):
        return None
    same_family_noop = (src.name == dst.name and src.name in INT_TYPES + FLOAT_TYPES +
                        ("bit", "date", "uniqueidentifier", "money", "smallmoney", "datetime",
                         "smalldatetime", "xml", "text", "ntext", "image"))
    if same_family_noop:
        return None
    if dst.name in ("nvarchar", "varbinary") and src.name == dst.name and dst.length == MAX:
        return None
    if dst.name == "varchar" and src.name == "varchar" and dst.length == MAX and \
            codec_of(src.collation) == codec_of(dst.collation):
        return None

    fast = _fast_converter(src, dst, style)
    if fast is not None:
        return fast

    def conv(v):
        if v is None:
            return None
        try:
            return convert_value(v, src, dst, style, True, dateformat)
        except SqlError as e:
            if implicit and e.number == 529:
                raise sql_error(206, src.name, dst.name)
            raise
    return conv


_SINGLE_BYTE = {"cp1252", "cp1251", "cp1250", "cp1253", "cp1254", "cp1255", "cp1256", "cp1257", "cp1258"}


def _fast_converter(src, dst, style):
    """Specialised converters for the pairs that bulk inserts and scans hit most; they must
    give exactly what convert_value gives."""
    sn, dn = src.name, dst.name
    if dn in INT_TYPES and (sn in INT_TYPES or sn == "bit"):
        lo, hi = INT_RANGES[dn]

        def conv(v):
            if v is None:
                return None
            v = int(v)
            if lo <= v <= hi:
                return v
            raise _int_overflow(src, dst, v)
        return conv
    if dn in DEC_TYPES and (sn in INT_TYPES or sn in DEC_TYPES):
        q = D(1).scaleb(-dst.scale)
        limit = D(10) ** (dst.precision - dst.scale)

        def conv(v):
            if v is None:
                return None
            d = v.quantize(q, context=CTX) if isinstance(v, D) else D(v).quantize(q, context=CTX)
            if -limit < d < limit:
                return d
            raise _overflow(src, dst)
        return conv
    if dn in ("varchar", "nvarchar") and sn in INT_TYPES and style is None:
        n = dst.length

        def conv(v):
            if v is None:
                return None
            s = str(v)
            if n != MAX and len(s) > n:
                return convert_value(v, src, dst, style)
            return s
        return conv
    if dn in ("varchar", "nvarchar") and sn in STR_TYPES and sn not in ("text", "ntext", "xml"):
        n = dst.length
        codec = codec_of(dst.collation)
        if dn == "nvarchar":
            if n == MAX:
                return None

            def conv(v):
                if v is None or len(v) * 2 <= n:
                    return v
                return utf16_prefix(v, n)
            return conv
        if codec in _SINGLE_BYTE:
            check_cp = is_nstr(src) or codec_of(src.collation) != codec

            def conv(v):
                if v is None:
                    return None
                if check_cp:
                    v = to_codepage(v, dst.collation)
                if n != MAX and len(v) > n:
                    return v[:n]
                return v
            return conv
    return None


# -- storage ----------------------------------------------------------------------------------
def storage_affinity(t):
    n = t.name
    if n in INT_TYPES or n == "bit":
        return "INT"
    if n in FLOAT_TYPES:
        return "REAL"
    if n in BIN_TYPES:
        return "BLOB"
    return "TEXT"


def _enc_dt(v):
    return v.isoformat(" ", "microseconds") + "0"


def _enc_dto(v):
    s = v.isoformat(" ", "microseconds")
    return s[:26] + "0" + s[26:]


def _enc_time(v):
    return v.isoformat("microseconds") + "0"


def _dec_dto(s):
    return _dt.datetime.fromisoformat(s[:26] + s[27:])


def _enc_variant(v):
    bt = v.base_type
    return json.dumps([[bt.name, bt.length, bt.precision, bt.scale, bt.collation],
                       encoder(bt)(v.value) if encoder(bt) else v.value
                       if not isinstance(v.value, bytes) else v.value.hex()])


def _dec_variant(s):
    (name, length, precision, scale, coll), raw = json.loads(s)
    bt = SqlType(name, length, precision, scale, coll)
    if bt.name in BIN_TYPES:
        raw = bytes.fromhex(raw)
    dec = decoder(bt)
    return SqlVariantValue(dec(raw) if dec else raw, bt)


def encoder(t):
    """Python value -> SQLite value (None when no change is needed)."""
    n = t.name
    if n in DEC_TYPES or n in MONEY_TYPES:
        return lambda v: format(v, "f")
    if n == "bit":
        return int
    if n in ("datetime", "smalldatetime", "datetime2"):
        return _enc_dt
    if n == "datetimeoffset":
        return _enc_dto
    if n == "time":
        return _enc_time
    if n == "date":
        return _dt.date.isoformat
    if n == "uniqueidentifier":
        return str
    if n == "sql_variant":
        return _enc_variant
    return None


def decoder(t):
    """SQLite value -> Python value (None when the stored value is already right)."""
    n = t.name
    if n in DEC_TYPES or n in MONEY_TYPES:
        return D
    if n == "bit":
        return bool
    if n in ("datetime", "smalldatetime", "datetime2"):
        return _dt.datetime.fromisoformat
    if n == "datetimeoffset":
        return _dec_dto
    if n == "time":
        return _dt.time.fromisoformat
    if n == "date":
        return _dt.date.fromisoformat
    if n == "uniqueidentifier":
        return uuid.UUID
    if n == "sql_variant":
        return _dec_variant
    return None


def type_to_json(t):
    return [t.name, t.length, t.precision, t.scale, t.collation]


def type_from_json(j):
    return SqlType(*j)


def sort_key_fn(t):
    """Key for ordering and equality of non-NULL values of type t."""
    if is_str(t):
        return str_key(t.collation)
    if t.name == "sql_variant":
        def k(v):
            inner = sort_key_fn(v.base_type)
            return (PRECEDENCE.get(v.base_type.name, 0), inner(v.value) if inner else v.value)
        return k
    return None


def value_text(v):
    """A value as it appears inside an error message."""
    if isinstance(v, bytes):
        return "0x" + v.hex().upper()
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, D):
        return format(v, "f")
    if isinstance(v, uuid.UUID):
        return str(v).upper()
    return str(v)
