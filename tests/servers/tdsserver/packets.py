"""TDS packet framing: the 8-byte header, message reassembly and packet-size splitting."""
from __future__ import annotations

import enum
import select
import socket
import struct
import time
from typing import Optional, Tuple

HEADER = struct.Struct(">BBHHBB")
HEADER_SIZE = 8


class PacketType(enum.IntEnum):
    SQL_BATCH = 1
    PRE_TDS7_LOGIN = 2
    RPC = 3
    REPLY = 4
    ATTENTION = 6
    BULK_LOAD = 7
    FEDAUTH_TOKEN = 8
    TRANSACTION_MANAGER = 14
    LOGIN7 = 16
    SSPI = 17
    PRELOGIN = 18


class Status(enum.IntFlag):
    NORMAL = 0x00
    EOM = 0x01
    IGNORE = 0x02
    RESET_CONNECTION = 0x08
    RESET_CONNECTION_SKIP_TRAN = 0x10


class ProtocolError(Exception):
    """The peer broke framing or message rules; the connection cannot go on."""


class PeerGone(Exception):
    """The peer closed the connection or stopped sending within the time allowed."""


class ReadTimeout(PeerGone):
    """Nothing (more) came from the peer within the time allowed."""


def fill(sock, buf: bytearray, need: int, deadline: float) -> None:
    """Receives into buf until it holds `need` bytes, by `deadline` (monotonic)."""
    while len(buf) < need:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise ReadTimeout("timed out waiting for the client")
        sock.settimeout(min(remaining, 5.0))
        try:
            chunk = sock.recv(max(65536, need - len(buf)))
        except socket.timeout:
            continue
        except OSError as e:
            raise PeerGone(str(e)) from None
        if not chunk:
            raise PeerGone("client closed the connection")
        buf += chunk


class Message:
    __slots__ = ("type", "status", "payload", "ignored")

    def __init__(self, type_: int, status: int, payload: bytes, ignored: bool = False):
        self.type = type_
        self.status = status
        self.payload = payload
        self.ignored = ignored


class PacketReader:
    """Reads whole messages from a socket.

    Every receive waits at most `idle_timeout` for the first byte of a message and
    `packet_timeout` for the rest of it, so a client that vanishes mid-packet cannot
    hold a thread forever. Attention packets are recognised while a response is being
    sent (`poll_attention`) and remembered.
    """

    def __init__(self, sock: socket.socket, idle_timeout: float, packet_timeout: float, max_message: int,
                 max_packets: int = 65536):
        self.sock = sock
        self.idle_timeout = idle_timeout
        self.packet_timeout = packet_timeout
        self.max_message = max_message
        # the batch size: a message of more packets is refused and the connection closed
        self.max_packets = max_packets
        self.buf = bytearray()
        self.max_packet = 32768
        self.attention_pending = False

    def _fill(self, need: int, deadline: float) -> None:
        fill(self.sock, self.buf, need, deadline)

    def _packet(self, first_deadline: float) -> Tuple[int, int, memoryview]:
        self._fill(HEADER_SIZE, first_deadline)
        ptype, status, length, _spid, _pid, _win = HEADER.unpack_from(self.buf, 0)
        if length < HEADER_SIZE or length > self.max_packet:
            raise ProtocolError(f"packet length {length} out of range")
        self._fill(length, time.monotonic() + self.packet_timeout)
        data = bytes(self.buf[HEADER_SIZE:length])
        del self.buf[:length]
        return ptype, status, data

    def read_message(self) -> Optional[Message]:
        """Next whole message. Returns None when the client closed cleanly between messages."""
        if not self.buf:
            try:
                self._fill(1, time.monotonic() + self.idle_timeout)
            except PeerGone:
                return None
        # Once a message has started, the rest of it must follow promptly.
        deadline = time.monotonic() + self.packet_timeout
        parts = []
        total = 0
        mtype = None
        while True:
            ptype, status, data = self._packet(deadline)
            deadline = time.monotonic() + self.packet_timeout
            if ptype == PacketType.ATTENTION and mtype not in (None, PacketType.ATTENTION):
                # A cancel in the middle of a request being uploaded: the request is void.
                self.attention_pending = True
                return Message(PacketType.ATTENTION, status, b"")
            if mtype is None:
                mtype = ptype
            elif ptype != mtype:
                raise ProtocolError(f"packet type changed from {mtype} to {ptype} inside one message")
            total += len(data)
            if total > self.max_message:
                raise ProtocolError(f"request larger than {self.max_message} bytes")
            if len(parts) >= self.max_packets:
                raise ProtocolError(f"request of more than {self.max_packets} packets")
            parts.append(data)
            if status & Status.EOM:
                return Message(mtype, status, b"".join(parts), bool(status & Status.IGNORE))

    def _drain(self) -> None:
        """Everything that has already arrived, without waiting."""
        try:
            while True:
                r, _, _ = select.select([self.sock], [], [], 0)
                # under TLS, whole records may already wait above the socket
                if not r and not (hasattr(self.sock, "buffered") and self.sock.buffered()):
                    break
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise PeerGone("client closed the connection")
                self.buf += chunk
                if len(self.buf) > 1024 * 1024:
                    break
        except (OSError, ValueError) as e:
            raise PeerGone(str(e)) from None

    def poll_attention(self) -> bool:
        """Non-blocking: has the client sent an attention packet? Consumes it if so."""
        if self.attention_pending:
            return True
        self._drain()
        # Only an attention may arrive while a response is in flight; anything else
        # stays buffered for the next read.
        while len(self.buf) >= HEADER_SIZE and self.buf[0] == PacketType.ATTENTION:
            length = struct.unpack_from(">H", self.buf, 2)[0]
            if length < HEADER_SIZE:
                raise ProtocolError(f"packet length {length} out of range")
            if len(self.buf) < length:
                self._fill(length, time.monotonic() + self.packet_timeout)
            del self.buf[:length]
            self.attention_pending = True
        return self.attention_pending

    def take_attention(self) -> bool:
        seen = self.attention_pending
        self.attention_pending = False
        return seen


