"""SELECT features over tables: filters, ordering, grouping, joins, functions, DML forms."""
import datetime as dt
import uuid
from decimal import Decimal as D

import pytest

from engine_helpers import errors, ok, results, rows, run, scalar
from tdsserver.results import Column, SqlType

CI = "SQL_Latin1_General_CP1_CI_AS"


@pytest.fixture
def people(sess):
    ok(sess, """
        CREATE TABLE dbo.people (
            id int IDENTITY(1,1) PRIMARY KEY,
            name nvarchar(50) NOT NULL,
            dept varchar(10) NULL,
            salary money NULL,
            born date NULL)
        INSERT INTO people (name, dept, salary, born) VALUES
            (N'Ann', 'eng', 100.50, '1990-01-02'),
            (N'bob', 'eng', 80, '1985-06-07'),
            (N'Cid', 'ops', 70, NULL),
            (N'dee', NULL, NULL, '2000-12-31'),
            (N'Eve', 'ops', 95.25, '1979-03-04')
        CREATE TABLE depts (code varchar(10) PRIMARY KEY, title nvarchar(20))
        INSERT INTO depts VALUES ('eng', N'Engineering'), ('ops', N'Operations'), ('hr', N'People')
    """)
    return sess


@pytest.mark.parametrize("sql,expected", [
    ("SELECT name FROM people WHERE dept = 'ENG' ORDER BY name", [("Ann",), ("bob",)]),
    ("SELECT name FROM people WHERE dept IS NULL", [("dee",)]),
    ("SELECT name FROM people WHERE dept <> 'eng' ORDER BY id", [("Cid",), ("Eve",)]),
    ("SELECT name FROM people WHERE id IN (1, 3, 99) ORDER BY id", [("Ann",), ("Cid",)]),
    ("SELECT name FROM people WHERE id NOT IN (1, 2, 3) ORDER BY id", [("dee",), ("Eve",)]),
    ("SELECT name FROM people WHERE salary BETWEEN 80 AND 100 ORDER BY salary", [("bob",), ("Eve",)]),
    ("SELECT name FROM people WHERE name LIKE 'e%'", [("Eve",)]),
    ("SELECT name FROM people WHERE name LIKE '_o_'", [("bob",)]),
    ("SELECT name FROM people WHERE name LIKE '[a-c]%' ORDER BY id", [("Ann",), ("bob",), ("Cid",)]),
    ("SELECT name FROM people WHERE name NOT LIKE '%e%' ORDER BY id", [("Ann",), ("bob",), ("Cid",)]),
    ("SELECT name FROM people WHERE NOT (dept = 'eng' OR dept IS NULL) ORDER BY id", [("Cid",), ("Eve",)]),
    ("SELECT TOP 2 name FROM people ORDER BY salary DESC", [("Ann",), ("Eve",)]),
    ("SELECT TOP (1) name FROM people ORDER BY born", [("Cid",)]),
    ("SELECT name FROM people ORDER BY dept DESC, name", [("Cid",), ("Eve",), ("Ann",), ("bob",), ("dee",)]),
    ("SELECT name FROM people ORDER BY 1 DESC", [("Eve",), ("dee",), ("Cid",), ("bob",), ("Ann",)]),
    ("SELECT DISTINCT dept FROM people ORDER BY dept", [(None,), ("eng",), ("ops",)]),
    ("SELECT dept, COUNT(*) AS n, SUM(salary) AS s, MIN(name), MAX(born) FROM people GROUP BY dept ORDER BY dept",
     [(None, 1, None, "dee", dt.date(2000, 12, 31)), ("eng", 2, D("180.5000"), "Ann", dt.date(1990, 1, 2)),
      ("ops", 2, D("165.2500"), "Cid", dt.date(1979, 3, 4))]),
    ("SELECT dept FROM people GROUP BY dept HAVING COUNT(*) > 1 ORDER BY dept", [("eng",), ("ops",)]),
    ("SELECT COUNT(*), COUNT(dept), COUNT(DISTINCT dept), AVG(id) FROM people", [(5, 4, 2, 3)]),
    ("SELECT COUNT(*), SUM(id), MAX(id) FROM people WHERE 1 = 0", [(0, None, None)]),
    ("SELECT p.name, d.title FROM people p JOIN depts d ON d.code = p.dept ORDER BY p.id",
     [("Ann", "Engineering"), ("bob", "Engineering"), ("Cid", "Operations"), ("Eve", "Operations")]),
    ("SELECT p.name, d.title FROM people AS p LEFT JOIN depts AS d ON d.code = p.dept WHERE p.id > 3 ORDER BY p.id",
     [("dee", None), ("Eve", "Operations")]),
    ("SELECT d.code, COUNT(p.id) FROM depts d LEFT OUTER JOIN people p ON p.dept = d.code GROUP BY d.code "
     "ORDER BY d.code", [("eng", 2), ("hr", 0), ("ops", 2)]),
    ("SELECT people.name FROM people, depts WHERE people.dept = depts.code AND depts.title = N'operations' "
     "ORDER BY 1", [("Cid",), ("Eve",)]),
    ("SELECT name, CASE WHEN salary >= 95 THEN 'high' WHEN salary IS NULL THEN 'none' ELSE 'low' END "
     "FROM people ORDER BY id",
     [("Ann", "high"), ("bob", "low"), ("Cid", "low"), ("dee", "none"), ("Eve", "high")]),
    ("SELECT CASE dept WHEN 'eng' THEN 1 ELSE 0 END FROM people WHERE id = 1", [(1,)]),
    ("SELECT x.n FROM (SELECT COUNT(*) AS n FROM people) AS x", [(5,)]),
    ("SELECT name FROM people WHERE id = (SELECT MAX(id) FROM people)", [("Eve",)]),
    ("SELECT name FROM people WHERE dept IN (SELECT code FROM depts WHERE title LIKE 'Eng%') ORDER BY id",
     [("Ann",), ("bob",)]),
    ("SELECT 1 WHERE EXISTS (SELECT * FROM people WHERE name = 'CID')", [(1,)]),
    ("SELECT name FROM people ORDER BY id OFFSET 3 ROWS FETCH NEXT 1 ROWS ONLY", [("dee",)]),
    ("SELECT id FROM people WHERE id < 3 UNION ALL SELECT id FROM people WHERE id < 2 ORDER BY 1", [(1,), (1,), (2,)]),
    ("SELECT dept FROM people WHERE dept IS NOT NULL UNION SELECT code FROM depts ORDER BY dept",
     [("eng",), ("hr",), ("ops",)]),
    ("SELECT [name], \"dept\" FROM [dbo].[people] WHERE [id] = 2", [("bob", "eng")]),
    ("SELECT n = name FROM tessaly.dbo.people WHERE id = 3", [("Cid",)]),
])
def test_select_features(people, sql, expected):
    assert rows(people, sql) == expected


