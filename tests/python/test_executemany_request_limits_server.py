"""executemany keeps every request within the server's bounds, which the test server holds
as SQL Server does: at most 1,000 rows in the one VALUES of an INSERT (error 10738) and at
most 2,100 parameters in a request (error 8003), sp_executesql's statement and declarations
among them."""

import uuid

import pytest

from conftest import statement_call


@pytest.fixture
def server(tds_instance):
    return tds_instance[0]


def sent(server, table):
    """(parameters of the caller's, rows of the VALUES) of each sp_executesql of the table."""
    out = []
    for rpc in server.requests.rpcs("sp_executesql"):
        text, _, values = statement_call(rpc)
        if table in str(text):
            out.append((len(values), str(text).count("),(") + 1, rpc.error))
    return out


@pytest.mark.parametrize("markers", [1, 2, 3])
@pytest.mark.parametrize("autocommit", [True, False])
def test_an_insert_of_2500_sets_sends_at_most_1000_rows_a_request(tessaly, tds_login, server, markers,
                                                                   autocommit):
    conn = tessaly.connect(**tds_login, autocommit=autocommit)
    table = f"lim_ins_{markers}_{int(autocommit)}"
    try:
        cur = conn.cursor()
        columns = ", ".join(f"c{i} int" for i in range(markers))
        cur.execute(f"IF OBJECT_ID('{table}') IS NOT NULL DROP TABLE {table}")
        cur.execute(f"CREATE TABLE {table} ({columns})")
        conn.commit()
        server.requests.clear()
        sets = [tuple(n * 10 + i for i in range(markers)) for n in range(2500)]
        cur.executemany(f"INSERT INTO {table} VALUES ({', '.join(['?'] * markers)})", sets)
        assert cur.rowcount == 2500
        conn.commit()
        requests = sent(server, table)
        assert requests and all(error is None for _, _, error in requests)
        assert all(rows <= 1000 and params <= 2000 for params, rows, _ in requests)
        assert sum(rows for _, rows, _ in requests) == 2500
        cur.execute(f"SELECT COUNT(*), SUM(CAST(c0 AS bigint)) FROM {table}")
        assert cur.fetchall() == [(2500, sum(s[0] for s in sets))]
    finally:
        conn.close()


def test_a_statement_repeated_for_each_set_sends_at_most_2000_parameters_a_request(tessaly, tds_login,
                                                                                    server):
    conn = tessaly.connect(**tds_login, autocommit=True)
    try:
        cur = conn.cursor()
        cur.execute("IF OBJECT_ID('lim_upd') IS NOT NULL DROP TABLE lim_upd")
        cur.execute("CREATE TABLE lim_upd (k int, v int)")
        cur.execute("INSERT INTO lim_upd SELECT k, 0 FROM (VALUES (1), (2), (3)) s(k)")
        server.requests.clear()
        cur.executemany("UPDATE lim_upd SET v = v + ? WHERE k = ?", [(1, n % 3 + 1) for n in range(2500)])
        assert cur.rowcount == 2500
        requests = sent(server, "lim_upd")
        assert len(requests) > 1 and all(error is None and params <= 2000 for params, _, error in requests)
        cur.execute("SELECT SUM(v) FROM lim_upd")
        assert cur.fetchall() == [(2500,)]
    finally:
        conn.close()


def test_rows_the_statement_lists_beside_the_marked_one_are_stored_by_every_set(tessaly, tds_login, server):
    # The sets were folded into the statement's first row: its second row was stored
    # once a request, not once a set.
    conn = tessaly.connect(**tds_login, autocommit=True)
    try:
        cur = conn.cursor()
        cur.execute("IF OBJECT_ID('lim_more') IS NOT NULL DROP TABLE lim_more")
        cur.execute("CREATE TABLE lim_more (a int)")
        server.requests.clear()
        cur.executemany("INSERT INTO lim_more VALUES (?), (-1)", [(n,) for n in range(1000)])
        assert cur.rowcount == 2000
        requests = sent(server, "lim_more")
        assert len(requests) == 1000 and all(error is None for _, _, error in requests)
        cur.execute("SELECT COUNT(*), SUM(CASE WHEN a = -1 THEN 1 ELSE 0 END) FROM lim_more")
        assert cur.fetchall() == [(2000, 1000)]
    finally:
        conn.close()


