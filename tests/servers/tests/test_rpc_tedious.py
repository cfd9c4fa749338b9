"""tedious (Node) through parameters, prepared statements, procedure calls, table-valued
parameters, transactions, bulk load and a cancel during an RPC, against the real engine."""
from __future__ import annotations

import datetime as dt
import decimal
import uuid

import pytest

from test_wire_tedious import LEVELS, as_json, run_tedious, same
from typecases import CASES

# case id -> (tedious type, options): the types tedious can send; Cyrillic and Japanese text
# goes as NVARCHAR (tedious encodes VARCHAR in the connection's code page)
TEDIOUS_TYPES = {
    "tinyint": ("TinyInt", {}), "smallint": ("SmallInt", {}), "int": ("Int", {}), "bigint": ("BigInt", {}),
    "bit": ("Bit", {}), "numeric5_2": ("Numeric", {"precision": 5, "scale": 2}),
    "smallmoney": ("SmallMoney", {}), "float": ("Float", {}), "real": ("Real", {}),
    "char10": ("Char", {"length": 10}), "varchar50": ("VarChar", {"length": 50}),
    "varchar_cp1251": ("NVarChar", {}), "varchar_cp932": ("NVarChar", {}), "nchar5": ("NChar", {"length": 5}),
    "nvarchar100": ("NVarChar", {"length": 100}), "varchar_max": ("VarChar", {}), "nvarchar_max": ("NVarChar", {}),
    "varbinary_max": ("VarBinary", {}), "binary4": ("Binary", {"length": 4}), "varbinary10": ("VarBinary", {}),
    "text": ("Text", {}), "ntext": ("NText", {}), "image": ("Image", {}), "date": ("Date", {}),
    "time0": ("Time", {"scale": 0}), "datetime2_3": ("DateTime2", {"scale": 3}),
    "datetimeoffset7": ("DateTimeOffset", {"scale": 7}), "datetime": ("DateTime", {}),
    "smalldatetime": ("SmallDateTime", {}), "uniqueidentifier": ("UniqueIdentifier", {}),
}


def representable(v, st=None):
    """A JavaScript number or Date holds this value exactly (and tedious sends it whole)."""
    if st is not None and st.name == "binary" and len(v) != st.length:
        return False  # tedious writes the declared length before a shorter value
    if isinstance(v, (dt.datetime, dt.time)):
        return v.microsecond % 1000 == 0 and not (isinstance(v, dt.datetime) and v.year < 1000 and v.tzinfo)
    if isinstance(v, decimal.Decimal):
        return abs(v) < 10 ** 15 and float(v) == v
    if isinstance(v, int) and not isinstance(v, bool):
        return abs(v) < 2 ** 53
    return True


def to_json(v):
    if v is None or isinstance(v, (bool, int, str)):
        return v
    if isinstance(v, decimal.Decimal):
        return float(v)
    if isinstance(v, float):
        return v
    if isinstance(v, (bytes, bytearray)):
        return {"$hex": bytes(v).hex()}
    if isinstance(v, uuid.UUID):
        return str(v)
    if isinstance(v, dt.datetime):
        if v.tzinfo is not None:
            v = (v - v.utcoffset()).replace(tzinfo=None)
        return {"$date": v.strftime("%Y-%m-%dT%H:%M:%S.") + f"{v.microsecond // 1000:03d}Z"}
    if isinstance(v, dt.date):
        return {"$date": f"{v.year:04d}-{v.month:02d}-{v.day:02d}T00:00:00.000Z"}
    if isinstance(v, dt.time):
        return {"$date": f"1970-01-01T{v.hour:02d}:{v.minute:02d}:{v.second:02d}.{v.microsecond // 1000:03d}Z"}
    raise TypeError(type(v))


@pytest.fixture(scope="module")
def server(shared_server):
    return shared_server


