"""Parameters, procedures, transactions, table-valued parameters and bulk load through the
independent Python clients and the FreeTDS tools, against the real engine.

One server serves the whole module; each test works on tables of its own."""
from __future__ import annotations

import datetime as dt
import itertools
import os
import re
import subprocess
import tempfile
from decimal import Decimal

import pytest

from clients import DBAPI_CLIENTS, fetch_sets
from expect import LEVELS
from paramcases import fill_with_params, read_back_failures

_names = itertools.count()


def fresh(prefix):
    return f"{prefix}_{next(_names)}"


@pytest.fixture(scope="module")
def server(shared_server):
    return shared_server


MATRIX = ([("pytds", v) for v in ("7.0", "7.1", "7.2", "7.3", "7.4")]
          + [("pyodbc", v) for v in ("7.1", "7.2", "7.3", "7.4")])


@pytest.mark.parametrize("client,version", MATRIX, ids=[f"{c}-{v}" for c, v in MATRIX])
def test_every_type_round_trips_as_parameters(server, odbc_env, client, version):
    """Each row goes in through one parameterised INSERT (sp_executesql or sp_prepexec, NULLs,
    empty values, MAX values over 1 MiB as PLP or NTEXT/IMAGE, non-ASCII text, boundary dates,
    38-digit decimals) and comes back equal."""
    cl = DBAPI_CLIENTS[client]
    level = LEVELS[version]
    conn = cl.connect(server, version, database="tessaly", timeout=120)
    try:
        cur = conn.cursor()
        table = fresh(f"pr_{client}")
        cases, rows = fill_with_params(cur, cl, level, table)
        failures = read_back_failures(cur, cl, level, table, cases, rows)
        assert not failures, "\n".join(map(str, failures))
    finally:
        conn.close()
    rpcs = [r for r in server.server.requests.rpcs() if any(f"INSERT INTO {table} " in str(p.value) for p in r.params)]
    assert rpcs and all(r.error is None for r in rpcs)


# ------------------------------------------------------------------ pytds
PROC = ("CREATE PROCEDURE {name} @a int, @out nvarchar(30) OUTPUT, @b decimal(38,10) = 0.5 AS "
        "SET NOCOUNT ON; SET @out = N'got ' + CAST(@a AS nvarchar(10)); SELECT @a * 2 AS twice, @b AS b; "
        "RETURN @a + 1")


@pytest.mark.parametrize("version", ["7.0", "7.1", "7.2", "7.3", "7.4"])
def test_pytds_callproc_with_output_default_and_return_status(server, version):
    import pytds
    cl = DBAPI_CLIENTS["pytds"]
    conn = cl.connect(server, version, database="tessaly")
    name = fresh("pp")
    try:
        cur = conn.cursor()
        cur.execute(PROC.format(name=name))
        cur.callproc(name, (20, pytds.output(param_type="nvarchar(30)")))
        assert cur.fetchall() == [(40, Decimal("0.5000000000"))]
        while cur.nextset():
            pass
        assert cur.get_proc_return_status() == 21
        assert cur._session.output_params[1].value == "got 20"
        # a bracketed name, and a 38-digit decimal in and out
        cur.callproc(f"[dbo].[{name}]", (1, pytds.output(param_type="nvarchar(30)"),
                                         Decimal("1234567890123456789012345678.0123456789")))
        assert cur.fetchall() == [(2, Decimal("1234567890123456789012345678.0123456789"))]
    finally:
        conn.close()
    rpc = server.server.requests.rpcs(name)[-1]
    assert [(p.status, p.type) for p in rpc.params] == [(0, "INTN(4)"), (1, "NVARCHAR(60)")]


