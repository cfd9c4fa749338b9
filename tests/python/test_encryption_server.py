"""Encrypted logins from Python against the bundled test server's TLS mode, with certificates
made for the run: the keys Encrypt (and its synonyms), TrustServerCertificate,
TrustSelfSignedCertificate, ServerCertificate and HostNameInCertificate, in the connection
string or as keywords in any letter case; failures are OperationalError with the TLS engine's
text, and a refused certificate means the server never saw LOGIN7."""

import contextlib
import json
import os
import secrets
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import pytest

from conftest import SERVERS, connect_string
from tunnel_peers import slow_error

pytest.importorskip("cryptography")

UNTRUSTED = "The certificate is not trusted by the trust provider"
WRONG_NAME = "The certificate subject name is not complies the server DNS name"
USER = "tessaly_test"


def server_env():
    return dict(os.environ, PYTHONPATH=str(SERVERS), LD_PRELOAD="")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """The test certificates, made by tdsserver.tlscerts in a process of its own (the TLS
    libraries stay out of this sanitizer-watched process)."""
    d = tmp_path_factory.mktemp("pki")
    subprocess.run([sys.executable, "-m", "tdsserver.tlscerts", str(d)], env=server_env(), check=True,
                   capture_output=True, timeout=120)
    pair = lambda stem: (str(d / f"{stem}.pem"), str(d / f"{stem}.key"))  # noqa: E731
    return SimpleNamespace(ca=str(d / "ca.pem"), other_ca=str(d / "other-ca.pem"), rsa=pair("leaf-rsa"),
                           ec=pair("leaf-p256"), expired=pair("leaf-expired"), wrong_name=pair("leaf-other-name"),
                           self_signed=pair("leaf-self-signed"), dir=d)


class TlsServer:
    """The test server in TLS mode as a child process, its requests logged to a file."""

    def __init__(self, pki, leaf, extra=(), port=0, password=None):
        cert, key = getattr(pki, leaf)
        self.password = password or "Pw-" + secrets.token_hex(8)
        self.log = pki.dir / f"requests-{leaf}-{secrets.token_hex(4)}.jsonl"
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "tdsserver", "--port", str(port), "--user", f"{USER}:{self.password}", "--tls-cert",
             cert, "--tls-key", key, "--log-logins", "--request-log", str(self.log), *extra],
            env=server_env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        from childio import first_line
        line = first_line(self.proc, 60, "tdsserver")
        assert line.startswith("listening on"), line
        self.port = int(line.rsplit(":", 1)[1])
        self.info = ("127.0.0.1", self.port, USER, self.password)

    def entries(self, kind):
        if not self.log.exists():
            return []
        rows = [json.loads(line) for line in self.log.read_text().splitlines() if line.strip()]
        return [r for r in rows if r["kind"] == kind]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdout.close()


@pytest.fixture(scope="module")
def servers(pki):
    """One TLS server per leaf and switches, started on first use: servers(leaf, *switches) ->
    (info, TlsServer)."""
    made = {}

    def get(leaf, *extra):
        if (leaf, extra) not in made:
            made[leaf, extra] = TlsServer(pki, leaf, extra)
        return made[leaf, extra].info, made[leaf, extra]
    yield get
    for server in made.values():
        server.stop()


def by_name(info):
    """The server as "localhost", the name its certificates carry."""
    return ("localhost",) + tuple(info[1:])


def logins(server):
    return len(server.entries("login"))


def tls_modes(server):
    return [e["tls_mode"] for e in server.entries("tls")]


def connect(tessaly, *args, **kwargs):
    return contextlib.closing(tessaly.connect(*args, **kwargs))


def test_encrypt_with_the_ca_as_server_certificate(tessaly, servers, pki):
    info, server = servers("rsa")
    before = len(tls_modes(server))
    with connect(tessaly, connect_string(by_name(info), Encrypt="True", ServerCertificate=pki.ca)) as conn:
        cur = conn.cursor()
        cur.execute("SELECT N'encrypted' AS v, REPLICATE(CAST('x' AS varchar(max)), 1000000) AS big")
        v, big = cur.fetchone()
        assert v == "encrypted" and len(big) == 1000000 and set(big) == {"x"}
    assert tls_modes(server)[before:] == ["full"]


