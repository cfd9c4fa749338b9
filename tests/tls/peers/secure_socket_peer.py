#!/usr/bin/env python3
"""A TLS server on 127.0.0.1 made with Python's ssl module for the secure-socket tests.
It prints "PORT n" and serves each connection on its own thread. A connection starts
plain: the client sends one line naming the mode, then the TLS handshake follows.

Modes (N: payload size in bytes, the payload being bytes(i % 251)):
  echo           sends back every byte until the client's close_notify
  truncate N     sends the payload, then ends TCP without close_notify
  clean N        sends the payload, then close_notify (waits for the client's)
  cut N          reads one record under TLS, then as truncate N
  close N        reads one record under TLS, then as clean N
  trailing N     reads one line under TLS, then sends the payload, close_notify and
                 b"PLAIN\\n" in one segment
  notify N       reads one line under TLS, sends the payload and close_notify, waits for
                 the client's close_notify, then sends b"PLAIN\\n" in the clear
  plain          echoes one line under TLS, then leaves TLS without close_notify: reads
                 the line "go" in the clear and answers b"PLAIN\\n" in the clear
  garbage        reads one line under TLS, then sends an application-data record of
                 random bytes (a bad MAC)
  flood          sends data until the client goes
  sink V         V is 12 or 13 (the highest TLS version, 13 sends two tickets): reads
                 slowly until the client's close_notify or the end, checks that what came is
                 a payload, prints "SINK count ok|bad" and answers with close_notify
  split          reads one line under TLS, sends the record b"first\\n" and the first
                 8 bytes of the record b"second\\n" (its header and a little more) in
                 one segment, and the rest of that record only after reading the line
                 b"got\\n" under TLS

Usage: secure_socket_peer.py CERT KEY   (ends after 300 s at the latest)"""

import os
import socket
import ssl
import sys
import threading
import time


def payload(n):
    return bytes(i % 251 for i in range(n))


def read_line(raw):
    line = b""
    while not line.endswith(b"\n") and len(line) < 200:
        c = raw.recv(1)
        if not c:
            break
        line += c
    return line.decode().split()


class Bio:
    """TLS over memory BIOs, so that the test decides what each TCP segment holds."""

    def __init__(self, context, raw):
        self.raw = raw
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.obj = context.wrap_bio(self.incoming, self.outgoing, server_side=True)

    def pending_out(self):
        return self.outgoing.read()

    def pump(self, call):
        while True:
            try:
                result = call()
                out = self.pending_out()
                if out:
                    self.raw.sendall(out)
                return result
            except ssl.SSLWantReadError:
                out = self.pending_out()
                if out:
                    self.raw.sendall(out)
                data = self.raw.recv(65536)
                if not data:
                    self.incoming.write_eof()
                else:
                    self.incoming.write(data)

    def handshake(self):
        self.pump(self.obj.do_handshake)


def serve(context, raw):
    raw.settimeout(30)
    words = read_line(raw)
    if not words:
        return
    mode = words[0]
    size = int(words[1]) if len(words) > 1 else 0
    if mode in ("trailing", "notify", "plain", "garbage", "split"):
        bio = Bio(context, raw)
        bio.handshake()
        if mode == "split":
            bio.pump(lambda: bio.obj.read(100))
            bio.obj.write(b"first\n")
            first = bio.pending_out()
            bio.obj.write(b"second\n")
            second = bio.pending_out()
            raw.sendall(first + second[:8])
            if bio.pump(lambda: bio.obj.read(100)) == b"got\n":
                raw.sendall(second[8:])
            raw.recv(100)
            return
        if mode == "garbage":
            bio.pump(lambda: bio.obj.read(100))
            raw.sendall(b"\x17\x03\x03\x00\x40" + os.urandom(64))
            raw.recv(100)
            return
        if mode == "plain":
            line = bio.pump(lambda: bio.obj.read(100))
            bio.pump(lambda: bio.obj.write(line))
            if read_line(raw) == ["go"]:
                raw.sendall(b"PLAIN\n")
            raw.recv(100)
            return
        bio.pump(lambda: bio.obj.read(100))
        bio.obj.write(payload(size))
        try:
            bio.obj.unwrap()
        except ssl.SSLWantReadError:
            pass
        out = bio.pending_out()
        if mode == "trailing":
            raw.sendall(out + b"PLAIN\n")
            raw.recv(100)
            return
        raw.sendall(out)
        # The client's close_notify, then the clear text.
        bio.pump(bio.obj.unwrap)
        raw.sendall(b"PLAIN\n")
        raw.recv(100)
        return
    if mode == "sink":
        sink(raw, words[1])
        return
    conn = context.wrap_socket(raw, server_side=True)
    if mode == "echo":
        while True:
            try:
                data = conn.recv(65536)
            except ssl.SSLZeroReturnError:
                break
            if not data:
                break
            conn.sendall(data)
        try:
            conn.unwrap()
        except (OSError, ssl.SSLError):
            pass
    elif mode in ("truncate", "cut"):
        if mode == "cut":
            conn.recv(100)
        conn.sendall(payload(size))
        raw.shutdown(socket.SHUT_RDWR)
    elif mode in ("clean", "close"):
        if mode == "close":
            conn.recv(100)
        conn.sendall(payload(size))
        conn.unwrap()
    elif mode == "flood":
        chunk = payload(16384)
        try:
            for _ in range(20000):
                conn.sendall(chunk)
        except (OSError, ssl.SSLError):
            pass


def sink(raw, version):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*sys.argv[1:3])
    context.maximum_version = ssl.TLSVersion.TLSv1_3 if version == "13" else ssl.TLSVersion.TLSv1_2
    # An end without close_notify raises instead of reading as b"".
    conn = context.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
    count = 0
    good = True
    expected = payload(251 * 300)
    while True:
        try:
            data = conn.recv(65536)
        except ssl.SSLZeroReturnError:
            break
        except (OSError, ssl.SSLError):
            good = False
            break
        if not data:
            break
        start = count % 251
        good = good and data == expected[start:start + len(data)]
        count += len(data)
        # A reader slower than the writer: the client's last bytes still wait in its
        # send queue when it closes.
        time.sleep(0.001)
    print("SINK %d %s" % (count, "ok" if good else "bad"), flush=True)
    try:
        conn.unwrap()
    except (OSError, ssl.SSLError, ValueError):
        pass


def serve_safely(context, raw):
    try:
        serve(context, raw)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        raw.close()


def main():
    cert, key = sys.argv[1:3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    # The program that started it ends it (and it dies with that program); the bound only
    # keeps a lost peer from living on. It lasts the whole program, however long a loaded
    # machine makes that: at 300 s the tests met late in a slow run found no peer.
    stop = threading.Timer(3600, lambda: os._exit(0))
    stop.daemon = True
    stop.start()
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve_safely, args=(context, raw), daemon=True).start()


if __name__ == "__main__":
    main()
