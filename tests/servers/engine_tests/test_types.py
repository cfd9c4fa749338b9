"""Round trip of every type through CREATE/INSERT/SELECT: exact Python values and metadata."""
import datetime as dt
import struct
import uuid
from decimal import Decimal as D

import pytest

from engine_helpers import errors, ok, results, rows, scalar
from tdsserver.results import MAX, SqlType, SqlVariantValue

CI = "SQL_Latin1_General_CP1_CI_AS"
TZ = lambda h, m=0: dt.timezone(dt.timedelta(hours=h, minutes=m))  # noqa: E731

# (declared type, SQL literal inserted, expected Python value, expected SqlType)
CASES = [
    ("tinyint", "255", 255, SqlType("tinyint")),
    ("smallint", "-32768", -32768, SqlType("smallint")),
    ("int", "-2147483648", -2147483648, SqlType("int")),
    ("bigint", "9223372036854775807", 9223372036854775807, SqlType("bigint")),
    ("bit", "1", True, SqlType("bit")),
    ("bit", "0", False, SqlType("bit")),
    ("decimal(10,2)", "12.345", D("12.35"), SqlType("decimal", precision=10, scale=2)),
    ("numeric(5,0)", "-99999", D("-99999"), SqlType("numeric", precision=5, scale=0)),
    ("decimal(38,10)", "1234567890123456789012345678.0123456789",
     D("1234567890123456789012345678.0123456789"), SqlType("decimal", precision=38, scale=10)),
    ("decimal(38,0)", "-99999999999999999999999999999999999999",
     D("-99999999999999999999999999999999999999"), SqlType("decimal", precision=38, scale=0)),
    ("decimal(38,38)", "0.12345678901234567890123456789012345678",
     D("0.12345678901234567890123456789012345678"), SqlType("decimal", precision=38, scale=38)),
    ("decimal", "7", D("7"), SqlType("decimal", precision=18, scale=0)),
    ("money", "922337203685477.5807", D("922337203685477.5807"), SqlType("money")),
    ("money", "-922337203685477.5808", D("-922337203685477.5808"), SqlType("money")),
    ("money", "1.5", D("1.5000"), SqlType("money")),
    ("smallmoney", "214748.3647", D("214748.3647"), SqlType("smallmoney")),
    ("smallmoney", "-214748.3648", D("-214748.3648"), SqlType("smallmoney")),
    ("float", "0.1", 0.1, SqlType("float")),
    ("float(53)", "1e308", 1e308, SqlType("float")),
    ("real", "0.1", struct.unpack("<f", struct.pack("<f", 0.1))[0], SqlType("real")),
    ("float(24)", "3.5", 3.5, SqlType("real")),
    ("char(5)", "'ab'", "ab   ", SqlType("char", 5, collation=CI)),
    ("varchar(10)", "'hello'", "hello", SqlType("varchar", 10, collation=CI)),
    ("varchar(max)", "REPLICATE(CAST('x' AS varchar(max)), 9000)", "x" * 9000, SqlType("varchar", MAX, collation=CI)),
    ("nchar(3)", "N'é'", "é  ", SqlType("nchar", 3, collation=CI)),
    ("nvarchar(20)", "N'日本語 ✓'", "日本語 ✓", SqlType("nvarchar", 20, collation=CI)),
    ("nvarchar(max)", "N'𝄞 clef'", "𝄞 clef", SqlType("nvarchar", MAX, collation=CI)),
    ("text", "'long text'", "long text", SqlType("text", MAX, collation=CI)),
    ("ntext", "N'ünï'", "ünï", SqlType("ntext", MAX, collation=CI)),
    ("binary(4)", "0x0102", b"\x01\x02\x00\x00", SqlType("binary", 4)),
    ("varbinary(10)", "0xDEADBEEF", b"\xde\xad\xbe\xef", SqlType("varbinary", 10)),
    ("varbinary(max)", "0x", b"", SqlType("varbinary", MAX)),
    ("image", "0x00FF", b"\x00\xff", SqlType("image")),
    ("date", "'0001-01-01'", dt.date(1, 1, 1), SqlType("date")),
    ("date", "'9999-12-31'", dt.date(9999, 12, 31), SqlType("date")),
    ("time", "'23:59:59.9999999'", dt.time(23, 59, 59, 999999), SqlType("time", scale=7)),
    ("time(0)", "'12:34:56.5'", dt.time(12, 34, 57), SqlType("time", scale=0)),
    ("time(3)", "'12:34:56.1235'", dt.time(12, 34, 56, 124000), SqlType("time", scale=3)),
    ("time(5)", "'01:02:03.123456'", dt.time(1, 2, 3, 123460), SqlType("time", scale=5)),
    ("datetime", "'1753-01-01 00:00:00'", dt.datetime(1753, 1, 1), SqlType("datetime")),
    ("datetime", "'2020-02-29 12:00:00.997'", dt.datetime(2020, 2, 29, 12, 0, 0, 996667), SqlType("datetime")),
    ("datetime", "'2020-02-29 12:00:00.002'", dt.datetime(2020, 2, 29, 12, 0, 0, 3333), SqlType("datetime")),
    ("datetime", "'9999-12-31 23:59:59.997'", dt.datetime(9999, 12, 31, 23, 59, 59, 996667), SqlType("datetime")),
    ("smalldatetime", "'1900-01-01 00:00:00'", dt.datetime(1900, 1, 1), SqlType("smalldatetime")),
    ("smalldatetime", "'2079-06-06 23:59:00'", dt.datetime(2079, 6, 6, 23, 59), SqlType("smalldatetime")),
    ("smalldatetime", "'2000-01-01 10:20:29.998'", dt.datetime(2000, 1, 1, 10, 20), SqlType("smalldatetime")),
    ("smalldatetime", "'2000-01-01 10:20:29.999'", dt.datetime(2000, 1, 1, 10, 21), SqlType("smalldatetime")),
    ("datetime2", "'0001-01-01 00:00:00'", dt.datetime(1, 1, 1), SqlType("datetime2", scale=7)),
    ("datetime2(7)", "'9999-12-31 23:59:59.9999999'", dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
     SqlType("datetime2", scale=7)),
    ("datetime2(3)", "'2021-05-06 07:08:09.1234567'", dt.datetime(2021, 5, 6, 7, 8, 9, 123000),
     SqlType("datetime2", scale=3)),
    ("datetime2(0)", "'2021-05-06 07:08:09.5'", dt.datetime(2021, 5, 6, 7, 8, 10), SqlType("datetime2", scale=0)),
    ("datetimeoffset", "'2021-05-06 07:08:09.1234567 +05:30'",
     dt.datetime(2021, 5, 6, 7, 8, 9, 123457, tzinfo=TZ(5, 30)), SqlType("datetimeoffset", scale=7)),
    ("datetimeoffset(0)", "'2021-05-06T07:08:09-08:00'", dt.datetime(2021, 5, 6, 7, 8, 9, tzinfo=TZ(-8)),
     SqlType("datetimeoffset", scale=0)),
    ("uniqueidentifier", "'6F9619FF-8B86-D011-B42D-00C04FC964FF'",
     uuid.UUID("6F9619FF-8B86-D011-B42D-00C04FC964FF"), SqlType("uniqueidentifier")),
    ("xml", "'<a b=\"1\"/>'", '<a b="1"/>', SqlType("xml", MAX)),
    ("sql_variant", "CAST(5 AS int)", SqlVariantValue(5, SqlType("int")), SqlType("sql_variant")),
    ("sql_variant", "N'ab'", SqlVariantValue("ab", SqlType("nvarchar", 2, collation=CI)), SqlType("sql_variant")),
    ("varchar(10) COLLATE Cyrillic_General_CI_AS", "N'Привет'", "Привет",
     SqlType("varchar", 10, collation="Cyrillic_General_CI_AS")),
    ("varchar(10) COLLATE Japanese_CI_AS", "N'日本'", "日本", SqlType("varchar", 10, collation="Japanese_CI_AS")),
    ("varchar(10) COLLATE Chinese_PRC_CI_AS", "N'中文'", "中文", SqlType("varchar", 10, collation="Chinese_PRC_CI_AS")),
    ("nvarchar(10) COLLATE Latin1_General_CI_AS", "N'x'", "x", SqlType("nvarchar", 10, collation="Latin1_General_CI_AS")),
    ("varchar(10)", "N'日本'", "??", SqlType("varchar", 10, collation=CI)),
]


