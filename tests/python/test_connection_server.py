"""Connections against the bundled test server: open and closed state, transactions,
pooled sessions and threads sharing a connection.

The engine lets one open transaction own the whole store, so no test keeps a
transaction open on one connection while another works."""

import gc
import socket
import struct
import sys
import threading
import time
import uuid

import pytest

from conftest import SERVERS, bounded, connect_string, start_tds_server
from request_fault_relay import LoopbackRelay

EXCEPTIONS = ["Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
              "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError"]


@pytest.fixture(scope="module")
def text(tds_server):
    """The connection string of the test server."""
    return connect_string(tds_server)


@pytest.fixture
def table(tessaly, text):
    name = "t_" + uuid.uuid4().hex[:12]
    c = tessaly.connect(text)
    c.cursor().execute(f"CREATE TABLE {name} (n INT)")
    c.close()
    yield name
    c = tessaly.connect(text)
    c.cursor().execute(f"DROP TABLE {name}")
    c.close()


def count(tessaly, text, table):
    c = tessaly.connect(text)
    try:
        cur = c.cursor()
        cur.execute(f"SELECT COUNT(*) FROM {table}")
        return cur.fetchone()[0]
    finally:
        c.close()


def scalar(connection, sql):
    cur = connection.cursor()
    cur.execute(sql)
    return cur.fetchone()[0]


def test_open_and_closed_state(tessaly, text, tds_server):
    password = tds_server[3]
    c = tessaly.connect(text)
    assert c.autocommit is True and c.pooled is False and c.pool_id == 0 and isinstance(c.id, int)
    assert repr(c).endswith("connected=True>")
    # The password never shows; the connection still logged in with it.
    assert password not in c.connectstring and password not in repr(c)
    assert "Password=***" in c.connectstring
    for name in EXCEPTIONS:
        assert getattr(c, name) is getattr(tessaly, name)
    with pytest.raises(tessaly.ProgrammingError, match="invalid param type"):
        c.autocommit = 1
    c.cleartypecast()
    c.close()
    assert repr(c).endswith("connected=False>") and "Password=***" in repr(c)
    assert (c.autocommit, c.id, c.pooled, c.pool_id) == (None, None, None, None)
    # A second close does nothing, as on the peers; everything else raises.
    assert c.close() is None
    for call in (c.commit, c.rollback, c.cursor, c.cleartypecast, lambda: c.addtypecast(1, 2)):
        with pytest.raises(tessaly.InterfaceError, match="connection is closed"):
            call()
    with pytest.raises(tessaly.InterfaceError, match="connection is closed"):
        c.autocommit = True


def test_keys_reach_the_session(tessaly, text):
    c = tessaly.connect(text + ";autocommit=false;pool_id=3;TimeKind=utc")
    try:
        assert (c.autocommit, c.pool_id) == (False, 3)
    finally:
        c.close()


def test_rollback_hides_and_commit_shows(tessaly, text, table):
    c = tessaly.connect(text, Autocommit="False")
    cur = c.cursor()
    cur.execute(f"INSERT INTO {table} VALUES (1)")
    c.rollback()
    assert scalar(c, f"SELECT COUNT(*) FROM {table}") == 0
    c.commit()
    cur.execute(f"INSERT INTO {table} VALUES (2)")
    c.commit()
    assert count(tessaly, text, table) == 1
    c.close()


def test_switching_autocommit_on_commits(tessaly, text, table):
    c = tessaly.connect(text + ";Autocommit=0")
    c.cursor().execute(f"INSERT INTO {table} VALUES (1)")
    c.autocommit = True
    assert count(tessaly, text, table) == 1
    c.close()


def test_closing_rolls_back(tessaly, text, table):
    c = tessaly.connect(text + ";Autocommit=0")
    cur = c.cursor()
    cur.execute(f"INSERT INTO {table} VALUES (1)")
    c.close()
    with pytest.raises(tessaly.Error):
        cur.execute("SELECT 1")
    assert count(tessaly, text, table) == 0


def test_pooled_session_is_reused_and_starts_clean(tessaly, text, pooling):
    own = text + ";PoolId=41"
    first = tessaly.connect(own)
    session = first.id
    first.cursor().execute("USE tessaly")
    assert scalar(first, "SELECT DB_NAME()") == "tessaly"
    first.close()
    second = tessaly.connect(own)
    try:
        assert second.pooled is True and second.id == session
        # The server reset the session before the first request: the login database.
        assert scalar(second, "SELECT DB_NAME()") == "master"
    finally:
        second.close()


