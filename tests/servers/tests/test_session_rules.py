"""What a real server does with a session's application name, a NaN parameter (plain, inside
sp_executesql or in a table-valued parameter's rows), a prepared statement, #temp tables of inner
scopes (one that hides its caller's, one a directly run sp_cursoropen makes), a transaction
XACT_ABORT rolls back and one with nothing done in it yet, a table read while another session
ends with its transaction open, seen through the independent clients and the request log.

One server serves the whole module; each test works on tables of its own."""
from __future__ import annotations

import itertools
import math
import time

import pytest

from clients import DBAPI_CLIENTS

_names = itertools.count()

INVALID_FLOAT = ('The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream is '
                 'incorrect. Parameter {n} ("{name}"): The supplied value is not a valid instance of data type '
                 'float. Check the source data for invalid values. An example of an invalid value is data of '
                 'numeric type with scale greater than precision.')


def fresh(prefix):
    return f"{prefix}_{next(_names)}"


@pytest.fixture(scope="module")
def server(shared_server):
    return shared_server


def pytds_conn(server, version="7.4", **kw):
    return DBAPI_CLIENTS["pytds"].connect(server, version, database="tessaly", **kw)


def pytds_in_a_transaction(make_server, **faults):
    """pytds with autocommit off on a server with these Faults, its transaction begun by a
    first statement: (connection, cursor); the caller closes the connection."""
    from tdsserver import Faults

    c = pytds_conn(make_server(engine=None, faults=Faults(**faults)), autocommit=False)
    cur = c.cursor()
    cur.execute("SELECT 1")
    rows(cur)
    return c, cur


def spid_of(cur):
    cur.execute("SELECT @@SPID")
    return cur.fetchall()[0][0]


def rows(cur):
    """The rows of the first result set of what the cursor ran."""
    while cur.description is None and cur.nextset():
        pass
    return [tuple(r) for r in cur.fetchall()]


def drain(cur):
    while cur.nextset():
        pass


def scalar(cur, sql, params=None):
    cur.execute(sql, params) if params is not None else cur.execute(sql)
    return rows(cur)[0][0]


# ------------------------------------------------------------------ application name
@pytest.mark.parametrize("version", ["7.1", "7.4"])   # 7.4 runs over MARS: a session of its own
def test_app_name_is_what_the_login_sent(server, version):
    conn = pytds_conn(server, version, appname="peer app \u00e9")
    try:
        cur = conn.cursor()
        spid = spid_of(cur)
        assert scalar(cur, "SELECT APP_NAME()") == "peer app \u00e9"
        import socket
        assert scalar(cur, "SELECT HOST_NAME()") == socket.gethostname()[:128]
        # a parameterised statement runs in an inner scope: it sees the same session
        assert scalar(cur, "SELECT APP_NAME() + CAST(%s AS nvarchar(5))", ("!",)) == "peer app \u00e9!"
    finally:
        conn.close()
    batches = [e for e in server.server.requests.entries(spid, "batch") if "APP_NAME" in e.text]
    assert batches and all(e.error is None for e in batches)


def test_app_name_through_pymssql(server):
    import pymssql
    conn = pymssql.connect(server=server.host, port=server.port, user=server.user, password=server.password,
                           database="tessaly", appname="dblib peer", login_timeout=10, timeout=30,
                           autocommit=True)
    try:
        cur = conn.cursor()
        cur.execute("SELECT APP_NAME()")
        assert cur.fetchall() == [("dblib peer",)]
    finally:
        conn.close()


# ------------------------------------------------------------------ NaN and infinity
@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
def test_a_float_parameter_that_is_not_a_number_is_refused(server, value):
    import pytds
    conn = pytds_conn(server)
    table = fresh("nan")
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (a int, f float)")
        spid = spid_of(cur)
        # the second INSERT of the request would store a row: nothing of it runs
        with pytest.raises(pytds.Error) as e:
            cur.execute(f"INSERT INTO {table} VALUES (1, %s); INSERT INTO {table} VALUES (2, 0)", (value,))
            drain(cur)
        assert e.value.msg_no == 8023
        assert e.value.severity == 16
        assert str(e.value.text) == INVALID_FLOAT.format(n=3, name="@P1")  # after @stmt and @params
        assert scalar(cur, f"SELECT COUNT(*) FROM {table}") == 0
        # a finite value still goes in
        cur.execute(f"INSERT INTO {table} VALUES (3, %s)", (1.5,))
        assert scalar(cur, f"SELECT f FROM {table}") == 1.5
    finally:
        conn.close()
    rpcs = server.server.requests.entries(spid, "rpc")
    assert [r.error for r in rpcs] == [8023, None]


