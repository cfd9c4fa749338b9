"""Values whose reading went wrong against the TDS test server, each read as pytds reads
the same statement: XML comes as str; an empty large value is '' (or b''), and only
NULL is None."""

import pytest

pytds = pytest.importorskip("pytds")


def peer_rows(tds_login, sql):
    a = tds_login
    with pytds.connect(dsn=a["host"], port=a["port"], user=a["user"], password=a["password"],
                       database=a["database"], autocommit=True) as p:
        cur = p.cursor()
        cur.execute(sql)
        return [tuple(r) for r in cur.fetchall()]


CASES = [
    ("SELECT CAST(N'<a k=\"1\">caf\u00e9</a>' AS XML) AS x, CAST(NULL AS XML) AS n",
     [('<a k="1">caf\u00e9</a>', None)]),
    ("SELECT CAST('' AS VARCHAR(MAX)) AS v, CAST(N'' AS NVARCHAR(MAX)) AS w, CAST(0x AS VARBINARY(MAX)) AS b, "
     "CAST(NULL AS VARCHAR(MAX)) AS n, CAST(NULL AS VARBINARY(MAX)) AS nb",
     [("", "", b"", None, None)]),
    ("SELECT CAST('' AS TEXT) AS t, CAST(N'' AS NTEXT) AS nt, CAST(NULL AS TEXT) AS n", [("", "", None)]),
]


@pytest.mark.parametrize("sql,rows", CASES)
def test_values_read_as_pytds_reads_them(conn, tds_login, sql, rows):
    assert peer_rows(tds_login, sql) == rows
    cur = conn.cursor()
    cur.execute(sql)
    ours = [tuple(bytes(v) if type(v).__name__ == "binary" else v for v in r) for r in cur.fetchall()]
    assert ours == rows
    assert [type(v) for v in ours[0]] == [type(v) for v in rows[0]]


def test_an_xml_column_reads_as_str(conn, tds_login):
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS xml_values")
    cur.execute("CREATE TABLE xml_values (n int, x xml)")
    cur.execute("INSERT INTO xml_values VALUES (1, N'<r><i>1</i></r>'), (2, N''), (3, NULL)")
    sql = "SELECT n, x FROM xml_values ORDER BY n"
    expected = peer_rows(tds_login, sql)
    assert expected == [(1, "<r><i>1</i></r>"), (2, ""), (3, None)]
    cur.execute(sql)
    assert [tuple(r) for r in cur.fetchall()] == expected


def test_a_text_column_displays_its_characters(conn, tds_login):
    sql = "SELECT CAST('abc' AS VARCHAR(10)) AS v, CAST('a' AS CHAR(4)) AS c, CAST(N'x' AS NVARCHAR(7)) AS w"
    a = tds_login
    with pytds.connect(dsn=a["host"], port=a["port"], user=a["user"], password=a["password"],
                       database=a["database"], autocommit=True) as p:
        pc = p.cursor()
        pc.execute(sql)
        sizes = [int(d[3]) for d in pc.description]
    assert sizes == [10, 4, 7]
    cur = conn.cursor()
    cur.execute(sql)
    assert [d[2] for d in cur.description] == sizes
