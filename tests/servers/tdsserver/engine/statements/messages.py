"""PRINT, RAISERROR and THROW."""
from __future__ import annotations

import re

from ...results import Message
from .. import sqltypes as T
from ..errors import SqlError, sql_error


def _fmt_raiserror(fmt, args):
    """printf-style substitution as RAISERROR does it: %s %d %i %u %x %X %o with flags/width."""
    out = []
    it = iter(args)
    pos = 0
    for m in re.finditer(r"%([-+ 0#]*)(\*|\d+)?(?:\.(\*|\d+))?(?:h|l|I64)?([sdiuxXo%])", fmt):
        out.append(fmt[pos:m.start()])
        pos = m.end()
        flags, width, prec, conv = m.groups()
        if conv == "%":
            out.append("%")
            continue
        if width == "*":
            width = str(next(it, 0) or 0)
        if prec == "*":
            prec = str(next(it, 0) or 0)
        # the message is at most 2047 characters anyway: never build a bigger field
        if width and width.lstrip("-").isdigit() and int(width) > 2047:
            width = "2047"
        if prec and prec.isdigit() and int(prec) > 2047:
            prec = "2047"
        try:
            v = next(it)
        except StopIteration:
            out.append("(null)")
            continue
        if v is None:
            out.append("(null)")
            continue
        fmt_prefix = "%" + (flags or "") + (width or "") + ("." + prec if prec else "")
        try:
            if conv == "s":
                out.append((fmt_prefix + "s") % (v if isinstance(v, str) else T.value_text(v)))
            elif conv in "diu":
                out.append((fmt_prefix + "d") % int(v))
            else:
                out.append((fmt_prefix + conv) % int(v))
        except (TypeError, ValueError):
            out.append(str(v))
    out.append(fmt[pos:])
    return "".join(out)


def as_text(sess, v, t):
    if v is None:
        return ""
    if T.is_str(t):
        return v
    return T.value_to_string(v, t)


def run_print(sess, st, ctx):
    v, t = sess.eval_scalar(ctx, st.expr)
    if not (T.is_str(t) or t.name in T.NUMERIC or t.name in T.DATE_TYPES or t.name == "uniqueidentifier"):
        raise sql_error(50000, f"Argument data type {t.name} is invalid for argument 1 of print function.",
                        severity=16)
    text = as_text(sess, v, t)
    yield Message(0, 1, 0, text[:8000], st.line + sess.line_offset, sess.proc_name(), False)
    sess.last_error = 0
    yield sess.done(None)


def run_raiserror(sess, st, ctx):
    vals = []
    for a in st.args:
        v, t = sess.eval_scalar(ctx, a)
        vals.append((v, t))
    msg, mt = vals[0]
    sev = vals[1][0]
    state = vals[2][0]
    if sev is None or state is None:
        raise sql_error(50000, "Cannot specify a null severity or state for RAISERROR.", severity=16)
    sev = int(sev)
    state = int(state)
    if state < 0:
        state = 1
    state = min(state, 255)
    number = 50000
    if mt.name in T.INT_TYPES:
        number = int(msg)
        text = f"Error {number}, severity {sev}, state {state} was raised, but no message with that " \
               "error number was found in sys.messages. If error is larger than 50000, make sure the " \
               "user-defined message is added using sp_addmessage."
        number = 18054 if number != 50000 else 50000
        sev = 16
    else:
        fmt = msg if msg is not None else ""
        text = _fmt_raiserror(fmt, [v for v, _ in vals[3:]])
    if sev < 0:
        sev = 0
    if sev > 25:
        sev = 25
    if sev > 18 and "LOG" not in st.options:
        raise sql_error(50000, "Error severity levels greater than 18 can only be specified by members of "
                        "the sysadmin role, using the WITH LOG option.", severity=16)
    if sev > 10:
        raise SqlError(number, sev, text[:2047], state, st.line)
    yield Message(number, state, sev, text[:2047], st.line + sess.line_offset, sess.proc_name(), False)
    sess.last_error = 0
    yield sess.done(None)


def run_throw(sess, st, ctx):
    if not st.args:
        if sess.current_error is None:
            raise sql_error(50000, "THROW without parameters should be used inside a CATCH block.",
                            severity=16)
        e = sess.current_error
        raise SqlError(e.number, e.severity, e.text, e.state, st.line, batch_abort=True)
    num, _ = sess.eval_scalar(ctx, st.args[0])
    msg, _ = sess.eval_scalar(ctx, st.args[1])
    state, _ = sess.eval_scalar(ctx, st.args[2])
    if num is None or int(num) < 50000:
        raise sql_error(50000, f"Error number {num} in the THROW statement is outside the valid range. "
                        "Specify an error number in the valid range of 50000 to 2147483647.", severity=16)
    raise SqlError(int(num), 16, str(msg or ""), int(state or 1), st.line, batch_abort=True)
    yield  # pragma: no cover
