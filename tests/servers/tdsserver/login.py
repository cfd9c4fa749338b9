"""LOGIN7: the fixed part, the offset/length table and the password obfuscation."""
from __future__ import annotations

import dataclasses
import struct
from typing import Dict, Optional

from .packets import ProtocolError

FIXED = struct.Struct("<IIIIII BBBB iI")  # Length .. ClientLCID: 36 bytes

# OptionFlags2
F_INT_SECURITY = 0x80
# OptionFlags3
F_CHANGE_PASSWORD = 0x01
F_EXTENSION = 0x10
# TypeFlags
F_READ_ONLY_INTENT = 0x20

# (name, offset of the ib/cch pair) in the offset/length table
_FIELDS = (
    ("hostname", 36), ("username", 40), ("password", 44), ("appname", 48), ("servername", 52),
    ("extension", 56), ("library", 60), ("language", 64), ("database", 68),
)
_SSPI_AT = 78
_ATTACH_AT = 82
_CHANGE_PASSWORD_AT = 86
_SSPI_LONG_AT = 90
FIXED_70 = 86   # TDS 7.0/7.1 fixed part
FIXED_72 = 94   # TDS 7.2+ adds ChangePassword and cbSSPILong

FEATURE_TERMINATOR = 0xFF


@dataclasses.dataclass
class Login7:
    tds_version: int
    packet_size: int
    client_pid: int
    option_flags1: int
    option_flags2: int
    type_flags: int
    option_flags3: int
    hostname: str = ""
    username: str = ""
    password: str = ""
    appname: str = ""
    servername: str = ""
    library: str = ""
    language: str = ""
    database: str = ""
    sspi: bytes = b""
    features: Optional[Dict[int, bytes]] = None   # None: the client sent no FeatureExt

    @property
    def integrated_security(self) -> bool:
        return bool(self.option_flags2 & F_INT_SECURITY)

    def __repr__(self) -> str:
        # Never show the password, not even in a traceback.
        return (f"Login7(user={self.username!r}, database={self.database!r}, app={self.appname!r}, "
                f"tds=0x{self.tds_version:08X}, packet={self.packet_size})")


def deobfuscate(data: bytes) -> bytes:
    """Undo the LOGIN7 password scrambling (the client swapped nibbles, then XORed 0xA5)."""
    out = bytearray(len(data))
    for i, b in enumerate(data):
        b ^= 0xA5
        out[i] = ((b << 4) & 0xF0) | (b >> 4)
    return bytes(out)


def obfuscate(data: bytes) -> bytes:
    return bytes(((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5) for b in data)


def _text(payload: bytes, ib: int, cch: int, what: str) -> bytes:
    end = ib + 2 * cch
    if cch and (ib < FIXED_70 or end > len(payload)):
        raise ProtocolError(f"LOGIN7 {what} lies outside the message")
    return payload[ib:end]


def parse(payload: bytes) -> Login7:
    if len(payload) < FIXED_70:
        raise ProtocolError(f"LOGIN7 too short ({len(payload)} bytes)")
    (length, tds_version, packet_size, _prog, pid, _conn, of1, of2, tf, of3, _tz, _lcid) = FIXED.unpack_from(payload, 0)
    if length != len(payload):
        raise ProtocolError(f"LOGIN7 length field {length} does not match the message ({len(payload)})")
    login = Login7(tds_version, packet_size, pid, of1, of2, tf, of3)
    for name, at in _FIELDS:
        ib, cch = struct.unpack_from("<HH", payload, at)
        if name == "extension":
            continue
        raw = _text(payload, ib, cch, name)
        if name == "password":
            raw = deobfuscate(raw)
        setattr(login, name, raw.decode("utf-16-le", errors="replace"))
    ib_sspi, cb_sspi = struct.unpack_from("<HH", payload, _SSPI_AT)
    if cb_sspi:
        if ib_sspi + cb_sspi > len(payload):
            raise ProtocolError("LOGIN7 SSPI data lies outside the message")
        login.sspi = payload[ib_sspi:ib_sspi + cb_sspi]
    if of3 & F_EXTENSION and tds_version >= 0x74000000:
        login.features = _features(payload)
    return login


def _features(payload: bytes) -> Dict[int, bytes]:
    ib, cb = struct.unpack_from("<HH", payload, 56)
    if cb < 4 or ib + 4 > len(payload):
        raise ProtocolError("LOGIN7 extension offset lies outside the message")
    pos = struct.unpack_from("<I", payload, ib)[0]
    feats: Dict[int, bytes] = {}
    for _ in range(256):
        if pos >= len(payload):
            raise ProtocolError("LOGIN7 FeatureExt has no terminator")
        fid = payload[pos]
        if fid == FEATURE_TERMINATOR:
            return feats
        if pos + 5 > len(payload):
            raise ProtocolError("LOGIN7 FeatureExt entry cut short")
        flen = struct.unpack_from("<I", payload, pos + 1)[0]
        if pos + 5 + flen > len(payload):
            raise ProtocolError(f"LOGIN7 feature 0x{fid:02X} lies outside the message")
        feats[fid] = payload[pos + 5:pos + 5 + flen]
        pos += 5 + flen
    raise ProtocolError("LOGIN7 FeatureExt too long")
