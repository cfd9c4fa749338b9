"""BEGIN / COMMIT / ROLLBACK / SAVE TRANSACTION, and the begin/commit/rollback steps that
implicit transactions, XACT_ABORT and the transaction-manager requests share."""
from __future__ import annotations

import itertools
import struct
import threading

from ...results import EnvChange
from ..errors import sql_error

NO_TRAN = b"\0" * 8

_tran_ids = itertools.count(1)
_tran_lock = threading.Lock()


def begin(sess):
    if sess.trancount == 0:
        sess.lock_store()
        try:
            sess.store.begin_owner(sess)
        finally:
            sess.store.release()
        with _tran_lock:
            tid = next(_tran_ids)
        sess.transaction_descriptor = struct.pack("<Q", tid)
        sess.savepoints = {}
        sess.trancount = 1
        yield EnvChange("begin_tran", sess.transaction_descriptor, b"")
    else:
        sess.trancount += 1


def commit(sess, st):
    if sess.trancount == 0:
        raise sql_error(3902)
    if sess.trancount > 1:
        sess.trancount -= 1
        return
    with sess.store.lock:
        sess.store.end_owner(True)
    old = sess.transaction_descriptor
    sess.trancount = 0
    sess.transaction_descriptor = NO_TRAN
    sess.savepoints = {}
    yield EnvChange("commit_tran", b"", old)


def rollback(sess, st):
    if sess.trancount == 0:
        raise sql_error(3903)
    with sess.store.lock:
        sess.store.end_owner(False)
    old = sess.transaction_descriptor
    sess.trancount = 0
    sess.transaction_descriptor = NO_TRAN
    sess.savepoints = {}
    yield EnvChange("rollback_tran", b"", old)


def run_begin_tran(sess, st, ctx):
    yield from begin(sess)
    yield sess.done(None)


def run_commit_tran(sess, st, ctx):
    yield from commit(sess, st)
    yield sess.done(None)


def run_rollback_tran(sess, st, ctx):
    name = st.name
    if name and sess.trancount and name.lower() in sess.savepoints:
        sp = sess.savepoints[name.lower()]
        with sess.store.lock:
            sess.store.conn.execute(f"ROLLBACK TO {sp}")
            sess.store.reload_catalog()
        yield sess.done(None)
        return
    yield from rollback(sess, st)
    yield sess.done(None)


def run_save_tran(sess, st, ctx):
    if sess.trancount == 0:
        raise sql_error(50000, "Cannot issue SAVE TRANSACTION when there is no active transaction.",
                        severity=16)
    if st.name:
        sp = f"sp{len(sess.savepoints) + 1}"
        with sess.store.lock:
            sess.store.conn.execute(f"SAVEPOINT {sp}")
        sess.savepoints[st.name.lower()] = sp
    yield sess.done(None)
