"""executemany runs the caller's statement as written once per parameter set, with the
effects of one execute per set, as pytds does: a statement after or before the one the
markers are in, a constant row, a RETURN, a row that reads what the sets before it
wrote and a DECLARE each behave as they would over a loop of execute. Each with 3 sets
and with 2,500, which take several requests. Against the bundled test server."""

import uuid

import pytest

from conftest import statement_call

pytds = pytest.importorskip("pytds")

SIZES = [3, 2500]


@pytest.fixture
def names(conn):
    t = "es_" + uuid.uuid4().hex[:10]
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {t} (k int, v int)")
    cur.execute(f"CREATE TABLE {t}_c (n int)")
    cur.execute(f"INSERT INTO {t}_c VALUES (0)")
    yield t
    cur = conn.cursor()
    cur.execute(f"DROP TABLE IF EXISTS {t}")
    cur.execute(f"DROP TABLE IF EXISTS {t}_c")


def table(cur, t):
    cur.execute(f"SELECT k, v FROM {t} ORDER BY k, v")
    return [tuple(r) for r in cur.fetchall()]


def counter(cur, t):
    cur.execute(f"SELECT n FROM {t}_c")
    return cur.fetchall()[0][0]


# (statement, sets of n, table after, counter after, rowcount)
def case(name, n):
    ks = list(range(n))
    if name == "trailing statement":
        return ("insert into {t} values (:k, 0); update {t}_c set n = n + 1",
                [{"k": k} for k in ks], [(k, 0) for k in ks], n, n)
    if name == "leading statement":
        return ("update {t}_c set n = n + 1; insert into {t} values (:k, 0)",
                [{"k": k} for k in ks], [(k, 0) for k in ks], n, n)
    if name == "constant row":
        return ("insert into {t} values (:k, 0), (-1, 0)",
                [{"k": k} for k in ks], sorted([(k, 0) for k in ks] + [(-1, 0)] * n), 0, 2 * n)
    if name == "reading row":
        # Each row counts the rows the sets before it inserted.
        return ("insert into {t} (k, v) values ((select count(*) from {t}) + :k, 0)",
                [{"k": k + 1} for k in ks], [(2 * k + 1, 0) for k in ks], 0, n)
    if name == "no marker":
        return ("insert into {t} values (5, 0); update {t}_c set n = n + 1",
                [() for _ in ks], [(5, 0)] * n, n, n)
    if name == "declare":
        return ("insert into {t} values (:k, 0); declare @x int = 1; update {t}_c set n = n + @x",
                [{"k": k} for k in ks], [(k, 0) for k in ks], n, n)
    raise KeyError(name)


FORMS = ["trailing statement", "leading statement", "constant row", "reading row", "declare", "no marker"]


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("form", FORMS)
def test_every_set_runs_the_statement_as_written(conn, names, form, n):
    # Before: the rest of the text ran once for all sets of a request, the constant row
    # was stored once, every row read the count before any set, and a DECLARE failed.
    sql, sets, rows, count, rowcount = case(form, n)
    cur = conn.cursor()
    cur.executemany(sql.format(t=names), sets)
    assert cur.rowcount == rowcount
    assert table(cur, names) == rows
    assert counter(cur, names) == count


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("verb", ["update {t} set v = :v where k = :k", "delete from {t} where k = :k and :v = :v"])
def test_a_set_that_returns_ends_only_its_own_run(conn, names, verb, n):
    # Only even keys exist: the odd sets find no row and return. Before, every set after
    # the first that returned was skipped, and the call reported success.
    cur = conn.cursor()
    cur.executemany(f"insert into {names} values (:k, 0)", [{"k": k} for k in range(0, n + 1, 2)])
    sql = verb + "; if @@rowcount = 0 return; update {t}_c set n = n + 1"
    cur.executemany(sql.format(t=names), [{"k": k, "v": 7} for k in range(n + 1)])
    # Each set counts as its lone execute does: the last statement that ran.
    even = len(range(0, n + 1, 2))
    assert cur.rowcount == even
    assert counter(cur, names) == even
    assert table(cur, names) == ([(k, 7) for k in range(0, n + 1, 2)] if verb.startswith("update") else [])


