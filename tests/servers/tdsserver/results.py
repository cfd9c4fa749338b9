"""What the SQL engine hands the wire layer.

The engine (tdsserver.engine) runs T-SQL and yields these events; the wire layer
(tdsserver.server and friends) turns each into TDS tokens. Neither side knows the
other's internals: this module is the whole contract between them.
"""
from __future__ import annotations

import dataclasses
from typing import Any, Callable, Hashable, Iterable, Optional

# SQL Server type names the engine may report in a column's SqlType.name.
TYPE_NAMES = (
    "tinyint", "smallint", "int", "bigint", "bit",
    "decimal", "numeric", "money", "smallmoney", "float", "real",
    "char", "varchar", "nchar", "nvarchar", "text", "ntext",
    "binary", "varbinary", "image",
    "date", "time", "datetime", "smalldatetime", "datetime2", "datetimeoffset",
    "uniqueidentifier", "xml", "sql_variant",
)

MAX = -1  # SqlType.length for (n)varchar(max) / varbinary(max)


@dataclasses.dataclass(frozen=True)
class SqlType:
    """A declared SQL Server type, exact enough to write COLMETADATA.

    length: characters for char/varchar/nchar/nvarchar, bytes for binary/varbinary,
            MAX (-1) for the (max) forms, None where the type has no length.
    precision/scale: decimal/numeric (precision 1..38) and the fractional-second
            scale of time/datetime2/datetimeoffset (0..7); None elsewhere.
    collation: collation name for character types (None = the database default).
    """
    name: str
    length: Optional[int] = None
    precision: Optional[int] = None
    scale: Optional[int] = None
    collation: Optional[str] = None
    # name "table": a table-valued parameter, of the user-defined table type named here
    table_type: Optional[str] = None


USER_TYPE_TIMESTAMP = 0x50  # the user type a rowversion column carries


@dataclasses.dataclass(frozen=True)
class Column:
    """nullable False promises that no row holds NULL in this column: the wire layer then
    sends the fixed-length form of the type. computed: an expression rather than a column
    of a table (read-only). user_type: USER_TYPE_TIMESTAMP for a rowversion column."""
    name: str
    type: SqlType
    nullable: bool = True
    identity: bool = False
    table: Optional[str] = None  # base table name when the column comes straight from one
    computed: bool = False
    user_type: int = 0
    # a column the client should not show: the ROWSTAT column of a server cursor's rows
    hidden: bool = False


@dataclasses.dataclass
class SqlVariantValue:
    """A sql_variant cell: the value with the base type it carries on the wire."""
    value: Any
    base_type: SqlType


@dataclasses.dataclass
class ResultSet:
    """One result set. Row values are Python objects:
    int (int family), bool (bit), decimal.Decimal (decimal/numeric/money/smallmoney),
    float (float/real), str (char/text/xml families), bytes (binary/image families),
    datetime.date, datetime.time, datetime.datetime (naive for datetime/smalldatetime/
    datetime2, tz-aware for datetimeoffset), uuid.UUID, SqlVariantValue, or None.

    cache_key: set only for a read-only result whose bytes depend on nothing but the key
    (the key already includes the versions of the tables read); the wire layer may then
    serve a cached encoding and never touch `rows`.
    order_by: 1-based column numbers of an ORDER BY on plain columns (for the ORDER token).
    browse: TABNAME and COLINFO to send after the column descriptions (server cursors).
    """
    columns: list
    rows: Iterable[tuple]
    cache_key: Optional[Hashable] = None
    order_by: tuple = ()
    browse: Optional["BrowseInfo"] = None


@dataclasses.dataclass
class BrowseInfo:
    """What a server cursor's result tells about its columns' origin, sent after COLMETADATA
    as TABNAME and COLINFO: the base tables (each a tuple of name parts) and per column
    (table number from 1, 0 for none; status bits; the base column's name when it differs)."""
    tables: list
    columns: list

    EXPRESSION = 0x04
    KEY = 0x08
    HIDDEN = 0x10
    DIFFERENT_NAME = 0x20


@dataclasses.dataclass
class Done:
    """End of one statement. rowcount None means the DONE carries no count
    (DONE_COUNT clear), e.g. under SET NOCOUNT ON or for DDL."""
    rowcount: Optional[int] = None
    error: bool = False
    in_proc: bool = False  # DONEINPROC rather than DONE (statements inside procedures)
    # DONEPROC: the end of a procedure that EXEC in SQL text ran (after its RETURNSTATUS)
    proc: bool = False
    # A SELECT that gave no result set (SELECT INTO, a SELECT that assigns variables):
    # SQL Server's DONE still names the statement SELECT (CurCmd 0xC1).
    select: bool = False


@dataclasses.dataclass
class Message:
    """ERROR (is_error) or INFO token. severity is the TDS 'class' byte."""
    number: int
    state: int
    severity: int
    text: str
    line: int
    proc_name: str = ""
    is_error: bool = True


@dataclasses.dataclass
class EnvChange:
    """kind: 'database', 'language', 'begin_tran', 'commit_tran', 'rollback_tran' (also when
    the server rolls back by itself, e.g. XACT_ABORT: the protocol's "transaction ended" kind
    belongs to bound sessions). For the transaction kinds, new/old are 8-byte transaction
    descriptors (bytes)."""
    kind: str
    new: Any
    old: Any


@dataclasses.dataclass
class ReturnStatus:
    value: int


@dataclasses.dataclass
class RpcArg:
    """One argument of an RPC request as the engine gets it.
    type None: the client sent NULLTYPE (a NULL of no particular type). value: a Python value
    as in ResultSet rows, or for a table-valued parameter an object with `type_name`
    (database, schema, name), `columns` (each with `.name` and `.info.sql_type`) and `rows`."""
    name: Optional[str]
    type: Optional[SqlType]
    value: Any
    output: bool = False      # passed by reference
    default: bool = False     # "use the parameter's default"


Event = Any  # ResultSet | Done | Message | EnvChange | ReturnStatus

# engine.open_session(database, user, spid, share_with=None) -> session; share_with: a session of
#   the same connection (MARS) whose transaction, #temp tables and cursors the new one shares
# execute_batch(sql, should_cancel) -> Iterator[Event]
#   should_cancel: Callable[[], bool]; long-running work (WAITFOR, big scans) polls it
#   and stops at a statement or row boundary when it turns True.
CancelCheck = Callable[[], bool]

# execute_procedure(name, [RpcArg], should_cancel) -> Iterator[Event]   (RPC requests)
#   afterwards session.output_params = [(arg index, name, SqlType, value)] for each argument
#   that was bound to an OUTPUT parameter; the RETURNVALUE tokens are the wire layer's.
# tm_begin / tm_commit / tm_rollback / tm_save(...) -> [Event]        (transaction-manager requests)
# bulk_load(columns, rows) -> [Event]     (the rows of a BULK LOAD message after INSERT BULK)
