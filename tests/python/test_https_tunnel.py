"""The HTTP tunnel to an https script URL: the tunnel script served over TLS (its
--cert/--key switch) and behind nginx terminating TLS. The script's certificate is
checked against the trust store (SSL_CERT_FILE names the test CA) or passed with
"Http Trust Server Certificate=True"; an untrusted one is refused before the script
sees any request, so no TDS byte leaves the client."""

import json
import os
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import bounded, connect_string, module_env, stop_process
from tunnel_peers import Peer

pytest.importorskip("cryptography")

# The test certificates and the environment of a process that loads the TLS libraries
# are the encryption tests' own.
from test_encryption_server import pki, server_env  # noqa: E402,F401
from test_http_tunnel import POLL  # noqa: E402
from trickle_peer import TricklePeer  # noqa: E402


class ScriptProcess:
    """The tunnel script in a process of its own (over TLS with a certificate), its
    requests logged to a file."""

    def __init__(self, cert=None, key=None):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "requests.jsonl")
        argv = [sys.executable, "-m", "tunnelscript", "--poll", str(POLL), "--log", self.log]
        if cert:
            argv += ["--cert", cert, "--key", key]
        self.proc = subprocess.Popen(argv, env=server_env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, start_new_session=True)
        from childio import first_line
        line = first_line(self.proc, 60, "tunnelscript")
        assert line.startswith("listening on"), line
        self.port = int(line.rsplit(":", 1)[1])

    @property
    def requests(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def new_requests(self, before):
        """The requests after the first `before` of a connection or tunnel not seen in
        them: an earlier session's connect and close are logged after their replies, and
        may come after `before` was taken. A connect asks with port 0, which names no
        tunnel: an earlier connect's 0 must not hide a new one."""
        requests = self.requests
        ids = {e["id"] for e in requests[:before]} - {None}
        ports = {e["port"] for e in requests[:before]} - {None, "0"}
        return [e for e in requests[before:] if e["id"] not in ids and e["port"] not in ports]

    def stop(self):
        stop_process(self.proc)
        self.proc.stdout.close()
        self.dir.cleanup()


@pytest.fixture(scope="module")
def tls_script(pki):
    s = ScriptProcess(*pki.rsa)
    yield s
    s.stop()


@pytest.fixture(scope="module", params=["script", "nginx", "tinyproxy"])
def https_road(request, pki, tls_script):
    """The keys of an https road to the tunnel script, and the script."""
    url = "https://127.0.0.1:%d/tunnel.php" % tls_script.port
    if request.param == "script":
        yield {"Http Url": url}, tls_script
        return
    if request.param == "tinyproxy":
        # The client's CONNECT through the proxy, then TLS to the script inside it.
        proxy = Peer("tinyproxy", tls_script.port)
        try:
            if proxy.binary is None:
                pytest.skip("tinyproxy is not installed (scripts/deps.sh installs it)")
            yield {"Http Url": url, "Proxy Host Name": "127.0.0.1", "Proxy Port": proxy.port,
                   "Proxy User Name": "pu", "Proxy Password": "pp"}, tls_script
        finally:
            proxy.stop()
        return
    s = ScriptProcess()
    nginx = Peer("nginx", s.port, tls=pki.rsa)
    try:
        if nginx.binary is None:
            pytest.skip("nginx is not installed (scripts/deps.sh installs it)")
        yield {"Http Url": "https://localhost:%d/tunnel.php" % nginx.port}, s
    finally:
        nginx.stop()
        s.stop()


def https_string(server, road, **extra):
    return connect_string(server, **{"Use Http": "True", "Initial Catalog": "tessaly", "Packet Size": 16384,
                                     **road, **extra})


def test_the_trust_flag_lets_a_session_through(tessaly, tds_server, https_road):
    road, script = https_road
    before = len(script.requests)
    conn = tessaly.connect(https_string(tds_server, road, **{"Http Trust Server Certificate": "True"}))
    try:
        cur = conn.cursor()
        cur.execute("SELECT ? + 1, N'https'", (41,))
        assert cur.fetchall() == [(42, "https")]
        big = "x\u00e9" * 100000
        cur.execute("SELECT ?", (big,))
        assert cur.fetchall() == [(big,)]
    finally:
        closed = bounded(conn.close, 30)
    assert "error" not in closed, closed
    assert any(e["action"] == "w" for e in script.requests[before:])


TRUST_STORE = r"""
import sys
import tessaly
conn = tessaly.connect(sys.argv[1])
cur = conn.cursor()
cur.execute("SELECT N'trusted'")
print(cur.fetchall()[0][0])
conn.close()
"""


def test_the_trust_store_names_the_test_ca(tds_server, pki, tls_script):
    road = {"Http Url": "https://127.0.0.1:%d/tunnel.php" % tls_script.port}
    # SSL_CERT_FILE is read when the trust store is first used: a child interpreter.
    run = subprocess.run([sys.executable, "-c", TRUST_STORE, https_string(tds_server, road)],
                         env=module_env(SSL_CERT_FILE=pki.ca), capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "trusted"


def test_an_untrusted_certificate_is_refused_before_any_tds_byte(tessaly, tds_server, tls_script):
    before = len(tls_script.requests)
    road = {"Http Url": "https://127.0.0.1:%d/tunnel.php" % tls_script.port}
    outcome = bounded(lambda: tessaly.connect(https_string(tds_server, road)), 60)
    error = outcome.get("error")
    assert isinstance(error, tessaly.OperationalError), outcome
    assert "Cannot establish HTTP connection" in str(error), str(error)
    # No request reached the script: no tunnel was opened, nothing was written.
    assert tls_script.new_requests(before) == []


def test_a_statement_through_a_trickling_https_tunnel_ends_within_its_cancel_bound(tessaly, tds_server,
                                                                                   tls_script):
    """TLS records that come a byte just inside each read's time-out: a record is read
    within what is left of the wait for it, as a plain reply's bytes are, so SELECT 1 with
    Command Timeout 3 ends as over plain http: twice the time-out and the close request's
    second, 7 s."""
    relay = TricklePeer(to=("127.0.0.1", tls_script.port), down="pass").start()
    try:
        conn = tessaly.connect(https_string(tds_server, {
            "Http Url": "https://127.0.0.1:%d/tunnel.php" % relay.port}, **{
            "Http Trust Server Certificate": "True", "Command Timeout": 3}))
        try:
            relay.set_gap(2.5)
            relay.set_mode("down", "trickle")
            cur = conn.cursor()
            start = time.monotonic()
            outcome = bounded(lambda: cur.execute("SELECT 1"), 90)
            elapsed = time.monotonic() - start
            assert isinstance(outcome.get("error"), tessaly.OperationalError), outcome
            # 7 s; the margin is for a loaded machine.
            assert 6 <= elapsed < 12, elapsed
        finally:
            bounded(conn.close, 30)
    finally:
        relay.stop()


def test_https_requests_reuse_their_connections(tessaly, tds_server, tls_script):
    """Kept-alive https connections serve the tunnel's requests as http ones do: fifty
    statements (a hundred and more requests) took a TLS handshake each, 111 connections
    to the script, where plain http takes two."""
    relay = TricklePeer(to=("127.0.0.1", tls_script.port), down="pass", max_connections=400).start()
    try:
        conn = tessaly.connect(https_string(tds_server, {
            "Http Url": "https://127.0.0.1:%d/tunnel.php" % relay.port}, **{"Http Trust Server Certificate": "True"}))
        try:
            cur = conn.cursor()
            for i in range(50):
                cur.execute("SELECT ?", (i,))
                assert cur.fetchall() == [(i,)]
        finally:
            closed = bounded(conn.close, 30)
        assert "error" not in closed, closed
        accepted = sum(1 for name, _ in relay.events if name == "accepted")
        assert 0 < accepted <= 6, accepted
    finally:
        relay.stop()


@pytest.mark.parametrize("mode", ["trickle", "stall"])
def test_a_trickling_or_silent_https_script_ends_the_statement_with_the_cancel_text(tessaly, tds_server,
                                                                                    tls_script, mode):
    """With its connections kept alive, a statement's requests meet the stalled script on
    a connection already open: the documented cancel text, as over TCP and plain http,
    not a TLS handshake's time-out."""
    relay = TricklePeer(to=("127.0.0.1", tls_script.port), down="pass").start()
    try:
        conn = tessaly.connect(https_string(tds_server, {
            "Http Url": "https://127.0.0.1:%d/tunnel.php" % relay.port}, **{
            "Http Trust Server Certificate": "True", "Command Timeout": 3}))
        try:
            relay.set_gap(2.5)
            relay.set_mode("down", mode)
            cur = conn.cursor()
            start = time.monotonic()
            outcome = bounded(lambda: cur.execute("SELECT 1"), 90)
            elapsed = time.monotonic() - start
            error = outcome.get("error")
            assert isinstance(error, tessaly.OperationalError), outcome
            assert "the command timed out after" in str(error), error
            assert "handshake" not in str(error), error
            assert 6 <= elapsed < 12, elapsed
        finally:
            bounded(conn.close, 30)
    finally:
        relay.stop()


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_a_kept_alive_connection_the_server_closed_while_idle_is_not_used(tessaly, tds_server, pki, scheme):
    """nginx closes a client's kept-alive connection idle for a second: the next statement
    goes on a new connection, once, where over https it was written into the closed one and
    broke the database connection ("Input/Output error")."""
    script = ScriptProcess()
    nginx = Peer("nginx", script.port, tls=pki.rsa if scheme == "https" else None, idle_close=1)
    try:
        if nginx.binary is None:
            pytest.skip("nginx is not installed (scripts/deps.sh installs it)")
        road = {"Http Url": "%s://localhost:%d/tunnel.php" % (scheme, nginx.port)}
        conn = tessaly.connect(https_string(tds_server, road, **{"Http Trust Server Certificate": "True"}))
        try:
            cur = conn.cursor()
            before = len(script.requests)
            for i in range(3):
                time.sleep(2)
                outcome = bounded(lambda: (cur.execute("SELECT ?", (i,)), cur.fetchall())[1], 60)
                assert outcome.get("value") == [(i,)], outcome
        finally:
            bounded(conn.close, 30)
        # Each statement's batch reached the script once: nothing was sent twice.
        writes = [e for e in script.requests[before:] if e["action"] == "w"]
        assert len(writes) == 3, writes
    finally:
        nginx.stop()
        script.stop()
