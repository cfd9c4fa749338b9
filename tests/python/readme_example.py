"""The README's first query, run as printed: the command that starts the test server, the
five lines and the output they print are read from README.md between the markers
`<!-- readme-server -->`, `<!-- readme-example -->` and `<!-- readme-output -->`, so the
README and the tests that run it cannot drift apart.

The README names the port 1433 (a newcomer copies it as it stands), which another server
on the machine may hold: the command and the lines run with a free port put in place of
1433, so what is proven is the README's text, not the machine's ports."""

from __future__ import annotations

import contextlib
import io
import re
import shlex
import subprocess
import textwrap
from pathlib import Path

from conftest import free_port, stop_process
from childio import ChildOutput, Silent  # noqa: E402 (conftest puts it on the path)

README = Path(__file__).resolve().parents[2] / "README.md"
README_PORT = "1433"
START_SECONDS = 20
RUN_SECONDS = 60
# A free port can be taken between the look and the server's bind: the server then says
# so and the start is tried again on another.
START_ATTEMPTS = 5


def block(name: str, readme: Path = README) -> str:
    """The indented code block between the named markers, unindented."""
    found = re.search(rf"<!-- {name} -->\n(.*?)<!-- /{name} -->", readme.read_text(), re.S)
    assert found, f"{readme} has no block between <!-- {name} --> and <!-- /{name} -->"
    text = textwrap.dedent(found.group(1).strip("\n"))
    assert text and not text.startswith(" "), f"the block {name} is not one indented code block"
    return text + "\n"


def on_port(text: str, port: int) -> str:
    """The README's text with `port` wherever it names the port 1433."""
    pattern = rf"(?<![0-9]){README_PORT}(?![0-9])"
    assert re.search(pattern, text), f"the README's text no longer names the port {README_PORT}: {text!r}"
    return re.sub(pattern, str(port), text)


def start_server(command: str, cwd: Path, env: dict):
    """The server command as printed (leading NAME=value words set the environment),
    run until it says where it listens; None when its port was taken."""
    words = shlex.split(command)
    env = dict(env)
    while words and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=.*", words[0]):
        name, _, value = words.pop(0).partition("=")
        env[name] = value
    proc = subprocess.Popen(words, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    out = ChildOutput(proc.stdout, "the README's server command")
    try:
        line = out.line(START_SECONDS).strip()
    except Silent:
        line = ""
    if line.startswith("listening on "):
        return proc, line
    stop_process(proc)
    if "is in use" in line:
        return None
    rest = out.rest(5).decode(errors="replace")
    raise AssertionError(f"the README's server command did not start: {line!r} {rest[-2000:]}")


@contextlib.contextmanager
def server(root: Path, env: dict):
    """The test server started by the README's command in `root` on a free port, for the
    block's length; gives the line it printed and the port."""
    for _ in range(START_ATTEMPTS):
        port = free_port()
        started = start_server(on_port(block("readme-server"), port), root, env)
        if started is not None:
            break
    else:
        raise AssertionError(f"no free port held for the README's server in {START_ATTEMPTS} attempts")
    proc, line = started
    try:
        yield line, port
    finally:
        stop_process(proc)


def run_in(python: str, env: dict, port: int, cwd: str = "/") -> str:
    """What the five lines print when another interpreter runs them."""
    result = subprocess.run([python, "-c", on_port(block("readme-example"), port)], cwd=cwd, env=env,
                            capture_output=True, text=True, timeout=RUN_SECONDS)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    return result.stdout


def run_here(port: int) -> str:
    """What the five lines print when this interpreter runs them (its module)."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(on_port(block("readme-example"), port), str(README), "exec"), {})  # noqa: S102 - the README's own lines
    return printed.getvalue()
