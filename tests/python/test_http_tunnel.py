"""The TDS stream through the HTTP tunnel script (tests/servers/tunnelscript) to the
bundled TDS test server: the script alone, behind nginx (proxy_pass, no buffering),
and with tinyproxy or squid as the connection's proxy. Each road runs the same
session; failures (a wrong password for the script, a script that answers 404, a
script that dies mid-query) end in an OperationalError within the time-outs."""

import shutil
import statistics
import subprocess
import sys
import threading
import time

import pytest

from conftest import SERVERS, bounded, connect_string, free_port, peer_env, timed_error, wait_port
from tunnel_peers import Front, Peer, session, slow_error

if str(SERVERS) not in sys.path:
    sys.path.insert(0, str(SERVERS))

from trickle_peer import TricklePeer  # noqa: E402
from tunnelscript import TunnelConfig, TunnelScript  # noqa: E402

# Below every receive time-out used here: a read request is not cut while the script
# still waits for the server's bytes.
POLL = 0.5


@pytest.fixture(scope="module")
def script():
    s = TunnelScript(TunnelConfig(poll=POLL))
    s.start()
    yield s
    s.stop()


@pytest.fixture(scope="module", params=["script", "nginx", "tinyproxy", "squid"])
def road(request, script):
    """The connection keys of one road to the script."""
    url = "http://127.0.0.1:%d/tunnel.php" % script.port
    if request.param == "script":
        yield {"Http Url": url}
        return
    peer = Peer(request.param, script.port)
    if peer.binary is None:
        peer.stop()
        pytest.skip(f"{request.param} is not installed (scripts/deps.sh installs it)")
    try:
        if request.param == "nginx":
            yield {"Http Url": "http://127.0.0.1:%d/tunnel.php" % peer.port}
        else:
            yield {"Http Url": url, "Proxy Host Name": "127.0.0.1", "Proxy Port": peer.port,
                   "Proxy User Name": "pu", "Proxy Password": "pp"}
    finally:
        peer.stop()


def settled(done, seconds=10):
    """Waits (bounded) until `done()` holds: the script logs each request after its reply."""
    end = time.monotonic() + seconds
    while not done() and time.monotonic() < end:
        time.sleep(0.02)


def tunnel_string(server, **extra):
    return connect_string(server, **{"Use Http": "True", "Initial Catalog": "tessaly", **extra})


def test_a_session_through_the_tunnel(tessaly, tds_server, road, script):
    table = "tunnel_%d" % (abs(hash(tuple(sorted(map(str, road.values()))))) % 100000)
    # Every TDS packet is one request to the script: large packets keep the 1 MiB
    # value to a hundred or so.
    conn = tessaly.connect(tunnel_string(tds_server, **{"Packet Size": 16384, **road}))
    try:
        session(conn, table)
    finally:
        closed = bounded(conn.close, 30)
    assert "error" not in closed, closed
    # Every tunnel the session opened was closed with it.
    end = time.monotonic() + 5
    while script.open_tunnels() and time.monotonic() < end:
        time.sleep(0.05)
    assert script.open_tunnels() == 0


def small_query_ms(conn, count=20, warm=5):
    """The median time of a small query with its fetch, in milliseconds."""
    cur = conn.cursor()
    times = []
    for i in range(warm + count):
        start = time.perf_counter()
        cur.execute("SELECT ?", (i,))
        assert cur.fetchall() == [(i,)]
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times[warm:])


def test_a_kept_alive_small_query_costs_about_what_it_costs_over_tcp(tessaly, tds_server, script):
    """The script sends each reply's head and body in one write: written apart, the body
    waited for the client's delayed acknowledgement (some 40 ms on Linux, twice a query:
    90 ms against 0.5 ms over TCP). The bound leaves room for a loaded machine and a
    sanitizer build; the stalls alone exceed it."""
    url = "http://127.0.0.1:%d/tunnel.php" % script.port
    tcp = tessaly.connect(connect_string(tds_server))
    tunnel = tessaly.connect(tunnel_string(tds_server, **{"Http Url": url}))
    try:
        direct, through = small_query_ms(tcp), small_query_ms(tunnel)
    finally:
        tcp.close()
        tunnel.close()
    assert through - direct < 40, (through, direct)