def test_a_sql_variant_reaches_only_a_sql_variant_procedure_parameter(server):
    """A procedure takes no sql_variant for a parameter of another type (206, the value
    inside notwithstanding), by a variable or through sp_executesql; its sql_variant
    parameter takes one and gives it back as an output."""
    import pytds
    cl = DBAPI_CLIENTS["pytds"]
    conn = cl.connect(server, database="tessaly")
    typed, variant = fresh("pt"), fresh("pv")
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE PROCEDURE {typed} @a int AS SELECT @a * 2 AS twice")
        cur.execute(f"CREATE PROCEDURE {variant} @a sql_variant OUTPUT AS SET @a = CAST(@a AS int) + 1")
        for text in (f"DECLARE @v sql_variant = 21; EXEC {typed} @v",
                     f"EXEC sp_executesql N'EXEC {typed} @a', N'@a sql_variant', 21"):
            with pytest.raises(pytds.Error) as info:
                cur.execute(text)
            assert info.value.msg_no == 206
            assert str(info.value) == "Operand type clash: sql_variant is incompatible with int"
        cur.execute(f"EXEC sp_executesql N'EXEC {typed} @a', N'@a bigint', 21")
        assert cur.fetchall() == [(42,)]
        cur.execute(f"DECLARE @v sql_variant = 21; EXEC {variant} @v OUTPUT; SELECT @v")
        assert cur.fetchall() == [(22,)]
    finally:
        conn.close()


def test_numbered_procedures_and_names_that_are_not_procedures(server):
    cl = DBAPI_CLIENTS["pytds"]
    conn = cl.connect(server, database="tessaly")
    try:
        cur = conn.cursor()
        cur.execute("CREATE PROCEDURE numbered AS SELECT 1 AS one")
        cur.execute("CREATE PROCEDURE numbered;2 @x int AS SELECT @x AS two")
        cur.callproc("dbo.numbered;2", (5,))
        assert cur.fetchall() == [(5,)]
        cur.callproc("numbered", ())
        assert cur.fetchall() == [(1,)]
        # an RPC name is an object name, never SQL text
        with pytest.raises(cl.Error) as e:
            cur.callproc("numbered; DROP TABLE x", ())
        assert e.value.msg_no == 2812
    finally:
        conn.close()


@pytest.mark.parametrize("version", ["7.1", "7.4"])
def test_pytds_rollback_hides_rows_and_commit_keeps_them(server, version):
    """Autocommit off: from 7.2 transaction-manager requests (a commit or rollback that begins
    the next transaction), below 7.2 the batch texts; both carry their ENVCHANGEs."""
    cl = DBAPI_CLIENTS["pytds"]
    table = fresh("tr")
    setup = cl.connect(server, version, database="tessaly")
    setup.cursor().execute(f"CREATE TABLE {table} (a int)")
    setup.close()
    import pytds
    conn = pytds.connect(dsn=server.host, port=server.port, user=server.user, password=server.password,
                         database="tessaly", autocommit=False, login_timeout=10, timeout=30,
                         tds_version=cl.tds_version(version))
    spid = None
    try:
        cur = conn.cursor()
        cur.execute("SELECT @@SPID")
        spid = cur.fetchone()[0]
        cur.execute(f"INSERT INTO {table} VALUES (%s)", (1,))
        conn.rollback()
        cur.execute(f"INSERT INTO {table} VALUES (%s)", (2,))
        conn.commit()
        cur.execute(f"SELECT a FROM {table}")
        assert cur.fetchall() == [(2,)]
        conn.commit()
    finally:
        conn.close()
    tms = server.server.requests.entries(spid, "tm")
    if LEVELS[version] >= 72:
        assert [t.tm for t in tms][:3] == ["BEGIN_XACT", "ROLLBACK_XACT", "COMMIT_XACT"]
        assert all(r.descriptor for r in server.server.requests.entries(spid, "rpc"))
    else:
        assert not tms


