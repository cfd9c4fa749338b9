#!/usr/bin/python3
"""How fast the TDS test server streams a cached result, next to the client draining it.

Starts the server as its own process (python3 -m tdsserver), fills a 6-column table
with N rows (default 1,000,000), then drains `SELECT *` several times with a client
(pyodbc over FreeTDS by default) and reports, per run, wall time and the CPU time of
both processes. The first run encodes and caches the token stream; later runs replay
it, and the server's CPU share should then be a small fraction of the client's.

Not a test: run by hand, e.g.
    /usr/bin/python3 bench/server_drain.py --rows 1000000 --runs 3
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SERVERS = os.path.join(ROOT, "tests", "servers")
sys.path.insert(0, SERVERS)

from tdsserver.config import DEFAULT_USERS  # noqa: E402

USER, PASSWORD = next(iter(DEFAULT_USERS.items()))
TICKS = os.sysconf("SC_CLK_TCK")


def proc_cpu(pid: int) -> float:
    """User + system CPU seconds of a process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def load_tessaly():
    """The tessaly module the benchmarks measure: the build in TESSALY_MODULE_DIR, by
    default the release tree's."""
    sys.path.insert(0, os.environ.get("TESSALY_MODULE_DIR", os.path.join(ROOT, "build", "release", "python")))
    import tessaly

    return tessaly


def self_cpu() -> float:
    return time.process_time()


def start_server(cache_mb: int, extra=()):
    env = dict(os.environ, PYTHONPATH=SERVERS)
    p = subprocess.Popen([sys.executable, "-m", "tdsserver", "--port", "0", "--cache-mb", str(cache_mb),
                          "--run-seconds", "3600", *extra], stdout=subprocess.PIPE, text=True, env=env)
    line = p.stdout.readline()
    if not line.startswith("listening on "):
        p.kill()
        raise SystemExit(f"server did not start: {line!r}")
    return p, int(line.rsplit(":", 1)[1])


def stop_server(server) -> None:
    """Ends a server from start_server, killing it if it does not exit within 15 s."""
    server.terminate()
    try:
        server.wait(timeout=15)
    except subprocess.TimeoutExpired:
        server.kill()


def connect(client: str, port: int):
    if client == "pyodbc":
        import pyodbc
        if "FreeTDS" not in pyodbc.drivers():
            d = tempfile.mkdtemp(prefix="odbcinst")
            with open(os.path.join(d, "odbcinst.ini"), "w") as f:
                f.write("[FreeTDS]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so\n")
            os.environ["ODBCSYSINI"] = d
        return pyodbc.connect(f"DRIVER={{FreeTDS}};SERVER=127.0.0.1;PORT={port};UID={USER};PWD={PASSWORD};"
                              f"DATABASE=tessaly;TDS_Version=7.4", autocommit=True, timeout=10)
    if client == "pymssql":
        import pymssql
        return pymssql.connect(server="127.0.0.1", port=port, user=USER, password=PASSWORD, database="tessaly",
                               tds_version="7.3", autocommit=True)
    if client == "pytds":
        import pytds
        return pytds.connect(dsn="127.0.0.1", port=port, user=USER, password=PASSWORD, database="tessaly",
                             autocommit=True)
    raise SystemExit(f"unknown client {client}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--client", default="pyodbc", choices=["pyodbc", "pymssql", "pytds"])
    ap.add_argument("--cache-mb", type=int, default=2048)
    a = ap.parse_args()

    server, port = start_server(a.cache_mb)
    try:
        conn = connect(a.client, port)
        cur = conn.cursor()
        t0 = time.perf_counter()
        cur.execute("CREATE TABLE drain (id int NOT NULL, k bigint, f float, s varchar(32), d datetime2(3), "
                    "m decimal(18,4))")
        cur.execute(f"INSERT INTO drain SELECT value, value * 1000, value * 0.5, CONCAT('row-', value), "
                    f"DATEADD(second, value, '2024-01-01'), CAST(value AS decimal(18,4)) / 7 "
                    f"FROM GENERATE_SERIES(1, {a.rows})")
        print(f"filled {a.rows:,} rows in {time.perf_counter() - t0:.1f} s")
        print(f"{'run':>3} {'rows':>10} {'wall s':>8} {'client cpu':>10} {'server cpu':>10} {'server/client':>13} "
              f"{'rows/s':>10}")
        for run in range(1, a.runs + 1):
            s0, c0, w0 = proc_cpu(server.pid), self_cpu(), time.perf_counter()
            cur.execute("SELECT id, k, f, s, d, m FROM drain")
            n = 0
            while True:
                batch = cur.fetchmany(10000)
                if not batch:
                    break
                n += len(batch)
            w = time.perf_counter() - w0
            s = proc_cpu(server.pid) - s0
            c = self_cpu() - c0
            note = "  (encodes and caches)" if run == 1 else ""
            print(f"{run:>3} {n:>10,} {w:>8.2f} {c:>10.2f} {s:>10.2f} {s / c if c else float('inf'):>13.2f} "
                  f"{n / w:>10,.0f}{note}")
        conn.close()
    finally:
        stop_server(server)
    return 0


if __name__ == "__main__":
    sys.exit(main())
