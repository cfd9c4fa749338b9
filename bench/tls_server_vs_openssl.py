#!/usr/bin/env python3
"""The server end of the TLS handshake under load: `openssl s_time` against `tls_peer serve`
and against `openssl s_server` on 127.0.0.1, same RSA-2048 certificate, same suite, same group,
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

The clients offer X25519 first (a policy file of the bench's own, see CLIENT_CONF) and
s_server is held to it; each row names the group each server took ("groups o/t", one
s_client handshake before the run). With TLS_BENCH_HOST_GROUPS=1 the clients keep the
host's policy and s_server takes what the client lists first, as ours does: both then
run on the host's first group.

Measured on the 15-core development machine (Release tree, 4 s a row, two runs): a full
handshake cost our server 2.3-3.0 ms of processor time in TLS 1.2 and 2.3 ms in TLS 1.3,
openssl s_server 1.6-1.7 and 1.7 ms (ratios 1.5-1.8 and 1.3-1.4); resumed, 0.15 against
0.16-0.18 ms in TLS 1.2 (0.85-0.94) and 0.43-0.45 against 0.59-0.67 ms in TLS 1.3
(0.64-0.77), all on X25519. Since the key keeps its RSA blinding pair and squares it
between uses (an inverse every 32 signatures, not every one), a full handshake costs
1.35-1.44 against 1.24-1.33 ms in TLS 1.2 (1.08) and 1.52-1.75 against 1.42-1.55 ms in
TLS 1.3 (1.07-1.13); the build before it, in the same runs, 2.21-2.29 against 1.36-1.51
(1.52-1.63) and 2.26-3.19 against 1.50-1.97 ms (1.51-1.62). The 6.8/6.4/4.0 ms measured
earlier (ratios 4.2, 3.1, 4.3) were P-384 handshakes against openssl's X25519 ones: this host's openssl policy lists
P-384, P-521, P-256, X25519, so s_time offered P-384 first (and, in TLS 1.3, its key
share); our server took the client's first group both allow, while s_server was held to
X25519 by -groups. With TLS_BENCH_HOST_GROUPS=1 both run on P-384: full 6.8-7.2 against
5.2-6.0 ms in TLS 1.2 (1.2-1.3), 5.6-7.8 against 4.5-5.9 ms in TLS 1.3 (1.2-1.3), TLS 1.3
resumed (its key share is still exchanged) 4.3-4.4 against 3.3-4.4 ms (1.0-1.3).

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


def start_s_server(crt, key, args, held):
    port = free_port()
    server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", crt, "-key", key,
                               "-www"] + (["-groups", "X25519"] if held else []) + args,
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


# The client's groups, X25519 first: s_time takes no -groups, and a host's openssl may
# carry a system policy that lists another group first (this machine's lists P-384,
# P-521, P-256, X25519), which a server following the client's order then takes. The
# file replaces that policy for the bench's own clients only.
CLIENT_CONF = """openssl_conf = init
[init]
ssl_conf = ssl
[ssl]
system_default = groups
[groups]
Groups = X25519:P-256:P-384:P-521
"""


def client_env(conf):
    """The clients' environment: the bench's policy file, or the host's own (conf None)."""
    env = dict(os.environ)
    if conf is not None:
        env["OPENSSL_CONF"] = conf
    return env


def negotiated_group(port, args, conf):
    """The group the server took for one s_client handshake with the bench's client
    policy ("Server Temp Key"), or "?"."""
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port] + args, input="",
                         capture_output=True, text=True, timeout=20, env=client_env(conf)).stdout
    m = re.search(r"Server Temp Key: (?:ECDH, )?([^,\n]+)", out)
    return m.group(1) if m else "?"


def s_time_run(port, seconds, args, pid, conf):
    before = cpu_seconds(pid)
    out = subprocess.run(["openssl", "s_time", "-connect", "127.0.0.1:%d" % port, "-time", str(seconds)] + args,
                         capture_output=True, text=True, env=client_env(conf)).stdout
    spent = cpu_seconds(pid) - before
    # With -reuse s_time prints a first block for its one new connection; the last
    # block is the measured one.
    found = re.findall(r"(\d+) connections in ([\d.]+)s", out)
    if not found:
        raise RuntimeError("s_time measured nothing: " + out[-300:])
    count, elapsed = found[-1]
    total = sum(int(c) for c, _ in found)
    return int(count) / float(elapsed), 1000.0 * spent / max(total, 1)


def measure(start, seconds, s_time_args, probe_args, conf):
    """Handshakes per second, the server's processor time per handshake (ms) and the group
    it took."""
    server, port = start()
    try:
        group = negotiated_group(port, probe_args, conf)
        return s_time_run(port, seconds, s_time_args, server.pid, conf) + (group,)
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
        host_groups = os.environ.get("TLS_BENCH_HOST_GROUPS") == "1"
        conf = None if host_groups else os.path.join(tmp, "client.cnf")
        if conf is not None:
            with open(conf, "w") as f:
                f.write(CLIENT_CONF)
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "req", "-x509", "-new", "-key", key, "-out", crt, "-subj", "/CN=localhost",
                        "-days", "2"], check=True, capture_output=True)
        print("%-16s %14s %14s %7s %12s %12s %7s  %s" % ("handshakes/s", "openssl", "tessaly", "ratio",
                                                          "cpu ms/hs o", "cpu ms/hs t", "ratio", "groups o/t"))
        for name, server_args, our_args, s_time_args in rows:
            # The probe's handshake is a full one of the row's version and suite.
            probe = [a for a in s_time_args if a not in ("-new", "-reuse", "-www", "/")] + [server_args[0]]
            theirs, their_cpu, their_group = measure(lambda: start_s_server(crt, key, server_args, not host_groups),
                                                     seconds, s_time_args, probe, conf)
            ours, our_cpu, our_group = measure(lambda: start_ours(peer, crt, key, our_args), seconds, s_time_args,
                                               probe, conf)
            print("%-16s %14.1f %14.1f %7.2f %12.2f %12.2f %7.2f  %s/%s" % (
                name, theirs, ours, ours / theirs, their_cpu, our_cpu, our_cpu / max(their_cpu, 1e-9), their_group,
                our_group))
        if premaster:
            print()
            sys.stdout.flush()
            subprocess.run([premaster, crt, key], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
