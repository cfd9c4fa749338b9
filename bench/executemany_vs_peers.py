#!/usr/bin/python3
"""executemany's rows per second and CPU, for tessaly beside pyodbc+FreeTDS, pymssql,
pytds and a loop of tessaly's own execute in one transaction, against the TDS test
server (started as its own process, so its CPU is read apart from the client's).

Each client inserts S rows of 4 columns (default 2,000) with executemany in one
transaction (autocommit off, then commit()); "tessaly loop" runs the same rows as S
lone executes in that transaction. Best of R runs: rows per second, the client's CPU
per row (this process's) and the server's CPU per set (its process's), and the ratio
of each to tessaly's executemany.

Not a test: run by hand, e.g.
    /usr/bin/python3 bench/executemany_vs_peers.py --rows 2000 --runs 3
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

from server_drain import (USER, PASSWORD, connect as peer_connect, load_tessaly, proc_cpu, self_cpu,  # noqa: E402
                          start_server, stop_server)

CLIENTS = ("tessaly", "tessaly loop", "pyodbc", "pymssql", "pytds")


def connect(client: str, port: int):
    if client.startswith("tessaly"):
        tessaly = load_tessaly()

        return tessaly.connect(host="127.0.0.1", port=port, user=USER, password=PASSWORD, database="tessaly",
                               autocommit=False)
    conn = peer_connect(client, port)
    if client == "pymssql":
        conn.autocommit(False)
    else:
        conn.autocommit = False
    return conn


def run(client: str, port: int, server_pid: int, rows: int, runs: int):
    conn = connect(client, port)
    marker = "?" if client.startswith("tessaly") or client == "pyodbc" else "%s"
    table = "bench_em_" + client.replace(" ", "_")
    sets = [(i, f"name {i}", i * 0.5, i) for i in range(rows)]
    sql = f"INSERT INTO {table} VALUES ({marker}, {marker}, {marker}, {marker})"
    best = None
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (a int, b nvarchar(40), c float, d int)")
        conn.commit()
        for _ in range(runs):
            cur.execute(f"DELETE FROM {table}")
            conn.commit()
            wall0, cpu0, srv0 = time.perf_counter(), self_cpu(), proc_cpu(server_pid)
            if client == "tessaly loop":
                for row in sets:
                    cur.execute(sql, row)
            else:
                cur.executemany(sql, sets)
            conn.commit()
            took = (time.perf_counter() - wall0, self_cpu() - cpu0, proc_cpu(server_pid) - srv0)
            if best is None or took[0] < best[0]:
                best = took
        cur.execute(f"DROP TABLE {table}")
        conn.commit()
    finally:
        conn.close()
    wall, cpu, srv = best
    return rows / wall, cpu / rows * 1e6, srv / rows * 1e6


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--clients", default=",".join(CLIENTS))
    a = ap.parse_args()
    server, port = start_server(64)
    measured = {}
    try:
        for client in a.clients.split(","):
            try:
                measured[client] = run(client, port, server.pid, a.rows, a.runs)
            except Exception as e:  # a peer missing here is reported, not fatal
                measured[client] = f"not run: {e}"
    finally:
        stop_server(server)
    base = measured.get("tessaly")
    print(f"executemany of {a.rows} rows in one transaction, best of {a.runs}")
    print(f"{'client':14} {'rows/s':>9} {'client us/row':>14} {'server us/set':>14} {'rows/s vs tessaly':>18}")
    for client, m in measured.items():
        if isinstance(m, str):
            print(f"{client:14} {m}")
            continue
        ratio = f"{m[0] / base[0]:.2f}" if isinstance(base, tuple) else "-"
        print(f"{client:14} {m[0]:9.0f} {m[1]:14.1f} {m[2]:14.1f} {ratio:>18}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
