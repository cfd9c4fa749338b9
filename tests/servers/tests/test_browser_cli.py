"""The Browser responder (UDP) and the command-line entry."""
from __future__ import annotations

import os
import socket
import subprocess
import sys

import pytest

from tdsserver.browser import BrowserResponder

from clients import DBAPI_CLIENTS
from support import PASSWORD, SERVERS, USER, real_engine_available


@pytest.fixture
def responder():
    b = BrowserResponder("127.0.0.1", 0, "TESSALY-TEST", "INST1", "16.0.1000.6", 41433)
    b.start()
    yield b
    b.stop()


def ask(port, data, wait=1.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(wait)
    try:
        s.sendto(data, ("127.0.0.1", port))
        return s.recvfrom(65535)[0]
    except socket.timeout:
        return None
    finally:
        s.close()


@pytest.mark.parametrize("request_bytes,answered", [
    (b"\x03", True),                        # CLNT_UCAST_EX: every instance
    (b"\x04INST1\x00", True),               # CLNT_UCAST_INST, exact name
    (b"\x04inst1\x00", True),               # names compare without case
    (b"\x04OTHER\x00", False),              # unknown instance: silence
    (b"\x04" + b"A" * 40 + b"\x00", False),  # longer than 32 bytes
    (b"\x09", False),                       # unknown request
    (b"", False),
])
def test_browser_answers(responder, request_bytes, answered):
    # An answer may come late on a loaded machine: waited for generously. Silence is
    # judged after a second (a late answer where none is due would still be caught
    # whenever the machine is not that slow).
    reply = ask(responder.port, request_bytes, 10.0 if answered else 1.0) if request_bytes else None
    if not answered:
        assert reply is None
        return
    assert reply[0] == 0x05
    size = int.from_bytes(reply[1:3], "little")
    text = reply[3:].decode("ascii")
    assert size == len(reply) - 3
    assert text == "ServerName;TESSALY-TEST;InstanceName;INST1;IsClustered;No;Version;16.0.1000.6;tcp;41433;;"


def test_pytds_resolves_instance_through_browser(make_server):
    """pytds asks UDP 1434 for the port of a named instance."""
    try:
        info = make_server(browser_port=1434, instance_name="TESTINST")
    except OSError as e:
        pytest.skip(f"UDP 1434 is not available here: {e}")
    import pytds
    with pytds.connect(dsn=f"{info.host}\\TESTINST", user=USER, password=PASSWORD, login_timeout=10,
                       autocommit=True) as conn:
        cur = conn.cursor()
        cur.execute("select 21")
        assert cur.fetchall() == [(21,)]


def test_command_line_starts_prints_port_and_serves(tmp_path):
    if not real_engine_available():
        pytest.skip("the SQL engine (tdsserver.engine.Engine) is not present in this tree")
    env = dict(os.environ, PYTHONPATH=SERVERS)
    p = subprocess.Popen([sys.executable, "-m", "tdsserver", "--port", "0", "--user", "alice:S3cret-pw",
                          "--database", "appdb", "--tds-version", "7.3B", "--run-seconds", "60"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=str(tmp_path))
    try:
        from childio import ChildOutput, Silent
        try:
            line = ChildOutput(p.stdout, "tdsserver").line(60)
        except Silent as e:
            line = str(e)
        assert line.startswith("listening on 127.0.0.1:"), \
            ChildOutput(p.stderr, "tdsserver").rest(5) if p.poll() is not None else line
        port = int(line.rsplit(":", 1)[1])

        class Info:
            host, user, password = "127.0.0.1", "alice", "S3cret-pw"
        Info.port = port
        conn = DBAPI_CLIENTS["pytds"].connect(Info, database="appdb")
        cur = conn.cursor()
        cur.execute("SELECT DB_NAME()")
        assert cur.fetchall() == [("appdb",)]
        conn.close()
    finally:
        p.terminate()
        p.wait(timeout=15)
    assert p.returncode == 0


def test_command_line_rejects_bad_settings():
    env = dict(os.environ, PYTHONPATH=SERVERS)
    for args in (["--host", "0.0.0.0"], ["--tds-version", "9.9"], ["--packet-size", "100"], ["--user", "nocolon"]):
        r = subprocess.run([sys.executable, "-m", "tdsserver", "--run-seconds", "1"] + args,
                           capture_output=True, text=True, env=env, timeout=30)
        assert r.returncode != 0, args
        assert r.stderr.strip(), args


@pytest.mark.parametrize("kind", ["TCP", "UDP"])
def test_a_port_in_use_is_named_in_one_line_and_the_server_exits(kind):
    # It printed a traceback ending in "OSError: [Errno 98] Address already in use".
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "TCP" else socket.SOCK_DGRAM)
    taken.bind(("127.0.0.1", 0))
    if kind == "TCP":
        taken.listen(1)
    port = taken.getsockname()[1]
    args = ["--port", str(port)] if kind == "TCP" else ["--port", "0", "--browser-port", str(port)]
    try:
        r = subprocess.run([sys.executable, "-m", "tdsserver", "--run-seconds", "5"] + args, capture_output=True,
                           text=True, env=dict(os.environ, PYTHONPATH=SERVERS), timeout=30)
    finally:
        taken.close()
    assert r.returncode != 0 and r.stdout == "", (r.stdout, r.stderr)
    option = "--port" if kind == "TCP" else "--browser-port"
    assert r.stderr.splitlines() == [f"tdsserver: {kind} port {port} on 127.0.0.1 is in use by another program "
                                     f"(choose another with {option}, or {option} 0 for a free one)"], r.stderr


def test_help_names_the_built_in_login():
    r = subprocess.run([sys.executable, "-m", "tdsserver", "--help"], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=SERVERS, COLUMNS="200"), timeout=30)
    assert r.returncode == 0
    assert f"the built-in test login, {USER} with the password {PASSWORD}" in r.stdout, r.stdout


