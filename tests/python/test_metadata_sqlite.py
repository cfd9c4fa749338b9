"""A restriction value reaches a catalogue query only as one quoted literal: for
each value the C++ test MetaDataOracle.BuildsConditionsFromFile builds the AddWhere
condition on the column "name", and SQLite must run SELECT ... WHERE <condition>
as one statement that finds exactly the row holding the value as a name comparison
sees it (a quoted identifier without its quotes), or the NULL row for an empty
value."""

import os
import sqlite3
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("TESSALY_TESTS_DATASET", ROOT / "build" / "asan" / "tests" / "tests_dataset"))

VALUES = [
    "plain",
    "O'Brien",
    "'",
    "''",
    "x' OR '1'='1",
    "a'; DROP TABLE t; --",
    "'); DELETE FROM t; --",
    '"Quoted Name"',
    '"with ""inner"" quotes"',
    '"it\'s"',
    "dbo.tab",
    '"my schema"."my table"',
    "tab%_",
    "back\\slash'",
    "/* comment */'",
    "é'ü",
    "",
]


def conditions(tmp_path):
    if not BINARY.exists():
        pytest.skip(f"{BINARY} is not built")
    src = tmp_path / "values.bin"
    dst = tmp_path / "conditions.bin"
    src.write_bytes(b"".join(v.encode("utf-8") + b"\0" for v in VALUES))
    env = dict(os.environ, TESSALY_METADATA_VALUES=str(src), TESSALY_METADATA_OUT=str(dst))
    run = subprocess.run(
        [str(BINARY), "--gtest_filter=MetaDataOracle.*", "--gtest_brief=1"],
        env=env,
        capture_output=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    fields = dst.read_bytes().split(b"\0")
    assert fields[-1] == b""
    fields = [f.decode("utf-8") for f in fields[:-1]]
    return list(zip(fields[0::2], fields[1::2]))


def test_conditions_find_exactly_the_named_row(tmp_path):
    built = conditions(tmp_path)
    assert len(built) == len(VALUES)
    con = sqlite3.connect(":memory:")
    try:
        con.execute("CREATE TABLE t (name TEXT)")
        con.executemany("INSERT INTO t VALUES (?)", [(n or None,) for n, _ in built])
        for value, (normalized, where) in zip(VALUES, built):
            # execute() refuses a text holding a second statement.
            rows = con.execute("SELECT name FROM t WHERE " + where).fetchall()
            assert rows == [(normalized or None,)], (value, where)
        assert con.execute("SELECT count(*) FROM t").fetchone() == (len(VALUES),)
    finally:
        con.close()


def test_quoted_identifiers_lose_their_quotes(tmp_path):
    built = dict(zip(VALUES, conditions(tmp_path)))
    assert built['"Quoted Name"'] == ("Quoted Name", "name = 'Quoted Name'")
    assert built['"with ""inner"" quotes"'][0] == 'with "inner" quotes'
    assert built["O'Brien"][1] == "name = 'O''Brien'"
    assert built[""] == ("", "name IS NULL")