def test_a_statement_past_the_command_timeout_fails_as_over_tcp(tessaly, tds_server, script):
    url = "http://127.0.0.1:%d/tunnel.php" % script.port
    tcp = tessaly.connect(connect_string(tds_server), timeout=2)
    tunnel = tessaly.connect(tunnel_string(tds_server, **{"Http Url": url}), timeout=2)
    try:
        assert slow_error(tessaly, tunnel) == slow_error(tessaly, tcp)
    finally:
        tcp.close()
        tunnel.close()


@pytest.mark.parametrize("command_timeout", [5, 0])
def test_a_script_that_answers_at_once_with_nothing_is_not_asked_again_at_once(tessaly, tds_server,
                                                                               command_timeout):
    """A script that holds no request (--poll 0) answers every read with no bytes and every
    wait-for-data request with "NO:" at once: each was asked again at once, 2,177 requests
    for a statement of 2 s (about 10,000 a second against a front, for ever at Command
    Timeout 0). Between empty answers the client waits a pause that grows to a cap."""
    quick = TunnelScript(TunnelConfig(poll=0))
    quick.start()
    try:
        conn = tessaly.connect(tunnel_string(tds_server, **{
            "Http Url": "http://127.0.0.1:%d/tunnel.php" % quick.port, "Command Timeout": command_timeout}))
        try:
            cur = conn.cursor()
            before = len(quick.requests)
            start = time.monotonic()
            cur.execute("WAITFOR DELAY '00:00:02'; SELECT 5")
            assert cur.fetchall() == [(5,)]
            elapsed = time.monotonic() - start
            asked = len(quick.requests) - before
            # About one request per 200 ms once the pause has grown, a few more while it
            # grows; the reply is not held up by more than one pause.
            assert asked < 60, asked
            assert elapsed < 2 + 1, elapsed
        finally:
            conn.close()
    finally:
        quick.stop()


def test_keywords_name_the_tunnel(tessaly, tds_server):
    host, port, user, password = tds_server
    s = TunnelScript(TunnelConfig(poll=POLL, bearer="t0k"))
    s.start()
    try:
        conn = tessaly.connect(host=host, port=port, user=user, password=password, UseHttp=True,
                               HttpUrl="http://127.0.0.1:%d/" % s.port, HttpToken="t0k",
                               HttpAuthenticationType="atBearerToken", HttpTrustServerCertificate=False,
                               ConnectTimeout=5)
        cur = conn.cursor()
        cur.execute("SELECT 7")
        assert cur.fetchall() == [(7,)]
        conn.close()
        # The script logs a request once its reply is out: the close's entry may come
        # after the close returned.
        settled(lambda: {e["action"] for e in list(s.requests)} >= {"t", "w", "r", "x"})
        assert {e["action"] for e in s.requests} >= {"t", "w", "r", "x"}
        assert all(e["path"].startswith("/?a=") for e in s.requests)
    finally:
        s.stop()


@pytest.mark.parametrize("config, extra, detail", [
    (dict(basic="tu:right"), {"Http User Name": "tu", "Http Password": "wrong"},
     "Authentication failed: http://127.0.0.1:%d/tunnel.php answered 401 Unauthorized to Basic credentials of "
     "user \"tu\"; it asks for Basic"),
    # The status and the URL: it read "Not Found" alone.
    (dict(fail_status=404), {}, "HTTP error: 404 Not Found from the tunnel script http://127.0.0.1:%d/tunnel.php"),
])
def test_a_refused_script_is_a_clear_operational_error(tessaly, tds_server, config, extra, detail):
    s = TunnelScript(TunnelConfig(poll=POLL, **config))
    s.start()
    try:
        start = time.monotonic()
        outcome = bounded(lambda: tessaly.connect(
            tunnel_string(tds_server, **{"Http Url": "http://127.0.0.1:%d/tunnel.php" % s.port}, **extra)), 30)
        assert time.monotonic() - start < 20
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError), outcome
        assert "Cannot establish HTTP connection: " + detail.replace("%d", str(s.port)) in str(error)
        assert "wrong" not in str(error)
        # The third refusal's entry follows its reply, which ended the connect.
        settled(lambda: sum(e["action"] == "c" for e in list(s.requests)) >= 3)
        assert sum(e["action"] == "c" for e in s.requests) == 3
    finally:
        s.stop()


