"""Token writers for the tabular result stream, aware of the negotiated TDS version."""
from __future__ import annotations

import struct
from typing import Iterable, List, Optional, Sequence

from .wiretypes import V71, V72, V73B, ColumnCodec

COLMETADATA = 0x81
ROW = 0xD1
NBCROW = 0xD2
ORDER = 0xA9
TABNAME = 0xA4
COLINFO = 0xA5
ERROR = 0xAA
INFO = 0xAB
LOGINACK = 0xAD
FEATUREEXTACK = 0xAE
ENVCHANGE = 0xE3
RETURNSTATUS = 0x79
RETURNVALUE = 0xAC
DONE = 0xFD
DONEPROC = 0xFE
DONEINPROC = 0xFF

DONE_FINAL = 0x0000
DONE_MORE = 0x0001
DONE_ERROR = 0x0002
DONE_INXACT = 0x0004
DONE_COUNT = 0x0010
DONE_ATTN = 0x0020
DONE_SRVERROR = 0x0100

ENV_DATABASE = 1
ENV_LANGUAGE = 2
ENV_CHARSET = 3
ENV_PACKETSIZE = 4
ENV_UNICODE_LCID = 5
ENV_COMPARISON = 6
ENV_COLLATION = 7
ENV_BEGIN_TRAN = 8
ENV_COMMIT_TRAN = 9
ENV_ROLLBACK_TRAN = 10
ENV_RESET_ACK = 18
ENV_ROUTING = 20

ENV_KINDS = {"database": ENV_DATABASE, "language": ENV_LANGUAGE, "begin_tran": ENV_BEGIN_TRAN,
             "commit_tran": ENV_COMMIT_TRAN, "rollback_tran": ENV_ROLLBACK_TRAN}
TRANSACTION_ENVS = (ENV_BEGIN_TRAN, ENV_COMMIT_TRAN, ENV_ROLLBACK_TRAN)

# RETURNVALUE status: the value of an OUTPUT parameter of a stored procedure
RV_OUTPUT = 0x01


def b_varchar(s: str) -> bytes:
    b = s.encode("utf-16-le")
    n = len(b) // 2
    if n > 255:
        raise ValueError(f"name too long for B_VARCHAR: {s[:40]!r}...")
    return bytes([n]) + b


def us_varchar(s: str) -> bytes:
    b = s.encode("utf-16-le", errors="surrogatepass")
    n = len(b) // 2
    if n > 0xFFFF:
        b = b[:0xFFFF * 2]
        n = 0xFFFF
    return struct.pack("<H", n) + b


def b_varbyte(b: bytes) -> bytes:
    return bytes([len(b)]) + b


def done(status: int, rowcount: Optional[int], version: int, token: int = DONE, curcmd: int = 0) -> bytes:
    if rowcount is not None:
        status |= DONE_COUNT
        count = rowcount
    else:
        count = 0
    if version >= V72:
        return struct.pack("<BHHQ", token, status, curcmd, count & 0xFFFFFFFFFFFFFFFF)
    return struct.pack("<BHHI", token, status, curcmd, count & 0xFFFFFFFF)


def message(is_error: bool, number: int, state: int, severity: int, text: str, server: str, proc: str,
            line: int, version: int) -> bytes:
    # The message text is capped the way a server caps it; names are short by construction.
    body = (struct.pack("<iBB", number, state & 0xFF, severity & 0xFF) + us_varchar(text[:4000])
            + b_varchar(server[:128]) + b_varchar(proc[:128]))
    body += struct.pack("<i", line) if version >= V72 else struct.pack("<H", line & 0xFFFF)
    return struct.pack("<BH", ERROR if is_error else INFO, len(body)) + body


def envchange_str(kind: int, new: str, old: str) -> bytes:
    body = bytes([kind]) + b_varchar(new) + b_varchar(old)
    return struct.pack("<BH", ENVCHANGE, len(body)) + body


def envchange_bytes(kind: int, new: bytes, old: bytes) -> bytes:
    body = bytes([kind]) + b_varbyte(new) + b_varbyte(old)
    return struct.pack("<BH", ENVCHANGE, len(body)) + body


def envchange_routing(host: str, port: int) -> bytes:
    """Routing: protocol 0 (TCP), the port, the host as US_VARCHAR; no old value."""
    name = host.encode("utf-16-le")
    value = b"\x00" + struct.pack("<HH", port, len(host)) + name
    body = bytes([ENV_ROUTING]) + struct.pack("<H", len(value)) + value + b"\x00\x00"
    return struct.pack("<BH", ENVCHANGE, len(body)) + body


def loginack(tds_word: int, prog_name: str, version: tuple) -> bytes:
    major, minor, build, _sub = version
    body = (b"\x01" + struct.pack(">I", tds_word) + b_varchar(prog_name)
            + struct.pack(">BBH", major & 0xFF, minor & 0xFF, build & 0xFFFF))
    return struct.pack("<BH", LOGINACK, len(body)) + body


