"""FreeTDS tsql (command line) against the server: batches fed on stdin, ended by "go".

tsql has no way to cancel a running query (SIGINT ends the program and its query
timeout drops the connection without an attention), so cancel is covered by the
other clients."""
from __future__ import annotations

import os
import subprocess

import pytest

from test_wire_clients import _multi, _raise


def run_tsql(tsql_path, info, batches, tds="7.4", password=None, database=None, timeout=60):
    env = dict(os.environ, TDSVER=tds, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    cmd = [tsql_path, "-H", info.host, "-p", str(info.port), "-U", info.user, "-P", password or info.password]
    if database:
        cmd += ["-D", database]
    text = "".join(b + "\ngo\n" for b in batches) + "exit\n"
    r = subprocess.run(cmd, input=text, capture_output=True, text=True, env=env, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


@pytest.mark.parametrize("tds", ["7.1", "7.2", "7.3", "7.4"])
def test_login_results_messages_and_errors(make_server, tsql_path, tds):
    info = make_server()
    info.engine.on("multi", _multi)
    info.engine.on("raise", _raise)
    rc, out, err = run_tsql(tsql_path, info, ["select 42", "multi", "raise", "select 43"], tds)
    assert rc == 0, err
    assert "42" in out.split() and "43" in out.split()
    assert "(2 rows affected)" in out and "(1 row affected)" in out
    assert "hello from print" in err
    assert "Msg 50000" in err and "custom failure" in err


def test_wrong_password_and_missing_database(make_server, tsql_path):
    info = make_server()
    rc, out, err = run_tsql(tsql_path, info, [], password="wrong")
    assert rc != 0 and "Login failed for user 'sa'" in err and "Msg 18456" in err
    rc, out, err = run_tsql(tsql_path, info, [], database="nosuchdb")
    assert rc != 0
    assert 'Cannot open database "nosuchdb"' in err and "Msg 4060" in err


def test_create_insert_select_through_the_engine(real_server, tsql_path):
    batches = [
        "CREATE TABLE tsql_t (id int, n nvarchar(50), v varchar(40) COLLATE Cyrillic_General_CI_AS, "
        "d decimal(38,4), b varbinary(8), dt datetime2(7))",
        "INSERT INTO tsql_t VALUES (1, N'日本語 ünï', N'Привет', 1234567890123456789012345678901234.5678, "
        "0x00ff10, '9999-12-31 23:59:59.9999999'), (2, N'', NULL, NULL, NULL, NULL)",
        "PRINT 'about to select'",
        "SELECT id, n, v, d, b FROM tsql_t ORDER BY id",
        "SELECT COUNT(*) AS c FROM tsql_t; SELECT MAX(id) AS m FROM tsql_t",
    ]
    rc, out, err = run_tsql(tsql_path, real_server, batches, database="tessaly")
    assert rc == 0, err
    assert "(2 rows affected)" in out
    assert "1\t日本語 ünï\tПривет\t1234567890123456789012345678901234.5678\t00ff10" in out.replace("0x", "")
    assert "about to select" in err


def test_procedures_in_sql_text_and_an_aborted_batch(real_server, tsql_path):
    batches = [
        "CREATE PROCEDURE tsql_p @n int AS SELECT @n * 10 AS tens; RETURN 5",
        "EXEC tsql_p 7",
        "EXEC sp_executesql N'SELECT 8 AS eight'",
        "SELECT 31 AS before_error; SELECT CAST('x' AS int); SELECT 32 AS never_reached",
        "SELECT 33 AS after_error",
    ]
    rc, out, err = run_tsql(tsql_path, real_server, batches, database="tessaly")
    assert rc == 0, err
    words = out.split()
    assert "70" in words and "8" in words and "31" in words and "33" in words
    assert "32" not in words and "never_reached" not in words
    assert "Msg 245" in err and "Conversion failed" in err
