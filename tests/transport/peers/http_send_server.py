#!/usr/bin/env python3
"""Scripted HTTP/1.1 server and CONNECT proxy on 127.0.0.1 for the HTTP client's
send loop.

Prints its port. Every request (the CONNECTs included) is logged; GET /__log hands
back the log as JSON lines and empties it. The query of a path sets its reply:

  /echo                    200, the body is JSON of the method, path, headers, body
  /r?status=S&loc=L[&cookie=C]   status S with Location L (and Set-Cookie C); L
                           "self" is the URL of the request itself; any path ending
                           in /r alike
  /chain/N                 302 to /chain/N-1 until /chain/0 answers 200
  /seq/K?codes=a,b,c[&after=R]   the i-th request of key K gets the i-th code (the
                           last one repeats); 503 carries Retry-After R
  /err?status=S&size=N     status S with a body of N bytes ("e" repeated)
  /plain?status=S          status S with an empty body
  /slow?ms=N               200 after N milliseconds
  /drop[?hold=MS]          200, then (after MS milliseconds) the connection is
                           closed without notice, and {"closed": path} is logged
  /close                   no reply: the connection is closed at once
  /cut?len=N&send=K[&chunked=1][&hold=MS]   a head announcing N body bytes (or a
                           chunked body), K of them (one chunk), then after MS
                           milliseconds the connection is closed
  /stream?ms=MS[&gap=G][&len=1]   a body that never ends within MS milliseconds:
                           chunked (a Content-Length of a terabyte with len=1), a
                           4096-byte piece every G milliseconds (0: no pause)
  /digest?alg=A[&userhash=1]     401 with an RFC 7616 challenge; 200 once the
                           Authorization answers it (checked here with hashlib)
CONNECT host:port is tunnelled to host:port; after POST /__proxyauth with a body
"user:password" a CONNECT without those Basic credentials gets 407. The server ends
after 900 seconds (its test program ends it sooner: the limit only keeps a lost server
from living on, and must outlast the whole suite on a loaded machine).
"""

import base64
import hashlib
import http.server
import json
import os
import re
import select
import socket
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
LOG = []
COUNTERS = {}
STATE = {"proxyauth": None}
USER, PASSWORD, REALM = "Mufasa", "Circle of Life", "http-auth@example.org"
HASHES = {"MD5": hashlib.md5, "SHA-256": hashlib.sha256, "SHA-512-256": lambda b=b"": hashlib.new("sha512_256", b)}


def h(alg, text):
    return HASHES[alg](text.encode()).hexdigest()


def parse_auth(value):
    """RFC 7616 parameters of an Authorization value: quoted-strings unescaped."""
    out = {}
    for m in re.finditer(r'\s*([A-Za-z0-9_-]+)=(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))\s*,?', value):
        quoted, plain = m.group(2), m.group(3)
        out[m.group(1).lower()] = re.sub(r"\\(.)", r"\1", quoted) if quoted is not None else plain
    return out


