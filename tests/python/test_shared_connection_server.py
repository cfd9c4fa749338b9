"""Threads sharing one connection, and the end of the whole transaction at every state
change that ends it, against the bundled test server and its request log.

A call and every request the driver sends for it are one unit against the calls of other
threads on the connection: the rollback after a failed first statement, the begin that a
commit() or rollback() carries. The races are made wide and ordered, not left to chance:
the server holds the failing statement (its delays switch) while the other thread's
request waits to slip in, and a parameter generator (Python code that runs in the middle
of a call) lets the other thread go while the call is between two of its requests: each
round of these tests lost its row while the driver kept only its requests apart.

The engine lets one open transaction own the whole store, so every thread here works on
the one shared connection, and another connection reads only while none is open."""

import os
import random
import signal
import sys
import threading
import time
import uuid

import pytest

from conftest import login_of, serving, start_tds_server

# The text the server holds back before running it, long enough for the other thread's
# request to be waiting behind it (a line comment: the driver sends those as they are).
HELD = "-- held"
HOLD_SECONDS = 0.05
# A statement that is at the server far longer than any step a test times against it.
LONG = "-- long"
LONG_SECONDS = 1.0
# How long a call in the middle of binding lets the other thread in. With the units the
# other thread waits for the whole call instead, and this runs out each round.
WINDOW = 0.1
ROUNDS = 10
# A procedure whose name holds this is described by the server this long after it is asked.
SLOW_DESCRIBE = "slowdescribe_"
SLOW_DESCRIBE_SECONDS = 1.2


@pytest.fixture(scope="module")
def slow():
    yield from serving(faults={"delays": {HELD: HOLD_SECONDS, LONG: LONG_SECONDS, SLOW_DESCRIBE: SLOW_DESCRIBE_SECONDS}})


@pytest.fixture(scope="module")
def loose():
    """A server that announces transactions as another T-SQL server does (a COMMIT of one
    level of several announced as the end, no BEGIN TRANSACTION announced) and whose reset
    keeps the open transaction and the database."""
    yield from serving(faults={"loose_tran_announcements": True, "reset_keeps_session": True})


@pytest.fixture(params=["announcing", "loose"])
def any_server(request, slow, loose, tessaly):
    """Each kind of server with a table of its own: (login, table)."""
    login = (slow if request.param == "announcing" else loose)[0]
    for name in own_table(tessaly, login, "sc_"):
        yield login, name


@pytest.fixture
def table(tessaly, slow):
    yield from own_table(tessaly, slow[0], "sc_")


def run_apart(tessaly, login, statement):
    """Runs one statement on an autocommit connection of its own."""
    c = tessaly.connect(**login, autocommit=True)
    c.cursor().execute(statement)
    c.close()


def own_table(tessaly, login, prefix):
    """For a fixture: the name of a table (a int) of its own, made before and dropped after."""
    name = prefix + uuid.uuid4().hex[:12]
    run_apart(tessaly, login, f"CREATE TABLE {name} (a int)")
    yield name
    run_apart(tessaly, login, f"DROP TABLE IF EXISTS {name}")


def trancount(cur):
    """The session's @@TRANCOUNT, read on `cur`."""
    cur.execute("SELECT @@TRANCOUNT")
    return cur.fetchone()[0]


def serves_on(c):
    """The connection still runs a statement and reads its answer."""
    cur = c.cursor()
    cur.execute("SELECT 3")
    assert cur.fetchone()[0] == 3


def others_see(tessaly, login, table):
    """The rows another session reads; an error when a transaction still holds them off."""
    o = tessaly.connect(**login, autocommit=True)
    try:
        cur = o.cursor()
        cur.execute("SET LOCK_TIMEOUT 2000")
        cur.execute(f"SELECT a FROM {table} ORDER BY a")
        return [r[0] for r in cur.fetchall()]
    finally:
        o.close()


def logged(entry, text):
    return text in (entry.text or "") or any(text in str(p.value) for p in entry.params)


