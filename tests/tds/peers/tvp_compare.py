"""Sends one table-valued parameter through pytds to the TDS test server and compares the
rows the server decoded with the rows it decoded from the client's own TVP, as the client's
test server wrote them to its request log.

    tvp_compare.py LOGFILE

LOGFILE is a request log (one JSON object per request, `--request-log`); its last RPC
parameter holding a table is the client's TVP. The type and the rows are TYPE_SQL and ROWS
below; the C++ test sends the same. Prints one line per difference and exits 1 when there is
one; with LOGFILE "-" it prints pytds's rows only.
"""
from __future__ import annotations

import datetime as dt
import json
import os
import sys
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "servers")
for p in (SERVERS, os.path.join(SERVERS, "tests")):
    sys.path.insert(0, p)

import pytds  # noqa: E402
import pytds.tds_base as tb  # noqa: E402

from support import PASSWORD, USER  # noqa: E402
from tdsserver import ServerConfig, TdsServer  # noqa: E402
from tdsserver.reqlog import json_value  # noqa: E402

TYPE_NAME = "dbo.TvpAll"
TYPE_SQL = ("CREATE TYPE dbo.TvpAll AS TABLE (i int, s nvarchar(40), m nvarchar(max), d decimal(38,10), "
            "t datetime2(7), o datetimeoffset(7), dd date, b varbinary(max))")


def zone(minutes):
    return dt.timezone(dt.timedelta(minutes=minutes))


ROWS = [
    (1, "\u00e9\u00e9n \u65e5\u672c", "x\u00e9" * 3000, Decimal("-1234567890123456789012345678.0123456789"),
     dt.datetime(2024, 3, 1, 10, 0, 0, 123456), dt.datetime(2024, 3, 1, 10, 0, 0, 500000, tzinfo=zone(120)),
     dt.date(1, 1, 1), bytes(range(256)) * 40),
    (None, None, None, None, None, None, None, None),
    (-2147483648, "", "", Decimal("0.0000000001"), dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
     dt.datetime(2024, 3, 1, 10, 0, 0, tzinfo=zone(-14 * 60)), dt.date(9999, 12, 31), b""),
]


def pytds_rows():
    server = TdsServer(ServerConfig(port=0))
    host, port = server.start()
    try:
        conn = pytds.connect(dsn=host, port=port, user=USER, password=PASSWORD, database="master",
                             tds_version=tb.TDS74, autocommit=True, login_timeout=10, timeout=60)
        try:
            cur = conn.cursor()
            cur.execute(TYPE_SQL)
            server.requests.clear()
            # pytds takes plain bytes for text: binary goes in its own wrapper
            rows = [tuple(pytds.Binary(v) if isinstance(v, bytes) else v for v in r) for r in ROWS]
            cur.execute("SELECT COUNT(*) FROM %s", (pytds.TableValuedParam(type_name=TYPE_NAME, rows=rows),))
            assert cur.fetchall() == [(len(ROWS),)]
        finally:
            conn.close()
        call = server.requests.rpcs("sp_executesql")[-1]
        assert call.error is None, f"the server answered pytds's TVP with error {call.error}"
        tvp = [p for p in call.params if hasattr(p.value, "rows")]
        assert tvp, "pytds sent no table-valued parameter"
        return json.loads(json.dumps(json_value(tvp[0].value)))["rows"]
    finally:
        server.stop(timeout=5)


def client_rows(path):
    found = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            req = json.loads(line)
            if req.get("kind") != "rpc":
                continue
            for p in req.get("params", []):
                if isinstance(p.get("value"), dict) and "$table" in p["value"]:
                    found = (req, p["value"])
    assert found is not None, "the client's TVP is not in the request log"
    req, value = found
    assert "error" not in req, f"the server answered the client's TVP with error {req['error']}"
    return value["rows"]


def main(path):
    theirs = pytds_rows()
    if path == "-":
        print(json.dumps(theirs, indent=1)[:4000])
        return 0
    ours = client_rows(path)
    failures = []
    if len(ours) != len(theirs):
        failures.append(f"{len(ours)} rows, pytds {len(theirs)}")
    for r, (a, b) in enumerate(zip(ours, theirs)):
        for c, (x, y) in enumerate(zip(a, b)):
            if x != y:
                failures.append(f"row {r + 1} column {c + 1}: {str(x)[:120]}, pytds {str(y)[:120]}")
        if len(a) != len(b):
            failures.append(f"row {r + 1}: {len(a)} cells, pytds {len(b)}")
    for f in failures:
        print(f)
    print(f"compared {len(ours)} rows")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