@pytest.mark.parametrize("expr,expected", [
    ("LEN(N'abc  ')", 3),
    ("DATALENGTH(N'abc')", 6),
    ("DATALENGTH('abc  ')", 5),
    ("UPPER('abc')", "ABC"),
    ("LOWER(N'ÄBC')", "äbc"),
    ("SUBSTRING('abcdef', 2, 3)", "bcd"),
    ("SUBSTRING('abc', 0, 2)", "a"),
    ("REPLICATE('ab', 3)", "ababab"),
    ("LEN(REPLICATE('x', 10000))", 8000),
    ("LEN(REPLICATE(CAST('x' AS varchar(max)), 10000))", 10000),
    ("ISNULL(NULL, 5)", 5),
    ("COALESCE(NULL, NULL, 'z')", "z"),
    ("NULLIF(3, 3)", None),
    ("ABS(-5)", 5),
    ("ABS(-2.50)", D("2.50")),
    ("ROUND(2.567, 2)", D("2.570")),
    ("ROUND(2.5e0, 0)", 3.0),
    ("LTRIM('  a ') + '|'", "a |"),
    ("RTRIM(' a  ') + '|'", " a|"),
    ("REPLACE('aXbx', 'x', '-')", "a-b-"),
    ("CHARINDEX('c', 'abcabc')", 3),
    ("LEFT('abcdef', 2) + RIGHT('abcdef', 2)", "abef"),
    ("CONCAT('a', 1, NULL, N'b')", "a1b"),
    ("DATEADD(day, 1, CAST('2020-02-28' AS date))", dt.date(2020, 2, 29)),
    ("DATEADD(month, 1, CAST('2020-01-31' AS datetime))", dt.datetime(2020, 2, 29)),
    ("DATEDIFF(day, '2020-01-01', '2020-03-01')", 60),
    ("DATEPART(year, CAST('2021-05-06' AS date))", 2021),
    ("YEAR('2021-05-06') * 100 + MONTH('2021-05-06')", 202105),
    ("IIF(1 < 2, 'y', 'n')", "y"),
    ("CAST(7 AS float) / 2", 3.5),
    ("7 % 3", 1),
    ("-7 / 2", -3),
    ("-7 % 3", -1),
    ("5 & 3 | 8", 9),
    ("'a' + NULL", None),
    ("STUFF('abcdef', 2, 3, 'XY')", "aXYef"),
    ("PATINDEX('%[0-9]%', 'ab12')", 3),
    ("QUOTENAME('a]b')", "[a]]b]"),
    ("CHOOSE(2, 'x', 'y', 'z')", "y"),
    ("ISDATE('2020-02-30') * 10 + ISDATE('2020-02-29')", 1),
    ("DATENAME(month, CAST('2020-02-29' AS date))", "February"),
    ("DATEFROMPARTS(2020, 2, 29)", dt.date(2020, 2, 29)),
    ("DATETIME2FROMPARTS(2020, 2, 29, 1, 2, 3, 5, 1)", dt.datetime(2020, 2, 29, 1, 2, 3, 500000)),
    ("CAST(NULL AS int) + 1", None),
])
def test_functions_and_operators(sess, expr, expected):
    assert scalar(sess, f"SELECT {expr}") == expected


