"""A type cast of text to a number against the TDS test server: text that is such a
number converts; any other text (no number, out of range, a fraction for an int) is a
DataError naming the column and the value, where the cast gave 0, 1 or the range's end."""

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
