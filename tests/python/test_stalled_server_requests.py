"""Every request a connection sends waits for the server no longer than the command
time-out, not only a cursor's statement: a relay of our own passes the login, then
neither reads nor answers anything more (or answers nothing while it reads), and each
request kind must end by the time-out, with the command time-out's texts: the begin of
a statement's transaction with autocommit off, commit(), rollback(), and a statement's
RPC with a big parameter; with MARS too."""

import errno
import socket
import threading
import time

import pytest

from conftest import bounded, connect_string
from request_fault_relay import LoopbackRelay

TIMEOUT = 2
NOT_READ = ("The statement was not sent in full: the server did not read the request within the command "
            "time-out of {} s; the connection is closed")
CANCELLED = "The statement was cancelled: the command timed out after {} seconds"
CLOSED = ("The connection was closed: the command timed out after {} seconds and the server did not "
          "acknowledge the cancel in time")


class FreezingRelay(LoopbackRelay):
    """Relays to a server until freeze() is called; then it reads nothing more from the
    client past its next 64 KiB (mode "deaf") or reads everything but passes nothing on
    and answers nothing (mode "mute"). `seen`: when the first bytes after the freeze
    came (turning a big parameter into a request is the client's own work)."""

    rcvbuf = 65536

    def __init__(self, target, mode):
        self.mode = mode
        self.frozen = threading.Event()
        self.seen = None
        self.taken = 0
        super().__init__(target)

    def freeze(self):
        self.frozen.set()

    def _to_server(self, down, up):
        while not self.closing.is_set():
            if self.frozen.is_set() and self.mode == "deaf" and self.taken >= 65536:
                self.closing.wait(0.2)
                continue
            try:
                data = down.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            if not self.frozen.is_set():
                up.sendall(data)
                continue
            self.taken += len(data)
            if self.seen is None:
                self.seen = time.monotonic()

    def _to_client(self, down, up):
        while not self.closing.is_set():
            try:
                data = up.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            if not self.frozen.is_set():
                down.sendall(data)


def begin(cur):
    cur.execute("select 1")


def commit(cur):
    cur.connection.commit()


def rollback(cur):
    cur.connection.rollback()


def big_rpc(cur):
    cur.execute("select datalength(:p)", {"p": b"\x01" * (20 << 20)})


@pytest.mark.parametrize("mode", ["deaf", "mute"])
@pytest.mark.parametrize("call", [begin, commit, rollback, big_rpc])
def test_every_request_kind_ends_by_the_command_timeout(tessaly, tds_server, mode, call):
    relay = FreezingRelay(tds_server[:2], mode)
    try:
        conn = tessaly.connect(connect_string(("127.0.0.1", relay.port) + tuple(tds_server[2:])), timeout=TIMEOUT)
        conn.autocommit = call is big_rpc
        cur = conn.cursor()
        if call in (commit, rollback):
            # A transaction a statement ran in, so that the end has something to send.
            cur.execute("select 1")
            cur.fetchall()
        relay.freeze()
        start = time.monotonic()
        outcome = bounded(lambda: call(cur), 60)
        ended = time.monotonic()
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError), outcome
        assert relay.seen is not None
        if call is big_rpc and mode == "deaf":
            # Cut part-way: the session ends at the time-out.
            assert str(error) == NOT_READ.format(TIMEOUT)
            bound = TIMEOUT + 1
        else:
            # Sent whole and never answered: cancelled, and closed when the cancel is not
            # acknowledged within the time-out again.
            assert str(error) == CLOSED.format(TIMEOUT)
            bound = 2 * TIMEOUT + 2
        assert ended - relay.seen < bound, (ended - relay.seen, ended - start)
        assert ended - start < bound + 30, ended - start
        # A session in no known state is gone: no request goes on it, and the close
        # waits for nothing.
        later = bounded(lambda: cur.execute("select 2"), 10)
        assert isinstance(later.get("error"), tessaly.OperationalError), later
        start = time.monotonic()
        assert "error" not in bounded(conn.close, 10)
        assert time.monotonic() - start < 1
    finally:
        relay.close()


@pytest.mark.parametrize("call", [begin, commit, rollback])
def test_with_mars_a_transaction_request_past_the_command_timeout_says_so(tessaly, tds_server, call):
    relay = FreezingRelay(tds_server[:2], "mute")
    try:
        text = connect_string(("127.0.0.1", relay.port) + tuple(tds_server[2:]), MultipleActiveResultSets="True")
        conn = tessaly.connect(text, timeout=TIMEOUT)
        conn.autocommit = False
        cur = conn.cursor()
        if call is not begin:
            cur.execute("select 1")
            cur.fetchall()
        relay.freeze()
        start = time.monotonic()
        outcome = bounded(lambda: call(cur), 60)
        assert time.monotonic() - start < 2 * TIMEOUT + 2
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError), outcome
        # The cancel goes on the request's session, as an attention; unacknowledged, it
        # leaves the session in no known state, and the connection is closed, as over TCP
        # (the session's close alone let the server run the request on).
        assert str(error) == CLOSED.format(TIMEOUT)
        assert error.TDS_error_code == str(errno.ETIMEDOUT)
        later = bounded(lambda: cur.execute("select 2"), 10)
        assert isinstance(later.get("error"), tessaly.OperationalError), later
        assert "error" not in bounded(conn.close, 2 * TIMEOUT + 5)
    finally:
        relay.close()


@pytest.mark.parametrize("mars", [False, True], ids=["TCP", "MARS"])
def test_after_a_request_cut_part_way_another_cursors_statement_fails_as_on_tcp(tessaly, tds_server, mars):
    # Under MARS the second cursor's statement opened a session on the stream the cut
    # had shut down, and read only "Write error".
    relay = FreezingRelay(tds_server[:2], "deaf")
    try:
        text = connect_string(("127.0.0.1", relay.port) + tuple(tds_server[2:]), MultipleActiveResultSets=mars)
        conn = tessaly.connect(text, timeout=TIMEOUT)
        first, second = conn.cursor(), conn.cursor()
        first.execute("select 1")
        first.fetchall()
        relay.freeze()
        cut = bounded(lambda: big_rpc(first), 60)
        assert str(cut.get("error")) == NOT_READ.format(TIMEOUT), cut
        later = bounded(lambda: second.execute("select 2"), 10)
        error = later.get("error")
        assert isinstance(error, tessaly.OperationalError), later
        assert str(error) == "connection is broken"
        assert "error" not in bounded(conn.close, 10)
    finally:
        relay.close()