@pytest.mark.parametrize("expr,sqltype", [
    ("LEN('abc')", SqlType("int")),
    ("LEN(CAST('a' AS varchar(max)))", SqlType("bigint")),
    ("UPPER(N'ab')", SqlType("nvarchar", 2)),
    ("SUBSTRING(N'abcdef', 1, 2)", SqlType("nvarchar", 6)),
    ("REPLICATE('ab', 2)", SqlType("varchar", 8000)),
    ("ISNULL(CAST(NULL AS smallint), 5)", SqlType("smallint")),
    ("COALESCE(1, 2.5)", SqlType("numeric", precision=11, scale=1)),
    ("NEWID()", SqlType("uniqueidentifier")),
    ("GETDATE()", SqlType("datetime")),
    ("SYSDATETIME()", SqlType("datetime2", scale=7)),
    ("SYSDATETIMEOFFSET()", SqlType("datetimeoffset", scale=7)),
    ("DB_NAME()", SqlType("nvarchar", 128, collation=CI)),
    ("ABS(CAST(1 AS bigint))", SqlType("bigint")),
    ("ROUND(CAST(1 AS decimal(7,3)), 1)", SqlType("decimal", precision=7, scale=3)),
    ("CAST(1 AS tinyint) + CAST(1 AS tinyint)", SqlType("tinyint")),
    ("CAST(1 AS smallint) * 2", SqlType("int")),
    ("CAST(1 AS real) + 1", SqlType("real")),
    ("$1 * 2", SqlType("money")),
    ("@@ROWCOUNT", SqlType("int")),
    ("@@SPID", SqlType("smallint")),
    ("COUNT_BIG(*)", SqlType("bigint")),
])
def test_expression_result_types(sess, expr, sqltype):
    rs = results(sess, f"SELECT {expr}")[0]
    t = rs.columns[0].type
    assert (t.name, t.length, t.precision, t.scale) == (sqltype.name, sqltype.length, sqltype.precision, sqltype.scale)


def test_volatile_functions_give_live_values(sess):
    a, b, c, d = rows(sess, "SELECT NEWID(), GETDATE(), SYSDATETIME(), SYSDATETIMEOFFSET()")[0]
    assert isinstance(a, uuid.UUID) and a != scalar(sess, "SELECT NEWID()")
    assert abs(b - dt.datetime.now()) < dt.timedelta(seconds=5)
    assert abs(c - dt.datetime.now()) < dt.timedelta(seconds=5)
    assert d.tzinfo is not None


def test_select_metadata_for_columns_and_aliases(people):
    rs = results(people, "SELECT id, name AS who, [dept] x, total = salary * 2, born FROM people ORDER BY id")[0]
    assert rs.columns[0] == Column("id", SqlType("int"), False, True, "people")
    assert rs.columns[1] == Column("who", SqlType("nvarchar", 50, collation=CI), False, False, "people")
    assert rs.columns[2].name == "x" and rs.columns[2].nullable
    assert rs.columns[3].name == "total" and rs.columns[3].type == SqlType("money")
    assert rs.order_by == (1,)


def test_star_expansion_and_qualified_star(people):
    rs = results(people, "SELECT p.*, d.title FROM people p JOIN depts d ON d.code = p.dept WHERE p.id = 1")[0]
    assert [c.name for c in rs.columns] == ["id", "name", "dept", "salary", "born", "title"]
    assert rs.rows == [(1, "Ann", "eng", D("100.5000"), dt.date(1990, 1, 2), "Engineering")]


def test_ambiguous_and_unknown_columns(people):
    assert errors(people, "SELECT code FROM depts a, depts b")[0].number == 209
    assert errors(people, "SELECT nope FROM people")[0].number == 207
    assert errors(people, "SELECT name, COUNT(*) FROM people")[0].number == 8120


def test_insert_forms(sess):
    ok(sess, "CREATE TABLE t (id int IDENTITY PRIMARY KEY, a int NOT NULL DEFAULT 7, b varchar(5) DEFAULT 'dflt', "
             "c datetime DEFAULT GETDATE())")
    assert [e.rowcount for e in run(sess, "INSERT INTO t DEFAULT VALUES") if hasattr(e, "rowcount")] == [1]
    ok(sess, "INSERT INTO t (a) VALUES (1)")
    ok(sess, "INSERT INTO t (a, b) VALUES (2, DEFAULT), (3, NULL)")
    ok(sess, "INSERT INTO t (a, b) SELECT a * 10, 'sel' FROM t WHERE a < 3")
    ok(sess, "INSERT t (b, a) VALUES ('rev', 99)")
    got = rows(sess, "SELECT id, a, b FROM t ORDER BY id")
    assert got == [(1, 7, "dflt"), (2, 1, "dflt"), (3, 2, "dflt"), (4, 3, None), (5, 10, "sel"), (6, 20, "sel"),
                   (7, 99, "rev")]
    assert scalar(sess, "SELECT COUNT(*) FROM t WHERE c IS NOT NULL") == 7
    assert errors(sess, "INSERT INTO t (a, b) VALUES (1)")[0].number == 109
    assert errors(sess, "INSERT INTO t VALUES (1)")[0].number == 213
    assert errors(sess, "INSERT INTO t (id, a) VALUES (50, 1)")[0].number == 544
    assert errors(sess, "INSERT INTO t (zz) VALUES (1)")[0].number == 207


