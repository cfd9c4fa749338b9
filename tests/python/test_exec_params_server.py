"""A procedure run by EXEC with bound parameters, against the TDS test server (which, as
SQL Server does, passes no sql_variant to a procedure parameter of another type): each
value goes with the type it binds as, and nothing is prepared or described first. A
sql_variant output comes back as the kind of value it holds; a return value the reader
cannot take is an error on a connection that goes on."""

import datetime
import itertools
import json
import struct
from decimal import Decimal

import pytest

from conftest import connect_string, start_tds_server

_names = itertools.count()

# (the procedure parameter's type, the value bound, what the procedure gives back)
KINDS = [
    ("int", 21, 21),
    ("bigint", 2**40, 2**40),
    ("nvarchar(20)", "h\u00e9llo", "h\u00e9llo"),
    ("varbinary(10)", b"\x01\x02", b"\x01\x02"),
    ("date", datetime.date(2020, 1, 2), datetime.date(2020, 1, 2)),
    ("datetime2", datetime.datetime(2020, 1, 2, 3, 4, 5), datetime.datetime(2020, 1, 2, 3, 4, 5)),
    ("decimal(10,2)", Decimal("12.34"), Decimal("12.34")),
    ("float", 2.5, 2.5),
    ("bit", True, True),
    ("sql_variant", 21, 21),
    ("sql_variant", "txt", "txt"),
]

TEXTS = ["EXEC dbo.{p} :a", "EXEC dbo.{p} @a = :a", "DECLARE @x int = 1; EXEC dbo.{p} :a"]


@pytest.mark.parametrize("text", TEXTS)
@pytest.mark.parametrize("kind, value, expected", KINDS)
def test_exec_binds_each_parameter_as_its_value(conn, tds_instance, kind, value, expected, text):
    server = tds_instance[0]
    name = f"xp_{next(_names)}"
    cur = conn.cursor()
    cur.execute(f"CREATE PROCEDURE {name} @a {kind} AS SELECT @a AS v")
    cur.execute(text.format(p=name), (value,))
    assert cur.fetchall() == [(expected,)]
    # Only the call went: no preparation declared the parameter before its value came,
    # nor ran the procedure with placeholder arguments (a date refused '0').
    sent = [json.dumps(r.to_json()) for r in server.requests.entries()]
    sent = [s for s in sent if name in s and "CREATE PROCEDURE" not in s]
    assert len(sent) == 1, sent
    assert "sp_prepare" not in sent[0] and "SQL_VARIANT" not in sent[0].upper()


# A sql_variant output of each kind, read as the kind it holds.
VARIANT_OUTPUTS = [
    ("N'text'", "text"),
    ("CAST(1.5 AS decimal(5,2))", Decimal("1.50")),
    ("CAST('2020-01-02T03:04:05' AS datetime)", datetime.datetime(2020, 1, 2, 3, 4, 5)),
    ("CAST(0x0102 AS varbinary(4))", b"\x01\x02"),
    ("NULL", None),
    ("CAST(7 AS bigint)", 7),
    ("CAST(2.5 AS float)", 2.5),
    # as a sql_variant column's cell gives it
    ("CAST('2020-01-02' AS date)", datetime.datetime(2020, 1, 2)),
]


def test_a_sql_variant_output_comes_back_as_the_value_it_holds(conn):
    cur = conn.cursor()
    for expression, expected in VARIANT_OUTPUTS:
        name = f"vo_{next(_names)}"
        cur.execute(f"CREATE PROCEDURE {name} @a sql_variant OUTPUT AS BEGIN SET @a = {expression}; "
                    "RETURN 3 END")
        assert cur.callproc(name, [None]) == (expected,), expression
        assert cur.return_value == 3
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]


def _text(s):
    return bytes([len(s)]) + s.encode("utf-16-le")


def _variant_return_value(instance):
    """RETURNSTATUS 0, a RETURNVALUE of @a as sql_variant holding `instance`, DONEPROC."""
    value = (b"\xAC" + struct.pack("<H", 1) + _text("@a") + b"\x01" + struct.pack("<IH", 0, 1)
             + b"\x62" + struct.pack("<I", 8009) + struct.pack("<I", len(instance)) + instance)
    return (b"\x79" + struct.pack("<i", 0) + value + bytes.fromhex("FE 0000 E000 0000000000000000")).hex()


@pytest.fixture(scope="module")
def odd_replies():
    info, server = start_tds_server(faults={"raw_replies": {
        # an int of two bytes
        "xv_short_int": _variant_return_value(bytes.fromhex("38 00 0100")),
        # a base type no sql_variant holds
        "xv_unknown_base": _variant_return_value(bytes.fromhex("F1 00 01020304")),
    }})
    yield info
    server.stop()


@pytest.mark.parametrize("key, text", [("xv_short_int", "base type 56"), ("xv_unknown_base", "241")])
def test_a_return_value_the_reader_cannot_take_keeps_the_connection(tessaly, odd_replies, key, text):
    c = tessaly.connect(connect_string(odd_replies, **{"Initial Catalog": "tessaly"}), autocommit=True)
    try:
        cur = c.cursor()
        # The call's value names the reply; the procedure's name must not (its
        # parameters are asked for first).
        name = f"xvp_{len(key)}"
        cur.execute(f"CREATE PROCEDURE {name} @a sql_variant OUTPUT AS SET @a = 1")
        with pytest.raises(tessaly.OperationalError, match=text):
            cur.callproc(name, [key])
        # The whole reply was read: the connection answers the next statement.
        cur.execute("SELECT 2")
        assert cur.fetchall() == [(2,)]
    finally:
        c.close()