def test_pytds_table_valued_parameters(server):
    import pytds
    cl = DBAPI_CLIENTS["pytds"]
    conn = cl.connect(server, database="tessaly")
    try:
        cur = conn.cursor()
        cur.execute("CREATE TYPE dbo.Pairs AS TABLE (k int NOT NULL, v nvarchar(40), d decimal(38,10))")
        cur.execute("CREATE PROCEDURE take_pairs @total int OUTPUT, @p dbo.Pairs READONLY AS "
                    "SELECT @total = SUM(k) FROM @p; SELECT k, v, d FROM @p ORDER BY k; RETURN 7")
        rows = [(1, "één 日本", Decimal("-1234567890123456789012345678.0123456789")), (2, None, None),
                (3, "", Decimal("0E-10"))]
        cur.execute("SELECT k, v, d FROM %s ORDER BY k", (pytds.TableValuedParam(type_name="dbo.Pairs", rows=rows),))
        assert cur.fetchall() == rows
        cur.callproc("take_pairs", (pytds.output(param_type="int"),
                                    pytds.TableValuedParam(type_name="dbo.Pairs", rows=rows)))
        assert cur.fetchall() == rows
        while cur.nextset():
            pass
        assert cur.get_proc_outputs() == [6] and cur.get_proc_return_status() == 7
        # READONLY: the procedure cannot change its table parameter
        cur.execute("CREATE PROCEDURE change_pairs @p dbo.Pairs READONLY AS DELETE FROM @p")
        with pytest.raises(cl.Error) as e:
            cur.callproc("change_pairs", (pytds.TableValuedParam(type_name="dbo.Pairs", rows=rows),))
        assert e.value.msg_no == 10700
    finally:
        conn.close()
    tvp = server.server.requests.rpcs("take_pairs")[-1].params[1]
    assert tvp.type == "TVP(dbo.Pairs)" and tvp.value.rows == rows


def test_pytds_copy_to_bulk_loads_rows(server):
    import pytds
    from pytds.tds_types import DateTime2Type, DecimalType, IntType, NVarCharType
    cl = DBAPI_CLIENTS["pytds"]
    conn = cl.connect(server, database="tessaly")
    table = fresh("bulk")
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (id int IDENTITY, a int NOT NULL, b nvarchar(20), "
                    "c decimal(38,2), d datetime2(7) DEFAULT '2000-01-01')")
        rows = [(1, "Grüße 日本", Decimal("123456789012345678901234567890123456.78"),
                 dt.datetime(9999, 12, 31, 23, 59, 59, 999999)), (2, None, None, None)]
        columns = [pytds.Column("a", type=IntType()), pytds.Column("b", type=NVarCharType(size=20)),
                   pytds.Column("c", type=DecimalType(precision=38, scale=2)),
                   pytds.Column("d", type=DateTime2Type(precision=7))]
        cur.copy_to(table_or_view=table, columns=columns, data=rows, keep_nulls=True)
        cur.copy_to(table_or_view=table, columns=["a", "b"], data=[("3", "text row")])
        cur.execute(f"SELECT id, a, b, c, d FROM {table} ORDER BY id")
        assert cur.fetchall() == [(1,) + rows[0], (2,) + rows[1], (3, 3, "text row", None, dt.datetime(2000, 1, 1))]
    finally:
        conn.close()
    bulks = server.server.requests.entries(kind="bulk")
    assert [b.rows for b in bulks[-2:]] == [2, 1]


