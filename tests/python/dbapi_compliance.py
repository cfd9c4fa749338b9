"""A DB-API 2.0 compliance suite that takes the driver as a parameter.

A test module binds it to one driver by defining the fixture `driver` (a `Driver`)
and importing the tests with `from dbapi_compliance import *`. The same suite runs
against tessaly and against pytds on the same test server: where pytds follows the
standard, a test that fails for pytds too points at the suite, not the driver.

Deviations a driver declares (`Driver.deviations`) are the documented ones:
  "rowcount_zero"  a statement the server reports no count for leaves rowcount 0
  "no_nextset"     the cursor has no nextset method
and, for reference drivers, their known departures from the standard:
  "no_connection_exceptions"  the exception classes are not connection attributes
  "dataerror_under_error"     DataError derives from Error, not DatabaseError
"""
from __future__ import annotations

import dataclasses
import datetime as dt
import itertools
import time
from typing import Callable

import pytest



@dataclasses.dataclass
class Driver:
    name: str
    module: object
    connect: Callable[[], object]
    deviations: frozenset = frozenset()

    def marker(self, name: str) -> str:
        style = self.module.paramstyle
        return {"named": f":{name}", "pyformat": f"%({name})s", "qmark": "?", "format": "%s",
                "numeric": f":{name[1:]}"}[style]

    def args(self, **values):
        """The parameter argument for markers made by `marker` in keyword order."""
        if self.module.paramstyle in ("named", "pyformat"):
            return values
        return tuple(values.values())


_seq = itertools.count(1)


@pytest.fixture
def con(driver):
    c = driver.connect()
    yield c
    try:
        c.close()
    except driver.module.Error:
        pass


@pytest.fixture
def table(driver, con):
    """A fresh two-column table; dropped afterwards."""
    name = f"dbapi_{driver.name}_{next(_seq)}_{int(time.time() * 1000) % 100000}"
    cur = con.cursor()
    cur.execute(f"create table {name} (name varchar(20), n int)")
    con.commit()
    yield name
    # The test server lets one open transaction own the whole store, so the drop goes
    # through the test's own connection while it lives, a fresh one only after it closed.
    fresh = None
    try:
        cur = con.cursor()
    except Exception:
        con = fresh = driver.connect()
        cur = con.cursor()
    try:
        cur.execute(f"drop table {name}")
        con.commit()
    except driver.module.Error:
        pass
    finally:
        if fresh is not None:
            fresh.close()


SAMPLES = ["Carlton Cold", "Carlton Draft", "Mountain Goat", "Redback", "Victoria Bitter", "XXXX"]


def _fill(driver, con, table):
    cur = con.cursor()
    for i, name in enumerate(SAMPLES):
        cur.execute(f"insert into {table} (name, n) values ({driver.marker('name')}, {driver.marker('n')})",
                    driver.args(name=name, n=i))
    con.commit()
    return cur


# -- module interface --------------------------------------------------------------


def test_module_attributes(driver):
    m = driver.module
    assert m.apilevel == "2.0"
    assert m.threadsafety in (0, 1, 2, 3)
    assert m.paramstyle in ("qmark", "numeric", "named", "format", "pyformat")


def test_exception_tree(driver):
    m = driver.module
    assert issubclass(m.Warning, Exception)
    assert issubclass(m.Error, Exception)
    for name in ("InterfaceError", "DatabaseError"):
        assert issubclass(getattr(m, name), m.Error), name
    if "dataerror_under_error" in driver.deviations:
        assert issubclass(m.DataError, m.Error)
    else:
        assert issubclass(m.DataError, m.DatabaseError)
    for name in ("OperationalError", "IntegrityError", "InternalError", "ProgrammingError",
                 "NotSupportedError"):
        assert issubclass(getattr(m, name), m.DatabaseError), name


def test_exceptions_as_connection_attributes(driver, con):
    m = driver.module
    if "no_connection_exceptions" in driver.deviations:
        pytest.skip(f"{driver.name} leaves out this optional extension")
    for name in ("Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
                 "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError"):
        assert getattr(con, name) is getattr(m, name), name


