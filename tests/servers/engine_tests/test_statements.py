"""Statement events, batches, errors and their line numbers, variables, messages."""
import datetime as dt
from decimal import Decimal as D

import pytest

from engine_helpers import errors, ok, results, rows, run, scalar
from tdsserver.results import Done, EnvChange, Message, ResultSet, SqlType


def kinds(evs):
    out = []
    for e in evs:
        if isinstance(e, ResultSet):
            out.append(("rs", len(e.rows)))
        elif isinstance(e, Done):
            out.append(("done", e.rowcount, e.error))
        elif isinstance(e, Message):
            out.append(("msg", e.number, e.is_error))
        elif isinstance(e, EnvChange):
            out.append(("env", e.kind))
    return out


def test_events_per_statement_kind(sess):
    evs = run(sess, "CREATE TABLE t (a int)\nINSERT INTO t VALUES (1), (2)\nSELECT a FROM t\n"
                    "UPDATE t SET a = a + 1 WHERE a = 1\nDELETE FROM t\nSET ANSI_NULLS ON\nDROP TABLE t")
    assert kinds(evs) == [("done", None, False), ("done", 2, False), ("rs", 2), ("done", 2, False),
                          ("done", 1, False), ("done", 2, False), ("done", None, False), ("done", None, False)]


def test_nocount_suppresses_counts(sess):
    evs = run(sess, "SET NOCOUNT ON; CREATE TABLE t (a int); INSERT INTO t VALUES (1); SELECT a FROM t;"
                    "SET NOCOUNT OFF; SELECT a FROM t")
    assert kinds(evs) == [("done", None, False)] * 3 + [("rs", 1), ("done", None, False),
                                                         ("done", None, False), ("rs", 1), ("done", 1, False)]


def test_select_without_from_infers_sql_server_types(sess):
    rs = results(sess, "SELECT 1 AS a, 1.5 AS b, N'x' AS c, 'xy' AS d, NULL AS e, 3000000000 AS f, "
                       "1e0 AS g, 0x0102 AS h, $2.5 AS i, 1 + 2.25 AS j, 10 / 4 AS k, 'a' + N'bc' AS l")[0]
    types = [c.type for c in rs.columns]
    assert [t.name for t in types] == ["int", "numeric", "nvarchar", "varchar", "int", "numeric", "float",
                                       "varbinary", "money", "numeric", "int", "nvarchar"]
    assert (types[1].precision, types[1].scale) == (2, 1)
    assert types[2].length == 1 and types[3].length == 2
    assert (types[5].precision, types[5].scale) == (10, 0)
    assert types[7].length == 2
    # an integer constant takes only its own digits into decimal arithmetic
    assert (types[9].precision, types[9].scale) == (4, 2)
    assert types[11].length == 3
    assert rs.rows == [(1, D("1.5"), "x", "xy", None, D("3000000000"), 1.0, b"\x01\x02", D("2.5000"),
                        D("3.25"), 2, "abc")]
    assert [c.name for c in rs.columns] == list("abcdefghijkl")
    assert rs.columns[0].nullable is False and rs.columns[4].nullable is True


@pytest.mark.parametrize("expr,name,prec,scale,value", [
    ("CAST(1.5 AS decimal(5,2)) * CAST(2 AS decimal(5,2))", "decimal", 11, 4, D("3.0000")),
    ("CAST(1 AS decimal(5,2)) / CAST(3 AS decimal(5,2))", "decimal", 13, 8, D("0.33333333")),
    ("CAST(2 AS decimal(38,10)) / CAST(3 AS decimal(38,10))", "decimal", 38, 6, D("0.666666")),
    ("CAST(1.25 AS decimal(4,2)) + 1", "decimal", 5, 2, D("2.25")),
    ("CAST(1.25 AS decimal(4,2)) + CAST(1 AS int)", "decimal", 13, 2, D("2.25")),
    ("CAST(10 AS decimal(5,0)) % 3", "decimal", 1, 0, D("1")),
    ("1.0 / 3", "numeric", 7, 6, D("0.333333")),
])
def test_decimal_arithmetic_types(sess, expr, name, prec, scale, value):
    rs = results(sess, f"SELECT {expr}")[0]
    t = rs.columns[0].type
    assert (t.name, t.precision, t.scale) == (name, prec, scale)
    assert rs.rows[0][0] == value


