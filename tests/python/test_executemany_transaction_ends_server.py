"""A parameter set whose own COMMIT or ROLLBACK ends the transaction executemany's sets
run in fails the call, on a server that announces transactions as SQL Server does and on
one that announces them loosely (a COMMIT of one level of several announced as the end,
no BEGIN TRANSACTION announced): the sets after it never run, and nothing of the call
stays but what that set's own COMMIT made lasting. The ending set is the middle one of
three, or the last, for each form executemany runs (calls behind a guard, a set with too
many markers to share a request, set by set as a query, set by set without markers), under autocommit, with autocommit off, and inside a
BEGIN TRANSACTION of the caller's of one level or of two. The table is read back with
pytds."""

import uuid

import pytest

from conftest import login_of, serving, start_tds_server

pytds = pytest.importorskip("pytds")

START = [(1, 0), (2, 0), (3, 0)]
ENDED = "ended at the server during the call"

# Each set adds 1 to its row; the set `k` (0-based) then ends the transaction.
FORMS = {
    "calls": ("update {t} set n = n + 1 where a = :a; if :e = 1 {ends}",
              lambda k: [{"a": a, "e": int(i == k)} for i, a in enumerate((1, 2, 3))]),
    "query": ("select :a as a; update {t} set n = n + 1 where a = :a; if :e = 1 {ends}",
              lambda k: [{"a": a, "e": int(i == k)} for i, a in enumerate((1, 2, 3))]),
    # Each set has more markers than two calls of a request hold: it goes alone.
    "alone": ("update {t} set n = n + 1 where a = :a and 0 in (" + ", ".join(f":x{i}" for i in range(1100))
              + "); if :e = 1 {ends}",
              lambda k: [dict({f"x{i}": 0 for i in range(1100)}, a=a, e=int(i == k)) for i, a in enumerate((1, 2, 3))]),
    # Every set updates row 1; the one that brings it to k + 1 ends the transaction.
    "no markers": ("update {t} set n = n + 1 where a = 1; if (select n from {t} where a = 1) = {k1} {ends}",
                   lambda k: [()] * 3),
}
ENDING = {"middle set": 1, "last set": 2}
# (autocommit, what the caller runs first, the levels open before the call)
CONTEXTS = {
    "autocommit": (True, None, 0),
    "autocommit off": (False, "insert into {t} values (4, 0)", 1),
    "autocommit off nested": (False, "insert into {t} values (4, 0); begin transaction", 2),
    "callers transaction": (True, "begin transaction; insert into {t} values (4, 0)", 1),
    "callers nested transaction": (True, "begin transaction; insert into {t} values (4, 0); begin transaction", 2),
}


@pytest.fixture(scope="module")
def loose_server():
    for login, _ in serving(faults={"loose_tran_announcements": True}):
        yield login


@pytest.fixture(params=["strict", "loose"])
def login(request, tds_login, loose_server):
    return tds_login if request.param == "strict" else loose_server


def read_back(login, table, columns="a, n"):
    """The table's rows as a peer reads them, ordered by a."""
    with pytds.connect(dsn=login["host"], port=login["port"], user=login["user"], password=login["password"],
                       database=login["database"], autocommit=True) as p:
        cur = p.cursor()
        cur.execute(f"SELECT {columns} FROM {table} ORDER BY a")
        return [tuple(r) for r in cur.fetchall()]


def read_back_column(login, table):
    return [r[0] for r in read_back(login, table, "a")]


def new_table(tessaly, login, three_rows=True):
    """A table of its own for one test: (a, n) holding START, or (a) left empty."""
    table = "et_" + uuid.uuid4().hex[:12]
    setup = tessaly.connect(**login, autocommit=True)
    try:
        setup.cursor().execute(f"CREATE TABLE {table} (a int, n int); INSERT INTO {table} VALUES (1, 0), (2, 0), (3, 0)"
                               if three_rows else f"CREATE TABLE {table} (a int)")
    finally:
        setup.close()
    return table


def drop_table(tessaly, login, table):
    c = tessaly.connect(**login, autocommit=True)
    c.cursor().execute(f"DROP TABLE IF EXISTS {table}")
    c.close()


def call_failing_as_ended(tessaly, cur, table, earlier, form, ends, k):
    """Runs the caller's `earlier` statement (if any), then the FORMS call whose set k runs
    `ends`: the call fails saying the transaction ended during it."""
    if earlier:
        cur.execute(earlier.format(t=table))
    sql, sets = FORMS[form]
    with pytest.raises(tessaly.Error) as thrown:
        cur.executemany(sql.format(t=table, ends=ends, k1=k + 1), sets(k))
    assert ENDED in str(thrown.value)


