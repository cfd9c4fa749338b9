"""tedious (Node) against the wire layer, over canned results."""
from __future__ import annotations

import datetime as dt
import decimal
import json
import math
import os
import subprocess
import uuid

import pytest

from tdsserver.results import SqlVariantValue

from expect import expected
from test_wire_clients import _multi, _raise
from test_wire_pytds import serve_cases
from typecases import ALL_CASES, nullable, value_at

LEVELS = {"7_1": 71, "7_2": 72, "7_3_A": 73, "7_3_B": 73, "7_4": 74}


def run_tedious(tedious_dir, info, steps, tds="7_4", database="master", password=None, timeout=120):
    job = dict(host=info.host, port=info.port, user=info.user, password=password or info.password,
                database=database, tdsVersion=tds, steps=steps, overallTimeoutMs=(timeout - 10) * 1000)
    r = subprocess.run(["node", os.path.join(tedious_dir, "tedious_client.js")], input=json.dumps(job),
                       capture_output=True, text=True, timeout=timeout, cwd=tedious_dir)
    assert r.returncode == 0, r.stderr[-2000:]
    return json.loads(r.stdout)


def _iso_ms(v: dt.datetime) -> str:
    return f"{v.year:04d}-{v.month:02d}-{v.day:02d}T{v.hour:02d}:{v.minute:02d}:{v.second:02d}." \
           f"{v.microsecond // 1000:03d}Z"


def as_json(st, value, level):
    """What tedious_client.js reports for a value (tedious maps to JS types; dates in UTC)."""
    v = expected(st, value, level)
    if v is None:
        return None
    name = st.name
    if isinstance(value, SqlVariantValue) and level >= 72:
        return as_json(value.base_type, value.value, level)
    if isinstance(v, bool):
        return v
    if isinstance(v, int):
        return str(v) if name == "bigint" else v
    if isinstance(v, decimal.Decimal):
        return float(v)
    if isinstance(v, (bytes, bytearray)):
        return {"$hex": bytes(v).hex()}
    if isinstance(v, uuid.UUID):
        return str(v).upper()
    if isinstance(v, dt.datetime):
        if v.tzinfo is not None:
            v = (v - v.utcoffset()).replace(tzinfo=None)
        return {"$date": _iso_ms(v)}
    if isinstance(v, dt.date):
        return {"$date": _iso_ms(dt.datetime(v.year, v.month, v.day))}
    if isinstance(v, dt.time):
        return {"$date": _iso_ms(dt.datetime(1970, 1, 1, v.hour, v.minute, v.second, v.microsecond))}
    return v


def same(got, want):
    if isinstance(want, float) and isinstance(got, (int, float)):
        return math.isclose(got, want, rel_tol=1e-15, abs_tol=1e-300)
    return got == want


@pytest.mark.parametrize("tds", list(LEVELS))
def test_every_type_reads_back(make_server, tedious_dir, tds):
    info = make_server()
    serve_cases(info.engine)
    level = LEVELS[tds]
    rep = run_tedious(tedious_dir, info, [{"sql": f"select case {cid}"} for cid, _, _ in ALL_CASES], tds)
    assert rep["login"] == "ok", rep
    failures = []
    for (cid, st, values), step in zip(ALL_CASES, rep["steps"]):
        assert step["error"] is None, (cid, step["error"])
        got = [r[0] for r in step["resultSets"][0]["rows"]]
        want = [as_json(st, v, level) for v in values]
        if len(got) != len(want) or not all(same(g, w) for g, w in zip(got, want)):
            failures.append((cid, [repr(g)[:70] for g in got], [repr(w)[:70] for w in want]))
    assert not failures, "\n".join(map(str, failures))


def test_awkward_framing_keeps_values_intact(make_server, tedious_dir):
    from tdsserver import Faults
    info = make_server(faults=Faults(straddle=True, plp_unknown_length=True, plp_chunk=999), packet_size=512)
    serve_cases(info.engine)
    rep = run_tedious(tedious_dir, info, [{"sql": f"select case {cid}"} for cid, _, _ in ALL_CASES], "7_4")
    for (cid, st, values), step in zip(ALL_CASES, rep["steps"]):
        got = [r[0] for r in step["resultSets"][0]["rows"]]
        assert len(got) == len(values) and all(same(g, as_json(st, v, 74)) for g, v in zip(got, values)), cid


def test_login_errors_messages_results_and_cancel(make_server, tedious_dir):
    info = make_server()
    info.engine.on("multi", _multi)
    info.engine.on("raise", _raise)
    rep = run_tedious(tedious_dir, info, [], password="wrong")
    assert "Login failed for user 'sa'" in rep["login"]["error"]
    rep = run_tedious(tedious_dir, info, [], database="nosuchdb")
    assert 'Cannot open database "nosuchdb"' in rep["login"]["error"] or "Login failed" in rep["login"]["error"]
    steps = [
        {"sql": "multi"},
        {"sql": "raise"},
        {"sql": "waitfor delay '00:00:20'", "cancelAfterMs": 300},
        {"sql": "select 5"},
    ]
    rep = run_tedious(tedious_dir, info, steps)
    assert rep["login"] == "ok"
    multi, raised, cancelled, after = rep["steps"]
    assert [s["rows"] for s in multi["resultSets"]] == [[[1], [2]], [["x"]]]
    assert 5 in multi["rowCounts"] and 2 in multi["rowCounts"]
    assert {"number": 0, "message": "hello from print"} in multi["infos"]
    assert raised["error"]["number"] == 50000 and raised["errors"][0]["message"] == "custom failure"
    assert cancelled["error"]["code"] == "ECANCEL"
    assert after["resultSets"][0]["rows"] == [[5]]
    assert info.engine.cancels == 1


