#!/usr/bin/python3
"""Client CPU per fetched row and executemany speed of tessaly beside pyodbc+FreeTDS,
pymssql and pytds, against the TDS test server.

The server runs as its own process with its result cache on, so after a warm-up run a
200,000-row x 6-column result (int, bigint, float, decimal(18,4), nvarchar(50),
datetime2(3)) is replayed from the cache and the client's own work is what is
measured: time.process_time() of this process around execute + fetchall. The floor is
pickle.loads of the same rows. executemany inserts 5,000 rows x 4 columns per client
and reports the client CPU per row, rows/s and the server's CPU over the same span.

With --tls the server has a certificate (made for the run) and the fetch is measured
plain and encrypted: tessaly with and without Encrypt, pyodbc+FreeTDS with
Encryption=require, and the ratios between them.

Not a test: run by hand, e.g.
    /usr/bin/python3 bench/fetch_vs_peers.py --rows 200000 --runs 3
    /usr/bin/python3 bench/fetch_vs_peers.py --tls --rows 200000 --runs 3
(TESSALY_MODULE_DIR points at the folder holding the built module, default
build/release/python.)
"""
from __future__ import annotations

import argparse
import datetime
import os
import pickle
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from server_drain import (USER, PASSWORD, connect as peer_connect, load_tessaly, proc_cpu, start_server,  # noqa: E402
                          stop_server)

GOAL_VS_PYODBC = 0.65
GOAL_VS_PICKLE = 1.3
GOAL_EXECUTEMANY_VS_PYMSSQL = 10.0


def tessaly_connect(port: int):
    tessaly = load_tessaly()

    return tessaly.connect(host="127.0.0.1", port=port, user=USER, password=PASSWORD, database="tessaly",
                           autocommit=True)


TLS = {}  # the certificate folder of a --tls run


def make_certificates() -> str:
    d = tempfile.mkdtemp(prefix="bench-tls")
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tests", "servers"))
    subprocess.run([sys.executable, "-m", "tdsserver.tlscerts", d], env=env, check=True, capture_output=True)
    return d


def tls_connect(client: str, port: int):
    """Whole-session encryption, the server's certificate checked against the test CA."""
    ca = os.path.join(TLS["dir"], "ca.pem")
    if client == "tessaly-tls":
        tessaly = load_tessaly()

        return tessaly.connect(host="localhost", port=port, user=USER, password=PASSWORD, database="tessaly",
                               autocommit=True, encrypt=True, servercertificate=ca)
    import pyodbc
    conf = os.path.join(TLS["dir"], "freetds.conf")
    with open(conf, "w") as f:
        f.write(f"[global]\n[benchtls]\n\thost = localhost\n\tport = {port}\n\ttds version = 7.4\n"
                f"\tencryption = require\n\tca file = {ca}\n")
    os.environ["FREETDSCONF"] = conf
    if "FreeTDS" not in pyodbc.drivers():
        d = tempfile.mkdtemp(prefix="odbcinst")
        with open(os.path.join(d, "odbcinst.ini"), "w") as f:
            f.write("[FreeTDS]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so\n")
        os.environ["ODBCSYSINI"] = d
    return pyodbc.connect(f"DRIVER={{FreeTDS}};Servername=benchtls;UID={USER};PWD={PASSWORD};DATABASE=tessaly;"
                          f"TDS_Version=7.4;Encryption=require", autocommit=True, timeout=10)


def connect(client: str, port: int):
    if client.endswith("-tls"):
        return tls_connect(client, port)
    return tessaly_connect(port) if client == "tessaly" else peer_connect(client, port)


def fetch_cpu(conn, runs: int, server_pid: int):
    """Best client CPU seconds of execute + fetchall over `runs` runs, the rows, and
    the server CPU of that run."""
    cur = conn.cursor()
    best = None
    rows = None
    for _ in range(runs):
        s0 = proc_cpu(server_pid)
        c0 = time.process_time()
        cur.execute("SELECT i, b, f, m, s, d FROM bench_fetch")
        rows = cur.fetchall()
        c = time.process_time() - c0
        s = proc_cpu(server_pid) - s0
        if best is None or c < best[0]:
            best = (c, s)
    cur.close()
    return best[0], best[1], rows


