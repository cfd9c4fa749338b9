#!/usr/bin/env python3
"""Serves the files of a folder over https on 127.0.0.1 for the revocation-list tests of
the TLS client component, with Python's http.server and ssl modules.

    https_list_server.py FOLDER CERT KEY PORT

Prints "ready" once listening; each request's "GET /path" goes to stdout. The TLS
handshake of a connection runs in that connection's thread, so a client that never
finishes one holds up nobody else. It stops by itself after 300 s.
"""

import functools
import http.server
import ssl
import sys
import threading


def main():
    folder, cert, key, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            print("GET " + self.path, flush=True)
            super().do_GET()

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def get_request(self):
            sock, address = super().get_request()
            sock.settimeout(20)
            return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

        def handle_error(self, request, client_address):
            pass

    server = Server(("127.0.0.1", port), functools.partial(Handler, directory=folder))
    threading.Timer(300, server.shutdown).start()
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
