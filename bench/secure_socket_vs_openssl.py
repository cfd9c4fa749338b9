#!/usr/bin/env python3
"""Bulk transfer through the secure socket beside openssl, both ways, on 127.0.0.1
(RSA-2048 certificate, x25519), MB/s as ratios, in ROUNDS interleaved rounds:
  - receive: a 64 MiB file served by openssl s_server -WWW, read by bench_secure_socket
    and by openssl s_time -www on the same server; TLS 1.2 (ECDHE-RSA with AES-128-GCM)
    and TLS 1.3 (TLS_AES_128_GCM_SHA256), reads on the caller's thread and in the
    background. A round is one s_time run of a second (new connections, -new: its rate
    is its bytes read over its wall time) and FETCHES files read by ours each way (bytes
    over the time from the first connection to the end of the last). "cpu" is the ratio
    of the processor time per byte (user and system, of the whole client process, the
    handshakes included) of openssl to ours, medians again: less sensitive than the
    rates to what else the machine runs. "switches" is the median of our process's
    voluntary context switches per round (a waiting reader woken per record shows
    there).
  - send: 64 MiB written by bench_secure_socket (writes of 64 KiB, and the whole 64 MiB
    in one write) and by openssl s_client reading the same bytes from its stdin, each to
    a sink of its own: a TLS server on Python's ssl that reads to the end, checks the
    count and notes when the first and the last record came. The rate is the bytes after
    the first record over the time between the two, on the sink's clock for every
    sender: the transfer alone, without the process start, the sender's buffer, the
    handshake or the close.
Each row prints the median rate of each side over the rounds, the ratio of the medians
and the lowest and highest ratio of a single round. The machine's load average is printed
before and after: on a shared machine compare the medians, and only rows run under
the same load.

Usage: secure_socket_vs_openssl.py BUILD_DIR [ROUNDS]   (BUILD_DIR a Release tree
configured with -DTESSALY_BENCH=ON, holding bench/bench_secure_socket; ROUNDS 5)"""

import os
import re
import resource
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SIZE = 64 << 20
FETCHES = 2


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


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def s_time_rate(port, args):
    """MB/s and processor seconds per GB of one s_time run."""
    # s_time stops starting connections after -time seconds.
    start, cpu = time.monotonic(), children_cpu()
    out = subprocess.run(["openssl", "s_time", "-connect", "127.0.0.1:%d" % port, "-www", "/big.bin", "-new",
                          "-time", "1"] + args, capture_output=True, text=True).stdout
    elapsed, cpu = time.monotonic() - start, children_cpu() - cpu
    m = re.search(r"(\d+) connections in [\d.]+s; [\d.]+ connections/user sec, bytes read (\d+)", out)
    if not m or int(m.group(2)) < SIZE:
        raise RuntimeError("s_time: " + out[-400:])
    return int(m.group(2)) / elapsed / 1e6, cpu / int(m.group(2)) * 1e9


def our_rate(ours, port, suite, mode):
    """MB/s, processor seconds per GB and voluntary context switches of one run."""
    cpu = children_cpu()
    out = subprocess.run([ours, str(port), "big.bin", str(FETCHES), suite] + mode, capture_output=True, text=True,
                         check=True).stdout
    cpu = children_cpu() - cpu
    m = re.search(r"bytes (\d+) seconds [\d.]+ mb_per_second ([\d.]+) switches (\d+)", out)
    if not m or int(m.group(1)) < FETCHES * SIZE:
        raise RuntimeError("bench_secure_socket: " + out[-400:])
    return float(m.group(2)), cpu / int(m.group(1)) * 1e9, int(m.group(3))


class Sink(threading.Thread):
    """One TLS connection on 127.0.0.1 read to its end; `rate` is MB/s from the first
    record to the last, or "short N" when N bytes came instead of SIZE."""

    def __init__(self, crt, key, tls13):
        super().__init__(daemon=True)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(crt, key)
        version = ssl.TLSVersion.TLSv1_3 if tls13 else ssl.TLSVersion.TLSv1_2
        self.context.minimum_version = self.context.maximum_version = version
        if not tls13:
            self.context.set_ciphers("ECDHE-RSA-AES128-GCM-SHA256")
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.rate = "no connection"

    def run(self):
        try:
            raw, _ = self.listener.accept()
            raw.settimeout(60)
            with self.context.wrap_socket(raw, server_side=True) as tls:
                view = memoryview(bytearray(1 << 20))
                total, first, first_bytes, last = 0, None, 0, None
                while True:
                    try:
                        n = tls.recv_into(view)
                    except (ssl.SSLEOFError, ConnectionResetError):
                        break
                    if n == 0:
                        break
                    last = time.perf_counter()
                    if first is None:
                        first, first_bytes = last, n
                    total += n
            self.rate = (total - first_bytes) / (last - first) / 1e6 if total == SIZE else "short %d" % total
        except Exception as e:  # noqa: BLE001 - shown in the table
            self.rate = "error %s" % e
        finally:
            self.listener.close()


