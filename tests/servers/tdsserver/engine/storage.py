"""Shared storage: one SQLite connection, one attached in-memory database per SQL Server
database (plus tempdb for #temp tables), and the catalogue of declared column types.

Why one connection: a SQL Server transaction may span databases, and attached databases
share one SQLite transaction. Sessions take turns on the connection under `lock`; a session
with an open explicit transaction owns the store (`tran_owner`) and other sessions wait for it
(with a time-out, error 1222), much as SQL Server's locks make them wait.

The catalogue lives in each database's `_ts_catalog` table so that a rollback restores it
with the data; the Python copy is reloaded after every rollback. Physical names are generated
(t1, t2, ...; columns c0, c1, ...), so no user-supplied name is ever pasted into SQLite SQL.
"""
from __future__ import annotations

import datetime
import itertools
import json
import sqlite3
import threading
import time
from collections import OrderedDict

from ..results import USER_TYPE_TIMESTAMP
from . import sqltypes as T
from .errors import sql_error

# where rowversion values start (any value above zero would do)
FIRST_ROWVERSION = 2000
# the last value a rowversion can take: 8 bytes, read unsigned
LAST_ROWVERSION = (1 << 64) - 1

TEMPDB = "tempdb"


def _ci_collate(a, b):
    a = a.rstrip(" ").lower()
    b = b.rstrip(" ").lower()
    return (a > b) - (a < b)


def _cs_collate(a, b):
    a = a.rstrip(" ")
    b = b.rstrip(" ")
    return (a > b) - (a < b)


class ColMeta:
    __slots__ = ("name", "type", "nullable", "identity", "default_text", "default_node", "rowversion")

    def __init__(self, name, type_, nullable, identity=None, default_text=None, rowversion=False):
        self.name = name
        self.type = type_
        self.nullable = nullable
        self.identity = identity  # (seed, increment) or None
        self.default_text = default_text
        self.default_node = None  # parsed on first use
        # a rowversion (timestamp) column: binary(8) the server sets on every insert and update
        self.rowversion = rowversion

    @property
    def user_type(self):
        return USER_TYPE_TIMESTAMP if self.rowversion else 0

    def to_json(self):
        return {"name": self.name, "type": T.type_to_json(self.type), "nullable": self.nullable,
                "identity": self.identity, "default": self.default_text, "rowversion": self.rowversion}

    @classmethod
    def from_json(cls, j):
        return cls(j["name"], T.type_from_json(j["type"]), j["nullable"],
                   tuple(j["identity"]) if j["identity"] else None, j["default"], j.get("rowversion", False))


class ProcMeta:
    def __init__(self, db, name, params, body, body_line, group=1):
        self.db = db
        self.name = name
        self.params = params  # (name, SqlType, default AST or None, is_output)
        self.body = body
        self.body_line = body_line
        self.group = group  # the ;number of a numbered procedure
        self.created = datetime.datetime.now().replace(microsecond=0)

    @property
    def full_name(self):
        """The name with its group number, as the catalogue procedures report it: p;1."""
        return f"{self.name};{self.group}"


def proc_key(name, group=1):
    """Key of a procedure within its database: numbered procedures after the first keep ;n."""
    n = name.lower()
    return n if group in (None, 1) else f"{n};{group}"


class TableTypeMeta:
    """A user-defined table type: CREATE TYPE name AS TABLE (...)."""

    def __init__(self, db, name, table):
        self.db = db
        self.name = name
        self.table = table  # the CreateTable node of its columns
        self.created = datetime.datetime.now().replace(microsecond=0)