def test_a_float_that_is_not_a_number_is_refused_inside_a_table_valued_parameter(server):
    import pytds
    conn = pytds_conn(server)
    kind, table, proc = fresh("nan_tt"), fresh("nan_tvp"), fresh("nan_take")
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TYPE dbo.{kind} AS TABLE (k int, f float)")
        cur.execute(f"CREATE TABLE {table} (k int, f float)")
        cur.execute(f"CREATE PROCEDURE {proc} @t dbo.{kind} READONLY AS INSERT INTO {table} SELECT k, f FROM @t")
        spid = spid_of(cur)
        good = [(1, 0.5), (2, 1.5)]
        for bad in (math.nan, math.inf, -math.inf):
            # in sp_executesql (after @stmt and @params) and as a procedure's own (unnamed) argument
            for call, where in ((lambda t: cur.execute(f"INSERT INTO {table} SELECT k, f FROM %s", (t,)),
                                 '3 ("@P1")'),
                                (lambda t: cur.callproc(proc, (t,)), '1 ("")')):
                with pytest.raises(pytds.Error) as e:
                    call(pytds.TableValuedParam(type_name=f"dbo.{kind}", rows=[(1, 0.5), (2, bad)]))
                    drain(cur)
                assert e.value.msg_no == 8023
                assert str(e.value.text) == (
                    'The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream is '
                    f'incorrect. Table-valued parameter {where}, row 2, column 2: The supplied value is not a '
                    'valid instance of data type float. Check the source data for invalid values. An example '
                    'of an invalid value is data of numeric type with scale greater than precision.')
        assert scalar(cur, f"SELECT COUNT(*) FROM {table}") == 0
        cur.callproc(proc, (pytds.TableValuedParam(type_name=f"dbo.{kind}", rows=good),))
        drain(cur)
        cur.execute(f"SELECT k, f FROM {table} ORDER BY k")
        assert [tuple(r) for r in cur.fetchall()] == good
    finally:
        conn.close()
    rpcs = server.server.requests.entries(spid, "rpc")
    assert [r.error for r in rpcs] == [8023] * 6 + [None]


def test_nan_through_odbc_is_refused_too(server, odbc_env):
    cl = DBAPI_CLIENTS["pyodbc"]
    conn = cl.connect(server, "7.4", database="tessaly")
    table = fresh("nanodbc")
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (f float)")
        spid = cur.execute("SELECT @@SPID").fetchall()[0][0]
        with pytest.raises(cl.Error) as e:
            cur.execute(f"INSERT INTO {table} VALUES (?)", math.nan)
        assert "The supplied value is not a valid instance of data type float" in str(e.value)
        assert cur.execute(f"SELECT COUNT(*) FROM {table}").fetchall()[0][0] == 0
    finally:
        conn.close()
    assert 8023 in [r.error for r in server.server.requests.entries(spid, "rpc")]


# ------------------------------------------------------------------ sp_prepare
def prepare(cur, params, stmt):
    import pytds
    cur.callproc("sp_prepare", (pytds.output(param_type="int"), params, stmt, 1))
    drain(cur)
    return cur.get_proc_return_status(), cur._session.output_params[0].value


