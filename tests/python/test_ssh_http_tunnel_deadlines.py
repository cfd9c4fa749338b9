"""SSH through the HTTP tunnel when the script falls silent: the SSH session runs
through the bundled tunnel script (tests/servers/tunnelscript) to OpenSSH's sshd, with
the shared slow peer between the driver and the script; from one moment on it passes
nothing back. A statement ends by its command time-out as on the plain tunnel road
(the cancel's wait and a short close included), whatever the Connection Timeout; an
idle close ends at once; the pool's check of an idle session keeps its own bound."""

import os
import shutil
import sys
import time

import pytest

from conftest import SERVERS, bounded, timed_error
from test_ssh_tunnel import Account, SshServer, ssh_string

if str(SERVERS) not in sys.path:
    sys.path.insert(0, str(SERVERS))

from trickle_peer import TricklePeer  # noqa: E402
from tunnelscript import TunnelConfig, TunnelScript  # noqa: E402

CANCEL_TEXT = ("The connection was closed: the command timed out after {} seconds and the server did not "
               "acknowledge the cancel in time")


@pytest.fixture(scope="module")
def sshd():
    if os.geteuid() != 0:
        pytest.skip("needs root for the throwaway account")
    if shutil.which("ssh-keygen") is None or not os.path.exists("/usr/sbin/sshd"):
        pytest.skip("OpenSSH is not installed (scripts/deps.sh installs it)")
    account = Account("dl")
    server = SshServer("sshd", account)
    yield server
    server.stop()
    account.remove()


@pytest.fixture(scope="module")
def script():
    s = TunnelScript(TunnelConfig(poll=0.5))
    s.start()
    yield s
    s.stop()


@pytest.fixture
def relay(script):
    """The slow peer before the script, passing both ways until a test stalls it."""
    with TricklePeer(to=("127.0.0.1", script.port), down="pass") as peer:
        yield peer


def tunnelled(tessaly, tds_server, sshd, front, storage, **extra):
    """A connection through SSH over the HTTP tunnel script behind `front` (a relay or the
    script itself), and its cursor, which has run a first statement."""
    conn = tessaly.connect(ssh_string(tds_server, sshd, storage, **{
        "Use Http": "True", "Http Url": "http://127.0.0.1:%d/tunnel.php" % front.port, **extra}))
    cur = conn.cursor()
    cur.execute("select 1")
    assert cur.fetchall() == [(1,)]
    return conn, cur


# Each wait of a POST was the Connection Timeout, and the cancel's clean-up waited one
# more: 11.06, 16.08 and 26.13 s at 5, 10 and 20. A Connection Timeout below the command
# time-out cut the request's POST before it, which read "The server closed the
# connection". At Connection Timeout 0 (no limit) a wait bounded by it would never end.
@pytest.mark.parametrize("connection_timeout, command_timeout", [(5, 3), (10, 3), (2, 4), (0, 3)])
def test_a_statement_through_a_silent_script_ends_by_its_command_timeout(tessaly, tds_server, sshd, relay,
                                                                        tmp_path, connection_timeout,
                                                                        command_timeout):
    conn, cur = tunnelled(tessaly, tds_server, sshd, relay, tmp_path, **{
        "Command Timeout": command_timeout, "Connection Timeout": connection_timeout})
    try:
        relay.set_mode("down", "stall")
        error, elapsed = timed_error(lambda: cur.execute("select 2"), 60, tessaly.OperationalError)
        # The cancel never reached the server: it read that the reply could not be taken
        # up again, though no reply had begun.
        assert str(error) == CANCEL_TEXT.format(command_timeout)
        # The request's wait and the cancel's, each the command time-out, and a close that
        # waits for nothing: as the plain tunnel road (7 s for 3); the margin is for a
        # loaded machine.
        assert 2 * command_timeout <= elapsed < 2 * command_timeout + 3, elapsed
        # It read "Object was open. ..." (later "The command's connection is not open").
        later = bounded(lambda: cur.execute("select 3"), 10)
        assert str(later.get("error")) == "connection is broken", later
    finally:
        bounded(conn.close, 30)


@pytest.mark.parametrize("transaction", [False, True], ids=["idle", "in a transaction"])
def test_a_close_through_a_silent_script_does_not_wait_for_it(tessaly, tds_server, sshd, relay, tmp_path,
                                                              transaction):
    # 6.03 s idle, 9.05 s with a transaction to roll back, at Connection Timeout 5.
    conn, cur = tunnelled(tessaly, tds_server, sshd, relay, tmp_path, **{
        "Command Timeout": 3, "Connection Timeout": 5})
    if transaction:
        conn.autocommit = False
        cur.execute("select 4")
        cur.fetchall()
    relay.set_mode("down", "stall")
    start = time.monotonic()
    outcome = bounded(conn.close, 60)
    elapsed = time.monotonic() - start
    assert "error" not in outcome, outcome
    # The goodbyes to the channel, the session and the tunnel share one second; a
    # rollback waits its command time-out first.
    assert elapsed < (3 if not transaction else 3 + 3), elapsed