@pytest.mark.parametrize("decl,literal,expected,sqltype", CASES, ids=[f"{c[0]}={c[1][:20]}" for c in CASES])
def test_round_trip_through_a_table(sess, decl, literal, expected, sqltype):
    ok(sess, f"CREATE TABLE rt (id int NOT NULL, v {decl} NULL)")
    ok(sess, f"INSERT INTO rt (id, v) VALUES (1, {literal}), (2, NULL)")
    rs = results(sess, "SELECT v FROM rt ORDER BY id")[0]
    col = rs.columns[0]
    assert col.type == sqltype
    assert col.name == "v" and col.nullable and col.table == "rt"
    got = rs.rows[0][0]
    assert got == expected
    assert type(got) is type(expected)
    if isinstance(expected, D):
        assert got.as_tuple().exponent == expected.as_tuple().exponent
    if isinstance(expected, dt.datetime):
        assert got.tzinfo == expected.tzinfo
    assert rs.rows[1][0] is None


CAST_CASES = [c for c in CASES if c[0] not in ("text", "ntext", "image", "xml", "sql_variant")
              and "COLLATE" not in c[0]]


@pytest.mark.parametrize("decl,literal,expected,sqltype", CAST_CASES, ids=[c[0] for c in CAST_CASES])
def test_cast_gives_the_target_type_exactly(sess, decl, literal, expected, sqltype):
    rs = results(sess, f"SELECT CAST({literal} AS {decl}) AS v")[0]
    assert rs.columns[0].type.name == sqltype.name
    assert rs.columns[0].type.length == sqltype.length
    assert rs.columns[0].type.precision == sqltype.precision
    assert rs.columns[0].type.scale == sqltype.scale
    assert rs.rows[0][0] == expected


