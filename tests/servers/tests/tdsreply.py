"""A small reader of TDS 7.2+ reply token streams, written apart from the server's writers so
that byte-level tests do not check the server against itself.

tokens(payload) -> list of tuples:
    ("COLMETADATA", [Col(user_type, flags, type_id, type_info, name), ...])   (None: NoMetaData)
    ("ROW", [value bytes or None per column; (total length, data) for XML])   (ROW or NBCROW)
    ("DONE" | "DONEPROC" | "DONEINPROC", status, curcmd, count)
    ("RETURNSTATUS", value)
    ("RETURNVALUE", ordinal, name, status, Col, value bytes or None)        (TDS 7.2+ form)
    ("ERROR" | "INFO", number, state, class, text)
    ("ENVCHANGE", type, body bytes)
    ("ORDER", body bytes)
    ("TABNAME", [name parts tuple per table])
    ("COLINFO", [(column, table, status, base name or None), ...])
Only the types and tokens the reply tests use are known; anything else fails loudly.
"""
from __future__ import annotations

import collections
import struct

Col = collections.namedtuple("Col", "user_type flags type_id type_info name")

FIXED = {0x30: 1, 0x32: 1, 0x34: 2, 0x38: 4, 0x7F: 8, 0x3B: 4, 0x3E: 8, 0x3C: 8, 0x7A: 4, 0x3D: 8, 0x3A: 4}
BYTELEN = {0x26, 0x68, 0x6D, 0x6E, 0x6F, 0x24}          # INTN BITN FLTN MONEYN DATETIMN GUID
SCALED = {0x29, 0x2A, 0x2B}                              # TIMEN DATETIME2N DATETIMEOFFSETN
CHARS = {0xA7, 0xAF, 0xE7, 0xEF}                         # BIGVARCHR BIGCHAR NVARCHAR NCHAR
BINARIES = {0xA5, 0xAD}                                  # BIGVARBIN BIGBINARY
DONES = {0xFD: "DONE", 0xFE: "DONEPROC", 0xFF: "DONEINPROC"}


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise AssertionError(f"token stream ends inside a token at {self.pos}")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))


def _type_info(r):
    tid = r.u8()
    start = r.pos
    if tid in FIXED or tid == 0x28:                       # fixed types, DATEN
        pass
    elif tid in BYTELEN or tid in SCALED:
        r.take(1)
    elif tid in (0x6A, 0x6C):                             # DECIMALN NUMERICN: length, precision, scale
        r.take(3)
    elif tid in CHARS:
        r.take(2 + 5)
    elif tid in BINARIES:
        r.take(2)
    elif tid == 0xF1:                                     # XML: no schema collection
        assert r.u8() == 0
    else:
        raise AssertionError(f"type 0x{tid:02X} unknown to this reader")
    return tid, r.data[start:r.pos]


def _value(r, col):
    tid = col.type_id
    if tid in FIXED:
        return r.take(FIXED[tid])
    if tid in BYTELEN or tid in SCALED or tid in (0x28, 0x6A, 0x6C):
        n = r.u8()
        return None if n == 0 else r.take(n)
    if tid == 0xF1:                                       # PLP: total length, chunks, terminator
        total = r.unpack("<Q")[0]
        if total == 0xFFFFFFFFFFFFFFFF:
            return None
        parts = []
        while True:
            n = r.unpack("<I")[0]
            if n == 0:
                return total, b"".join(parts)
            parts.append(r.take(n))
    n = r.unpack("<H")[0]                                 # CHARS and BINARIES
    return None if n == 0xFFFF else r.take(n)


def tokens(payload, columns=None):
    """columns: the description a COLMETADATA 0xFFFF (no metadata) stands for."""
    r = Reader(payload)
    out = []
    cols = list(columns or [])
    while r.pos < len(payload):
        tok = r.u8()
        if tok == 0x81:
            count = r.unpack("<H")[0]
            if count == 0xFFFF:
                out.append(("COLMETADATA", None))
                continue
            cols = []
            for _ in range(count):
                user_type, flags = r.unpack("<IH")
                tid, info = _type_info(r)
                name = r.take(2 * r.u8()).decode("utf-16-le")
                cols.append(Col(user_type, flags, tid, info, name))
            out.append(("COLMETADATA", cols))
        elif tok == 0xD1:
            out.append(("ROW", [_value(r, c) for c in cols]))
        elif tok == 0xD2:                                 # NBCROW: a bitmap of the NULL columns first
            bitmap = int.from_bytes(r.take((len(cols) + 7) // 8), "little")
            out.append(("ROW", [None if bitmap >> i & 1 else _value(r, c) for i, c in enumerate(cols)]))
        elif tok in DONES:
            out.append((DONES[tok],) + r.unpack("<HHQ"))
        elif tok == 0x79:
            out.append(("RETURNSTATUS", r.unpack("<i")[0]))
        elif tok == 0xAC:                                 # RETURNVALUE: ordinal, name, status, metadata
            ordinal = r.unpack("<H")[0]
            name = r.take(2 * r.u8()).decode("utf-16-le")
            status = r.u8()
            user_type, flags = r.unpack("<IH")
            tid, info = _type_info(r)
            c = Col(user_type, flags, tid, info, name)
            out.append(("RETURNVALUE", ordinal, name, status, c, _value(r, c)))
        elif tok in (0xAA, 0xAB):
            body = Reader(r.take(r.unpack("<H")[0]))
            number, state, cls = body.unpack("<iBB")
            text = body.take(2 * body.unpack("<H")[0]).decode("utf-16-le")
            out.append(("ERROR" if tok == 0xAA else "INFO", number, state, cls, text))
        elif tok == 0xE3:
            body = r.take(r.unpack("<H")[0])
            out.append(("ENVCHANGE", body[0], body[1:]))
        elif tok == 0xA9:
            out.append(("ORDER", r.take(r.unpack("<H")[0])))
        elif tok == 0xA4:                                 # TABNAME: per table a part count, then the parts
            body = Reader(r.take(r.unpack("<H")[0]))
            tables = []
            while body.pos < len(body.data):
                tables.append(tuple(body.take(2 * body.unpack("<H")[0]).decode("utf-16-le")
                                    for _ in range(body.u8())))
            out.append(("TABNAME", tables))
        elif tok == 0xA5:                                 # COLINFO: column, table, status[, base name]
            body = Reader(r.take(r.unpack("<H")[0]))
            entries = []
            while body.pos < len(body.data):
                number, table, status = body.unpack("<BBB")
                base = body.take(2 * body.u8()).decode("utf-16-le") if status & 0x20 else None
                entries.append((number, table, status, base))
            out.append(("COLINFO", entries))
        else:
            raise AssertionError(f"token 0x{tok:02X} unknown to this reader at {r.pos - 1}")
    return out


def names(toks):
    return [t[0] for t in toks]
