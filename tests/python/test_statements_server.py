"""Statements, errors and results against the bundled test server, with pytds running
the same statements beside: what goes out for a statement with and without
parameters (the server's request log), session state that lasts between statements,
the DB-API class of server errors, dict rows and the description's display size."""

import uuid

import pytest

pytds = pytest.importorskip("pytds")


@pytest.fixture(scope="module")
def server(tds_instance):
    return tds_instance[0]


@pytest.fixture
def peer(tds_login):
    c = pytds.connect(dsn=tds_login["host"], port=tds_login["port"], user=tds_login["user"],
                      password=tds_login["password"], database=tds_login["database"], autocommit=True)
    yield c
    c.close()


@pytest.fixture
def table(conn):
    name = "s_" + uuid.uuid4().hex[:12]
    yield name
    conn.cursor().execute(f"DROP TABLE IF EXISTS {name}")


def sent(server):
    return [(e.kind, e.proc) for e in server.requests.entries() if e.kind in ("batch", "rpc")]


def test_a_statement_without_parameters_is_one_batch(conn, server, peer):
    cur = conn.cursor()
    cur.execute("SELECT 1 AS a")
    server.requests.clear()
    for _ in range(2):
        cur.execute("SELECT 2 AS a")
        assert cur.fetchall() == [(2,)]
    cur.execute("DECLARE @x int = 3; SELECT @x + 1")
    assert cur.fetchall() == [(4,)]
    assert sent(server) == [("batch", None)] * 3
    # With parameters: one sp_executesql, nothing prepared or released around it.
    server.requests.clear()
    cur.execute("SELECT ? + 1 AS a", (41,))
    assert cur.fetchall() == [(42,)]
    assert sent(server) == [("rpc", "sp_executesql")]
    with peer.cursor() as p:
        p.execute("SELECT 2 AS a")
        assert p.fetchall() == [(2,)]


def test_temporary_tables_last_between_statements(conn, peer):
    for cur, marker in [(conn.cursor(), "?"), (peer.cursor(), "%s")]:
        cur.execute("CREATE TABLE #w (a int)")
        cur.execute("INSERT INTO #w VALUES (1)")
        cur.execute(f"INSERT INTO #w VALUES ({marker})", (2,))
        cur.execute("SELECT a FROM #w ORDER BY a")
        assert [tuple(r) for r in cur.fetchall()] == [(1,), (2,)]
        cur.execute("DROP TABLE #w")


# (statement, the DB-API family of its server error, the server's number, the class
# pytds gives it: it classes fewer numbers)
ERRORS = [
    ("INSERT INTO {t} (k, v) VALUES (1, 1)", "IntegrityError", 2627, "IntegrityError"),
    ("INSERT INTO {t} (k, v) VALUES (2, NULL)", "IntegrityError", 515, "IntegrityError"),
    ("SELECT * FROM no_such_table_here", "ProgrammingError", 208, "ProgrammingError"),
    ("SELECT 1 +", "ProgrammingError", 102, "ProgrammingError"),
    ("SELECT * FROM WHERE", "ProgrammingError", 156, "OperationalError"),
    ("SELECT 1 / 0", "DataError", 8134, "OperationalError"),
    ("SELECT CAST('x' AS int)", "DataError", 245, "OperationalError"),
    # A date out of DATETIME's range (a date parameter the server converts): it stayed
    # OperationalError only.
    ("SELECT CAST(CAST('1700-01-01' AS DATETIME2) AS DATETIME)", "DataError", 242, "OperationalError"),
    # Overflows, invalid arithmetic and values that make no value of their type: they
    # stayed OperationalError only (another T-SQL server reports a date's overflow as 517).
    ("SELECT DATEADD(year, 9000, CAST('2000-01-01' AS datetime))", "DataError", 517, "OperationalError"),
    ("SELECT DATEDIFF(millisecond, '1900-01-01', '2100-01-01')", "DataError", 535, "OperationalError"),
    ("SELECT 123456789012345678901234567890123456789012", "DataError", 1007, "OperationalError"),
    ("SELECT SQRT(-1.0)", "DataError", 3623, "OperationalError"),
    ("SELECT CAST('x' AS uniqueidentifier)", "DataError", 8169, "OperationalError"),
    ("SELECT DATEFROMPARTS(2020, 13, 1)", "DataError", 289, "OperationalError"),
    ("SELECT LEFT('abc', -1)", "DataError", 537, "OperationalError"),
    ("SELECT CAST(300 AS tinyint)", "DataError", 220, "OperationalError"),
    ("SELECT CAST('99999999999' AS int)", "DataError", 8115, "OperationalError"),
    ("SELECT CAST('x' AS money)", "DataError", 8114, "OperationalError"),
    ("SELECT CAST('abc' AS datetime)", "DataError", 241, "OperationalError"),
    ("DECLARE @s TABLE (s nvarchar(2)); INSERT INTO @s VALUES (N'abc')", "DataError", 2628, "OperationalError"),
    # Syntax the lexer refuses (pyodbc over FreeTDS gives ProgrammingError, SQLSTATE 42000):
    # they stayed OperationalError only.
    ("SELECT 1 /* a /* b */", "ProgrammingError", 113, "OperationalError"),
    ("SELECT 'a", "ProgrammingError", 105, "OperationalError"),
]

