"""What a statement's execution reports against the TDS test server: a statement read as
a query that answers without a result set is a success (pytds on the same server reports
rowcount 1 and description None for SELECT ... INTO); an error among a query's rows comes
after the rows before it; executemany's summed count does not wrap."""

import struct

import pytest

from conftest import connect_string, start_tds_server

pytds = pytest.importorskip("pytds")

# (statement, parameters): each read as a query, each answering with a count and no rows.
NO_RESULT = [
    ("select 1 as a into #nr_t1", None),
    ("select :a as a into #nr_t2", (5,)),
    ("select ? as a into nr_real", (5,)),
    ("declare @x int; select @x = ?", (3,)),
]


def pytds_connect(login):
    return pytds.connect(dsn=login["host"], port=login["port"], user=login["user"],
                         password=login["password"], database=login["database"], autocommit=True)


@pytest.mark.parametrize("sql, params", NO_RESULT)
def test_a_select_without_a_result_set_succeeds_with_its_count(tessaly, conn, tds_login, sql, params):
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS nr_real")
    # It raised "SQL statement doesn't return rows" after it had run.
    if params is None:
        cur.execute(sql)
    else:
        cur.execute(sql, params)
    assert cur.description is None
    assert cur.rowcount == 1
    with pytest.raises(tessaly.ProgrammingError):
        cur.fetchone()
    if "nr_real" in sql:
        cur.execute("SELECT a FROM nr_real")
        assert cur.fetchall() == [(5,)]
        cur.execute("DROP TABLE nr_real")
    with pytds_connect(tds_login) as p:
        pc = p.cursor()
        pc.execute("DROP TABLE IF EXISTS nr_real")
        pc.execute(sql.replace(":a", "%s").replace("?", "%s"), params)
        assert pc.description is None and pc.rowcount == 1
        pc.execute("DROP TABLE IF EXISTS nr_real")


# SELECTs that give no result set, with the rows each handled. SQL Server ends each with
# one counted DONE that names the statement SELECT (CurCmd 0xC1), as the test server does;
# the count was dropped for want of rows and rowcount read 0 where pytds reads the count.
COUNTED = [
    ("select v into #nr_c3 from (values (1), (2), (3)) x(v)", 3),
    ("declare @x int; select @x = max(v) from (values (1), (2), (3)) x(v)", 1),
    ("declare @x int; select @x = v from (values (1), (2)) x(v)", 2),
    ("exec sp_executesql N'select v into #nr_c4 from (values (1), (2), (3), (4)) x(v)'", 4),
]


@pytest.mark.parametrize("sql, count", COUNTED)
def test_a_select_without_a_result_set_reports_the_rows_it_handled(conn, tds_login, sql, count):
    cur = conn.cursor()
    cur.execute(sql)
    assert (cur.description, cur.rowcount) == (None, count)
    with pytds_connect(tds_login) as p:
        pc = p.cursor()
        pc.execute(sql)
        assert (pc.description, pc.rowcount) == (None, count)


def test_the_same_cursor_goes_on_from_a_query_to_a_select_into_and_back(conn):
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS nr_again")
    cur.execute("SELECT 2 AS q")
    assert cur.description[0][0] == "q"
    cur.execute("SELECT ? AS a INTO nr_again", (4,))
    assert cur.description is None and cur.rowcount == 1
    cur.execute("SELECT a FROM nr_again")
    assert cur.fetchall() == [(4,)]
    cur.execute("DROP TABLE nr_again")


@pytest.mark.parametrize("ending, kept", [("commit", True), ("rollback", False)])
def test_a_select_into_inside_a_transaction_is_part_of_it(tessaly, tds_login, conn, ending, kept):
    setup = conn.cursor()
    setup.execute("DROP TABLE IF EXISTS nr_tx_into")
    setup.execute("DROP TABLE IF EXISTS nr_tx_base")
    setup.execute("CREATE TABLE nr_tx_base (a int)")
    c = tessaly.connect(**tds_login, autocommit=False)
    try:
        cur = c.cursor()
        cur.execute("INSERT INTO nr_tx_base VALUES (1)")
        # Reported as failed, the caller rolled back work that had succeeded.
        cur.execute("SELECT a * ? AS a INTO nr_tx_into FROM nr_tx_base", (7,))
        assert cur.rowcount == 1
        getattr(c, ending)()
    finally:
        c.close()
    setup.execute("SELECT COUNT(*) FROM sys.tables WHERE name = 'nr_tx_into'")
    assert setup.fetchone()[0] == (1 if kept else 0)
    if kept:
        setup.execute("SELECT a FROM nr_tx_into")
        assert setup.fetchall() == [(7,)]
    setup.execute("DROP TABLE IF EXISTS nr_tx_into")
    setup.execute("DROP TABLE nr_tx_base")


