#!/usr/bin/env python3
"""The server end of the TLS handshake under load: `openssl s_time` against `tls_peer serve`
and against `openssl s_server` on 127.0.0.1, same RSA-2048 certificate, same suite, x25519,
as handshakes per second and their ratio (ours / openssl's):
  - TLS 1.2 full (s_time -new) and resumed by session ticket (s_time -reuse),
    ECDHE-RSA with AES-128-GCM;
  - TLS 1.3 full and resumed by pre-shared key, TLS_AES_128_GCM_SHA256; each connection
    asks "GET /" (-www /) so that s_time reads the tickets that come after the handshake.
Beside each rate, the server's processor time (user and system, from /proc) per handshake
in milliseconds, and its ratio (ours / openssl's): the rate is bounded by the client too,
the processor time is the server's own cost.
Both servers answer the request (s_server -www with its status page, tls_peer serve --www
with a short reply) and run one connection at a time.

With BENCH_TLS_PREMASTER (bench/bench_tls_premaster of a Release tree with
-DTESSALY_BENCH=ON) it then times the server's RSA ClientKeyExchange for a good premaster
block and each bad kind, on the same key: ratios near 1 say a bad block costs what a good
one costs.

Measured on the 15-core development machine (Release tree, 4 s a row): a full handshake cost
our server 6.8 ms of processor time in TLS 1.2 and 6.4 ms in TLS 1.3, openssl s_server 1.6 and
2.1 ms (ratios 4.2 and 3.1); resumed, 0.24 against 0.22 ms in TLS 1.2 (1.07) and 4.0 against
0.9 ms in TLS 1.3 (4.3). A profile of the TLS 1.2 full row (perf, tls_peer serve): 41% in the
P-384 field multiplication (ECFixed::TMontField::Mul), 12% in its point addition, 16% in the
RSA signature's Montgomery multiplication. s_time offers X25519 first, and s_server is held
to it, but our server answered with secp384r1 (s_client shows "Server Temp Key: ECDH,
secp384r1" in both versions): its choice of group, not its arithmetic, is most of the ratio.

Usage: tls_server_vs_openssl.py TLS_PEER [SECONDS [BENCH_TLS_PREMASTER]]   (TLS_PEER built
in a Release tree: cmake -DCMAKE_BUILD_TYPE=Release -DTESSALY_TESTS=ON, target tls_peer)"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_s_server(crt, key, args):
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


def start_ours(peer, crt, key, args):
    # Its lines go to a file: a pipe nobody reads would stop it once full.
    log = tempfile.TemporaryFile(mode="w+")
    server = subprocess.Popen([peer, "serve", "--cert", crt, "--key", key, "--www", "--quiet"] + args,
                              stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        log.seek(0)
        m = re.match(r"port (\d+)", log.readline())
        if m:
            return server, int(m.group(1))
        time.sleep(0.05)
    server.kill()
    raise RuntimeError("tls_peer serve did not start")


def cpu_seconds(pid):
    """The processor time (user and system) the process has spent so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def s_time_run(port, seconds, args, pid):
    before = cpu_seconds(pid)
    out = subprocess.run(["openssl", "s_time", "-connect", "127.0.0.1:%d" % port, "-time", str(seconds)] + args,
                         capture_output=True, text=True).stdout
    spent = cpu_seconds(pid) - before
    # With -reuse s_time prints a first block for its one new connection; the last
    # block is the measured one.
    found = re.findall(r"(\d+) connections in ([\d.]+)s", out)
    if not found:
        raise RuntimeError("s_time measured nothing: " + out[-300:])
    count, elapsed = found[-1]
    total = sum(int(c) for c, _ in found)
    return int(count) / float(elapsed), 1000.0 * spent / max(total, 1)


def measure(start, seconds, s_time_args):
    """Handshakes per second and the server's processor time per handshake (ms)."""
    server, port = start()
    try:
        return s_time_run(port, seconds, s_time_args, server.pid)
    finally:
        server.kill()
        server.wait(10)


def main():
    peer = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    premaster = sys.argv[3] if len(sys.argv) > 3 else None
    tls12 = "ECDHE-RSA-AES128-GCM-SHA256"
    tls13 = "TLS_AES_128_GCM_SHA256"
    rows = [
        ("TLS 1.2 full", ["-tls1_2", "-cipher", tls12], ["--max", "1.2", "--ciphers", "ECDHE_RSA_AES_128_GCM_SHA256"],
         ["-new", "-cipher", tls12]),
        ("TLS 1.2 resumed", ["-tls1_2", "-cipher", tls12],
         ["--max", "1.2", "--ciphers", "ECDHE_RSA_AES_128_GCM_SHA256", "--tickets", "1"],
         ["-reuse", "-cipher", tls12]),
        ("TLS 1.3 full", ["-tls1_3", "-ciphersuites", tls13], ["--min", "1.3", "--max", "1.3", "--ciphers",
                                                                 "AES_128_GCM_SHA256"],
         ["-new", "-www", "/", "-ciphersuites", tls13]),
        ("TLS 1.3 resumed", ["-tls1_3", "-ciphersuites", tls13, "-num_tickets", "1"],
         ["--min", "1.3", "--max", "1.3", "--ciphers", "AES_128_GCM_SHA256", "--tickets", "1"],
         ["-reuse", "-www", "/", "-ciphersuites", tls13]),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        key, crt = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "req", "-x509", "-new", "-key", key, "-out", crt, "-subj", "/CN=localhost",
                        "-days", "2"], check=True, capture_output=True)
        print("%-16s %14s %14s %7s %12s %12s %7s" % ("handshakes/s", "openssl", "tessaly", "ratio",
                                                      "cpu ms/hs o", "cpu ms/hs t", "ratio"))
        for name, server_args, our_args, s_time_args in rows:
            theirs, their_cpu = measure(lambda: start_s_server(crt, key, server_args), seconds, s_time_args)
            ours, our_cpu = measure(lambda: start_ours(peer, crt, key, our_args), seconds, s_time_args)
            print("%-16s %14.1f %14.1f %7.2f %12.2f %12.2f %7.2f" % (name, theirs, ours, ours / theirs, their_cpu,
                                                                   our_cpu, our_cpu / max(their_cpu, 1e-9)))
        if premaster:
            print()
            sys.stdout.flush()
            subprocess.run([premaster, crt, key], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