# SQL Server's errors of the same families for shapes the test server numbers otherwise
# (it gives 8115, 8114, 241 or 242 for them): (number, the server's text, family).
OTHER_SERVERS_ERRORS = [
    (244, "The conversion of the varchar value '300' overflowed an INT1 column. Use a larger integer column.",
     "DataError"),
    (248, "The conversion of the varchar value '99999999999' overflowed an int column.", "DataError"),
    (236, "The conversion from char data type to money resulted in a money overflow error.", "DataError"),
    (237, "There is insufficient result space to convert a money value to int.", "DataError"),
    (235, "Cannot convert a char value to money. The char value has incorrect syntax.", "DataError"),
    (293, "Cannot convert char value to smallmoney. The char value has incorrect syntax.", "DataError"),
    (295, "Conversion failed when converting character string to smalldatetime data type.", "DataError"),
    (296, "The conversion of char data type to smalldatetime data type resulted in an out-of-range value.",
     "DataError"),
    (536, "Invalid length parameter passed to the SUBSTRING function.", "DataError"),
]


@pytest.fixture(scope="module")
def other_servers_errors():
    from conftest import start_tds_server
    from test_statement_results_server import error_token

    done = bytes.fromhex("FD 0200 C100 0000000000000000")
    replies = {f"em_{n}": (error_token(n, 16, text) + done).hex() for n, text, _ in OTHER_SERVERS_ERRORS}
    info, server = start_tds_server(faults={"raw_replies": replies})
    yield info
    server.stop()


@pytest.mark.parametrize("number,text,family", OTHER_SERVERS_ERRORS, ids=[str(e[0]) for e in OTHER_SERVERS_ERRORS])
def test_errors_of_the_same_families_from_another_server_have_their_class(tessaly, other_servers_errors, number,
                                                                           text, family):
    from conftest import connect_string

    c = tessaly.connect(connect_string(other_servers_errors), autocommit=True)
    try:
        with pytest.raises(getattr(tessaly, "Tds" + family)) as raised:
            c.cursor().execute(f"SELECT 1 -- em_{number}")
        assert raised.value.TDS_error_code == str(number) and str(raised.value) == text
        assert isinstance(raised.value, tessaly.TdsOperationalError)
    finally:
        c.close()


@pytest.mark.parametrize("statement,family,number,peer_family", ERRORS, ids=[e[1] + str(e[2]) for e in ERRORS])
def test_server_errors_have_their_dbapi_class(tessaly, conn, peer, table, statement, family, number, peer_family):
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (k int PRIMARY KEY, v int NOT NULL)")
    cur.execute(f"INSERT INTO {table} VALUES (1, 1)")
    sql = statement.format(t=table)
    with pytest.raises(getattr(tessaly, family)) as raised:
        cur.execute(sql)
        cur.fetchall()
    error = raised.value
    # Still the module's server error, and the class that is both.
    assert isinstance(error, tessaly.TdsOperationalError)
    assert type(error) is getattr(tessaly, "Tds" + family)
    assert error.TDS_error_code == str(number)
    # pytds sees the same server error.
    with pytest.raises(getattr(pytds, peer_family)) as seen:
        with peer.cursor() as p:
            p.execute(sql)
            p.fetchall()
    assert seen.value.msg_no == number
    # The cursor goes on.
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]