# ------------------------------------------------------------------ pyodbc (FreeTDS ODBC)
@pytest.mark.parametrize("version", ["7.1", "7.4"])
def test_pyodbc_prepared_execution_and_two_result_sets(server, odbc_env, version):
    cl = DBAPI_CLIENTS["pyodbc"]
    conn = cl.connect(server, version, database="tessaly")
    table = fresh("po")
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (a int, b nvarchar(20))")
        sql = f"INSERT INTO {table} VALUES (?, ?)"
        for i, s in ((1, "x"), (2, "y"), (3, None)):
            cur.execute(sql, i, s)
            assert cur.rowcount == 1
        cur.execute(f"UPDATE {table} SET b = ? WHERE a >= ?", "z", 2)
        assert cur.rowcount == 2
        cur.execute(f"SELECT a FROM {table} WHERE a <= ? ORDER BY a; SELECT b FROM {table} WHERE a = ?", 3, 1)
        assert [s for s in fetch_sets(cur) if s] == [[(1,), (2,), (3,)], [("x",)]]
        with pytest.raises(cl.Error) as e:
            cur.execute("SELECT * FROM no_such_table WHERE a = ?", 1)
        assert "Invalid object name" in str(e.value)
        cur.execute("SELECT ? + 1", 5)
        assert cur.fetchone()[0] == 6
    finally:
        conn.close()
    rpcs = [r for r in server.server.requests.rpcs() if any(f"INSERT INTO {table}" in str(p.value) for p in r.params)]
    assert rpcs and {r.proc for r in rpcs} <= {"sp_prepexec", "sp_prepare", "sp_execute", "sp_executesql"}


@pytest.mark.parametrize("version", ["7.1", "7.4"])
def test_pyodbc_rollback_hides_rows_and_commit_keeps_them(server, odbc_env, version):
    cl = DBAPI_CLIENTS["pyodbc"]
    table = fresh("pt")
    conn = cl.connect(server, version, database="tessaly")
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (a int)")
        spid = cur.execute("SELECT @@SPID").fetchall()[0][0]
        conn.autocommit = False
        cur.execute(f"INSERT INTO {table} VALUES (?)", 1)
        conn.rollback()
        cur.execute(f"INSERT INTO {table} VALUES (?)", 2)
        conn.commit()
        cur.execute(f"SELECT a FROM {table}")
        assert [tuple(r) for r in cur.fetchall()] == [(2,)]
        conn.commit()
    finally:
        conn.close()
    tms = [t.tm for t in server.server.requests.entries(spid, "tm")]
    assert tms[:3] == (["BEGIN_XACT", "ROLLBACK_XACT", "COMMIT_XACT"] if LEVELS[version] >= 72 else [])


# ------------------------------------------------------------------ pymssql (FreeTDS db-lib)
def test_pymssql_callproc_with_output_and_return_status(server):
    import pymssql
    cl = DBAPI_CLIENTS["pymssql"]
    conn = cl.connect(server, database="tessaly")
    rows_proc, out_proc = fresh("mp"), fresh("mo")
    try:
        cur = conn.cursor()
        cur.execute(PROC.format(name=rows_proc))
        cur.execute(f"CREATE PROCEDURE {out_proc} @a int, @out nvarchar(30) OUTPUT AS SET NOCOUNT ON; "
                    "SET @out = N'got ' + CAST(@a AS nvarchar(10)); RETURN @a + 1")
        # db-lib hands output values over before any rows: a procedure without rows gives them
        assert cur.callproc(out_proc, (20, pymssql.output(str, ""))) == (20, "got 20")
        assert cur.returnvalue == 21
        # and reports a procedure's rows after the call, as the next result
        cur.callproc(rows_proc, (20, pymssql.output(str, ""), Decimal("2.5")))
        cur.nextset()
        assert cur.fetchall() == [(40, Decimal("2.5000000000"))]
    finally:
        conn.close()
    rpc = server.server.requests.rpcs(out_proc)[-1]
    assert [p.status for p in rpc.params] == [0, 1]


# ------------------------------------------------------------------ FreeTDS tools
@pytest.fixture
def freetds_conf(server):
    d = tempfile.mkdtemp(prefix="freetds")
    conf = os.path.join(d, "freetds.conf")
    with open(conf, "w") as f:
        f.write(f"[testsrv]\n\thost = {server.host}\n\tport = {server.port}\n\ttds version = 7.4\n"
                "\tclient charset = UTF-8\n")
    return dict(os.environ, FREETDSCONF=conf, LANG="C.UTF-8", LC_ALL="C.UTF-8"), d