def error_token(number, severity, text):
    """An ERROR token of the server's: number, state 1, the class, the text, no server or
    procedure name, line 1."""
    body = struct.pack("<IBBH", number, 1, severity, len(text)) + text.encode("utf-16-le") + b"\0\0"
    return b"\xAA" + struct.pack("<H", len(body) + 4) + body + struct.pack("<I", 1)


# One INT column "q", rows 5 and 10, then a division by zero that ends the statement, as
# SQL Server streams a query whose fourth row fails (the test server's engine computes a
# result whole before it sends it, so the reply is given as bytes).
ROWS_THEN_ERROR = (bytes.fromhex("810100 00000000 0100 38 017100")
                   + b"".join(b"\xD1" + struct.pack("<i", v) for v in (5, 10))
                   + error_token(8134, 16, "Divide by zero error encountered.")
                   + bytes.fromhex("FD 0200 C100 0000000000000000")).hex()


@pytest.fixture(scope="module")
def streaming():
    info, server = start_tds_server(faults={"raw_replies": {"nr_rows_then_error": ROWS_THEN_ERROR}})
    yield info
    server.stop()


@pytest.mark.parametrize("fetch", ["one", "many", "all"])
def test_an_error_among_the_rows_keeps_the_rows_before_it(tessaly, streaming, fetch):
    c = tessaly.connect(connect_string(streaming), autocommit=True)
    try:
        cur = c.cursor()
        # execute raised and the rows before the error were lost.
        cur.execute("SELECT q FROM t -- nr_rows_then_error")
        assert cur.description[0][0] == "q"
        with pytest.raises(tessaly.DataError, match="Divide by zero"):
            if fetch == "one":
                assert cur.fetchone() == (5,)
                assert cur.fetchone() == (10,)
                cur.fetchone()
            elif fetch == "many":
                assert cur.fetchmany(2) == [(5,), (10,)]
                cur.fetchmany(2)
            else:
                cur.fetchall()
        # The connection goes on.
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
    finally:
        c.close()


def test_a_procedure_that_selects_twice_gives_its_first_result(conn):
    cur = conn.cursor()
    cur.execute("DROP PROCEDURE IF EXISTS nr_two_selects")
    cur.execute("CREATE PROCEDURE nr_two_selects AS BEGIN SELECT 1 AS a; SELECT 'x' AS b, 2 AS c END")
    for run in (lambda: cur.execute("EXEC nr_two_selects"), lambda: cur.callproc("nr_two_selects")):
        run()
        assert [d[0] for d in cur.description] == ["a"]
        assert cur.fetchall() == [(1,)]
        # The second result was read and dropped: the connection is free.
        cur.execute("SELECT 3")
        assert cur.fetchall() == [(3,)]


@pytest.fixture(scope="module")
def counting():
    """A server whose statements naming a key below answer a lone DONE with that count."""
    counts = {"nr_count_half": "FD 1000 C500 0000000000000080",  # 2^63
              "nr_count_max": "FD 1000 C500 FFFFFFFFFFFFFFFF"}  # 2^64 - 1
    info, server = start_tds_server(faults={"raw_replies": counts})
    yield info
    server.stop()


@pytest.mark.parametrize("key, sets, rows", [
    ("nr_count_half", 1, 2**63),  # one execution: its count whole
    ("nr_count_half", 2, 2**63 - 1),
    ("nr_count_half", 3, 2**63 - 1),
    ("nr_count_max", 2, 2**63 - 1),
])
def test_executemany_sums_counts_beyond_63_bits_saturated(tessaly, counting, key, sets, rows):
    c = tessaly.connect(connect_string(counting), autocommit=True)
    try:
        cur = c.cursor()
        # The sum past 2^63 - 1 came out as 0 (it wrapped, or was dropped).
        cur.executemany(f"UPDATE t SET a = ? -- {key}", [(i,) for i in range(sets)])
        assert cur.rowcount == rows
    finally:
        c.close()