def test_values_sort_and_compare_by_value_not_text(sess):
    ok(sess, "CREATE TABLE s (d decimal(10,2), f float, dt datetime2, o datetimeoffset, v varchar(10))")
    ok(sess, "INSERT INTO s VALUES (10.5, 10, '2020-01-10', '2020-01-01 12:00 +00:00', 'b'),"
             "(9.25, 9, '2020-01-09', '2020-01-01 13:00 +05:00', 'A'), (-100, -1, '1999-12-31', "
             "'2020-01-01 11:30 +00:00', 'c')")
    assert [r[0] for r in rows(sess, "SELECT d FROM s ORDER BY d")] == [D("-100.00"), D("9.25"), D("10.50")]
    assert [r[0] for r in rows(sess, "SELECT d FROM s WHERE d > 9.3")] == [D("10.50")]
    # +05:00 13:00 is 08:00 UTC: earliest instant
    got = [r[0].utcoffset() for r in rows(sess, "SELECT o FROM s ORDER BY o")]
    assert got == [dt.timedelta(hours=5), dt.timedelta(0), dt.timedelta(0)]
    assert [r[0] for r in rows(sess, "SELECT v FROM s ORDER BY v")] == ["A", "b", "c"]
    assert scalar(sess, "SELECT COUNT(*) FROM s WHERE v = 'a  '") == 1
    assert scalar(sess, "SELECT COUNT(*) FROM s WHERE dt BETWEEN '2020-01-01' AND '2020-01-09 23:00'") == 1


@pytest.mark.parametrize("decl,literal,number", [
    ("tinyint", "256", 220),
    ("tinyint", "-1", 220),
    ("smallint", "32768", 220),
    ("int", "2147483648", 8115),
    ("decimal(5,2)", "1000", 8115),
    ("decimal(38,0)", "CAST('1E38' AS float)", 8115),
    ("decimal(38,0)", "1e300", 8115),
    ("decimal(4,2)", "99.995", 8115),
    ("money", "922337203685477.5808", 8115),
    ("smallmoney", "214748.3648", 8115),
    ("int", "'abc'", 245),
    ("decimal(5,2)", "'x1'", 8114),
    ("float", "'nope'", 8114),
    ("datetime", "'1752-12-31'", 242),
    ("smalldatetime", "'2079-06-07'", 242),
    ("smalldatetime", "'1899-12-31'", 242),
    ("date", "'2020-02-30'", 241),
    ("datetime", "'2020-01-01 00:00:00.1234'", 241),
    ("uniqueidentifier", "'not-a-guid'", 8169),
    ("varchar(3)", "'abcd'", 2628),
    ("nvarchar(2)", "N'abc'", 2628),
    ("varbinary(2)", "0x010203", 2628),
    ("date", "5", 206),
])
def test_out_of_range_and_bad_values_are_refused(sess, decl, literal, number):
    ok(sess, f"CREATE TABLE b (v {decl})")
    errs = errors(sess, f"INSERT INTO b VALUES ({literal})")
    assert [e.number for e in errs] == [number]
    assert scalar(sess, "SELECT COUNT(*) FROM b") == 0


