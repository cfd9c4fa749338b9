"""The date and time constructors against Python's own datetime."""

import datetime
import subprocess
import sys

import pytest

from conftest import module_env


@pytest.mark.parametrize("args,expected", [
    ((10, 20, 30.5), datetime.time(10, 20, 30, 500000)),
    ((10, 20, 30), datetime.time(10, 20, 30)),
    ((0, 0, 0.0000005), datetime.time(0, 0, 0, 0)),
    ((0, 0, 0.0000015), datetime.time(0, 0, 0, 2)),
    ((23, 59, 59.999999), datetime.time(23, 59, 59, 999999)),
])
def test_time(tessaly, args, expected):
    assert tessaly.Time(*args) == expected


def test_time_and_timestamp_keep_tzinfo(tessaly):
    zone = datetime.timezone(datetime.timedelta(hours=-5, minutes=-30))
    assert tessaly.Time(1, 2, 3, zone).tzinfo is zone
    assert tessaly.Time(1, 2, 3, None).tzinfo is None
    value = tessaly.Timestamp(2020, 2, 29, 1, 2, 3.25, zone)
    assert value == datetime.datetime(2020, 2, 29, 1, 2, 3, 250000, zone)
    assert value.tzinfo is zone


def test_timestamp_and_date(tessaly):
    assert tessaly.Timestamp(2020, 1, 2) == datetime.datetime(2020, 1, 2)
    assert tessaly.Timestamp(9999, 12, 31, 23, 59, 59.5) == datetime.datetime(9999, 12, 31, 23, 59, 59, 500000)
    assert tessaly.Date(1, 1, 1) == datetime.date(1, 1, 1)
    assert type(tessaly.Date(2020, 1, 2)) is datetime.date


@pytest.mark.parametrize("call", [
    lambda t: t.Date(2020, 13, 1),
    lambda t: t.Time(10, 20, 59.9999999),
    lambda t: t.Time(10, 20, 1e300),
    lambda t: t.Time(10, 20, float("nan")),
    lambda t: t.Timestamp(2020, 2, 30),
])
def test_values_datetime_refuses_raise_value_error(tessaly, call):
    with pytest.raises(ValueError):
        call(tessaly)


def test_ticks_out_of_range_are_programming_errors(tessaly):
    for ticks in (1e20, -1e20, float("inf"), float("nan"), 253402300800.0 * 2):
        with pytest.raises(tessaly.ProgrammingError, match="outside the range of dates"):
            tessaly.TimestampFromTicks(ticks)


TICKS_SCRIPT = r"""
import datetime, tessaly
for ticks in (0, 1.25, -0.5, 1700000000.75, 951782400):
    offset = datetime.datetime.now().astimezone().utcoffset()
    whole = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=ticks // 1) + offset
    micro = round((ticks - ticks // 1) * 1000000)
    assert tessaly.TimestampFromTicks(ticks) == whole.replace(microsecond=micro), ticks
    assert tessaly.DateFromTicks(ticks) == whole.date(), ticks
    assert tessaly.TimeFromTicks(ticks) == whole.time().replace(microsecond=micro), ticks
print(tessaly.DateFromTicks(0), tessaly.TimeFromTicks(1.25).microsecond, tessaly.TimeFromTicks(-0.5))
"""


@pytest.mark.parametrize("zone,line", [
    ("UTC0", "1970-01-01 250000 23:59:59.500000"),
    ("IST-5:30", "1970-01-01 250000 05:29:59.500000"),
    ("EST+5", "1969-12-31 250000 18:59:59.500000"),
])
def test_ticks_use_the_local_offset(zone, line):
    run = subprocess.run([sys.executable, "-c", TICKS_SCRIPT], env=module_env(TZ=zone),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == line
