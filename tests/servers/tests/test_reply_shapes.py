"""Replies shaped as SQL Server shapes them, pinned token by token: fixed-length types for
values that cannot be NULL, DONEPROC after EXEC in SQL text, no DONE_INXACT, batches that
abort, the set of DONE tokens, column flags, and the smaller rules."""
from __future__ import annotations

import datetime as dt
import json
import os
import struct
import subprocess

import pytest

from tdsserver import Faults

import rawtds
from tdsreply import Col, names, tokens

DONE_MORE, DONE_ERROR, DONE_COUNT = 0x01, 0x02, 0x10
SELECT, EXECUTE = 0xC1, 0xE0
COMPUTED, UPDATABLE_UNKNOWN, NULLABLE = 0x20, 0x08, 0x01
INT4, INTN = 0x38, 0x26


class Conn:
    def __init__(self, info):
        self.raw = rawtds.Raw(info.host, info.port)
        self.raw.login(info.user, info.password, "tessaly")

    def payload(self, sql):
        self.raw.send(rawtds.packet(1, rawtds.sql_batch(sql)))
        ptype, payload = self.raw.read_message()
        assert ptype == 4
        return payload

    def reply(self, sql):
        return tokens(self.payload(sql))


@pytest.fixture
def conn(real_server):
    c = Conn(real_server)
    yield c
    c.raw.close()


def int4_row(v):
    return ("ROW", [struct.pack("<i", v)])


def test_select_1_is_an_int4_expression_byte_for_byte(conn):
    assert conn.payload("SELECT 1") == bytes.fromhex(
        "81 0100 00000000 2000 38 00"          # one column: user type 0, computed, INT4, no name
        "D1 01000000"                           # the row
        "FD 1000 C100 0100000000000000")        # DONE COUNT, SELECT, 1 row


FIXED_TABLE = [
    # (declaration, literal, fixed type id, value bytes, nullable type info)
    ("tinyint", "255", 0x30, b"\xff", b"\x26\x01"),
    ("smallint", "-2", 0x34, struct.pack("<h", -2), b"\x26\x02"),
    ("int", "7", 0x38, struct.pack("<i", 7), b"\x26\x04"),
    ("bigint", str(2 ** 40), 0x7F, struct.pack("<q", 2 ** 40), b"\x26\x08"),
    ("bit", "1", 0x32, b"\x01", b"\x68\x01"),
    ("real", "1.5", 0x3B, struct.pack("<f", 1.5), b"\x6d\x04"),
    ("float", "-2.25", 0x3E, struct.pack("<d", -2.25), b"\x6d\x08"),
    ("money", "1.2345", 0x3C, struct.pack("<iI", 0, 12345), b"\x6e\x08"),
    ("smallmoney", "-1", 0x7A, struct.pack("<i", -10000), b"\x6e\x04"),
    ("datetime", "'2001-02-03 04:05:06'", 0x3D,
     struct.pack("<iI", (dt.date(2001, 2, 3) - dt.date(1900, 1, 1)).days, (4 * 3600 + 5 * 60 + 6) * 300), b"\x6f\x08"),
    ("smalldatetime", "'2000-01-01 00:01'", 0x3A,
     struct.pack("<HH", (dt.date(2000, 1, 1) - dt.date(1900, 1, 1)).days, 1), b"\x6f\x04"),
]


@pytest.mark.parametrize("old_forms", [False, True], ids=["fixed", "nullable-switch"])
def test_not_null_table_of_each_fixed_type(make_server, old_forms):
    info = make_server(engine=None, faults=Faults(nullable_fixed_types=old_forms))
    conn = Conn(info)
    try:
        cols = ", ".join(f"c{i} {decl} NOT NULL" for i, (decl, *_) in enumerate(FIXED_TABLE))
        conn.reply(f"CREATE TABLE fx ({cols}, n int NULL)")
        conn.reply(f"INSERT INTO fx VALUES ({', '.join(lit for _, lit, *_ in FIXED_TABLE)}, NULL)")
        meta, row, done = conn.reply("SELECT * FROM fx")
        want_cols = []
        want_row = []
        for i, (decl, _, tid, value, ninfo) in enumerate(FIXED_TABLE):
            tid, info = (ninfo[0], ninfo[1:]) if old_forms else (tid, b"")
            want_cols.append(Col(0, UPDATABLE_UNKNOWN, tid, info, f"c{i}"))
            want_row.append(value)
        want_cols.append(Col(0, UPDATABLE_UNKNOWN | NULLABLE, INTN, b"\x04", "n"))
        assert meta == ("COLMETADATA", want_cols)
        assert row == ("ROW", want_row + [None])
        assert done == ("DONE", DONE_COUNT, SELECT, 1)
    finally:
        conn.raw.close()


