#!/usr/bin/python3
"""TDS through an SSH tunnel: a 50,000-row fetch and an executemany of 5,000 rows
against the TDS test server, behind one sshd on 127.0.0.1 (its own config, one cipher
and MAC for every client: aes256-ctr with hmac-sha2-256).

  tessaly          through its own tunnel ("Use SSH", the channel in the process)
  pytds, pyodbc    through OpenSSH's `ssh -L` (pyodbc with FreeTDS)
  tessaly-tcp      straight to the server, the floor

Best of --runs wall time, and the client's CPU time in that run: the process's own
(every thread, our tunnel's included) plus, for the `ssh -L` roads, the ssh process's.
The ratios are each road's over tessaly's tunnel.

Not a test: run by hand, as root (it makes a throwaway account), e.g.
    /usr/bin/python3 bench/tds_over_ssh.py --rows 50000 --runs 3
(TESSALY_MODULE_DIR points at the folder holding the built module, default
build/release/python.)
"""
from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

from server_drain import PASSWORD, USER, connect, load_tessaly, start_server  # noqa: E402
from test_ssh_tunnel import ENV, Account, SshServer, free_port, wait_port  # noqa: E402

CIPHER = "aes256-ctr"
MAC = "hmac-sha2-256"


def process_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def own_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def best(runs, work, ssh_pid):
    results = []
    for _ in range(runs):
        cpu0 = own_cpu() + (process_cpu(ssh_pid) if ssh_pid else 0)
        start = time.perf_counter()
        work()
        wall = time.perf_counter() - start
        cpu = own_cpu() + (process_cpu(ssh_pid) if ssh_pid else 0) - cpu0
        results.append((wall, cpu))
    return min(results)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=50000)
    ap.add_argument("--many", type=int, default=5000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: the sshd gets a throwaway account")
    tessaly = load_tessaly()
    server, port = start_server(1024)
    account = Account("be")
    sshd = SshServer("sshd", account, extra=f"Ciphers {CIPHER}\nMACs {MAC}\n")
    forward = free_port()
    ssh = subprocess.Popen(
        ["ssh", "-N", "-c", CIPHER, "-m", MAC, "-p", str(sshd.port), "-i", account.key,
         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
         "-L", f"127.0.0.1:{forward}:127.0.0.1:{port}", f"{account.user}@127.0.0.1"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
    storage = tempfile.mkdtemp(prefix="tessaly-bench-keys-")
    try:
        assert wait_port(forward), "ssh -L did not listen"
        base = (f"Data Source=127.0.0.1,{port};User ID={USER};Password={PASSWORD};Initial Catalog=tessaly;"
                "Connection Timeout=10;DisablePooling=True")
        tunnel = (base + f";Use SSH=True;SSH Host Name=127.0.0.1;SSH Port={sshd.port};"
                  f"SSH User Name={account.user};SSH Client Key={account.key};SSH Storage Path={storage}")
        setup = tessaly.connect(base, autocommit=True)
        cur = setup.cursor()
        cur.execute("IF OBJECT_ID('bench_ssh') IS NOT NULL DROP TABLE bench_ssh")
        cur.execute("CREATE TABLE bench_ssh (id int, name nvarchar(40), amount float)")
        cur.executemany("INSERT INTO bench_ssh VALUES (?, ?, ?)",
                        [(i, "name %d" % i, i * 0.5) for i in range(args.rows)])
        setup.close()
        roads = {
            "tessaly": (lambda: tessaly.connect(tunnel, autocommit=True), "?", None),
            "pytds": (lambda: connect("pytds", forward), "%s", ssh.pid),
            "pyodbc": (lambda: connect("pyodbc", forward), "?", ssh.pid),
            "tessaly-tcp": (lambda: tessaly.connect(base, autocommit=True), "?", None),
        }
        results = {}
        for road, (opener, mark, ssh_pid) in roads.items():
            conn = opener()
            c = conn.cursor()

            def fetch():
                c.execute("SELECT id, name, amount FROM bench_ssh")
                assert len(c.fetchall()) == args.rows

            def many():
                c.execute("CREATE TABLE #m (id int, name nvarchar(40))")
                c.executemany(f"INSERT INTO #m VALUES ({mark}, {mark})", [(i, "n%d" % i) for i in range(args.many)])
                c.execute("DROP TABLE #m")

            results[road] = (best(args.runs, fetch, ssh_pid), best(args.runs, many, ssh_pid))
            conn.close()
        print(f"cipher {CIPHER}, MAC {MAC}; best of {args.runs}")
        print(f"{'road':12} {'fetch wall':>11} {'fetch cpu':>10} {'many wall':>10} {'many cpu':>9}")
        for road, ((fw, fc), (mw, mc)) in results.items():
            print(f"{road:12} {fw:10.3f}s {fc:9.3f}s {mw:9.3f}s {mc:8.3f}s")
        (tfw, tfc), (tmw, tmc) = results["tessaly"]
        for road in ("pytds", "pyodbc", "tessaly-tcp"):
            (fw, fc), (mw, mc) = results[road]
            print(f"{road} / tessaly-ssh: fetch wall {fw / tfw:.2f}, cpu {fc / tfc:.2f}; "
                  f"executemany wall {mw / tmw:.2f}, cpu {mc / tmc:.2f}")
    finally:
        ssh.terminate()
        ssh.wait(10)
        sshd.stop()
        account.remove()
        server.kill()


if __name__ == "__main__":
    main()
