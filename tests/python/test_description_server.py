"""cursor.description against the TDS test server: internal_size is the column's size as
declared (characters for text, bytes for binary and GUID values, digits for decimals), as
pyodbc gives it; an unnamed column's name is None (pytds gives '' on the same server)."""

import pytest

pytds = pytest.importorskip("pytds")

# (column expression, name, display_size, internal_size, precision, scale)
COLUMNS = [
    ("CAST(N'a' AS nvarchar(40)) AS a", "a", 40, 40, None, None),
    ("CAST('b' AS varchar(30)) AS b", "b", 30, 30, None, None),
    ("CAST(0x01 AS varbinary(10)) AS c", "c", None, 10, None, None),
    ("CAST(0x01 AS binary(6)) AS d", "d", 6, 6, None, None),
    ("NEWID() AS e", "e", 38, 16, None, None),
    ("CAST(1 AS decimal(18, 4)) AS f", "f", None, 18, 18, 4),
    ("CAST(1 AS int) AS g", "g", None, 4, None, None),
]


@pytest.mark.parametrize("expr, name, display, internal, precision, scale", COLUMNS)
def test_internal_size_is_the_declared_size_of_the_column(conn, expr, name, display, internal, precision,
                                                           scale):
    cur = conn.cursor()
    cur.execute(f"SELECT {expr}")
    # nvarchar(40) gave 10, varchar(30) 93, varbinary(10) 12, uniqueidentifier 41, decimal(18,4) 34.
    assert tuple(cur.description[0])[:6] == (name, cur.description[0][1], display, internal, precision, scale)


def test_an_unnamed_column_is_named_none(conn, tds_login):
    cur = conn.cursor()
    cur.execute("SELECT 1 AS a, 3")
    # It was named '_0', the record set's own name for it.
    assert [d[0] for d in cur.description] == ["a", None]
    assert "name=" in repr(cur.description[1])
    a = tds_login
    with pytds.connect(dsn=a["host"], port=a["port"], user=a["user"], password=a["password"],
                       database=a["database"], autocommit=True) as p:
        pc = p.cursor()
        pc.execute("SELECT 1 AS a, 3")
        assert [d[0] for d in pc.description] == ["a", ""]


def test_a_description_item_behaves_as_the_tuple_of_its_values(tessaly, conn, tds_login):
    cur = conn.cursor()
    cur.execute("SELECT CAST(1 AS int) AS a, CAST(2.5 AS decimal(9, 2)) AS b")
    item, other = cur.description
    values = tuple(item)
    assert len(values) == 7 and values[0] == "a"
    # Slicing raised TypeError, and an item never equalled the tuple of its own values.
    assert item[:2] == values[:2] and item[::-1] == values[::-1] and item[-1] == values[-1]
    assert item == values and values == item and item != other and item != tuple(other)
    assert hash(item) == hash(values) and {item: 1}[values] == 1
    assert item < tuple(other) or item > tuple(other)
    assert type(item).__name__ == "description" and item.name == "a" and other.scale == 2
    assert cur.description == tuple(tuple(d) for d in cur.description)
    # As a peer gives it: pytds's items are plain tuples of the same values.
    a = tds_login
    with pytds.connect(dsn=a["host"], port=a["port"], user=a["user"], password=a["password"],
                       database=a["database"], autocommit=True) as p:
        pc = p.cursor()
        pc.execute("SELECT CAST(1 AS int) AS a")
        assert pc.description[0][:1] == item[:1]


def test_lastrowid_is_none_and_says_so(tessaly, conn):
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS lr_t")
    cur.execute("CREATE TABLE lr_t (id int IDENTITY(1, 1), a int)")
    cur.execute("INSERT INTO lr_t (a) VALUES (5)")
    assert cur.lastrowid is None
    # The docstring said "The last identity value": it tells what to do instead.
    doc = type(cur).lastrowid.__doc__
    assert doc.startswith("Always None") and "SCOPE_IDENTITY()" in doc
    cur.execute("INSERT INTO lr_t (a) VALUES (6); SELECT CAST(SCOPE_IDENTITY() AS int)")
    assert cur.fetchall() == [(2,)]
    cur.execute("DROP TABLE lr_t")
