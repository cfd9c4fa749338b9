"""callproc against the TDS test server: the procedure's parameters come from the
server, the call goes out by name, and the call returns the arguments with the output
values in their places; rows a procedure selects are fetched like a query's."""

import contextlib
import uuid

import pytest

from conftest import connect_string, login_of, start_tds_server


# The describing procedures: the one asked from TDS 7.2 on, and the one before it.
DESCRIBERS = ["sp_procedure_params_100_rowset", "sp_procedure_params_rowset"]


@contextlib.contextmanager
def server_lacking(tessaly, missing, error, tds_version=None, **faults):
    """A test server of its own without the `missing` procedures (a call of one answered
    with `error`, 0 for 2812), and an autocommit connection to it: (connection, server,
    login keywords); the connection is closed and the server stopped after."""
    config = {} if tds_version is None else {"tds_version": tds_version}
    info, server = start_tds_server(
        faults=dict(faults, missing_procedures=missing, missing_procedure_error=error), **config)
    try:
        c = tessaly.connect(**login_of(info), autocommit=True)
        try:
            yield c, server, login_of(info)
        finally:
            c.close()
    finally:
        server.stop(timeout=5)


def inserting_procedure(c, table, name):
    """Makes the table (a int) and the procedure `name` @a int that inserts @a into it, on
    a cursor of `c` that it returns."""
    cur = c.cursor()
    cur.execute(f"CREATE TABLE {table} (a int)")
    cur.execute(f"CREATE PROCEDURE {name} @a int AS INSERT INTO {table} VALUES (@a)")
    return cur


@pytest.fixture
def conn(tessaly, tds_server):
    c = tessaly.connect(connect_string(tds_server), autocommit=True)
    yield c
    c.close()


def test_in_out_inout_and_return_status(conn):
    cur = conn.cursor()
    cur.execute("IF OBJECT_ID('cp_io') IS NOT NULL DROP PROCEDURE cp_io")
    cur.execute(
        "CREATE PROCEDURE cp_io @a int, @b nvarchar(20) OUTPUT, @c int OUTPUT AS BEGIN "
        "SET @b = N'in ' + CAST(@a AS nvarchar(10)); SET @c = @c * 2; RETURN 7 END"
    )
    cases = [
        ((5, None, 21), (5, "in 5", 42)),
        ((-1, "ignored", 0), (-1, "in -1", 0)),
        ((0, "", None), (0, "in 0", None)),
    ]
    for args, expected in cases:
        assert cur.callproc("cp_io", args) == expected
        assert cur.return_value == 7
    # The arguments also go one by one after the name.
    assert cur.callproc("cp_io", 3, None, 4) == (3, "in 3", 8)


def test_rows_of_a_procedure_are_fetched(conn):
    cur = conn.cursor()
    cur.execute("IF OBJECT_ID('cp_rows') IS NOT NULL DROP PROCEDURE cp_rows")
    cur.execute(
        "CREATE PROCEDURE cp_rows @n int AS BEGIN "
        "SELECT @n AS a, N'x' AS b UNION ALL SELECT @n + 1, N'y' ORDER BY a END"
    )
    assert cur.callproc("cp_rows", [10]) == (10,)
    assert [d[0] for d in cur.description] == ["a", "b"]
    assert cur.fetchall() == [(10, "x"), (11, "y")]
    # The same cursor runs an ordinary statement afterwards.
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]


def test_procedure_without_parameters_and_errors(conn, tessaly):
    cur = conn.cursor()
    cur.execute("IF OBJECT_ID('cp_none') IS NOT NULL DROP PROCEDURE cp_none")
    cur.execute("CREATE PROCEDURE cp_none AS BEGIN RETURN 3 END")
    assert cur.callproc("cp_none") is None
    assert cur.return_value == 3
    # A name that runs as given: an unknown procedure is the server's error.
    with pytest.raises(tessaly.Error):
        cur.callproc("cp_not_there", [1])
    cur.execute("IF OBJECT_ID('cp_two') IS NOT NULL DROP PROCEDURE cp_two")
    cur.execute("CREATE PROCEDURE cp_two @a int, @b int AS SELECT @a + @b")
    with pytest.raises(tessaly.Error, match="incorrect number of parameter values"):
        cur.callproc("cp_two", [1])


