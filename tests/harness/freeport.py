"""A free port of 127.0.0.1 for a peer to be started on, for every harness that hands a
port to another process or to a later bind.

A port a bind to 0 picked is one that every other bind to 0 on the machine (the listeners
of the test programs and peers running beside) may be handed once it is closed, before a
slow peer binds it; so the port is taken at random below the system's range of ephemeral
ports, where only another such choice can meet it, and found free by a bind. The system's
choice for a bind to 0 where that range leaves no room below it. (The C++ tests choose
alike: LoopbackFreePort in tests/LoopbackUtil.h.)

    from freeport import free_port
    port = free_port()
"""

import random
import socket

# Its own source: a caller that seeds the module's shared one must not make two
# processes choose alike.
_PORT_CHOICE = random.SystemRandom()
_FLOOR = 10000


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A port of 127.0.0.1 that was free a moment ago."""
    low = _ephemeral_low()
    if low > _FLOOR + 1000:
        for _ in range(64):
            port = _PORT_CHOICE.randrange(_FLOOR, low)
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
