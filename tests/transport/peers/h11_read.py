#!/usr/bin/env python3
"""Reads one HTTP/1.1 request from a file with h11, a strict independent parser.

    h11_read.py FILE

Prints "REQUEST <method> <target> <version>", one "H <name>: <value>" line per
header in order (names as written), "BODY <hex>" and "END"; "ERROR <text>" when h11
refuses the bytes, "INCOMPLETE" when they end before the request does.
"""

import sys

import h11


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    body = b""
    try:
        while True:
            event = conn.next_event()
            if isinstance(event, h11.Request):
                print("REQUEST", event.method.decode(), event.target.decode(), event.http_version.decode())
                for name, value in event.headers.raw_items():
                    print("H %s: %s" % (name.decode(), value.decode()))
            elif isinstance(event, h11.Data):
                body += event.data
            elif isinstance(event, h11.EndOfMessage):
                print("BODY", body.hex())
                print("END")
                return 0
            elif event is h11.NEED_DATA:
                print("INCOMPLETE")
                return 1
            else:
                print("EVENT", type(event).__name__)
                return 1
    except h11.RemoteProtocolError as e:
        print("ERROR", e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