def test_identity_insert(sess):
    ok(sess, "CREATE TABLE t (id int IDENTITY(1,1), v int)")
    ok(sess, "SET IDENTITY_INSERT t ON; INSERT INTO t (id, v) VALUES (100, 1); SET IDENTITY_INSERT t OFF")
    ok(sess, "INSERT INTO t (v) VALUES (2)")
    assert rows(sess, "SELECT id, v FROM t ORDER BY id") == [(100, 1), (101, 2)]


def test_insert_select_from_the_same_table_reads_a_snapshot(sess):
    ok(sess, "CREATE TABLE t (v int); INSERT INTO t VALUES (1), (2)")
    ok(sess, "INSERT INTO t SELECT v + 10 FROM t")
    ok(sess, "INSERT INTO t SELECT v FROM t")
    assert scalar(sess, "SELECT COUNT(*) FROM t") == 8


def test_update_and_delete(people):
    evs = run(people, "UPDATE people SET salary = salary * 2, dept = 'x' WHERE dept = 'ops'")
    assert [e.rowcount for e in evs if hasattr(e, "rowcount")] == [2]
    assert rows(people, "SELECT salary FROM people WHERE dept = 'x' ORDER BY id") == [(D("140.0000"),), (D("190.5000"),)]
    ok(people, "UPDATE people SET salary += 1 WHERE id = 1")
    assert scalar(people, "SELECT salary FROM people WHERE id = 1") == D("101.5000")
    assert errors(people, "UPDATE people SET name = NULL WHERE id = 1")[0].number == 515
    assert errors(people, "UPDATE people SET dept = 'waytoolongvalue' WHERE id = 1")[0].number == 2628
    assert errors(people, "UPDATE people SET id = 5")[0].number == 8102
    evs = run(people, "DELETE FROM people WHERE salary IS NULL OR id = 1")
    assert [e.rowcount for e in evs if hasattr(e, "rowcount")] == [2]
    assert scalar(people, "SELECT COUNT(*) FROM people") == 3
    ok(people, "DELETE people")
    assert scalar(people, "SELECT COUNT(*) FROM people") == 0


def test_failed_statement_leaves_no_partial_rows(sess):
    ok(sess, "CREATE TABLE t (v tinyint)")
    assert errors(sess, "INSERT INTO t VALUES (1), (2), (300)")[0].number == 220
    assert scalar(sess, "SELECT COUNT(*) FROM t") == 0
    ok(sess, "CREATE TABLE k (id int PRIMARY KEY)")
    e = errors(sess, "INSERT INTO k VALUES (1), (2), (2)")[0]
    assert e.number == 2627 and "(2)" in e.text
    assert scalar(sess, "SELECT COUNT(*) FROM k") == 0


def test_string_primary_key_follows_the_collation(sess):
    ok(sess, "CREATE TABLE k (code varchar(10) PRIMARY KEY)")
    ok(sess, "INSERT INTO k VALUES ('abc')")
    assert errors(sess, "INSERT INTO k VALUES ('ABC ')")[0].number == 2627
    ok(sess, "CREATE TABLE ks (code varchar(10) COLLATE Latin1_General_CS_AS PRIMARY KEY)")
    ok(sess, "INSERT INTO ks VALUES ('abc'), ('ABC')")


def test_output_inserted(sess):
    ok(sess, "CREATE TABLE t (id int IDENTITY(5,5), v nvarchar(5))")
    rs = results(sess, "INSERT INTO t (v) OUTPUT INSERTED.id, inserted.v VALUES (N'a'), (N'b')")[0]
    assert rs.rows == [(5, "a"), (10, "b")]
    assert [c.name for c in rs.columns] == ["id", "v"]


def test_temp_tables_are_private_to_the_session(engine, sess):
    ok(sess, "CREATE TABLE #tmp (a int); INSERT INTO #tmp VALUES (1)")
    assert scalar(sess, "SELECT a FROM #tmp") == 1
    other = engine.open_session(database="tessaly", spid=52)
    assert errors(other, "SELECT a FROM #tmp")[0].number == 208
    ok(other, "CREATE TABLE #tmp (b varchar(3)); INSERT INTO #tmp VALUES ('x')")
    assert scalar(other, "SELECT b FROM #tmp") == "x"
    other.close()
    assert scalar(sess, "SELECT a FROM #tmp") == 1
    again = engine.open_session(database="tessaly", spid=52)
    assert errors(again, "SELECT b FROM #tmp")[0].number == 208


