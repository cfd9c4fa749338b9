"""Command line: python3 -m tdsserver [options]   (with PYTHONPATH=tests/servers)

Prints "listening on HOST:PORT" (and the Browser port when asked for) on stdout
once it accepts connections, then runs until SIGINT/SIGTERM or --run-seconds.
"""
from __future__ import annotations

import argparse
import errno
import logging
import signal
import sys
import threading

from .config import DEFAULT_TLS_CIPHERS, DEFAULT_USERS, SMP_FAULTS, TLS_VERSIONS, Faults, ServerConfig, TDS_VERSIONS
from .server import TdsServer


def _user(text: str):
    name, sep, password = text.partition(":")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"expected user:password, got {text!r}")
    return name, password


def _raw_reply(text: str):
    key, sep, reply = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected key=hex, got {text!r}")
    return key, reply


def _delay(text: str):
    key, sep, seconds = text.partition("=")
    try:
        value = float(seconds)
    except ValueError:
        value = None
    if not sep or not key or value is None:
        raise argparse.ArgumentTypeError(f"expected key=seconds, got {text!r}")
    return key, value


def parse_args(argv=None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="tdsserver", description="TDS test server (loopback only)")
    p.add_argument("--host", default="127.0.0.1", help="address to bind (loopback only)")
    p.add_argument("--port", type=int, default=0, help="TCP port; 0 picks a free one and prints it")
    builtin = ", ".join(f"{name} with the password {password}" for name, password in DEFAULT_USERS.items())
    p.add_argument("--user", dest="users", action="append", type=_user, metavar="USER:PASSWORD",
                   help=f"a login; may repeat (default: the built-in test login, {builtin})")
    p.add_argument("--database", dest="databases", action="append", metavar="NAME",
                   help="a database; may repeat; the first is the default (default: master, tessaly)")
    p.add_argument("--tds-version", default="7.4", choices=list(TDS_VERSIONS))
    p.add_argument("--server-version", default="16.0.1000.6")
    p.add_argument("--server-name", default="TESSALY-TEST")
    p.add_argument("--instance", default="TESSALY", help="instance name the Browser responder reports")
    p.add_argument("--browser-port", type=int, default=None, help="UDP port for the Browser responder (off if unset)")
    p.add_argument("--packet-size", type=int, default=None, help="force this packet size instead of the client's")
    p.add_argument("--cache-mb", type=int, default=1024, help="result cache size in MiB")
    p.add_argument("--straddle", action="store_true", help="cut responses into small odd-sized packets")
    p.add_argument("--fragment", action="store_true", help="write packets to the socket in tiny pieces")
    p.add_argument("--plp-unknown-length", action="store_true", help="send PLP values with unknown total length")
    p.add_argument("--plp-chunk", type=int, default=8000, help="PLP chunk size in bytes")
    p.add_argument("--drop-after-login", action="store_true", help="close every connection after its login")
    p.add_argument("--route-to", metavar="HOST:PORT", default=None,
                   help="send every login a routing ENVCHANGE to HOST:PORT")
    p.add_argument("--nullable-fixed-types", action="store_true",
                   help="send NOT NULL int, bit, float, money and datetime values in their nullable forms "
                        "(INTN, BITN, FLTN, MONEYN, DATETIMN) instead of SQL Server's fixed-length forms")
    p.add_argument("--prelogin-encryption", choices=["off", "on", "req"], default=None,
                   help="answer PRELOGIN ENCRYPTION with this value (TLS stands behind it only with "
                        "--tls-cert)")
    p.add_argument("--tls-cert", metavar="FILE", default=None,
                   help="PEM certificate (chain) of the server: turns TLS inside PRELOGIN on")
    p.add_argument("--tls-key", metavar="FILE", default=None, help="PEM private key of --tls-cert")
    p.add_argument("--tls-min-version", choices=list(TLS_VERSIONS), default="1.0",
                   help="lowest TLS version offered (default 1.0)")
    p.add_argument("--tls-max-version", choices=list(TLS_VERSIONS), default="1.2",
                   help="highest TLS version offered (default 1.2, as SQL Server inside PRELOGIN; 1.3 "
                        "plays a server that insists on it)")
    p.add_argument("--tls-ciphers", default=DEFAULT_TLS_CIPHERS,
                   help=f"OpenSSL cipher list (default {DEFAULT_TLS_CIPHERS!r})")
    p.add_argument("--login-timeout", type=float, default=30.0,
                   help="seconds from the PRELOGIN reply to the end of the TLS handshake")
    p.add_argument("--log-logins", action="store_true",
                   help="log every LOGIN7 that arrives (kind \"login\", the user name as text)")
    p.add_argument("--returnvalue-for-input", action="store_true",
                   help="after an RPC's output parameters, also return one of its input parameters")
    p.add_argument("--wrong-descriptor", action="store_true",
                   help="announce transaction descriptors the server then refuses (error 3971)")
    p.add_argument("--tm-begins-nothing", nargs="?", const=True, default=False, choices=["next"],
                   help="answer a transaction-manager begin with its DONE, beginning and announcing nothing "
                        "(next: only the begin a commit or rollback asks for)")
    p.add_argument("--no-mars", action="store_true", help="answer PRELOGIN without MARS (session multiplexing)")
    p.add_argument("--max-sessions", type=int, default=64, help="MARS sessions one connection may have open")
    p.add_argument("--colinfo-hides-rowstat", action="store_true",
                   help="also mark a server cursor's ROWSTAT column hidden in COLINFO")
    p.add_argument("--cursor-status-1", action="store_true",
                   help="sp_cursorfetch and sp_cursor return status 1, without an error")
    p.add_argument("--static-as-keyset", action="store_true",
                   help="a static cursor that could be keyed comes back as a keyset cursor")
    p.add_argument("--ignore-attention", action="store_true",
                   help="run every request to its end; answer an attention only after it")
    p.add_argument("--raw-reply", dest="raw_replies", action="append", type=_raw_reply, metavar="KEY=HEX",
                   help="answer a request whose text holds KEY with these bytes (see Faults.raw_replies)")
    p.add_argument("--delay", dest="delays", action="append", type=_delay, metavar="KEY=SECONDS",
                   help="make a batch or RPC request whose text holds KEY wait SECONDS (at most 5) before it "
                        "runs (see Faults.delays)")
    p.add_argument("--loose-tran-announcements", action="store_true",
                   help="announce a COMMIT that ends one level of several as the end, never announce a "
                        "BEGIN TRANSACTION statement, and take a request naming no transaction inside the "
                        "open one")
    p.add_argument("--reset-keeps-session", action="store_true",
                   help="acknowledge a connection reset but keep the open transaction and the database")
    p.add_argument("--missing-procedure", dest="missing_procedures", action="append", metavar="NAME",
                   help="a system procedure the server lacks (calling it is error 2812)")
    p.add_argument("--commit-announces-begin", action="store_true",
                   help="answer a COMMIT_XACT with fBeginXact that ends one level of several with the end "
                        "and a begin, the levels left staying open")
    p.add_argument("--unannounced-ends", action="store_true",
                   help="announce no end of a transaction a COMMIT or ROLLBACK statement made, and run a "
                        "request naming the ended transaction with none")
    p.add_argument("--missing-procedure-error", type=int, default=0, metavar="N",
                   help="answer a call of a missing system procedure with error N (class 16), which ends "
                        "the open transaction")
    p.add_argument("--tabname-five-parts", action="store_true", help="TABNAME names each table with 5 parts")
    p.add_argument("--smp-fault", choices=list(SMP_FAULTS), default=None,
                   help="a MARS framing fault: a repeated SEQNUM, an ACK with LENGTH 20, a shrinking WNDW, "
                        "a packet for an unknown session, a SYN from the server")
    p.add_argument("--request-log", metavar="FILE", default=None,
                   help="append every request (batches, RPCs with their parameters, prepare and cursor "
                        "handles, transaction-manager requests, bulk loads, attentions, MARS sessions) to FILE "
                        "as JSON lines")
    p.add_argument("--first-rowversion", type=lambda t: int(t, 0), default=None, metavar="N",
                   help="rowversion values start after N (decimal or 0x...)")
    p.add_argument("--run-seconds", type=float, default=None, help="stop by itself after this many seconds")
    p.add_argument("-v", "--verbose", action="count", default=0)
    return p.parse_args(argv)


