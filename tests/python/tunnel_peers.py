"""What the tunnel tests (HTTP, https and SSH) share: nginx, tinyproxy and squid run from
configs of our own, a web front of our own before the tunnel script, the session every
road carries, and the statement past the command time-out that must fail as it does over
TCP."""

import http.client
import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from conftest import bounded, free_port, peer_env, stop_process, wait_port


class Peer:
    """A program under test (nginx, tinyproxy, squid) from a config of our own. nginx passes
    on to the tunnel script's port, terminating TLS when given a (certificate, key) pair,
    on a new connection per request unless `keepalive` keeps up to eight open, and closes a
    client's kept-alive connection idle for `idle_close` seconds when given; the proxies
    take the user pu with the password pp. `binary` is None when the program is not
    installed (the caller skips, then stops the peer)."""

    def __init__(self, name, tunnel_port=None, tls=None, keepalive=False, idle_close=None):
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
            listen = f"    listen 127.0.0.1:{self.port};\n"
            if tls is not None:
                cert, key = tls
                listen = (f"    listen 127.0.0.1:{self.port} ssl;\n"
                          f"    ssl_certificate {cert};\n    ssl_certificate_key {key};\n")
            upstream, reuse = f"127.0.0.1:{tunnel_port}", ""
            if keepalive:
                upstream = "script"
                reuse = "      proxy_set_header Connection \"\";\n"
            conf = (f"daemon off;\nmaster_process off;\nworker_processes 1;\npid {d}/nginx.pid;\n"
                    f"error_log {d}/error.log;\nevents {{ worker_connections 64; }}\n"
                    f"http {{\n  access_log off;\n  client_body_temp_path {d}/body;\n"
                    f"  proxy_temp_path {d}/proxy;\n  fastcgi_temp_path {d}/fastcgi;\n"
                    f"  uwsgi_temp_path {d}/uwsgi;\n  scgi_temp_path {d}/scgi;\n"
                    + (f"  keepalive_timeout {idle_close}s;\n" if idle_close is not None else "")
                    + (f"  upstream script {{ server 127.0.0.1:{tunnel_port}; keepalive 8; }}\n" if keepalive else "")
                    + f"  server {{\n{listen}    client_max_body_size 4m;\n"
                    f"    location / {{\n      proxy_pass http://{upstream};\n{reuse}"
                    f"      proxy_http_version 1.1;\n      proxy_buffering off;\n"
                    f"      proxy_request_buffering off;\n      proxy_read_timeout 60s;\n    }}\n  }}\n}}\n")
            argv = [self.binary, "-p", d, "-e", f"{d}/error.log", "-c", self._write("nginx.conf", conf)]
        elif name == "tinyproxy":
            # Connections are logged: a test reads where the proxy connected to.
            conf = (f"Port {self.port}\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
                    f"BasicAuth pu pp\nLogLevel Connect\nLogFile \"{d}/tinyproxy.log\"\n")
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
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=peer_env(),
                                     start_new_session=True)
        assert wait_port(self.port), f"{name} did not start"

    def _write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        return path

    def log_text(self, name):
        """The text of a log file the peer writes in its folder."""
        with open(os.path.join(self.dir.name, name), errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
        self.dir.cleanup()


class Front:
    """A web front of our own before the tunnel script at `script_port`: it passes each
    request on (method, path, body, Authorization) and its reply back, until `answer`
    is set to a status; from then on it answers every request with that status itself,
    and with a 3xx a Location to the same path and query on the script, as a moved script
    or a rewrite rule would, and `body` (bytes) as its body. `interim` (bytes) goes before
    every reply it passes on (a
    "100 Continue" or "103 Early Hints" head). A request whose path `hold` (a callable)
    accepts is read and never answered, until the front stops; `delay` (a callable of the
    path) gives the seconds a request waits before it is passed on. `seen` lists (method,
    action, status)."""

    def __init__(self, script_port, answer=None, interim=b"", hold=None, delay=None, body=b""):
        self.script_port = script_port
        self.answer = answer
        self.body = body
        self.interim = interim
        self.hold = hold
        self.delay = delay
        self.stopping = threading.Event()
        self.seen = []
        # The sockets in use (clients' and the script's) and the handlers still running:
        # stop ends them all, so no thread outlives the front.
        self.lock = threading.Condition()
        self.sockets = set()
        self.active = 0
        front = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                with front.lock:
                    front.active += 1
                    front.sockets.add(self.connection)

            def finish(self):
                try:
                    super().finish()
                finally:
                    with front.lock:
                        front.sockets.discard(self.connection)
                        front.active -= 1
                        front.lock.notify_all()

            def do_GET(self):
                self._serve(b"")

            def do_POST(self):
                self._serve(self.rfile.read(int(self.headers.get("Content-Length") or 0)))

            def _serve(self, body):
                action = self.path.partition("a=")[2][:1]
                status = front.answer
                front.seen.append((self.command, action, status or 0))
                if front.hold is not None and front.hold(self.path):
                    front.stopping.wait(60)
                    self.close_connection = True
                    return
                if front.delay is not None:
                    front.stopping.wait(front.delay(self.path) or 0)
                if status is not None:
                    self.send_response(status)
                    if 300 <= status < 400:
                        self.send_header("Location", "http://127.0.0.1:%d%s" % (front.script_port, self.path))
                    self.send_header("Content-Length", str(len(front.body)))
                    self.end_headers()
                    self.wfile.write(front.body)
                    return
                upstream = http.client.HTTPConnection("127.0.0.1", front.script_port, timeout=120)
                headers = {k: v for k, v in self.headers.items() if k.lower() in ("authorization", "content-type")}
                try:
                    upstream.connect()
                    with front.lock:
                        front.sockets.add(upstream.sock)
                    upstream.request(self.command, self.path, body=body if self.command == "POST" else None,
                                     headers=headers)
                    reply = upstream.getresponse()
                    data = reply.read()
                except (OSError, http.client.HTTPException):
                    self.close_connection = True
                    return
                finally:
                    with front.lock:
                        front.sockets.discard(upstream.sock)
                    upstream.close()
                try:
                    self.wfile.write(front.interim)
                    self.send_response(reply.status, reply.reason)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    # The client left (it abandons the held connect request).
                    self.close_connection = True

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()

    def stop(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        with self.lock:
            for sock in list(self.sockets):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            end = time.monotonic() + 10
            while self.active and time.monotonic() < end:
                self.lock.wait(0.1)


def session(conn, table):
    """The session every road carries: values both ways, a table of many rows and a
    value of 1 MiB."""
    cur = conn.cursor()
    cur.execute("SELECT 1 AS a, N'tunnel' AS b")
    assert cur.fetchall() == [(1, "tunnel")]
    cur.execute("SELECT ? + 1, ?", (41, "x\u00e9"))
    assert cur.fetchall() == [(42, "x\u00e9")]
    cur.execute(f"IF OBJECT_ID('{table}') IS NOT NULL DROP TABLE {table}")
    cur.execute(f"CREATE TABLE {table} (id int, v nvarchar(max))")
    cur.executemany(f"INSERT INTO {table} VALUES (?, ?)", [(i, "row%d" % i) for i in range(50)])
    cur.execute(f"SELECT COUNT(*), SUM(id) FROM {table}")
    assert cur.fetchall() == [(50, 1225)]
    big = "".join(chr(0x20 + (i * 7) % 0x3000) for i in range(512 * 1024))  # 1 MiB as UTF-16
    cur.execute(f"INSERT INTO {table} VALUES (?, ?)", (1000, big))
    cur.execute(f"SELECT v FROM {table} WHERE id = 1000")
    assert cur.fetchall()[0][0] == big
    cur.execute(f"DROP TABLE {table}")


def slow_error(tessaly, conn):
    """The error of a statement past the connection's command time-out, as (type, text);
    the connection takes the next statement after it."""
    cur = conn.cursor()
    start = time.monotonic()
    outcome = bounded(lambda: cur.execute("WAITFOR DELAY '00:00:30'; SELECT 1"), 60)
    elapsed = time.monotonic() - start
    error = outcome.get("error")
    assert isinstance(error, tessaly.OperationalError), outcome
    assert "the command timed out after" in str(error), error
    # The upper bound only catches a wait that ignores the time-out, however slow the machine.
    assert 2 <= elapsed < 20, elapsed
    # The cancel was acknowledged: the connection takes the next statement.
    cur.execute("SELECT 2")
    assert cur.fetchall() == [(2,)]
    return type(error), str(error)
