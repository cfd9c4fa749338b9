#!/usr/bin/python3
"""The HTTP tunnel to an https script against the same script over plain http, per
statement: one connection each, --warm statements, then --queries timed ones of
"SELECT ?" with a fetch; prints the median and the 90th percentile in milliseconds, the
https/http ratio of the medians, and how many TCP connections each road opened to the
script (counted by a pass-through relay, tests/servers/trickle_peer.py). The script is
tests/servers/tunnelscript, once plain and once over TLS with a throwaway self-signed
certificate (openssl makes it; the client is told to trust it). Everything listens on
127.0.0.1 on free ports.

Not a test: run by hand, e.g.
    /usr/bin/python3 bench/https_tunnel_vs_http.py --queries 200
(TESSALY_MODULE_DIR points at the folder holding the built module, default
build/release/python.)
"""
from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from server_drain import PASSWORD, SERVERS, USER, load_tessaly  # noqa: E402

sys.path.insert(0, SERVERS)
from trickle_peer import TricklePeer  # noqa: E402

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


def self_signed(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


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
    folder = tempfile.TemporaryDirectory()
    cert, key = self_signed(folder.name)
    server, port = start("tdsserver", "--run-seconds", "3600")
    plain, plain_port = start("tunnelscript", "--poll", "0.5")
    secure, secure_port = start("tunnelscript", "--poll", "0.5", "--cert", cert, "--key", key)
    relays = []
    try:
        base = (f"Data Source=127.0.0.1,{port};User ID={USER};Password={PASSWORD};Initial Catalog=tessaly;"
                f"Connection Timeout=10;Use Http=True")
        results = {}
        for road, script_port in (("http", plain_port), ("https", secure_port)):
            # Enough for one connection per request, which is what is being watched for.
            relay = TricklePeer(to=("127.0.0.1", script_port), down="pass",
                                max_connections=4 * (args.warm + args.queries) + 16).start()
            relays.append(relay)
            text = f"{base};Http Url={road}://127.0.0.1:{relay.port}/tunnel.php;Http Trust Server Certificate=True"
            median, p90 = measure(tessaly, text, args.warm, args.queries)
            connections = sum(1 for name, _ in relay.events if name == "accepted")
            results[road] = median
            print(f"{road:6} median {median:8.2f} ms   p90 {p90:8.2f} ms   {connections:5d} connections to the script")
        print(f"https/http per statement: {results['https'] / results['http']:.2f}x "
              f"({args.queries} statements, kept-alive tunnel)")
    finally:
        for relay in relays:
            relay.stop()
        secure.kill()
        plain.kill()
        server.kill()
        folder.cleanup()


if __name__ == "__main__":
    main()