def test_sp_prepare_only_describes_and_sp_execute_runs(server):
    conn = pytds_conn(server)
    src = fresh("prep_src")
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {src} (a int); INSERT INTO {src} VALUES (1), (2)")
        spid = spid_of(cur)
        # prepared statements that would create, change or start something
        status, into = prepare(cur, None, f"SELECT a INTO #prep_t2 FROM {src}; SELECT COUNT(*) AS n FROM #prep_t2")
        assert status == 0
        _, update = prepare(cur, "@d int", f"UPDATE {src} SET a = a + @d")
        _, delete = prepare(cur, None, f"DELETE FROM {src}")
        _, tran = prepare(cur, None, f"BEGIN TRAN; INSERT INTO {src} VALUES (9)")
        assert scalar(cur, "SELECT OBJECT_ID('tempdb..#prep_t2')") is None
        assert scalar(cur, f"SELECT SUM(a) FROM {src}") == 3
        assert scalar(cur, "SELECT @@TRANCOUNT") == 0
        # each execution makes the table afresh: the one before ended with its scope
        for _ in range(2):
            cur.callproc("sp_execute", (into,))
            assert rows(cur) == [(2,)]
            drain(cur)
        cur.callproc("sp_execute", (update, 10))
        assert scalar(cur, f"SELECT SUM(a) FROM {src}") == 23
        cur.callproc("sp_execute", (delete,))
        assert scalar(cur, f"SELECT COUNT(*) FROM {src}") == 0
        for h in (into, update, delete, tran):
            cur.callproc("sp_unprepare", (h,))
    finally:
        conn.close()
    log = server.server.requests
    prepares = [r for r in log.rpcs("sp_prepare") if r.spid == spid]
    assert len(prepares) == 4 and all(r.error is None for r in prepares)
    assert [r.handle for r in prepares] == [into, update, delete, tran]
    executes = [r for r in log.rpcs("sp_execute") if r.spid == spid]
    assert [r.handle for r in executes] == [into, into, update, delete]
    assert all(r.error is None for r in executes)


def test_the_server_counts_the_handles_a_session_leaves_open(server):
    """TdsServer.prepared_handles(spid): each sp_prepare and sp_prepexec adds one, each
    sp_unprepare takes its one away, and the session's end releases them all."""
    import pytds
    conn = pytds_conn(server)
    try:
        cur = conn.cursor()
        spid = spid_of(cur)
        assert server.server.prepared_handles(spid) == 0
        handles = [prepare(cur, "@a int", "SELECT @a AS a")[1] for _ in range(3)]
        cur.callproc("sp_prepexec", (pytds.output(param_type="int"), "@a int", "SELECT @a AS a", 5))
        assert rows(cur) == [(5,)]
        drain(cur)
        assert server.server.prepared_handles(spid) == 4
        for n, h in enumerate(handles):
            cur.callproc("sp_unprepare", (h,))
            drain(cur)
            assert server.server.prepared_handles(spid) == 3 - n
    finally:
        conn.close()
    # the connection ends (its thread a moment after the client's close): nothing of it counts
    deadline = time.monotonic() + 10
    while server.server.prepared_handles(spid) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert server.server.prepared_handles(spid) == 0


# ------------------------------------------------------------------ #temp table scope
def test_temp_tables_of_a_batch_live_on_and_those_of_inner_scopes_end_with_them(server):
    import pytds
    conn = pytds_conn(server)
    proc, inner = fresh("tp"), fresh("tp_inner")
    try:
        cur = conn.cursor()
        spid = spid_of(cur)
        # a plain batch: the table lives until the session ends
        cur.execute("CREATE TABLE #a (x int)")
        cur.execute("INSERT INTO #a VALUES (1)")
        # an inner scope sees it, and what it puts in stays
        cur.execute("INSERT INTO #a VALUES (%s)", (2,))
        assert scalar(cur, "SELECT SUM(x) FROM #a") == 3
        # made with parameters (sp_executesql): gone when the call ends
        cur.execute("CREATE TABLE #b (x int); INSERT INTO #b VALUES (%s); SELECT COUNT(*) FROM #b", (5,))
        assert rows(cur) == [(1,)]
        with pytest.raises(pytds.Error) as e:
            cur.execute("SELECT * FROM #b")
            drain(cur)
        assert e.value.msg_no == 208
        # so the same text runs again
        cur.execute("CREATE TABLE #b (x int); INSERT INTO #b VALUES (%s); SELECT COUNT(*) FROM #b", (6,))
        assert rows(cur) == [(1,)]
        # a procedure's table ends with it; procedures it calls see it
        cur.execute(f"CREATE PROCEDURE {inner} AS SELECT SUM(x) AS s FROM #p")
        cur.execute(f"CREATE PROCEDURE {proc} AS CREATE TABLE #p (x int); INSERT INTO #p VALUES (7); "
                    f"INSERT INTO #a VALUES (10); EXEC {inner}")
        cur.callproc(proc, ())
        assert rows(cur) == [(7,)]
        drain(cur)
        assert scalar(cur, "SELECT OBJECT_ID('tempdb..#p')") is None
        assert scalar(cur, "SELECT SUM(x) FROM #a") == 13
        # an inner scope may drop an outer scope's table
        cur.execute("DROP TABLE #a; SELECT %s", (1,))
        assert scalar(cur, "SELECT OBJECT_ID('tempdb..#a')") is None
    finally:
        conn.close()
    log = server.server.requests
    batches = [e.text for e in log.entries(spid, "batch")]
    assert "CREATE TABLE #a (x int)" in batches
    b = [r for r in log.entries(spid, "rpc") if r.proc == "sp_executesql" and "#b" in str(r.params[0].value)]
    assert [r.error for r in b] == [None, None]
    assert [e.error for e in log.entries(spid, "batch") if e.text == "SELECT * FROM #b"] == [208]


