"""The cursor against the TDS test server: values of every common type, NULLs included,
go in as parameters and come back equal to what pytds reads from the same rows;
executemany goes out as array executions; another Python thread keeps running while
a statement waits on the server."""

import datetime
import decimal
import threading
import time

import pytest

from conftest import statement_call

pytds = pytest.importorskip("pytds")

MIB = 1 << 20


@pytest.fixture(scope="module")
def server(tds_instance, tds_login):
    return tds_instance[0], tds_login


def peer(server):
    a = server[1]
    return pytds.connect(dsn=a["host"], port=a["port"], user=a["user"], password=a["password"],
                         database=a["database"], autocommit=True)


WEST = datetime.timezone(-datetime.timedelta(hours=5, minutes=30))
EAST = datetime.timezone(datetime.timedelta(hours=14))

# (column type, values bound as parameters); None rides along in every column.
TYPES = [
    ("int", [0, -2147483648, 2147483647]),
    ("bigint", [-(2**63), 2**63 - 1]),
    ("smallint", [-32768, 32767]),
    ("tinyint", [0, 255]),
    ("bit", [True, False]),
    ("float", [0.1, -1.7976931348623157e308, 5e-324]),
    ("real", [0.5, -2.5]),
    ("decimal(38,10)", [decimal.Decimal("-1234567890123456789012345678.0123456789"), decimal.Decimal("0E-10")]),
    ("numeric(10,2)", [decimal.Decimal("12345678.90"), decimal.Decimal("-0.01")]),
    ("decimal(38,0)", [10**37 + 7, -(2**64)]),
    ("money", [decimal.Decimal("922337203685477.5807"), decimal.Decimal("-0.0001")]),
    ("smallmoney", [decimal.Decimal("214748.3647"), decimal.Decimal("-1.5")]),
    ("nvarchar(50)", ["", "caf\u00e9 \u4e2d\u6587 \U0001F600", "a\x00b"]),
    ("nvarchar(max)", ["\u00e9" * (MIB + 3)]),
    ("varbinary(20)", [b"", b"\x00\xff\x00"]),
    ("varbinary(max)", [bytes(range(256)) * (MIB // 256 + 1)]),
    ("date", [datetime.date(1, 1, 1), datetime.date(9999, 12, 31)]),
    ("datetime2(6)", [datetime.datetime(2024, 2, 29, 23, 59, 59, 123456), datetime.datetime(1, 1, 1)]),
    ("datetimeoffset(6)", [datetime.datetime(2020, 5, 6, 7, 8, 9, 10, tzinfo=WEST),
                           datetime.datetime(2001, 1, 1, tzinfo=EAST)]),
    ("time(6)", [datetime.time(13, 14, 15, 5000)]),
]


@pytest.mark.parametrize("column,values", TYPES, ids=[t[0] for t in TYPES])
def test_values_round_trip_equal_to_pytds(conn, server, column, values):
    table = "rt_" + "".join(ch for ch in column if ch.isalnum())
    cur = conn.cursor()
    cur.execute(f"DROP TABLE IF EXISTS {table}")
    cur.execute(f"CREATE TABLE {table} (n int, v {column})")
    rows = list(enumerate(values + [None]))
    cur.executemany(f"INSERT INTO {table} VALUES (?, ?)", rows)
    assert cur.rowcount == len(rows)
    cur.execute(f"SELECT n, v FROM {table} ORDER BY n")
    ours = cur.fetchall()
    with peer(server) as p:
        pc = p.cursor()
        pc.execute(f"SELECT n, v FROM {table} ORDER BY n")
        theirs = [tuple(r) for r in pc.fetchall()]
    assert [tuple(r) for r in ours] == theirs
    # What went in comes back (real keeps its single precision, time its day part).
    expected = [(n, float(v) if column == "real" and v is not None else v) for n, v in rows]
    assert [tuple(r) for r in ours] == expected
    # A MAX binary column fetches as the module's binary type, which equals the bytes.
    assert [type(v) for _, v in ours[:-1]] == [type(v) for _, v in expected[:-1]] or column in (
        "decimal(38,0)", "varbinary(max)")


def test_executemany_goes_as_array_requests(conn, server):
    srv = server[0]
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS many4")
    cur.execute("CREATE TABLE many4 (a int, b nvarchar(20), c float, d datetime2(3))")
    rows = [(i, f"n{i}", i / 4, datetime.datetime(2024, 1, 1) + datetime.timedelta(seconds=i)) for i in range(5000)]
    srv.requests.clear()
    cur.executemany("INSERT INTO many4 VALUES (?, ?, ?, ?)", rows)
    assert cur.rowcount == 5000
    # The rows go as one call each, several calls in a request; the cursor's prepare of
    # the statement adds a prepare and its release, which carry no rows. The log is the server's, shared by
    # every connection of this worker: a connection of an earlier test that is closed
    # (or collected) meanwhile logs its own requests, so only this session's count.
    entries = srv.requests.entries()
    spids = {e.spid for e in entries
             if e.kind == "rpc" and any("many4" in str(p.value) for p in e.params)}
    assert len(spids) == 1, spids
    # Beside them only the driver's reads and ends of the transaction levels (any statement
    # before may have left one open).
    own = {"SELECT @@TRANCOUNT", "WHILE @@TRANCOUNT > 0 COMMIT TRANSACTION",
           ("BEGIN TRANSACTION;\rCOMMIT TRANSACTION;\r"
            "IF @@TRANCOUNT = 0 BEGIN BEGIN TRANSACTION;\rROLLBACK TRANSACTION END;\rBEGIN TRANSACTION")}
    sent = [e for e in entries if e.spid in spids and e.kind in ("rpc", "batch")
            and getattr(e, "proc", None) not in ("sp_prepare", "sp_unprepare") and e.text not in own]
    assert len(sent) == 5000, len(sent)
    assert all(getattr(e, "proc", None) == "sp_executesql" and len(statement_call(e)[2]) == 4 for e in sent)
    cur.execute("SELECT COUNT(*), SUM(a) FROM many4")
    assert cur.fetchone() == (5000, sum(range(5000)))
    cur.executemany("INSERT INTO many4 VALUES (?, ?, ?, ?)", [])
    assert cur.rowcount == 0


def test_another_thread_runs_while_a_statement_waits(conn, server):
    """The statement cannot end before another Python thread lets it: a peer's open
    transaction holds it back until the thread, started once the server has the
    statement, commits. An interpreter lock held through the wait would keep the thread
    (and the in-process server) from running: the statement would end with an error at
    the lock time-out instead. Order, not speed, decides the outcome."""
    cur = conn.cursor()
    cur.execute("CREATE TABLE gil_gate (a int)")
    marker = "SELECT COUNT(*) FROM gil_gate"
    committed = []
    with peer(server) as holder:
        hc = holder.cursor()
        hc.execute("BEGIN TRANSACTION; INSERT INTO gil_gate VALUES (1)")

        def release():
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if any(marker in (e.text or "") or any(marker in str(p.value) for p in e.params)
                       for e in server[0].requests.entries()):
                    hc.execute("COMMIT")
                    committed.append(True)
                    return
                time.sleep(0.005)

        t = threading.Thread(target=release)
        t.start()
        try:
            cur.execute(marker)
            got = cur.fetchone()
        finally:
            t.join(90)
    assert committed, "the other thread never saw the statement arrive"
    assert got == (1,)


# sql_variant cells hold values of many kinds; each comes back as pytds reads it.
VARIANTS = ["CAST(5 AS int)", "CAST(-7 AS bigint)", "CAST(3 AS tinyint)", "CAST(1 AS bit)", "N'caf\u00e9 \u4e2d'", "'abc'",
            "CAST(12.345 AS decimal(10,3))", "CAST(-1E-20 AS decimal(38,30))", "CAST(0.5 AS float)", "CAST(2.5 AS real)",
            "CAST(922337203685477.5807 AS money)", "CAST(-214748.3648 AS smallmoney)",
            "CAST('2024-02-29 10:11:12.123' AS datetime)",
            "CAST('2020-05-06 07:08:09 -05:30' AS datetimeoffset(0))", "CAST(0x00FF AS varbinary(4))",
            "CAST(NULL AS int)"]


def test_sql_variant_cells_keep_their_values(conn, server):
    sql = "SELECT " + ", ".join(f"CAST({e} AS sql_variant)" for e in VARIANTS)
    cur = conn.cursor()
    cur.execute(sql)
    ours = tuple(cur.fetchone())
    with peer(server) as p:
        pc = p.cursor()
        pc.execute(sql)
        theirs = tuple(pc.fetchone())
    for expression, a, b in zip(VARIANTS, ours, theirs):
        assert (a, type(a)) == (b, type(b)), expression
