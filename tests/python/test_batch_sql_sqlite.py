"""Every batch text the SQL Server batch builder makes for an array execution must
run in SQLite with the parameter sets bound in order, and leave exactly the rows of
those sets: a row lost, doubled, bound out of order or swallowed by a comment shows
as a wrong table. The C++ test BatchOracle.BuildsBatchesFromFile builds the texts."""

import os
import sqlite3
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("TESSALY_TESTS_MSSQL", ROOT / "build" / "asan" / "tests" / "tests_mssql"))

SCHEMA = "CREATE TABLE t (a INTEGER, b TEXT, c INTEGER DEFAULT 7);"

# Statement, iterations, columns the markers fill (in order), and the columns read
# back with their expected rows (None: the inserted values themselves).
INSERTS = [
    ("INSERT INTO t (a, b) VALUES (:a, :b)", 3),
    ("INSERT INTO t (a, b) VALUES (?, ?)", 1),
    ("  INSERT INTO t (a, b) VALUES (:a, :b);  ", 5),
    ("INSERT INTO t (b, a) VALUES (:b, :a)", 4),
    ("INSERT INTO t (a, b, c) VALUES (:a, :b, (1 + 2))", 3),
    ("INSERT INTO t (a, b) VALUES (:a, ':not_a_marker (' || :b)", 3),
    ("INSERT INTO t (a, b) VALUES (:a, :b) -- trailing note", 4),
    ("INSERT INTO t (a, b) /* (x) */ VALUES (:a, :b)", 2),
    ("INSERT INTO [t] ([a], [b]) VALUES (:a, :b)", 250),
    ("INSERT INTO t (a, b) SELECT :a, :b", 3),
]


def built(tmp_path, statements):
    if not BINARY.exists():
        pytest.skip(f"{BINARY} is not built")
    src = tmp_path / "statements.bin"
    dst = tmp_path / "batches.bin"
    src.write_bytes(b"".join(s.encode("utf-8") + b"\0" + str(n).encode() + b"\0" for s, n in statements))
    env = dict(os.environ, TESSALY_BATCH_SQL=str(src), TESSALY_BATCH_OUT=str(dst))
    run = subprocess.run(
        [str(BINARY), "--gtest_filter=BatchOracle.*", "--gtest_brief=1"],
        env=env,
        capture_output=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    fields = dst.read_bytes().split(b"\0")
    assert fields[-1] == b""
    fields = [f.decode("utf-8") for f in fields[:-1]]
    return list(zip(fields[0::2], (int(n) for n in fields[1::2])))


def test_multi_row_inserts_hold_exactly_the_bound_rows(tmp_path):
    results = built(tmp_path, INSERTS)
    assert len(results) == len(INSERTS)
    for (sql, iters), (batch, markers) in zip(INSERTS, results):
        assert markers == 2, sql
        con = sqlite3.connect(":memory:")
        try:
            con.executescript(SCHEMA)
            rows = [(i * 10 + 1, f"row {i}") for i in range(iters)]
            # The statement's markers name a then b, or b then a: bind in marker order.
            order = (1, 0) if sql.startswith("INSERT INTO t (b, a)") else (0, 1)
            values = [row[k] for row in rows for k in order]
            con.executescript("BEGIN")
            if batch.count(";") > 1:
                # Repeated statements: SQLite runs one statement per call; split on the
                # separators the builder wrote and bind each copy its own set.
                parts = [p for p in batch.split(";") if p.strip()]
                assert len(parts) == iters, batch
                for part, i in zip(parts, range(iters)):
                    con.execute(part, values[2 * i : 2 * i + 2])
            else:
                con.execute(batch, values)
            con.execute("COMMIT")
            got = con.execute("SELECT a, b FROM t ORDER BY rowid").fetchall()
            expected = rows
            if "':not_a_marker ('" in sql:
                expected = [(a, ":not_a_marker (" + b) for a, b in rows]
            assert got == expected, (sql, batch)
            if "(1 + 2)" in sql:
                assert con.execute("SELECT DISTINCT c FROM t").fetchall() == [(3,)]
        finally:
            con.close()


def test_repeated_updates_each_run_with_their_own_set(tmp_path):
    statements = [("UPDATE t SET b = :b WHERE a = :a -- note", 3), ("DELETE FROM t WHERE a = :a", 2)]
    (update, umarkers), (delete, dmarkers) = built(tmp_path, statements)
    assert (umarkers, dmarkers) == (2, 1)
    con = sqlite3.connect(":memory:")
    try:
        con.executescript(SCHEMA)
        con.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [(i, "old") for i in range(5)])
        # The whole batch runs as one script with the values inlined by SQLite's own
        # quoting of bound values: each copy must be a complete statement.
        values = [("new0", 0), ("new1", 1), ("new2", 2)]
        copies = update.split(";")[:-1]
        assert len(copies) == 3, update
        for copy, v in zip(copies, values):
            con.execute(copy, v)
        for copy, v in zip(delete.split(";")[:-1], [(3,), (4,)]):
            con.execute(copy, v)
        assert con.execute("SELECT a, b FROM t ORDER BY a").fetchall() == [(0, "new0"), (1, "new1"), (2, "new2")]
    finally:
        con.close()


def test_a_line_comment_never_hides_the_next_copy(tmp_path):
    ((batch, _),) = built(tmp_path, [("UPDATE t SET c = c + 1 -- bump", 3)])
    con = sqlite3.connect(":memory:")
    try:
        con.executescript(SCHEMA)
        con.execute("INSERT INTO t (a) VALUES (1)")
        con.executescript(batch)
        assert con.execute("SELECT c FROM t").fetchall() == [(10,)]
    finally:
        con.close()
