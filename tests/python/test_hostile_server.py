"""A server that answers with broken replies (the test server's raw_replies switch): each
is refused on the call that saw it, the connection is closed, later calls say it is
broken, and nothing hangs. A server that is slow or stops mid-reply holds a statement
no longer than the command time-out. Secrets and connection-string values keep what was
given."""

import errno
import threading
import time

import pytest

import hostile_peer
from conftest import bounded, connect_string, start_tds_server
from hostile_peer import HostilePeer

# One INT column and one row, then a DONE that announces more results and is the last
# token of the reply (a close of the cursor spun at 100% CPU for ever).
DONE_MORE_AT_END = "810100 00000000 0100 38 016300 D1 01000000 FD 1100 C100 0100000000000000"
# The same result's first packet, without EOM; then the server stalls, attentions unanswered.
STALL_AFTER_ROW = "810100 00000000 0100 38 016300 D1 01000000 ..."
# Longer than any bound below: a statement that is not cut short fails the test's timing.
SLOW = "WAITFOR DELAY '00:00:30'"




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


# A reply to "SELECT 1": one INT column, its row, a counted DONE.
ONE_ROW = "810100 00000000 0000 38 00 D1 01000000 FD 1000 C100 0100000000000000"
DONE_ATTN = "FD 2000 0000 0000000000000000"
UNASKED = {
    # after the reply asked for, a second whole reply: the next "SELECT 1" returned its 777
    "hostile_stale": ONE_ROW + " | " + ONE_ROW.replace("D1 01000000", "D1 09030000"),
    # after it, 20,000 acknowledgements of attentions never sent: the next statement was
    # answered by one of them ("the cursor does not return rows")
    "hostile_acks": ONE_ROW + (" | " + DONE_ATTN) * 200 + " | " + DONE_ATTN + "*20000",
    # an acknowledgement alone as the reply to a request that sent no attention
    "hostile_ack_reply": DONE_ATTN,
}
UNASKED_DATA = "The server sent data no request asked for"
UNASKED_ACK = "The server acknowledged a cancel that was never sent"


@pytest.fixture(scope="module")
def unasked():
    info, server = start_tds_server(faults={"raw_replies": UNASKED})
    yield info
    server.stop()


@pytest.fixture(scope="module")
def unasked_hostile_peer():
    """The scripted hostile peer of hostile_peer.py, answering the same keys its own way."""
    peer = HostilePeer(hostile_peer.scenarios(None, None)["unasked_replies"])
    yield peer
    peer.close()
    assert not peer.errors, peer.errors


@pytest.fixture(scope="module")
def unasked_peer(unasked_hostile_peer):
    """Where the scripted hostile peer listens."""
    return ("127.0.0.1", unasked_hostile_peer.port, "sa", "pw")


def a_broken_connection(tessaly, conn, cur, text):
    """The statement after the unasked reply fails with `text`, the connection is closed
    for good, and close() returns at once."""
    second = bounded(lambda: cur.execute("SELECT 1"))
    assert isinstance(second.get("error"), tessaly.OperationalError), second
    assert text in str(second["error"]), second["error"]
    later = bounded(lambda: conn.cursor().execute("SELECT 1"))
    assert "connection is broken" in str(later.get("error")), later
    closed = bounded(conn.close)
    assert "error" not in closed, closed


@pytest.mark.parametrize("server", ["unasked", "unasked_peer"])
@pytest.mark.parametrize("key", ["hostile_stale", "hostile_acks"])
def test_a_reply_nobody_asked_for_is_a_broken_connection_not_the_next_reply(tessaly, request, server, key):
    conn = tessaly.connect(connect_string(request.getfixturevalue(server)))
    cur = conn.cursor()
    first = bounded(lambda: (cur.execute(f"SELECT 1 AS {key}"), cur.fetchall())[1])
    assert first == {"value": [(1,)]}, first
    a_broken_connection(tessaly, conn, cur, UNASKED_DATA)


