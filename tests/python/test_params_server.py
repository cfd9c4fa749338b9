"""Parameter sets against the bundled test server, with pytds running the same
statements beside: rows drawn from generators, sequences that make their items on each
access, an iterator that fails halfway, numbers of several kinds in one column, text
that stands for a number, and a named parameter used twice."""

import decimal
import uuid

import pytest

pytds = pytest.importorskip("pytds")


@pytest.fixture
def peer(tds_login):
    c = pytds.connect(dsn=tds_login["host"], port=tds_login["port"], user=tds_login["user"],
                      password=tds_login["password"], database=tds_login["database"], autocommit=True)
    yield c
    c.close()


@pytest.fixture
def table(conn):
    name = "p_" + uuid.uuid4().hex[:12]
    yield name
    conn.cursor().execute(f"DROP TABLE IF EXISTS {name}")


def peer_rows(peer, sql, params=None):
    with peer.cursor() as cur:
        cur.execute(sql, params)
        return [tuple(r) for r in cur.fetchall()]


# 200 rows of (int, str of varying length, float); every object below is made afresh
# where it is handed over, so the interpreter frees it as soon as the caller moves on.
EXPECTED = [(i * 1000 + 7, "v" * (i % 97) + str(i), i / 7 + 0.5) for i in range(200)]


def fresh(row):
    a, b, c = row
    return (a + 1 - 1, "".join(list(b)), c * 1.0)


class MadeOnAccess:
    """A sequence of rows whose rows, and their items, are new objects on every access."""

    class Row:
        def __init__(self, row):
            self.row = row

        def __len__(self):
            return 3

        def __getitem__(self, k):
            if k >= 3:
                raise IndexError(k)
            return fresh(self.row)[k]

    def __len__(self):
        return len(EXPECTED)

    def __getitem__(self, i):
        if i >= len(EXPECTED):
            raise IndexError(i)
        return self.Row(EXPECTED[i])


def test_executemany_keeps_rows_from_generators_and_sequences(conn, peer, table):
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (a int, b nvarchar(200), c float)")
    select = f"SELECT a, b, c FROM {table} ORDER BY a"
    for source in [lambda: (fresh(r) for r in EXPECTED), MadeOnAccess]:
        cur.execute(f"DELETE FROM {table}")
        cur.executemany(f"INSERT INTO {table} VALUES (?, ?, ?)", source())
        assert cur.rowcount == len(EXPECTED)
        cur.execute(select)
        assert [tuple(r) for r in cur.fetchall()] == EXPECTED
        assert peer_rows(peer, select) == EXPECTED


def test_an_iterator_that_fails_halfway_inserts_nothing(conn, peer, table):
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (a int, b nvarchar(200), c float)")

    def failing():
        for n, row in enumerate(EXPECTED):
            if n == 100:
                raise ValueError("the row source failed")
            yield fresh(row)

    with pytest.raises(ValueError, match="the row source failed"):
        cur.executemany(f"INSERT INTO {table} VALUES (?, ?, ?)", failing())
    assert peer_rows(peer, f"SELECT COUNT(*) FROM {table}") == [(0,)]
    # The cursor goes on.
    cur.execute(f"SELECT COUNT(*) FROM {table}")
    assert cur.fetchone() == (0,)


def test_an_iterator_as_one_parameter_set_is_drained(conn, peer):
    cur = conn.cursor()
    cur.execute("SELECT ?, ?", (x for x in [5, "five"]))
    assert cur.fetchall() == [(5, "five")]
    cur.execute("SELECT ? + 1", iter([41]))
    assert cur.fetchall() == [(42,)]
    # A dict row and a sequence of the caller's own kind bind as well.
    cur.execute("SELECT ?, ?, ?", MadeOnAccess.Row(EXPECTED[3]))
    assert [tuple(r) for r in cur.fetchall()] == [EXPECTED[3]]
    assert peer_rows(peer, "SELECT %s, %s", [5, "five"]) == [(5, "five")]


