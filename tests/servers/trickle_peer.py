#!/usr/bin/env python3
"""The slow peer every road's time-out tests meet: a loopback TCP server that either
relays to a real server or plays a scripted answer, and hands what goes toward the
client over one byte at a time (a gap just inside the client's read time-out), holds it
back, or stops reading what the client sends. Standard library only.

Each connection is served on a thread of its own. What goes toward the client (down)
and what comes from it (up) each run in a mode:

  down: pass     forward bytes as they come
        trickle  one byte per --gap seconds, the rest buffered
        stall    forward nothing (the peer still reads what the server sends)
  up:   pass     read the client and forward (relay) or take (script) its bytes
        noread   never read the client again: its writes fill the socket's buffers

A relay (--to HOST:PORT) forwards both ways. A script (no --to) reads the client until
--wait-for is seen (escapes like \\r\\n allowed; nothing by default), then sends
--send (text with escapes) or --send-hex, then --endless bytes for ever if given, then
holds the connection open (--then hold) or closes it (--then close).

The first --at-once bytes toward the client go at once whatever the down mode (a
version line, a response's first part); --trickle-after MARKER starts the trickle only
once MARKER (escapes allowed) has gone toward the client.

Modes change while connections run: a test connects to the control port and sends a
line ("down trickle", "down pass", "down stall", "up noread", "up pass", "gap 0.5");
the peer answers "ok". That is how a test lets a login pass and trickles from just
before one statement.

Run as a program it prints one line, "listening on 127.0.0.1:PORT control CPORT", then
one line per event ("accepted N", "client-closed N", "closed N"), and serves until
--lifetime seconds have passed or its standard input closes (--stdin). From Python,
`TricklePeer(...)` runs the same server on threads of the calling process:

    with TricklePeer(send=b"HTTP/1.1 200 OK\\r\\n", gap=0.5) as peer:
        connect to peer.port ...
"""

import argparse
import codecs
import select
import socket
import sys
import threading
import time

# No connection lives longer than this, whatever a test forgets.
DEFAULT_LIFETIME = 120.0
CHUNK = 65536


def unescape(text):
    """'\\r\\n' and '\\x00' as the bytes they name; None stays None."""
    if text is None:
        return None
    return codecs.escape_decode(text.encode("latin-1"))[0]


class _Modes:
    def __init__(self, down, up, gap):
        self.lock = threading.Lock()
        self.down = down
        self.up = up
        self.gap = gap


