"""A few hand-built TDS messages for framing and state tests that real clients never send."""
from __future__ import annotations

import socket
import struct

HDR = struct.Struct(">BBHHBB")


def packet(ptype, payload, status=1, pid=1):
    return HDR.pack(ptype, status, len(payload) + 8, 0, pid, 0) + payload


def split(ptype, payload, size, status_last=1):
    """Packets of at most `size` bytes each, PacketID counting up and wrapping."""
    out = []
    step = size - 8
    chunks = [payload[i:i + step] for i in range(0, len(payload), step)] or [b""]
    for i, c in enumerate(chunks):
        last = i == len(chunks) - 1
        out.append(packet(ptype, c, status_last if last else 0, (i + 1) & 0xFF))
    return b"".join(out)


def prelogin(options=None):
    options = options if options is not None else [(0x00, bytes([9, 0, 0, 0, 0, 0])), (0x01, b"\x02"),
                                                   (0x02, b"\x00"), (0x03, b"\x00\x00\x00\x01"), (0x04, b"\x00")]
    table_len = 5 * len(options) + 1
    head, data = b"", b""
    for tok, val in options:
        head += struct.pack(">BHH", tok, table_len + len(data), len(val))
        data += val
    return head + b"\xff" + data


def obfuscate(pw: str) -> bytes:
    return bytes(((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5) for b in pw.encode("utf-16-le"))


def login7(user, password, database="", tds=0x74000004, packet_size=4096, features=None):
    """LOGIN7; `features` is a list of (FeatureId, data) sent as FeatureExt (7.4)."""
    fields = [("host", "rawhost"), ("user", user), ("password", None), ("app", "rawtds"), ("server", "127.0.0.1"),
              ("ext", ""), ("lib", "rawtds"), ("lang", ""), ("db", database)]
    fixed_len = 94
    data = b""
    table = b""
    for name, val in fields:
        if name == "password":
            raw = obfuscate(password)
        else:
            raw = val.encode("utf-16-le")
        table += struct.pack("<HH", fixed_len + len(data), len(raw) // 2)
        data += raw
    table += b"\x00" * 6                                  # ClientID
    table += struct.pack("<HH", fixed_len + len(data), 0)  # SSPI
    table += struct.pack("<HH", fixed_len + len(data), 0)  # AtchDBFile
    table += struct.pack("<HH", fixed_len + len(data), 0)  # ChangePassword
    table += struct.pack("<I", 0)                          # cbSSPILong
    flags3 = 0
    if features is not None:
        # ibExtension points at a DWORD holding the offset of the FeatureExt block.
        ext_at = fixed_len + len(data)
        table = table[:20] + struct.pack("<HH", ext_at, 4) + table[24:]
        feats = b"".join(struct.pack("<BI", fid, len(d)) + d for fid, d in features) + b"\xff"
        data += struct.pack("<I", ext_at + 4) + feats
        flags3 = 0x10
    head = struct.pack("<IIIIII BBBB iI", 0, tds, packet_size, 7, 1234, 0, 0xE0, 0x03, 0, flags3, 0, 0x409)
    body = head + table + data
    return struct.pack("<I", len(body)) + body[4:]


def all_headers(descriptor=0):
    hdr = struct.pack("<IHQI", 18, 2, descriptor, 1)      # transaction descriptor header
    return struct.pack("<I", 4 + len(hdr)) + hdr


def sql_batch(sql, tds72=True, descriptor=0):
    text = sql.encode("utf-16-le")
    if not tds72:
        return text
    return all_headers(descriptor) + text


class Raw:
    def __init__(self, host, port, timeout=10):
        self.sock = socket.create_connection((host, port), timeout=timeout)

    def send(self, data):
        self.sock.sendall(data)

    def read_message(self):
        """(type, payload) of the next whole message, or None when the server closed."""
        parts = []
        ptype = None
        for _ in range(100000):
            h = self._exact(8)
            if h is None:
                return None
            ptype, status, length, _, _, _ = HDR.unpack(h)
            body = self._exact(length - 8)
            if body is None:
                return None
            parts.append(body)
            if status & 1:
                return ptype, b"".join(parts)
        raise AssertionError("message never ended")

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            c = self.sock.recv(n - len(buf))
            if not c:
                return None
            buf += c
        return buf

    def closed_by_server(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def login(self, user, password, database=""):
        self.send(packet(0x12, prelogin()))
        assert self.read_message()[0] == 4
        self.send(packet(0x10, login7(user, password, database)))
        return self.read_message()

    def close(self):
        self.sock.close()


def b_varchar(s):
    b = s.encode("utf-16-le")
    return bytes([len(b) // 2]) + b


def rpc(proc, params=(), flags=0, descriptor=0, tds72=True):
    """An RPC request: proc is a ProcID (int) or a name; params are (name, status, TYPE_INFO
    and value bytes) triples."""
    head = all_headers(descriptor) if tds72 else b""
    if isinstance(proc, int):
        head += struct.pack("<HH", 0xFFFF, proc)
    else:
        name = proc.encode("utf-16-le")
        head += struct.pack("<H", len(name) // 2) + name
    head += struct.pack("<H", flags)
    return head + b"".join(b_varchar(n) + bytes([status]) + data for n, status, data in params)


def int_param(v):
    return b"\x26\x04\x04" + struct.pack("<i", v)


def nvarchar_param(s, tds72=True):
    data = s.encode("utf-16-le")
    coll = bytes.fromhex("0904d00034")
    return b"\xe7" + struct.pack("<H", 8000) + coll + struct.pack("<H", len(data)) + data


def tm(request_type, payload=b"", descriptor=0):
    return all_headers(descriptor) + struct.pack("<H", request_type) + payload


# ------------------------------------------------------------------ MARS (SMP)
SMP = struct.Struct("<BBHIII")
SYN, ACK, FIN, DATA = 0x01, 0x02, 0x04, 0x08


def smp(flags, sid, seq, wndw, payload=b"", length=None, smid=0x53):
    """One SMP packet; length defaults to the header plus the payload."""
    return SMP.pack(smid, flags, sid, 16 + len(payload) if length is None else length, seq, wndw) + payload


def prelogin_option(payload, token):
    """The value of one option of a PRELOGIN message (None when absent)."""
    pos = 0
    while payload[pos] != 0xFF:
        tok, offset, length = struct.unpack_from(">BHH", payload, pos)
        if tok == token:
            return payload[offset:offset + length]
        pos += 5
    return None


class RawMars(Raw):
    """A connection that asks for MARS, and reads and writes SMP packets."""

    def login(self, user, password, database="", mars=True):
        opts = [(0x00, bytes([9, 0, 0, 0, 0, 0])), (0x01, b"\x02"), (0x02, b"\x00"), (0x03, b"\x00\x00\x00\x01"),
                (0x04, b"\x01" if mars else b"\x00")]
        self.send(packet(0x12, prelogin(opts)))
        ptype, reply = self.read_message()
        assert ptype == 4
        self.mars = prelogin_option(reply, 0x04) == b"\x01"
        self.send(packet(0x10, login7(user, password, database)))
        return self.read_message()

    def read_smp(self):
        """(flags, sid, length, seqnum, wndw, payload) of the next SMP packet; None when closed."""
        h = self._exact(16)
        if h is None:
            return None
        smid, flags, sid, length, seq, wndw = SMP.unpack(h)
        assert smid == 0x53, h.hex()
        payload = self._exact(length - 16) if length > 16 else b""
        return flags, sid, length, seq, wndw, payload

    def closed_soon(self):
        """True when the server closes the connection (what follows a protocol violation)."""
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except ConnectionResetError:
            return True
        except OSError:
            return False
