"""openssl s_server on 127.0.0.1 for the peer scripts of this folder: started on a free
port, ready once it printed ACCEPT (waited for at most `timeout` seconds), killed when the
`with` block ends, whether the block ends well or not.

    with OpensslServer(cert, key, ["-rev", "-naccept", "1", "-tls1_2"]) as server:
        ... connect to server.port ..."""

import os
import select
import socket
import subprocess
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class OpensslServer:
    def __init__(self, cert, key, args, timeout=30):
        self.port = free_port()
        self.process = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % self.port, "-cert",
                                         cert, "-key", key] + list(args),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            self._await_accept(timeout)
        except BaseException:
            self.close()
            raise

    def _await_accept(self, timeout):
        deadline = time.monotonic() + timeout
        fd = self.process.stdout.fileno()
        seen = b""
        while b"ACCEPT" not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise RuntimeError("s_server did not start within %d s" % timeout)
            # Read from the descriptor itself: a buffered reader could hold the line
            # while select waits on the empty pipe.
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError("s_server did not start: it ended (exit code %s)" % self.process.wait(10))
            seen = seen[-16:] + chunk

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
