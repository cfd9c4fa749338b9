"""Server cursors through FreeTDS's ODBC driver, called with ctypes (pyodbc cannot set a cursor
type): static, keyset and dynamic cursors scrolled with SQLFetchScroll, changes made by another
connection, positioned update and delete with SQLSetPos, and closing. The driver sends the
sp_cursor* procedures; the request log shows which."""
from __future__ import annotations

import itertools
import time

import pytest

import odbcapi as O

_names = itertools.count()
KINDS = {"static": O.STATIC, "keyset": O.KEYSET, "dynamic": O.DYNAMIC}
ROWS = [(i, f"n{i}") for i in range(1, 7)]


@pytest.fixture(scope="module")
def env(odbc_env):
    e = O.OdbcEnv()
    yield e
    e.close()


def cs(info, version="7.4", mars=True):
    return (f"DRIVER={{FreeTDS}};SERVER={info.host};PORT={info.port};UID={info.user};PWD={info.password};"
            f"DATABASE=tessaly;TDS_Version={version};ClientCharset=UTF-8;MARS_Connection={'Yes' if mars else 'No'}")


def make_table(con):
    name = f"cur_{next(_names)}"
    con.execute(f"CREATE TABLE {name} (id int PRIMARY KEY, name varchar(20))")
    con.execute(f"INSERT INTO {name} VALUES " + ", ".join(f"({i}, '{n}')" for i, n in ROWS))
    return name


def fetch_types(server, handle):
    return [r.params[1].value for r in server.server.requests.rpcs("sp_cursorfetch") if r.cursor == handle]


def opened(server, table):
    return [r for r in server.server.requests.rpcs("sp_cursoropen") if table in str(r.params[1].value)][-1]


# block of 2 rows: next, absolute 4, prior, first
@pytest.mark.parametrize("version,mars", [("7.4", True), ("7.1", False)])
@pytest.mark.parametrize("kind", list(KINDS))
def test_each_cursor_type_scrolls(shared_server, env, kind, version, mars):
    with env.connect(cs(shared_server, version, mars)) as con:
        table = make_table(con)
        with con.statement(KINDS[kind], O.CONCUR_READ_ONLY, rowset=2) as st:
            st.execute(f"SELECT id, name FROM {table} ORDER BY id")
            st.bind([("int",), ("str", 20)])
            got = [st.fetch_scroll(O.FETCH_NEXT)[0], st.fetch_scroll(O.FETCH_ABSOLUTE, 4)[0],
                   st.fetch_scroll(O.FETCH_PRIOR)[0], st.fetch_scroll(O.FETCH_FIRST)[0]]
            st.close_cursor()
    assert got == [ROWS[0:2], ROWS[3:5], ROWS[1:3], ROWS[0:2]]
    entry = opened(shared_server, table)
    assert entry.status == 0 and entry.params[2].value & 0x1F == {"static": 8, "keyset": 1, "dynamic": 2}[kind]
    types = fetch_types(shared_server, entry.cursor)
    if kind == "dynamic":
        assert 0x10 not in types  # no absolute moves on a dynamic cursor: the driver goes relative
    else:
        assert 0x10 in types
    assert [r.cursor for r in shared_server.server.requests.rpcs("sp_cursorclose")].count(entry.cursor) == 1


def test_changes_of_another_connection(shared_server, env):
    """A keyset cursor shows a row deleted by another connection as deleted (ROWSTAT 2, its
    values NULL); a dynamic cursor no longer has it; a static one still shows it."""
    with env.connect(cs(shared_server)) as con, env.connect(cs(shared_server)) as other:
        table = make_table(con)
        statements = {}
        for kind, code in KINDS.items():
            st = con.statement(code, O.CONCUR_READ_ONLY, rowset=1)
            st.execute(f"SELECT id, name FROM {table} ORDER BY id")
            st.bind([("int",), ("str", 20), ("int",)])  # the third column: ROWSTAT (see the next test)
            assert st.fetch_scroll(O.FETCH_NEXT)[0] == [(1, "n1", 1)]
            statements[kind] = st
        other.execute(f"DELETE FROM {table} WHERE id = 2")
        other.execute(f"INSERT INTO {table} VALUES (7, 'n7')")
        seen = {kind: st.fetch_scroll(O.FETCH_NEXT)[0] for kind, st in statements.items()}
        last = {kind: st.fetch_scroll(O.FETCH_LAST)[0] for kind, st in statements.items()}
        for st in statements.values():
            st.close()
    assert seen == {"static": [(2, "n2", 1)], "keyset": [(None, None, 2)], "dynamic": [(3, "n3", 1)]}
    assert last == {"static": [(6, "n6", 1)], "keyset": [(6, "n6", 1)], "dynamic": [(7, "n7", 1)]}


