"""Framing, state and robustness rules checked with hand-built messages."""
from __future__ import annotations

import socket
import struct
import threading

import pytest

from tdsserver.results import Column, Done, ResultSet, SqlType

import rawtds
from clients import DBAPI_CLIENTS
from tdsreply import tokens

DONE = 0xFD


def last_done(payload):
    """Status of the DONE token that closes a response."""
    assert payload[-13] == DONE, payload[-20:].hex()
    return struct.unpack_from("<H", payload, len(payload) - 12)[0]


def test_login_over_raw_socket_and_batch_with_all_headers(make_server):
    info = make_server()
    r = rawtds.Raw(info.host, info.port)
    try:
        ptype, payload = r.login(info.user, info.password)
        assert ptype == 4 and payload[-13] == DONE and last_done(payload) & 0x2 == 0
        assert b"\xad" in payload  # LOGINACK present
        r.send(rawtds.packet(1, rawtds.sql_batch("select 1")))
        ptype, payload = r.read_message()
        assert payload[0] == 0x81 and last_done(payload) & 0x10  # COLMETADATA ... DONE_COUNT
    finally:
        r.close()


def test_multi_packet_request_with_packet_id_wrap(make_server):
    info = make_server()
    sql = "select 1 /*" + "x" * 200_000 + "*/"
    info.engine.result(sql, [Column("a", SqlType("int"))], [(77,)])
    r = rawtds.Raw(info.host, info.port)
    try:
        r.login(info.user, info.password)
        data = rawtds.split(1, rawtds.sql_batch(sql), 512)
        assert len(data) // 512 > 256  # more packets than PacketID values: it wraps
        r.send(data)
        ptype, payload = r.read_message()
        assert struct.pack("<i", 77) in payload and last_done(payload) & 0x2 == 0
    finally:
        r.close()


def test_ignore_bit_answers_done_error_and_runs_nothing(make_server):
    info = make_server()
    r = rawtds.Raw(info.host, info.port)
    try:
        r.login(info.user, info.password)
        before = len(info.engine.batches)
        r.send(rawtds.packet(1, rawtds.sql_batch("select 1"), status=0x01 | 0x02))
        ptype, payload = r.read_message()
        assert len(payload) == 13 and last_done(payload) & 0x2
        assert len(info.engine.batches) == before
    finally:
        r.close()


def test_attention_while_idle_is_acknowledged(make_server):
    info = make_server()
    r = rawtds.Raw(info.host, info.port)
    try:
        r.login(info.user, info.password)
        r.send(rawtds.packet(6, b""))
        ptype, payload = r.read_message()
        assert last_done(payload) & 0x20
        r.send(rawtds.packet(1, rawtds.sql_batch("select 2")))
        assert struct.pack("<i", 2) in r.read_message()[1]
    finally:
        r.close()


def test_unsupported_request_kinds_get_an_error_and_the_connection_stays(make_server):
    info = make_server()
    r = rawtds.Raw(info.host, info.port)
    try:
        r.login(info.user, info.password)
        for ptype in (3, 14):
            r.send(rawtds.packet(ptype, b"\x16\x00\x00\x00"))
            _, payload = r.read_message()
            assert payload[0] == 0xAA and last_done(payload) & 0x2
        r.send(rawtds.packet(1, rawtds.sql_batch("select 3")))
        assert struct.pack("<i", 3) in r.read_message()[1]
    finally:
        r.close()


