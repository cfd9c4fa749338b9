#!/usr/bin/env python3
"""A WebSocket server (standard library only) that sends faster than a client reads:
it prints its port, and each connection to /flood?count=N&size=S gets N binary
messages of S bytes as fast as the socket takes them (a message of 8 bytes or more
starts with its number, big-endian), then the text message "end". It prints "SENT"
once the last byte went to the socket, then reads the client's frames (dropping them)
until its close frame, answers it with close 1000 and prints "CLOSE <code>". Every
connection ends within 60 seconds. With --tls CERT KEY it speaks TLS ("wss:").
"""

import base64
import hashlib
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
BOUND = 60.0


def frame(opcode, payload=b""):
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, 127]) + struct.pack(">Q", n)
    return head + payload


def recv_exact(conn, buf, n, deadline):
    while len(buf) < n:
        conn.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = conn.recv(1 << 16)
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def serve(conn, lock):
    deadline = time.monotonic() + BOUND
    code = None
    try:
        conn.settimeout(BOUND)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        key = ""
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip()
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(lines[0].split(" ")[1]).query)
        count = int(query.get("count", ["0"])[0])
        size = int(query.get("size", ["0"])[0])
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        if size == 0:
            conn.sendall(frame(2) * count)
        else:
            filler = bytes(range(256)) * (size // 256 + 1)
            for i in range(count):
                body = struct.pack(">Q", i) + filler[:size - 8] if size >= 8 else filler[:size]
                conn.sendall(frame(2, body))
        conn.sendall(frame(1, b"end"))
        with lock:
            print("SENT", flush=True)
        buf = rest
        while time.monotonic() < deadline:
            buf = recv_exact(conn, buf, 2, deadline)
            n = buf[1] & 0x7F
            pos = 2
            if n == 126:
                buf = recv_exact(conn, buf, 4, deadline)
                n = struct.unpack(">H", buf[2:4])[0]
                pos = 4
            elif n == 127:
                buf = recv_exact(conn, buf, 10, deadline)
                n = struct.unpack(">Q", buf[2:10])[0]
                pos = 10
            pos += 4  # the client masks every frame
            buf = recv_exact(conn, buf, pos + n, deadline)
            opcode = buf[0] & 0x0F
            payload = bytes(c ^ buf[pos - 4 + i % 4] for i, c in enumerate(buf[pos:pos + n]))
            buf = buf[pos + n:]
            if opcode == 8:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else "empty"
                conn.sendall(frame(8, struct.pack(">H", 1000)))
                break
    except (EOFError, OSError) as e:
        code = type(e).__name__
    finally:
        try:
            conn.close()
        except OSError:
            pass
        with lock:
            print("CLOSE %s" % code, flush=True)


def main():
    context = None
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    lock = threading.Lock()
    while True:
        conn, _ = listener.accept()
        if context is not None:
            try:
                conn.settimeout(BOUND)
                conn = context.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                continue
        threading.Thread(target=serve, args=(conn, lock), daemon=True).start()


if __name__ == "__main__":
    main()