def test_trailing_blanks_beyond_the_length_are_dropped_without_error(sess):
    ok(sess, "CREATE TABLE b (v varchar(3))")
    ok(sess, "INSERT INTO b VALUES ('ab   ')")
    assert scalar(sess, "SELECT v FROM b") == "ab "


def test_cast_truncates_strings_silently(sess):
    assert scalar(sess, "SELECT CAST('abcdef' AS varchar(3))") == "abc"
    assert scalar(sess, "SELECT CAST(N'abcdef' AS nchar(2))") == "ab"
    assert scalar(sess, "SELECT CAST('abc' AS varchar)") == "abc"
    r = results(sess, "SELECT CAST('abc' AS varchar) AS v")[0]
    assert r.columns[0].type.length == 30


@pytest.mark.parametrize("expr,expected", [
    ("CONVERT(varchar(30), CAST('2021-03-04 05:06:07.123' AS datetime), 120)", "2021-03-04 05:06:07"),
    ("CONVERT(varchar(30), CAST('2021-03-04 05:06:07.123' AS datetime), 121)", "2021-03-04 05:06:07.123"),
    ("CONVERT(varchar(30), CAST('2021-03-04 05:06:07.123' AS datetime), 126)", "2021-03-04T05:06:07.123"),
    ("CONVERT(varchar(40), CAST('2021-03-04 05:06:07.1234567' AS datetime2), 121)", "2021-03-04 05:06:07.1234570"),
    ("CONVERT(varchar(30), CAST('2021-03-04' AS date), 112)", "20210304"),
    ("CAST(CAST('2021-03-04 15:06:07' AS datetime) AS varchar(30))", "Mar  4 2021  3:06PM"),
    ("CONVERT(datetime, '2021-03-04 05:06:07', 120)", dt.datetime(2021, 3, 4, 5, 6, 7)),
    ("CAST(CAST(1.5 AS decimal(5,3)) AS varchar(10))", "1.500"),
    ("CAST(CAST(12.345 AS money) AS varchar(10))", "12.35"),
    ("CAST(123 AS varchar(10))", "123"),
    ("CAST(CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier) AS varchar(36))",
     "6F9619FF-8B86-D011-B42D-00C04FC964FF"),
    ("CONVERT(varchar(10), 0x4142, 1)", "0x4142"),
    ("CAST(0x4142 AS varchar(10))", "AB"),
    ("CAST(1 AS bit)", True),
    ("CAST('true' AS bit)", True),
    ("CAST(2.7 AS int)", 2),
    ("CAST(-2.7 AS int)", -2),
    ("CAST('  42 ' AS int)", 42),
    ("CAST(1e0/3 AS decimal(10,4))", D("0.3333")),
    ("CAST(0x00000101 AS int)", 257),
    ("CAST(257 AS binary(2))", b"\x01\x01"),
    ("CAST(N'AB' AS varbinary(10))", b"A\x00B\x00"),
    ("CAST(CAST('2020-01-01 10:00 +02:00' AS datetimeoffset) AS datetime2)", dt.datetime(2020, 1, 1, 10)),
    ("CAST(CAST('2020-01-01 10:00:00.5' AS datetime2) AS date)", dt.date(2020, 1, 1)),
    ("CAST(CAST('2020-01-01 10:00:00.5' AS datetime2) AS time(0))", dt.time(10, 0, 1)),
    ("TRY_CAST('x' AS int)", None),
    ("TRY_CONVERT(date, '2020-13-01')", None),
])
def test_conversions(sess, expr, expected):
    assert scalar(sess, f"SELECT {expr}") == expected


