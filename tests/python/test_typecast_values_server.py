"""A type cast of text to a number against the TDS test server: text that is such a
number converts; any other text (no number, out of range, a fraction for an int or a
bool) is a DataError naming the column and the value, where the cast gave 0, 1 or the
range's end. So is text cast to a date that is none (a time of day alone included), a
value past an integer's range, and a cast no conversion exists for."""

import datetime

import pytest

CASES = [
    # (text, python type, the value, or None for a DataError)
    ("1", int, 1),
    (" -42 ", int, -42),
    ("9223372036854775807", int, 9223372036854775807),
    ("x", int, None),
    ("12abc", int, None),
    ("", int, None),
    ("99999999999999999999", int, None),
    ("1.5", int, None),
    ("1.5", float, 1.5),
    ("-2e3", float, -2000.0),
    ("x", float, None),
    ("12abc", float, None),
    ("", float, None),
    # A base prefix or an exponent made an int of the text (16, 1000); the server's own
    # CAST refuses both, as the cast to float refuses the prefix.
    ("0x10", int, None),
    ("1e3", int, None),
    ("1.0", int, None),
    ("+7", int, 7),
    ("0x10", float, None),
    # Past an int's range, a float and a bool still read the text.
    ("99999999999999999999", float, 1e20),
    ("99999999999999999999", bool, True),
    # Text that is no date gave 1899-12-30 (day 0).
    ("x", datetime.date, None),
    ("", datetime.date, None),
    ("2020-13-45", datetime.date, None),
    ("x", datetime.datetime, None),
    ("x", datetime.time, None),
    ("2020-01-02", datetime.date, datetime.date(2020, 1, 2)),
    ("2020-01-02 10:11:12", datetime.date, datetime.date(2020, 1, 2)),
    ("2020-01-02 10:11:12", datetime.datetime, datetime.datetime(2020, 1, 2, 10, 11, 12)),
    # A time of day alone has no date to give: it became 1899-12-30 (day 0). The
    # server's CAST refuses it for date (and reads 1900-01-01 for datetime).
    ("10:20:30", datetime.date, None),
    ("10:20:30", datetime.datetime, None),
    ("10:20:30.5", datetime.datetime, None),
    ("10:20", datetime.datetime, None),
    ("10:20:30", datetime.time, datetime.time(10, 20, 30)),
    # bool takes what int takes, and the words true and false: a fraction, an exponent
    # or a base prefix was read as a number ('1e3', '1.0', '1.5' as True, '0.0' as False).
    ("1e3", bool, None),
    ("1.0", bool, None),
    ("1.5", bool, None),
    ("0.0", bool, None),
    (".5", bool, None),
    ("0x10", bool, None),
    ("2", bool, True),
    ("-1", bool, True),
    ("0", bool, False),
    (" true ", bool, True),
    ("FALSE", bool, False),
]


@pytest.mark.parametrize("text,kind,value", CASES, ids=[f"{c[1].__name__}-{c[0]!r}" for c in CASES])
def test_text_cast_to_a_number_converts_or_is_a_data_error(tessaly, conn, text, kind, value):
    cur = conn.cursor()
    cur.addtypecast("v", kind)
    cur.execute(f"SELECT CAST(N'{text}' AS NVARCHAR(40)) AS v, 7 AS w")
    if value is not None:
        row = cur.fetchone()
        assert row == (value, 7) and type(row[0]) is kind
        return
    with pytest.raises(tessaly.DataError) as info:
        cur.fetchone()
    message = str(info.value)
    assert "Field: v" in message and f" {text.strip()} " in f" {message} ", message
    # A fault of the value: no server error code, and the connection goes on.
    assert not hasattr(info.value, "TDS_error_code")
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]


def test_a_connections_cast_refuses_too_and_text_casts_still_cut(tessaly, conn):
    conn.addtypecast("n", int)
    cur = conn.cursor()
    cur.execute("SELECT N'abc' AS n")
    with pytest.raises(tessaly.DataError, match="Field: n.*abc"):
        cur.fetchall()
    conn.cleartypecast()
    # A cast to text of a length still cuts the value to it, as before.
    cur = conn.cursor()
    cur.addtypecast("s", 3)
    cur.execute("SELECT N'abcdef' AS s")
    assert cur.fetchall() == [("abc",)]