def test_an_inner_scope_may_make_a_temp_table_its_caller_has(server):
    """A procedure's (or a statement text's) own #temp table hides the caller's of the same
    name while it runs, for it and what it calls; the caller's is back once it ends. The same
    name made twice in one scope is still refused."""
    import pytds
    conn = pytds_conn(server)
    proc, inner, twice = fresh("hide"), fresh("hide_in"), fresh("hide_twice")
    try:
        cur = conn.cursor()
        cur.execute("CREATE TABLE #h (x int); INSERT INTO #h VALUES (1)")
        cur.execute(f"CREATE PROCEDURE {inner} AS SELECT x FROM #h ORDER BY x")
        # the same columns, as modifications in the inner scope resolve by them
        cur.execute(f"CREATE PROCEDURE {proc} AS CREATE TABLE #h (x int); "
                    f"INSERT INTO #h VALUES (20), (30); EXEC {inner}; SELECT COUNT(*) AS n FROM #h")
        cur.callproc(proc, ())
        assert rows(cur) == [(20,), (30,)]
        assert cur.nextset() and cur.fetchall() == [(2,)]
        drain(cur)
        assert scalar(cur, "SELECT SUM(x) FROM #h") == 1
        # a statement text with parameters (sp_executesql) is a scope as well
        cur.execute("CREATE TABLE #h (x int); INSERT INTO #h VALUES (%s), (%s); SELECT SUM(x) FROM #h", (5, 6))
        assert rows(cur) == [(11,)]
        assert scalar(cur, "SELECT SUM(x) FROM #h") == 1
        # twice in one scope: 2714, naming the table
        cur.execute(f"CREATE PROCEDURE {twice} AS CREATE TABLE #h (y int); CREATE TABLE #h (y int)")
        with pytest.raises(pytds.Error) as e:
            cur.callproc(twice, ())
            drain(cur)
        assert e.value.msg_no == 2714 and "'#h'" in str(e.value.text)
        # and in a plain batch, where the caller's table is the batch's own
        with pytest.raises(pytds.Error) as e:
            cur.execute("CREATE TABLE #h (x int)")
        assert e.value.msg_no == 2714
        assert scalar(cur, "SELECT x FROM #h") == 1
    finally:
        conn.close()


def test_sp_cursoropen_of_a_statement_that_is_not_a_select_runs_it_in_a_scope(server):
    """No cursor for it: the statement runs directly (information 16954), a level down as
    sp_executesql runs its text, so a #temp table it makes ends with the call."""
    import pytds
    conn = pytds_conn(server)
    table = fresh("curscope")
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (x int)")
        spid = spid_of(cur)
        sql = (f"CREATE TABLE #cs (x int); INSERT INTO #cs VALUES (4); "
               f"INSERT INTO {table} SELECT x FROM #cs")
        for _ in range(2):  # the same text again: the first call's table is gone
            cur.callproc("sp_cursoropen", (pytds.output(param_type="int"), sql, pytds.output(1, param_type="int"),
                                           pytds.output(1, param_type="int"), pytds.output(param_type="int")))
            drain(cur)
            assert cur.get_proc_return_status() == 0
            assert scalar(cur, "SELECT OBJECT_ID('tempdb..#cs')") is None
        assert scalar(cur, f"SELECT SUM(x) FROM {table}") == 8
    finally:
        conn.close()
    opens = [r for r in server.server.requests.entries(spid, "rpc") if r.proc == "sp_cursoropen"]
    assert [r.error for r in opens] == [None, None]


