"""The compliance suite run with tessaly against the test server, with its two
documented deviations: a statement the server reports no count for leaves rowcount 0,
and the cursor has no nextset."""
import pytest

from dbapi_compliance import *  # noqa: F401,F403
from dbapi_compliance import Driver


@pytest.fixture
def driver(tessaly, tds_login):
    def connect():
        return tessaly.connect(**tds_login, autocommit=False)

    return Driver("tessaly", tessaly, connect, frozenset({"rowcount_zero", "no_nextset"}))
