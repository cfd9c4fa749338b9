#!/usr/bin/python3
"""The HTTP tunnel's cost for a small query on a kept-alive connection, road by road:
plain TCP for reference, the tunnel script (tests/servers/tunnelscript) straight, through
tinyproxy and squid as the connection's proxy, and behind nginx (proxy_pass, no
buffering), which opens a new connection to the script for each request unless it keeps
them alive ("nginx-keepalive": an upstream with keepalive 8). Each road: one connection, --warm queries, then --queries timed ones of
"SELECT ?" with a fetch; prints the median and the 90th percentile in milliseconds.
Everything listens on 127.0.0.1 on free ports; the proxies and nginx run from the test
suite's own configs (tests/python/tunnel_peers.py).

Not a test: run by hand, e.g.
    /usr/bin/python3 bench/tunnel_latency.py --queries 200
(TESSALY_MODULE_DIR points at the folder holding the built module, default
build/release/python.)
"""
from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))

from server_drain import PASSWORD, SERVERS, USER, load_tessaly  # noqa: E402
from tunnel_peers import Peer  # noqa: E402

# The peers run without the sanitizer runtime a development module may be preloaded with.
PEER_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC")}


def start(module, *args):
    env = dict(PEER_ENV, PYTHONPATH=SERVERS)
    p = subprocess.Popen([sys.executable, "-m", module, "--port", "0", *args], stdout=subprocess.PIPE, text=True,
                         env=env)
    line = p.stdout.readline()
    if not line.startswith("listening on "):
        p.kill()
        raise SystemExit(f"{module} did not start: {line!r}")
    return p, int(line.rsplit(":", 1)[1])


def measure(tessaly, text, warm, queries):
    conn = tessaly.connect(text, autocommit=True)
    try:
        cur = conn.cursor()
        times = []
        for i in range(warm + queries):
            start = time.perf_counter()
            cur.execute("SELECT ?", (i,))
            assert cur.fetchall() == [(i,)]
            if i >= warm:
                times.append((time.perf_counter() - start) * 1000)
    finally:
        conn.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.9)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--warm", type=int, default=20)
    args = ap.parse_args()
    tessaly = load_tessaly()
    server, port = start("tdsserver", "--run-seconds", "3600")
    script, script_port = start("tunnelscript", "--poll", "0.5")
    peers = []
    try:
        base = (f"Data Source=127.0.0.1,{port};User ID={USER};Password={PASSWORD};Initial Catalog=tessaly;"
                f"Connection Timeout=10")
        url = f"http://127.0.0.1:{script_port}/tunnel.php"
        tunnel = base + ";Use Http=True"
        roads = {"tcp": base, "script": f"{tunnel};Http Url={url}"}
        for name in ("tinyproxy", "squid", "nginx", "nginx-keepalive"):
            peer = Peer(name.split("-")[0], script_port, keepalive=name == "nginx-keepalive")
            peers.append(peer)
            if peer.binary is None:
                print(f"{name}: not installed, skipped")
            elif name.startswith("nginx"):
                roads[name] = f"{tunnel};Http Url=http://127.0.0.1:{peer.port}/tunnel.php"
            else:
                roads[name] = (f"{tunnel};Http Url={url};Proxy Host Name=127.0.0.1;Proxy Port={peer.port};"
                               f"Proxy User Name=pu;Proxy Password=pp")
        print(f"{'road':16} {'median ms':>10} {'p90 ms':>10}   ({args.queries} small queries, kept alive)")
        for road, text in roads.items():
            median, p90 = measure(tessaly, text, args.warm, args.queries)
            print(f"{road:16} {median:10.2f} {p90:10.2f}")
    finally:
        for peer in peers:
            peer.stop()
        script.kill()
        server.kill()


if __name__ == "__main__":
    main()
