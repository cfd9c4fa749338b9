#!/usr/bin/env python3
"""A paramiko SSH server (no strict key exchange) for the connection tests.

Usage: ssh_paramiko_server.py SCENARIO. Listens on 127.0.0.1, prints its port, serves
one connection and prints one result line. The client signals each step with a
"none" authentication request; every wait is bounded.

  server-rekey        after the first request: a re-key of the server's own and an
                      IGNORE; then the second request must arrive under the new keys
  server-rekey-other  the re-key shows another host key
  client-rekey        the second request arrives after the client's own re-key
  kbd-opens           keyboard-interactive in three rounds (an echoed and a hidden
                      prompt, then none, then one more); once logged on, the server
                      opens a "forwarded-tcpip" channel for a port never forwarded and
                      a channel of an unknown type, and reports each refusal's code
  kbd-echo            keyboard-interactive only, on up to two connections (a client
                      that tries the password method first comes back): a round whose
                      one prompt is echoed, then one whose prompt is hidden; reports
                      each connection's answers and whether one logged on
  kbd-late            "password,keyboard-interactive": the password is refused after
                      2.5 s; the second connection gets a hidden prompt and never an
                      answer to what the client sends back; reports the connections
                      and the answers seen
  kbd-late-trickle    as kbd-late, but everything the second connection sends goes
                      one byte every 0.25 s
  password-only       "password" alone, refused; reports how many connections came
                      (a second within 3 s of the first's end counts)
  flood-direct        "password" logs on; the client's "direct-tcpip" channel, then
  flood-session       its "session" channel, or (flood-forwarded) a "forwarded-tcpip"
  flood-forwarded     channel the server opens for the client's remote forwarding,
                      gets 32 KiB data messages with no regard for the window the
                      client granted, up to 64 MiB; reports how many went out before
                      the client hung up
  edge-data           the client's "direct-tcpip" channel is filled to the window it
  edge-stderr         grants while nobody reads (its sends keep to the window), then
                      gets one byte more, as data or as stderr; reports what went out
  stray-data          data for a channel never opened, then "ok" on the client's own
  adjust-overflow     the client's window on its "direct-tcpip" channel is adjusted up
                      to 2^32 - 1, then by one more byte
  rekey-stall         grants the client's "direct-tcpip" channel a 1 GiB window, then
                      starts a re-key and never answers the client's part of it;
                      reports how many bytes of the channel's data came meanwhile
"""

import socket
import sys
import threading
import time

import logging
import os

import paramiko
from paramiko.message import Message

# The scenarios that log on by password and open channels.
WINDOW_SCENARIOS = ("flood-", "edge-", "stray-", "adjust-", "rekey-stall")

# Refused opens are logged as warnings; only the result line goes to the test.
logging.getLogger("paramiko").setLevel(logging.CRITICAL)
if os.environ.get("PK_LOG"):
    paramiko.util.log_to_file(os.environ["PK_LOG"])


