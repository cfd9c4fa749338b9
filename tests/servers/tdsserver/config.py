"""Server settings and fault switches."""
from __future__ import annotations

import dataclasses
from typing import Dict, List, Optional, Union

# The one place the test credential lives; everything else takes it from here or
# from the command line.
DEFAULT_USERS = {"sa": "Tessaly-Test-Pw1"}

# Emulated TDS levels -> the version word as LOGINACK carries it (big-endian on the
# wire). The client's LOGIN7 word, read little-endian, orders the same way, so
# negotiation is a plain min().
TDS_VERSIONS = {
    "7.0": 0x70000000,
    "7.1": 0x71000001,
    "7.2": 0x72090002,
    "7.3A": 0x730A0003,
    "7.3B": 0x730B0003,
    "7.4": 0x74000004,
}
# The LOGINACK word differs from the LOGIN7 word only for 7.0.
LOGINACK_VERSION = {0x70000000: 0x07000000}

# what the TLS version switches accept (1.3 does not run inside PRELOGIN)
TLS_VERSIONS = ("1.0", "1.1", "1.2", "1.3")
# the library's defaults, with the security level lowered so that the TLS 1.0 and 1.1 suites
# (SHA-1 signatures, CBC) stay reachable when the version switches ask for them
DEFAULT_TLS_CIPHERS = "DEFAULT:@SECLEVEL=0"

SMP_FAULTS = ("repeat-seqnum", "ack-length", "shrink-window", "unknown-sid", "server-syn")

MIN_PACKET = 512
# the longest wait the delays switch puts before a request
MAX_DELAY = 5.0
MAX_PACKET = 32767
DEFAULT_PACKET = 4096