def test_other_server_errors_stay_operational(tessaly, conn, peer):
    cur = conn.cursor()
    with pytest.raises(tessaly.TdsOperationalError) as raised:
        cur.execute("RAISERROR('plain failure', 16, 1)")
    assert type(raised.value) is tessaly.TdsOperationalError
    assert not isinstance(raised.value, (tessaly.IntegrityError, tessaly.ProgrammingError, tessaly.DataError))
    with pytest.raises(pytds.OperationalError):
        with peer.cursor() as p:
            p.execute("RAISERROR('plain failure', 16, 1)")


def test_dict_rows_key_by_the_given_names(conn, peer):
    cur = conn.cursor()
    cur.rowtype = dict
    cur.execute("SELECT 1 AS a, 2 AS b, 3 AS a, 4, N'x' AS a_1")
    assert cur.fetchall() == [{"a": 3, "b": 2, None: 4, "a_1": "x"}]
    with peer.cursor() as p:
        p.execute("SELECT 1 AS a, 2 AS b, 3 AS a, 4, N'x' AS a_1")
        assert [d[0] for d in p.description] == ["a", "b", "a", "", "a_1"]


def test_display_size_of_text_is_its_characters(conn, peer, table):
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (a varchar(10), b nvarchar(7), c char(3), d nchar(5))")
    cur.execute(f"SELECT a, b, c, d FROM {table}")
    assert [d[2] for d in cur.description] == [10, 7, 3, 5]
    with peer.cursor() as p:
        p.execute(f"SELECT a, b, c, d FROM {table}")
        assert [d[0] for d in p.description] == ["a", "b", "c", "d"]


STAMPS = ("SELECT CAST('2020-05-06 07:08:09.123' AS datetime) AS a, "
          "CAST('2020-05-06 07:08:09.1234567' AS datetime2) AS b, "
          "CAST('2020-05-06 07:08:00' AS smalldatetime) AS c, "
          "CAST('2020-05-06 07:08:09.1234567 -08:30' AS datetimeoffset) AS d")


def test_type_casts_of_timestamps_to_date_and_text(conn, peer):
    import datetime

    with peer.cursor() as p:
        p.execute(STAMPS)
        seen = p.fetchone()
    for i, column in enumerate("abcd"):
        cur = conn.cursor()
        cur.addtypecast(column, datetime.date)
        cur.execute(STAMPS)
        row = cur.fetchone()
        assert row[i] == seen[i].date() == datetime.date(2020, 5, 6), column
        assert type(row[i]) is datetime.date
    cur = conn.cursor()
    cur.addtypecast("d", str)
    cur.execute(STAMPS)
    text = cur.fetchone()[3]
    # The whole offset stays, after the fractions.
    assert text == "2020-05-06 07:08:09.123457 -08:30"
    assert seen[3].utcoffset() == -datetime.timedelta(hours=8, minutes=30)


def test_a_second_close_is_accepted_and_a_lost_server_leaves_nothing_to_print(tessaly, monkeypatch):
    import gc
    import sys

    from conftest import start_tds_server

    (host, port, user, password), own = start_tds_server()
    login = dict(host=host, port=port, user=user, password=password, database="tessaly")
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    try:
        c = tessaly.connect(**login, autocommit=True)
        c.close()
        assert c.close() is None
        p = pytds.connect(dsn=host, port=port, user=user, password=password, database="tessaly")
        p.close()
        p.close()
        # A connection with a transaction open, whose server then goes away: freeing it
        # has no caller to tell and prints nothing.
        c = tessaly.connect(**login, autocommit=False)
        c.cursor().execute("CREATE TABLE lost (a int)")
    finally:
        own.stop()
    del c
    gc.collect()
    assert unraisable == []


def test_a_server_that_died_mid_session_is_not_said_to_have_closed_gracefully(tessaly):
    import signal
    import subprocess
    import sys

    from conftest import SERVERS, peer_env, stop_process

    proc = subprocess.Popen([sys.executable, "-m", "tdsserver", "--port", "0"], stdout=subprocess.PIPE, text=True,
                            env=peer_env(PYTHONPATH=str(SERVERS)))
    try:
        from childio import first_line
        port = int(first_line(proc, 60, "tdsserver").rsplit(":", 1)[1])
        c = tessaly.connect(f"Data Source=127.0.0.1,{port};User ID=sa;Password=Tessaly-Test-Pw1;Connection Timeout=5")
        cur = c.cursor()
        cur.execute("SELECT 1")
        proc.send_signal(signal.SIGKILL)
        proc.wait(10)
        with pytest.raises(tessaly.OperationalError) as gone:
            cur.execute("SELECT 1")
        assert str(gone.value) == "The server closed the connection"
        c.close()
    finally:
        stop_process(proc)


