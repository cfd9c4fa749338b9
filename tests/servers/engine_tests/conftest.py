import os
import sys

import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..")))

from tdsserver.engine import Engine  # noqa: E402


@pytest.fixture
def engine():
    return Engine(databases=["master", "tessaly"], server_version="16.0.1000.6",
                  server_name="TESSALY-TEST", default_collation="SQL_Latin1_General_CP1_CI_AS")


@pytest.fixture
def sess(engine):
    s = engine.open_session(database="tessaly", user="sa", spid=51)
    yield s
    s.close()
