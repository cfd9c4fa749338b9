"""The delays switch, seen by pytds: a batch or RPC request whose text holds a key waits at
the server, logged and unanswered, while requests without the key (on another connection)
are answered at once; the keyed one then runs as it would have."""
from __future__ import annotations

import threading
import time

import pytest

from tdsserver import Faults

from clients import DBAPI_CLIENTS
from support import real_engine_available

pytds = pytest.importorskip("pytds")

KEY = "/* slow */"
SECONDS = 2.0


def wait_logged(server, key, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for e in server.requests.entries():
            if key in (e.text or "") or any(key in str(p.value) for p in e.params):
                return e
        time.sleep(0.005)
    return None


@pytest.mark.parametrize("kind", ["batch", "rpc"])
def test_a_keyed_request_waits_logged_while_others_are_answered(make_server, kind):
    if not real_engine_available():
        pytest.skip("the SQL engine (tdsserver.engine.Engine) is not present in this tree")
    info = make_server(engine=None, faults=Faults(delays={KEY: SECONDS}))
    client = DBAPI_CLIENTS["pytds"]
    slow = client.connect(info, database="tessaly")
    quick = client.connect(info, database="tessaly")
    outcome = {}

    def run():
        started = time.monotonic()
        cur = slow.cursor()
        if kind == "batch":
            cur.execute(f"SELECT 7 {KEY}")
        else:
            cur.execute(f"SELECT %s {KEY}", (7,))
        outcome["rows"] = cur.fetchall()
        outcome["took"] = time.monotonic() - started

    t = threading.Thread(target=run, daemon=True)
    try:
        t.start()
        entry = wait_logged(info.server, KEY)
        assert entry is not None and entry.kind == kind
        # Logged and still unanswered: a request without the key goes through meanwhile.
        cur = quick.cursor()
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
        assert t.is_alive() and "rows" not in outcome
        t.join(SECONDS + 20)
        assert not t.is_alive()
        assert outcome["rows"] == [(7,)] and outcome["took"] >= SECONDS
    finally:
        slow.close()
        quick.close()


def test_out_of_range_delays_are_refused(make_server):
    for delays in ({KEY: 6.0}, {KEY: -1.0}, {"": 1.0}):
        with pytest.raises(ValueError, match="delay"):
            make_server(engine=None, faults=Faults(delays=delays))