def test_connect_failures_say_where_and_why(tessaly):
    import socket

    # A listener that never answers the login: the wait runs out.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        port = silent.getsockname()[1]
        with pytest.raises(tessaly.OperationalError) as late:
            tessaly.connect(f"Data Source=127.0.0.1,{port};User ID=sa;Password=x;Connection Timeout=1")
        # Said once: the wait's own "The server did not answer within the time-out of 1
        # seconds" followed it.
        assert str(late.value) == (f"The connection to 127.0.0.1:{port} timed out after 1 seconds without the "
                                   "server's reply to the login")
        # pytds gives up too (with the socket's own time-out error).
        with pytest.raises((pytds.Error, OSError)):
            pytds.connect(dsn="127.0.0.1", port=port, user="sa", password="x", login_timeout=1)
    with pytest.raises(tessaly.OperationalError) as raised:
        tessaly.connect("Data Source=nosuch.invalid,1433;User ID=sa;Password=x;Connection Timeout=2")
    message = str(raised.value)
    # The host and the resolver's own words (no name lookup is answered here or not); it
    # ended in "(errno 0)", a code the failed lookup never set.
    assert message.startswith("Unknown host 'nosuch.invalid': the name did not resolve (") and "no address" not in message
    assert "errno" not in message, message


def test_a_statement_word_before_a_parameter_is_no_procedure_call(tessaly, conn, server, peer, table):
    # "if :a > 0 ..." and "print :a" went out as calls of procedures named "if" and
    # "print" ("Could not find stored procedure 'if'").
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (a int)")
    server.requests.clear()
    cur.execute(f"if :a > 0 insert into {table} values (:a)", {"a": 1})
    assert cur.rowcount == 1
    cur.execute(f"IF :a > 0 insert into {table} values (:a)", {"a": -1})
    cur.execute("print :a", {"a": 1})
    cur.execute(f"while :a > (select count(*) from {table}) insert into {table} values (:a)", {"a": 3})
    with pytest.raises(tessaly.OperationalError) as thrown:
        cur.execute("throw 50001, :m, 1", {"m": "said"})
    assert "said" in str(thrown.value) and thrown.value.error_code == "50001"
    assert {e.proc for e in server.requests.entries(kind="rpc")} == {"sp_executesql"}
    cur.execute(f"SELECT a FROM {table} ORDER BY a")
    assert [tuple(r) for r in cur.fetchall()] == [(1,), (3,), (3,)]
    with peer.cursor() as p:
        p.execute(f"SELECT a FROM {table} ORDER BY a")
        assert p.fetchall() == [(1,), (3,), (3,)]


@pytest.mark.parametrize("sql", [
    "with x as (select ? as a) insert into {t} select a from x",
    "select 1 as x; insert into {t} values (?)",
    "select ? as a into #q; insert into {t} select a from #q; drop table #q",
    "insert into {t} values (?)",
    # A write behind a comment, a bracketed name, a literal or a separator.
    "select 1 as x/**/insert/**/into {t} values (?)",
    "select 1 as x -- ;\ninsert into {t} values (?)",
    "select 1 as [x;] insert into {t} values (?)",
    "select 'insert' as x; insert into {t} values (?)",
    "select ? as x;with c as (select 5 as a) insert into {t} select a from c",
    "select 1 as x; set nocount on; insert into {t} values (?)",
])
def test_rollback_undoes_a_statement_read_as_a_query_that_writes(tessaly, tds_login, table, sql):
    # With autocommit off, a statement read as a query began no transaction: what it
    # wrote was committed at once and rollback() undid nothing.
    c = tessaly.connect(**tds_login, autocommit=True)
    try:
        cur = c.cursor()
        cur.execute(f"CREATE TABLE {table} (a int)")
        c.autocommit = False
        cur.execute(sql.format(t=table), (5,))
        c.rollback()
        cur.execute(f"SELECT COUNT(*) FROM {table}")
        assert cur.fetchall() == [(0,)]
        c.rollback()
    finally:
        c.close()


