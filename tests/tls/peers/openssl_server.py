"""openssl s_server on 127.0.0.1 for the peer scripts of this folder: started on a free
port, ready once it printed ACCEPT (waited for at most `timeout` seconds), killed when the
`with` block ends, whether the block ends well or not.

    with OpensslServer(cert, key, ["-rev", "-naccept", "1", "-tls1_2"]) as server:
        ... connect to server.port ..."""

import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from freeport import free_port  # noqa: E402


class _PortTaken(Exception):
    pass


class OpensslServer:
    # A port found free can be taken by another program before s_server binds it (the
    # test programs run side by side): s_server then ends, with status 0, and another
    # port is tried.
    ATTEMPTS = 5

    def __init__(self, cert, key, args, timeout=30):
        for attempt in range(self.ATTEMPTS):
            self.port = free_port()
            self.process = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % self.port, "-cert",
                                             cert, "-key", key] + list(args),
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT)
            try:
                self._await_accept(timeout, last=attempt == self.ATTEMPTS - 1)
                return
            except _PortTaken:
                self.close()
            except BaseException:
                self.close()
                raise

    def _await_accept(self, timeout, last):
        deadline = time.monotonic() + timeout
        fd = self.process.stdout.fileno()
        seen = b""
        while b"ACCEPT" not in seen[-4096:]:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise RuntimeError("s_server did not start within %d s" % timeout)
            # Read from the descriptor itself: a buffered reader could hold the line
            # while select waits on the empty pipe.
            chunk = os.read(fd, 4096)
            if not chunk:
                code = self.process.wait(10)
                if b"Address already in use" in seen and not last:
                    raise _PortTaken()
                raise RuntimeError("s_server did not start: it ended (exit code %s): %s"
                                   % (code, seen[-2000:].decode(errors="replace")))
            seen += chunk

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
