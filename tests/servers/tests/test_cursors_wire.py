"""Server-cursor replies byte by byte, read with the independent token reader: what no client
reaches on its own (the hidden ROWSTAT column and its values, TABNAME and COLINFO, NoMetaData
fetches, the info fetch's output values, downgrades, return status 1) and the switches for
a client's negative tests."""
from __future__ import annotations

import itertools
import struct

import pytest

from tdsserver import Faults

import rawtds
from tdsreply import names, tokens

_names = itertools.count()
OPEN, FETCH, CURSOR, CLOSE = 2, 7, 1, 9
NO_METADATA = 0x02
ROWSTAT_HIDDEN = 0x1000
DONE_ERROR = 0x02


def i32(v):
    return rawtds.int_param(v)


def out(v=None):
    """An output int parameter (by reference), NULL or with a value."""
    return b"\x26\x04" + (b"\x00" if v is None else b"\x04" + struct.pack("<i", v))


class Conn:
    def __init__(self, info):
        self.raw = rawtds.Raw(info.host, info.port)
        self.raw.login(info.user, info.password, "tessaly")
        self.columns = None

    def batch(self, sql):
        self.raw.send(rawtds.packet(1, rawtds.sql_batch(sql)))
        assert self.raw.read_message()[0] == 4

    def call(self, proc, params, flags=0):
        self.raw.send(rawtds.packet(3, rawtds.rpc(proc, [("", st, data) for st, data in params], flags)))
        ptype, payload = self.raw.read_message()
        toks = tokens(payload, self.columns)
        meta = [t[1] for t in toks if t[0] == "COLMETADATA" and t[1] is not None]
        if meta:
            self.columns = meta[-1]
        return toks

    def open(self, sql, scrollopt, ccopt=0x4):
        toks = self.call(OPEN, [(1, out()), (0, rawtds.nvarchar_param(sql)), (1, out(scrollopt)), (1, out(ccopt)),
                                (1, out(0))])
        return toks, returned(toks)

    def close(self):
        self.raw.close()


def returned(toks):
    """RETURNVALUEs by ordinal, as Python ints."""
    return {t[1]: (None if t[5] is None else struct.unpack("<i", t[5])[0]) for t in toks if t[0] == "RETURNVALUE"}


def status(toks):
    return next(t[1] for t in toks if t[0] == "RETURNSTATUS")


def rows(toks):
    return [[None if v is None else (struct.unpack("<i", v)[0] if len(v) == 4 else v.decode()) for v in t[1]]
            for t in toks if t[0] == "ROW"]


def errors(toks):
    return [t[1] for t in toks if t[0] == "ERROR"]


