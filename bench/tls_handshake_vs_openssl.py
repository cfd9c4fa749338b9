#!/usr/bin/env python3
"""Full TLS 1.2 handshakes per second, ECDHE-RSA with AES-128-GCM on an RSA-2048
certificate, against one openssl s_server on 127.0.0.1: openssl s_time -new (no session
reuse) beside bench_tls_handshake, as a ratio.

Usage: tls_handshake_vs_openssl.py BUILD_DIR [SECONDS]   (BUILD_DIR a Release tree
configured with -DTESSALY_BENCH=ON, holding bench/bench_tls_handshake)"""

import os
import re
import socket
import subprocess
import sys
import tempfile


def main():
    build = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    ours = os.path.join(build, "bench", "bench_tls_handshake")
    with tempfile.TemporaryDirectory() as tmp:
        key, crt = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                        "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", crt, "-key", key,
                                   "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-groups", "X25519",
                                   "-www"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            line = b""
            while b"ACCEPT" not in line:
                line = server.stdout.readline()
                if not line:
                    raise RuntimeError("s_server did not start")
            peer = subprocess.run(["openssl", "s_time", "-connect", "127.0.0.1:%d" % port, "-new", "-time",
                                   str(seconds), "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"],
                                  capture_output=True, text=True).stdout
            m = re.search(r"(\d+) connections in ([\d.]+)s", peer)
            peer_rate = int(m.group(1)) / float(m.group(2))
            out = subprocess.run([ours, str(port), str(seconds)], capture_output=True, text=True, check=True).stdout
            our_rate = float(re.search(r"per_second ([\d.]+)", out).group(1))
        finally:
            server.kill()
            server.wait(10)
    print("openssl s_time -new: %.1f handshakes/s" % peer_rate)
    print("tessaly client:      %.1f handshakes/s" % our_rate)
    print("ratio (ours / openssl): %.2f" % (our_rate / peer_rate))
    return 0


if __name__ == "__main__":
    sys.exit(main())