def test_a_stale_reply_held_back_by_the_servers_stack_is_found_before_the_next_request(
        tessaly, unasked_hostile_peer, unasked_peer):
    # The peer writes the reply asked for and then, in a small write of its own, a stale
    # second reply, which its stack holds back until the first is acknowledged. An
    # acknowledgement delayed until the next request would let the stale reply arrive
    # after that request and be taken as its reply (the row 777, no error): the end of
    # every reply is acknowledged at once, so the stale reply is waiting before the next
    # request goes out. A few rounds, each on a connection of its own.
    for _ in range(5):
        conn = tessaly.connect(connect_string(unasked_peer))
        cur = conn.cursor()
        written = unasked_hostile_peer.reported("hostile_late")
        first = bounded(lambda: (cur.execute("SELECT 1 AS hostile_late"), cur.fetchall())[1])
        assert first == {"value": [(1,)]}, first
        # A loaded machine can hold the peer's thread up between its two writes, and a
        # stale reply not yet written cannot be waiting whatever the client acknowledges:
        # the next request goes out once it is written, held back by the stack alone.
        assert unasked_hostile_peer.wait_reported("hostile_late", written + 1, 5), \
            "the peer did not write the stale reply"
        a_broken_connection(tessaly, conn, cur, UNASKED_DATA)


@pytest.mark.parametrize("server", ["unasked", "unasked_peer"])
def test_an_acknowledgement_of_a_cancel_never_sent_breaks_the_connection(tessaly, request, server):
    conn = tessaly.connect(connect_string(request.getfixturevalue(server)))
    # It was taken as the statement's end: "the cursor does not return rows", no error.
    outcome = bounded(lambda: conn.cursor().execute("SELECT 1 AS hostile_ack_reply"))
    assert isinstance(outcome.get("error"), tessaly.OperationalError), outcome
    assert UNASKED_ACK in str(outcome["error"]), outcome["error"]
    later = bounded(lambda: conn.cursor().execute("SELECT 1"))
    assert "connection is broken" in str(later.get("error")), later
    conn.close()


def test_a_second_thread_on_a_busy_cursor_is_refused(tessaly, tds_instance):
    # The cursor is shared by mistake: the second call must not run the statement
    # under the first one's feet (a heap use-after-free).
    server, (host, port, user, password) = tds_instance
    conn = tessaly.connect(host=host, port=port, user=user, password=password, database="tessaly")
    cur = conn.cursor()
    marker = f"WAITFOR DELAY '00:00:01.500'; SELECT 1 AS busy_{id(cur)}"
    outcomes = {}

    def slow():
        cur.execute(marker)
        outcomes["slow"] = cur.fetchall()

    thread = threading.Thread(target=slow)
    thread.start()
    # The first call is in flight once the server has its statement.
    deadline = time.monotonic() + 10
    while (not any(marker in (r.text or "") for r in server.requests.entries(kind="batch"))
           and time.monotonic() < deadline):
        time.sleep(0.01)
    for call in (lambda: cur.execute("SELECT 2 AS b"), cur.fetchall):
        with pytest.raises(tessaly.ProgrammingError, match="cursor is busy"):
            call()
    thread.join(20)
    assert not thread.is_alive()
    assert outcomes["slow"] == [(1,)]
    # Its call ended: the cursor takes the next one.
    cur.execute("SELECT 2 AS b")
    assert cur.fetchall() == [(2,)]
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


@pytest.fixture(scope="module")
def slow(tessaly):
    """A server of its own with a slow procedure and a table, for the time-out tests."""
    info, server = start_tds_server(faults={"raw_replies": {"hostile_stall": STALL_AFTER_ROW}})
    conn = tessaly.connect(connect_string(info, **{"Initial Catalog": "tessaly"}))
    cur = conn.cursor()
    cur.execute(f"CREATE PROCEDURE hostile_slow @a int AS BEGIN {SLOW}; SELECT @a END")
    cur.execute("CREATE TABLE hostile_t (a int)")
    conn.close()
    yield info
    server.stop()