def test_the_pools_check_through_a_silent_script_keeps_its_bound(tessaly, tds_server, sshd, relay, tmp_path):
    pool = tessaly.connection_pool
    pool.enabled = True
    try:
        conn, _ = tunnelled(tessaly, tds_server, sshd, relay, tmp_path, **{
            "Connection Timeout": 10, "PoolId": 164})
        conn.close()
        # A session is checked with a round trip once it sat idle through a whole sweep.
        sweep(pool)
        relay.set_mode("down", "stall")
        took = sweep(pool)
        # The check's bound is 2 s, the goodbye of the session it gave up at once; it took
        # 8.05 s at Connection Timeout 5 and 15.08 s at 10.
        assert took < 3.5, took
    finally:
        pool.enabled = False


def sweep(pool, seconds=60):
    """Starts a sweep and waits (bounded) until it has finished; its duration."""
    start = time.monotonic()
    target = pool._sweep()
    while pool._sweeps < target and time.monotonic() - start < seconds:
        time.sleep(0.005)
    assert pool._sweeps >= target, "the sweep did not end"
    return time.monotonic() - start


def ends_by_its_command_timeout(tessaly, tds_server, sshd, script, tmp_path, connection_timeout, fault):
    """With the script's fault on after a first statement, the next one fails with the
    cancel text of Command Timeout 3 within its time-out and the cancel's wait."""
    conn, cur = tunnelled(tessaly, tds_server, sshd, script, tmp_path, **{
        "Command Timeout": 3, "Connection Timeout": connection_timeout})
    try:
        setattr(script, fault, True)
        error, elapsed = timed_error(lambda: cur.execute("select 2"), 60, tessaly.OperationalError)
        assert str(error) == CANCEL_TEXT.format(3)
        assert 6 <= elapsed < 6 + 3, elapsed
    finally:
        setattr(script, fault, False)
        bounded(conn.close, 30)


# A front that answers every read and every wait for data at once, with no bytes: each
# read of the session's receive thread ended by its read time-out (the Connection
# Timeout), which ended the session. At Command Timeout 3 the statement failed at 5.01 s
# (Connection Timeout 5) and 20.00 s (20) as "The server closed the connection".
@pytest.mark.parametrize("connection_timeout", [5, 20, 0])
def test_a_front_that_answers_every_read_with_nothing_ends_a_statement_by_its_command_timeout(
        tessaly, tds_server, sshd, script, tmp_path, connection_timeout):
    ends_by_its_command_timeout(tessaly, tds_server, sshd, script, tmp_path, connection_timeout, "answer_empty")


# A script that answers a read with a status that carries no answer of its own (a
# gateway's 502, repeated) ends the session with its text, naming the status and the
# script, as on the plain tunnel road; it read "The server closed the connection".
@pytest.mark.parametrize("status", [502, 500])
def test_a_scripts_refusal_of_a_read_names_its_status_and_the_script(tessaly, tds_server, sshd, script,
                                                                     tmp_path, status):
    url = "http://127.0.0.1:%d/tunnel.php" % script.port
    conn, cur = tunnelled(tessaly, tds_server, sshd, script, tmp_path, **{
        "Command Timeout": 10, "Connection Timeout": 5})
    try:
        script.config.fail_actions = "r"
        script.config.fail_status = status
        error, elapsed = timed_error(lambda: cur.execute("select 2"), 60, tessaly.OperationalError)
        assert str(status) in str(error) and url in str(error), str(error)
        assert elapsed < 5, elapsed
    finally:
        script.config.fail_status = None
        script.config.fail_actions = ""
        bounded(conn.close, 30)


# A script that stops reading what the client sends (its requests hang): the session's
# read time-out (Connection Timeout 2) ended the session, and the statement failed at
# 2.01 s as "The server closed the connection", before its own time-out; the close
# after it took 3.02 s. The statement ends by its command time-out, the close at once.
def test_a_script_that_stops_reading_holds_a_statement_to_its_command_timeout(tessaly, tds_server, sshd, relay,
                                                                             tmp_path):
    conn, cur = tunnelled(tessaly, tds_server, sshd, relay, tmp_path, **{
        "Command Timeout": 4, "Connection Timeout": 2})
    relay.set_mode("up", "noread")
    error, elapsed = timed_error(lambda: cur.execute("select 2"), 60, tessaly.OperationalError)
    assert str(error) == CANCEL_TEXT.format(4)
    assert 8 <= elapsed < 8 + 3, elapsed
    start = time.monotonic()
    outcome = bounded(conn.close, 30)
    assert "error" not in outcome, outcome
    # Its goodbyes share one second; the margin is for a loaded machine.
    assert time.monotonic() - start < 2, time.monotonic() - start


# A front whose replies to the reads and waits claim more body than they send: the
# receive thread waited in the drop of the rest (15 s) or in the read of it, which a
# close did not end, and the statement at Command Timeout 3 ended at 15.5 s whatever
# the Connection Timeout.
@pytest.mark.parametrize("connection_timeout", [10, 0])
def test_a_front_that_claims_more_than_it_sends_ends_a_statement_by_its_command_timeout(
        tessaly, tds_server, sshd, script, tmp_path, connection_timeout):
    ends_by_its_command_timeout(tessaly, tds_server, sshd, script, tmp_path, connection_timeout, "claim_more")
