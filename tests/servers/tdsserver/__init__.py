"""A TDS server for tests and demos: the wire protocol over a pluggable SQL engine."""
from .config import DEFAULT_USERS, Faults, ServerConfig, TDS_VERSIONS
from .server import TdsServer

__all__ = ["DEFAULT_USERS", "Faults", "ServerConfig", "TDS_VERSIONS", "TdsServer"]
