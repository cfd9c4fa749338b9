"""The statement transaction with autocommit off, against the bundled test server and its
request log: commit() and rollback() begin the next transaction in their own request, a
transaction the server ended by itself is begun again by the next statement (below TDS
7.2 too), and callproc reads its procedure's description inside the transaction it runs
in. pytds, whose commit asks for the next transaction the same way, runs the same steps
beside. (On the test server a session's transaction that has worked on a table holds
off every other session, so each connection here ends before the next one works on the
table.)"""

import time
import uuid

import pytest

from conftest import bounded, connect_string, start_tds_server
from request_fault_relay import RequestFaultRelay, sql_containing

pytds = pytest.importorskip("pytds")


@pytest.fixture(scope="module")
def server(tds_instance):
    return tds_instance[0]


@pytest.fixture
def table(conn):
    name = "st_" + uuid.uuid4().hex[:12]
    conn.cursor().execute(f"CREATE TABLE {name} (a int)")
    yield name
    conn.cursor().execute(f"DROP TABLE IF EXISTS {name}")


# commit() and rollback() end every level the session holds and begin the next
# transaction, in one batch.
COMMIT_BEGIN = "WHILE @@TRANCOUNT > 0 COMMIT TRANSACTION;\rBEGIN TRANSACTION"
ROLLBACK_BEGIN = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;\rBEGIN TRANSACTION"
# A session's first begin, until its server is known to announce the end a COMMIT and a
# ROLLBACK statement make: one batch that begins and commits a level, begins and rolls back
# one (where none is left open), then begins the transaction.
PROBE_BEGIN = ("BEGIN TRANSACTION;\rCOMMIT TRANSACTION;\r"
               "IF @@TRANCOUNT = 0 BEGIN BEGIN TRANSACTION;\rROLLBACK TRANSACTION END;\rBEGIN TRANSACTION")


def asked(server):
    """(kind, what, descriptor) of the batches and transaction requests, in order."""
    return [(e.kind, e.tm or e.text, e.descriptor) for e in server.requests.entries() if e.kind in ("tm", "batch")]


def rows(cur, table):
    cur.execute(f"SELECT a FROM {table} ORDER BY a")
    return [tuple(r) for r in cur.fetchall()]


def test_commit_and_rollback_begin_the_next_transaction(tessaly, tds_login, server, table):
    # A query after commit() began no transaction: its batch carried no descriptor.
    c = tessaly.connect(**tds_login, autocommit=False)
    try:
        cur = c.cursor()
        server.requests.clear()
        cur.execute(f"insert into {table} values (1)")
        c.commit()
        cur.execute("select 1")
        cur.fetchall()
        cur.execute(f"insert into {table} values (2)")
        c.rollback()
        cur.execute(f"select a from {table}")
        assert [tuple(r) for r in cur.fetchall()] == [(1,)]
        log = asked(server)
        assert [(kind, what) for kind, what, _ in log] == [
            ("batch", PROBE_BEGIN), ("batch", f"insert into {table} values (1)"), ("batch", COMMIT_BEGIN),
            ("batch", "select 1"), ("batch", f"insert into {table} values (2)"), ("batch", ROLLBACK_BEGIN),
            ("batch", f"select a from {table}")]
        first, second, third = log[1][2], log[3][2], log[6][2]
        assert 0 not in (first, second, third) and len({first, second, third}) == 3
        assert log[4][2] == second
        # Nothing ran since: there is nothing to end, and nothing is sent.
        c.rollback()
        server.requests.clear()
        c.commit()
        c.rollback()
        assert asked(server) == []
    finally:
        c.close()
    a = tds_login
    with pytds.connect(dsn=a["host"], port=a["port"], user=a["user"], password=a["password"],
                       database=a["database"], autocommit=False) as p:
        pc = p.cursor()
        server.requests.clear()
        pc.execute(f"insert into {table} values (3)")
        p.commit()
        pc.execute(f"insert into {table} values (4)")
        p.rollback()
        assert rows(pc, table) == [(1,), (3,)]
        log = asked(server)
        assert [kind for kind, _, _ in log[:4]] == ["batch", "tm", "batch", "tm"]
        assert 0 not in (log[0][2], log[2][2]) and log[0][2] != log[2][2]


