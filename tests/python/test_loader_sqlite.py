"""The simple loader must write exactly the rows it was handed: the C++ test
LoaderOracle.LoadsCellsFromFile loads cells (in any column order within a row,
some columns given twice, some left out, BLOBs only the loader holds) through a
command that records each execution, and SQLite runs the column query and the
INSERT text with those values. The table then holds one row per row put, the last
value given for each cell, and for a cell a row leaves out NULL or the previous
row's value as the NULL-after-row setting says. Table names that hold blanks or a
second statement stay one name."""

import os
import random
import sqlite3
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("TESSALY_TESTS_DATASET", ROOT / "build" / "asan" / "tests" / "tests_dataset"))
COLUMNS = ["ID", "NAME", "DATA", "NOTE"]


def encode(value):
    if value is None:
        return b"N"
    if isinstance(value, int):
        return b"I%d" % value
    if isinstance(value, bytes):
        return b"B" + value.hex().encode()
    return b"T" + value.encode("utf-8")


def decode(field):
    tag, body = field[:1], field[1:]
    if tag == b"N":
        return None
    if tag == b"I":
        return int(body)
    if tag == b"B":
        return bytes.fromhex(body.decode())
    return body.decode("utf-8")


def random_value(rnd, column):
    if rnd.random() < 0.1:
        return None
    if column == "ID":
        return rnd.randint(-(2**63), 2**63 - 1)
    if column == "DATA":
        return rnd.randbytes(rnd.randint(0, 40))
    letters = "abcXYZ 'quoted' ;--\"é"
    return "".join(rnd.choice(letters) for _ in range(rnd.randint(0, 30)))


def make_load(seed, rows):
    """The cells in the order they are put, and the rows the table must then hold
    under each NULL-after-row setting."""
    rnd = random.Random(seed)
    cells = []
    given_rows = []
    for row in range(1, rows + 1):
        given = {}
        order = list(range(len(COLUMNS)))
        rnd.shuffle(order)
        for col in order:
            if row > 1 and rnd.random() < 0.25:
                continue  # left out of this row
            value = random_value(rnd, COLUMNS[col])
            if rnd.random() < 0.1:
                cells.append((col, row, random_value(rnd, COLUMNS[col])))  # overwritten below
            cells.append((col, row, value))
            given[col] = value
        if not given:
            value = random_value(rnd, COLUMNS[0])
            cells.append((0, row, value))
            given[0] = value
        given_rows.append(given)
    expected = {}
    for null_after_row in (True, False):
        table, previous = [], [None] * len(COLUMNS)
        for given in given_rows:
            current = [given[c] if c in given else (None if null_after_row else previous[c]) for c in range(len(COLUMNS))]
            table.append(tuple(current))
            previous = current
        expected[null_after_row] = table
    return cells, expected


def run_loader(tmp_path, table, null_after_row, cells):
    if not BINARY.exists():
        pytest.skip(f"{BINARY} is not built")
    src = tmp_path / "load.bin"
    dst = tmp_path / "executions.bin"
    records = [table.encode(), b"1" if null_after_row else b"0", b"%d" % len(COLUMNS)]
    records += [c.encode() for c in COLUMNS]
    for col, row, value in cells:
        records += [b"%d" % col, b"%d" % row, encode(value)]
    src.write_bytes(b"".join(r + b"\0" for r in records))
    env = dict(os.environ, TESSALY_LOADER_JOB=str(src), TESSALY_LOADER_OUT=str(dst))
    run = subprocess.run(
        [str(BINARY), "--gtest_filter=LoaderOracle.*", "--gtest_brief=1"],
        env=env,
        capture_output=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    fields = dst.read_bytes().split(b"\0")
    assert fields[-1] == b""
    select, insert, loaded = fields[0].decode(), fields[1].decode(), int(fields[2])
    values = [decode(f) for f in fields[3:-1]]
    assert len(values) % len(COLUMNS) == 0
    rows = [tuple(values[i : i + len(COLUMNS)]) for i in range(0, len(values), len(COLUMNS))]
    return select, insert, loaded, rows


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


@pytest.mark.parametrize(
    "table, null_after_row, seed",
    [
        ("loaded", True, 1),
        ("loaded", False, 2),
        ("my table", True, 3),
        ("x; DROP TABLE y", False, 4),
    ],
)
def test_table_holds_exactly_the_rows_put(tmp_path, table, null_after_row, seed):
    cells, expected = make_load(seed, 300)
    select, insert, loaded, executions = run_loader(tmp_path, table, null_after_row, cells)
    assert loaded == len(expected[null_after_row])
    con = sqlite3.connect(":memory:")
    try:
        con.execute(f"CREATE TABLE {quoted(table)} (ID INTEGER, NAME TEXT, DATA BLOB, NOTE TEXT)")
        con.execute("CREATE TABLE y (k INTEGER)")
        # execute() refuses a text holding a second statement.
        cur = con.execute(select)
        assert [d[0] for d in cur.description] == COLUMNS
        assert cur.fetchall() == []
        con.executemany(insert, executions)
        assert con.execute(f"SELECT * FROM {quoted(table)} ORDER BY rowid").fetchall() == expected[null_after_row]
        assert con.execute("SELECT name FROM sqlite_master WHERE name = 'y'").fetchall() == [("y",)]
    finally:
        con.close()
