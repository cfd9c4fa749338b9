"""pytds (python3-tds) against the wire layer at every TDS level, over canned results."""
from __future__ import annotations


import pytest
import pytds
import pytds.tds_base as tb

from tdsserver import Faults
from tdsserver.results import Column, Done, Message, ResultSet, SqlType

from expect import LEVELS, expected
from typecases import ALL_CASES, nullable

VERSIONS = {"7.0": tb.TDS70, "7.1": tb.TDS71, "7.2": tb.TDS72, "7.3": tb.TDS73, "7.4": tb.TDS74}


def serve_cases(engine, keep=lambda st, v: True):
    """Register `select case <id>` for every type case; `keep` drops values a client cannot hold."""
    for cid, st, values in ALL_CASES:
        engine.result(f"select case {cid}", [Column("v", st, nullable=nullable(cid), table="cases")],
                      [(v,) for v in values if keep(st, v)])


def connect(info, version="7.4", database="master", **kw):
    return pytds.connect(dsn=info.host, port=info.port, user=info.user, password=info.password,
                         database=database, tds_version=VERSIONS[version], autocommit=True,
                         login_timeout=10, timeout=30, **kw)


@pytest.fixture
def cases_server(make_server):
    info = make_server()
    serve_cases(info.engine)
    return info


@pytest.mark.parametrize("version", list(VERSIONS))
def test_every_type_reads_back_at_each_level(cases_server, version):
    level = LEVELS[version]
    failures = []
    with connect(cases_server, version) as conn:
        cur = conn.cursor()
        for cid, st, values in ALL_CASES:
            cur.execute(f"select case {cid}")
            got = [r[0] for r in cur.fetchall()]
            want = [expected(st, v, level) for v in values]
            if got != want:
                failures.append((cid, [repr(g)[:80] for g in got], [repr(w)[:80] for w in want]))
            if st.name == "datetimeoffset" and level >= 73:
                assert [g.utcoffset() if g else None for g in got] == [w.utcoffset() if w else None for w in want]
    assert not failures, "\n".join(map(str, failures))


@pytest.mark.parametrize("faults", [Faults(straddle=True), Faults(fragment=True),
                                    Faults(plp_unknown_length=True, plp_chunk=1001)],
                         ids=["straddle", "fragment", "plp-unknown-odd-chunks"])
def test_awkward_framing_keeps_values_intact(make_server, faults):
    info = make_server(faults=faults)
    serve_cases(info.engine)
    picked = {"varchar_max", "nvarchar_max", "decimal38_10", "datetimeoffset7", "sql_variant", "ntext", "nchar5"}
    with connect(info, "7.4") as conn:
        cur = conn.cursor()
        for cid, st, values in ALL_CASES:
            if cid not in picked:
                continue
            if faults.straddle and cid in ("varchar_max", "nvarchar_max"):
                values = [v if v is None else v[:3000] for v in values]
                info.engine.result(f"select case {cid}", [Column("v", st)], [(v,) for v in values])
            cur.execute(f"select case {cid}")
            assert [r[0] for r in cur.fetchall()] == [expected(st, v, 74) for v in values], cid


@pytest.mark.parametrize("version", ["7.0", "7.2", "7.4"])
def test_negotiated_packet_size_splits_large_results(make_server, version):
    info = make_server()
    rows = [(i, "x" * (i % 300)) for i in range(3000)]
    info.engine.result("select many", [Column("i", SqlType("int")), Column("s", SqlType("varchar", length=300))], rows)
    with connect(info, version, blocksize=512) as conn:
        cur = conn.cursor()
        cur.execute("select many")
        assert cur.fetchall() == [tuple(r) for r in rows]


def test_packet_size_forced_by_server(make_server):
    info = make_server(packet_size=512)
    info.engine.result("select many", [Column("s", SqlType("nvarchar", length=4000))], [("é" * 4000,)] * 20)
    with connect(info, "7.4", blocksize=8192) as conn:
        cur = conn.cursor()
        cur.execute("select many")
        assert cur.fetchall() == [("é" * 4000,)] * 20


