"""Transactions: @@TRANCOUNT nesting, descriptors, rollback of data and DDL, sessions meeting."""
import threading
import time

import pytest

from engine_helpers import errors, ok, rows, run, scalar
from tdsserver.engine import Engine, UnknownDatabase
from tdsserver.results import EnvChange

NONE = b"\0" * 8


def envs(evs):
    return [e for e in evs if isinstance(e, EnvChange)]


def test_begin_commit_descriptors_and_nesting(sess):
    assert sess.trancount == 0 and sess.transaction_descriptor == NONE
    e1 = envs(run(sess, "BEGIN TRAN"))
    assert len(e1) == 1 and e1[0].kind == "begin_tran" and e1[0].old == b""
    desc = e1[0].new
    assert len(desc) == 8 and desc != NONE and sess.transaction_descriptor == desc
    assert envs(run(sess, "BEGIN TRANSACTION")) == []
    assert scalar(sess, "SELECT @@TRANCOUNT") == 2
    assert envs(run(sess, "COMMIT")) == []
    assert sess.trancount == 1
    e2 = envs(run(sess, "COMMIT TRANSACTION"))
    assert e2 == [EnvChange("commit_tran", b"", desc)]
    assert sess.trancount == 0 and sess.transaction_descriptor == NONE
    e3 = envs(run(sess, "BEGIN TRAN"))
    assert e3[0].new != desc
    e4 = envs(run(sess, "BEGIN TRAN; ROLLBACK"))
    assert e4 == [EnvChange("rollback_tran", b"", e3[0].new)]
    assert sess.trancount == 0


def test_rollback_undoes_rows_and_tables(sess):
    ok(sess, "CREATE TABLE keep (a int); INSERT INTO keep VALUES (1)")
    ok(sess, "BEGIN TRAN; INSERT INTO keep VALUES (2); UPDATE keep SET a = 10 WHERE a = 1; "
             "CREATE TABLE gone (b int); INSERT INTO gone VALUES (1)")
    assert rows(sess, "SELECT a FROM keep ORDER BY a") == [(2,), (10,)]
    ok(sess, "ROLLBACK")
    assert rows(sess, "SELECT a FROM keep") == [(1,)]
    assert errors(sess, "SELECT b FROM gone")[0].number == 208


def test_drop_inside_a_rolled_back_transaction_comes_back(sess):
    ok(sess, "CREATE TABLE t (a int); INSERT INTO t VALUES (5)")
    ok(sess, "BEGIN TRAN; DROP TABLE t; ROLLBACK")
    assert scalar(sess, "SELECT a FROM t") == 5


def test_failed_statement_inside_a_transaction_keeps_the_transaction(sess):
    ok(sess, "CREATE TABLE t (a tinyint)")
    run(sess, "BEGIN TRAN; INSERT INTO t VALUES (1); INSERT INTO t VALUES (1), (999); INSERT INTO t VALUES (2)")
    assert sess.trancount == 1
    ok(sess, "COMMIT")
    assert rows(sess, "SELECT a FROM t ORDER BY a") == [(1,), (2,)]


def test_savepoints(sess):
    ok(sess, "CREATE TABLE t (a int)")
    ok(sess, "BEGIN TRAN; INSERT INTO t VALUES (1); SAVE TRAN sp1; INSERT INTO t VALUES (2); ROLLBACK TRAN sp1")
    assert sess.trancount == 1
    ok(sess, "COMMIT")
    assert rows(sess, "SELECT a FROM t") == [(1,)]


def test_identity_values_are_not_given_back_by_rollback(sess):
    ok(sess, "CREATE TABLE t (id int IDENTITY, v int)")
    ok(sess, "BEGIN TRAN; INSERT INTO t (v) VALUES (1); ROLLBACK; INSERT INTO t (v) VALUES (2)")
    assert rows(sess, "SELECT id FROM t") == [(2,)]


def test_close_rolls_back_an_open_transaction(engine, sess):
    ok(sess, "CREATE TABLE t (a int)")
    other = engine.open_session(database="tessaly", spid=60)
    ok(other, "BEGIN TRAN; INSERT INTO t VALUES (1)")
    other.close()
    assert scalar(sess, "SELECT COUNT(*) FROM t") == 0
    assert engine.store.tran_owner is None


def test_implicit_transactions_on_opens_one_on_first_write(sess):
    ok(sess, "CREATE TABLE t (a int)")
    evs = run(sess, "SET IMPLICIT_TRANSACTIONS ON; INSERT INTO t VALUES (1)")
    assert [e.kind for e in envs(evs)] == ["begin_tran"] and sess.trancount == 1
    ok(sess, "ROLLBACK; SET IMPLICIT_TRANSACTIONS OFF")
    assert scalar(sess, "SELECT COUNT(*) FROM t") == 0


def test_transaction_manager_helpers(sess):
    ev = sess.begin_transaction()
    assert ev[0].kind == "begin_tran" and sess.trancount == 1
    ev = sess.commit_transaction()
    assert ev[0].kind == "commit_tran" and sess.trancount == 0
    sess.begin_transaction()
    assert sess.rollback_transaction()[0].kind == "rollback_tran"


def test_another_session_waits_for_an_open_transaction(engine, sess):
    ok(sess, "CREATE TABLE t (a int)")
    other = engine.open_session(database="tessaly", spid=61)
    ok(sess, "BEGIN TRAN; INSERT INTO t VALUES (1)")
    # a bounded wait that expires: error 1222, as with SET LOCK_TIMEOUT
    errs = errors(other, "SET LOCK_TIMEOUT 100; SELECT COUNT(*) FROM t")
    assert [e.number for e in errs] == [1222]
    got = []

    # The reader's wait outlasts any delay a loaded machine puts before the COMMIT; the
    # join's bound only keeps a reader that never wakes from hanging the run.
    def reader():
        got.append(rows(other, "SET LOCK_TIMEOUT 60000; SELECT COUNT(*) FROM t"))
    th = threading.Thread(target=reader)
    th.start()
    time.sleep(0.2)
    assert not got
    ok(sess, "COMMIT")
    th.join(90)
    assert got == [[(1,)]]
    other.close()


def test_concurrent_sessions_in_threads(engine):
    setup = engine.open_session(database="tessaly", spid=70)
    ok(setup, "CREATE TABLE shared (who int, n int)")
    failures = []

    def worker(k):
        s = engine.open_session(database="tessaly", spid=100 + k)
        try:
            for i in range(30):
                evs = run(s, f"INSERT INTO shared VALUES ({k}, {i}); SELECT COUNT(*) FROM shared WHERE who = {k}")
                if [e for e in evs if getattr(e, "is_error", False)]:
                    failures.append(evs)
            ok(s, f"CREATE TABLE #mine (v int); INSERT INTO #mine VALUES ({k})")
            if scalar(s, "SELECT v FROM #mine") != k:
                failures.append(k)
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)
        finally:
            s.close()
    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not failures
    assert rows(setup, "SELECT who, COUNT(*) FROM shared GROUP BY who ORDER BY who") == [(k, 30) for k in range(8)]


def test_unknown_database():
    eng = Engine(databases=["master"])
    with pytest.raises(UnknownDatabase) as ei:
        eng.open_session(database="nope", user="sa", spid=51)
    assert ei.value.name == "nope"