def config_from_args(a: argparse.Namespace) -> ServerConfig:
    users = dict(a.users) if a.users else dict(DEFAULT_USERS)
    return ServerConfig(
        host=a.host, port=a.port, users=users, databases=a.databases or ["master", "tessaly"],
        tds_version=a.tds_version, server_version=a.server_version, server_name=a.server_name,
        instance_name=a.instance, packet_size=a.packet_size, browser_port=a.browser_port,
        cache_bytes=a.cache_mb * 1024 * 1024, request_log_path=a.request_log, mars=not a.no_mars,
        max_sessions=a.max_sessions, colinfo_hides_rowstat=a.colinfo_hides_rowstat,
        first_rowversion=a.first_rowversion,
        tls_cert=a.tls_cert, tls_key=a.tls_key, tls_min_version=a.tls_min_version,
        tls_max_version=a.tls_max_version, tls_ciphers=a.tls_ciphers, login_timeout=a.login_timeout,
        log_logins=a.log_logins,
        faults=Faults(straddle=a.straddle, fragment=a.fragment, plp_unknown_length=a.plp_unknown_length,
                      plp_chunk=a.plp_chunk, drop_after_login=a.drop_after_login,
                      nullable_fixed_types=a.nullable_fixed_types, prelogin_encryption=a.prelogin_encryption,
                      returnvalue_for_input=a.returnvalue_for_input, wrong_descriptor=a.wrong_descriptor,
                      tm_begins_nothing=a.tm_begins_nothing,
                      loose_tran_announcements=a.loose_tran_announcements,
                      reset_keeps_session=a.reset_keeps_session,
                      commit_announces_begin=a.commit_announces_begin, unannounced_ends=a.unannounced_ends,
                      missing_procedure_error=a.missing_procedure_error,
                      missing_procedures=list(a.missing_procedures or []),
                      cursor_status_1=a.cursor_status_1, static_as_keyset=a.static_as_keyset,
                      tabname_five_parts=a.tabname_five_parts, smp_fault=a.smp_fault,
                      ignore_attention=a.ignore_attention,
                      route_to=a.route_to, raw_replies=dict(a.raw_replies or []),
                      delays=dict(a.delays or [])))


