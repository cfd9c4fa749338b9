"""A server that stops reading a request part-way holds the statement no longer than its
command time-out: a relay of our own passes the login, then reads nothing more of what
the client sends, or one byte every two seconds, over TCP, TLS (Encrypt), the HTTP
tunnel, MARS and Encrypt with MARS. A request cut part-way cannot be cancelled: the
statement ends with its own text, the session is closed and no pool keeps it. (The SSH road: test_ssh_tunnel_faults.py.)"""

import contextlib
import os
import secrets
import subprocess
import sys
import threading
import time

import pytest

from conftest import SERVERS, bounded, connect_string
from request_fault_relay import LoopbackRelay

NOT_READ = ("The statement was not sent in full: the server did not read the request within the command "
            "time-out of {} s; the connection is closed")
# 16 MB of UTF-16: more than the client's send buffer and the relay's receive buffer hold.
STATEMENT = "select 1 -- " + "x" * 8_000_000
TIMEOUT = 2


class StallingRelay(LoopbackRelay):
    """Relays to a server until the client sent `after` bytes, then reads nothing more
    from the client (trickle None) or one byte every `trickle` seconds. Accepts are
    counted; close() ends every thread (bounded)."""

    # A small fixed buffer (no autotuning): the client's writes fill it soon.
    rcvbuf = 65536
    poll = None

    def __init__(self, target, after=1 << 20, trickle=None):
        self.after, self.trickle = after, trickle
        # When the request was under way (its first 64 KiB had come; a login is less).
        self.request_seen = None
        self.stalled = threading.Event()
        super().__init__(target)

    def _to_server(self, down, up):
        sent = 0
        try:
            while not self.closing.is_set():
                if sent >= self.after:
                    self.stalled.set()
                    if self.trickle is None or self.closing.wait(self.trickle):
                        self.closing.wait(0.2)
                        continue
                    data = down.recv(1)
                else:
                    data = down.recv(65536)
                if not data:
                    break
                up.sendall(data)
                sent += len(data)
                if sent > 65536 and self.request_seen is None:
                    self.request_seen = time.monotonic()
        except OSError:
            pass

    def _to_client(self, down, up):
        try:
            while True:
                data = up.recv(65536)
                if not data:
                    break
                down.sendall(data)
        except OSError:
            pass


def server_env():
    return dict(os.environ, PYTHONPATH=str(SERVERS), LD_PRELOAD="")


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    """The test server in TLS mode as a child process (the TLS libraries stay out of this
    sanitizer-watched process): (host, port, user, password)."""
    pytest.importorskip("cryptography")
    d = tmp_path_factory.mktemp("pki")
    subprocess.run([sys.executable, "-m", "tdsserver.tlscerts", str(d)], env=server_env(), check=True,
                   capture_output=True, timeout=120)
    password = "Pw-" + secrets.token_hex(8)
    proc = subprocess.Popen(
        [sys.executable, "-m", "tdsserver", "--port", "0", "--user", f"tessaly_test:{password}", "--tls-cert",
         str(d / "leaf-rsa.pem"), "--tls-key", str(d / "leaf-rsa.key")],
        env=server_env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    from childio import first_line
    line = first_line(proc, 60, "tdsserver")
    assert line.startswith("listening on"), line
    yield "127.0.0.1", int(line.rsplit(":", 1)[1]), "tessaly_test", password
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)
    proc.stdout.close()


@pytest.fixture
def pooling(tessaly):
    """Pooling on, with a pool id of the test's own."""
    pool_id = 70_000 + secrets.randbelow(10_000)
    tessaly.connection_pool.enabled = True
    yield pool_id
    tessaly.connection_pool.enabled = False


@pytest.fixture(scope="module")
def tunnel_script():
    """The bundled HTTP tunnel script on a free loopback port."""
    if str(SERVERS) not in sys.path:
        sys.path.insert(0, str(SERVERS))
    from tunnelscript import TunnelConfig, TunnelScript

    script = TunnelScript(TunnelConfig(poll=0.5))
    script.start()
    yield script
    script.stop()


