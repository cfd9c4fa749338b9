"""Request streams after login other than the SQL text itself: ALL_HEADERS, RPC requests
(packet type 0x03) and transaction-manager requests (0x0E).

Parsers only: they turn a complete request payload into plain records, or raise
`StreamError` with the SQL Server error to report. What runs, and what is answered, is
the connection's business.
"""
from __future__ import annotations

import dataclasses
import math
from typing import Any, List, Optional

from .wirein import (NULLTYPE, RPC_STREAM, TVPTYPE, Context, Cursor, EndOfStream, StreamError, TableValue,
                     TypeInfo, param_error, read_type_info, read_value, utf16)
from .wiretypes import V72

# ProcIDs of the special procedures (0xFFFF followed by the id in place of a name)
PROC_NAMES = {1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare", 4: "sp_cursorexecute",
              5: "sp_cursorprepexec", 6: "sp_cursorunprepare", 7: "sp_cursorfetch", 8: "sp_cursoroption",
              9: "sp_cursorclose", 10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute", 13: "sp_prepexec",
              14: "sp_prepexecrpc", 15: "sp_unprepare"}

MAX_PARAMS = 2100
MAX_NAME_CHARS = 523      # 1046 bytes of UTF-16
BATCH_FLAG_72 = 0xFF
BATCH_FLAG_70 = 0x80
NO_EXEC_FLAG = 0xFE

HEADERS_ERROR = 4002
HEADERS_TEXT = "The incoming tabular data stream (TDS) protocol stream is incorrect. The TDS headers contained errors."
INVALID_VALUE_HINT = ("Check the source data for invalid values. An example of an invalid value is data of "
                      "numeric type with scale greater than precision.")
TOO_MANY_PARAMS = ("The incoming request has too many parameters. The server supports a maximum of 2100 "
                   "parameters. Reduce the number of parameters and resend the request.")


# ------------------------------------------------------------------ ALL_HEADERS
@dataclasses.dataclass
class Headers:
    """What ALL_HEADERS carried (nothing below TDS 7.2)."""
    descriptor: Optional[bytes] = None         # 8 bytes, as the transaction ENVCHANGEs carry it
    outstanding: Optional[int] = None
    notification: Optional[tuple] = None       # (NotifyId, SSBDeployment, timeout or None)
    trace_activity: Optional[bytes] = None

    @property
    def descriptor_int(self) -> Optional[int]:
        return None if self.descriptor is None else int.from_bytes(self.descriptor, "little")


def read_all_headers(c: Cursor, version: int, transaction_manager: bool = False) -> Headers:
    """ALL_HEADERS at the start of a batch, RPC or transaction-manager request (TDS 7.2 on)."""
    h = Headers()
    if version < V72:
        return h
    try:
        total = c.u32()
        if total < 4 or total - 4 > c.left():
            raise StreamError(HEADERS_ERROR, HEADERS_TEXT)
        end = c.pos + total - 4
        seen = set()
        while c.pos < end:
            length = c.u32()
            if length < 6 or c.pos - 4 + length > end:
                raise StreamError(HEADERS_ERROR, HEADERS_TEXT)
            body = Cursor(c.data, c.pos + 2, c.pos - 4 + length)
            kind = c.u16()
            if kind in seen:
                raise StreamError(HEADERS_ERROR, HEADERS_TEXT)
            seen.add(kind)
            if kind == 2:
                h.descriptor = body.take(8)
                h.outstanding = body.u32()
            elif kind == 1 and not transaction_manager:
                notify_id = utf16(body.take(body.u16()))
                deployment = utf16(body.take(body.u16()))
                timeout = body.u32() if body.left() >= 4 else None
                h.notification = (notify_id, deployment, timeout)
            elif kind == 3 and version >= 0x74000000:
                h.trace_activity = body.take(20)
            else:
                raise StreamError(HEADERS_ERROR, HEADERS_TEXT)
            if body.left():
                raise StreamError(HEADERS_ERROR, HEADERS_TEXT)
            c.pos = body.end
        if h.descriptor is None:
            raise StreamError(HEADERS_ERROR, HEADERS_TEXT)   # the transaction descriptor is required
    except EndOfStream:
        raise StreamError(HEADERS_ERROR, HEADERS_TEXT) from None
    return h