class TableMeta:
    def __init__(self, db, name, physical, schema, columns, pk=None, pk_name=None, uniques=(), owner=0,
                 checks=(), fks=()):
        self.db = db              # logical database name
        self.name = name          # name as created (without schema)
        self.physical = physical  # t<N>
        self.schema = schema      # SQLite schema alias of the database
        self.columns = columns
        self.pk = list(pk or [])  # column indexes
        self.pk_name = pk_name
        self.uniques = [(n, list(c)) for n, c in uniques]
        self.owner = owner        # spid for #temp tables, 0 otherwise
        self.by_name = {c.name.lower(): i for i, c in enumerate(columns)}
        self.checks = [tuple(c) for c in checks]  # (name, expression text, column name or None)
        # foreign keys: (name, [column indexes], referenced table name, [referenced column names], on delete)
        self.fks = [(n, list(c), p, list(pc), d) for n, c, p, pc, d in fks]
        self._reader = None

    @property
    def qualified(self):
        return f"{self.schema}.{self.physical}"

    def _first_column(self, attr):
        return next((i for i, c in enumerate(self.columns) if getattr(c, attr)), None)

    @property
    def identity_index(self):
        return self._first_column("identity")

    @property
    def rowversion_index(self):
        return self._first_column("rowversion")

    def to_json(self):
        return json.dumps({"db": self.db, "name": self.name, "columns": [c.to_json() for c in self.columns],
                           "pk": self.pk, "pk_name": self.pk_name, "uniques": self.uniques,
                           "owner": self.owner, "checks": self.checks, "fks": self.fks})

    @classmethod
    def from_json(cls, physical, schema, text):
        j = json.loads(text)
        return cls(j["db"], j["name"], physical, schema, [ColMeta.from_json(c) for c in j["columns"]],
                   j["pk"], j["pk_name"], j["uniques"], j["owner"], j.get("checks", ()), j.get("fks", ()))

    def reader(self):
        """(decode row function, SELECT list) for scans: generated once per table shape."""
        if self._reader is None:
            decs = [T.decoder(c.type) for c in self.columns]
            env = {}
            parts = []
            for i, d in enumerate(decs):
                if d is None:
                    parts.append(f"r[{i + 1}]")
                else:
                    env[f"d{i}"] = d
                    parts.append(f"(None if (v{i} := r[{i + 1}]) is None else d{i}(v{i}))")
            # generated from column positions only; no user text reaches this source
            src = "def conv(r):\n    return (" + ", ".join(parts) + ("," if len(parts) == 1 else "") + ")\n"
            exec(src, env)
            self._reader = env["conv"]
        return self._reader

    def writer(self):
        encs = [T.encoder(c.type) for c in self.columns]
        return encs


