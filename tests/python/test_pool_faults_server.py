"""Pools under faulty servers: what one server's idle sessions do (a stray byte waiting,
a server gone mute) never holds up a pooled connect to another server, nor the other
takes of the same pool. The pool's sweep is started at once through
`connection_pool._sweep()` instead of at the end of its 30 s interval."""

import secrets
import subprocess
import sys
import threading
import time

import pytest

from conftest import SERVERS, connect_string, module_env, peer_env, stop_process
from test_connection_server import Relay, scalar


def sweep(tessaly, seconds=60):
    """Starts a sweep and waits (bounded) until it has finished; its duration."""
    pool = tessaly.connection_pool
    start = time.monotonic()
    target = pool._sweep()
    assert target > 0, "no pooled connect has made the pools yet"
    while pool._sweeps < target and time.monotonic() - start < seconds:
        time.sleep(0.005)
    assert pool._sweeps >= target, "the sweep did not end"
    return time.monotonic() - start


class MuteRelay(Relay):
    """A relay that, once `mute` is set, passes nothing either way: the server hung,
    its connections still open."""

    def __init__(self, target):
        self.mute = threading.Event()
        super().__init__(target)

    def _pass(self, data, replies):
        return b"" if self.mute.is_set() else data


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    """A test server of its own that encrypts, with its certificates, each made in a
    process of its own (the TLS libraries stay out of this sanitizer-watched process):
    (CA file, (host, port, user, password))."""
    d = tmp_path_factory.mktemp("pki")
    env = peer_env(PYTHONPATH=str(SERVERS))
    subprocess.run([sys.executable, "-m", "tdsserver.tlscerts", str(d)], env=env, check=True,
                   capture_output=True, timeout=120)
    password = "Pw-" + secrets.token_hex(8)
    proc = subprocess.Popen([sys.executable, "-m", "tdsserver", "--port", "0", "--user", f"pool_test:{password}",
                             "--tls-cert", str(d / "leaf-rsa.pem"), "--tls-key", str(d / "leaf-rsa.key")],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        from childio import first_line
        line = first_line(proc, 60, "tdsserver")
        assert line.startswith("listening on"), line
        yield str(d / "ca.pem"), ("127.0.0.1", int(line.rsplit(":", 1)[1]), "pool_test", password)
    finally:
        stop_process(proc)
        proc.stdout.close()


# How the idle sessions' server misbehaves: the road, what the relay does, how many
# sessions wait in the pool, and the longest the sweep may take (CI slack included; the
# checks' own bounds are 1 s for what waits on a MARS stream and 2 s for a round trip).
FAULTS = {
    "SMP header's first byte": (dict(MultipleActiveResultSets=True), b"\x53", 10, 5),
    "a byte no SMP header begins with": (dict(MultipleActiveResultSets=True), b"\x00", 10, 0.6),
    "TLS record's first byte": (dict(MultipleActiveResultSets=True, Encrypt=True), b"\x17", 10, 5),
    "a byte no TLS record begins with": (dict(MultipleActiveResultSets=True, Encrypt=True), b"\x00", 10, 0.6),
    "mute server": ({}, None, 4, 6),
    "mute server, MARS": (dict(MultipleActiveResultSets=True), None, 4, 6),
    "mute server, Encrypt": (dict(Encrypt=True), None, 4, 6),
}


def through_relay(relay, server, tls_server, road, pool_id):
    host, port, user, password = server
    if road.get("Encrypt"):
        ca, (host, port, user, password) = tls_server
        road = dict(road, ServerCertificate=ca)
        return connect_string(("localhost", relay.port, user, password), PoolId=pool_id, **road)
    return connect_string(("127.0.0.1", relay.port, user, password), PoolId=pool_id, **road)


@pytest.mark.parametrize("fault", list(FAULTS))
def test_a_pooled_connect_to_another_server_does_not_wait_for_the_sweep(tessaly, tds_server, tls_server,
                                                                       pooling, fault):
    # The sweep held the lock every pooled connect takes while it checked each idle
    # session one after another: a pooled connect to a healthy server waited 1 s per
    # session with a stray byte waiting, 10 s per session of a hung server (5 s under
    # MARS), whatever the Command Timeout.
    road, stray, count, longest = FAULTS[fault]
    pool_id = 700 + list(FAULTS).index(fault)
    target = tls_server[1] if road.get("Encrypt") else tds_server
    relay = MuteRelay(target[:2])
    through = through_relay(relay, tds_server, tls_server, road, pool_id)
    other = connect_string(tds_server, PoolId=pool_id + 100)
    try:
        sessions = [tessaly.connect(through) for _ in range(count)]
        for c in sessions:
            assert scalar(c, "SELECT 1") == 1
        for c in sessions:
            c.close()
        warm = tessaly.connect(other)
        warm.close()
        # A session is tested with a round trip once it sat idle through a whole sweep.
        sweep(tessaly)
        if stray is None:
            relay.mute.set()
        else:
            relay.toward_clients(lambda s: s.sendall(stray))
            time.sleep(0.05)  # the byte crosses the loopback
        pool = tessaly.connection_pool
        start = time.monotonic()
        wanted = pool._sweep()
        took = []
        while pool._sweeps < wanted and time.monotonic() - start < 90:
            if len(took) >= 2000:
                # A fast build makes its 2,000 connects before a mute server's checks
                # end: the rest of the sweep is only waited for.
                time.sleep(0.005)
                continue
            begun = time.monotonic()
            c = tessaly.connect(other)
            try:
                # Pooled or not: the sweep may be testing the idle one right then.
                assert scalar(c, "SELECT 2") == 2
            finally:
                c.close()
            took.append(time.monotonic() - begun)
        swept = time.monotonic() - start
        assert pool._sweeps >= wanted, "the sweep did not end"
        assert max(took) < 2, (fault, [round(t, 2) for t in took][:20])
        assert swept < longest, (fault, round(swept, 2))
        # The sweep judged each session as a take does: none is handed out again.
        relay.mute.clear()
        again = tessaly.connect(through)
        try:
            assert again.pooled is False
            assert scalar(again, "SELECT 3") == 3
        finally:
            again.close()
    finally:
        relay.close()


@pytest.mark.parametrize("stray", [b"\x53", b"\x00"], ids=["SMP header's first byte", "no header's byte"])
def test_ten_threads_take_stray_byte_sessions_at_once(tessaly, tds_server, pooling, stray):
    # The take held the pool's take lock while it checked the idle session it took: ten
    # threads taking ten sessions with a stray byte waiting ended at 1.02, 2.02 ... 10.03 s,
    # even for a byte no header can begin with.
    host, port, user, password = tds_server
    relay = Relay((host, port))
    through = connect_string(("127.0.0.1", relay.port, user, password), MultipleActiveResultSets=True,
                             PoolId=720 + (stray == b"\x00"))
    try:
        sessions = [tessaly.connect(through) for _ in range(10)]
        for c in sessions:
            assert scalar(c, "SELECT 1") == 1
        for c in sessions:
            c.close()
        relay.toward_clients(lambda s: s.sendall(stray))
        time.sleep(0.05)  # the bytes cross the loopback
        ready = threading.Barrier(10, timeout=30)
        results = [None] * 10

        def take(i):
            try:
                ready.wait()
                begun = time.monotonic()
                c = tessaly.connect(through)
                try:
                    results[i] = (time.monotonic() - begun, c.pooled, scalar(c, "SELECT 4"))
                finally:
                    c.close()
            except Exception as e:  # noqa: BLE001 - the test reports it
                results[i] = e

        threads = [threading.Thread(target=take, args=(i,), daemon=True) for i in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads)
        assert all(isinstance(r, tuple) for r in results), results
        # Each waits at most the check's second for the rest of a header, then logs in.
        assert max(r[0] for r in results) < 3, sorted(round(r[0], 2) for r in results)
        assert [r[1:] for r in results] == [(False, 4)] * 10
    finally:
        relay.close()


class SetUpMuteRelay(Relay):
    """Passes the login, then nothing either way: the server hung right after it
    acknowledged the login, before the session's set-up statements are answered."""

    def __init__(self, target):
        self.login_seen = threading.Event()
        self.mute = threading.Event()
        super().__init__(target)

    def _pass(self, data, replies):
        if not replies:
            if self.login_seen.is_set():
                self.mute.set()
            elif data[0] == 0x10:  # LOGIN7
                self.login_seen.set()
        return b"" if self.mute.is_set() else data


@pytest.mark.parametrize("mars", [False, True], ids=["TCP", "MARS"])
def test_a_connect_whose_session_set_up_is_never_answered_names_its_bound(tessaly, tds_server, mars):
    # Under MARS the wait for the set-up statements' reply ended in the multiplexer's
    # bare "Timeout expired".
    host, port, user, password = tds_server
    relay = SetUpMuteRelay((host, port))
    try:
        text = connect_string(("127.0.0.1", relay.port, user, password), MultipleActiveResultSets=mars,
                              DisablePooling=True, **{"Connection Timeout": 2})
        start = time.monotonic()
        with pytest.raises(tessaly.OperationalError) as failed:
            tessaly.connect(text)
        took = time.monotonic() - start
        assert relay.mute.is_set(), "the login itself did not pass"
        assert str(failed.value) == (f"The connection to 127.0.0.1:{relay.port} timed out after 2 seconds without "
                                     "the server's reply to the login")
        assert took < 2 + 2, took
    finally:
        relay.close()


EXIT_SCRIPT = r"""
import sys, threading, time
sys.path[:0] = [sys.argv[1], sys.argv[2]]
from conftest import connect_string, start_tds_server
from test_pool_faults_server import MuteRelay
import tessaly

server, _ = start_tds_server()
relay = MuteRelay(server[:2])
pool = tessaly.connection_pool
pool.enabled = True
hung = connect_string(("127.0.0.1", relay.port, server[2], server[3]), PoolId=1)
sessions = [tessaly.connect(hung) for _ in range(4)]
for c in sessions:
    c.close()
target = pool._sweep()
while pool._sweeps < target:
    time.sleep(0.005)
relay.mute.set()
pool._sweep()  # each idle session now waits for its server's answer to the check


def busy():
    while True:
        try:
            c = tessaly.connect(connect_string(server, PoolId=2))
            c.cursor().execute("SELECT 1")
            c.close()
        except Exception:
            pass


for _ in range(4):
    threading.Thread(target=busy, daemon=True).start()
time.sleep(0.3)
print("exiting", flush=True)
"""


def test_the_interpreter_ends_cleanly_with_a_sweep_and_requests_in_flight():
    # A daemon thread whose request ended after the interpreter had begun to end took the
    # interpreter lock back in a destructor, where the interpreter's ending of the thread
    # could not pass: the process aborted ("terminate called after throwing ...").
    # Leak checks stay off in the child: what its daemon threads held is never freed.
    env = module_env(ASAN_OPTIONS="detect_leaks=0:abort_on_error=1")
    start = time.monotonic()
    run = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, str(SERVERS.parent / "python"), str(SERVERS)],
                         env=env, capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, "exiting\n"), run.stderr[-2000:]
    # The sweep's checks end within their bound, and nothing else holds the exit up.
    assert time.monotonic() - start < 30


