import pprint
from test_rpc_wire import conn, Conn  # noqa

def test_probe(conn):
    conn.batch("CREATE PROCEDURE pp AS SELECT 1")
    pprint.pprint(conn.batch("exec pp"))
    pprint.pprint(conn.batch("exec sp_executesql N'exec pp'"))
