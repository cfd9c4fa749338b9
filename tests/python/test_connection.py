"""The connection object: arguments, keys, closed state, secrets, errors of the login."""

import socket
import threading
import time

import pytest

from conftest import connect_string, free_port, start_tds_server

EXCEPTIONS = ["Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
              "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError"]


def closed_port():
    """A loopback port nothing listens on: one free_port chose (below the range of
    ephemeral ports), since the module's refused connection string keeps it for the
    whole module, while the listeners of the tests bound to 0 may be handed any port
    of that range."""
    return free_port()


@pytest.fixture(scope="module")
def refused(tessaly):
    """A connection string whose login is refused at once (nobody listens)."""
    return f"Data Source=127.0.0.1,{closed_port()};User ID=u;Connection Timeout=2"


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, "ProgrammingError", "no arguments specified"),
    (("a", "b"), {}, "ProgrammingError", "incorrect number of arguments"),
    ((5,), {}, TypeError, None),
    ((b"Data Source=x",), {}, TypeError, None),
])
def test_argument_checks_come_first(tessaly, args, kwargs, error, message):
    cls = getattr(tessaly, error) if isinstance(error, str) else error
    with pytest.raises(cls) as info:
        tessaly.connect(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("text, kwargs, message", [
    # one blank after the colon, where the text's indented second line gave three
    ("Autocommit=maybe", {}, "Invalid connection parameter or value: Autocommit=maybe; 'maybe' is not a valid "
                             "boolean value"),
    ("PoolId=abc", {}, "Invalid connection parameter or value: PoolId=abc; "),
    ("pool_id=99999999999", {}, "Invalid connection parameter or value"),
    ("", {"dsn": "mydsn"}, "Connection parameter name is unknown: dsn"),
    ("Nonsense=1", {}, "Connection parameter name is unknown: Nonsense"),
    # every enumerated key refuses a value outside its set, naming the key and the set
    ("TimeKind=sometime", {}, "The connection parameter TimeKind does not take 'sometime': it takes Local or UTC"),
    ("", {"timekind": 1}, "The connection parameter TimeKind does not take '1': it takes Local or UTC"),
    ("IPVersion=bogus", {}, "The connection parameter IP Version does not take 'bogus': it takes ivIPv4, ivIPv6 or "
                            "ivIPBoth"),
    ("", {"HttpAuthenticationType": "Bearer"}, "The connection parameter Http Authentication Type does not take "
                                               "'Bearer': it takes atBasic or atBearerToken"),
    ("Application Intent=ReadOnly", {}, "The connection parameter Application Intent does not take 'ReadOnly': it "
                                        "takes aiReadWrite or aiReadOnly"),
    # port is a SQL Server key: empty, it is no number (only an empty dsn is dropped)
    ("", {"port": ""}, "Invalid connection parameter or value"),
])
def test_bad_keys_fail_as_operational_error(tessaly, refused, text, kwargs, message):
    with pytest.raises(tessaly.OperationalError) as info:
        tessaly.connect(refused + ";" + text if text else refused, **kwargs)
    assert message in str(info.value)


@pytest.mark.parametrize("text, kwargs", [
    ("", {}),                                    # every key at its default
    ("Autocommit=FALSE;DisablePooling=1", {}),   # Boolean keys in any spelling
    ("Autocommit=0;disable_pooling=true;pool_id=3", {}),
    ("TimeKind=utc", {}), ("TimeKind=tkUTC", {}), ("TimeKind=Local", {}),
    ("", {"dsn": "", "user": "", "password": "", "database": ""}),
])
def test_good_keys_reach_the_login(tessaly, refused, text, kwargs):
    """Accepted keys get as far as the network: the refused login is the failure."""
    with pytest.raises(tessaly.OperationalError) as info:
        tessaly.connect(refused + (";" + text if text else ""), **kwargs)
    assert "parameter" not in str(info.value)


def test_empty_string_opens_with_defaults(tessaly):
    # No server is named: the login fails, not the argument checks.
    with pytest.raises(tessaly.OperationalError):
        tessaly.connect("", **{"Connection Timeout": 1, "Data Source": f"127.0.0.1,{closed_port()}"})


@pytest.mark.parametrize("key", ["Password", "PWD", "password"])
def test_password_never_in_a_failure(tessaly, refused, key):
    secret = "S3cr3t-Value"
    with pytest.raises(tessaly.OperationalError) as info:
        tessaly.connect(refused + f";{key}={secret};Autocommit=maybe")
    assert secret not in str(info.value)


def test_encryption_refused_clearly(tessaly, tds_server):
    # the session's server has no certificate: it answers "not supported"
    with pytest.raises(tessaly.OperationalError) as info:
        tessaly.connect(connect_string(tds_server, Encrypt="True"))
    assert "SQL Server does not support encryption" in str(info.value)


def test_server_demanding_encryption_without_tls_gets_no_login(tessaly):
    # "required" with nothing behind it: the handshake fails and LOGIN7 is never sent
    info, server = start_tds_server(faults={"prelogin_encryption": "req"})
    try:
        with pytest.raises(tessaly.OperationalError):
            tessaly.connect(connect_string(info))
        assert not server.requests.entries(kind="login")
    finally:
        server.stop(timeout=5)


def test_an_unreachable_ssh_server_fails_the_connect(tessaly, tds_instance):
    server, info = tds_instance
    closed = closed_port()
    before = len(server.requests.entries(kind="login"))
    with pytest.raises(tessaly.OperationalError):
        tessaly.connect(connect_string(info, **{"Use SSH": "True", "SSH Host Name": "127.0.0.1",
                                                "SSH Port": closed, "SSH User Name": "nobody"}))
    assert len(server.requests.entries(kind="login")) == before


def test_a_refused_connection_says_so_on_one_line_with_its_errno(tessaly, refused):
    with pytest.raises(tessaly.OperationalError) as info:
        tessaly.connect(refused)
    host_port = refused.split("=", 1)[1].split(";", 1)[0]
    assert str(info.value) == (f"Cannot connect to server on host '{host_port.split(',')[0]}': "
                               "Connection refused (errno 111)")
    # An error of this side: -1 in both attributes (the errno is in the text).
    assert info.value.error_code == info.value.TDS_error_code == "-1"


def test_wrong_password_is_login_failure(tessaly, tds_server):
    with pytest.raises(tessaly.TdsOperationalError) as info:
        tessaly.connect(connect_string(tds_server, Password="wrong-password"))
    error = info.value
    assert isinstance(error, tessaly.OperationalError)
    assert error.TDS_error_code == error.error_code == "18456"
    for name in ("error_code", "error_source", "state", "severity_class", "line_number"):
        assert getattr(error, name).lstrip("-").isdigit(), name
    assert isinstance(error.server_name, str) and isinstance(error.proc_name, str)
    assert "wrong-password" not in str(error)


def test_other_threads_run_during_a_login_that_hangs(tessaly):
    """A listener that accepts and never answers: the login waits out its time-out
    while another Python thread runs. That thread notes the time once its accept has
    returned, which takes the interpreter lock: held through the login's wait, it would
    note a time after the login had ended. Order, not a count of ticks, decides."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = listener.getsockname()[1]
    accepted = []
    accepted_at = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                accepted.append(listener.accept()[0])
                accepted_at.append(time.monotonic())
            except OSError:
                pass

    t = threading.Thread(target=accept)
    t.start()
    try:
        started = time.monotonic()
        with pytest.raises(tessaly.OperationalError):
            tessaly.connect(f"Data Source=127.0.0.1,{port};User ID=u;Password=p;Connection Timeout=2")
        ended = time.monotonic()
    finally:
        stop.set()
        t.join(5)
        for s in accepted:
            s.close()
        listener.close()
    assert accepted, "the login never reached the listener"
    # The login gives up at its time-out, not before; the other thread ran inside it.
    assert ended - started >= 1.9, ended - started
    assert accepted_at[0] < ended, (accepted_at[0] - started, ended - started)


def test_failed_pooled_logins_give_their_place_back(tessaly, refused):
    """A pooled connect whose login fails hands its unopened session back to the pool,
    which frees it (the sanitizer build sees any leak) and takes no place for it."""
    pool = tessaly.connection_pool
    pool[44].max_size = 1
    pool.enabled = True
    try:
        for _ in range(3):
            with pytest.raises(tessaly.OperationalError):
                tessaly.connect(refused + ";PoolId=44")
    finally:
        pool.enabled = False



def _other_server(banner, answer=b""):
    """A peer of another protocol: it sends its banner at once (as an SSH server does) and
    its answer to the client's first bytes (as an HTTP server answers a request it cannot
    read), then waits for the client to go."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)

    def serve():
        try:
            peer, _ = listener.accept()
        except OSError:
            return
        with peer:
            peer.settimeout(10)
            pending = answer
            try:
                peer.sendall(banner)
                while peer.recv(4096):
                    peer.sendall(pending)
                    pending = b""
            except OSError:
                pass

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1], listener.close