class Server(paramiko.ServerInterface):
    def __init__(self, scenario):
        self.scenario = scenario
        self.requests = threading.Semaphore(0)
        self.rounds = []
        self.logged_on = False
        self.hung_up = threading.Event()

    def get_allowed_auths(self, username):
        if self.scenario == "password-only" or self.scenario.startswith(WINDOW_SCENARIOS):
            return "password"
        if self.scenario.startswith("kbd-late"):
            return "password,keyboard-interactive"
        return "keyboard-interactive" if self.scenario.startswith("kbd-") else "publickey"

    def check_auth_password(self, username, password):
        if self.scenario.startswith(WINDOW_SCENARIOS):
            return paramiko.AUTH_SUCCESSFUL if password == "s3cret" else paramiko.AUTH_FAILED
        if self.scenario.startswith("kbd-late"):
            threading.Event().wait(2.5)
        return paramiko.AUTH_FAILED

    def check_auth_interactive(self, username, submethods):
        if self.scenario.startswith("kbd-late"):
            query = paramiko.InteractiveQuery("late", "")
            query.add_prompt("Password: ", False)
            return query
        if self.scenario == "kbd-echo":
            query = paramiko.InteractiveQuery("echoed", "")
            query.add_prompt("Login: ", True)
            return query
        query = paramiko.InteractiveQuery("round one", "two prompts")
        query.add_prompt("Token: ", True)
        query.add_prompt("Secret: ", False)
        return query

    def check_auth_interactive_response(self, responses):
        self.rounds.append(list(responses))
        if self.scenario.startswith("kbd-late"):
            # Never answered: held until the client hangs up (bounded).
            self.hung_up.wait(30)
            return paramiko.AUTH_FAILED
        if self.scenario == "kbd-echo":
            if len(self.rounds) == 1:
                query = paramiko.InteractiveQuery("hidden", "")
                query.add_prompt("Password: ", False)
                return query
            self.logged_on = self.rounds[0] == [""]
            return paramiko.AUTH_SUCCESSFUL if self.logged_on else paramiko.AUTH_FAILED
        if len(self.rounds) == 1:
            return paramiko.InteractiveQuery("round two", "no prompt")
        if len(self.rounds) == 2:
            query = paramiko.InteractiveQuery("round three", "")
            query.add_prompt("Again: ", False)
            return query
        if self.rounds == [["token-1", "s3cret"], [], ["s3cret"]]:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if self.scenario == "flood-session" and kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_direct_tcpip_request(self, chanid, origin, destination):
        if self.scenario == "flood-direct" or self.scenario.startswith(("edge-", "stray-", "adjust-", "rekey-stall")):
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_port_forward_request(self, address, port):
        if self.scenario == "flood-forwarded":
            self.forwarded = (address, port)
            return port
        return False

    def check_auth_none(self, username):
        self.requests.release()
        return paramiko.AUTH_FAILED


def refusal(open_channel):
    try:
        open_channel().close()
        return "opened"
    except paramiko.ChannelException as e:
        return str(e.code)


def flood(transport, server):
    """The client's channel (or, for flood-forwarded, one opened to its forwarding)
    gets data messages past its window until it hangs up or 64 MiB went out."""
    if server.scenario == "flood-forwarded":
        for _ in range(400):
            if getattr(server, "forwarded", None):
                break
            threading.Event().wait(0.05)
        else:
            return "no forwarding request"
        channel = transport.open_forwarded_tcpip_channel(("127.0.0.1", 50000), server.forwarded)
    else:
        channel = transport.accept(20)
    if channel is None:
        return "no channel"
    chunk = b"\x5a" * 32768
    sent = 0
    for _ in range(2048):
        if not transport.is_active():
            break
        m = Message()
        m.add_byte(bytes([94]))
        m.add_int(channel.remote_chanid)
        m.add_string(chunk)
        try:
            # Straight to the transport: a channel's own send keeps to the window.
            transport._send_user_message(m)
        except (paramiko.SSHException, EOFError, OSError):
            break
        sent += 1
    # The client hangs up on the flood (bounded).
    for _ in range(400):
        if not transport.is_active():
            break
        threading.Event().wait(0.05)
    return "sent=%d active=%s" % (sent, transport.is_active())


def raw(transport, code, *fields):
    """A channel message straight to the transport, past the channel's own checks."""
    m = Message()
    m.add_byte(bytes([code]))
    for f in fields:
        if isinstance(f, bytes):
            m.add_string(f)
        else:
            m.add_int(f)
    transport._send_user_message(m)


def hung_up(transport):
    for _ in range(400):
        if not transport.is_active():
            return True
        threading.Event().wait(0.05)
    return False


def window_edge(transport, server):
    """Fills the window the client grants (bounded), then one byte past it."""
    channel = transport.accept(20)
    if channel is None:
        return "no channel"
    channel.settimeout(0.5)
    sent = 0
    stalled = 0
    for _ in range(4000):
        try:
            sent += channel.send(b"\x5a" * 8192)
            stalled = 0
        except socket.timeout:
            # No window came back for a while: the client holds what it may.
            stalled += 1
            if stalled == 3 and channel.out_window_size == 0:
                break
    else:
        return "never stalled sent=%d" % sent
    if server.scenario == "edge-stderr":
        raw(transport, 95, channel.remote_chanid, 1, b"!")
    else:
        raw(transport, 94, channel.remote_chanid, b"!")
    return "sent=%d hung_up=%s" % (sent, hung_up(transport))


