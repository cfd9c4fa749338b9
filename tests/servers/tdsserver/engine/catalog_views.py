"""Read-only catalogue views: sys.databases, sys.tables, sys.columns, the
INFORMATION_SCHEMA.TABLES/COLUMNS views, built from the engine's catalogue on each read, and
sys.dm_exec_sessions (each session's id and isolation level)."""
from __future__ import annotations

import zlib

from ..results import MAX, SqlType
from . import sqltypes as T
from .expr import ScopeColumn

SYSTEM_TYPE_ID = {"tinyint": 48, "smallint": 52, "int": 56, "bigint": 127, "bit": 104, "decimal": 106,
                  "numeric": 108, "money": 60, "smallmoney": 122, "float": 62, "real": 59, "char": 175,
                  "varchar": 167, "nchar": 239, "nvarchar": 231, "text": 35, "ntext": 99, "binary": 173,
                  "varbinary": 165, "image": 34, "date": 40, "time": 41, "datetime": 61, "smalldatetime": 58,
                  "datetime2": 42, "datetimeoffset": 43, "uniqueidentifier": 36, "xml": 241, "sql_variant": 98}
FIXED_LENGTH = {"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8, "bit": 1, "money": 8, "smallmoney": 4,
                "float": 8, "real": 4, "date": 3, "datetime": 8, "smalldatetime": 4, "uniqueidentifier": 16,
                "text": 16, "ntext": 16, "image": 16, "xml": -1, "sql_variant": 8016}


def object_id(meta):
    return zlib.crc32(meta.physical.encode()) & 0x7FFFFFFF


def max_length(t):
    n = t.name
    if n in FIXED_LENGTH:
        return FIXED_LENGTH[n]
    if t.length == MAX:
        return -1
    if n in ("nchar", "nvarchar"):
        return 2 * t.length
    if t.length is not None:
        return t.length
    if n in T.DEC_TYPES:
        p = t.precision
        return 5 if p <= 9 else 9 if p <= 19 else 13 if p <= 28 else 17
    s = t.scale if t.scale is not None else 7
    base = 3 if s <= 2 else 4 if s <= 4 else 5
    return base + {"time": 0, "datetime2": 3, "datetimeoffset": 5}.get(n, 0)


def _precision(t):
    n = t.name
    if n in T.DEC_TYPES:
        return t.precision
    return {"tinyint": 3, "smallint": 5, "int": 10, "bigint": 19, "bit": 1, "money": 19, "smallmoney": 10,
            "float": 53, "real": 24, "datetime": 23, "smalldatetime": 16, "date": 10}.get(n, 0)


def _scale(t):
    if t.name in T.DEC_TYPES or t.name in ("time", "datetime2", "datetimeoffset"):
        return t.scale
    return {"money": 4, "smallmoney": 4, "datetime": 3}.get(t.name, 0)


