"""executemany's rowcount against the TDS test server is the sum of the rows every
parameter set affected, as pytds counts them."""

import pytest

pytds = pytest.importorskip("pytds")

# (statement, parameter sets, rows affected in all)
CASES = [
    ("UPDATE rc_rows SET v = v + 1 WHERE k = ?", [(10,), (20,), (20,)], 5),
    ("DELETE FROM rc_rows WHERE k = ?", [(20,), (10,), (99,)], 3),
    ("INSERT INTO rc_rows (k, v) SELECT k + 100, v FROM rc_rows WHERE k = ?", [(10,), (20,)], 3),
]


def fill(cur):
    cur.execute("DROP TABLE IF EXISTS rc_rows")
    cur.execute("CREATE TABLE rc_rows (k int, v int)")
    cur.execute("INSERT INTO rc_rows VALUES (10, 0), (20, 0), (20, 0)")


@pytest.mark.parametrize("sql,sets,total", CASES)
def test_rowcount_sums_every_parameter_set(conn, tds_login, sql, sets, total):
    a = tds_login
    with pytds.connect(dsn=a["host"], port=a["port"], user=a["user"], password=a["password"],
                       database=a["database"], autocommit=True) as p:
        pc = p.cursor()
        fill(pc)
        pc.executemany(sql.replace("?", "%s"), sets)
        assert pc.rowcount == total
    cur = conn.cursor()
    fill(cur)
    cur.executemany(sql, sets)
    assert cur.rowcount == total


# Statements read as queries (they begin with WITH or SELECT) that write: every parameter
# set runs, as pytds runs it. Only the first set ran, with rowcount 1 and no error.
# (statement, what pytds gives as rowcount)
WRITING_QUERIES = [
    ("with x as (select :a as a) insert into em_log select a from x", 3),
    ("select 1 as x; insert into em_log values (:a)", None),
    ("select :a as a into #q; insert into em_log select a from #q; drop table #q", 3),
]


@pytest.mark.parametrize("sql,rowcount", WRITING_QUERIES)
def test_every_set_of_a_statement_read_as_a_query_runs(conn, tds_login, sql, rowcount):
    sets = [{"a": 1}, {"a": 2}, {"a": 3}]
    a = tds_login
    with pytds.connect(dsn=a["host"], port=a["port"], user=a["user"], password=a["password"],
                       database=a["database"], autocommit=True) as p:
        pc = p.cursor()
        pc.execute("DROP TABLE IF EXISTS em_log")
        pc.execute("CREATE TABLE em_log (a int)")
        pc.executemany(sql.replace(":a", "%(a)s"), sets)
        pc.execute("SELECT a FROM em_log ORDER BY a")
        assert pc.fetchall() == [(1,), (2,), (3,)]
        pc.execute("DELETE FROM em_log")
        cur = conn.cursor()
        cur.executemany(sql, sets)
        if rowcount is None:
            # The last set's result stays, as a lone execute of that set leaves it.
            assert cur.fetchall() == [(1,)]
            assert cur.rowcount == 1
        else:
            assert cur.rowcount == rowcount
        pc.execute("SELECT a FROM em_log ORDER BY a")
        assert pc.fetchall() == [(1,), (2,), (3,)]
        pc.execute("DROP TABLE em_log")


def test_a_query_run_for_several_sets_keeps_the_last_sets_rows(conn):
    cur = conn.cursor()
    cur.executemany("SELECT :a AS a, :a + 1 AS b", [{"a": 1}, {"a": 5}])
    assert [tuple(r) for r in cur.fetchall()] == [(5, 6)]
    assert [d[0] for d in cur.description] == ["a", "b"]
    # A set's error ends the call where it stands, and nothing of the call stays: the
    # first set's row stayed.
    cur.execute("DROP TABLE IF EXISTS em_stop")
    cur.execute("CREATE TABLE em_stop (a int PRIMARY KEY)")
    with pytest.raises(conn.Error):
        cur.executemany("with x as (select :a as a) insert into em_stop select a from x",
                        [{"a": 1}, {"a": 1}, {"a": 2}])
    cur.execute("SELECT a FROM em_stop")
    assert [tuple(r) for r in cur.fetchall()] == []


@pytest.mark.parametrize("autocommit", [True, False])
def test_the_last_sets_error_after_rows_ends_the_call(tessaly, tds_login, autocommit):
    # The last set's duplicate key came after its SELECT's rows and waited for a fetch
    # no one made: executemany returned with rowcount 1, and with autocommit off
    # commit() kept the other sets. An earlier set's same error was raised; under
    # autocommit the sets before it stayed.
    c = tessaly.connect(**tds_login, autocommit=True)
    try:
        cur = c.cursor()
        cur.execute("DROP TABLE IF EXISTS el_pk")
        cur.execute("CREATE TABLE el_pk (a int PRIMARY KEY)")
        cur.execute("INSERT INTO el_pk VALUES (2)")
        c.autocommit = autocommit
        with pytest.raises(tessaly.IntegrityError) as thrown:
            cur.executemany("select :a as a; insert into el_pk values (:a)", [{"a": 1}, {"a": 3}, {"a": 2}])
        assert thrown.value.error_code == "2627"
        c.commit()
        cur.execute("SELECT a FROM el_pk ORDER BY a")
        assert [tuple(r) for r in cur.fetchall()] == [(2,)]
        # A lone execute keeps its rule: the error after the rows comes with the fetch.
        cur.execute("select :a as a; insert into el_pk values (:a)", {"a": 2})
        with pytest.raises(tessaly.IntegrityError):
            cur.fetchall()
        c.rollback()
    finally:
        c.autocommit = True
        c.cursor().execute("DROP TABLE IF EXISTS el_pk")
        c.close()