def test_exec_of_a_procedure_ends_with_doneproc(conn):
    conn.reply("CREATE PROCEDURE shape_p AS SELECT 1 AS a; RETURN 5")
    meta, row, *rest = conn.reply("EXEC shape_p")
    assert meta == ("COLMETADATA", [Col(0, COMPUTED, INT4, b"", "a")]) and row == int4_row(1)
    assert rest == [("DONEINPROC", DONE_MORE | DONE_COUNT, SELECT, 1), ("RETURNSTATUS", 5),
                    ("DONEPROC", 0, EXECUTE, 0)]
    # more statements after it: DONEPROC has MORE set, the batch ends with its own DONE
    toks = conn.reply("EXEC shape_p; SELECT 2")
    assert toks[4] == ("DONEPROC", DONE_MORE, EXECUTE, 0)
    assert toks[5:] == [("COLMETADATA", [Col(0, COMPUTED, INT4, b"", "")]), int4_row(2),
                        ("DONE", DONE_COUNT, SELECT, 1)]


def test_an_error_inside_a_procedure_after_its_first_result_flags_its_statement_and_the_call(conn):
    conn.reply("CREATE PROCEDURE shape_late AS SELECT 5 AS a; SELECT 1/0 AS q")
    toks = conn.reply("EXEC shape_late; SELECT 2")
    assert names(toks) == ["COLMETADATA", "ROW", "DONEINPROC", "COLMETADATA", "ERROR", "DONEINPROC",
                           "RETURNSTATUS", "DONEPROC", "COLMETADATA", "ROW", "DONE"]
    assert toks[2] == ("DONEINPROC", DONE_MORE | DONE_COUNT, SELECT, 1)
    assert toks[4][1:4] == (8134, 1, 16)
    # the failed statement and the call that held it carry DONE_ERROR; the batch goes on
    assert toks[5] == ("DONEINPROC", DONE_MORE | DONE_ERROR, SELECT, 0)
    assert toks[7] == ("DONEPROC", DONE_MORE | DONE_ERROR, EXECUTE, 0)
    assert toks[10] == ("DONE", DONE_COUNT, SELECT, 1)
    # called by RPC the same; RAISERROR's statement is no SELECT
    conn.raw.send(rawtds.packet(3, rawtds.rpc("shape_late")))
    assert [t for t in tokens(conn.raw.read_message()[1]) if t[0].startswith("DONE")] == [
        ("DONEINPROC", DONE_MORE | DONE_COUNT, SELECT, 1), ("DONEINPROC", DONE_MORE | DONE_ERROR, SELECT, 0),
        ("DONEPROC", DONE_ERROR, EXECUTE, 0)]
    conn.reply("CREATE PROCEDURE shape_raise AS SELECT 5 AS a; RAISERROR('late', 16, 1)")
    assert [t for t in conn.reply("EXEC shape_raise") if t[0] in ("ERROR", "DONEINPROC", "DONEPROC")] == [
        ("DONEINPROC", DONE_MORE | DONE_COUNT, SELECT, 1), ("ERROR", 50000, 1, 16, "late"),
        ("DONEINPROC", DONE_MORE | DONE_ERROR, 0, 0), ("DONEPROC", DONE_ERROR, EXECUTE, 0)]


def test_exec_sp_executesql_sends_doneinproc_returnstatus_doneproc(conn):
    assert conn.reply("EXEC sp_executesql N'SELECT 1'") == [
        ("COLMETADATA", [Col(0, COMPUTED, INT4, b"", "")]), int4_row(1),
        ("DONEINPROC", DONE_MORE | DONE_COUNT, SELECT, 1), ("RETURNSTATUS", 0), ("DONEPROC", 0, EXECUTE, 0)]


def test_transaction_state_travels_in_envchange_not_in_done(conn):
    toks = conn.reply("BEGIN TRAN; SELECT 1; COMMIT")
    assert names(toks) == ["ENVCHANGE", "DONE", "COLMETADATA", "ROW", "DONE", "ENVCHANGE", "DONE"]
    begin, commit = toks[0], toks[5]
    descriptor = begin[2][1:9]
    assert begin == ("ENVCHANGE", 8, b"\x08" + descriptor + b"\x00")
    assert commit == ("ENVCHANGE", 9, b"\x00\x08" + descriptor)
    assert [t for t in toks if t[0] == "DONE"] == [
        ("DONE", DONE_MORE, 0, 0), ("DONE", DONE_MORE | DONE_COUNT, SELECT, 1), ("DONE", 0, 0, 0)]


