#!/usr/bin/env python3
"""A small HTTP/1.1 server on 127.0.0.1 for the HTTP client's tests.

Prints its port, then answers each request with "<connection> <request> <method>
<path> <body>", where <connection> counts accepted connections and <request> the
requests on this one. "/close" answers with "Connection: close"; the paths of RAW
get odd framings. "/quit" ends the server; so does a 300-second limit (the tests end it sooner: the
limit only keeps a lost server from living on).
"""

import http.server
import itertools
import os
import sys
import threading

connections = itertools.count(1)


# Replies written byte for byte; the connection stays open after each but "/toend".
RAW = {
    # two bytes after the announced body
    "/extra": lambda t: b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%sXY" % (len(t), t),
    # no length: the body runs to the end of the connection
    "/toend": lambda t: b"HTTP/1.1 200 OK\r\n\r\n" + t,
    "/http10": lambda t: b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(t), t),
    "/chunked": lambda t: b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x;ext=1\r\n%s\r\n0\r\nX-T: 1\r\n\r\n"
    % (len(t), t),
    # a body the client leaves unread, drained when its response goes
    "/long": lambda t: b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(t) + 100000, t + b"." * 100000),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.conn_no = next(connections)
        self.req_no = 0

    def log_message(self, *args):
        pass

    def answer(self):
        self.req_no += 1
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        text = b"%d %d %s %s %s" % (self.conn_no, self.req_no, self.command.encode(), self.path.encode(), body)
        raw = RAW.get(self.path)
        if raw:
            self.wfile.write(raw(text))
            self.close_connection = self.path == "/toend"
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(text)))
        if self.path == "/close":
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(text)
        if self.path == "/quit":
            threading.Thread(target=self.server.shutdown).start()

    do_GET = do_POST = do_PUT = do_DELETE = answer


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Timer(300, lambda: os._exit(0)).start()
    server.serve_forever()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
