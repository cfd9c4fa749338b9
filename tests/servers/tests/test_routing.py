"""The routing switch: a login response that redirects the client to another server,
followed by pytds as a client must follow it."""
from __future__ import annotations

import pytds
import pytest

from tdsserver import Faults


def test_pytds_follows_the_routing_answer(make_server):
    replica = make_server(engine=None, server_name="REPLICA")
    primary = make_server(engine=None, server_name="PRIMARY",
                          faults=Faults(route_to=f"127.0.0.1:{replica.port}"))
    with pytds.connect(dsn=primary.host, port=primary.port, user=primary.user, password=primary.password,
                       login_timeout=10, timeout=10, autocommit=True) as conn:
        with conn.cursor() as cur:
            cur.execute("select 42")
            assert cur.fetchone()[0] == 42
    assert [e.text for e in replica.server.requests.entries(kind="batch")] == ["select 42"]
    assert primary.server.requests.entries(kind="batch") == []


@pytest.mark.parametrize("value", ["nohost", "h:0", "h:70000", ":1433"])
def test_route_to_must_name_host_and_port(make_server, value):
    with pytest.raises(ValueError):
        make_server(faults=Faults(route_to=value))
