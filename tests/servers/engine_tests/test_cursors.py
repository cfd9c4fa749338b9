"""Server cursors through the engine's RPC entry point: the fetch types over a static cursor,
what keyset, dynamic and forward-only cursors see of other sessions' changes, positioned
changes, downgrades, bound statement parameters, bounds, and freeing."""
import pytest

from engine_helpers import ok, rows
from tdsserver.results import Done, Message, ResultSet, ReturnStatus, RpcArg, SqlType

INT = SqlType("int")
NTEXT = SqlType("nvarchar", -1)
KEYSET, DYNAMIC, FORWARD_ONLY, STATIC, FAST_FORWARD = 0x1, 0x2, 0x4, 0x8, 0x10
READ_ONLY, OPTIMISTIC_VALUES = 0x1, 0x8
FIRST, NEXT, PREV, LAST, ABSOLUTE, RELATIVE, REFRESH, INFO, PREV_NOADJUST = (
    0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x80, 0x100, 0x200)


class Call:
    """One cursor procedure call: its status, output values (by argument index), the rows of
    its result (values, ROWSTAT) and its error numbers."""

    def __init__(self, sess, proc, args):
        self.events = []
        for ev in sess.execute_procedure(proc, args):
            if isinstance(ev, ResultSet):
                ev.rows = list(ev.rows)
            self.events.append(ev)
        self.status = next((e.value for e in self.events if isinstance(e, ReturnStatus)), None)
        self.outputs = {i: v for i, _, _, v in sess.output_params}
        sets = [e for e in self.events if isinstance(e, ResultSet)]
        self.columns = sets[-1].columns if sets else None
        self.rows = [tuple(r) for r in sets[-1].rows] if sets else []
        self.errors = [e.number for e in self.events if isinstance(e, Message) and e.is_error]
        self.infos = [e.number for e in self.events if isinstance(e, Message) and not e.is_error]

    @property
    def ids(self):
        return [r[0] for r in self.rows]


def arg(value, typ=INT, output=False, name=None):
    return RpcArg(name, typ, value, output)


def open_cursor(sess, sql, scrollopt, ccopt=READ_ONLY, *extra):
    c = Call(sess, "sp_cursoropen", [arg(None, output=True), arg(sql, NTEXT), arg(scrollopt, output=True),
                                     arg(ccopt, output=True), arg(0, output=True)] + list(extra))
    return c, c.outputs.get(0)


def fetch(sess, handle, ftype, rownum=0, nrows=1):
    return Call(sess, "sp_cursorfetch", [arg(handle), arg(ftype), arg(rownum), arg(nrows)])


def cursor_op(sess, handle, optype, rownum, table="", values=()):
    return Call(sess, "sp_cursor", [arg(handle), arg(optype), arg(rownum), arg(table, SqlType("nvarchar", 128))]
                + [arg(v, SqlType("nvarchar", 20) if isinstance(v, str) else INT, name=n) for n, v in values])


@pytest.fixture
def ten(sess):
    ok(sess, "CREATE TABLE ten (id int PRIMARY KEY, name varchar(10))")
    ok(sess, "INSERT INTO ten SELECT value, 'n' + CAST(value AS varchar(3)) FROM GENERATE_SERIES(1, 10)")
    return sess


def test_open_describes_the_rows_with_a_hidden_rowstat_and_counts_them(ten):
    c, handle = open_cursor(ten, "SELECT id, name AS label, id * 2 AS twice FROM ten ORDER BY id", KEYSET, 0x4)
    assert c.status == 0 and not c.errors and c.rows == []
    assert [col.name for col in c.columns] == ["id", "label", "twice", "ROWSTAT"]
    assert c.columns[-1].hidden and all(col.nullable for col in c.columns[:-1])
    assert c.outputs == {0: handle, 2: KEYSET, 3: 0x4, 4: 10}
    browse = [e for e in c.events if isinstance(e, ResultSet)][0].browse
    assert browse.tables == [("dbo", "ten")]
    assert browse.columns == [(1, 1, 0x08, "id"), (2, 1, 0x20, "name"), (3, 0, 0x04, None), (4, 0, 0x04, None)]