class PacketWriter:
    """Builds one outgoing message at a time and cuts it into packets.

    Bytes are appended with `write`; full packets leave as soon as they are complete.
    `end_message` sends what is left with the EOM bit. PacketID starts at 1 for each
    message and wraps modulo 256.
    """

    def __init__(self, sock: socket.socket, packet_size: int, spid: int, faults, send_timeout: float):
        self.sock = sock
        self.spid = spid
        self.faults = faults
        self.send_timeout = send_timeout
        self.buf = bytearray()
        self.packet_id = 1
        self.mtype = PacketType.REPLY
        self._straddle_i = 0
        # Off until login completes: PRELOGIN and login replies always fit one packet
        # from a real server, and clients may rely on that.
        self.straddle = False
        self.set_packet_size(packet_size)
        self.bytes_sent = 0

    def set_packet_size(self, size: int) -> None:
        self.packet_size = size
        self.payload_size = size - HEADER_SIZE
        # Several packets go out per send call.
        self.flush_at = max(self.payload_size, 65536)

    def begin(self, mtype: int = PacketType.REPLY) -> None:
        self.mtype = mtype
        self.buf.clear()
        self.packet_id = 1

    def _next_payload_size(self) -> int:
        if self.straddle and self.packet_id == 1:
            # Shorten the first packet of each message by a different amount each
            # time; the rest stay full size, so over a run of requests every token
            # and value boundary lands at every packet offset.
            self._straddle_i = (self._straddle_i + 37) % self.payload_size
            return max(1, self.payload_size - self._straddle_i)
        return self.payload_size

    def write(self, data) -> None:
        self.buf += data
        if len(self.buf) > self.flush_at:
            self._flush(final=False)

    def _flush(self, final: bool) -> None:
        out = []
        pos = 0
        n = len(self.buf)
        hdr = HEADER.pack
        while True:
            size = self._next_payload_size()
            if n - pos <= size:
                # Keep the remainder (possibly a full packet's worth) for more data or EOM.
                if not final:
                    break
                out.append(hdr(self.mtype, Status.EOM, n - pos + HEADER_SIZE, self.spid, self.packet_id, 0))
                out.append(self.buf[pos:n])
                pos = n
                self.packet_id = (self.packet_id + 1) & 0xFF
                break
            out.append(hdr(self.mtype, Status.NORMAL, size + HEADER_SIZE, self.spid, self.packet_id, 0))
            out.append(self.buf[pos:pos + size])
            pos += size
            self.packet_id = (self.packet_id + 1) & 0xFF
        del self.buf[:pos]
        if out:
            self._emit(out)

    def _emit(self, parts: list) -> None:
        """Sends packets given as header, payload, header, payload, ..."""
        self._send(b"".join(parts))

    def _send(self, data: bytes) -> None:
        self.sock.settimeout(self.send_timeout)
        try:
            if self.faults.fragment:
                view = memoryview(data)
                step = 0
                i = 0
                while i < len(view):
                    # 1..13 bytes, now and then a larger run, never the same pattern twice
                    step = 1 + (step * 7 + 3) % 13 if i % 5 else 1 + (i * 31) % 4093
                    self.sock.sendall(view[i:i + step])
                    i += step
            else:
                self.sock.sendall(data)
        except OSError as e:
            raise PeerGone(str(e)) from None
        self.bytes_sent += len(data)

    def end_message(self) -> None:
        self._flush(final=True)

    def send_message(self, mtype: int, payload: bytes) -> None:
        self.begin(mtype)
        self.write(payload)
        self.end_message()

    def send_messages(self, mtype: int, payloads: list) -> None:
        """Several whole messages in one send: the later ones reach the client together
        with the first (a hostile server's replies to nothing)."""
        out = []
        emit = self._emit
        self._emit = out.extend
        try:
            for payload in payloads:
                self.send_message(mtype, payload)
        finally:
            self._emit = emit
        self._emit(out)
