"""The compliance suite run with pytds against the test server: it checks the suite
itself (and the server) with a driver that follows the standard."""
import pytest

from dbapi_compliance import *  # noqa: F401,F403
from dbapi_compliance import Driver

pytds = pytest.importorskip("pytds")


@pytest.fixture
def driver(tds_server):
    host, port, user, password = tds_server

    def connect():
        return pytds.connect(dsn=host, port=port, user=user, password=password, database="tessaly",
                             autocommit=False, login_timeout=10, timeout=30, disable_connect_retry=True)

    return Driver("pytds", pytds, connect, frozenset({"no_connection_exceptions", "dataerror_under_error"}))
