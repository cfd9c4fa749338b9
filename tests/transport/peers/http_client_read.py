#!/usr/bin/env python3
"""Reads one raw HTTP response from a file with http.client over a socket pair.

    http_client_read.py FILE METHOD

Prints "STATUS <code> <reason>", one "H <name>: <value>" line per header, "BODY <hex>"
and "END"; "REFUSED" when http.client rejects the bytes.
"""

import http.client
import socket
import sys
import threading


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    ours, theirs = socket.socketpair()
    ours.settimeout(10)

    def feed():
        theirs.sendall(data)
        theirs.shutdown(socket.SHUT_WR)

    t = threading.Thread(target=feed)
    t.start()
    resp = http.client.HTTPResponse(ours, method=sys.argv[2])
    try:
        resp.begin()
        body = resp.read()
    except (http.client.HTTPException, ValueError):
        print("REFUSED")
        return 0
    finally:
        t.join()
    print("STATUS", resp.status, resp.reason)
    for name, value in resp.getheaders():
        print("H %s: %s" % (name, value))
    print("BODY", body.hex())
    print("END")
    return 0


if __name__ == "__main__":
    sys.exit(main())
