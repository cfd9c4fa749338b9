"""SQL Server's bounds on one request, as the real server holds them, seen through pytds: an
INSERT lists at most 1,000 rows in its VALUES (error 10738, the batch compiles not at all), and
a request carries at most 2,100 parameters (error 8003; sp_executesql's statement and
declaration count among them, so 2,098 of the caller's are the most).

One server serves the whole module; each test works on tables of its own."""
from __future__ import annotations

import itertools

import pytest

from clients import DBAPI_CLIENTS

_names = itertools.count()

TOO_MANY_ROWS = ("The number of row value expressions in the INSERT statement exceeds the maximum allowed "
                 "number of 1000 row values.")
TOO_MANY_PARAMS = ("The incoming request has too many parameters. The server supports a maximum of 2100 "
                   "parameters. Reduce the number of parameters and resend the request.")


@pytest.fixture(scope="module")
def server(shared_server):
    return shared_server


@pytest.fixture
def cur(server):
    conn = DBAPI_CLIENTS["pytds"].connect(server, "7.4", database="tessaly", autocommit=True)
    yield conn.cursor()
    conn.close()


def count(cur, table):
    cur.execute(f"SELECT COUNT(*) FROM {table}")
    return cur.fetchall()[0][0]


@pytest.mark.parametrize("rows,refused", [(1000, False), (1001, True), (2500, True)])
@pytest.mark.parametrize("with_params", [False, True])
def test_an_insert_lists_at_most_1000_rows_in_its_values(cur, rows, refused, with_params):
    """As a plain batch behind another INSERT (a refused one fails its whole batch, which
    compiles first) and inside sp_executesql with a parameter in its last row."""
    import pytds
    table = f"lim_rows_{next(_names)}"
    cur.execute(f"CREATE TABLE {table} (a int)")
    values = ",".join(f"({i})" for i in range(rows - 1))
    if with_params:
        text, args, before = f"INSERT INTO {table} VALUES {values},(%s)", (rows,), 0
    else:
        text, args, before = f"INSERT INTO {table} VALUES (-1); INSERT INTO {table} VALUES {values},(0)", None, 1
    if refused:
        with pytest.raises(pytds.Error) as e:
            cur.execute(text, args)
        assert (e.value.msg_no, e.value.severity, str(e.value)) == (10738, 15, TOO_MANY_ROWS)
        assert count(cur, table) == 0
    else:
        cur.execute(text, args)
        assert count(cur, table) == rows + before


def test_a_table_of_values_outside_an_insert_has_no_such_bound(cur):
    cur.execute("SELECT COUNT(*), SUM(a) FROM (VALUES " + ",".join(f"({i})" for i in range(1500)) + ") v(a)")
    assert cur.fetchall() == [(1500, 1500 * 1499 // 2)]
    table = f"lim_sel_{next(_names)}"
    cur.execute(f"CREATE TABLE {table} (a int)")
    cur.execute(f"INSERT INTO {table} SELECT a FROM (VALUES " + ",".join(f"({i})" for i in range(1500)) + ") v(a)")
    assert count(cur, table) == 1500


@pytest.mark.parametrize("params,refused", [(2098, False), (2099, True), (3000, True)])
def test_a_request_carries_at_most_2100_parameters(cur, server, params, refused):
    import pytds
    server.server.requests.clear()
    text = "SELECT COUNT(*) FROM (VALUES (1), (2)) v(a) WHERE a IN (" + ",".join(["%s"] * params) + ")"
    if refused:
        with pytest.raises(pytds.Error) as e:
            cur.execute(text, tuple(range(params)))
        assert (e.value.msg_no, str(e.value)) == (8003, TOO_MANY_PARAMS)
        # Nothing of the request ran: the session goes on.
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
    else:
        cur.execute(text, tuple(range(params)))
        assert cur.fetchall() == [(2,)]
    rpcs = server.server.requests.rpcs("sp_executesql")
    assert [len(r.params) for r in rpcs] == ([] if refused else [params + 2])
