"""Every SELECT the clause-editing tests produce must be SQL that an independent
parser accepts: the C++ tests write the statements they produce to a file, and
SQLite prepares each one against a scratch schema. An edit that emits broken SQL
(a lost bracket, a condition swallowed by a comment, two words glued together)
fails here even when its expected text in the C++ test was written wrong too."""

import os
import sqlite3
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("TESSALY_TESTS_RUNTIME", ROOT / "build" / "asan" / "tests" / "tests_runtime"))

SCHEMA = """
CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER, x INTEGER, z INTEGER);
CREATE TABLE u (a INTEGER, b INTEGER, c INTEGER, x INTEGER, z INTEGER);
CREATE TABLE y (a INTEGER, b INTEGER, c INTEGER, x INTEGER, z INTEGER);
"""


class AnyParameters(dict):
    """Binds every named parameter (":p") to NULL: only the parse matters."""

    def __missing__(self, key):
        return None


@pytest.fixture(scope="module")
def produced_statements(tmp_path_factory):
    if not BINARY.exists():
        pytest.skip(f"{BINARY} is not built")
    out = tmp_path_factory.mktemp("clauses") / "produced.sql"
    env = dict(os.environ, TESSALY_CLAUSE_SQL_FILE=str(out))
    run = subprocess.run(
        [str(BINARY), "--gtest_filter=Cases/ClauseEditing.*", "--gtest_brief=1"],
        env=env,
        capture_output=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    records = out.read_bytes().split(b"\0")
    assert records[-1] == b"", "the last record must be terminated"
    return [r.decode("utf-8") for r in records[:-1]]


def test_editing_tests_produce_statements(produced_statements):
    # A filter or a recording fault that leaves the file (nearly) empty would let
    # the parse check pass vacuously.
    assert len(produced_statements) >= 40


def test_every_produced_select_is_accepted_by_sqlite(produced_statements):
    con = sqlite3.connect(":memory:")
    try:
        con.executescript(SCHEMA)
        rejected = []
        for sql in produced_statements:
            head = sql.lstrip().split(None, 1)[0].upper()
            assert head in ("SELECT", "WITH"), sql
            try:
                # EXPLAIN compiles the statement without running it.
                con.execute("EXPLAIN " + sql, AnyParameters())
            except sqlite3.Error as exc:
                rejected.append(f"{sql!r}: {exc}")
        assert not rejected, "\n".join(rejected)
    finally:
        con.close()


def test_sqlite_check_rejects_broken_sql():
    # The oracle must be able to fail: shapes the editing guards against. (A
    # condition swallowed by an end-of-line comment still parses; the C++ tests
    # check those texts exactly.)
    con = sqlite3.connect(":memory:")
    try:
        con.executescript(SCHEMA)
        for broken in (
            "SELECT * FROM t WHERE b=2ORDER BY x",
            "SELECT * FROM tORDER BY x",
            "SELECT * FROM t WHERE (a=1 AND b=2",
            "SELECT * FROM t; WHERE b=2",
        ):
            with pytest.raises(sqlite3.Error):
                con.execute("EXPLAIN " + broken, AnyParameters())
    finally:
        con.close()
