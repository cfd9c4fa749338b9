"""Results through the cursor against the bundled test server: statements that are no
query but answer with rows, the description of every common column type, and values
of parameters that have no column."""

import datetime
import decimal
import uuid

import pytest


@pytest.fixture
def table(conn):
    name = "r_" + uuid.uuid4().hex[:12]
    yield name
    conn.cursor().execute(f"DROP TABLE IF EXISTS {name}")


def test_a_procedure_that_selects_gives_its_rows(conn, table):
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (n int, s nvarchar(10))")
    cur.executemany(f"INSERT INTO {table} VALUES (?, ?)", [(1, "a"), (2, "b"), (3, "c")])
    proc = "p_" + table
    cur.execute(f"CREATE PROCEDURE {proc} @least int AS SELECT n, s FROM {table} WHERE n >= @least ORDER BY n")
    try:
        for statement, args, expected in [
            (f"EXEC {proc} 2", (), [(2, "b"), (3, "c")]),
            (f"EXEC {proc} @least = ?", (1,), [(1, "a"), (2, "b"), (3, "c")]),
            (f"EXEC {proc} 9", (), []),
        ]:
            cur.execute(statement, *args)
            assert [d[0] for d in cur.description] == ["n", "s"], statement
            assert [tuple(r) for r in cur.fetchall()] == expected, statement
            assert cur.rowcount == len(expected), statement
        # The same text again reads its rows again; a statement without rows after it
        # clears the description.
        cur.execute(f"EXEC {proc} 3")
        cur.execute(f"EXEC {proc} 3")
        assert cur.fetchone() == (3, "c") and cur.fetchone() is None
        cur.execute(f"UPDATE {table} SET s = 'x' WHERE n = 1")
        assert cur.description is None and cur.rowcount == 1
        with pytest.raises(conn.ProgrammingError, match="does not return rows"):
            cur.fetchone()
    finally:
        cur.execute(f"DROP PROCEDURE {proc}")


def test_a_batch_that_ends_in_a_select_gives_its_rows(conn, table):
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (n int)")
    cur.execute(f"INSERT INTO {table} VALUES (7); INSERT INTO {table} VALUES (8); "
                f"SELECT n, n * 2 AS twice FROM {table} ORDER BY n")
    assert [d[0] for d in cur.description] == ["n", "twice"]
    assert [tuple(r) for r in cur.fetchall()] == [(7, 14), (8, 16)]
    # The rows were inserted (autocommit) and another cursor sees them.
    other = conn.cursor()
    other.execute(f"SELECT COUNT(*) FROM {table}")
    assert other.fetchone()[0] == 2


# (column type, type_code, DB-API group): the codes of the module's type objects.
COLUMNS = [
    ("bit", 301, "NUMBER"),
    ("tinyint", 302, "NUMBER"),
    ("smallint", 303, "NUMBER"),
    ("int", 304, "NUMBER"),
    ("bigint", 305, "NUMBER"),
    ("decimal(12,3)", 306, "NUMBER"),
    ("numeric(5,0)", 306, "NUMBER"),
    ("smallmoney", 307, "NUMBER"),
    ("money", 308, "NUMBER"),
    ("float", 309, "NUMBER"),
    ("real", 310, "NUMBER"),
    ("datetime", 311, "DATETIME"),
    ("smalldatetime", 312, "DATETIME"),
    ("date", 313, "DATETIME"),
    ("time(3)", 314, "DATETIME"),
    ("datetime2(3)", 315, "DATETIME"),
    ("datetimeoffset(3)", 316, "DATETIME"),
    ("char(4)", 317, "STRING"),
    ("varchar(20)", 318, "STRING"),
    ("varchar(max)", 318, "STRING"),
    ("nchar(4)", 320, "STRING"),
    ("nvarchar(20)", 321, "STRING"),
    ("nvarchar(max)", 321, "STRING"),
    ("binary(4)", 323, "BINARY"),
    ("varbinary(20)", 324, "BINARY"),
    ("varbinary(max)", 324, "BINARY"),
    ("uniqueidentifier", 327, "ROWID"),
]


def test_description_names_every_common_type(tessaly, conn, table):
    cur = conn.cursor()
    columns = ", ".join(f"c{i} {column}" for i, (column, _, _) in enumerate(COLUMNS))
    cur.execute(f"CREATE TABLE {table} ({columns})")
    cur.execute(f"SELECT * FROM {table}")
    assert cur.fetchall() == []
    assert len(cur.description) == len(COLUMNS)
    for item, (column, code, group) in zip(cur.description, COLUMNS):
        assert len(item) == 7 and item[6] is True, column
        assert item[1] == code, (column, item[1])
        assert item[1] == getattr(tessaly, group), column
    decimal_item = cur.description[5]
    assert (decimal_item[4], decimal_item[5]) == (12, 3)


# A parameter with no column to take its type from keeps its value and its kind.
@pytest.mark.parametrize("value", [5, -(2**40), "caf\u00e9 \u4e2d", decimal.Decimal("-12.3450"), b"\x00\xff\x01",
                                   datetime.datetime(2024, 2, 29, 23, 59, 59, 123456), None],
                         ids=["int", "bigint", "str", "decimal", "bytes", "datetime", "none"])
def test_a_parameter_without_a_column_keeps_its_value(conn, value):
    cur = conn.cursor()
    cur.execute("select :v", {"v": value})
    (got,) = cur.fetchone()
    # Bytes typed VARBINARY(MAX) come back as the module's binary type, equal to them.
    assert got == value and (type(got) is type(value) or isinstance(value, bytes))
    # The same text again with a value of another kind.
    cur.execute("select :v", {"v": 7})
    assert cur.fetchone()[0] == 7