def stray_data(transport, server):
    channel = transport.accept(20)
    if channel is None:
        return "no channel"
    raw(transport, 94, channel.remote_chanid + 77, b"stray")
    channel.sendall(b"ok")
    return "active=%s" % (not hung_up(transport))


def adjust_overflow(transport, server):
    channel = transport.accept(20)
    if channel is None:
        return "no channel"
    # Nothing was sent yet: the client's window is the one the server announced.
    raw(transport, 93, channel.remote_chanid, 0xFFFFFFFF - channel.in_window_size)
    raw(transport, 93, channel.remote_chanid, 1)
    return "hung_up=%s" % hung_up(transport)


def rekey_stall(transport, server):
    channel = transport.accept(20)
    if channel is None:
        return "no channel"
    # The client's key exchange message is never answered.
    from paramiko.kex_curve25519 import KexCurve25519
    KexCurve25519.parse_next = lambda self, ptype, m: None
    transport._send_kex_init()
    return "hung_up=%s" % hung_up(transport)


def run(scenario, transport, server):
    if scenario == "rekey-stall":
        return rekey_stall(transport, server)
    if scenario.startswith("flood-"):
        return flood(transport, server)
    if scenario.startswith("edge-"):
        return window_edge(transport, server)
    if scenario == "stray-data":
        return stray_data(transport, server)
    if scenario == "adjust-overflow":
        return adjust_overflow(transport, server)
    if scenario == "kbd-opens":
        for _ in range(200):
            if transport.is_authenticated():
                break
            threading.Event().wait(0.05)
        else:
            return "not authenticated rounds=%r" % server.rounds
        forwarded = refusal(lambda: transport.open_forwarded_tcpip_channel(
            ("127.0.0.1", 40000), ("127.0.0.1", 2)))
        unknown = refusal(lambda: transport.open_channel("x-unknown@tessaly", timeout=20))
        return "ok forwarded=%s unknown=%s" % (forwarded, unknown)
    if not server.requests.acquire(timeout=20):
        return "no first request"
    if scenario.startswith("server-rekey"):
        if scenario == "server-rekey-other":
            transport.add_server_key(paramiko.ECDSAKey.generate())
        try:
            transport.renegotiate_keys()
        # A refused re-key ends the session: paramiko raises the reader's own failure
        # when that comes first (an EOFError once the client has hung up), else
        # SSHException.
        except (paramiko.SSHException, EOFError, OSError) as e:
            return "re-key failed: %s: %s" % (type(e).__name__, e)
        if not transport.is_active():
            return "closed after re-key"
        transport.send_ignore(16)
    if not server.requests.acquire(timeout=20):
        return "no second request"
    return "ok active=%s" % transport.is_active()


def serve_kbd_echo(listener):
    """Up to two connections, each until it logs on or ends (bounded)."""
    host_key = paramiko.ECDSAKey.generate()
    seen = []
    for _ in range(2):
        sock, _ = listener.accept()
        transport = paramiko.Transport(sock)
        transport.add_server_key(host_key)
        server = Server("kbd-echo")
        try:
            transport.start_server(server=server)
        except (paramiko.SSHException, EOFError, OSError):
            # A client that has logged on or given up and hung up before the waiting
            # thread looked: the answers recorded tell what happened.
            pass
        for _ in range(400):
            if transport.is_authenticated() or not transport.is_active():
                break
            threading.Event().wait(0.05)
        # The client may have hung up already: the server's own record counts.
        authenticated = server.logged_on
        seen.append("%r%s" % (server.rounds, " logged on" if authenticated else ""))
        if authenticated:
            # The client opens its channel (refused: none is served) and hangs up.
            for _ in range(400):
                if not transport.is_active():
                    break
                threading.Event().wait(0.05)
        transport.close()
        if authenticated:
            break
    return " ".join(seen)


