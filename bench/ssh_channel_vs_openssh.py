#!/usr/bin/env python3
"""Throughput of one direct-tcpip channel through a private sshd on 127.0.0.1 to a sink,
for aes128-ctr and aes256-ctr with hmac-sha2-256, aes256-gcm and chacha20-poly1305: bench_ssh_channel
beside ssh -L to the same sink and scp (its original protocol) to /dev/null, with the same sshd and cipher.
The sink answers one byte once it has all the bytes; the channel and ssh -L are timed
from the first byte sent to that answer, scp as its whole run. Logs on as the user
running it with a throwaway key (sshd reads the key list from a temporary directory).

Usage: ssh_channel_vs_openssh.py BUILD_DIR [MIB]   (BUILD_DIR a Release tree
configured with -DTESSALY_BENCH=ON, holding bench/bench_ssh_channel; default 256 MiB)"""

import getpass
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

CASES = [("aes128-ctr", "hmac-sha2-256"), ("aes256-ctr", "hmac-sha2-256"), ("aes256-gcm@openssh.com", "hmac-sha2-256"),
         ("chacha20-poly1305@openssh.com", "hmac-sha2-256")]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def sink(total):
    """A listener that takes `total` bytes per connection and answers one byte."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            def one(c):
                got = 0
                c.settimeout(120)
                while got < total:
                    data = c.recv(1 << 20)
                    if not data:
                        break
                    got += len(data)
                c.sendall(b"!")
                c.close()
            threading.Thread(target=one, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return listener


def wait_port(port, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def main():
    build = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    total = mib << 20
    ours = os.path.join(build, "bench", "bench_ssh_channel")
    user = getpass.getuser()
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        for name in ("host", "client"):
            subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", os.path.join(tmp, name)], check=True)
        with open(os.path.join(tmp, "client.pub")) as f, open(os.path.join(tmp, "authorized_keys"), "w") as out:
            out.write(f.read())
        port = free_port()
        with open(os.path.join(tmp, "sshd_config"), "w") as f:
            f.write("ListenAddress 127.0.0.1\nPort %d\nPidFile none\nUsePAM no\nStrictModes no\n"
                    "HostKey %s/host\nAuthorizedKeysFile %s/authorized_keys\nPermitRootLogin prohibit-password\n"
                    "Ciphers aes128-ctr,aes256-ctr,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com\n" % (port, tmp, tmp))
        os.makedirs("/run/sshd", exist_ok=True)
        sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(tmp, "sshd_config")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        listener = sink(total)
        sink_port = listener.getsockname()[1]
        payload = os.path.join(tmp, "payload")
        with open(payload, "wb") as f:
            f.write(b"\x5a" * total)
        common = ["-i", os.path.join(tmp, "client"), "-o", "StrictHostKeyChecking=no", "-o",
                  "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"]
        rows = []
        try:
            wait_port(port)
            for cipher, mac in CASES:
                out = subprocess.run([ours, str(port), user, os.path.join(tmp, "client"), os.path.join(tmp, "host.pub"),
                                      str(sink_port), str(mib), cipher, mac],
                                     capture_output=True, text=True, check=True).stdout
                our_rate = float(re.search(r"mib_per_second ([\d.]+)", out).group(1))

                local = free_port()
                tunnel = subprocess.Popen(["ssh"] + common + ["-c", cipher, "-m", mac, "-N", "-p", str(port), "-L",
                                          "127.0.0.1:%d:127.0.0.1:%d" % (local, sink_port), "%s@127.0.0.1" % user])
                try:
                    wait_port(local)
                    block = b"\x5a" * (1 << 20)
                    with socket.create_connection(("127.0.0.1", local)) as s:
                        s.settimeout(120)
                        start = time.perf_counter()
                        for _ in range(mib):
                            s.sendall(block)
                        s.recv(1)
                        tunnel_rate = mib / (time.perf_counter() - start)
                finally:
                    tunnel.terminate()
                    tunnel.wait(10)

                start = time.perf_counter()
                subprocess.run(["scp", "-O"] + common + ["-c", cipher, "-o", "MACs=" + mac, "-P", str(port), payload,
                                "%s@127.0.0.1:/dev/null" % user], check=True)
                scp_rate = mib / (time.perf_counter() - start)
                rows.append((cipher, our_rate, tunnel_rate, scp_rate))
        finally:
            listener.close()
            sshd.terminate()
            sshd.wait(10)
    print("%-32s %10s %10s %10s %12s %12s" % ("cipher", "tessaly", "ssh -L", "scp", "ours/ssh -L", "ours/scp"))
    for cipher, ours_rate, tunnel_rate, scp_rate in rows:
        print("%-32s %8.1f/s %8.1f/s %8.1f/s %12.2f %12.2f" % (cipher, ours_rate, tunnel_rate, scp_rate,
                                                             ours_rate / tunnel_rate, ours_rate / scp_rate))
    print("(MiB per second, %d MiB each)" % mib)
    return 0


if __name__ == "__main__":
    sys.exit(main())
