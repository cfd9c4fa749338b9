"""Bounded reads of a child process's output, for every harness that starts a peer.

A peer that never answers must fail the row that waited for it, at the row's bound, and
not hold the run until the outer time-out: every read here takes a time-out in seconds
and one deadline for the whole read, so a peer that sends a byte at a time cannot stretch
it. Reads go to the descriptor itself (os.read after select): a buffered reader could hold
a line while select waits on the empty pipe, so a `ChildOutput` owns its pipe and nothing
else may read from it.

    out = ChildOutput(proc.stdout, "tls_peer serve")
    line = out.line(20)          # text without its newline; raises Silent after 20 s
    out.until(b"ACCEPT", 30)     # everything up to and including the marker
    rest = out.rest(5)           # everything up to the end of the output, at most 5 s
    code = finish(proc, 10)      # its exit status; killed when it does not end in time
"""

import os
import select
import subprocess
import time


class Silent(TimeoutError):
    """The child said nothing (or not the awaited thing) within the bound."""


class ChildOutput:
    def __init__(self, stream, name):
        self.fd = stream if isinstance(stream, int) else stream.fileno()
        self.name = name
        self.buffer = b""
        self.ended = False

    def _fill(self, deadline):
        """Reads what is there, waiting until the deadline; False when nothing came in time."""
        if self.ended:
            return False
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self.fd], [], [], left)[0]:
            return False
        chunk = os.read(self.fd, 65536)
        if not chunk:
            self.ended = True
            return False
        self.buffer += chunk
        return True

    def line_bytes(self, timeout):
        """The next line without its newline; b"" at the end of the output (and a last line
        without a newline as it is). Raises Silent when no whole line comes within `timeout`."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            if not self._fill(deadline):
                if self.ended:
                    line, self.buffer = self.buffer, b""
                    return line
                raise Silent("%s printed no line within %g s (so far: %r)" % (self.name, timeout, self.buffer[-200:]))
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line

    def line(self, timeout):
        return self.line_bytes(timeout).decode(errors="replace").rstrip("\r")

    def until(self, want, timeout):
        """Everything up to and including `want` (bytes); raises Silent when it does not come
        within `timeout` or the output ends first."""
        deadline = time.monotonic() + timeout
        while want not in self.buffer:
            if not self._fill(deadline):
                raise Silent("%s did not print %r within %g s%s (so far: %r)" %
                             (self.name, want, timeout, ", its output ended" if self.ended else "",
                              self.buffer[-400:]))
        head, sep, self.buffer = self.buffer.partition(want)
        return head + sep

    def rest(self, timeout):
        """Everything to the end of the output, or what came within `timeout`."""
        deadline = time.monotonic() + timeout
        while self._fill(deadline):
            pass
        out, self.buffer = self.buffer, b""
        return out


def finish(proc, timeout):
    """Waits at most `timeout` seconds for `proc` to end, then kills it; its exit status."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait(timeout=10)


def first_line(proc, timeout=60, name=None):
    """The first line of a child's output (its "listening on ..." or "port N"), or Silent
    naming the child when none comes in time. It reads the pipe itself: whatever else the
    child prints is left unread (or read with a ChildOutput of the same pipe)."""
    return ChildOutput(proc.stdout, name or os.path.basename(str(proc.args[0]))).line(timeout)
