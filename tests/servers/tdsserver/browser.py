"""A Browser responder on UDP: tells clients the TCP port of a named instance.

Requests are one byte of type, CLNT_UCAST_INST followed by a NUL-terminated instance
name. Answers are SVR_RESP (0x05), a 16-bit little-endian length and the
semicolon-separated description. An unknown instance gets no answer, as with a
real responder.
"""
from __future__ import annotations

import logging
import socket
import struct
import threading

log = logging.getLogger("tdsserver.browser")

CLNT_BCAST_EX = 0x02
CLNT_UCAST_EX = 0x03
CLNT_UCAST_INST = 0x04
SVR_RESP = 0x05
MAX_INSTANCE_NAME = 32


class BrowserResponder:
    def __init__(self, host: str, port: int, server_name: str, instance: str, version: str, tcp_port: int):
        self.host = host
        self.port = port
        self.server_name = server_name
        self.instance = instance
        self.version = version
        self.tcp_port = tcp_port
        self._sock = None
        self._thread = None
        self._stop = False

    def describe(self) -> str:
        return (f"ServerName;{self.server_name};InstanceName;{self.instance};IsClustered;No;"
                f"Version;{self.version};tcp;{self.tcp_port};;")

    def answer(self, request: bytes):
        """The datagram to send back for one request, or None."""
        if not request:
            return None
        kind = request[0]
        if kind in (CLNT_UCAST_EX, CLNT_BCAST_EX):
            data = self.describe().encode("ascii")
        elif kind == CLNT_UCAST_INST:
            name = request[1:].split(b"\0", 1)[0]
            if len(name) > MAX_INSTANCE_NAME:
                return None
            if name.decode("latin-1").lower() != self.instance.lower():
                return None
            data = self.describe().encode("ascii")
        else:
            return None
        return bytes([SVR_RESP]) + struct.pack("<H", len(data)) + data

    def start(self):
        sock = socket.socket(socket.AF_INET6 if ":" in self.host else socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, self.port))
        sock.settimeout(0.2)
        self._sock = sock
        self.port = sock.getsockname()[1]
        self._thread = threading.Thread(target=self._loop, name="tds-browser", daemon=True)
        self._thread.start()
        return self.port

    def _loop(self):
        while not self._stop:
            try:
                data, addr = self._sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                break
            reply = self.answer(data)
            if reply is not None:
                try:
                    self._sock.sendto(reply, addr)
                except OSError as e:
                    log.debug("browser reply to %s failed: %s", addr, e)

    def stop(self, timeout: float = 5.0):
        self._stop = True
        if self._thread is not None:
            self._thread.join(timeout)
        if self._sock is not None:
            self._sock.close()
