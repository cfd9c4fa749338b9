"""A relay in front of the bundled test server that lets everything through until the
client sends the one request a test picks, then faults the server's answer to it:

  "stall"   passes nothing more from the server (the answer and the cancel's
            acknowledgement never come), reading all of it;
  "trickle" passes what the server sends a byte every `gap` seconds;
  "late"    holds the server's bytes for `hold` seconds, then passes them all on and
            relays as before: the answer comes past the client's time-out, before the
            acknowledgement of its cancel (with `then_gap`, what comes after it trickles,
            a byte every `then_gap` seconds);
  "cut"     closes both connections.

The request is told from the TDS packets the client sends, over TCP or inside MARS
(SMP DATA), by a predicate of (packet type, packet body). Loopback only; every wait of
its threads is bounded."""

import socket
import struct
import threading
import time
import uuid

from conftest import connect_string

SQL_BATCH, RPC, ATTENTION, TRANSACTION_MANAGER = 0x01, 0x03, 0x06, 0x0E
SMP_ID, SMP_DATA = 0x53, 0x08

# Transaction-manager request types.
TM_BEGIN, TM_COMMIT, TM_ROLLBACK, TM_SAVE = 5, 7, 8, 9

# No relay lives longer than this.
LIFETIME = 60


def run_sql(tessaly, server, sql):
    """Runs `sql` on an autocommit connection of its own to `server` (host, port, user,
    password), in database tessaly: the rows it returned, or None."""
    c = tessaly.connect(connect_string(server, Database="tessaly"), autocommit=True)
    try:
        cur = c.cursor()
        cur.execute(sql)
        return cur.fetchall() if cur.description else None
    finally:
        c.close()


def table_made(tessaly, server, prefix, columns):
    """For a fixture to `yield from`: the name of a table of its own, of `columns`, made
    on `server` before the test and dropped after."""
    name = prefix + uuid.uuid4().hex[:12]
    run_sql(tessaly, server, f"create table {name} ({columns})")
    yield name
    run_sql(tessaly, server, f"drop table {name}")


def connect_relayed(tessaly, relay, server, command_timeout, autocommit=False, **extra):
    """A connection to `server` (host, port, user, password) through `relay`, in database
    tessaly, pooling off, with the command time-out and connection string keys given."""
    text = connect_string(("127.0.0.1", relay.port) + tuple(server[2:]), Database="tessaly", DisablePooling=True,
                          **{"Command Timeout": command_timeout}, **extra)
    return tessaly.connect(text, autocommit=autocommit)


def batch_text(body):
    """The text of an SQL batch body (after its ALL_HEADERS)."""
    if len(body) < 4:
        return ""
    skip = struct.unpack_from("<I", body)[0]
    return body[skip:].decode("utf-16-le", errors="replace")


def tm_request(body):
    """(request type, name) of a transaction-manager request body."""
    if len(body) < 6:
        return None, ""
    skip = struct.unpack_from("<I", body)[0]
    kind = struct.unpack_from("<H", body, skip)[0]
    name = ""
    if kind in (TM_ROLLBACK, TM_SAVE) and len(body) > skip + 2:
        length = body[skip + 2]
        name = body[skip + 3:skip + 3 + length].decode("utf-16-le", errors="replace")
    return kind, name


def sql_containing(words):
    return lambda ptype, body: ptype == SQL_BATCH and words in batch_text(body).upper()


def rpc_containing(words):
    """An RPC whose name (or any text of its body) holds the words."""
    return lambda ptype, body: ptype == RPC and words in body.decode("utf-16-le", errors="replace")


def tm_of(kind, named=None):
    """A transaction-manager request of the kind; named: True for one with a name (a
    savepoint's), False for one without."""

    def match(ptype, body):
        if ptype != TRANSACTION_MANAGER:
            return False
        got, name = tm_request(body)
        return got == kind and (named is None or bool(name) == named)

    return match


class TdsPackets:
    """Splits what a client sends into TDS packets, also out of SMP DATA frames."""

    def __init__(self):
        self.buffer = b""

    def feed(self, data):
        self.buffer += data
        packets = []
        while True:
            b = self.buffer
            if len(b) >= 16 and b[0] == SMP_ID:
                length = struct.unpack_from("<I", b, 4)[0]
                if len(b) < length:
                    break
                if b[1] == SMP_DATA and length >= 24:
                    payload = b[16:length]
                    packets.append((payload[0], payload[8:]))
                self.buffer = b[length:]
            elif len(b) >= 8 and b[0] != SMP_ID:
                length = struct.unpack_from(">H", b, 2)[0]
                if len(b) < length or length < 8:
                    break
                packets.append((b[0], b[8:length]))
                self.buffer = b[length:]
            else:
                break
        return packets