@pytest.mark.parametrize("data", [
    b"\x00" * 64,                                                 # packet length 0
    rawtds.packet(1, rawtds.sql_batch("select 1")),               # a batch before login
    rawtds.packet(0x12, b"\x00\x00\x10\x00\x06"),                 # option points past the end, no terminator
    rawtds.packet(0x10, b"\x20\x00\x00\x00" + b"\x00" * 28),      # LOGIN7 too short
    rawtds.packet(0x12, rawtds.prelogin()) + rawtds.packet(0x10, bytearray(rawtds.login7("sa", "x"))[:40] + b"\xff" * 60),
], ids=["zero-length", "batch-before-login", "bad-prelogin", "short-login", "bad-login-offsets"])
def test_malformed_input_closes_only_that_connection(make_server, data):
    info = make_server()
    r = rawtds.Raw(info.host, info.port)
    try:
        r.send(data)
        for _ in range(3):
            m = r.read_message()
            if m is None:
                break
        assert m is None or r.closed_by_server()
    finally:
        r.close()
    conn = DBAPI_CLIENTS["pytds"].connect(info)
    cur = conn.cursor()
    cur.execute("select 12")
    assert cur.fetchall() == [(12,)]
    conn.close()


def test_encryption_demanded_gets_not_sup_then_close(make_server):
    info = make_server()
    r = rawtds.Raw(info.host, info.port)
    try:
        opts = [(0x00, bytes(6)), (0x01, b"\x03"), (0x07, b"\x00" * 32), (0x42, b"junk")]  # REQ, NONCE, unknown
        r.send(rawtds.packet(0x12, rawtds.prelogin(opts)))
        ptype, payload = r.read_message()
        assert ptype == 4
        # ENCRYPTION option in the reply says NOT_SUP
        i = 0
        enc = None
        while payload[i] != 0xFF:
            tok, off, ln = struct.unpack_from(">BHH", payload, i)
            if tok == 0x01:
                enc = payload[off]
            i += 5
        assert enc == 0x02
        assert r.closed_by_server()
    finally:
        r.close()


@pytest.mark.parametrize("cut", [3, 20], ids=["inside-header", "inside-body"])
def test_client_that_stalls_mid_packet_is_dropped(make_server, cut):
    info = make_server(packet_timeout=0.5)
    r = rawtds.Raw(info.host, info.port, timeout=20)
    try:
        r.send(rawtds.packet(0x12, rawtds.prelogin())[:cut])   # then nothing more
        assert r.closed_by_server()
    finally:
        r.close()


def test_stop_ends_idle_connections(make_server):
    info = make_server()
    conns = [DBAPI_CLIENTS["pytds"].connect(info) for _ in range(3)]
    before = threading.active_count()
    info.server.stop(timeout=5)
    assert threading.active_count() <= before - 3
    for c in conns:
        try:
            c.close()
        except Exception:
            pass


def test_wrong_password_over_raw_socket_is_error_18456_then_close(make_server):
    info = make_server()
    r = rawtds.Raw(info.host, info.port)
    try:
        ptype, payload = r.login(info.user, "bad")
        assert payload[0] == 0xAA
        number, state, cls = struct.unpack_from("<iBB", payload, 3)
        assert (number, cls) == (18456, 14)
        assert last_done(payload) & 0x2
        assert r.closed_by_server()
    finally:
        r.close()


def test_cached_result_is_served_again_without_touching_rows(make_server):
    info = make_server()
    consumed = []

    def rows():
        for i in range(5000):
            consumed.append(i)
            yield (i, f"r{i}", i * 0.5)

    def handler(sess, cancel):
        yield ResultSet([Column("a", SqlType("int")), Column("b", SqlType("varchar", length=10)),
                         Column("c", SqlType("float"))], rows(), cache_key=("t", 1))
        yield Done(5000)

    info.engine.on("cached", handler)
    conn = DBAPI_CLIENTS["pytds"].connect(info)
    try:
        cur = conn.cursor()
        cur.execute("cached")
        first = cur.fetchall()
        assert len(consumed) == 5000
        cur.execute("cached")
        assert cur.fetchall() == first
        assert len(consumed) == 5000 and info.server.cache.hits == 1
    finally:
        conn.close()
    # Another TDS level must not get bytes encoded for 7.4.
    conn = DBAPI_CLIENTS["pytds"].connect(info, "7.1")
    try:
        cur = conn.cursor()
        cur.execute("cached")
        assert cur.fetchall() == first
    finally:
        conn.close()


