#!/usr/bin/env python3
"""Every SELECT the clause-editing tests produce must be SQL that an independent
parser accepts: the C++ tests write the statements they produce to a file, and
SQLite prepares each one against a scratch schema. An edit that emits broken SQL
(a lost bracket, a condition swallowed by a comment, two words glued together)
fails here even when its expected text in the C++ test was written wrong too.

    clause_editing_sqlite.py PATH_OF_tests_runtime     (CTest passes the path)
"""

import os
import sqlite3
import subprocess
import sys
import tempfile

SCHEMA = """
CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER, x INTEGER, z INTEGER);
CREATE TABLE u (a INTEGER, b INTEGER, c INTEGER, x INTEGER, z INTEGER);
CREATE TABLE y (a INTEGER, b INTEGER, c INTEGER, x INTEGER, z INTEGER);
"""

# Shapes the editing guards against, which the oracle must itself refuse. (A
# condition swallowed by an end-of-line comment still parses; the C++ tests check
# those texts exactly.)
BROKEN = (
    "SELECT * FROM t WHERE b=2ORDER BY x",
    "SELECT * FROM tORDER BY x",
    "SELECT * FROM t WHERE (a=1 AND b=2",
    "SELECT * FROM t; WHERE b=2",
)


class AnyParameters(dict):
    """Binds every named parameter (":p") to NULL: only the parse matters."""

    def __missing__(self, key):
        return None


def produced_statements(binary, directory):
    out = os.path.join(directory, "produced.sql")
    env = dict(os.environ, TESSALY_CLAUSE_SQL_FILE=out)
    run = subprocess.run(
        [binary, "--gtest_filter=Cases/ClauseEditing.*", "--gtest_brief=1"],
        env=env,
        capture_output=True,
        timeout=300,
    )
    if run.returncode != 0:
        sys.exit(run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace"))
    with open(out, "rb") as f:
        records = f.read().split(b"\0")
    if records[-1] != b"":
        sys.exit("the last record is not terminated")
    return [r.decode("utf-8") for r in records[:-1]]


def rejections(con, statements):
    rejected = []
    for sql in statements:
        try:
            # EXPLAIN compiles the statement without running it.
            con.execute("EXPLAIN " + sql, AnyParameters())
        except sqlite3.Error as exc:
            rejected.append(f"{sql!r}: {exc}")
    return rejected


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as directory:
        statements = produced_statements(binary, directory)
    # A filter or a recording fault that leaves the file (nearly) empty would let
    # the parse check pass vacuously.
    if len(statements) < 40:
        sys.exit(f"only {len(statements)} statements produced")
    for sql in statements:
        if sql.lstrip().split(None, 1)[0].upper() not in ("SELECT", "WITH"):
            sys.exit(f"not a query: {sql!r}")
    con = sqlite3.connect(":memory:")
    try:
        con.executescript(SCHEMA)
        accepted_broken = [sql for sql in BROKEN if not rejections(con, [sql])]
        if accepted_broken:
            sys.exit("SQLite accepts broken SQL, the check proves nothing: %r" % accepted_broken)
        rejected = rejections(con, statements)
    finally:
        con.close()
    if rejected:
        sys.exit("\n".join(rejected))
    print(f"{len(statements)} produced statements accepted by SQLite")
    return 0


if __name__ == "__main__":
    sys.exit(main())
