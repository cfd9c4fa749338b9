"""SET options, SET IDENTITY_INSERT, SET @variable and DECLARE."""
from __future__ import annotations

import itertools

from ...results import EnvChange, Message
from .. import ast as A
from ..batch import Variable
from ..errors import sql_error
from .ddl import create_table


_table_var_ids = itertools.count(1)


ON_OFF_OPTIONS = {"ANSI_NULLS", "QUOTED_IDENTIFIER", "ANSI_WARNINGS", "ANSI_PADDING", "ARITHABORT",
                  "ARITHIGNORE", "CONCAT_NULL_YIELDS_NULL", "NUMERIC_ROUNDABORT", "ANSI_NULL_DFLT_ON",
                  "ANSI_NULL_DFLT_OFF", "CURSOR_CLOSE_ON_COMMIT", "ANSI_DEFAULTS", "NOCOUNT", "XACT_ABORT",
                  "IMPLICIT_TRANSACTIONS", "FMTONLY", "NOEXEC", "PARSEONLY", "SHOWPLAN_ALL",
                  "SHOWPLAN_TEXT", "SHOWPLAN_XML", "STATISTICS", "FORCEPLAN", "REMOTE_PROC_TRANSACTIONS",
                  "NO_BROWSETABLE", "XML"}


VALUED_OPTIONS = {"TEXTSIZE", "DATEFORMAT", "LOCK_TIMEOUT", "LANGUAGE", "DATEFIRST", "DEADLOCK_PRIORITY",
                  "ROWCOUNT", "TRANSACTION ISOLATION LEVEL", "QUERY_GOVERNOR_COST_LIMIT", "CONTEXT_INFO"}


# SET TRANSACTION ISOLATION LEVEL: the level as a transaction-manager request and
# sys.dm_exec_sessions number it
ISOLATION_LEVELS = {"READ UNCOMMITTED": 1, "READ COMMITTED": 2, "REPEATABLE READ": 3, "SERIALIZABLE": 4,
                    "SNAPSHOT": 5}


# the languages this server speaks (its messages are in English): name -> official name
LANGUAGES = {"us_english": "us_english", "english": "us_english"}


def _set_language(sess, st, value):
    lang = LANGUAGES.get(str(value).lower())
    if lang is None:
        raise sql_error(50000, f"Language '{value}' is not supported by this server.", severity=16)
    old, sess.language = sess.language, lang
    yield EnvChange("language", lang, old)
    yield Message(5703, 1, 0, f"Changed language setting to {lang}.", st.line + sess.line_offset, sess.proc_name(),
                  False)


def run_set_option(sess, st, ctx):
    value = st.value
    if isinstance(value, A.Node):
        value = sess.eval_scalar(ctx, value)[0]
    for name in st.names:
        if name == "STATISTICS":
            continue
        if value in ("ON", "OFF"):
            if name not in ON_OFF_OPTIONS and not name.startswith("STATISTICS"):
                if name in ("IO", "TIME", "PROFILE"):
                    continue
                raise sql_error(102, name)
            on = value == "ON"
            if name == "NOCOUNT":
                sess.nocount = on
            elif name == "XACT_ABORT":
                sess.xact_abort = on
            elif name == "IMPLICIT_TRANSACTIONS":
                sess.implicit_transactions = on
            elif name == "FMTONLY":
                sess.fmtonly = on
            elif name == "QUOTED_IDENTIFIER":
                sess.quoted_identifier = on
            elif name in ("NOEXEC", "PARSEONLY") and on:
                raise sql_error(50000, f"SET {name} ON is not supported by this server.", severity=16)
        else:
            if name not in VALUED_OPTIONS:
                raise sql_error(102, name)
            if name == "DATEFORMAT":
                v = str(value).lower()
                if v not in ("mdy", "dmy", "ymd", "ydm", "myd", "dym"):
                    raise sql_error(50000, f"'{value}' is not a valid date format.", severity=16)
                sess.dateformat = v
            elif name == "LOCK_TIMEOUT":
                sess.lock_timeout_ms = int(value)
            elif name == "TEXTSIZE":
                sess.textsize = int(value)
            elif name == "LANGUAGE":
                yield from _set_language(sess, st, value)
            elif name == "TRANSACTION ISOLATION LEVEL":
                if value not in ISOLATION_LEVELS:
                    raise sql_error(102, value)
                sess.isolation_level = ISOLATION_LEVELS[value]
            elif name == "ROWCOUNT" and int(value) != 0:
                raise sql_error(50000, "SET ROWCOUNT with a non-zero value is not supported by this server.",
                                severity=16)
    yield sess.done(None)


def run_set_identity_insert(sess, st, ctx):
    meta = sess.resolve_table(st.parts)
    if meta.identity_index is None:
        raise sql_error(50000, f"Table '{meta.name}' does not have the identity property. Cannot perform "
                        "SET operation.", severity=16)
    if st.on:
        if sess.identity_insert not in (None, meta.physical):
            other = next((t.name for t in list(sess.store.tables.values())
                          if t.physical == sess.identity_insert), "?")
            raise sql_error(8107, other, meta.name)
        sess.identity_insert = meta.physical
    elif sess.identity_insert == meta.physical:
        sess.identity_insert = None
    yield sess.done(None)


def run_set_var(sess, st, ctx):
    var = ctx.get_var(st.name)
    e = st.expr if st.op == "=" else A.Binary(st.op[0], A.Var(st.name), st.expr)
    v, t = sess.eval_scalar(ctx, e)
    var.value = sess.to_var(v, t, var.type)
    sess.rowcount = 1
    sess.last_error = 0
    yield sess.done(None)


def run_declare(sess, st, ctx):
    for name, tdecl, init in st.vars:
        if tdecl is None:
            # a table variable: a private temp table that lives until its batch ends
            key = name.lower()
            if key not in ctx.table_vars:
                tname = f"#@{name[1:]}_{next(_table_var_ids)}"
                init.parts = (tname,)
                create_table(sess, init)
                ctx.table_vars[key] = tname
            continue
        t = sess.resolve_type(tdecl)
        if t.name == "table":
            # a variable of a user-defined table type: a table variable with the type's columns
            key = name.lower()
            if key not in ctx.table_vars:
                tt = sess.find_table_type(t.table_type).table
                tname = f"#@{name[1:]}_{next(_table_var_ids)}"
                create_table(sess, A.CreateTable((tname,), tt.columns, tt.pk, tt.pk_name, tt.uniques, tt.checks,
                                                 tt.fks))
                ctx.table_vars[key] = tname
            continue
        var = Variable(name, t, None)
        ctx.vars[name.lower()] = var
        if init is not None:
            v, vt = sess.eval_scalar(ctx, init)
            var.value = sess.to_var(v, vt, t)
    sess.rowcount = 0
    sess.last_error = 0
    return
    yield  # a declaration sends no DONE
