"""The record set's block fetch must hand back every row SQLite returns, in order and
unchanged, whatever the block size: 100,000 rows of integers, floats, text with NULLs
and BLOBs are read from SQLite, replayed through a test command by the C++ test
RecordSetOracle.ReplaysRowsFromFile, read back through the record set and compared
with SQLite's own answer."""

import os
import random
import sqlite3
import subprocess
import string
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("TESSALY_TESTS_DATASET", ROOT / "build" / "asan" / "tests" / "tests_dataset"))
ROWS = 100_000


def encode(value):
    if value is None:
        return b"N"
    if isinstance(value, int):
        return b"I%d" % value
    if isinstance(value, float):
        return b"F" + value.hex().encode()
    if isinstance(value, bytes):
        return b"B" + value.hex().encode()
    return b"T" + value.encode("ascii")


def decode(field):
    tag, body = field[:1], field[1:].decode("ascii")
    if tag == b"N":
        return None
    if tag == b"I":
        return int(body)
    if tag == b"F":
        return float.fromhex(body)
    if tag == b"B":
        return bytes.fromhex(body)
    return body


@pytest.fixture(scope="module")
def fixture_rows():
    rnd = random.Random(20261214)
    con = sqlite3.connect(":memory:")
    try:
        con.execute("CREATE TABLE t (id INTEGER, r REAL, name TEXT, data BLOB)")
        letters = string.ascii_letters + string.digits + " .,;'-"
        specials = [0.0, -0.0, float("inf"), float("-inf"), 5e-324, 1.7976931348623157e308]

        def row(i):
            ident = rnd.choice([i, -(2**63), 2**63 - 1, rnd.randint(-(2**63), 2**63 - 1)])
            r = rnd.choice(specials) if i % 97 == 0 else rnd.uniform(-1e12, 1e12) * 10 ** rnd.randint(-200, 200)
            name = None if i % 7 == 0 else "".join(rnd.choice(letters) for _ in range(rnd.randint(0, 60)))
            data = None if i % 11 == 0 else rnd.randbytes(rnd.randint(0, 24))
            return ident, r, name, data

        con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", (row(i) for i in range(ROWS)))
        return con.execute("SELECT id, r, name, data FROM t ORDER BY rowid").fetchall()
    finally:
        con.close()


@pytest.mark.parametrize("mode", ["all", "1", "7", "65535"])
def test_rows_read_back_equal_sqlites(tmp_path, fixture_rows, mode):
    if not BINARY.exists():
        pytest.skip(f"{BINARY} is not built")
    src = tmp_path / "rows.bin"
    dst = tmp_path / "read.bin"
    src.write_bytes(b"".join(encode(v) + b"\0" for r in fixture_rows for v in r))
    env = dict(
        os.environ, TESSALY_RECORDSET_ROWS=str(src), TESSALY_RECORDSET_OUT=str(dst), TESSALY_RECORDSET_FETCH=mode
    )
    run = subprocess.run(
        [str(BINARY), "--gtest_filter=RecordSetOracle.*", "--gtest_brief=1"],
        env=env,
        capture_output=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    fields = dst.read_bytes().split(b"\0")
    assert fields[-1] == b""
    values = [decode(f) for f in fields[:-1]]
    got = [tuple(values[i : i + 4]) for i in range(0, len(values), 4)]
    assert len(got) == len(fixture_rows)
    for index, (mine, theirs) in enumerate(zip(got, fixture_rows)):
        assert exact(mine) == exact(theirs), index


def exact(row):
    # Floats by their bits, so a lost sign of zero shows.
    return tuple(v.hex() if isinstance(v, float) else v for v in row)
