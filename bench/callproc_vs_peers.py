#!/usr/bin/python3
"""What a procedure call costs: tessaly's callproc beside pytds's and pymssql's (which send
the call alone), and beside tessaly's execute("exec ...") of the same procedure, against
the TDS test server.

Each client calls a procedure with an input and an output parameter and a return status
N times (default 1,000) on one connection, autocommit on; best of R runs. Reported:
microseconds per call, the ratio to tessaly's callproc, the requests per call the server
logged (the first call's description included), and the statement handles the session
holds open at the end.

Not a test: run by hand, e.g.
    /usr/bin/python3 bench/callproc_vs_peers.py --calls 1000 --runs 5
(TESSALY_MODULE_DIR points at the folder holding the built module, default
build/release/python.)
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from server_drain import USER, PASSWORD, connect as peer_connect, load_tessaly, start_server, stop_server  # noqa: E402

PROC = "bench_cp"
FORMS = ("tessaly callproc", "tessaly execute", "pytds callproc", "pymssql callproc")


def tessaly_connect(port: int):
    tessaly = load_tessaly()

    return tessaly.connect(host="127.0.0.1", port=port, user=USER, password=PASSWORD, database="tessaly",
                           autocommit=True)


def caller(form: str, conn):
    """A function that makes call number i and checks what comes back."""
    cur = conn.cursor()
    if form == "tessaly callproc":
        def call(i):
            assert cur.callproc(PROC, [i, None]) == (i, 2 * i)
    elif form == "tessaly execute":
        def call(i):
            cur.execute(f"DECLARE @b int; EXEC {PROC} :a, @b OUTPUT; SELECT @b", {"a": i})
            assert cur.fetchall() == [(2 * i,)]
    elif form == "pytds callproc":
        import pytds

        def call(i):
            assert tuple(cur.callproc(PROC, (i, pytds.output(param_type="int")))) == (i, 2 * i)
    else:
        import pymssql

        def call(i):
            assert tuple(cur.callproc(PROC, (i, pymssql.output(int)))) == (i, 2 * i)
    return call


def connect(form: str, port: int):
    return tessaly_connect(port) if form.startswith("tessaly") else peer_connect(form.split()[0], port)


SYNC = "select 1 /* bench sync {} */"


class Log:
    """The server's request log from a mark on: requests, and handles given and released.
    The server logs a request once its reply is out, so a request's line may come after
    its caller went on: a batch on the same connection (SYNC) is answered only after the
    lines before it are written, and the count stops at it."""

    def __init__(self, path: str):
        self.path = path
        self.offset = 0
        self.syncs = 0

    def sync(self, conn) -> str:
        self.syncs += 1
        text = SYNC.format(self.syncs)
        cur = conn.cursor()
        cur.execute(text)
        cur.fetchall()
        return text

    def mark(self, conn):
        """From the end of what the connection sent so far (its login's own set-up too)."""
        text = self.sync(conn)
        with open(self.path, "rb") as f:
            while line := f.readline():
                if json.loads(line).get("text") == text:
                    self.offset = f.tell()
                    return
        raise SystemExit("the server's log lacks the batch just answered")

    def read(self, conn):
        text = self.sync(conn)
        requests, handles = 0, 0
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            for line in f:
                entry = json.loads(line)
                if entry.get("text") == text:
                    break
                if entry.get("kind") not in ("batch", "rpc", "tm"):
                    continue
                requests += 1
                proc = (entry.get("proc") or "").lower()
                if proc in ("sp_prepare", "sp_prepexec") and entry.get("error") is None:
                    handles += 1
                elif proc == "sp_unprepare":
                    handles -= 1
        return requests, handles


def measure(forms, port: int, log: Log, calls: int, runs: int):
    results = {}
    for form in forms:
        try:
            conn = connect(form, port)
        except Exception as e:  # a client that cannot run is reported, not fatal
            results[form] = f"not run: {e}"
            continue
        try:
            call = caller(form, conn)
            log.mark(conn)
            call(0)
            first = log.read(conn)
            best = None
            log.mark(conn)
            for _ in range(runs):
                t0 = time.perf_counter()
                for i in range(calls):
                    call(i)
                wall = time.perf_counter() - t0
                best = wall if best is None else min(best, wall)
            later = log.read(conn)
            results[form] = (best / calls, first[0], later[0] / (calls * runs), first[1] + later[1])
        except Exception as e:
            results[form] = f"failed: {e}"
        finally:
            conn.close()
    return results


def show(results, calls: int, runs: int):
    print(f"{calls:,} calls a run, best of {runs}; requests as the server logged them")
    print(f"{'form':>18} {'us/call':>9} {'/ tessaly':>10} {'first call':>11} {'per call':>9} {'handles left':>13}")
    base = results.get("tessaly callproc")
    for form, r in results.items():
        if not isinstance(r, tuple):
            print(f"{form:>18} {r}")
            continue
        ratio = f"{r[0] / base[0]:10.2f}" if isinstance(base, tuple) else f"{'':>10}"
        print(f"{form:>18} {r[0] * 1e6:9.0f} {ratio} {r[1]:11d} {r[2]:9.2f} {r[3]:13d}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--forms", default=",".join(FORMS))
    a = ap.parse_args()
    log_path = tempfile.mktemp(prefix="bench-requests", suffix=".jsonl")
    server, port = start_server(64, ("--request-log", log_path))
    try:
        setup = peer_connect("pytds", port)
        setup.cursor().execute(f"CREATE PROCEDURE {PROC} @a int, @b int OUTPUT AS BEGIN SET @b = @a * 2; "
                               f"RETURN 0 END")
        setup.close()
        show(measure(a.forms.split(","), port, Log(log_path), a.calls, a.runs), a.calls, a.runs)
    finally:
        stop_server(server)
        if os.path.exists(log_path):
            os.unlink(log_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
