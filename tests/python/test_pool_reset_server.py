"""A pooled session handed to its next user starts as after the login, whichever request
carries the reset: with autocommit off the first is the transaction-manager begin."""

import pytest

from conftest import connect_string


@pytest.fixture
def pooling(tessaly):
    pool = tessaly.connection_pool
    pool.enabled = True
    yield pool
    pool.enabled = False


def scalar(connection, sql):
    cur = connection.cursor()
    cur.execute(sql)
    return cur.fetchone()[0]


@pytest.mark.parametrize("autocommit", [True, False])
def test_the_next_user_inherits_no_level_temp_table_or_database(tessaly, tds_server, pooling, autocommit):
    text = connect_string(tds_server, Database="tessaly", PoolId=43 if autocommit else 44,
                          Autocommit=autocommit)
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
