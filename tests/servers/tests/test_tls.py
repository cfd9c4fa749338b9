"""TLS inside PRELOGIN, proven with independent clients: pytds (pyOpenSSL), FreeTDS tsql and
its ODBC driver (GnuTLS) and tedious (Node's TLS), each validating the test CA made for the run,
in the whole-session and the login-only mode; then the cases real clients never produce,
through a small client of our own over Python's ssl."""
from __future__ import annotations

import dataclasses
import json
import os
import select
import ssl
import struct
import subprocess
import time

import pytest

import rawtds
from clients import Pytds

pytest.importorskip("cryptography")
from tdsserver import tlscerts  # noqa: E402

ON, OFF, NOT_SUP, REQ, CLIENT_CERT = 0x01, 0x00, 0x02, 0x03, 0x80
BIG = 1_000_000


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return tlscerts.make_pki(str(tmp_path_factory.mktemp("pki")))


@pytest.fixture
def tls_server(make_server, pki):
    """tls_server(leaf="rsa", **ServerConfig fields): a real-engine server with that leaf."""
    from support import real_engine_available
    if not real_engine_available():
        pytest.skip("the SQL engine (tdsserver.engine.Engine) is not present in this tree")

    def make(leaf="rsa", **kw):
        cert, key = getattr(pki, leaf)
        return make_server(engine=None, tls_cert=cert, tls_key=key, **kw)
    return make


def by_name(info):
    """The server as "localhost": pytds matches the certificate's DNS names only."""
    return dataclasses.replace(info, host="localhost")


def tls_entries(info):
    return info.server.requests.entries(kind="tls")


def settled(info, n=1, timeout=30.0):
    """The TLS log entries once `n` of them are there (a failing client may return first,
    and on a loaded machine the server's thread may log its entry seconds later)."""
    end = time.monotonic() + timeout
    while len(tls_entries(info)) < n and time.monotonic() < end:
        time.sleep(0.02)
    return tls_entries(info)


def refused_before_login(info):
    """A client that refused the certificate: it stopped in the handshake or right after it
    (a client may check the name once the handshake is over), and sent nothing more. A
    client may try again after a refusal (FreeTDS does under load), so every attempt counts."""
    entries = settled(info)
    assert entries
    assert all(entry.tls_mode == "full" for entry in entries)
    assert not info.server.requests.entries(kind="batch") and not info.server.requests.entries(kind="tm")
    assert connection_threads_end(info)


def connection_threads_end(info, timeout=30.0) -> bool:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with info.server._lock:
            if not any(t.is_alive() for _c, t in info.server._conns):
                return True
        time.sleep(0.05)
    return False


# ------------------------------------------------------------------ pytds

@pytest.mark.parametrize("login_only", [False, True], ids=["full", "login-only"])
def test_pytds_both_modes_over_mars_with_a_megabyte(tls_server, pki, login_only):
    info = tls_server()
    conn = Pytds().connect(by_name(info), cafile=pki.ca, enc_login_only=login_only, mars=True)
    try:
        cur = conn.cursor()
        cur.execute("SELECT REPLICATE(CAST('x' AS varchar(max)), %d) AS v, 7 AS n" % BIG)
        v, n = cur.fetchone()
        assert (len(v), set(v), n) == (BIG, {"x"}, 7)
        # a second session of the same connection while the first has a result open
        a, b = conn.cursor(), conn.cursor()
        a.execute("SELECT 1 UNION ALL SELECT 2")
        b.execute("SELECT 'other'")
        assert b.fetchall() == [("other",)] and a.fetchall() == [(1,), (2,)]
    finally:
        conn.close()
    [entry] = tls_entries(info)
    assert entry.tls_mode == ("login-only" if login_only else "full")
    assert (entry.tls_version, entry.tls_error) == ("TLSv1.2", None)
    assert entry.tls_cipher.startswith("ECDHE-RSA-")
    assert {r.sid for r in info.server.requests.entries(kind="smp")} >= {0, 1}
    assert connection_threads_end(info)