def test_long_values_split_the_sets_into_requests_within_the_batch_size(tessaly, tds_login, server):
    # The sets a request held were counted by their parameters and texts alone: 17 sets
    # of a million characters went as one request of more packets than the server's
    # batch size of 65,536 (32 MiB at a packet size of 512), and the server closed the
    # connection.
    conn = tessaly.connect(**tds_login, autocommit=True, **{"Packet Size": 512})
    table = "lim_long_" + uuid.uuid4().hex[:8]
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (n int, v nvarchar(max))")
        server.requests.clear()
        value = "x" * 1_000_000
        cur.executemany(f"INSERT INTO {table} VALUES (?, ?)", [(n, value) for n in range(17)])
        # A request's first call runs the statement as written; the calls after it in the
        # same request go through the guard that checks the levels.
        calls = [str(rpc.params[0].value) for rpc in server.requests.rpcs("sp_executesql")
                 if table in str(statement_call(rpc)[0])]
        requests = [text for text in calls if not text.startswith("IF @@TRANCOUNT")]
        assert len(calls) == 17 and len(requests) >= 2, (len(calls), len(requests))
        cur.execute(f"SELECT COUNT(*), SUM(LEN(v)) FROM {table}")
        assert tuple(cur.fetchone()) == (17, 17_000_000)
    finally:
        conn.cursor().execute(f"DROP TABLE IF EXISTS {table}")
        conn.close()