def test_drop_if_exists_and_object_id(sess):
    ok(sess, "DROP TABLE IF EXISTS t")
    ok(sess, "CREATE TABLE t (a int)")
    assert scalar(sess, "SELECT CASE WHEN OBJECT_ID('dbo.t') IS NOT NULL THEN 1 ELSE 0 END") == 1
    ok(sess, "IF OBJECT_ID('t') IS NOT NULL DROP TABLE t")
    assert scalar(sess, "SELECT OBJECT_ID('t')") is None


def test_if_while_blocks(sess):
    got = rows(sess, "DECLARE @i int = 0, @s int = 0\nWHILE @i < 10 BEGIN SET @i += 1; IF @i % 2 = 0 CONTINUE; "
                     "SET @s += @i; IF @i > 6 BREAK END\nSELECT @i, @s")
    assert got == [(7, 16)]


def test_select_into_creates_the_table(sess):
    ok(sess, "SELECT value AS n, CAST(value AS varchar(10)) AS s INTO #nums FROM GENERATE_SERIES(1, 5)")
    rs = results(sess, "SELECT * FROM #nums ORDER BY n DESC")[0]
    assert rs.rows[0] == (5, "5") and len(rs.rows) == 5
    assert rs.columns[1].type.name == "varchar" and rs.columns[1].type.length == 10


@pytest.mark.parametrize("where,expected", [
    ("id = 3", [3]),
    ("3 = id", [3]),
    ("id > 8", [9, 10]),
    ("id <= 2 AND id >= 2", [2]),
    ("id = @v", [4]),
    ("id = @nothing", []),
    ("id = 2.5", []),
    ("id = 2.0", [2]),
    ("code = 'C3'", [3]),
    ("code = 'c3   '", [3]),
    ("cs = 'c3'", []),
    ("cs = 'C3'", [3]),
    ("code = N'C3' AND id > 2", [3]),
    ("small = 1", [1]),
    ("id = 3 OR id = 4", [3, 4]),
])
def test_prefiltered_where_keeps_sql_server_semantics(sess, where, expected):
    ok(sess, "CREATE TABLE p (id int PRIMARY KEY, code varchar(5), cs varchar(5) COLLATE Latin1_General_CS_AS, "
             "small tinyint)")
    ok(sess, "INSERT INTO p SELECT value, 'C' + CAST(value AS varchar(3)), 'C' + CAST(value AS varchar(3)), "
             "value FROM GENERATE_SERIES(1, 10)")
    got = rows(sess, f"DECLARE @v int = 4, @nothing int; SELECT id FROM p WHERE {where} ORDER BY id")
    assert [r[0] for r in got] == expected
    evs = run(sess, f"DECLARE @v int = 4, @nothing int; UPDATE p SET small = small WHERE {where}")
    assert [e.rowcount for e in evs if hasattr(e, "rowcount")][-1] == len(expected)
    evs = run(sess, f"DECLARE @v int = 4, @nothing int; DELETE FROM p WHERE {where}")
    assert [e.rowcount for e in evs if hasattr(e, "rowcount")][-1] == len(expected)
    assert scalar(sess, "SELECT COUNT(*) FROM p") == 10 - len(expected)


def test_joins_hash_and_nest_correctly(sess):
    ok(sess, "SET NOCOUNT ON; CREATE TABLE a (id int, k varchar(5)); CREATE TABLE b (k varchar(5), v int);"
             "CREATE TABLE c (v bigint, w nvarchar(5))")
    ok(sess, "INSERT INTO a VALUES (1, 'x'), (2, 'Y'), (3, NULL), (4, 'z ')")
    ok(sess, "INSERT INTO b VALUES ('X', 10), ('y', 20), (NULL, 30), ('z', 40), ('x', 11)")
    ok(sess, "INSERT INTO c VALUES (10, N'ten'), (40, N'forty')")
    assert rows(sess, "SELECT a.id, b.v FROM a JOIN b ON a.k = b.k ORDER BY a.id, b.v") == \
        [(1, 10), (1, 11), (2, 20), (4, 40)]
    assert rows(sess, "SELECT a.id, b.v FROM a LEFT JOIN b ON b.k = a.k AND b.v > 10 ORDER BY a.id, b.v") == \
        [(1, 11), (2, 20), (3, None), (4, 40)]
    assert rows(sess, "SELECT b.v, c.w FROM a, b JOIN c ON c.v = b.v WHERE a.id = 1 ORDER BY b.v") == \
        [(10, "ten"), (40, "forty")]
    assert rows(sess, "SELECT a.id, b.v, c.w FROM a JOIN b ON a.k = b.k JOIN c ON c.v = b.v ORDER BY a.id") == \
        [(1, 10, "ten"), (4, 40, "forty")]
    assert rows(sess, "SELECT COUNT(*) FROM b RIGHT JOIN c ON c.v = b.v + 1") == [(2,)]
    assert rows(sess, "SELECT COUNT(*) FROM a FULL JOIN b ON a.k = b.k") == [(6,)]


