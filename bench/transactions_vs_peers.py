#!/usr/bin/python3
"""What autocommit off costs a read-only workload, and executemany of the statements
the server runs set by set, for tessaly beside pyodbc+FreeTDS, pymssql and pytds,
against the TDS test server.

Read-only loops (each client with autocommit on, then off):
  - "select; commit" : N x (execute("select 1"); fetchall(); commit())
  - "selects, commit": N x (execute("select 1"); fetchall()), then one commit()
reported as microseconds per iteration, the ratio of autocommit off to on, and the
requests per iteration the server logged (batches, RPCs, transaction-manager requests).

executemany (autocommit on): an UPDATE of one row per parameter set over a 2,000-row
table, with S sets (default 10 and 1,000), and an INSERT of 4 columns; best of R runs,
milliseconds per call, the ratio of each peer to tessaly and the requests per call the
server logged.

Not a test: run by hand, e.g.
    /usr/bin/python3 bench/transactions_vs_peers.py --loops 1000 --runs 5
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

CLIENTS = ("tessaly", "pyodbc", "pymssql", "pytds")


def connect(client: str, port: int, autocommit: bool):
    if client == "tessaly":
        tessaly = load_tessaly()

        return tessaly.connect(host="127.0.0.1", port=port, user=USER, password=PASSWORD, database="tessaly",
                               autocommit=autocommit)
    conn = peer_connect(client, port)
    if not autocommit:
        if client == "pymssql":
            conn.autocommit(False)
        else:
            conn.autocommit = False
    return conn


class Log:
    """The server's request log, read from where the last count ended."""

    def __init__(self, path: str):
        self.path = path
        self.offset = 0

    def mark(self):
        self.offset = os.path.getsize(self.path)

    def kinds(self):
        counts = {}
        with open(self.path, encoding="utf-8") as f:
            f.seek(self.offset)
            for line in f:
                entry = json.loads(line)
                kind = entry.get("tm") or entry.get("kind")
                counts[kind] = counts.get(kind, 0) + 1
        return counts


def loop_select_commit(conn, n: int):
    cur = conn.cursor()
    for _ in range(n):
        cur.execute("select 1")
        cur.fetchall()
        conn.commit()
    cur.close()


def loop_selects_then_commit(conn, n: int):
    cur = conn.cursor()
    for _ in range(n):
        cur.execute("select 1")
        cur.fetchall()
    conn.commit()
    cur.close()


LOOPS = [("select; commit", loop_select_commit), ("selects, commit", loop_selects_then_commit)]


def read_only(clients, port: int, log: Log, n: int, runs: int):
    """Autocommit on and off alternate run by run, so that a load on the machine that
    comes and goes weighs on both alike."""
    results = {}
    for client in clients:
        try:
            conns = {True: connect(client, port, True), False: connect(client, port, False)}
        except Exception as e:  # a client that cannot run is reported, not fatal
            results[client] = f"not run: {e}"
            continue
        try:
            for name, loop in LOOPS:
                best = {}
                for conn in conns.values():
                    loop(conn, 20)
                for _ in range(runs):
                    for autocommit, conn in conns.items():
                        log.mark()
                        t0 = time.perf_counter()
                        loop(conn, n)
                        wall = time.perf_counter() - t0
                        if autocommit not in best or wall < best[autocommit][0]:
                            best[autocommit] = (wall, log.kinds())
                for autocommit, measured in best.items():
                    results.setdefault(client, {})[(name, autocommit)] = measured
        finally:
            for conn in conns.values():
                conn.close()
    return results