def test_rowstat_hidden_through_colinfo_when_asked(make_server, env):
    """By default ROWSTAT is hidden by its COLMETADATA flag only and stays a column the driver
    shows; with colinfo_hides_rowstat COLINFO hides it too, and the driver leaves it out."""
    info = make_server(engine=None, colinfo_hides_rowstat=True)
    with env.connect(cs(info)) as con:
        table = make_table(con)
        with con.statement(O.KEYSET, O.CONCUR_READ_ONLY, rowset=1) as st:
            st.execute(f"SELECT id, name FROM {table} ORDER BY id")
            assert st.num_columns() == 2


@pytest.mark.parametrize("kind", ["keyset", "dynamic"])
def test_positioned_update_and_delete(shared_server, env, kind):
    with env.connect(cs(shared_server)) as con:
        table = make_table(con)
        with con.statement(KINDS[kind], O.CONCUR_VALUES, rowset=1) as st:
            st.execute(f"SELECT id, name FROM {table} ORDER BY id")
            st.bind([("int",), ("str", 20)])
            assert st.fetch_scroll(O.FETCH_ABSOLUTE, 3)[0] == [(3, "n3")]
            st.set_value(0, 1, "three")
            st.set_pos(1, O.SQL_UPDATE)
            assert st.fetch_scroll(O.FETCH_NEXT)[0] == [(4, "n4")]
            st.set_pos(1, O.SQL_DELETE)
            st.close_cursor()
        with con.statement() as check:
            check.execute(f"SELECT id, name FROM {table} ORDER BY id")
            check.bind([("int",), ("str", 20)])
            after = list(iter(lambda: check.fetch_scroll()[0], []))
    assert [r[0] for r in after] == [(1, "n1"), (2, "n2"), (3, "three"), (5, "n5"), (6, "n6")]
    ops = [r for r in shared_server.server.requests.rpcs("sp_cursor")
           if r.cursor == opened(shared_server, table).cursor]
    assert [r.params[1].value & 0x07 for r in ops] == [0x01, 0x02] and all(r.status == 0 for r in ops)
    assert ("@name", "three") in [(p.name, p.value) for p in ops[0].params]


def test_a_static_cursor_refuses_changes(shared_server, env):
    with env.connect(cs(shared_server)) as con:
        table = make_table(con)
        with con.statement(O.STATIC, O.CONCUR_VALUES, rowset=1) as st:
            st.execute(f"SELECT id, name FROM {table} ORDER BY id")
            st.bind([("int",), ("str", 20)])
            st.fetch_scroll(O.FETCH_FIRST)
            st.set_value(0, 1, "x")
            with pytest.raises(O.OdbcError, match="READ ONLY"):
                st.set_pos(1, O.SQL_UPDATE)


def test_cursors_are_freed_at_close_and_at_disconnect(shared_server, env):
    """A parameterised statement opens its cursor with the parameter bound; closing the cursor,
    and ending the connection without closing it, both free it on the server."""
    engine = shared_server.engine
    con = env.connect(cs(shared_server))
    table = make_table(con)
    handles = []
    for _ in range(2):
        st = con.statement(O.KEYSET, O.CONCUR_READ_ONLY, rowset=3)
        st.execute_with(f"SELECT id, name FROM {table} WHERE id > ? ORDER BY id", 2)
        st.bind([("int",), ("str", 20)])
        assert st.fetch_scroll(O.FETCH_NEXT)[0] == ROWS[2:5]
        handles.append(opened(shared_server, table).cursor)
    st.close_cursor()

    def live():
        return {h for s in list(engine.sessions.values()) for h in s.group.cursors} & set(handles)
    assert live() == {handles[0]}
    con.close()
    deadline = time.monotonic() + 10
    while live() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not live()