BIG = "99999999999999999999999999999999999999"
STAMP = "CAST('2020-01-02 03:04:05' AS DATETIME)"
# (expression, python type, the value, or the text a DataError names)
VALUES = [
    # A DECIMAL(38) past 64 bits was an OperationalError ("... is not a valid integer value").
    (f"CAST('{BIG}' AS DECIMAL(38,0))", int, BIG),
    (f"CAST('{BIG}' AS DECIMAL(38,0))", bool, BIG),
    ("CAST(5 AS DECIMAL(38,0))", int, 5),
    # No conversion from a DATETIME to a number: the value came back as the datetime.
    (STAMP, int, "2020-01-02 03:04:05"),
    (STAMP, float, "2020-01-02 03:04:05"),
    (STAMP, bool, "2020-01-02 03:04:05"),
    ("CAST('2020-01-02' AS DATE)", int, "2020-01-02"),
    # A date-time cut to its date is no fault.
    (STAMP, datetime.date, datetime.date(2020, 1, 2)),
    ("CAST('2020-01-02 03:04:05.1234567' AS DATETIME2)", datetime.date, datetime.date(2020, 1, 2)),
    # 8-bit and long text are held apart from NVARCHAR(40).
    ("CAST('x' AS VARCHAR(20))", datetime.date, "x"),
    ("CAST('2020-01-02' AS VARCHAR(20))", datetime.date, datetime.date(2020, 1, 2)),
    ("CAST(N'x' AS NVARCHAR(MAX))", datetime.date, "x"),
    ("CAST(N'0x10' AS NVARCHAR(MAX))", int, "0x10"),
    ("CAST(N'12' AS NVARCHAR(MAX))", int, 12),
    ("CAST(NULL AS DATETIME)", int, None),
    # A TIME cast to a date gave 1899-12-30; text cast to a time gave a datetime (on that
    # day for a time alone), and text held by reference or long passed through as text.
    ("CAST('03:04:05.25' AS TIME)", datetime.date, "03:04:05"),
    ("CAST('2020-01-02 10:20:30' AS VARCHAR(40))", datetime.time, datetime.time(10, 20, 30)),
    ("CAST(N'2020-01-02 10:20:30.5' AS NVARCHAR(MAX))", datetime.time, datetime.time(10, 20, 30, 500000)),
    ("CAST(N'x' AS NVARCHAR(MAX))", datetime.time, "x"),
]


@pytest.mark.parametrize("expression,kind,expected", VALUES,
                         ids=[f"{c[1].__name__}-{c[0]}" for c in VALUES])
def test_a_cast_applies_or_is_a_data_error(tessaly, conn, expression, kind, expected):
    cur = conn.cursor()
    cur.addtypecast("v", kind)
    cur.execute(f"SELECT {expression} AS v, 7 AS w")
    if not isinstance(expected, str):
        row = cur.fetchone()
        assert row == (expected, 7) and (expected is None or type(row[0]) is kind)
        return
    with pytest.raises(tessaly.DataError) as info:
        cur.fetchone()
    message = str(info.value)
    assert message.startswith("Field: v; ") and expected in message, message
    assert not hasattr(info.value, "TDS_error_code")
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]


# A float cast to bool takes what the cast to int takes, as a DECIMAL does: 0.5 and 1e300
# were True.
FLOAT_BOOL = [
    # (expression, the int cast's value and the bool cast's, or the text of the DataError of both)
    ("CAST(0.5 AS FLOAT)", "Fractional part was truncated: 0.5"),
    ("CAST(-2.25 AS REAL)", "Fractional part was truncated: -2.25"),
    ("CAST(1e300 AS FLOAT)", "Value is out of range: 1E300"),
    ("CAST(2.0 AS FLOAT)", (2, True)),
    ("CAST(0 AS FLOAT)", (0, False)),
    ("CAST(-3 AS REAL)", (-3, True)),
]


@pytest.mark.parametrize("expression,expected", FLOAT_BOOL, ids=[c[0] for c in FLOAT_BOOL])
def test_a_float_cast_to_bool_takes_what_int_takes(tessaly, conn, expression, expected):
    for i, kind in enumerate((int, bool)):
        cur = conn.cursor()
        cur.addtypecast("v", kind)
        cur.execute(f"SELECT {expression} AS v")
        if isinstance(expected, str):
            with pytest.raises(tessaly.DataError) as info:
                cur.fetchall()
            assert str(info.value) == f"Field: v; {expected}"
        else:
            assert cur.fetchall() == [(expected[i],)]