@pytest.fixture
def conn(shared_server):
    c = Conn(shared_server)
    c.table = f"cw_{next(_names)}"
    c.batch(f"CREATE TABLE {c.table} (id int PRIMARY KEY, name varchar(10)); "
            f"INSERT INTO {c.table} VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    yield c
    c.close()


def test_open_answers_the_description_with_rowstat_then_status_and_output_values(conn, shared_server):
    toks, outs = conn.open(f"SELECT id, name AS label FROM {conn.table} ORDER BY id", 0x1)
    assert names(toks) == ["COLMETADATA", "TABNAME", "COLINFO", "RETURNSTATUS"] + ["RETURNVALUE"] * 4 + ["DONEPROC"]
    cols = toks[0][1]
    assert [c.name for c in cols] == ["id", "label", "ROWSTAT"]
    assert cols[-1].flags & ROWSTAT_HIDDEN and cols[-1].type_id == 0x38   # INT4: never NULL
    assert not any(c.flags & ROWSTAT_HIDDEN for c in cols[:-1]) and all(c.flags & 0x01 for c in cols[:-1])
    assert toks[1] == ("TABNAME", [("dbo", conn.table)])
    assert toks[2] == ("COLINFO", [(1, 1, 0x08, None), (2, 1, 0x20, "name"), (3, 0, 0x04, None)])
    assert status(toks) == 0 and sorted(outs) == [0, 2, 3, 4]
    assert (outs[2], outs[3], outs[4]) == (0x1, 0x4, 3)
    entry = shared_server.server.requests.rpcs("sp_cursoropen")[-1]
    assert (entry.proc_id, entry.cursor, entry.status) == (2, outs[0], 0)


def test_fetch_without_metadata_and_a_deleted_row(conn):
    _, outs = conn.open(f"SELECT id, name FROM {conn.table} ORDER BY id", 0x1)
    conn.batch(f"DELETE FROM {conn.table} WHERE id = 2")
    toks = conn.call(FETCH, [(0, i32(outs[0])), (0, i32(0x10)), (0, i32(1)), (0, i32(3))], NO_METADATA)
    assert names(toks) == ["COLMETADATA", "ROW", "ROW", "ROW", "DONEINPROC", "RETURNSTATUS", "DONEPROC"]
    assert toks[0] == ("COLMETADATA", None)
    assert rows(toks) == [[1, "a", 1], [None, None, 2], [3, "c", 1]]
    assert toks[4][3] == 3
    toks = conn.call(FETCH, [(0, i32(outs[0])), (0, i32(0x1)), (0, i32(0)), (0, i32(1))])
    assert names(toks)[:3] == ["COLMETADATA", "TABNAME", "COLINFO"] and toks[0][1][-1].name == "ROWSTAT"


def test_info_fetch_returns_position_and_count(conn):
    _, outs = conn.open(f"SELECT id FROM {conn.table}", 0x8)
    conn.call(FETCH, [(0, i32(outs[0])), (0, i32(0x10)), (0, i32(2)), (0, i32(1))])
    toks = conn.call(FETCH, [(0, i32(outs[0])), (0, i32(0x100)), (1, out(0)), (1, out(0))])
    assert names(toks) == ["RETURNSTATUS", "RETURNVALUE", "RETURNVALUE", "DONEPROC"]
    assert returned(toks) == {2: 2, 3: 3}


def test_failures_return_status_1_with_their_error(conn):
    toks = conn.call(FETCH, [(0, i32(77)), (0, i32(2)), (0, i32(0)), (0, i32(1))])
    assert (errors(toks), status(toks)) == ([16999], 1)
    assert toks[-1][0] == "DONEPROC" and toks[-1][1] & DONE_ERROR
    _, outs = conn.open(f"SELECT id FROM {conn.table}", 0x2)
    toks = conn.call(FETCH, [(0, i32(outs[0])), (0, i32(0x10)), (0, i32(1)), (0, i32(1))])
    assert (errors(toks), status(toks)) == ([16911], 1)      # no absolute moves on a dynamic cursor


@pytest.mark.parametrize("switch,asked,granted", [(False, 0x88008, 0x8), (True, 0x88008, 0x1), (False, 0x1, 0x1)])
def test_static_downgraded_to_keyset_only_under_the_switch(make_server, switch, asked, granted):
    info = make_server(engine=None, faults=Faults(static_as_keyset=switch))
    c = Conn(info)
    try:
        c.batch("CREATE TABLE d (id int PRIMARY KEY); INSERT INTO d VALUES (1), (2)")
        toks, outs = c.open("SELECT id FROM d", asked, 0x18001)
        assert (status(toks), outs[2], outs[4]) == (0, granted, 2)
        toks, outs = c.open("SELECT COUNT(*) AS n FROM d", 0x1)   # cannot be keyed: static
        assert (outs[2], outs[3]) == (0x8, 0x1) and "TABNAME" not in names(toks)
    finally:
        c.close()


def test_negative_switches(make_server):
    info = make_server(engine=None, faults=Faults(cursor_status_1=True, tabname_five_parts=True),
                       colinfo_hides_rowstat=True)
    c = Conn(info)
    try:
        c.batch("CREATE TABLE s (id int PRIMARY KEY); INSERT INTO s VALUES (1), (2)")
        toks, outs = c.open("SELECT id FROM s", 0x1)
        assert status(toks) == 0
        tabname = next(t[1] for t in toks if t[0] == "TABNAME")
        assert [len(parts) for parts in tabname] == [5] and tabname[0][-1] == "s"
        colinfo = next(t[1] for t in toks if t[0] == "COLINFO")
        assert [e[2] & 0x10 for e in colinfo] == [0, 0x10]
        toks = c.call(FETCH, [(0, i32(outs[0])), (0, i32(2)), (0, i32(0)), (0, i32(1))], NO_METADATA)
        assert (status(toks), errors(toks), rows(toks)) == (1, [], [[1, 1]])
        toks = c.call(CURSOR, [(0, i32(outs[0])), (0, i32(0x22)), (0, i32(1)), (0, rawtds.nvarchar_param("s"))])
        assert (status(toks), errors(toks)) == (1, [])
        toks = c.call(CLOSE, [(0, i32(outs[0]))])
        assert status(toks) == 0
    finally:
        c.close()
    assert [e.status for e in info.server.requests.rpcs("sp_cursorfetch")] == [1]  # as sent