@pytest.mark.parametrize("sql,number,severity,line", [
    ("SELECT FROM t", 156, 15, 1),
    ("SELECT 1\nSELECT * FROM WHERE", 156, 15, 2),
    ("SELECT 1,\n\n2 3 4", 102, 15, 3),
    ("SELECT 'abc", 105, 15, 1),
    ("SELECT * FROM nosuch", 208, 16, 1),
    ("SELECT 1\nSELECT nosuchcol FROM sys_t", 207, 16, 2),
    ("CREATE TABLE dup (a int)\nCREATE TABLE dup (a int)", 2714, 16, 2),
    ("SELECT 1/0", 8134, 16, 1),
    ("SELECT CAST('x' AS int)", 245, 16, 1),
    ("SELECT CAST('x' AS decimal(5,2))", 8114, 16, 1),
    ("SELECT @nope", 137, 15, 1),
    ("COMMIT", 3902, 16, 1),
    ("ROLLBACK", 3903, 16, 1),
    ("USE nosuchdb", 911, 16, 1),
    ("SELECT nosuchfn(1)", 195, 15, 1),
    ("CREATE TABLE nn (a int NOT NULL)\nINSERT INTO nn VALUES (NULL)", 515, 16, 2),
    ("CREATE TABLE pk (a int PRIMARY KEY)\nINSERT INTO pk VALUES (1)\nINSERT INTO pk VALUES (1)", 2627, 14, 3),
    ("CREATE TABLE tr (a varchar(2))\n\nINSERT INTO tr VALUES ('abc')", 2628, 16, 3),
    ("DROP TABLE nosuch", 3701, 11, 1),
    ("SELECT CAST(300 AS tinyint)", 220, 16, 1),
    ("SELECT 2147483647 + 1", 8115, 16, 1),
    ("EXEC nosuchproc", 2812, 16, 1),
])
def test_error_numbers_and_lines(sess, sql, number, severity, line):
    if "sys_t" in sql:
        ok(sess, "CREATE TABLE sys_t (a int)")
    errs = errors(sess, sql)
    assert [(e.number, e.severity, e.line) for e in errs] == [(number, severity, line)]
    assert errs[0].state >= 0 and errs[0].text


def test_error_texts_name_the_culprit(sess):
    assert errors(sess, "SELECT * FROM dbo.missing")[0].text == "Invalid object name 'dbo.missing'."
    assert errors(sess, "SELECT 1 FROM")[0].text == "Incorrect syntax near the keyword 'FROM'."
    assert errors(sess, "SELECT 1 +")[0].text == "Incorrect syntax near '+'."
    assert errors(sess, "DECLARE @i int; SET @i = 'abc'")[0].text == \
        "Conversion failed when converting the varchar value 'abc' to data type int."
    ok(sess, "CREATE TABLE nn (id int, a varchar(10) NOT NULL)")
    assert errors(sess, "INSERT INTO nn (id) VALUES (1)")[0].text == \
        "Cannot insert the value NULL into column 'a', table 'tessaly.dbo.nn'; column does not allow nulls. " \
        "INSERT fails."


def test_syntax_error_fails_the_whole_batch_before_anything_runs(sess):
    evs = run(sess, "CREATE TABLE never (a int)\nPRINT 'x'\nSELECT FROM")
    assert kinds(evs) == [("msg", 156, True), ("done", None, True)]
    assert errors(sess, "SELECT * FROM never")[0].number == 208


def test_run_time_error_ends_the_statement_and_the_batch_goes_on(sess):
    evs = run(sess, "SELECT 1/0\nSELECT @@ERROR\nSELECT 2")
    assert kinds(evs) == [("rs", 0), ("msg", 8134, True), ("done", None, True), ("rs", 1), ("done", 1, False),
                          ("rs", 1), ("done", 1, False)]
    assert evs[3].rows == [(8134,)]


def test_error_mid_result_comes_after_the_rows_already_made(sess):
    ok(sess, "CREATE TABLE d (a int); INSERT INTO d VALUES (1), (2), (0), (4)")
    evs = run(sess, "SELECT 12 / a FROM d")
    assert isinstance(evs[0], ResultSet) and evs[0].rows == [(12,), (6,)]
    assert evs[1].number == 8134 and evs[2].error


