"""What RPC, transaction-manager and bulk-load requests reach in the engine: numbered
procedures, table types, the transaction-manager steps and the rows of a bulk load."""
from types import SimpleNamespace

from engine_helpers import errors, ok, rows, scalar
from tdsserver.results import Done, EnvChange, Message, RpcArg, SqlType


def numbers(events):
    return [e.number for e in events if isinstance(e, Message) and e.is_error]


def test_numbered_procedures_and_drop_of_the_group(sess):
    ok(sess, "CREATE PROC np AS SELECT 1")
    ok(sess, "CREATE PROC np;2 @x int AS SELECT @x * 2")
    assert scalar(sess, "EXEC np;2 21") == 42 and scalar(sess, "EXEC np") == 1
    assert [e.number for e in errors(sess, "CREATE PROC np;2 AS SELECT 3")] == [2714]
    ok(sess, "DROP PROC np")
    assert [e.number for e in errors(sess, "EXEC np;2 1")] == [2812]


def test_table_types_and_readonly_parameters(sess):
    ok(sess, "CREATE TYPE tt1 AS TABLE (a int)")
    ok(sess, "CREATE PROC tt_user @t tt1 READONLY AS SELECT COUNT(*) FROM @t")
    ok(sess, "CREATE PROC tt_mod @t tt1 READONLY AS INSERT INTO @t VALUES (1)")
    assert scalar(sess, "DECLARE @v tt1; INSERT INTO @v VALUES (1), (2); EXEC tt_user @v") == 2
    for sql, number in (("CREATE TYPE tt1 AS TABLE (a int)", 2714), ("DROP TYPE no_such_type", 218),
                        ("DROP TYPE tt1", 3732), ("DECLARE @v tt1; EXEC tt_mod @v", 10700)):
        assert [e.number for e in errors(sess, sql)] == [number], sql


def test_table_parameter_from_rpc_value(sess):
    ok(sess, "CREATE TYPE pairs AS TABLE (k int, v nvarchar(10))")
    ok(sess, "CREATE PROC sum_k @p pairs READONLY AS SELECT SUM(k), MAX(v) FROM @p")
    col = lambda t: SimpleNamespace(default=False, info=SimpleNamespace(sql_type=t))  # noqa: E731
    tv = SimpleNamespace(type_name=("", "dbo", "pairs"), columns=[col(SqlType("int")), col(SqlType("nvarchar", 5))],
                         rows=[(1, "a"), (2, "zz")])
    # rows are read as the events come (the table parameter is gone once the call ends)
    got = [list(e.rows) for e in sess.execute_procedure("sum_k", [RpcArg(None, SqlType("table", table_type="pairs"),
                                                                          tv)]) if hasattr(e, "rows")]
    assert got == [[(3, "zz")]]


def test_transaction_manager_steps(sess):
    assert [e.kind for e in sess.tm_begin(5, "t1") if isinstance(e, EnvChange)] == ["begin_tran"]
    assert numbers(sess.tm_save("")) == [50000]
    assert sess.tm_save("s1")[-1] == Done(None)
    assert numbers(sess.tm_rollback("nosuch")) == [6401]
    assert not any(isinstance(e, EnvChange) for e in sess.tm_rollback("s1", begin_new=True))
    assert sess.trancount == 1 and sess.isolation_level == 5
    kinds = [e.kind for e in sess.tm_commit("", begin_new=True, isolation=2) if isinstance(e, EnvChange)]
    assert kinds == ["commit_tran", "begin_tran"] and sess.trancount == 1
    assert numbers(sess.tm_rollback("t1")) == [6401]       # the new transaction has no name
    sess.tm_rollback("")
    assert numbers(sess.tm_commit()) == [3902] and numbers(sess.tm_save("x")) == [628]


