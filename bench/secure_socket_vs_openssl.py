#!/usr/bin/env python3
"""Bulk transfer through the secure socket beside openssl, both ways, on 127.0.0.1
(RSA-2048 certificate, x25519), MB/s as ratios:
  - receive: a 64 MiB file served by openssl s_server -WWW, read by bench_secure_socket
    and by openssl s_time -www on the same server; TLS 1.2 (ECDHE-RSA with AES-128-GCM)
    and TLS 1.3 (TLS_AES_128_GCM_SHA256), reads on the caller's thread and in the
    background. s_time's rate is its bytes read over the wall time of its run (new
    connections, -new); "switches" is our process's voluntary context switches over all
    its rounds (a waiting reader woken per record shows there).
  - send: 64 MiB written to openssl s_server (what it receives goes to a file, whose size
    is checked) by bench_secure_socket (writes of 64 KiB, and the whole 64 MiB in one
    write) and by openssl s_client reading the same bytes from its stdin. Each rate is
    the bytes over the wall time of the client's process (start, handshake, transfer,
    close), the best of ROUNDS runs, so both sides pay the same fixed costs.
The load average is printed first: compare figures only from a quiet machine.

Usage: secure_socket_vs_openssl.py BUILD_DIR [ROUNDS]   (BUILD_DIR a Release tree
configured with -DTESSALY_BENCH=ON, holding bench/bench_secure_socket)"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import time

SIZE = 64 << 20


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_server(directory, crt, key, args):
    port = free_port()
    server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", crt, "-key", key,
                               "-groups", "X25519", "-WWW"] + args, cwd=directory,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    line = b""
    while b"ACCEPT" not in line:
        line = server.stdout.readline()
        if not line:
            raise RuntimeError("s_server did not start")
    # Its log is not read from here on: it must not fill the pipe.
    server.stdout.close()
    return server, port


def s_time_rate(port, rounds, args):
    # s_time stops starting connections after -time seconds: one second makes it fetch
    # the file about as often as the rounds below, however fast each fetch is.
    start = time.monotonic()
    out = subprocess.run(["openssl", "s_time", "-connect", "127.0.0.1:%d" % port, "-www", "/big.bin", "-new",
                          "-time", str(max(1, rounds // 2))] + args,
                         capture_output=True, text=True).stdout
    elapsed = time.monotonic() - start
    m = re.search(r"(\d+) connections in [\d.]+s; [\d.]+ connections/user sec, bytes read (\d+)", out)
    if not m or int(m.group(2)) < SIZE:
        raise RuntimeError("s_time: " + out[-400:])
    return int(m.group(2)) / elapsed / 1e6


def our_rate(ours, port, rounds, suite, mode):
    out = subprocess.run([ours, str(port), "big.bin", str(rounds), suite] + mode, capture_output=True, text=True,
                         check=True).stdout
    m = re.search(r"bytes (\d+) seconds [\d.]+ mb_per_second ([\d.]+) switches (\d+)", out)
    if not m or int(m.group(1)) < rounds * SIZE:
        raise RuntimeError("bench_secure_socket: " + out[-400:])
    return float(m.group(2)), int(m.group(3))


def send_rate(directory, crt, key, server_args, argv, rounds):
    # One s_server per run: its output file then holds exactly what that client sent.
    best = 0.0
    for _ in range(rounds):
        port = free_port()
        out_path = os.path.join(directory, "received.bin")
        with open(out_path, "wb") as out:
            # s_server ends the connection when its stdin ends: a pipe kept open holds it.
            server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", crt,
                                       "-key", key, "-groups", "X25519", "-quiet"] + server_args,
                                      stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise RuntimeError("s_server did not start")
                    time.sleep(0.02)
            with open(os.path.join(directory, "big.bin"), "rb") as data:
                start = time.monotonic()
                subprocess.run([a.replace("PORT", str(port)) for a in argv], stdin=data,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)
                elapsed = time.monotonic() - start
            # What the client wrote may still be on its way to the file.
            wait_until = time.monotonic() + 5
            while os.path.getsize(out_path) < SIZE and time.monotonic() < wait_until:
                time.sleep(0.01)
            got = os.path.getsize(out_path)
            if got != SIZE:
                return "short %d" % got
            best = max(best, SIZE / elapsed / 1e6)
        finally:
            server.kill()
            server.wait(10)
    return best


def shown(rate):
    return rate if isinstance(rate, str) else "%.1f" % rate


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    ours = os.path.join(build, "bench", "bench_secure_socket")
    rows = [
        ("TLS 1.2", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], ["-cipher", "ECDHE-RSA-AES128-GCM-SHA256"],
         "ECDHE_RSA_AES_128_GCM_SHA256"),
        ("TLS 1.3", ["-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"],
         ["-ciphersuites", "TLS_AES_128_GCM_SHA256"], "AES_128_GCM_SHA256"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        key, crt = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                        "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True)
        with open(os.path.join(tmp, "big.bin"), "wb") as f:
            f.write(os.urandom(SIZE))
        print("load average %.2f %.2f %.2f" % os.getloadavg())
        print("%-22s %14s %10s %7s %9s" % ("MB/s, 64 MiB file", "openssl s_time", "tessaly", "ratio", "switches"))
        for name, server_args, s_time_args, suite in rows:
            server, port = start_server(tmp, crt, key, server_args)
            try:
                peer = s_time_rate(port, rounds, s_time_args)
                for mode, label in (([], "caller reads"), (["async"], "background")):
                    rate, switches = our_rate(ours, port, rounds, suite, mode)
                    print("%-22s %14.1f %10.1f %7.2f %9d" % (name + " " + label, peer, rate, rate / peer, switches))
            finally:
                server.kill()
                server.wait(10)
        print("%-22s %14s %10s %7s" % ("MB/s, 64 MiB sent", "openssl s_client", "tessaly", "ratio"))
        for name, server_args, s_time_args, suite in rows:
            peer = send_rate(tmp, crt, key, server_args,
                             ["openssl", "s_client", "-connect", "127.0.0.1:PORT", "-nocommands"]
                             + s_time_args, rounds)
            for label, mode in (("64 KiB writes", []), ("one write", ["sync", str(SIZE)])):
                rate = send_rate(tmp, crt, key, server_args,
                                 [ours, "send", "PORT", str(SIZE >> 20), suite] + mode, rounds)
                # "short N": the sink received only N bytes (data lost at the close).
                ratio = "%.2f" % (rate / peer) if not isinstance(peer, str) and not isinstance(rate, str) else "-"
                print("%-22s %16s %10s %7s" % (name + " " + label, shown(peer), shown(rate), ratio))


if __name__ == "__main__":
    main()
