"""The README's first query runs as printed against the built module: the server
command, the five lines and their output are taken from README.md itself, on a free port
in place of the README's 1433 (the install test runs the same through the installed
module)."""

from conftest import ROOT, bounded, peer_env
from readme_example import block, run_here, server


def test_the_readme_first_query_runs_as_printed(tessaly):
    with server(ROOT, peer_env()) as (line, port):
        assert line == f"listening on 127.0.0.1:{port}"
        outcome = bounded(lambda: run_here(port))
    assert outcome == {"value": block("readme-output")}, outcome