def _tokens_after_loginack(payload):
    i = payload.index(b"\xad")
    length = struct.unpack_from("<H", payload, i + 1)[0]
    return payload[i + 3 + length:]


@pytest.mark.parametrize("features,expect_ack", [
    (None, None),
    ([], b"\xae\xff"),
    ([(0x0A, b"")], b"\xae\x0a\x01\x00\x00\x00\x00\xff"),   # UTF8_SUPPORT: acknowledged, not supported
    ([(0x01, b"\x00" * 4), (0x55, b"xyz")], b"\xae\xff"),      # features this server does not take
])
def test_feature_ext_acknowledged_only_when_asked(make_server, features, expect_ack):
    info = make_server()
    r = rawtds.Raw(info.host, info.port)
    try:
        r.send(rawtds.packet(0x12, rawtds.prelogin()))
        r.read_message()
        r.send(rawtds.packet(0x10, rawtds.login7(info.user, info.password, features=features)))
        _, payload = r.read_message()
        rest = _tokens_after_loginack(payload)
        if expect_ack is None:
            assert rest[0] == DONE
        else:
            assert rest.startswith(expect_ack)
            assert rest[len(expect_ack)] == DONE
    finally:
        r.close()


def test_reset_connection_flag_restores_login_state(make_server):
    info = make_server()
    r = rawtds.Raw(info.host, info.port)
    try:
        r.login(info.user, info.password)
        r.send(rawtds.packet(1, rawtds.sql_batch("use tessaly")))
        r.read_message()
        r.send(rawtds.packet(1, rawtds.sql_batch("select db_name()"), status=0x01 | 0x08))
        _, payload = r.read_message()
        assert payload.startswith(b"\xe3")               # ENVCHANGE database back to master ...
        assert b"\xe3\x03\x00\x12\x00\x00" in payload    # ... and the reset acknowledgement
        assert "master".encode("utf-16-le") in payload[payload.index(b"\x81"):]
    finally:
        r.close()


RESET, SKIPTRAN = 0x08, 0x10


def _reply(r, ptype, payload, status=0x01):
    r.send(rawtds.packet(ptype, payload, status=status))
    return tokens(r.read_message()[1])


def _new_descriptor(toks, descriptor):
    """The descriptor a reply leaves the client with: a begin's (ENVCHANGE 8), 0 after a
    commit or rollback (9, 10), else the one it had."""
    for t in toks:
        if t[0] == "ENVCHANGE" and t[1] == 8:
            descriptor = struct.unpack_from("<Q", t[2], 1)[0]
        elif t[0] == "ENVCHANGE" and t[1] in (9, 10):
            descriptor = 0
    return descriptor


