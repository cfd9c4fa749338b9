"""A batch of several statements against the TDS test server: the cursor returns the
first result exactly, with its own description; the later results are read and
dropped, and an error of a later statement is raised by the fetch that reaches the end
of the first result's rows (by execute when there are none), never by the next
statement. The same holds inside a procedure, run by EXEC or by callproc, and for a
batch whose first statement is no query. pytds runs the same batch and shows the rows
and the error expected."""

import pytest

pytds = pytest.importorskip("pytds")


def peer_sets(tds_login, sql, proc=None):
    """Every result of the batch (or of the procedure called by name) as pytds reads it:
    (column names, rows) or the error."""
    a = tds_login
    with pytds.connect(dsn=a["host"], port=a["port"], user=a["user"], password=a["password"],
                       database=a["database"], autocommit=True) as p:
        cur = p.cursor()
        sets = []
        try:
            if proc is None:
                cur.execute(sql)
            else:
                cur.callproc(proc, ())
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
    # A first statement that is no query: the batch runs as a statement, whose rows
    # are read as a query's.
    ("DECLARE @v int = 1; SELECT @v AS a; SELECT 1/0 AS b", "Divide by zero"),
    ("SET NOCOUNT ON; SELECT 1 AS a; RAISERROR('boom', 16, 1)", "boom"),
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


# Procedures failing after their first result: (body, the first result's rows, the error).
LATE_PROCEDURES = {
    "late_div": ("SELECT 5 AS a; SELECT 1/0 AS q", [(5,)], "Divide by zero"),
    "late_raise": ("SELECT 5 AS a; RAISERROR('late', 16, 1)", [(5,)], "late"),
    "late_empty": ("SELECT 5 AS a WHERE 1 = 0; SELECT 1/0 AS q", [], "Divide by zero"),
    "late_nocount": ("SET NOCOUNT ON; SELECT 5 AS a; SELECT 6 AS a; RAISERROR('late', 16, 1)", [(5,)], "late"),
}
# How each is called: a batch of the EXEC alone, one with a statement after it, a call
# with a parameter (sp_executesql), and callproc's call by name.
CALLS = ["EXEC {}", "EXEC {}; SELECT 2 AS b", "EXEC {} :x", "callproc"]


@pytest.fixture(scope="module")
def late_procedures(tessaly, tds_login):
    c = tessaly.connect(**tds_login, autocommit=True)
    cur = c.cursor()
    for name, (body, _, _) in LATE_PROCEDURES.items():
        cur.execute(f"IF OBJECT_ID('{name}') IS NOT NULL DROP PROCEDURE {name}")
        cur.execute(f"CREATE PROCEDURE {name} @x int = 0 AS {body}")
    c.close()


def run_call(cur, call, name):
    if call == "callproc":
        cur.callproc(name, (1,))
    elif ":x" in call:
        cur.execute(call.format(name), {"x": 1})
    else:
        cur.execute(call.format(name))


@pytest.mark.parametrize("mars", [False, True], ids=["plain", "MARS"])
@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("name", LATE_PROCEDURES)
def test_an_error_inside_a_procedure_after_its_first_result_is_raised(tessaly, tds_login, late_procedures,
                                                                     name, call, mars):
    _, rows, message = LATE_PROCEDURES[name]
    peer = peer_sets(tds_login, call.format(name).replace(":x", "1"), name if call == "callproc" else None)
    assert peer[0] == (["a"], rows) and message in str(peer[-1])
    conn = tessaly.connect(**tds_login, autocommit=True, MARS=mars)
    try:
        cur = conn.cursor()
        if not rows:
            with pytest.raises(tessaly.DatabaseError, match=message):
                run_call(cur, call, name)
        else:
            # The first result with its own description; the end of its rows raises.
            run_call(cur, call, name)
            assert [d[0] for d in cur.description] == ["a"]
            with pytest.raises(tessaly.DatabaseError, match=message):
                cur.fetchall()
            run_call(cur, call, name)
            assert [tuple(r) for r in cur.fetchmany(len(rows))] == rows
            with pytest.raises(tessaly.DatabaseError, match=message):
                cur.fetchone()
            # executemany raises at once, whichever set fails.
            if ":x" in call:
                with pytest.raises(tessaly.DatabaseError, match=message):
                    cur.executemany(call.format(name), [{"x": 1}, {"x": 2}])
        # Nothing stays pending for the next statement.
        cur.execute("SELECT 7 AS z")
        assert [tuple(r) for r in cur.fetchall()] == [(7,)]
    finally:
        conn.close()


LOG_BODY = "INSERT INTO late_log VALUES (N'x'); SELECT COUNT(*) AS n FROM late_log; INSERT INTO late_key VALUES (1)"


@pytest.fixture(scope="module")
def late_log_procedure(tessaly, tds_login):
    c = tessaly.connect(**tds_login, autocommit=True)
    c.cursor().execute(f"CREATE PROCEDURE late_log_p @x int = 0 AS {LOG_BODY}")
    c.close()


@pytest.mark.parametrize("call", ["EXEC {}", "callproc", "EXEC {} :x", "batch", "query batch"])
def test_a_failed_procedure_leaves_nothing_to_commit(tessaly, conn, tds_login, late_log_procedure, call):
    # The procedure writes a log row, returns a count, then fails on a duplicate key:
    # with autocommit off its statement transaction goes with it, and commit() keeps
    # nothing of it.
    cur = conn.cursor()
    for sql in ["DROP TABLE IF EXISTS late_log", "DROP TABLE IF EXISTS late_key",
                "CREATE TABLE late_log (m nvarchar(10))", "CREATE TABLE late_key (k int PRIMARY KEY)",
                "INSERT INTO late_key VALUES (1)"]:
        cur.execute(sql)
    off = tessaly.connect(**tds_login, autocommit=False)
    try:
        work = off.cursor()
        if call == "batch":
            work.execute(LOG_BODY)
        elif call == "query batch":
            work.execute("SELECT COUNT(*) AS n FROM late_log; INSERT INTO late_log VALUES (N'x'); "
                         "INSERT INTO late_key VALUES (1)")
        else:
            run_call(work, call, "late_log_p")
        assert [d[0] for d in work.description] == ["n"]
        with pytest.raises(tessaly.IntegrityError, match="duplicate key"):
            work.fetchall()
        off.commit()
    finally:
        off.close()
    cur.execute("SELECT COUNT(*) FROM late_log")
    assert cur.fetchall() == [(0,)]