def test_app_name_is_the_application_name_key_and_outlives_a_reset(tessaly, text, pooling):
    own = text + ";PoolId=44;Application Name=report job \u00e9"
    first = tessaly.connect(own)
    assert scalar(first, "SELECT APP_NAME()") == "report job \u00e9"
    first.close()
    second = tessaly.connect(own)
    try:
        # the server reset the pooled session: the login's names stay with it
        assert second.pooled is True
        assert scalar(second, "SELECT APP_NAME()") == "report job \u00e9"
    finally:
        second.close()
    # without the key the program's own name goes
    plain = tessaly.connect(text)
    try:
        assert scalar(plain, "SELECT APP_NAME()")
    finally:
        plain.close()


def test_disable_pooling_and_pool_ids_keep_sessions_apart(tessaly, text, pooling):
    a = tessaly.connect(text + ";PoolId=42")
    session = a.id
    a.close()
    for other in (";PoolId=43", ";PoolId=42;DisablePooling=True", ";pool_id=42;disable_pooling=1"):
        c = tessaly.connect(text + other)
        assert c.pooled is False, other
        c.close()
    b = tessaly.connect(text + ";PoolId=42")
    try:
        assert b.pooled is True and b.id == session
    finally:
        b.close()


def test_pooling_off_never_pools(tessaly, text):
    assert tessaly.connection_pool.enabled is False
    for _ in range(2):
        c = tessaly.connect(text)
        assert c.pooled is False
        c.close()


def test_threads_sharing_a_connection_are_served_in_turn(tessaly, text):
    c = tessaly.connect(text)
    errors = []

    def work(k):
        try:
            for i in range(20):
                cur = c.cursor()
                cur.execute(f"SELECT {k * 1000 + i}")
                assert cur.fetchone()[0] == k * 1000 + i
                cur.close()
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    c.close()
    assert not errors, errors