@pytest.mark.parametrize("leaf, suite", [("ec", "ECDHE-ECDSA-"), ("bulky", "ECDHE-ECDSA-")])
def test_pytds_with_other_leaves(tls_server, pki, leaf, suite):
    info = tls_server(leaf=leaf)
    conn = Pytds().connect(by_name(info), cafile=pki.ca)
    cur = conn.cursor()
    cur.execute("SELECT 5")
    assert cur.fetchall() == [(5,)]
    conn.close()
    assert tls_entries(info)[0].tls_cipher.startswith(suite)


@pytest.mark.parametrize("leaf, cafile", [("rsa", "other_ca"), ("expired", "ca"), ("wrong_name", "ca"),
                                          ("self_signed", "ca")])
def test_pytds_refuses_a_certificate_it_cannot_trust(tls_server, pki, leaf, cafile):
    import OpenSSL
    import pytds
    info = tls_server(leaf=leaf)
    with pytest.raises((OpenSSL.SSL.Error, pytds.Error)):
        Pytds().connect(by_name(info), cafile=getattr(pki, cafile), mars=False).close()
    refused_before_login(info)
    assert connection_threads_end(info)


# ------------------------------------------------------------------ FreeTDS: tsql and ODBC

def freetds_conf(tmp_path, info, encryption, ca, tds="7.4", **extra):
    path = tmp_path / "freetds.conf"
    lines = ["[global]", "[tlstest]", "\thost = localhost", f"\tport = {info.port}", f"\ttds version = {tds}",
             f"\tencryption = {encryption}", f"\tca file = {ca}"]
    lines += [f"\t{k.replace('_', ' ')} = {v}" for k, v in extra.items()]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def run_tsql(tsql_path, info, conf, batches, timeout=60):
    env = dict(os.environ, FREETDSCONF=conf, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.pop("TDSVER", None)
    text = "".join(b + "\ngo\n" for b in batches) + "exit\n"
    r = subprocess.run([tsql_path, "-S", "tlstest", "-U", info.user, "-P", info.password], input=text,
                       capture_output=True, text=True, env=env, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


@pytest.mark.parametrize("tds", ["7.4", "7.1"])
@pytest.mark.parametrize("encryption, mode", [("require", "full"), ("request", "login-only")])
def test_tsql_both_modes(tls_server, pki, tsql_path, tmp_path, encryption, mode, tds):
    # a 7.1 server sends its handshake flights in table response packets
    info = tls_server(tds_version=tds)
    conf = freetds_conf(tmp_path, info, encryption, pki.ca, tds=tds)
    rc, out, err = run_tsql(tsql_path, info, conf, ["SELECT 40 + 2 AS v",
                                                     "SELECT LEN(REPLICATE(CAST('ab' AS varchar(max)), 30000))"])
    assert rc == 0, err
    assert "42" in out.split() and "60000" in out.split()
    [entry] = tls_entries(info)
    assert (entry.tls_mode, entry.tls_version) == (mode, "TLSv1.2")


def test_tsql_refuses_another_ca(tls_server, pki, tsql_path, tmp_path):
    info = tls_server()
    rc, out, err = run_tsql(tsql_path, info, freetds_conf(tmp_path, info, "require", pki.other_ca), ["SELECT 1"])
    assert rc != 0
    refused_before_login(info)


@pytest.mark.parametrize("max_version, got", [("1.0", "TLSv1"), ("1.1", "TLSv1.1"), ("1.2", "TLSv1.2")])
def test_version_switch_decides_what_tsql_gets(tls_server, pki, tsql_path, tmp_path, max_version, got):
    log_file = tmp_path / "requests.jsonl"
    info = tls_server(tls_max_version=max_version, request_log_path=str(log_file))
    conf = freetds_conf(tmp_path, info, "require", pki.ca, enable_tls_v1="yes")
    rc, out, err = run_tsql(tsql_path, info, conf, ["SELECT 42"])
    assert rc == 0, err
    assert "42" in out.split()
    [entry] = tls_entries(info)
    assert (entry.tls_version, entry.tls_mode) == (got, "full")
    lines = [json.loads(line) for line in log_file.read_text().splitlines()]
    assert {k: v for k, v in lines[0].items() if k.startswith("tls")} == \
        {"tls_version": got, "tls_mode": "full", "tls_cipher": entry.tls_cipher}


def test_cipher_switch_decides_the_suite(tls_server, pki, tsql_path, tmp_path):
    info = tls_server(tls_ciphers="ECDHE-RSA-AES128-GCM-SHA256")
    rc, out, err = run_tsql(tsql_path, info, freetds_conf(tmp_path, info, "require", pki.ca), ["SELECT 42"])
    assert rc == 0, err
    [entry] = tls_entries(info)
    assert (entry.tls_cipher, entry.tls_version) == ("ECDHE-RSA-AES128-GCM-SHA256", "TLSv1.2")


def test_tsql_asking_for_encryption_without_a_certificate_gets_not_sup(make_server, pki, tsql_path, tmp_path):
    info = make_server()
    rc, out, err = run_tsql(tsql_path, info, freetds_conf(tmp_path, info, "require", pki.ca), ["SELECT 42"])
    assert rc != 0
    assert not tls_entries(info)


@pytest.mark.parametrize("encryption, mode", [("require", "full"), ("request", "login-only")])
def test_pyodbc_both_modes_over_mars(tls_server, pki, odbc_env, tmp_path, monkeypatch, encryption, mode):
    import pyodbc
    info = tls_server()
    # the driver reads the CA from the server's entry in freetds.conf
    monkeypatch.setenv("FREETDSCONF", freetds_conf(tmp_path, info, encryption, pki.ca))
    conn = pyodbc.connect(f"DRIVER={{FreeTDS}};Servername=tlstest;UID={info.user};PWD={info.password};"
                          f"TDS_Version=7.4;Encryption={encryption};MARS_Connection=Yes;ClientCharset=UTF-8",
                          timeout=10, autocommit=True)
    try:
        a, b = conn.cursor(), conn.cursor()
        a.execute("SELECT REPLICATE(CAST(N'ü' AS nvarchar(max)), ?) AS v", 300_000)
        b.execute("SELECT 42")
        assert b.fetchall()[0][0] == 42
        assert a.fetchone()[0] == "ü" * 300_000
    finally:
        conn.close()
    [entry] = tls_entries(info)
    assert (entry.tls_mode, entry.tls_version) == (mode, "TLSv1.2")
    assert info.server.requests.entries(kind="smp")


def test_pyodbc_refuses_another_ca(tls_server, pki, odbc_env, tmp_path, monkeypatch):
    import pyodbc
    info = tls_server()
    monkeypatch.setenv("FREETDSCONF", freetds_conf(tmp_path, info, "require", pki.other_ca))
    with pytest.raises(pyodbc.Error):
        pyodbc.connect(f"DRIVER={{FreeTDS}};Servername=tlstest;UID={info.user};PWD={info.password};"
                       f"TDS_Version=7.4;Encryption=require", timeout=10, autocommit=True).close()
    refused_before_login(info)


# ------------------------------------------------------------------ tedious

def run_tedious(tedious_dir, info, timeout=60, **job):
    job = dict(host=info.host, port=info.port, user=info.user, password=info.password, database="master",
               tdsVersion="7_4", overallTimeoutMs=(timeout - 10) * 1000,
               **{k: v for k, v in job.items() if v is not None})
    r = subprocess.run(["node", os.path.join(tedious_dir, "tedious_client.js")], input=json.dumps(job),
                       capture_output=True, text=True, timeout=timeout, cwd=tedious_dir)
    assert r.stdout, r.stderr[-2000:]
    return json.loads(r.stdout)


STEPS = [{"sql": "SELECT 42 AS v"}, {"sql": "SELECT REPLICATE(CAST('y' AS varchar(max)), %d) AS n" % BIG}]


@pytest.mark.parametrize("server_name", ["localhost", None], ids=["by-name", "by-address"])
def test_tedious_whole_session_validating_the_ca(tls_server, pki, tedious_dir, server_name):
    info = tls_server()
    report = run_tedious(tedious_dir, info, encrypt=True, caFile=pki.ca, serverName=server_name, steps=STEPS)
    assert report["login"] == "ok", report
    assert [s["resultSets"][0]["rows"] for s in report["steps"]] == [[[42]], [["y" * BIG]]]
    [entry] = tls_entries(info)
    assert (entry.tls_mode, entry.tls_version) == ("full", "TLSv1.2")


def test_tedious_refuses_another_ca(tls_server, pki, tedious_dir):
    info = tls_server()
    report = run_tedious(tedious_dir, info, encrypt=True, caFile=pki.other_ca, steps=STEPS)
    assert report["login"] != "ok" and not report["steps"]
    refused_before_login(info)


def test_tedious_without_encryption_stays_plain(tls_server, tedious_dir):
    # tedious sends NOT_SUP when it does not ask for encryption: it has no login-only mode
    info = tls_server()
    report = run_tedious(tedious_dir, info, encrypt=False, steps=STEPS[:1])
    assert report["login"] == "ok" and report["steps"][0]["resultSets"][0]["rows"] == [[42]]
    assert not tls_entries(info)


# ------------------------------------------------------------------ our own client, for what others never send

def prelogin_answer(payload) -> int:
    return rawtds.prelogin_option(payload, 0x01)[0]


class TlsClient:
    """PRELOGIN, then a TLS handshake inside PRELOGIN packets, over Python's ssl."""

    def __init__(self, info, ca, versions=("1.2", "1.2")):
        self.raw = rawtds.Raw(info.host, info.port)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(ca)
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            names = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1, "1.2": ssl.TLSVersion.TLSv1_2,
                     "1.3": ssl.TLSVersion.TLSv1_3}
            ctx.minimum_version, ctx.maximum_version = names[versions[0]], names[versions[1]]
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inc, self.out, server_hostname="localhost")

    def prelogin(self, encryption) -> int:
        opts = [(0x00, bytes(6)), (0x01, bytes([encryption])), (0x02, b"\x00"), (0x03, bytes(4)), (0x04, b"\x00")]
        self.raw.send(rawtds.packet(0x12, rawtds.prelogin(opts)))
        ptype, payload = self.raw.read_message()
        assert ptype == 4
        return prelogin_answer(payload)

    def handshake(self) -> None:
        for _ in range(10):
            try:
                self.tls.do_handshake()
                return
            except ssl.SSLWantReadError:
                pass
            self.raw.send(rawtds.packet(0x12, self.out.read()))
            msg = self.raw.read_message()
            assert msg is not None, "the server closed the connection during the handshake"
            assert msg[0] == 0x12
            self.inc.write(msg[1])
        raise AssertionError("handshake did not finish")

    def send(self, data: bytes) -> None:
        self.tls.write(data)
        self.raw.send(self.out.read())

    def read_message(self):
        """(type, payload) of the next TDS message read through TLS."""
        buf = b""
        parts = []
        for _ in range(10000):
            while len(buf) >= 8:
                ptype, status, length = struct.unpack_from(">BBH", buf)
                if len(buf) < length:
                    break
                parts.append(buf[8:length])
                buf = buf[length:]
                if status & 1:
                    assert not buf
                    return ptype, b"".join(parts)
            try:
                buf += self.tls.read(65536)
            except ssl.SSLWantReadError:
                chunk = self.raw.sock.recv(65536)
                if not chunk:
                    return None
                self.inc.write(chunk)
        raise AssertionError("message never ended")


