"""Column types with edge values, as (case id, SqlType, [values]).

The same table drives the wire tests (the fake engine serves these values) and
the round trips through the real engine (CREATE TABLE / INSERT literals / SELECT).
"""
from __future__ import annotations

import datetime as dt
import uuid
from decimal import Decimal

from tdsserver.results import MAX, SqlType, SqlVariantValue

BIG_TEXT = ("0123456789abcdef" * 4096) * 20            # 1.25 MiB of ASCII
BIG_NTEXT = "Жж日本" * 140000                          # 560k chars, > 1 MiB as UTF-16
BIG_BIN = bytes(range(256)) * 5000                      # 1.22 MiB

UTC = dt.timezone.utc
IST = dt.timezone(dt.timedelta(hours=5, minutes=30))
NEG = dt.timezone(dt.timedelta(hours=-8))

CASES = [
    ("tinyint", SqlType("tinyint"), [0, 255, None]),
    ("smallint", SqlType("smallint"), [-32768, 32767, None]),
    ("int", SqlType("int"), [-2**31, 2**31 - 1, 0, None]),
    ("bigint", SqlType("bigint"), [-2**63, 2**63 - 1, None]),
    ("bit", SqlType("bit"), [True, False, None]),
    ("decimal38_0", SqlType("decimal", precision=38, scale=0),
     [Decimal("99999999999999999999999999999999999999"), Decimal("-99999999999999999999999999999999999999"), None]),
    ("decimal38_10", SqlType("decimal", precision=38, scale=10),
     [Decimal("1234567890123456789012345678.0123456789"), Decimal("-0.0000000001"), Decimal("0E-10")]),
    ("numeric5_2", SqlType("numeric", precision=5, scale=2), [Decimal("123.45"), Decimal("-999.99"), None]),
    ("numeric19_4", SqlType("numeric", precision=19, scale=4), [Decimal("123456789012345.6789")]),
    ("money", SqlType("money"),
     [Decimal("922337203685477.5807"), Decimal("-922337203685477.5808"), Decimal("0.0000"), None]),
    ("smallmoney", SqlType("smallmoney"), [Decimal("214748.3647"), Decimal("-214748.3648"), None]),
    ("float", SqlType("float"), [1.5, -1.7976931348623157e308, 2.2250738585072014e-308, None]),
    ("real", SqlType("real"), [1.5, -3.25, None]),
    ("char10", SqlType("char", length=10), ["abc", "", None]),
    ("varchar50", SqlType("varchar", length=50), ["héllo wörld", "", None]),
    ("varchar_cp1251", SqlType("varchar", length=30, collation="Cyrillic_General_CI_AS"), ["Привет, мир"]),
    ("varchar_cp932", SqlType("varchar", length=30, collation="Japanese_CI_AS"), ["こんにちは世界"]),
    ("nchar5", SqlType("nchar", length=5), ["ab", None]),
    ("nvarchar100", SqlType("nvarchar", length=100), ["Grüße 日本 Ωμέγα", "", None]),
    ("varchar_max", SqlType("varchar", length=MAX), [BIG_TEXT, "", "short", None]),
    ("nvarchar_max", SqlType("nvarchar", length=MAX), [BIG_NTEXT, "", None]),
    ("varbinary_max", SqlType("varbinary", length=MAX), [BIG_BIN, b"", None]),
    ("binary4", SqlType("binary", length=4), [b"\x01\x02", b"\xff\xfe\xfd\xfc", None]),
    ("varbinary10", SqlType("varbinary", length=10), [b"\x00\xff", b"", None]),
    ("text", SqlType("text"), ["some text", None]),
    ("ntext", SqlType("ntext"), ["ntext ünï 日本", None]),
    ("image", SqlType("image"), [b"\x00\x01\x02", None]),
    ("date", SqlType("date"), [dt.date(1, 1, 1), dt.date(9999, 12, 31), dt.date(2024, 2, 29), None]),
    ("time7", SqlType("time", scale=7), [dt.time(0, 0), dt.time(23, 59, 59, 999999), None]),
    ("time0", SqlType("time", scale=0), [dt.time(12, 34, 56)]),
    ("datetime2_7", SqlType("datetime2", scale=7),
     [dt.datetime(1, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59, 999999), None]),
    ("datetime2_3", SqlType("datetime2", scale=3), [dt.datetime(2020, 5, 17, 8, 9, 10, 123000)]),
    ("datetimeoffset7", SqlType("datetimeoffset", scale=7),
     [dt.datetime(2020, 1, 1, 12, 0, tzinfo=IST), dt.datetime(2000, 6, 30, 23, 59, 59, 500000, tzinfo=NEG),
      dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), None]),
    ("datetime", SqlType("datetime"),
     [dt.datetime(1753, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59, 997000), dt.datetime(2001, 2, 3, 4, 5, 6, 70000),
      None]),
    ("smalldatetime", SqlType("smalldatetime"), [dt.datetime(1900, 1, 1), dt.datetime(2079, 6, 6, 23, 59), None]),
    ("uniqueidentifier", SqlType("uniqueidentifier"), [uuid.UUID("6F9619FF-8B86-D011-B42D-00C04FC964FF"), None]),
    ("xml", SqlType("xml"), ['<a b="1">ü &amp; 日本</a>', None]),
    ("sql_variant", SqlType("sql_variant"),
     [SqlVariantValue(42, SqlType("int")), SqlVariantValue("abc", SqlType("varchar", length=10)),
      SqlVariantValue(Decimal("1.50"), SqlType("decimal", precision=5, scale=2)),
      SqlVariantValue(dt.datetime(2001, 2, 3, 4, 5, 6), SqlType("datetime")), None]),
]

# Types whose values change shape for clients below 7.3 (sent as text).
TEMPORAL = {"date", "time", "datetime2", "datetimeoffset"}

# Types a NOT NULL column sends in their fixed-length form (INT4, FLT8, MONEY, DATETIME, ...):
# their cases again, as columns that cannot be NULL.
FIXED_TYPES = {"tinyint", "smallint", "int", "bigint", "bit", "real", "float", "money", "smallmoney",
               "datetime", "smalldatetime"}
NOT_NULL_CASES = [(cid + "_notnull", st, [v for v in values if v is not None])
                  for cid, st, values in CASES if st.name in FIXED_TYPES]
NOT_NULL = {cid for cid, _, _ in NOT_NULL_CASES}
ALL_CASES = CASES + NOT_NULL_CASES


def nullable(cid):
    return cid not in NOT_NULL


def value_at(cid, values, i):
    """The i-th value of a case for a table row; past its end NULL, or its first value where
    the column cannot be NULL."""
    if i < len(values):
        return values[i]
    return None if nullable(cid) else values[0]


def case_ids():
    return [c[0] for c in CASES]