@pytest.mark.parametrize("version", list(VERSIONS))
def test_login_errors_are_clear(make_server, version):
    info = make_server()
    with pytest.raises(pytds.OperationalError) as e:
        pytds.connect(dsn=info.host, port=info.port, user=info.user, password="wrong",
                      tds_version=VERSIONS[version], login_timeout=10,
                      disable_connect_retry=True)
    assert "Login failed for user 'sa'" in str(e.value)
    assert e.value.msg_no == 18456
    with pytest.raises(pytds.OperationalError) as e:
        connect(info, version, database="nosuchdb", disable_connect_retry=True)
    assert 'Cannot open database "nosuchdb"' in str(e.value)
    with pytest.raises(pytds.OperationalError) as e:
        pytds.connect(dsn=info.host, port=info.port, user="nobody", password=info.password,
                      tds_version=VERSIONS[version], login_timeout=10,
                      disable_connect_retry=True)
    assert "Login failed for user 'nobody'" in str(e.value)
    # The server is still fine for the next client.
    with connect(info, version) as conn:
        cur = conn.cursor()
        cur.execute("select 7")
        assert cur.fetchall() == [(7,)]


def test_multiple_results_messages_and_counts(make_server):
    info = make_server()

    def batch(sess, cancel):
        yield Message(0, 1, 0, "hello from print", 1, is_error=False)
        yield ResultSet([Column("a", SqlType("int"))], [(1,), (2,)])
        yield Done(2)
        yield Done(5)   # an UPDATE's count
        yield ResultSet([Column("b", SqlType("nvarchar", length=10))], [("x",)], order_by=(1,))
        yield Done(1)

    info.engine.on("multi", batch)

    def failing(sess, cancel):
        yield Message(50000, 1, 16, "custom failure", 3)
        yield Done(error=True)

    info.engine.on("raise", failing)
    with connect(info, "7.4") as conn:
        cur = conn.cursor()
        cur.execute("multi")
        sets = []
        for _ in range(10):
            if cur.description:
                sets.append(cur.fetchall())
            if not cur.nextset():
                break
        assert [s for s in sets if s] == [[(1,), (2,)], [("x",)]]
        assert any("hello from print" in str(m) for m in cur.messages)
        with pytest.raises(pytds.Error) as e:
            cur.execute("raise")
        assert e.value.msg_no == 50000 and "custom failure" in str(e.value)
        cur.execute("select 3")
        assert cur.fetchall() == [(3,)]


def test_goto_and_labels_run_as_the_server_runs_them(real_server):
    with connect(real_server, "7.4", database="tessaly") as conn:
        cur = conn.cursor()
        cur.execute("GOTO l8; SELECT 1 AS a; l8: SELECT 2 AS b")
        assert [d[0] for d in cur.description] == ["b"] and cur.fetchall() == [(2,)]
        cur.execute("DECLARE @i int = 0; again: SET @i = @i + 1; IF @i < 3 GOTO again; SELECT @i")
        assert cur.fetchall() == [(3,)]
        with pytest.raises(pytds.Error) as e:
            cur.execute("GOTO nowhere; SELECT 1")
        assert e.value.msg_no == 133


def test_unknown_sql_gives_error_not_a_dropped_connection(make_server):
    info = make_server()
    with connect(info, "7.4") as conn:
        cur = conn.cursor()
        with pytest.raises(pytds.ProgrammingError) as e:
            cur.execute("frobnicate the widgets")
        assert e.value.msg_no == 102
        cur.execute("select 1")
        assert cur.fetchall() == [(1,)]


def test_engine_failure_becomes_an_error_token(make_server):
    info = make_server()

    def broken(sess, cancel):
        yield ResultSet([Column("a", SqlType("int"))], [("not an int",)])
        yield Done(1)

    info.engine.on("broken", broken)
    with connect(info, "7.4") as conn:
        cur = conn.cursor()
        with pytest.raises(pytds.Error):
            cur.execute("broken")
            cur.fetchall()
        cur.execute("select 5")
        assert cur.fetchall() == [(5,)]


def _long_rows(n):
    for i in range(n):
        yield (i, "row %d" % i)


