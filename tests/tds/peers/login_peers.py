"""Logs in to a TDS server with pytds and with FreeTDS tsql, as the client's login
tests do, and prints one line per peer:

    pytds ok <TDS version, hex> <major.minor.build>    or    pytds error <number>
    tsql ok                                             or    tsql error <number>

The client's tests compare what they read themselves with these lines, so a login
that only our client and our server agree on cannot pass."""
from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys

import pytds


# pytds offers the server's own version, as the server suite's pytds clients do.
PYTDS_VERSIONS = {"7.1": "TDS71", "7.2": "TDS72", "7.3A": "TDS73A", "7.3B": "TDS73B", "7.4": "TDS74"}


def pytds_login(args) -> str:
    try:
        conn = pytds.connect(dsn="127.0.0.1", port=args.port, user=args.user, password=args.password,
                             database=args.database or None, tds_version=getattr(pytds.tds_base, PYTDS_VERSIONS[args.tds]),
                             login_timeout=10, timeout=10, autocommit=True)
    except pytds.tds_base.Error as e:
        return f"pytds error {getattr(e, 'number', 0)}"
    try:
        v = conn.product_version
        return f"pytds ok {conn.tds_version:X} {v >> 24}.{(v >> 16) & 0xFF}.{v & 0xFFFF}"
    finally:
        conn.close()


def tsql_login(args) -> str:
    env = dict(os.environ, TDSVER=args.tds[:3], LANG="C.UTF-8", LC_ALL="C.UTF-8")
    cmd = ["tsql", "-H", "127.0.0.1", "-p", str(args.port), "-U", args.user, "-P", args.password]
    if args.database:
        cmd += ["-D", args.database]
    r = subprocess.run(cmd, input="select 1\ngo\nexit\n", capture_output=True, text=True, env=env, timeout=30)
    if r.returncode == 0:
        return "tsql ok"
    m = re.search(r"Msg (\d+)", r.stderr)
    return f"tsql error {m.group(1) if m else r.returncode}"


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--database", default="")
    p.add_argument("--tds", default="7.4", help="the server's version: what pytds offers, and TDSVER for tsql")
    args = p.parse_args()
    print(pytds_login(args), flush=True)
    print(tsql_login(args), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