class Store:
    CHUNK = 20000

    def __init__(self, databases, first_rowversion=FIRST_ROWVERSION):
        if len(databases) > 9:
            raise ValueError("at most 9 databases (SQLite attaches at most 10 including tempdb)")
        self.conn = sqlite3.connect(":memory:", check_same_thread=False, isolation_level=None)
        self.conn.create_collation("TSCI", _ci_collate)
        self.conn.create_collation("TSCS", _cs_collate)
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)
        self.tran_owner = None
        self.schemas = {}  # logical db lower -> (logical name, schema alias)
        self._seq = itertools.count(1)
        self._version = itertools.count(1)
        self.tables = {}  # (db lower, table lower, owner) -> TableMeta
        self.versions = {}  # physical -> version
        self.identity = {}  # physical -> last identity value (not transactional, as in SQL Server)
        self.dbts = {}  # database lower -> last rowversion value given out (@@DBTS)
        # a start near the top lets clients see values past 2**63, which only read
        # right as unsigned numbers
        if not 0 < first_rowversion < LAST_ROWVERSION:
            raise ValueError(f"first rowversion {first_rowversion} outside 1..{LAST_ROWVERSION - 1}")
        self.first_rowversion = first_rowversion
        self.rowcounts = OrderedDict()
        # stored procedures: (db lower, name lower) -> ProcMeta. Kept outside SQLite, so a
        # rolled-back CREATE PROCEDURE stays
        self.procs = {}
        # views: (db lower, name lower) -> (name, column names or None, SELECT text); like
        # procedures, kept outside SQLite
        self.views = {}
        # user-defined table types: (db lower, name lower) -> TableTypeMeta; outside SQLite too
        self.table_types = {}
        for i, name in enumerate(list(databases) + [TEMPDB]):
            if name.lower() in self.schemas:
                continue
            alias = f"d{i}"
            self.conn.execute(f"ATTACH DATABASE ':memory:' AS {alias}")
            self.conn.execute(f"CREATE TABLE {alias}._ts_catalog (physical TEXT PRIMARY KEY, meta TEXT)")
            self.schemas[name.lower()] = (name, alias)

    # -- ownership ---------------------------------------------------------------------------
    def acquire(self, session, timeout, should_cancel=None):
        """Take the store lock for `session`, waiting while another session runs a statement
        or owns a transaction. Waits poll should_cancel and end with error 1222 at `timeout`."""
        deadline = time.monotonic() + timeout
        # a transaction is owned by the session's group: the sessions of one connection share it
        owner = getattr(session, "group", session)
        while True:
            left = deadline - time.monotonic()
            if self.lock.acquire(timeout=max(min(left, 0.05), 0.001)):
                if self.tran_owner is None or self.tran_owner is owner:
                    return
                self.cond.wait(max(min(left, 0.05), 0.001))
                if self.tran_owner is None or self.tran_owner is owner:
                    return
                self.lock.release()
            if deadline - time.monotonic() <= 0 or (should_cancel is not None and should_cancel()):
                raise sql_error(1222)

    def release(self):
        self.lock.release()

    def begin_owner(self, owner):
        self.conn.execute("BEGIN")
        self.tran_owner = owner

    def end_owner(self, commit):
        try:
            self.conn.execute("COMMIT" if commit else "ROLLBACK")
        finally:
            self.tran_owner = None
            if not commit:
                self.reload_catalog()
            self.cond.notify_all()

    # -- catalogue ---------------------------------------------------------------------------
    def db_alias(self, db):
        e = self.schemas.get(db.lower())
        return e[1] if e else None

    def db_exists(self, db):
        return db.lower() in self.schemas

    def db_canonical(self, db):
        e = self.schemas.get(db.lower())
        return e[0] if e else None

    def lookup(self, db, name, owner=0):
        return self.tables.get((db.lower(), name.lower(), owner))

    def reload_catalog(self):
        # Built aside and put in place in one step: a session that resolves names while
        # compiling reads the catalogue without the store lock, and must never see it
        # half-filled (a committed table would be an "Invalid object name").
        old = self.tables
        tables = {}
        for dbl, (dbname, alias) in self.schemas.items():
            for physical, meta in self.conn.execute(f"SELECT physical, meta FROM {alias}._ts_catalog"):
                t = TableMeta.from_json(physical, alias, meta)
                tables[(t.db.lower(), t.name.lower(), t.owner)] = t
        self.tables = tables
        live = {t.physical for t in tables.values()}
        for t in old.values():
            self.versions[t.physical] = next(self._version)
        for p in list(self.identity):
            if p not in live:
                del self.identity[p]

    def create_table(self, meta_args, owner=0, checks=(), fks=()):
        db, name, columns, pk, pk_name, uniques = meta_args
        alias = self.db_alias(db)
        physical = f"t{next(self._seq)}"
        t = TableMeta(self.db_canonical(db), name, physical, alias, columns, pk, pk_name, uniques, owner, checks,
                      fks)
        coldefs = []
        for i, c in enumerate(columns):
            coll = ""
            if T.is_str(c.type):
                coll = " COLLATE TSCI" if T.case_insensitive(c.type.collation) else " COLLATE TSCS"
            coldefs.append(f"c{i} {T.storage_affinity(c.type)}{coll}")
        if pk:
            coldefs.append("PRIMARY KEY (" + ", ".join(f"c{i}" for i in pk) + ")")
        for _, cols in t.uniques:
            coldefs.append("UNIQUE (" + ", ".join(f"c{i}" for i in cols) + ")")
        self.conn.execute(f"CREATE TABLE {alias}.{physical} ({', '.join(coldefs)})")
        self.conn.execute(f"INSERT INTO {alias}._ts_catalog VALUES (?, ?)", (physical, t.to_json()))
        self.tables[(t.db.lower(), name.lower(), owner)] = t
        self.versions[physical] = next(self._version)
        if t.identity_index is not None:
            self.identity[physical] = None
        return t

    def drop_table(self, t):
        self.conn.execute(f"DROP TABLE {t.qualified}")
        self.conn.execute(f"DELETE FROM {t.schema}._ts_catalog WHERE physical = ?", (t.physical,))
        self.tables.pop((t.db.lower(), t.name.lower(), t.owner), None)
        self.versions[t.physical] = next(self._version)
        self.identity.pop(t.physical, None)

    def referencing(self, parent):
        """(child table, foreign key) pairs that reference `parent`."""
        out = []
        for t in list(self.tables.values()):
            if t.db != parent.db or t.owner != parent.owner:
                continue
            for fk in t.fks:
                if fk[2].lower() == parent.name.lower():
                    out.append((t, fk))
        return out

    def touch(self, t):
        self.versions[t.physical] = next(self._version)

    def next_rowversion(self, db):
        """A new row version of database db: 8 bytes, big-endian, growing (never rolled back)."""
        key = db.lower()
        v = self.dbts.get(key, self.first_rowversion) + 1
        if v > LAST_ROWVERSION:
            raise ValueError("the database has used up its row versions")
        self.dbts[key] = v
        return v.to_bytes(8, "big")

    def last_rowversion(self, db):
        return self.dbts.get(db.lower(), self.first_rowversion).to_bytes(8, "big")

    def version(self, t):
        return self.versions.get(t.physical, 0)

    def remember_rowcount(self, key, n):
        with self.lock:
            self.rowcounts[key] = n
            self.rowcounts.move_to_end(key)
            while len(self.rowcounts) > 4096:
                self.rowcounts.popitem(last=False)

    def known_rowcount(self, key):
        with self.lock:
            return self.rowcounts.get(key)
