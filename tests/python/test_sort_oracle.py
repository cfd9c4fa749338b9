"""The in-memory record set's sort against Python's own ordering.

Random rows (integers, NULLs, date-times, 8-bit and UTF-16 text, decimals) go to the
C++ test SortOracle.SortsTheRowsItIsGiven, which loads them into a record set, sorts
them by each IndexFieldNames sort order and writes back the row ids in the order it
produced. Python sorts the same rows with `sorted`: text by code point (str.upper as
the key when case is ignored), decimals with `decimal`, NULLs first. The sort is not
stable, so the orders are compared by their keys, not by row ids."""

import decimal
import functools
import os
import random
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("TESSALY_TESTS_DATASET", ROOT / "build" / "asan" / "tests" / "tests_dataset"))
ROWS = 100_000

# Letters whose upper case is one letter both in Python and in the engine's mapping
# (no sharp s, whose upper case is two letters in Python).
ALPHABET = "aAbBcCzZ09 _-éÉüÜñÑжЖдДλΛωΩ日本語€"

SORT_ORDERS = [
    "Num",
    "Num DESC",
    "Text",
    "Text CIS",
    "Text BIN DESC",
    "Wide CIS",
    "Wide BIN",
    "Stamp DESC",
    "Dec",
    "Num; Text DESC CIS",
]

COLUMNS = {"Id": 0, "Num": 1, "Stamp": 2, "Text": 3, "Wide": 4, "Dec": 5}


def random_text(rng):
    if rng.random() < 0.1:
        return None
    # Short texts over a small alphabet: many ties and shared prefixes.
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 6)))


def random_row(rng, row_id):
    num = None if rng.random() < 0.1 else rng.choice([rng.randint(-50, 50), rng.randint(-(2**62), 2**62)])
    day = None if rng.random() < 0.1 else rng.randint(0, 80_000 * 86_400_000) / 86_400_000
    dec = None
    if rng.random() > 0.1:
        digits = rng.randint(1, 18)
        dec = decimal.Decimal(rng.randint(-(10**digits), 10**digits)).scaleb(-rng.randint(0, 20))
    return [row_id, num, day, random_text(rng), random_text(rng), dec]


def cell(value):
    if value is None:
        return "\\N"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, decimal.Decimal):
        return format(value, "f")
    return str(value)


def column_key(row, name, kind):
    value = row[COLUMNS[name]]
    if value is None:
        return (0,)
    if kind == "CIS":
        value = value.upper()
    return (1, value)


def parse_order(order):
    columns = []
    for entry in order.split(";"):
        words = entry.split()
        desc = "DESC" in words
        kind = next((w for w in words[1:] if w in ("CS", "CIS", "BIN")), "CS")
        columns.append((words[0], desc, kind))
    return columns


def comparator(columns):
    def compare(a, b):
        for name, desc, kind in columns:
            ka, kb = column_key(a, name, kind), column_key(b, name, kind)
            if ka != kb:
                result = -1 if ka < kb else 1
                return -result if desc else result
        return 0

    return compare


@pytest.fixture(scope="module")
def oracle_run(tmp_path_factory):
    if not BINARY.exists():
        pytest.skip(f"{BINARY} is not built")
    rng = random.Random(20240611)
    rows = [random_row(rng, i) for i in range(ROWS)]
    folder = tmp_path_factory.mktemp("sort_oracle")
    source, result = folder / "rows.tsv", folder / "sorted.tsv"
    with source.open("w", encoding="utf-8") as out:
        for row in rows:
            out.write("\t".join(cell(v) for v in row) + "\n")
        for order in SORT_ORDERS:
            out.write(f"SORT\t{order}\n")
    env = dict(os.environ, TESSALY_SORT_ORACLE_IN=str(source), TESSALY_SORT_ORACLE_OUT=str(result))
    run = subprocess.run(
        [str(BINARY), "--gtest_filter=SortOracle.*", "--gtest_brief=1"],
        env=env,
        capture_output=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    lines = result.read_text(encoding="utf-8").splitlines()
    orders = {}
    for line in lines:
        name, *values = line.split("\t")
        orders[name] = [int(v) for v in values]
    return rows, orders


@pytest.mark.parametrize("order", SORT_ORDERS)
def test_sort_matches_python(oracle_run, order):
    rows, orders = oracle_run
    columns = parse_order(order)
    ours = orders[order]
    assert sorted(ours) == list(range(ROWS)), "every row exactly once"
    compare = comparator(columns)
    expected = sorted(rows, key=functools.cmp_to_key(compare))
    project = lambda row: tuple(column_key(row, name, kind) for name, _, kind in columns)  # noqa: E731
    assert [project(rows[i]) for i in ours] == [project(r) for r in expected]


def test_decimal_comparison_matches_python(oracle_run):
    rows, orders = oracle_run
    results = orders["BCD"]
    assert len(results) == ROWS // 2
    inside = 0
    for k, got in enumerate(results):
        a, b = rows[2 * k][5], rows[2 * k + 1][5]
        if a is None or b is None:
            expected = 0 if a is None and b is None else (-1 if a is None else 1)
        else:
            expected = (a > b) - (a < b)
            inside += -1 < a < 1
        assert (got > 0) - (got < 0) == expected, (a, b)
    assert inside > 1000