def wait_logged(server, text, seconds=10):
    """Until a request holding `text` has reached the server (bounded)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if any(logged(e, text) for e in server.requests.entries()):
            return True
        time.sleep(0.001)
    return False


def run_beside(work):
    """Starts `work` on a thread; the returned join re-raises what it raised."""
    failure = []

    def run():
        try:
            work()
        except BaseException as e:  # noqa: BLE001 - handed to the test's thread
            failure.append(e)

    t = threading.Thread(target=run, daemon=True)
    t.start()

    def join():
        t.join(30)
        assert not t.is_alive(), "the other thread did not end"
        if failure:
            raise failure[0]

    return join


class Hog:
    """A thread that keeps the interpreter lock busy while it runs: the thread whose request
    just ended waits for the lock before its next step, while a request that waited behind
    it at the connection (without the lock) goes ahead at once."""

    def __init__(self):
        self.stop = threading.Event()
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.spin, daemon=True)
        self.thread.start()

    def spin(self):
        end = time.monotonic() + 10
        while not self.stop.is_set() and time.monotonic() < end:
            pass

    def end(self):
        self.stop.set()
        if self.thread is not None:
            self.thread.join(10)


def test_a_failed_first_statement_rolls_back_no_other_threads_insert(tessaly, slow, table):
    # Thread A's statement fails as the first of its transaction; thread B's INSERT waited
    # behind it at the connection and ran before the rollback the driver sends for A's
    # failure, which took B's row with it: B's execute() and commit() both succeeded.
    login, server = slow
    c = tessaly.connect(**login, autocommit=False)
    try:
        for r in range(ROUNDS):
            c.commit()
            a_bound = threading.Event()
            b_bound = threading.Event()
            failing = f"{HELD} a{r}"
            hog = Hog()

            def a_values(a_bound=a_bound, b_bound=b_bound):
                a_bound.set()
                b_bound.wait(WINDOW)
                yield 0

            def b_values(r=r, failing=failing, b_bound=b_bound, hog=hog):
                b_bound.set()
                assert wait_logged(server, failing)
                hog.start()
                yield r

            def b_side(b_values=b_values, a_bound=a_bound):
                assert a_bound.wait(10)
                c.cursor().execute(f"INSERT INTO {table} VALUES (:v)", b_values())
                c.commit()

            join = run_beside(b_side)
            try:
                with pytest.raises(tessaly.DatabaseError):
                    c.cursor().execute(f"SELECT 1 / :z {failing}", a_values())
            finally:
                hog.end()
            join()
        c.commit()
    finally:
        c.close()
    assert others_see(tessaly, login, table) == list(range(ROUNDS))


def test_a_commit_between_a_failed_statement_and_its_rollback_keeps_nothing_of_it(tessaly, slow, table):
    # The mirror: B's commit() waited behind A's failing statement and committed what that
    # statement wrote before its error, ahead of the rollback that was to undo it.
    login, server = slow
    c = tessaly.connect(**login, autocommit=False)
    try:
        for r in range(ROUNDS):
            c.commit()
            failing = f"{HELD} m{r}"
            hog = Hog()

            def b_side(failing=failing, hog=hog):
                assert wait_logged(server, failing)
                hog.start()
                c.commit()

            join = run_beside(b_side)
            try:
                with pytest.raises(tessaly.DatabaseError):
                    c.cursor().execute(f"INSERT INTO {table} VALUES (:v); SELECT 1 / 0 {failing}", [r])
            finally:
                hog.end()
            join()
            c.commit()
    finally:
        c.close()
    assert others_see(tessaly, login, table) == []


def test_a_rollback_of_another_thread_never_leaves_a_statement_outside_the_transaction(tessaly, slow, table):
    # Thread A runs an INSERT and then commit(); thread B calls rollback() meanwhile. B's
    # rollback ran between the begin that A's statement counted on and the INSERT: the
    # INSERT ran in the transaction the rollback began, which the driver took for unused,
    # so A's commit() sent nothing and the row was gone. A row may go only with a rollback
    # the server received after its INSERT and before A's commit() returned. The first
    # rounds open the window at once; the later ones leave B's timing to chance.
    login, server = slow
    c = tessaly.connect(**login, autocommit=False)
    expected = []
    try:
        for r in range(ROUNDS + 30):
            c.commit()
            ordered = r < ROUNDS
            a_bound = threading.Event()
            b_done = threading.Event()
            marker = 1000 + r

            def a_values(marker=marker, a_bound=a_bound, b_done=b_done, ordered=ordered):
                a_bound.set()
                if ordered:
                    b_done.wait(WINDOW)
                yield marker

            def b_side(a_bound=a_bound, b_done=b_done, ordered=ordered):
                assert a_bound.wait(10)
                if not ordered:
                    time.sleep(random.uniform(0, 0.003))
                c.rollback()
                b_done.set()

            server.requests.clear()
            join = run_beside(b_side)
            c.cursor().execute(f"INSERT INTO {table} VALUES (:v)", a_values())
            c.commit()
            log = server.requests.entries()
            join()
            inserted = next(i for i, e in enumerate(log) if e.kind == "rpc" and logged(e, str(marker)))
            if not any(e.kind == "batch" and "ROLLBACK" in (e.text or "") for e in log[inserted:]):
                expected.append(marker)
        c.commit()
    finally:
        c.close()
    assert others_see(tessaly, login, table) == expected


def test_python_code_of_a_call_uses_the_connection_and_the_call_stays_in_its_transaction(tessaly, slow, table):
    # The generator of an INSERT's values runs another statement and commits, on the same
    # thread, in the middle of the call: no wait for the call's own unit. The INSERT then
    # ran in the transaction that commit() began, which the driver took for unused: the
    # commit() after it sent nothing and the row was gone.
    login, _ = slow
    c = tessaly.connect(**login, autocommit=False)
    try:
        other = c.cursor()

        def values():
            other.execute(f"INSERT INTO {table} VALUES (1)")
            c.commit()
            yield 2

        c.cursor().execute(f"INSERT INTO {table} VALUES (:v)", values())
        c.commit()
    finally:
        c.close()
    assert others_see(tessaly, login, table) == [1, 2]


@pytest.mark.parametrize("outer_fails", [False, True])
@pytest.mark.parametrize("many", [False, True])
def test_a_statement_the_python_code_of_a_call_runs_first_is_the_first_of_the_transaction(
        tessaly, slow, table, many, outer_fails):
    # The call's preparation began the transaction before its generator ran another
    # statement: the call's statement counted as the first of it. Its failure rolled back
    # the other statement's row, whose execute had succeeded; and when the other
    # statement failed first, what it wrote before its error was committed.
    login, _ = slow
    c = tessaly.connect(**login, autocommit=False)
    try:
        other = c.cursor()

        def values():
            if outer_fails:
                other.execute(f"INSERT INTO {table} VALUES (1)")
            else:
                with pytest.raises(tessaly.DatabaseError):
                    other.execute(f"INSERT INTO {table} VALUES (1); SELECT 1 / 0")
            yield 0 if outer_fails else 1

        statement = f"INSERT INTO {table} VALUES (2 / :d)"
        cur = c.cursor()
        try:
            if many:
                cur.executemany(statement, ([v] for v in values()))
            else:
                cur.execute(statement, values())
            assert not outer_fails
        except tessaly.DatabaseError:
            assert outer_fails
        c.commit()
    finally:
        c.close()
    assert others_see(tessaly, login, table) == [1 if outer_fails else 2]


@pytest.mark.parametrize("many", [False, True])
def test_python_code_of_a_call_is_refused_its_own_cursor(tessaly, slow, table, many):
    # The generator of an INSERT's values ran another statement on the cursor of the call:
    # the call went on with that statement in place of its own, and returned without error
    # with no row inserted.
    login, _ = slow
    c = tessaly.connect(**login, autocommit=True)
    try:
        cur = c.cursor()

        def values():
            cur.execute("SELECT :x, :y, :z", [7, 8, 9])
            yield [1]
            yield [2]

        with pytest.raises(tessaly.ProgrammingError, match="cursor is busy"):
            if many:
                cur.executemany(f"INSERT INTO {table} VALUES (:a)", values())
            else:
                cur.execute(f"INSERT INTO {table} VALUES (:a); INSERT INTO {table} VALUES (:b)",
                            (v[0] for v in values()))
        cur.execute(f"SELECT a FROM {table}")
        assert cur.fetchall() == []
    finally:
        c.close()


def test_a_close_waits_for_no_call_of_another_thread(tessaly, slow, table):
    # The connection closes while another thread's statement is at the server: the close
    # returns at once (the idle cursor's release and the rollback go when that call
    # ends), and the running call meets its closed cursor.
    login, server = slow
    c = tessaly.connect(**login, autocommit=False)
    idle = c.cursor()
    idle.execute(f"INSERT INTO {table} VALUES (1)")
    busy = c.cursor()
    marker = f"{LONG} close {uuid.uuid4().hex[:8]}"
    outcome = []

    def run():
        try:
            busy.execute(f"SELECT 1 {marker}")
            busy.execute("SELECT 2")
            outcome.append("ran")
        except tessaly.Error as e:
            outcome.append(e)

    join = run_beside(run)
    assert wait_logged(server, marker)
    started = time.monotonic()
    c.close()
    # Returned while the statement is still at the server (it is held there for the
    # whole LONG_SECONDS), not when its call ended.
    assert time.monotonic() - started < LONG_SECONDS / 2 and not outcome
    join()
    assert len(outcome) == 1 and isinstance(outcome[0], tessaly.InterfaceError), outcome
    for cursor in (idle, busy):
        with pytest.raises(tessaly.InterfaceError):
            cursor.execute("SELECT 3")
    # The close rolled back as the running call ended.
    assert others_see(tessaly, login, table) == []


@pytest.mark.parametrize("autocommit", [False, True])
@pytest.mark.parametrize("waiter", ["addtypecast", "cleartypecast", "commit", "rollback"])
def test_a_call_that_waited_for_a_connection_closed_meanwhile_is_refused_as_closed(tessaly, slow, waiter,
                                                                                   autocommit):
    # A call waiting behind another thread's call found the connection closed when its
    # turn came: addtypecast and cleartypecast raised OperationalError instead of the
    # InterfaceError of every call on a closed connection, and under autocommit commit()
    # returned None while rollback() raised.
    login, _ = slow
    c = tessaly.connect(**login, autocommit=autocommit)
    held = threading.Event()
    release = threading.Event()
    calling = threading.Event()
    outcome = []

    def values():
        held.set()
        release.wait(5)
        yield 1

    def wait_behind():
        method = getattr(c, waiter)
        args = (tessaly.NUMBER, str) if waiter == "addtypecast" else ()

        def profile(frame, event, arg):
            if event == "c_call" and arg == method:
                calling.set()

        sys.setprofile(profile)
        try:
            method(*args)
            outcome.append("ran")
        except tessaly.Error as e:
            outcome.append(e)
        finally:
            sys.setprofile(None)

    try:
        join_a = run_beside(lambda: c.cursor().execute("SELECT :a", values()))
        assert held.wait(10)
        join_b = run_beside(wait_behind)
        # The waiter is in its call, which waits with the interpreter lock given up.
        assert calling.wait(10)
        c.close()
        release.set()
        with pytest.raises(tessaly.InterfaceError):
            join_a()
        join_b()
        assert len(outcome) == 1 and isinstance(outcome[0], tessaly.InterfaceError), outcome
    finally:
        release.set()
        c.close()


class Interrupted(Exception):
    pass


def test_a_call_waiting_for_another_threads_call_is_interruptible(tessaly, slow):
    # The main thread waits for the call another thread runs without holding the
    # interpreter lock, and a signal's handler that raises (Ctrl-C's) ends the wait at
    # once, long before that call ends.
    login, server = slow
    c = tessaly.connect(**login, autocommit=True)
    marker = f"{LONG} interrupt {uuid.uuid4().hex[:8]}"
    ended = []

    def long_call():
        c.cursor().execute(f"SELECT 1 {marker}")
        ended.append(time.monotonic())

    def handler(signum, frame):
        raise Interrupted()

    try:
        join = run_beside(long_call)
        assert wait_logged(server, marker)
        signalled = []

        def signal_now():
            signalled.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGUSR1)

        previous = signal.signal(signal.SIGUSR1, handler)
        timer = threading.Timer(0.1, signal_now)
        try:
            timer.start()
            with pytest.raises(Interrupted):
                c.cursor().execute("SELECT 2")
            interrupted = time.monotonic()
        finally:
            timer.cancel()
            timer.join(10)
            signal.signal(signal.SIGUSR1, previous)
        join()
        # Within a slice of the wait, not when the other call let go of the connection
        # (it is held at the server for the whole LONG_SECONDS).
        assert interrupted - signalled[0] < LONG_SECONDS / 2 and interrupted < ended[0]
        serves_on(c)
    finally:
        c.close()


WAITERS = {
    "execute": lambda c: c.cursor().execute("SELECT 2"),
    "commit": lambda c: c.commit(),
    "autocommit": lambda c: setattr(c, "autocommit", True),
}


@pytest.mark.parametrize("waiter", list(WAITERS))
def test_a_call_waits_for_another_threads_call_no_longer_than_its_command_timeout(tessaly, slow, waiter):
    # A call with a command time-out of 1 s waited for the whole of another thread's call
    # (held here in its generator, as long as the test likes): the time-out bounded only
    # the waits at the server, and a waiting thread that is not the main one has no Ctrl-C.
    login, server = slow
    c = tessaly.connect(**login, autocommit=False)
    c.timeout = 1
    entered = threading.Event()
    release = threading.Event()

    def values():
        entered.set()
        release.wait(5)
        yield 1

    try:
        join = run_beside(lambda: c.cursor().execute("SELECT :a", values()))
        assert entered.wait(10)
        server.requests.clear()
        started = time.monotonic()
        with pytest.raises(tessaly.OperationalError, match="busy: another thread's call") as raised:
            WAITERS[waiter](c)
        waited = time.monotonic() - started
        # Nothing of the call went out.
        assert server.requests.entries() == []
        release.set()
        join()
        assert 0.9 < waited < 4, waited
        assert str(raised.value.TDS_error_code) == "110"
        assert c.autocommit is False
        serves_on(c)
    finally:
        release.set()
        c.close()


def test_a_call_that_waited_for_another_threads_call_has_what_is_left_of_its_timeout(tessaly, slow):
    # The wait for another thread's call and the call's own requests share one command
    # time-out, fixed as the call begins: at 2 s, 1.5 s of waiting left the statement its
    # whole 2 s again (3.5 s in all).
    login, server = slow
    c = tessaly.connect(**login, autocommit=True)
    c.timeout = 2
    marker = f"-- first {uuid.uuid4().hex[:8]}"
    try:
        join = run_beside(lambda: c.cursor().execute(f"WAITFOR DELAY '00:00:01.500' {marker}"))
        assert wait_logged(server, marker)
        started = time.monotonic()
        with pytest.raises(tessaly.OperationalError, match="timed out"):
            c.cursor().execute("WAITFOR DELAY '00:00:05'")
        took = time.monotonic() - started
        join()
        assert took < 2 + 0.5, took
        serves_on(c)
    finally:
        c.close()


def test_the_describe_of_a_first_callproc_is_inside_its_timeout(tessaly, slow):
    # The parameter description a first callproc asks for and the call had the whole
    # command time-out each: 1.2 s of describing left the call 2 s of its own.
    login, _ = slow
    name = SLOW_DESCRIBE + uuid.uuid4().hex[:8]
    c = tessaly.connect(**login, autocommit=True)
    try:
        c.cursor().execute(f"CREATE PROCEDURE {name} AS WAITFOR DELAY '00:00:05'")
        c.timeout = 2
        started = time.monotonic()
        with pytest.raises(tessaly.OperationalError, match="timed out"):
            c.cursor().callproc(name)
        took = time.monotonic() - started
        assert took < 2 + 0.5, took
    finally:
        c.timeout = 0
        c.cursor().execute(f"DROP PROCEDURE {name}")
        c.close()


# ---- the whole transaction ends: every level of it


def test_switching_autocommit_on_ends_every_level_on_any_server(tessaly, any_server):
    # On a server that announced the end of the transaction for a COMMIT that ended one
    # level of two, the switch trusted it: @@TRANCOUNT stayed 1 and close() rolled back
    # what ran "under autocommit".
    login, table = any_server
    c = tessaly.connect(**login, autocommit=False)
    try:
        cur = c.cursor()
        cur.execute(f"BEGIN TRANSACTION; INSERT INTO {table} VALUES (1)")
        c.autocommit = True
        assert trancount(cur) == 0
        cur.execute(f"INSERT INTO {table} VALUES (2)")
    finally:
        c.close()
    assert others_see(tessaly, login, table) == [1, 2]


def test_a_pooled_session_goes_back_ended_and_in_its_login_database_on_any_server(tessaly, any_server,
                                                                                  pooling):
    # A session whose server announced no BEGIN TRANSACTION went back to its pool with
    # that transaction open and its locks held, and a server whose reset keeps the
    # database handed the next user the database of the last USE.
    login, table = any_server
    pool_id = 163 + random.randrange(1000)
    c = tessaly.connect(**login, autocommit=True, pool_id=pool_id)
    cur = c.cursor()
    cur.execute(f"BEGIN TRANSACTION; INSERT INTO {table} VALUES (1)")
    cur.execute("USE master")
    c.close()
    assert others_see(tessaly, login, table) == []
    again = tessaly.connect(**login, autocommit=True, pool_id=pool_id)
    try:
        assert again.pooled is True
        again.autocommit = False
        cur = again.cursor()
        cur.execute("SELECT @@TRANCOUNT, DB_NAME()")
        assert tuple(cur.fetchone()) == (1, "tessaly")
        cur.execute(f"INSERT INTO {table} VALUES (2)")
        again.commit()
    finally:
        again.close()
    assert others_see(tessaly, login, table) == [2]


@pytest.mark.parametrize("levels", [1, 2])
def test_switching_autocommit_on_commits_every_level(tessaly, slow, table, levels):
    # Switching autocommit on after the caller's own BEGIN TRANSACTION committed one level:
    # every later "autocommit" statement stayed in the open transaction, and close()
    # rolled them all back.
    login, _ = slow
    c = tessaly.connect(**login, autocommit=False)
    try:
        cur = c.cursor()
        cur.execute("BEGIN TRANSACTION; " * levels + f"INSERT INTO {table} VALUES (1)")
        c.autocommit = True
        assert trancount(cur) == 0
        cur.execute(f"INSERT INTO {table} VALUES (2)")
        assert others_see(tessaly, login, table) == [1, 2]
    finally:
        c.close()
    assert others_see(tessaly, login, table) == [1, 2]


def test_commit_ends_every_level(tessaly, any_server):
    # On a server that announced the end for the commit of one level of two, and no begin
    # of the level nested in the one left, commit() trusted it: the next statement's begin
    # found no transaction announced and failed, and nothing of it was committed.
    login, table = any_server
    c = tessaly.connect(**login, autocommit=False)
    try:
        cur = c.cursor()
        cur.execute(f"BEGIN TRANSACTION; INSERT INTO {table} VALUES (1)")
        c.commit()
        assert others_see(tessaly, login, table) == [1]
        # The next transaction is begun as after any commit(); rollback() ends it.
        cur.execute(f"INSERT INTO {table} VALUES (2)")
        c.rollback()
        assert trancount(cur) == 1
    finally:
        c.close()
    assert others_see(tessaly, login, table) == [1]


def test_a_failing_executemany_keeps_the_callers_own_transaction_on_any_server(tessaly, any_server):
    # Inside the caller's BEGIN TRANSACTION, which the server never announced, executemany
    # took the session for one without a transaction: its own begin was refused ("The
    # server began no transaction") in place of the set's error, or its rollback ended the
    # caller's transaction with the caller's earlier insert.
    login, table = any_server
    c = tessaly.connect(**login, autocommit=True)
    try:
        cur = c.cursor()
        cur.execute("BEGIN TRANSACTION")
        cur.execute(f"INSERT INTO {table} VALUES (1)")
        cur.execute(f"INSERT INTO {table} VALUES (7)")
        with pytest.raises(tessaly.DatabaseError) as raised:
            cur.executemany(f"UPDATE {table} SET a = CAST(? AS int) WHERE a >= 7", [("8",), ("x",)])
        assert "began no transaction" not in str(raised.value)
        assert trancount(cur) == 1
        cur.execute("COMMIT TRANSACTION")
    finally:
        c.close()
    assert others_see(tessaly, login, table) == [1, 7]


@pytest.mark.parametrize("switched", [False, True])
@pytest.mark.parametrize("pooled", [False, True])
def test_close_and_the_pool_return_end_every_level(tessaly, slow, table, pooled, switched):
    # close() rolls back every level of a transaction the caller's SQL nested in the
    # statement transaction; a pooled session goes back holding none (the others read
    # the table at once, not when the pooled session is taken again).
    login, server = slow
    pool = tessaly.connection_pool
    pool.enabled = pooled
    try:
        c = tessaly.connect(**login, autocommit=False, pool_id=156)
        cur = c.cursor()
        cur.execute(f"BEGIN TRANSACTION; BEGIN TRANSACTION; INSERT INTO {table} VALUES (1)")
        if switched:
            c.autocommit = True
            cur.execute(f"BEGIN TRANSACTION; INSERT INTO {table} VALUES (2)")
        c.close()
        assert others_see(tessaly, login, table) == ([1] if switched else [])
        if pooled:
            # The session went back to its pool (the next user's statement transaction is
            # its only one).
            again = tessaly.connect(**login, autocommit=False, pool_id=156)
            try:
                assert again.pooled is True
                cur = again.cursor()
                assert trancount(cur) == 1
            finally:
                again.close()
    finally:
        pool.enabled = False


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize("ending", ["commit", "rollback"])
def test_a_commit_that_waited_for_a_call_that_closed_the_connection_is_refused(tessaly, autocommit, ending):
    # The call ahead ended with the connection closed (its cancel went unanswered): a
    # commit() waiting behind it returned None under autocommit, as if it had committed.
    info, server = start_tds_server(faults={"ignore_attention": True})
    login = login_of(info)
    c = tessaly.connect(**login, autocommit=autocommit)
    marker = f"-- closing {uuid.uuid4().hex[:8]}"
    try:
        c.timeout = 1
        outcome = []

        def closing_call():
            try:
                c.cursor().execute(f"WAITFOR DELAY '00:00:03' {marker}")
            except tessaly.OperationalError as e:
                outcome.append(str(e))

        join = run_beside(closing_call)
        assert wait_logged(server, marker)
        # The waiting call has no limit of its own: it gets in once the call ahead ended.
        c.timeout = 0
        with pytest.raises(tessaly.InterfaceError, match="connection is closed"):
            getattr(c, ending)()
        join()
        assert outcome and "connection was closed" in outcome[0], outcome
    finally:
        c.close()
        server.stop(timeout=5)


@pytest.mark.parametrize("ending", ["pool return", "switch"])
def test_a_procedure_called_by_its_bare_name_leaves_no_level_open_on_any_server(tessaly, any_server, ending):
    # A batch that is a procedure's name alone calls it: its text names no transaction and
    # runs no EXEC, so the transaction the procedure began unannounced went back to the
    # pool open (the next user found @@TRANCOUNT 1) and outlived the switch of autocommit.
    login, table = any_server
    name = "pb_" + uuid.uuid4().hex[:12]
    run_apart(tessaly, login, f"CREATE PROCEDURE {name} AS BEGIN TRANSACTION; INSERT INTO {table} VALUES (1)")
    pool = tessaly.connection_pool
    pool.enabled = True
    pool_id = 1163 + random.randrange(1000)
    try:
        c = tessaly.connect(**login, autocommit=ending == "pool return", pool_id=pool_id)
        if ending == "switch":
            c.cursor().execute(name)
            c.autocommit = True
            assert others_see(tessaly, login, table) == [1]
        else:
            c.cursor().execute(f"  -- the call\r\n{name}")
        c.close()
        again = tessaly.connect(**login, autocommit=True, pool_id=pool_id)
        try:
            cur = again.cursor()
            assert trancount(cur) == 0
        finally:
            again.close()
        assert others_see(tessaly, login, table) == ([] if ending == "pool return" else [1])
    finally:
        pool.enabled = False


@pytest.mark.parametrize("ending, kept", [("commit", [1, 2]), ("rollback", []), ("switch", [1, 2]), ("close", [])])
def test_a_commit_statement_of_one_level_of_two_leaves_the_connection_usable_on_any_server(
        tessaly, any_server, ending, kept):
    # With autocommit off, the caller's BEGIN TRANSACTION nests in the driver's, and its
    # COMMIT ends that level only. A server that announces the end for it announces no
    # begin nested in the level left either: every later statement failed that the server
    # began no transaction, and commit() then ended nothing.
    login, table = any_server
    c = tessaly.connect(**login, autocommit=False)
    try:
        cur = c.cursor()
        cur.execute("BEGIN TRANSACTION")
        cur.execute(f"INSERT INTO {table} VALUES (1)")
        cur.execute("COMMIT")
        cur.execute(f"INSERT INTO {table} VALUES (2)")
        if ending == "commit":
            c.commit()
        elif ending == "rollback":
            c.rollback()
        elif ending == "switch":
            c.autocommit = True
        if ending != "close":
            assert trancount(cur) == (0 if ending == "switch" else 1)
    finally:
        c.close()
    assert others_see(tessaly, login, table) == kept


@pytest.fixture(scope="module")
def other():
    """A server that answers as another T-SQL server does: the loose announcements, a commit
    request of one level of several answered with the end and a begin, ends made by COMMIT
    and ROLLBACK statements never announced, a reset that keeps the session."""
    yield from serving(faults={
        "loose_tran_announcements": True, "reset_keeps_session": True, "commit_announces_begin": True,
        "unannounced_ends": True})


@pytest.fixture
def other_table(tessaly, other):
    login, _ = other
    for name in own_table(tessaly, login, "ot_"):
        yield login, name


@pytest.mark.parametrize("ending", ["rollback", "close"])
def test_commit_after_the_callers_begin_leaves_one_level_where_the_commit_is_answered_with_a_begin(
        tessaly, other_table, ending):
    # The server answered commit()'s request with the end and a begin though the caller's
    # BEGIN TRANSACTION kept a level open: @@TRANCOUNT was 2 after commit(), and the row it
    # returned for went with the next rollback() or close().
    login, table = other_table
    c = tessaly.connect(**login, autocommit=False)
    try:
        cur = c.cursor()
        cur.execute(f"BEGIN TRANSACTION; INSERT INTO {table} VALUES (1)")
        c.commit()
        assert trancount(cur) == 1
        cur.execute(f"INSERT INTO {table} VALUES (2)")
        if ending == "rollback":
            c.rollback()
    finally:
        c.close()
    assert others_see(tessaly, login, table) == [1]


def test_a_transaction_the_server_ended_unannounced_in_a_failed_statement_is_begun_again(tessaly, other_table):
    # The statement's ROLLBACK ended the driver's transaction without an announcement, and
    # its error followed: the next insert ran autocommitted, and rollback() failed at the
    # server with no transaction to roll back, the row kept.
    login, table = other_table
    c = tessaly.connect(**login, autocommit=False)
    try:
        cur = c.cursor()
        cur.execute(f"INSERT INTO {table} VALUES (1)")
        with pytest.raises(tessaly.DatabaseError):
            cur.execute("ROLLBACK TRANSACTION; SELECT 1 / 0")
        cur.execute(f"INSERT INTO {table} VALUES (-5)")
        c.rollback()
        cur.execute(f"INSERT INTO {table} VALUES (2)")
        c.commit()
    finally:
        c.close()
    assert others_see(tessaly, login, table) == [2]


@pytest.mark.parametrize("name", ["enable", "disable"])
def test_a_procedure_named_as_a_statement_word_leaves_no_level_for_the_next_pooled_user(
        tessaly, other_table, name):
    # A procedure called by its bare name, named as a word a statement begins with, was
    # not taken for a call: the transaction it began went back to the pool, and the next
    # user's autocommitted insert ran inside it and was lost.
    login, table = other_table
    run_apart(tessaly, login, f"CREATE PROCEDURE {name} AS BEGIN TRANSACTION; INSERT INTO {table} VALUES (1)")
    pool = tessaly.connection_pool
    pool.enabled = True
    pool_id = 2163 + random.randrange(1000)
    try:
        c = tessaly.connect(**login, autocommit=True, pool_id=pool_id)
        c.cursor().execute(name)
        c.close()
        again = tessaly.connect(**login, autocommit=True, pool_id=pool_id)
        try:
            cur = again.cursor()
            assert trancount(cur) == 0
            cur.execute(f"INSERT INTO {table} VALUES (2)")
        finally:
            again.close()
        assert others_see(tessaly, login, table) == [2]
    finally:
        pool.enabled = False
        run_apart(tessaly, login, f"DROP PROCEDURE {name}")


def test_commit_after_the_callers_commit_statement_the_server_did_not_announce(tessaly, other_table):
    # The caller's COMMIT ended the driver's transaction unannounced: commit() asked the
    # server to commit a transaction it no longer had and raised, though every row was
    # committed.
    login, table = other_table
    c = tessaly.connect(**login, autocommit=False)
    try:
        cur = c.cursor()
        cur.execute(f"INSERT INTO {table} VALUES (1); COMMIT TRANSACTION")
        c.commit()
        assert trancount(cur) == 1
    finally:
        c.close()
    assert others_see(tessaly, login, table) == [1]