# (fetch type, rownum, nrows) -> ids, over rows 1..10: the block rules of every fetch type
STATIC_SCRIPT = [
    (FIRST, 0, 3, [1, 2, 3]),
    (NEXT, 0, 3, [4, 5, 6]),
    (PREV, 0, 2, [2, 3]),
    (PREV, 0, 5, [1, 2, 3, 4, 5]),       # before row 1 by less than a block: starts at row 1
    (PREV, 0, 2, []),                    # from row 1: before the first row
    (NEXT, 0, 2, [1, 2]),
    (RELATIVE, 3, 2, [4, 5]),
    (RELATIVE, -9, 2, []),               # further back than a block: before the first row
    (ABSOLUTE, -2, 2, [9, 10]),
    (NEXT, 0, 2, []),                    # after the last row
    (PREV, 0, 3, [8, 9, 10]),            # from after the end: the last block
    (ABSOLUTE, 3, 1, [3]),
    (PREV_NOADJUST, 0, 5, [1, 2]),       # only the rows before the current block
    (LAST, 0, 3, [8, 9, 10]),
    (REFRESH, 0, 0, [8, 9, 10]),
    (ABSOLUTE, 11, 1, []),
    (ABSOLUTE, 0, 1, []),
    (FIRST, 0, 0, []),                   # no rows asked: before the first row
    (NEXT | 0x400, 0, 1, [1]),           # skip-update-concurrency rides along
]


def test_fetch_types_over_a_static_cursor(ten):
    _, h = open_cursor(ten, "SELECT id FROM ten ORDER BY id", STATIC)
    for ftype, rownum, nrows, want in STATIC_SCRIPT:
        c = fetch(ten, h, ftype, rownum, nrows)
        assert (c.status, c.ids) == (0, want), (hex(ftype), rownum, nrows)
        assert all(r[-1] == 1 for r in c.rows)


@pytest.mark.parametrize("moves,rownum,nrows", [
    ([(ABSOLUTE, 5, 2)], 5, 10), ([(FIRST, 0, 0)], 0, 10), ([(LAST, 0, 0)], -1, 10), ([], 0, 10)])
def test_info_fetch_answers_position_and_count(ten, moves, rownum, nrows):
    _, h = open_cursor(ten, "SELECT id FROM ten", KEYSET, 0x4)
    for m in moves:
        fetch(ten, h, *m)
    c = Call(ten, "sp_cursorfetch", [arg(h), arg(INFO), arg(99, output=True), arg(99, output=True)])
    assert (c.status, c.rows, c.outputs) == (0, [], {2: rownum, 3: nrows})


def test_what_each_type_sees_of_another_sessions_changes(engine, ten):
    other = engine.open_session(database="tessaly", user="sa", spid=52)
    try:
        handles = {kind: open_cursor(ten, "SELECT id, name FROM ten WHERE id <= 6 ORDER BY id", kind, 0x4)[1]
                   for kind in (STATIC, KEYSET, DYNAMIC)}
        for h in handles.values():
            fetch(ten, h, FIRST, 0, 1)
        ok(other, "DELETE FROM ten WHERE id = 2; UPDATE ten SET name = 'new' WHERE id = 3; "
                  "INSERT INTO ten VALUES (0, 'zero')")
        seen = {kind: fetch(ten, h, NEXT, 0, 3).rows for kind, h in handles.items()}
        assert seen[STATIC] == [(2, "n2", 1), (3, "n3", 1), (4, "n4", 1)]
        assert seen[KEYSET] == [(None, None, 2), (3, "new", 1), (4, "n4", 1)]
        assert seen[DYNAMIC] == [(3, "new", 1), (4, "n4", 1), (5, "n5", 1)]
        assert fetch(ten, handles[DYNAMIC], FIRST, 0, 2).rows == [(0, "zero", 1), (1, "n1", 1)]
        assert fetch(ten, handles[KEYSET], FIRST, 0, 1).ids == [1]
        # no absolute moves on a dynamic cursor
        c = fetch(ten, handles[DYNAMIC], ABSOLUTE, 2, 1)
        assert (c.status, c.errors) == (1, [16911])
    finally:
        other.close()


