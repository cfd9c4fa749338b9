"""Every final text the command's marker scan makes must run in SQLite with as many
positional values as the scan recorded markers: a marker lost, doubled, or found
inside a string literal or a comment breaks the count or the statement. The C++
test CommandOracle.ParsesStatementsFromFile does the scanning."""

import os
import sqlite3
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("TESSALY_TESTS_DATASET", ROOT / "build" / "asan" / "tests" / "tests_dataset"))

# Each statement with the number of markers it holds.
STATEMENTS = [
    ("SELECT * FROM t WHERE a = :a AND b = ?", 2),
    ("SELECT :x, :y, :x", 3),
    ("SELECT ?, ?, ?", 3),
    ("SELECT :@v + 1", 1),
    ("SELECT ':not_a_marker', '?' , :real", 1),
    ("SELECT 1 -- :in_a_comment ?\n, :after", 1),
    ("SELECT /* :hidden ? */ :shown", 1),
    ('SELECT "col:umn?" FROM (SELECT 1 AS "col:umn?") WHERE 1 = :p', 1),
    ("SELECT :1abc, :2", 2),
    ("INSERT INTO t (a, b) VALUES (:a, :b)", 2),
    ("UPDATE t SET a = :select WHERE b = ?", 2),
    ("DELETE FROM t WHERE a IN (:a,:b,?)", 3),
    ("SELECT CAST(:v AS INTEGER)", 1),
    ("SELECT 1", 0),
]

SCHEMA = "CREATE TABLE t (a INTEGER, b INTEGER);"


def scanned(tmp_path):
    if not BINARY.exists():
        pytest.skip(f"{BINARY} is not built")
    src = tmp_path / "statements.bin"
    dst = tmp_path / "scanned.bin"
    src.write_bytes(b"".join(s.encode("utf-8") + b"\0" for s, _ in STATEMENTS))
    env = dict(os.environ, TESSALY_COMMAND_SQL=str(src), TESSALY_COMMAND_OUT=str(dst))
    run = subprocess.run(
        [str(BINARY), "--gtest_filter=CommandOracle.*", "--gtest_brief=1"],
        env=env,
        capture_output=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    fields = dst.read_bytes().split(b"\0")
    assert fields[-1] == b""
    fields = [f.decode("utf-8") for f in fields[:-1]]
    return list(zip(fields[0::2], (int(n) for n in fields[1::2])))


def test_final_texts_run_with_one_value_per_recorded_marker(tmp_path):
    results = scanned(tmp_path)
    assert len(results) == len(STATEMENTS)
    con = sqlite3.connect(":memory:")
    try:
        con.executescript(SCHEMA)
        for (original, expected), (final, count) in zip(STATEMENTS, results):
            assert count == expected, (original, final)
            con.execute(final, [1] * count).fetchall()
    finally:
        con.close()


def test_the_oracle_rejects_a_wrong_value_count():
    con = sqlite3.connect(":memory:")
    try:
        with pytest.raises(sqlite3.ProgrammingError):
            con.execute("SELECT ?, ?", [1])
    finally:
        con.close()