class LoopbackRelay:
    """A relay on a loopback port of its own to the server at `target`: each connection a
    client makes (counted in `accepted`) goes on over one of its own to the server, moved
    by the pump threads that _pumps(down, up) names (by default _to_server and _to_client
    of the kind of relay, each given (client socket, server socket)). A socket read waits
    at most `poll` seconds before its pump looks whether the relay is closing (None: reads
    block, and close() shuts the sockets down to end them); close() ends every thread
    (bounded). A kind of relay sets what its threads read before calling this __init__."""

    accept_poll = 0.2
    poll = 0.2
    # The receive buffer the listener gives the connections it accepts (None: the
    # system's, autotuned).
    rcvbuf = None

    def __init__(self, target):
        self.target = target
        self.listener = socket.socket()
        if self.rcvbuf is not None:
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.closing = threading.Event()
        self.sockets = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _alive(self):
        return not self.closing.is_set()

    def _pumps(self, down, up):
        return [(self._to_server, (down, up)), (self._to_client, (down, up))]

    def _accept(self):
        self.listener.settimeout(self.accept_poll)
        while self._alive():
            try:
                down, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            up = socket.create_connection(self.target, timeout=10)
            for s in (down, up):
                s.settimeout(self.poll)
            self.sockets += [down, up]
            for pump, args in self._pumps(down, up):
                thread = threading.Thread(target=pump, args=args, daemon=True)
                self.threads.append(thread)
                thread.start()

    def close(self):
        self.closing.set()
        for s in [self.listener, *self.sockets]:
            # Reads that block are woken by a shutdown; a close alone would leave them.
            ends = (lambda: s.shutdown(socket.SHUT_RDWR), s.close) if self.poll is None else (s.close,)
            for end in ends:
                try:
                    end()
                except OSError:
                    pass
        for thread in self.threads:
            thread.join(5)


class RequestFaultRelay(LoopbackRelay):
    accept_poll = 0.1
    poll = 0.05

    def __init__(self, target, mode, match, gap=0.25, hold=1.5, then_gap=None):
        self.mode, self.match, self.gap, self.hold = mode, match, gap, hold
        self.then_gap = then_gap
        self.armed = threading.Event()
        self.triggered = threading.Event()
        self.triggered_at = None
        # (monotonic time, packet type, body) of every packet the client sent.
        self.sent = []
        self.born = time.monotonic()
        super().__init__(target)

    def arm(self):
        """Faults the next request that matches from now on."""
        self.armed.set()

    def _alive(self):
        return super()._alive() and time.monotonic() - self.born < LIFETIME

    def _cut(self, down, up):
        for s in (down, up):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _to_server(self, down, up):
        packets = TdsPackets()
        while self._alive():
            try:
                data = down.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                self._cut(down, up)
                return
            fed = packets.feed(data)
            now = time.monotonic()
            self.sent += [(now, ptype, body) for ptype, body in fed]
            if self.armed.is_set() and not self.triggered.is_set():
                if any(self.match(ptype, body) for ptype, body in fed):
                    self.triggered_at = time.monotonic()
                    self.triggered.set()
                    if self.mode == "cut":
                        self._cut(down, up)
                        return
            try:
                up.sendall(data)
            except OSError:
                return

    def _to_client(self, down, up):
        held = b""
        released = False
        while self._alive():
            try:
                data = up.recv(65536)
            except socket.timeout:
                data = None
            except OSError:
                return
            if data == b"":
                self._cut(down, up)
                return
            try:
                if not self.triggered.is_set():
                    if data:
                        down.sendall(data)
                    continue
                if self.mode == "stall" or self.mode == "cut":
                    continue
                held += data or b""
                if self.mode == "late" and time.monotonic() - self.triggered_at < self.hold:
                    continue
                if self.mode == "late" and (self.then_gap is None or not released):
                    down.sendall(held)
                    held = b""
                    released = True
                    continue
                # trickle: one byte a gap, the rest waiting its turn
                while held and self._alive():
                    down.sendall(held[:1])
                    held = held[1:]
                    self.closing.wait(self.gap if self.mode == "trickle" else self.then_gap)
                    try:
                        more = up.recv(65536)
                        if more == b"":
                            break
                        held += more
                    except socket.timeout:
                        pass
            except OSError:
                return
