"""A server that says a statement failed without saying why: a DONE, DONEPROC or
DONEINPROC with its error bit and no ERROR token before it (a broken or hostile server
sends this). The failure is raised as a database error on every road a reply is read
by (execute, a fetch after rows or of a first result before a later one, callproc,
executemany), the statement
transaction is rolled back with autocommit off, and the connection goes on. pytds raises
on the same replies."""

import pytest

from conftest import connect_string, start_tds_server

SILENT = "The server reported an error in the statement but sent no error message"

# One INT column "q" and its rows.
COLUMNS = "810100 00000000 0100 38 017100"


# The rollback of a failed statement's transaction, which begins the next one.
ROLLBACK_BEGIN = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;\rBEGIN TRANSACTION"

def rows(*values):
    return " ".join("D1 " + v.to_bytes(4, "little", signed=True).hex() for v in values)


def done(token, status, count=0):
    return f"{token} {status.to_bytes(2, 'little').hex()} C100 {count.to_bytes(8, 'little').hex()}"


REPLIES = {
    # rows, then the statement's DONE with the error bit (0x02) and the count bit
    "silent_rows": f"{COLUMNS} {rows(5, 10)} {done('FD', 0x12, 2)}",
    # the error bit alone, no result
    "silent_alone": done("FD", 0x02),
    # the severe form of the bit (DONE_SRVERROR) after rows
    "silent_severe": f"{COLUMNS} {rows(5)} {done('FD', 0x100)}",
    # inside a procedure: its statement's DONEINPROC failed, its DONEPROC says nothing
    "silent_inproc": f"{COLUMNS} {rows(5)} {done('FF', 0x13, 1)} {done('FE', 0x00)}",
    # a procedure's DONEPROC with the bit and no result
    "silent_proc": done("FE", 0x02),
    # a first result that ends well, a second whose DONE fails
    "silent_next": f"{COLUMNS} {rows(1)} {done('FD', 0x11, 1)} {COLUMNS} {rows(2)} {done('FD', 0x02)}",
}


@pytest.fixture(scope="module")
def silent(tessaly):
    info, server = start_tds_server(faults={"raw_replies": REPLIES})
    c = tessaly.connect(connect_string(info), autocommit=True)
    c.cursor().execute("CREATE PROCEDURE silent_p @s nvarchar(20) AS SELECT 1 AS q")
    c.close()
    yield info, server
    server.stop()


def everything(cur, road, key):
    """The road's call, then the rows of its result (a later result's error is raised by
    the fetch that ends the first one)."""
    if road == "execute":
        cur.execute(f"SELECT q FROM t -- {key}")
    elif road == "callproc":
        cur.callproc("silent_p", (key,))
    else:
        cur.executemany("UPDATE t SET q = ? WHERE q = 0 -- " + key, [(1,), (2,)])
    return cur.fetchall() if cur.description is not None else None


@pytest.mark.parametrize("mars", [False, True], ids=["plain", "MARS"])
@pytest.mark.parametrize("road", ["execute", "callproc", "executemany"])
@pytest.mark.parametrize("key", sorted(REPLIES))
def test_a_done_that_failed_without_a_message_is_a_database_error(tessaly, silent, key, road, mars):
    info, server = silent
    c = tessaly.connect(connect_string(info, MultipleActiveResultSets=mars), autocommit=True)
    try:
        cur = c.cursor()
        # Each was taken for success: the rows before the failing DONE, or nothing.
        with pytest.raises(tessaly.DatabaseError, match=SILENT) as raised:
            everything(cur, road, key)
        assert isinstance(raised.value, tessaly.OperationalError)
        # The connection goes on.
        cur.execute("SELECT 7 AS z")
        assert cur.fetchall() == [(7,)]
    finally:
        c.close()


@pytest.mark.parametrize("key", ["silent_rows", "silent_alone", "silent_next"])
def test_with_autocommit_off_the_failed_statement_is_rolled_back(tessaly, silent, key):
    info, server = silent
    c = tessaly.connect(connect_string(info), autocommit=False)
    try:
        cur = c.cursor()
        server.requests.clear()
        with pytest.raises(tessaly.DatabaseError, match=SILENT):
            everything(cur, "execute", key)
        c.commit()
        asked = [e.tm or e.text for e in server.requests.entries() if e.kind in ("tm", "batch")]
        # The statement's transaction ended with a rollback, and commit() had nothing left.
        first_begin = ("BEGIN TRANSACTION;\rCOMMIT TRANSACTION;\r"
                       "IF @@TRANCOUNT = 0 BEGIN BEGIN TRANSACTION;\rROLLBACK TRANSACTION END;\rBEGIN TRANSACTION")
        assert asked[0] == first_begin and ROLLBACK_BEGIN in asked, asked
        assert "COMMIT_XACT" not in asked, asked
    finally:
        c.close()


@pytest.mark.parametrize("key", ["silent_rows", "silent_alone", "silent_next"])
def test_pytds_raises_on_the_same_replies(silent, key):
    pytds = pytest.importorskip("pytds")
    (host, port, user, password), _ = silent
    with pytds.connect(dsn=host, port=port, user=user, password=password, autocommit=True) as p:
        cur = p.cursor()
        with pytest.raises(pytds.Error):
            cur.execute(f"SELECT q FROM t -- {key}")
            while True:
                if cur.description is not None:
                    cur.fetchall()
                if not cur.nextset():
                    break