def test_the_rule_for_a_failing_statement_holds_in_a_transaction_commit_began(tessaly, tds_login, table):
    c = tessaly.connect(**tds_login, autocommit=False)
    try:
        cur = c.cursor()
        cur.execute(f"insert into {table} values (1)")
        c.commit()
        # The first statement of the transaction commit() began fails: it is rolled
        # back, as a transaction that statement had begun.
        with pytest.raises(tessaly.DatabaseError):
            cur.execute(f"insert into {table} values (2); select 1 / 0")
        c.commit()
        # A failing statement after another one leaves their transaction open.
        cur.execute(f"insert into {table} values (3)")
        with pytest.raises(tessaly.DatabaseError):
            cur.execute("select 1 / 0")
        c.commit()
        assert rows(cur, table) == [(1,), (3,)]
    finally:
        c.close()


@pytest.mark.parametrize("ends_it,kept", [
    ("insert into {t} values (1); commit", [(0,), (1,)]),
    ("set xact_abort on; insert into {t} values (1); select 1 / 0", []),
])
def test_a_transaction_the_server_ended_is_begun_again(tessaly, tds_login, server, table, ends_it, kept):
    # The server ended the transaction (a COMMIT in a batch; XACT_ABORT on an error),
    # and the next statement began none: it was committed at once and rollback() sent
    # nothing to undo it.
    c = tessaly.connect(**tds_login, autocommit=False)
    try:
        cur = c.cursor()
        cur.execute(f"insert into {table} values (0)")
        try:
            cur.execute(ends_it.format(t=table))
            if cur.description is not None:
                cur.fetchall()
        except tessaly.DatabaseError:
            pass
        server.requests.clear()
        cur.execute(f"insert into {table} values (2)")
        c.rollback()
        assert [(kind, what) for kind, what, _ in asked(server)][:2] == [
            ("tm", "BEGIN_XACT"), ("batch", f"insert into {table} values (2)")]
        assert rows(cur, table) == kept
    finally:
        c.close()


def test_below_tds_7_2_a_transaction_the_server_ended_is_begun_again_too(tessaly):
    # The transaction goes as SQL text there, and the server announces its begin and
    # end all the same.
    info, server = start_tds_server(tds_version="7.1")
    try:
        login = dict(host=info[0], port=info[1], user=info[2], password=info[3], database="tessaly")
        c = tessaly.connect(**login, autocommit=True)
        try:
            cur = c.cursor()
            cur.execute("CREATE TABLE old_t (a int)")
            c.autocommit = False
            cur.execute("insert into old_t values (0)")
            cur.execute("insert into old_t values (1); commit")
            cur.execute("insert into old_t values (2)")
            c.rollback()
            assert rows(cur, "old_t") == [(0,), (1,)]
        finally:
            c.close()
    finally:
        server.stop(timeout=5)


def test_callproc_runs_in_the_statement_transaction(tessaly, tds_login, server, conn, table):
    name = "stp_" + uuid.uuid4().hex[:12]
    conn.cursor().execute(f"CREATE PROCEDURE {name} @a int AS INSERT INTO {table} VALUES (@a)")
    try:
        c = tessaly.connect(**tds_login, autocommit=False)
        try:
            cur = c.cursor()
            server.requests.clear()
            cur.callproc(name, (5,))
            # The procedure's description is read in the transaction too.
            first = [e for e in server.requests.entries() if e.kind in ("tm", "batch", "rpc")][0]
            assert (first.kind, first.text) == ("batch", PROBE_BEGIN)
            c.rollback()
            assert rows(cur, table) == []
        finally:
            c.close()
    finally:
        conn.cursor().execute(f"DROP PROCEDURE {name}")


LEVEL = "select transaction_isolation_level from sys.dm_exec_sessions where session_id = @@spid"


def level(cur):
    cur.execute(LEVEL)
    return cur.fetchall()[0][0]


