"""A pooled session handed to its next user starts as after the login, whichever request
carries the reset: with autocommit off the first is the transaction-manager begin."""

import uuid

import pytest

from conftest import connect_string


def scalar(connection, sql):
    cur = connection.cursor()
    cur.execute(sql)
    return cur.fetchone()[0]


@pytest.mark.parametrize("mars", [False, True])
@pytest.mark.parametrize("autocommit", [True, False])
def test_the_next_user_inherits_no_level_temp_table_or_database(tessaly, tds_server, pooling, autocommit, mars):
    # With MARS the #temp table stayed: the test server reset the asking session alone.
    text = connect_string(tds_server, Database="tessaly", PoolId=43 + int(autocommit) + 2 * int(mars),
                          Autocommit=autocommit, MultipleActiveResultSets=mars)
    level = "SELECT transaction_isolation_level FROM sys.dm_exec_sessions WHERE session_id = @@SPID"
    first = tessaly.connect(text)
    session = first.id
    cur = first.cursor()
    cur.execute("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE")
    cur.execute("CREATE TABLE #left_over (a int)")
    cur.execute("USE master")
    assert (scalar(first, level), scalar(first, "SELECT DB_NAME()")) == (4, "master")
    first.close()
    second = tessaly.connect(text)
    try:
        assert second.pooled is True and second.id == session
        assert (scalar(second, level), scalar(second, "SELECT DB_NAME()")) == (2, "tessaly")
        with pytest.raises(tessaly.ProgrammingError, match="Invalid object name '#left_over'"):
            scalar(second, "SELECT COUNT(*) FROM #left_over")
    finally:
        second.close()


def test_the_next_user_calls_the_procedures_of_the_login_database(tessaly, tds_server, pooling):
    # The reset puts the session back in the login's database without announcing it: the
    # session went on describing and keeping procedures as the last user's database's, and
    # the next user's call of the login database's procedure took master's parameters.
    text = connect_string(tds_server, Database="tessaly", PoolId=47, Autocommit=True)
    name = "pr_" + uuid.uuid4().hex[:12]
    first = tessaly.connect(text)
    session = first.id
    cur = first.cursor()
    cur.execute(f"CREATE PROCEDURE {name} @a int AS RETURN @a")
    cur.execute("USE master")
    cur.execute(f"CREATE PROCEDURE {name} @a int, @b int AS RETURN @a * @b")
    assert cur.callproc(name, [3, 4]) == (3, 4) and cur.return_value == 12
    first.close()
    for _ in range(2):
        second = tessaly.connect(text)
        try:
            assert second.pooled is True and second.id == session
            cur = second.cursor()
            assert cur.callproc(name, [5]) == (5,) and cur.return_value == 5
            assert scalar(second, "SELECT DB_NAME()") == "tessaly"
        finally:
            second.close()
