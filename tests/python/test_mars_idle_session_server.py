"""An idle pooled MARS connection meets what its server sends on the multiplexed stream
while nobody uses it: a packet the pool's take must see as the session's end or as data
nobody asked for drops the session (the next connect logs in anew); an ACK, which a
server may send at any time, keeps it. With Encrypt the stream's end, a reset and a
stray byte are found when the session is taken too."""

import struct
import sys
import threading
import time

import pytest

from conftest import SERVERS, connect_string, start_tds_server
from test_connection_server import IDLE_FAULTS, Relay, scalar

SMP = struct.Struct("<BBHIII")
SYN, ACK, FIN, DATA = 1, 2, 4, 8
# A whole reply packet holding one DONE token.
DONE = b"\x04\x01\x00\x15\x00\x00\x01\x00" + b"\xfd\x00\x00\xc1\x00\x00\x00\x00\x00\x00\x00\x00\x00"


class SmpRelay(Relay):
    """Follows the multiplexed stream toward the client (packet by packet once the
    first SMP header shows up), remembering the last header; once `swallow_fins` is set
    it drops the client's FINs, so the server stays as the injected packet left it."""

    def __init__(self, target):
        self.last = None
        self.swallow_fins = threading.Event()
        super().__init__(target)

    def _pass(self, data, replies):
        if replies:
            self._follow(data)
        elif self.swallow_fins.is_set():
            data = self._without_fins(data)
        return data

    def _follow(self, data):
        # The stream's packets: TDS ones (8-byte header, big-endian length) until the
        # first SMP header (SMID 0x53), then SMP ones (little-endian length).
        self._buffer = getattr(self, "_buffer", b"") + data
        while True:
            b = self._buffer
            if len(b) >= 16 and b[0] == 0x53:
                length = SMP.unpack_from(b)[3]
                if len(b) < length:
                    return
                self.last = b[:16]
                self._buffer = b[length:]
            elif len(b) >= 8 and b[0] != 0x53:
                length = int.from_bytes(b[2:4], "big")
                if len(b) < length:
                    return
                self._buffer = b[length:]
            else:
                return

    @staticmethod
    def _without_fins(data):
        out = b""
        while len(data) >= 16 and data[0] == 0x53:
            length = SMP.unpack_from(data)[3]
            if data[1] != FIN:
                out += data[:length]
            data = data[length:]
        return out + data

    def packet(self, flags, sid, payload=b"", next_seq=False):
        _, _, _, _, seq, window = SMP.unpack(self.last)
        return SMP.pack(0x53, flags, sid, 16 + len(payload), seq + (1 if next_seq else 0), window) + payload


# What the relay sends toward the idle client, and whether the session may be kept.
SHAPES = {
    "FIN for the idle session": (lambda r: r.packet(FIN, 0), False),
    "DATA for the idle session": (lambda r: r.packet(DATA, 0, DONE, next_seq=True), False),
    "DATA for a session never opened": (lambda r: r.packet(DATA, 5, DONE, next_seq=True), False),
    "ACK for a session never opened": (lambda r: r.packet(ACK, 7), False),
    "half a header": (lambda r: r.last[:8], False),
    "ACK for the idle session": (lambda r: r.packet(ACK, 0), True),
}


@pytest.mark.parametrize("shape", list(SHAPES))
def test_what_an_idle_mars_session_received_decides_whether_the_pool_keeps_it(tessaly, tds_server, pooling,
                                                                            shape):
    # A FIN for the idle session left it ended in a connection the pool still handed
    # out: the next statement failed with "MARS session 0 failed: Session is not
    # established".
    host, port, user, password = tds_server
    relay = SmpRelay((host, port))
    through = connect_string(("127.0.0.1", relay.port, user, password), MultipleActiveResultSets=True,
                             PoolId=640 + list(SHAPES).index(shape))
    make, kept = SHAPES[shape]
    try:
        c = tessaly.connect(through)
        assert scalar(c, "SELECT 1") == 1
        c.close()
        assert relay.last is not None
        relay.swallow_fins.set()
        relay.toward_clients(lambda s: s.sendall(make(relay)))
        time.sleep(0.3)
        for round in range(3):
            start = time.monotonic()
            again = tessaly.connect(through)
            took = time.monotonic() - start
            try:
                if round == 0:
                    assert again.pooled is kept
                    # A half header is waited for a second at most.
                    assert took < 3, took
                assert scalar(again, "SELECT 3") == 3
            finally:
                again.close()
    finally:
        relay.close()


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    """A test server of its own that encrypts: (pki, (host, port, user, password))."""
    if str(SERVERS) not in sys.path:
        sys.path.insert(0, str(SERVERS))
    from tdsserver import tlscerts

    pki = tlscerts.make_pki(str(tmp_path_factory.mktemp("pki")))
    cert, key = pki.rsa
    info, server = start_tds_server(tls_cert=cert, tls_key=key)
    yield pki, info
    server.stop(timeout=5)


@pytest.mark.parametrize("fault", list(IDLE_FAULTS))
def test_an_idle_encrypted_mars_session_that_met_a_fault_is_not_handed_out(tessaly, tls_server, pooling, fault):
    # One stray byte on an encrypted multiplexed stream was read into the TLS layer as
    # the start of a record; the check's bounded read ended there, found no failure, and
    # handed the session out: its next statement failed with "Protocol error: unknown
    # message type".
    pki, (host, port, user, password) = tls_server
    relay = Relay((host, port))
    through = connect_string(("localhost", relay.port, user, password), MultipleActiveResultSets=True,
                             Encrypt="True", ServerCertificate=pki.ca, PoolId=650 + list(IDLE_FAULTS).index(fault))
    try:
        c = tessaly.connect(through)
        assert scalar(c, "SELECT 1") == 1
        c.close()
        IDLE_FAULTS[fault](relay)
        for round in range(3):
            start = time.monotonic()
            again = tessaly.connect(through)
            took = time.monotonic() - start
            try:
                if round == 0:
                    assert again.pooled is False
                    assert took < 3, took
                assert scalar(again, "SELECT 3") == 3
            finally:
                again.close()
    finally:
        relay.close()