@pytest.mark.parametrize("tds_version", ["7.4", "7.1"])
def test_the_isolation_level_the_session_set_lasts_across_commit_and_rollback(tessaly, tds_version):
    # Every begin asked for READ COMMITTED: the commit() after a SET TRANSACTION
    # ISOLATION LEVEL SERIALIZABLE put the session back at READ COMMITTED (below TDS 7.2
    # the begin ran its own SET). pytds begins with "no change" and keeps it.
    info, server = start_tds_server(tds_version=tds_version)
    try:
        login = dict(host=info[0], port=info[1], user=info[2], password=info[3], database="tessaly")
        c = tessaly.connect(**login, autocommit=True)
        try:
            cur = c.cursor()
            cur.execute("set transaction isolation level repeatable read")
            c.autocommit = False
            assert level(cur) == 3
            cur.execute("set transaction isolation level serializable")
            c.commit()
            assert level(cur) == 4
            c.rollback()
            assert level(cur) == 4
            if tds_version == "7.4":
                assert {e.isolation for e in server.requests.entries() if e.kind == "tm" and e.tm != "SAVE_XACT"} \
                    <= {0}
            # No begin of the driver's asks for a level (its batches end with the begin).
            assert not [e.text for e in server.requests.entries() if e.kind == "batch" and e.text
                        and "BEGIN TRANSACTION" in e.text and "ISOLATION" in e.text.upper()]
        finally:
            c.close()
        if tds_version != "7.4":
            return
        with pytds.connect(dsn=info[0], port=info[1], user=info[2], password=info[3], database="tessaly",
                           autocommit=False) as p:
            pc = p.cursor()
            pc.execute("set transaction isolation level serializable")
            p.commit()
            pc.execute(LEVEL)
            assert pc.fetchall()[0][0] == 4
    finally:
        server.stop(timeout=5)


def others_see(tessaly, tds_login, table):
    """The rows another session reads: within 5 s, or an error while a lock holds it off."""
    o = tessaly.connect(**tds_login, autocommit=True)
    o.timeout = 5
    try:
        return rows(o.cursor(), table)
    finally:
        o.close()


def test_a_transaction_a_batch_began_after_ending_the_statement_transaction_is_the_one_that_runs(
        tessaly, tds_login, server, table):
    # A batch that commits and begins a transaction of its own: commit() sent nothing
    # (the row of that transaction stayed uncommitted, holding its locks) and every later
    # request failed "The server failed to resume the transaction", naming none. pytds
    # commits it.
    c = tessaly.connect(**tds_login, autocommit=False)
    try:
        cur = c.cursor()
        cur.execute(f"insert into {table} values (1)")
        cur.execute(f"commit; begin transaction; insert into {table} values (2)")
        server.requests.clear()
        c.commit()
        assert [(kind, what) for kind, what, _ in asked(server)] == [("batch", COMMIT_BEGIN)]
        cur.execute(f"rollback; begin transaction; insert into {table} values (3)")
        c.rollback()
        assert rows(cur, table) == [(1,), (2,)]
    finally:
        c.close()
    assert others_see(tessaly, tds_login, table) == [(1,), (2,)]


def test_a_transaction_begun_by_sql_under_autocommit_is_carried_on_and_never_left_open(
        tessaly, tds_login, server, table):
    # BEGIN TRANSACTION sent under autocommit. An executemany of the repeated form then
    # asked for a transaction of its own beside it: the server refused it for the open
    # one, and every later request of the connection failed ("The server failed to
    # resume the transaction"). Now the sets go behind a savepoint in that transaction,
    # and its earlier work stays.
    c = tessaly.connect(**tds_login, autocommit=True)
    try:
        cur = c.cursor()
        cur.execute(f"begin transaction; insert into {table} values (1)")
        with pytest.raises(tessaly.DataError):
            cur.executemany(f"update {table} set a = a + 10 / :d where a = :a", [{"a": 1, "d": 1}, {"a": 11, "d": 0}])
        assert rows(cur, table) == [(1,)]
        # Switching autocommit off carries that transaction on: commit() ends it.
        c.autocommit = False
        cur.execute(f"insert into {table} values (2)")
        c.commit()
    finally:
        c.close()
    assert others_see(tessaly, tds_login, table) == [(1,), (2,)]