class TricklePeer:
    """The server. `send`/`wait_for`/`endless` are bytes (script mode) and `to` is
    (host, port) (relay mode). `events` lists ("accepted" | "client-closed" | "closed", n)
    in order; `wait_event` waits for one, bounded."""

    def __init__(self, to=None, send=b"", wait_for=None, endless=None, then="hold", down="trickle",
                 up="pass", gap=0.5, at_once=0, trickle_after=None, lifetime=DEFAULT_LIFETIME,
                 max_connections=64, log=None):
        if down not in ("pass", "trickle", "stall") or up not in ("pass", "noread"):
            raise ValueError("unknown mode: down=%r up=%r" % (down, up))
        self.to = to
        self.send = send or b""
        self.wait_for = wait_for
        self.endless = endless
        self.then = then
        self.at_once = at_once
        self.trickle_after = trickle_after
        self.lifetime = lifetime
        self.max_connections = max_connections
        self.modes = _Modes(down, up, gap)
        self.events = []
        self._cond = threading.Condition()
        self._log = log
        self._stop = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._control.bind(("127.0.0.1", 0))
        self._control.listen(4)
        self.control_port = self._control.getsockname()[1]
        self._threads = []
        self._started = time.monotonic()

    # --- running --------------------------------------------------------------------
    def start(self):
        for target in (self._accept_loop, self._control_loop):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def stop(self):
        self._stop.set()
        for s in (self._listener, self._control):
            try:
                s.close()
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def set_mode(self, direction, mode):
        with self.modes.lock:
            setattr(self.modes, direction, mode)

    def set_gap(self, gap):
        with self.modes.lock:
            self.modes.gap = gap

    def wait_event(self, name, count=1, timeout=30.0):
        """True once `count` events named `name` have happened, within `timeout`."""
        end = time.monotonic() + timeout
        with self._cond:
            while sum(1 for e in self.events if e[0] == name) < count:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
        return True

    def _event(self, name, n):
        with self._cond:
            self.events.append((name, n))
            self._cond.notify_all()
        if self._log is not None:
            self._log("%s %d" % (name, n))

    def _alive(self):
        return not self._stop.is_set() and time.monotonic() - self._started < self.lifetime

    def _accept_loop(self):
        n = 0
        self._listener.settimeout(0.2)
        while self._alive() and n < self.max_connections:
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            n += 1
            self._event("accepted", n)
            threading.Thread(target=self._serve, args=(client, n), daemon=True).start()

    def _control_loop(self):
        self._control.settimeout(0.2)
        while self._alive():
            try:
                c, _ = self._control.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with c:
                c.settimeout(5)
                try:
                    line = b""
                    while not line.endswith(b"\n") and len(line) < 200:
                        part = c.recv(200)
                        if not part:
                            break
                        line += part
                    words = line.decode("ascii", "replace").split()
                    if len(words) == 2 and words[0] in ("down", "up"):
                        self.set_mode(words[0], words[1])
                    elif len(words) == 2 and words[0] == "gap":
                        self.set_gap(float(words[1]))
                    else:
                        c.sendall(b"unknown\n")
                        continue
                    c.sendall(b"ok\n")
                except (OSError, ValueError):
                    pass

    # --- one connection ---------------------------------------------------------------
    def _serve(self, client, n):
        upstream = None
        try:
            if self.to is not None:
                upstream = socket.create_connection(self.to, timeout=10)
            _Connection(self, client, upstream, n).run()
        except OSError:
            pass
        finally:
            for s in (client, upstream):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass
            self._event("closed", n)