# ------------------------------------------------------------------ RPC
@dataclasses.dataclass
class RpcParam:
    ordinal: int                # position in the request, from 0 (what RETURNVALUE reports)
    name: str                   # as sent ("" or "@x")
    status: int                 # 0x01 by reference (output), 0x02 default value
    info: TypeInfo
    value: Any

    @property
    def by_ref(self) -> bool:
        return bool(self.status & 0x01)

    @property
    def default(self) -> bool:
        return bool(self.status & 0x02)


@dataclasses.dataclass
class RpcCall:
    proc_id: Optional[int]
    name: Optional[str]
    option_flags: int
    params: List[RpcParam]
    no_exec: bool = False       # a NoExecFlag followed it: answered with an error, not run

    @property
    def proc_name(self) -> str:
        return PROC_NAMES.get(self.proc_id, "") if self.proc_id is not None else (self.name or "")


def read_rpc_request(c: Cursor, version: int) -> List[RpcCall]:
    """The RPCReqBatch list that follows ALL_HEADERS."""
    calls: List[RpcCall] = []
    total_params = 0
    while True:
        call = _read_one_rpc(c, version, total_params)
        total_params += len(call.params)
        calls.append(call)
        flag = c.peek()
        if flag is None:
            return calls
        c.u8()
        if flag == NO_EXEC_FLAG and version >= V72:
            call.no_exec = True
        elif flag not in (BATCH_FLAG_72 if version >= V72 else BATCH_FLAG_70, NO_EXEC_FLAG):
            raise StreamError(8004, f"{RPC_STREAM} The RPC name is invalid.")
        if c.left() == 0:
            return calls  # a trailing flag after the last RPC is ignored


def _read_one_rpc(c: Cursor, version: int, params_before: int) -> RpcCall:
    try:
        n = c.u16()
        if n == 0xFFFF:
            proc_id = c.u16()
            if proc_id not in PROC_NAMES:
                raise StreamError(8004, f"{RPC_STREAM} The RPC name is invalid.")
            name = None
        else:
            if n == 0 or n > MAX_NAME_CHARS:
                raise StreamError(8004, f"{RPC_STREAM} The RPC name is invalid.")
            proc_id = None
            name = utf16(c.take(2 * n))
        flags = c.u16()
    except EndOfStream:
        raise StreamError(8004, f"{RPC_STREAM} The RPC name is invalid.") from None
    params: List[RpcParam] = []
    while c.left():
        nxt = c.peek()
        if version >= V72 and nxt in (BATCH_FLAG_72, NO_EXEC_FLAG) or version < V72 and nxt == BATCH_FLAG_70:
            break
        ordinal = len(params)
        if params_before + ordinal >= MAX_PARAMS:
            raise StreamError(8003, TOO_MANY_PARAMS)
        pname = ""
        try:
            pname = c.b_varchar()
            status = c.u8()
            info = read_type_info(c, version, Context.RPC)
            if info.type_id == NULLTYPE and not status & 0x02:
                # SQL Server types every parameter it is sent, a NULL one too
                raise StreamError(8009, "Data type 0x1F is unknown.")
            if info.type_id == TVPTYPE and status & 0x03:
                raise StreamError(8018, "Data type 0xF3 has an invalid data length or metadata length.")
            value = read_value(c, info, Context.RPC)
            if isinstance(value, float) and not math.isfinite(value):
                # SQL Server stores no NaN or infinity: the whole request is refused
                raise StreamError(8023, f"The supplied value is not a valid instance of data type "
                                        f"{info.sql_type.name}. {INVALID_VALUE_HINT}")
            if isinstance(value, TableValue):
                check_table_value(value, ordinal + 1, pname)
        except StreamError as e:
            detail = e.text if not e.text.startswith(RPC_STREAM) else None
            if detail is None:
                raise
            raise param_error(e.number, ordinal + 1, pname, detail) from None
        except EndOfStream:
            raise param_error(8018, ordinal + 1, pname,
                              "Data type 0x00 has an invalid data length or metadata length.") from None
        params.append(RpcParam(ordinal, pname, status, info, value))
    return RpcCall(proc_id, name, flags, params)