def login_ok(payload) -> bool:
    """A login reply with LOGINACK (which names the server program) and no ERROR token first."""
    return payload[:1] != b"\xaa" and "Tessaly Test Server".encode("utf-16-le") in payload


CASES = [  # the answer forced by the switch, the client's ENCRYPTION value, what a server with a
    # certificate answers, and then
    (None, OFF, OFF, "login-only"), (None, ON, ON, "full"), (None, REQ, ON, "full"),
    (None, NOT_SUP, NOT_SUP, None), (None, CLIENT_CERT | ON, NOT_SUP, "closed"),
    ("req", OFF, REQ, "full"), ("on", OFF, ON, "full"), ("off", OFF, OFF, "login-only"),
]


@pytest.mark.parametrize("forced, sent, answer, then", CASES)
def test_encryption_answers_with_a_certificate(tls_server, pki, forced, sent, answer, then):
    from tdsserver import Faults
    info = tls_server(faults=Faults(prelogin_encryption=forced))
    c = TlsClient(info, pki.ca)
    try:
        assert c.prelogin(sent) == answer
        if then == "closed":
            assert c.raw.closed_by_server()
            return
        login = rawtds.login7(info.user, info.password)
        if then is None:
            c.raw.send(rawtds.packet(0x10, login))
            ptype, payload = c.raw.read_message()
            assert ptype == 4 and login_ok(payload)
            assert not tls_entries(info)
            return
        c.handshake()
        c.send(rawtds.packet(0x10, login))
        if then == "full":
            ptype, payload = c.read_message()          # the reply comes through TLS
            assert ptype == 4 and login_ok(payload)
            c.send(rawtds.packet(0x01, rawtds.sql_batch("SELECT 42")))
            assert c.read_message()[0] == 4
            # the client's close_notify ends the connection cleanly; the server answers with its own
            try:
                c.tls.unwrap()
            except ssl.SSLWantReadError:
                pass
            c.raw.send(c.out.read())
            while True:
                chunk = c.raw.sock.recv(65536)
                if not chunk:
                    break
                c.inc.write(chunk)
            c.tls.unwrap()                               # raises unless the server's close_notify came
        else:
            ptype, payload = c.raw.read_message()      # the reply is plain
            assert ptype == 4 and login_ok(payload)
            c.raw.send(rawtds.packet(0x01, rawtds.sql_batch("SELECT 42")))
            assert c.raw.read_message()[0] == 4
        [entry] = tls_entries(info)
        assert entry.tls_mode == then
    finally:
        c.raw.close()
    assert connection_threads_end(info)


