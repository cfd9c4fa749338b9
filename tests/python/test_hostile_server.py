"""A server that answers with broken replies (the test server's raw_replies switch): each
is refused on the call that saw it, the connection is closed, later calls say it is
broken, and nothing hangs. Secrets and connection-string values keep what was given."""

import threading

import pytest

from conftest import connect_string, start_tds_server

# One INT column and one row, then a DONE that announces more results and is the last
# token of the reply (a close of the cursor spun at 100% CPU for ever).
DONE_MORE_AT_END = "810100 00000000 0100 38 016300 D1 01000000 FD 1100 C100 0100000000000000"


def bounded(call, seconds=20):
    """The call's result or error, failing the test when it does not return in time."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except Exception as e:  # noqa: BLE001 - the outcome is the test's to judge
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the call did not return"
    return outcome


@pytest.fixture(scope="module")
def hostile():
    info, server = start_tds_server(faults={"raw_replies": {"hostile_more": DONE_MORE_AT_END}})
    yield info
    server.stop()


@pytest.mark.parametrize("statement, parameters", [
    ("SELECT 1 AS hostile_more", ()),
    # the hostile reply answers the execution, not the preparation
    ("SELECT ? AS a", ("hostile_more",)),
])
def test_a_reply_ending_with_more_results_breaks_the_connection(tessaly, hostile, statement, parameters):
    conn = tessaly.connect(connect_string(hostile))
    cur = conn.cursor()

    def run():
        cur.execute(statement, parameters)
        return cur.fetchall()

    first = bounded(run)
    assert "error" in first, first
    assert "announced more results" in str(first["error"])
    later = bounded(lambda: conn.cursor().execute("SELECT 1"))
    assert "connection is broken" in str(later.get("error")), later
    closed = bounded(conn.close)
    assert "error" not in closed, closed


def test_a_second_thread_on_a_busy_cursor_gets_an_error_or_waits(tessaly, tds_login):
    # The cursor is shared by mistake: the second call must not run the statement
    # under the first one's feet (a heap use-after-free).
    conn = tessaly.connect(**tds_login)
    cur = conn.cursor()
    started = threading.Event()
    outcomes = {}

    def slow():
        started.set()
        cur.execute("WAITFOR DELAY '00:00:00.500'; SELECT 1 AS a")
        outcomes["slow"] = cur.fetchall()

    thread = threading.Thread(target=slow)
    thread.start()
    started.wait(5)
    try:
        cur.execute("SELECT 2 AS b")
        outcomes["second"] = "ran"
    except tessaly.ProgrammingError as e:
        outcomes["second"] = str(e)
    thread.join(20)
    assert not thread.is_alive()
    assert outcomes["second"] in ("cursor is busy", "ran")
    conn.close()


@pytest.mark.parametrize("password", ["  spaced pw  ", " "])
def test_a_password_keeps_its_blanks(tessaly, password):
    info, server = start_tds_server(users={"spacey": password})
    try:
        host, port, _, _ = info
        conn = tessaly.connect(f"Data Source={host},{port};Connection Timeout=5", user="spacey",
                               password=password)
        conn.close()
        with pytest.raises(tessaly.Error):
            tessaly.connect(f"Data Source={host},{port};Connection Timeout=5", user="spacey",
                            password=password.strip() or "x")
    finally:
        server.stop()


def test_a_nul_in_a_value_is_refused_naming_its_key(tessaly):
    with pytest.raises(tessaly.Error) as info:
        tessaly.connect("Connection Timeout=1", host="\x00;x=y")
    assert "NUL" in str(info.value) and "host" in str(info.value)
