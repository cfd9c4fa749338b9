"""executemany ends at a failing parameter set, and nothing of the call stays, whatever
the statement's form: one not read as a query goes out as one call per set, several in
a request, which the server runs to the request's end; one read as a query runs set by
set and stops at the failing one. Either way the call's sets take effect together or not
at all. Against the bundled test server; rows a = 1, 2, 3 with n = 0, and a division by
zero in one set."""

import uuid

import pytest

# One call per set. The procedure answers with a result before its failing update; the
# last form is read as a query and runs set by set.
FORMS = {
    "update": "update {t} set n = n + 10 / :d where a = :a",
    "delete": "delete from {t} where a = :a and 1 / :d = 1",
    "insert; select": "insert into {t} (a, n) values (:a + 10, 10 / :d); select :a",
    "if": "if :a > 0 update {t} set n = n + 10 / :d where a = :a",
    "exec": "exec {t}_p :a, :d",
    "select; update": "select :a as a; update {t} set n = n + 10 / :d where a = :a",
}
START = [(1, 0), (2, 0), (3, 0)]
# Where the failing set stands, and the sets as retried from it.
FAILING = {"first": 0, "middle": 1}


def sets(failing):
    return [{"a": a, "d": 0 if i == failing else 1} for i, a in enumerate((1, 2, 3))]


def applied(form, rows, sets):
    """The table after the sets ran, each once."""
    rows = dict(rows)
    for s in sets:
        if form == "delete":
            rows.pop(s["a"], None)
        elif form == "insert; select":
            rows[s["a"] + 10] = 10
        else:
            rows[s["a"]] += 10
    return sorted(rows.items())


@pytest.fixture
def table(conn):
    name = "ef_" + uuid.uuid4().hex[:12]
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {name} (a int, n int)")
    cur.execute(f"INSERT INTO {name} VALUES (1, 0), (2, 0), (3, 0)")
    cur.execute(f"CREATE PROCEDURE {name}_p @a int, @d int AS "
                f"SELECT @a AS a; UPDATE {name} SET n = n + 10 / @d WHERE a = @a")
    yield name
    cur = conn.cursor()
    cur.execute(f"DROP PROCEDURE {name}_p")
    cur.execute(f"DROP TABLE IF EXISTS {name}")


def rows(cur, table):
    cur.execute(f"SELECT a, n FROM {table} ORDER BY a")
    return [tuple(r) for r in cur.fetchall()]


@pytest.mark.parametrize("failing", FAILING.values(), ids=FAILING.keys())
@pytest.mark.parametrize("form", FORMS.keys())
def test_a_failing_set_leaves_none_of_the_call(tessaly, conn, table, form, failing):
    # The sets after the failing one ran and were committed: a retry of the call
    # applied them twice (n at 20); an IF's, an EXEC's and a query's sets before it
    # stayed.
    cur = conn.cursor()
    sql = FORMS[form].format(t=table)
    with pytest.raises(tessaly.DatabaseError) as thrown:
        cur.executemany(sql, sets(failing))
    assert thrown.value.error_code == "8134"
    assert rows(cur, table) == START
    retry = [dict(s, d=1) for s in sets(failing)]
    cur.executemany(sql, retry)
    assert rows(cur, table) == applied(form, START, retry)


@pytest.mark.parametrize("form", ["update", "select; update"])
@pytest.mark.parametrize("earlier_work", [True, False])
def test_with_autocommit_off_a_failing_set_undoes_the_call_and_keeps_earlier_work(
        tessaly, tds_login, table, earlier_work, form):
    # In a transaction that held earlier work, the sets after the failing one stayed
    # in it and were committed with it.
    c = tessaly.connect(**tds_login, autocommit=False)
    try:
        cur = c.cursor()
        if earlier_work:
            cur.execute(f"insert into {table} values (4, 0)")
        with pytest.raises(tessaly.DatabaseError):
            cur.executemany(FORMS[form].format(t=table), sets(1))
        c.commit()
        assert rows(cur, table) == START + ([(4, 0)] if earlier_work else [])
    finally:
        c.close()