def check_table_value(value: TableValue, ordinal: int, pname: str) -> None:
    """A NaN or infinite float in a row of a table-valued parameter is refused as one in a
    parameter of its own is, naming the parameter, the row and the column (1-based)."""
    for r, row in enumerate(value.rows, start=1):
        for i, v in enumerate(row):
            if isinstance(v, float) and not math.isfinite(v):
                raise StreamError(8023, f'{RPC_STREAM} Table-valued parameter {ordinal} ("{pname}"), row {r}, '
                                        f"column {i + 1}: The supplied value is not a valid instance of data type "
                                        f"{value.columns[i].info.sql_type.name}. {INVALID_VALUE_HINT}")


# ------------------------------------------------------------------ transaction manager
TM_NAMES = {0: "GET_DTC_ADDRESS", 1: "PROPAGATE_XACT", 5: "BEGIN_XACT", 6: "PROMOTE_XACT", 7: "COMMIT_XACT",
            8: "ROLLBACK_XACT", 9: "SAVE_XACT"}
ISOLATION_LEVELS = {0: None, 1: "READ UNCOMMITTED", 2: "READ COMMITTED", 3: "REPEATABLE READ", 4: "SERIALIZABLE",
                    5: "SNAPSHOT"}
TM_ERROR = 4002
TM_TEXT = "The incoming tabular data stream (TDS) protocol stream is incorrect. The transaction manager request is invalid."


@dataclasses.dataclass
class TmRequest:
    request_type: int
    isolation: int = 0          # BEGIN_XACT, and the new transaction of COMMIT/ROLLBACK with fBeginXact
    name: str = ""              # the transaction or savepoint name (XACT_NAME, BEGIN_XACT_NAME, savepoint)
    begin_new: bool = False     # COMMIT/ROLLBACK: start a new transaction afterwards
    new_name: str = ""
    payload: bytes = b""        # DTC requests: the opaque buffer

    @property
    def type_name(self) -> str:
        return TM_NAMES.get(self.request_type, f"UNDEFINED_XACT({self.request_type})")


def read_tm_request(c: Cursor) -> TmRequest:
    try:
        kind = c.u16()
        r = TmRequest(kind)
        if kind in (0, 1):
            r.payload = c.take(c.u16())
        elif kind == 5:
            r.isolation = c.u8()
            r.name = _b_varbyte_name(c)
        elif kind == 6:
            pass
        elif kind in (7, 8):
            r.name = _b_varbyte_name(c)
            if c.left():
                flags = c.u8()
                r.begin_new = bool(flags & 0x01)
                if r.begin_new and c.left():
                    r.isolation = c.u8()
                    r.new_name = _b_varbyte_name(c)
        elif kind == 9:
            r.name = _b_varbyte_name(c)
        else:
            raise StreamError(TM_ERROR, TM_TEXT)
        if c.left() or r.isolation not in ISOLATION_LEVELS:
            raise StreamError(TM_ERROR, TM_TEXT)
        return r
    except EndOfStream:
        raise StreamError(TM_ERROR, TM_TEXT) from None


def _b_varbyte_name(c: Cursor) -> str:
    n = c.u8()
    if n % 2:
        raise StreamError(TM_ERROR, TM_TEXT)
    return utf16(c.take(n))