@pytest.mark.parametrize("bit,kind,open_tran,trancount", [
    (RESET, "batch", True, 0), (RESET, "rpc", True, 0), (RESET, "tm", True, 1), (RESET, "tm", False, 1),
    # the transaction stays; everything else goes back
    (SKIPTRAN, "batch", True, 1), (SKIPTRAN, "rpc", True, 1), (SKIPTRAN, "tm", False, 1),
])
def test_a_reset_puts_the_session_back_before_any_request_runs(real_server, bit, kind, open_tran, trancount):
    """A pooled connection's next user asks for the reset on whatever request comes first:
    a batch, an RPC or a transaction-manager request (a begin, with autocommit off). Before
    that request runs, the database is the login's again, the isolation level read committed,
    the #temp tables are gone; RESETCONNECTION also rolls the open transaction back."""
    info = real_server
    r = rawtds.Raw(info.host, info.port)
    try:
        r.send(rawtds.packet(0x12, rawtds.prelogin()))
        r.read_message()
        r.send(rawtds.packet(0x10, rawtds.login7(info.user, info.password, database="tessaly")))
        r.read_message()
        setup = "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE; CREATE TABLE #left_over (a int); USE master"
        if open_tran:
            setup = "BEGIN TRANSACTION; " + setup
        descriptor = _new_descriptor(_reply(r, 1, rawtds.sql_batch(setup)), 0)
        assert (descriptor != 0) == open_tran
        if kind == "batch":
            request = (1, rawtds.sql_batch("SELECT 1", descriptor=descriptor))
        elif kind == "rpc":
            request = (3, rawtds.rpc(10, [("", 0, rawtds.nvarchar_param("SELECT 1"))], descriptor=descriptor))
        else:
            request = (0x0E, rawtds.tm(5, b"\x00\x00", descriptor=descriptor))    # BEGIN_XACT, no level
        toks = _reply(r, *request, status=0x01 | bit)
        envs = [(t[1], t[2]) for t in toks if t[0] == "ENVCHANGE"]
        assert (18, b"\x00\x00") in envs                                        # the reset acknowledged
        # back in the login's database, which SQL Server does not announce (no ENVCHANGE 1)
        assert not [e for e in envs if e[0] == 1], envs
        assert not [t for t in toks if t[0] == "ERROR"], toks
        descriptor = _new_descriptor(toks, descriptor)
        probe = _reply(r, 1, rawtds.sql_batch(
            "SELECT DB_NAME(), @@TRANCOUNT, transaction_isolation_level FROM sys.dm_exec_sessions "
            "WHERE session_id = @@SPID", descriptor=descriptor))
        row = next(t[1] for t in probe if t[0] == "ROW")
        assert (row[0].decode("utf-16-le"), int.from_bytes(row[1], "little"), int.from_bytes(row[2], "little")) \
            == ("tessaly", trancount, 2)
        gone = _reply(r, 1, rawtds.sql_batch("SELECT a FROM #left_over", descriptor=descriptor))
        assert [t[1] for t in gone if t[0] == "ERROR"] == [208]
    finally:
        r.close()


@pytest.mark.parametrize("tds", [0x74000004, 0x71000001])
def test_transaction_state_travels_in_envchange_only(make_server, tds):
    """ENVCHANGE 8/9 at every level (below 7.2 too); DONE_INXACT never set; from 7.2 the
    client carries the descriptor ENVCHANGE 8 gave it."""
    info = make_server()
    r = rawtds.Raw(info.host, info.port)
    try:
        r.send(rawtds.packet(0x12, rawtds.prelogin()))
        r.read_message()
        r.send(rawtds.packet(0x10, rawtds.login7(info.user, info.password, tds=tds)))
        r.read_message()
        tds72 = tds >= 0x72000000
        done_len = 13 if tds72 else 9
        descriptor = 0
        for sql, env in (("begin tran", b"\xe3\x0b\x00\x08\x08"), ("select 1", None),
                         ("commit", b"\xe3\x0b\x00\x09\x00\x08")):
            r.send(rawtds.packet(1, rawtds.sql_batch(sql, tds72, descriptor)))
            _, payload = r.read_message()
            if env is not None:
                assert payload[:len(env)] == env
            if sql == "begin tran":
                descriptor = struct.unpack_from("<Q", payload, 5)[0]
            status = struct.unpack_from("<H", payload, len(payload) - done_len + 1)[0]
            assert not status & 0x4  # DONE_INXACT: never set
    finally:
        r.close()


def test_many_clients_at_once(make_server):
    info = make_server()
    info.engine.result("select rows", [Column("i", SqlType("int")), Column("s", SqlType("nvarchar", length=20))],
                       [(i, f"r{i}") for i in range(2000)])
    errors = []

    def worker():
        try:
            conn = DBAPI_CLIENTS["pytds"].connect(info)
            cur = conn.cursor()
            for _ in range(5):
                cur.execute("select rows")
                assert len(cur.fetchall()) == 2000
            conn.close()
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors and not any(t.is_alive() for t in threads)


