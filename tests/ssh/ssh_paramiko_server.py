#!/usr/bin/env python3
"""A paramiko SSH server (no strict key exchange) for the connection tests.

Usage: ssh_paramiko_server.py SCENARIO. Listens on 127.0.0.1, prints its port, serves
one connection and prints one result line. The client signals each step with a
"none" authentication request; every wait is bounded.

  server-rekey        after the first request: a re-key of the server's own and an
                      IGNORE; then the second request must arrive under the new keys
  server-rekey-other  the re-key shows another host key
  client-rekey        the second request arrives after the client's own re-key
"""

import socket
import sys
import threading

import paramiko
import os
if os.environ.get("PK_LOG"):
    paramiko.util.log_to_file(os.environ["PK_LOG"])


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.requests = threading.Semaphore(0)

    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_none(self, username):
        self.requests.release()
        return paramiko.AUTH_FAILED


def run(scenario, transport, server):
    if not server.requests.acquire(timeout=20):
        return "no first request"
    if scenario.startswith("server-rekey"):
        if scenario == "server-rekey-other":
            transport.add_server_key(paramiko.ECDSAKey.generate())
        try:
            transport.renegotiate_keys()
        except paramiko.SSHException as e:
            return "re-key failed: %s" % e
        if not transport.is_active():
            return "closed after re-key"
        transport.send_ignore(16)
    if not server.requests.acquire(timeout=20):
        return "no second request"
    return "ok active=%s" % transport.is_active()


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    print(listener.getsockname()[1], flush=True)
    sock, _ = listener.accept()
    transport = paramiko.Transport(sock)
    transport.add_server_key(paramiko.ECDSAKey.generate())
    server = Server()
    try:
        transport.start_server(server=server)
        result = run(sys.argv[1], transport, server)
    except Exception as e:  # the result line says what happened
        result = "error: %s: %s" % (type(e).__name__, e)
    print(result, flush=True)
    transport.close()


if __name__ == "__main__":
    main()
