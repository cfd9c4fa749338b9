#!/usr/bin/env python3
"""Server processor time for a ClientHello carrying many unknown empty extensions, TLS 1.2
and TLS 1.3: `tls_peer serve` on 127.0.0.1 gets one hello per connection (N extensions of
codes no one assigned, four octets each, beside the ones the version needs) and answers it;
the figure is the server's user + system time from before the hello is sent to its first
answer octet, as /proc reads it. The cost should grow with N, not with N squared: the
"per ext" column stays flat from 1,000 to 16,000.

    tls_server_hello_extensions.py TLS_PEER [ROUNDS]

TLS_PEER is tests/tls_peer of a Release tree (cmake -DCMAKE_BUILD_TYPE=Release
-DTESSALY_TESTS=ON, target tls_peer).
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def ext(code, body=b""):
    return struct.pack(">HH", code, len(body)) + body


def vec16(body):
    return struct.pack(">H", len(body)) + body


def hello(count, tls13):
    groups = ext(10, vec16(struct.pack(">H", 29)))
    schemes = ext(13, vec16(struct.pack(">HHH", 0x0804, 0x0401, 0x0403)))
    exts = groups + schemes + ext(11, b"\x01\x00")
    if tls13:
        exts += ext(43, b"\x02\x03\x04") + ext(51, vec16(struct.pack(">HH", 29, 32) + os.urandom(32)))
    # Codes from 0x3000 up that no one assigned, GREASE values passed over.
    codes = (c for c in range(0x3000, 0x10000) if (c >> 8) != (c & 0xFF) or (c & 0x0F) != 0x0A)
    exts += b"".join(ext(next(codes)) for _ in range(count))
    suites = struct.pack(">HH", 0x1301, 0xC02F)
    body = b"\x03\x03" + os.urandom(32) + b"\x00" + vec16(suites) + b"\x01\x00" + vec16(exts)
    message = b"\x01" + len(body).to_bytes(3, "big") + body
    records = b""
    for i in range(0, len(message), 16384):
        piece = message[i:i + 16384]
        records += b"\x16\x03\x01" + struct.pack(">H", len(piece)) + piece
    return records


def one(port, pid, data):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        before = cpu_seconds(pid)
        s.sendall(data)
        s.recv(1)
        return cpu_seconds(pid) - before


def main():
    peer = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as folder:
        crt, key = os.path.join(folder, "c.pem"), os.path.join(folder, "k.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                        "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True, timeout=120)
        server = subprocess.Popen([peer, "serve", "--cert", crt, "--key", key, "--quiet"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        try:
            port = int(server.stdout.readline().split()[1])
            print(f"{'hello':8} {'extensions':>10} {'server cpu s':>13} {'per ext us':>11}")
            for tls13 in (False, True):
                for count in (1000, 4000, 16000):
                    data = hello(count, tls13)
                    # Processor time is counted in ticks: the best of a few rounds.
                    best = min(one(port, server.pid, data) for _ in range(rounds))
                    print(f"{'TLS 1.3' if tls13 else 'TLS 1.2':8} {count:10} {best:13.3f} "
                          f"{best / count * 1e6:11.2f}")
                    time.sleep(0.05)
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
