"""PRELOGIN: the option table both sides exchange before LOGIN7.

The message is a list of (token BYTE, offset USHORT, length USHORT) entries, all
big-endian, closed by 0xFF, followed by the option data the offsets point into.
Options a client sends that this server does not know are skipped, never rejected.
"""
from __future__ import annotations

import dataclasses
import struct
from typing import Dict

from .packets import ProtocolError

VERSION = 0x00
ENCRYPTION = 0x01
INSTOPT = 0x02
THREADID = 0x03
MARS = 0x04
TRACEID = 0x05
FEDAUTHREQUIRED = 0x06
NONCEOPT = 0x07
TERMINATOR = 0xFF

ENCRYPT_OFF = 0x00
ENCRYPT_ON = 0x01
ENCRYPT_NOT_SUP = 0x02
ENCRYPT_REQ = 0x03
ENCRYPT_CLIENT_CERT = 0x80


@dataclasses.dataclass
class PreloginRequest:
    options: Dict[int, bytes]

    @property
    def encryption(self):
        v = self.options.get(ENCRYPTION)
        return v[0] if v else None

    @property
    def instance(self) -> str:
        v = self.options.get(INSTOPT, b"")
        return v.split(b"\0", 1)[0].decode("latin-1")

    @property
    def mars(self) -> int:
        v = self.options.get(MARS)
        return v[0] if v else 0


def parse(payload: bytes) -> PreloginRequest:
    options: Dict[int, bytes] = {}
    pos = 0
    n = len(payload)
    for _ in range(256):
        if pos >= n:
            raise ProtocolError("PRELOGIN option table has no terminator")
        token = payload[pos]
        if token == TERMINATOR:
            return PreloginRequest(options)
        if pos + 5 > n:
            raise ProtocolError("PRELOGIN option entry cut short")
        offset, length = struct.unpack_from(">HH", payload, pos + 1)
        if offset + length > n:
            raise ProtocolError(f"PRELOGIN option 0x{token:02X} points outside the message")
        options[token] = bytes(payload[offset:offset + length])
        pos += 5
    raise ProtocolError("PRELOGIN option table too long")


FORCED = {"off": ENCRYPT_OFF, "on": ENCRYPT_ON, "req": ENCRYPT_REQ}


def encryption_reply(client_value, forced=None, tls=False) -> tuple:
    """(value to send, whether the connection must end after the reply).

    Without TLS this server answers NOT_SUP to everything; a client that demands
    encryption (ON, REQ, or a client certificate) cannot go on. With TLS (a certificate)
    it answers as a server whose encryption is available but off: ON and REQ get ON (the
    whole session is encrypted), OFF gets OFF (only LOGIN7 is), NOT_SUP or no option gets
    NOT_SUP. A client certificate is never accepted. `forced` (a test switch) answers OFF,
    ON or REQ whatever the client asked; without TLS a client that then starts a handshake
    gets disconnected, since nothing stands behind the answer.
    """
    if forced is not None:
        return FORCED[forced], False
    if tls and client_value is not None and not client_value & ENCRYPT_CLIENT_CERT:
        if client_value in (ENCRYPT_ON, ENCRYPT_REQ):
            return ENCRYPT_ON, False
        if client_value == ENCRYPT_OFF:
            return ENCRYPT_OFF, False
        return ENCRYPT_NOT_SUP, False
    if client_value is None or client_value in (ENCRYPT_OFF, ENCRYPT_NOT_SUP):
        return ENCRYPT_NOT_SUP, False
    if client_value & ENCRYPT_CLIENT_CERT:
        return ENCRYPT_NOT_SUP, True
    return ENCRYPT_NOT_SUP, client_value in (ENCRYPT_ON, ENCRYPT_REQ)


def build_reply(version: tuple, encryption: int, instance_ok: bool, thread_id: int, mars: bool = False) -> bytes:
    major, minor, build, sub = version
    opts = [
        (VERSION, struct.pack(">BBHH", major & 0xFF, minor & 0xFF, build & 0xFFFF, sub & 0xFFFF)),
        (ENCRYPTION, bytes([encryption])),
        (INSTOPT, b"\x00" if instance_ok else b"\x01"),
        (THREADID, struct.pack(">I", thread_id)),
        (MARS, b"\x01" if mars else b"\x00"),
    ]
    table_len = 5 * len(opts) + 1
    head = bytearray()
    data = bytearray()
    for token, value in opts:
        head += struct.pack(">BHH", token, table_len + len(data), len(value))
        data += value
    head.append(TERMINATOR)
    return bytes(head + data)
