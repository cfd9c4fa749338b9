"""The driver's own requests under a server that stalls or answers late one of them: the
level read executemany sends ends by the call's command time-out even when another
thread closes the connection meanwhile, and the locks the session held go with it; the
levels batches wait by the command time-out whatever the Connection Timeout (0 among
them); and a commit whose answer comes after the time-out, before the cancel's
acknowledgement, is reported done, as pytds reports it."""

import socket
import struct
import threading
import time

import pytest

from conftest import bounded, connect_string, start_tds_server
from request_fault_relay import TM_COMMIT, TM_ROLLBACK, RequestFaultRelay, connect_relayed, run_sql, sql_containing, \
    table_made, tm_of

pytds = pytest.importorskip("pytds")

CT = 1
CLOSED = ("The connection was closed: the command timed out after {} seconds and the server did not "
          "acknowledge the cancel in time").format(CT)


@pytest.fixture
def table(tessaly, tds_server):
    yield from table_made(tessaly, tds_server, "orf_", "a int primary key")


def relayed(tessaly, relay, server, **extra):
    return connect_relayed(tessaly, relay, server, CT, **extra)


@pytest.mark.parametrize("mars", [False, True], ids=["TCP", "MARS"])
def test_a_stalled_level_read_ends_by_the_call_deadline_though_another_thread_closes(tessaly, tds_server, table,
                                                                                    mars):
    # The read had no time-out: the call and its socket stayed for minutes after the
    # close, and the session's transaction held its locks.
    relay = RequestFaultRelay(tds_server[:2], "stall", sql_containing("SELECT @@TRANCOUNT"))
    try:
        conn = relayed(tessaly, relay, tds_server, MultipleActiveResultSets=mars)
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute("begin transaction")
        cur.execute(f"insert into {table} values (0)")
        relay.arm()
        closer = threading.Thread(target=lambda: relay.triggered.wait(10) and conn.close(), daemon=True)
        closer.start()
        start = time.monotonic()
        outcome = bounded(lambda: cur.executemany(f"insert into {table} values (:a)", [{"a": 1}, {"a": 2}]), 30)
        assert time.monotonic() - start < 2 * CT + 1.5, outcome
        assert isinstance(outcome.get("error"), tessaly.Error), outcome
        closer.join(10)
        assert not closer.is_alive()
        # The session is gone, its transaction with it: another user reads the table.
        assert bounded(lambda: run_sql(tessaly, tds_server, f"select count(*) from {table}"), 10) == {"value": [(0,)]}
    finally:
        relay.close()


@pytest.mark.parametrize("connection_timeout", [0, 5, 15])
@pytest.mark.parametrize("batch", ["switch", "rollback"])
def test_a_levels_batch_waits_by_the_command_timeout_not_the_connection_timeout(tessaly, tds_server, table, batch,
                                                                               connection_timeout):
    # It waited for its cancel by the Connection Timeout: 8 s at 5, 18 s at 15, no end at 0.
    words = "WHILE @@TRANCOUNT > 0 COMMIT" if batch == "switch" else "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"
    relay = RequestFaultRelay(tds_server[:2], "stall", sql_containing(words))
    try:
        conn = relayed(tessaly, relay, tds_server, **{"Connection Timeout": connection_timeout})
        conn.autocommit = False
        cur = conn.cursor()
        cur.execute(f"insert into {table} values (1)")
        if batch == "rollback":
            # The statement's own COMMIT ends the driver's transaction: rollback() then asks
            # the server to end whatever levels are left.
            cur.execute("commit transaction")
        relay.arm()
        start = time.monotonic()
        outcome = bounded(lambda: setattr(conn, "autocommit", True) if batch == "switch" else conn.rollback(), 40)
        took = time.monotonic() - start
        assert relay.triggered.is_set()
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError) and str(error) == CLOSED, outcome
        assert took < 2 * CT + 1, took
        conn.close()
    finally:
        relay.close()


