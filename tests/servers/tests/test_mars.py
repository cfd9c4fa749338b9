"""MARS: pytds (its own SMP code) and pyodbc over FreeTDS with MARS_Connection=Yes read a long
result across another statement of the same connection, inside and outside a transaction,
and cancel one statement without disturbing the other; raw SMP packets for what no client
reaches: the windows of both sides, FIN, interleaved sessions, attention per session, the
client's protocol violations and the server's negative-test switches."""
from __future__ import annotations

import itertools
import socket
import struct

import pytest

from tdsserver import Faults

import rawtds
from clients import DBAPI_CLIENTS
from rawtds import ACK, DATA, FIN, SYN, smp
from tdsreply import tokens

_names = itertools.count()
ROWS = 20000
# the first packet of a MARS session as the client's multiplexer sends it
SYN_0 = bytes.fromhex("53 01 00 00 10 00 00 00 00 00 00 00 04 00 00 00")


# ------------------------------------------------------------------ independent clients
@pytest.mark.parametrize("in_tran", [False, True], ids=["autocommit", "transaction"])
@pytest.mark.parametrize("client", ["pytds", "pyodbc"])
def test_long_result_across_another_statement_and_a_cancel(shared_server, odbc_env, client, in_tran):
    cl = DBAPI_CLIENTS[client]
    log = shared_server.server.requests
    table = f"mars_{client}_{next(_names)}"
    conn = cl.connect(shared_server, "7.4", database="tessaly", autocommit=not in_tran, timeout=60)
    try:
        c0, c1, c2 = conn.cursor(), conn.cursor(), conn.cursor()
        c0.execute(f"CREATE TABLE {table} (id int PRIMARY KEY)")
        c0.execute(f"INSERT INTO {table} SELECT value FROM GENERATE_SERIES(1, {ROWS})")
        c1.execute(f"SELECT id FROM {table} ORDER BY id")
        head = c1.fetchmany(100)
        c2.execute(f"SELECT COUNT(*), MAX(id) FROM {table}")
        assert tuple(c2.fetchone()) == (ROWS, ROWS)
        c2.execute(f"DELETE FROM {table} WHERE id > {ROWS - 10}")   # the other session writes meanwhile
        assert [r[0] for r in head + c1.fetchall()] == list(range(1, ROWS + 1))

        c1.execute(f"SELECT id FROM {table} ORDER BY id")
        c1.fetchmany(5)
        c2.execute(f"SELECT id FROM {table} WHERE id <= 300")
        c1.cancel()
        assert len(c2.fetchall()) == 300
        c1.execute("SELECT 7")
        assert [tuple(r) for r in c1.fetchall()] == [(7,)]
        if in_tran:
            conn.rollback()
        c3 = conn.cursor()
        c3.execute(f"SELECT COUNT(*) FROM sys.tables WHERE name = '{table}'")
        assert c3.fetchone()[0] == (0 if in_tran else 1)
    finally:
        conn.close()
    mine = [r for r in log.entries(kind="batch") if table in (r.text or "")]
    sids = {r.sid for r in mine}
    assert None not in sids and len(sids) >= 2
    cancelled = [r for r in mine if r.text.endswith("ORDER BY id")][-1].sid
    assert any(r.sid == cancelled for r in log.entries(kind="attention"))
    assert any(r.kind == "smp" and r.smp == "SYN" for r in log.entries(spid=mine[0].spid))


