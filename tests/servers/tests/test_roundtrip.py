"""Full road through the real engine: each independent client creates a table of every
type, inserts edge values as literals, reads them back, sees PRINT/RAISERROR, several
result sets and row counts, and cancels a long query."""
from __future__ import annotations

import itertools
import threading
from decimal import Decimal

import pytest

from clients import DBAPI_CLIENTS, fetch_sets
from expect import LEVELS
from paramcases import read_back_failures
from sqlgen import ddl, literal
from typecases import ALL_CASES, nullable, value_at

MATRIX = ([("pytds", v) for v in ("7.0", "7.1", "7.2", "7.3", "7.4")]
          + [("pymssql", v) for v in ("7.0", "7.1", "7.3")]
          + [("pyodbc", v) for v in ("7.0", "7.1", "7.2", "7.4")])
_names = itertools.count()


def create_and_fill(cur, cl, level, table):
    """Create a table of every type the client can decode and fill it; returns (cases, rows)."""
    cases = [(cid, st, [v for v in values if cl.keep_value(st, v, level)]) for cid, st, values in ALL_CASES
             if not (cid in cl.undecodable and level >= 72)]
    cols = ", ".join(f"c_{cid} {ddl(st)}{'' if nullable(cid) else ' NOT NULL'}" for cid, st, _ in cases)
    cur.execute(f"CREATE TABLE {table} (id int NOT NULL, {cols})")
    nrows = max(len(v) for _, _, v in cases)
    rows = []
    for i in range(nrows):
        row = [value_at(cid, values, i) for cid, _, values in cases]
        rows.append(row)
        vals = ", ".join(literal(st, v) for (_, st, _), v in zip(cases, row))
        cur.execute(f"INSERT INTO {table} VALUES ({i}, {vals})")
    return cases, rows


@pytest.mark.parametrize("client,version", MATRIX, ids=[f"{c}-{v}" for c, v in MATRIX])
def test_table_of_every_type_round_trips(real_server, odbc_env, client, version):
    cl = DBAPI_CLIENTS[client]
    level = LEVELS[version]
    table = f"rt_{client}_{next(_names)}"
    conn = cl.connect(real_server, version, database="tessaly", timeout=120)
    try:
        cur = conn.cursor()
        cases, rows = create_and_fill(cur, cl, level, table)
        failures = read_back_failures(cur, cl, level, table, cases, rows)
        assert not failures, "\n".join(map(str, failures))
    finally:
        conn.close()


@pytest.mark.parametrize("client", ["pytds", "pymssql", "pyodbc"])
def test_counts_messages_and_several_results(real_server, odbc_env, client):
    cl = DBAPI_CLIENTS[client]
    conn = cl.connect(real_server, database="tessaly")
    table = f"cm_{client}_{next(_names)}"
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (a int, b nvarchar(20))")
        cur.execute(f"INSERT INTO {table} VALUES (1, N'x'), (2, N'y'), (3, NULL)")
        assert cur.rowcount == 3
        cur.execute(f"UPDATE {table} SET b = N'z' WHERE a >= 2")
        assert cur.rowcount == 2
        cur.execute(f"SELECT a FROM {table} ORDER BY a; SELECT b FROM {table} WHERE a = 1")
        assert [s for s in fetch_sets(cur) if s] == [[(1,), (2,), (3,)], [("x",)]]
        with pytest.raises(cl.Error) as e:
            cur.execute("RAISERROR('custom %s failure', 16, 1, 'raised')")
            fetch_sets(cur)
        assert "custom raised failure" in str(e.value) or cl.error_number(e.value) == 50000
        with pytest.raises(cl.Error):
            cur.execute("SELECT * FROM no_such_table")
            fetch_sets(cur)
        cur.execute("SELECT 6")
        assert cur.fetchall()[0][0] == 6
    finally:
        conn.close()


