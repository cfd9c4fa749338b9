#!/usr/bin/python3
"""A connection taken for one use and given back: tessaly's pool against a new login
per use (tessaly unpooled, pytds, which has no pool), against the TDS test server.

Each use is connect, optionally one `SELECT 1` fetched, close. The pooled connect after
the first takes an idle session (the server resets it before its first request) and
close gives it back; the others log in and out every time. Reported per use: wall time,
the client's CPU (time.process_time) and the server's CPU, best of --runs.

Not a test: run by hand, e.g.
    /usr/bin/python3 bench/pool_vs_connect.py --uses 500 --runs 3
(TESSALY_MODULE_DIR points at the folder holding the built module, default
build/release/python.)
"""
from __future__ import annotations

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from server_drain import (USER, PASSWORD, connect as peer_connect, load_tessaly, proc_cpu, start_server,  # noqa: E402
                          stop_server)


def opener(client: str, port: int):
    if client.startswith("tessaly"):
        tessaly = load_tessaly()
        pooled = client == "tessaly-pool"
        text = (f"Data Source=127.0.0.1,{port};User ID={USER};Password={PASSWORD};Initial Catalog=tessaly;"
                f"Connection Timeout=5;Autocommit=True" + (";PoolId=7" if pooled else ";DisablePooling=True"))
        tessaly.connection_pool.enabled = pooled
        return lambda: tessaly.connect(text)
    return lambda: peer_connect(client, port)


def uses(open_connection, count: int, query: bool) -> None:
    for _ in range(count):
        conn = open_connection()
        if query:
            cur = conn.cursor()
            cur.execute("SELECT 1")
            cur.fetchall()
            cur.close()
        conn.close()


def measure(open_connection, count: int, runs: int, query: bool, server_pid: int):
    best = None
    for _ in range(runs):
        s0, c0, w0 = proc_cpu(server_pid), time.process_time(), time.perf_counter()
        uses(open_connection, count, query)
        wall = time.perf_counter() - w0
        cpu = time.process_time() - c0
        server = proc_cpu(server_pid) - s0
        if best is None or wall < best[0]:
            best = (wall, cpu, server)
    return best


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--uses", type=int, default=500)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--clients", default="tessaly-pool,tessaly,pytds")
    a = ap.parse_args()
    clients = a.clients.split(",")
    server, port = start_server(64)
    results = {}
    try:
        for client in clients:
            try:
                open_connection = opener(client, port)
                open_connection().close()  # warm: the pool keeps this session
                results[client] = [measure(open_connection, a.uses, a.runs, q, server.pid) for q in (False, True)]
            except Exception as e:  # a client that cannot run is reported, not fatal
                results[client] = f"not run: {e}"
    finally:
        stop_server(server)

    n = a.uses
    print(f"{n:,} uses per run, best of {a.runs}; times per use in microseconds")
    print(f"{'client':>13} | {'connect+close':^29} | {'connect+SELECT 1+close':^29}")
    print(f"{'':>13} | {'wall':>9} {'client':>9} {'server':>9} | {'wall':>9} {'client':>9} {'server':>9}")
    for client in clients:
        r = results[client]
        if isinstance(r, str):
            print(f"{client:>13} {r}")
            continue
        cells = " | ".join(" ".join(f"{v / n * 1e6:9,.0f}" for v in m) for m in r)
        print(f"{client:>13} | {cells}")
    pool, peer = results.get("tessaly-pool"), results.get("pytds")
    if isinstance(pool, list) and isinstance(peer, list):
        print(f"pytds / tessaly pooled, wall per use: {peer[0][0] / pool[0][0]:.1f}x bare, "
              f"{peer[1][0] / pool[1][0]:.1f}x with SELECT 1")
    return 0


if __name__ == "__main__":
    sys.exit(main())