@pytest.mark.parametrize("keys", [
    {"Encryption": "True", "TrustServerCertificate": "True"},
    {"Use Encryption for Data": "True", "Trust Server Certificate": "True"},
    {"encrypt": "maybe"},  # refused as a value: an error naming it, not a plain login
], ids=["Encryption", "Use Encryption for Data", "bad value"])
def test_synonyms_of_encrypt(tessaly, servers, keys):
    info, server = servers("rsa")
    if keys.get("encrypt") == "maybe":
        with pytest.raises(tessaly.Error) as error:
            tessaly.connect(connect_string(by_name(info), **keys))
        assert "maybe" in str(error.value)
        return
    before = len(tls_modes(server))
    tessaly.connect(connect_string(by_name(info), **keys)).close()
    assert tls_modes(server)[before:] == ["full"]


def test_keywords_in_any_letter_case(tessaly, servers, pki):
    (host, port, user, password), server = servers("rsa")
    before = len(tls_modes(server))
    conn = tessaly.connect(host="localhost", port=port, user=user, password=password, encrypt=True,
                           SERVERCERTIFICATE=pki.ca)
    conn.close()
    assert tls_modes(server)[before:] == ["full"]


@pytest.mark.parametrize("leaf, keys, message", [
    # the system roots do not know the test CA
    ("rsa", {}, UNTRUSTED),
    ("rsa", {"ServerCertificate": "other_ca"}, UNTRUSTED),
    ("wrong_name", {"ServerCertificate": "ca"}, WRONG_NAME),
    ("rsa", {"ServerCertificate": "ca", "HostNameInCertificate": "db.other.invalid"}, WRONG_NAME),
    ("expired", {"ServerCertificate": "ca"}, "The certificate is not within its validity period"),
    ("self_signed", {}, UNTRUSTED),
])
def test_certificates_refused_before_the_login(tessaly, servers, pki, leaf, keys, message):
    info, server = servers(leaf)
    keys = {k: (getattr(pki, v) if k == "ServerCertificate" else v) for k, v in keys.items()}
    before = logins(server)
    with pytest.raises(tessaly.OperationalError) as error:
        tessaly.connect(connect_string(by_name(info), Encrypt="True", **keys))
    assert message in str(error.value)
    # the password never left: the server saw no LOGIN7 (a successful login is logged at
    # once, before its reply)
    assert logins(server) == before


FLOOD = """
import sys
sys.path.insert(0, sys.argv[2])
import raw_certificates
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
key = rsa.generate_private_key(65537, 2048)
if sys.argv[3] == "constraints":
    leaf, ca = raw_certificates.name_constraint_flood(key, 5000, 5000, "localhost")
else:
    leaf, ca = raw_certificates.attribute_flood(key, 9000, "localhost")
open(sys.argv[1] + ".pem", "wb").write(raw_certificates.pem(leaf) + raw_certificates.pem(ca))
open(sys.argv[1] + ".key", "wb").write(key.private_bytes(serialization.Encoding.PEM,
    serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
"""


@pytest.mark.parametrize("kind", ["constraints", "attributes"])
def test_a_hostile_chain_ends_within_the_connection_timeout(tessaly, pki, kind):
    # The server sends a CA of its own making, issued by nobody anyone trusts: with 5,000
    # excluded address ranges over a leaf of 5,000 addresses (a CA that reaches no anchor
    # constrains nothing), or whose subject is one RDN of 9,000 attributes, the leaf's
    # issuer holding them in reverse order (matched pair by pair, this held the login
    # 216 s). Each is refused as untrusted, not by the time-out, within the Connection
    # Timeout of 15 s (the sanitizer build spends a few seconds of processor time reading
    # such a chain, so a tighter bound failed on a loaded machine).
    stem = str(pki.dir / ("flood-" + kind))
    subprocess.run([sys.executable, "-c", FLOOD, stem, str(SERVERS.parent / "pki" / "peers"), kind],
                   env=server_env(), check=True, capture_output=True, timeout=120)
    flood = SimpleNamespace(flood=(stem + ".pem", stem + ".key"), dir=pki.dir)
    server = TlsServer(flood, "flood")
    try:
        start = time.monotonic()
        with pytest.raises(tessaly.OperationalError) as error:
            tessaly.connect(connect_string(by_name(server.info), Encrypt="True", **{"Connection Timeout": 15}))
        elapsed = time.monotonic() - start
        assert UNTRUSTED in str(error.value)
        assert elapsed < 15, elapsed
        assert logins(server) == 0
    finally:
        server.stop()