def test_a_streaming_url_ends_the_connect_within_its_timeout(tessaly, tds_server):
    # An Http Url that answers every request with a body that never ends (a streaming
    # endpoint, not the script): the connect ends within Connection Timeout, all its
    # attempts included, and says what answered. It lasted as long as the streams did.
    s = TunnelScript(TunnelConfig(stream=True))
    s.start()
    try:
        start = time.monotonic()
        outcome = bounded(lambda: tessaly.connect(tunnel_string(tds_server, **{
            "Http Url": "http://127.0.0.1:%d/" % s.port, "Connection Timeout": 2})), 90)
        elapsed = time.monotonic() - start
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError), outcome
        assert "Cannot establish HTTP connection: HTTP script unknown error: data: tick??" in str(error), error
        # The margin is for a loaded machine.
        assert elapsed < 4.5, elapsed
    finally:
        s.stop()


def test_an_https_script_url_without_a_listener_fails_clearly(tessaly, tds_server):
    # https script URLs run through the TLS I/O handler (tests/python/test_https_tunnel.py).
    with pytest.raises(tessaly.OperationalError) as info:
        tessaly.connect(tunnel_string(tds_server, **{"Http Url": "https://127.0.0.1:1/tunnel.php"}))
    assert "Cannot establish HTTP connection" in str(info.value)


def test_a_script_that_dies_mid_query_ends_the_statement(tessaly, tds_server):
    env = peer_env(PYTHONPATH=str(SERVERS))
    proc = subprocess.Popen([sys.executable, "-m", "tunnelscript", "--port", "0", "--poll", str(POLL)],
                            stdout=subprocess.PIPE, text=True, env=env, start_new_session=True)
    try:
        from childio import first_line
        port = int(first_line(proc, 60, "tunnelscript").rsplit(":", 1)[1])
        conn = tessaly.connect(tunnel_string(tds_server, **{"Http Url": "http://127.0.0.1:%d/" % port}),
                               timeout=5)
        cur = conn.cursor()
        threading.Timer(0.5, proc.kill).start()
        start = time.monotonic()
        outcome = bounded(lambda: cur.execute("WAITFOR DELAY '00:01:00'; SELECT 1"), 60)
        assert isinstance(outcome.get("error"), tessaly.OperationalError), outcome
        assert time.monotonic() - start < 30
        closed = bounded(conn.close, 30)
        assert "error" not in closed, closed
    finally:
        proc.kill()
        proc.wait(10)


@pytest.mark.parametrize("name", ["tinyproxy", "squid"])
def test_requests_through_a_proxy_reuse_its_connections(tessaly, tds_server, script, name):
    """Through an HTTP proxy every new connection is a CONNECT: the tunnel's requests
    reuse kept-alive ones as they do directly, so twenty statements (forty and more
    requests) take a handful of connections, not one each."""
    peer = Peer(name, script.port)
    if peer.binary is None:
        peer.stop()
        pytest.skip(f"{name} is not installed (scripts/deps.sh installs it)")
    try:
        conn = tessaly.connect(tunnel_string(tds_server, **{
            "Http Url": "http://127.0.0.1:%d/tunnel.php" % script.port, "Proxy Host Name": "127.0.0.1",
            "Proxy Port": peer.port, "Proxy User Name": "pu", "Proxy Password": "pp"}))
        try:
            cur = conn.cursor()
            for i in range(20):
                cur.execute("SELECT ?", (i,))
                assert cur.fetchall() == [(i,)]
        finally:
            conn.close()
        if name == "tinyproxy":
            connects = peer.log_text("tinyproxy.log").count("Connect (file descriptor")
            assert 0 < connects <= 10, connects
    finally:
        peer.stop()


def trickled_tunnel(tessaly, tds_server, script, **keys):
    """A connection whose tunnel requests run through the trickle peer, passing for now."""
    relay = TricklePeer(to=("127.0.0.1", script.port), down="pass").start()
    conn = tessaly.connect(tunnel_string(tds_server, **{
        "Http Url": "http://127.0.0.1:%d/tunnel.php" % relay.port, **keys}))
    return relay, conn


def test_a_statement_through_a_trickling_tunnel_ends_within_its_cancel_bound(tessaly, tds_server, script):
    """Replies that come a byte just inside each read's time-out held `select 1` with
    Command Timeout 3 past 90 s; past the time-out the server is asked to stop, and the
    connection is closed when that is not acknowledged within the time-out again."""
    relay, conn = trickled_tunnel(tessaly, tds_server, script, **{"Command Timeout": 3})
    try:
        relay.set_gap(2.5)
        relay.set_mode("down", "trickle")
        cur = conn.cursor()
        start = time.monotonic()
        outcome = bounded(lambda: cur.execute("SELECT 1"), 60)
        elapsed = time.monotonic() - start
        assert isinstance(outcome.get("error"), tessaly.OperationalError), outcome
        # Twice the command time-out and the close request's second: 7 s; the margin is
        # for a loaded machine.
        assert 6 <= elapsed < 12, elapsed
    finally:
        bounded(conn.close, 30)
        relay.stop()


