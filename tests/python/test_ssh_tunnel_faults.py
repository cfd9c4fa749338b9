"""The SSH tunnel's failures: a paramiko server of our own (tests/ssh/
ssh_tunnel_fault_server.py) forwards the channel to the bundled TDS test server and
breaks the session at a chosen moment: one flipped bit in the SSH login's success, in
the packet that confirms the channel's open, in the TDS login's reply, or under a
command time-out mid-fetch or while the client waits for a slow reply (MARS too); a
channel packet of 1 MiB; data after the channel's CLOSE. Each ends the connect or the
statement within a second with the SSH failure's own words, never as a time-out. Also
the text of a refused SSH connect."""

import secrets
import socket
import subprocess
import threading
import time

import pytest

from conftest import ROOT, bounded, connect_string, free_port, peer_env, stop_process

FAULT_SERVER = ROOT / "tests" / "ssh" / "ssh_tunnel_fault_server.py"
MAC_FAILURE = "SSH session ended: The computed hash verification does not correspond to the received " \
              "(MAC or tag mismatch)"


class FaultServer:
    """The fault server on a free loopback port, with a password of its own."""

    def __init__(self, fault):
        self.password = "Pw" + secrets.token_hex(8)
        self.proc = subprocess.Popen(["/usr/bin/python3", str(FAULT_SERVER), fault, self.password],
                                     stdout=subprocess.PIPE, text=True, env=peer_env(), start_new_session=True)
        line = self.line(30)
        if not line.strip().isdigit():
            stop_process(self.proc)
            raise AssertionError(f"the fault server did not start: {line!r}")
        self.port = int(line)

    def line(self, seconds):
        """The server's next output line, "" when none (or only part of one) comes in time."""
        from childio import ChildOutput, Silent
        if not hasattr(self, "out"):
            self.out = ChildOutput(self.proc.stdout, "the fault server")
        try:
            return self.out.line(seconds)
        except Silent:
            return ""

    def fault_time(self):
        """The monotonic time the server did its fault at (fails when it did none)."""
        line = self.line(10)
        assert line.startswith("fault "), f"the server did no fault: {line!r}"
        return float(line.split()[1])

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def fault_server(request):
    server = FaultServer(request.param)
    yield server
    server.stop()


def fault_string(tds_server, server, tmp_path, **extra):
    storage = tmp_path / "keys"
    storage.mkdir(exist_ok=True)
    return connect_string(tds_server, **{
        "Initial Catalog": "tessaly", "Use SSH": "True", "SSH Host Name": "127.0.0.1", "SSH Port": server.port,
        "SSH User Name": "tunnel", "SSH Password": server.password, "SSH Storage Path": str(storage),
        "Connection Timeout": 15, **extra})


def assert_ssh_failure(tessaly, outcome, ended, fault_at, words):
    error = outcome.get("error")
    assert isinstance(error, tessaly.OperationalError), outcome
    text = str(error)
    assert words in text, text
    assert "timed out" not in text and "timeout" not in text.lower(), text
    # Measured from the fault (one clock for both processes); it waited out a time-out
    # of 15 or 30 s before.
    assert ended - fault_at < 1.0, (ended - fault_at, text)


@pytest.mark.parametrize("fault_server, words", [
    # During the SSH login the connect fails with the check's own words.
    ("flip-auth", MAC_FAILURE[len("SSH session ended: "):]),
    ("flip-open", MAC_FAILURE),
    ("flip-login", MAC_FAILURE),
], indirect=["fault_server"])
def test_a_corrupted_packet_during_the_connect_ends_it_at_once(tessaly, tds_server, fault_server, words, tmp_path):
    outcome = bounded(lambda: tessaly.connect(fault_string(tds_server, fault_server, tmp_path)), 60)
    ended = time.monotonic()
    assert_ssh_failure(tessaly, outcome, ended, fault_server.fault_time(), words)


BIG = "SELECT REPLICATE(CAST('x' AS varchar(max)), 1000000)"
# The reply comes after a silence, which the fault server waits for before its flip:
# the client is waiting for data when its session breaks.
SLOW = "WAITFOR DELAY '00:00:01.500'; SELECT 1"


@pytest.mark.parametrize("fault_server, sql, mars, words", [
    ("flip-fetch", BIG, False, MAC_FAILURE),
    ("flip-late", SLOW, False, MAC_FAILURE),
    ("flip-late", SLOW, True, MAC_FAILURE),
    ("big-packet", BIG, False, "SSH session ended: "),
], indirect=["fault_server"])
def test_a_session_failure_under_a_command_timeout_is_no_timeout(tessaly, tds_server, fault_server, sql, mars,
                                                                  words, tmp_path):
    conn = tessaly.connect(fault_string(tds_server, fault_server, tmp_path, **{
        "Command Timeout": 30, "MultipleActiveResultSets": mars}))
    try:
        cur = conn.cursor()
        outcome = bounded(lambda: (cur.execute(sql), cur.fetchall()), 90)
        ended = time.monotonic()
        assert_ssh_failure(tessaly, outcome, ended, fault_server.fault_time(), words)
    finally:
        bounded(conn.close, 30)