def test_xact_abort_rolls_back_and_stops_the_batch(sess):
    ok(sess, "CREATE TABLE x (a int)")
    evs = run(sess, "SET XACT_ABORT ON; BEGIN TRAN; INSERT INTO x VALUES (1); SELECT 1/0; PRINT 'not reached'")
    assert ("env", "rollback_tran") in kinds(evs)   # announced as any rollback is
    assert not any(isinstance(e, Message) and e.number == 0 for e in evs)
    assert sess.trancount == 0
    assert scalar(sess, "SET XACT_ABORT OFF; SELECT COUNT(*) FROM x") == 0


def test_multi_statement_batches_without_separators(sess):
    evs = run(sess, "SELECT 1 AS a SELECT 2 AS b;SELECT 3 AS c\n\nSELECT 'x' AS d")
    rss = [e for e in evs if isinstance(e, ResultSet)]
    assert [r.rows for r in rss] == [[(1,)], [(2,)], [(3,)], [("x",)]]
    assert [r.columns[0].name for r in rss] == ["a", "b", "c", "d"]


def test_print_and_raiserror(sess):
    evs = run(sess, "PRINT 'hello'\nPRINT N'wörld' + CAST(5 AS varchar(5))\n"
                    "RAISERROR('warn %s #%d', 10, 3, 'abc', 42)\nRAISERROR('bad %5s|%-4d|', 16, 2, 'ab', 7)")
    msgs = [e for e in evs if isinstance(e, Message)]
    assert [(m.number, m.severity, m.state, m.is_error, m.line, m.text) for m in msgs] == [
        (0, 0, 1, False, 1, "hello"),
        (0, 0, 1, False, 2, "wörld5"),
        (50000, 10, 3, False, 3, "warn abc #42"),
        (50000, 16, 2, True, 4, "bad    ab|7   |"),
    ]
    assert isinstance(evs[-1], Done) and evs[-1].error


def test_throw_stops_the_batch(sess):
    evs = run(sess, "PRINT 'a';THROW 51000, 'custom failure', 3;PRINT 'b'")
    msgs = [(e.number, e.severity, e.state, e.text) for e in evs if isinstance(e, Message)]
    assert msgs == [(0, 0, 1, "a"), (51000, 16, 3, "custom failure")]


def test_variables(sess):
    evs = run(sess, "DECLARE @i int = 5, @s nvarchar(10) = N'ab', @d decimal(6,2)\n"
                    "SET @i += 10; SET @s = @s + N'cd'; SET @d = 1.005\n"
                    "SELECT @i AS i, @s AS s, @d AS d")
    rs = [e for e in evs if isinstance(e, ResultSet)][0]
    assert rs.rows == [(15, "abcd", D("1.01"))]
    assert [c.type for c in rs.columns] == [SqlType("int"), SqlType("nvarchar", 10, collation="SQL_Latin1_General_CP1_CI_AS"),
                                            SqlType("decimal", precision=6, scale=2)]
    assert rs.cache_key is None


def test_select_assigns_variables_from_rows(sess):
    ok(sess, "CREATE TABLE v (a int); INSERT INTO v VALUES (3), (9), (4)")
    evs = run(sess, "DECLARE @m int; SELECT @m = MAX(a) FROM v; SELECT @m + 1")
    assert kinds(evs)[:1] == [("done", 1, False)]  # a declaration sends no DONE
    assert evs[1].rows == [(10,)]


def test_parameters_are_variables(sess):
    got = rows(sess, "SELECT @a + 1, @b", params={"@a": (SqlType("int"), 41), "b": (SqlType("nvarchar", 5), "hi")})
    assert got == [(42, "hi")]


def test_use_changes_database_with_envchange_and_message(sess):
    evs = run(sess, "USE master")
    assert evs[0] == EnvChange("database", "master", "tessaly")
    assert (evs[1].number, evs[1].severity, evs[1].state, evs[1].is_error, evs[1].text) == \
        (5701, 0, 1, False, "Changed database context to 'master'.")
    assert sess.database == "master"
    assert scalar(sess, "SELECT DB_NAME()") == "master"


def test_tables_live_in_their_database_and_three_part_names_reach_them(sess):
    ok(sess, "CREATE TABLE only_here (a int); INSERT INTO only_here VALUES (7)")
    ok(sess, "USE master")
    assert errors(sess, "SELECT a FROM only_here")[0].number == 208
    assert scalar(sess, "SELECT a FROM tessaly.dbo.only_here") == 7
    assert scalar(sess, "SELECT a FROM tessaly..only_here") == 7


