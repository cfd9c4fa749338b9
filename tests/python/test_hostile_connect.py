"""A server that never ends a reply of the login: a PRELOGIN reply, a TLS handshake message
inside PRELOGIN or the login reply (plain and inside TLS) sent as packets without EOM for
ever, fast (a flood) or a byte at a time (a drip within every receive's time-out). connect()
ends within Connection Timeout each time, with memory kept small. The scripted peer is
tests/python/hostile_peer.py, run as a process of its own."""

import errno
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import SERVERS, bounded, peer_env

HERE = Path(__file__).resolve().parent
CONNECT_TIMEOUT = 1


@pytest.fixture(scope="module")
def peer(tmp_path_factory):
    d = tmp_path_factory.mktemp("hostile-pki")
    subprocess.run([sys.executable, "-m", "tdsserver.tlscerts", str(d)], check=True, capture_output=True,
                   timeout=120, env=peer_env(PYTHONPATH=str(SERVERS)))
    proc = subprocess.Popen([sys.executable, str(HERE / "hostile_peer.py"), str(d / "leaf-rsa.pem"),
                             str(d / "leaf-rsa.key")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=peer_env(), text=True)
    from childio import first_line
    ports = json.loads(first_line(proc, 60, "hostile_peer.py"))
    yield ports
    proc.stdin.close()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def connect_to(tessaly, port, connect_timeout=CONNECT_TIMEOUT, **keys):
    text = f"Data Source=127.0.0.1,{port};User ID=sa;Password=pw;Connection Timeout={connect_timeout}"
    return tessaly.connect(text, **keys)


@pytest.fixture(scope="module")
def tunnel_script():
    """The HTTP tunnel script (long polls of half a second), in this process."""
    if str(SERVERS) not in sys.path:
        sys.path.insert(0, str(SERVERS))
    from tunnelscript import TunnelConfig, TunnelScript
    script = TunnelScript(TunnelConfig(poll=0.5))
    script.start()
    yield script
    script.stop()


@pytest.mark.parametrize("scenario, keys", [
    ("prelogin_flood", {}),
    ("prelogin_drip", {}),
    ("handshake_flood", {"Encrypt": "True", "TrustServerCertificate": "True"}),
    ("handshake_drip", {"Encrypt": "True", "TrustServerCertificate": "True"}),
    ("login_flood_plain", {}),
    ("login_drip_plain", {}),
    ("login_flood_tls", {"Encrypt": "True", "TrustServerCertificate": "True"}),
    ("login_drip_tls", {"Encrypt": "True", "TrustServerCertificate": "True"}),
])
def test_an_endless_reply_at_connect_ends_within_the_connection_timeout(tessaly, peer, scenario, keys):
    before = rss_kb()
    start = time.monotonic()
    outcome = bounded(lambda: connect_to(tessaly, peer[scenario], **keys), seconds=15)
    elapsed = time.monotonic() - start
    assert isinstance(outcome.get("error"), tessaly.Error), outcome
    # Each receive came in time; the whole login did not.
    assert elapsed < CONNECT_TIMEOUT + 2, (elapsed, outcome["error"])
    if "drip" in scenario:
        assert "timed out" in str(outcome["error"]), outcome["error"]
    else:
        assert "longer than" in str(outcome["error"]), outcome["error"]
    # A flood of 1 GB a few seconds did not land in memory.
    assert rss_kb() - before < 64 * 1024


@pytest.mark.parametrize("scenario", ["split_flight_1", "split_flight_5", "split_flight_100", "split_flight_many"])
def test_a_tls_flight_split_over_several_prelogin_messages_is_read_whole(tessaly, peer, scenario):
    # The server's flight (ServerHello to ServerHelloDone) comes as PRELOGIN messages cut at
    # these offsets, each with its own EOM: the handshake reads on to the next message.
    outcome = bounded(lambda: connect_to(tessaly, peer[scenario], Encrypt="True", TrustServerCertificate="True"),
                      seconds=15)
    assert "value" in outcome, outcome
    outcome["value"].close()


@pytest.mark.parametrize("scenario, setting, text, usable", [
    ("slow_rows", {"timeout": 1}, "The statement was cancelled: the command timed out after 1 seconds", True),
    ("slow_rows", {"Command Timeout": 1}, "The statement was cancelled: the command timed out after 1 seconds",
     True),
    # A server that does not acknowledge the cancel either: the connection is closed.
    ("slow_rows_deaf", {"timeout": 1}, "The connection was closed: the command timed out after 1 seconds and "
     "the server did not acknowledge the cancel in time", False),
    # Through the HTTP tunnel, whose read requests each bring a row in time.
    ("slow_rows", {"timeout": 2, "Use Http": "True"},
     "The statement was cancelled: the command timed out after 2 seconds", True),
], ids=["timeout", "Command Timeout", "deaf", "http tunnel"])
def test_rows_that_keep_coming_slowly_are_stopped_at_the_command_timeout(tessaly, peer, tunnel_script, scenario,
                                                                         setting, text, usable):
    # Each row arrives well within the time-out: only a limit on the whole command ends it.
    setting = dict(setting)
    seconds = setting.get("timeout", setting.get("Command Timeout"))
    connect_timeout = CONNECT_TIMEOUT
    if "Use Http" in setting:
        setting["Http Url"] = "http://127.0.0.1:%d/tunnel.php" % tunnel_script.port
        connect_timeout = 15
    conn = connect_to(tessaly, peer[scenario], connect_timeout, **setting)
    cur = conn.cursor()

    def run():
        cur.execute("SELECT a FROM t -- hostile_slow_rows")
        return cur.fetchall()

    start = time.monotonic()
    outcome = bounded(run, seconds=15)
    elapsed = time.monotonic() - start
    error = outcome.get("error")
    assert isinstance(error, tessaly.OperationalError), outcome
    assert str(error) == text
    # A client-side code, not an errno shown as the server's number.
    assert (error.TDS_error_code, error.severity_class) == (str(errno.ETIMEDOUT), "0")
    # The upper bound only catches a wait that ignores the time-out (the deaf server's
    # cancel has a time-out of its own), however slow the machine.
    assert seconds <= elapsed < seconds * (1 if usable else 2) + 5, elapsed
    later = bounded(lambda: cur.execute("SET NOCOUNT ON"))
    if usable:
        assert later == {"value": None} or "error" not in later, later
    else:
        assert isinstance(later.get("error"), tessaly.OperationalError), later
    bounded(conn.close)