def test_untyped_none_and_select_value(conn):
    cur = conn.cursor()
    cur.execute("SELECT :v", {"v": 5})
    assert cur.fetchall() == [(5,)]
    # a table of the database: a #temp table made by one execute() must outlive it, which
    # needs the statement sent as a plain batch, not a prepared execution
    cur.execute("IF OBJECT_ID('cp_nulls') IS NOT NULL DROP TABLE cp_nulls")
    cur.execute("CREATE TABLE cp_nulls (i int, d decimal(10,2), dt date, s nvarchar(max), "
                "b varbinary(max), g uniqueidentifier)")
    cur.execute("INSERT INTO cp_nulls VALUES (?, ?, ?, ?, ?, ?)", [None] * 6)
    cur.execute("SELECT * FROM cp_nulls")
    assert cur.fetchall() == [(None,) * 6]


@pytest.mark.parametrize("name,called", [("print", "print"), ("select", "select"), ("if", "dbo.if"),
                                         ("cp plain", "cp plain"), ("cp_word", "[cp_word]")])
def test_a_procedure_named_by_a_word_of_the_language_is_called(conn, name, called):
    # The call text wrote the name bare: "EXEC print ..." failed with "Incorrect syntax
    # near the keyword 'PRINT'".
    cur = conn.cursor()
    quoted = "[" + name + "]"
    cur.execute(f"IF OBJECT_ID('{quoted}') IS NOT NULL DROP PROCEDURE {quoted}")
    cur.execute(f"CREATE PROCEDURE {quoted} @a int, @b int OUTPUT AS BEGIN SET @b = @a * 2; RETURN 5 END")
    try:
        assert cur.callproc(called, [4, None]) == (4, 8)
        assert cur.return_value == 5
    finally:
        cur.execute(f"DROP PROCEDURE {quoted}")


# ---- the cost of a call: one request, no handle left at the server

@pytest.fixture
def server(tds_instance):
    return tds_instance[0]


def spid_of(cur):
    cur.execute("SELECT @@SPID")
    return cur.fetchall()[0][0]


def requests_of(server, spid):
    return [(e.kind, e.proc) for e in server.requests.entries(spid) if e.kind in ("batch", "rpc", "tm")]


def fresh_proc(cur, params, body):
    name = "cp_" + uuid.uuid4().hex[:12]
    cur.execute(f"CREATE PROCEDURE {name} {params} AS BEGIN {body} END")
    return name


@pytest.mark.parametrize("autocommit", [True, False])
def test_twenty_calls_leave_no_handle_and_describe_the_procedure_once(tessaly, tds_server, server, autocommit):
    # Each call sent the parameter rowset, an sp_prepare, a SET FMTONLY ON ... sp_execute
    # batch and the call, and no sp_unprepare: 20 calls left 20 handles open.
    conn = tessaly.connect(connect_string(tds_server), autocommit=True)
    try:
        cur = conn.cursor()
        name = fresh_proc(cur, "@a int, @b int OUTPUT", "SET @b = @a * 2; SELECT @a AS a; RETURN 3")
        spid = spid_of(cur)
        conn.autocommit = autocommit
        server.requests.clear()
        for i in range(20):
            assert cur.callproc(name, [i, None]) == (i, 2 * i)
            assert cur.return_value == 3
            assert cur.fetchall() == [(i,)]
            assert [d[0] for d in cur.description] == ["a"]
        conn.commit()
        assert server.prepared_handles(spid) == 0
        sent = [r for r in requests_of(server, spid) if r[0] != "tm"]
        # Under autocommit, after a statement (which may have begun a transaction its
        # server did not announce), the session's first description asks the levels
        # first; inside a transaction the describing procedure is called through a guard
        # that calls it only where the server holds it.
        if autocommit:
            assert sent.pop(0) == ("batch", None)
            assert sent[0][0] == "rpc" and sent[0][1].endswith("[sys].[sp_procedure_params_100_rowset]")
        else:
            assert sent[0] == ("rpc", "sp_executesql")
        # commit() ends the levels and begins the next transaction in one batch
        assert sent[1:] == [("rpc", name)] * 20 + ([] if autocommit else [("batch", None)])
    finally:
        conn.close()


