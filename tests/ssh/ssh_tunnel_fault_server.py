#!/usr/bin/env python3
"""A paramiko SSH server that forwards "direct-tcpip" channels to loopback ports and
breaks the session at a chosen moment, for the tunnel's fault tests.

Usage: ssh_tunnel_fault_server.py FAULT PASSWORD. Listens on 127.0.0.1 and prints its
port; each connection logs on by the password (any user name). It ends after 300 s, or
sooner when it is stopped. FAULT:

  none              forwards faithfully
  flip-auth         flips one bit of the packet that answers the password (the SSH
                    login's success)
  flip-open         flips one bit of the packet that confirms the channel's open
  flip-login        flips one bit of the first packet after the client's TDS login
                    (a LOGIN7 packet) went on to the destination: the login's reply
  flip-fetch        flips one bit of the packet that carries the destination's bytes
                    once 64 KiB of them went to the client
  flip-late         flips one bit of the packet that carries the destination's first
                    bytes after a silence of a second (the reply to a slow statement,
                    which the client waits for)
  big-packet        once 64 KiB went to the client, one channel data packet of 1 MiB
  data-after-close  once 64 KiB went to the client, the channel's EOF and CLOSE and
                    then data on it
  stall-window      a channel window of 64 KiB; once 256 KiB came from the client, it
                    reads no more of the channel, so its window stays shut
  trickle-window    the same, then opens the window by one byte every 2 s

When the fault is done it prints "fault" and the time of CLOCK_MONOTONIC (Python's
time.monotonic(), the same clock in every process) at that moment.
"""

import ipaddress
import socket
import sys
import threading
import time

import logging

import paramiko
from paramiko.common import cMSG_CHANNEL_DATA, cMSG_CHANNEL_WINDOW_ADJUST
from paramiko.message import Message

logging.getLogger("paramiko").setLevel(logging.CRITICAL)

FETCH_BYTES = 65536
PRINT_LOCK = threading.Lock()


def report(text):
    with PRINT_LOCK:
        print(text, flush=True)


def report_fault():
    report("fault %.6f" % time.monotonic())


class FaultSocket(socket.socket):
    """The session's socket: once armed, the next packet paramiko writes leaves with one
    bit flipped inside it (past the length field, so it fails its MAC or tag whatever
    the protection)."""

    armed = False

    def send(self, data, *flags):
        if self.armed and len(data) > 8:
            self.armed = False
            data = bytearray(data)
            data[8] ^= 1
            report_fault()
        return super().send(bytes(data), *flags)


class Server(paramiko.ServerInterface):
    def __init__(self, fault, password, sock):
        self.fault = fault
        self.password = password
        self.sock = sock
        self.targets = {}
        self.stalled = False

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        if password != self.password:
            return paramiko.AUTH_FAILED
        if self.fault == "flip-auth":
            self.sock.armed = True
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_direct_tcpip_request(self, chanid, origin, destination):
        host, port = destination
        try:
            if not ipaddress.ip_address(socket.gethostbyname(host)).is_loopback:
                return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED
            self.targets[chanid] = socket.create_connection((host, port), timeout=10)
        except (OSError, ValueError):
            return paramiko.OPEN_FAILED_CONNECT_FAILED
        # The confirmation is the next packet paramiko sends.
        if self.fault == "flip-open":
            self.sock.armed = True
        return paramiko.OPEN_SUCCEEDED


STALL_BYTES = 262144
SMALL_WINDOW = 65536


def open_window(chan, transport, count):
    message = Message()
    message.add_byte(cMSG_CHANNEL_WINDOW_ADJUST)
    message.add_int(chan.remote_chanid)
    message.add_int(count)
    transport._send_user_message(message)


def to_destination(server, chan, target, transport):
    received = 0
    try:
        while True:
            if received >= STALL_BYTES and server.fault in ("stall-window", "trickle-window"):
                if not server.stalled:
                    server.stalled = True
                    report_fault()
                # Nothing more is read: paramiko gives no window back.
                time.sleep(2)
                if server.fault == "trickle-window":
                    open_window(chan, transport, 1)
                if chan.closed or not transport.is_active():
                    break
                continue
            data = chan.recv(65536)
            if not data:
                break
            received += len(data)
            # A TDS packet of type 16 is the login: what goes out next is its reply.
            if server.fault == "flip-login" and data[:1] == b"\x10":
                server.sock.armed = True
            target.sendall(data)
    except OSError:
        pass
    try:
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def to_client(server, chan, target, transport):
    sent = 0
    done = False
    last = time.monotonic()
    try:
        while True:
            data = target.recv(65536)
            if not data:
                break
            if server.fault == "flip-late" and not done and time.monotonic() - last > 1.0:
                done = True
                server.sock.armed = True
            last = time.monotonic()
            if not done and sent + len(data) > FETCH_BYTES and server.fault in (
                    "flip-fetch", "big-packet", "data-after-close"):
                done = True
                if server.fault == "flip-fetch":
                    server.sock.armed = True
                elif server.fault == "big-packet":
                    message = Message()
                    message.add_byte(cMSG_CHANNEL_DATA)
                    message.add_int(chan.remote_chanid)
                    message.add_string(b"x" * (1 << 20))
                    report_fault()
                    transport._send_user_message(message)
                    continue
                else:
                    remote = chan.remote_chanid
                    chan.close()
                    message = Message()
                    message.add_byte(cMSG_CHANNEL_DATA)
                    message.add_int(remote)
                    message.add_string(data)
                    report_fault()
                    transport._send_user_message(message)
                    break
            chan.sendall(data)
            sent += len(data)
    except (OSError, EOFError, paramiko.SSHException):
        pass
    try:
        chan.close()
    except (OSError, EOFError, paramiko.SSHException):
        pass  # the session is gone already
    target.close()


def serve(conn, fault, password, host_key):
    sock = FaultSocket(fileno=conn.detach())
    small = fault in ("stall-window", "trickle-window")
    transport = paramiko.Transport(sock, **({"default_window_size": SMALL_WINDOW} if small else {}))
    transport.add_server_key(host_key)
    server = Server(fault, password, sock)
    try:
        transport.start_server(server=server)
    except (paramiko.SSHException, EOFError, OSError):
        return
    end = time.monotonic() + 120
    while transport.is_active() and time.monotonic() < end:
        chan = transport.accept(0.5)
        if chan is None:
            continue
        target = server.targets.pop(chan.get_id(), None)
        if target is None:
            chan.close()
            continue
        target.settimeout(None)
        threading.Thread(target=to_destination, args=(server, chan, target, transport), daemon=True).start()
        threading.Thread(target=to_client, args=(server, chan, target, transport), daemon=True).start()
    transport.close()


def main():
    fault, password = sys.argv[1], sys.argv[2]
    host_key = paramiko.ECDSAKey.generate()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(1)
    report(str(listener.getsockname()[1]))
    end = time.monotonic() + 300
    while time.monotonic() < end:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn, fault, password, host_key), daemon=True).start()


if __name__ == "__main__":
    main()
