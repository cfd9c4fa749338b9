"""The compliance suite run with tessaly against the test server, with its two
documented deviations: a statement the server reports no count for leaves rowcount 0,
and the cursor has no nextset."""
import pytest

from dbapi_compliance import *  # noqa: F401,F403
from dbapi_compliance import Driver


@pytest.fixture
def driver(tessaly, tds_server):
    host, port, user, password = tds_server

    def connect():
        try:
            c = tessaly.connect(host=host, port=port, user=user, password=password, database="tessaly",
                                autocommit=False)
        except tessaly.NotSupportedError as e:
            pytest.skip(f"connections are not available yet: {e}")
        except tessaly.OperationalError as e:
            # The login runs its session statements through the TDS command.
            if "is registered" not in str(e):
                raise
            pytest.skip(f"statements are not available yet: {e}")
        try:
            c.cursor().close()
        except tessaly.Error as e:
            # The record set and command of the TDS client come in their own step.
            if "is registered" not in str(e):
                raise
            c.close()
            pytest.skip(f"statements are not available yet: {e}")
        return c

    return Driver("tessaly", tessaly, connect, frozenset({"rowcount_zero", "no_nextset"}))
