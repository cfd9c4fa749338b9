"""Every kind of request the driver sends on its own (the kinds the module names in
tessaly._own_request_kinds) is held to the bounds the README gives a statement: through a
relay that stalls the server's answer to that one request, trickles it, holds it past the
time-out (it comes before the cancel's acknowledgement) or cuts the connection, the call
ends by the command time-out, or twice it with the connection closed; an answer that came
before the acknowledgement is the outcome (a commit the server made is a commit); the
pool's return, a part of close(), is bounded by the Connection Timeout and never raises.
A kind the code adds fails here until it has its row."""

import time
import uuid

import pytest

from conftest import bounded, connect_string
from request_fault_relay import (TM_BEGIN, TM_COMMIT, TM_ROLLBACK, TM_SAVE, RequestFaultRelay, rpc_containing,
                                 sql_containing, tm_of)

CT = 1
CLOSE_LIMIT = 2
HOLD = 1.4
CANCELLED = "The statement was cancelled: the command timed out after {} seconds".format(CT)
CLOSED = ("The connection was closed: the command timed out after {} seconds and the server did not "
          "acknowledge the cancel in time").format(CT)
CUT = ("The connection was closed: the command timed out after {} seconds in the middle of the reply, where it "
       "cannot be taken up again").format(CT)
UNKNOWN = "The connection was closed: the command timed out after {} seconds, and whether the server did {} is unknown"


class Kind:
    """How a kind is made to go out (`setup` before the relay is armed, `act` the call
    that sends it), the request that carries it, and what the caller sees when its answer
    comes late (`late`: "done", the error text, or "spent" where the call has requests
    after it: the answer stands, and those have what is left of the call's one deadline,
    which may be nothing)."""

    def __init__(self, match, act, setup=None, autocommit=False, late="done", pooled=False, fails=None):
        self.match, self.act, self.setup = match, act, setup
        self.autocommit, self.late, self.pooled, self.fails = autocommit, late, pooled, fails


def insert(value):
    return lambda conn, cur, table: cur.execute(f"insert into {table} values ({value})")


def caller_transaction(conn, cur, table):
    cur.execute("begin transaction")


def executemany(values):
    return lambda conn, cur, table: cur.executemany(f"insert into {table} values (:a)", [{"a": v} for v in values])


def statement_commit(conn, cur, table):
    insert(1)(conn, cur, table)
    # The statement ends the driver's transaction: rollback() then asks the server to end
    # whatever levels are left.
    cur.execute("commit transaction")


def procedure(conn, cur, table):
    cur.execute(f"create procedure {table}_p @a int as select @a + 1")


def callproc(conn, cur, table):
    cur.callproc(f"{table}_p", (1,))


def untyped(conn, cur, table):
    # A parameter of no type (None) has the server describe the statement's parameters.
    cur.execute(f"select count(*) from {table} where a = ?", (None,))


def assign(attribute, value):
    return lambda conn, cur, table: setattr(conn, attribute, value)


KINDS = {
    "orLevelRead": Kind(sql_containing("SELECT @@TRANCOUNT"), executemany([1, 2]), caller_transaction,
                        autocommit=True, late=CANCELLED),
    "orSavepoint": Kind(tm_of(TM_SAVE), executemany([1, 2]), caller_transaction, autocommit=True, late="spent"),
    # A set that fails (a duplicate key) makes the call go back to its savepoint.
    "orRollbackToSavepoint": Kind(tm_of(TM_ROLLBACK, named=True), executemany([1, 1]), caller_transaction,
                                  autocommit=True, fails=True),
    # The session's first begin is a batch whose announced ends tell how the server answers
    # a COMMIT and a ROLLBACK statement; a later one (after a statement's own COMMIT) is a
    # request.
    "orBegin": Kind(sql_containing("BEGIN TRANSACTION;\rCOMMIT TRANSACTION;\rIF @@TRANCOUNT = 0"), insert(1),
                    late="spent"),
    "orBegin-request": Kind(tm_of(TM_BEGIN), insert(2), statement_commit, late="spent"),
    # The transaction an executemany under autocommit runs its sets in (commit() and
    # rollback() end every level in a batch: the kinds of the levels below).
    "orCommit": Kind(tm_of(TM_COMMIT), executemany([1, 2]), autocommit=True, late="spent"),
    "orRollback": Kind(tm_of(TM_ROLLBACK, named=False), executemany([1, 1]), autocommit=True, fails=True),
    "orCommitLevels": Kind(sql_containing("WHILE @@TRANCOUNT > 0 COMMIT"), assign("autocommit", True), insert(1)),
    "orCommitLevels-commit": Kind(sql_containing("COMMIT TRANSACTION;\rBEGIN TRANSACTION"),
                                  lambda conn, cur, table: conn.commit(), insert(1)),
    "orRollbackLevels-rollback": Kind(sql_containing("ROLLBACK TRANSACTION;\rBEGIN TRANSACTION"),
                                      lambda conn, cur, table: conn.rollback(), insert(1)),
    "orRollbackLevels": Kind(sql_containing("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"),
                             lambda conn, cur, table: conn.rollback(), statement_commit),
    # The first call of a procedure asks the server for its parameters.
    "orDescribe": Kind(rpc_containing("procedure_params"), callproc, procedure, autocommit=True, late=CANCELLED),
    "orDescribe-params": Kind(rpc_containing("sp_describe_undeclared_parameters"), untyped, autocommit=True,
                              late=CANCELLED),
    "orReturn": Kind(sql_containing("ROLLBACK TRANSACTION;\rUSE"), lambda conn, cur, table: conn.close(), insert(1),
                     pooled=True),
}


