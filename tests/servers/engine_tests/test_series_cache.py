"""GENERATE_SERIES streaming, big scans, and cache keys of read-only results."""

from engine_helpers import ok, results, rows, run, scalar
from tdsserver.results import Done, ResultSet, SqlType


def test_generate_series_types_and_bounds(sess):
    rs = results(sess, "SELECT value FROM GENERATE_SERIES(1, 5)")[0]
    assert rs.columns[0].type == SqlType("int") and rs.columns[0].nullable is False
    assert rs.rows == [(1,), (2,), (3,), (4,), (5,)]
    assert rows(sess, "SELECT value FROM GENERATE_SERIES(10, 1, -4)") == [(10,), (6,), (2,)]
    rs = results(sess, "SELECT value FROM GENERATE_SERIES(CAST(1 AS bigint), 2)")[0]
    assert rs.columns[0].type == SqlType("bigint")
    assert scalar(sess, "SELECT COUNT(*) FROM GENERATE_SERIES(1, 0, 1)") == 0
    assert scalar(sess, "SELECT SUM(s.value) FROM GENERATE_SERIES(1, 100) AS s") == 5050


def test_million_row_series_streams_lazily(sess):
    gen = sess.execute_batch("SELECT value, value * 2 AS d, CAST(value AS varchar(10)) AS s "
                             "FROM GENERATE_SERIES(1, 1000000)", lambda: False)
    rs = next(gen)
    assert isinstance(rs, ResultSet)
    n = 0
    last = None
    for last in rs.rows:
        n += 1
    assert n == 1000000 and last == (1000000, 2000000, "1000000")
    done = next(gen)
    assert done == Done(rowcount=1000000)


def test_benchmark_table_from_series_and_full_scan(sess):
    ok(sess, "SET NOCOUNT ON; CREATE TABLE bench (id int PRIMARY KEY, a bigint, b float, c varchar(20), "
             "d decimal(12,2), e datetime2)")
    evs = run(sess, "INSERT INTO bench SELECT value, value * 3, value / 7.0e0, 'row ' + CAST(value AS varchar(10)), "
                    "value / 100.0, DATEADD(second, value, CAST('2020-01-01' AS datetime2)) "
                    "FROM GENERATE_SERIES(1, 200000)")
    assert not [e for e in evs if getattr(e, "is_error", False)]
    rs_gen = sess.execute_batch("SELECT * FROM bench", lambda: False)
    rs = next(rs_gen)
    n = sum(1 for _ in rs.rows)
    assert n == 200000
    assert next(rs_gen).rowcount is None  # NOCOUNT ON
    first = rows(sess, "SELECT TOP 1 * FROM bench WHERE id = 199999")[0]
    assert first[:4] == (199999, 599997, 199999 / 7.0, "row 199999")


def test_cache_key_stable_until_a_write(sess):
    ok(sess, "CREATE TABLE c (a int); INSERT INTO c VALUES (1)")
    k1 = results(sess, "SELECT a FROM c")[0].cache_key
    k2 = results(sess, "select  A\n from C")[0].cache_key
    assert k1 is not None and k1 == k2
    ok(sess, "INSERT INTO c VALUES (2)")
    k3 = results(sess, "SELECT a FROM c")[0].cache_key
    assert k3 != k1
    ok(sess, "UPDATE c SET a = 3 WHERE a = 99")  # touches nothing: key survives
    assert results(sess, "SELECT a FROM c")[0].cache_key == k3
    ok(sess, "DELETE FROM c WHERE a = 1")
    assert results(sess, "SELECT a FROM c")[0].cache_key != k3
    k4 = results(sess, "SELECT a FROM c")[0].cache_key
    ok(sess, "DROP TABLE c; CREATE TABLE c (a int)")
    assert results(sess, "SELECT a FROM c")[0].cache_key != k4
    assert results(sess, "SELECT a FROM c WHERE a = 1")[0].cache_key != results(sess, "SELECT a FROM c")[0].cache_key


def test_results_depending_on_more_than_tables_are_not_cached(sess):
    ok(sess, "CREATE TABLE c (a int); INSERT INTO c VALUES (1)")
    for sql in ("SELECT NEWID()", "SELECT GETDATE() FROM c", "DECLARE @x int = 1; SELECT a FROM c WHERE a = @x",
                "SELECT @@SPID", "SELECT DB_NAME()", "SELECT SYSDATETIME()"):
        rss = results(sess, sql)
        assert rss[-1].cache_key is None, sql
    assert results(sess, "SELECT value FROM GENERATE_SERIES(1, 3)")[0].cache_key is not None


def test_cache_key_differs_per_session_temp_table(engine, sess):
    other = engine.open_session(database="tessaly", spid=52)
    ok(sess, "CREATE TABLE #t (a int)")
    ok(other, "CREATE TABLE #t (a int)")
    assert results(sess, "SELECT a FROM #t")[0].cache_key != results(other, "SELECT a FROM #t")[0].cache_key
    other.close()


def test_rowcount_known_when_the_wire_layer_serves_from_cache(sess):
    ok(sess, "CREATE TABLE c (a int); INSERT INTO c VALUES (1), (2), (3)")
    for attempt in range(2):
        evs = []
        for ev in sess.execute_batch("SELECT a FROM c", lambda: False):
            evs.append(ev)  # rows never iterated, as after a cache hit
        assert evs[-1] == Done(rowcount=3)
        assert scalar(sess, "SELECT @@ROWCOUNT") == 3


def test_lazy_scan_sees_a_consistent_count(sess):
    ok(sess, "SET NOCOUNT ON; CREATE TABLE big (id int PRIMARY KEY, v int)")
    ok(sess, "INSERT INTO big SELECT value, value % 7 FROM GENERATE_SERIES(1, 50000)")
    assert scalar(sess, "SELECT COUNT(*) FROM big WHERE v = 3") == 7143
    got = rows(sess, "SELECT TOP 3 id FROM big WHERE id > 49990 ORDER BY id DESC")
    assert got == [(50000,), (49999,), (49998,)]
