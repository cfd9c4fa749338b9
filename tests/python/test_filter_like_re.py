"""The filter language's LIKE must agree with a regular-expression translation of
its rules: "%" and "*" any run, "_" one character, a backslash before "%", "*",
"_" or a backslash makes it literal, and the pattern covers the whole value. The
C++ test LikeOracle.MatchesFromFile does the matching."""

import os
import random
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("TESSALY_TESTS_DATASET", ROOT / "build" / "asan" / "tests" / "tests_dataset"))


def to_regex(pattern):
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern) and pattern[i + 1] in "%*_\\":
            out.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        if c in "%*":
            out.append(".*")
        elif c == "_":
            out.append(".")
        else:
            out.append(re.escape(c))
        i += 1
    return "".join(out)


def cases():
    rng = random.Random(20260214)
    fixed = [
        ("Alice", "A%"),
        ("alice", "A%"),
        ("100%", "100\\%"),
        ("1000", "100\\%"),
        ("a_c", "a\\_c"),
        ("abc", "a\\_c"),
        ("", ""),
        ("", "%"),
        ("a\\", "a\\"),
        ("a\\b", "a\\\\b"),
    ]
    generated = []
    for _ in range(3000):
        value = "".join(rng.choice("ab_%\\") for _ in range(rng.randint(0, 6)))
        pattern = "".join(rng.choice("ab_%*\\") for _ in range(rng.randint(0, 6)))
        generated.append((value, pattern))
    return fixed + generated


def test_like_agrees_with_re(tmp_path):
    if not BINARY.exists():
        pytest.skip(f"{BINARY} is not built")
    pairs = cases()
    src = tmp_path / "like.bin"
    dst = tmp_path / "like.out"
    src.write_bytes(b"".join(v.encode() + b"\0" + p.encode() + b"\0" for v, p in pairs))
    env = dict(os.environ, TESSALY_LIKE_CASES=str(src), TESSALY_LIKE_OUT=str(dst))
    run = subprocess.run(
        [str(BINARY), "--gtest_filter=LikeOracle.*", "--gtest_brief=1"],
        env=env,
        capture_output=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    got = dst.read_text()
    assert len(got) == len(pairs)
    wrong = [
        (v, p)
        for (v, p), g in zip(pairs, got)
        if (g == "1") != bool(re.fullmatch(to_regex(p), v, re.S))
    ]
    assert not wrong, wrong[:20]


def test_translation_is_strict():
    assert re.fullmatch(to_regex("A%"), "Alice")
    assert not re.fullmatch(to_regex("A"), "AB")
    assert not re.fullmatch(to_regex("100\\%"), "1000")
