"""Stored procedures: CREATE/DROP, EXEC with positional, named, default and OUTPUT
arguments, RETURN status, DONEINPROC, and the RPC entry point."""
from decimal import Decimal as D

from engine_helpers import errors, ok, rows, run, scalar
from tdsserver.results import Done, Message, ResultSet, ReturnStatus, SqlType


def test_procedure_with_output_and_return(sess):
    ok(sess, "CREATE TABLE pt (id int IDENTITY, v nvarchar(10))")
    ok(sess, """CREATE PROCEDURE dbo.add_row
        @v nvarchar(10),
        @times int = 1,
        @new_id int OUTPUT
    AS
        SET NOCOUNT ON
        WHILE @times > 0 BEGIN
            INSERT INTO pt (v) VALUES (@v)
            SET @times -= 1
        END
        SET @new_id = SCOPE_IDENTITY()
        SELECT COUNT(*) AS n FROM pt
        RETURN 7""")
    evs = run(sess, "DECLARE @id int, @rc int\nEXEC @rc = add_row N'a', @new_id = @id OUTPUT, @times = 2\n"
                    "SELECT @id, @rc")
    rss = [e for e in evs if isinstance(e, ResultSet)]
    assert rss[0].rows == [(2,)] and rss[1].rows == [(2, 7)]
    assert [e for e in evs if isinstance(e, ReturnStatus)] == [ReturnStatus(7)]
    dones = [e for e in evs if isinstance(e, Done)]
    assert any(d.in_proc for d in dones) and not dones[-1].in_proc


def test_procedure_errors_name_the_procedure_and_its_line(sess):
    ok(sess, "CREATE PROC boom AS\nPRINT 'before'\nSELECT 1/0")
    evs = run(sess, "EXEC boom")
    msgs = [e for e in evs if isinstance(e, Message)]
    assert [(m.number, m.proc_name, m.line) for m in msgs] == [(0, "boom", 2), (8134, "boom", 3)]
    assert [e.number for e in errors(sess, "EXEC boom 1")] == [8144]
    ok(sess, "CREATE PROC needs @a int AS SELECT @a")
    assert [e.number for e in errors(sess, "EXEC needs")] == [201]
    assert [e.number for e in errors(sess, "EXEC needs @b = 1")] == [8145]
    assert [e.number for e in errors(sess, "EXEC nosuch")] == [2812]
    assert [e.number for e in errors(sess, "SELECT 1\nCREATE PROC late AS SELECT 1")] == [111]


def test_create_or_alter_and_drop(sess):
    ok(sess, "CREATE PROC p AS SELECT 1")
    assert [e.number for e in errors(sess, "CREATE PROC p AS SELECT 2")] == [2714]
    ok(sess, "CREATE OR ALTER PROCEDURE p AS SELECT 2")
    assert scalar(sess, "EXEC p") == 2
    ok(sess, "DROP PROCEDURE p")
    assert [e.number for e in errors(sess, "DROP PROC p")] == [3701]
    ok(sess, "DROP PROCEDURE IF EXISTS p")


def test_rpc_entry_point_returns_output_parameters(sess):
    ok(sess, "CREATE PROC calc @a int, @b decimal(5,2) = 1.5, @out decimal(10,2) OUTPUT AS "
             "SET @out = @a * @b; SELECT @a AS a; RETURN @a + 1")
    evs = list(sess.execute_procedure("calc", [(None, SqlType("int"), 4, False),
                                               ("@out", SqlType("decimal", precision=10, scale=2), None, True)]))
    rs = [e for e in evs if isinstance(e, ResultSet)]
    assert [list(r.rows) for r in rs] == [[(4,)]]
    assert ReturnStatus(5) in evs
    assert sess.output_params == [(1, "@out", SqlType("decimal", precision=10, scale=2), D("6.00"))]
    evs = list(sess.execute_procedure("sp_executesql", [
        (None, SqlType("nvarchar", 100), "SELECT @x * 2 AS d", False),
        (None, SqlType("nvarchar", 100), "@x int", False),
        ("@x", SqlType("int"), 21, False)]))
    assert [list(e.rows) for e in evs if isinstance(e, ResultSet)] == [[(42,)]]
    evs = list(sess.execute_procedure("nosuch", []))
    assert [e.number for e in evs if isinstance(e, Message)] == [2812]