def test_bulk_load_defaults_identity_and_errors(sess):
    ok(sess, "CREATE TABLE bt (id int IDENTITY, a int NOT NULL, b nvarchar(5) DEFAULT N'd')")
    assert [e.number for e in errors(sess, "INSERT BULK bt (nosuch int)")] == [207]
    cols = [SimpleNamespace(info=SimpleNamespace(sql_type=SqlType("int"))) for _ in range(3)]
    ok(sess, "INSERT BULK bt (id int, a int, b nvarchar(5))")
    assert sess.bulk_load(cols, [(100, 1, None)]) == [Done(1)]     # id numbered by the server, NULL -> default
    ok(sess, "INSERT BULK bt (id int, a int, b nvarchar(5)) WITH (KEEP_IDENTITY, KEEP_NULLS)")
    sess.bulk_load(cols, [(100, 2, None)])
    assert rows(sess, "SELECT id, a, b FROM bt ORDER BY id") == [(1, 1, "d"), (100, 2, None)]
    ok(sess, "INSERT BULK bt (a int)")
    assert numbers(sess.bulk_load(cols[:1], [(None,)])) == [515]
    assert numbers(sess.bulk_load(cols[:1], [(1,)])) == [4804]     # no INSERT BULK pending any more


def test_catalogue_texts_a_metadata_client_sends(sess):
    ok(sess, "CREATE TABLE T (id int PRIMARY KEY, name nvarchar(20) UNIQUE, p int REFERENCES T (id))")
    ok(sess, "CREATE VIEW V AS SELECT id FROM T")
    ok(sess, "CREATE PROC p @a int, @b varchar(10) OUTPUT AS RETURN 0")
    ok(sess, "CREATE PROC p;2 AS RETURN 0")
    cases = [
        ("exec sys.sp_tables_rowset2 NULL", lambda r: [(x[2], x[3]) for x in r] == [("T", "TABLE"), ("V", "VIEW")]),
        ("exec sys.sp_tables_rowset2 'dbo', 'VIEW'", lambda r: [x[2] for x in r] == ["V"]),
        ("exec dbo.sp_tables null, 'dbo', null, \"'VIEW'\"", lambda r: [x[2] for x in r] == ["V"]),
        ("exec sys.sp_columns_rowset 'T', NULL, NULL", lambda r: [(x[3], x[6], x[11]) for x in r]
         == [("id", 1, 3), ("name", 2, 130), ("p", 3, 3)]),
        ("exec sys.sp_procedures_rowset2 null", lambda r: [x[2] for x in r if x[1] == "dbo"] == ["p;1", "p;2"]),
        # group NULL: the parameters of every numbered procedure of the name
        ("exec sys.sp_procedure_params_managed 'p', NULL, NULL, NULL",
         lambda r: [(x[2], x[3], x[4], x[5]) for x in r] == [("p;1", "@RETURN_VALUE", 0, 4), ("p;1", "@a", 1, 1),
                                                              ("p;1", "@b", 2, 2), ("p;2", "@RETURN_VALUE", 0, 4)]),
        ("exec sys.sp_procedure_params_100_rowset2 NULL, '@b'", lambda r: [(x[2], x[3]) for x in r] == [("p;1", "@b")]),
        ("exec sys.sp_indexes_rowset T, NULL, NULL", lambda r: sorted((x[17], x[6], x[7]) for x in r)
         == [("id", True, True), ("name", False, True)]),
        ("exec sys.sp_table_constraints_rowset 'T', NULL, NULL, NULL, NULL, NULL, 'PRIMARY KEY FOREIGN KEY'",
         lambda r: sorted(x[6] for x in r) == ["FOREIGN KEY", "PRIMARY KEY"]),
        ("EXEC sys.sp_databases", lambda r: [x[0] for x in r] == ["master", "tessaly"]),
        ("exec dbo.sp_stored_procedures null, dbo", lambda r: [x[2] for x in r] == ["p;1", "p;2"]),
        ("exec dbo.sp_sproc_columns 'p;1', 'dbo', NULL, NULL",
         lambda r: [(x[3], x[4], x[5], x[17]) for x in r] == [("@RETURN_VALUE", 5, 4, 0), ("@a", 1, 4, 1),
                                                               ("@b", 2, 12, 2)]),
    ]
    for sql, check in cases:
        assert check(rows(sess, sql)), sql
