"""The SQL Server layer's oracle files are what their generators make today: the
T-SQL token boundaries come from python3-sqlparse and the connection strings from a
transcription of the key table, and the C++ tests read the committed files. A file
that no longer matches its generator (a sqlparse upgrade that reads T-SQL
differently, an edited table) fails here."""

import subprocess
import sys
from pathlib import Path

import pytest

VECTORS = Path(__file__).resolve().parents[1] / "vectors"
PY = "/usr/bin/python3" if Path("/usr/bin/python3").exists() else sys.executable


@pytest.mark.parametrize(
    "script, output",
    [("sql/make_tsql_tokens.py", "sql/tsql_tokens.vec"), ("connstr/make_vectors.py", "connstr/mssql_keys.vec")],
)
def test_committed_vectors_match_their_generator(tmp_path, script, output):
    fresh = tmp_path / "fresh.vec"
    subprocess.run([PY, str(VECTORS / script), str(fresh)], check=True, timeout=120)
    assert fresh.read_bytes() == (VECTORS / output).read_bytes()