def test_a_named_parameter_used_twice_is_one_value(conn, peer):
    cur = conn.cursor()
    for params in [{"a": 2}, {"A": 2}, (2,)]:
        cur.execute("SELECT :a + :a AS s, :a * 10 AS t", params)
        assert cur.fetchall() == [(4, 20)], params
    cur.execute("SELECT :a + :b + :a", {"a": 1, "b": 10})
    assert cur.fetchall() == [(12,)]
    with pytest.raises(conn.Error, match="incorrect number of parameter values"):
        cur.execute("SELECT :a + :a", (1, 2))
    assert peer_rows(peer, "SELECT %(a)s + %(a)s AS s, %(a)s * 10 AS t", {"a": 2}) == [(4, 20)]


def test_a_name_used_twice_is_declared_once_on_the_wire(conn, peer, tds_instance, table):
    server = tds_instance[0]
    cur = conn.cursor()
    tag = uuid.uuid4().hex[:8]
    cases = [
        # (statement, parameters, rows)
        (f"SELECT :a, :a AS x{tag}", (7,), [(7, 7)]),
        (f"SELECT :a, :b, :A AS y{tag}", {"a": "s", "b": 2}, [("s", 2, "s")]),
        # A NULL, typed by the server's description of the one variable.
        (f"SELECT :a, :a AS z{tag}", (None,), [(None, None)]),
    ]
    for sql, params, rows in cases:
        cur.execute(sql, params)
        assert [tuple(r) for r in cur.fetchall()] == rows, sql
        alias = sql.split()[-1]
        calls = [e for e in server.requests.entries(kind="rpc")
                 if getattr(e, "proc", None) == "sp_executesql" and alias in str(e.params[0].value)]
        assert calls, sql
        text, declared = calls[-1].params[0].value, calls[-1].params[1].value
        names = [d.split()[0].lower() for d in declared.split(",")]
        assert names == sorted(set(names), key=names.index), declared
        assert "@a" in names, declared
        assert [p.name.lower() for p in calls[-1].params[2:]] == names, (text, declared)
        assert text.lower().count("@a") == sql.lower().count(":a"), text
    # Rows of an array execution each declare the name once.
    cur.execute(f"CREATE TABLE {table} (a int, b int)")
    cur.executemany(f"INSERT INTO {table} VALUES (:a, :a + 1)", [{"a": i} for i in range(5)])
    cur.execute(f"SELECT a, b FROM {table} ORDER BY a")
    assert [tuple(r) for r in cur.fetchall()] == [(i, i + 1) for i in range(5)]


D = decimal.Decimal

# (column, sets of one value, what the column reads back)
MIXED = [
    ("float", [(1,), (2.5,), (None,), (-3,)], [1.0, 2.5, None, -3.0]),
    ("decimal(12,2)", [(1,), (D("2.25"),), (2**30,)], [D("1.00"), D("2.25"), D(2**30).quantize(D("0.01"))]),
    ("decimal(12,3)", [(0.5,), (D("1.125"),)], [D("0.500"), D("1.125")]),
    ("int", [(1,), ("12",), (3.0,), (D("4"),)], [1, 12, 3, 4]),
    ("float", [(0.25,), ("2.5",)], [0.25, 2.5]),
    ("decimal(12,2)", [(D("1.5"),), ("7.25",)], [D("1.50"), D("7.25")]),
]


@pytest.mark.parametrize("column,sets,expected", MIXED, ids=[f"{m[0]}-{i}" for i, m in enumerate(MIXED)])
def test_executemany_converts_or_widens_numbers_of_another_kind(conn, peer, table, column, sets, expected):
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (n int IDENTITY, v {column})")
    cur.executemany(f"INSERT INTO {table} (v) VALUES (?)", sets)
    assert cur.rowcount == len(sets)
    select = f"SELECT v FROM {table} ORDER BY n"
    cur.execute(select)
    assert [r[0] for r in cur.fetchall()] == expected
    # pytds reads the same values from the rows.
    assert [r[0] for r in peer_rows(peer, select)] == expected


def test_input_sizes_convert_text_of_numbers(conn, peer, table):
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (n int IDENTITY, i int, f float)")
    cur.setinputsizes(int, float)
    cur.executemany(f"INSERT INTO {table} (i, f) VALUES (?, ?)", [("12", "2.5"), (7, 0.5)])
    cur.setinputsizes(None)
    select = f"SELECT i, f FROM {table} ORDER BY n"
    cur.execute(select)
    assert [tuple(r) for r in cur.fetchall()] == [(12, 2.5), (7, 0.5)]
    assert peer_rows(peer, select) == [(12, 2.5), (7, 0.5)]