CANCELLED = "The statement was cancelled: the command timed out after {} seconds"
CLOSED = ("The connection was closed: the command timed out after {} seconds and the server did not "
          "acknowledge the cancel in time")


def timed_out(tessaly, call, timeout=1, texts=(CANCELLED,)):
    """Runs a call that must end in the command time-out's OperationalError, not before
    the time-out (seconds) and well before the statement's own 30 seconds. The error says
    so in its text, with a code of the client's (ETIMEDOUT), not the socket's errno shown
    as the server's number."""
    start = time.monotonic()
    outcome = bounded(call, seconds=28)
    elapsed = time.monotonic() - start
    error = outcome.get("error")
    assert isinstance(error, tessaly.OperationalError), outcome
    assert str(error) in [text.format(timeout) for text in texts]
    assert (error.TDS_error_code, error.severity_class) == (str(errno.ETIMEDOUT), "0")
    # The upper bound only catches a wait that ignores the time-out, however slow the machine.
    assert timeout <= elapsed < timeout + 20


# The cancel's acknowledgement is awaited within the command time-out too, and a late
# one closes the connection: five seconds leave the test server room to answer on a
# loaded machine (one second did not, on two busy processors).
@pytest.mark.parametrize("method, args, setting", [
    ("execute", (SLOW,), {"timeout": 5}),
    ("execute", (f"{SLOW}; SELECT ? AS a", (1,)), {"Command Timeout": 5}),
    ("executemany", (f"INSERT INTO hostile_t VALUES (?); {SLOW}", [(1,), (2,)]), {"timeout": 5}),
    ("callproc", ("hostile_slow", (1,)), {"CommandTimeout": 5}),
])
def test_a_slow_statement_is_cancelled_at_the_command_timeout(tessaly, slow, method, args, setting):
    conn = tessaly.connect(connect_string(slow, **{"Initial Catalog": "tessaly"}), **setting)
    assert conn.timeout == 5
    cur = conn.cursor()
    timed_out(tessaly, lambda: getattr(cur, method)(*args), timeout=5)
    # The server acknowledged the cancel: the connection takes the next statement.
    cur.execute("SELECT 2 AS b")
    assert cur.fetchall() == [(2,)]
    conn.close()


def test_without_a_command_timeout_a_statement_waits_past_the_connection_timeout(tessaly, slow):
    # The login's time-out bounds the login only; the attribute bounds later statements.
    conn = tessaly.connect(connect_string(slow, **{"Connection Timeout": 1}))
    assert conn.timeout == 0
    cur = conn.cursor()
    cur.execute("WAITFOR DELAY '00:00:01.500'; SELECT 3 AS c")
    assert cur.fetchall() == [(3,)]
    conn.timeout = 1
    # Within one second the cancel's acknowledgement may not come on a loaded machine.
    timed_out(tessaly, lambda: cur.execute(SLOW), texts=(CANCELLED, CLOSED))
    conn.close()


@pytest.mark.parametrize("statement, parameters", [
    ("SELECT 1 AS hostile_stall", ()),
    ("SELECT ? AS a", ("hostile_stall",)),
])
def test_a_server_that_stops_mid_reply_holds_a_statement_no_longer_than_the_timeout(
        tessaly, slow, statement, parameters):
    conn = tessaly.connect(connect_string(slow), timeout=1)
    cur = conn.cursor()
    # Nor is the cancel acknowledged: the connection is closed.
    timed_out(tessaly, lambda: cur.execute(statement, parameters), texts=(CLOSED,))
    later = bounded(lambda: cur.execute("SELECT 1"))
    assert isinstance(later.get("error"), tessaly.OperationalError), later
    assert "not open" in str(later["error"])
    closed = bounded(conn.close)
    assert "error" not in closed, closed