def test_sql_variant_keeps_the_base_type_of_each_value(sess):
    ok(sess, "CREATE TABLE v (id int, x sql_variant)")
    ok(sess, "INSERT INTO v VALUES (1, CAST(1.50 AS decimal(5,2))), (2, CAST('2020-01-01' AS date)), (3, 0x01)")
    got = rows(sess, "SELECT x FROM v ORDER BY id")
    assert got[0][0] == SqlVariantValue(D("1.50"), SqlType("decimal", precision=5, scale=2))
    assert got[1][0] == SqlVariantValue(dt.date(2020, 1, 1), SqlType("date"))
    assert got[2][0] == SqlVariantValue(b"\x01", SqlType("varbinary", 1))


@pytest.mark.parametrize("scale,expected", [
    (0, dt.time(12, 34, 57)),
    (1, dt.time(12, 34, 56, 600000)),
    (2, dt.time(12, 34, 56, 560000)),
    (3, dt.time(12, 34, 56, 556000)),
    (4, dt.time(12, 34, 56, 555600)),
    (5, dt.time(12, 34, 56, 555560)),
    (6, dt.time(12, 34, 56, 555556)),
    (7, dt.time(12, 34, 56, 555556)),
])
def test_time_and_datetime2_round_half_up_to_their_scale(sess, scale, expected):
    assert scalar(sess, f"SELECT CAST('12:34:56.5555555' AS time({scale}))") == expected
    got = scalar(sess, f"SELECT CAST('2001-02-03 12:34:56.5555555' AS datetime2({scale}))")
    assert got == dt.datetime.combine(dt.date(2001, 2, 3), expected)
    rs = results(sess, f"SELECT CAST('12:00' AS time({scale})) AS t")[0]
    assert rs.columns[0].type == SqlType("time", scale=scale)


def test_rounding_carries_into_the_next_day_and_wraps_time(sess):
    assert scalar(sess, "SELECT CAST('2000-01-01 23:59:59.9999999' AS datetime2(0))") == dt.datetime(2000, 1, 2)
    assert scalar(sess, "SELECT CAST('23:59:59.9' AS time(0))") == dt.time(0)
    assert scalar(sess, "SELECT CAST('2000-01-01 23:59:59.999' AS datetime)") == dt.datetime(2000, 1, 2)
    assert [e.number for e in errors(sess, "SELECT CAST('9999-12-31 23:59:59.9999999' AS datetime2(0))")] == [242]


def test_decimal38_arithmetic_keeps_every_digit(sess):
    big = "1234567890123456789012345678901234.5678"
    ok(sess, "CREATE TABLE d38 (v decimal(38,4))")
    ok(sess, f"INSERT INTO d38 VALUES ({big}), (0.0001)")
    assert scalar(sess, "SELECT SUM(v) FROM d38") == D("1234567890123456789012345678901234.5679")
    assert scalar(sess, "SELECT -v FROM d38 WHERE v > 1") == D("-" + big)
    assert scalar(sess, "SELECT ABS(-v) FROM d38 WHERE v > 1") == D(big)
    # decimal(38,4) - decimal(38,4) needs 39 digits: SQL Server keeps the integral part and
    # drops one place of scale, giving decimal(38,3)
    rs = results(sess, "SELECT MAX(v) - MIN(v) FROM d38")[0]
    assert (rs.columns[0].type.precision, rs.columns[0].type.scale) == (38, 3)
    assert rs.rows == [(D("1234567890123456789012345678901234.568"),)]


def test_nvarchar_lengths_count_utf16_code_units(sess):
    rs = results(sess, "SELECT N'𝄞x' AS v, LEN(N'𝄞x') AS l, DATALENGTH(N'𝄞x') AS d")[0]
    assert rs.columns[0].type.length == 3 and rs.rows == [("𝄞x", 3, 6)]
    ok(sess, "CREATE TABLE u (v nvarchar(2), c nchar(3))")
    assert [e.number for e in errors(sess, "INSERT INTO u (v) VALUES (N'𝄞x')")] == [2628]
    ok(sess, "INSERT INTO u VALUES (N'𝄞', N'𝄞')")
    assert rows(sess, "SELECT v, c FROM u") == [("𝄞", "𝄞 ")]
    assert scalar(sess, "SELECT CAST(N'a𝄞' AS nvarchar(2))") == "a"
