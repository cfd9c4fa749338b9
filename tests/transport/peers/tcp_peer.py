#!/usr/bin/env python3
"""A TCP peer for the transport tests: listens on 127.0.0.1, prints its port, accepts
one connection, sends a payload in pieces of the given sizes (cycled) with a pause
between pieces, then closes. Every wait is bounded, so a test that fails never
leaves it hanging.

usage: tcp_peer.py PAYLOAD PIECES DELAY_MS
  PAYLOAD   hex:<hex digits>  or  pattern:<size>:<seed> (the tests' Pattern())
  PIECES    comma-separated piece sizes, e.g. 1,7,1000
  DELAY_MS  pause after each piece"""

import socket
import sys
import time


def pattern(size, seed):
    out = bytearray(size)
    for i in range(size):
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (seed >> 16) & 0xFF
    return bytes(out)


def payload(request):
    kind, _, rest = request.partition(":")
    if kind == "hex":
        return bytes.fromhex(rest)
    size, seed = rest.split(":")
    return pattern(int(size), int(seed))


def main():
    data = payload(sys.argv[1])
    pieces = [int(p) for p in sys.argv[2].split(",")]
    delay = int(sys.argv[3]) / 1000.0
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        server.settimeout(10)
        print(server.getsockname()[1], flush=True)
        conn, _ = server.accept()
        with conn:
            conn.settimeout(10)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pos, i = 0, 0
            while pos < len(data):
                n = pieces[i % len(pieces)]
                conn.sendall(data[pos:pos + n])
                pos += n
                i += 1
                if delay:
                    time.sleep(delay)


if __name__ == "__main__":
    main()