@pytest.mark.parametrize("value", [-1, "x", 2.5])
def test_a_command_timeout_that_is_no_count_of_seconds_is_refused(tessaly, slow, value):
    with pytest.raises(tessaly.Error) as info:
        tessaly.connect(connect_string(slow), timeout=value)
    assert f"Command Timeout={value}" in str(info.value)
    conn = tessaly.connect(connect_string(slow))
    with pytest.raises(tessaly.ProgrammingError):
        conn.timeout = value
    assert conn.timeout == 0
    conn.close()


@pytest.fixture(scope="module")
def counting():
    """A server whose UPDATE naming a key below answers a lone DONE with that count."""
    counts = {
        "hostile_count_2g": "FD 1000 C500 0000008000000000",  # 2^31
        "hostile_count_max": "FD 1000 C500 FFFFFFFFFFFFFFFF",  # 2^64 - 1
    }
    info, server = start_tds_server(faults={"raw_replies": counts})
    yield info, server
    server.stop()


@pytest.mark.parametrize("key, rows", [("hostile_count_2g", 2**31), ("hostile_count_max", 2**64 - 1)])
def test_a_count_beyond_32_bits_is_reported_whole_and_its_statement_kept(tessaly, counting, key, rows):
    info, server = counting
    conn = tessaly.connect(connect_string(info), autocommit=False)
    cur = conn.cursor()
    # The requests of this connection only: another's close rolls back the transaction
    # its commit began.
    server.requests.clear()
    # A count that did not fit 32 bits failed the statement and rolled its transaction back.
    cur.execute(f"UPDATE hostile_t SET a = 1 -- {key}")
    assert cur.rowcount == rows
    conn.commit()
    requests = [r.tm or "" for r in server.requests.entries(kind="tm")]
    assert not any("ROLLBACK" in name.upper() for name in requests), requests
    conn.close()


# A REAL (FLTN of 4 bytes) of 1.5 in one row (it was read as an int32: 1069547520.0).
REAL_ROW = "810100 00000000 0100 6D 04 016300 D1 04 0000C03F FD 1000 C100 0100000000000000"
# A FLOAT(8) column (FLTN of 8) whose values carry their own lengths: 4 bytes (1.5), 8 bytes
# (2.25) and none (NULL); the 4-byte one was read as an int32 (1069547520.0).
FLOAT8_MIXED = ("810100 00000000 0100 6D 08 016300 D1 04 0000C03F D1 08 0000000000000240 D1 00"
                " FD 1000 C100 0300000000000000")
# Two columns, an INT of 7 and a REAL of 1.5, where the preparation described one text column.
RESHAPED_ROW = ("810200 00000000 0000 38 016100 00000000 0100 6D 04 016200"
                " D1 07000000 04 0000C03F FD 1000 C100 0100000000000000")


@pytest.fixture(scope="module")
def reshaping():
    info, server = start_tds_server(faults={"raw_replies": {"hostile_real": REAL_ROW,
                                                              "hostile_reshape": RESHAPED_ROW,
                                                              "hostile_float8": FLOAT8_MIXED}})
    yield info
    server.stop()


@pytest.mark.parametrize("statement, parameters, names, rows", [
    ("SELECT 1 AS hostile_real", (), ["c"], [(1.5,)]),
    ("SELECT 1 AS hostile_float8", (), ["c"], [(1.5,), (2.25,), (None,)]),
    # The value goes with the execution only: the preparation is answered as usual.
    ("SELECT ? AS a", ("hostile_reshape",), ["a", "b"], [(7, 1.5)]),
])
def test_each_result_is_read_as_its_own_columns_describe_it(tessaly, reshaping, statement, parameters, names,
                                                             rows):
    conn = tessaly.connect(connect_string(reshaping))
    cur = conn.cursor()
    cur.execute(statement, parameters)
    assert [d[0] for d in cur.description] == names
    assert cur.fetchall() == rows
    conn.close()