def relay(client, inner, gap, hung_up):
    """Client bytes to `inner` as they come; `inner`'s to the client one byte per `gap`
    seconds (all at once when gap is 0). Sets `hung_up` when the client has gone."""
    client.settimeout(0.05)
    inner.settimeout(0.05)
    pending = b""
    next_send = time.monotonic()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            data = client.recv(65536)
            if not data:
                break
            inner.sendall(data)
        except socket.timeout:
            pass
        except OSError:
            break
        try:
            pending += inner.recv(65536)
        except socket.timeout:
            pass
        except OSError:
            pass
        if pending and time.monotonic() >= next_send:
            count = 1 if gap > 0 else len(pending)
            try:
                client.sendall(pending[:count])
            except OSError:
                break
            pending = pending[count:]
            next_send = time.monotonic() + gap
    hung_up.set()
    inner.close()


def serve_kbd_late(listener, scenario):
    """The password on the first connection, keyboard-interactive on the second, which
    is served through a relay that sees the client hang up."""
    host_key = paramiko.ECDSAKey.generate()
    sock, _ = listener.accept()
    first = paramiko.Transport(sock)
    first.add_server_key(host_key)
    server = Server(scenario)
    try:
        first.start_server(server=server)
    except (paramiko.SSHException, EOFError, OSError):
        pass
    try:
        sock, _ = listener.accept()
    except socket.timeout:
        first.close()
        return "connections=1"
    started = time.monotonic()
    ours, theirs = socket.socketpair()
    second = paramiko.Transport(theirs)
    second.add_server_key(host_key)
    server2 = Server(scenario)
    pump = threading.Thread(target=relay, args=(sock, ours, 0.25 if scenario.endswith("trickle") else 0,
                                                 server2.hung_up), daemon=True)
    pump.start()
    try:
        second.start_server(server=server2)
    except (paramiko.SSHException, EOFError, OSError):
        pass
    pump.join(35)
    second.close()
    first.close()
    return "connections=2 answers=%r held=%.1f" % (server2.rounds, time.monotonic() - started)


def serve_password_only(listener):
    host_key = paramiko.ECDSAKey.generate()
    count = 0
    for wait in (30, 3):
        listener.settimeout(wait)
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            break
        count += 1
        transport = paramiko.Transport(sock)
        transport.add_server_key(host_key)
        try:
            transport.start_server(server=Server("password-only"))
        except (paramiko.SSHException, EOFError, OSError):
            pass
        for _ in range(400):
            if not transport.is_active():
                break
            threading.Event().wait(0.05)
        transport.close()
    return "connections=%d" % count


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(2)
    listener.settimeout(30)
    print(listener.getsockname()[1], flush=True)
    if sys.argv[1].startswith("kbd-late"):
        try:
            result = serve_kbd_late(listener, sys.argv[1])
        except Exception as e:  # the result line says what happened
            result = "error: %s: %s" % (type(e).__name__, e)
        print(result, flush=True)
        return
    if sys.argv[1] == "password-only":
        print(serve_password_only(listener), flush=True)
        return
    if sys.argv[1] == "kbd-echo":
        try:
            result = serve_kbd_echo(listener)
        except Exception as e:  # the result line says what happened
            result = "error: %s: %s" % (type(e).__name__, e)
        print(result, flush=True)
        return
    sock, _ = listener.accept()
    window = (1 << 30) if sys.argv[1] == "rekey-stall" else 2097152
    transport = paramiko.Transport(sock, default_window_size=window)
    transport.add_server_key(paramiko.ECDSAKey.generate())
    server = Server(sys.argv[1])
    try:
        transport.start_server(server=server)
        result = run(sys.argv[1], transport, server)
    except Exception as e:  # the result line says what happened
        result = "error: %s: %s" % (type(e).__name__, e)
    print(result, flush=True)
    transport.close()


if __name__ == "__main__":
    main()