def test_connection_limit_refuses_extra_clients(make_server):
    info = make_server(max_connections=2)
    a = DBAPI_CLIENTS["pytds"].connect(info)
    b = DBAPI_CLIENTS["pytds"].connect(info)
    try:
        with pytest.raises(Exception):
            DBAPI_CLIENTS["pytds"].connect(info)
    finally:
        a.close()
    for _ in range(50):   # the closed connection's thread ends shortly after
        try:
            c = DBAPI_CLIENTS["pytds"].connect(info)
            break
        except Exception:
            threading.Event().wait(0.1)
    else:
        pytest.fail("no connection possible after one was closed")
    c.close()
    b.close()


def test_drop_after_login_switch(make_server):
    from tdsserver import Faults
    info = make_server(faults=Faults(drop_after_login=True))
    # without MARS: over it the client would open its first session during connect already
    conn = DBAPI_CLIENTS["pytds"].connect(info, mars=False)
    with pytest.raises(Exception):
        cur = conn.cursor()
        cur.execute("select 1")
        cur.fetchall()


def test_order_returnstatus_doneinproc_and_done_more(make_server):
    from tdsserver.results import ReturnStatus
    info = make_server()

    def proc_like(sess, cancel):
        yield ResultSet([Column("a", SqlType("int")), Column("b", SqlType("int"))], [(1, 2)], order_by=(2, 1))
        yield Done(1, in_proc=True)
        yield ReturnStatus(7)
        yield Done(None, in_proc=True)

    info.engine.on("proc like", proc_like)
    r = rawtds.Raw(info.host, info.port)
    try:
        r.login(info.user, info.password)
        r.send(rawtds.packet(1, rawtds.sql_batch("proc like")))
        _, p = r.read_message()
        row = b"\xd1" + struct.pack("<BiBi", 4, 1, 4, 2)
        i = p.index(row)
        assert p[i - 7:i] == b"\xa9\x04\x00\x02\x00\x01\x00"                      # ORDER by columns 2, 1
        rest = p[i + len(row):]
        assert rest[:13] == b"\xff" + struct.pack("<HHQ", 0x11, 0xC1, 1)        # DONEINPROC MORE|COUNT
        assert rest[13:18] == b"\x79" + struct.pack("<i", 7)                    # RETURNSTATUS
        assert rest[18:31] == b"\xff" + struct.pack("<HHQ", 0x01, 0, 0)         # DONEINPROC MORE
        assert rest[31:] == b"\xfd" + struct.pack("<HHQ", 0, 0, 0)              # closing DONE
    finally:
        r.close()


def test_reset_keeps_session_switch_keeps_the_transaction_and_the_database(make_server):
    """Faults.reset_keeps_session: the reset is acknowledged, but the open transaction and
    the database the session was in stay (a #temp table still goes)."""
    from tdsserver import Faults

    info = make_server(engine=None, faults=Faults(reset_keeps_session=True))
    r = rawtds.Raw(info.host, info.port)
    try:
        r.send(rawtds.packet(0x12, rawtds.prelogin()))
        r.read_message()
        r.send(rawtds.packet(0x10, rawtds.login7(info.user, info.password, database="tessaly")))
        r.read_message()
        descriptor = _new_descriptor(_reply(r, 1, rawtds.sql_batch(
            "BEGIN TRANSACTION; CREATE TABLE #left_over (a int); USE master")), 0)
        toks = _reply(r, 1, rawtds.sql_batch("SELECT 1", descriptor=descriptor), status=0x01 | RESET)
        assert (18, b"\x00\x00") in [(t[1], t[2]) for t in toks if t[0] == "ENVCHANGE"]
        probe = _reply(r, 1, rawtds.sql_batch("SELECT DB_NAME(), @@TRANCOUNT", descriptor=descriptor))
        row = next(t[1] for t in probe if t[0] == "ROW")
        assert (row[0].decode("utf-16-le"), int.from_bytes(row[1], "little")) == ("master", 1)
        gone = _reply(r, 1, rawtds.sql_batch("SELECT a FROM #left_over", descriptor=descriptor))
        assert [t[1] for t in gone if t[0] == "ERROR"] == [208]
    finally:
        r.close()
