"""Faults of the caller's making against the TDS test server: the classes a pyodbc user
expects (ProgrammingError, pytds gives the same for 2812 and 4121 on this server), kept
the module's operational errors as well, and texts that say which parameter and why."""

import datetime
import decimal
import re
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


MARKERS = " (its markers are ? and :name; %s and %(name)s are no markers here)"


@pytest.mark.parametrize("call, text", [
    (lambda cur: cur.execute("SELECT ?, ?", (1,)),
     "incorrect number of parameter values: the statement takes 2, parameter set 1 gives 1"),
    (lambda cur: cur.executemany("SELECT ?, ?", [(1, 2), (1, 2), (1, 2, 3)]),
     "incorrect number of parameter values: the statement takes 2, parameter set 3 gives 3" + MARKERS),
    # %s is no marker here: the count alone did not say why the statement took none
    (lambda cur: cur.execute("SELECT %s", (1,)),
     "incorrect number of parameter values: the statement takes 0, parameter set 1 gives 1" + MARKERS),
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
    # bound by name, named by its name (it was "parameter 1"); by place, by its place
    (lambda cur: cur.execute("SELECT :v", {"v": uuid.UUID(int=1)}),
     "unsupported value type uuid.UUID for parameter `v` of parameter set 1"),
    (lambda cur: cur.executemany("UPDATE cf_t SET a = :a WHERE a = :b", [{"b": 1, "a": 2}, {"a": object(), "b": 1}]),
     "unsupported value type object for parameter `a` of parameter set 2"),
    (lambda cur: cur.execute("SELECT :v, :w", (1, uuid.UUID(int=1))),
     "unsupported value type uuid.UUID for parameter 2 of parameter set 1"),
    # an input size past 64 bits raised a bare OverflowError
    (lambda cur: (cur.setinputsizes(2**70), cur.execute("SELECT ?", ("a",))),
     "inputsize 1180591620717411303424 for parameter 1 is out of range"),
    (lambda cur: (cur.setinputsizes(None, -(2**64)), cur.execute("SELECT ?, ?", (1, "a"))),
     "inputsize -18446744073709551616 for parameter 2 is out of range"),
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


def test_an_unknown_built_in_function_is_a_programming_error(tessaly, conn):
    # 195 stayed OperationalError only, while 2812 and 4121 were ProgrammingError as well.
    with pytest.raises(tessaly.ProgrammingError) as info:
        conn.cursor().execute("SELECT nosuchfn(1)")
    assert isinstance(info.value, tessaly.OperationalError)
    assert info.value.error_code == "195"


def zone(**delta):
    return datetime.timezone(datetime.timedelta(**delta))


# (value, its text in the message)
OUT_OF_RANGE = [(v, repr(v)) for v in [2**127, -(10**38), decimal.Decimal("NaN"), decimal.Decimal("Infinity"),
                                       float("nan"), float("inf"), float("-inf")]] + [
    # DATETIMEOFFSET holds an instant of the years 1 to 9999 in UTC and an offset of whole
    # minutes within -14:00 to +14:00: these raised OperationalError "Invalid date-time
    # value -693594", "invalid parameter value" or the server's refusal of the request.
    (datetime.datetime(1, 1, 1, tzinfo=zone(hours=5)), "0001-01-01 00:00:00+05:00"),
    (datetime.datetime(9999, 12, 31, 23, tzinfo=zone(hours=-5)), "9999-12-31 23:00:00-05:00"),
    (datetime.datetime(2020, 1, 1, tzinfo=zone(hours=15)), "2020-01-01 00:00:00+15:00"),
    (datetime.datetime(2020, 1, 1, tzinfo=zone(hours=-14, minutes=-1)), "2020-01-01 00:00:00-14:01"),
    (datetime.datetime(2020, 1, 1, tzinfo=zone(hours=5, seconds=30)), "2020-01-01 00:00:00+05:00:30"),
    (datetime.datetime(2020, 1, 1, tzinfo=zone(microseconds=1)), "2020-01-01 00:00:00+00:00:00.000001"),
]


@pytest.mark.parametrize("value,shown", OUT_OF_RANGE, ids=[s for _, s in OUT_OF_RANGE])
def test_a_value_out_of_its_parameters_range_is_a_data_error(tessaly, conn, value, shown):
    # It was OperationalError only: PEP 249 gives values out of range DataError. A float
    # NaN or infinity went to the server, which answered with its error 8023.
    with pytest.raises(tessaly.DataError) as info:
        conn.cursor().execute("SELECT ?", (value,))
    assert isinstance(info.value, tessaly.OperationalError) and type(info.value).__name__ == "TdsDataError"
    assert str(info.value) == f"invalid parameter value {shown} for parameter 1 of parameter set 1"
    # Refused on this side: no server error code.
    assert not hasattr(info.value, "error_code") and not hasattr(info.value, "TDS_error_code")
    # A parameter bound by name is named, in a call too.
    with pytest.raises(tessaly.DataError, match=re.escape(f"invalid parameter value {shown} for parameter `v`")):
        conn.cursor().execute("SELECT :v", {"v": value})


@pytest.mark.parametrize("value", [
    datetime.datetime(2020, 1, 1, 12, 30, tzinfo=zone(hours=14)),
    datetime.datetime(2020, 1, 1, 12, 30, tzinfo=zone(hours=-14)),
    datetime.datetime(1, 1, 1, tzinfo=zone(hours=-5)),
    datetime.datetime(1, 1, 1, 5, tzinfo=zone(hours=5)),
    datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=datetime.timezone.utc),
    datetime.datetime(9999, 12, 31, 1, tzinfo=zone(hours=1, minutes=30)),
])
def test_a_datetimeoffset_at_the_edges_of_its_range_goes_and_comes_back(conn, value):
    cur = conn.cursor()
    cur.execute("SELECT ? AS v", (value,))
    got = cur.fetchall()[0][0]
    assert got == value and got.utcoffset() == value.utcoffset()


@pytest.mark.parametrize("sizes,value", [((float,), "nan"), ((float,), "-inf"), ((float,), float("inf")),
                                         ((), decimal.Decimal("-Infinity"))])
def test_nan_and_infinity_for_a_float_parameter_are_refused_before_sending(tessaly, conn, tds_instance, sizes,
                                                                          value):
    server = tds_instance[0]
    cur = conn.cursor()
    cur.setinputsizes(*sizes)
    last = [id(r) for r in server.requests.entries()[-1:]]
    with pytest.raises(tessaly.DataError, match=re.escape(f"invalid parameter value {value!r} for parameter 1")):
        cur.execute("SELECT ? AS f", (value,))
    assert [id(r) for r in server.requests.entries()[-1:]] == last
