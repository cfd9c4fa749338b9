"""What clients asked for, kept so that tests can check what a client put on the wire: SQL
batches, RPC calls (name or ProcID, option flags, every parameter with its wire type and
value), the statement handles sp_prepare gave out and sp_execute/sp_unprepare used, the cursor
handles of the cursor procedures and each call's return status, transaction-manager requests,
bulk loads, attentions, the MARS sessions clients opened and closed (each request names
the session it came on), and the TLS each connection ran (version, cipher, mode) or why its
handshake failed.

In-process: `server.requests` (a RequestLog). From the command line: `--request-log FILE`
writes one JSON object per request (see README.md next to this package).
"""
from __future__ import annotations

import base64
import dataclasses
import datetime
import decimal
import json
import threading
import uuid
from collections import deque
from typing import Any, Deque, List, Optional

from .results import SqlVariantValue

# values larger than this are logged by their size only
MAX_LOGGED_VALUE = 64 * 1024


@dataclasses.dataclass
class LoggedParam:
    ordinal: int
    name: str
    status: int            # 0x01 by reference, 0x02 default
    type: str              # wire type as sent, e.g. "INTN(4)", "NVARCHAR(MAX)", "TVP(dbo.t)"
    value: Any             # the decoded value; Oversized(n) when too large to keep


@dataclasses.dataclass(frozen=True)
class Oversized:
    size: int


@dataclasses.dataclass
class Request:
    spid: int
    kind: str                              # "batch", "rpc", "tm", "bulk", "attention", "smp", "tls", "login"
    descriptor: Optional[int] = None       # ALL_HEADERS transaction descriptor (TDS 7.2+)
    text: Optional[str] = None             # batch text; kind "login": the user name
    proc: Optional[str] = None             # RPC: procedure name (the name a ProcID stands for)
    proc_id: Optional[int] = None          # RPC: ProcID when the ProcID form was used
    option_flags: int = 0
    params: List[LoggedParam] = dataclasses.field(default_factory=list)
    handle: Optional[int] = None           # sp_prepare/sp_prepexec: the handle given; sp_execute/sp_unprepare: used
    cursor: Optional[int] = None           # sp_cursoropen & co: the cursor handle given; other cursor procs: used
    status: Optional[int] = None           # RPC: the RETURNSTATUS of the call
    sid: Optional[int] = None              # MARS: the SMP session the request came on
    smp: Optional[str] = None              # kind "smp": "SYN" (session opened) or "FIN" (closed)
    tm: Optional[str] = None               # transaction manager: request type name
    tm_name: str = ""
    isolation: Optional[int] = None
    rows: Optional[int] = None             # bulk load: rows received
    columns: Optional[List[str]] = None    # bulk load: "name TYPE" of each column
    error: Optional[int] = None            # number of the first error the reply carried
    tls_mode: Optional[str] = None         # kind "tls": "full" or "login-only"
    tls_version: Optional[str] = None      # kind "tls": e.g. "TLSv1.2" (None when it failed)
    tls_cipher: Optional[str] = None       # kind "tls": the OpenSSL name of the suite
    tls_error: Optional[str] = None        # kind "tls": why the handshake failed

    def to_json(self) -> dict:
        d = dataclasses.asdict(self)
        d["params"] = [dict(dataclasses.asdict(p), value=json_value(p.value)) for p in self.params]
        return {k: v for k, v in d.items() if v not in (None, [], "")}


def keep(value):
    if isinstance(value, (str, bytes, bytearray)) and len(value) > MAX_LOGGED_VALUE:
        return Oversized(len(value))
    return value


def json_value(v):
    """A logged value as JSON: tagged objects for what JSON cannot hold."""
    if v is None or isinstance(v, (bool, int, str)):
        return v
    if isinstance(v, float):
        return {"$float": repr(v)}
    if isinstance(v, decimal.Decimal):
        return {"$decimal": str(v)}
    if isinstance(v, (bytes, bytearray)):
        return {"$hex": bytes(v).hex()}
    if isinstance(v, datetime.datetime):
        return {"$datetime": v.isoformat()}
    if isinstance(v, datetime.date):
        return {"$date": v.isoformat()}
    if isinstance(v, datetime.time):
        return {"$time": v.isoformat()}
    if isinstance(v, uuid.UUID):
        return {"$uuid": str(v)}
    if isinstance(v, Oversized):
        return {"$size": v.size}
    if isinstance(v, SqlVariantValue):
        return {"$variant": json_value(v.value), "base": v.base_type.name}
    if hasattr(v, "rows") and hasattr(v, "type_name"):   # a table-valued parameter
        return {"$table": ".".join(p for p in v.type_name if p),
                "rows": [[json_value(x) for x in r] for r in v.rows]}
    return {"$repr": base64.b64encode(repr(v).encode()).decode()}


class RequestLog:
    """Bounded, thread-safe list of requests, oldest dropped first."""

    def __init__(self, limit: int = 10000, path: Optional[str] = None):
        self._lock = threading.Lock()
        self._items: Deque[Request] = deque(maxlen=limit)
        self._file = open(path, "a", encoding="utf-8") if path else None

    def add(self, req: Request) -> Request:
        with self._lock:
            self._items.append(req)
        return req

    def done(self, req: Request) -> None:
        """The reply to `req` has been sent: the file gets its line now, with its outcome."""
        if self._file is not None:
            line = json.dumps(req.to_json(), ensure_ascii=False)
            with self._lock:
                self._file.write(line + "\n")
                self._file.flush()

    def entries(self, spid: Optional[int] = None, kind: Optional[str] = None) -> List[Request]:
        with self._lock:
            items = list(self._items)
        return [r for r in items if (spid is None or r.spid == spid) and (kind is None or r.kind == kind)]

    def rpcs(self, proc: Optional[str] = None, spid: Optional[int] = None) -> List[Request]:
        return [r for r in self.entries(spid, "rpc") if proc is None or (r.proc or "").lower() == proc.lower()]

    def clear(self) -> None:
        with self._lock:
            self._items.clear()

    def close(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None
