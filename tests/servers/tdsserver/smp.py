"""MARS: the session multiplexing (SMP) layer of a connection whose PRELOGIN agreed on MARS.

After LOGIN7 every packet travels inside SMP. Each SMP packet starts with a 16-byte header,
little-endian: SMID 0x53, FLAGS (one of SYN 0x01, ACK 0x02, FIN 0x04, DATA 0x08), SID,
LENGTH (header included), SEQNUM and WNDW. A DATA packet carries TDS bytes; SEQNUM counts
the DATA packets a side sent on the session, and WNDW is the highest SEQNUM the sender will
accept from its peer. Only the client opens sessions (SYN, not answered); a FIN is answered
with a FIN. The rules checked here, for every packet the client sends:

- SMID is 0x53 and FLAGS one of ACK, FIN, DATA, or SYN for a session not open yet;
- the SID names an open session (a SYN: one not open), and at most `max_sessions` are open;
- WNDW never shrinks;
- ACK and FIN: LENGTH 16 and SEQNUM equal to the last DATA received;
- DATA: SEQNUM one more than the last, and within the window this server announced.

A violation ends the connection with a log line, never the server. This server announces a
window that grows by one for every DATA packet its session has consumed (an ACK goes out when
it has grown by two since last announced and no DATA carried it), and never sends a DATA
packet beyond the window the client announced: the session waits for the client's ACK.

Each session runs its requests on a thread of its own (a `MarsChannel`: the connection's
request handlers over the session's byte stream), so the responses of several sessions
interleave, a client may read one result while another session runs, and an attention
cancels the request of its own session only. The engine sessions of one connection share
their transaction.
"""
from __future__ import annotations

import logging
import socket
import struct
import threading
import time
from typing import TYPE_CHECKING, Dict, Optional

from .packets import HEADER_SIZE, PacketReader, PacketWriter, PeerGone, ProtocolError, ReadTimeout, fill
from .reqlog import Request

if TYPE_CHECKING:
    from .connection import MarsChannel

log = logging.getLogger("tdsserver")

SMP_HEADER = struct.Struct("<BBHIII")
SMP_HEADER_SIZE = 16
SMID = 0x53
SYN, ACK, FIN, DATA = 0x01, 0x02, 0x04, 0x08
FLAG_NAMES = {SYN: "SYN", ACK: "ACK", FIN: "FIN", DATA: "DATA"}
INITIAL_WINDOW = 4
MAX_SID = 0xFFFE
# a session reader waits for its next request as long as the connection lives: the
# connection's own reader bounds the idle time, and closes every session when it ends
SESSION_IDLE = 365 * 24 * 3600.0


def header(flags: int, sid: int, length: int, seqnum: int, wndw: int) -> bytes:
    return SMP_HEADER.pack(SMID, flags, sid, length, seqnum & 0xFFFFFFFF, wndw & 0xFFFFFFFF)


class SmpSession:
    """One session's state: sequence numbers and windows of both directions, and the DATA
    received that its channel has not read yet."""

    def __init__(self, mux: "SmpMux", sid: int, peer_window: int):
        self.mux = mux
        self.sid = sid
        self.seq_recv = 0            # SEQNUM of the last DATA received
        self.window_recv = INITIAL_WINDOW   # highest SEQNUM this server accepts
        self.announced = INITIAL_WINDOW     # the window last announced to the client
        self.seq_send = 0            # SEQNUM of the last DATA sent
        self.window_send = peer_window      # highest SEQNUM the client accepts
        self.sent_packets = 0        # every packet sent on the session (the fault switches count them)
        self.queue = []              # payloads of DATA received, oldest first
        self.fin_received = False
        self.closed = False
        self.busy = False            # its channel is running a request
        self.cond = threading.Condition(mux.lock)
        self.channel: Optional["MarsChannel"] = None
        self.thread: Optional[threading.Thread] = None

    # -- reading (the channel's thread)
    def take(self, timeout: Optional[float], wait: bool = True) -> Optional[bytes]:
        """The next DATA payload; b"" once the session or the connection has ended; None when
        nothing came within `timeout` (or at once, without `wait`)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self.cond:
            while not self.queue:
                if self.fin_received or self.closed or self.mux.ended:
                    return b""
                if not wait:
                    return None
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None
                self.cond.wait(left if left is None else min(left, 1.0))
            data = self.queue.pop(0)
            # a packet read: the window grows by one; tell the client when it grew by two
            self.window_recv += 1
            ack = self.window_recv - self.announced >= 2
        if ack:
            self.mux.send_ack(self)
        return data


class SessionPipe:
    """The socket-like face of a session for the connection's packet reader."""

    def __init__(self, session: SmpSession):
        self.session = session
        self.timeout: Optional[float] = None

    def settimeout(self, t: Optional[float]) -> None:
        self.timeout = t

    def recv(self, _n: int) -> bytes:
        data = self.session.take(self.timeout)
        if data is None:
            raise socket.timeout()
        return data


