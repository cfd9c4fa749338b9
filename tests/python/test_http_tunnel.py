"""The TDS stream through the HTTP tunnel script (tests/servers/tunnelscript) to the
bundled TDS test server: the script alone, behind nginx (proxy_pass, no buffering),
and with tinyproxy or squid as the connection's proxy. Each road runs the same
session; failures (a wrong password for the script, a script that answers 404, a
script that dies mid-query) end in an OperationalError within the time-outs."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import SERVERS, bounded, connect_string, free_port, wait_port  # noqa: F401

if str(SERVERS) not in sys.path:
    sys.path.insert(0, str(SERVERS))

from tunnelscript import TunnelConfig, TunnelScript  # noqa: E402

# Below every receive time-out used here: a read request is not cut while the script
# still waits for the server's bytes.
POLL = 0.5








class Peer:
    """A program under test (nginx, tinyproxy, squid) from a config of our own."""

    def __init__(self, name, tunnel_port):
        self.binary = shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/bin")
        self.proc = None
        self.dir = tempfile.TemporaryDirectory()
        if self.binary is None:
            return
        d = self.dir.name
        # squid and its helper drop to an unprivileged user that must read the files.
        os.chmod(d, 0o755)
        self.port = free_port()
        if name == "nginx":
            for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
                os.makedirs(os.path.join(d, sub))
            conf = (f"daemon off;\nmaster_process off;\nworker_processes 1;\npid {d}/nginx.pid;\n"
                    f"error_log {d}/error.log;\nevents {{ worker_connections 64; }}\n"
                    f"http {{\n  access_log off;\n  client_body_temp_path {d}/body;\n"
                    f"  proxy_temp_path {d}/proxy;\n  fastcgi_temp_path {d}/fastcgi;\n"
                    f"  uwsgi_temp_path {d}/uwsgi;\n  scgi_temp_path {d}/scgi;\n"
                    f"  server {{\n    listen 127.0.0.1:{self.port};\n    client_max_body_size 4m;\n"
                    f"    location / {{\n      proxy_pass http://127.0.0.1:{tunnel_port};\n"
                    f"      proxy_http_version 1.1;\n      proxy_buffering off;\n"
                    f"      proxy_request_buffering off;\n      proxy_read_timeout 60s;\n    }}\n  }}\n}}\n")
            argv = [self.binary, "-p", d, "-e", f"{d}/error.log", "-c", self._write("nginx.conf", conf)]
        elif name == "tinyproxy":
            conf = (f"Port {self.port}\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
                    f"BasicAuth pu pp\nLogLevel Error\nLogFile \"{d}/tinyproxy.log\"\n")
            argv = [self.binary, "-d", "-c", self._write("tinyproxy.conf", conf)]
        else:
            # pu:pp in the htpasswd form of basic_ncsa_auth (openssl passwd -apr1).
            self._write("passwd", "pu:$apr1$Vv6vXdJq$k7BVeVjVF6MWZ3qNBjZAU1\n")
            conf = (f"http_port 127.0.0.1:{self.port}\npid_filename {d}/squid.pid\ncache_log {d}/cache.log\n"
                    f"access_log none\ncache deny all\ncache_mem 8 MB\ncoredump_dir {d}\n"
                    f"shutdown_lifetime 0 seconds\n"
                    f"auth_param basic program /usr/lib/squid/basic_ncsa_auth {d}/passwd\n"
                    f"acl local src 127.0.0.1/32\nacl login proxy_auth REQUIRED\n"
                    f"http_access deny !local\nhttp_access allow login\nhttp_access deny all\n")
            argv = [self.binary, "-N", "-f", self._write("squid.conf", conf)]
        # Without the sanitizer runtime the module's test run preloads.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC")}
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                                     start_new_session=True)
        assert wait_port(self.port), f"{name} did not start"

    def _write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        return path

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.dir.cleanup()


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


def tunnel_string(server, **extra):
    return connect_string(server, **{"Use Http": "True", "Initial Catalog": "tessaly", **extra})


def slow_error(tessaly, conn):
    cur = conn.cursor()
    start = time.monotonic()
    outcome = bounded(lambda: cur.execute("WAITFOR DELAY '00:00:30'; SELECT 1"), 60)
    elapsed = time.monotonic() - start
    error = outcome.get("error")
    assert isinstance(error, tessaly.OperationalError), outcome
    # The upper bound only catches a wait that ignores the time-out, however slow the machine.
    assert 2 <= elapsed < 20, elapsed
    # The cancel was acknowledged: the connection takes the next statement.
    cur.execute("SELECT 2")
    assert cur.fetchall() == [(2,)]
    return type(error), str(error)


def test_a_session_through_the_tunnel(tessaly, tds_server, road, script):
    table = "tunnel_%d" % (abs(hash(tuple(sorted(map(str, road.values()))))) % 100000)
    # Every TDS packet is one request to the script: large packets keep the 1 MiB
    # value to a hundred or so.
    conn = tessaly.connect(tunnel_string(tds_server, **{"Packet Size": 16384, **road}))
    try:
        cur = conn.cursor()
        cur.execute("SELECT 1 AS a, N'tunnel' AS b")
        assert cur.fetchall() == [(1, "tunnel")]
        cur.execute("SELECT ? + 1, ?", (41, "x\u00e9"))
        assert cur.fetchall() == [(42, "x\u00e9")]
        cur.execute(f"CREATE TABLE {table} (id int, v nvarchar(max))")
        cur.executemany(f"INSERT INTO {table} VALUES (?, ?)", [(i, "row%d" % i) for i in range(50)])
        cur.execute(f"SELECT COUNT(*), SUM(id) FROM {table}")
        assert cur.fetchall() == [(50, 1225)]
        big = "".join(chr(0x20 + (i * 7) % 0x3000) for i in range(512 * 1024))  # 1 MiB as UTF-16
        cur.execute(f"INSERT INTO {table} VALUES (?, ?)", (1000, big))
        cur.execute(f"SELECT v FROM {table} WHERE id = 1000")
        assert cur.fetchall()[0][0] == big
        cur.execute(f"DROP TABLE {table}")
    finally:
        closed = bounded(conn.close, 30)
    assert "error" not in closed, closed
    # Every tunnel the session opened was closed with it.
    end = time.monotonic() + 5
    while script.open_tunnels() and time.monotonic() < end:
        time.sleep(0.05)
    assert script.open_tunnels() == 0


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
        assert {e["action"] for e in s.requests} >= {"t", "w", "r", "x"}
        assert all(e["path"].startswith("/?a=") for e in s.requests)
    finally:
        s.stop()


@pytest.mark.parametrize("config, extra, detail", [
    (dict(basic="tu:right"), {"Http User Name": "tu", "Http Password": "wrong"}, "Unauthorized"),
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
        assert "Cannot establish HTTP connection: " + detail in str(error)
        assert "wrong" not in str(error)
        assert sum(e["action"] == "c" for e in s.requests) == 3
    finally:
        s.stop()


def test_an_https_script_url_without_a_listener_fails_clearly(tessaly, tds_server):
    # https script URLs run through the TLS I/O handler (tests/python/test_https_tunnel.py).
    with pytest.raises(tessaly.OperationalError) as info:
        tessaly.connect(tunnel_string(tds_server, **{"Http Url": "https://127.0.0.1:1/tunnel.php"}))
    assert "Cannot establish HTTP connection" in str(info.value)


def test_a_script_that_dies_mid_query_ends_the_statement(tessaly, tds_server):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC")}
    env["PYTHONPATH"] = str(SERVERS)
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