def test_constructors(driver):
    m = driver.module
    assert m.Date(2002, 12, 25) == dt.date(2002, 12, 25)
    assert m.Time(13, 45, 30) == dt.time(13, 45, 30)
    assert m.Timestamp(2002, 12, 25, 13, 45, 30) == dt.datetime(2002, 12, 25, 13, 45, 30)
    ticks = time.mktime((2002, 12, 25, 13, 45, 30, 0, 0, -1))
    assert m.DateFromTicks(ticks) == dt.date(2002, 12, 25)
    assert m.TimeFromTicks(ticks) == dt.time(13, 45, 30)
    assert m.TimestampFromTicks(ticks) == dt.datetime(2002, 12, 25, 13, 45, 30)
    assert bytes(m.Binary(b"Something")) == b"Something"
    assert bytes(m.Binary(b"")) == b""


# -- connection --------------------------------------------------------------------


def test_commit_and_rollback_exist(driver, con):
    con.commit()
    con.rollback()


def test_rollback_hides_uncommitted_rows(driver, con, table):
    cur = con.cursor()
    cur.execute(f"insert into {table} (name, n) values ('gone', 1)")
    con.rollback()
    cur.execute(f"select count(*) from {table}")
    assert cur.fetchone()[0] == 0


def test_commit_shows_rows_to_another_connection(driver, con, table):
    cur = con.cursor()
    cur.execute(f"insert into {table} (name, n) values ('kept', 1)")
    con.commit()
    # Closing rolls back whatever is open, so the row that outlives it was committed.
    con.close()
    other = driver.connect()
    try:
        oc = other.cursor()
        oc.execute(f"select name from {table}")
        assert oc.fetchall()[0][0] == "kept"
    finally:
        other.close()


def test_close_connection(driver):
    c = driver.connect()
    cur = c.cursor()
    c.close()
    with pytest.raises(driver.module.Error):
        cur.execute("select 1")
    with pytest.raises(driver.module.Error):
        c.commit()
    with pytest.raises(driver.module.Error):
        c.cursor()


# -- cursor ------------------------------------------------------------------------


def test_cursor_isolation(driver, con, table):
    cur1, cur2 = con.cursor(), con.cursor()
    cur1.execute(f"insert into {table} (name, n) values ('Victoria Bitter', 1)")
    cur2.execute(f"select name from {table}")
    rows = cur2.fetchall()
    assert len(rows) == 1 and rows[0][0] == "Victoria Bitter"


def test_description(driver, con, table):
    cur = con.cursor()
    cur.execute(f"insert into {table} (name, n) values ('x', 1)")
    assert cur.description is None, "description of a non-query"
    cur.execute(f"select name, n from {table}")
    d = cur.description
    assert len(d) == 2
    assert all(len(item) == 7 for item in d)
    assert d[0][0].lower() == "name"
    assert d[0][1] == driver.module.STRING
    assert d[1][1] == driver.module.NUMBER
    cur.execute(f"create table {table}_d (c int)")
    assert cur.description is None, "description of a CREATE TABLE"
    cur.execute(f"drop table {table}_d")


def test_rowcount(driver, con, table):
    cur = con.cursor()
    assert cur.rowcount == -1
    cur.execute(f"create table {table}_r (c int)")
    expected = (0,) if "rowcount_zero" in driver.deviations else (-1,)
    assert cur.rowcount in expected
    cur.execute(f"drop table {table}_r")
    cur.execute(f"insert into {table} (name, n) values ('a', 1)")
    assert cur.rowcount == 1
    cur.execute(f"insert into {table} (name, n) values ('b', 2)")
    cur.execute(f"select name from {table}")
    assert cur.rowcount in (-1, 2)


def test_close_cursor(driver, con):
    cur = con.cursor()
    cur.close()
    with pytest.raises(driver.module.Error):
        cur.execute("select 1")
    with pytest.raises(driver.module.Error):
        cur.fetchone()


def test_execute_with_parameters(driver, con, table):
    cur = con.cursor()
    cur.execute(f"insert into {table} (name, n) values ({driver.marker('name')}, {driver.marker('n')})",
                driver.args(name="Cooper's", n=7))
    assert cur.rowcount in (-1, 1)
    cur.execute(f"select name, n from {table}")
    assert [tuple(r) for r in cur.fetchall()] == [("Cooper's", 7)]


def test_executemany(driver, con, table):
    cur = con.cursor()
    sql = f"insert into {table} (name, n) values ({driver.marker('name')}, {driver.marker('n')})"
    cur.executemany(sql, [driver.args(name=s, n=i) for i, s in enumerate(SAMPLES[:3])])
    assert cur.rowcount in (-1, 3)
    cur.execute(f"select name from {table} order by n")
    assert [r[0] for r in cur.fetchall()] == SAMPLES[:3]


