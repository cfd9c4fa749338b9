#!/usr/bin/env python3
"""The SQL generator's statements checked by an independent SQL engine: the C++
tests write every INSERT, UPDATE, DELETE, refresh and staged-fetch statement they
produce, and every row count with the query it counts, to a file; SQLite (which
takes [bracketed] names and "?" markers) then

  - prepares each statement against a scratch schema, bound with exactly as many
    values as the generator recorded parameters, so a marker the record misses (or
    an extra one) fails;
  - runs each query and its count on sample rows: the count must return the
    query's own row count, and must be a single statement.

    sqlgen_sqlite.py PATH_OF_tests_mssql     (CTest passes the path)
"""

import os
import re
import sqlite3
import subprocess
import sys
import tempfile

SCHEMA = """
ATTACH DATABASE ':memory:' AS dbo;
CREATE TABLE dbo.Orders (ID INTEGER, Qty INTEGER, Ver INTEGER);
CREATE TABLE Orders (OrderID INTEGER, ShipDate INTEGER, Qty INTEGER, Name TEXT, ID INTEGER, Ver INTEGER);
CREATE TABLE [my table] ([my id] INTEGER, v INTEGER);
CREATE TABLE t (a INTEGER, b INTEGER, x INTEGER, z TEXT, ID INTEGER, V INTEGER, Note BLOB, Memo TEXT);
CREATE TABLE u (a INTEGER, b INTEGER);
CREATE TABLE x (a INTEGER);
INSERT INTO t (a, b, x, z) VALUES (1, 1, 1, ';'), (1, 2, 1, 'a'), (2, 2, 2, 'b'), (3, 3, 1, ';'), (3, 4, 5, NULL);
INSERT INTO u (a, b) VALUES (1, 2), (2, 9), (7, 7), (7, 7);
INSERT INTO x (a) VALUES (1), (2);
"""

# The identity read-back is the server's own statement; SQLite prepares the INSERT.
IDENTITY_LINE = re.compile(r"\r\nSET \? = (SCOPE_IDENTITY\(\)|@@Identity|IDENT_CURRENT\('(?:[^']|'')*'\))\Z")


def produced_records(binary, directory):
    out = os.path.join(directory, "produced.sql")
    env = dict(os.environ, TESSALY_SQLGEN_SQL_FILE=out)
    run = subprocess.run(
        [binary, "--gtest_filter=*SQLGenerator*", "--gtest_brief=1"],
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
    return [r.decode("utf-8").split("\x1f") for r in records[:-1]]


def prepare_fault(con, sql, count):
    """None when SQLite compiles the statement with `count` values bound."""
    match = IDENTITY_LINE.search(sql)
    if match:
        # The read-back's own marker is the last recorded parameter.
        sql, count = sql[: match.start()], count - 1
    try:
        con.execute("EXPLAIN " + sql, (None,) * count)
    except (sqlite3.Error, sqlite3.Warning) as exc:
        return f"{sql!r} with {count} values: {exc}"
    return None


def count_fault(con, query, count_sql):
    try:
        expected = len(con.execute(query).fetchall())
        rows = con.execute(count_sql).fetchall()
    except (sqlite3.Error, sqlite3.Warning) as exc:
        return f"{count_sql!r}: {exc}"
    if rows != [(expected,)]:
        return f"{count_sql!r} gave {rows}, {query!r} returns {expected} rows"
    return None


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as directory:
        records = produced_records(binary, directory)
    prepares = [r[1:] for r in records if r[0] == "prepare"]
    counts = [r[1:] for r in records if r[0] == "count"]
    # A filter or recording fault that leaves the file (nearly) empty would let the
    # check pass vacuously.
    if len(prepares) < 15 or len(counts) < 15:
        sys.exit(f"only {len(prepares)} statements and {len(counts)} counts produced")
    con = sqlite3.connect(":memory:")
    try:
        con.executescript(SCHEMA)
        # The oracle must itself refuse what the check guards against.
        for sql, n in (("DELETE FROM Orders WHERE OrderID = ?", 2), ("UPDATE Orders SET Nope = ?", 1)):
            if prepare_fault(con, sql, n) is None:
                sys.exit(f"SQLite accepts {sql!r} with {n} values: the check proves nothing")
        if count_fault(con, "SELECT a FROM t", "SELECT COUNT(*) FROM t; DELETE FROM x") is None:
            sys.exit("SQLite runs two statements as one: the count check proves nothing")
        faults = [prepare_fault(con, sql, int(n)) for sql, n in prepares]
        faults += [count_fault(con, query, count_sql) for query, count_sql in counts]
    finally:
        con.close()
    faults = [f for f in faults if f]
    if faults:
        sys.exit("\n".join(faults))
    print(f"{len(prepares)} statements prepared and {len(counts)} counts matched by SQLite")
    return 0


if __name__ == "__main__":
    sys.exit(main())