def test_dynamic_position_survives_the_deletion_of_its_row(engine, ten):
    other = engine.open_session(database="tessaly", user="sa", spid=52)
    try:
        _, h = open_cursor(ten, "SELECT id FROM ten ORDER BY id", DYNAMIC, 0x4)
        assert fetch(ten, h, ABSOLUTE | 0, 0, 0).errors == [16911]
        assert fetch(ten, h, RELATIVE, 4, 1).ids == [4]
        ok(other, "DELETE FROM ten WHERE id IN (4, 5)")
        assert fetch(ten, h, NEXT, 0, 1).ids == [6]
        assert fetch(ten, h, PREV_NOADJUST, 0, 1).ids == [3]
        assert fetch(ten, h, REFRESH, 0, 1).ids == [3]
    finally:
        other.close()


def test_forward_only_and_fast_forward_with_auto_close(ten):
    _, h = open_cursor(ten, "SELECT id FROM ten ORDER BY id", FORWARD_ONLY)
    assert fetch(ten, h, NEXT, 0, 4).ids == [1, 2, 3, 4]
    c = fetch(ten, h, PREV, 0, 1)
    assert (c.status, c.errors) == (1, [16911])
    assert fetch(ten, h, NEXT, 0, 100).ids == [5, 6, 7, 8, 9, 10]
    c, h = open_cursor(ten, "SELECT id FROM ten ORDER BY id", FAST_FORWARD | 0x4000)
    assert c.outputs[2] == FAST_FORWARD and c.outputs[4] == -1
    assert (fetch(ten, h, NEXT, 0, 8).status, fetch(ten, h, NEXT, 0, 8).status) == (0, 16)
    assert fetch(ten, h, NEXT, 0, 1).errors == [16999]  # closed by the end it reached


def test_auto_fetch_returns_the_first_rows_with_the_open(ten):
    c, h = open_cursor(ten, "SELECT id FROM ten ORDER BY id", FAST_FORWARD | 0x2000)
    assert c.ids == [] and c.status == 0
    c = Call(ten, "sp_cursoropen", [arg(None, output=True), arg("SELECT id FROM ten ORDER BY id", NTEXT),
                                    arg(FAST_FORWARD | 0x2000, output=True), arg(1, output=True),
                                    arg(3, output=True)])
    assert c.ids == [1, 2, 3] and c.status == 0


def test_positioned_changes_through_a_keyset_cursor(engine, ten):
    other = engine.open_session(database="tessaly", user="sa", spid=52)
    try:
        _, h = open_cursor(ten, "SELECT id, name FROM ten ORDER BY id", KEYSET, OPTIMISTIC_VALUES)
        assert fetch(ten, h, ABSOLUTE, 2, 3).ids == [2, 3, 4]
        c = cursor_op(ten, h, 0x21, 1, "ten", [("@name", "two")])
        assert (c.status, c.errors, [e.rowcount for e in c.events if isinstance(e, Done)]) == (0, [], [1])
        assert cursor_op(ten, h, 0x22, 3, "[dbo].[ten]").status == 0
        ok(other, "UPDATE ten SET name = 'theirs' WHERE id = 3")
        c = cursor_op(ten, h, 0x21, 2, "ten", [("@name", "mine")])
        assert (c.status, c.errors) == (1, [16934])  # changed since the fetch: optimistic check
        c = cursor_op(ten, h, 0x28, 0)
        assert c.rows == [(2, "two", 1), (3, "theirs", 1), (None, None, 2)]
        assert cursor_op(ten, h, 0x21, 2, "", [(None, 3), (None, "mine")]).status == 0  # by column order
        assert cursor_op(ten, h, 0x04, 0, "ten", [("@id", 11), ("@name", "new")]).status == 0
        for args, number in ((("ten", 0x21, 9), 16930), (("other_table", 0x22, 1), 16933),
                             (("ten", 0x21, 1, [("@nope", 1)]), 207), (("ten", 0x80, 1), 16902)):
            table, optype, rownum, *values = args
            c = cursor_op(ten, h, optype, rownum, table, values[0] if values else ())
            assert (c.status, c.errors) == (1, [number]), args
        assert rows(ten, "SELECT id, name FROM ten WHERE id IN (2, 3, 4, 11) ORDER BY id") == [
            (2, "two"), (3, "mine"), (11, "new")]
    finally:
        other.close()


