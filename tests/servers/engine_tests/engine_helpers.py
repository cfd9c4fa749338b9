"""Helpers shared by the engine suite: run a batch and pick out rows, scalars, errors."""
import os
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..")))

from tdsserver.results import Message, ResultSet  # noqa: E402


def run(sess, sql, params=None, cancel=None):
    """All events of a batch, with each result set's rows drawn into a list."""
    out = []
    for ev in sess.execute_batch(sql, cancel or (lambda: False), params):
        if isinstance(ev, ResultSet):
            ev.rows = list(ev.rows)
        out.append(ev)
    return out


def results(sess, sql, params=None):
    return [ev for ev in run(sess, sql, params) if isinstance(ev, ResultSet)]


def rows(sess, sql, params=None):
    evs = run(sess, sql, params)
    errs = [e for e in evs if isinstance(e, Message) and e.is_error]
    assert not errs, errs
    rs = [ev for ev in evs if isinstance(ev, ResultSet)]
    assert rs, evs
    return rs[-1].rows


def scalar(sess, sql, params=None):
    r = rows(sess, sql, params)
    assert len(r) == 1 and len(r[0]) == 1, r
    return r[0][0]


def errors(sess, sql):
    return [e for e in run(sess, sql) if isinstance(e, Message) and e.is_error]


def ok(sess, sql):
    evs = run(sess, sql)
    errs = [e for e in evs if isinstance(e, Message) and e.is_error]
    assert not errs, errs
    return evs