def test_catalogue_views(people):
    assert rows(people, "SELECT name FROM sys.databases ORDER BY database_id") == [("master",), ("tessaly",)]
    assert rows(people, "SELECT name FROM sys.tables ORDER BY name") == [("depts",), ("people",)]
    got = rows(people, "SELECT c.name, c.system_type_id, c.max_length, c.is_nullable, c.is_identity "
                       "FROM sys.columns c JOIN sys.tables t ON t.object_id = c.object_id "
                       "WHERE t.name = 'people' ORDER BY c.column_id")
    assert got == [("id", 56, 4, False, True), ("name", 231, 100, False, False), ("dept", 167, 10, True, False),
                   ("salary", 60, 8, True, False), ("born", 40, 3, True, False)]
    got = rows(people, "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, CHARACTER_MAXIMUM_LENGTH "
                       "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'depts' ORDER BY ORDINAL_POSITION")
    assert got == [("code", "varchar", "NO", 10), ("title", "nvarchar", "YES", 20)]
    assert scalar(people, "SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE'") == 2
    assert results(people, "SELECT name FROM sys.tables")[0].cache_key is None


def test_common_table_expressions(people):
    got = rows(people, "WITH rich AS (SELECT id, name FROM people WHERE salary > 90), "
                       "named (n) AS (SELECT name FROM rich) SELECT n FROM named ORDER BY n")
    assert got == [("Ann",), ("Eve",)]
    ok(people, "WITH gone AS (SELECT id FROM people WHERE dept IS NULL) DELETE FROM people WHERE id IN "
               "(SELECT id FROM gone)")
    assert scalar(people, "SELECT COUNT(*) FROM people") == 4
    errs = errors(people, "WITH r AS (SELECT 1 AS x UNION ALL SELECT x + 1 FROM r) SELECT x FROM r")
    assert errs and errs[0].severity == 16


def test_correlated_subqueries(people):
    assert rows(people, "SELECT d.code FROM depts d WHERE EXISTS (SELECT 1 FROM people p WHERE p.dept = d.code) "
                        "ORDER BY d.code") == [("eng",), ("ops",)]
    assert rows(people, "SELECT d.code FROM depts d WHERE NOT EXISTS (SELECT * FROM people WHERE dept = d.code)") == \
        [("hr",)]
    assert rows(people, "SELECT d.code, (SELECT COUNT(*) FROM people p WHERE p.dept = d.code) AS n FROM depts d "
                        "ORDER BY d.code") == [("eng", 2), ("hr", 0), ("ops", 2)]
    assert rows(people, "SELECT name FROM people p WHERE salary = (SELECT MAX(salary) FROM people q "
                        "WHERE q.dept = p.dept) ORDER BY name") == [("Ann",), ("Eve",)]
    assert rows(people, "SELECT name FROM people p WHERE p.id IN (SELECT q.id FROM people q WHERE q.id = p.id "
                        "AND q.dept = 'ops') ORDER BY id") == [("Cid",), ("Eve",)]
    assert errors(people, "SELECT (SELECT nope FROM depts) FROM people")[0].number == 207


def test_alter_table_add_drop_and_alter_columns(sess):
    ok(sess, "CREATE TABLE al (id int IDENTITY PRIMARY KEY, a varchar(10), b int)")
    ok(sess, "INSERT INTO al (a, b) VALUES ('1', 10), ('22', 20)")
    ok(sess, "ALTER TABLE al ADD c nvarchar(5) NULL, d int NOT NULL DEFAULT 7")
    assert rows(sess, "SELECT id, a, b, c, d FROM al ORDER BY id") == [(1, "1", 10, None, 7), (2, "22", 20, None, 7)]
    ok(sess, "ALTER TABLE al DROP COLUMN b")
    assert [c.name for c in results(sess, "SELECT * FROM al")[0].columns] == ["id", "a", "c", "d"]
    ok(sess, "ALTER TABLE al ALTER COLUMN a int NOT NULL")
    rs = results(sess, "SELECT a FROM al ORDER BY id")[0]
    assert rs.columns[0].type == SqlType("int") and rs.columns[0].nullable is False
    assert rs.rows == [(1,), (22,)]
    ok(sess, "INSERT INTO al (a) VALUES (5)")
    assert rows(sess, "SELECT id, d FROM al WHERE a = 5") == [(3, 7)]
    assert errors(sess, "ALTER TABLE al ADD e int NOT NULL")[0].number == 4901
    ok(sess, "UPDATE al SET c = N'x' WHERE id = 1")
    assert errors(sess, "ALTER TABLE al ALTER COLUMN c tinyint")[0].number == 245
    assert scalar(sess, "SELECT c FROM al WHERE id = 1") == "x"
    assert errors(sess, "ALTER TABLE al DROP COLUMN nope")[0].number == 4924
    ok(sess, "BEGIN TRAN; ALTER TABLE al DROP COLUMN d; ROLLBACK")
    assert scalar(sess, "SELECT SUM(d) FROM al") == 21


