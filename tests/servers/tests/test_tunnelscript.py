"""The HTTP tunnel script peer, proven with curl alone: a PRELOGIN travels to the TDS
test server through the script and its reply comes back, and the script's switches
answer as tests/servers/README.md says."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys

import pytest

from rawtds import packet, prelogin, prelogin_option

SERVERS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")


class Script:
    def __init__(self, tmp_path, *args):
        self.log = tmp_path / "requests.log"
        env = dict(os.environ, PYTHONPATH=SERVERS)
        self.proc = subprocess.Popen([sys.executable, "-m", "tunnelscript", "--port", "0", "--log", str(self.log),
                                      *args], stdout=subprocess.PIPE, text=True, env=env)
        from childio import first_line
        line = first_line(self.proc, 60, "tunnelscript")
        assert line.startswith("listening on "), line
        self.url = "http://%s/tunnel.php" % line.split()[-1]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)

    def entries(self):
        return [json.loads(l) for l in self.log.read_text().splitlines()] if self.log.exists() else []


@pytest.fixture
def script(tmp_path):
    started = []

    def start(*args):
        s = Script(tmp_path, *args)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def curl(url, *args, status=False):
    cmd = ["curl", "-sS", "--max-time", "20", *args, url]
    if status:
        cmd[1:1] = ["-o", "-", "-w", "\n%{http_code}"]
    out = subprocess.run(cmd, capture_output=True, timeout=30, check=True).stdout
    if status:
        body, _, code = out.rpartition(b"\n")
        return body, int(code)
    return out


def open_tunnel(s, host, port, cid="5_77"):
    connect = subprocess.Popen(["curl", "-sS", "--max-time", "30",
                                "%s?a=c&s=%s&p=%d&id=%s&port=0" % (s.url, host, port, cid)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    reply = curl("%s?a=t&s=%s&p=%d&id=%s&port=0" % (s.url, host, port, cid))
    return connect, reply


def test_prelogin_round_trip_through_the_script(script, make_server, tmp_path):
    info = make_server()
    s = script("--poll", "0.5")
    connect, reply = open_tunnel(s, info.host, info.port)
    assert reply.startswith(b"OK:"), reply
    number, idle = reply[3:].split(b"\n")[:2]
    assert int(idle) == 60
    tunnel = "%s?a=%%s&port=%d" % (s.url, int(number))
    # The connect request may be abandoned: the tunnel lives on.
    connect.kill()
    connect.wait(10)

    body = tmp_path / "prelogin.bin"
    body.write_bytes(packet(0x12, prelogin()))
    assert curl(tunnel % "w", "--data-binary", "@%s" % body, "-H", "Content-Type: application/octet-stream") == b"OK:"
    assert curl(tunnel % "s") == b"OK:"
    answer = curl(tunnel % "r")
    assert answer[:3] == b"OK:"
    tds = answer[3:]
    assert tds[0] == 0x04 and int.from_bytes(tds[2:4], "big") == len(tds)
    version = prelogin_option(tds[8:], 0x00)
    assert version is not None and len(version) == 6
    # Nothing more is waiting: r answers no bytes after its wait, s answers no ack.
    assert curl(tunnel % "r") == b"OK:"
    assert curl(tunnel % "s") == b"NO:"
    assert curl(tunnel % "l") == b"OK:"
    assert curl(tunnel % "x") == b"OK:"
    assert curl(tunnel % "r").startswith(b"ER:")
    assert [e["length"] for e in s.entries() if e["action"] == "w"] == [body.stat().st_size]


def test_chunked_read_replies_keep_every_byte(script, tmp_path):
    # An echo server stands behind the script; curl undoes the chunking.
    import socket
    import threading

    listener = socket.create_server(("127.0.0.1", 0))

    def echo():
        conn, _ = listener.accept()
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    threading.Thread(target=echo, daemon=True).start()
    s = script("--chunked", "--chunk-size", "100", "--poll", "0.5")
    connect, reply = open_tunnel(s, "127.0.0.1", listener.getsockname()[1])
    tunnel = "%s?a=%%s&port=%d" % (s.url, int(reply[3:].split(b"\n")[0]))
    payload = bytes(range(256)) * 10
    (tmp_path / "p.bin").write_bytes(payload)
    assert curl(tunnel % "w", "--data-binary", "@%s" % (tmp_path / "p.bin")) == b"OK:"
    got = b""
    for _ in range(20):
        raw = subprocess.run(["curl", "-sS", "--raw", "-i", tunnel % "r"], capture_output=True, timeout=30).stdout
        assert b"Transfer-Encoding: chunked" in raw
        head, _, chunked = raw.partition(b"\r\n\r\n")
        body = b""
        while True:
            size, _, chunked = chunked.partition(b"\r\n")
            n = int(size, 16)
            if n == 0:
                break
            body, chunked = body + chunked[:n], chunked[n + 2:]
        assert body.startswith(b"OK:")
        got += body[3:]
        if len(got) >= len(payload):
            break
    assert got == payload
    curl(tunnel % "x")
    connect.wait(10)
    listener.close()


@pytest.mark.parametrize("args, request_args, status, start", [
    (["--basic", "u:p"], [], 401, b"authentication required"),
    (["--basic", "u:p"], ["-u", "u:wrong"], 401, b"authentication required"),
    (["--basic", "u:p"], ["-u", "u:p"], 200, b"ER:no tunnel 9"),
    (["--bearer", "tok"], ["-H", "Authorization: Bearer tok"], 200, b"ER:no tunnel 9"),
    (["--bearer", "tok"], ["-H", "Authorization: Bearer other"], 401, b"authentication required"),
    (["--fail", "404"], [], 404, b"scripted failure"),
    (["--fail", "502", "--fail-actions", "r"], [], 502, b"scripted failure"),
    (["--fail", "502", "--fail-actions", "c"], [], 200, b"ER:no tunnel 9"),
])
def test_switches(script, args, request_args, status, start):
    s = script(*args)
    body, code = curl("%s?a=r&port=9" % s.url, *request_args, status=True)
    assert code == status and body.startswith(start)


def test_targets_beyond_loopback_and_unknown_actions_are_refused(script):
    s = script()
    body, code = curl("%s?a=c&s=192.0.2.1&p=1433&id=1_1&port=0" % s.url, status=True)
    assert code == 500 and b"loopback addresses only" in body
    assert curl("%s?a=t&s=192.0.2.1&p=1433&id=1_1&port=0" % s.url).startswith(b"ER:Cannot connect")
    assert curl("%s?a=q&port=0" % s.url) == b"ER:unknown action 'q'"