def test_prepare_execute_unprepare(sess):
    ok(sess, "CREATE TABLE pe (a int, b nvarchar(5))")
    got = rows(sess, "DECLARE @h int\n"
                     "EXEC sp_prepare @h OUTPUT, N'@x int, @y nvarchar(5)', N'INSERT INTO pe VALUES (@x, @y)'\n"
                     "EXEC sp_execute @h, 1, N'one'\n"
                     "EXEC sp_execute @h, @y = N'two', @x = 2\n"
                     "EXEC sp_unprepare @h\n"
                     "SELECT a, b FROM pe ORDER BY a")
    assert got == [(1, "one"), (2, "two")]
    evs = list(sess.execute_procedure("sp_prepexec", [
        ("@handle", SqlType("int"), None, True), (None, SqlType("nvarchar", 50), "@k int", False),
        (None, SqlType("nvarchar", 100), "SELECT b FROM pe WHERE a = @k", False), (None, SqlType("int"), 2, False)]))
    assert [list(e.rows) for e in evs if isinstance(e, ResultSet)] == [[("two",)]]
    handle = sess.output_params[0][3]
    assert isinstance(handle, int) and handle > 0
    evs = list(sess.execute_procedure("sp_execute", [(None, SqlType("int"), handle, False),
                                                     (None, SqlType("int"), 1, False)]))
    assert [list(e.rows) for e in evs if isinstance(e, ResultSet)] == [[("one",)]]
    list(sess.execute_procedure("sp_unprepare", [(None, SqlType("int"), handle, False)]))
    evs = list(sess.execute_procedure("sp_execute", [(None, SqlType("int"), handle, False)]))
    assert [e.number for e in evs if isinstance(e, Message)] == [8179]


def test_prepare_changes_nothing_until_execute(sess):
    """A prepare describes without running: no loop turns, no option, transaction or table
    changes (an implicit transaction included); the execution does all of it."""
    ok(sess, "CREATE TABLE pn (a int); INSERT INTO pn VALUES (1); SET IMPLICIT_TRANSACTIONS ON")
    text = ("SET NOCOUNT ON; WHILE (SELECT COUNT(*) FROM pn) < 3 INSERT INTO pn VALUES (2); "
            "SELECT a INTO #pn FROM pn; SELECT COUNT(*) AS n FROM #pn")
    evs = list(sess.execute_procedure("sp_prepare", [
        ("@handle", SqlType("int"), None, True), (None, SqlType("nvarchar", 50), None, False),
        (None, SqlType("nvarchar", 200), text, False)]))
    assert not [e for e in evs if isinstance(e, Message)]
    assert sess.trancount == 0 and not sess.nocount
    handle = sess.output_params[0][3]
    ok(sess, "SET IMPLICIT_TRANSACTIONS OFF")
    assert scalar(sess, "SELECT COUNT(*) FROM pn") == 1
    # rows read as they come, as the wire layer reads them: #pn ends with the execution
    got = [list(e.rows) for e in sess.execute_procedure("sp_execute", [(None, SqlType("int"), handle, False)])
           if isinstance(e, ResultSet)]
    assert got == [[(3,)]]
    assert sess.nocount and errors(sess, "SELECT * FROM #pn")[0].number == 208


def test_temp_tables_end_with_the_scope_that_made_them(sess):
    ok(sess, "CREATE TABLE #outer (a int)")
    # an inner scope changing an outer table leaves it to the outer scope
    ok(sess, "EXEC sp_executesql N'ALTER TABLE #outer ADD b int; INSERT INTO #outer VALUES (1, 2)'")
    assert rows(sess, "SELECT a, b FROM #outer") == [(1, 2)]
    # a scope that fails part way still drops what it made, and nested scopes see it first
    ok(sess, "CREATE PROC tmk AS CREATE TABLE #mine (x int); "
             "EXEC sp_executesql N'INSERT INTO #mine VALUES (5); CREATE TABLE #deeper (y int)'; "
             "SELECT x, OBJECT_ID('tempdb..#deeper') AS d FROM #mine; SELECT 1/0")
    got = [list(e.rows) for e in sess.execute_batch("EXEC tmk") if isinstance(e, ResultSet)]
    assert got == [[(5, None)], []]  # the last one cut short by its error
    assert scalar(sess, "SELECT OBJECT_ID('tempdb..#mine')") is None
    assert scalar(sess, "SELECT COUNT(*) FROM #outer") == 1


def test_reset_puts_the_session_back(sess):
    ok(sess, "CREATE TABLE #t (a int); SET NOCOUNT ON; SET XACT_ABORT ON; BEGIN TRAN")
    events = sess.reset(database="master")
    assert [e.kind for e in events] == ["rollback_tran", "database"]
    assert sess.trancount == 0 and not sess.nocount and not sess.xact_abort and sess.database == "master"
    assert errors(sess, "SELECT * FROM #t")[0].number == 208


def test_insert_exec_captures_result_sets(sess):
    ok(sess, "CREATE TABLE ie (n int, s varchar(10))")
    ok(sess, "CREATE PROC two_sets AS SELECT 1, 'a'; PRINT 'between'; SELECT value, 'b' FROM GENERATE_SERIES(2, 3)")
    evs = run(sess, "INSERT INTO ie EXEC two_sets")
    assert [e.text for e in evs if isinstance(e, Message)] == ["between"]
    assert [e.rowcount for e in evs if isinstance(e, Done)][-1] == 3
    assert rows(sess, "SELECT n, s FROM ie ORDER BY n") == [(1, "a"), (2, "b"), (3, "b")]
    ok(sess, "INSERT INTO ie (s, n) EXEC sp_executesql N'SELECT ''z'', @k', N'@k int', @k = 9")
    assert scalar(sess, "SELECT s FROM ie WHERE n = 9") == "z"
