"""How far an error reaches (statement, batch, the TRY that takes it), what the compile of a
batch finds before it runs, rowversion columns and SET LANGUAGE."""
import pytest

from engine_helpers import errors, ok, run, rows, scalar
from tdsserver.results import EnvChange, Message, ResultSet


def result_rows(evs):
    return [e.rows for e in evs if isinstance(e, ResultSet)]


def error_numbers(evs):
    return [e.number for e in evs if isinstance(e, Message) and e.is_error]


@pytest.mark.parametrize("failing,number", [
    ("SELECT CAST('x' AS int)", 245),
    ("SELECT * FROM nosuch", 208),
])
def test_batch_aborting_errors_stop_the_rest_of_the_batch(sess, failing, number):
    ok(sess, "CREATE TABLE ab (a int)")
    evs = run(sess, f"INSERT INTO ab VALUES (1); {failing}; INSERT INTO ab VALUES (2)")
    assert error_numbers(evs) == [number]
    assert rows(sess, "SELECT a FROM ab") == [(1,)]


def test_statement_errors_still_let_the_batch_go_on(sess):
    ok(sess, "CREATE TABLE sg (a tinyint)")
    evs = run(sess, "INSERT INTO sg VALUES (300); INSERT INTO sg VALUES (2)")
    assert error_numbers(evs) == [220]
    assert rows(sess, "SELECT a FROM sg") == [(2,)]


@pytest.mark.parametrize("body,caught", [
    ("SELECT CAST('x' AS int)", [[(245,)]]),                                  # run-time: caught
    ("SELECT * FROM nosuch", None),                                           # same level: not caught
    ("EXEC sp_executesql N'SELECT * FROM nosuch'", [[(208,)]]),               # lower level: caught
    ("EXEC sp_executesql N'SELECT nosuch FROM tc'", [[(207,)]]),
    ("EXEC tc_proc", [[(208,)]]),
])
def test_try_takes_name_errors_only_from_a_lower_level(sess, body, caught):
    ok(sess, "CREATE TABLE tc (a int)")
    ok(sess, "CREATE PROCEDURE tc_proc AS SELECT * FROM nosuch")
    evs = run(sess, f"BEGIN TRY {body} END TRY BEGIN CATCH SELECT ERROR_NUMBER() END CATCH; SELECT 9")
    got = [r for r in result_rows(evs) if r]
    if caught is None:
        assert error_numbers(evs) == [208] and got == []
    else:
        assert error_numbers(evs) == [] and got == caught + [[(9,)]]


def test_a_missing_column_of_an_existing_table_fails_the_batch_before_it_runs(sess):
    ok(sess, "CREATE TABLE cc (a int); INSERT INTO cc VALUES (1)")
    for sql in ("INSERT INTO cc VALUES (2); SELECT nosuch FROM cc",
                "DECLARE @x int = 1; INSERT INTO cc VALUES (2); IF @x = 1 UPDATE cc SET nosuch = 1",
                "ALTER TABLE cc ADD b int; SELECT b FROM cc",            # the table as it is before the batch
                "INSERT INTO cc (nosuch) VALUES (2)"):
        evs = run(sess, sql)
        assert error_numbers(evs) == [207], sql
        assert not any(isinstance(e, ResultSet) for e in evs)
    assert rows(sess, "SELECT * FROM cc") == [(1,)]


def test_names_the_batch_creates_are_resolved_when_they_run(sess):
    assert result_rows(run(sess, "CREATE TABLE later (a int); INSERT INTO later VALUES (4); SELECT a FROM later")) \
        == [[(4,)]]
    assert result_rows(run(sess, "CREATE TABLE #tmp (a int); INSERT INTO #tmp VALUES (5); SELECT a FROM #tmp")) \
        == [[(5,)]]
    evs = run(sess, "CREATE TABLE #t2 (a int); SELECT 1; SELECT nosuch FROM #t2; SELECT 2")
    assert error_numbers(evs) == [207] and result_rows(evs) == [[(1,)]]


def test_rowversion_is_set_by_the_server(sess):
    ok(sess, "CREATE TABLE rv (a int, v rowversion)")
    ok(sess, "INSERT INTO rv (a) VALUES (1); INSERT INTO rv VALUES (2, DEFAULT)")
    (v1, v2), dbts = [r[0] for r in rows(sess, "SELECT v FROM rv ORDER BY a")], scalar(sess, "SELECT @@DBTS")
    assert len(v1) == 8 and v1 < v2 == dbts
    ok(sess, "UPDATE rv SET a = 3 WHERE a = 1")
    assert scalar(sess, "SELECT v FROM rv WHERE a = 3") > v2
    assert [e.number for e in errors(sess, "INSERT INTO rv VALUES (4, 0x01)")] == [273]
    assert [e.number for e in errors(sess, "INSERT INTO rv (a, v) SELECT 4, 0x01")] == [273]
    assert [e.number for e in errors(sess, "UPDATE rv SET v = 0x01")] == [272]
    assert [e.number for e in errors(sess, "CREATE TABLE rv2 (a timestamp, b rowversion)")] == [2738]
    col = [c for c in run(sess, "SELECT v FROM rv")[0].columns][0]
    assert (col.user_type, col.nullable, col.type.name, col.type.length) == (0x50, False, "binary", 8)


def test_set_language(sess):
    evs = run(sess, "SET LANGUAGE us_english; SELECT @@LANGUAGE")
    assert isinstance(evs[0], EnvChange) and (evs[0].kind, evs[0].new) == ("language", "us_english")
    assert evs[1].number == 5703 and not evs[1].is_error
    assert result_rows(evs) == [[("us_english",)]]
    assert "not supported" in errors(sess, "SET LANGUAGE Klingon")[0].text


@pytest.mark.parametrize("sql,expected", [
    ("GOTO l8; SELECT 1; l8: SELECT 2", [[(2,)]]),
    ("SELECT 0; GOTO l8; SELECT 1; l8:SELECT 2", [[(0,)], [(2,)]]),
    # back, out of a loop, out of a TRY, and a label as the batch's last word
    ("DECLARE @i int = 0; again: SET @i = @i + 1; IF @i < 3 GOTO again; SELECT @i", [[(3,)]]),
    ("DECLARE @i int = 0; WHILE 1 = 1 BEGIN SET @i = @i + 1; IF @i = 5 GOTO done END; done: SELECT @i", [[(5,)]]),
    ("BEGIN TRY GOTO out1; SELECT 1 END TRY BEGIN CATCH SELECT 2 END CATCH; out1: SELECT 3", [[(3,)]]),
    ("SELECT 1; l8:", [[(1,)]]),
])
def test_goto_jumps_to_its_label(sess, sql, expected):
    evs = run(sess, sql)
    assert error_numbers(evs) == [] and result_rows(evs) == expected


@pytest.mark.parametrize("sql,number", [
    ("GOTO nowhere; SELECT 1", 133),
    ("l: SELECT 1; l: SELECT 2", 132),
    ("top: SELECT 1", 156),  # a reserved word names no label
])
def test_a_label_that_is_missing_twice_or_reserved_fails_the_batch_before_it_runs(sess, sql, number):
    evs = run(sess, sql)
    assert error_numbers(evs) == [number] and result_rows(evs) == []


def test_goto_inside_a_procedure(sess):
    ok(sess, "CREATE PROCEDURE gp @n int AS IF @n > 0 GOTO pos; SELECT 'neg' AS s; RETURN; pos: SELECT 'pos' AS s")
    assert rows(sess, "EXEC gp 1") == [("pos",)]
    assert rows(sess, "EXEC gp -1") == [("neg",)]
