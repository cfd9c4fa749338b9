"""The tables the neutral naming rules read from a SELECT's FROM clause, compared
loosely with python3-sqlparse: the same tables, in order, with the same aliases
(the last part of each name; derived tables are skipped by both). The C++ test
TablesOracle.ParsesStatementsFromFile does the reading."""

import os
import subprocess
from pathlib import Path

import pytest

sqlparse = pytest.importorskip("sqlparse")
from sqlparse.sql import Identifier, IdentifierList, Parenthesis, Where  # noqa: E402
from sqlparse.tokens import Keyword  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("TESSALY_TESTS_DATASET", ROOT / "build" / "asan" / "tests" / "tests_dataset"))

STATEMENTS = [
    "SELECT * FROM t1 a JOIN t2 b ON a.x = b.x WHERE a.y > 1",
    "SELECT a, b FROM orders o LEFT OUTER JOIN lines AS l ON o.id = l.oid ORDER BY 1",
    "SELECT * FROM dbo.t, s.u x GROUP BY 1",
    "SELECT * FROM (SELECT 1 AS x FROM u) d, t",
    'WITH c AS (SELECT * FROM w) SELECT * FROM c INNER JOIN "T x" q ON 1 = 1',
    "SELECT x FROM t",
    "SELECT x FROM t AS a, u",
    "SELECT x FROM c z RIGHT JOIN d ON z.k = d.k",
]

END_WORDS = {"GROUP BY", "ORDER BY", "HAVING", "UNION", "LIMIT"}


def sqlparse_tables(sql):
    statement = sqlparse.parse(sql)[0]
    tables = []
    seen_from = False
    for token in statement.tokens:
        if token.is_whitespace:
            continue
        if not seen_from:
            seen_from = token.ttype is Keyword and token.normalized == "FROM"
            continue
        if isinstance(token, Where) or (token.ttype is Keyword and token.normalized in END_WORDS):
            break
        if isinstance(token, IdentifierList):
            items = list(token.get_identifiers())
        elif isinstance(token, Identifier):
            items = [token]
        else:
            items = []
        for item in items:
            if any(isinstance(t, Parenthesis) for t in item.tokens):
                continue
            tables.append((item.get_real_name(), item.get_alias() or ""))
    return tables


def test_tables_agree_with_sqlparse(tmp_path):
    if not BINARY.exists():
        pytest.skip(f"{BINARY} is not built")
    src = tmp_path / "tables.sql"
    dst = tmp_path / "tables.out"
    src.write_bytes(b"".join(s.encode() + b"\0" for s in STATEMENTS))
    env = dict(os.environ, TESSALY_TABLES_SQL=str(src), TESSALY_TABLES_OUT=str(dst))
    run = subprocess.run(
        [str(BINARY), "--gtest_filter=TablesOracle.*", "--gtest_brief=1"],
        env=env,
        capture_output=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    records = dst.read_bytes().decode().split("\0")
    assert records[-1] == ""
    assert len(records) - 1 == len(STATEMENTS)
    for sql, record in zip(STATEMENTS, records):
        ours = [tuple(line.split("\t", 1)) for line in record.splitlines()]
        assert ours == sqlparse_tables(sql), sql