def test_fetch_without_result_raises(driver, con, table):
    cur = con.cursor()
    with pytest.raises(driver.module.Error):
        cur.fetchone()
    cur.execute(f"insert into {table} (name, n) values ('x', 1)")
    with pytest.raises(driver.module.Error):
        cur.fetchone()


def test_fetchone(driver, con, table):
    cur = con.cursor()
    cur.execute(f"select name from {table}")
    assert cur.fetchone() is None
    assert cur.rowcount in (-1, 0)
    cur.execute(f"insert into {table} (name, n) values ('Victoria Bitter', 1)")
    cur.execute(f"select name from {table}")
    r = cur.fetchone()
    assert len(r) == 1 and r[0] == "Victoria Bitter"
    assert cur.fetchone() is None
    assert cur.rowcount in (-1, 1)


def test_fetchmany(driver, con, table):
    cur = _fill(driver, con, table)
    cur.execute(f"select name from {table} order by n")
    assert len(cur.fetchmany()) == 1, "the default arraysize is 1"
    cur.arraysize = 10
    assert len(cur.fetchmany(3)) == 3
    assert len(cur.fetchmany(4)) == 2
    assert len(cur.fetchmany(4)) == 0
    cur.execute(f"select name from {table} order by n")
    got = cur.fetchmany()
    assert [r[0] for r in got] == SAMPLES, "arraysize 10 reads all six rows"
    cur.arraysize = 4
    cur.execute(f"select name from {table} order by n")
    assert len(cur.fetchmany()) == 4
    assert len(cur.fetchmany()) == 2
    assert len(cur.fetchmany()) == 0
    cur.execute(f"select name from {table} where 1 = 0")
    assert len(cur.fetchmany()) == 0


def test_fetchall(driver, con, table):
    cur = _fill(driver, con, table)
    cur.execute(f"select name from {table}")
    rows = cur.fetchall()
    assert sorted(r[0] for r in rows) == SAMPLES
    assert len(cur.fetchall()) == 0
    cur.execute(f"select name from {table} where 1 = 0")
    assert len(cur.fetchall()) == 0


def test_mixed_fetch(driver, con, table):
    cur = _fill(driver, con, table)
    cur.execute(f"select name from {table} order by n")
    r1 = cur.fetchone()
    r23 = cur.fetchmany(2)
    r4 = cur.fetchone()
    r56 = cur.fetchall()
    assert cur.fetchone() is None
    names = [r1[0]] + [r[0] for r in r23] + [r4[0]] + [r[0] for r in r56]
    assert names == SAMPLES


def test_arraysize(driver, con):
    cur = con.cursor()
    assert cur.arraysize == 1
    cur.arraysize = 7
    assert cur.arraysize == 7


def test_setinputsizes_and_setoutputsize(driver, con, table):
    cur = con.cursor()
    cur.setinputsizes((25,))
    cur.setoutputsize(1000)
    cur.setoutputsize(2000, 0)
    cur.execute(f"select name from {table}")
    assert len(cur.fetchall()) == 0


def test_none_values(driver, con, table):
    cur = con.cursor()
    cur.execute(f"insert into {table} (name, n) values ({driver.marker('name')}, {driver.marker('n')})",
                driver.args(name=None, n=None))
    cur.execute(f"select name, n from {table}")
    assert tuple(cur.fetchone()) == (None, None)


def test_binary_round_trip(driver, con):
    cur = con.cursor()
    name = f"dbapi_{driver.name}_b{next(_seq)}"
    cur.execute(f"create table {name} (b varbinary(100))")
    try:
        cur.execute(f"insert into {name} (b) values ({driver.marker('b')})",
                    driver.args(b=driver.module.Binary(b"\x00\x01\xfe\xff")))
        cur.execute(f"select b from {name}")
        assert cur.description[0][1] == driver.module.BINARY
        assert bytes(cur.fetchone()[0]) == b"\x00\x01\xfe\xff"
    finally:
        cur.execute(f"drop table {name}")
        con.commit()


def test_nextset(driver, con):
    cur = con.cursor()
    if "no_nextset" in driver.deviations:
        assert not hasattr(cur, "nextset")
        return
    cur.execute("select 1; select 2")
    assert cur.fetchall()[0][0] == 1
    assert cur.nextset()
    assert cur.fetchall()[0][0] == 2
    assert not cur.nextset()


__all__ = [name for name in dir() if name.startswith("test_")] + ["con", "table"]
