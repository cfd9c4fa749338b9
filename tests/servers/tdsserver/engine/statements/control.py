"""Control flow (IF, WHILE, blocks, TRY/CATCH, BREAK, CONTINUE, RETURN, WITH), USE and
WAITFOR."""
from __future__ import annotations

import datetime as _dt
import re
import time

from ...results import EnvChange, Message
from .. import sqltypes as T
from ..batch import Abort, Break, Caught, Continue, Goto, Return
from ..errors import sql_error


def _delay_seconds(text):
    m = re.fullmatch(r"\s*(\d{1,2}):(\d{1,2})(?::(\d{1,2})(?:\.(\d{1,3}))?)?\s*", text or "")
    if not m:
        raise sql_error(148, text)
    h, mi, s = int(m.group(1)), int(m.group(2)), int(m.group(3) or 0)
    ms = int((m.group(4) or "0").ljust(3, "0"))
    if h > 23 or mi > 59 or s > 59:
        raise sql_error(148, text)
    return h * 3600 + mi * 60 + s + ms / 1000.0


def run_if(sess, st, ctx):
    if sess.eval_condition(ctx, st.cond):
        yield from sess.run_statement(st.then, ctx)
    elif st.else_ is not None:
        yield from sess.run_statement(st.else_, ctx)


def run_while(sess, st, ctx):
    if sess.fmtonly:
        # nothing the body would change changes: its results are described once, never looped
        try:
            yield from sess.run_statement(st.body, ctx)
        except (Break, Continue):
            pass
        return
    while sess.eval_condition(ctx, st.cond):
        if sess.cancel_check():
            raise Abort()
        try:
            yield from sess.run_statement(st.body, ctx)
        except Break:
            break
        except Continue:
            continue


def run_with(sess, st, ctx):
    saved = dict(ctx.ctes)
    for name, cols, sel in st.ctes:
        ctx.ctes[name.lower()] = (name, cols, sel)
    st.stmt.tokens = st.tokens
    try:
        yield from sess.handler(st.stmt)(sess, st.stmt, ctx)
    finally:
        ctx.ctes = saved


def run_block_stmt(sess, st, ctx):
    yield from sess.run_block(st.body, ctx)


def run_try_catch(sess, st, ctx):
    sess.try_levels.append(sess.exec_level)
    caught = None
    try:
        yield from sess.run_block(st.body, ctx)
    except Caught as c:
        caught = c.error
    finally:
        sess.try_levels.pop()
    if caught is None:
        return
    saved = sess.current_error
    sess.current_error = caught
    try:
        yield from sess.run_block(st.handler, ctx)
    finally:
        sess.current_error = saved


def run_label(sess, st, ctx):
    return
    yield  # pragma: no cover


def run_goto(sess, st, ctx):
    raise Goto(st.name)
    yield  # pragma: no cover


def run_break(sess, st, ctx):
    raise Break()
    yield  # pragma: no cover


def run_continue(sess, st, ctx):
    raise Continue()
    yield  # pragma: no cover


def run_return(sess, st, ctx):
    value = None
    if st.expr is not None:
        v, t = sess.eval_scalar(ctx, st.expr)
        value = sess.to_var(v, t, T.T_INT)
    raise Return(value)
    yield  # pragma: no cover


def run_noop(sess, st, ctx):
    yield sess.done(None)


def run_use(sess, st, ctx):
    if not sess.store.db_exists(st.name):
        raise sql_error(911, st.name)
    new = sess.store.db_canonical(st.name)
    old = sess.database
    sess.database = new
    yield EnvChange("database", new, old)
    yield Message(5701, 1, 0, f"Changed database context to '{new}'.", st.line, "", False)
    yield sess.done(None)


def run_waitfor(sess, st, ctx):
    v, t = sess.eval_scalar(ctx, st.expr)
    if isinstance(v, (_dt.datetime, _dt.time)):
        tm = v.time() if isinstance(v, _dt.datetime) else v
        secs = tm.hour * 3600 + tm.minute * 60 + tm.second + tm.microsecond / 1e6
    else:
        secs = _delay_seconds(v if isinstance(v, str) else str(v))
    if st.kind == "TIME":
        now = _dt.datetime.now()
        now_s = now.hour * 3600 + now.minute * 60 + now.second + now.microsecond / 1e6
        secs = (secs - now_s) % 86400
    deadline = time.monotonic() + secs
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        if sess.cancel_check():
            raise Abort()
        time.sleep(min(left, 0.02))
    yield sess.done(None)