def wait_for_execution(server, marker, seconds=10):
    """Until the server has received the request that runs the statement holding
    `marker`: the statement itself, or the execution of the handle its prepare gave
    (bounded in time)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        entries = server.requests.entries()
        holds = [e for e in entries if marker in (e.text or "") or any(marker in str(p.value) for p in e.params)]
        handles = {(e.spid, e.handle) for e in holds if e.proc == "sp_prepare"}
        if any(e.proc != "sp_prepare" for e in holds) or any(
                e.proc == "sp_execute" and (e.spid, e.handle) in handles for e in entries):
            return True
        time.sleep(0.005)
    return False


@pytest.mark.parametrize("closer", ["connection", "cursor"])
def test_close_while_another_thread_runs_a_statement(tessaly, text, tds_instance, table, closer):
    """The close leaves the cursor's teardown to the running call: the call ends with
    the cursor's InterfaceError (or its result, when it had nothing left to ask the
    server), nothing is freed under it, and the connection is closed for everyone.
    The running statement waits for another connection's open transaction, which
    commits only once the close has returned: order, not speed, decides the outcome."""
    server = tds_instance[0]
    holder = tessaly.connect(text, autocommit=True)
    try:
        for round in range(3):
            hc = holder.cursor()
            hc.execute(f"BEGIN TRANSACTION; INSERT INTO {table} VALUES ({round})")
            c = tessaly.connect(text)
            cur = c.cursor()
            marker = f"/* close-{closer}-{round}-{uuid.uuid4().hex[:8]} */"
            outcome = []

            def run():
                try:
                    cur.execute(f"SELECT COUNT(*) FROM {table} {marker}")
                    cur.execute("SELECT 1")
                    outcome.append(cur.fetchall())
                except tessaly.Error as e:
                    outcome.append(e)

            t = threading.Thread(target=run)
            t.start()
            try:
                assert wait_for_execution(server, marker)
                (c if closer == "connection" else cur).close()
            finally:
                hc.execute("COMMIT")
            t.join(30)
            assert not t.is_alive() and len(outcome) == 1
            assert isinstance(outcome[0], tessaly.InterfaceError), outcome
            assert "the cursor already closed" in str(outcome[0])
            with pytest.raises(tessaly.InterfaceError):
                cur.execute("SELECT 1")
            if closer == "connection":
                with pytest.raises(tessaly.InterfaceError):
                    c.commit()
            else:
                # Only the cursor went: the connection serves a new one.
                assert scalar(c, "SELECT 2") == 2
                c.close()
    finally:
        holder.close()


def test_casts_of_the_connection_reach_every_cursor_and_clear_apart(tessaly, text, table, pooling):
    own = text + ";PoolId=44"
    c = tessaly.connect(own)
    try:
        cur = c.cursor()
        cur.execute(f"DROP TABLE {table}")
        cur.execute(f"CREATE TABLE {table} (n int, f float, s nvarchar(20))")
        cur.execute(f"INSERT INTO {table} VALUES (5, 0.5, 'abcdef')")
        query = f"SELECT n, f, s FROM {table}"

        def row(cursor):
            cursor.execute(query)
            return tuple(cursor.fetchone())

        before = c.cursor()
        c.addtypecast(tessaly.NUMBER, str)
        after = c.cursor()
        # Made before the cast or after it, every cursor of the connection has it.
        for cursor in (before, after):
            n, f, s = row(cursor)
            assert (n, float(f), s) == ("5", 0.5, "abcdef")
        # A cursor's own casts: by column name, and by a description item.
        before.addtypecast("s", 3)
        after.execute(query)
        after.addtypecast([after.description[2]], 2)
        assert row(before)[::2] == ("5", "abc") and row(after)[::2] == ("5", "ab")
        # Each cleartypecast clears its own rules only.
        before.cleartypecast()
        assert row(before)[::2] == ("5", "abcdef") and row(after)[::2] == ("5", "ab")
        c.cleartypecast()
        assert row(before) == (5, 0.5, "abcdef") and row(after) == (5, 0.5, "ab")
        c.addtypecast({"n": str})
    finally:
        c.close()
    # The pooled session comes back without the casts its last user made.
    again = tessaly.connect(own)
    try:
        assert again.pooled is True
        cur = again.cursor()
        cur.execute(f"SELECT n FROM {table}")
        assert cur.fetchone()[0] == 5
    finally:
        again.close()


class Relay(LoopbackRelay):
    """A loopback relay to a server that can stop relaying (the server gone) or answer
    the next request with a packet no reader can take. Each pump ends with its socket;
    close() ends every thread of the relay (bounded), so none outlives its test."""

    poll = None

    def __init__(self, target):
        self.garble = threading.Event()
        self.resetting = threading.Event()
        super().__init__(target)

    def _pumps(self, down, up):
        return [(self._pump, (down, up, False)), (self._pump, (up, down, True))]

    # A token no reply holds (0x01) in a whole reply packet. Twice it is also a whole
    # header that no MARS multiplexer takes (a SMID of 0x04).
    garbage = b"\x04\x01\x00\x0c\x00\x00\x01\x00" + b"\x01\x02\x03\x04"

    def _pass(self, data, replies):
        """What of `data` read from one side goes on to the other (the replies' side when
        `replies`); a relay of another kind changes only this."""
        return self.garbage if replies and self.garble.is_set() else data

    def _pump(self, source, sink, replies):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                data = self._pass(data, replies)
                if data:
                    sink.sendall(data)
        except OSError:
            pass
        if self.resetting.is_set() and not replies:
            # The client's side goes without a FIN (its linger is zero).
            source.close()
        for s in (source, sink):
            try:
                s.shutdown(2)
            except OSError:
                pass

    def toward_clients(self, end):
        """Applies end(socket) to the client side of each connection relayed so far."""
        for s in self.sockets[0::2]:
            try:
                end(s)
            except OSError:
                pass

    def reset(self):
        """Resets the connections relayed so far toward their clients (RST, no FIN): the
        pump that reads the client is woken without a FIN and closes the socket, whose
        zero linger sends the reset."""
        self.resetting.set()
        self.toward_clients(lambda s: s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                   struct.pack("ii", 1, 0)))
        self.toward_clients(lambda s: s.shutdown(socket.SHUT_RD))
        # Done once each pump has closed its client's socket (bounded).
        end = time.monotonic() + 10
        while any(s.fileno() != -1 for s in self.sockets[0::2]) and time.monotonic() < end:
            time.sleep(0.01)

    def drop(self):
        """Ends the connections relayed so far (the server gone for them); new ones
        are still relayed (the server back)."""
        # A shutdown ends the connection at once and wakes the pumps blocked reading it
        # (a close alone would leave their reads waiting and the connection open).
        sockets, self.sockets = self.sockets, []
        for s in sockets:
            for end in (lambda: s.shutdown(2), s.close):
                try:
                    end()
                except OSError:
                    pass

    def close(self):
        self.closing.set()
        self.threads[0].join(10)
        self.listener.close()
        self.drop()
        for thread in self.threads:
            thread.join(10)


@pytest.mark.parametrize("fault", ["server gone", "unreadable reply", "unreadable reply, pooled"])
def test_close_returns_after_a_broken_connection(tessaly, tds_server, table, fault, pooling):
    # The close rolled the open transaction back through the dead connection and raised
    # "Broken pipe" or "connection is broken", hiding the error that broke it.
    host, port, user, password = tds_server
    relay = Relay((host, port))
    pooled = "pooled" in fault
    through = connect_string(("127.0.0.1", relay.port, user, password), Autocommit=0, PoolId=57,
                             DisablePooling="false" if pooled else "true")
    try:
        c = tessaly.connect(through)
        cur = c.cursor()
        cur.execute(f"INSERT INTO {table} VALUES (1)")
        if fault == "server gone":
            relay.close()
        else:
            relay.garble.set()
        with pytest.raises(tessaly.OperationalError):
            cur.execute(f"INSERT INTO {table} VALUES (2)")
        assert c.close() is None
        assert c.close() is None
        with pytest.raises(tessaly.InterfaceError):
            cur.execute("SELECT 1")
        if pooled:
            # The broken session went out of the pool: the next connect logs in anew.
            relay.garble.clear()
            again = tessaly.connect(through)
            try:
                assert again.pooled is False
                assert scalar(again, "SELECT 1") == 1
            finally:
                again.close()
    finally:
        relay.close()
    # The server ended the transaction with the session.
    assert wait_for(lambda: count(tessaly, connect_string(tds_server), table) == 0)


def wait_for(check, seconds=10):
    """Whether the check holds within the time (an error counts as not yet)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if check():
                return True
        except Exception:  # noqa: BLE001 - the session that held the store may not have ended yet
            pass
        time.sleep(0.02)
    return False