@pytest.mark.parametrize("fails", [
    lambda cur, table: cur.execute("select 1 / 0"),
    lambda cur, table: cur.executemany(f"insert into {table} values (10 / :d)", [[1], [0]]),
], ids=["execute", "executemany"])
def test_a_failing_first_statement_after_the_switch_keeps_the_work_of_the_transaction_it_carries_on(
        tessaly, tds_login, table, fails):
    # The first statement after autocommit was switched off took the transaction the
    # caller's BEGIN TRANSACTION had opened for one it had begun itself: its failure
    # rolled back the row inserted before the switch, whose execute had succeeded (found
    # with threads sharing the connection, one switching while another's SQL had begun).
    c = tessaly.connect(**tds_login, autocommit=True)
    try:
        cur = c.cursor()
        cur.execute(f"begin transaction; insert into {table} values (1)")
        c.autocommit = False
        with pytest.raises(tessaly.DatabaseError):
            fails(cur, table)
        assert rows(cur, table) == [(1,)]
        c.commit()
    finally:
        c.close()
    assert others_see(tessaly, tds_login, table) == [(1,)]


def test_a_pooled_session_goes_back_with_no_transaction_the_sql_began(tessaly, tds_login, table):
    # close() rolled back only the transactions the driver began: a session handed back
    # to its pool with the caller's own BEGIN TRANSACTION kept its locks there, and
    # every other session waited on the table until the pooled one was taken again.
    pool = tessaly.connection_pool
    pool.enabled = True
    try:
        for autocommit in (True, False):
            c = tessaly.connect(**tds_login, autocommit=autocommit, pool_id=149)
            cur = c.cursor()
            if not autocommit:
                cur.execute("commit")
            cur.execute(f"begin transaction; insert into {table} values (1)")
            c.close()
            assert others_see(tessaly, tds_login, table) == []
        again = tessaly.connect(**tds_login, pool_id=149)
        try:
            assert again.pooled is True
        finally:
            again.close()
    finally:
        pool.enabled = False


@pytest.mark.parametrize("fault", [True, "next"])
def test_a_begin_the_server_does_not_announce_runs_no_statement_outside_a_transaction(tessaly, fault):
    # A server that acknowledges a begin but announces no transaction (every begin, or
    # only the one a commit asks for). The statements then ran with no descriptor, outside
    # any transaction: committed at once, and rollback() raised "no corresponding BEGIN
    # TRANSACTION" after the fact. pytds, beside, keeps the write and says nothing.
    info, server = start_tds_server(faults={"tm_begins_nothing": fault})
    try:
        login = dict(host=info[0], port=info[1], user=info[2], password=info[3], database="tessaly")
        c = tessaly.connect(**login, autocommit=True)
        c.cursor().execute("CREATE TABLE bn (a int)")
        c.close()
        if fault is True:
            with pytds.connect(dsn=info[0], port=info[1], user=info[2], password=info[3], database="tessaly",
                               autocommit=False) as p:
                pc = p.cursor()
                pc.execute("insert into bn values (1)")
                p.rollback()
        c = tessaly.connect(**login, autocommit=False)
        try:
            cur = c.cursor()
            if fault == "next":
                cur.execute("insert into bn values (2)")
                c.commit()
            for _ in range(2):
                try:
                    cur.execute("insert into bn values (3)")
                except tessaly.OperationalError as e:
                    assert fault is True and "The server began no transaction" in str(e)
                c.rollback()
        finally:
            c.close()
        c = tessaly.connect(**login, autocommit=True)
        try:
            assert rows(c.cursor(), "bn") == ([(1,)] if fault is True else [(2,)])
        finally:
            c.close()
    finally:
        server.stop(timeout=5)