def rows_after_the_ending_call(tessaly, login, context, form, ends, k, levels_read=False):
    """On a table of its own, in the CONTEXTS context: the FORMS call whose set k runs
    `ends` fails as ended, the caller ends what it holds (under autocommit, with
    `levels_read`, none is left) and the connection closes; the rows a peer then reads."""
    autocommit, earlier, _ = CONTEXTS[context]
    table = new_table(tessaly, login)
    c = tessaly.connect(**login, autocommit=autocommit)
    try:
        cur = c.cursor()
        call_failing_as_ended(tessaly, cur, table, earlier, form, ends, k)
        # The caller ends what it holds; the connection serves on.
        if autocommit:
            cur.execute("while @@trancount > 0 commit transaction")
            if levels_read:
                cur.execute("select @@trancount")
                assert cur.fetchall() == [(0,)]
        else:
            c.commit()
    finally:
        c.close()
    try:
        return read_back(login, table)
    finally:
        drop_table(tessaly, login, table)


def expected(form, ends, k, levels, earlier):
    """The rows once the caller has ended its own transaction with a commit."""
    before = [(4, 0)] if earlier else []
    if ends.startswith("rollback"):
        # The server rolled back every level, the caller's earlier work with them.
        return START
    if levels >= 2:
        # One level of the caller's stays: the call's savepoint undoes its sets.
        return START + before
    # The set's COMMIT made the transaction lasting up to and including that set.
    if form == "no markers":
        return [(1, k + 1), (2, 0), (3, 0)] + before
    return [(a, 1 if a <= k + 1 else 0) for a, _ in START] + before


@pytest.mark.parametrize("context", CONTEXTS.keys())
@pytest.mark.parametrize("where", ENDING.keys())
@pytest.mark.parametrize("ends", ["commit transaction", "rollback transaction"])
@pytest.mark.parametrize("form", FORMS.keys())
def test_a_set_that_ends_the_transaction_fails_the_call(tessaly, login, form, ends, where, context):
    # The loose server's later sets ran outside any transaction, or were skipped, and the
    # call reported success; inside two levels a set's COMMIT let the later sets run and
    # the call succeed on either server.
    _, earlier, levels = CONTEXTS[context]
    k = ENDING[where]
    assert rows_after_the_ending_call(tessaly, login, context, form, ends, k, levels_read=True) == \
        expected(form, ends, k, levels, earlier is not None)


BALANCED = {
    "calls": ("begin transaction; update {t} set n = n + 1 where a = :a; commit transaction",
              [{"a": a} for a in (1, 2, 3)]),
    "query": ("select :a as a; begin transaction; update {t} set n = n + 1 where a = :a; commit transaction",
              [{"a": a} for a in (1, 2, 3)]),
    "no markers": ("begin transaction; update {t} set n = n + 1 where a = 1; commit transaction", [()] * 3),
}


@pytest.mark.parametrize("callers", [True, False], ids=["callers transaction", "autocommit"])
@pytest.mark.parametrize("form", BALANCED.keys())
def test_sets_that_keep_the_levels_balanced_still_run(tessaly, login, form, callers):
    # A set's own BEGIN and COMMIT of a nested level leaves the call's transaction as it
    # was: every set runs, and the rows are counted as the sets' own. Under autocommit
    # the loose server announced that COMMIT as the end: the call failed with its
    # transaction left open, and close() rolled back what ran after it.
    table = "et_" + uuid.uuid4().hex[:12]
    c = tessaly.connect(**login, autocommit=True)
    try:
        cur = c.cursor()
        cur.execute(f"CREATE TABLE {table} (a int, n int); INSERT INTO {table} VALUES (1, 0), (2, 0), (3, 0)")
        if callers:
            cur.execute("begin transaction")
        sql, sets = BALANCED[form]
        sql = sql.format(t=table)
        cur.executemany(sql, sets)
        if form == "calls":
            assert cur.rowcount == 3
        if form == "query":
            # The last set's rows stay for the fetch, the check of the levels after it
            # notwithstanding.
            assert [tuple(r) for r in cur.fetchall()] == [(3,)]
        cur.execute("select @@trancount")
        assert cur.fetchall() == [(int(callers),)]
        if callers:
            cur.execute("commit transaction")
        cur.execute(f"insert into {table} values (9, 0)")
        c.close()
        want = [(1, 3), (2, 0), (3, 0)] if form == "no markers" else [(1, 1), (2, 1), (3, 1)]
        assert read_back(login, table) == want + [(9, 0)]
    finally:
        c.close()
        drop_table(tessaly, login, table)