# With autocommit off every statement runs in a transaction, queries included: no
# reading of the words can tell a batch that writes nothing (statements need no ";"
# between them, and a word after a number or a clause's last keyword was taken for
# part of the expression before it, so these writes began no transaction and
# rollback() did not undo them). The test server knows none of the statements behind
# the SELECTs: what counts is the transaction the batch went out in.
ISSUE_EXAMPLES = [
    "select 1 as x; if @n > 0 enable trigger all on t",
    "select a from t order by a desc disable trigger all on t",
    "select 1 as x; set nocount on disable trigger all on t",
    "select @n = count(*) from t where a = 1 enable trigger all on t",
    "select 1 as x; set nocount on dbcc checkident('t', reseed, 0)",
    "select 1 enable trigger all on t",
    "select 1 as x; save transaction s",
    "select 1 as x; end conversation @h",
    "select 1 as x; send on conversation @h (0x01)",
    "select 1 as x; receive top (1) * from q",
]
STATEMENTS = ISSUE_EXAMPLES + [
    "select 1",
    "select 1 as x; disable trigger tr on t",
    "select 1 as x; enable trigger tr on t",
    "select 1 as x disable trigger tr on t",
    "select 1 x\ndisable trigger all on database",
    "select a from (select 1 as a) t where a = 1 disable trigger tr on t",
    "select 1 as x; /* c */ enable trigger tr on t",
    "select 1 as [x]; disable trigger tr on t",
    "select 'a;b' as x disable trigger tr on t",
    "select 1 as x;\u3000disable trigger tr on t",
    "select case when 1 = 1 then 1 else 2 end as x; enable trigger tr on t",
    "select 1 as x; if 1 = 1 disable trigger tr on t",
    "select 1 as x; dbcc checkident('t')",
    "select 1 as x; reconfigure",
    "select 1 as x reconfigure",
    "select 1 as x; kill 99",
    "select 1 as x; begin tran",
    "select 1 as x; move conversation @h to @g",
    "select 1 as x; exec('select 1')",
    "select 1 as x into #t",
    "with c as (select 1 as a) select a from c; backup log l to disk = 'f'",
    "select 1 as x; print 'p'",
    "select 1 as x; declare @v int = 1; set @v = 2; select @v as v",
    "select case when 1 = 1 then 'a' else 'b' end as c",
    "select a.x, 'disable' as y from (select 1 as x) a where a.x = 1 order by a.x",
    "with c as (select 1 as a) select a from c",
    "select 0x10 as b, 1e3 as f, N'x' as n",
    "select top 1 x from (select 1 as x union all select 2) u order by x desc",
    "select count(*) n from (values (1), (2)) v(a)",
    "select 1 as x; begin try select 2 as y end try begin catch select 3 as z end catch",
]


def run_to_end(tessaly, cur, sql):
    try:
        cur.execute(sql)
        if cur.description is not None:
            cur.fetchall()
    except tessaly.DatabaseError as e:
        # The test server's own refusal of the statement; never the driver's.
        assert hasattr(e, "error_code"), e


FIRST_BEGIN = ("BEGIN TRANSACTION;\rCOMMIT TRANSACTION;\r"
               "IF @@TRANCOUNT = 0 BEGIN BEGIN TRANSACTION;\rROLLBACK TRANSACTION END;\rBEGIN TRANSACTION")


@pytest.mark.parametrize("sql", STATEMENTS)
def test_every_statement_begins_a_transaction_with_autocommit_off(tessaly, tds_login, server, sql):
    c = tessaly.connect(**tds_login, autocommit=False)
    try:
        cur = c.cursor()
        server.requests.clear()
        run_to_end(tessaly, cur, sql)
        asked = [e for e in server.requests.entries() if e.kind in ("tm", "batch")]
        # The session's first begin is a batch whose announced end tells how the server
        # answers a COMMIT statement.
        assert [(e.kind, e.tm or e.text) for e in asked[:2]] == [("batch", FIRST_BEGIN), ("batch", sql)]
        # The batch carried the descriptor of the transaction the server had begun.
        assert asked[1].descriptor not in (None, 0)
        c.rollback()
    finally:
        c.close()


