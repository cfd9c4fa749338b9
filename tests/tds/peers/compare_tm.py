"""Runs a transaction through tedious against the TDS test server and compares the
requests the server logged with those the client's own run left in its request log:
the same batches and transaction-manager requests (type, name, isolation level), the
same outcome, and the same descriptor pattern (0 outside a transaction, the open
transaction's descriptor inside it, a new one for the next transaction).

    compare_tm.py VERSION=LOG ...

VERSION is the test server's level ("7.2", "7.3B", "7.4"); LOG the JSON-lines request
log of the client's run at that level. Exits 1 on a difference, 3 when tedious is not
installed.
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "servers")
for p in (SERVERS, os.path.join(SERVERS, "tests")):
    sys.path.insert(0, p)

from support import PASSWORD, USER  # noqa: E402
from tdsserver import ServerConfig, TdsServer  # noqa: E402

TEDIOUS_VERSIONS = {"7.2": "7_2", "7.3B": "7_3_B", "7.4": "7_4"}

# The client's run, step for step (the steps after these are its own error checks).
STEPS = [
    {"sql": "CREATE TABLE #tr (a int)"},
    {"tran": "begin", "isolation": 2},
    {"sql": "INSERT INTO #tr VALUES (1)"},
    {"tran": "save", "name": "sp1"},
    {"sql": "INSERT INTO #tr VALUES (2)"},
    {"tran": "rollback", "name": "sp1"},
    {"tran": "commit"},
    {"sql": "SELECT a FROM #tr"},
    {"tran": "begin", "isolation": 5},
    {"sql": "INSERT INTO #tr VALUES (3)"},
    {"tran": "rollback"},
    {"sql": "SELECT COUNT(*) FROM #tr"},
]


def shape(entries):
    """Each request as (kind, text or request type, name, isolation, error, descriptor),
    descriptors numbered by first appearance so two runs compare."""
    numbers = {0: 0}
    out = []
    for e in entries:
        if e.get("kind") not in ("batch", "tm"):
            continue
        if e["kind"] == "batch" and e.get("text", "").startswith("set ansi_nulls on"):
            continue    # tedious's session settings after its login
        d = e.get("descriptor", 0)
        numbers.setdefault(d, len(numbers))
        what = e.get("text") if e["kind"] == "batch" else e.get("tm")
        out.append((e["kind"], what, e.get("tm_name", ""), e.get("isolation"), e.get("error"), numbers[d]))
    return out


def run_tedious(version, host, port):
    job = dict(host=host, port=port, user=USER, password=PASSWORD, database="master",
               tdsVersion=TEDIOUS_VERSIONS[version], steps=STEPS, overallTimeoutMs=50000)
    r = subprocess.run(["node", os.path.join(SERVERS, "tedious_client.js")], input=json.dumps(job),
                       capture_output=True, text=True, timeout=60, cwd=SERVERS)
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-2000:])
    report = json.loads(r.stdout)
    if report.get("login") != "ok":
        raise RuntimeError(f"tedious login: {report}")
    return report


def main(args):
    if shutil.which("node") is None or not os.path.isdir(os.path.join(SERVERS, "node_modules", "tedious")):
        print("tedious is not installed: run `npm ci` in tests/servers")
        return 3
    failures = []
    compared = 0
    for arg in args:
        version, log = arg.split("=", 1)
        with open(log, encoding="utf-8") as f:
            ours = shape(json.loads(line) for line in f if line.strip())[:len(STEPS)]
        server = TdsServer(ServerConfig(port=0, tds_version=version))
        host, port = server.start()
        try:
            report = run_tedious(version, host, port)
            theirs = shape(e.to_json() for e in server.requests.entries())
        finally:
            server.stop()
        errors = [s["error"] for s in report["steps"]]
        if any(errors):
            failures.append(f"{version}: tedious steps failed: {errors}")
        if ours != theirs:
            failures.append(f"{version}: requests differ\n ours:    {ours}\n tedious: {theirs}")
        compared += 1
    for f in failures:
        print(f)
    print(f"compared {compared} runs, {len(failures)} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
