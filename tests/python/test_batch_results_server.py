"""A batch of several statements against the TDS test server: the cursor returns the
first result exactly, with its own description; the later results are read and
dropped, and an error of a later statement is raised by the fetch that reaches the end
of the first result's rows (by execute when there are none), never by the next
statement. pytds runs the same batch and shows the rows and the error expected."""

import pytest

pytds = pytest.importorskip("pytds")


def peer_sets(tds_login, sql):
    """Every result of the batch as pytds reads it: (column names, rows) or the error."""
    a = tds_login
    with pytds.connect(dsn=a["host"], port=a["port"], user=a["user"], password=a["password"],
                       database=a["database"], autocommit=True) as p:
        cur = p.cursor()
        sets = []
        try:
            cur.execute(sql)
            while True:
                sets.append(([d[0] for d in cur.description or []], [tuple(r) for r in cur.fetchall()]))
                if not cur.nextset():
                    break
        except pytds.Error as e:
            sets.append(str(e))
        return sets


# (batch, the first result's columns and rows as pytds reads them)
FIRST_RESULTS = [
    ("SELECT 12345 AS a; SELECT N'hello' AS s", ["a"], [(12345,)]),
    ("SELECT 1 AS a, N'x' AS b; SELECT 2 AS c, 3 AS d, N'wider' AS e, 4.5 AS f", ["a", "b"], [(1, "x")]),
    ("SELECT 1 AS a WHERE 1 = 0; SELECT N'x' AS s", ["a"], []),
    ("DECLARE @v int = 5; SELECT @v AS v; SELECT N'later' AS s", ["v"], [(5,)]),
]


@pytest.mark.parametrize("sql,columns,rows", FIRST_RESULTS)
def test_the_first_result_keeps_its_description_and_rows(conn, tds_login, sql, columns, rows):
    first = peer_sets(tds_login, sql)[0]
    assert first == (columns, rows)
    cur = conn.cursor()
    cur.execute(sql)
    assert [d[0] for d in cur.description] == columns
    assert [tuple(r) for r in cur.fetchall()] == rows
    # The connection is free and the next statement sees nothing of the batch.
    cur.execute("SELECT 7 AS z")
    assert [d[0] for d in cur.description] == ["z"]
    assert [tuple(r) for r in cur.fetchall()] == [(7,)]


@pytest.mark.parametrize("sql,message", [
    ("SELECT 1 AS a; SELECT 1/0 AS b", "Divide by zero"),
    ("SELECT 1 AS a; RAISERROR('boom', 16, 1)", "boom"),
])
def test_a_later_error_is_raised_once_the_rows_are_read(conn, tds_login, tessaly, sql, message):
    assert message in str(peer_sets(tds_login, sql)[-1])
    cur = conn.cursor()
    # fetchall reaches the end: it raises.
    cur.execute(sql)
    assert [d[0] for d in cur.description] == ["a"]
    with pytest.raises(tessaly.TdsOperationalError, match=message):
        cur.fetchall()
    # Row by row, the rows before the error come first, then the error.
    cur.execute(sql)
    assert tuple(cur.fetchone()) == (1,)
    with pytest.raises(tessaly.TdsOperationalError, match=message):
        cur.fetchone()
    # Nothing stays pending: neither for the next statement nor for close.
    cur.execute(sql)
    cur.execute("SELECT 7 AS z")
    assert [tuple(r) for r in cur.fetchall()] == [(7,)]
    cur.execute(sql)
    cur.close()


def test_a_later_error_after_no_rows_is_raised_by_execute(conn, tds_login, tessaly):
    sql = "SELECT 1 AS a WHERE 1 = 0; SELECT 1/0 AS b"
    assert "Divide by zero" in str(peer_sets(tds_login, sql)[-1])
    cur = conn.cursor()
    with pytest.raises(tessaly.TdsOperationalError, match="Divide by zero"):
        cur.execute(sql)
    cur.execute("SELECT 7 AS z")
    assert [tuple(r) for r in cur.fetchall()] == [(7,)]