def test_temp_table_of_a_prepared_execution_ends_with_it(server, odbc_env):
    """FreeTDS's ODBC driver runs a statement with parameters as a prepared execution."""
    cl = DBAPI_CLIENTS["pyodbc"]
    conn = cl.connect(server, "7.4", database="tessaly")
    try:
        cur = conn.cursor()
        spid = cur.execute("SELECT @@SPID").fetchall()[0][0]
        sql = "SELECT ? AS v INTO #q; SELECT v FROM #q"
        for v in (1, 2):
            cur.execute(sql, v)
            while cur.description is None and cur.nextset():
                pass
            assert [tuple(r) for r in cur.fetchall()] == [(v,)]
        assert cur.execute("SELECT OBJECT_ID('tempdb..#q')").fetchall()[0][0] is None
    finally:
        conn.close()
    calls = [r for r in server.server.requests.entries(spid, "rpc") if "#q" in str([p.value for p in r.params])
             or r.proc == "sp_execute"]
    assert calls and all(r.error is None for r in calls)
    assert {r.proc for r in calls} & {"sp_prepexec", "sp_execute", "sp_executesql"}


# ------------------------------------------------------------------ XACT_ABORT
def test_xact_abort_rollback_is_announced_as_a_rollback(server):
    """pytds forgets its transaction descriptor on a rollback ENVCHANGE (10); had the server
    announced anything else, its next request would name the dead transaction (3971)."""
    import pytds
    conn = pytds_conn(server)
    table = fresh("xa")
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (a int)")
        spid = spid_of(cur)
        with pytest.raises(pytds.Error) as e:
            cur.execute(f"SET XACT_ABORT ON; BEGIN TRAN; INSERT INTO {table} VALUES (1); SELECT 1/0")
            drain(cur)
        assert e.value.msg_no == 8134
        assert scalar(cur, f"SELECT COUNT(*) FROM {table}") == 0
        assert scalar(cur, "SELECT @@TRANCOUNT") == 0
    finally:
        conn.close()
    batches = server.server.requests.entries(spid, "batch")
    after = batches[[i for i, e in enumerate(batches) if "XACT_ABORT" in e.text][0] + 1:]
    assert after and all(e.error is None and not e.descriptor for e in after)


def test_xact_abort_inside_a_nested_sp_executesql_ends_the_outer_text_too(server):
    """pytds sends its parameters through sp_executesql; a text that runs a statement only
    while a transaction stands, through an sp_executesql of its own, stops with the
    inner error under XACT_ABORT, which rolls the transaction back, and a later one
    then runs nothing."""
    import pytds
    conn = pytds_conn(server)
    table = fresh("xn")
    guard = "IF @@TRANCOUNT > 0 EXEC sp_executesql %s, N'@a int', @a = %s; INSERT INTO {t} VALUES (-1)"
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (a int)")
        cur.execute("SET XACT_ABORT ON; BEGIN TRAN")
        cur.execute(guard.format(t=table), (f"INSERT INTO {table} VALUES (10 / @a)", 1))
        assert scalar(cur, f"SELECT COUNT(*) FROM {table}") == 2
        with pytest.raises(pytds.Error) as e:
            cur.execute(guard.format(t=table), (f"INSERT INTO {table} VALUES (10 / @a)", 0))
            drain(cur)
        assert e.value.msg_no == 8134
        assert scalar(cur, "SELECT @@TRANCOUNT") == 0
        # Rolled back, and the outer INSERT after the failing one did not run either.
        cur.execute(guard.format(t=table).split(";")[0], (f"INSERT INTO {table} VALUES (@a)", 5))
        assert scalar(cur, f"SELECT COUNT(*) FROM {table}") == 0
    finally:
        conn.close()