@pytest.mark.parametrize("tds_version,mars,ending,ends_it", [
    ("7.4", False, "commit", "commit transaction"),
    ("7.4", True, "rollback", "rollback transaction"),
    ("7.1", False, "commit", "rollback transaction"),
])
def test_an_end_announced_after_a_begin_the_server_did_not_announce_is_begun_again(tessaly, tds_version, mars,
                                                                                  ending, ends_it):
    # The server announces a COMMIT's or ROLLBACK's end but no BEGIN TRANSACTION, which
    # the batch of commit() and rollback() (and every begin below TDS 7.2) ends with: the
    # end was not heard, the insert after it was committed at once and rollback() kept it.
    # pytds, beside, reads what the server holds.
    info, server = start_tds_server(tds_version=tds_version, faults={"loose_tran_announcements": True})
    try:
        host, port, user, password = info
        version = pytds.tds_base.TDS71 if tds_version == "7.1" else pytds.tds_base.TDS74

        def held(sql="SELECT a FROM lb ORDER BY a"):
            with pytds.connect(dsn=host, port=port, user=user, password=password, database="tessaly",
                               autocommit=True, tds_version=version) as p:
                pc = p.cursor()
                pc.execute(sql)
                return [tuple(r) for r in pc.fetchall()] if pc.description else None

        held("CREATE TABLE lb (a int)")

        c = tessaly.connect(host=host, port=port, user=user, password=password, database="tessaly",
                            autocommit=False, MultipleActiveResultSets=mars)
        try:
            cur = c.cursor()
            cur.execute("insert into lb values (1)")
            getattr(c, ending)()
            cur.execute("insert into lb values (2)")
            cur.execute(ends_it)
            cur.execute("insert into lb values (-5)")
            c.rollback()
        finally:
            c.close()
        kept = ([(1,)] if ending == "commit" else []) + ([(2,)] if ends_it.startswith("commit") else [])
        assert held() == kept
    finally:
        server.stop(timeout=5)


# A COMMIT or ROLLBACK statement that raises no error, as the caller runs it: (setup of
# the shape, the statement with the end, whether its row 1 is kept), {t} the table and
# {p} the procedure. The driver's transaction holds the row 1 before the end; the insert
# of -5 after it must run in a transaction again, which rollback() undoes.
UNANNOUNCED_END_SHAPES = {
    "commit-in-batch": (None, "insert into {t} values (1); commit transaction", True),
    "rollback-in-batch": (None, "insert into {t} values (1); rollback transaction", False),
    "procedure-commits": ("create procedure {p} as begin insert into {t} values (1); commit transaction end",
                          "{p}", True),
    "commit-before-lazy-rows": (None, "insert into {t} values (1); commit transaction; "
                                "select a from {t} union all select 2", True),
}
UNANNOUNCED_END_SERVERS = {
    "7.4": ("7.4", False, {"unannounced_ends": True}),
    "7.4-mars": ("7.4", True, {"unannounced_ends": True}),
    "7.1": ("7.1", False, {"unannounced_ends": True}),
    "7.4-loose": ("7.4", False, {"unannounced_ends": True, "loose_tran_announcements": True}),
    # announces a COMMIT statement's end, not a ROLLBACK's: the first begin's COMMIT alone
    # passed it for a server that announces both
    "7.4-rollback-only": ("7.4", False, {"unannounced_ends": "rollback"}),
}


@pytest.fixture(scope="module")
def unannounced_end_servers():
    """One server of each kind the tests below ask for, started at its first use."""
    started = {}

    def get(name):
        if name not in started:
            tds_version, _, faults = UNANNOUNCED_END_SERVERS[name]
            started[name] = start_tds_server(tds_version=tds_version, faults=faults)
        return started[name][0]

    get.server = lambda name: (get(name), started[name][1])[1]
    yield get
    for _, server in started.values():
        server.stop(timeout=5)


@pytest.mark.parametrize("kind", list(UNANNOUNCED_END_SERVERS))
@pytest.mark.parametrize("shape", list(UNANNOUNCED_END_SHAPES))
def test_a_transaction_a_statement_ended_unannounced_without_an_error_is_begun_again(
        tessaly, unannounced_end_servers, kind, shape):
    # The server ends the transaction for a COMMIT or ROLLBACK statement without announcing
    # it, and the statement raised no error: the insert of -5 after it ran autocommitted,
    # and rollback() kept it. pytds, beside, reads what the server holds.
    host, port, user, password = unannounced_end_servers(kind)
    tds_version, mars, _ = UNANNOUNCED_END_SERVERS[kind]
    version = pytds.tds_base.TDS71 if tds_version == "7.1" else pytds.tds_base.TDS74
    setup, statement, kept = UNANNOUNCED_END_SHAPES[shape]
    suffix = uuid.uuid4().hex[:12]
    names = {"t": "ue_" + suffix, "p": "uep_" + suffix}

    def held(sql):
        with pytds.connect(dsn=host, port=port, user=user, password=password, database="tessaly",
                           autocommit=True, tds_version=version) as p:
            pc = p.cursor()
            pc.execute(sql.format(**names))
            return [r[0] for r in pc.fetchall()] if pc.description else None

    held("create table {t} (a int)")
    if setup:
        held(setup)
    try:
        c = tessaly.connect(host=host, port=port, user=user, password=password, database="tessaly",
                            autocommit=False, MultipleActiveResultSets=mars)
        try:
            cur = c.cursor()
            if setup:
                cur.callproc(statement.format(**names))
            else:
                cur.execute(statement.format(**names))
            if cur.description:
                assert cur.fetchone()[0] in (1, 2)
            cur.execute("insert into {t} values (-5)".format(**names))
            c.rollback()
            # The transaction after rollback() holds what runs next, as before.
            cur.execute("insert into {t} values (3)".format(**names))
            c.commit()
        finally:
            c.close()
        assert held("select a from {t} order by a") == ([1] if kept else []) + [3]
    finally:
        held("drop table {t}")
        if setup:
            held("drop procedure {p}")