def show_read_only(results, n: int):
    print(f"read-only loops, {n:,} iterations, best run; requests per iteration as the server logged them")
    print(f"{'client':>8} {'loop':>16} {'on us/it':>9} {'off us/it':>9} {'off/on':>7}  requests off (on)")
    for client, r in results.items():
        if not isinstance(r, dict):
            print(f"{client:>8} {r}")
            continue
        for name, _ in LOOPS:
            on, off = r.get((name, True)), r.get((name, False))
            if on is None or off is None:
                continue

            def per(kinds):
                return ", ".join(f"{k} {v / n:.3f}" for k, v in sorted(kinds.items()))

            print(f"{client:>8} {name:>16} {on[0] / n * 1e6:9.0f} {off[0] / n * 1e6:9.0f} {off[0] / on[0]:7.2f}  "
                  f"{per(off[1])} ({per(on[1])})")


def fill(port: int, rows: int):
    setup = peer_connect("pytds", port)
    cur = setup.cursor()
    cur.execute("CREATE TABLE bench_upd (a int PRIMARY KEY, n int)")
    cur.execute(f"INSERT INTO bench_upd SELECT value, 0 FROM GENERATE_SERIES(1, {rows})")
    setup.close()


def executemany_runs(clients, port: int, log: Log, sizes, runs: int):
    results = {}
    requests = {}
    for client in clients:
        try:
            conn = connect(client, port, True)
        except Exception as e:
            results[client] = f"not run: {e}"
            continue
        marker = "?" if client in ("tessaly", "pyodbc") else "%s"
        table = f"bench_ins_{client}"
        try:
            cur = conn.cursor()
            cur.execute(f"CREATE TABLE {table} (a int, b nvarchar(40), c float, d int)")
            for size in sizes:
                for form, sql, sets in (
                        ("update", f"UPDATE bench_upd SET n = n + 1 WHERE a = {marker}",
                         [(i % 2000 + 1,) for i in range(size)]),
                        ("insert", f"INSERT INTO {table} VALUES ({marker}, {marker}, {marker}, {marker})",
                         [(i, f"name {i}", i * 0.5, i) for i in range(size)])):
                    best = None
                    log.mark()
                    for _ in range(runs):
                        t0 = time.perf_counter()
                        cur.executemany(sql, sets)
                        wall = time.perf_counter() - t0
                        best = wall if best is None else min(best, wall)
                    results.setdefault(client, {})[(form, size)] = best
                    requests.setdefault(client, {})[(form, size)] = sum(log.kinds().values()) / runs
            cur.close()
        except Exception as e:
            results[client] = f"failed: {e}"
        finally:
            conn.close()
    return results, requests


def show_executemany(measured, sizes):
    results, requests = measured
    print("executemany with autocommit on, best run: ms per call (peer / tessaly) [requests per call]")
    forms = [(form, size) for size in sizes for form in ("update", "insert")]
    print(f"{'client':>8} " + " ".join(f"{f'{form} x{size}':>24}" for form, size in forms))
    base = results.get("tessaly") if isinstance(results.get("tessaly"), dict) else None
    for client, r in results.items():
        if not isinstance(r, dict):
            print(f"{client:>8} {r}")
            continue
        cells = []
        for key in forms:
            ms = r[key] * 1e3
            ratio = f" ({r[key] / base[key]:5.1f})" if base and client != "tessaly" else ""
            cells.append(f"{ms:>9.2f}{ratio:>8} [{requests[client][key]:.0f}]")
        print(f"{client:>8} " + " ".join(cells))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--loops", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sizes", default="10,1000")
    ap.add_argument("--clients", default=",".join(CLIENTS))
    ap.add_argument("--skip", default="", help="read-only or executemany")
    a = ap.parse_args()
    clients = a.clients.split(",")
    sizes = [int(s) for s in a.sizes.split(",")]
    log_path = tempfile.mktemp(prefix="bench-requests", suffix=".jsonl")
    server, port = start_server(64, ("--request-log", log_path))
    try:
        if "read-only" not in a.skip:
            show_read_only(read_only(clients, port, Log(log_path), a.loops, a.runs), a.loops)
        if "executemany" not in a.skip:
            fill(port, 2000)
            show_executemany(executemany_runs(clients, port, Log(log_path), sizes, a.runs), sizes)
    finally:
        stop_server(server)
        if os.path.exists(log_path):
            os.unlink(log_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
