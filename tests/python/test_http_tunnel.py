"""The TDS stream through the HTTP tunnel script (tests/servers/tunnelscript) to the
bundled TDS test server: the script alone, behind nginx (proxy_pass, no buffering),
and with tinyproxy or squid as the connection's proxy. Each road runs the same
session; failures (a wrong password for the script, a script that answers 404, a
script that dies mid-query) end in an OperationalError within the time-outs."""

import statistics
import subprocess
import sys
import threading
import time

import pytest

from conftest import SERVERS, bounded, connect_string, peer_env
from tunnel_peers import Peer, session, slow_error

if str(SERVERS) not in sys.path:
    sys.path.insert(0, str(SERVERS))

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
    (dict(fail_status=404), {}, "Not Found"),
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
        port = int(proc.stdout.readline().rsplit(":", 1)[1])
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
