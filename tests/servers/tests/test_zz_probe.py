import struct
import rawtds
from tdsreply import tokens
from test_rpc_wire import conn, Conn  # noqa

def test_probe(conn):
    conn.batch("CREATE TABLE pr (a int)")
    guard = "if @@trancount > 0 exec sp_executesql @s, @d, @a = @a"
    conn.batch("SET XACT_ABORT ON; BEGIN TRAN")
    calls = []
    for a in (1, 0, 3):
        calls.append(rawtds.rpc(10, [("", 0, rawtds.nvarchar_param(guard)),
                                     ("", 0, rawtds.nvarchar_param("@s nvarchar(4000), @d nvarchar(4000), @a int")),
                                     ("@s", 0, rawtds.nvarchar_param("insert into pr values (10 / @a); select @@trancount")),
                                     ("@d", 0, rawtds.nvarchar_param("@a int")),
                                     ("@a", 0, rawtds.int_param(a))], descriptor=conn.descriptor))
    payload = calls[0] + b"".join(b"\xff" + c[22:] for c in calls[1:])
    import pprint
    pprint.pprint(tokens(conn.send(3, payload)))
    pprint.pprint(conn.batch("SELECT a, @@trancount FROM pr"))
