"""Names quoted by the neutral naming rules must reach SQLite as exactly one
identifier: whatever quote characters, ";" or "--" a name holds, SELECT 1 AS
<quoted name> runs as one statement and its column carries the name unchanged.
The C++ test SQLInfoOracle.QuotesNamesFromFile does the quoting."""

import os
import sqlite3
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("TESSALY_TESTS_DATASET", ROOT / "build" / "asan" / "tests" / "tests_dataset"))

# A name wrapped whole in double quotes is taken as already quoted and left alone,
# so none of these is.
NAMES = [
    'a"b',
    '"',
    'x"',
    '"y',
    '"a"b"c',
    'semi;colon',
    "a; DROP TABLE t; --",
    "dash--dash",
    '" ; SELECT 2 --',
    '""x',
    "it's",
    "plain",
    "with space",
    "[bracket]",
    "/* c */",
]


def quoted_by_driver(tmp_path, names):
    if not BINARY.exists():
        pytest.skip(f"{BINARY} is not built")
    src = tmp_path / "names.bin"
    dst = tmp_path / "quoted.bin"
    src.write_bytes(b"".join(n.encode("utf-8") + b"\0" for n in names))
    env = dict(os.environ, TESSALY_SQLINFO_NAMES=str(src), TESSALY_SQLINFO_OUT=str(dst))
    run = subprocess.run(
        [str(BINARY), "--gtest_filter=SQLInfoOracle.*", "--gtest_brief=1"],
        env=env,
        capture_output=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    records = dst.read_bytes().split(b"\0")
    assert records[-1] == b""
    return [r.decode("utf-8") for r in records[:-1]]


def test_quoted_names_run_as_one_statement_with_the_exact_column_name(tmp_path):
    quoted = quoted_by_driver(tmp_path, NAMES)
    assert len(quoted) == len(NAMES)
    con = sqlite3.connect(":memory:")
    try:
        for name, q in zip(NAMES, quoted):
            # execute() refuses a text holding a second statement.
            cur = con.execute("SELECT 1 AS " + q)
            assert cur.description[0][0] == name, (name, q)
            assert cur.fetchall() == [(1,)]
    finally:
        con.close()


def test_the_oracle_catches_an_undoubled_quote():
    con = sqlite3.connect(":memory:")
    try:
        with pytest.raises((sqlite3.Error, sqlite3.ProgrammingError)):
            con.execute('SELECT 1 AS "a; SELECT 2 --"x"')
    finally:
        con.close()