class SmpPacketReader(PacketReader):
    """TDS messages of one session, reassembled from its DATA payloads."""

    def _drain(self) -> None:
        session = self.sock.session
        while len(self.buf) <= 1024 * 1024:
            data = session.take(None, wait=False)
            if data is None:
                return
            if not data:
                raise PeerGone("the session ended")
            self.buf += data


class SmpPacketWriter(PacketWriter):
    """Sends each TDS packet of a response as one DATA packet of the session."""

    def __init__(self, session: SmpSession, packet_size: int, spid: int, faults, send_timeout: float):
        super().__init__(None, packet_size, spid, faults, send_timeout)
        self.session = session

    def _emit(self, parts: list) -> None:
        mux = self.session.mux
        for i in range(0, len(parts), 2):
            packet = bytes(parts[i]) + bytes(parts[i + 1])
            mux.send_data(self.session, packet, self.send_timeout)
            self.bytes_sent += len(packet)


class SmpMux:
    """The SMP side of one connection: reads every packet the client sends (on the
    connection's thread), checks it and hands DATA to its session; sends the sessions'
    packets under one lock so that they never interleave inside a packet."""

    def __init__(self, conn):
        self.conn = conn
        self.cfg = conn.cfg
        self.sock = conn.sock
        self.fault = conn.cfg.faults.smp_fault
        self.lock = threading.RLock()
        self.send_lock = threading.Lock()
        self.sessions: Dict[int, SmpSession] = {}
        self.ended = False
        self.buf = bytearray()
        # the database a new session starts in: where the last finished request left it
        self.database = conn.session.database

    # -- receiving
    def _fill(self, need: int, deadline: float) -> None:
        fill(self.sock, self.buf, need, deadline)

    def run(self) -> None:
        """Reads SMP packets until the client or the server ends the connection."""
        try:
            while not self.conn.server.stopping:
                if not self.buf:
                    self._wait_for_client()
                self._fill(SMP_HEADER_SIZE, time.monotonic() + self.cfg.packet_timeout)
                smid, flags, sid, length, seqnum, wndw = SMP_HEADER.unpack_from(self.buf, 0)
                if smid != SMID:
                    raise ProtocolError(f"SMP: SMID 0x{smid:02X} is not valid")
                if length < SMP_HEADER_SIZE or length > SMP_HEADER_SIZE + 32768 + HEADER_SIZE:
                    raise ProtocolError(f"SMP: length {length} is not valid")
                if flags != DATA and length != SMP_HEADER_SIZE:
                    raise ProtocolError(f"SMP: {FLAG_NAMES.get(flags, flags)} with length {length} is not valid")
                self._fill(length, time.monotonic() + self.cfg.packet_timeout)
                payload = bytes(self.buf[SMP_HEADER_SIZE:length])
                del self.buf[:length]
                self.dispatch(flags, sid, seqnum, wndw, payload)
        finally:
            self.end()

    def _wait_for_client(self) -> None:
        """The next packet's first byte. A client that waits for a long request's answer sends
        nothing meanwhile: the idle time-out counts only while no session runs a request."""
        while True:
            try:
                self._fill(1, time.monotonic() + self.cfg.idle_timeout)
                return
            except ReadTimeout:
                with self.lock:
                    if not any(s.busy for s in self.sessions.values()):
                        raise

    def dispatch(self, flags: int, sid: int, seqnum: int, wndw: int, payload: bytes) -> None:
        if flags == SYN:
            self.open(sid, seqnum, wndw)
            return
        with self.lock:
            s = self.sessions.get(sid)
            if s is None or s.closed:
                raise ProtocolError(f"SMP: {FLAG_NAMES.get(flags, flags)} for session {sid}, which is not open")
            if s.fin_received:
                raise ProtocolError(f"SMP: {FLAG_NAMES.get(flags, flags)} on session {sid} after its FIN")
            if wndw < s.window_send:
                raise ProtocolError(f"SMP: session {sid}: window {wndw} smaller than the {s.window_send} "
                                    f"announced before")
            s.window_send = wndw
            if flags == ACK:
                if seqnum != s.seq_recv:
                    raise ProtocolError(f"SMP: session {sid}: ACK with SEQNUM {seqnum}, expected {s.seq_recv}")
                s.cond.notify_all()
            elif flags == FIN:
                if seqnum != s.seq_recv:
                    raise ProtocolError(f"SMP: session {sid}: FIN with SEQNUM {seqnum}, expected {s.seq_recv}")
                s.fin_received = True
                s.cond.notify_all()
            elif flags == DATA:
                if seqnum != (s.seq_recv + 1) & 0xFFFFFFFF:
                    raise ProtocolError(f"SMP: session {sid}: DATA with SEQNUM {seqnum}, expected "
                                        f"{s.seq_recv + 1}")
                if seqnum > s.window_recv:
                    raise ProtocolError(f"SMP: session {sid}: DATA {seqnum} beyond the window {s.window_recv}")
                s.seq_recv = seqnum
                s.queue.append(payload)
                s.cond.notify_all()
            else:
                raise ProtocolError(f"SMP: flags 0x{flags:02X} are not valid")

    def open(self, sid: int, seqnum: int, wndw: int) -> None:
        with self.lock:
            if sid in self.sessions or sid > MAX_SID:
                raise ProtocolError(f"SMP: SYN for session {sid}, which is already open or out of range")
            if len(self.sessions) >= self.cfg.max_sessions:
                raise ProtocolError(f"SMP: more than {self.cfg.max_sessions} sessions on one connection")
            s = SmpSession(self, sid, wndw)
            self.sessions[sid] = s
        self.conn.log_done(self.conn.log(Request(self.conn.spid, "smp", sid=sid, smp="SYN")))
        from .connection import MarsChannel
        channel = MarsChannel(self.conn, s)
        s.channel = channel
        s.thread = threading.Thread(target=self.serve, args=(s,), name=f"tds-spid-{self.conn.spid}-sid-{sid}",
                                    daemon=True)
        s.thread.start()
        if self.fault == "server-syn":
            # the negative-test switch: a server never opens a session
            self._write(header(SYN, self.free_sid(), SMP_HEADER_SIZE, 0, INITIAL_WINDOW))

    def free_sid(self) -> int:
        with self.lock:
            return next(i for i in range(MAX_SID + 1) if i not in self.sessions)

    def serve(self, s: SmpSession) -> None:
        """The session's thread: its requests, then the FIN that answers the client's."""
        try:
            s.channel.run()
        finally:
            with self.lock:
                fin = s.fin_received and not self.ended
                s.closed = True
                self.sessions.pop(s.sid, None)
            if fin:
                self.conn.log_done(self.conn.log(Request(self.conn.spid, "smp", sid=s.sid, smp="FIN")))
                try:
                    self._send_control(s, FIN)
                except PeerGone:
                    pass

    # -- sending
    def _write(self, data: bytes) -> None:
        with self.send_lock:
            try:
                self.sock.settimeout(self.cfg.idle_timeout)
                if self.cfg.faults.fragment:
                    for i in range(0, len(data), 7):
                        self.sock.sendall(data[i:i + 7])
                else:
                    self.sock.sendall(data)
            except OSError as e:
                raise PeerGone(str(e)) from None

    def _announce(self, s: SmpSession) -> int:
        """The window this packet announces (the shrink-window switch lowers the second)."""
        s.sent_packets += 1
        wndw = s.window_recv
        if self.fault == "shrink-window" and s.sent_packets == 2:
            wndw = s.announced - 1
        s.announced = max(s.announced, wndw)
        return wndw

    def _send_control(self, s: SmpSession, flags: int) -> None:
        with self.lock:
            wndw = self._announce(s)
            length = SMP_HEADER_SIZE
            pad = b""
            if flags == ACK and self.fault == "ack-length":
                length, pad = SMP_HEADER_SIZE + 4, b"\0" * 4
            data = header(flags, s.sid, length, s.seq_send, wndw) + pad
        self._write(data)

    def send_ack(self, s: SmpSession) -> None:
        try:
            self._send_control(s, ACK)
        except PeerGone:
            pass  # the reader notices the end of the connection

    def send_data(self, s: SmpSession, packet: bytes, timeout: float) -> None:
        """One DATA packet, once the client's window admits it."""
        deadline = time.monotonic() + timeout
        with self.lock:
            seq = s.seq_send + 1
            while seq > s.window_send:
                if s.fin_received or s.closed or self.ended:
                    raise PeerGone("the session ended while its response was being sent")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise PeerGone(f"session {s.sid}: the client's window stayed closed")
                s.cond.wait(min(left, 1.0))
            s.seq_send = seq
            if self.fault == "repeat-seqnum" and seq == 2:
                seq = 1  # the negative-test switch: the second DATA repeats the first's SEQNUM
            wndw = self._announce(s)
            sid = s.sid
            first = s.sent_packets == 1
        if self.fault == "unknown-sid" and first:
            self._write(header(ACK, self.free_sid(), SMP_HEADER_SIZE, 0, INITIAL_WINDOW))
        self._write(header(DATA, sid, SMP_HEADER_SIZE + len(packet), seq, wndw) + packet)

    # -- the end
    def end(self) -> None:
        """The connection is over: every session's channel stops and its engine session closes."""
        with self.lock:
            self.ended = True
            sessions = list(self.sessions.values())
            for s in sessions:
                s.cond.notify_all()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        for s in sessions:
            if s.thread is not None and s.thread is not threading.current_thread():
                s.thread.join(10.0)

    def fail(self, reason: str) -> None:
        """A session broke the protocol: the whole connection ends."""
        log.info("spid %d: %s", self.conn.spid, reason)
        with self.lock:
            self.ended = True
            for s in self.sessions.values():
                s.cond.notify_all()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