@pytest.mark.parametrize("sizes", [(int, float), [int, float], iter([int, float])],
                         ids=["tuple", "list", "iterator"])
def test_input_sizes_as_any_sequence(conn, table, sizes):
    # A list was taken for one size ("invalid inputsize") and broke every later execute.
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (n int IDENTITY, i int, f float)")
    cur.setinputsizes(sizes)
    cur.executemany(f"INSERT INTO {table} (i, f) VALUES (?, ?)", [("12", "2.5"), (7, 0.5)])
    cur.execute(f"INSERT INTO {table} (i, f) VALUES (?, ?)", ("3", "1.25"))
    cur.execute(f"SELECT i, f FROM {table} ORDER BY n")
    assert [tuple(r) for r in cur.fetchall()] == [(12, 2.5), (7, 0.5), (3, 1.25)]


@pytest.mark.parametrize("sizes", [("STRING",), (("STRING",),), (["NUMBER"],), ("DATETIME", "NUMBER")],
                         ids=["alone", "in-a-tuple", "in-a-list", "two"])
def test_a_type_object_is_one_size(tessaly, conn, sizes):
    # The module's type objects are sequences of type codes: one alone was taken for a
    # list of sizes ("incorrect number of inputsizes, expected 1").
    def objects(item):
        return getattr(tessaly, item) if isinstance(item, str) else type(item)(map(objects, item))

    cur = conn.cursor()
    cur.setinputsizes(*map(objects, sizes))
    values = ("abc", 2)[:2 if len(sizes) == 2 else 1]
    cur.execute("SELECT " + ", ".join("?" * len(values)), values)
    assert [tuple(r) for r in cur.fetchall()] == [values]


@pytest.mark.parametrize("sizes,sets,shown,place", [
    ((), [(1, 1), (2, "x12")], "'x12'", "parameter 2 of parameter set 2"),
    ((), [(1, 1), (2, 2.5), (3, "nope")], "'nope'", "parameter 2 of parameter set 3"),
    ((None, int), [(1, 2), (3, 4.75)], "4.75", "parameter 2 of parameter set 2"),
])
def test_values_that_cannot_convert_are_named(conn, peer, table, sizes, sets, shown, place):
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (a int, b float)")
    if sizes:
        cur.setinputsizes(*sizes)
    with pytest.raises(conn.Error) as raised:
        cur.executemany(f"INSERT INTO {table} (a, b) VALUES (?, ?)", sets)
    message = str(raised.value)
    assert "invalid parameter value" in message and shown in message and place in message, message
    # Nothing went in, and the server refuses such text for a number column too.
    assert peer_rows(peer, f"SELECT COUNT(*) FROM {table}") == [(0,)]
    if shown.startswith("'"):
        with pytest.raises(pytds.Error):
            peer_rows(peer, f"INSERT INTO {table} (b) VALUES (CAST(%s AS float))", [shown.strip("'")])


def test_callproc_arguments_and_dict_values_made_afresh(conn, peer):
    cur = conn.cursor()
    cur.execute("IF OBJECT_ID('pp_fresh') IS NOT NULL DROP PROCEDURE pp_fresh")
    cur.execute("CREATE PROCEDURE pp_fresh @a int, @b nvarchar(50) OUTPUT AS "
                "BEGIN SET @b = @b + N'!' + CAST(@a AS nvarchar(10)) END")
    args = (v for v in [1000 + 7 * len("ab"), "".join(["x", "y"])])
    assert cur.callproc("pp_fresh", args) == (1014, "xy!1014")
    cur.execute("SELECT :a, :b", {"a": 10**6 + len("ab"), "b": "".join(["p", "q"])})
    assert cur.fetchall() == [(1000002, "pq")]
    assert peer_rows(peer, "DECLARE @b nvarchar(50) = N'xy'; EXEC pp_fresh 1014, @b OUTPUT; SELECT @b") == [
        ("xy!1014",)]