def main(argv=None) -> int:
    a = parse_args(argv)
    logging.basicConfig(level=logging.WARNING - 10 * min(a.verbose, 2), stream=sys.stderr,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    try:
        cfg = config_from_args(a)
        server = TdsServer(cfg)
    except ValueError as e:
        print(f"tdsserver: {e}", file=sys.stderr)
        return 2
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        host, port = server.start()
    except OSError as e:
        # One line, not a traceback: the port a newcomer copied may be another server's.
        # The TCP port is bound first; a failure after it is the Browser's UDP port.
        port, kind = (cfg.port, "TCP") if server.port == 0 else (cfg.browser_port, "UDP")
        server.stop()
        if e.errno == errno.EADDRINUSE:
            option = "--port" if kind == "TCP" else "--browser-port"
            print(f"tdsserver: {kind} port {port} on {cfg.host} is in use by another program "
                  f"(choose another with {option}, or {option} 0 for a free one)", file=sys.stderr)
        else:
            print(f"tdsserver: cannot listen on {kind} port {port} of {cfg.host}: {e.strerror or e}",
                  file=sys.stderr)
        return 1
    print(f"listening on {host}:{port}", flush=True)
    if server.browser is not None:
        print(f"browser on {host}:{server.browser.port}", flush=True)
    try:
        stop.wait(a.run_seconds)
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