@pytest.mark.parametrize("mars", [False, True], ids=["TCP", "MARS"])
@pytest.mark.parametrize("end", ["commit", "switch"])
def test_a_commit_answered_after_the_timeout_is_done_as_pytds_reports_it(tessaly, tds_server, table, end, mars):
    # It read "The statement was cancelled", the driver kept the transaction as open, and
    # a rollback() after it undid nothing: the server had committed. With MARS the
    # levels batch read "cancelled" and the next statement failed with error 3971.
    # commit() ends the levels and begins the next transaction in one batch.
    match = sql_containing("COMMIT TRANSACTION;\rBEGIN TRANSACTION" if end == "commit" else
                           "WHILE @@TRANCOUNT > 0 COMMIT")
    relay = RequestFaultRelay(tds_server[:2], "late", match, hold=CT + 0.5)
    try:
        conn = relayed(tessaly, relay, tds_server, MultipleActiveResultSets=mars)
        conn.autocommit = False
        cur = conn.cursor()
        cur.execute(f"insert into {table} values (1)")
        relay.arm()
        outcome = bounded(conn.commit if end == "commit" else lambda: setattr(conn, "autocommit", True), 20)
        assert relay.triggered.is_set()
        assert outcome == {"value": None}, outcome
        cur.execute("select 0 + @@trancount")
        assert cur.fetchall() == [(0 if end == "switch" else 1,)]
        conn.rollback()
        conn.close()
    finally:
        relay.close()
    host, port, user, password = tds_server
    with pytds.connect(dsn=host, port=port, user=user, password=password, database="tessaly", autocommit=True) as p:
        pc = p.cursor()
        pc.execute(f"select a from {table}")
        assert pc.fetchall() == [(1,)]
        pc.execute(f"delete from {table}")
    # pytds, through the same kind of relay, reports the late commit as done too.
    relay = RequestFaultRelay(tds_server[:2], "late", tm_of(TM_COMMIT), hold=CT + 0.5)
    try:
        with pytds.connect(dsn="127.0.0.1", port=relay.port, user=user, password=password, database="tessaly",
                           timeout=CT, autocommit=False, use_mars=mars) as p:
            pc = p.cursor()
            pc.execute(f"insert into {table} values (2)")
            relay.arm()
            p.commit()
            assert relay.triggered.is_set()
    finally:
        relay.close()
    assert run_sql(tessaly, tds_server, f"select a from {table}") == [(2,)]


@pytest.mark.parametrize("call", ["execute", "executemany"])
def test_with_mars_a_statement_past_its_timeout_is_stopped_at_the_server(tessaly, tds_instance, table, call):
    # No attention went out: the session was closed, the server ran the statement on,
    # and its insert landed after the rollback() (a later commit() committed it).
    server, info = tds_instance
    conn = tessaly.connect(connect_string(info, Database="tessaly", MultipleActiveResultSets=True,
                                          DisablePooling=True, **{"Command Timeout": CT}))
    try:
        conn.autocommit = False
        cur = conn.cursor()
        sql = f"waitfor delay '00:00:02'; insert into {table} values (:a)"
        start = time.monotonic()
        with pytest.raises(tessaly.OperationalError) as raised:
            if call == "execute":
                cur.execute(sql, {"a": 1})
            else:
                cur.executemany(sql, [{"a": 1}, {"a": 2}])
        assert str(raised.value) == "The statement was cancelled: the command timed out after {} seconds".format(CT)
        assert time.monotonic() - start < 2 * CT + 1
        conn.rollback()
        # Past the time the statement would have taken, nothing of it is there.
        time.sleep(max(0.0, start + 3 - time.monotonic()))
        conn.commit()
        cur.execute(f"select count(*) from {table}")
        assert cur.fetchall() == [(0,)]
    finally:
        conn.close()
    assert run_sql(tessaly, info, f"select count(*) from {table}") == [(0,)]