def test_conversion_error_ends_the_batch(conn):
    toks = conn.reply("SELECT 1; SELECT CAST('x' AS int); SELECT 2")
    assert toks == [
        ("COLMETADATA", [Col(0, COMPUTED, INT4, b"", "")]), int4_row(1), ("DONE", DONE_MORE | DONE_COUNT, SELECT, 1),
        ("COLMETADATA", [Col(0, COMPUTED, INT4, b"", "")]),
        ("ERROR", 245, 1, 16, "Conversion failed when converting the varchar value 'x' to data type int."),
        ("DONE", DONE_ERROR, SELECT, 0)]          # SELECT 2 never runs


def test_missing_table_ends_the_batch_and_a_missing_column_stops_it_before_it_runs(conn):
    conn.reply("CREATE TABLE shape_t (a int NOT NULL)")
    assert conn.reply("SELECT 1; SELECT * FROM nosuch; SELECT 2") == [
        ("COLMETADATA", [Col(0, COMPUTED, INT4, b"", "")]), int4_row(1), ("DONE", DONE_MORE | DONE_COUNT, SELECT, 1),
        ("ERROR", 208, 1, 16, "Invalid object name 'nosuch'."), ("DONE", DONE_ERROR, 0, 0)]
    # the table exists, so the batch fails to compile: not even SELECT 1 runs
    assert conn.reply("SELECT 1; SELECT nosuch FROM shape_t; SELECT 2") == [
        ("ERROR", 207, 1, 16, "Invalid column name 'nosuch'."), ("DONE", DONE_ERROR, 0, 0)]
    # a table the batch creates itself is resolved when the statement runs
    toks = conn.reply("CREATE TABLE #later (a int); INSERT INTO #later VALUES (1); SELECT nosuch FROM #later; SELECT 2")
    assert names(toks) == ["DONE", "DONE", "ERROR", "DONE"] and toks[2][1] == 207


def test_declare_sends_no_done_and_nocount_in_a_procedure_keeps_only_result_dones(conn):
    assert names(conn.reply("DECLARE @x int; DECLARE @t TABLE (a int); SELECT 1")) == ["COLMETADATA", "ROW", "DONE"]
    conn.reply("CREATE TABLE shape_n (a int); INSERT INTO shape_n VALUES (1)")
    conn.reply("CREATE PROCEDURE shape_q AS SET NOCOUNT ON; DECLARE @x int = 1; UPDATE shape_n SET a = a + @x; "
               "SELECT a FROM shape_n")
    toks = conn.reply("EXEC shape_q")
    assert names(toks) == ["COLMETADATA", "ROW", "DONEINPROC", "RETURNSTATUS", "DONEPROC"]
    assert toks[2] == ("DONEINPROC", DONE_MORE, SELECT, 0)      # no count under NOCOUNT ON


SELECT_WITHOUT_RESULT = [
    # (statement, its count) of SELECTs that give no result set: their reply is one DONE
    # naming the statement SELECT, with its count
    ("SELECT v INTO #shape_r FROM (VALUES (1), (2), (3)) x(v)", 3),
    ("DECLARE @x int; SELECT @x = MAX(a) FROM shape_s", 1),
    ("DECLARE @x int; SELECT @x = a FROM shape_s", 2),
]


def test_a_select_without_a_result_set_ends_with_a_counted_select_done(conn):
    conn.reply("CREATE TABLE shape_s (a int); INSERT INTO shape_s VALUES (1), (2)")
    for statement, count in SELECT_WITHOUT_RESULT:
        assert conn.reply(statement) == [("DONE", DONE_COUNT, SELECT, count)], statement
    # inside a procedure the same statement ends with a DONEINPROC of its own
    conn.reply("CREATE PROCEDURE shape_into AS SELECT a INTO #shape_p FROM shape_s")
    assert conn.reply("EXEC shape_into")[0] == ("DONEINPROC", DONE_MORE | DONE_COUNT, SELECT, 2)