def test_the_sets_are_converted_a_request_at_a_time(tessaly, tds_login, server):
    # Every set's values were converted before the first request went out: 2,000 sets
    # sharing one value of a megabyte held 2,000 copies of it at once. A set's values
    # are converted as its request is made up now, so no more than one request's sets
    # (32 MiB at a packet size of 512) and the one that did not fit are held at once.
    conn = tessaly.connect(**tds_login, autocommit=True, **{"Packet Size": 512})
    table = "lim_conv_" + uuid.uuid4().hex[:8]
    # Per set, how many sets the server had been sent when its value was converted for
    # its request (a value that may fail converts once more before anything is sent).
    answered = {}

    def sets_sent():
        return sum(1 for rpc in server.requests.rpcs("sp_executesql") if table in str(statement_call(rpc)[0]))

    class Counted(int):
        # Bound to an nvarchar parameter, so its conversion asks for its text.
        def __str__(self):
            answered[int(self)] = sets_sent()
            return int.__str__(self)

    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (n nvarchar(20), v varbinary(max))")
        server.requests.clear()
        value = b"x" * 1_000_000
        count = 48
        cur.executemany(f"INSERT INTO {table} VALUES (?, ?)",
                        [("0", value)] + [(Counted(n), value) for n in range(1, count)])
        held = max(n + 1 - sent for n, sent in answered.items())
        assert len(answered) == count - 1 and held <= 34, (held, sorted(answered.items())[:3])
        cur.execute(f"SELECT COUNT(*), SUM(DATALENGTH(v)), SUM(CAST(n AS int)) FROM {table}")
        assert tuple(cur.fetchone()) == (count, count * 1_000_000, count * (count - 1) // 2)
    finally:
        conn.cursor().execute(f"DROP TABLE IF EXISTS {table}")
        conn.close()


def test_a_value_of_a_later_request_that_cannot_convert_is_refused_before_anything_is_sent(
        tessaly, tds_login, server):
    # The sets' values are converted a request at a time; one that its parameter cannot
    # take is still found before the first request goes.
    conn = tessaly.connect(**tds_login, autocommit=True)
    table = "lim_bad_" + uuid.uuid4().hex[:8]
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (f float)")
        server.requests.clear()
        with pytest.raises(tessaly.DataError, match="nan for parameter 1 of parameter set 1500"):
            cur.executemany(f"INSERT INTO {table} VALUES (?)",
                            [(float(n),) for n in range(1499)] + [(float("nan"),), (1.0,)])
        assert sent(server, table) == []
    finally:
        conn.cursor().execute(f"DROP TABLE IF EXISTS {table}")
        conn.close()


def test_a_request_of_values_that_fill_the_batch_size_in_bytes_stays_within_its_packets(tessaly, tds_login,
                                                                                         server):
    # The batch size was counted as 65,536 times the packet size, though each packet's
    # header takes 8 of its bytes: sets that filled that many bytes went as 66,561 packets
    # of 512 bytes, and the server (as SQL Server) closed the connection.
    statement = "INSERT INTO {} VALUES (?)"
    table = "lim_pk_" + uuid.uuid4().hex[:8]
    per_set = 65536 * 512 // 32 - 1056 - 2 * len(statement.format(table))
    conn = tessaly.connect(**tds_login, autocommit=True, **{"Packet Size": 512})
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (v varbinary(max))")
        cur.executemany(statement.format(table), [(bytes([n]) * per_set,) for n in range(33)])
        cur.execute(f"SELECT COUNT(*), SUM(CAST(DATALENGTH(v) AS bigint)) FROM {table}")
        assert tuple(cur.fetchone()) == (33, 33 * per_set)
    finally:
        conn.cursor().execute(f"DROP TABLE IF EXISTS {table}")
        conn.close()


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize("nested", ["execute", "commit", "rollback"])
def test_a_call_made_by_a_conversion_between_the_requests_is_refused(tessaly, tds_login, server, nested,
                                                                       autocommit):
    # A value's conversion runs the caller's Python code between the call's requests:
    # a call it made on the same connection ran there, inside the call's transaction. A
    # commit() made lasting the sets already sent though the call failed; an execute()
    # under autocommit ran in the call's transaction (and went with it).
    conn = tessaly.connect(**tds_login, autocommit=autocommit, **{"Packet Size": 512})
    table = "lim_nest_" + uuid.uuid4().hex[:8]
    fired = []

    class Calling(int):
        # Once the server has been sent a set of the call, the next conversion calls.
        def __str__(self):
            if not fired and any(table in str(statement_call(rpc)[0])
                                 for rpc in server.requests.rpcs("sp_executesql")):
                fired.append(True)
                if nested == "execute":
                    conn.cursor().execute(f"INSERT INTO {table} VALUES ('-1', NULL)")
                else:
                    getattr(conn, nested)()
            return int.__str__(self)

    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (n nvarchar(20), v varbinary(max))")
        conn.commit()
        server.requests.clear()
        value = b"x" * 1_000_000
        with pytest.raises(tessaly.ProgrammingError, match="conversion cannot make a call"):
            # The first set's text makes the parameter nvarchar: the ints after it convert
            # by their text.
            cur.executemany(f"INSERT INTO {table} VALUES (?, ?)",
                            [("0", value)] + [(Calling(n), value) for n in range(1, 40)])
        assert fired
        conn.rollback()
        other = tessaly.connect(**tds_login, autocommit=True)
        try:
            check = other.cursor()
            check.execute(f"SELECT COUNT(*) FROM {table}")
            assert check.fetchone()[0] == 0
        finally:
            other.close()
        cur.execute("SELECT @@TRANCOUNT")
        assert cur.fetchone()[0] == (0 if autocommit else 1)
    finally:
        conn.rollback()
        conn.cursor().execute(f"DROP TABLE IF EXISTS {table}")
        conn.commit()
        conn.close()
