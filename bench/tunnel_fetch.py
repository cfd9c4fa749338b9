#!/usr/bin/python3
"""The HTTP tunnel against direct TCP on the same TDS test server: a 50,000-row fetch
and an executemany of 5,000 rows, tessaly over TCP and tessaly through the tunnel
script (tests/servers/tunnelscript, a process of its own), best of --runs wall time.
The ratios are the tunnel's time over TCP's: every TDS packet through the tunnel is
one HTTP request on a connection of its own, so the tunnel pays per packet, and a
large packet size pays less.

Not a test: run by hand, e.g.
    /usr/bin/python3 bench/tunnel_fetch.py --rows 50000 --runs 3
(TESSALY_MODULE_DIR points at the folder holding the built module, default
build/release/python.)
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from server_drain import PASSWORD, SERVERS, USER, load_tessaly, start_server  # noqa: E402


def start_script():
    env = dict(os.environ, PYTHONPATH=SERVERS)
    p = subprocess.Popen([sys.executable, "-m", "tunnelscript", "--port", "0", "--poll", "0.5"],
                         stdout=subprocess.PIPE, text=True, env=env)
    line = p.stdout.readline()
    if not line.startswith("listening on "):
        p.kill()
        raise SystemExit(f"tunnel script did not start: {line!r}")
    return p, int(line.rsplit(":", 1)[1])


def best(runs, work):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=50000)
    ap.add_argument("--many", type=int, default=5000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--packet-size", type=int, default=16384)
    args = ap.parse_args()
    tessaly = load_tessaly()
    server, port = start_server(1024)
    script, script_port = start_script()
    try:
        base = (f"Data Source=127.0.0.1,{port};User ID={USER};Password={PASSWORD};Initial Catalog=tessaly;"
                f"Connection Timeout=10;Packet Size={args.packet_size}")
        roads = {"tcp": base,
                 "tunnel": base + f";Use Http=True;Http Url=http://127.0.0.1:{script_port}/tunnel.php"}
        setup = tessaly.connect(base, autocommit=True)
        cur = setup.cursor()
        cur.execute("CREATE TABLE bench_tunnel (id int, name nvarchar(40), amount float)")
        cur.executemany("INSERT INTO bench_tunnel VALUES (?, ?, ?)",
                        [(i, "name %d" % i, i * 0.5) for i in range(args.rows)])
        setup.close()
        results = {}
        for road, text in roads.items():
            conn = tessaly.connect(text, autocommit=True)
            c = conn.cursor()

            def fetch():
                c.execute("SELECT id, name, amount FROM bench_tunnel")
                assert len(c.fetchall()) == args.rows

            def many():
                c.execute("CREATE TABLE #m (id int, name nvarchar(40))")
                c.executemany("INSERT INTO #m VALUES (?, ?)", [(i, "n%d" % i) for i in range(args.many)])
                c.execute("DROP TABLE #m")

            results[road] = (best(args.runs, fetch), best(args.runs, many))
            conn.close()
        print(f"{'road':8} {'fetch ' + str(args.rows) + ' rows':>22} {'executemany ' + str(args.many):>22}")
        for road, (f, m) in results.items():
            print(f"{road:8} {f:20.3f} s {m:20.3f} s")
        tf, tm = results["tcp"]
        uf, um = results["tunnel"]
        print(f"ratio (tunnel / tcp): fetch {uf / tf:.2f}, executemany {um / tm:.2f}")
    finally:
        script.kill()
        server.kill()


if __name__ == "__main__":
    main()
