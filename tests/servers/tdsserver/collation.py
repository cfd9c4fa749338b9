"""Collations as TDS carries them: a 5-byte COLLATION plus the Python codec of its code page.

Layout of the 5 bytes: a little-endian 32-bit word holding LCID (bits 0-19), the
ignore-case/accent/kana/width, binary, binary2 and UTF-8 flags (bits 20-26) and a
4-bit version (bits 28-31), followed by the SortId byte. A non-zero SortId names a
SQL collation and fixes the code page by itself; with SortId 0 the code page follows
the LCID (Windows collations).
"""
from __future__ import annotations

import dataclasses
import struct

IGNORE_CASE = 1 << 20
IGNORE_ACCENT = 1 << 21
IGNORE_KANA = 1 << 22
IGNORE_WIDTH = 1 << 23
BINARY = 1 << 24
BINARY2 = 1 << 25
UTF8 = 1 << 26


@dataclasses.dataclass(frozen=True)
class Collation:
    name: str
    lcid: int
    flags: int
    version: int
    sort_id: int
    codec: str

    @property
    def wire(self) -> bytes:
        return struct.pack("<IB", (self.lcid & 0xFFFFF) | self.flags | (self.version << 28), self.sort_id)


_CI_AS = IGNORE_CASE | IGNORE_KANA | IGNORE_WIDTH   # case-insensitive, accent-sensitive
_CS_AS = IGNORE_KANA | IGNORE_WIDTH

_TABLE = [
    # SQL collations: SortId decides the code page
    Collation("SQL_Latin1_General_CP1_CI_AS", 0x0409, _CI_AS, 0, 52, "cp1252"),
    Collation("SQL_Latin1_General_CP1_CS_AS", 0x0409, _CS_AS, 0, 51, "cp1252"),
    # Windows collations: SortId 0, the LCID decides the code page
    Collation("Latin1_General_CI_AS", 0x0409, _CI_AS, 0, 0, "cp1252"),
    Collation("Latin1_General_CS_AS", 0x0409, _CS_AS, 0, 0, "cp1252"),
    Collation("Latin1_General_BIN", 0x0409, BINARY, 0, 0, "cp1252"),
    Collation("Latin1_General_BIN2", 0x0409, BINARY2, 0, 0, "cp1252"),
    Collation("Cyrillic_General_CI_AS", 0x0419, _CI_AS, 0, 0, "cp1251"),
    Collation("Japanese_CI_AS", 0x0411, _CI_AS, 0, 0, "cp932"),
    Collation("Chinese_PRC_CI_AS", 0x0804, _CI_AS, 0, 0, "gbk"),
    Collation("Greek_CI_AS", 0x0408, _CI_AS, 0, 0, "cp1253"),
    Collation("Polish_CI_AS", 0x0415, _CI_AS, 0, 0, "cp1250"),
]

_BY_NAME = {c.name.lower(): c for c in _TABLE}

DEFAULT_COLLATION_NAME = "SQL_Latin1_General_CP1_CI_AS"


class UnknownCollation(ValueError):
    pass


def lookup(name: str | None) -> Collation:
    """Collation by name (case-insensitive); None means the server default."""
    if name is None:
        name = DEFAULT_COLLATION_NAME
    try:
        return _BY_NAME[name.lower()]
    except KeyError:
        raise UnknownCollation(f"unknown collation {name!r}") from None


def names() -> list:
    return [c.name for c in _TABLE]


def all_collations() -> list:
    return list(_TABLE)