# ------------------------------------------------------------------ raw SMP
class Mars(rawtds.RawMars):
    """A logged-in MARS connection and the bookkeeping of its sessions: the SEQNUM each sent
    last, and the TDS messages received on each."""

    def __init__(self, info, **kw):
        super().__init__(info.host, info.port)
        self.login(info.user, info.password, "tessaly", **kw)
        self.seq = {}
        self.window = {}
        self.partial = {}
        self.messages = {}
        self.seen = []

    def syn(self, sid):
        self.seq[sid] = 0
        self.window[sid] = 4
        self.send(smp(SYN, sid, 0, 4))

    def data(self, sid, tds, wndw=4):
        self.seq[sid] += 1
        self.window[sid] = max(self.window[sid], wndw)   # a window never shrinks
        self.send(smp(DATA, sid, self.seq[sid], self.window[sid], tds))

    def batch(self, sid, sql, wndw=4, size=None):
        for pkt in _packets(rawtds.sql_batch(sql), size):
            self.data(sid, pkt, wndw)

    def pump(self):
        """Reads one SMP packet and keeps what a DATA packet carries."""
        p = self.read_smp()
        assert p is not None, "connection closed"
        self.seen.append(p)
        if p[0] == DATA:
            self.partial[p[1]] = self.partial.get(p[1], b"") + p[5][8:]
            if p[5][1] & 1:
                self.messages.setdefault(p[1], []).append(self.partial.pop(p[1]))
        return p

    def reply(self, sid, wndw=1000):
        """The tokens of the session's next TDS message, its window opened wide first."""
        self.window[sid] = max(self.window[sid], wndw)
        self.send(smp(ACK, sid, self.seq[sid], self.window[sid]))
        while not self.messages.get(sid):
            self.pump()
        return tokens(self.messages[sid].pop(0))


def _packets(payload, size=None):
    if size is None:
        return [rawtds.packet(1, payload)]
    step = size - 8
    chunks = [payload[i:i + step] for i in range(0, len(payload), step)]
    return [rawtds.packet(1, c, 1 if i == len(chunks) - 1 else 0, i + 1) for i, c in enumerate(chunks)]


@pytest.fixture
def mars(shared_server):
    m = Mars(shared_server)
    assert m.mars
    yield m
    m.close()


def quiet(m, seconds=0.3):
    """True when nothing arrives for a moment: the server waits for the client's window."""
    m.sock.settimeout(seconds)
    try:
        m.sock.recv(1, socket.MSG_PEEK)
        return False
    except socket.timeout:
        return True
    finally:
        m.sock.settimeout(10)


def test_window_of_4_then_growth(mars):
    """The client's SYN as the protocol's example has it; the server sends no DATA beyond the
    client's window and goes on when an ACK widens it; its own window grows by one for each
    packet it consumed."""
    mars.send(SYN_0)
    mars.seq[0], mars.window[0] = 0, 4
    mars.batch(0, "SELECT value FROM GENERATE_SERIES(1, 20000)")
    first = [mars.pump() for _ in range(4)]
    assert [(p[0], p[1], p[3], p[4]) for p in first] == [(DATA, 0, s, 5) for s in (1, 2, 3, 4)]
    assert quiet(mars)
    mars.send(smp(ACK, 0, 1, 6))
    assert [mars.pump()[3] for _ in range(2)] == [5, 6]
    assert quiet(mars)
    toks = mars.reply(0)
    assert [p[3] for p in mars.seen] == list(range(1, len(mars.seen) + 1))
    assert sum(1 for t in toks if t[0] == "ROW") == 20000


def test_two_consumed_packets_are_acknowledged_with_window_6(mars):
    mars.syn(0)
    mars.batch(0, "SELECT 1", size=28)
    assert mars.seq[0] == 2
    assert mars.pump()[:5] == (ACK, 0, 16, 0, 6)
    assert [t[0] for t in mars.reply(0)] == ["COLMETADATA", "ROW", "DONE"]
    assert mars.seen[1][4] == 6   # the DATA that followed carries the same window


def test_fin_is_answered_with_fin_and_the_session_id_comes_free(mars, shared_server):
    mars.syn(0)
    mars.batch(0, "SELECT 1")
    mars.reply(0)
    mars.send(smp(FIN, 0, mars.seq[0], 1000))
    p = mars.pump()
    assert (p[0], p[1], p[2], p[3]) == (FIN, 0, 16, 1)
    mars.syn(0)
    mars.batch(0, "SELECT 2")
    assert mars.reply(0)[1][0] == "ROW"
    spid = shared_server.server.requests.entries(kind="batch")[-1].spid
    smps = [(r.sid, r.smp) for r in shared_server.server.requests.entries(spid=spid, kind="smp")]
    assert smps == [(0, "SYN"), (0, "FIN"), (0, "SYN")]


