"""The independent clients behind one small interface, plus what each can decode.

Each DB-API client: connect(info, version, database) -> connection, and the value
normaliser that maps an expected Python value to what that client returns.
"""
from __future__ import annotations

import datetime as dt
import struct
import uuid
from decimal import Decimal

from tdsserver.results import SqlVariantValue

from expect import temporal_text

PYTDS_VERSIONS = ("7.0", "7.1", "7.2", "7.3", "7.4")
# FreeTDS names for the levels it speaks.
FREETDS_VERSIONS = ("7.1", "7.2", "7.3", "7.4")


class DbApiClient:
    name = "?"
    # case ids whose type this client cannot decode at all (a client limitation)
    undecodable: frozenset = frozenset()

    def connect(self, info, version=None, database="master", **kw):
        raise NotImplementedError

    def normalize(self, st, value, level):
        return value

    def keep_value(self, st, value, level) -> bool:
        return True

    def error_number(self, exc):
        return getattr(exc, "msg_no", None) or getattr(exc, "number", None)

    # -- parameters (RPC): what the client sends for a type case's value
    marker = "%s"

    def sends(self, st, value, level) -> bool:
        """Whether the client can send this value as a parameter at all."""
        return True

    def param(self, st, value, level):
        if isinstance(value, SqlVariantValue):
            value = value.value
        if value is not None and st.name in TEMPORAL and level < 73:
            # below 7.3 a client has no date/time types: the value travels as its text
            return temporal_text(st.name, st.scale, value)
        return value


TEMPORAL = ("date", "time", "datetime2", "datetimeoffset")


class Pytds(DbApiClient):
    name = "pytds"

    @staticmethod
    def tds_version(version):
        import pytds.tds_base as tb
        return {"7.0": tb.TDS70, "7.1": tb.TDS71, "7.2": tb.TDS72, "7.3": tb.TDS73, "7.4": tb.TDS74}[version]

    def sends(self, st, value, level):
        if st.name in ("binary", "varbinary", "image") and level < 72:
            return False  # pytds 1.11 fails to encode bytes below 7.2
        inner = getattr(value, "value", None)
        if st.name == "sql_variant" and level < 73 and isinstance(inner, dt.datetime):
            return False  # it sends a datetime as text there: the variant's base type changes
        if st.name == "sql_variant" and level < 72 and isinstance(inner, Decimal):
            return False  # it drops the trailing zero of 1.50, which a downlevel client sees as text
        return True

    def param(self, st, value, level):
        import pytds
        value = super().param(st, value, level)
        return pytds.Binary(value) if isinstance(value, bytes) else value

    def connect(self, info, version="7.4", database="master", timeout=30, mars=None, **kw):
        """mars None: MARS on wherever the level has it (7.2 on), so every suite runs over it."""
        import pytds
        import pytds.tds_base as tb
        ver = {"7.0": tb.TDS70, "7.1": tb.TDS71, "7.2": tb.TDS72, "7.3": tb.TDS73, "7.4": tb.TDS74}[version]
        if mars is None:
            mars = version >= "7.2"
        return pytds.connect(dsn=info.host, port=info.port, user=info.user, password=kw.pop("password", info.password),
                             database=database, tds_version=ver, autocommit=kw.pop("autocommit", True),
                             login_timeout=10, timeout=timeout, disable_connect_retry=True, use_mars=mars, **kw)

    @property
    def Error(self):
        import pytds
        return pytds.Error


class Pymssql(DbApiClient):
    name = "pymssql"
    # pymssql 2.2 hands datetimeoffset and sql_variant over as raw bytes.
    undecodable = frozenset({"datetimeoffset7", "sql_variant"})

    def connect(self, info, version="7.3", database="master", timeout=30, **kw):
        import pymssql
        return pymssql.connect(server=info.host, port=info.port, user=info.user,
                               password=kw.pop("password", info.password), database=database,
                               tds_version=version, login_timeout=10, timeout=timeout, autocommit=True, **kw)

    def keep_value(self, st, value, level):
        # pymssql rounds 7-digit fractions to microseconds and then overflows the
        # hour at 23:59:59.9999999; the wire bytes are right, the client cannot hold it.
        return not (st.name in ("time", "datetime2") and level >= 73 and value is not None
                    and value.hour == 23 and value.microsecond == 999999)

    @property
    def Error(self):
        import pymssql
        return pymssql.Error

    def error_number(self, exc):
        args = getattr(exc, "args", ())
        if args and isinstance(args[0], int):
            return args[0]
        return getattr(exc, "number", None)


def _dto_converter(raw):
    if raw is None:
        return None
    y, mo, d, h, mi, s, frac, tzh, tzm = struct.unpack("<6hI2h", raw)
    tz = dt.timezone(dt.timedelta(hours=tzh, minutes=tzm))
    return dt.datetime(y, mo, d, h, mi, s, frac // 1000, tzinfo=tz)


class Pyodbc(DbApiClient):
    name = "pyodbc"
    # pyodbc has no conversion for sql_variant (ODBC type -150).
    undecodable = frozenset({"sql_variant"})

    def connect(self, info, version="7.4", database="master", timeout=30, mars=None, **kw):
        """mars None: MARS on wherever the level has it (7.2 on), so every suite runs over it."""
        import pyodbc
        pw = kw.pop("password", info.password)
        if mars is None:
            mars = version >= "7.2"
        cs = (f"DRIVER={{FreeTDS}};SERVER={info.host};PORT={info.port};UID={info.user};PWD={pw};"
              f"DATABASE={database};TDS_Version={version};ClientCharset=UTF-8;"
              f"MARS_Connection={'Yes' if mars else 'No'}")
        conn = pyodbc.connect(cs, timeout=10, autocommit=kw.pop("autocommit", True))
        conn.timeout = timeout
        conn.add_output_converter(-155, _dto_converter)
        return conn

    def normalize(self, st, value, level):
        if isinstance(value, uuid.UUID):
            return str(value).upper()
        return value

    marker = "?"

    def sends(self, st, value, level):
        if st.name in ("sql_variant", "datetimeoffset"):
            return False  # no sql_variant, no time zones in ODBC parameters
        if level >= 73 and isinstance(value, (dt.date, dt.time)):
            if isinstance(value, dt.date) and value.year == 1:
                return False  # FreeTDS sends day -1 for 0001-01-01
            if isinstance(value, dt.time) and value.microsecond:
                return False  # pyodbc binds times without their fraction
        return True

    @property
    def Error(self):
        import pyodbc
        return pyodbc.Error

    def error_number(self, exc):
        # FreeTDS ODBC puts the server's message number in the text: "[SQL Server]..." has
        # no number, so the tests match on text for pyodbc.
        return None


DBAPI_CLIENTS = {"pytds": Pytds(), "pymssql": Pymssql(), "pyodbc": Pyodbc()}


def fetch_sets(cur, limit=50):
    """All result sets of the current statement, skipping count-only ones."""
    sets = []
    for _ in range(limit):
        if cur.description:
            sets.append([tuple(r) for r in cur.fetchall()])
        if not cur.nextset():
            break
    return sets