def test_static_cursors_and_expressions_are_read_only(ten):
    _, h = open_cursor(ten, "SELECT id, name FROM ten", STATIC, OPTIMISTIC_VALUES)
    fetch(ten, h, FIRST, 0, 1)
    assert cursor_op(ten, h, 0x21, 1, "ten", [("@name", "x")]).errors == [16929]
    _, h = open_cursor(ten, "SELECT id, UPPER(name) AS u FROM ten", KEYSET, OPTIMISTIC_VALUES)
    fetch(ten, h, FIRST, 0, 1)
    assert cursor_op(ten, h, 0x21, 1, "ten", [(None, 1), (None, "X")]).errors == [16933]


@pytest.mark.parametrize("sql,scrollopt,ccopt,granted", [
    ("SELECT t.id FROM ten t JOIN ten u ON u.id = t.id", KEYSET, OPTIMISTIC_VALUES, (STATIC, READ_ONLY)),
    ("SELECT COUNT(*) FROM ten", DYNAMIC, OPTIMISTIC_VALUES, (STATIC, READ_ONLY)),
    ("SELECT DISTINCT name FROM ten", DYNAMIC | 0x8000 | 0x80000, 0x4, (STATIC, READ_ONLY)),
    ("SELECT id FROM ten", STATIC, 0x4, (STATIC, READ_ONLY)),
    ("SELECT id FROM ten", 0x88008, 0x18001, (STATIC, READ_ONLY)),
])
def test_downgrades(ten, sql, scrollopt, ccopt, granted):
    c, _ = open_cursor(ten, sql, scrollopt, ccopt)
    assert (c.status, c.outputs[2], c.outputs[3]) == (0,) + granted


def test_a_downgrade_the_request_does_not_accept_fails(ten):
    c, _ = open_cursor(ten, "SELECT COUNT(*) FROM ten", 0x38002, 0x48004)
    assert (c.status, c.errors) == (1, [16955])


def test_the_static_as_keyset_switch(ten):
    ten.cursor_static_as_keyset = True
    c, _ = open_cursor(ten, "SELECT id FROM ten", 0x88008, 0x18001)
    assert (c.status, c.outputs[2]) == (0, KEYSET)


def test_statement_parameters_are_bound_not_pasted(ten):
    decl = arg("@n varchar(40), @lo int", NTEXT)
    for value, want in (("n3", [3]), ("x' OR 1=1 --", [])):
        c, h = open_cursor(ten, "SELECT id FROM ten WHERE name = @n AND id >= @lo", KEYSET | 0x1000, 0x4,
                           decl, arg(value, SqlType("varchar", 40)), arg(1))
        assert c.status == 0 and fetch(ten, h, NEXT, 0, 20).ids == want


def test_not_a_select_runs_directly(ten):
    c, h = open_cursor(ten, "UPDATE ten SET name = 'all'", KEYSET)
    assert (c.status, c.infos, h) == (0, [16954], 0)
    assert rows(ten, "SELECT COUNT(*) FROM ten WHERE name = 'all'") == [(10,)]