def test_without_a_certificate_every_request_gets_not_sup(make_server, pki):
    info = make_server()
    for sent in (OFF, ON):
        c = TlsClient(info, pki.ca)
        assert c.prelogin(sent) == NOT_SUP
        if sent == ON:
            assert c.raw.closed_by_server()
        c.raw.close()


def test_login_only_never_reads_tls_bytes_as_tds(tls_server, pki):
    """A batch sent inside TLS right after LOGIN7 ends the connection: it is neither run nor
    taken for the plain packets that follow."""
    info = tls_server()
    c = TlsClient(info, pki.ca)
    assert c.prelogin(OFF) == OFF
    c.handshake()
    c.send(rawtds.packet(0x10, rawtds.login7(info.user, info.password))
           + rawtds.packet(0x01, rawtds.sql_batch("SELECT 42")))
    assert c.raw.read_message() is None
    assert not info.server.requests.entries(kind="batch")
    assert connection_threads_end(info)


def test_plain_login_where_encryption_was_agreed_ends_the_connection(tls_server, pki):
    info = tls_server()
    c = TlsClient(info, pki.ca)
    assert c.prelogin(ON) == ON
    c.raw.send(rawtds.packet(0x10, rawtds.login7(info.user, info.password)))
    assert c.raw.read_message() is None
    assert "LOGIN7" in settled(info)[0].tls_error


