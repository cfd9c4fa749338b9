"""The TimeKind key against the test server. The connection keeps the kind for the
data-access layer; no value is converted by it: date-time values travel as their own
clock times and offset values keep their offset, under every kind and whatever the
process's own time zone is."""

import datetime
import os
import time
import uuid

import pytest

from conftest import connect_string

# (A name outside these, such as "sometime", is refused: tests/python/test_connection.py.)
KINDS = ["Local", "UTC", "tkLocal", "tkUTC", "utc"]
FAR_EAST = datetime.timezone(datetime.timedelta(hours=13, minutes=45))
COLUMNS = [
    ("datetime2(6)", datetime.datetime(2021, 3, 28, 2, 30, 0, 123456)),
    ("datetimeoffset(6)", datetime.datetime(2020, 12, 31, 23, 59, 59, 999999, tzinfo=FAR_EAST)),
    ("date", datetime.date(2000, 2, 29)),
    ("time(6)", datetime.time(23, 0, 0, 500000)),
]


@pytest.fixture
def far_zone():
    """The process runs 13:45 east of UTC: a value moved between local time and UTC
    would differ by hours, and its day too."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = "ZZZ-13:45"
    time.tzset()
    yield
    if saved is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = saved
    time.tzset()


@pytest.mark.parametrize("kind", KINDS)
def test_no_time_kind_moves_a_value(tessaly, tds_server, far_zone, kind):
    text = connect_string(tds_server, TimeKind=kind)
    conn = tessaly.connect(text)
    try:
        assert "TimeKind=" + kind in conn.connectstring
        cur = conn.cursor()
        table = "tk_" + uuid.uuid4().hex[:12]
        cur.execute(f"CREATE TABLE {table} (n int, "
                    + ", ".join(f"c{i} {t}" for i, (t, _) in enumerate(COLUMNS)) + ")")
        sent = [value for _, value in COLUMNS]
        cur.execute(f"INSERT INTO {table} VALUES (1, ?, ?, ?, ?)", sent)
        cur.execute(f"SELECT c0, c1, c2, c3 FROM {table}")
        back = list(cur.fetchone())
        assert back == sent
        assert back[1].utcoffset() == FAR_EAST.utcoffset(None)
        # Values the server makes itself come back as it wrote them.
        cur.execute("SELECT CAST('2020-06-01 12:00:00.5' AS datetime2(6)), "
                    "CAST('2020-06-01 12:00:00 -05:30' AS datetimeoffset(0))")
        naive, aware = cur.fetchone()
        assert naive == datetime.datetime(2020, 6, 1, 12, 0, 0, 500000)
        assert (aware.hour, aware.utcoffset()) == (12, -datetime.timedelta(hours=5, minutes=30))
        cur.execute(f"DROP TABLE {table}")
    finally:
        conn.close()
