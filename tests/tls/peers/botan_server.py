#!/usr/bin/env python3
"""botan tls_server (Debian's botan package) as a TLS peer on 127.0.0.1, for the suites,
groups and signatures a host's policy takes out of OpenSSL and GnuTLS: Botan's TLS code
is its own, and it reads a policy file of ours, not the system's.

botan tls_server listens on every interface and has no option to listen on one address,
while test servers listen on the loopback alone: it runs in a network namespace of its
own (unshare -n), whose only interface is that namespace's loopback. This script listens
on 127.0.0.1 here, hands that socket into the namespace, and there relays each
connection to the server. It prints "PORT n" once the server is listening (or "SKIP
reason" and ends, where botan or a namespace cannot be had), and serves until killed or
the process that started it ends; the server ends with it. botan tls_server echoes
every line it receives.

Usage: botan_server.py CERT KEY POLICY_FILE
       (as a module: with BotanServer(cert, key, policy_text) as server: ... server.port)"""

import ctypes
import fcntl
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from freeport import free_port  # noqa: E402

# Every wait here has a bound: the server's start, each relayed read (an idle
# connection is dropped), the whole life of a relay.
START_SECONDS = 30
IDLE_SECONDS = 60


def skip(reason):
    print("SKIP " + reason, flush=True)
    return 0


def loopback_up():
    """Brings lo up in a fresh namespace (SIOCGIFFLAGS, SIOCSIFFLAGS with IFF_UP)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    request = struct.pack("16sH14s", b"lo", 0, b"")
    flags = struct.unpack("16sH14s", fcntl.ioctl(s, 0x8913, request))[1]
    fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", flags | 0x1, b""))
    s.close()


def die_with_parent():
    # The server must not outlive the relay, however the relay ends (PR_SET_PDEATHSIG).
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL, 0, 0, 0)


def start_botan(cert, key, policy):
    """botan tls_server on a free port of this namespace's loopback: (process, port)."""
    for _ in range(5):
        port = free_port()
        server = subprocess.Popen(["botan", "tls_server", cert, key, "--port=%d" % port, "--policy=" + policy],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  preexec_fn=die_with_parent)
        deadline = time.monotonic() + START_SECONDS
        seen = b""
        while b"Listening" not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([server.stdout], [], [], left)[0]:
                server.kill()
                server.wait(10)
                raise RuntimeError("botan tls_server did not start within %d s: %r" % (START_SECONDS, seen))
            chunk = os.read(server.stdout.fileno(), 4096)
            if not chunk:
                server.wait(10)
                if b"in use" in seen:
                    break
                raise RuntimeError("botan tls_server ended: %s" % seen.decode(errors="replace"))
            seen += chunk
        else:
            # Its log goes on (one line per connection): drained so the server never blocks.
            threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(server.stdout.fileno(), 4096),
                                                                b"")], daemon=True).start()
            return server, port
    raise RuntimeError("botan tls_server found no free port")


def pump(a, b):
    try:
        while True:
            if not select.select([a], [], [], IDLE_SECONDS)[0]:
                break
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(conn, port):
    try:
        upstream = socket.create_connection(("127.0.0.1", port), timeout=START_SECONDS)
    except OSError:
        conn.close()
        return
    upstream.settimeout(None)
    threads = [threading.Thread(target=pump, args=(conn, upstream), daemon=True),
               threading.Thread(target=pump, args=(upstream, conn), daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(IDLE_SECONDS * 10)
    conn.close()
    upstream.close()


def inside(fd, cert, key, policy):
    # This process is the one its starter made (unshare and this interpreter took its
    # place), so it goes when the starter does, however the starter ends.
    die_with_parent()
    listener = socket.socket(fileno=fd)
    loopback_up()
    try:
        server, port = start_botan(cert, key, policy)
    except RuntimeError as e:
        return skip(str(e))
    print("PORT %d" % listener.getsockname()[1], flush=True)
    try:
        while server.poll() is None:
            if select.select([listener], [], [], 1.0)[0]:
                conn, _ = listener.accept()
                threading.Thread(target=relay, args=(conn, port), daemon=True).start()
    finally:
        server.kill()
        server.wait(10)
    return 0


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--inside":
        return inside(int(sys.argv[2]), *sys.argv[3:])
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    if not shutil.which("botan"):
        return skip("botan is not installed (Debian's botan package)")
    unshare = shutil.which("unshare")
    if not unshare:
        return skip("no unshare to keep botan tls_server (which listens on every interface) to a loopback")
    probe = subprocess.run([unshare, "-n", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
    if probe.returncode != 0:
        return skip("botan tls_server listens on every interface and no network namespace can be made here: "
                    + probe.stderr.decode(errors="replace").strip())
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    # The namespace's process takes this process's place, so killing it ends the whole peer.
    os.set_inheritable(listener.fileno(), True)
    os.execv(unshare, [unshare, "-n", sys.executable, os.path.abspath(__file__), "--inside",
                       str(listener.fileno())] + sys.argv[1:4])


class BotanServer:
    """The peer for Python checks: started on entry (RuntimeError where it cannot be had,
    with the reason; `skipped` holds it), killed when the block ends."""

    def __init__(self, cert, key, policy_text):
        self._dir = tempfile.TemporaryDirectory()
        policy = os.path.join(self._dir.name, "policy.txt")
        with open(policy, "w") as f:
            f.write(policy_text)
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), cert, key, policy],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        line = b""
        deadline = time.monotonic() + START_SECONDS + 10
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                self.close()
                raise RuntimeError("botan tls_server did not start within %d s" % (START_SECONDS + 10))
            chunk = os.read(self.process.stdout.fileno(), 1)
            if not chunk:
                break
            line += chunk
        text = line.decode(errors="replace").strip()
        if not text.startswith("PORT "):
            self.close()
            raise RuntimeError(text[5:] if text.startswith("SKIP ") else "botan tls_server: %r" % text)
        self.port = int(text[5:])

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)
        self.process.stdout.close()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def speaks(policy_text, version):
    """The suites botan serves under `policy_text` at `version` ("tls1.0" .. "tls1.2"), by
    their registry names without the TLS_ prefix; empty without botan."""
    if not shutil.which("botan"):
        return set()
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
        f.write(policy_text)
        f.flush()
        out = subprocess.run(["botan", "tls_ciphers", "--policy=" + f.name, "--version=" + version],
                             capture_output=True, text=True, timeout=60)
    return set(out.stdout.split()) if out.returncode == 0 else set()


if __name__ == "__main__":
    sys.exit(main())