def test_the_sessions_own_change_of_a_procedure_is_described_anew(conn, server):
    cur = conn.cursor()
    name = fresh_proc(cur, "@a int", "RETURN @a")
    assert cur.callproc(name, [4]) == (4,) and cur.return_value == 4
    # Dropped and made again with other parameters by this session's own statements.
    cur.execute(f"DROP PROCEDURE {name}")
    cur.execute(f"CREATE PROCEDURE {name} @a int, @b nvarchar(10) OUTPUT AS BEGIN SET @b = N'x'; RETURN @a + 1 END")
    assert cur.callproc(name, [4, None]) == (4, "x") and cur.return_value == 5


def test_the_sessions_own_change_in_a_statement_it_runs_from_text_is_described_anew(conn):
    # The change came in a string (dynamic SQL), which the session did not count as naming
    # a procedure: the parameter made OUTPUT went on as an input, its new value never read.
    cur = conn.cursor()
    name = fresh_proc(cur, "@a int", "SET @a = @a + 1")
    assert cur.callproc(name, [4]) == (4,)
    cur.execute(f"EXEC sp_executesql N'DROP PROCEDURE {name}'")
    cur.execute(f"EXEC sp_executesql N'CREATE PROCEDURE {name} @a int OUTPUT AS SET @a = @a + 1'")
    assert cur.callproc(name, [4]) == (5,)


def test_a_call_failing_after_another_session_changed_the_procedure_asks_again(tessaly, tds_server, conn):
    cur = conn.cursor()
    name = fresh_proc(cur, "@a int", "RETURN @a")
    assert cur.callproc(name, [4]) == (4,)
    other = tessaly.connect(connect_string(tds_server), autocommit=True)
    try:
        oc = other.cursor()
        oc.execute(f"DROP PROCEDURE {name}")
        oc.execute(f"CREATE PROCEDURE {name} @a int, @b int AS RETURN @a + @b")
    finally:
        other.close()
    # This session still holds the old description: the server refuses the call, whose
    # failure drops it, and the next call is described anew.
    with pytest.raises(tessaly.Error, match="expects parameter '@b'"):
        cur.callproc(name, [4])
    assert cur.callproc(name, [4, 5]) == (4, 5) and cur.return_value == 9


@pytest.mark.parametrize("login_database", [None, "tessaly"])
def test_a_procedure_of_one_name_in_two_databases_has_each_its_own_parameters(tessaly, tds_server,
                                                                              login_database):
    # The parameters were asked of the login's database whatever USE had chosen since.
    extra = {"Database": login_database} if login_database else {}
    conn = tessaly.connect(connect_string(tds_server, **extra), autocommit=True)
    cur = conn.cursor()
    name = "cp_" + uuid.uuid4().hex[:12]
    cur.execute("USE tessaly")
    cur.execute(f"CREATE PROCEDURE {name} @a int AS RETURN @a")
    cur.execute("USE master")
    cur.execute(f"CREATE PROCEDURE {name} @a int, @b int AS RETURN @a * @b")
    assert cur.callproc(name, [3, 4]) == (3, 4) and cur.return_value == 12
    cur.execute("USE tessaly")
    assert cur.callproc(name, [3]) == (3,) and cur.return_value == 3
    cur.execute("USE master")
    assert cur.callproc(name, [2, 5]) == (2, 5) and cur.return_value == 10
    # A USE inside statement text (with parameters, sp_executesql's) lasts to its end.
    cur.execute("USE tessaly; SELECT ? AS a", (1,))
    assert cur.fetchall() == [(1,)]
    assert cur.callproc(name, [2, 5]) == (2, 5) and cur.return_value == 10
    conn.close()