@pytest.fixture
def busy_interpreter():
    """Threads that hand the interpreter lock over as often as it allows, beside one
    that keeps asking for it: the orders in which two closing threads take it back
    after their waits, rare on an idle machine, come within a few rounds."""
    import sys

    interval = sys.getswitchinterval()
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            pass

    spinner = threading.Thread(target=spin, daemon=True)
    sys.setswitchinterval(1e-6)
    spinner.start()
    try:
        yield
    finally:
        stop.set()
        spinner.join(10)
        sys.setswitchinterval(interval)


# Each round closes a cursor and its connection on two threads released together, in
# three shapes: both closed, the connection collected by the garbage collector (it
# sits in a reference cycle) while the cursor closes, and the cursor collected while
# the connection closes. The cursor's teardown once freed its record set through a
# session the connection's close had already ended (or handed to its pool for another
# caller), and read the connection object after that close had freed it: the process
# aborted within a few rounds under the sanitizers.
@pytest.mark.parametrize("pooled", [False, True], ids=["own session", "pooled"])
@pytest.mark.parametrize("shape", ["both closed", "connection collected", "cursor collected"])
def test_a_cursor_and_its_connection_closed_together(tessaly, text, pooling, busy_interpreter, shape, pooled):
    own = text + (";PoolId=58" if pooled else ";DisablePooling=True")
    rounds, deadline = 0, time.monotonic() + 15
    errors = []
    while rounds < 100 and time.monotonic() < deadline:
        rounds += 1
        con = tessaly.connect(own)
        cur = con.cursor()
        cur.execute("SELECT 1")
        assert cur.fetchone() == (1,)
        gate = threading.Barrier(2, timeout=10)
        if shape == "connection collected":
            cycle = [con]
            cycle.append(cycle)
            del cycle
        elif shape == "cursor collected":
            cycle = [cur]
            cycle.append(cycle)
            del cycle

        # The thread holds the cursor only where it closes it.
        held = [] if shape == "cursor collected" else [cur]

        def cursor_side():
            gate.wait()
            try:
                if held:
                    held.pop().close()
                else:
                    gc.collect()
            except tessaly.InterfaceError as e:
                # The connection's close got to the cursor first: a closed cursor's close
                # raises, as it does after any close.
                if "the cursor already closed" not in str(e):
                    errors.append(e)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        side = threading.Thread(target=cursor_side)
        side.start()
        if shape == "cursor collected":
            del cur
        gate.wait()
        if shape == "connection collected":
            del con
            gc.collect()
        else:
            con.close()
        side.join(30)
        assert not side.is_alive()
        cur = con = None
    assert not errors, errors
    # The pool kept sessions that work.
    again = tessaly.connect(own)
    try:
        assert again.pooled is pooled and scalar(again, "SELECT 2") == 2
    finally:
        again.close()


IDLE_FAULTS = {
    "server gone while idle": Relay.drop,
    "reset while idle": Relay.reset,
    "stray byte while idle": lambda relay: relay.toward_clients(lambda s: s.sendall(b"\x00")),
}