@pytest.mark.parametrize("mars", [False, True])
def test_a_server_that_announces_every_end_is_sent_no_level_read_after_a_statement(tessaly, tds_login, server,
                                                                                  table, mars):
    # The read after each statement is for a server that ends a transaction unannounced:
    # the bundled server, as SQL Server, announces every end, and learns it from the first
    # begin, which is no request more.
    c = tessaly.connect(**tds_login, autocommit=False, MultipleActiveResultSets=mars)
    try:
        cur = c.cursor()
        server.requests.clear()
        cur.execute(f"insert into {table} values (1)")
        cur.execute(f"select a from {table}")
        cur.fetchall()
        cur.execute(f"insert into {table} values (2); commit transaction")
        cur.execute(f"insert into {table} values (3)")
        c.commit()
        cur.execute(f"insert into {table} values (4)")
        c.rollback()
        log = asked(server)
        assert [(kind, what) for kind, what, _ in log] == [
            ("batch", PROBE_BEGIN), ("batch", f"insert into {table} values (1)"),
            ("batch", f"select a from {table}"), ("batch", f"insert into {table} values (2); commit transaction"),
            ("tm", "BEGIN_XACT"), ("batch", f"insert into {table} values (3)"), ("batch", COMMIT_BEGIN),
            ("batch", f"insert into {table} values (4)"), ("batch", ROLLBACK_BEGIN)]
    finally:
        c.close()
    assert others_see(tessaly, tds_login, table) == [(1,), (2,), (3,)]


def nothing_stayed(setup, table, proc=None):
    """Asserts that the table holds no row, then drops it (and the procedure) and closes
    the set-up connection."""
    cur = setup.cursor()
    cur.execute(f"select a from {table}")
    assert cur.fetchall() == []
    if proc is not None:
        cur.execute(f"drop procedure {proc}")
    cur.execute(f"drop table {table}")
    setup.close()


def test_the_level_read_after_a_statement_is_part_of_its_call_and_its_failure_is_raised(
        tessaly, unannounced_end_servers):
    # The read after a statement that succeeded on a server that may end the transaction
    # unannounced: held past the call's time-out, its cancel is the call's error (the
    # statement's row goes with the transaction it ran in), and the session goes on.
    host, port, user, password = unannounced_end_servers("7.4")
    table = "uer_" + uuid.uuid4().hex[:12]
    setup = tessaly.connect(host=host, port=port, user=user, password=password, database="tessaly",
                            autocommit=True)
    setup.cursor().execute(f"create table {table} (a int)")
    relay = RequestFaultRelay((host, port), "late", sql_containing("SELECT @@TRANCOUNT"), hold=1.4)
    try:
        conn = tessaly.connect(connect_string(("127.0.0.1", relay.port, user, password), Database="tessaly",
                                              DisablePooling=True, **{"Command Timeout": 1}), autocommit=False)
        cur = conn.cursor()
        relay.arm()
        start = time.monotonic()
        outcome = bounded(lambda: cur.execute(f"insert into {table} values (1)"), 30)
        took = time.monotonic() - start
        assert relay.triggered.is_set()
        assert isinstance(outcome.get("error"), tessaly.OperationalError), outcome
        assert "timed out after 1 seconds" in str(outcome["error"]), outcome
        assert took < 1 + 1.4 + 1, took
        conn.rollback()
        assert bounded(lambda: cur.execute("select 1").fetchall(), 10).get("value") == [(1,)]
        conn.close()
    finally:
        relay.close()
    nothing_stayed(setup, table)


