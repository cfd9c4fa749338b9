"""T-SQL engine of the TDS test server: a T-SQL subset over SQLite that reports exact
SQL Server types.

    eng = Engine(databases=["master", "tessaly"])
    sess = eng.open_session(database="master", user="sa", spid=51)
    for ev in sess.execute_batch("SELECT 1 AS a", should_cancel, params=None): ...
    sess.execute_procedure(name, [(name|None, SqlType, value, is_output)], should_cancel)
        -> events; then sess.output_params = [(name, SqlType, value)]   (RPC requests)
        (user procedures, sp_executesql, sp_prepare/sp_prepexec/sp_execute/sp_unprepare)
    sess.begin_transaction() / commit_transaction() / rollback_transaction()
        -> lists of events                                                 (TM requests)
    sess.reset(database=None) -> events                        (connection reset from a pool)
    sess.close()   # rolls back, drops the session's #temp tables

Layers: lexer -> parser (AST) -> compiler (expr) -> statement handlers (statements/, one
module per family, dispatched from one table) run by the session -> query planner (query)
-> storage (one SQLite connection, one attached in-memory database per SQL Server database).

T-SQL support grows only when a driver test needs it.
"""
from __future__ import annotations

import threading

from .session import Session
from .storage import Store

__all__ = ["Engine", "UnknownDatabase", "Session"]


class UnknownDatabase(Exception):
    def __init__(self, name):
        super().__init__(name)
        self.name = name


class Engine:
    def __init__(self, databases=("master", "tessaly"), server_version="16.0.1000.6",
                 server_name="TESSALY-TEST", default_collation="SQL_Latin1_General_CP1_CI_AS",
                 lock_wait_cap=30.0, first_rowversion=None):
        self.server_version = server_version
        self.server_name = server_name
        self.default_collation = default_collation
        # upper bound on any wait for another session's transaction (LOCK_TIMEOUT -1 included)
        self.lock_wait_cap = lock_wait_cap
        # bounds of the server cursors: open per session, rows per fetch, rows a cursor holds
        self.max_cursors = 256
        self.max_fetch_rows = 10000
        self.max_cursor_rows = 500000
        self.store = Store(list(databases)) if first_rowversion is None else \
            Store(list(databases), first_rowversion)
        self._lock = threading.Lock()
        self.sessions = {}
        parts = (server_version.split(".") + ["0", "0", "0"])[:3]
        try:
            self.version_int = (int(parts[0]) << 24) | (int(parts[1]) << 16) | int(parts[2])
        except ValueError:
            self.version_int = 0

    @property
    def version_banner(self):
        return (f"Tessaly TDS Test Server (SQL Server {self.server_version} compatible) - "
                f"{self.server_version} (X64)\n\tTest Edition (64-bit) on Python")

    def open_session(self, database="master", user="sa", spid=51, share_with=None):
        """A new session; share_with: a session of the same connection (MARS) whose
        transaction, #temp tables and cursors the new one shares."""
        if not self.store.db_exists(database):
            raise UnknownDatabase(database)
        if share_with is not None:
            s = Session(self, database, user, share_with.spid, share_with.group)
        else:
            s = Session(self, database, user, spid)
        with self._lock:
            self.sessions[id(s)] = s
        return s

    def forget(self, session):
        with self._lock:
            self.sessions.pop(id(session), None)

    def db_id(self, name):
        if name is None:
            return None
        keys = list(self.store.schemas)
        try:
            return keys.index(str(name).lower()) + 1
        except ValueError:
            return None

    def db_name_by_id(self, i):
        keys = list(self.store.schemas.values())
        if i is None or not 1 <= int(i) <= len(keys):
            return None
        return keys[int(i) - 1][0]