@pytest.mark.parametrize("leaf, keys", [
    ("rsa", {"TrustServerCertificate": "True"}),
    ("wrong_name", {"ServerCertificate": "ca", "HostNameInCertificate": "db.other.invalid"}),
    ("wrong_name", {"TrustServerCertificate": "True"}),
    ("self_signed", {"TrustSelfSignedCertificate": "True"}),
    # the server's own certificate pinned
    ("self_signed", {"ServerCertificate": "self_signed"}),
])
def test_certificates_accepted_by_the_keys(tessaly, servers, pki, leaf, keys):
    info, server = servers(leaf)

    def value(k, v):
        if k != "ServerCertificate":
            return v
        found = getattr(pki, v)
        return found[0] if isinstance(found, tuple) else found
    keys = {k: value(k, v) for k, v in keys.items()}
    with connect(tessaly, connect_string(by_name(info), Encrypt="True", **keys)) as conn:
        cur = conn.cursor()
        cur.execute("SELECT 42")
        assert cur.fetchone()[0] == 42


def test_by_address_the_certificate_names_127_0_0_1(tessaly, servers, pki):
    info, _server = servers("rsa")
    assert info[0] == "127.0.0.1"
    tessaly.connect(connect_string(info, Encrypt="True", ServerCertificate=pki.ca)).close()


def test_login_only_encryption_checks_no_certificate(tessaly, servers):
    # Encrypt off: a server that can encrypt protects the login only, with any certificate
    info, server = servers("self_signed")
    before = len(tls_modes(server))
    with connect(tessaly, connect_string(by_name(info))) as conn:
        cur = conn.cursor()
        cur.execute("SELECT 7")
        assert cur.fetchone()[0] == 7
    assert tls_modes(server)[before:] == ["login-only"]


def test_an_unusable_server_certificate_file_is_named(tessaly, servers, pki, tmp_path):
    info, server = servers("rsa")
    for path in (str(tmp_path / "missing.pem"), pki.rsa[1]):
        with pytest.raises(tessaly.OperationalError) as error:
            tessaly.connect(connect_string(by_name(info), Encrypt="True", ServerCertificate=path))
        assert f'The server certificate file "{path}" cannot be used' in str(error.value)


def test_mars_over_an_encrypted_session(tessaly, servers, pki):
    info, _server = servers("ec")
    with connect(tessaly, connect_string(by_name(info), Encrypt="True", ServerCertificate=pki.ca, MARS="True"),
                         autocommit=True) as conn:
        a, b = conn.cursor(), conn.cursor()
        a.execute("SELECT 1 UNION ALL SELECT 2")
        b.execute("SELECT N'other'")
        assert b.fetchall() == [("other",)]
        assert [r[0] for r in a.fetchall()] == [1, 2]