# ------------------------------------------------------------------ a transaction with nothing done in it
def test_a_transaction_with_nothing_done_in_it_holds_off_no_one(server):
    """pytds with autocommit off begins a transaction at connect, and the next one with every
    commit and rollback (fBeginXact). As on SQL Server, a transaction that has done nothing
    yet holds off no other session; from its first statement on it does, until it ends."""
    import pytds
    a = pytds_conn(server, autocommit=False)
    b = pytds_conn(server)
    table = fresh("idle")
    try:
        bc = b.cursor()
        bc.execute("SET LOCK_TIMEOUT 2000")
        bc.execute(f"CREATE TABLE {table} (a int)")
        ac = a.cursor()
        spid = spid_of(ac)
        ac.execute(f"INSERT INTO {table} VALUES (1)")
        with pytest.raises(pytds.Error) as e:
            scalar(bc, f"SELECT COUNT(*) FROM {table}")
        assert e.value.msg_no == 1222
        bc = b.cursor()
        a.commit()
        # The same text again: the result the time-out cut short is not replayed.
        assert scalar(bc, f"SELECT COUNT(*) FROM {table}") == 1
        ac.execute(f"INSERT INTO {table} VALUES (2)")
        a.rollback()
        assert scalar(bc, f"SELECT COUNT(*) FROM {table}") == 1
        assert scalar(ac, "SELECT @@TRANCOUNT") == 1
    finally:
        a.close()
        b.close()
    # Every batch of pytds's ran in the transaction the server had open for it.
    assert all(e.descriptor and e.error is None for e in server.server.requests.entries(spid, "batch"))
    assert [e.tm for e in server.server.requests.entries(spid, "tm")][-2:] == ["COMMIT_XACT", "ROLLBACK_XACT"]


# ------------------------------------------------------------------ the isolation level
def test_the_isolation_level_is_the_last_one_set_by_sql_or_a_begin_that_names_one(server):
    """sys.dm_exec_sessions shows each session's level in the numbers of a
    transaction-manager request: SET TRANSACTION ISOLATION LEVEL sets it, a begin with
    level 0 (pytds's default) leaves it, a begin naming one sets that one."""
    import pytds
    conn = pytds_conn(server, autocommit=False, mars=False)
    other = pytds_conn(server, mars=False)
    query = "SELECT transaction_isolation_level FROM sys.dm_exec_sessions WHERE session_id = @@SPID"
    try:
        cur = conn.cursor()
        assert scalar(cur, query) == 2
        for text, level in [("READ UNCOMMITTED", 1), ("REPEATABLE READ", 3), ("SNAPSHOT", 5),
                            ("SERIALIZABLE", 4)]:
            cur.execute(f"SET TRANSACTION ISOLATION LEVEL {text}")
            assert scalar(cur, query) == level
        conn.commit()
        assert scalar(cur, query) == 4
        conn.isolation_level = 1
        conn.commit()
        assert scalar(cur, query) == 1
        # Each session its own level; the other session sees both rows.
        spid = spid_of(cur)
        oc = other.cursor()
        oc.execute(f"SELECT session_id, transaction_isolation_level FROM sys.dm_exec_sessions "
                   f"WHERE session_id IN ({spid}, @@SPID) ORDER BY session_id")
        assert sorted(tuple(r) for r in oc.fetchall()) == sorted([(spid, 1), (spid_of(oc), 2)])
        with pytest.raises(pytds.Error):
            cur.execute("SET TRANSACTION ISOLATION LEVEL READ")
    finally:
        conn.close()
        other.close()


# ------------------------------------------------------------------ a session that ends
def test_a_table_stays_found_while_a_session_that_ends_rolls_its_transaction_back(server):
    """A session that goes away with its transaction open has it rolled back, which puts
    back the catalogue as it was; another session reading the table at that moment still
    finds it (never "Invalid object name"), and sees none of the rolled-back rows."""
    table = fresh("ending")
    reader = pytds_conn(server, autocommit=True)
    try:
        rc = reader.cursor()
        rc.execute(f"CREATE TABLE {table} (a int)")
        rc.execute(f"INSERT INTO {table} VALUES (1)")
        for _ in range(100):
            writer = pytds_conn(server, autocommit=False)
            writer.cursor().execute(f"INSERT INTO {table} VALUES (2)")
            writer.close()
            assert scalar(rc, f"SELECT COUNT(*) FROM {table}") == 1
    finally:
        reader.close()