def test_freebcp_out_and_in(server, freetds_conf):
    env, d = freetds_conf
    cl = DBAPI_CLIENTS["pytds"]
    src, dst = fresh("bcp_src"), fresh("bcp_dst")
    conn = cl.connect(server, database="tessaly")
    cur = conn.cursor()
    ddl = "(id int NOT NULL, name nvarchar(20), amount decimal(38,2), d datetime, note varchar(30), g uniqueidentifier)"
    cur.execute(f"CREATE TABLE {src} {ddl}")
    cur.execute(f"CREATE TABLE {dst} {ddl}")
    cur.execute(f"INSERT INTO {src} VALUES (1, N'één 日本', 123456789012345678901234567890123456.78, "
                f"'2020-01-02 03:04:05.997', 'x', '6F9619FF-8B86-D011-B42D-00C04FC964FF'), "
                f"(2, NULL, NULL, NULL, NULL, NULL), (3, N'', -1.5, '1753-01-01', '', NULL)")
    data = os.path.join(d, "rows.dat")
    for table, direction in ((src, "out"), (dst, "in")):
        r = subprocess.run(["freebcp", f"tessaly.dbo.{table}", direction, data, "-S", "testsrv", "-U", server.user,
                            "-P", server.password, "-c", "-t", "|"], env=env, capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0 and "3 rows copied" in r.stdout, r.stdout + r.stderr
    cur.execute(f"SELECT * FROM {src} ORDER BY id")
    want = cur.fetchall()
    cur.execute(f"SELECT * FROM {dst} ORDER BY id")
    assert cur.fetchall() == want
    conn.close()
    bulk = server.server.requests.entries(kind="bulk")[-1]
    assert bulk.rows == 3 and bulk.error is None


def _received_packets(dump_path):
    """The packets a FreeTDS program logged as received (TDSDUMP), as bytes."""
    packets, cur = [], None
    with open(dump_path, errors="replace") as f:
        for line in f:
            if "Received packet" in line:
                cur = bytearray()
                packets.append(cur)
            elif cur is not None and re.match(r"^[0-9a-f]{4} ", line):
                cur += bytes.fromhex(" ".join(line[5:].split("|")[0].replace("-", " ").split()))
            else:
                cur = None
    return [bytes(p) for p in packets]


def test_tsql_71_transaction_texts_with_their_envchanges(server, tsql_path):
    from test_tsql import run_tsql
    table = fresh("ts")
    dump = os.path.join(tempfile.mkdtemp(prefix="tsql"), "dump.log")
    os.environ["TDSDUMP"] = dump
    try:
        rc, out, err = run_tsql(tsql_path, server, [
            f"CREATE TABLE {table} (a int)", "BEGIN TRANSACTION", f"INSERT INTO {table} VALUES (1)",
            "SELECT @@TRANCOUNT AS n", "ROLLBACK TRANSACTION",
            f"BEGIN TRAN; INSERT INTO {table} VALUES (2); SAVE TRANSACTION s; INSERT INTO {table} VALUES (3); "
            "ROLLBACK TRANSACTION s; COMMIT TRANSACTION",
            f"SELECT a AS kept FROM {table}"], tds="7.1", database="tessaly")
    finally:
        del os.environ["TDSDUMP"]
    assert rc == 0, err
    assert re.search(r"n\s+1\s", out) and re.search(r"kept\s+2\s", out) and "\n3\n" not in out
    received = b"".join(_received_packets(dump))
    # BEGIN (8, a descriptor of 8 bytes), ROLLBACK (10) and COMMIT (9): at 7.1 too
    assert received.count(b"\xe3\x0b\x00\x08\x08") == 2
    assert received.count(b"\xe3\x0b\x00\x0a\x00\x08") == 1
    assert received.count(b"\xe3\x0b\x00\x09\x00\x08") == 1
