"""The syntax check (scripts/check_standalone.py) reports a source that does not compile
alone even where a header it reads precompiled would have hidden the fault."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CLANG = shutil.which("clang++")

pytestmark = pytest.mark.skipif(CLANG is None, reason="the check precompiles with clang++")

HELPER = "#pragma once\ninline int helper() { return 1; }\n"
# Two sources that include the header, so that it is worth precompiling as an anchor.
SHARED = {
    "runtime/helper.h": HELPER,
    "runtime/two.cpp": '#include "runtime/helper.h"\nint two() { return helper(); }\n',
    "runtime/three.cpp": '#include "runtime/helper.h"\nint three() { return helper(); }\n',
}


def run_check(tmp_path, files, relative=False):
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "check_standalone.py", tmp_path / "scripts")
    build = tmp_path / "build"
    build.mkdir()
    entries = []
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8", newline="")
        if name.endswith(".cpp"):
            # A compile database may name the source and include folder from the build.
            source = os.path.join("..", name) if relative else str(path)
            entries.append({"directory": str(build), "file": source,
                            "arguments": [CLANG, "-std=c++20", "-I.." if relative else f"-I{tmp_path}",
                                          "-o", "x.o", "-c", source]})
    (build / "compile_commands.json").write_text(json.dumps(entries))
    # The module suite may preload a sanitizer runtime: the compiler is run without it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    return subprocess.run([sys.executable, str(tmp_path / "scripts" / "check_standalone.py"), str(build), "2"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, timeout=120,
                          cwd=tmp_path.parent)


def test_sources_that_compile_alone_pass(tmp_path):
    proc = run_check(tmp_path, SHARED)
    assert proc.returncode == 0, proc.stdout
    assert "2 of 2 sources read one of 1 headers" in proc.stdout


def test_paths_relative_to_the_build_folder(tmp_path):
    files = dict(SHARED, **{"runtime/one.cpp": "int one() { return helper(); }\n"})
    proc = run_check(tmp_path, files, relative=True)
    assert proc.returncode == 1, proc.stdout
    assert "runtime/one.cpp does not compile alone" in proc.stdout
    assert "2 of 3 sources compile alone" in proc.stdout


# Each source uses helper() where, compiled alone, it has none.
FAULTS = {
    "include in a block comment": '/*\n#include "runtime/helper.h"\n*/\nint one() { return helper(); }\n',
    "#endif in a comment": '#ifdef NEVER\n/*\n#endif\n*/\n#include "runtime/helper.h"\n#endif\n'
                           "int one() { return helper(); }\n",
    "include in a raw string": 'const char* text = R"(\n#include "runtime/helper.h"\n)";\n'
                               "int one() { return helper(); }\n",
    "include inside a namespace": 'namespace inner {\n#include "runtime/helper.h"\n}\n'
                                  "int one() { return ::helper(); }\n",
    "use ahead of the include": 'int one();\nint early = helper();\n#include "runtime/helper.h"\n',
    "macro set by an earlier header": '#include "runtime/first.h"\n#include "runtime/helper.h"\n'
                                      "int one() { return helper(); }\n",
    "macro set ahead of a standard header": "#define vector 1\n#include <vector>\nint one() { return 1; }\n",
}
EARLIER = {
    "runtime/first.h": "#pragma once\n#define TESSALY_NO_HELPER 1\n",
    "runtime/helper.h": "#pragma once\n#ifndef TESSALY_NO_HELPER\ninline int helper() { return 1; }\n#endif\n",
}


@pytest.mark.parametrize("case", sorted(FAULTS))
def test_a_source_that_fails_alone_is_reported(tmp_path, case):
    files = dict(SHARED, **{"runtime/one.cpp": FAULTS[case]})
    if "earlier header" in case:
        files.update(EARLIER)
    proc = run_check(tmp_path, files)
    assert proc.returncode == 1, proc.stdout
    assert "runtime/one.cpp does not compile alone" in proc.stdout
    assert "2 of 3 sources compile alone" in proc.stdout


@pytest.mark.parametrize("folder", ["tests/ssh", "bench"])
def test_test_and_benchmark_sources_are_checked_too(tmp_path, folder):
    # A plain build compiles the test programs (and the benchmark tree its programs)
    # one source at a time: one that forgot a header fails there, also where it reads
    # the test framework precompiled beneath its neighbours' anchor.
    framework = "#include <gtest/gtest.h>\n" if folder.startswith("tests") else ""
    files = dict(SHARED, **{
        f"{folder}/test_one.cpp": framework + "int one() { return helper(); }\n",
        f"{folder}/test_two.cpp": framework + '#include "runtime/helper.h"\nint two() { return helper(); }\n',
        f"{folder}/test_three.cpp": framework + '#include "runtime/helper.h"\nint three() { return helper(); }\n',
    })
    proc = run_check(tmp_path, files)
    assert proc.returncode == 1, proc.stdout
    assert f"{folder}/test_one.cpp does not compile alone" in proc.stdout
    assert "4 of 5 sources compile alone" in proc.stdout
