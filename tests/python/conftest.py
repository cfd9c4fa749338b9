"""The module's pytest suite imports `tessaly` from the build tree.

The folder holding the built module comes from TESSALY_MODULE_DIR (scripts/test.sh
points it at the sanitizer build and preloads the sanitizer runtime); without it the
release tree's build (build/release/python) is used, then the sanitizer build's."""

import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def module_dir():
    if os.environ.get("TESSALY_MODULE_DIR"):
        return Path(os.environ["TESSALY_MODULE_DIR"]).resolve()
    for candidate in (ROOT / "build" / "release" / "python", ROOT / "build" / "asan" / "python"):
        if any(candidate.glob("tessaly*.so")):
            return candidate
    return None


MODULE_DIR = module_dir()
if MODULE_DIR is not None and str(MODULE_DIR) not in sys.path:
    sys.path.insert(0, str(MODULE_DIR))


def module_env(**extra):
    """The environment of a child interpreter that imports the same built module."""
    env = dict(os.environ, **extra)
    if MODULE_DIR is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(MODULE_DIR), env.get("PYTHONPATH")]))
    return env


@pytest.fixture(scope="session")
def tessaly():
    assert MODULE_DIR is not None, "the module is not built (set TESSALY_MODULE_DIR or build build/release)"
    import tessaly as module

    return module


SERVERS = ROOT / "tests" / "servers"
# The bounded reads of a child's output the harnesses share (childio).
if str(ROOT / "tests" / "harness") not in sys.path:
    sys.path.insert(0, str(ROOT / "tests" / "harness"))
# free_port: a port of 127.0.0.1 that was free a moment ago, for a peer to be started on
# (taken below the system's range of ephemeral ports; the standalone peer scripts share it).
from freeport import free_port  # noqa: E402,F401


@pytest.fixture(scope="session")
def tds_instance():
    """The bundled TDS test server (real SQL engine) on a free loopback port for the
    whole session: (server, (host, port, user, password)); `server.requests` is the
    log of what clients sent. Tests use tables of their own."""
    if str(SERVERS) not in sys.path:
        sys.path.insert(0, str(SERVERS))
    from tdsserver import ServerConfig, TdsServer
    from tdsserver.config import DEFAULT_USERS

    server = TdsServer(ServerConfig(port=0))
    host, port = server.start()
    user, password = next(iter(DEFAULT_USERS.items()))
    yield server, (host, port, user, password)
    server.stop(timeout=5)


@pytest.fixture(scope="session")
def tds_server(tds_instance):
    """The session's test server as (host, port, user, password)."""
    return tds_instance[1]


@pytest.fixture(scope="session")
def tds_login(tds_server):
    """The keywords that log in to the session's test server, in its database `tessaly`."""
    return login_of(tds_server)


def login_of(server):
    """The keywords that log in to a server given as (host, port, user, password), in its
    database `tessaly`."""
    host, port, user, password = server
    return dict(host=host, port=port, user=user, password=password, database="tessaly")


def serving(**config):
    """For a fixture to `yield from`: (login keywords, server) of a test server of its own
    (as start_tds_server makes it), stopped after."""
    info, server = start_tds_server(**config)
    yield login_of(info), server
    server.stop(timeout=5)


@pytest.fixture
def pooling(tessaly):
    """tessaly's connection pool, turned on for the test and off after it."""
    pool = tessaly.connection_pool
    pool.enabled = True
    yield pool
    pool.enabled = False


@pytest.fixture
def conn(tessaly, tds_login):
    """An autocommit connection of tessaly to the session's test server, closed after the test."""
    c = tessaly.connect(**tds_login, autocommit=True)
    yield c
    c.close()


def statement_call(rpc):
    """(statement, declarations, value parameters) an sp_executesql call runs: for a set
    executemany sends behind its guard, those the guard passes on (@stmt_set,
    @params_set, then the values)."""
    params = list(rpc.params)
    named = {p.name.lower(): p for p in params[2:4]}
    if "@stmt_set" in named:
        declared = named.get("@params_set")
        return named["@stmt_set"].value, declared.value if declared else "", params[2 + len(named):]
    return (params[0].value if params else None), (params[1].value if len(params) > 1 else None), params[2:]


def start_tds_server(**config):
    """A test server of its own (Faults switches under "faults"): ((host, port, user,
    password), server); stop it with server.stop()."""
    if str(SERVERS) not in sys.path:
        sys.path.insert(0, str(SERVERS))
    from tdsserver import Faults, ServerConfig, TdsServer
    from tdsserver.config import DEFAULT_USERS

    faults = Faults(**config.pop("faults", {}))
    server = TdsServer(ServerConfig(port=0, faults=faults, **config))
    host, port = server.start()
    user, password = next(iter(DEFAULT_USERS.items()))
    return (host, port, user, password), server


def connect_string(server, **extra):
    """The connection string that logs in to a server given as (host, port, user, password)."""
    host, port, user, password = server
    pairs = {"Data Source": f"{host},{port}", "User ID": user, "Password": password, "Connection Timeout": 5}
    pairs.update(extra)
    return ";".join(f"{key}={value}" for key, value in pairs.items())


def wait_port(port, seconds=30):
    """Whether something accepts on the port of 127.0.0.1 within the time."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def bounded(call, seconds=20):
    """The call's result or error, failing the test when it does not return in time."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except Exception as e:  # noqa: BLE001 - the outcome is the test's to judge
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the call did not return"
    return outcome


def timed_error(call, seconds, kind):
    """Runs call() bounded by `seconds`: (the error of type `kind` it raised, how long it
    took)."""
    start = time.monotonic()
    outcome = bounded(call, seconds)
    elapsed = time.monotonic() - start
    error = outcome.get("error")
    assert isinstance(error, kind), outcome
    return error, elapsed


def peer_env(**extra):
    """The environment of a peer program (a server, proxy or tool under test): without
    the sanitizer runtime and settings the module's test run preloads."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC")}
    env.update(extra)
    return env


def stop_process(proc):
    """Ends a peer's process: asked first, killed when it does not end within ten seconds."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)
