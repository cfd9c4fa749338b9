"""A server whose answer to the driver's SELECT @@TRANCOUNT is no count of transaction
levels (a NULL, a negative, a number past an INT, a text, a fraction, no row): executemany inside
a BEGIN TRANSACTION of the caller's, which makes the call ask, fails with an error naming
the answer, none of its sets stays, and the connection serves on. The table is read back
with pytds."""

import uuid

import pytest

from conftest import start_tds_server

pytds = pytest.importorskip("pytds")

DONE_ONE = "FD 1000 C100 0100000000000000"


def one_value(column, value):
    """A result of one unnamed column of the given type and one row holding `value`."""
    return f"810100 00000000 0100 {column} 00 D1 {value} {DONE_ONE}"


ANSWERS = {
    "NULL": one_value("26 04", "00"),
    "'-5'": one_value("38", "fbffffff"),
    "'9223372036854775807'": one_value("7F", "ffffffffffffff7f"),
    "'abc'": one_value("E7 1400 0904D00034", "0600 " + "abc".encode("utf-16-le").hex()),
    "'1.5'": one_value("3E", "000000000000f83f"),
    # a result with no row: read as no level, the call went on as if outside the caller's
    # transaction
    "no row": "810100 00000000 0100 38 00 FD 1000 C100 0000000000000000",
}


@pytest.mark.parametrize("shown", ANSWERS.keys())
def test_an_answer_that_is_no_count_fails_the_call_by_its_value(tessaly, shown):
    # A NULL or a negative was read as no level and the call succeeded; a text failed
    # with a conversion error that named neither value nor question; a number past an
    # INT or a fraction (rounded up) was read as levels the session did not hold, and
    # the call failed as if a set had ended the transaction.
    info, server = start_tds_server(faults={"raw_replies": {"SELECT @@TRANCOUNT": ANSWERS[shown]}})
    host, port, user, password = info
    login = dict(host=host, port=port, user=user, password=password, database="tessaly")
    table = "ht_" + uuid.uuid4().hex[:12]
    try:
        c = tessaly.connect(**login, autocommit=True)
        try:
            cur = c.cursor()
            cur.execute(f"CREATE TABLE {table} (a int, n int); INSERT INTO {table} VALUES (1, 0), (2, 0), (3, 0)")
            cur.execute("begin transaction")
            with pytest.raises(tessaly.Error) as thrown:
                cur.executemany(f"update {table} set n = n + 1 where a = :a", [{"a": a} for a in (1, 2, 3)])
            assert f"The server answered SELECT @@TRANCOUNT with {shown}, which is no count" in str(thrown.value)
            # The caller's transaction stands; the call's savepoint undid its sets.
            cur.execute("select 0 + @@trancount")
            assert cur.fetchall() == [(1,)]
            cur.execute("commit transaction")
        finally:
            c.close()
        with pytds.connect(dsn=host, port=port, user=user, password=password, database="tessaly",
                           autocommit=True) as p:
            pc = p.cursor()
            pc.execute(f"SELECT a, n FROM {table} ORDER BY a")
            assert [tuple(r) for r in pc.fetchall()] == [(1, 0), (2, 0), (3, 0)]
    finally:
        server.stop(timeout=5)