@pytest.mark.parametrize("road", ["tcp", "tls", "tunnel", "mars", "tls-mars"])
@pytest.mark.parametrize("trickle", [None, 2.0], ids=["stops", "trickles"])
def test_a_request_the_server_stops_reading_ends_at_the_command_timeout(
        tessaly, request, tds_server, pooling, road, trickle):
    server = request.getfixturevalue("tls_server") if road.startswith("tls") else tds_server
    # Under MARS the test server's window paces the request (an ACK for every two packets
    # it read): 1 MiB took more than the time-out under the sanitizers on a loaded
    # machine, and the server was still reading when the time-out struck.
    mars = road.endswith("mars")
    relay = StallingRelay(server[:2], after=160 << 10 if mars else 1 << 20, trickle=trickle)
    extra = {"Encrypt": "True", "TrustServerCertificate": "True"} if road.startswith("tls") else {}
    if mars:
        extra["MultipleActiveResultSets"] = "True"
    if road == "tunnel":
        script = request.getfixturevalue("tunnel_script")
        extra = {"Use Http": "True", "Http Url": "http://127.0.0.1:%d/tunnel.php" % script.port}
    text = connect_string(("127.0.0.1", relay.port) + tuple(server[2:]), **extra)
    try:
        conn = tessaly.connect(text, timeout=TIMEOUT, pool_id=pooling)
        cur = conn.cursor()
        other = conn.cursor()
        cur.execute("select 1")
        assert cur.fetchall() == [(1,)]
        start = time.monotonic()
        outcome = bounded(lambda: cur.execute(STATEMENT), 60)
        ended = time.monotonic()
        assert relay.stalled.is_set()
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError), outcome
        assert str(error) == NOT_READ.format(TIMEOUT)
        # Measured from the request's first bytes on the wire: turning 8 million
        # characters into a request is the client's own work (seconds under the
        # sanitizers), no wait for the server. The whole call has a loose bound. Over
        # TLS the session's own work around the cut took up to 1.7 s more under the
        # sanitizers on a loaded machine (0.1 to 0.7 s unloaded): a margin of its own.
        margin = 2 if road.startswith("tls") else 1
        assert ended - relay.request_seen < TIMEOUT + margin, ended - relay.request_seen
        assert ended - start < TIMEOUT + 30, ended - start
        # The session is gone: the next statement fails at once, and the pool does not
        # keep it (the next connect logs in anew, through a connection of its own).
        later = bounded(lambda: cur.execute("select 2"), 10)
        assert isinstance(later.get("error"), tessaly.OperationalError), later
        # Of any cursor.
        later = bounded(lambda: other.execute("select 2"), 10)
        assert isinstance(later.get("error"), tessaly.OperationalError), later
        assert str(later["error"]) == "connection is broken"
        # Nothing is waited for at the close (over TLS no closing alert either).
        start = time.monotonic()
        assert "error" not in bounded(conn.close, 10)
        assert time.monotonic() - start < 1
        again = tessaly.connect(text, timeout=TIMEOUT, pool_id=pooling)
        with contextlib.closing(again):
            assert not again.pooled
            assert relay.accepted == 2
            cur = again.cursor()
            cur.execute("select 3")
            assert cur.fetchall() == [(3,)]
    finally:
        relay.close()


@pytest.mark.parametrize("road", ["tcp", "mars"])
@pytest.mark.parametrize("how", ["parameter", "executemany", "callproc"])
def test_a_request_of_parameters_cut_part_way_ends_the_session_and_its_transaction(
        tessaly, tds_server, road, how):
    # The value, not the text, is what the server stops reading; with autocommit off the
    # commit and the rollback after it fail too, never reporting the transaction done.
    mars = road == "mars"
    relay = StallingRelay(tds_server[:2], after=160 << 10 if mars else 1 << 20)
    extra = {"MultipleActiveResultSets": "True"} if mars else {}
    text = connect_string(("127.0.0.1", relay.port) + tuple(tds_server[2:]), Database="tessaly", **extra)
    value = "x" * 8_000_000
    try:
        conn = tessaly.connect(text, timeout=TIMEOUT, autocommit=False)
        cur = conn.cursor()
        proc = "cut_request_" + secrets.token_hex(4)
        cur.execute(f"CREATE PROCEDURE {proc} @s nvarchar(max) AS SELECT len(@s)")
        calls = {
            "parameter": lambda: cur.execute("select len(:a)", {"a": value}),
            "executemany": lambda: cur.executemany("select len(:a)", [{"a": value}, {"a": "y"}]),
            "callproc": lambda: cur.callproc(proc, (value,)),
        }
        outcome = bounded(calls[how], 60)
        assert relay.stalled.is_set()
        assert str(outcome.get("error")) == NOT_READ.format(TIMEOUT), outcome
        for end in (conn.commit, conn.rollback):
            after = bounded(end, 10)
            assert isinstance(after.get("error"), tessaly.OperationalError), after
            assert str(after["error"]) == "connection is broken"
        assert "error" not in bounded(conn.close, 10)
    finally:
        relay.close()