# Each date or time column type cast to each date or time type and to text: the value,
# or the text of the DataError. A date-time cast to a time gives its time of day; a DATE
# has no time of day and a TIME no date to give, so those casts are refused naming both
# types (a TIME cast to datetime stayed a datetime.time; a date-time or a DATE cast to a
# time came back unchanged; a TIME's text began with 1899-12-30).
TEMPORAL_COLUMNS = {
    "TIME": "CAST('10:20:30.5' AS TIME)",
    "DATE": "CAST('2020-01-02' AS DATE)",
    "SMALLDATETIME": "CAST('2020-01-02 10:20:00' AS SMALLDATETIME)",
    "DATETIME": "CAST('2020-01-02 10:20:30' AS DATETIME)",
    "DATETIME2": "CAST('2020-01-02 10:20:30.5' AS DATETIME2)",
    "DATETIMEOFFSET": "CAST('2020-01-02 10:20:30.5 +02:00' AS DATETIMEOFFSET)",
}
D, T, DT = datetime.date, datetime.time, datetime.datetime
NO_DATE = "Field: v; Value can't be converted: 10:20:30 (a TIME has no date for datetime.{})"
TEMPORAL = {
    ("TIME", DT): NO_DATE.format("datetime"),
    ("TIME", D): NO_DATE.format("date"),
    ("TIME", T): T(10, 20, 30, 500000),
    ("TIME", str): "=10:20:30.500000",
    ("DATE", DT): DT(2020, 1, 2),
    ("DATE", D): D(2020, 1, 2),
    ("DATE", T): "Field: v; Value can't be converted: 2020-01-02 (a DATE has no time of day for datetime.time)",
    ("DATE", str): "=2020-01-02",
    ("SMALLDATETIME", DT): DT(2020, 1, 2, 10, 20),
    ("SMALLDATETIME", D): D(2020, 1, 2),
    ("SMALLDATETIME", T): T(10, 20),
    ("SMALLDATETIME", str): "=2020-01-02 10:20:00.000000",
    ("DATETIME", DT): DT(2020, 1, 2, 10, 20, 30),
    ("DATETIME", D): D(2020, 1, 2),
    ("DATETIME", T): T(10, 20, 30),
    ("DATETIME", str): "=2020-01-02 10:20:30.000000",
    ("DATETIME2", DT): DT(2020, 1, 2, 10, 20, 30, 500000),
    ("DATETIME2", D): D(2020, 1, 2),
    ("DATETIME2", T): T(10, 20, 30, 500000),
    ("DATETIME2", str): "=2020-01-02 10:20:30.500000",
    # the time of day on the value's own clock, as its date is
    ("DATETIMEOFFSET", D): D(2020, 1, 2),
    ("DATETIMEOFFSET", T): T(10, 20, 30, 500000),
    ("DATETIMEOFFSET", str): "=2020-01-02 10:20:30.500000 +02:00",
}


@pytest.mark.parametrize("column,kind", TEMPORAL, ids=[f"{c}-{k.__name__}" for c, k in TEMPORAL])
def test_a_date_or_time_column_cast_to_a_date_or_time_type(tessaly, conn, column, kind):
    expected = TEMPORAL[(column, kind)]
    cur = conn.cursor()
    cur.addtypecast("v", kind)
    cur.execute(f"SELECT {TEMPORAL_COLUMNS[column]} AS v, 7 AS w")
    if isinstance(expected, str) and not expected.startswith("="):
        with pytest.raises(tessaly.DataError) as info:
            cur.fetchall()
        assert str(info.value) == expected
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
        return
    if isinstance(expected, str):
        expected = expected[1:]
    row = cur.fetchone()
    assert row == (expected, 7) and type(row[0]) is kind, row


def test_a_time_cast_to_text_of_a_length_is_cut_from_its_time_of_day(conn):
    cur = conn.cursor()
    cur.addtypecast("v", 8)
    cur.execute("SELECT CAST('10:20:30' AS TIME) AS v")
    assert cur.fetchall() == [("10:20:30",)]