def digest_ok(auth, method, path, alg, userhash, nonce):
    if not auth.startswith("Digest "):
        return False
    p = parse_auth(auth[7:])
    # the uri is the request target exactly as the request line carries it
    if p.get("uri") != path or p.get("algorithm") != alg:
        return False
    user = h(alg, USER + ":" + REALM) if userhash else USER
    if p.get("username") != user or p.get("realm") != REALM or p.get("nonce") != nonce:
        return False
    if (p.get("userhash") == "true") != userhash or p.get("qop") != "auth" or p.get("nc") != "00000001":
        return False
    ha1 = h(alg, user + ":" + REALM + ":" + PASSWORD)
    ha2 = h(alg, method + ":" + p.get("uri", ""))
    want = h(alg, ":".join([ha1, nonce, p["nc"], p.get("cnonce", ""), "auth", ha2]))
    return p.get("response") == want and p.get("opaque") == "o\"p"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def record(self, body=b""):
        entry = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("latin-1"), "peer": self.client_address[1]}
        if self.path != "/__log":
            with LOCK:
                LOG.append(entry)
        return entry

    def do_CONNECT(self):
        self.record()
        need = STATE["proxyauth"]
        if need is not None:
            got = self.headers.get("Proxy-Authorization", "")
            if got != "Basic " + base64.b64encode(need.encode()).decode():
                return self.reply(407, b"proxy login needed", [("Proxy-Authenticate", 'Basic realm="p"')])
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            return self.reply(502, b"no upstream")
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        a, b = self.connection, upstream
        end = time.time() + 60
        try:
            while time.time() < end:
                r, _, _ = select.select([a, b], [], [], 1)
                done = False
                for s in r:
                    data = s.recv(65536)
                    if not data:
                        done = True
                        break
                    (b if s is a else a).sendall(data)
                if done:
                    break
        except OSError:
            pass
        upstream.close()
        self.close_connection = True

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        entry = self.record(body)
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        path = url.path
        if path == "/__log":
            with LOCK:
                out = "".join(json.dumps(e) + "\n" for e in LOG).encode()
                LOG.clear()
            return self.reply(200, out)
        if path == "/__proxyauth":
            STATE["proxyauth"] = body.decode() or None
            return self.reply(200, b"ok")
        if path == "/echo":
            return self.reply(200, json.dumps(entry).encode())
        if path == "/r" or path.endswith("/r"):
            # "self": the URL of this very request
            loc = q["loc"] if q["loc"] != "self" else "http://%s%s" % (self.headers["Host"], self.path)
            headers = [("Location", loc)]
            if "cookie" in q:
                headers.append(("Set-Cookie", q["cookie"]))
            return self.reply(int(q.get("status", "302")), b"moved", headers)
        m = re.fullmatch(r"/chain/(\d+)", path)
        if m:
            k = int(m.group(1))
            if k == 0:
                return self.reply(200, b"end of chain")
            return self.reply(302, b"", [("Location", "/chain/%d" % (k - 1))])
        m = re.fullmatch(r"/seq/(\w+)", path)
        if m:
            codes = [int(c) for c in q["codes"].split(",")]
            with LOCK:
                i = COUNTERS.get(m.group(1), 0)
                COUNTERS[m.group(1)] = i + 1
            code = codes[min(i, len(codes) - 1)]
            headers = [("Retry-After", q["after"])] if code == 503 and "after" in q else []
            return self.reply(code, b"attempt %d" % (i + 1), headers)
        if path == "/err":
            return self.reply(int(q["status"]), b"e" * int(q.get("size", "0")))
        if path == "/plain":
            return self.reply(int(q["status"]))
        if path == "/slow":
            time.sleep(int(q["ms"]) / 1000.0)
            return self.reply(200, b"slow")
        if path == "/drop":
            self.reply(200, b"dropped next")
            # hold: the connection stays open (what comes meanwhile is left unread)
            # this many milliseconds before it is closed.
            time.sleep(int(q.get("hold", "0")) / 1000.0)
            # The close is logged once it went out, so that a client can wait for it.
            try:
                self.connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            with LOCK:
                LOG.append({"closed": self.path})
            self.close_connection = True
            return
        if path == "/close":
            self.close_connection = True
            return
        if path == "/cut":
            send = int(q.get("send", "9"))
            if q.get("chunked"):
                head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                data = b"%x\r\n" % send + b"d" * send + b"\r\n"
            else:
                head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % int(q.get("len", "100"))
                data = b"d" * send
            self.wfile.write(head.encode() + data)
            self.wfile.flush()
            time.sleep(int(q.get("hold", "0")) / 1000.0)
            self.close_connection = True
            return
        if path == "/stream":
            # A body that goes on for ms milliseconds, a piece every gap milliseconds
            # (0: as fast as the client takes it): chunked, or with a Content-Length of
            # a terabyte when len=1.
            until = time.monotonic() + int(q.get("ms", "5000")) / 1000.0
            gap = int(q.get("gap", "10")) / 1000.0
            chunked = q.get("len") != "1"
            head = "HTTP/1.1 200 OK\r\n" + (
                "Transfer-Encoding: chunked\r\n" if chunked else "Content-Length: %d\r\n" % 10 ** 12) + "\r\n"
            piece = b"s" * 4096
            try:
                self.wfile.write(head.encode())
                while time.monotonic() < until:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                    self.wfile.flush()
                    if gap:
                        time.sleep(gap)
            except OSError:
                pass
            self.close_connection = True
            return
        if path == "/digest":
            alg = q.get("alg", "MD5")
            userhash = q.get("userhash") == "1"
            nonce = "n-" + alg + "-" + q.get("nonce", "7ypf/xlj9XXwfDPEoM4URrv")
            if digest_ok(self.headers.get("Authorization", ""), self.command, self.path, alg, userhash, nonce):
                return self.reply(200, b"welcome")
            challenge = 'Digest realm="%s", qop="auth, auth-int", algorithm=%s, nonce="%s", opaque="o\\"p"' % (
                REALM, alg, nonce)
            if userhash:
                challenge += ", userhash=true"
            return self.reply(401, b"who are you", [("WWW-Authenticate", challenge)])
        return self.reply(404, b"no such path")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that hang up early are part of the tests; nothing is printed, so
        # the output pipe never fills.
        pass


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    time.sleep(900)
    os._exit(0)


if __name__ == "__main__":
    main()
