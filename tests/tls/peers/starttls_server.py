#!/usr/bin/env python3
"""A line server that speaks plain first and switches to TLS on request, for the TLS
client component's tests (Python's ssl module on 127.0.0.1).

    starttls_server.py CERT KEY

Prints "PORT <n>" once listening. Per connection, plain: "HELLO" answers "HELLO
plain", "STARTTLS" answers "OK" and then wraps the connection (TLS 1.2 or 1.3).
Under TLS every line is echoed, except "SEND <n>", which sends n bytes of "x" and then
nothing more until the client closes, "QUIT", which closes with close_notify, and
"CUT", which answers "last" and closes without close_notify.
Stops by itself after 300 s.
"""

import socket
import ssl
import sys
import threading


def serve(conn, context):
    reader = conn.makefile("rb")
    try:
        while True:
            line = reader.readline()
            if not line:
                return
            word = line.strip()
            if word == b"HELLO":
                conn.sendall(b"HELLO plain\n")
            elif word == b"STARTTLS":
                conn.sendall(b"OK\n")
                break
            else:
                conn.sendall(b"ERR\n")
        tls = context.wrap_socket(conn, server_side=True)
        reader = tls.makefile("rb")
        while True:
            line = reader.readline()
            if not line:
                return
            word = line.strip()
            if word.startswith(b"SEND "):
                tls.sendall(b"x" * int(word[5:]))
            elif word == b"QUIT":
                tls.unwrap()
                return
            elif word == b"CUT":
                # The TCP stream ends without close_notify: a truncated session. The
                # end is a FIN after the data (the client's bytes are read to their
                # end, so no reset can overtake "last").
                tls.sendall(b"last\n")
                raw = socket.socket(fileno=tls.detach())
                raw.shutdown(socket.SHUT_WR)
                raw.settimeout(30)
                try:
                    while raw.recv(4096):
                        pass
                except OSError:
                    pass
                raw.close()
                return
            else:
                tls.sendall(line)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        conn.close()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    threading.Timer(300, lambda: __import__("os")._exit(0)).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, context), daemon=True).start()


if __name__ == "__main__":
    main()
