"""Import: a failure leaves nothing half-built, and the library exports one symbol."""

import os
import subprocess
import sys

from conftest import MODULE_DIR, module_env

FAILING_THEN_WORKING = r"""
import sys
sys.modules["datetime"] = None
try:
    import tessaly
except ImportError as e:
    print("first:", isinstance(e, ImportError), "datetime" in str(e))
else:
    raise SystemExit("the import should have failed")
del sys.modules["datetime"]
import tessaly
print("second:", tessaly.version, tessaly.Timestamp(2020, 1, 2), tessaly.Binary(b"x") == b"x")
"""


def test_a_failed_import_is_followed_by_a_working_one():
    run = subprocess.run([sys.executable, "-c", FAILING_THEN_WORKING], env=module_env(),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["first: True True", "second: 1.3.0 2020-01-02 00:00:00 True"]


REIMPORT = r"""
import sys, tessaly
first = tessaly
del sys.modules["tessaly"]
import tessaly
assert tessaly.NaN == first.NaN and tessaly.Error is first.Error
del first
import gc; gc.collect()
print(tessaly.Binary("x") == "x", -tessaly.Infinity)
"""


def test_importing_again_after_removal_keeps_working():
    run = subprocess.run([sys.executable, "-c", REIMPORT], env=module_env(), capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("True <tessaly.-Infinity object")


def test_only_the_init_function_is_exported():
    library = next(MODULE_DIR.glob("tessaly*.so"))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    run = subprocess.run(["nm", "-D", "--defined-only", str(library)], env=env, capture_output=True, text=True,
                         check=True, timeout=60)
    symbols = [line.split()[-1] for line in run.stdout.splitlines() if line.split()[1] in "TDBRVWiu"]
    assert symbols == ["PyInit_tessaly"]


NO_BUNDLE = r"""
import tessaly
print(tessaly.version)
"""


def test_the_import_needs_no_certificate_bundle_and_no_home():
    # The trust store finds its bundle on first use, and without HOME no
    # revocation-list cache is kept: neither may stop the module from loading.
    env = {k: v for k, v in module_env().items() if k != "HOME"}
    env["SSL_CERT_FILE"] = "/nonexistent/bundle.pem"
    env["SSL_CERT_DIR"] = "/nonexistent"
    run = subprocess.run([sys.executable, "-c", NO_BUNDLE], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "1.3.0"