def send_rate(directory, crt, key, tls13, argv):
    sink = Sink(crt, key, tls13)
    sink.start()
    with open(os.path.join(directory, "big.bin"), "rb") as data:
        subprocess.run([a.replace("PORT", str(sink.port)) for a in argv], stdin=data, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=120)
    sink.join(60)
    return sink.rate


def row(name, peer, ours, cpu=None, switches=None):
    """A table row from the rates of the rounds (a text in place of a rate: that failure);
    `cpu` pairs openssl's and our processor seconds per GB, round by round."""
    failed = [r for r in peer + ours if isinstance(r, str)]
    if failed:
        print("%-22s %s" % (name, failed[0]))
        return
    ratios = [o / p for o, p in zip(ours, peer)]
    line = "%-22s %9.1f %9.1f %7.2f %5.2f-%-5.2f" % (name, statistics.median(peer), statistics.median(ours),
                                                      statistics.median(ours) / statistics.median(peer),
                                                      min(ratios), max(ratios))
    if cpu is not None:
        line += " %5.2f %5.2f %5.2f" % (statistics.median([p for p, _ in cpu]), statistics.median([o for _, o in cpu]),
                                       statistics.median([p for p, _ in cpu]) / statistics.median([o for _, o in cpu]))
    if switches is not None:
        line += " %9d" % statistics.median(switches)
    print(line, flush=True)


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    ours = os.path.join(build, "bench", "bench_secure_socket")
    rows = [
        ("TLS 1.2", False, ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"],
         ["-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], "ECDHE_RSA_AES_128_GCM_SHA256"),
        ("TLS 1.3", True, ["-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"],
         ["-ciphersuites", "TLS_AES_128_GCM_SHA256"], "AES_128_GCM_SHA256"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        key, crt = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                        "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True)
        with open(os.path.join(tmp, "big.bin"), "wb") as f:
            f.write(os.urandom(SIZE))
        print("load average %.2f %.2f %.2f; %d interleaved rounds, medians" % (os.getloadavg() + (rounds,)))
        head = "%-22s %9s %9s %7s %11s"
        print((head + " %5s %5s %5s %9s") % ("MB/s, 64 MiB file", "openssl", "tessaly", "ratio", "per round",
                                           "s/GB", "ours", "cpu", "switches"))
        for name, _, server_args, s_time_args, suite in rows:
            server, port = start_server(tmp, crt, key, server_args)
            try:
                peer, caller, background = [], [], []
                for _ in range(rounds):
                    peer.append(s_time_rate(port, s_time_args))
                    caller.append(our_rate(ours, port, suite, []))
                    background.append(our_rate(ours, port, suite, ["async"]))
                for label, runs in ((" caller reads", caller), (" background", background)):
                    row(name + label, [r for r, _ in peer], [r for r, _, _ in runs],
                        [(p, o) for (_, p), (_, o, _) in zip(peer, runs)], [s for _, _, s in runs])
            finally:
                server.kill()
                server.wait(10)
        print(head % ("MB/s, 64 MiB sent", "openssl", "tessaly", "ratio", "per round"))
        for name, tls13, _, s_time_args, suite in rows:
            peer, chunks, whole = [], [], []
            for _ in range(rounds):
                peer.append(send_rate(tmp, crt, key, tls13, ["openssl", "s_client", "-connect", "127.0.0.1:PORT",
                                                             "-nocommands"] + s_time_args))
                chunks.append(send_rate(tmp, crt, key, tls13, [ours, "send", "PORT", str(SIZE >> 20), suite]))
                whole.append(send_rate(tmp, crt, key, tls13,
                                       [ours, "send", "PORT", str(SIZE >> 20), suite, "sync", str(SIZE)]))
            row(name + " 64 KiB writes", peer, chunks)
            row(name + " one write", peer, whole)
        print("load average %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
