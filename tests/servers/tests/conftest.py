"""Fixtures: a TDS server on a free loopback port, with the fake or the real engine,
and the independent clients that talk to it."""
from __future__ import annotations

import dataclasses
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.dirname(HERE)
# childio: the bounded reads of a child's output the harnesses share.
for p in (SERVERS, HERE, os.path.join(os.path.dirname(SERVERS), "harness")):
    if p not in sys.path:
        sys.path.insert(0, p)

from tdsserver import Faults, ServerConfig, TdsServer  # noqa: E402
from fake_engine import FakeEngine  # noqa: E402
from support import PASSWORD, USER, real_engine_available  # noqa: E402


@dataclasses.dataclass
class ServerInfo:
    host: str
    port: int
    user: str
    password: str
    server: TdsServer
    engine: object
    tds_version: str


def _start(engine, **kw):
    faults = kw.pop("faults", None) or Faults()
    cfg = ServerConfig(port=0, faults=faults, **kw)
    srv = TdsServer(cfg, engine=engine)
    host, port = srv.start()
    return ServerInfo(host, port, USER, PASSWORD, srv, srv.engine, cfg.tds_version)


@pytest.fixture
def make_server():
    """make_server(engine=None, **ServerConfig fields) -> ServerInfo; engine None = fake engine."""
    started = []

    def make(engine="fake", **kw):
        if engine == "fake":
            engine = FakeEngine()
        info = _start(engine, **kw)
        started.append(info)
        return info

    yield make
    for info in started:
        info.server.stop(timeout=5)


@pytest.fixture
def real_server(make_server):
    if not real_engine_available():
        pytest.skip("the SQL engine (tdsserver.engine.Engine) is not present in this tree")
    return make_server(engine=None)


@pytest.fixture(scope="module")
def shared_server():
    """One real-engine server for a whole test module (tests use tables of their own)."""
    if not real_engine_available():
        pytest.skip("the SQL engine (tdsserver.engine.Engine) is not present in this tree")
    info = _start(None)
    yield info
    info.server.stop(timeout=5)


@pytest.fixture(scope="session")
def odbc_env():
    """Environment under which pyodbc finds the FreeTDS ODBC driver as {FreeTDS}."""
    try:
        import pyodbc
    except ImportError:
        pytest.skip("pyodbc is not installed")
    if "FreeTDS" in pyodbc.drivers():
        return None
    lib = None
    try:
        out = subprocess.run(["dpkg", "-L", "tdsodbc"], capture_output=True, text=True, timeout=30).stdout
        lib = next((l for l in out.splitlines() if l.endswith("libtdsodbc.so")), None)
    except (OSError, subprocess.SubprocessError):
        pass
    if lib is None:
        pytest.skip("FreeTDS ODBC driver (tdsodbc) is not installed")
    d = tempfile.mkdtemp(prefix="odbcinst")
    with open(os.path.join(d, "odbcinst.ini"), "w") as f:
        f.write(f"[FreeTDS]\nDescription=FreeTDS\nDriver={lib}\n")
    os.environ["ODBCSYSINI"] = d
    return d


@pytest.fixture(scope="session")
def tsql_path():
    p = shutil.which("tsql")
    if p is None:
        pytest.skip("FreeTDS tsql (freetds-bin) is not installed")
    return p


@pytest.fixture(scope="session")
def tedious_dir():
    if shutil.which("node") is None:
        pytest.skip("node is not installed")
    if not os.path.isdir(os.path.join(SERVERS, "node_modules", "tedious")):
        pytest.skip("tedious is not installed: run `npm ci` in tests/servers")
    return SERVERS
