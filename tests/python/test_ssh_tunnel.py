"""The TDS stream through an SSH tunnel ("Use SSH") to the bundled TDS test server:
OpenSSH's sshd and Dropbear on 127.0.0.1, each with its own host key and a throwaway
account (root only: the account is made for the run) that logs in by an Ed25519 key
or by password. sshd takes no plain password here, so a password goes in by
keyboard-interactive through PAM. Also through the HTTP tunnel script and through
tinyproxy, and the host-key rules: first use stores and logs the key, another key
under the same host name is refused, "SSH Server Key" pins the key, and a key storage
that fell back to memory refuses what no server key file names."""

import logging
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import SERVERS, bounded, connect_string, free_port, module_env, peer_env, stop_process, wait_port
from tunnel_peers import Peer, session, slow_error

if str(SERVERS) not in sys.path:
    sys.path.insert(0, str(SERVERS))

from trickle_peer import TricklePeer  # noqa: E402
from tunnelscript import TunnelConfig, TunnelScript  # noqa: E402

SUFFIX = "861690563F1B"
ENV = peer_env()


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)


def descendants(pid):
    """Every process below pid (read from /proc), deepest last."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            # A process may end while it is looked at.
            tasks = list(Path(f"/proc/{parent}/task").glob("*"))
        except OSError:
            continue
        for task in tasks:
            try:
                children = (task / "children").read_text().split()
            except OSError:
                continue
            for child in map(int, children):
                found.append(child)
                todo.append(child)
    return found


class Account:
    """A throwaway account with a random password and an Ed25519 key of its own."""

    def __init__(self, tag="py"):
        self.dir = tempfile.mkdtemp(prefix="tessaly-sshpy-")
        os.chmod(self.dir, 0o755)
        # One account per process and file: runs beside each other stay apart.
        self.user = "tssh%s%d" % (tag, os.getpid())
        self.password = "Pw" + secrets.token_hex(8)
        self.key = os.path.join(self.dir, "id_ed25519")
        run("ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", self.key)
        with open(os.path.join(self.dir, "authorized_keys"), "w") as f:
            f.write(Path(self.key + ".pub").read_text())
        os.makedirs(os.path.join(self.dir, ".ssh"), exist_ok=True)
        shutil.copy(os.path.join(self.dir, "authorized_keys"), os.path.join(self.dir, ".ssh", "authorized_keys"))
        subprocess.run(["userdel", self.user], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run("useradd", "-M", "-s", "/bin/sh", "-d", self.dir, self.user)
        subprocess.run(["chpasswd"], input=f"{self.user}:{self.password}\n", text=True, check=True, env=ENV)

    def remove(self):
        subprocess.run(["userdel", self.user], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


class SshServer:
    """sshd or dropbear on a free loopback port with a host key of its own."""

    def __init__(self, kind, account, extra=""):
        self.kind = kind
        self.account = account
        self.dir = tempfile.mkdtemp(prefix="tessaly-sshsrv-")
        self.log = os.path.join(self.dir, "server.log")
        d = self.dir
        if kind == "sshd":
            # A host key of each type, as a stock server holds them ("host" is Ed25519).
            run("ssh-keygen", "-q", "-N", "", "-t", "rsa", "-b", "2048", "-f", f"{d}/host_rsa")
            run("ssh-keygen", "-q", "-N", "", "-t", "ecdsa", "-b", "256", "-f", f"{d}/host_ecdsa")
            run("ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", f"{d}/host")
            self.host_pub = f"{d}/host.pub"
            self.host_pubs = [f"{d}/host_rsa.pub", f"{d}/host_ecdsa.pub", self.host_pub]
            os.makedirs("/run/sshd", exist_ok=True)
        else:
            # Debian's Dropbear fails an assertion when a client's first host-key choice
            # is a kind it holds no key of: it gets one of each.
            self.host_pubs = []
            for kind_ in ("rsa", "ecdsa", "ed25519"):
                run("dropbearkey", "-t", kind_, "-f", f"{d}/{kind_}")
                out = subprocess.run(["dropbearkey", "-y", "-f", f"{d}/{kind_}"], capture_output=True,
                                     text=True, check=True, env=ENV).stdout
                line = next(x for x in out.splitlines() if x.startswith(("ssh-", "ecdsa-")))
                Path(f"{d}/{kind_}.pub").write_text(line + "\n")
                self.host_pubs.append(f"{d}/{kind_}.pub")
            self.host_pub = self.host_pubs[-1]
        # Another process may take the free port before the server binds it: the server
        # then ends and another port is tried. Its own log line tells it apart from a
        # listener of someone else's on the port.
        for _ in range(5):
            self.port = free_port()
            if kind == "sshd":
                conf = (f"ListenAddress 127.0.0.1\nPort {self.port}\nPidFile none\nUsePAM yes\nStrictModes no\n"
                        f"HostKey {d}/host_rsa\nHostKey {d}/host_ecdsa\nHostKey {d}/host\nAuthorizedKeysFile {account.dir}/authorized_keys\n"
                        "PasswordAuthentication no\nKbdInteractiveAuthentication yes\nPubkeyAuthentication yes\n"
                        f"AllowUsers {account.user}\nMaxStartups 100\nLogLevel VERBOSE\nAllowTcpForwarding yes\n"
                        + extra)
                Path(f"{d}/sshd_config").write_text(conf)
                argv = ["/usr/sbin/sshd", "-D", "-e", "-f", f"{d}/sshd_config"]
                ready = f"Server listening on 127.0.0.1 port {self.port}."
            else:
                argv = ["dropbear", "-p", f"127.0.0.1:{self.port}", "-F", "-E"]
                for kind_ in ("rsa", "ecdsa", "ed25519"):
                    argv += ["-r", f"{d}/{kind_}"]
                ready = "Not backgrounding"
            self.log_file = open(self.log, "w")
            self.proc = subprocess.Popen(argv, stdout=self.log_file, stderr=subprocess.STDOUT, env=ENV,
                                         start_new_session=True)
            if self.wait_ready(ready):
                return
            self.proc.kill()
            self.proc.wait(10)
            self.log_file.close()
        raise AssertionError(f"{kind} did not start: " + Path(self.log).read_text(errors="replace"))

    def wait_ready(self, ready, seconds=30):
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.proc.poll() is None:
            if wait_port(self.port, 1) and ready in self.log_text():
                return True
            time.sleep(0.05)
        return False

    def log_text(self):
        self.log_file.flush()
        return Path(self.log).read_text(errors="replace")

    def kill_sessions(self):
        """Kills the session processes, not the listener: the tunnels die mid-stream."""
        for pid in descendants(self.proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def stop(self):
        self.kill_sessions()
        stop_process(self.proc)
        self.log_file.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def account():
    if os.geteuid() != 0:
        pytest.skip("needs root for the throwaway account")
    for tool in ("ssh-keygen", "dropbearkey"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/deps.sh installs it)")
    a = Account()
    yield a
    a.remove()


@pytest.fixture(scope="module")
def sshd(account):
    s = SshServer("sshd", account)
    yield s
    s.stop()


@pytest.fixture(scope="module")
def dropbear(account):
    s = SshServer("dropbear", account)
    yield s
    s.stop()


@pytest.fixture(scope="module", params=["sshd", "dropbear"])
def server(request):
    return request.getfixturevalue(request.param)


@pytest.fixture
def storage(tmp_path):
    d = tmp_path / "keys"
    d.mkdir()
    return d


def ssh_keys(server, storage, by="key", **extra):
    keys = {"Use SSH": "True", "SSH Host Name": "127.0.0.1", "SSH Port": server.port,
            "SSH User Name": server.account.user, "SSH Storage Path": str(storage)}
    if by == "key":
        keys["SSH Client Key"] = server.account.key
    else:
        keys["SSH Password"] = server.account.password
    keys.update(extra)
    return keys


def ssh_string(tds_server, server, storage, by="key", **extra):
    return connect_string(tds_server, **{"Initial Catalog": "tessaly", **ssh_keys(server, storage, by, **extra)})


@pytest.fixture
def stored_log():
    """The texts the module logs (logger "tessaly") during the test."""
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    logger = logging.getLogger("tessaly")
    handler = Keep()
    logger.addHandler(handler)
    old = logger.level
    logger.setLevel(logging.INFO)
    yield records
    logger.removeHandler(handler)
    logger.setLevel(old)


def fingerprint(pub):
    out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", pub], capture_output=True, text=True,
                         check=True, env=ENV).stdout
    return out.split()[1]


@pytest.mark.parametrize("by", ["key", "password"])
def test_a_session_through_the_tunnel(tessaly, tds_server, server, storage, by, stored_log):
    conn = tessaly.connect(ssh_string(tds_server, server, storage, by))
    try:
        session(conn, f"ssh_{server.kind}_{by}")
    finally:
        closed = bounded(conn.close, 60)
    assert "error" not in closed, closed
    # The folder holds the host key under its item name, and no private key.
    names = sorted(p.name for p in storage.iterdir())
    assert names == ["127.0.0.1" + SUFFIX + ".key"]
    assert "PRIVATE" not in (storage / names[0]).read_text()
    prints = [fingerprint(pub) for pub in server.host_pubs]
    assert any("127.0.0.1" in m and any(p in m for p in prints) for m in stored_log), stored_log
    if server.kind == "sshd":
        method = "publickey" if by == "key" else "keyboard-interactive/pam"
        assert f"Accepted {method} for {server.account.user}" in server.log_text()


def test_keywords_name_the_tunnel(tessaly, tds_server, sshd, storage):
    host, port, user, password = tds_server
    conn = tessaly.connect(host=host, port=port, user=user, password=password, UseSSH=True,
                           SSHHostname="127.0.0.1", SSHPort=sshd.port, SSHUsername=sshd.account.user,
                           SSHPassword=sshd.account.password, SSHStoragePath=str(storage),
                           SSHServerKey=sshd.host_pub, ConnectTimeout=5)
    try:
        cur = conn.cursor()
        cur.execute("SELECT 7")
        assert cur.fetchall() == [(7,)]
    finally:
        conn.close()
    # With the client key as keyword.
    conn = tessaly.connect(host=host, port=port, user=user, password=password, UseSSH=True,
                           SSHHostname="127.0.0.1", SSHPort=sshd.port, SSHUsername=sshd.account.user,
                           SSHClientKey=sshd.account.key, SSHClientKeyPassword="",
                           SSHStoragePath=str(storage), ConnectTimeout=5)
    conn.close()


def test_another_key_under_a_stored_host_name_is_refused(tessaly, tds_server, sshd, dropbear, storage):
    tessaly.connect(ssh_string(tds_server, sshd, storage)).close()
    stored = (storage / ("127.0.0.1" + SUFFIX + ".key")).read_bytes()
    outcome = bounded(lambda: tessaly.connect(ssh_string(tds_server, dropbear, storage)), 60)
    error = outcome.get("error")
    assert isinstance(error, tessaly.OperationalError), outcome
    assert "Host key not verified" in str(error)
    assert any(fingerprint(pub) in str(error) for pub in dropbear.host_pubs), error
    assert (storage / ("127.0.0.1" + SUFFIX + ".key")).read_bytes() == stored


def test_the_server_key_pins_the_host_key(tessaly, tds_server, sshd, dropbear, storage):
    conn = tessaly.connect(ssh_string(tds_server, sshd, storage, **{"SSH Server Key": sshd.host_pub}))
    conn.close()
    other = storage / "other"
    other.mkdir()
    outcome = bounded(lambda: tessaly.connect(
        ssh_string(tds_server, sshd, other, **{"SSH Server Key": dropbear.host_pub})), 60)
    assert isinstance(outcome.get("error"), tessaly.OperationalError), outcome
    assert "Host key not verified" in str(outcome["error"])


def test_a_pinned_key_of_each_type_is_the_one_asked_for(tessaly, tds_server, server, storage):
    """The server holds an RSA, an ECDSA and an Ed25519 key: whichever is pinned (and
    then stored) is the one the server signs with."""
    for number, pub in enumerate(server.host_pubs):
        folder = storage / f"pin{number}"
        folder.mkdir()
        for extra in ({"SSH Server Key": pub}, {}):
            conn = tessaly.connect(ssh_string(tds_server, server, folder, **extra))
            cur = conn.cursor()
            cur.execute("SELECT 1")
            assert cur.fetchall() == [(1,)], pub
            conn.close()


def test_a_host_name_unfit_for_the_storage_fails_naming_it(tessaly, tds_server, sshd, storage):
    outcome = bounded(lambda: tessaly.connect(ssh_string(tds_server, sshd, storage,
                                                         **{"SSH Host Name": "../x"})), 60)
    assert isinstance(outcome.get("error"), tessaly.OperationalError), outcome
    assert '"../x"' in str(outcome["error"])
    assert list(storage.iterdir()) == []


CHILD = r"""
import sys, tessaly
try:
    tessaly.connect(sys.argv[1]).close()
    print("connected")