class _Connection:
    def __init__(self, peer, client, upstream, n):
        self.peer = peer
        self.client = client
        self.upstream = upstream
        self.n = n
        self.pending = bytearray()  # toward the client, not yet sent
        self.sent = 0
        self.tail = b""  # the last bytes sent, to find --trickle-after across sends
        self.trickling = peer.trickle_after is None
        self.received = bytearray()  # from the client, script mode, until wait_for is seen
        self.script_started = peer.to is not None or not peer.wait_for
        self.script_done = peer.to is not None
        self.upstream_open = upstream is not None
        self.next_byte_at = 0.0
        if self.script_started and peer.to is None:
            self.pending += peer.send

    def run(self):
        peer = self.peer
        self.client.setblocking(False)
        if self.upstream is not None:
            self.upstream.setblocking(False)
        while peer._alive():
            with peer.modes.lock:
                down, up, gap = peer.modes.down, peer.modes.up, peer.modes.gap
            if peer.to is None and self.script_started and not self.pending and peer.endless:
                self.pending += peer.endless * 64
            readers = []
            if up == "pass":
                readers.append(self.client)
            if self.upstream_open:
                readers.append(self.upstream)
            writers = []
            timeout = 0.2
            now = time.monotonic()
            if self.pending and down != "stall":
                if down == "pass" or self.sent < peer.at_once or not self.trickling:
                    writers.append(self.client)
                elif now >= self.next_byte_at:
                    writers.append(self.client)
                else:
                    timeout = min(timeout, self.next_byte_at - now)
            r, w, _ = select.select(readers, writers, [], max(timeout, 0.0))
            if self.client in r:
                data = self._recv(self.client)
                if data is None:
                    peer._event("client-closed", self.n)
                    return
                self._from_client(data)
            if self.upstream is not None and self.upstream in r:
                data = self._recv(self.upstream)
                if data is None:
                    self.upstream_open = False
                else:
                    self.pending += data
            if self.client in w:
                self._to_client(down, gap)
            if not self.pending and self.script_done_and_closing():
                return

    def script_done_and_closing(self):
        if self.peer.to is not None:
            return not self.upstream_open
        return self.script_started and not self.peer.endless and self.peer.then == "close"

    def _recv(self, s):
        try:
            data = s.recv(CHUNK)
        except BlockingIOError:
            return b""
        except OSError:
            return None
        return data or None

    def _from_client(self, data):
        peer = self.peer
        if self.upstream is not None:
            self.upstream.setblocking(True)
            try:
                self.upstream.sendall(data)
            finally:
                self.upstream.setblocking(False)
            return
        if not self.script_started:
            # Only the marker's length is kept: a client that never sends it costs nothing.
            self.received = (self.received + data)[-(len(peer.wait_for) + CHUNK):]
            if peer.wait_for in self.received:
                self.script_started = True
                self.pending += peer.send

    def _to_client(self, down, gap):
        peer = self.peer
        if down == "pass" or not self.trickling:
            count = len(self.pending)
            if not self.trickling:
                count = self._bytes_before_trickle()
        elif self.sent < peer.at_once:
            count = min(len(self.pending), peer.at_once - self.sent)
        else:
            count = 1
        try:
            done = self.client.send(bytes(self.pending[:count]))
        except BlockingIOError:
            return
        except OSError:
            self.pending.clear()
            return
        chunk = bytes(self.pending[:done])
        del self.pending[:done]
        self.sent += done
        if not self.trickling:
            self.tail = (self.tail + chunk)[-max(len(peer.trickle_after), 1):]
            if self.tail.endswith(peer.trickle_after):
                self.trickling = True
        if down == "trickle" and self.trickling and self.sent > peer.at_once:
            self.next_byte_at = time.monotonic() + gap

    def _bytes_before_trickle(self):
        """How many pending bytes still go at once: up to and including the marker."""
        marker = self.peer.trickle_after
        seen = self.tail + bytes(self.pending)
        i = seen.find(marker)
        if i < 0:
            return len(self.pending)
        return max(i + len(marker) - len(self.tail), 1)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--to", help="relay to HOST:PORT")
    p.add_argument("--send", help="script: text to send (escapes allowed)")
    p.add_argument("--send-hex", help="script: bytes to send, in hex")
    p.add_argument("--wait-for", help="script: read the client until this is seen (escapes allowed)")
    p.add_argument("--endless", help="script: after --send, these bytes for ever (escapes allowed)")
    p.add_argument("--then", choices=("hold", "close"), default="hold")
    p.add_argument("--down", choices=("pass", "trickle", "stall"), default="trickle")
    p.add_argument("--up", choices=("pass", "noread"), default="pass")
    p.add_argument("--gap", type=float, default=0.5)
    p.add_argument("--at-once", type=int, default=0)
    p.add_argument("--trickle-after", help="trickle only after this has gone toward the client")
    p.add_argument("--lifetime", type=float, default=DEFAULT_LIFETIME)
    p.add_argument("--max-connections", type=int, default=64)
    p.add_argument("--stdin", action="store_true", help="end when standard input closes")
    a = p.parse_args()
    to = None
    if a.to:
        host, _, port = a.to.rpartition(":")
        to = (host, int(port))
    send = bytes.fromhex(a.send_hex) if a.send_hex else unescape(a.send)

    def log(line):
        print(line, flush=True)

    peer = TricklePeer(to=to, send=send, wait_for=unescape(a.wait_for), endless=unescape(a.endless),
                       then=a.then, down=a.down, up=a.up, gap=a.gap, at_once=a.at_once,
                       trickle_after=unescape(a.trickle_after), lifetime=a.lifetime,
                       max_connections=a.max_connections, log=log)
    peer.start()
    print("listening on 127.0.0.1:%d control %d" % (peer.port, peer.control_port), flush=True)
    end = time.monotonic() + a.lifetime
    try:
        while time.monotonic() < end:
            if a.stdin:
                r, _, _ = select.select([sys.stdin], [], [], 0.5)
                if r and not sys.stdin.buffer.read1(4096):
                    break
            else:
                time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    peer.stop()


if __name__ == "__main__":
    main()
