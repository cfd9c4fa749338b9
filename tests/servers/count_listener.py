"""A TCP listener that counts the sockets accepted on its data port and how many of
them the peer has closed. Prints "<data port> <control port>" on start. On the
control port a client sends "?" for "<accepted> <closed>\n" or "Q" to stop it. It
stops by itself after 120 seconds."""

import selectors
import socket
import sys
import time


def main():
    sel = selectors.DefaultSelector()
    data = socket.socket()
    data.bind(("127.0.0.1", 0))
    data.listen(64)
    control = socket.socket()
    control.bind(("127.0.0.1", 0))
    control.listen(8)
    sel.register(data, selectors.EVENT_READ, "data")
    sel.register(control, selectors.EVENT_READ, "control")
    print(data.getsockname()[1], control.getsockname()[1], flush=True)
    accepted = closed = 0
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            if key.data == "data":
                conn, _ = data.accept()
                accepted += 1
                sel.register(conn, selectors.EVENT_READ, "peer")
            elif key.data == "peer":
                try:
                    chunk = key.fileobj.recv(4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    closed += 1
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
            else:
                conn, _ = control.accept()
                conn.settimeout(2)
                try:
                    cmd = conn.recv(1)
                except OSError:
                    cmd = b""
                if cmd == b"?":
                    conn.sendall(b"%d %d\n" % (accepted, closed))
                conn.close()
                if cmd == b"Q":
                    return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
