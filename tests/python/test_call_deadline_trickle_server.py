"""A call of several requests keeps its one command time-out when a request of it answers
past the time-out, before its cancel is acknowledged, and every reply after it comes a
byte at a time: that request is done, nothing more of the call is sent, and the call
ends with the time-out's text within its bound (the undo of its work keeps its own)."""

import time

import pytest

from conftest import bounded
from request_fault_relay import TM_BEGIN, TM_ROLLBACK, TRANSACTION_MANAGER, RequestFaultRelay, connect_relayed, \
    run_sql, sql_containing, table_made, tm_of, tm_request

CT = 2
TIMED_OUT = f"The statement was cancelled: the command timed out after {CT} seconds"


@pytest.fixture
def table(tessaly, tds_server):
    yield from table_made(tessaly, tds_server, "cdt_", "a int")


@pytest.mark.parametrize("mars", [False, True], ids=["TCP", "MARS"])
def test_executemany_sends_no_set_once_a_late_answer_spent_its_timeout(tessaly, tds_server, table, mars):
    # Its own transaction's begin answers past the time-out; before the mend the first
    # request of sets went with nothing left, and its cancel waited a time-out of its own.
    relay = RequestFaultRelay(tds_server[:2], "late", tm_of(TM_BEGIN), hold=CT + 0.3, then_gap=0.01)
    try:
        conn = connect_relayed(tessaly, relay, tds_server, CT, autocommit=True, MultipleActiveResultSets=mars)
        cur = conn.cursor()
        relay.arm()
        start = time.monotonic()
        outcome = bounded(lambda: cur.executemany(f"insert into {table} values (?)", [(i,) for i in range(4)]), 30)
        end = time.monotonic()
        assert relay.triggered.is_set()
        assert str(outcome.get("error")) == TIMED_OUT, outcome
        assert outcome["error"].TDS_error_code == "110"
        after = [(t, ptype, body) for t, ptype, body in relay.sent if t >= relay.triggered_at]
        # Nothing of the sets went out: only the begin, its cancel and the undo.
        assert all(ptype != 3 and ptype != 1 for _, ptype, _ in after), after
        undo = [t for t, ptype, body in after if ptype == TRANSACTION_MANAGER and tm_request(body)[0] == TM_ROLLBACK]
        # The call's own part (to the undo, or to its end) within twice the time-out.
        assert (undo[0] if undo else end) - start < 2 * CT + 0.7, (undo, end - start)
        conn.close()
    finally:
        relay.close()
    assert run_sql(tessaly, tds_server, f"select count(*) from {table}") == [(0,)]


@pytest.mark.parametrize("mars", [False, True], ids=["TCP", "MARS"])
def test_a_trickled_reply_and_its_cancel_end_within_twice_the_timeout(tessaly, tds_server, mars):
    # With MARS a packet cut at the time-out got the time-out again for its rest, and the
    # cancel's acknowledgement a whole time-out (and a packet of it cut, one more) on top.
    relay = RequestFaultRelay(tds_server[:2], "trickle", sql_containing("CDT_TRICKLE"), gap=0.0)
    try:
        conn = connect_relayed(tessaly, relay, tds_server, CT, autocommit=True, MultipleActiveResultSets=mars)
        cur = conn.cursor()
        relay.arm()
        start = time.monotonic()
        outcome = bounded(lambda: cur.execute("select 1 as cdt_trickle"), 30)
        took = time.monotonic() - start

        assert relay.triggered.is_set()
        assert isinstance(outcome.get("error"), tessaly.OperationalError), outcome
        assert took < 2 * CT + 0.7, (took, outcome)
        conn.close()
    finally:
        relay.close()