@pytest.mark.parametrize("before, after, args, status", [
    ("@a int", "@a int, @b int", [4, 5], 9),           # a parameter more
    ("@a int, @b int", "@a int", [4], 4),               # one fewer
    ("@a int", "@a int, @b int", iter, 9),             # the arguments of an iterator, read once
    ("@a int", "", None, 0),                            # none left
])
def test_arguments_that_fit_another_sessions_change_are_bound_to_the_procedure_of_now(
        tessaly, tds_server, conn, before, after, args, status):
    # The session kept the procedure's old parameters, and the call was refused before
    # anything went out ("the statement takes 1, parameter set 1 gives 2"), every time:
    # nothing failed at the server to make the session ask again.
    cur = conn.cursor()
    name = fresh_proc(cur, before, "RETURN 0")
    cur.callproc(name, [1] * before.count("@"))
    other = tessaly.connect(connect_string(tds_server), autocommit=True)
    try:
        oc = other.cursor()
        oc.execute(f"DROP PROCEDURE {name}")
        body = " + ".join(p.split()[0] for p in after.split(",")) if after else "0"
        oc.execute(f"CREATE PROCEDURE {name} {after} AS RETURN {body}")
    finally:
        other.close()
    for _ in range(2):
        values = [4, 5] if args is iter else args
        given = () if values is None else (iter(values) if args is iter else values,)
        assert cur.callproc(name, *given) == (tuple(values) if values else None)
        assert cur.return_value == status


@pytest.mark.parametrize("error", [0, 33557097])
def test_a_server_that_cannot_describe_a_procedure_has_it_called_by_name_with_the_arguments(tessaly, error):
    # On a server without the parameter rowset every callproc failed (error 2812 for the
    # describing procedure, or a number of the server's own, class 16); pytds and pymssql
    # call the procedure there. The call goes by name with the arguments as inputs, in
    # their order; the session stops asking.
    with server_lacking(tessaly, DESCRIBERS[:1], error) as (c, server, _):
        cur = c.cursor()
        cur.execute("CREATE PROCEDURE nodesc @a int, @b nvarchar(10) AS SELECT @a + 1, @b")
        for n in (1, 2):
            server.requests.clear()
            assert cur.callproc("nodesc", (41, "x")) == (41, "x")
            assert tuple(cur.fetchone()) == (42, "x")
            described = [e for e in server.requests.entries() if "sp_procedure_params" in str(e.proc or "")]
            assert len(described) == (1 if n == 1 else 0), described
        assert cur.callproc("nodesc", [1, "y"]) == (1, "y")
        assert tuple(cur.fetchone()) == (2, "y")


@pytest.mark.parametrize("version", ["7.4", "7.2"])
@pytest.mark.parametrize("autocommit", [True, False])
def test_asking_a_server_that_cannot_describe_keeps_the_transaction(tessaly, autocommit, version):
    # A server that lacks the describing procedure and ends the transaction on that
    # error (as another T-SQL server does) cost the caller the insert before the call:
    # the call failed, or with autocommit off the insert was gone at the next commit.
    # Asked inside a transaction, the server is asked only where it holds the procedure:
    # the call runs by name and the insert stays, as pytds and pymssql keep it.
    with server_lacking(tessaly, DESCRIBERS, 33557097, tds_version=version) as (c, server, _):
        cur = inserting_procedure(c, "dt", "dtp")
        c.autocommit = autocommit
        if autocommit:
            cur.execute("BEGIN TRANSACTION")
        cur.execute("INSERT INTO dt VALUES (3)")
        server.requests.clear()
        cur.callproc("dtp", (100,))
        assert not [e for e in server.requests.entries() if e.error], server.requests.entries()
        cur.callproc("dtp", (101,))
        if autocommit:
            cur.execute("SELECT @@TRANCOUNT")
            assert cur.fetchone()[0] == 1
            cur.execute("COMMIT TRANSACTION")
        else:
            c.commit()
        cur.execute("SELECT a FROM dt ORDER BY a")
        assert [r[0] for r in cur.fetchall()] == [3, 100, 101]