def test_globals(sess, engine):
    r = rows(sess, "SELECT @@SPID, @@SERVERNAME, @@TRANCOUNT, @@VERSION")[0]
    assert r[0] == 51 and r[1] == "TESSALY-TEST" and r[2] == 0 and "16.0.1000.6" in r[3]
    ok(sess, "CREATE TABLE i (id int IDENTITY(10,5), v int)")
    ok(sess, "INSERT INTO i (v) VALUES (1), (2)")
    # a new batch is a new scope: SCOPE_IDENTITY() is NULL there, @@IDENTITY is not
    assert rows(sess, "SELECT @@IDENTITY, SCOPE_IDENTITY(), @@ROWCOUNT") == [(D(15), None, 2)]
    rs = results(sess, "INSERT INTO i (v) VALUES (3); SELECT @@ROWCOUNT AS rc, SCOPE_IDENTITY() AS si")[0]
    assert rs.rows == [(1, D(20))]
    assert rs.columns[1].type == SqlType("numeric", precision=38, scale=0)


def test_waitfor_delay_and_cancel(sess):
    import time
    t0 = time.monotonic()
    ok(sess, "WAITFOR DELAY '00:00:00.100'")
    assert time.monotonic() - t0 >= 0.09
    t0 = time.monotonic()
    evs = run(sess, "WAITFOR DELAY '00:01:00'; SELECT 1", cancel=lambda: time.monotonic() - t0 > 0.2)
    assert time.monotonic() - t0 < 10
    assert not any(isinstance(e, ResultSet) for e in evs)


def test_cancel_stops_a_large_result(sess):
    seen = []
    n = 0
    for ev in sess.execute_batch("SELECT value FROM GENERATE_SERIES(1, 1000000); SELECT 2",
                                 lambda: n > 10000):
        seen.append(ev)
        if isinstance(ev, ResultSet):
            for _ in ev.rows:
                n += 1
    assert 10000 < n < 1000000
    assert sum(isinstance(e, ResultSet) for e in seen) == 1


def test_set_options_are_accepted(sess):
    ok(sess, "SET ANSI_NULLS ON; SET QUOTED_IDENTIFIER ON; SET TEXTSIZE 2147483647; SET DATEFORMAT dmy;"
             "SET LOCK_TIMEOUT 1000; SET IMPLICIT_TRANSACTIONS OFF; SET TRANSACTION ISOLATION LEVEL READ COMMITTED;"
             "SET ANSI_WARNINGS, ANSI_PADDING ON; SET ARITHABORT ON; SET CONCAT_NULL_YIELDS_NULL ON")
    assert scalar(sess, "SELECT CAST('03/04/2021' AS date)") == dt.date(2021, 4, 3)


def test_internal_faults_become_error_messages(sess, monkeypatch):
    from tdsserver.engine import ast as A
    from tdsserver.engine.statements import HANDLERS

    def boom(sess, st, ctx):
        raise RuntimeError("planted")
        yield
    monkeypatch.setitem(HANDLERS, A.Print, boom)
    evs = run(sess, "PRINT 'x'; SELECT 1")
    assert evs[0].number == 50000 and evs[0].severity == 16 and "planted" in evs[0].text
    assert isinstance(evs[2], ResultSet)


def test_exec_sp_executesql_with_typed_parameters(sess):
    ok(sess, "CREATE TABLE q (a int, b nvarchar(10))")
    evs = run(sess, "EXEC sp_executesql N'INSERT INTO q VALUES (@x, @y); SELECT a, b FROM q WHERE a = @x', "
                    "N'@x int, @y nvarchar(10)', @x = 7, @y = N'seven'")
    rs = [e for e in evs if hasattr(e, "columns")]
    assert rs[0].rows == [(7, "seven")]
    got = rows(sess, "DECLARE @out int; EXEC sp_executesql N'SET @o = @i * 2', N'@i int, @o int OUTPUT', "
                     "21, @o = @out OUTPUT; SELECT @out")
    assert got == [(42,)]
    assert [p[:2] for p in sess.parse_param_declarations("@a int, @b decimal(5,2) OUTPUT")] == [
        ("@a", SqlType("int")), ("@b", SqlType("decimal", precision=5, scale=2))]
    # The list made for a text is made once; a caller's change to it stays its own.
    first = sess.parse_param_declarations("@a int, @b nvarchar(5)")
    first.append(None)
    assert sess.parse_param_declarations("@a int, @b nvarchar(5)") == first[:2]
    # Names match without regard to case: a repeat is refused, an argument finds its parameter.
    assert [e.number for e in errors(sess, "EXEC sp_executesql N'SELECT @a', N'@a int, @A int', 1, 2")] == [134]
    assert rows(sess, "EXEC sp_executesql N'SELECT @Abc + @d', N'@abc int, @D int', @ABC = 40, @d = 2") == [(42,)]