@pytest.mark.parametrize("tds", ["7_1", "7_4"])
def test_every_type_tedious_sends_round_trips_as_parameters(server, tedious_dir, tds):
    from sqlgen import ddl
    level = LEVELS[tds]
    # below 7.3 no date/time types, below 7.2 no MAX types (tedious would send the PLP form anyway)
    skip = {"date", "time0", "datetime2_3", "datetimeoffset7"} if level < 73 else set()
    if level < 72:
        skip |= {"varchar_max", "nvarchar_max", "varbinary_max"}
    cases = [(cid, st, [v for v in values if v is None or representable(v, st)]) for cid, st, values in CASES
             if cid in TEDIOUS_TYPES and cid not in skip]
    table = f"tedp_{tds}"
    cols = ", ".join(f"c_{cid} {ddl(st)}" for cid, st, _ in cases)
    steps = [{"sql": f"CREATE TABLE {table} (id int NOT NULL, {cols})"}]
    nrows = max(len(v) for _, _, v in cases)
    rows = [[values[i] if i < len(values) else None for _, _, values in cases] for i in range(nrows)]
    for i, row in enumerate(rows):
        params = [{"name": "id", "type": "Int", "value": i}]
        for (cid, st, _), v in zip(cases, row):
            ttype, opts = TEDIOUS_TYPES[cid]
            params.append({"name": f"c_{cid}", "type": ttype, "value": to_json(v), "options": opts})
        steps.append({"rpc": "execSql", "sql": f"INSERT INTO {table} VALUES (@id, "
                      + ", ".join(f"@c_{cid}" for cid, _, _ in cases) + ")", "params": params})
    steps.append({"sql": f"SELECT {', '.join('c_' + c for c, _, _ in cases)} FROM {table} ORDER BY id"})
    rep = run_tedious(tedious_dir, server, steps, tds, database="tessaly")
    assert rep["login"] == "ok", rep
    assert [s["error"] for s in rep["steps"][:-1]] == [None] * (len(rows) + 1)
    got = rep["steps"][-1]["resultSets"][0]["rows"]
    failures = []
    for j, (cid, st, _) in enumerate(cases):
        g = [r[j] for r in got]
        w = [as_json(st, row[j], level) for row in rows]
        if len(g) != len(w) or not all(same(a, b) for a, b in zip(g, w)):
            failures.append((cid, [repr(x)[:60] for x in g], [repr(x)[:60] for x in w]))
    assert not failures, "\n".join(map(str, failures))


def test_prepare_execute_procedures_tvp_and_bulk_load(server, tedious_dir):
    steps = [
        {"sql": "CREATE PROCEDURE ted_out @a int, @b nvarchar(20) OUTPUT, @c int = 5 AS "
                "SET @b = N'from ' + CAST(@a + @c AS nvarchar(10)); SELECT @a AS a; RETURN @a * 3"},
        {"rpc": "proc", "proc": "ted_out", "params": [{"name": "a", "type": "Int", "value": 7},
                                                   {"name": "b", "type": "NVarChar", "value": None, "output": True,
                                                    "options": {"length": 20}}]},
        {"rpc": "prepare", "id": "p", "sql": "SELECT @k * 10 AS t, @s AS s",
         "params": [{"name": "k", "type": "Int"}, {"name": "s", "type": "NVarChar", "options": {"length": 10}}]},
        {"rpc": "execute", "id": "p", "values": {"k": 4, "s": "vier"}},
        {"rpc": "execute", "id": "p", "values": {"k": 5, "s": None}},
        {"rpc": "unprepare", "id": "p"},
        {"sql": "CREATE TYPE dbo.TedRows AS TABLE (k int, v nvarchar(30), d date)"},
        {"rpc": "execSql", "sql": "SELECT k, v, d FROM @t ORDER BY k",
         "params": [{"name": "t", "type": "TVP", "value": {"$tvp": {
             "name": "TedRows", "schema": "dbo",
             "columns": [{"name": "k", "type": "Int"}, {"name": "v", "type": "NVarChar", "length": 30},
                         {"name": "d", "type": "Date"}],
             "rows": [[1, "één", {"$date": "2024-02-29T00:00:00.000Z"}], [2, None, None]]}}}]},
        {"sql": "CREATE TABLE ted_bulk (id int IDENTITY, a int NOT NULL, b nvarchar(20), c decimal(9,2), d datetime2(3))"},
        {"bulk": {"table": "ted_bulk", "options": {"keepNulls": True},
                  "columns": [{"name": "a", "type": "Int", "options": {"nullable": False}},
                              {"name": "b", "type": "NVarChar", "options": {"length": 20, "nullable": True}},
                              {"name": "c", "type": "Decimal", "options": {"precision": 9, "scale": 2, "nullable": True}},
                              {"name": "d", "type": "DateTime2", "options": {"scale": 3, "nullable": True}}],
                  "rows": [[1, "Grüße", 12.5, {"$date": "2020-05-17T08:09:10.123Z"}], [2, None, None, None]]}},
        {"sql": "SELECT id, a, b, c, d FROM ted_bulk ORDER BY id"},
    ]
    rep = run_tedious(tedious_dir, server, steps, database="tessaly")
    assert rep["login"] == "ok", rep
    assert [s["error"] for s in rep["steps"]] == [None] * len(steps)
    call, prep, ex1, ex2, unprep, _, tvp, _, bulk, loaded = rep["steps"][1:]
    assert call["resultSets"][0]["rows"] == [[7]] and call["returnValues"] == {"b": "from 12"}
    assert call["returnStatus"] == [21]
    assert isinstance(prep["handle"], int) and prep["resultSets"][0]["columns"] == ["t", "s"]
    assert ex1["resultSets"][0]["rows"] == [[40, "vier"]] and ex2["resultSets"][0]["rows"] == [[50, None]]
    assert tvp["resultSets"][0]["rows"] == [[1, "één", {"$date": "2024-02-29T00:00:00.000Z"}], [2, None, None]]
    assert bulk["total"] == 2
    assert loaded["resultSets"][0]["rows"] == [[1, 1, "Grüße", 12.5, {"$date": "2020-05-17T08:09:10.123Z"}],
                                               [2, 2, None, None, None]]
    log = server.server.requests
    handle = prep["handle"]
    assert [r.handle for r in log.rpcs("sp_execute")[-2:]] == [handle, handle]
    assert log.rpcs("sp_unprepare")[-1].handle == handle
    assert log.entries(kind="bulk")[-1].columns[0] == "a INTN(4)"


