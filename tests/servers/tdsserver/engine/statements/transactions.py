"""BEGIN / COMMIT / ROLLBACK / SAVE TRANSACTION, and the begin/commit/rollback steps that
implicit transactions, XACT_ABORT and the transaction-manager requests share."""
from __future__ import annotations

import itertools
import struct
import threading

from ...results import Done, EnvChange
from ..errors import sql_error

NO_TRAN = b"\0" * 8

_tran_ids = itertools.count(1)
_tran_lock = threading.Lock()


def begin(sess, name=None, announce=True):
    if sess.trancount == 0:
        # the store is taken by the first statement that works on it (Session.lock_store)
        sess.tran_unowned = True
        with _tran_lock:
            tid = next(_tran_ids)
        sess.transaction_descriptor = struct.pack("<Q", tid)
        sess.savepoints = {}
        sess.trancount = 1
        sess.tran_name = name.lower() if name else None
        if announce:
            yield EnvChange("begin_tran", sess.transaction_descriptor, b"")
    else:
        sess.trancount += 1


def commit(sess, st):
    if sess.trancount == 0:
        raise sql_error(3902)
    if sess.trancount > 1:
        sess.trancount -= 1
        if getattr(sess, "loose_tran_announcements", False):
            # the loose switch: announced as the end, though the outer levels stay open
            yield EnvChange("commit_tran", b"", sess.transaction_descriptor)
        return
    _end(sess, True)
    old = sess.transaction_descriptor
    sess.trancount = 0
    sess.transaction_descriptor = NO_TRAN
    sess.savepoints = {}
    if st is not None and getattr(sess, "unannounced_ends", False) is True:
        # the unannounced ends switch: a COMMIT statement's end goes unsaid (not with
        # "rollback", where only a ROLLBACK statement's does)
        return
    yield EnvChange("commit_tran", b"", old)


def rollback(sess, st):
    """Roll the whole transaction back (a ROLLBACK, or the server ending it by itself)."""
    if sess.trancount == 0:
        raise sql_error(3903)
    _end(sess, False)
    old = sess.transaction_descriptor
    sess.trancount = 0
    sess.transaction_descriptor = NO_TRAN
    sess.savepoints = {}
    yield EnvChange("rollback_tran", b"", old)


def _end(sess, commit):
    """Ends the store's transaction, when the session's ever took the store."""
    if sess.tran_unowned:
        sess.tran_unowned = False
        return
    with sess.store.lock:
        sess.store.end_owner(commit)


def rollback_named(sess, name):
    """ROLLBACK TRANSACTION name: to a savepoint (no ENVCHANGE, True) or of the whole
    transaction named so at BEGIN (False); any other name is error 6401."""
    key = name.lower() if name else None
    if key and sess.trancount and key in sess.savepoints:
        sp = sess.savepoints[key]
        with sess.store.lock:
            sess.store.conn.execute(f"ROLLBACK TO {sp}")
            sess.store.reload_catalog()
        return True, []
    if key and sess.trancount and key != getattr(sess, "tran_name", None):
        raise sql_error(6401, name)
    return False, list(rollback(sess, None))


def run_begin_tran(sess, st, ctx):
    # the loose switch's server announces no BEGIN TRANSACTION statement
    yield from begin(sess, st.name, announce=not getattr(sess, "loose_tran_announcements", False))
    yield sess.done(None)


def run_commit_tran(sess, st, ctx):
    yield from commit(sess, st)
    yield sess.done(None)


def run_rollback_tran(sess, st, ctx):
    _, events = rollback_named(sess, st.name)
    if not getattr(sess, "unannounced_ends", False):
        # (the unannounced ends switch: a ROLLBACK statement's end goes unsaid)
        yield from events
    yield sess.done(None)


def save(sess, name):
    if sess.trancount == 0:
        raise sql_error(628)
    if name:
        sp = f"sp{len(sess.savepoints) + 1}"
        sess.lock_store()
        try:
            sess.store.conn.execute(f"SAVEPOINT {sp}")
        finally:
            sess.store.release()
        sess.savepoints[name.lower()] = sp


def run_save_tran(sess, st, ctx):
    save(sess, st.name)
    yield sess.done(None)


# -- transaction-manager requests: the same steps, each answered with its ENVCHANGEs and a DONE
def _isolation(sess, level):
    if level:
        sess.isolation_level = level


def tm_begin(sess, isolation, name):
    _isolation(sess, isolation)
    yield from begin(sess, name)
    yield Done(None)


def tm_commit(sess, name, begin_new, isolation, new_name):
    if begin_new and sess.trancount > 1 and getattr(sess, "commit_announces_begin", False):
        # the switch: one level ends, announced as the end, and the begin nests in the rest
        sess.trancount -= 1
        yield EnvChange("commit_tran", b"", sess.transaction_descriptor)
        _isolation(sess, isolation)
        with _tran_lock:
            tid = next(_tran_ids)
        sess.transaction_descriptor = struct.pack("<Q", tid)
        sess.trancount += 1
        yield EnvChange("begin_tran", sess.transaction_descriptor, b"")
        yield Done(None)
        return
    yield from commit(sess, None)
    if begin_new:
        _isolation(sess, isolation)
        yield from begin(sess, new_name)
    yield Done(None)


def tm_rollback(sess, name, begin_new, isolation, new_name):
    to_savepoint, events = rollback_named(sess, name)
    yield from events
    if begin_new and not to_savepoint:
        _isolation(sess, isolation)
        yield from begin(sess, new_name)
    yield Done(None)


def tm_save(sess, name):
    if not name:
        raise sql_error(50000, "A savepoint name is required for a SAVE_XACT request.", severity=16)
    save(sess, name)
    yield Done(None)
