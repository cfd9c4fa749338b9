"""Parameter values of a statement go to the TDS test server by name, as their
declarations name them (a server may take them no other way); pytds names its
parameters too."""

import pytest

pytds = pytest.importorskip("pytds")


def statement_params(server, since):
    """The values of every statement call after `since`: (procedure, [(name, value)])."""
    calls = []
    for r in server.requests.entries()[since:]:
        if r.kind == "rpc" and r.proc in ("sp_executesql", "sp_execute", "sp_prepexec"):
            skip = 1 if r.proc == "sp_execute" else 2
            calls.append((r.proc, [(p.name, p.value) for p in r.params[skip:] if p.type != "NTEXT"]))
    return calls


def test_parameter_values_carry_their_names(conn, tds_instance, tds_login):
    server = tds_instance[0]
    a = tds_login
    since = len(server.requests.entries())
    with pytds.connect(dsn=a["host"], port=a["port"], user=a["user"], password=a["password"],
                       database=a["database"], autocommit=True) as p:
        pc = p.cursor()
        pc.execute("SELECT %s + %s", (2, 3))
        assert pc.fetchall()[0][0] == 5
    peer_calls = statement_params(server, since)
    assert peer_calls and all(name.startswith("@") for _, params in peer_calls for name, _ in params)

    cur = conn.cursor()
    since = len(server.requests.entries())
    cur.execute("SELECT ? + ? AS s", (2, 3))
    assert [tuple(r) for r in cur.fetchall()] == [(5,)]
    cur.execute("SELECT :left - :right AS d", {"left": 9, "right": 4})
    assert [tuple(r) for r in cur.fetchall()] == [(5,)]
    cur.execute("DROP TABLE IF EXISTS rpc_names")
    cur.execute("CREATE TABLE rpc_names (a int, b nvarchar(10))")
    cur.executemany("INSERT INTO rpc_names VALUES (?, ?)", [(1, "x"), (2, "y")])
    cur.execute("SELECT a, b FROM rpc_names ORDER BY a")
    assert [tuple(r) for r in cur.fetchall()] == [(1, "x"), (2, "y")]
    calls = statement_params(server, since)
    # (Statements without parameters carry no values to name.)
    values = [params for _, params in calls if params]
    assert len(values) >= 3, calls
    names = [name for params in values for name, _ in params]
    assert all(name.startswith("@") and len(name) > 1 for name in names), calls
    assert any(name.lower() in ("@left", "@right") for name in names), calls