def executemany_speed(conn, client: str, rows, server_pid: int):
    cur = conn.cursor()
    table = f"bench_many_{client.replace('-', '_')}"
    try:
        cur.execute(f"DROP TABLE {table}")
    except Exception:
        pass
    cur.execute(f"CREATE TABLE {table} (a int, b nvarchar(40), c float, d datetime2(3))")
    marker = "%s" if client == "pymssql" else "?"
    sql = f"INSERT INTO {table} VALUES ({marker}, {marker}, {marker}, {marker})"
    if client == "pytds":
        sql = sql.replace("?", "%s")
    s0, c0, w0 = proc_cpu(server_pid), time.process_time(), time.perf_counter()
    cur.executemany(sql, rows)
    if not getattr(conn, "autocommit", True):
        conn.commit()
    wall = time.perf_counter() - w0
    cpu = time.process_time() - c0
    server = proc_cpu(server_pid) - s0
    cur.execute(f"SELECT COUNT(*) FROM {table}")
    count = cur.fetchone()[0]
    cur.close()
    return cpu, wall, server, count


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--many", type=int, default=5_000)
    ap.add_argument("--clients", default="tessaly,pyodbc,pymssql,pytds")
    ap.add_argument("--cache-mb", type=int, default=1024)
    ap.add_argument("--tls", action="store_true", help="a server with a certificate: plain and encrypted rows")
    a = ap.parse_args()
    clients = a.clients.split(",")
    extra = ()
    if a.tls:
        TLS["dir"] = make_certificates()
        extra = ("--tls-cert", os.path.join(TLS["dir"], "leaf-rsa.pem"), "--tls-key",
                 os.path.join(TLS["dir"], "leaf-rsa.key"))
        if a.clients == ap.get_default("clients"):
            clients = ["tessaly", "tessaly-tls", "pyodbc", "pyodbc-tls"]

    server, port = start_server(a.cache_mb, extra)
    results = {}
    try:
        setup = peer_connect("pytds", port)
        cur = setup.cursor()
        cur.execute("CREATE TABLE bench_fetch (i int, b bigint, f float, m decimal(18,4), s nvarchar(50), "
                    "d datetime2(3))")
        cur.execute(f"INSERT INTO bench_fetch SELECT value, CAST(value AS bigint) * 100000, value * 0.25, "
                    f"CAST(value AS decimal(18,4)) / 7, CONCAT(N'row-\u00e9-', value), "
                    f"DATEADD(second, value, '2024-01-01') FROM GENERATE_SERIES(1, {a.rows})")
        # The warm-up run fills the server's cache; every client then reads the replay.
        cur.execute("SELECT i, b, f, m, s, d FROM bench_fetch")
        reference = [tuple(r) for r in cur.fetchall()]
        setup.close()
        blob = pickle.dumps(reference, protocol=pickle.HIGHEST_PROTOCOL)
        floor = min(timed(lambda: pickle.loads(blob)) for _ in range(a.runs))
        many_rows = [(i, f"name {i} \u00e9", i * 0.5, datetime.datetime(2024, 1, 1) + datetime.timedelta(seconds=i))
                     for i in range(a.many)]
        for client in clients:
            try:
                conn = connect(client, port)
            except Exception as e:  # a client that cannot run is reported, not fatal
                results[client] = f"not run: {e}"
                continue
            try:
                cpu, server_cpu, rows = fetch_cpu(conn, a.runs, server.pid)
                same = len(rows) == len(reference)
                many = executemany_speed(conn, client, many_rows, server.pid)
                results[client] = (cpu, server_cpu, same, many)
            except Exception as e:
                results[client] = f"failed: {e}"
            finally:
                conn.close()
    finally:
        stop_server(server)

    n = a.rows
    print(f"fetch: {n:,} rows x 6 columns, best of {a.runs}; pickle.loads floor {floor / n * 1e9:,.0f} ns/row")
    print(f"{'client':>8} {'ns/row':>8} {'x pickle':>8} {'x pyodbc':>8} {'server s':>8} | "
          f"{'many ns/row':>11} {'rows/s':>9} {'server s':>8} {'rows':>6}")
    pyodbc_cpu = results.get("pyodbc")[0] if isinstance(results.get("pyodbc"), tuple) else None
    pymssql_rate = None
    if isinstance(results.get("pymssql"), tuple):
        pymssql_rate = a.many / results["pymssql"][3][1]
    for client in clients:
        r = results.get(client)
        if not isinstance(r, tuple):
            print(f"{client:>8} {r}")
            continue
        cpu, server_cpu, same, (mcpu, mwall, mserver, count) = r
        vs_odbc = f"{cpu / pyodbc_cpu:8.2f}" if pyodbc_cpu else f"{'-':>8}"
        print(f"{client:>8} {cpu / n * 1e9:8,.0f} {cpu / floor:8.2f} {vs_odbc} {server_cpu:8.2f} | "
              f"{mcpu / a.many * 1e9:11,.0f} {a.many / mwall:9,.0f} {mserver:8.2f} {count:>6}"
              f"{'' if same else '  (row count differs)'}")
    tls = results.get("tessaly-tls")
    if isinstance(tls, tuple):
        print("encryption:")
        if isinstance(results.get("tessaly"), tuple):
            print(f"  tessaly encrypted / plain fetch CPU: {tls[0] / results['tessaly'][0]:.2f}")
        if isinstance(results.get("pyodbc-tls"), tuple):
            print(f"  tessaly encrypted / pyodbc encrypted fetch CPU: {tls[0] / results['pyodbc-tls'][0]:.2f}")
    t = results.get("tessaly")
    if isinstance(t, tuple):
        print("goals:")
        if pyodbc_cpu:
            print(f"  fetch <= {GOAL_VS_PYODBC} x pyodbc: {t[0] / pyodbc_cpu:.2f}")
        print(f"  fetch <= {GOAL_VS_PICKLE} x pickle floor: {t[0] / floor:.2f}")
        if pymssql_rate:
            print(f"  executemany >= {GOAL_EXECUTEMANY_VS_PYMSSQL} x pymssql rows/s: "
                  f"{a.many / t[3][1] / pymssql_rate:.1f}")
            # The test server caps the wall-clock figure (see its CPU beside it): the
            # client's own CPU per row is the comparison while it does.
            print(f"  executemany client CPU per row, pymssql / tessaly: "
                  f"{results['pymssql'][3][0] / t[3][0]:.1f}")
    return 0


def timed(work) -> float:
    c0 = time.process_time()
    work()
    return time.process_time() - c0


if __name__ == "__main__":
    sys.exit(main())