# ------------------------------------------------------------------ a USE inside statement text
@pytest.mark.parametrize("how", ["batch", "parameters", "prepared"])
def test_a_use_inside_statement_text_lasts_to_the_texts_end(server, how):
    """sp_executesql and a prepared statement run their text in the database a USE inside it
    chose until the text ends, as EXEC does: the caller's database is back after it, announced
    (pytds follows the ENVCHANGE). The USE lasted for the session."""
    conn = pytds_conn(server)
    try:
        cur = conn.cursor()
        if how == "batch":
            cur.execute("EXEC sp_executesql N'USE master; SELECT DB_NAME()'")
        elif how == "parameters":
            cur.execute("USE master; SELECT DB_NAME() WHERE %s = 1", (1,))
        else:
            cur.execute("DECLARE @h int; EXEC sp_prepare @h OUTPUT, N'@a int', N'USE master; SELECT DB_NAME()'; "
                        "EXEC sp_execute @h, 1")
        seen = []
        while True:
            if cur.description is not None:
                seen += [tuple(r) for r in cur.fetchall()]
            if not cur.nextset():
                break
        assert seen == [("master",)]   # the prepare's description has no rows
        assert scalar(cur, "SELECT DB_NAME()") == "tessaly"
        assert conn._conn.env.database == "tessaly"
        # a USE of the batch itself lasts
        cur.execute("USE master")
        assert scalar(cur, "SELECT DB_NAME()") == "master" and conn._conn.env.database == "master"
    finally:
        conn.close()


def test_loose_announcements_switch_seen_by_pytds(make_server):
    """Faults.loose_tran_announcements: a BEGIN TRANSACTION statement is not announced (pytds
    keeps no descriptor, yet @@TRANCOUNT is 1 and its requests naming none run inside it), and
    a COMMIT that ends one level of several is announced as the end (pytds drops the
    descriptor its own begin got, while the outer level stays open)."""
    from tdsserver import Faults

    info = make_server(engine=None, faults=Faults(loose_tran_announcements=True))
    t = fresh("loose")
    c = pytds_conn(info)
    try:
        cur = c.cursor()
        cur.execute(f"CREATE TABLE {t} (a int)")
        cur.execute("BEGIN TRANSACTION")
        assert c._conn.tds72_transaction == 0
        cur.execute(f"INSERT INTO {t} VALUES (1)")
        assert scalar(cur, "SELECT @@TRANCOUNT") == 1
        cur.execute("ROLLBACK TRANSACTION")
        assert scalar(cur, f"SELECT COUNT(*) FROM {t}") == 0
    finally:
        c.close()
    c = pytds_conn(info, autocommit=False)
    try:
        cur = c.cursor()
        cur.execute("SELECT 1")
        rows(cur)
        assert c._conn.tds72_transaction != 0
        cur.execute("BEGIN TRANSACTION")
        cur.execute("COMMIT TRANSACTION")
        assert c._conn.tds72_transaction == 0
        # pytds, told its transaction ended, begins the next one inside the level still open
        assert scalar(cur, "SELECT @@TRANCOUNT") == 2
    finally:
        c.close()


def test_missing_procedures_switch_seen_by_pytds(make_server):
    """Faults.missing_procedures: calling a system procedure the server lacks is error 2812,
    also by RPC, while a user procedure is called as before."""
    from tdsserver import Faults

    info = make_server(engine=None, faults=Faults(missing_procedures=["sp_procedure_params_100_rowset"]))
    p = fresh("mp")
    c = pytds_conn(info)
    try:
        cur = c.cursor()
        cur.execute(f"CREATE PROCEDURE {p} @a int AS SELECT @a + 1")
        with pytest.raises(DBAPI_CLIENTS["pytds"].Error) as raised:
            cur.execute("EXEC sys.sp_procedure_params_100_rowset @procedure_name = %s", (p,))
        assert DBAPI_CLIENTS["pytds"].error_number(raised.value) == 2812
        cur.callproc(p, (4,))
        assert rows(cur) == [(5,)]
    finally:
        c.close()


def test_commit_announces_begin_switch_seen_by_pytds(make_server):
    """Faults.commit_announces_begin: pytds's commit (a COMMIT_XACT that begins the next
    transaction) after a BEGIN TRANSACTION of its own SQL is answered with the end and a new
    descriptor, yet the level of that BEGIN stays open under the new one."""
    c, cur = pytds_in_a_transaction(make_server, commit_announces_begin=True)
    try:
        first = c._conn.tds72_transaction
        cur.execute("BEGIN TRANSACTION")
        c.commit()
        assert c._conn.tds72_transaction not in (0, first)
        assert scalar(cur, "SELECT @@TRANCOUNT") == 2
    finally:
        c.close()