def test_pytds_runs_the_same_forms_alike(conn, names, tds_login):
    # The independent client's loop of one run per set gives the table these tests
    # expect of tessaly.
    a = tds_login
    with pytds.connect(dsn=a["host"], port=a["port"], user=a["user"], password=a["password"],
                       database=a["database"], autocommit=True) as p:
        pc = p.cursor()
        for form in FORMS:
            pc.execute(f"DELETE FROM {names}")
            pc.execute(f"UPDATE {names}_c SET n = 0")
            sql, sets, rows, count, _ = case(form, 3)
            pc.executemany(sql.format(t=names).replace(":k", "%(k)s"), sets if sets[0] else [[]] * 3)
            pc.execute(f"SELECT k, v FROM {names} ORDER BY k, v")
            assert [tuple(r) for r in pc.fetchall()] == rows, form
            pc.execute(f"SELECT n FROM {names}_c")
            assert pc.fetchall()[0][0] == count, form


def test_a_statement_that_outputs_rows_runs_once_per_set(conn, names):
    cur = conn.cursor()
    cur.executemany(f"insert into {names} output inserted.k values (:k, 0); update {names}_c set n = n + 1",
                    [{"k": k} for k in range(3)])
    assert table(cur, names) == [(0, 0), (1, 0), (2, 0)]
    assert counter(cur, names) == 3


def test_an_insert_that_outputs_its_rows_counts_them_as_a_lone_execute_does(conn, names):
    # The rows an INSERT ... OUTPUT makes are its count, whether it runs once or per set:
    # the sets' guard around each call must add no count of its own to the sum.
    cur = conn.cursor()
    cur.execute(f"insert into {names} output inserted.k values (:k, 0)", {"k": 9})
    assert cur.fetchall() == [(9,)]
    assert cur.rowcount == 1
    cur.executemany(f"insert into {names} output inserted.k values (:k, 0)", [{"k": k} for k in range(3)])
    assert cur.rowcount == 3


def test_each_set_is_a_call_of_the_statement_as_written(conn, names, tds_instance):
    server = tds_instance[0]
    cur = conn.cursor()
    server.requests.clear()
    cur.executemany(f"insert into {names} values (:k, :v)", [{"k": k, "v": 1} for k in range(2500)])
    calls = [(r, *statement_call(r)) for r in server.requests.rpcs("sp_executesql")]
    calls = [c for c in calls if names in str(c[1])]
    assert len(calls) == 2500 and all(r.error is None for r, *_ in calls)
    # The caller's text as written (its markers named), each call with one set's values;
    # none declared OUTPUT, as none is wanted back (nor by a guard passing them on).
    assert {str(text) for _, text, _, _ in calls} == {f"insert into {names} values (@k, @v)"}
    assert all("OUTPUT" not in (str(r.params[1].value) + str(declared)).upper() for r, _, declared, _ in calls)
    assert all(len(values) == 2 for *_, values in calls)
    assert cur.rowcount == 2500


def test_a_statement_without_markers_keeps_its_temp_table(conn, names, tds_login):
    # A lone execute of it is a batch of the session's, whose #temp table outlasts it,
    # as over pytds's loop of execute. Before: each set ran inside a call of its own,
    # whose end dropped the table with the rows of every set, and the call succeeded.
    sql = "if object_id('tempdb..#es') is null create table #es (a int); insert into #es values (1)"
    probe = "select count(*) from #es"
    a = tds_login
    with pytds.connect(dsn=a["host"], port=a["port"], user=a["user"], password=a["password"],
                       database=a["database"], autocommit=True) as p:
        pc = p.cursor()
        for _ in range(3):
            pc.execute(sql)
        pc.execute(probe)
        assert pc.fetchall()[0][0] == 3
    cur = conn.cursor()
    cur.executemany(sql, [()] * 3)
    assert cur.rowcount == 3
    cur.execute(probe)
    assert cur.fetchall()[0][0] == 3


def test_a_failing_set_of_a_statement_without_markers_leaves_none_of_the_call(tessaly, conn, names):
    # The second set finds the first one's row and fails.
    cur = conn.cursor()
    sql = f"insert into {names} values (1, 1); if (select count(*) from {names}) > 1 select 1 / 0"
    with pytest.raises(tessaly.DatabaseError):
        cur.executemany(sql, [()] * 3)
    assert table(cur, names) == []
    cur.execute("select @@trancount")
    assert cur.fetchall()[0][0] == 0