def test_try_catch_handles_run_time_errors(sess):
    ok(sess, "CREATE TABLE tc (a tinyint)")
    evs = run(sess, "BEGIN TRY\n  INSERT INTO tc VALUES (1)\n  SELECT 1/0\n  PRINT 'skipped'\nEND TRY\n"
                    "BEGIN CATCH\n  SELECT ERROR_NUMBER() AS n, ERROR_MESSAGE() AS m, ERROR_LINE() AS l, "
                    "ERROR_SEVERITY() AS s\nEND CATCH\nSELECT ERROR_NUMBER()")
    assert not [e for e in evs if isinstance(e, Message)]
    rss = [e for e in evs if isinstance(e, ResultSet)]
    assert rss[-2].rows == [(8134, "Divide by zero error encountered.", 3, 16)]
    assert rss[-1].rows == [(None,)]
    evs = run(sess, "BEGIN TRY RAISERROR('mine %d', 16, 4, 9) END TRY BEGIN CATCH THROW; END CATCH")
    msgs = [(e.number, e.severity, e.state, e.text) for e in evs if isinstance(e, Message)]
    assert msgs == [(50000, 16, 4, "mine 9")]
    got = rows(sess, "BEGIN TRY THROW 50123, 'thrown', 2 END TRY BEGIN CATCH SELECT ERROR_NUMBER(), ERROR_STATE() "
                     "END CATCH")
    assert got == [(50123, 2)]


def test_fmtonly_returns_metadata_without_running(sess):
    ok(sess, "CREATE TABLE f (a int, b nvarchar(5))")
    evs = run(sess, "SET FMTONLY ON; SELECT a, b FROM f; INSERT INTO f VALUES (1, N'x'); SET FMTONLY OFF")
    rs = [e for e in evs if isinstance(e, ResultSet)]
    assert [c.name for c in rs[0].columns] == ["a", "b"] and rs[0].rows == []
    assert scalar(sess, "SELECT COUNT(*) FROM f") == 0
    # Definitions are not run either: a prepare describing them must not create them.
    for sql in ("SET FMTONLY ON", "CREATE PROCEDURE fp AS SELECT 1", "CREATE VIEW fv AS SELECT a FROM f",
                "SET FMTONLY OFF"):
        ok(sess, sql)
    assert errors(sess, "EXEC fp") and errors(sess, "SELECT a FROM fv")


@pytest.mark.parametrize("sql", [
    "SELECT DATEADD(day, 1, 1.5)",
    "SELECT DATEADD(day, 1, CAST(1 AS sql_variant))",
    "SELECT UPPER(0x0A)",
    "SELECT REPLICATE(0x41, 2)",
    "SELECT CAST('s' AS sql_variant) < 1.5",
    "SELECT CAST(1 AS sql_variant) > 0x0A",
    "SELECT GETDATE() - 1e10",
    "SELECT SIGN(NEWID())",
    "SELECT SIGN('2')",
    "SELECT FLOOR(GETDATE())",
    "SELECT CAST(1e300 AS decimal(38,0))",
    "SELECT SUBSTRING('abc', 1, -1)",
    "SELECT RIGHT('abc', -1)",
    "SELECT CONVERT(varchar(30), 1.5, 999)",
    "SELECT CAST(NEWID() AS int)",
    "SELECT 'a' + 0x01",
    "SELECT CAST(0x0102 AS datetime)",
])
def test_odd_expressions_give_sql_errors_not_internal_faults(sess, sql):
    evs = run(sess, sql)
    assert not [e for e in evs if isinstance(e, Message) and "Internal" in e.text], evs


def test_quoted_identifier_off_makes_double_quotes_strings(sess):
    ok(sess, "CREATE TABLE qi (\"col\" int); INSERT INTO qi VALUES (1)")
    ok(sess, "SET QUOTED_IDENTIFIER OFF")
    assert scalar(sess, 'SELECT "text"') == "text"
    ok(sess, "SET QUOTED_IDENTIFIER ON")
    assert scalar(sess, 'SELECT "col" FROM qi') == 1
