#!/usr/bin/env python3
"""The HTTP client (bench_http, a Release tree) beside curl, both against nginx on
127.0.0.1: a 64 MiB GET read to the end, and 2,000 small GETs, ours over one pooled
connection, curl's as one invocation that keeps its connection (a config file of
2,000 URLs); then the same over https (nginx with a throwaway self-signed EC P-256
certificate, TLS 1.2 and 1.3 allowed, whichever both ends prefer; neither client
checks the certificate). Wall time, best of three for each; curl's includes its
start-up, which is small beside 2,000 requests. The ratios are curl's time over ours:
1 means as fast.

    python3 bench/http_vs_curl.py [--count N] [--build DIR]
"""

import argparse
import os
import shutil
import socket
import subprocess
import tempfile
import time

from openssl_speed import ROOT, build


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(folder):
    key, crt = os.path.join(folder, "localhost.key"), os.path.join(folder, "localhost.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return crt, key


def start_nginx(folder, port, tls_port):
    www = os.path.join(folder, "www")
    os.makedirs(www)
    with open(os.path.join(www, "big.bin"), "wb") as f:
        f.write(os.urandom(64 << 20))
    with open(os.path.join(www, "small.txt"), "wb") as f:
        f.write(b"x" * 100)
    temp = " ".join("%s_temp_path %s/%s;" % (k, folder, k) for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    crt, key = make_certificate(folder)
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write("daemon off; master_process off; worker_processes 1; pid %s/nginx.pid; error_log %s/error.log;\n"
                "events { worker_connections 64; }\n"
                "http { access_log off; %s keepalive_requests 100000; default_type application/octet-stream;\n"
                "  server { listen 127.0.0.1:%d; listen 127.0.0.1:%d ssl; ssl_certificate %s;\n"
                "    ssl_certificate_key %s; ssl_protocols TLSv1.2 TLSv1.3; root %s; } }\n"
                % (folder, folder, temp, port, tls_port, crt, key, www))
    proc = subprocess.Popen(["nginx", "-p", folder, "-e", os.path.join(folder, "error.log"), "-c", conf])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            socket.create_connection(("127.0.0.1", tls_port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nginx did not start")


def best(runs, cmd):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()
    exe = os.path.join(build(args.build, "bench_http"), "bench_http")
    folder = tempfile.mkdtemp(prefix="tessaly-bench-")
    port, tls_port = free_port(), free_port()
    nginx = start_nginx(folder, port, tls_port)
    try:
        urls = {}
        for scheme, host, p in (("http", "127.0.0.1", port), ("https", "localhost", tls_port)):
            urls[scheme] = ("%s://%s:%d/big.bin" % (scheme, host, p), "%s://%s:%d/small.txt" % (scheme, host, p))
        out = subprocess.run([exe, urls["http"][0], urls["http"][1], str(args.count), urls["https"][0],
                              urls["https"][1]], check=True, capture_output=True, text=True).stdout
        ours = dict(line.split() for line in out.splitlines())
        assert int(ours["big_bytes"]) == 64 << 20, ours
        assert int(ours["tls_big_bytes"]) == 64 << 20, ours
        print("%-40s %10s %10s %7s" % ("case", "ours s", "curl s", "ratio"))
        for scheme, prefix in (("http", ""), ("https", "tls_")):
            big, small = urls[scheme]
            config = os.path.join(folder, "urls_%s.txt" % scheme)
            with open(config, "w") as f:
                for _ in range(args.count):
                    f.write('url = "%s"\noutput = "/dev/null"\n' % small)
            curl_big = best(3, ["curl", "-s", "-k", "-o", "/dev/null", big])
            curl_small = best(3, ["curl", "-s", "-k", "-K", config])
            our_big = float(ours[prefix + "big"]) / 1e9
            our_small = float(ours[prefix + "small"]) / 1e9
            print("%-40s %10.4f %10.4f %7.2f" % ("%s 64 MiB GET" % scheme, our_big, curl_big, curl_big / our_big))
            print("%-40s %10.4f %10.4f %7.2f" % ("%s %d small GETs, one connection" % (scheme, args.count),
                                                our_small, curl_small, curl_small / our_small))
    finally:
        nginx.terminate()
        nginx.wait(10)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
