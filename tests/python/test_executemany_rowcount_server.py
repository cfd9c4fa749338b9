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