def test_an_open_quote_in_the_string_is_refused_and_swallows_no_keyword(tessaly, tds_server):
    # The keywords were appended to the text, where the open quote took Encrypt=True in
    # as part of the password: the login then went out in the clear.
    host, port, user, _ = tds_server
    with pytest.raises(tessaly.Error) as info:
        tessaly.connect(f'Data Source={host},{port};User ID={user};Password="abc;Connection Timeout=5',
                        Encrypt="True")
    assert "Password" in str(info.value) and "double quote" in str(info.value), info.value


@pytest.mark.parametrize("tail", ["Password=abc/*", "Password", "Password=abc;Application Name=\"x\"\"y\""])
def test_keywords_apply_whatever_the_string_ends_with(tessaly, tds_server, tail):
    # The test server does not encrypt: a keyword Encrypt=True that took effect refuses the login
    # before LOGIN7; one taken into the string's last value would have logged in (or failed it).
    host, port, user, _ = tds_server
    with pytest.raises(tessaly.Error) as info:
        tessaly.connect(f"Data Source={host},{port};User ID={user};Connection Timeout=5;{tail}", Encrypt="True")
    assert "encryption" in str(info.value), info.value


@pytest.mark.parametrize("text, keys", [
    ("TrustServerCertificate=False;Trust Server Certificate=True", {}),
    ("Trust Server Certificate=False", {"TrustServerCertificate": "True"}),
    ("Encrypt=True", {"encrypt": "False"}),
    ("Encrypt=True", {"Use Encryption for Data": "False"}),
])
def test_a_key_given_twice_under_any_of_its_names_is_refused(tessaly, text, keys):
    with pytest.raises(tessaly.Error) as info:
        tessaly.connect(f"Data Source=127.0.0.1,1;Connection Timeout=1;{text}", **keys)
    assert "twice" in str(info.value), info.value


@pytest.mark.parametrize("text, keys, shown", [
    ("Data Source=127.0.0.1", {"port": 65536}, "65536"),
    ("Data Source=127.0.0.1", {"port": -1}, "-1"),
    ("Data Source=127.0.0.1;Port=70000", {}, "70000"),
    ("Data Source=127.0.0.1,65537", {}, "65537"),
])
def test_a_port_outside_the_tcp_range_is_refused_naming_it(tessaly, text, keys, shown):
    # It wrapped: 65536 + p connected to p, -1 to 65535.
    outcome = bounded(lambda: tessaly.connect(text + ";Connection Timeout=1", **keys))
    assert isinstance(outcome.get("error"), tessaly.Error), outcome
    assert shown in str(outcome["error"]) and "65535" in str(outcome["error"]), outcome["error"]


@pytest.mark.parametrize("spelling", ["yes", "YES", "no", "True", "false", "1", "0", "Yes "])
def test_every_boolean_key_takes_yes_no_true_false_1_0(tessaly, tds_server, spelling):
    host, port, user, password = tds_server
    conn = tessaly.connect(f"Data Source={host},{port};User ID={user};Password={password};"
                           f"Connection Timeout=5;TrustServerCertificate={spelling};Autocommit={spelling}")
    assert conn.autocommit == (spelling.strip().lower() in ("yes", "true", "1"))
    conn.close()


@pytest.mark.parametrize("value, fragment", [("mandatory", "encryption"), ("Optional", None), ("strict", "TDS 8")])
def test_encrypt_takes_mandatory_optional_and_refuses_strict(tessaly, tds_server, value, fragment):
    # The plain test server: mandatory is Encrypt=True (refused before LOGIN7), optional logs in.
    host, port, user, password = tds_server
    text = f"Data Source={host},{port};User ID={user};Password={password};Connection Timeout=5;Encrypt={value}"
    if fragment is None:
        tessaly.connect(text).close()
        return
    with pytest.raises(tessaly.Error) as info:
        tessaly.connect(text)
    assert fragment in str(info.value), info.value