def test_sessions_interleave_and_attention_cancels_one(mars):
    """Session 0's long result waits for its window while session 1 is answered in full; an
    attention on session 0 ends its result and leaves session 1 alone."""
    mars.syn(0)
    mars.syn(1)
    mars.batch(0, "SELECT value FROM GENERATE_SERIES(1, 200000)")
    for _ in range(4):
        assert mars.pump()[1] == 0
    mars.batch(1, "SELECT 'one'")
    assert [t[0] for t in mars.reply(1)] == ["COLMETADATA", "ROW", "DONE"]
    assert sum(1 for p in mars.seen if p[0] == DATA and p[1] == 0) == 4
    mars.data(0, rawtds.packet(6, b""), 8)              # attention on session 0
    toks = mars.reply(0)
    assert toks[-1][0] == "DONE" and not toks[-1][1] & 0x20
    assert mars.reply(0) == [("DONE", 0x20, 0, 0)]      # the acknowledgement, a message of its own
    mars.batch(1, "SELECT 'still'")
    assert mars.reply(1)[1] == ("ROW", [b"still"])


VIOLATIONS = {
    "repeated-seqnum": lambda m: (m.batch(0, "SELECT 1"), m.reply(0), m.send(smp(DATA, 0, 1, 1000, rawtds.packet(
        1, rawtds.sql_batch("SELECT 2"))))),
    "ack-length-20": lambda m: m.send(smp(ACK, 0, 0, 4, b"\0" * 4)),
    "shrinking-window": lambda m: m.send(smp(ACK, 0, 0, 10) + smp(ACK, 0, 0, 8)),
    "unknown-sid": lambda m: m.send(smp(DATA, 7, 1, 4, rawtds.packet(1, rawtds.sql_batch("SELECT 1")))),
    "syn-on-open-session": lambda m: m.send(smp(SYN, 0, 0, 4)),
    "bad-smid": lambda m: m.send(smp(ACK, 0, 0, 4, smid=0x54)),
    "bad-flags": lambda m: m.send(smp(0x10, 0, 0, 4)),
    "ack-ahead-of-data": lambda m: m.send(smp(ACK, 0, 3, 4)),
    "login-inside-a-session": lambda m: m.data(0, rawtds.packet(0x10, rawtds.login7("sa", "x"))),
    "too-many-sessions": lambda m: [m.send(smp(SYN, sid, 0, 4)) for sid in (1, 2, 3)],
}


@pytest.mark.parametrize("case", list(VIOLATIONS))
def test_a_protocol_violation_ends_only_that_connection(make_server, case):
    info = make_server(engine=None, max_sessions=3)
    m = Mars(info)
    try:
        m.syn(0)
        VIOLATIONS[case](m)
        assert m.closed_soon()
    finally:
        m.close()
    conn = DBAPI_CLIENTS["pytds"].connect(info, database="tessaly")
    try:
        cur = conn.cursor()
        cur.execute("SELECT 5")
        assert cur.fetchall() == [(5,)]
    finally:
        conn.close()


def _first_packets(info, n, size=None, rows=3000):
    m = Mars(info)
    try:
        m.syn(0)
        m.batch(0, f"SELECT value FROM GENERATE_SERIES(1, {rows})", size=size)
        return [m.read_smp() for _ in range(n)]
    finally:
        m.close()


@pytest.mark.parametrize("fault", ["repeat-seqnum", "ack-length", "shrink-window", "unknown-sid", "server-syn"])
def test_negative_switches(make_server, fault):
    info = make_server(engine=None, faults=Faults(smp_fault=fault))
    p = _first_packets(info, 3, size=64 if fault in ("ack-length", "shrink-window") else None)
    if fault == "repeat-seqnum":
        assert [(x[0], x[3]) for x in p[:2]] == [(DATA, 1), (DATA, 1)]
    elif fault == "ack-length":
        assert p[0][0] == ACK and p[0][2] == 20 and len(p[0][5]) == 4
    elif fault == "shrink-window":
        assert p[1][4] < p[0][4]
    elif fault == "unknown-sid":
        assert (p[0][0], p[1][0], p[1][1]) == (ACK, DATA, 0) and p[0][1] != 0
    else:
        assert p[0][0] == SYN and p[0][1] != 0


