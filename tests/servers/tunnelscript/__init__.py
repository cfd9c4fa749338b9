"""The HTTP tunnel script as a test peer: a web server whose every path is the
script that relays a TCP byte stream for a client that speaks only HTTP.

One tunnel per connection id. The query's "a" names the action:

  c  ?a=c&s=HOST&p=PORT&id=ID   connects to HOST:PORT and holds the request open
                                while the tunnel lives (the tunnel outlives the
                                client's abandoning of this request)
  t  ?a=t&s=HOST&p=PORT&id=ID   "OK:" + tunnel number + "\\n" + idle limit (s) + "\\n"
                                once the tunnel of ID is up
  r  ?a=r&port=N                "OK:" + the bytes the server sent (waits up to
                                --poll seconds for some; zero bytes after that)
  w  ?a=w&port=N (POST)         relays the body to the server; "OK:"
  s  ?a=s&port=N                "OK:" when bytes are waiting (waits up to --poll
                                seconds), else "NO:"
                                (with answer_empty set, r and s answer "OK:" with no
                                bytes at once; with claim_more set, r and s send
                                "OK:" in a reply that claims 1 MiB more and hold it)
  l  ?a=l&port=N                keeps the tunnel alive; "OK:"
  x  ?a=x&port=N                ends the tunnel; "OK:"

Failures answer "ER:" and a text. The script reaches loopback addresses only.
Standard library only.
"""
from __future__ import annotations

import base64
import http.server
import ipaddress
import json
import socket
import ssl
import threading
import time
import urllib.parse

__all__ = ["TunnelScript", "TunnelConfig"]


class TunnelConfig:
    def __init__(self, host="127.0.0.1", port=0, idle=60, poll=2.0, chunked=False, chunk_size=1000,
                 basic=None, bearer=None, fail_status=None, fail_actions="", cert=None, key=None, log=None,
                 target_override=None, stream=False):
        self.host = host
        self.port = port
        self.idle = idle
        self.poll = poll
        self.chunked = chunked
        self.chunk_size = max(1, chunk_size)
        self.basic = basic
        self.bearer = bearer
        self.fail_status = fail_status
        self.fail_actions = fail_actions
        self.cert = cert
        self.key = key
        self.log = log
        self.target_override = target_override
        # Not the script but a streaming endpoint: every request gets a chunked body that
        # goes on until the client closes (60 s at most).
        self.stream = stream


def _loopback(host):
    try:
        infos = socket.getaddrinfo(host, None)
    except OSError:
        return False
    return bool(infos) and all(ipaddress.ip_address(i[4][0].split("%")[0]).is_loopback for i in infos)