def view(session, parts):
    """(columns, rows) of a catalogue view named by `parts`, or None when it is no such view."""
    names = [p.lower() for p in parts]
    if len(names) < 2:
        return None
    schema, name = names[-2], names[-1]
    db = parts[-3] if len(parts) >= 3 and parts[-3] else session.database
    if not session.store.db_exists(db):
        return None
    db = session.store.db_canonical(db)
    coll = session.collation

    def sysname(n):
        return ScopeColumn(n, SqlType("nvarchar", 128, collation=coll), True)

    tables = sorted((t for t in list(session.store.tables.values()) if t.db == db and not t.owner),
                    key=lambda t: t.name.lower())
    if schema == "sys" and name == "databases":
        cols = [sysname("name"), ScopeColumn("database_id", T.T_INT, False), sysname("collation_name")]
        rows = [(session.store.db_canonical(k), i + 1, session.engine.default_collation)
                for i, k in enumerate(session.store.schemas) if k != "tempdb"]
        return cols, rows
    if schema == "sys" and name == "dm_exec_sessions":
        # the sessions of this server with the isolation level each runs at now
        cols = [ScopeColumn("session_id", T.T_SMALLINT, False),
                ScopeColumn("transaction_isolation_level", T.T_SMALLINT, False)]
        # (the sessions of one MARS connection share their id: the asking one speaks for it)
        levels = {s.spid: s.isolation_level for s in list(session.engine.sessions.values())}
        levels[session.spid] = session.isolation_level
        return cols, sorted(levels.items())
    if schema == "sys" and name in ("tables", "objects"):
        cols = [sysname("name"), ScopeColumn("object_id", T.T_INT, False), ScopeColumn("schema_id", T.T_INT, False),
                ScopeColumn("type", SqlType("char", 2, collation=coll), False),
                ScopeColumn("type_desc", SqlType("nvarchar", 60, collation=coll), True)]
        return cols, [(t.name, object_id(t), 1, "U ", "USER_TABLE") for t in tables]
    if schema == "sys" and name == "columns":
        cols = [ScopeColumn("object_id", T.T_INT, False), sysname("name"), ScopeColumn("column_id", T.T_INT, False),
                ScopeColumn("system_type_id", SqlType("tinyint"), False),
                ScopeColumn("max_length", T.T_SMALLINT, False), ScopeColumn("precision", SqlType("tinyint"), False),
                ScopeColumn("scale", SqlType("tinyint"), False), ScopeColumn("is_nullable", T.T_BIT, True),
                ScopeColumn("is_identity", T.T_BIT, False), sysname("collation_name")]
        rows = []
        for t in tables:
            for i, c in enumerate(t.columns):
                rows.append((object_id(t), c.name, i + 1, SYSTEM_TYPE_ID[c.type.name], max_length(c.type),
                             _precision(c.type), _scale(c.type) or 0, c.nullable, bool(c.identity),
                             c.type.collation if T.is_str(c.type) and c.type.name != "xml" else None))
        return cols, rows
    if schema == "information_schema" and name == "tables":
        cols = [sysname("TABLE_CATALOG"), sysname("TABLE_SCHEMA"), sysname("TABLE_NAME"),
                ScopeColumn("TABLE_TYPE", SqlType("varchar", 10, collation=coll), True)]
        return cols, [(db, "dbo", t.name, "BASE TABLE") for t in tables]
    if schema == "information_schema" and name == "columns":
        cols = [sysname("TABLE_CATALOG"), sysname("TABLE_SCHEMA"), sysname("TABLE_NAME"), sysname("COLUMN_NAME"),
                ScopeColumn("ORDINAL_POSITION", T.T_INT, True),
                ScopeColumn("COLUMN_DEFAULT", SqlType("nvarchar", 4000, collation=coll), True),
                ScopeColumn("IS_NULLABLE", SqlType("varchar", 3, collation=coll), True), sysname("DATA_TYPE"),
                ScopeColumn("CHARACTER_MAXIMUM_LENGTH", T.T_INT, True),
                ScopeColumn("NUMERIC_PRECISION", SqlType("tinyint"), True),
                ScopeColumn("NUMERIC_SCALE", T.T_INT, True),
                ScopeColumn("DATETIME_PRECISION", T.T_SMALLINT, True), sysname("COLLATION_NAME")]
        rows = []
        for t in tables:
            for i, c in enumerate(t.columns):
                ct = c.type
                chars = None
                if T.is_str(ct) or T.is_bin(ct):
                    chars = -1 if ct.length == MAX else ct.length
                num = ct.name in T.NUMERIC
                rows.append((db, "dbo", t.name, c.name, i + 1,
                             f"({c.default_text})" if c.default_text else None, "YES" if c.nullable else "NO",
                             ct.name, chars, _precision(ct) if num else None, _scale(ct) if num else None,
                             (_scale(ct) if ct.name in T.DATE_TYPES and ct.name != "date" else
                              (0 if ct.name == "date" else None)),
                             ct.collation if T.is_str(ct) and ct.name != "xml" else None))
        return cols, rows
    return None