@pytest.mark.parametrize("banner, answer, first_bytes", [
    (b"", b"HTTP/1.1 400 Bad Request\r\n\r\n", "0x485454502F312E31"),  # "HTTP/1.1"
    (b"SSH-2.0-peer\r\n", b"", "0x5353482D322E302D"),  # "SSH-2.0-"
])
def test_a_port_that_is_not_sql_server_is_named_with_the_reply_bytes(tessaly, banner, answer, first_bytes):
    port, stop = _other_server(banner, answer)
    try:
        with pytest.raises(tessaly.OperationalError) as info:
            tessaly.connect(f"Data Source=127.0.0.1,{port};User ID=u;Password=p;Connection Timeout=5")
    finally:
        stop()
    assert str(info.value) == (f"The server at 127.0.0.1:{port} did not answer as SQL Server: "
                               f"its reply began with {first_bytes}")
    # An error of this side without a system call's errno: -1 in both attributes.
    assert info.value.error_code == info.value.TDS_error_code == "-1"


def test_a_connection_string_of_many_keys_is_read_in_time_proportional_to_its_keys(tessaly):
    # Each key was looked up in the list of the keys before it: 20,000 keys took 271 s under
    # the sanitizers (0.7 s in Release), and these 50 s, a hang to the caller; now about 1 s.
    # The bound is a hang's, not a speed target (bench/connection_string_keys.py measures).
    # The call keeps the interpreter's lock, so it is timed where it runs.
    text = ";".join(f"k{i}={i}" for i in range(10000))
    keywords = {f"w{i}": str(i) for i in range(10000)}
    start = time.monotonic()
    with pytest.raises(tessaly.OperationalError) as refused:
        tessaly.connect(text, **keywords)
    assert time.monotonic() - start < 20
    assert str(refused.value) == "Connection parameter name is unknown: k0"
