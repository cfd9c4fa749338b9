"""The README's first query, run exactly as printed: the command that starts the test
server, the five lines and the output they print are read from README.md between the
markers `<!-- readme-server -->`, `<!-- readme-example -->` and `<!-- readme-output -->`,
so the README and the tests that run it cannot drift apart.

The server command names a fixed port (a newcomer copies it as it stands), so runs on
one machine take turns through a lock file instead of meeting on the port."""

from __future__ import annotations

import contextlib
import fcntl
import io
import re
import selectors
import shlex
import subprocess
import textwrap
import time
from pathlib import Path

from conftest import stop_process

README = Path(__file__).resolve().parents[2] / "README.md"
LOCK = Path("/tmp/tessaly-readme-example.lock")
LOCK_SECONDS = 120
START_SECONDS = 20
RUN_SECONDS = 60


def block(name: str, readme: Path = README) -> str:
    """The indented code block between the named markers, unindented."""
    found = re.search(rf"<!-- {name} -->\n(.*?)<!-- /{name} -->", readme.read_text(), re.S)
    assert found, f"{readme} has no block between <!-- {name} --> and <!-- /{name} -->"
    text = textwrap.dedent(found.group(1).strip("\n"))
    assert text and not text.startswith(" "), f"the block {name} is not one indented code block"
    return text + "\n"


def take_turn():
    """The lock file, held: runs of the example on this machine one at a time."""
    handle = open(LOCK, "a")  # noqa: SIM115 - held until release()
    deadline = time.monotonic() + LOCK_SECONDS
    while True:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return handle
        except BlockingIOError:
            if time.monotonic() > deadline:
                handle.close()
                raise AssertionError(f"another run held {LOCK} for {LOCK_SECONDS} s") from None
            time.sleep(0.05)


def start_server(command: str, cwd: Path, env: dict):
    """The server command as printed (leading NAME=value words set the environment),
    run until it says where it listens."""
    words = shlex.split(command)
    env = dict(env)
    while words and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=.*", words[0]):
        name, _, value = words.pop(0).partition("=")
        env[name] = value
    proc = subprocess.Popen(words, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    with selectors.DefaultSelector() as selector:
        selector.register(proc.stdout, selectors.EVENT_READ)
        ready = selector.select(START_SECONDS)
    line = proc.stdout.readline().strip() if ready else ""
    if not line.startswith("listening on "):
        stop_process(proc)
        rest = proc.stdout.read() if proc.stdout else ""
        raise AssertionError(f"the README's server command did not start: {line!r} {rest[-2000:]}")
    return proc, line


@contextlib.contextmanager
def server(root: Path, env: dict):
    """The test server started by the README's command in `root`, for the block's
    length; gives the line it printed."""
    turn = take_turn()
    try:
        proc, line = start_server(block("readme-server"), root, env)
        try:
            yield line
        finally:
            stop_process(proc)
    finally:
        turn.close()


def run_in(python: str, env: dict, cwd: str = "/") -> str:
    """What the five lines print when another interpreter runs them."""
    result = subprocess.run([python, "-c", block("readme-example")], cwd=cwd, env=env, capture_output=True,
                            text=True, timeout=RUN_SECONDS)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    return result.stdout


def run_here() -> str:
    """What the five lines print when this interpreter runs them (its module)."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(block("readme-example"), str(README), "exec"), {})  # noqa: S102 - the README's own lines
    return printed.getvalue()