except tessaly.OperationalError as e:
    print("refused:", e)
"""


@pytest.mark.parametrize("pinned", [False, True])
def test_the_memory_fallback_trusts_only_a_given_server_key(tessaly, tds_server, sshd, pinned):
    # /proc takes no files: the default storage folder (the current one) cannot be written.
    extra = {"SSH Server Key": sshd.host_pub} if pinned else {}
    keys = {"Use SSH": "True", "SSH Host Name": "127.0.0.1", "SSH Port": sshd.port,
            "SSH User Name": sshd.account.user, "SSH Client Key": sshd.account.key, **extra}
    text = connect_string(tds_server, **keys)
    out = subprocess.run([sys.executable, "-c", CHILD, text], cwd="/proc", capture_output=True, text=True,
                         env=module_env(), timeout=120)
    if pinned:
        assert out.stdout.strip() == "connected", out
    else:
        assert out.stdout.startswith("refused:") and "kept in memory" in out.stdout, out


def test_a_statement_past_the_command_timeout_fails_as_over_tcp(tessaly, tds_server, server, storage):
    tcp = tessaly.connect(connect_string(tds_server), timeout=2)
    tunnel = tessaly.connect(ssh_string(tds_server, server, storage), timeout=2)
    try:
        assert slow_error(tessaly, tunnel) == slow_error(tessaly, tcp)
    finally:
        tcp.close()
        tunnel.close()


@pytest.mark.parametrize("gap", [0.2, 0.6])
def test_a_statement_over_a_trickling_ssh_server_ends_at_the_documented_bound(tessaly, tds_server, sshd, storage,
                                                                             gap):
    """From just before a `select 1` every byte from sshd comes one per gap (the shared
    slow peer relays the session). Past Command Timeout 3 the cancel goes unanswered, and
    the connection is closed within the time-out again: the close does not wait for the
    rest of the packet trickling in (which took 19 s at 0.2 s a byte and 58 s at 0.6 s)."""
    with TricklePeer(to=("127.0.0.1", sshd.port), down="pass", gap=gap) as relay:
        conn = tessaly.connect(ssh_string(tds_server, sshd, storage, **{
            "SSH Port": relay.port, "Command Timeout": 3}))
        try:
            cur = conn.cursor()
            cur.execute("select 1")
            assert cur.fetchall() == [(1,)]
            relay.set_mode("down", "trickle")
            start = time.monotonic()
            outcome = bounded(lambda: (cur.execute("select 1"), cur.fetchall()), 120)
            elapsed = time.monotonic() - start
            error = outcome.get("error")
            assert isinstance(error, tessaly.OperationalError), outcome
            assert "The connection was closed: the command timed out after 3 seconds and the server did not " \
                   "acknowledge the cancel in time" in str(error), error
            # Past the command time-out, within twice it; the margin is for a loaded two-core
            # machine.
            assert 3 <= elapsed < 10, elapsed
        finally:
            bounded(conn.close, 30)


@pytest.mark.parametrize("kind", ["sshd", "dropbear"])
def test_a_server_killed_mid_query_is_an_operational_error(tessaly, tds_server, account, storage, kind):
    own = SshServer(kind, account)
    try:
        conn = tessaly.connect(ssh_string(tds_server, own, storage), timeout=10)
        cur = conn.cursor()
        timer = threading.Timer(1.0, own.kill_sessions)
        timer.start()
        start = time.monotonic()
        outcome = bounded(lambda: cur.execute("WAITFOR DELAY '00:00:30'; SELECT 1"), 60)
        timer.join()
        assert isinstance(outcome.get("error"), tessaly.OperationalError), outcome
        assert time.monotonic() - start < 15
        bounded(conn.close, 60)
    finally:
        own.stop()


def test_a_pooled_session_through_the_tunnel_is_taken_again(tessaly, tds_server, server, storage):
    pool = tessaly.connection_pool
    pool.enabled = True
    try:
        text = ssh_string(tds_server, server, storage) + ";PoolId=92"
        first = tessaly.connect(text)
        session_id = first.id
        first.close()
        second = tessaly.connect(text)
        try:
            assert second.pooled is True and second.id == session_id
            cur = second.cursor()
            cur.execute("SELECT 3")
            assert cur.fetchall() == [(3,)]
        finally:
            second.close()
    finally:
        pool.enabled = False


def test_through_the_http_tunnel_script(tessaly, tds_server, sshd, storage):
    script = TunnelScript(TunnelConfig(poll=0.5))
    script.start()
    try:
        conn = tessaly.connect(ssh_string(tds_server, sshd, storage, **{
            "Use Http": "True", "Http Url": "http://127.0.0.1:%d/tunnel.php" % script.port}))
        cur = conn.cursor()
        cur.execute("SELECT ?", ("through http",))
        assert cur.fetchall() == [("through http",)]
        conn.close()
        assert any(e["action"] == "t" and e["p"] == str(sshd.port) for e in script.requests), script.requests
    finally:
        script.stop()


def test_through_tinyproxy(tessaly, tds_server, sshd, storage):
    proxy = Peer("tinyproxy")
    try:
        if proxy.binary is None:
            pytest.skip("tinyproxy is not installed (scripts/deps.sh installs it)")
        conn = tessaly.connect(ssh_string(tds_server, sshd, storage, **{
            "Proxy Host Name": "127.0.0.1", "Proxy Port": proxy.port, "Proxy User Name": "pu",
            "Proxy Password": "pp"}))
        cur = conn.cursor()
        cur.execute("SELECT 5")
        assert cur.fetchall() == [(5,)]
        conn.close()
        assert f"127.0.0.1:{sshd.port}" in proxy.log_text("tinyproxy.log")
    finally:
        proxy.stop()


# ---- TLS through the tunnel: "Encrypt" (TLS inside TDS) over the SSH channel, to the
# test server's TLS mode (its fixtures and helpers are the encryption tests' own).

from test_encryption_server import WRONG_NAME, by_name, logins, pki, servers, tls_modes  # noqa: E402,F401


def test_encrypt_inside_the_tunnel(tessaly, servers, pki, sshd, storage):
    info, server = servers("rsa")
    before = len(tls_modes(server))
    accepted = f"Accepted publickey for {sshd.account.user}"
    sessions = sshd.log_text().count(accepted)
    conn = tessaly.connect(connect_string(by_name(info), Encrypt="True", ServerCertificate=pki.ca,
                                          **ssh_keys(sshd, storage)))
    try:
        cur = conn.cursor()
        cur.execute("SELECT N'sealed' AS v, REPLICATE(CAST('x' AS varchar(max)), 1000000) AS big")
        v, big = cur.fetchone()
        assert v == "sealed" and len(big) == 1000000 and set(big) == {"x"}
        cur.execute("SELECT ?", ("twice wrapped",))
        assert cur.fetchall() == [("twice wrapped",)]
    finally:
        closed = bounded(conn.close, 60)
    assert "error" not in closed, closed
    assert tls_modes(server)[before:] == ["full"]
    # The session went through sshd.
    assert sshd.log_text().count(accepted) == sessions + 1


def test_a_wrong_certificate_inside_the_tunnel_is_refused_before_the_login(tessaly, servers, pki, sshd, storage):
    info, server = servers("wrong_name")
    before = logins(server)
    with pytest.raises(tessaly.OperationalError) as error:
        tessaly.connect(connect_string(by_name(info), Encrypt="True", ServerCertificate=pki.ca,
                                       **ssh_keys(sshd, storage)))
    assert WRONG_NAME in str(error.value)
    assert logins(server) == before
    # The same server trusted by the flag: the tunnel carries the session.
    conn = tessaly.connect(connect_string(by_name(info), Encrypt="True", TrustServerCertificate="True",
                                          **ssh_keys(sshd, storage)))
    cur = conn.cursor()
    cur.execute("SELECT 42")
    assert cur.fetchone()[0] == 42
    conn.close()


# The SSH session through the HTTP tunnel to an https script (the https tunnel tests'
# script over TLS): passed by the trust flag, refused without it.

from test_https_tunnel import tls_script  # noqa: E402,F401


def test_through_an_https_tunnel_script(tessaly, tds_server, sshd, storage, tls_script):
    before = len(tls_script.requests)
    conn = tessaly.connect(ssh_string(tds_server, sshd, storage, **{
        "Use Http": "True", "Http Url": "https://127.0.0.1:%d/tunnel.php" % tls_script.port,
        "Http Trust Server Certificate": "True"}))
    try:
        cur = conn.cursor()
        cur.execute("SELECT ?", ("through https",))
        assert cur.fetchall() == [("through https",)]
    finally:
        closed = bounded(conn.close, 60)
    assert "error" not in closed, closed
    assert any(e["action"] == "t" and e["p"] == str(sshd.port) for e in tls_script.requests[before:])
    # Without the flag the test CA is unknown: refused before the script hears of the SSH server.
    before = len(tls_script.requests)
    outcome = bounded(lambda: tessaly.connect(ssh_string(tds_server, sshd, storage, **{
        "Use Http": "True", "Http Url": "https://127.0.0.1:%d/tunnel.php" % tls_script.port})), 60)
    assert isinstance(outcome.get("error"), tessaly.OperationalError), outcome
    assert tls_script.new_requests(before) == []
