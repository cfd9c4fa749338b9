"""What a statement's execution reports against the TDS test server: a statement read as
a query that answers without a result set is a success (pytds on the same server reports
rowcount 1 and description None for SELECT ... INTO)."""

import pytest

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
