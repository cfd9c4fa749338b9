"""Random (seeded, bounded) expressions over every type: whatever they compute, the engine
must answer with results or SQL Server errors, never with an internal fault, and a column it
reports as NOT NULL (sent in a fixed-length form) never holds NULL."""
import random

import pytest

from engine_helpers import ok, run
from tdsserver.results import Message, ResultSet

COLS = ["id", "a", "b", "c", "d", "g", "n", "bi", "m", "1", "'s'", "N'u'", "NULL", "1.5", "0x0A", "@@ROWCOUNT",
        "GETDATE()", "2147483647", "-1", "1e10", "'2020-01-01'"]
OPS = ["+", "-", "*", "/", "%", "=", "<>", "<", ">", "AND", "OR", "LIKE", "&", "|"]
FUNCS = ["LEN({})", "UPPER({})", "ABS({})", "ISNULL({}, 1)", "COALESCE({}, NULL, 2)", "CAST({} AS int)",
         "CAST({} AS varchar(5))", "CONVERT(date, {})", "ROUND({}, 1)", "SUBSTRING({}, 1, 2)",
         "DATEADD(day, 1, {})", "YEAR({})", "CAST({} AS decimal(4,1))", "CAST({} AS sql_variant)",
         "CAST({} AS datetimeoffset)", "CAST({} AS money)", "CAST({} AS bit)", "REPLICATE({}, 2)",
         "CHARINDEX('x', {})", "REPLACE({}, 'a', 'b')", "LEFT({}, 2)", "RIGHT({}, -1)", "STR({})",
         "DATEDIFF(day, {}, '2020-01-01')", "DATEPART(month, {})", "EOMONTH({})", "CONCAT({}, 1)",
         "IIF({} IS NULL, 1, 0)", "NULLIF({}, 1)", "FLOOR({})", "CEILING({})", "SIGN({})", "POWER({}, 2)",
         "SQRT({})", "LOG({})", "CHAR({})", "NCHAR({})", "ASCII({})", "SPACE({})", "REVERSE({})", "LTRIM({})",
         "TRY_CAST({} AS int)", "CONVERT(varchar(30), {}, 121)", "SQL_VARIANT_PROPERTY({}, 'BaseType')",
         "DATALENGTH({})", "CAST({} AS time(2))", "CAST({} AS smalldatetime)", "CAST({} AS real)",
         "CAST({} AS nchar(3))", "CAST({} AS binary(3))", "CAST({} AS uniqueidentifier)", "-{}", "~{}"]


def expression(rng, depth=0):
    r = rng.random()
    if depth > 2 or r < 0.35:
        return rng.choice(COLS)
    if r < 0.7:
        return f"({expression(rng, depth + 1)} {rng.choice(OPS)} {expression(rng, depth + 1)})"
    return rng.choice(FUNCS).format(expression(rng, depth + 1))


@pytest.mark.parametrize("seed", range(1, 9))
def test_random_expressions_never_fault(sess, seed):
    ok(sess, "CREATE TABLE f (id int PRIMARY KEY, a varchar(10), b decimal(8,2), c datetime2, d float, "
             "g uniqueidentifier, n nvarchar(max), bi varbinary(5), m money NOT NULL)")
    ok(sess, "INSERT INTO f VALUES (1, 'x', 1.5, '2020-01-01', 2.5, NEWID(), N'n', 0x01, 2.5), "
             "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0), "
             "(3, 'y', -3, '1999-12-31 23:59:59', 0, NEWID(), N'日本', 0x, -7)")
    rng = random.Random(seed)
    faults = []
    for _ in range(400):
        form = rng.random()
        if form < 0.4:
            sql = f"SELECT {expression(rng)} FROM f"
        elif form < 0.7:
            sql = f"SELECT id FROM f WHERE {expression(rng)} = {expression(rng)}"
        elif form < 0.8:
            sql = f"SELECT {expression(rng)}, COUNT(*) FROM f GROUP BY {rng.choice(COLS[:9])}"
        elif form < 0.9:
            sql = f"SELECT TOP 2 {rng.choice(COLS[:9])} FROM f ORDER BY {expression(rng)}"
        elif form < 0.95:
            sql = f"UPDATE f SET {rng.choice(COLS[1:9])} = {expression(rng)} WHERE id = 3"
        else:
            sql = f"INSERT INTO f (id, {rng.choice(COLS[1:9])}) VALUES ({rng.randint(4, 10**6)}, {expression(rng)})"
        for ev in run(sess, sql):
            if isinstance(ev, Message) and "Internal engine error" in ev.text:
                faults.append((sql, ev.text))
            if isinstance(ev, ResultSet):
                for i, col in enumerate(ev.columns):
                    if not col.nullable and any(r[i] is None for r in ev.rows):
                        faults.append((sql, f"NULL in NOT NULL column {i}"))
    assert not faults, faults[:5]