def test_command_line_switch_for_the_old_nullable_forms():
    from tdsserver.__main__ import config_from_args, parse_args
    r = subprocess.run([sys.executable, "-m", "tdsserver", "--help"], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=SERVERS), timeout=30)
    assert r.returncode == 0 and "--nullable-fixed-types" in r.stdout
    assert config_from_args(parse_args(["--nullable-fixed-types"])).faults.nullable_fixed_types
    assert not config_from_args(parse_args([])).faults.nullable_fixed_types


def test_command_line_switches_for_negative_tests_and_the_request_log():
    from tdsserver.__main__ import config_from_args, parse_args
    cfg = config_from_args(parse_args(["--prelogin-encryption", "req", "--returnvalue-for-input", "--wrong-descriptor",
                                       "--request-log", "/tmp/x.jsonl"]))
    f = cfg.faults
    assert (f.prelogin_encryption, f.returnvalue_for_input, f.wrong_descriptor) == ("req", True, True)
    assert cfg.request_log_path == "/tmp/x.jsonl"
    f = config_from_args(parse_args([])).faults
    assert (f.prelogin_encryption, f.returnvalue_for_input, f.wrong_descriptor) == (None, False, False)


def test_command_line_switches_for_cursors_and_mars():
    from tdsserver.__main__ import config_from_args, parse_args
    cfg = config_from_args(parse_args(["--no-mars", "--max-sessions", "3", "--colinfo-hides-rowstat",
                                       "--cursor-status-1", "--static-as-keyset", "--tabname-five-parts",
                                       "--smp-fault", "shrink-window"]))
    f = cfg.faults
    assert (cfg.mars, cfg.max_sessions, cfg.colinfo_hides_rowstat) == (False, 3, True)
    assert (f.cursor_status_1, f.static_as_keyset, f.tabname_five_parts, f.smp_fault) == (True, True, True,
                                                                                        "shrink-window")
    cfg = config_from_args(parse_args([]))
    assert (cfg.mars, cfg.faults.smp_fault, cfg.faults.cursor_status_1) == (True, None, False)
    with pytest.raises(SystemExit):
        parse_args(["--smp-fault", "no-such-fault"])