@pytest.mark.parametrize("road,mars", [("execute", False), ("callproc", True), ("executemany", False)])
def test_a_first_statement_whose_level_read_failed_leaves_nothing_for_commit(tessaly, unannounced_end_servers,
                                                                              road, mars):
    # The first statement of the transaction ran, then its level read was answered past
    # the call's time-out: the call raised the time-out, yet its row stayed in the
    # transaction and the caller's next commit() made it lasting. Its failure now rolls
    # the transaction it began back, as the statement's own failure does.
    host, port, user, password = unannounced_end_servers("7.4")
    suffix = uuid.uuid4().hex[:12]
    table, proc = "uef_" + suffix, "uefp_" + suffix
    setup = tessaly.connect(host=host, port=port, user=user, password=password, database="tessaly",
                            autocommit=True)
    setup.cursor().execute(f"create table {table} (a int)")
    setup.cursor().execute(f"create procedure {proc} @a int as insert into {table} values (@a)")
    relay = RequestFaultRelay((host, port), "late", sql_containing("SELECT @@TRANCOUNT"), hold=1.4)
    try:
        conn = tessaly.connect(connect_string(("127.0.0.1", relay.port, user, password), Database="tessaly",
                                              DisablePooling=True, MultipleActiveResultSets=mars,
                                              **{"Command Timeout": 1}), autocommit=False)
        cur = conn.cursor()
        run = {"execute": lambda: cur.execute(f"insert into {table} values (1)"),
               "callproc": lambda: cur.callproc(proc, (1,)),
               "executemany": lambda: cur.executemany(f"insert into {table} values (:a)", [{"a": 1}])}[road]
        relay.arm()
        outcome = bounded(run, 30)
        assert relay.triggered.is_set()
        assert isinstance(outcome.get("error"), tessaly.OperationalError), outcome
        assert bounded(conn.commit, 10) == {"value": None}
        conn.close()
    finally:
        relay.close()
    nothing_stayed(setup, table, proc)


@pytest.mark.parametrize("form,sql,sets", [
    ("markers", "insert into {t} values (:a)", [{"a": 1}, {"a": 2}]),
    ("no-markers", "insert into {t} values (1)", [(), ()]),
])
def test_several_sets_whose_levels_were_checked_get_no_second_read(tessaly, unannounced_end_servers, form, sql,
                                                                   sets):
    # The sets' unit checks the levels after the last set; a second read after the call
    # asked again, and, answered past the time-out, failed a call whose sets all stayed
    # for the caller's commit() (its savepoint was already behind it). A set's COMMIT as
    # the last set is still the call's failure, and the next statement runs in a
    # transaction again.
    host, port, user, password = unannounced_end_servers("7.4")
    server = unannounced_end_servers.server("7.4")
    table = "ues_" + uuid.uuid4().hex[:12]
    login = dict(host=host, port=port, user=user, password=password, database="tessaly")
    setup = tessaly.connect(**login, autocommit=True)
    setup.cursor().execute(f"create table {table} (a int)")
    c = tessaly.connect(**login, autocommit=False)
    try:
        cur = c.cursor()
        cur.execute(f"insert into {table} values (0)")
        server.requests.clear()
        cur.executemany(sql.format(t=table), sets)
        log = [(e.kind, e.text) for e in server.requests.entries() if e.kind in ("batch", "rpc", "tm")]
        last = max(i for i, (kind, text) in enumerate(log) if kind == "rpc" or "insert" in (text or ""))
        # (the sets without markers go one a request, each followed by its read)
        assert log[last + 1:] == [("batch", "SELECT @@TRANCOUNT")] * (form == "no-markers"), log
        with pytest.raises(tessaly.OperationalError, match="ended at the server during the call"):
            cur.executemany((sql + "; if (select count(*) from {t}) = 5 commit").format(t=table), sets)
        cur.execute(f"insert into {table} values (-5)")
        c.rollback()
    finally:
        c.close()
    kept = [(0,), (1,), (1,), (2,), (2,)] if form == "markers" else [(0,)] + [(1,)] * 4
    assert rows(setup.cursor(), table) == kept
    setup.cursor().execute(f"drop table {table}")
    setup.close()