def test_connection_reset_returns_to_login_state(make_server, tedious_dir):
    info = make_server()
    steps = [{"sql": "use tessaly"}, {"sql": "begin tran"}, {"reset": True},
             {"sql": "select db_name()"}, {"sql": "select @@trancount"}]
    rep = run_tedious(tedious_dir, info, steps)
    assert rep["login"] == "ok"
    assert [s["error"] for s in rep["steps"]] == [None] * 5
    assert rep["steps"][3]["resultSets"][0]["rows"] == [["master"]]
    assert rep["steps"][4]["resultSets"][0]["rows"] == [[0]]
    assert info.engine.sessions[0].closed


@pytest.mark.parametrize("tds", ["7_1", "7_3_B", "7_4"])
def test_table_of_every_type_round_trips_through_the_engine(real_server, tedious_dir, tds):
    from sqlgen import ddl, literal
    level = LEVELS[tds]
    table = f"rt_tedious_{tds}"
    cols = ", ".join(f"c_{cid} {ddl(st)}{'' if nullable(cid) else ' NOT NULL'}" for cid, st, _ in ALL_CASES)
    nrows = max(len(v) for _, _, v in ALL_CASES)
    rows = [[value_at(cid, values, i) for cid, _, values in ALL_CASES] for i in range(nrows)]
    steps = [{"sql": f"CREATE TABLE {table} (id int NOT NULL, {cols})"}]
    for i, row in enumerate(rows):
        vals = ", ".join(literal(st, v) for (_, st, _), v in zip(ALL_CASES, row))
        steps.append({"sql": f"INSERT INTO {table} VALUES ({i}, {vals})"})
    steps.append({"sql": f"SELECT {', '.join('c_' + c for c, _, _ in ALL_CASES)} FROM {table} ORDER BY id"})
    steps.append({"sql": "PRINT 'done printing'; RAISERROR('after %d rows', 16, 1, 4)"})
    steps.append({"sql": "WAITFOR DELAY '00:00:30'", "cancelAfterMs": 300})
    steps.append({"sql": "SELECT COUNT(*) FROM " + table})
    rep = run_tedious(tedious_dir, real_server, steps, tds, database="tessaly")
    assert rep["login"] == "ok", rep
    for s in rep["steps"][:1 + len(rows)]:
        assert s["error"] is None, s["error"]
    assert all(s["rowCounts"] == [1] for s in rep["steps"][1:1 + len(rows)])
    select, printed, cancelled, count = rep["steps"][1 + len(rows):]
    got_rows = select["resultSets"][0]["rows"]
    failures = []
    for j, (cid, st, _) in enumerate(ALL_CASES):
        g = [r[j] for r in got_rows]
        w = [as_json(st, row[j], level) for row in rows]
        if not all(same(a, b) for a, b in zip(g, w)) or len(g) != len(w):
            failures.append((cid, [repr(x)[:60] for x in g], [repr(x)[:60] for x in w]))
    assert not failures, "\n".join(map(str, failures))
    assert any(m["message"] == "done printing" for m in printed["infos"])
    assert printed["error"]["number"] == 50000 and "after 4 rows" in printed["error"]["message"]
    assert cancelled["error"]["code"] == "ECANCEL"
    assert count["resultSets"][0]["rows"] == [[len(rows)]]


def test_procedures_in_sql_text_and_batches_that_abort(real_server, tedious_dir):
    steps = [
        {"sql": "CREATE PROCEDURE ted_p @n int AS SELECT @n AS a; RETURN 5"},
        {"sql": "CREATE TABLE ted_ab (a int NOT NULL)"},
        {"sql": "EXEC ted_p 7; SELECT 2; EXEC sp_executesql N'SELECT 3'"},
        {"sql": "INSERT INTO ted_ab VALUES (1); SELECT CAST('x' AS int); INSERT INTO ted_ab VALUES (2)"},
        {"sql": "INSERT INTO ted_ab VALUES (3); SELECT * FROM nosuch; INSERT INTO ted_ab VALUES (4)"},
        {"sql": "INSERT INTO ted_ab VALUES (5); SELECT nosuch FROM ted_ab"},
        {"sql": "SELECT a FROM ted_ab ORDER BY a"},
    ]
    rep = run_tedious(tedious_dir, real_server, steps, database="tessaly")
    assert rep["login"] == "ok", rep
    execs, conversion, missing_table, missing_column, left = rep["steps"][2:]
    assert execs["error"] is None and [s["rows"] for s in execs["resultSets"]] == [[[7]], [[2]], [[3]]]
    assert execs["returnStatus"] == [5, 0] and execs["doneProcs"] == 2
    assert conversion["error"]["number"] == 245
    assert missing_table["error"]["number"] == 208
    assert missing_column["error"]["number"] == 207
    assert left["resultSets"][0]["rows"] == [[1], [3]]