def test_stalled_and_garbled_handshakes_end_at_the_login_timeout_or_at_once(tls_server, pki):
    info = tls_server(login_timeout=3.0)
    # half a ClientHello in a packet without EOM, then nothing
    stalled = TlsClient(info, pki.ca)
    assert stalled.prelogin(ON) == ON
    with pytest.raises(ssl.SSLWantReadError):
        stalled.tls.do_handshake()
    hello = stalled.out.read()
    stalled.raw.send(rawtds.packet(0x12, hello[:20], status=0))
    garbled = TlsClient(info, pki.ca)
    assert garbled.prelogin(ON) == ON
    garbled.raw.send(rawtds.packet(0x12, b"\x16\x03\x01\x00\x10" + b"not a handshake!"))
    reply = garbled.raw.read_message()     # the alert, then the end
    assert reply is None or (reply[0] == 0x12 and reply[1][:1] == b"\x15")
    assert garbled.raw.closed_by_server() if reply else True
    [failed] = settled(info)
    assert failed.tls_error and failed.tls_version is None
    # the stalled one is still waiting, until its login time-out
    assert not select.select([stalled.raw.sock], [], [], 0)[0]
    stalled.raw.sock.settimeout(15)
    assert stalled.raw.read_message() is None
    errors = [e.tls_error for e in settled(info, 2)]
    assert "login time-out" in errors[1]
    assert connection_threads_end(info)
    # the server goes on serving
    conn = Pytds().connect(by_name(info), cafile=pki.ca, mars=False)
    conn.close()
    stalled.raw.close()
    garbled.raw.close()