@pytest.mark.parametrize("sql,params,rows", [
    ("select 1 as x;\x0bselect 2", None, [(1,)]),
    ("select 1\x0c as x", None, [(1,)]),
    ("select :a\x0b as x", {"a": 3}, [(3,)]),
    ("\x0cselect\x0b:a\x0bas x", {"a": 4}, [(4,)]),
])
def test_a_vertical_tab_or_form_feed_between_tokens_is_a_blank(conn, server, peer, sql, params, rows):
    # The driver refused them ("Parser: The unknown symbol $0B ''"); the server skips them
    # as blanks, and pytds runs the statements. (The backspace, which SQL Server skips
    # too, is in the lexer's own table: the test server refuses it.)
    cur = conn.cursor()
    server.requests.clear()
    if params is None:
        cur.execute(sql)
        assert sent(server) == [("batch", None)] and server.requests.entries()[0].text == sql
    else:
        cur.execute(sql, params)
    assert [tuple(r) for r in cur.fetchall()] == rows
    with peer.cursor() as p:
        p.execute(sql.replace(":a", "%(a)s"), params)
        assert p.fetchall() == rows


@pytest.mark.parametrize("sql,params,rows", [
    ("goto l8; select 1 as x; l8: select 2 as x", None, [(2,)]),
    ("goto l8; select 1 as x; l8:select 2 as x", None, [(2,)]),
    ("goto l8; select 1 as x; l8: select :a as x", {"a": 3}, [(3,)]),
    ("declare @i int = 0; again:set @i = @i + :a; if @i < 9 goto again; select @i as x", {"a": 3}, [(9,)]),
])
def test_a_label_is_no_parameter_marker(conn, server, peer, sql, params, rows):
    # The colon that ends a label was read as a parameter marker, and the statement was
    # refused for its count of parameters (or the label's statement taken for a name).
    cur = conn.cursor()
    server.requests.clear()
    if params is None:
        cur.execute(sql)
        assert server.requests.entries()[0].text == sql
    else:
        cur.execute(sql, params)
    assert [tuple(r) for r in cur.fetchall()] == rows
    with peer.cursor() as p:
        p.execute(sql.replace(":a", "%(a)s"), params)
        assert p.fetchall() == rows


@pytest.mark.parametrize("sql,params,rows", [
    ("SELECT:a as x", {"a": 5}, [(5,)]),
    ("select 1 as x where 1 = 1 and:a = 5", {"a": 5}, [(1,)]),
    ("select case :a when 5 then:a else:a end as x", {"a": 5}, [(5,)]),
    ("select 1 as x where not? = 4", [5], [(1,)]),
    ("SELECT? as x", [5], [(5,)]),
])
def test_a_marker_written_right_after_a_word_is_a_variable_of_its_own(conn, server, sql, params, rows):
    # The marker became "@a" right behind the word: "SELECT@a", "and@a", "then@p0", which
    # the server read as one name ("@" goes on a name) and refused.
    cur = conn.cursor()
    server.requests.clear()
    cur.execute(sql, params)
    assert [tuple(r) for r in cur.fetchall()] == rows
    text = server.requests.entries()[-1].params[0].value
    assert all(f"{word}@" not in text.lower() for word in ("select", "and", "then", "else", "not"))


@pytest.mark.parametrize("sql,params,rows", [
    ("exec st_noop; select :a as x", {"a": 7}, [(7,)]),
    ("exec st_noop;select :a as x", {"a": 7}, [(7,)]),
    ("exec st_noop\nselect :a as x", {"a": 7}, [(7,)]),
    # T-SQL block comments nest: nothing inside one is a marker
    ("select :a as x /* a /* :b */ c */", {"a": 1}, [(1,)]),
    ("select :a /* x /* :b */ y */ + :c as x", {"a": 2, "c": 3}, [(5,)]),
    ("/* a /* :b */ c */ select :a as x", {"a": 4}, [(4,)]),
])
def test_a_call_ended_by_a_semicolon_and_a_nested_comment_leave_the_markers_after_them(conn, peer, sql, params,
                                                                                       rows):
    # "exec p; select :a" was refused before anything went out ("Expected OverloadNo"), the
    # ";" read as the start of a procedure number; a marker inside a nested comment was taken
    # for a parameter, and the comment's end for text of the statement.
    cur = conn.cursor()
    proc = "st_noop_" + uuid.uuid4().hex[:12]
    sql = sql.replace("st_noop", proc)
    cur.execute(f"CREATE PROCEDURE {proc} AS RETURN 0")
    cur.execute(sql, params)
    assert [tuple(r) for r in cur.fetchall()] == rows
    with peer.cursor() as p:
        p.execute(sql.replace(":a", "%(a)s").replace(":c", "%(c)s").replace(":b", "b"), params)
        while p.description is None and p.nextset():
            pass
        assert p.fetchall() == rows
