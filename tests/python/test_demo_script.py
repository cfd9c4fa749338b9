"""scripts/demo.py run before the module is built says to build it first, in one line."""

import os
import subprocess
import sys

from conftest import ROOT


def test_the_demo_without_a_module_says_to_build_it(tmp_path):
    # It ended in a traceback: "ModuleNotFoundError: No module named 'tessaly'".
    env = dict(os.environ, PYTHONPATH=str(tmp_path), PYTHONNOUSERSITE="1")
    probe = subprocess.run([sys.executable, "-c", "import tessaly"], capture_output=True, env=env, timeout=60)
    if probe.returncode == 0:
        import pytest

        pytest.skip("a tessaly module is installed for this Python")
    r = subprocess.run([sys.executable, str(ROOT / "scripts" / "demo.py")], capture_output=True, text=True,
                       env=env, timeout=60)
    assert r.returncode == 2 and r.stdout == "", (r.stdout, r.stderr)
    assert "Traceback" not in r.stderr, r.stderr
    assert r.stderr.splitlines() == [
        f"demo: the tessaly module is not built: none in PYTHONPATH ({tmp_path}). Build it first with "
        "`bash scripts/setup.sh` (it goes to build/release/python), or install it (README, \"Installing the "
        "module\")."], r.stderr