@pytest.mark.parametrize("form", ["update", "select; update"])
def test_in_the_callers_own_transaction_a_failing_set_undoes_only_the_call(tessaly, conn, table, form):
    # Under autocommit, inside a BEGIN TRANSACTION of the caller's: the earlier work
    # stays, for the caller to commit.
    cur = conn.cursor()
    cur.execute(f"begin transaction; insert into {table} values (4, 0)")
    with pytest.raises(tessaly.DatabaseError):
        cur.executemany(FORMS[form].format(t=table), sets(1))
    cur.execute("commit transaction")
    assert rows(cur, table) == START + [(4, 0)]


# Under XACT_ABORT the failing set's error rolls the whole transaction back at the server,
# which still runs the calls after it in that request. (sets, the failing one): one
# request, and a later request of several.
XACT_ABORT = {"in one request": (3, 1), "in a later request": (1500, 1000)}


@pytest.fixture
def server(tds_instance):
    return tds_instance[0]


@pytest.mark.parametrize("n,failing", XACT_ABORT.values(), ids=XACT_ABORT.keys())
@pytest.mark.parametrize("own", [False, True], ids=["autocommit", "callers transaction"])
def test_under_xact_abort_a_failing_set_leaves_none_of_the_call(tessaly, conn, server, table, n, failing, own):
    # The calls after the failing one in its request ran outside any transaction and
    # stayed: their rows were in the table.
    cur = conn.cursor()
    cur.execute("set xact_abort on")
    if own:
        cur.execute(f"begin transaction; insert into {table} values (4, 0)")
    server.requests.clear()
    with pytest.raises(tessaly.DatabaseError) as thrown:
        cur.executemany(f"insert into {table} (a, n) values (:a, 10 / :d)",
                        [{"a": 10 + i, "d": 0 if i == failing else 1} for i in range(n)])
    assert thrown.value.error_code == "8134"
    assert "Divide by zero" in str(thrown.value) and str(thrown.value).count("\n") == 0
    calls = [r for r in server.requests.rpcs("sp_executesql") if any(table in str(p.value) for p in r.params)]
    # Calls after the failing one went in its request; none of a request after it.
    assert failing + 1 < len(calls) <= n and (n == 3 or len(calls) < n)
    # The server rolled the caller's transaction back as well, earlier work and all:
    # there is none left to commit.
    cur.execute("select @@trancount")
    assert cur.fetchall() == [(0,)]
    if own:
        with pytest.raises(tessaly.DatabaseError) as ended:
            cur.execute("commit transaction")
        assert ended.value.error_code == "3902"
    assert rows(cur, table) == START


@pytest.mark.parametrize("ends", ["commit transaction", "rollback transaction"])
def test_a_set_that_ends_the_calls_transaction_itself_fails_the_call(tessaly, conn, table, ends):
    # The sets after it ran outside any transaction and stayed. They do not run, and the
    # call does not report them done: what the first set's own COMMIT kept stays.
    cur = conn.cursor()
    with pytest.raises(tessaly.Error) as thrown:
        cur.executemany(f"update {table} set n = n + 1 where a = :a; {ends}", [{"a": a} for a in (1, 2, 3)])
    assert "ended at the server during the call" in str(thrown.value)
    cur.execute("select @@trancount")
    assert cur.fetchall() == [(0,)]
    assert rows(cur, table) == ([(1, 1)] if ends.startswith("commit") else [(1, 0)]) + START[1:]


def test_sets_failing_alike_are_told_once(tessaly, conn, table):
    # Every call of the request ran and failed alike: the call's error repeated each
    # set's error, one copy a set (8 KB for 250 sets).
    cur = conn.cursor()
    with pytest.raises(tessaly.DatabaseError) as raised:
        cur.executemany(f"update {table} set n = n + 10 / :d where a = :a", [{"a": 1, "d": 0}] * 50)
    assert str(raised.value).count("Divide by zero") == 1, str(raised.value)
    assert rows(cur, table) == START