def featureextack(features: Sequence[tuple]) -> bytes:
    out = bytearray([FEATUREEXTACK])
    for fid, data in features:
        out += struct.pack("<BI", fid, len(data)) + data
    out.append(0xFF)
    return bytes(out)


def returnstatus(value: int) -> bytes:
    return struct.pack("<Bi", RETURNSTATUS, value)


def returnvalue(ordinal: int, name: str, codec: ColumnCodec, value, version: int) -> bytes:
    """RETURNVALUE: from 7.2 the parameter's ordinal in the request; before, the byte length of
    the rest of the token in its place. Flags stay zero, as the protocol asks."""
    user_type = struct.pack("<I", codec.column.user_type) if version >= V72 else struct.pack("<H", codec.column.user_type)
    body = b_varchar(name) + bytes([RV_OUTPUT]) + user_type + b"\x00\x00" + codec.type_info + codec.encode(value)
    if version >= V72:
        return struct.pack("<BH", RETURNVALUE, ordinal) + body
    if len(body) > 0xFFFF:
        raise ValueError("output value too long for a TDS 7.0/7.1 RETURNVALUE")
    return struct.pack("<BH", RETURNVALUE, len(body)) + body


def order(columns: Sequence[int]) -> bytes:
    return struct.pack("<BH", ORDER, 2 * len(columns)) + b"".join(struct.pack("<H", c) for c in columns)


def tabname(tables: Sequence[Sequence[str]], version: int) -> bytes:
    """TABNAME: each table as its name parts (7.1 on: a part count, then the parts; before:
    one dotted name)."""
    out = bytearray()
    for parts in tables:
        if version >= V71:
            out.append(len(parts) & 0xFF)
            for p in parts:
                out += us_varchar(p)
        else:
            out += us_varchar(".".join(parts))
    return struct.pack("<BH", TABNAME, len(out)) + bytes(out)


def colinfo(columns: Sequence[tuple]) -> bytes:
    """COLINFO: per column (number from 1, table number, status, base name or None)."""
    out = bytearray()
    for number, table, status, base in columns:
        out += bytes([number & 0xFF, table & 0xFF, status & 0xFF])
        if status & 0x20:
            out += b_varchar(base)
    return struct.pack("<BH", COLINFO, len(out)) + bytes(out)


def colmetadata(codecs: List[ColumnCodec], version: int) -> bytes:
    if not codecs:
        return struct.pack("<BH", COLMETADATA, 0xFFFF)
    out = [struct.pack("<BH", COLMETADATA, len(codecs))]
    for c in codecs:
        if version >= V72:
            out.append(struct.pack("<IH", c.column.user_type, c.flags))
        else:
            out.append(struct.pack("<HH", c.column.user_type, c.flags))
        out.append(c.type_info)
        if c.is_text:
            table = c.column.table or "t"
            if version >= V72:
                out.append(b"\x01" + us_varchar(table))
            else:
                out.append(us_varchar(table))
        out.append(b_varchar(c.column.name or ""))
    return b"".join(out)


def _row_packer(codecs: List[ColumnCodec]):
    """One struct.pack for a whole row of fixed-width numbers: ROW, then per column its
    length byte (nullable forms only) and the value. Generated from positions only."""
    fmt = "<B"
    args = [str(ROW)]
    for i, c in enumerate(codecs):
        code, length = c.fast
        if length is not None:
            fmt += "B"
            args.append(str(length))
        fmt += code
        args.append(f"r[{i}]")
    env = {"pack": struct.Struct(fmt).pack}
    exec(f"def pack_row(r):\n    return pack({', '.join(args)})\n", env)
    return env["pack_row"]


class RowEncoder:
    """Turns row tuples into ROW / NBCROW tokens.

    When every column is a plain fixed-width number, a whole row is one precompiled
    struct.pack; a NULL makes that pack fail and the row takes the general path.
    """

    def __init__(self, codecs: List[ColumnCodec], version: int):
        self.encs = [c.encode for c in codecs]
        self.fixed = [c.fixed for c in codecs]
        self.n = len(codecs)
        self.nbc = version >= V73B
        self.bitmap_len = (self.n + 7) // 8
        self.fast = None
        if codecs and all(c.fast for c in codecs):
            self.fast = _row_packer(codecs)

    def encode(self, row) -> bytes:
        if self.fast is not None:
            try:
                return self.fast(row)
            except struct.error:
                pass
        if self.nbc and None in row:
            return self._nbcrow(row)
        return b"\xd1" + b"".join([f(v) for f, v in zip(self.encs, row)])

    def _nbcrow(self, row) -> bytes:
        bitmap = 0
        parts = []
        for i, (f, v) in enumerate(zip(self.encs, row)):
            if v is None:
                if self.fixed[i]:
                    f(v)  # refuses: a fixed-length column has no NULL
                bitmap |= 1 << i
            else:
                parts.append(f(v))
        return b"\xd2" + bitmap.to_bytes(self.bitmap_len, "little") + b"".join(parts)

    def encode_many(self, rows: Iterable[tuple]) -> bytes:
        enc = self.encode
        return b"".join([enc(r) for r in rows])