def test_unannounced_ends_switch_seen_by_pytds(make_server):
    """Faults.unannounced_ends: a COMMIT statement ends pytds's transaction without an
    ENVCHANGE (pytds keeps its descriptor), and its next request, naming that descriptor,
    runs with no transaction and is not refused."""
    c, cur = pytds_in_a_transaction(make_server, unannounced_ends=True)
    try:
        kept = c._conn.tds72_transaction
        assert kept != 0
        cur.execute("COMMIT TRANSACTION")
        assert c._conn.tds72_transaction == kept
        assert scalar(cur, "SELECT @@TRANCOUNT") == 0
    finally:
        c.close()


def test_missing_procedure_error_switch_seen_by_pytds(make_server):
    """Faults.missing_procedure_error: the missing procedure is that error, class 16, and the
    transaction it was called in is rolled back with the earlier insert."""
    from tdsserver import Faults

    info = make_server(engine=None, faults=Faults(missing_procedures=["sp_procedure_params_100_rowset"],
                                                  missing_procedure_error=33557097))
    t = fresh("mpe")
    c = pytds_conn(info)
    try:
        cur = c.cursor()
        cur.execute(f"CREATE TABLE {t} (a int)")
        cur.execute("BEGIN TRANSACTION")
        cur.execute(f"INSERT INTO {t} VALUES (3)")
        with pytest.raises(DBAPI_CLIENTS["pytds"].Error) as raised:
            cur.execute("EXEC sys.sp_procedure_params_100_rowset @procedure_name = %s", (t,))
        assert DBAPI_CLIENTS["pytds"].error_number(raised.value) == 33557097
        assert scalar(cur, "SELECT @@TRANCOUNT") == 0
        assert scalar(cur, f"SELECT COUNT(*) FROM {t}") == 0
    finally:
        c.close()


@pytest.mark.parametrize("missing", [False, True])
def test_object_id_and_exec_of_a_name_in_a_variable_seen_by_pytds(make_server, missing):
    """OBJECT_ID names a system procedure the server holds (none it lacks under
    Faults.missing_procedures) and a procedure made; EXEC @v runs the procedure the
    variable names. A guarded ask of a missing procedure errs not, and the transaction
    with its insert stands."""
    from tdsserver import Faults

    lacking = ["sp_procedure_params_100_rowset"] if missing else []
    info = make_server(engine=None, faults=Faults(missing_procedures=lacking, missing_procedure_error=33557097))
    t, p = fresh("oid"), fresh("oidp")
    describer = "[tessaly].[sys].[sp_procedure_params_100_rowset]"
    c = pytds_conn(info)
    try:
        cur = c.cursor()
        cur.execute(f"CREATE TABLE {t} (a int)")
        cur.execute(f"CREATE PROCEDURE {p} @a int AS SELECT @a + 1")
        assert (scalar(cur, "SELECT OBJECT_ID(%s)", (describer,)) is None) == missing
        assert scalar(cur, "SELECT OBJECT_ID(%s)", (p,)) is not None
        assert scalar(cur, "SELECT OBJECT_ID(%s)", ("[sys].[no_such_proc]",)) is None
        cur.execute("DECLARE @v nvarchar(200) = %s EXEC @v 4", (p,))
        assert rows(cur) == [(5,)]
        cur.execute("BEGIN TRANSACTION")
        cur.execute(f"INSERT INTO {t} VALUES (3)")
        cur.execute("EXEC sp_executesql N'IF OBJECT_ID(@d) IS NOT NULL EXEC @d @n, 1, NULL, NULL', "
                    "N'@d nvarchar(776), @n nvarchar(128)', %s, %s", (describer, p))
        described = rows(cur) if cur.description else []
        assert (described == []) == missing
        assert scalar(cur, "SELECT @@TRANCOUNT") == 1
        assert scalar(cur, f"SELECT COUNT(*) FROM {t}") == 1
    finally:
        c.close()