def error_reply(number, text):
    """An ERROR token and a DONE with its error bit: a request's whole failing answer."""
    msg = text.encode("utf-16-le")
    body = (struct.pack("<iBB", number, 1, 16) + struct.pack("<H", len(text)) + msg + b"\x00\x00"
            + struct.pack("<i", 1))
    return (b"\xaa" + struct.pack("<H", len(body)) + body + b"\xfd" + struct.pack("<HHQ", 0x02, 0xC1, 0)).hex()


@pytest.mark.parametrize("request_kind", ["levels batch", "statement"])
def test_an_error_answered_after_the_timeout_is_raised_and_the_session_goes_on(tessaly, request_kind):
    # The cancel's acknowledgement came after the error, yet the call read "the server did
    # not acknowledge the cancel in time", the error was dropped and the connection closed.
    words = "WHILE @@TRANCOUNT > 0 COMMIT" if request_kind == "levels batch" else "SELECT 'FAILS LATE'"
    info, server = start_tds_server(faults={"raw_replies": {words: error_reply(3902, "Transaction failed.")}})
    relay = RequestFaultRelay(info[:2], "late", sql_containing(words), hold=CT + 0.5)
    try:
        conn = relayed(tessaly, relay, info)
        conn.autocommit = request_kind == "statement"
        cur = conn.cursor()
        cur.execute("select 1")
        cur.fetchall()
        relay.arm()
        outcome = bounded(lambda: setattr(conn, "autocommit", True) if request_kind == "levels batch"
                          else cur.execute(words), 20)
        assert relay.triggered.is_set()
        error = outcome.get("error")
        assert isinstance(error, tessaly.DatabaseError) and str(error) == "Transaction failed.", outcome
        cur.execute("select 5")
        assert cur.fetchall() == [(5,)]
        conn.close()
    finally:
        relay.close()
        server.stop(timeout=5)



class CommitThenCancelRelay:
    """Plays a server whose commit finished past the time-out: the cancel that came
    meanwhile stops the batch ahead of its BEGIN TRANSACTION. The commit batch goes to
    the server without its begin; the client gets the commit's answer with its DONE
    marked as more to come, then, for its cancel, only the acknowledgement. Plain TCP,
    one connection; every wait bounded."""

    def __init__(self, target):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.target, self.armed, self.state = target, threading.Event(), "relay"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(20)
        down, _ = self.listener.accept()
        up = socket.create_connection(self.target, timeout=20)
        self.socks = (down, up)
        threading.Thread(target=self._from_server, args=(down, up), daemon=True).start()
        end = time.monotonic() + 40
        while time.monotonic() < end:
            down.settimeout(1)
            try:
                data = down.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            text = data[8:].decode("utf-16-le", errors="replace") if data[0] == 0x01 else ""
            if self.armed.is_set() and self.state == "relay" and "WHILE @@TRANCOUNT > 0 COMMIT" in text:
                cut = data.find("\r".encode("utf-16-le") + "BEGIN".encode("utf-16-le"))
                data = data[:cut]
                data = data[:2] + struct.pack(">H", len(data)) + data[4:]
                self.state = "commit"
            elif self.state == "answered" and data[0] == 0x06:
                # DONE with the attention bit, the end of the reply.
                done = b"\xfd" + struct.pack("<HHQ", 0x20, 0, 0)
                down.sendall(struct.pack(">BBHHBB", 0x04, 0x01, 8 + len(done), 0, 1, 0) + done)
                self.state = "acknowledged"
                continue
            up.sendall(data)

    def _from_server(self, down, up):
        up.settimeout(1)
        end = time.monotonic() + 40
        while time.monotonic() < end:
            try:
                data = up.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            if self.state == "commit":
                # Its last DONE (the packet's last 13 bytes) says more is to come.
                body = bytearray(data[8:])
                body[-12] |= 0x01
                data = struct.pack(">BBHHBB", 0x04, 0x00, 8 + len(body), 0, 1, 0) + bytes(body)
                self.state = "answered"
            down.sendall(data)

    def close(self):
        for s in (self.listener, *getattr(self, "socks", ())):
            s.close()
        self.thread.join(5)