@pytest.mark.parametrize("server_version,mars_on,asked,agreed", [
    ("7.4", True, True, True), ("7.2", True, True, True), ("7.1", True, True, False),
    ("7.4", False, True, False), ("7.4", True, False, False)])
def test_prelogin_agrees_on_mars_from_7_2(make_server, server_version, mars_on, asked, agreed):
    info = make_server(tds_version=server_version, mars=mars_on)
    m = rawtds.RawMars(info.host, info.port)
    try:
        m.login(info.user, info.password, mars=asked)
        assert m.mars == agreed
        if not agreed:   # plain TDS after login
            m.send(rawtds.packet(1, rawtds.sql_batch("select 1", tds72=server_version >= "7.2")))
            assert m.read_message()[0] == 4
    finally:
        m.close()


def test_request_log_file_shows_sessions_and_cursors(make_server, tmp_path):
    import json
    path = tmp_path / "requests.jsonl"
    info = make_server(engine=None, request_log_path=str(path))
    m = Mars(info)
    try:
        m.syn(3)
        m.data(3, rawtds.packet(3, rawtds.rpc(2, [
            ("", 1, b"\x26\x04\x00"), ("", 0, rawtds.nvarchar_param("SELECT name FROM sys.databases")),
            ("", 1, b"\x26\x04\x04\x08\x00\x00\x00"), ("", 1, b"\x26\x04\x04\x01\x00\x00\x00"),
            ("", 1, b"\x26\x04\x00")])))
        handle = next(struct.unpack("<i", t[5])[0] for t in m.reply(3) if t[0] == "RETURNVALUE" and t[1] == 0)
        m.send(smp(FIN, 3, m.seq[3], 1000))
        assert m.pump()[0] == FIN
    finally:
        m.close()
    info.server.stop()
    lines = [json.loads(line) for line in path.read_text().splitlines()]
    assert [(e["kind"], e.get("sid"), e.get("smp")) for e in lines] == [("smp", 3, "SYN"), ("rpc", 3, None),
                                                                         ("smp", 3, "FIN")]
    assert (lines[1]["proc"], lines[1]["cursor"], lines[1]["status"]) == ("sp_cursoropen", handle, 0)


def test_idle_time_counts_only_while_no_session_runs_a_request(make_server):
    info = make_server(engine=None)
    m = Mars(info)
    try:
        m.syn(0)
        # The short idle time holds from the server's next wait on: the login and the SYN
        # cannot run into it, however slowly a loaded machine lets this client go on.
        info.server.config.idle_timeout = 0.3
        m.batch(0, "WAITFOR DELAY '00:00:00.600'; SELECT 1")   # runs longer than the idle time
        assert m.reply(0)[-1][0] == "DONE"
        assert m.closed_soon()      # nothing running: the idle connection ends
    finally:
        m.close()


def test_a_reset_on_one_session_ends_what_the_others_share(mars):
    """The reset is the connection's: a #temp table one MARS session made (the sessions share
    them) and a statement another one prepared are gone for all; it was the session asking for
    it alone, and a pooled connection's next user found the last one's #temp tables."""
    mars.syn(0)
    mars.syn(1)
    mars.batch(1, "CREATE TABLE #mars_left (a int); DECLARE @h int; "
                  "EXEC sp_prepare @h OUTPUT, N'@a int', N'SELECT @a AS a'; SELECT @h")
    made = mars.reply(1)
    assert not [t for t in made if t[0] == "ERROR"], made
    handle = int.from_bytes(next(t[1] for t in made if t[0] == "ROW")[0], "little")
    mars.data(0, rawtds.packet(1, rawtds.sql_batch("SELECT 1"), status=0x01 | 0x08))   # RESETCONNECTION
    assert ("ENVCHANGE", 18, b"\x00\x00") in [t[:3] for t in mars.reply(0)]
    for sid, sql, number in [(0, "SELECT a FROM #mars_left", 208), (1, "SELECT a FROM #mars_left", 208),
                             (1, f"EXEC sp_execute {handle}, 1", 8179)]:
        mars.batch(sid, sql)
        assert [t[1] for t in mars.reply(sid) if t[0] == "ERROR"] == [number], (sid, sql)