def admin(tessaly, server, sql):
    c = tessaly.connect(connect_string(server, Database="tessaly"), autocommit=True)
    try:
        c.cursor().execute(sql)
    finally:
        c.close()


def test_every_kind_the_driver_names_has_its_row(tessaly):
    assert sorted(getattr(tessaly, "_own_request_kinds", ())) == sorted(k for k in KINDS if "-" not in k)


# A cut is the transport's end under MARS as without it: that row runs over TCP only.
CASES = [pytest.param(mars, name, mode, id="-".join(["MARS" if mars else "TCP", name, mode]))
         for mars in (False, True) for name in sorted(KINDS) for mode in ("stall", "trickle", "late", "cut")
         if not (mars and mode == "cut")]


@pytest.mark.parametrize("mars, name, mode", CASES)
def test_each_kind_ends_by_its_bound_with_the_outcome_the_server_gave(tessaly, tds_server, pooling, mars, name,
                                                                       mode):
    kind = KINDS[name]
    relay = RequestFaultRelay(tds_server[:2], mode, kind.match, hold=HOLD)
    table = "own_" + uuid.uuid4().hex[:12]
    extra = dict(Database="tessaly", MultipleActiveResultSets=mars,
                 **{"Command Timeout": CT, "Connection Timeout": CLOSE_LIMIT})
    if kind.pooled:
        extra["PoolId"] = 900 + 2 * sorted(KINDS).index(name) + int(mars)
    else:
        extra["DisablePooling"] = True
    try:
        admin(tessaly, tds_server, f"create table {table} (a int primary key)")
        conn = tessaly.connect(connect_string(("127.0.0.1", relay.port) + tuple(tds_server[2:]), **extra))
        conn.autocommit = kind.autocommit
        cur = conn.cursor()
        if kind.setup:
            kind.setup(conn, cur, table)
        relay.arm()
        start = time.monotonic()
        outcome = bounded(lambda: kind.act(conn, cur, table), 30)
        took = time.monotonic() - start
        assert relay.triggered.is_set(), "the kind was not sent"
        error = outcome.get("error")
        if kind.pooled:
            # close() never raises, and waits no longer than the Connection Timeout.
            assert error is None, outcome
            assert took < CLOSE_LIMIT + 1, took
            return
        if mode == "late":
            if kind.late == "done" and not kind.fails:
                assert error is None, outcome
            elif kind.late == "spent":
                assert error is None or str(error) == CANCELLED, outcome
            elif kind.fails:
                assert isinstance(error, tessaly.IntegrityError), outcome
            else:
                assert isinstance(error, tessaly.OperationalError) and str(error) == kind.late, outcome
            assert HOLD - 0.2 < took < HOLD + CT + 1, took
            # The session goes on: the cancel was acknowledged.
            follow = bounded(lambda: cur.execute("select 1").fetchall(), 10)
            assert follow.get("value") == [(1,)], follow
        elif mode == "cut":
            assert isinstance(error, tessaly.Error), outcome
            assert took < CT + 1, took
        else:
            if kind.fails:
                # The set's error is the call's; the savepoint's rollback that found no
                # answer closed the connection.
                assert isinstance(error, tessaly.IntegrityError), outcome
            elif mars and mode == "trickle":
                # A multiplexed packet still cut after its second wait closes the
                # connection before any cancel: a commit's outcome is then unknown.
                assert isinstance(error, tessaly.OperationalError), outcome
                if name in ("orCommit", "orCommitLevels"):
                    assert str(error) == UNKNOWN.format(CT, "the commit"), outcome
                elif name in ("orLevelRead", "orDescribe", "orDescribe-params"):
                    # A read changed nothing; the level read said "cancelled" of a closed
                    # connection, the description named the Connection Timeout.
                    assert str(error) == CUT, outcome
            else:
                assert isinstance(error, tessaly.OperationalError) and str(error) == CLOSED, outcome
            assert took < 2 * CT + 1, took
            later = bounded(lambda: cur.execute("select 2"), 10)
            assert isinstance(later.get("error"), tessaly.Error), later
        assert "error" not in bounded(conn.close, CLOSE_LIMIT + 2)
    finally:
        relay.close()
        admin(tessaly, tds_server, f"drop table {table}")