@pytest.mark.parametrize("tds", ["7_1", "7_4"])
def test_begin_save_rollback_and_commit(server, tedious_dir, tds):
    """From 7.2 transaction-manager requests (the savepoint rolled back without an ENVCHANGE),
    below 7.2 the batch texts tedious sends."""
    t = f"ted_tr_{tds}"
    steps = [
        {"sql": f"CREATE TABLE {t} (a int)"},
        {"tran": "begin", "name": "t_outer"},
        {"rpc": "execSql", "sql": f"INSERT INTO {t} VALUES (@a)", "params": [{"name": "a", "type": "Int", "value": 1}]},
        {"tran": "save", "name": "s1"},
        {"sql": f"INSERT INTO {t} VALUES (2)"},
        {"tran": "rollback", "name": "s1"},
        {"tran": "commit"},
        {"tran": "begin"},
        {"sql": f"INSERT INTO {t} VALUES (3)"},
        {"tran": "rollback"},
        {"sql": f"SELECT a FROM {t} ORDER BY a"},
        {"tran": "rollback", "name": "nosuch"},
    ]
    rep = run_tedious(tedious_dir, server, steps, tds, database="tessaly")
    assert rep["login"] == "ok", rep
    assert [s["error"] for s in rep["steps"][:-1]] == [None] * (len(steps) - 1)
    assert rep["steps"][-2]["resultSets"][0]["rows"] == [[1]]
    assert rep["steps"][-1]["error"] is not None        # no transaction to roll back any more


def test_cancel_during_an_rpc_then_reuse(server, tedious_dir):
    steps = [
        {"rpc": "execSql", "sql": "WAITFOR DELAY '00:00:30'; SELECT @x AS x",
         "params": [{"name": "x", "type": "Int", "value": 1}], "cancelAfterMs": 300},
        {"rpc": "execSql", "sql": "SELECT @x + 1 AS y", "params": [{"name": "x", "type": "Int", "value": 41}]},
    ]
    rep = run_tedious(tedious_dir, server, steps, database="tessaly")
    cancelled, after = rep["steps"]
    assert cancelled["error"]["code"] == "ECANCEL"
    assert after["error"] is None and after["resultSets"][0]["rows"] == [[42]]