def test_a_flight_larger_than_a_packet_goes_in_several(tls_server, pki):
    info = tls_server(leaf="bulky")
    c = TlsClient(info, pki.ca)
    assert c.prelogin(ON) == ON
    with pytest.raises(ssl.SSLWantReadError):
        c.tls.do_handshake()
    c.raw.send(rawtds.packet(0x12, c.out.read()))
    packets = []
    for _ in range(100):
        ptype, status, length, _s, pid, _w = rawtds.HDR.unpack(c.raw._exact(8))
        c.inc.write(c.raw._exact(length - 8))
        packets.append((ptype, status, length, pid))
        if status & 1:
            break
    assert len(packets) >= 2
    assert packets[:-1] == [(0x12, 0, 4096, i + 1) for i in range(len(packets) - 1)]
    assert packets[-1][:2] == (0x12, 1) and packets[-1][3] == len(packets)
    c.handshake()
    c.send(rawtds.packet(0x10, rawtds.login7(info.user, info.password)))
    ptype, payload = c.read_message()
    assert ptype == 4 and login_ok(payload)
    c.raw.close()


def test_min_version_switch_refuses_an_older_client(tls_server, pki):
    info = tls_server(tls_min_version="1.2")
    c = TlsClient(info, pki.ca, versions=("1.0", "1.1"))
    assert c.prelogin(ON) == ON
    with pytest.raises((ssl.SSLError, AssertionError)):
        c.handshake()
    c.raw.close()
    [entry] = settled(info)
    assert "PROTOCOL" in entry.tls_error.upper()
    info = tls_server(tls_max_version="1.1")
    c = TlsClient(info, pki.ca, versions=("1.0", "1.2"))
    assert c.prelogin(ON) == ON
    c.handshake()
    assert c.tls.version() == "TLSv1.1"
    c.raw.close()


def test_a_server_insisting_on_tls13_speaks_it_inside_prelogin(tls_server, pki):
    # SQL Server never negotiates TLS 1.3 inside PRELOGIN; the switch plays a server that
    # insists on it, so that a client offering 1.2 at most can be shown to fail.
    info = tls_server(tls_min_version="1.3", tls_max_version="1.3")
    c = TlsClient(info, pki.ca, versions=("1.3", "1.3"))
    assert c.prelogin(ON) == ON
    c.handshake()
    assert c.tls.version() == "TLSv1.3"
    c.raw.close()
    c = TlsClient(info, pki.ca, versions=("1.0", "1.2"))
    assert c.prelogin(ON) == ON
    with pytest.raises((ssl.SSLError, AssertionError)):
        c.handshake()
    c.raw.close()


def test_a_short_rsa_leaf_is_served_to_a_client_that_accepts_it(tls_server, pki):
    # The leaf the driver refuses even when told to trust the server: served all the same.
    info = tls_server(leaf="short_rsa")
    c = TlsClient(info, pki.ca)
    assert c.prelogin(ON) == ON
    c.handshake()
    assert c.tls.getpeercert(binary_form=True) == ssl.PEM_cert_to_DER_cert(open(pki.short_rsa[0]).read())
    c.raw.close()