@pytest.mark.parametrize("fault_server", ["data-after-close"], indirect=True)
def test_data_after_the_channels_close_is_no_command_timeout(tessaly, tds_server, fault_server, tmp_path):
    conn = tessaly.connect(fault_string(tds_server, fault_server, tmp_path, **{"Command Timeout": 30}))
    try:
        cur = conn.cursor()
        outcome = bounded(lambda: (cur.execute(BIG), cur.fetchall()), 90)
        ended = time.monotonic()
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError), outcome
        assert "timed out" not in str(error), error
        assert ended - fault_server.fault_time() < 1.0
    finally:
        bounded(conn.close, 30)


def test_a_refused_ssh_connect_names_the_ssh_servers_port(tessaly, tds_server, tmp_path):
    port = free_port()
    text = connect_string(tds_server, **{
        "Use SSH": "True", "SSH Host Name": "127.0.0.1", "SSH Port": port, "SSH User Name": "tunnel",
        "SSH Password": "x", "SSH Storage Path": str(tmp_path)})
    outcome = bounded(lambda: tessaly.connect(text), 60)
    error = outcome.get("error")
    assert isinstance(error, tessaly.OperationalError), outcome
    assert f"Cannot connect to the SSH server on host '127.0.0.1' port {port}: Connection refused (errno 111)" \
        in str(error), error


def test_a_refused_proxy_on_the_ssh_host_is_named_as_the_proxy(tessaly, tds_server, tmp_path):
    # It read "Cannot connect to the SSH server on host '127.0.0.1' port <the SSH port>":
    # the proxy's refusal taken for the SSH server's.
    ssh_port, proxy_port = free_port(), free_port()
    text = connect_string(tds_server, **{
        "Use SSH": "True", "SSH Host Name": "127.0.0.1", "SSH Port": ssh_port, "SSH User Name": "tunnel",
        "SSH Password": "x", "SSH Storage Path": str(tmp_path),
        "Proxy Host Name": "127.0.0.1", "Proxy Port": proxy_port})
    outcome = bounded(lambda: tessaly.connect(text), 60)
    error = outcome.get("error")
    assert isinstance(error, tessaly.OperationalError), outcome
    assert f"Cannot connect to the proxy on host '127.0.0.1' port {proxy_port}: Connection refused (errno 111)" \
        in str(error), error
    assert "SSH server" not in str(error), error


NOT_READ = ("The statement was not sent in full: the server did not read the request within the command "
            "time-out of {} s; the connection is closed")


@pytest.mark.parametrize("fault_server", ["stall-window", "trickle-window"], indirect=True)
def test_a_request_whose_window_the_server_keeps_shut_ends_at_the_command_timeout(
        tessaly, tds_server, fault_server, tmp_path):
    # Trickled, each wait for window ends within the time-out (a byte of window comes
    # every 2 s); the request's writes as a whole must end there too.
    conn = tessaly.connect(fault_string(tds_server, fault_server, tmp_path, **{"Command Timeout": 3}))
    try:
        cur = conn.cursor()
        start = time.monotonic()
        outcome = bounded(lambda: cur.execute("select 1 -- " + "x" * 400_000), 30)
        elapsed = time.monotonic() - start
        fault_server.fault_time()
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError), outcome
        assert str(error) == NOT_READ.format(3)
        assert elapsed < 4, elapsed
        later = bounded(lambda: cur.execute("select 2"), 10)
        assert isinstance(later.get("error"), tessaly.OperationalError), later
    finally:
        bounded(conn.close, 30)


def test_a_proxy_that_answers_and_closes_is_named(tessaly, tds_server, tmp_path):
    # It read "Socket closed. Cannot receive data", naming neither the SSH server nor the
    # proxy that accepted the CONNECT and closed.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(0.1)
    proxy_port, ssh_port = listener.getsockname()[1], free_port()
    stop = threading.Event()

    def serve():
        end = time.monotonic() + 60
        while not stop.is_set() and time.monotonic() < end:
            try:
                client, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with client:
                try:
                    client.settimeout(10)
                    head = b""
                    while b"\r\n\r\n" not in head and len(head) < 65536:
                        part = client.recv(4096)
                        if not part:
                            break
                        head += part
                    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                except OSError:
                    pass

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    try:
        text = connect_string(tds_server, **{
            "Use SSH": "True", "SSH Host Name": "127.0.0.1", "SSH Port": ssh_port, "SSH User Name": "tunnel",
            "SSH Password": "x", "SSH Storage Path": str(tmp_path), "Connection Timeout": 5,
            "Proxy Host Name": "127.0.0.1", "Proxy Port": proxy_port})
        outcome = bounded(lambda: tessaly.connect(text), 60)
        error = outcome.get("error")
        assert isinstance(error, tessaly.OperationalError), outcome
        assert (f"The connection to the SSH server on host '127.0.0.1' port {ssh_port} through the proxy on host "
                f"'127.0.0.1' port {proxy_port} ended before the server's version line") in str(error), error
    finally:
        stop.set()
        server.join(10)
        listener.close()