def test_tedious_reads_a_select_without_a_result_set_as_the_server_sends_it(real_server, tedious_dir):
    # tedious's own token parser: the DONE names the statement SELECT and carries its count,
    # and the request's row count is that count.
    info = real_server
    job = dict(host=info.host, port=info.port, user=info.user, password=info.password, database="tessaly",
               batches=["CREATE TABLE shape_s (a int); INSERT INTO shape_s VALUES (1), (2)"]
               + [statement for statement, _ in SELECT_WITHOUT_RESULT])
    r = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "tedious_done_tokens.js")],
                       input=json.dumps(job), capture_output=True, text=True, timeout=60, cwd=tedious_dir)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    report = json.loads(r.stdout)
    assert report["login"] == "ok", report
    for (statement, count), batch in zip(SELECT_WITHOUT_RESULT, report["batches"][1:]):
        assert batch["error"] is None, batch
        assert batch["tokens"] == [{"name": "DONE", "curCmd": SELECT, "rowCount": count}], statement
        assert batch["rowCount"] == count, statement


def test_result_set_cut_short_inside_try_still_ends_with_its_done(conn):
    conn.reply("CREATE TABLE shape_c (id int, s varchar(5)); INSERT INTO shape_c VALUES (1, '1'), (2, 'x')")
    toks = conn.reply("BEGIN TRY SELECT CAST(s AS int) FROM shape_c END TRY "
                      "BEGIN CATCH SELECT ERROR_NUMBER() END CATCH")
    assert names(toks) == ["COLMETADATA", "ROW", "DONE", "COLMETADATA", "ROW", "DONE"]
    assert toks[1] == int4_row(1)
    assert toks[2] == ("DONE", DONE_MORE | DONE_ERROR, SELECT, 0)
    assert toks[4] == int4_row(245)


def test_expression_columns_are_computed_and_isnull_coalesce_nullability(conn):
    conn.reply("CREATE TABLE shape_f (a int NOT NULL, n int NULL); INSERT INTO shape_f VALUES (1, NULL)")
    meta = conn.reply("SELECT a, n, a + 1, COALESCE(a, 0), COALESCE(n, 0), ISNULL(n, 0), ISNULL(a, n) FROM shape_f")[0]
    assert [(c.flags, c.type_id) for c in meta[1]] == [
        (UPDATABLE_UNKNOWN, INT4), (UPDATABLE_UNKNOWN | NULLABLE, INTN),
        (COMPUTED, INT4),                       # a + 1
        (COMPUTED, INT4),                       # COALESCE: NOT NULL when every argument is
        (COMPUTED | NULLABLE, INTN),            # ... nullable otherwise
        (COMPUTED, INT4),                       # ISNULL: the replacement's nullability
        (COMPUTED | NULLABLE, INTN)]


def test_set_language_sends_envchange_and_info(conn):
    lang = "us_english".encode("utf-16-le")
    assert conn.reply("SET LANGUAGE us_english") == [
        ("ENVCHANGE", 2, bytes([10]) + lang + bytes([10]) + lang),
        ("INFO", 5703, 1, 0, "Changed language setting to us_english."), ("DONE", 0, 0, 0)]


def test_rowversion_column_is_timestamp_not_null_and_moves_on_update(conn):
    conn.reply("CREATE TABLE shape_rv (a int NOT NULL, rv rowversion); INSERT INTO shape_rv (a) VALUES (1)")
    meta, row, _ = conn.reply("SELECT rv FROM shape_rv")
    assert meta == ("COLMETADATA", [Col(0x50, UPDATABLE_UNKNOWN, 0xAD, b"\x08\x00", "rv")])
    first = row[1][0]
    assert len(first) == 8
    conn.reply("UPDATE shape_rv SET a = 2")
    second = conn.reply("SELECT rv FROM shape_rv")[1][1][0]
    assert second > first
    assert conn.reply("INSERT INTO shape_rv VALUES (3, 0x01)")[0][1] == 273


def test_xml_goes_out_with_unknown_total_length(conn):
    meta, row, _ = conn.reply("SELECT CAST('<a/>' AS xml)")
    assert meta[1][0].type_id == 0xF1
    assert row == ("ROW", [(0xFFFFFFFFFFFFFFFE, "<a/>".encode("utf-16-le"))])


def test_int_overflow_into_tinyint_is_error_220(conn):
    assert conn.reply("SELECT CAST(300 AS tinyint)")[1] == (
        "ERROR", 220, 2, 16, "Arithmetic overflow error for data type tinyint, value = 300.")
