"""`pip install --no-build-isolation` from a clean copy of the tree builds the module
with the project's CMake (Release) and installs it; the installed module imports
from anywhere, and in the virtual environment it runs the demo's statements. Both
forms the README shows: --target DIR, and a virtual environment made with
--system-site-packages (Debian's Python refuses installs outside one). In the virtual
environment it also runs the README's first query as printed there, with a free port in
place of the README's 1433.

The copy holds what git tracks (plus new files not ignored), so a build directory or
an installed node_modules of the working tree never leaks into it. The second
install reuses the copy's build directory, so the tree is compiled once. Set
TESSALY_SKIP_INSTALL=1 to leave these tests out of a quick local run."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import readme_example

ROOT = Path(__file__).resolve().parents[2]
TIMEOUT = 3600

pytestmark = pytest.mark.skipif(os.environ.get("TESSALY_SKIP_INSTALL") == "1", reason="TESSALY_SKIP_INSTALL=1")


def clean_env():
    """No sanitizer runtime, no build-tree module: a plain interpreter and build."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "PYTHONMALLOC", "PYTHONPATH", "TESSALY_MODULE_DIR")
           and not k.endswith("SAN_OPTIONS")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env["PIP_NO_INDEX"] = "1"
    return env


def run(args, cwd, **extra):
    result = subprocess.run(args, cwd=cwd, env=dict(clean_env(), **extra), capture_output=True, text=True,
                            timeout=TIMEOUT)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
    return result.stdout


@pytest.fixture(scope="module")
def source_copy(tmp_path_factory):
    copy = tmp_path_factory.mktemp("install") / "src"
    listing = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=ROOT,
                             env=clean_env(), capture_output=True, timeout=120)
    if listing.returncode != 0:
        # Not a git checkout: everything but build trees and installed packages.
        shutil.copytree(ROOT, copy, ignore=shutil.ignore_patterns("build*", "node_modules", ".git", "__pycache__"))
        return copy
    for name in filter(None, listing.stdout.decode().split("\0")):
        source = ROOT / name
        if source.is_file():
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, copy / name)
    return copy


IMPORT_CHECK = "import tessaly; print(tessaly.version, tessaly.Binary('x') == b'x', tessaly.__file__)"


def test_pip_install_target(source_copy, tmp_path):
    target = tmp_path / "target"
    run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--target", str(target), str(source_copy)],
        cwd=tmp_path)
    out = run([sys.executable, "-c", IMPORT_CHECK], cwd="/", PYTHONPATH=str(target)).split()
    assert out[:2] == ["1.3.0", "True"] and out[2].startswith(str(target))


def test_pip_install_into_a_virtual_environment(source_copy, tmp_path):
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], cwd=tmp_path)
    python = str(venv / "bin" / "python")
    run([python, "-m", "pip", "install", "--no-build-isolation", str(source_copy)], cwd=tmp_path)
    out = run([python, "-c", IMPORT_CHECK], cwd="/").split()
    assert out[:2] == ["1.3.0", "True"] and out[2].startswith(str(venv))
    assert "Version: 1.3.0" in run([python, "-m", "pip", "show", "tessaly"], cwd=tmp_path)
    # The demo's statements through the installed module (the copy has no build tree for
    # the demo to find, and the module's folder is printed): every value read back
    # equals what was sent.
    out = run([python, str(source_copy / "scripts" / "demo.py")], cwd="/")
    assert f"from {venv}" in out and "a row of every common type:" in out and "differs" not in out, out
    # The README's five lines as printed, against the server its command starts, on a free
    # port in place of the README's 1433 (which another server of the machine may hold).
    with readme_example.server(source_copy, clean_env()) as (line, port):
        assert line == f"listening on 127.0.0.1:{port}"
        printed = readme_example.run_in(python, clean_env(), port)
    assert printed == readme_example.block("readme-output"), printed