def test_a_tunnel_that_falls_silent_ends_the_statement_with_the_cancel_text(tessaly, tds_server, script):
    """A tunnel whose replies stop after the connect is a statement past its time-out, as
    over TCP: the documented cancel text, not a close that did not happen."""
    relay, conn = trickled_tunnel(tessaly, tds_server, script, **{"Command Timeout": 3})
    try:
        relay.set_mode("down", "stall")
        cur = conn.cursor()
        error, elapsed = timed_error(lambda: cur.execute("SELECT 1"), 60, tessaly.OperationalError)
        assert "the command timed out after" in str(error), error
        assert "closed the connection" not in str(error), error
        assert 6 <= elapsed < 12, elapsed
    finally:
        bounded(conn.close, 30)
        relay.stop()


@pytest.mark.parametrize("reply, at_once", [
    # The status line a byte at a time.
    (b"HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\nOK:4021\r\n60\r\n", 0),
    # A chunk size line that grows a digit at a time.
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + b"0" * 40 + b"10\r\nOK:4021\r\n60\r\n\r\n0\r\n\r\n",
     47),
])
def test_a_trickling_script_ends_the_connect_within_the_connection_timeout(tessaly, tds_server, reply, at_once):
    with TricklePeer(send=reply, wait_for=b"\r\n\r\n", at_once=at_once, gap=1.0) as peer:
        start = time.monotonic()
        outcome = bounded(lambda: tessaly.connect(tunnel_string(tds_server, **{
            "Http Url": "http://127.0.0.1:%d/tunnel.php" % peer.port, "Connection Timeout": 5})), 120)
        elapsed = time.monotonic() - start
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError), outcome
        assert "Cannot establish HTTP connection: Time-out: " in str(error), error
        # The margin is for a loaded machine.
        assert 4.5 <= elapsed < 8.5, elapsed


@pytest.mark.parametrize("proxy", [
    # Reads the CONNECT and never answers.
    dict(send=b"", wait_for=b"\r\n\r\n"),
    # Answers a byte a second.
    dict(send=b"HTTP/1.1 200 Connection established\r\n\r\n", wait_for=b"\r\n\r\n", gap=1.0),
])
def test_a_proxy_that_holds_the_connect_is_named(tessaly, tds_server, script, proxy):
    with TricklePeer(**proxy) as peer:
        start = time.monotonic()
        outcome = bounded(lambda: tessaly.connect(tunnel_string(tds_server, **{
            "Http Url": "http://127.0.0.1:%d/tunnel.php" % script.port, "Proxy Host Name": "127.0.0.1",
            "Proxy Port": peer.port, "Connection Timeout": 3})), 120)
        elapsed = time.monotonic() - start
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError), outcome
        assert "Cannot establish HTTP connection: Time-out: the proxy 127.0.0.1:%d did not" % peer.port \
            in str(error), error
        assert elapsed < 6.5, elapsed


@pytest.mark.parametrize("socks", ["dante", "microsocks"])
def test_a_socks_proxy_in_the_proxy_keys_is_named(tessaly, tds_server, script, tmp_path, socks):
    """dante closes the connection on the CONNECT request it cannot read: the text named
    neither the proxy nor its port and had an empty part before "; ". microsocks answers
    it with a SOCKS 5 refusal, then closes: the text was the HTTP client's own "the peer
    closed it", without the proxy."""
    port = free_port()
    if socks == "dante":
        binary = shutil.which("danted", path="/usr/sbin:/usr/bin")
        conf = tmp_path / "danted.conf"
        conf.write_text("logoutput: stderr\ninternal: 127.0.0.1 port = %d\nexternal: 127.0.0.1\n"
                        "clientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
                        "user.unprivileged: nobody\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n" % port)
        argv = [binary, "-f", str(conf), "-N", "1", "-p", str(tmp_path / "danted.pid")]
        said = "closed the connection without answering the HTTP CONNECT request (is it an HTTP proxy?)"
    else:
        binary = shutil.which("microsocks", path="/usr/sbin:/usr/bin")
        argv = [binary, "-i", "127.0.0.1", "-p", str(port)]
        said = "answered the HTTP CONNECT request with what is not HTTP (is it an HTTP proxy?)"
    if binary is None:
        pytest.skip("%s is not installed (scripts/deps.sh installs it)" % socks)
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=peer_env(),
                            start_new_session=True)
    try:
        assert wait_port(port)
        outcome = bounded(lambda: tessaly.connect(tunnel_string(tds_server, **{
            "Http Url": "http://127.0.0.1:%d/tunnel.php" % script.port, "Proxy Host Name": "127.0.0.1",
            "Proxy Port": port, "Connection Timeout": 5})), 60)
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError), outcome
        assert ("Cannot establish HTTP connection: The proxy on host '127.0.0.1' port %d %s" % (port, said)) \
            in str(error), error
    finally:
        proc.kill()
        proc.wait(10)


