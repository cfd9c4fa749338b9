"""A stand-in engine for wire-level tests: canned events per exact SQL text.

Statements clients send on their own at connect time (SET ..., SELECT @@...) are
answered with a plain DONE so that every client can log in.
"""
from __future__ import annotations

import re
import time

from tdsserver.results import Column, Done, EnvChange, Message, ResultSet, SqlType


class UnknownDatabase(Exception):
    pass


class FakeSession:
    def __init__(self, engine, database, user, spid):
        self.engine = engine
        self.database = database
        self.user = user
        self.spid = spid
        self.trancount = 0
        self.transaction_descriptor = b"\0" * 8
        self.closed = False

    def execute_batch(self, sql, should_cancel):
        self.engine.batches.append(sql)
        key = " ".join(sql.split()).rstrip(";").lower()
        handler = self.engine.canned.get(key)
        if handler is not None:
            yield from handler(self, should_cancel)
            return
        m = re.match(r"^waitfor delay '00:00:(\d+)'$", key)
        if m:
            end = time.monotonic() + int(m.group(1))
            while time.monotonic() < end:
                if should_cancel():
                    self.engine.cancels += 1
                    return
                time.sleep(0.01)
            yield Done()
            return
        m = re.match(r"^use \[?(\w+)\]?$", key)
        if m:
            if m.group(1) not in self.engine.databases:
                yield Message(911, 1, 16, f"Database '{m.group(1)}' does not exist. Make sure that the name is "
                                          "entered correctly.", 1)
                yield Done(error=True)
                return
            old, self.database = self.database, m.group(1)
            yield EnvChange("database", self.database, old)
            yield Message(5701, 2, 0, f"Changed database context to '{self.database}'.", 1, is_error=False)
            yield Done()
            return
        if key in ("begin tran", "begin transaction"):
            self.trancount += 1
            if self.trancount == 1:
                self.transaction_descriptor = (self.spid * 1000 + len(self.engine.batches)).to_bytes(8, "little")
                yield EnvChange("begin_tran", self.transaction_descriptor, b"")
            yield Done()
            return
        if key in ("commit", "commit tran", "commit transaction", "rollback", "rollback tran",
                   "rollback transaction"):
            if self.trancount == 0:
                yield Message(3902, 1, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.", 1)
                yield Done(error=True)
                return
            self.trancount = 0
            old, self.transaction_descriptor = self.transaction_descriptor, b"\0" * 8
            yield EnvChange("commit_tran" if key.startswith("commit") else "rollback_tran", b"", old)
            yield Done()
            return
        if key.startswith("set ") or key.startswith("if @@trancount") or not key:
            yield Done()
            return
        m = re.match(r"^select (-?\d+)$", key)
        if m:
            yield ResultSet([Column("", SqlType("int"), nullable=False)], [(int(m.group(1)),)])
            yield Done(1)
            return
        if key == "select @@trancount":
            yield ResultSet([Column("", SqlType("int"))], [(self.trancount,)])
            yield Done(1)
            return
        if key == "select db_name()":
            yield ResultSet([Column("", SqlType("nvarchar", length=128))], [(self.database,)])
            yield Done(1)
            return
        if key.startswith("select @@") or key.startswith("select cast(serverproperty"):
            yield ResultSet([Column("", SqlType("nvarchar", length=128))], [("x",)])
            yield Done(1)
            return
        yield Message(102, 1, 15, f"Incorrect syntax near '{sql[:20]}'.", 1)
        yield Done(error=True)

    def close(self):
        self.closed = True


class FakeEngine:
    def __init__(self, databases=("master", "tessaly")):
        self.databases = list(databases)
        self.canned = {}
        self.batches = []
        self.sessions = []
        self.cancels = 0

    def on(self, sql, handler):
        """handler(session, should_cancel) -> iterator of events."""
        self.canned[" ".join(sql.split()).rstrip(";").lower()] = handler

    def result(self, sql, columns, rows, **kw):
        def h(sess, cancel):
            yield ResultSet(columns, rows, **kw)
            yield Done(len(rows))
        self.on(sql, h)

    def open_session(self, database, user, spid, share_with=None):
        if database not in self.databases:
            raise UnknownDatabase(database)
        s = FakeSession(self, database, user, spid)
        self.sessions.append(s)
        return s
