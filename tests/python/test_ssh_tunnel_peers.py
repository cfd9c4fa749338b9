"""Differential peers of the SSH tunnel: pytds and pyodbc with FreeTDS reach the same
TDS test server through OpenSSH's `ssh -L` on the same sshd, while tessaly goes through
its own tunnel. The same statements give the same rows."""

import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import connect_string, free_port, wait_port
from test_ssh_tunnel import ENV, Account, SshServer

pytds = pytest.importorskip("pytds")

STATEMENTS = [
    ("SELECT 1 AS a, N'tunnel' AS b, CAST(2.5 AS float) AS c", ()),
    ("SELECT CAST(? AS int) + 1, CAST(? AS nvarchar(20))", (41, "x\u00e9")),
    ("SELECT name FROM (VALUES (N'a'), (N'b'), (N'c')) AS t(name) ORDER BY name DESC", ()),
    ("SELECT REPLICATE(CAST(N'z' AS nvarchar(max)), 100000)", ()),
]


@pytest.fixture(scope="module")
def tunnel(tds_server):
    if os.geteuid() != 0:
        pytest.skip("needs root for the throwaway account")
    if shutil.which("ssh") is None:
        pytest.skip("ssh is not installed (scripts/deps.sh installs openssh-client)")
    account = Account("pe")
    sshd = SshServer("sshd", account)
    port = free_port()
    host, tds_port, _, _ = tds_server
    ssh = subprocess.Popen(
        ["ssh", "-N", "-p", str(sshd.port), "-i", account.key, "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
         "-L", f"127.0.0.1:{port}:{host}:{tds_port}", f"{account.user}@127.0.0.1"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV, start_new_session=True)
    try:
        assert wait_port(port), "ssh -L did not listen"
        yield sshd, port
    finally:
        ssh.terminate()
        ssh.wait(10)
        sshd.stop()
        account.remove()


def rows(cursor, sql, params):
    cursor.execute(sql, params) if params else cursor.execute(sql)
    return [tuple(r) for r in cursor.fetchall()]


def pyodbc_connect(port, user, password):
    pyodbc = pytest.importorskip("pyodbc")
    if "FreeTDS" not in pyodbc.drivers():
        d = tempfile.mkdtemp(prefix="odbcinst")
        with open(os.path.join(d, "odbcinst.ini"), "w") as f:
            f.write("[FreeTDS]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so\n")
        os.environ["ODBCSYSINI"] = d
    return pyodbc.connect(f"DRIVER={{FreeTDS}};SERVER=127.0.0.1;PORT={port};UID={user};PWD={password};"
                          "DATABASE=tessaly;TDS_Version=7.4", autocommit=True, timeout=10)


@pytest.mark.parametrize("peer", ["pytds", "pyodbc"])
def test_the_same_statements_give_the_same_rows(tessaly, tds_server, tunnel, peer, tmp_path):
    sshd, port = tunnel
    _, _, user, password = tds_server
    ours = tessaly.connect(connect_string(tds_server, **{
        "Initial Catalog": "tessaly", "Use SSH": "True", "SSH Host Name": "127.0.0.1", "SSH Port": sshd.port,
        "SSH User Name": sshd.account.user, "SSH Client Key": sshd.account.key,
        "SSH Storage Path": str(tmp_path)}))
    if peer == "pytds":
        theirs = pytds.connect(dsn="127.0.0.1", port=port, user=user, password=password, database="tessaly",
                               autocommit=True, login_timeout=10)
    else:
        theirs = pyodbc_connect(port, user, password)
    try:
        for sql, params in STATEMENTS:
            # pyodbc and pytds mark parameters as "?" and "%s".
            peer_sql = sql.replace("?", "%s") if peer == "pytds" else sql
            assert rows(ours.cursor(), sql, params) == rows(theirs.cursor(), peer_sql, params), sql
    finally:
        ours.close()
        theirs.close()