def test_window_functions(people):
    got = rows(people, "SELECT name, ROW_NUMBER() OVER (ORDER BY salary DESC) AS rn, "
                       "RANK() OVER (PARTITION BY dept ORDER BY salary) AS rk, "
                       "COUNT(*) OVER (PARTITION BY dept) AS n, SUM(salary) OVER (ORDER BY id) AS running "
                       "FROM people ORDER BY id")
    assert got == [("Ann", 1, 2, 2, D("100.5000")), ("bob", 3, 1, 2, D("180.5000")),
                   ("Cid", 4, 1, 2, D("250.5000")), ("dee", 5, 1, 1, D("250.5000")),
                   ("Eve", 2, 2, 2, D("345.7500"))]
    got = rows(people, "SELECT id FROM (SELECT id, ROW_NUMBER() OVER (ORDER BY name) AS rn FROM people) AS x "
                       "WHERE rn BETWEEN 2 AND 3 ORDER BY rn")
    assert got == [(2,), (3,)]
    got = rows(people, "SELECT id, LAG(id) OVER (ORDER BY id), LEAD(id, 2, 0) OVER (ORDER BY id), "
                       "DENSE_RANK() OVER (ORDER BY dept) FROM people ORDER BY id")
    assert got == [(1, None, 3, 2), (2, 1, 4, 2), (3, 2, 5, 3), (4, 3, 0, 1), (5, 4, 0, 3)]
    rs = results(people, "SELECT ROW_NUMBER() OVER (ORDER BY id) AS rn FROM people")[0]
    assert rs.columns[0].type == SqlType("bigint")
    assert errors(people, "SELECT id FROM people WHERE ROW_NUMBER() OVER (ORDER BY id) = 1")[0].number == 4108
    assert errors(people, "SELECT ROW_NUMBER() OVER () FROM people")[0].number == 4112


def test_table_variables_and_values_tables(sess):
    got = rows(sess, "DECLARE @t TABLE (id int PRIMARY KEY, name nvarchar(10))\n"
                     "INSERT INTO @t VALUES (2, N'two'), (1, N'one')\n"
                     "UPDATE @t SET name = name + N'!' WHERE id = 2\n"
                     "DELETE FROM @t WHERE id = 3\n"
                     "SELECT t.id, t.name, v.x FROM @t AS t JOIN (VALUES (1, 'a'), (2, 'b')) AS v(id, x) "
                     "ON v.id = t.id ORDER BY t.id")
    assert got == [(1, "one", "a"), (2, "two!", "b")]
    # gone with its batch
    assert errors(sess, "SELECT * FROM @t")[0].number == 1087
    assert not [t for t in sess.store.tables.values() if t.name.startswith("#@")]


def test_update_and_delete_with_from_joins(people):
    ok(people, "CREATE TABLE raise_by (dept varchar(10), pct int); INSERT INTO raise_by VALUES ('eng', 10), ('ops', 20)")
    evs = run(people, "UPDATE p SET salary = salary * (100 + r.pct) / 100 FROM people AS p "
                      "JOIN raise_by r ON r.dept = p.dept WHERE p.id <> 1")
    assert [e.rowcount for e in evs if hasattr(e, "rowcount")] == [3]
    assert rows(people, "SELECT id, salary FROM people ORDER BY id") == [
        (1, D("100.5000")), (2, D("88.0000")), (3, D("84.0000")), (4, None), (5, D("114.3000"))]
    ok(people, "UPDATE people SET dept = d.title FROM depts d WHERE d.code = people.dept AND d.code = 'ops'")
    assert rows(people, "SELECT DISTINCT dept FROM people WHERE id IN (3, 5)") == [("Operations",)]
    evs = run(people, "DELETE p FROM people p JOIN raise_by r ON r.dept = p.dept")
    assert [e.rowcount for e in evs if hasattr(e, "rowcount")] == [2]
    assert rows(people, "SELECT id FROM people ORDER BY id") == [(3,), (4,), (5,)]
    evs = run(people, "DELETE FROM people FROM people JOIN depts ON depts.title = people.dept")
    assert [e.rowcount for e in evs if hasattr(e, "rowcount")] == [2]