@pytest.mark.parametrize("action", ["commit", "rollback"])
def test_commit_and_rollback_end_the_levels_a_statements_commit_left(tessaly, login, action):
    # With autocommit off, a statement's COMMIT of its own nested level was announced by
    # the loose server as the end: commit() sent nothing, and close() rolled back the
    # statement transaction's work that commit() reported committed.
    table = new_table(tessaly, login, three_rows=False)
    c = tessaly.connect(**login, autocommit=False)
    try:
        cur = c.cursor()
        cur.execute(f"insert into {table} values (4)")
        cur.execute("begin transaction")
        cur.execute(f"insert into {table} values (5); commit transaction")
        getattr(c, action)()
    finally:
        c.close()
    try:
        assert read_back_column(login, table) == ([4, 5] if action == "commit" else [])
    finally:
        drop_table(tessaly, login, table)


def test_a_failed_statement_keeps_nothing_its_commit_of_a_nested_level_left(tessaly, login):
    # With autocommit off, the statement began the statement transaction, committed a
    # nested level of its own and then failed: the loose server announced the end, the
    # rollback of the failed statement sent nothing, and commit() committed its insert.
    table = new_table(tessaly, login, three_rows=False)
    c = tessaly.connect(**login, autocommit=False)
    try:
        cur = c.cursor()
        with pytest.raises(tessaly.DatabaseError):
            cur.execute(f"begin transaction; insert into {table} values (5); commit transaction; "
                        f"insert into {table} values (1 / 0)")
        c.commit()
    finally:
        c.close()
    try:
        assert read_back_column(login, table) == []
    finally:
        drop_table(tessaly, login, table)


# 600 markers a set: three sets a request, so seven sets go as 3, 3 and a request of one.
SPLIT = ("update {t} set n = n + 1 where a = :a and 0 in (" + ", ".join(f":x{i}" for i in range(600))
         + "); if :e = 1 {ends}")


@pytest.mark.parametrize("context", [c for c in CONTEXTS if CONTEXTS[c][2] >= 1])
def test_a_commit_in_the_lone_set_of_a_calls_last_request_fails_the_call(tessaly, login, context):
    # The last request held one set, so no call of it carried the check of the levels:
    # inside two levels that set's COMMIT of one of them let the call succeed, its sets
    # kept in the level left.
    autocommit, earlier, levels = CONTEXTS[context]
    table = new_table(tessaly, login)
    c = tessaly.connect(**login, autocommit=autocommit)
    try:
        cur = c.cursor()
        cur.execute(earlier.format(t=table))
        sets = [dict({f"x{i}": 0 for i in range(600)}, a=1 + i % 3, e=int(i == 6)) for i in range(7)]
        with pytest.raises(tessaly.Error) as thrown:
            cur.executemany(SPLIT.format(t=table, ends="commit transaction"), sets)
        assert ENDED in str(thrown.value)
        if autocommit:
            cur.execute("while @@trancount > 0 commit transaction")
        else:
            c.commit()
    finally:
        c.close()
    try:
        want = START if levels >= 2 else [(1, 3), (2, 2), (3, 2)]
        assert read_back(login, table) == want + [(4, 0)]
    finally:
        drop_table(tessaly, login, table)


@pytest.mark.parametrize("context", ["autocommit", "autocommit off", "callers transaction"])
def test_a_commit_after_a_failing_set_is_told_beside_its_error(tessaly, login, context):
    # The first set failed without ending the transaction, the second committed it and
    # the third's guard refused to run: the call raised the first set's error alone, as
    # if nothing of it stayed, while the COMMIT had made the first two sets lasting.
    autocommit, earlier, levels = CONTEXTS[context]
    table = new_table(tessaly, login)
    c = tessaly.connect(**login, autocommit=autocommit)
    try:
        cur = c.cursor()
        if earlier:
            cur.execute(earlier.format(t=table))
        with pytest.raises(tessaly.Error) as thrown:
            cur.executemany(f"update {table} set n = n + 1 where a = :a; "
                            "if :a = 1 raiserror(N'first set failed', 16, 1); if :a = 2 commit transaction",
                            [{"a": a} for a in (1, 2, 3)])
        assert ENDED in str(thrown.value) and "first set failed" in str(thrown.value)
        if not autocommit:
            c.rollback()
    finally:
        c.close()
    try:
        assert read_back(login, table) == [(1, 1), (2, 1), (3, 0)] + ([(4, 0)] if earlier else [])
    finally:
        drop_table(tessaly, login, table)


