"""A TDS server for tests and demos: the wire protocol over a pluggable SQL engine.

Layout (one module per concern; requests are dispatched by packet type in
connection.Connection.handlers):
    packets     framing, message reassembly with time limits, packet-size splitting
    prelogin    PRELOGIN option table
    login       LOGIN7 parsing and password de-obfuscation
    tokens      token writers (COLMETADATA, ROW/NBCROW, DONE*, ERROR/INFO, ENVCHANGE, ...)
    wiretypes   TYPE_INFO and value encoders per type and TDS level, PLP, sql_variant
    collation   collation names -> 5-byte COLLATION and Python codec
    cache       encoded token streams of cacheable results
    connection  per-connection state machine and batch responses (DONE_MORE, attention)
    smp         MARS: the session multiplexer, a thread per session over the connection's handlers
    tls         TLS inside PRELOGIN (whole session or LOGIN7 only) when a certificate is set
    tlscerts    test certificates made at test time (a CA, leaves, bad leaves)
    server      loopback listener, one thread per connection
    browser     UDP Browser responder
    results     the contract with the SQL engine (tdsserver.engine)

In a test:
    from tdsserver import ServerConfig, TdsServer
    with TdsServer(ServerConfig(port=0)) as srv:
        ...  # connect to srv.host, srv.port

From a shell (PYTHONPATH=tests/servers):
    python3 -m tdsserver --port 0 --tds-version 7.4 --user sa:PASSWORD --browser-port 1434
"""
from .config import DEFAULT_USERS, Faults, ServerConfig, TDS_VERSIONS
from .server import TdsServer

__all__ = ["DEFAULT_USERS", "Faults", "ServerConfig", "TDS_VERSIONS", "TdsServer"]