class Tunnel:
    def __init__(self, number, sock):
        self.number = number
        self.sock = sock
        self.cond = threading.Condition()
        self.buffer = bytearray()
        self.eof = False
        self.closed = False
        self.last = time.monotonic()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            with self.cond:
                if not data:
                    self.eof = True
                    self.cond.notify_all()
                    return
                self.buffer += data
                self.cond.notify_all()

    def touch(self):
        self.last = time.monotonic()

    def wait(self, seconds):
        """Waits up to `seconds` for bytes or the server's end; true when bytes wait."""
        deadline = time.monotonic() + seconds
        with self.cond:
            while not self.buffer and not self.eof and not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            return bool(self.buffer)

    def take(self):
        with self.cond:
            data = bytes(self.buffer)
            self.buffer.clear()
            return data

    def close(self):
        with self.cond:
            if self.closed:
                return
            self.closed = True
            self.cond.notify_all()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tunnelscript/1"

    def log_message(self, *args):
        pass

    # ---- replies
    def _reply(self, status, body=b"", reason=None, chunks=None, headers=()):
        self.send_response(status, reason)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        if chunks is not None:
            self.send_header("Transfer-Encoding", "chunked")
            payload = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks if c) + b"0\r\n\r\n"
        else:
            self.send_header("Content-Length", str(len(body)))
            payload = body
        # Head and body in one write: written apart (no TCP_NODELAY), a short body waits
        # behind the head for the client's delayed acknowledgement, about 40 ms a reply
        # on a kept-alive connection.
        self._headers_buffer.append(b"\r\n")
        head = b"".join(self._headers_buffer)
        self._headers_buffer = []
        self.wfile.write(head + payload)
        self.wfile.flush()
        self.server.script.record(self, status, len(body) if chunks is None else sum(map(len, chunks)))

    def _stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        until = time.monotonic() + 60
        try:
            while time.monotonic() < until:
                self.wfile.write(b"c\r\ndata: tick\n\n\r\n")
                self.wfile.flush()
                time.sleep(0.01)
        except OSError:
            pass
        self.close_connection = True

    def _ok(self, data=b""):
        self._reply(200, b"OK:" + data)

    def _error(self, text):
        self._reply(200, b"ER:" + text.encode())

    # ---- dispatch
    def do_GET(self):
        self._handle(b"")

    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0 or self.headers.get("Transfer-Encoding"):
            self._reply(411, b"length required")
            return
        body = self.rfile.read(length)
        if len(body) != length:
            return
        self._handle(body)

    def _authorized(self):
        cfg = self.server.script.config
        auth = self.headers.get("Authorization") or ""
        if cfg.basic is not None:
            want = "Basic " + base64.b64encode(cfg.basic.encode()).decode()
            if auth != want:
                self._reply(401, b"authentication required", headers=[("WWW-Authenticate", 'Basic realm="tunnel"')])
                return False
        if cfg.bearer is not None and auth != "Bearer " + cfg.bearer:
            self._reply(401, b"authentication required", headers=[("WWW-Authenticate", "Bearer")])
            return False
        return True

    def _handle(self, body):
        script = self.server.script
        cfg = script.config
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
        self.query = {k: v[0] for k, v in query.items()}
        self.body_length = len(body)
        action = self.query.get("a", "")
        if cfg.stream:
            self._stream()
            return
        if cfg.fail_status and (not cfg.fail_actions or action in cfg.fail_actions):
            if cfg.fail_status == "cut":
                self._cut()
            else:
                self._reply(cfg.fail_status, b"scripted failure")
            return
        if not self._authorized():
            return
        handler = getattr(self, "_action_" + action, None) if len(action) == 1 else None
        if handler is None:
            self._error("unknown action '%s'" % action)
            return
        if action in "cts":
            handler()
            return
        tunnel = script.find(self.query.get("port", ""))
        if tunnel is None:
            self._error("no tunnel %s" % self.query.get("port", ""))
            return
        tunnel.touch()
        handler(tunnel, body) if action == "w" else handler(tunnel)

    # ---- actions
    def _action_c(self):
        script = self.server.script
        host, port, cid = self.query.get("s", ""), self.query.get("p", ""), self.query.get("id", "")
        if not cid:
            self._error("no connection id")
            return
        if script.config.target_override:
            host, port = script.config.target_override
        try:
            port = int(port)
            if not _loopback(host):
                raise OSError("the script reaches loopback addresses only, not '%s'" % host)
            sock = socket.create_connection((host, port), timeout=10)
            sock.settimeout(None)
        except (OSError, ValueError) as e:
            text = "Cannot connect to %s:%s: %s" % (host, port, e)
            script.fail_id(cid, text)
            # 500, not 502: the client repeats a GET answered 502, 503 or 504.
            self._reply(500, b"ER:" + text.encode(), reason=" ".join(text.split()))
            return
        tunnel = script.open(cid, sock)
        # Held open while the tunnel lives; the client abandons it once connected.
        while not tunnel.closed:
            with tunnel.cond:
                tunnel.cond.wait(0.5)
        try:
            self._ok()
        except OSError:
            pass

    def _action_t(self):
        script = self.server.script
        cid = self.query.get("id", "")
        tunnel, failure = script.wait_id(cid, 2.0)
        if tunnel is None:
            self._error(failure or "tunnel %s is not ready" % cid)
            return
        tunnel.touch()
        self._ok(b"%d\n%d\n" % (tunnel.number, script.config.idle))

    def _cut(self):
        """A reply cut short inside the script's flag: its head claims more, the
        connection ends after one byte."""
        self.send_response(200)
        self.send_header("Content-Length", "64")
        self.end_headers()
        self.wfile.write(b"O")
        self.wfile.flush()
        self.close_connection = True

    def _claim_more(self):
        """"OK:" in a reply whose head claims 1 MiB more, held open (bounded) unsent."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(3 + (1 << 20)))
        self.end_headers()
        self.wfile.write(b"OK:")
        self.wfile.flush()
        self.server.script._stop.wait(30)
        self.close_connection = True

    def _action_r(self, tunnel):
        if self.server.script.claim_more:
            self._claim_more()
            return
        if self.server.script.answer_empty:
            self._ok()
            return
        tunnel.wait(self.server.script.config.poll)
        data = tunnel.take()
        if not data and tunnel.eof:
            self.server.script.drop(tunnel)
            self._error("the server closed the connection")
            return
        if self.server.script.config.chunked:
            n = self.server.script.config.chunk_size
            first = b"OK:" + data[:n]
            self._reply(200, chunks=[first] + [data[i:i + n] for i in range(n, len(data), n)])
            return
        self._ok(data)

    def _action_w(self, tunnel, body):
        try:
            tunnel.sock.sendall(body)
        except OSError as e:
            self.server.script.drop(tunnel)
            self._error("cannot write to the server: %s" % e)
            return
        self._ok()

    def _action_s(self):
        tunnel = self.server.script.find(self.query.get("port", ""))
        if tunnel is None:
            self._error("no tunnel %s" % self.query.get("port", ""))
            return
        tunnel.touch()
        if self.server.script.claim_more:
            self._claim_more()
            return
        if self.server.script.answer_empty or tunnel.wait(self.server.script.config.poll) or tunnel.eof:
            self._ok()
        else:
            self._reply(200, b"NO:")

    def _action_l(self, tunnel):
        self._ok()

    def _action_x(self, tunnel):
        self.server.script.drop(tunnel)
        self._ok()


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class TunnelScript:
    def __init__(self, config: TunnelConfig | None = None):
        self.config = config or TunnelConfig()
        self.lock = threading.Condition()
        self.tunnels = {}  # number -> Tunnel
        self.ids = {}  # connection id -> Tunnel
        self.failures = {}  # connection id -> text
        self.next_number = 4000
        self.requests = []
        # Set by a test: every read and every wait for data is answered at once, "OK:"
        # with no bytes (a front that claims data and delivers none); writes still pass.
        self.answer_empty = False
        # Set by a test: reads and waits for data are answered "OK:" by a reply that claims
        # 1 MiB more and sends none of it.
        self.claim_more = False
        self._log = open(self.config.log, "a", buffering=1) if self.config.log else None
        self.httpd = None
        self._stop = threading.Event()

    # ---- tunnels
    def open(self, cid, sock):
        with self.lock:
            old = self.ids.pop(cid, None)
            self.next_number += 1
            tunnel = Tunnel(self.next_number, sock)
            self.tunnels[tunnel.number] = tunnel
            self.ids[cid] = tunnel
            self.failures.pop(cid, None)
            self.lock.notify_all()
        if old is not None:
            self.drop(old)
        return tunnel

    def fail_id(self, cid, text):
        with self.lock:
            self.failures[cid] = text
            self.lock.notify_all()

    def wait_id(self, cid, seconds):
        deadline = time.monotonic() + seconds
        with self.lock:
            while True:
                tunnel = self.ids.get(cid)
                if tunnel is not None and not tunnel.closed:
                    return tunnel, None
                if cid in self.failures:
                    return None, self.failures[cid]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, None
                self.lock.wait(left)

    def find(self, port):
        try:
            number = int(port)
        except ValueError:
            return None
        with self.lock:
            tunnel = self.tunnels.get(number)
        return tunnel if tunnel is not None and not tunnel.closed else None

    def drop(self, tunnel):
        with self.lock:
            self.tunnels.pop(tunnel.number, None)
            for cid, t in list(self.ids.items()):
                if t is tunnel:
                    del self.ids[cid]
        tunnel.close()

    def open_tunnels(self):
        with self.lock:
            return len(self.tunnels)

    def _reaper(self):
        while not self._stop.wait(0.5):
            now = time.monotonic()
            with self.lock:
                idle = [t for t in self.tunnels.values() if now - t.last > self.config.idle]
            for t in idle:
                self.drop(t)

    # ---- the request log
    def record(self, handler, status, length):
        q = getattr(handler, "query", {})
        entry = {"method": handler.command, "action": q.get("a", ""), "port": q.get("port"),
                 "id": q.get("id"), "s": q.get("s"), "p": q.get("p"), "path": handler.path,
                 "length": getattr(handler, "body_length", 0), "status": status, "reply": length}
        with self.lock:
            self.requests.append(entry)
        if self._log is not None:
            self._log.write(json.dumps(entry) + "\n")

    # ---- running
    def start(self):
        self.httpd = _Server((self.config.host, self.config.port), Handler)
        self.httpd.script = self
        if self.config.cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.config.cert, self.config.key)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
        threading.Thread(target=self._reaper, daemon=True).start()
        return self.httpd.server_address[1]

    @property
    def port(self):
        return self.httpd.server_address[1]

    def stop(self):
        self._stop.set()
        if self.httpd is not None:
            self.httpd.shutdown()
            self.httpd.server_close()
        with self.lock:
            tunnels = list(self.tunnels.values())
        for t in tunnels:
            self.drop(t)
        if self._log is not None:
            self._log.close()