@pytest.mark.parametrize("version", ["7.1", "7.4"])
def test_cancel_long_result_then_reuse(make_server, version):
    info = make_server()

    def endless(sess, cancel):
        yield ResultSet([Column("i", SqlType("int")), Column("s", SqlType("varchar", length=20))],
                        _long_rows(50_000_000))
        yield Done(50_000_000)

    info.engine.on("endless", endless)
    with connect(info, version) as conn:
        cur = conn.cursor()
        cur.execute("endless")
        assert cur.fetchone() == (0, "row 0")
        cur.cancel()
        cur.execute("select 9")
        assert cur.fetchall() == [(9,)]


def test_query_timeout_cancels_waitfor_and_connection_goes_on(make_server):
    info = make_server()
    conn = pytds.connect(dsn=info.host, port=info.port, user=info.user, password=info.password,
                         autocommit=True, timeout=1, login_timeout=10)
    try:
        cur = conn.cursor()
        with pytest.raises(Exception):
            cur.execute("waitfor delay '00:00:20'")
        cur.execute("select 4")
        assert cur.fetchall() == [(4,)]
        assert info.engine.cancels == 1
    finally:
        conn.close()


def test_use_database_changes_context(make_server):
    info = make_server()
    with connect(info, "7.4") as conn:
        cur = conn.cursor()
        cur.execute("use tessaly")
        cur.execute("select db_name()")
        assert cur.fetchall() == [("tessaly",)]
        with pytest.raises(pytds.Error) as e:
            cur.execute("use nosuch")
        assert e.value.msg_no == 911


# A client newer than 7.1 reads the tokens before LOGINACK in its own format, so a
# 7.0/7.1 server can only be reached by a client asking for 7.0/7.1 itself (the INFO
# line number is 2 bytes there, 4 from 7.2 on).
DOWNGRADES = [("7.0", "7.1"), ("7.2", "7.4"), ("7.3A", "7.4"), ("7.3B", "7.4"), ("7.2", "7.3")]


@pytest.mark.parametrize("server_version,client_version", DOWNGRADES, ids=[f"{s}-{c}" for s, c in DOWNGRADES])
def test_server_emulating_an_older_level_downgrades_a_newer_client(make_server, server_version, client_version):
    info = make_server(tds_version=server_version)
    serve_cases(info.engine)
    level = LEVELS[server_version]
    with connect(info, client_version) as conn:
        assert conn.tds_version == {"7.0": tb.TDS70, "7.1": tb.TDS71, "7.2": tb.TDS72, "7.3A": tb.TDS73A,
                                    "7.3B": tb.TDS73B}[server_version]
        cur = conn.cursor()
        for cid, st, values in ALL_CASES:
            cur.execute(f"select case {cid}")
            assert [r[0] for r in cur.fetchall()] == [expected(st, v, level) for v in values], cid


def test_rowversion_values_past_two_to_the_63_read_unsigned(make_server):
    """Row versions started just below 2**63: the values past it keep growing as 8 bytes
    read unsigned, in pytds's rows, in @@DBTS and in a comparison on the server."""
    from support import real_engine_available
    if not real_engine_available():
        pytest.skip("the SQL engine (tdsserver.engine.Engine) is not present in this tree")
    top = 1 << 63
    info = make_server(engine=None, first_rowversion=top - 3)
    with connect(info, "7.4", database="tessaly") as conn:
        cur = conn.cursor()
        cur.execute("CREATE TABLE rv_top (a int, rv rowversion)")
        for a in range(5):
            cur.execute(f"INSERT INTO rv_top (a) VALUES ({a})")
        cur.execute("SELECT a, rv FROM rv_top ORDER BY a")
        assert [(a, int.from_bytes(rv, "big")) for a, rv in cur.fetchall()] == \
            [(a, top - 2 + a) for a in range(5)]
        cur.execute("SELECT @@DBTS")
        assert int.from_bytes(cur.fetchone()[0], "big") == top + 2
        cur.execute("SELECT a FROM rv_top WHERE rv > 0x8000000000000000 ORDER BY a")
        assert cur.fetchall() == [(3,), (4,)]
