"""Faults of the caller's making against the TDS test server: the classes a pyodbc user
expects (ProgrammingError, pytds gives the same for 2812 and 4121 on this server), kept
the module's operational errors as well, and texts that say which parameter and why."""

import uuid

import pytest

from conftest import connect_string, start_tds_server
from test_statement_results_server import error_token

pytds = pytest.importorskip("pytds")

# SQL Server's 4121 for an unknown schema-qualified function (the test server gives none).
NO_FUNCTION = (error_token(4121, 16, 'Cannot find either column "dbo" or the user-defined function or '
                                     'aggregate "dbo.nf", or the name is ambiguous.')
               + bytes.fromhex("FD 0200 C100 0000000000000000")).hex()


@pytest.fixture(scope="module")
def no_function():
    info, server = start_tds_server(faults={"raw_replies": {"cf_no_function": NO_FUNCTION}})
    yield info
    server.stop()


def test_an_unknown_procedure_is_a_programming_error(tessaly, conn, tds_login):
    cur = conn.cursor()
    with pytest.raises(tessaly.ProgrammingError) as info:
        cur.execute("selec 1")  # read as a call of a procedure named selec: 2812
    # It was only OperationalError; the module's own class stays one of its bases.
    assert isinstance(info.value, tessaly.OperationalError)
    assert info.value.error_code == "2812"
    a = tds_login
    with pytds.connect(dsn=a["host"], port=a["port"], user=a["user"], password=a["password"],
                       database=a["database"], autocommit=True) as p:
        with pytest.raises(pytds.ProgrammingError):
            p.cursor().execute("selec 1")


def test_an_unknown_function_is_a_programming_error(tessaly, no_function):
    c = tessaly.connect(connect_string(no_function), autocommit=True)
    try:
        with pytest.raises(tessaly.ProgrammingError) as info:
            c.cursor().execute("SELECT dbo.nf(1) -- cf_no_function")
        assert isinstance(info.value, tessaly.OperationalError)
        assert info.value.error_code == "4121"
    finally:
        c.close()


@pytest.mark.parametrize("call, text", [
    (lambda cur: cur.execute("SELECT ?, ?", (1,)),
     "incorrect number of parameter values: the statement takes 2, parameter set 1 gives 1"),
    (lambda cur: cur.executemany("SELECT ?, ?", [(1, 2), (1, 2), (1, 2, 3)]),
     "incorrect number of parameter values: the statement takes 2, parameter set 3 gives 3"),
    (lambda cur: cur.execute("SELECT ?", ()),
     "incorrect number of parameter values: the statement takes 1, parameter set 1 gives 0"),
    (lambda cur: cur.execute("SELECT ?"),
     "incorrect number of parameter values: the statement takes 1, parameter set 1 gives 0"),
    (lambda cur: cur.execute("SELECT ?, ?", (1, uuid.UUID(int=5))),
     "unsupported value type uuid.UUID for parameter 2 of parameter set 1"),
    (lambda cur: cur.executemany("UPDATE cf_t SET a = ?", [(None,), (object(),)]),
     "unsupported value type object for parameter 1 of parameter set 2"),
    (lambda cur: cur.executemany("UPDATE cf_t SET a = ?", [(1,), (object(),)]),
     "unsupported value type object for parameter 1 of parameter set 2"),
])
def test_a_parameter_fault_names_the_parameter_and_is_a_programming_error(tessaly, conn, call, text):
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS cf_t")
    cur.execute("CREATE TABLE cf_t (a int)")
    # The count fault named neither count nor set; a refused type named neither the
    # parameter nor the type; both were only OperationalError.
    with pytest.raises(tessaly.ProgrammingError) as info:
        call(cur)
    assert str(info.value) == text
    assert isinstance(info.value, tessaly.OperationalError)
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]