class IdleMuteRelay(MuteRelay):
    """A MuteRelay whose hush() mutes only the connections relayed so far (the sessions
    idle in a pool, gone mute), while new connections still pass."""

    def __init__(self, target):
        self.hushed = set()
        super().__init__(target)

    def hush(self):
        self.hushed.update(self.sockets)

    def _pump(self, source, sink, replies):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if not self.mute.is_set() and source not in self.hushed:
                    sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(2)
            except OSError:
                pass


# Connection Timeout, the mute sessions idle in the pool, whether new logins go unanswered
# too, the road, and whether a login fits in what the check leaves of the one deadline.
DEADLINE_CASES = {
    "1 mute session": (1, 1, False, {}, False),
    "3 mute sessions": (1, 3, False, {}, False),
    "1 mute session, mute server": (1, 1, True, {}, False),
    "3 mute sessions, mute server": (1, 3, True, {}, False),
    "3 mute sessions, mute server, MARS": (1, 3, True, dict(MultipleActiveResultSets=True), False),
    "login in what is left": (3, 1, False, {}, True),
    "mute login in what is left": (3, 1, True, {}, False),
}


@pytest.mark.parametrize("case", list(DEADLINE_CASES))
def test_a_pooled_connect_ends_within_its_connection_timeout_whatever_its_idle_sessions(tessaly, tds_server,
                                                                                        pooling, case):
    # The check of the idle session its pool handed it had a bound of its own, and the
    # login after a failed check a whole Connection Timeout more: 1.03-1.10 s at
    # Connection Timeout 1 with the server answering, 2 s with it mute, 5 s at 3.
    seconds, count, mute_server, road, fits = DEADLINE_CASES[case]
    pool_id = 740 + list(DEADLINE_CASES).index(case)
    host, port, user, password = tds_server
    relay = IdleMuteRelay((host, port))
    tessaly.connection_pool[pool_id].validate = True
    through = connect_string(("127.0.0.1", relay.port, user, password), PoolId=pool_id,
                             **{"Connection Timeout": seconds}, **road)
    try:
        sessions = [tessaly.connect(through) for _ in range(count)]
        for c in sessions:
            assert scalar(c, "SELECT 1") == 1
        for c in sessions:
            c.close()
        relay.hush()
        if mute_server:
            relay.mute.set()
        start = time.monotonic()
        if fits:
            c = tessaly.connect(through)
            took = time.monotonic() - start
            try:
                assert c.pooled is False
                assert scalar(c, "SELECT 5") == 5
            finally:
                c.close()
        else:
            with pytest.raises(tessaly.OperationalError) as failed:
                tessaly.connect(through)
            took = time.monotonic() - start
            assert str(failed.value) == (f"The connection to 127.0.0.1:{relay.port} timed out after {seconds} "
                                         "seconds without the server's reply to the login")
        assert took < seconds + 0.6, (case, round(took, 2))
    finally:
        relay.close()
        tessaly.connection_pool[pool_id].validate = False
