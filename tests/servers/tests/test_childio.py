"""The bounded reads every harness uses on a peer's output (tests/harness/childio.py): a
peer that prints nothing, or a byte at a time, or never ends, makes the read end at its
bound."""
from __future__ import annotations

import os
import subprocess
import sys
import threading
import time

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
for p in (os.path.join(TESTS, "harness"), os.path.join(TESTS, "tls", "peers")):
    if p not in sys.path:
        sys.path.insert(0, p)

from childio import ChildOutput, Silent, finish  # noqa: E402

# Children that print nothing, a byte every 0.2 s without a newline, a line and then
# nothing, and two lines before ending.
SILENT = "import time; time.sleep(60)"
TRICKLE = "import sys, time\nfor _ in range(300):\n    sys.stdout.write('x'); sys.stdout.flush(); time.sleep(0.2)"
ONE_LINE = "import sys, time; print('port 1', flush=True); time.sleep(60)"
TWO_LINES = "print('one'); print('two', end='')"


def child(code):
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


@pytest.fixture
def spawn():
    started = []

    def make(code):
        started.append(child(code))
        return started[-1]
    yield make
    for proc in started:
        proc.kill()
        proc.wait(timeout=10)
        proc.stdout.close()


@pytest.mark.parametrize("code, read", [
    (SILENT, lambda out: out.line(1)),
    (TRICKLE, lambda out: out.line(1)),
    (SILENT, lambda out: out.until(b"ACCEPT", 1)),
    (TRICKLE, lambda out: out.until(b"ACCEPT", 1)),
], ids=["line, silent", "line, a byte at a time", "until, silent", "until, a byte at a time"])
def test_a_read_of_a_peer_that_never_answers_ends_at_its_bound(spawn, code, read):
    out = ChildOutput(spawn(code).stdout, "the peer")
    start = time.monotonic()
    with pytest.raises(Silent, match="the peer"):
        read(out)
    assert time.monotonic() - start < 5


def test_lines_and_the_end_of_the_output(spawn):
    proc = spawn(TWO_LINES)
    out = ChildOutput(proc.stdout, "the peer")
    assert [out.line(30), out.line(30), out.line(30)] == ["one", "two", ""]
    assert finish(proc, 30) == 0
    out = ChildOutput(spawn(TWO_LINES).stdout, "the peer")
    with pytest.raises(Silent, match="ended"):
        out.until(b"three", 30)


def test_rest_and_finish_end_at_their_bound_while_the_peer_lives_on(spawn):
    proc = spawn(ONE_LINE)
    out = ChildOutput(proc.stdout, "the peer")
    assert out.line(30) == "port 1"
    start = time.monotonic()
    assert out.rest(1) == b""
    assert finish(proc, 1) != 0
    assert time.monotonic() - start < 10


def test_the_server_peer_harness_ends_a_row_whose_server_says_nothing(tmp_path):
    # A stand-in for tls_peer serve that reports its port and then nothing about any
    # connection, as when the client the row ran never connected.
    import tls_server_peers
    fake = tmp_path / "tls_peer"
    fake.write_text("#!%s\n%s\n" % (sys.executable, ONE_LINE))
    fake.chmod(0o755)
    tls_server_peers.PEER = str(fake)
    tls_server_peers.LINE_SECONDS = 1
    server = tls_server_peers.Server(str(tmp_path), "rsa")
    got = []
    reader = threading.Thread(target=lambda: got.append(server.line()), daemon=True)
    try:
        reader.start()
        reader.join(20)
        assert got and "nothing" in got[0], "the row's read did not end at its bound"
    finally:
        server.close()