@pytest.mark.parametrize("mars", [False, True], ids=["plain", "MARS"])
@pytest.mark.parametrize("fault", ["server gone", "unreadable reply", *IDLE_FAULTS])
def test_a_broken_session_never_goes_back_to_its_pool(tessaly, tds_server, pooling, fault, mars):
    # Under autocommit there is no rollback to fail: the broken session went back to
    # the pool, which (validate is False by default) handed it to every later connect,
    # and each failed with "connection is broken" or "The server closed the connection".
    # Under MARS the multiplexer's failed stream broke no connection, and an idle one's
    # stream was never looked at: every later connect failed on the same session.
    host, port, user, password = tds_server
    relay = Relay((host, port))
    through = connect_string(("127.0.0.1", relay.port, user, password), PoolId=61 if mars else 59,
                             MultipleActiveResultSets=mars)
    assert tessaly.connection_pool[61 if mars else 59].validate is False
    if mars:
        relay.garbage = Relay.garbage * 2
    try:
        c = tessaly.connect(through)
        assert c.autocommit is True and scalar(c, "SELECT 1") == 1
        if fault in IDLE_FAULTS:
            c.close()
            IDLE_FAULTS[fault](relay)
        else:
            if fault == "server gone":
                relay.drop()
            else:
                relay.garble.set()
            with pytest.raises(tessaly.OperationalError):
                scalar(c, "SELECT 2")
            relay.garble.clear()
            assert c.close() is None
        for round in range(5):
            again = tessaly.connect(through)
            try:
                # The first connect logs in anew; the later ones take its session.
                assert again.pooled is (round > 0), round
                assert scalar(again, "SELECT 3") == 3
            finally:
                again.close()
    finally:
        relay.close()


@pytest.mark.parametrize("pooled", [False, True], ids=["own session", "pooled"])
def test_close_bounds_the_rollback_on_a_silent_server(tessaly, tds_server, table, pooling, pooled):
    # The rollback at close waited for a server gone silent (no reset coming) without
    # bound under the default command time-out 0. It now ends within the connection's
    # Connection Timeout, and the session with it: a pool does not keep it.
    if str(SERVERS) not in sys.path:
        sys.path.insert(0, str(SERVERS))
    from trickle_peer import TricklePeer

    host, port, user, password = tds_server
    with TricklePeer(to=(host, port), down="pass") as peer:
        through = connect_string(("127.0.0.1", peer.port, user, password), Autocommit=0, PoolId=60,
                                 DisablePooling="false" if pooled else "true", **{"Connection Timeout": 2})
        c = tessaly.connect(through)
        assert c.timeout == 0
        c.cursor().execute(f"INSERT INTO {table} VALUES (1)")
        peer.set_mode("down", "stall")
        start = time.monotonic()
        outcome = bounded(c.close, 30)
        took = time.monotonic() - start
        assert outcome == {"value": None}
        assert took < 12, took
        assert peer.wait_event("client-closed", timeout=10)
        peer.set_mode("down", "pass")
        again = tessaly.connect(through)
        try:
            assert again.pooled is False
        finally:
            again.close()
    # The server ended the transaction with the session.
    assert wait_for(lambda: count(tessaly, connect_string(tds_server), table) == 0)


def restart(server, port):
    """A new test server on the port the stopped one listened on (its sessions gone)."""
    if str(SERVERS) not in sys.path:
        sys.path.insert(0, str(SERVERS))
    from tdsserver import ServerConfig, TdsServer

    server.stop(timeout=5)
    again = TdsServer(ServerConfig(port=port))
    again.start()
    return again


@pytest.mark.parametrize("mars", [False, True], ids=["plain", "MARS"])
def test_sessions_pooled_across_restarts_of_the_server_are_found_ended_when_taken(tessaly, pooling, mars):
    # Eight threads connect, ask and close in turn, and the server restarts twice under
    # them with their sessions idle in the default pool (validate off). With MARS every
    # use after the first restart failed on a pooled session the server had ended.
    info, server = start_tds_server()
    through = connect_string(info, MultipleActiveResultSets=mars, PoolId=62 if mars else 63)
    errors = []

    def uses(n):
        for _ in range(n):
            try:
                c = tessaly.connect(through)
                try:
                    assert scalar(c, "SELECT 4") == 4
                finally:
                    c.close()
            except Exception as e:  # noqa: BLE001 - counted below
                errors.append(e)

    def in_threads(n):
        threads = [threading.Thread(target=uses, args=(n,)) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads)

    try:
        in_threads(2)
        assert not errors, errors
        for _ in range(2):
            server = restart(server, info[1])
            in_threads(3)
            assert not errors, errors[:3]
    finally:
        server.stop(timeout=5)