def test_a_commit_done_before_the_cancel_stopped_its_begin_is_done(tessaly, tds_server, table):
    # The server committed, then acknowledged the cancel ahead of the batch's begin: the
    # caller read "The statement was cancelled", and a retry would write twice.
    relay = CommitThenCancelRelay(tds_server[:2])
    try:
        conn = relayed(tessaly, relay, tds_server)
        conn.autocommit = False
        cur = conn.cursor()
        cur.execute(f"insert into {table} values (1)")
        relay.armed.set()
        outcome = bounded(conn.commit, 20)
        assert relay.state == "acknowledged"
        assert outcome == {"value": None}, outcome
        # The next statement begins the next transaction, which rollback() undoes.
        cur.execute(f"insert into {table} values (2)")
        conn.rollback()
        cur.execute("select 0 + @@trancount")
        assert cur.fetchall() == [(1,)]
        conn.close()
    finally:
        relay.close()
    assert run_sql(tessaly, tds_server, f"select a from {table}") == [(1,)]


@pytest.mark.parametrize("mars", [False, True], ids=["TCP", "MARS"])
def test_an_executemany_whose_commit_is_answered_after_the_timeout_is_done(tessaly, tds_server, table, mars):
    # The commit of its own transaction came back past the time-out, before the cancel's
    # acknowledgement: done, as a commit() is. The levels' end after it was refused for
    # the spent time, the call raised "The statement was cancelled", and its undo found
    # the sets' work already committed.
    relay = RequestFaultRelay(tds_server[:2], "late", tm_of(TM_COMMIT), hold=CT + 0.5)
    try:
        conn = relayed(tessaly, relay, tds_server, MultipleActiveResultSets=mars)
        conn.autocommit = True
        cur = conn.cursor()
        relay.arm()
        outcome = bounded(lambda: cur.executemany(f"insert into {table} values (:a)", [{"a": 1}, {"a": 2}]), 20)
        assert relay.triggered.is_set()
        assert "error" not in outcome, outcome
        cur.execute("select 0 + @@trancount")
        assert cur.fetchall() == [(0,)]
        conn.close()
    finally:
        relay.close()
    assert run_sql(tessaly, tds_server, f"select a from {table} order by a") == [(1,), (2,)]


@pytest.mark.parametrize("autocommit", [False, True], ids=["autocommit off", "caller's BEGIN TRANSACTION"])
def test_an_executemany_rollback_whose_cancel_goes_unacknowledged_is_told_beside_the_set_error(
        tessaly, tds_server, table, autocommit):
    # The rollback to the savepoint of the failed sets stalled, its cancel went
    # unacknowledged and the connection was closed, the caller's transaction with it: the
    # call raised the set's error alone, as if only the sets were undone.
    relay = RequestFaultRelay(tds_server[:2], "stall", tm_of(TM_ROLLBACK, named=True))
    try:
        conn = relayed(tessaly, relay, tds_server)
        conn.autocommit = autocommit
        cur = conn.cursor()
        if autocommit:
            cur.execute("begin transaction")
        cur.execute(f"insert into {table} values (0)")
        relay.arm()
        start = time.monotonic()
        outcome = bounded(lambda: cur.executemany(f"insert into {table} values (:a)", [{"a": 1}, {"a": 1}]), 20)
        assert relay.triggered.is_set()
        assert time.monotonic() - start < 2 * CT + 1.5
        error = outcome.get("error")
        assert isinstance(error, tessaly.IntegrityError), outcome
        assert str(error).endswith(f"(the driver's rollback of the parameter sets failed: {CLOSED})"), str(error)
        conn.close()
    finally:
        relay.close()
