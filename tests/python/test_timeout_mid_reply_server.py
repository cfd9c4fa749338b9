"""A command time-out that falls inside a reply: the server's reply stops after its first
bytes for longer than the command time-out, and then comes whole, with the cancel's
acknowledgement. The statement is cancelled and the connection goes on, whatever byte
the pause fell after, as when it falls before the reply's first byte."""

import socket
import threading
import time

import pytest

from conftest import connect_string

TIMEOUT = 3
# Past the command time-out, well inside the second wait the cancel has.
PAUSE = 4
CANCELLED = f"The statement was cancelled: the command timed out after {TIMEOUT} seconds"
CUT = (f"The connection was closed: the command timed out after {TIMEOUT} seconds in the middle of the reply, "
       "where it cannot be taken up again")


class PausingRelay:
    """A loopback relay to the test server that, once armed, passes the next `after`
    bytes toward the client, holds the rest back for `seconds`, then passes everything
    on (the cancel the client sends meanwhile reaches the server at once)."""

    def __init__(self, target):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.target = target
        self.lock = threading.Lock()
        self.plan = None
        self.sockets = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def arm(self, after, seconds):
        with self.lock:
            self.plan = [after, seconds]

    def _accept(self):
        try:
            down, _ = self.listener.accept()
        except OSError:
            return
        up = socket.create_connection(self.target, timeout=10)
        up.settimeout(None)
        self.sockets += [down, up]
        for args in ((down, up, False), (up, down, True)):
            pump = threading.Thread(target=self._pump, args=args, daemon=True)
            self.threads.append(pump)
            pump.start()

    def _pump(self, source, sink, replies):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                while replies and data:
                    with self.lock:
                        plan = self.plan
                    if plan is None:
                        break
                    n = min(plan[0], len(data))
                    sink.sendall(data[:n])
                    data = data[n:]
                    plan[0] -= n
                    if plan[0] == 0:
                        time.sleep(plan[1])
                        with self.lock:
                            self.plan = None
                if data:
                    sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(2)
            except OSError:
                pass

    def close(self):
        self.listener.close()
        for s in self.sockets:
            try:
                s.shutdown(2)
            except OSError:
                pass
            s.close()
        for thread in self.threads:
            thread.join(10)


@pytest.fixture
def relay(tds_server):
    host, port, _, _ = tds_server
    r = PausingRelay((host, port))
    yield r
    r.close()


def through(tds_server, relay, mars):
    _, _, user, password = tds_server
    return connect_string(("127.0.0.1", relay.port, user, password), MultipleActiveResultSets=mars,
                          DisablePooling="true")


# A reply of one packet, longer than the pauses within it.
ONE_ROW = "SELECT 1 AS n, '" + "x" * 100 + "' AS pad"


# 10 bytes: inside the first packet's body (without MARS) or the multiplexer's header; 30
# and 60: further into the first packet; 10,000: inside a later packet of a long result,
# where a row may stand across the packets the pause falls between.
@pytest.mark.parametrize("mars", [False, True], ids=["plain", "MARS"])
@pytest.mark.parametrize("after, statement", [
    (10, ONE_ROW),
    (30, ONE_ROW),
    (60, ONE_ROW),
    (10000, "SELECT value FROM generate_series(1, 5000)"),
])
def test_a_time_out_inside_a_reply_cancels_the_statement_and_the_connection_goes_on(
        tessaly, tds_server, relay, mars, after, statement):
    conn = tessaly.connect(through(tds_server, relay, mars), timeout=TIMEOUT)
    try:
        cur = conn.cursor()
        cur.execute("SELECT 5")
        assert cur.fetchone() == (5,)
        relay.arm(after, PAUSE)
        start = time.monotonic()
        with pytest.raises(tessaly.OperationalError) as error:
            cur.execute(statement)
            cur.fetchall()
        took = time.monotonic() - start
        assert str(error.value) == CANCELLED
        # The cancel's acknowledgement came with the rest of the reply, after the pause.
        assert took < 2 * TIMEOUT + 1, took
        # The same connection answers the next statements right.
        for n in (2, 3):
            cur.execute(f"SELECT {n}")
            assert cur.fetchall() == [(n,)]
    finally:
        conn.close()


def test_a_multiplexed_packet_stopped_past_the_second_wait_closes_the_connection(tessaly, tds_server, relay):
    # Under MARS the limit is checked between the multiplexer's packets: a packet that
    # stopped part-way held the statement for as long as its server paused, past any
    # command time-out. Its rest now has the time-out once more, then the stream is
    # given up with the connection.
    conn = tessaly.connect(through(tds_server, relay, True), timeout=TIMEOUT)
    try:
        cur = conn.cursor()
        relay.arm(30, 3 * TIMEOUT)
        start = time.monotonic()
        with pytest.raises(tessaly.OperationalError) as error:
            cur.execute(ONE_ROW)
            cur.fetchall()
        took = time.monotonic() - start
        # No cancel goes out under MARS: it read "... and the server did not acknowledge
        # the cancel in time".
        assert str(error.value) == CUT
        assert took < 2 * TIMEOUT + 1, took
    finally:
        conn.close()


def test_a_time_out_inside_a_row_too_long_to_keep_closes_the_connection_without_a_cancel(
        tessaly, tds_server, relay):
    # A row of 600,000 characters, the pause 400,000 bytes into it: its start is no longer
    # kept, so the reply cannot be read on after a cancel and the connection closes at the
    # time-out. It blamed the server for not acknowledging a cancel that was never sent.
    conn = tessaly.connect(through(tds_server, relay, False), timeout=TIMEOUT)
    try:
        cur = conn.cursor()
        relay.arm(400000, PAUSE)
        start = time.monotonic()
        with pytest.raises(tessaly.OperationalError) as error:
            cur.execute("SELECT REPLICATE(CAST('x' AS VARCHAR(MAX)), 600000)")
            cur.fetchall()
        took = time.monotonic() - start
        assert str(error.value) == CUT
        assert took < TIMEOUT + 1.5, took
        with pytest.raises(tessaly.OperationalError):
            cur.execute("SELECT 2")
    finally:
        conn.close()