@pytest.mark.parametrize("status", [301, 302])
def test_a_tunnel_write_answered_with_a_redirect_fails_at_once(tessaly, tds_server, script, status):
    """A front that starts redirecting after the connect: the statement's POST was
    followed as a GET without its body, the script answered "OK:" and the tunnel took the
    write as delivered, then waited for a reply that could not come (for ever at Command
    Timeout 0). The tunnel follows no redirect: the statement fails at once, naming it."""
    front = Front(script.port)
    try:
        conn = tessaly.connect(tunnel_string(tds_server, **{"Http Url": "http://127.0.0.1:%d/tunnel.php" % front.port}))
        try:
            cur = conn.cursor()
            cur.execute("SELECT 1")
            assert cur.fetchall() == [(1,)]
            front.answer = status
            error, elapsed = timed_error(lambda: cur.execute("SELECT 2"), 20, tessaly.OperationalError)
            assert ("Redirect not followed: http://127.0.0.1:%d/tunnel.php answered %d " % (front.port, status)) \
                in str(error), error
            assert "with the Location http://127.0.0.1:%d/tunnel.php" % script.port in str(error), error
            assert elapsed < 3, elapsed
        finally:
            bounded(conn.close, 30)
        assert ("POST", "w", status) in front.seen, front.seen
        # The script never saw a write without its body.
        assert not [e for e in list(script.requests) if e["action"] == "w" and (e["method"] != "POST" or
                                                                                  e["length"] == 0)]
    finally:
        front.stop()


@pytest.mark.parametrize("status", [399, 101, 204])
def test_a_reply_that_is_no_success_is_no_acknowledgement(tessaly, tds_server, script, status):
    """A front answering the statement's write itself, with a status the HTTP client hands
    back (a 3xx it does not know, a 101 nobody asked for, a 204, which has no content
    whatever its head says) and the script's flag "OK:" as its body: the write counted
    as delivered, and at Command Timeout 0 the statement waited for ever for a reply that
    could not come. Only a 2xx with content is the script's."""
    front = Front(script.port, body=b"OK:")
    try:
        conn = tessaly.connect(tunnel_string(tds_server, **{"Http Url": "http://127.0.0.1:%d/tunnel.php" % front.port}))
        try:
            cur = conn.cursor()
            cur.execute("SELECT 1")
            front.answer = status
            start = time.monotonic()
            outcome = bounded(lambda: cur.execute("SELECT 2"), 20)
            error = outcome.get("error")
            assert isinstance(error, tessaly.OperationalError), outcome
            assert ("Invalid script response: http://127.0.0.1:%d/tunnel.php answered %d" % (front.port, status)) \
                in str(error), error
            assert time.monotonic() - start < 3
        finally:
            bounded(conn.close, 30)
    finally:
        front.stop()


@pytest.mark.parametrize("status", [301, 303, 307])
def test_a_tunnel_redirected_from_the_start_fails_the_connect_at_once(tessaly, tds_server, script, status):
    """Redirected from the start, the login's first POST was lost as above, and the
    connect failed only at the Connection Timeout, blaming the server."""
    front = Front(script.port, answer=status)
    try:
        start = time.monotonic()
        outcome = bounded(lambda: tessaly.connect(tunnel_string(tds_server, **{
            "Http Url": "http://127.0.0.1:%d/tunnel.php" % front.port, "Connection Timeout": 10})), 30)
        elapsed = time.monotonic() - start
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError), outcome
        assert ("Cannot establish HTTP connection: Redirect not followed: http://127.0.0.1:%d/tunnel.php "
                "answered %d " % (front.port, status)) in str(error), error
        assert elapsed < 3, elapsed
        assert all(action in "ct" for _, action, _ in front.seen), front.seen
    finally:
        front.stop()