@pytest.mark.parametrize("client", ["pytds", "pymssql", "pyodbc"])
def test_procedures_in_sql_text_and_batches_that_abort(real_server, odbc_env, client):
    """EXEC and sp_executesql end with DONEPROC; a conversion error or a missing table ends
    the batch; a missing column of an existing table stops it before anything runs."""
    cl = DBAPI_CLIENTS[client]
    conn = cl.connect(real_server, database="tessaly")
    proc, table = f"pr_{client}_{next(_names)}", f"ab_{client}_{next(_names)}"
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE PROCEDURE {proc} @n int AS SET NOCOUNT ON; SELECT @n AS a, 1.5 AS b; RETURN 5")
        cur.execute(f"CREATE TABLE {table} (a int NOT NULL)")
        cur.execute(f"EXEC {proc} 7; SELECT 2; EXEC sp_executesql N'SELECT @x + 1', N'@x int', 41")
        assert [s for s in fetch_sets(cur) if s] == [[(7, Decimal("1.5"))], [(2,)], [(42,)]]
        for sql, marker in ((f"INSERT INTO {table} VALUES (1); SELECT CAST('x' AS int); "
                             f"INSERT INTO {table} VALUES (2)", "Conversion failed"),
                            (f"INSERT INTO {table} VALUES (3); SELECT * FROM nosuch; INSERT INTO {table} VALUES (4)",
                             "Invalid object name"),
                            (f"INSERT INTO {table} VALUES (5); SELECT nosuch FROM {table}", "Invalid column name")):
            with pytest.raises(cl.Error) as e:
                cur.execute(sql)
                fetch_sets(cur)
            assert marker in str(e.value)
        cur.execute(f"SELECT a FROM {table} ORDER BY a")
        assert [tuple(r) for r in cur.fetchall()] == [(1,), (3,)]
    finally:
        conn.close()


def test_print_reaches_pytds_and_pyodbc(real_server, odbc_env):
    for name in ("pytds", "pyodbc"):
        cl = DBAPI_CLIENTS[name]
        conn = cl.connect(real_server)
        try:
            cur = conn.cursor()
            cur.execute("PRINT 'printed text'; SELECT 1")
            seen = list(cur.messages or [])
            fetch_sets(cur)
            seen += list(cur.messages or [])
            assert any("printed text" in str(m) for m in seen), name
        finally:
            conn.close()


@pytest.mark.parametrize("client", ["pytds", "pyodbc"])
def test_query_timeout_cancels_and_connection_goes_on(real_server, odbc_env, client):
    cl = DBAPI_CLIENTS[client]
    conn = cl.connect(real_server, timeout=1)
    try:
        cur = conn.cursor()
        with pytest.raises(Exception):
            cur.execute("WAITFOR DELAY '00:00:30'")
        cur.execute("SELECT 8")
        assert cur.fetchall()[0][0] == 8
    finally:
        conn.close()


def test_pymssql_cancel_long_result_then_reuse(real_server):
    cl = DBAPI_CLIENTS["pymssql"]
    conn = cl.connect(real_server, timeout=120)
    try:
        cur = conn.cursor()
        timer = threading.Timer(0.5, conn._conn.cancel)
        timer.start()
        try:
            with pytest.raises(cl.Error):
                cur.execute("WAITFOR DELAY '00:00:30'")
        finally:
            timer.cancel()
        cur.execute("SELECT 9")
        assert cur.fetchall()[0][0] == 9
    finally:
        conn.close()


def test_pytds_cancel_in_the_middle_of_a_long_result(real_server):
    cl = DBAPI_CLIENTS["pytds"]
    conn = cl.connect(real_server)
    try:
        cur = conn.cursor()
        cur.execute("SELECT value FROM GENERATE_SERIES(1, 50000000)")
        assert cur.fetchone()[0] == 1
        cur.cancel()
        cur.execute("SELECT 10")
        assert cur.fetchall() == [(10,)]
    finally:
        conn.close()


def test_missing_database_and_wrong_password_with_real_engine(real_server):
    import pytds
    with pytest.raises(pytds.Error) as e:
        DBAPI_CLIENTS["pytds"].connect(real_server, database="nosuchdb")
    assert 'Cannot open database "nosuchdb"' in str(e.value)
    with pytest.raises(pytds.Error) as e:
        DBAPI_CLIENTS["pytds"].connect(real_server, password="nope")
    assert "Login failed for user 'sa'" in str(e.value)