def test_switches_and_their_checks():
    from tdsserver.__main__ import config_from_args, parse_args
    from tdsserver import ServerConfig, TdsServer
    cfg = config_from_args(parse_args(["--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-min-version", "1.1",
                                       "--tls-max-version", "1.1", "--tls-ciphers", "AES128-SHA",
                                       "--login-timeout", "5"]))
    assert (cfg.tls_cert, cfg.tls_key, cfg.tls_min_version, cfg.tls_max_version, cfg.tls_ciphers,
            cfg.login_timeout) == ("c.pem", "k.pem", "1.1", "1.1", "AES128-SHA", 5.0)
    default = config_from_args(parse_args([]))
    assert (default.tls_cert, default.tls_min_version, default.tls_max_version) == (None, "1.0", "1.2")
    for bad in (dict(tls_cert="c.pem"), dict(tls_min_version="1.2", tls_max_version="1.0"),
                dict(tls_max_version="1.4"), dict(login_timeout=0)):
        with pytest.raises(ValueError):
            ServerConfig(**bad).validate()
    with pytest.raises(ValueError, match="nothing.pem"):
        TdsServer(ServerConfig(tls_cert="nothing.pem", tls_key="nothing.key"))


def dhe_refused_by_this_host(suite, pki):
    """Why the test server (Python's ssl) and pytds (pyOpenSSL) cannot agree on `suite` here, or
    None. Asked by a real handshake between the two over a socket pair: a host's OpenSSL may
    select the suite and still admit no finite-field group by its system policy (the handshake
    then fails), or offer no such suite at all."""
    import socket
    import threading
    from OpenSSL import SSL
    from tdsserver.config import ServerConfig
    from tdsserver.tls import make_context
    cert, key = pki.rsa
    try:
        server_ctx = make_context(ServerConfig(tls_cert=cert, tls_key=key, tls_ciphers=suite))
    except ValueError as e:
        return "Python's ssl (the test server's TLS) on this host offers no %s: %s" % (suite, e)
    try:
        client_ctx = SSL.Context(SSL.TLS_METHOD)
        client_ctx.set_cipher_list(suite.encode())
    except SSL.Error as e:
        return "pyOpenSSL (pytds's TLS) on this host offers no %s: %s" % (suite, e)
    server_side, client_side = socket.socketpair()
    # The server's end is bounded: on a failure or after 10 s it closes, which ends the
    # client's handshake too.
    server_side.settimeout(10)
    server_error = []

    def serve():
        try:
            with server_ctx.wrap_socket(server_side, server_side=True):
                pass
        except (OSError, ssl.SSLError) as e:
            server_error.append(e)
            server_side.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    client = SSL.Connection(client_ctx, client_side)
    client.set_connect_state()
    try:
        client.do_handshake()
        chosen = client.get_cipher_name()
    except (SSL.Error, OSError) as e:
        chosen = None
        client_error = e
    finally:
        client_side.close()
        thread.join(15)
    if chosen is None:
        return "the test server (Python's ssl) and pytds (pyOpenSSL) on this host cannot agree on %s " \
               "(the host's policy admits no finite-field group, or none it offers): %s; the server: %s" % (
                   suite, client_error, server_error[0] if server_error else "no error")
    if chosen != suite:
        return "a handshake restricted to %s chose %s on this host" % (suite, chosen)
    return None


def test_dhe_suites_with_the_ffdhe2048_group(tls_server, pki):
    refused = dhe_refused_by_this_host("DHE-RSA-AES128-GCM-SHA256", pki)
    if refused:
        pytest.skip(refused)
    info = tls_server(tls_ciphers="DHE-RSA-AES128-GCM-SHA256")
    conn = Pytds().connect(by_name(info), cafile=pki.ca)
    cur = conn.cursor()
    cur.execute("SELECT 5")
    assert cur.fetchall() == [(5,)]
    conn.close()
    assert tls_entries(info)[0].tls_cipher == "DHE-RSA-AES128-GCM-SHA256"


def test_logged_logins_show_who_logged_in_and_who_never_did(tls_server, pki):
    info = tls_server(log_logins=True)
    Pytds().connect(by_name(info), cafile=pki.ca).close()
    with pytest.raises(Exception):
        Pytds().connect(by_name(info), cafile=pki.other_ca, mars=False).close()
    settled(info, 2)
    assert [e.text for e in info.server.requests.entries(kind="login")] == [info.user]
