"""pymssql and pyodbc (both over FreeTDS) against the wire layer, over canned results."""
from __future__ import annotations

import threading

import pytest

from tdsserver import Faults
from tdsserver.results import Column, Done, Message, ResultSet, SqlType

from clients import DBAPI_CLIENTS, fetch_sets
from expect import LEVELS, expected
from test_wire_pytds import serve_cases
from typecases import ALL_CASES

MATRIX = ([("pymssql", v) for v in ("7.0", "7.1", "7.2", "7.3")]
          + [("pyodbc", v) for v in ("7.0", "7.1", "7.2", "7.3", "7.4")])


@pytest.mark.parametrize("client,version", MATRIX, ids=[f"{c}-{v}" for c, v in MATRIX])
def test_every_type_reads_back(make_server, odbc_env, client, version):
    cl = DBAPI_CLIENTS[client]
    info = make_server()
    level = LEVELS[version]
    serve_cases(info.engine, lambda st, v: cl.keep_value(st, v, level))
    failures = []
    conn = cl.connect(info, version)
    try:
        cur = conn.cursor()
        for cid, st, values in ALL_CASES:
            if cid in cl.undecodable and level >= 72:
                continue
            cur.execute(f"select case {cid}")
            got = [r[0] for r in cur.fetchall()]
            values = [v for v in values if cl.keep_value(st, v, level)]
            pairs = [(g, cl.normalize(st, expected(st, v, level), level)) for g, v in zip(got, values)]
            if len(got) != len(values) or any(g != w for g, w in pairs):
                failures.append((cid, [repr(g)[:70] for g, _ in pairs], [repr(w)[:70] for _, w in pairs]))
    finally:
        conn.close()
    assert not failures, "\n".join(map(str, failures))


@pytest.mark.parametrize("client", ["pymssql", "pyodbc"])
def test_awkward_framing_keeps_values_intact(make_server, odbc_env, client):
    cl = DBAPI_CLIENTS[client]
    info = make_server(faults=Faults(straddle=True, plp_unknown_length=True, plp_chunk=999), packet_size=512)
    serve_cases(info.engine, lambda st, v: cl.keep_value(st, v, 73))
    conn = cl.connect(info, "7.3")
    try:
        cur = conn.cursor()
        for cid, st, values in ALL_CASES:
            if cid in cl.undecodable:
                continue
            values = [v for v in values if cl.keep_value(st, v, 73)]
            cur.execute(f"select case {cid}")
            assert [r[0] for r in cur.fetchall()] == [cl.normalize(st, expected(st, v, 73), 73) for v in values], cid
    finally:
        conn.close()


@pytest.mark.parametrize("client", ["pymssql", "pyodbc"])
def test_login_errors_are_clear(make_server, odbc_env, client):
    cl = DBAPI_CLIENTS[client]
    info = make_server()
    with pytest.raises(cl.Error) as e:
        cl.connect(info, password="wrong")
    assert "Login failed for user 'sa'" in str(e.value) or cl.error_number(e.value) == 18456
    with pytest.raises(cl.Error) as e:
        cl.connect(info, database="nosuchdb")
    # The server sends 4060 "Cannot open database ..." and then 18456; FreeTDS
    # reports the last message of a failed login.
    assert "nosuchdb" in str(e.value) or "18456" in str(e.value) or cl.error_number(e.value) == 18456
    assert len(info.engine.sessions) == 0
    conn = cl.connect(info)
    try:
        cur = conn.cursor()
        cur.execute("select 11")
        assert cur.fetchall()[0][0] == 11
    finally:
        conn.close()


def _multi(sess, cancel):
    yield Message(0, 1, 0, "hello from print", 1, is_error=False)
    yield ResultSet([Column("a", SqlType("int"))], [(1,), (2,)])
    yield Done(2)
    yield Done(5)
    yield ResultSet([Column("b", SqlType("nvarchar", length=10))], [("x",)])
    yield Done(1)


def _raise(sess, cancel):
    yield Message(50000, 1, 16, "custom failure", 3)
    yield Done(error=True)


@pytest.mark.parametrize("client", ["pymssql", "pyodbc"])
def test_several_results_and_errors(make_server, odbc_env, client):
    cl = DBAPI_CLIENTS[client]
    info = make_server()
    info.engine.on("multi", _multi)
    info.engine.on("raise", _raise)
    conn = cl.connect(info)
    try:
        cur = conn.cursor()
        cur.execute("multi")
        assert [s for s in fetch_sets(cur) if s] == [[(1,), (2,)], [("x",)]]
        with pytest.raises(cl.Error) as e:
            cur.execute("raise")
            fetch_sets(cur)
        assert "custom failure" in str(e.value)
        cur.execute("select 3")
        assert cur.fetchall()[0][0] == 3
    finally:
        conn.close()


def test_pyodbc_sees_print_messages(make_server, odbc_env):
    cl = DBAPI_CLIENTS["pyodbc"]
    info = make_server()
    info.engine.on("multi", _multi)
    conn = cl.connect(info)
    try:
        cur = conn.cursor()
        cur.execute("multi")
        assert any("hello from print" in str(m) for m in cur.messages)
    finally:
        conn.close()


def test_pymssql_sees_print_messages(make_server):
    cl = DBAPI_CLIENTS["pymssql"]
    info = make_server()
    info.engine.on("multi", _multi)
    conn = cl.connect(info)
    seen = []
    try:
        conn._conn.set_msghandler(lambda *a: seen.append(a))
        cur = conn.cursor()
        cur.execute("multi")
        fetch_sets(cur)
        assert any("hello from print" in str(m) for m in seen)
    finally:
        conn.close()


def test_pymssql_cancel_from_another_thread_then_reuse(make_server):
    cl = DBAPI_CLIENTS["pymssql"]
    info = make_server()
    conn = cl.connect(info, timeout=60)
    try:
        cur = conn.cursor()
        timer = threading.Timer(0.5, conn._conn.cancel)
        timer.start()
        try:
            with pytest.raises(cl.Error):
                cur.execute("waitfor delay '00:00:20'")
        finally:
            timer.cancel()
        cur.execute("select 4")
        assert cur.fetchall()[0][0] == 4
        assert info.engine.cancels == 1
    finally:
        conn.close()


def test_pyodbc_query_timeout_cancels_and_connection_goes_on(make_server, odbc_env):
    cl = DBAPI_CLIENTS["pyodbc"]
    info = make_server()
    conn = cl.connect(info, timeout=1)
    try:
        cur = conn.cursor()
        with pytest.raises(cl.Error):
            cur.execute("waitfor delay '00:00:20'")
        cur.execute("select 4")
        assert cur.fetchall()[0][0] == 4
        assert info.engine.cancels == 1
    finally:
        conn.close()
