"""Command line: python3 -m tunnelscript [options]   (with PYTHONPATH=tests/servers)

Prints "listening on 127.0.0.1:PORT" once it accepts requests, then runs until
SIGINT/SIGTERM or --run-seconds.
"""
from __future__ import annotations

import argparse
import signal
import sys
import threading

from . import TunnelConfig, TunnelScript


def parse_args(argv=None):
    p = argparse.ArgumentParser(prog="tunnelscript", description="HTTP tunnel script (loopback only)")
    p.add_argument("--host", default="127.0.0.1", help="address to bind (loopback only)")
    p.add_argument("--port", type=int, default=0, help="TCP port; 0 picks a free one and prints it")
    p.add_argument("--idle", type=int, default=60, help="idle limit of a tunnel in seconds (sent on t)")
    p.add_argument("--poll", type=float, default=2.0, help="seconds r and s wait for server bytes")
    p.add_argument("--chunked", action="store_true", help="send read replies with chunked transfer coding")
    p.add_argument("--chunk-size", type=int, default=1000, help="bytes per chunk of a chunked read reply")
    p.add_argument("--basic", metavar="USER:PASSWORD", default=None, help="require these Basic credentials")
    p.add_argument("--bearer", metavar="TOKEN", default=None, help="require this Bearer token")
    p.add_argument("--fail", type=int, metavar="STATUS", default=None,
                   help="answer with this HTTP status (404, 502, ...) instead of working")
    p.add_argument("--fail-actions", default="", metavar="LETTERS",
                   help="only these actions fail (default: every request)")
    p.add_argument("--cert", default=None, help="PEM certificate: serve https")
    p.add_argument("--key", default=None, help="PEM private key of --cert")
    p.add_argument("--log", default=None, metavar="FILE", help="append one JSON line per request")
    p.add_argument("--run-seconds", type=float, default=None, help="stop after this many seconds")
    args = p.parse_args(argv)
    if args.host not in ("127.0.0.1", "::1", "localhost"):
        p.error("the tunnel script listens on loopback only")
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    return args


def main(argv=None):
    args = parse_args(argv)
    script = TunnelScript(TunnelConfig(host=args.host, port=args.port, idle=args.idle, poll=args.poll,
                                       chunked=args.chunked, chunk_size=args.chunk_size, basic=args.basic,
                                       bearer=args.bearer, fail_status=args.fail, fail_actions=args.fail_actions,
                                       cert=args.cert, key=args.key, log=args.log))
    port = script.start()
    print("listening on %s:%d" % (args.host, port), flush=True)
    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    done.wait(args.run_seconds)
    script.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