def test_a_level_a_set_leaves_open_ends_with_the_calls_own_transaction(tessaly, login):
    # Under autocommit the call's own transaction ends whole: the loose server announced
    # the end for its commit of one level of the two a set's BEGIN left, the call
    # succeeded with its sets in the level left open, and close() rolled them back.
    table = "et_" + uuid.uuid4().hex[:12]
    c = tessaly.connect(**login, autocommit=True)
    try:
        cur = c.cursor()
        cur.execute(f"CREATE TABLE {table} (a int, n int); INSERT INTO {table} VALUES (1, 0), (2, 0), (3, 0)")
        cur.executemany(f"update {table} set n = n + 1 where a = :a; if :a = 2 begin transaction",
                        [{"a": a} for a in (1, 2, 3)])
        cur.execute("select @@trancount")
        assert cur.fetchall() == [(0,)]
    finally:
        c.close()
    try:
        assert read_back(login, table) == [(1, 1), (2, 1), (3, 1)]
    finally:
        drop_table(tessaly, login, table)


@pytest.mark.parametrize("context", ["autocommit", "autocommit off", "callers transaction"])
@pytest.mark.parametrize("ends", ["commit transaction", "rollback transaction"])
@pytest.mark.parametrize("form", FORMS.keys())
def test_a_set_that_ends_the_transaction_and_begins_another_fails_the_call(tessaly, tds_login, form, ends,
                                                                           context):
    # The set's COMMIT (or ROLLBACK) and BEGIN left the level count as the call found it:
    # the call returned success, the sets after it ran in the set's own transaction, and
    # the caller's commit() (or the call's own) committed them.
    _, earlier, levels = CONTEXTS[context]
    k = ENDING["middle set"]
    assert rows_after_the_ending_call(tessaly, tds_login, context, form, f"begin {ends}; begin transaction end",
                                      k) == expected(form, ends, k, levels, earlier is not None)


@pytest.mark.parametrize("autocommit", [False, True])
def test_a_failing_set_after_one_that_ended_and_began_the_transaction_leaves_none_of_the_later_sets(
        tessaly, tds_login, autocommit):
    # Behind the call's savepoint, set 4 of 5 failed and the call raised, but its rollback
    # to the savepoint (gone with the transaction the set ended) failed unreported, and
    # sets 3 and 5 stayed for the caller's commit(). In the call's own transaction
    # (autocommit) the rollback undid sets 3 to 5, but the call raised set 4's error
    # alone, as if nothing of it stayed, while sets 1 and 2 were committed.
    table = "et_" + uuid.uuid4().hex[:12]
    c = tessaly.connect(**tds_login, autocommit=autocommit)
    try:
        cur = c.cursor()
        cur.execute(f"CREATE TABLE {table} (a int)")
        cur.execute(f"INSERT INTO {table} VALUES (0)")
        with pytest.raises(tessaly.Error) as thrown:
            cur.executemany(f"insert into {table} values (cast(:a as int)); "
                            f"if :a = '2' begin commit transaction; begin transaction end",
                            [{"a": a} for a in ("1", "2", "3", "x", "5")])
        assert "ended at the server during the call and another began" in str(thrown.value)
        c.commit()
    finally:
        c.close()
    try:
        assert read_back_column(tds_login, table) == [0, 1, 2]
    finally:
        drop_table(tessaly, tds_login, table)


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize("version, mars", [("7.1", False), ("7.4", True)], ids=["TDS 7.1", "MARS"])
def test_a_set_that_ends_and_begins_the_transaction_fails_the_call_at_7_1_and_over_mars(
        tessaly, version, mars, autocommit):
    # Below TDS 7.2 the transaction goes by SQL texts, and over MARS on a session of its
    # own: the set's COMMIT and BEGIN got past the guard there as well.
    info, server = start_tds_server(tds_version=version)
    login = login_of(info)
    extra = {"MultipleActiveResultSets": "True"} if mars else {}
    try:
        c = tessaly.connect(**login, autocommit=True, **extra)
        try:
            cur = c.cursor()
            cur.execute("CREATE TABLE ab (a int)")
            c.autocommit = autocommit
            with pytest.raises(tessaly.Error, match=ENDED):
                cur.executemany("insert into ab values (:a); "
                                "if :a = 2 begin commit transaction; begin transaction end",
                                [{"a": a} for a in (1, 2, 3, 4, 5)])
            c.commit()
            cur.execute("select a from ab order by a")
            assert [r[0] for r in cur.fetchall()] == [1, 2]
        finally:
            c.close()
    finally:
        server.stop(timeout=5)