def test_interim_replies_before_the_scripts_replies_are_skipped(tessaly, tds_server, script):
    """A front that sends "100 Continue" and "103 Early Hints" before every reply: the
    first was taken for the reply, and the connect failed at its time-out."""
    front = Front(script.port, interim=b"HTTP/1.1 100 Continue\r\n\r\n"
                                       b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n")
    try:
        start = time.monotonic()
        outcome = bounded(lambda: tessaly.connect(tunnel_string(tds_server, **{
            "Http Url": "http://127.0.0.1:%d/tunnel.php" % front.port})), 30)
        assert "value" in outcome, outcome
        conn = outcome["value"]
        try:
            cur = conn.cursor()
            cur.execute("SELECT ?, N'interim'", (5,))
            assert cur.fetchall() == [(5, "interim")]
        finally:
            bounded(conn.close, 30)
        assert time.monotonic() - start < 10
    finally:
        front.stop()


def test_a_routed_login_through_the_tunnel_names_the_connection_timeout(tessaly, tds_server, script):
    """The first login takes a second and routes to a server whose tunnel never comes up:
    the connect ends at Connection Timeout 3 as a whole, and its text named "the read
    time-out of 2 s", what the first login left, a bound nobody set."""
    from conftest import start_tds_server

    replica, replica_server = start_tds_server()
    primary, primary_server = start_tds_server(faults={"route_to": "127.0.0.1:%d" % replica[1]})
    first, second = "p=%d" % primary[1], "p=%d" % replica[1]
    front = Front(script.port, hold=lambda path: second in path and "a=t" in path,
                  delay=lambda path: 1.3 if first in path and "a=t" in path else 0)
    try:
        start = time.monotonic()
        outcome = bounded(lambda: tessaly.connect(connect_string(primary, **{
            "Use Http": "True", "Connection Timeout": 3,
            "Http Url": "http://127.0.0.1:%d/tunnel.php" % front.port})), 30)
        elapsed = time.monotonic() - start
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError), outcome
        assert "within the read time-out of 3 s" in str(error), error
        # The margin is for a loaded machine.
        assert elapsed < 5, elapsed
    finally:
        front.stop()
        primary_server.stop()
        replica_server.stop()


@pytest.mark.parametrize("road, answer, text", [
    # The plain and SSH roads named no scheme of a 407, which the README promises.
    ("plain", b"407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"p\", nonce=\"n\"",
     "HTTP error: 407 Proxy Authentication Required from the HTTP proxy 127.0.0.1:{proxy}; it asks for Digest"),
    ("tunnel", b"407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"p\", nonce=\"n\"",
     "Cannot establish HTTP connection: Proxy authentication failed: the proxy 127.0.0.1:{proxy} answered 407 "
     "Proxy Authentication Required to CONNECT 127.0.0.1:{script} with no credentials; it asks for Digest"),
    # Through the tunnel a 502 read "Cannot establish HTTP connection: Bad Gateway".
    ("tunnel", b"502 Bad Gateway",
     "Cannot establish HTTP connection: HTTP error: 502 Bad Gateway from the HTTP proxy 127.0.0.1:{proxy}"),
    ("plain", b"502 Bad Gateway", "HTTP error: 502 Bad Gateway from the HTTP proxy 127.0.0.1:{proxy}"),
])
def test_a_proxys_refusal_names_the_proxy_and_what_it_asks_for(tessaly, tds_server, script, road, answer, text):
    reply = b"HTTP/1.1 " + answer + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
    with TricklePeer(send=reply, wait_for=b"\r\n\r\n", down="pass", then="close") as peer:
        keys = {"Proxy Host Name": "127.0.0.1", "Proxy Port": peer.port, "Connection Timeout": 5}
        if road == "tunnel":
            keys.update({"Use Http": "True", "Http Url": "http://127.0.0.1:%d/tunnel.php" % script.port})
        outcome = bounded(lambda: tessaly.connect(connect_string(tds_server, **keys)), 60)
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError), outcome
        assert text.format(proxy=peer.port, script=script.port) in str(error), error