@dataclasses.dataclass
class Faults:
    """Switches that make the server behave in legal but awkward ways."""
    # Cut response packets at small, ever-changing sizes so that every token and
    # value ends up straddling packet boundaries at many different offsets.
    straddle: bool = False
    # Write each packet to the socket in tiny pieces (TCP fragmentation).
    fragment: bool = False
    # Send PLP values with the "unknown total length" marker.
    plp_unknown_length: bool = False
    # PLP chunk size in bytes (several chunks per MAX value above this).
    plp_chunk: int = 8000
    # Close the connection right after a successful login (client error paths).
    drop_after_login: bool = False
    # Send NOT NULL tinyint/smallint/int/bigint/bit/real/float/money/smallmoney/datetime/
    # smalldatetime values in their nullable forms (INTN, BITN, FLTN, MONEYN, DATETIMN), as
    # this server did before it shaped replies as SQL Server does.
    nullable_fixed_types: bool = False
    # Negative-test switches for clients:
    # the PRELOGIN ENCRYPTION answer ("off", "on", "req") whatever the client asked; TLS stands
    # behind it only with a certificate (ServerConfig.tls_cert): without one, a client that goes
    # on to a TLS handshake is disconnected
    prelogin_encryption: Optional[str] = None
    # after the output parameters of an RPC, a RETURNVALUE for one of its input parameters
    returnvalue_for_input: bool = False
    # ENVCHANGE 8 announces a descriptor the server then refuses (error 3971) when a request
    # carries it back
    wrong_descriptor: bool = False
    # a transaction-manager begin (BEGIN_XACT, or a COMMIT_XACT/ROLLBACK_XACT with fBeginXact)
    # is answered with its DONE but begins nothing and announces nothing; "next": only the
    # begin that a commit or rollback asks for
    tm_begins_nothing: Union[bool, str] = False
    # transaction announcements as a server that trusts them less strictly does: a COMMIT (a
    # statement or a COMMIT_XACT) that ends one level of several is announced as the end
    # (ENVCHANGE 9), a BEGIN TRANSACTION statement is never announced, and a request that
    # names no transaction (descriptor 0) is taken inside the open one, not refused
    loose_tran_announcements: bool = False
    # a COMMIT_XACT with fBeginXact that ends one level of several is answered with the end
    # (ENVCHANGE 9) and the begin (ENVCHANGE 8, a new descriptor), as another T-SQL server
    # answers it: the levels left stay open and the begin nests in them
    commit_announces_begin: bool = False
    # a COMMIT or ROLLBACK statement that ends the transaction announces nothing, as another
    # T-SQL server's ("rollback": only a ROLLBACK statement's end, a COMMIT's is announced);
    # a request that still names the ended transaction runs with none
    unannounced_ends: Union[bool, str] = False
    # the error number a missing system procedure (missing_procedures) is answered with, as
    # another T-SQL server answers it: class 16, and it ends the open transaction; 0: 2812
    missing_procedure_error: int = 0
    # the RESETCONNECTION bit is acknowledged (ENVCHANGE 18) but the session keeps its open
    # transaction and its database; the rest is reset
    reset_keeps_session: bool = False
    # system procedures the server lacks (calling one is error 2812), as another T-SQL server
    # lacks sp_procedure_params_100_rowset
    missing_procedures: List[str] = dataclasses.field(default_factory=list)
    # server cursors: sp_cursorfetch and sp_cursor return status 1 (without an error)
    cursor_status_1: bool = False
    # a static cursor that could be keyed comes back as a keyset cursor, whatever it accepted
    static_as_keyset: bool = False
    # an attention stops nothing: the request runs to its end and the acknowledgement
    # follows it (a client must bound its wait for the acknowledgement)
    ignore_attention: bool = False
    # TABNAME names each table with 5 parts (a name has at most 4)
    tabname_five_parts: bool = False
    # MARS framing faults, one of SMP_FAULTS: a DATA repeating the last SEQNUM, an ACK with
    # LENGTH 20, a WNDW smaller than the last one announced, a packet for a session the client
    # never opened, a SYN from the server
    smp_fault: Optional[str] = None
    # a routing ENVCHANGE (type 20) to "host:port" in every login response: the client is
    # to log in there instead (as a read-only replica or a gateway asks)
    route_to: Optional[str] = None
    # hostile replies: a batch or RPC request whose text holds a key of this map is
    # answered with the value's bytes (hex, blanks ignored) as the whole reply message,
    # whatever they say; "|" separates messages that all go out at once (replies to
    # nothing after the one asked for), and "HEX*N" stands for HEX N times; a value ending
    # in "..." goes out as a packet without EOM, and the server then stalls: it answers
    # nothing more, attentions included, until the client goes away
    raw_replies: Dict[str, str] = dataclasses.field(default_factory=dict)
    # slow requests: a batch or RPC request whose text holds a key of this map waits that
    # many seconds (at most MAX_DELAY) before it runs; it is in the request log while it
    # waits, so a test can tell that it reached the server and has not been answered yet
    delays: Dict[str, float] = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class ServerConfig:
    host: str = "127.0.0.1"
    port: int = 0
    users: Dict[str, str] = dataclasses.field(default_factory=lambda: dict(DEFAULT_USERS))
    databases: List[str] = dataclasses.field(default_factory=lambda: ["master", "tessaly"])
    tds_version: str = "7.4"
    server_version: str = "16.0.1000.6"
    server_name: str = "TESSALY-TEST"
    instance_name: str = "TESSALY"
    # None: grant the size the client asks for (within 512..32767).
    packet_size: Optional[int] = None
    browser_port: Optional[int] = None
    # Idle time allowed between requests, and time allowed to finish a started packet.
    idle_timeout: float = 600.0
    packet_timeout: float = 30.0
    # Largest request message accepted (bytes).
    max_request: int = 256 * 1024 * 1024
    # Most packets a request may take (the batch size, 65,536 packets as SQL Server's): a
    # request of more is refused and the connection closed.
    max_request_packets: int = 65536
    max_connections: int = 64
    cache_bytes: int = 1024 * 1024 * 1024
    # A server cursor's ROWSTAT column is hidden by its COLMETADATA flag 0x1000 and stays a
    # field for clients that read it; True also marks it hidden in COLINFO, which clients such
    # as FreeTDS's ODBC driver need to leave it out of the columns they show.
    colinfo_hides_rowstat: bool = False
    # MARS (session multiplexing) for clients that ask for it, from TDS 7.2 on
    mars: bool = True
    # bounds of MARS: sessions one connection may have open
    max_sessions: int = 64
    # where the request log is also written as JSON lines (None: kept in memory only)
    request_log_path: Optional[str] = None
    # where rowversion values start (None: the engine's own start)
    first_rowversion: Optional[int] = None
    # TLS inside PRELOGIN: on with a certificate and its key (PEM files); versions "1.0", "1.1"
    # or "1.2"; an OpenSSL cipher list
    tls_cert: Optional[str] = None
    tls_key: Optional[str] = None
    tls_min_version: str = "1.0"
    tls_max_version: str = "1.2"
    tls_ciphers: str = DEFAULT_TLS_CIPHERS
    # time from the PRELOGIN reply to the end of the TLS handshake
    login_timeout: float = 30.0
    # every LOGIN7 that arrives is logged too (kind "login", its user name in `text`), so that
    # a test can tell that a client never sent its login
    log_logins: bool = False
    faults: Faults = dataclasses.field(default_factory=Faults)

    def validate(self) -> None:
        if self.tds_version not in TDS_VERSIONS:
            raise ValueError(f"unknown TDS version {self.tds_version!r}; expected one of {', '.join(TDS_VERSIONS)}")
        if self.packet_size is not None and not MIN_PACKET <= self.packet_size <= MAX_PACKET:
            raise ValueError(f"packet size {self.packet_size} outside {MIN_PACKET}..{MAX_PACKET}")
        if not self.users:
            raise ValueError("at least one user:password is needed")
        if not self.databases:
            raise ValueError("at least one database is needed")
        parts = self.server_version.split(".")
        if len(parts) < 3 or not all(p.isdigit() for p in parts[:4]):
            raise ValueError(f"server version {self.server_version!r} is not major.minor.build[.sub]")
        if self.faults.plp_chunk < 1:
            raise ValueError("plp_chunk must be positive")
        if self.max_sessions < 1:
            raise ValueError("max_sessions must be at least 1")
        if self.faults.route_to is not None:
            host, _, port = self.faults.route_to.rpartition(":")
            if not host or not port.isdigit() or not 0 < int(port) < 65536:
                raise ValueError(f"route_to {self.faults.route_to!r}: expected host:port")
        for key, seconds in self.faults.delays.items():
            if not key or not 0 <= seconds <= MAX_DELAY:
                raise ValueError(f"delay {key!r}={seconds!r}: expected a key and 0..{MAX_DELAY} seconds")
        if self.faults.smp_fault not in (None,) + SMP_FAULTS:
            raise ValueError(f"smp_fault {self.faults.smp_fault!r}: expected one of {', '.join(SMP_FAULTS)}")
        if self.faults.prelogin_encryption not in (None, "off", "on", "req"):
            raise ValueError(f"prelogin_encryption {self.faults.prelogin_encryption!r}: expected off, on or req")
        if (self.tls_cert is None) != (self.tls_key is None):
            raise ValueError("TLS needs both a certificate (tls_cert) and its key (tls_key)")
        for name in ("tls_min_version", "tls_max_version"):
            if getattr(self, name) not in TLS_VERSIONS:
                raise ValueError(f"{name} {getattr(self, name)!r}: expected one of {', '.join(TLS_VERSIONS)}")
        if TLS_VERSIONS.index(self.tls_min_version) > TLS_VERSIONS.index(self.tls_max_version):
            raise ValueError(f"tls_min_version {self.tls_min_version} is above tls_max_version "
                             f"{self.tls_max_version}")
        if not self.login_timeout > 0:
            raise ValueError("login_timeout must be positive")

    @property
    def version_word(self) -> int:
        return TDS_VERSIONS[self.tds_version]

    def version_tuple(self):
        parts = [int(p) for p in self.server_version.split(".")] + [0]
        return parts[0], parts[1], parts[2], parts[3]
