"""A NULL parameter always travels with a real type: the test server refuses NULLTYPE (0x1F)
in an RPC parameter as SQL Server does ("Data type 0x1F is unknown")."""

import pytest


@pytest.mark.parametrize("rows", [2, 3, 1001])
def test_a_column_that_is_none_in_every_row_is_sent_typed(conn, rows):
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS pn_t")
    cur.execute("CREATE TABLE pn_t (a int, b nvarchar(10), c int)")
    # The None column went as NULLTYPE and the server refused the whole request.
    cur.executemany("INSERT INTO pn_t (a, b, c) VALUES (?, ?, ?)", [(i, None, None) for i in range(rows)])
    assert cur.rowcount == rows
    cur.execute("SELECT COUNT(*), COUNT(b), COUNT(c) FROM pn_t")
    assert cur.fetchone() == (rows, 0, 0)


def test_a_lone_none_is_described_once_for_all_sets(conn, tds_instance):
    server, _ = tds_instance
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS pn_u")
    cur.execute("CREATE TABLE pn_u (a int)")
    before = len([r for r in server.requests.entries() if "describe_undeclared" in repr(r)])
    cur.executemany("DECLARE @x int = ?; INSERT INTO pn_u VALUES (@x)", [(None,)] * 4)
    cur.execute("SELECT COUNT(*) FROM pn_u WHERE a IS NULL")
    assert cur.fetchone() == (4,)
    after = len([r for r in server.requests.entries() if "describe_undeclared" in repr(r)])
    # Each set cost a describe call.
    assert after - before <= 1
