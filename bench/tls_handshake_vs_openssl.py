#!/usr/bin/env python3
"""TLS handshakes per second against openssl s_server on 127.0.0.1, RSA-2048 certificate,
x25519, beside openssl s_time on the same server, as ratios:
  - TLS 1.2 full handshakes, ECDHE-RSA with AES-128-GCM (s_time -new);
  - TLS 1.3 full handshakes, TLS_AES_128_GCM_SHA256, each asking "GET /" (s_time -new -www /);
  - TLS 1.3 resumed handshakes with the ticket of the round before (s_time -reuse -www /).

Usage: tls_handshake_vs_openssl.py BUILD_DIR [SECONDS]   (BUILD_DIR a Release tree
configured with -DTESSALY_BENCH=ON, holding bench/bench_tls_handshake)"""

import os
import re
import socket
import subprocess
import sys
import tempfile


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_server(crt, key, args):
    port = free_port()
    server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", crt, "-key", key,
                               "-groups", "X25519", "-www"] + args,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    line = b""
    while b"ACCEPT" not in line:
        line = server.stdout.readline()
        if not line:
            raise RuntimeError("s_server did not start")
    return server, port


def s_time_rate(port, seconds, args):
    out = subprocess.run(["openssl", "s_time", "-connect", "127.0.0.1:%d" % port, "-time", str(seconds)] + args,
                         capture_output=True, text=True).stdout
    # With -reuse s_time prints a first block for its one new connection; the last
    # block is the measured one.
    found = re.findall(r"(\d+) connections in ([\d.]+)s", out)
    count, elapsed = found[-1]
    return int(count) / float(elapsed)


def our_rate(ours, port, seconds, extra):
    out = subprocess.run([ours, str(port), str(seconds)] + extra, capture_output=True, text=True, check=True).stdout
    m = re.search(r"handshakes (\d+) resumed (\d+) seconds [\d.]+ per_second ([\d.]+)", out)
    return float(m.group(3)), int(m.group(1)), int(m.group(2))


def main():
    build = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    ours = os.path.join(build, "bench", "bench_tls_handshake")
    rows = [
        ("TLS 1.2 full", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"],
         ["-new", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], ["ECDHE_RSA_AES_128_GCM_SHA256"]),
        ("TLS 1.3 full", ["-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"],
         ["-new", "-www", "/", "-ciphersuites", "TLS_AES_128_GCM_SHA256"], ["AES_128_GCM_SHA256", "new"]),
        ("TLS 1.3 resumed", ["-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"],
         ["-reuse", "-www", "/", "-ciphersuites", "TLS_AES_128_GCM_SHA256"], ["AES_128_GCM_SHA256", "reuse"]),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        key, crt = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                        "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True)
        print("%-16s %14s %14s %7s" % ("handshakes/s", "openssl s_time", "tessaly", "ratio"))
        for name, server_args, s_time_args, bench_args in rows:
            server, port = start_server(crt, key, server_args)
            try:
                peer = s_time_rate(port, seconds, s_time_args)
                rate, count, resumed = our_rate(ours, port, seconds, bench_args)
            finally:
                server.kill()
                server.wait(10)
            note = " (%d of %d resumed)" % (resumed, count) if "reuse" in bench_args else ""
            print("%-16s %14.1f %14.1f %7.2f%s" % (name, peer, rate, rate / peer, note))
    return 0


if __name__ == "__main__":
    sys.exit(main())