TLS11_ONLY = ("--tls-max-version", "1.1", "--tls-ciphers", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0")
REQUIRED = ("--prelogin-encryption", "req")


@pytest.mark.parametrize("switches, keys, said", [
    # TLS 1.2 only by default: an old server is refused naming what each side offered
    (TLS11_ONLY, {"Encrypt": "True", "ServerCertificate": "ca"},
     ["this client offered TLS 1.2, the server chose TLS 1.1", "AllowLegacyTLS=True"]),
    (TLS11_ONLY, {"Encrypt": "True", "ServerCertificate": "ca", "AllowLegacyTLS": "True"}, None),
    (TLS11_ONLY, {"Allow Legacy TLS": "yes"}, None),
    # a server that requires encryption gets it unasked, its certificate checked
    (REQUIRED, {}, ["The server requires encryption", UNTRUSTED, "Add ServerCertificate=",
                    "or TrustServerCertificate=True"]),
    (REQUIRED, {"TrustServerCertificate": "True"}, None),
    (REQUIRED, {"ServerCertificate": "ca"}, None),
], ids=["tls1.1 refused", "tls1.1 legacy", "tls1.1 legacy login-only", "required untrusted",
        "required trusted", "required with its CA"])
def test_tls_versions_and_a_server_requiring_encryption(tessaly, servers, pki, switches, keys, said):
    info, server = servers("rsa", *switches)
    keys = {k: (pki.ca if k == "ServerCertificate" else v) for k, v in keys.items()}
    before = logins(server)
    if said is not None:
        with pytest.raises(tessaly.OperationalError) as error:
            tessaly.connect(connect_string(by_name(info), **keys))
        for text in said:
            assert text in str(error.value)
        assert logins(server) == before
        return
    with connect(tessaly, connect_string(by_name(info), **keys)) as conn:
        cur = conn.cursor()
        cur.execute("SELECT 42")
        assert cur.fetchone()[0] == 42


@pytest.mark.parametrize("keys", [{}, {"MARS": "True"}], ids=["whole session", "MARS"])
def test_a_statement_past_the_command_timeout_inside_tls_says_so_and_the_connection_goes_on(
        tessaly, servers, pki, keys):
    # Through TLS the wait ends at the command time-out as over plain TCP, in the same
    # words; with MARS only the statement's session is closed.
    info, _server = servers("ec")
    with connect(tessaly, connect_string(by_name(info), Encrypt="True", ServerCertificate=pki.ca, **keys),
                 timeout=2) as conn:
        _, text = slow_error(tessaly, conn)
        assert text == "The statement was cancelled: the command timed out after 2 seconds"


@pytest.mark.parametrize("keys", [{}, {"MARS": "True"}], ids=["whole session", "MARS"])
def test_a_session_pooled_across_a_restart_of_the_server_is_found_ended_when_taken(tessaly, pki, keys):
    # The server restarts with the session idle in the default pool (validate off):
    # under MARS every later connect was handed the session the server had ended.
    server = TlsServer(pki, "ec")
    pool = tessaly.connection_pool
    pool.enabled = True
    text = connect_string(by_name(server.info), Encrypt="True", ServerCertificate=pki.ca, PoolId=64, **keys)
    try:
        with connect(tessaly, text) as conn:
            cur = conn.cursor()
            cur.execute("SELECT 1")
            assert cur.fetchone()[0] == 1
        server.stop()
        server = TlsServer(pki, "ec", port=server.port, password=server.password)
        for round in range(6):
            with connect(tessaly, text) as conn:
                # The first connect logs in anew; the later ones take its session.
                assert conn.pooled is (round > 0), round
                cur = conn.cursor()
                cur.execute("SELECT 3")
                assert cur.fetchone()[0] == 3
    finally:
        pool.enabled = False
        server.stop()


class HeldTlsRelay:
    """A relay to the server that passes its PRELOGIN reply and holds every byte after
    it (the TLS handshake's) until `release_at` on the monotonic clock, then passes
    everything. One client; every wait bounded."""

    def __init__(self, server_port):
        import socket
        self.server_port = server_port
        self.release_at = None
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]
        self.released = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        import socket
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        upstream = socket.create_connection(("127.0.0.1", self.server_port), timeout=10)
        for s in (client, upstream):
            s.settimeout(10)
        pipe = threading.Thread(target=self.pass_bytes, args=(client, upstream), daemon=True)
        pipe.start()
        try:
            # The PRELOGIN reply: packets up to the one marked end of message.
            while True:
                head = self.recv_exactly(upstream, 8)
                body = self.recv_exactly(upstream, int.from_bytes(head[2:4], "big") - 8)
                client.sendall(head + body)
                if head[1] & 1:
                    break
            held = upstream.recv(65536)
            time.sleep(max(self.release_at - time.monotonic(), 0))
            client.sendall(held)
            self.released.set()
            self.pass_bytes(upstream, client)
        except OSError:
            pass
        finally:
            for s in (client, upstream):
                s.close()
            pipe.join(10)

    @staticmethod
    def recv_exactly(s, n):
        data = b""
        while len(data) < n:
            piece = s.recv(n - len(data))
            if not piece:
                raise OSError("closed")
            data += piece
        return data

    @staticmethod
    def pass_bytes(source, target):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        self.thread.join(15)


# Milliseconds before (negative) or after the Connection Timeout at which the held
# handshake bytes are let through.
@pytest.mark.parametrize("release_ms", [-60, -25, -10, -3, 0, 5, 30])
def test_handshake_bytes_held_until_the_connection_timeout_end_the_login_by_its_time_out(
        tessaly, servers, pki, release_ms):
    # The server's TLS bytes came just as the login's time ran out: the handshake's own
    # deadline, which is the login's, ended it with the TLS engine's words instead of
    # the login's time-out text.
    info, server = servers("rsa")
    relay = HeldTlsRelay(info[1])
    try:
        start = time.monotonic()
        relay.release_at = start + 2 + release_ms / 1000
        try:
            tessaly.connect(connect_string(("localhost", relay.port) + tuple(info[2:]), Encrypt="True",
                                           ServerCertificate=pki.ca, **{"Connection Timeout": 2})).close()
        except tessaly.OperationalError as e:
            assert str(e).startswith(f"The connection to localhost:{relay.port} timed out after 2 seconds "
                                     "without the server's reply to the login"), str(e)
            assert "TLS" not in str(e), str(e)
        # Either way the connect kept its bound.
        assert time.monotonic() - start < 6
    finally:
        relay.close()
