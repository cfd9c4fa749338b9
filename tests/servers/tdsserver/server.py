"""The listener: accepts connections on loopback and runs each in its own thread."""
from __future__ import annotations

import itertools
import logging
import socket
import threading
from typing import List, Optional

from .browser import BrowserResponder
from .cache import ResultCache
from .config import ServerConfig
from .connection import Connection
from .reqlog import RequestLog
from .tls import make_context

log = logging.getLogger("tdsserver")

LOOPBACK = ("127.0.0.1", "localhost", "::1")


class TdsServer:
    """A TDS server over an engine.

    start() binds and returns (host, port); stop() closes the listener, ends every
    connection and joins all threads with a time limit.
    """

    def __init__(self, config: Optional[ServerConfig] = None, engine=None):
        self.config = config or ServerConfig()
        self.config.validate()
        if self.config.host not in LOOPBACK:
            raise ValueError(f"this test server listens on loopback only, not {self.config.host!r}")
        if engine is None:
            from .engine import Engine
            engine = Engine(databases=list(self.config.databases), server_version=self.config.server_version,
                            server_name=self.config.server_name,
                            first_rowversion=self.config.first_rowversion)
        self.engine = engine
        self.default_database = self.config.databases[0]
        # the TLS context when a certificate is configured (bad files fail here, at start)
        self.tls = make_context(self.config) if self.config.tls_cert else None
        self.cache = ResultCache(self.config.cache_bytes)
        # what clients sent, for tests to inspect (see reqlog)
        self.requests = RequestLog(path=self.config.request_log_path)
        self.stopping = False
        self._sock: Optional[socket.socket] = None
        self._accept_thread: Optional[threading.Thread] = None
        self._lock = threading.Lock()
        self._conns: List[tuple] = []
        self._spids = itertools.count(51)
        self.browser: Optional[BrowserResponder] = None
        self.host = self.config.host
        self.port = 0

    def start(self):
        family = socket.AF_INET6 if ":" in self.config.host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((self.config.host, self.config.port))
            sock.listen(64)
        except OSError:
            sock.close()
            raise
        sock.settimeout(0.2)
        self._sock = sock
        self.port = sock.getsockname()[1]
        self._accept_thread = threading.Thread(target=self._accept_loop, name="tds-accept", daemon=True)
        self._accept_thread.start()
        if self.config.browser_port is not None:
            self.browser = BrowserResponder(self.config.host, self.config.browser_port, self.config.server_name,
                                            self.config.instance_name, self.config.server_version, self.port)
            self.browser.start()
        log.info("listening on %s:%d", self.host, self.port)
        return self.host, self.port

    def _accept_loop(self) -> None:
        while not self.stopping:
            try:
                client, _addr = self._sock.accept()
            except socket.timeout:
                self._reap()
                continue
            except OSError:
                if self.stopping:
                    break
                continue
            self._reap()
            with self._lock:
                if len(self._conns) >= self.config.max_connections:
                    log.warning("connection limit %d reached; refusing a client", self.config.max_connections)
                    client.close()
                    continue
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(self, client, next(self._spids))
            t = threading.Thread(target=conn.run, name=f"tds-spid-{conn.spid}", daemon=True)
            with self._lock:
                self._conns.append((conn, t))
            t.start()

    def prepared_handles(self, spid: int) -> int:
        """The statement handles sp_prepare and sp_prepexec (and their cursor forms) gave
        out on the live connection of `spid` and that no sp_unprepare, reset or end of the
        session has released: what a client leaves open at the server."""
        with self._lock:
            conns = [c for c, t in self._conns if c.spid == spid and t.is_alive()]
        return sum(c.prepared_handles() for c in conns)

    def _reap(self) -> None:
        with self._lock:
            self._conns = [(c, t) for c, t in self._conns if t.is_alive()]

    def stop(self, timeout: float = 5.0) -> None:
        self.stopping = True
        if self.browser is not None:
            self.browser.stop(timeout)
        if self._sock is not None:
            try:
                self._sock.close()
            except OSError:
                pass
        if self._accept_thread is not None:
            self._accept_thread.join(timeout)
        with self._lock:
            conns = list(self._conns)
        for conn, _t in conns:
            try:
                conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for _conn, t in conns:
            t.join(timeout)
        self.requests.close()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