@pytest.mark.parametrize("error,autocommit", [(33557097, False), (0, True)])
def test_a_describe_that_ends_no_work_lets_the_call_run_by_name(tessaly, error, autocommit):
    # Nothing was lost, yet the call failed saying the server had ended the transaction:
    # with autocommit off the describe's error ended the one begun for this very call
    # (no statement had run in it); inside the caller's BEGIN TRANSACTION under autocommit
    # a server answering 2812 ends nothing, and the transaction was judged by the
    # driver's own, which was none. The call runs by name in a transaction, and a fresh
    # session reads what the server holds.
    with server_lacking(tessaly, DESCRIBERS[:1], error) as (c, server, login):
        cur = inserting_procedure(c, "dn", "dnp")
        c.autocommit = autocommit
        if autocommit:
            cur.execute("BEGIN TRANSACTION; INSERT INTO dn VALUES (3)")
        assert cur.callproc("dnp", (100,)) == (100,)
        cur.execute("SELECT @@TRANCOUNT")
        assert cur.fetchone()[0] == 1
        if autocommit:
            cur.execute("COMMIT TRANSACTION")
        else:
            c.rollback()
        c.close()
        fresh = tessaly.connect(**login)
        try:
            fc = fresh.cursor()
            fc.execute("SELECT a FROM dn ORDER BY a")
            assert [r[0] for r in fc.fetchall()] == ([3, 100] if autocommit else [])
        finally:
            fresh.close()


def test_a_describe_inside_a_transaction_the_server_did_not_announce_keeps_it(tessaly):
    # The server announces no BEGIN TRANSACTION: the caller's transaction under autocommit
    # was not seen, the describe's error ended it, and the call ran by name as if the
    # caller's insert stood; it was gone. The levels are asked before the session's first
    # description, so the describe goes through its guard and the transaction stands.
    with server_lacking(tessaly, DESCRIBERS[:1], 33557097,
                        loose_tran_announcements=True) as (c, server, _):
        cur = inserting_procedure(c, "du", "dup")
        cur.execute("BEGIN TRANSACTION; INSERT INTO du VALUES (3)")
        cur.callproc("dup", (100,))
        cur.execute("SELECT @@TRANCOUNT")
        assert cur.fetchone()[0] == 1
        cur.execute("COMMIT TRANSACTION")
        cur.execute("SELECT a FROM du ORDER BY a")
        assert [r[0] for r in cur.fetchall()] == [3, 100]


@pytest.mark.parametrize("error, ended", [(0, False), (33557097, True)])
def test_below_tds_7_2_a_describe_error_fails_the_call_only_where_it_ended_the_callers_transaction(
        tessaly, error, ended):
    # Below TDS 7.2 the describing procedure is asked for plainly. Inside the caller's
    # own BEGIN TRANSACTION (autocommit on) its error failed the call saying the server
    # had ended the transaction, though a server answering 2812 keeps it: the call did
    # not run, and the transaction stood with the caller's work in it.
    with server_lacking(tessaly, DESCRIBERS, error, tds_version="7.1") as (c, server, _):
        cur = inserting_procedure(c, "dt", "dtp")
        cur.execute("BEGIN TRANSACTION")
        cur.execute("INSERT INTO dt VALUES (3)")
        if ended:
            with pytest.raises(tessaly.Error, match="ended the transaction when asked for the parameters"):
                cur.callproc("dtp", (100,))
        else:
            cur.callproc("dtp", (100,))
        cur.execute("SELECT @@TRANCOUNT")
        assert cur.fetchone()[0] == (0 if ended else 1)
        if not ended:
            cur.execute("COMMIT TRANSACTION")
        cur.execute("SELECT a FROM dt ORDER BY a")
        assert [r[0] for r in cur.fetchall()] == ([] if ended else [3, 100])