def test_bounds_and_bad_handles(engine, ten):
    engine.max_cursors, engine.max_fetch_rows, engine.max_cursor_rows = 2, 5, 9
    handles = [open_cursor(ten, "SELECT id FROM ten WHERE id < 5", KEYSET)[1] for _ in range(2)]
    for c in (open_cursor(ten, "SELECT id FROM ten WHERE id < 5", KEYSET)[0],
              fetch(ten, handles[0], NEXT, 0, 6)):
        assert (c.status, c.errors) == (1, [50000])
    assert Call(ten, "sp_cursorclose", [arg(handles[1])]).status == 0
    c, _ = open_cursor(ten, "SELECT id FROM ten", STATIC)  # ten rows: more than the cursor may hold
    assert (c.status, c.errors) == (1, [50000])
    for c in (fetch(ten, handles[1], NEXT), Call(ten, "sp_cursorclose", [arg(12345)]),
              Call(ten, "sp_cursoroption", [arg(handles[1]), arg(3), arg(0)])):
        assert (c.status, c.errors) == (1, [16999])
    assert Call(ten, "sp_cursoroption", [arg(handles[0]), arg(2), arg("c1", SqlType("nvarchar", 10))]).status == 0
    assert Call(ten, "sp_cursoroption", [arg(handles[0]), arg(99), arg(0)]).errors == [16902]


def test_prepared_cursors(ten):
    c = Call(ten, "sp_cursorprepexec", [arg(None, output=True), arg(None, output=True),
                                        arg("@lo int", NTEXT), arg("SELECT id FROM ten WHERE id >= @lo", NTEXT),
                                        arg(KEYSET, output=True), arg(0x4, output=True), arg(0, output=True),
                                        arg(8)])
    prepared, h = c.outputs[0], c.outputs[1]
    assert c.status == 0 and c.outputs[6] == 3 and fetch(ten, h, NEXT, 0, 5).ids == [8, 9, 10]
    c = Call(ten, "sp_cursorexecute", [arg(prepared), arg(None, output=True), arg(STATIC, output=True),
                                       arg(READ_ONLY, output=True), arg(0, output=True), arg(9)])
    assert c.status == 0 and fetch(ten, c.outputs[1], NEXT, 0, 5).ids == [9, 10]
    assert Call(ten, "sp_cursorunprepare", [arg(prepared)]).status == 0
    assert Call(ten, "sp_cursorunprepare", [arg(prepared)]).errors == [8179]
    c = Call(ten, "sp_cursorprepare", [arg(None, output=True), arg("@lo int", NTEXT),
                                       arg("SELECT id FROM ten WHERE id >= @lo", NTEXT), arg(1),
                                       arg(KEYSET, output=True), arg(0x4, output=True)])
    assert (c.status, c.rows, c.outputs[4], c.outputs[5]) == (0, [], KEYSET, 0x4)
    c = Call(ten, "sp_cursorexecute", [arg(c.outputs[0]), arg(None, output=True), arg(None, output=True),
                                       arg(None, output=True), arg(0, output=True), arg(10)])
    assert (c.status, c.outputs[2], c.outputs[4]) == (0, KEYSET, 1)
    assert fetch(ten, c.outputs[1], NEXT, 0, 5).ids == [10]


def test_cursors_are_freed_with_their_session_and_sessions_share_a_transaction(engine, ten):
    sibling = engine.open_session(database="tessaly", user="sa", spid=51, share_with=ten)
    try:
        _, mine = open_cursor(ten, "SELECT id FROM ten", KEYSET)
        _, theirs = open_cursor(sibling, "SELECT id FROM ten", KEYSET)
        assert fetch(sibling, mine, NEXT).ids == [1]  # one connection: its cursors serve every session
        ok(ten, "BEGIN TRANSACTION; DELETE FROM ten WHERE id = 1")
        assert sibling.trancount == 1 and rows(sibling, "SELECT COUNT(*) FROM ten") == [(9,)]
        ok(sibling, "INSERT INTO ten VALUES (42, 'x')")
    finally:
        sibling.close()
    assert set(ten.group.cursors) == {mine}
    assert ten.trancount == 1  # the transaction outlives one of its sessions
    ok(ten, "ROLLBACK")
    assert rows(ten, "SELECT COUNT(*) FROM ten") == [(10,)]
    assert engine.store.tran_owner is None