def test_check_constraints(sess):
    ok(sess, "CREATE TABLE ck (id int, qty int CHECK (qty >= 0), lo int, hi int, CONSTRAINT ck_range CHECK (lo <= hi))")
    ok(sess, "INSERT INTO ck VALUES (1, 5, 1, 2), (2, NULL, NULL, 3)")
    e = errors(sess, "INSERT INTO ck VALUES (3, -1, 1, 2)")[0]
    assert e.number == 547 and e.severity == 16 and "CHECK constraint" in e.text and "column 'qty'" in e.text
    e = errors(sess, "UPDATE ck SET lo = 9 WHERE id = 1")[0]
    assert e.number == 547 and '"ck_range"' in e.text and e.text.startswith("The UPDATE statement")
    assert rows(sess, "SELECT id, qty, lo FROM ck ORDER BY id") == [(1, 5, 1), (2, None, None)]


def test_foreign_keys(sess):
    ok(sess, "CREATE TABLE parent (id int PRIMARY KEY, code varchar(5) UNIQUE)")
    ok(sess, "CREATE TABLE child (id int IDENTITY, pid int REFERENCES parent(id), "
             "code varchar(5), CONSTRAINT fk_code FOREIGN KEY (code) REFERENCES parent (code) ON DELETE CASCADE)")
    ok(sess, "INSERT INTO parent VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    ok(sess, "INSERT INTO child (pid, code) VALUES (1, 'A'), (NULL, 'b'), (2, NULL)")
    e = errors(sess, "INSERT INTO child (pid) VALUES (9)")[0]
    assert e.number == 547 and "FOREIGN KEY constraint" in e.text and 'table "dbo.parent", column \'id\'' in e.text
    assert errors(sess, "UPDATE child SET pid = 9 WHERE pid = 1")[0].number == 547
    e = errors(sess, "DELETE FROM parent WHERE id = 1")[0]
    assert e.number == 547 and "REFERENCE constraint" in e.text and 'table "dbo.child", column \'pid\'' in e.text
    assert errors(sess, "UPDATE parent SET id = 10 WHERE id = 2")[0].number == 547
    ok(sess, "UPDATE parent SET id = 30 WHERE id = 3")
    # ON DELETE CASCADE on code: child row with code 'b' goes with its parent (pid NULL allows it)
    ok(sess, "DELETE FROM child WHERE pid = 2; DELETE FROM parent WHERE id = 2")
    assert rows(sess, "SELECT pid, code FROM child ORDER BY id") == [(1, "A")]
    assert errors(sess, "DROP TABLE parent")[0].number == 3726
    assert errors(sess, "TRUNCATE TABLE parent")[0].number == 4712
    assert errors(sess, "CREATE TABLE bad (p int REFERENCES nosuch(id))")[0].number == 1767
    ok(sess, "DROP TABLE child; DROP TABLE parent")


def test_self_referencing_foreign_key(sess):
    ok(sess, "CREATE TABLE tree (id int PRIMARY KEY, parent int REFERENCES tree(id))")
    ok(sess, "INSERT INTO tree VALUES (1, NULL), (2, 1), (3, 2)")
    assert errors(sess, "DELETE FROM tree WHERE id = 2")[0].number == 547
    ok(sess, "DELETE FROM tree WHERE id >= 2")
    assert rows(sess, "SELECT id FROM tree") == [(1,)]


def test_views(people):
    ok(people, "CREATE VIEW rich (who, pay) AS SELECT name, salary FROM people WHERE salary > 90")
    rs = results(people, "SELECT who, pay FROM rich ORDER BY pay DESC")[0]
    assert rs.rows == [("Ann", D("100.5000")), ("Eve", D("95.2500"))] and rs.cache_key is None
    assert rs.columns[1].type == SqlType("money")
    assert rows(people, "SELECT r.who, d.title FROM rich r JOIN people p ON p.name = r.who "
                        "JOIN depts d ON d.code = p.dept ORDER BY 1") == [("Ann", "Engineering"), ("Eve", "Operations")]
    assert errors(people, "CREATE VIEW rich AS SELECT 1 AS x")[0].number == 2714
    ok(people, "CREATE OR ALTER VIEW rich AS SELECT name AS who FROM people WHERE id = 1")
    assert rows(people, "SELECT * FROM rich") == [("Ann",)]
    assert errors(people, "SELECT 1\nCREATE VIEW v2 AS SELECT 1 AS x")[0].number == 111
    ok(people, "DROP VIEW rich")
    assert errors(people, "SELECT * FROM rich")[0].number == 208


def test_string_agg(people):
    got = rows(people, "SELECT dept, STRING_AGG(name, ', ') WITHIN GROUP (ORDER BY name DESC) FROM people "
                       "WHERE dept IS NOT NULL GROUP BY dept ORDER BY dept")
    assert got == [("eng", "bob, Ann"), ("ops", "Eve, Cid")]
    rs = results(people, "SELECT STRING_AGG(CAST(id AS varchar(3)), '-') AS ids FROM people")[0]
    assert rs.rows == [("1-2-3-4-5",)] and rs.columns[0].type.name == "varchar"
    assert scalar(people, "SELECT STRING_AGG(name, ',') FROM people WHERE 1 = 0") is None
