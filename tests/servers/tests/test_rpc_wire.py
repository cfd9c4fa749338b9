"""RPC, transaction-manager and bulk-load requests byte by byte: the decoder against the
protocol documents' examples, and the replies read back with the independent token reader."""
from __future__ import annotations

import datetime as dt
import decimal
import struct
import uuid
from decimal import Decimal

import pytest

from tdsserver import Faults
from tdsserver.rpc import read_all_headers, read_rpc_request, read_tm_request
from tdsserver.wirein import Cursor, StreamError, read_bulk_stream, read_type_info, read_value

import rawtds
from tdsreply import tokens

V71, V72, V74 = 0x71000001, 0x72090002, 0x74000004
COLL = "09 04 D0 00 34"
DONE_MORE, DONE_ERROR, DONE_COUNT = 0x01, 0x02, 0x10


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


def decode(hexbytes, version=V74):
    c = Cursor(h(hexbytes))
    ti = read_type_info(c, version)
    value = read_value(c, ti)
    assert c.left() == 0, "bytes left over after the value"
    return ti.label(), value


# TYPE_INFO and value as clients write them (the examples of the parameter-encoding rules)
DECODE = [
    ("26 04 04 2A 00 00 00", V74, ("INTN(4)", 42)),
    ("26 04 00", V74, ("INTN(4)", None)),
    ("6C 11 1D 00 00", V71, ("NUMERICN(29,0)", None)),
    ("6C 11 26 0A 11 00" + " FF" * 16, V74, ("NUMERICN(38,10)", None)),    # replaced below: magnitude too big
    ("A7 FF FF " + COLL + " 03 00 00 00 00 00 00 00 03 00 00 00 61 62 63 00 00 00 00", V74, ("BIGVARCHAR(MAX)", "abc")),
    ("A7 40 1F " + COLL + " 03 00 61 62 63", V71, ("BIGVARCHAR(8000)", "abc")),
    ("A5 FF FF 00 00 00 00 00 00 00 00 00 00 00 00", V74, ("BIGVARBINARY(MAX)", b"")),
    ("A5 FF FF FF FF FF FF FF FF FF FF", V74, ("BIGVARBINARY(MAX)", None)),
    ("29 07 05 00 E0 34 95 64", V74, ("TIMEN(7)", dt.time(12))),
    ("29 00 03 C0 A8 00", V74, ("TIMEN(0)", dt.time(12))),
    ("6F 08 08 " + struct.pack("<iI", 0, 25919999).hex(), V74,
     ("DATETIMN(8)", dt.datetime(1900, 1, 1, 23, 59, 59, 996667))),
    ("62 00 00 00 00 00 00 00 00", V74, ("SSVARIANT", None)),
    ("24 10 10 " + uuid.UUID("6F9619FF-8B86-D011-B42D-00C04FC964FF").bytes_le.hex(), V74,
     ("GUID(16)", uuid.UUID("6F9619FF-8B86-D011-B42D-00C04FC964FF"))),
    ("6E 08 08 00 00 00 00 39 30 00 00", V74, ("MONEYN(8)", Decimal("1.2345"))),
    ("2B 07 0A" + " 00" * 5 + " 00 00 00 3C 00", V74,
     ("DATETIMEOFFSETN(7)", dt.datetime(1, 1, 1, 1, 0, tzinfo=dt.timezone(dt.timedelta(hours=1))))),
    ("63 05 00 00 00 " + COLL + " 04 00 00 00 61 00 62 00", V74, ("NTEXT", "ab")),
    ("22 FF FF FF 7F FF FF FF FF", V74, ("IMAGE", None)),
    ("1F", V74, ("NULLTYPE", None)),
]
DECODE[3] = ("6C 11 26 0A 11 01" + " 00" * 15 + " 01", V74, ("NUMERICN(38,10)", Decimal(2 ** 120).scaleb(-10, decimal.Context(prec=60))))


@pytest.mark.parametrize("data,version,want", DECODE, ids=[d[2][0] + str(i) for i, d in enumerate(DECODE)])
def test_parameter_values_decode_as_sent(data, version, want):
    assert decode(data, version) == want


def test_sql_variant_parameter_holds_its_base_type():
    label, v = decode("62 06 00 00 00 06 00 00 00 38 00 05 00 00 00")
    assert label == "SSVARIANT" and v.value == 5 and v.base_type.name == "int"
    _, v = decode("62 0C 00 00 00 0C 00 00 00 A7 07 " + COLL + " 0A 00 61 62 63")
    assert v.value == "abc" and v.base_type.name == "varchar"


@pytest.mark.parametrize("data,number", [
    ("99 00", 8009),                                   # a type byte this server does not know
    ("26 03 03 00 00 00", 8018),                       # INTN of length 3
    ("6C 11 27 00 00", 8016),                          # precision 39
    ("29 08 00", 8016),                                # scale 8
    ("6C 05 02 00 05 01 E8 03 00 00", 8016),           # 1000 does not fit NUMERIC(2,0)
    ("A7 FF FF " + COLL + " 05 00 00 00 00 00 00 00 03 00 00 00 61 62 63 00 00 00 00", 8018),  # PLP total wrong
])
def test_malformed_values_are_refused_by_number(data, number):
    with pytest.raises(StreamError) as e:
        decode(data)
    assert e.value.number == number


def test_protocol_example_tvp_request_decodes():
    # the TVP request of the protocol document: procedure foo, one TVP of type dbo.tvptype
    payload = h("16 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 01 03 00 66 00 6F 00 6F 00 00 00"
                "00 00 F3 00 03 64 00 62 00 6F 00 07 74 00 76 00 70 00 74 00 79 00 70 00 65 00 01 00 00 00 00 00"
                "00 00 26 01 00 00 01 01 02 00")
    c = Cursor(payload)
    headers = read_all_headers(c, V74)
    assert headers.descriptor_int == 0
    (call,) = read_rpc_request(c, V74)
    assert call.name == "foo" and call.proc_id is None
    (p,) = call.params
    assert p.info.label() == "TVP(dbo.tvptype)" and p.value.rows == [(2,)]


def test_protocol_example_bulk_load_and_tm_request_decode():
    cols, rows = read_bulk_stream(h("81 01 00 00 00 00 00 05 00 32 02 63 00 31 00 D1 00 FD 00 00 00 00 00 00 00 00 00"
                                    "00 00 00"), V74)
    assert [(c.name, c.info.label()) for c in cols] == [("c1", "BIT")] and rows == [(False,)]
    # a 7.4 snapshot BEGIN outside a transaction: 22 bytes of ALL_HEADERS, type 5, level 5, no name
    c = Cursor(rawtds.tm(5, b"\x05\x00"))
    assert read_all_headers(c, V74, True).descriptor_int == 0
    req = read_tm_request(c)
    assert (req.type_name, req.isolation, req.name) == ("BEGIN_XACT", 5, "")
    c = Cursor(rawtds.tm(8, b"\x06s\x00p\x001\x00\x01\x02\x00", descriptor=7))
    read_all_headers(c, V74, True)
    req = read_tm_request(c)
    assert (req.type_name, req.name, req.begin_new, req.isolation) == ("ROLLBACK_XACT", "sp1", True, 2)


# ------------------------------------------------------------------ replies from the server
class Conn:
    def __init__(self, info, tds=V74):
        self.raw = rawtds.Raw(info.host, info.port)
        self.tds72 = tds >= 0x72000000
        self.raw.send(rawtds.packet(0x12, rawtds.prelogin()))
        self.raw.read_message()
        self.raw.send(rawtds.packet(0x10, rawtds.login7(info.user, info.password, "tessaly", tds=tds)))
        self.raw.read_message()
        self.descriptor = 0

    def send(self, ptype, payload):
        self.raw.send(rawtds.split(ptype, payload, 4096))
        ptype, reply = self.raw.read_message()
        assert ptype == 4
        for t in tokens(reply) if self.tds72 else ():
            if t[0] == "ENVCHANGE" and t[1] == 8:
                self.descriptor = int.from_bytes(t[2][1:9], "little")
            elif t[0] == "ENVCHANGE" and t[1] in (9, 10, 17):
                self.descriptor = 0
        return reply

    def batch(self, sql):
        return tokens(self.send(1, rawtds.sql_batch(sql, self.tds72, self.descriptor)))

    def rpc(self, proc, params=(), descriptor=None):
        d = self.descriptor if descriptor is None else descriptor
        return self.send(3, rawtds.rpc(proc, params, descriptor=d, tds72=self.tds72))

    def tm(self, kind, payload=b"", descriptor=None):
        return tokens(self.send(14, rawtds.tm(kind, payload, self.descriptor if descriptor is None else descriptor)))

    def close(self):
        self.raw.close()


@pytest.fixture
def conn(real_server):
    c = Conn(real_server)
    yield c
    c.close()


def kinds(toks):
    return [t[0] for t in toks]


def test_sp_executesql_reply_shape(conn):
    """Results, DONEINPROC per statement, RETURNSTATUS before the RETURNVALUE (ordinal counting
    the statement and declaration parameters) and DONEPROC."""
    reply = tokens(conn.rpc(10, [("", 0, rawtds.nvarchar_param("SELECT @a + 1 AS b; SET @o = @a * 2")),
                                 ("", 0, rawtds.nvarchar_param("@a int, @o int OUTPUT")),
                                 ("@a", 0, rawtds.int_param(20)), ("@o", 1, b"\x26\x04\x00")]))
    assert kinds(reply) == ["COLMETADATA", "ROW", "DONEINPROC", "DONEINPROC", "RETURNSTATUS", "RETURNVALUE",
                            "DONEPROC"]
    assert reply[2][1:] == (DONE_MORE | DONE_COUNT, 0xC1, 1)
    assert reply[4] == ("RETURNSTATUS", 0)
    _, ordinal, name, status, col, value = reply[5]
    assert (ordinal, name, status, col.type_id, col.type_info) == (3, "@o", 1, 0x26, b"\x04")
    assert value == struct.pack("<i", 40)
    assert reply[6] == ("DONEPROC", 0, 0xE0, 0)


def ntext(s):
    data = s.encode("utf-16-le")
    return b"\x63" + struct.pack("<I", len(data)) + h(COLL) + struct.pack("<I", len(data)) + data


def test_returnvalue_below_72_carries_its_length_not_an_ordinal(real_server):
    c = Conn(real_server, V71)
    try:
        reply = c.rpc("sp_executesql", [("", 0, ntext("SET @o = 7")), ("", 0, ntext("@o int OUTPUT")),
                                        ("@o", 1, b"\x26\x04\x00")])
        i = reply.index(b"\xac")
        length = struct.unpack_from("<H", reply, i + 1)[0]
        body = reply[i + 3:i + 3 + length]
        # name @o, status 1, 2-byte user type, flags, INTN(4), the value 7 -- and nothing else
        assert body == rawtds.b_varchar("@o") + b"\x01\x00\x00\x00\x00\x26\x04\x04" + struct.pack("<i", 7)
        assert reply[i + 3 + length] == 0xFE                      # DONEPROC follows
    finally:
        c.close()


def test_prepare_returns_its_handle_at_ordinal_0_and_a_late_unprepare_is_taken(conn, real_server):
    log = real_server.server.requests
    handles = []
    for sql in ("SELECT @k * 2 AS d", "SELECT @k * 3 AS t"):
        reply = tokens(conn.rpc(11, [("", 1, b"\x26\x04\x00"), ("", 0, rawtds.nvarchar_param("@k int")),
                                     ("", 0, rawtds.nvarchar_param(sql)), ("", 0, rawtds.int_param(1))]))
        assert kinds(reply) == ["COLMETADATA", "DONEINPROC", "RETURNSTATUS", "RETURNVALUE", "DONEPROC"]
        _, ordinal, name, _, col, value = reply[3]
        assert (ordinal, name, col.type_id, col.type_info, len(value)) == (0, "", 0x26, b"\x04", 4)
        handles.append(struct.unpack("<i", value)[0])
    assert [r.handle for r in log.rpcs("sp_prepare")[-2:]] == handles
    reply = tokens(conn.rpc(12, [("", 1, rawtds.int_param(handles[1])), ("", 0, rawtds.int_param(5))]))
    assert ("ROW", [struct.pack("<i", 15)]) in reply and "RETURNVALUE" not in kinds(reply)
    # the first handle is released only now, after the other was prepared and used (deferred)
    reply = tokens(conn.rpc(15, [("", 1, rawtds.int_param(handles[0]))]))
    assert kinds(reply) == ["RETURNSTATUS", "DONEPROC"]
    reply = tokens(conn.rpc(15, [("", 1, rawtds.int_param(handles[0]))]))
    assert reply[0][:2] == ("ERROR", 8179) and reply[-1][0] == "DONEPROC" and reply[-1][1] & DONE_ERROR
    assert log.rpcs("sp_unprepare")[-1].handle == handles[0]


@pytest.mark.parametrize("payload,number", [
    (rawtds.rpc(99), 8004),                                                 # no such ProcID
    (rawtds.rpc("sp_executesql", [("", 0, b"\x99")]), 8009),                # unknown type
    (rawtds.rpc("sp_executesql", [("", 0, b"\x26\x04\x04\x01")]), 8018),    # value cut short
    (rawtds.rpc("sp_executesql", [("", 0, rawtds.int_param(1))] * 2101), 8003),
    (rawtds.rpc(10)[:3], 4002),                                              # ALL_HEADERS cut short
])
def test_malformed_rpc_gives_error_and_done_and_the_connection_goes_on(conn, payload, number):
    reply = tokens(conn.send(3, payload))
    assert kinds(reply) == ["ERROR", "DONE"] and reply[0][1] == number and reply[1][1] & DONE_ERROR
    assert ("ROW", [struct.pack("<i", 7)]) in conn.batch("SELECT 7")


def test_two_rpcs_in_one_request_and_a_name_that_is_no_procedure(conn):
    one = rawtds.rpc("sp_executesql", [("", 0, rawtds.nvarchar_param("SELECT 1 AS a"))])
    two = rawtds.rpc(10, [("", 0, rawtds.nvarchar_param("SELECT 2 AS a"))])[22:]   # no ALL_HEADERS
    reply = tokens(conn.send(3, one + b"\xff" + two))
    dones = [t for t in reply if t[0] == "DONEPROC"]
    assert [d[1] for d in dones] == [DONE_MORE, 0]
    reply = tokens(conn.rpc("SELECT 1"))
    assert reply[0][:2] == ("ERROR", 2812) and reply[-1][0] == "DONEPROC"


def test_calls_of_one_request_each_end_in_their_own_doneproc_and_all_run(conn):
    """As MS-TDS has it for an RPC batch: every call's statements end in DONEINPROC with
    their counts, every call in a DONEPROC (DONE_MORE on all but the last), the failing
    call's after its ERROR with DONE_ERROR, and the calls after a failing one still run.
    The driver's executemany relies on each of these."""
    conn.batch("CREATE TABLE rpc_sets (a int)")
    calls = []
    for text in ("INSERT INTO rpc_sets VALUES (1); INSERT INTO rpc_sets VALUES (2)",
                 "INSERT INTO rpc_sets VALUES (3); SELECT 1 / 0",
                 "INSERT INTO rpc_sets VALUES (4)"):
        calls.append(rawtds.rpc(10, [("", 0, rawtds.nvarchar_param(text))]))
    payload = calls[0] + b"".join(b"\xff" + c[22:] for c in calls[1:])   # one ALL_HEADERS
    reply = tokens(conn.send(3, payload))
    assert kinds(reply) == ["DONEINPROC", "DONEINPROC", "RETURNSTATUS", "DONEPROC",
                            "DONEINPROC", "COLMETADATA", "ERROR", "DONEINPROC", "RETURNSTATUS", "DONEPROC",
                            "DONEINPROC", "RETURNSTATUS", "DONEPROC"]
    dones = [t for t in reply if t[0].startswith("DONE")]
    assert [(d[0], d[1], d[3]) for d in dones] == [
        ("DONEINPROC", DONE_MORE | DONE_COUNT, 1), ("DONEINPROC", DONE_MORE | DONE_COUNT, 1),
        ("DONEPROC", DONE_MORE, 0),
        ("DONEINPROC", DONE_MORE | DONE_COUNT, 1), ("DONEINPROC", DONE_MORE | DONE_ERROR, 0),
        ("DONEPROC", DONE_MORE | DONE_ERROR, 0),
        ("DONEINPROC", DONE_MORE | DONE_COUNT, 1), ("DONEPROC", 0, 0)]
    assert reply[6][1] == 8134
    rows = conn.batch("SELECT a FROM rpc_sets ORDER BY a")
    assert [t[1] for t in rows if t[0] == "ROW"] == [[struct.pack("<i", n)] for n in (1, 2, 3, 4)]


def test_transaction_manager_requests_and_descriptor_checks(conn):
    conn.batch("CREATE TABLE tmx (a int)")
    reply = conn.tm(5, b"\x05\x00")                                 # BEGIN, snapshot
    assert kinds(reply) == ["ENVCHANGE", "DONE"] and reply[0][1] == 8
    began = conn.descriptor
    assert began != 0
    # a client that missed the ENVCHANGE is refused, SQL Server-style
    reply = tokens(conn.rpc("sp_executesql", [("", 0, rawtds.nvarchar_param("SELECT 1"))], descriptor=0))
    assert reply[0][:2] == ("ERROR", 3971) and "Desc:0." in reply[0][4]
    conn.batch("INSERT INTO tmx VALUES (1)")
    assert kinds(conn.tm(9, b"\x04s\x001\x00")) == ["DONE"]           # SAVE: nothing to announce
    conn.batch("INSERT INTO tmx VALUES (2)")
    assert kinds(conn.tm(8, b"\x04s\x001\x00\x00")) == ["DONE"]       # ROLLBACK to the savepoint: none
    reply = conn.tm(7, b"\x00\x01\x02\x00")                          # COMMIT and begin the next one
    assert [(t[0], t[1]) for t in reply[:2]] == [("ENVCHANGE", 9), ("ENVCHANGE", 8)]
    assert reply[0][2] == b"\x00\x08" + began.to_bytes(8, "little")
    conn.batch("INSERT INTO tmx VALUES (3)")
    reply = conn.tm(8, b"\x00\x00")                                  # ROLLBACK
    assert [(t[0], t[1]) for t in reply] == [("ENVCHANGE", 10), ("DONE", 0)]
    reply = conn.tm(7, b"\x00\x00")                                  # COMMIT with none open
    assert reply[0][:2] == ("ERROR", 3902)
    assert [t[1] for t in conn.batch("SELECT a FROM tmx") if t[0] == "ROW"] == [[struct.pack("<i", 1)]]
    # the server rolling a transaction back by itself (XACT_ABORT) announces a rollback
    # (ENVCHANGE 10, the old descriptor), never 17, which belongs to bound sessions
    reply = conn.batch("SET XACT_ABORT ON; BEGIN TRAN; SELECT 1/0")
    envs = [t for t in reply if t[0] == "ENVCHANGE"]
    assert [t[1] for t in envs] == [8, 10]
    assert envs[1][2] == b"\x00\x08" + envs[0][2][1:9]
    assert conn.descriptor == 0


def test_transaction_texts_below_72_announce_envchanges(real_server):
    c = Conn(real_server, V71)
    try:
        for sql, kind in (("BEGIN TRANSACTION", 8), ("COMMIT TRANSACTION", 9), ("BEGIN TRAN", 8), ("ROLLBACK", 10)):
            reply = c.send(1, rawtds.sql_batch(sql, False))
            assert reply[:4] == bytes([0xE3, 0x0B, 0x00, kind])
    finally:
        c.close()


def test_negative_test_switches(make_server):
    info = make_server(engine=None, faults=Faults(wrong_descriptor=True, returnvalue_for_input=True,
                                                  prelogin_encryption="req"))
    r = rawtds.Raw(info.host, info.port)
    try:
        r.send(rawtds.packet(0x12, rawtds.prelogin()))
        _, reply = r.read_message()
        off, length = struct.unpack_from(">HH", reply, 6)            # option 1: ENCRYPTION
        assert reply[5] == 0x01 and reply[off:off + length] == b"\x03"
    finally:
        r.close()
    c = Conn(info)
    try:
        conn_reply = tokens(c.rpc(10, [("", 0, rawtds.nvarchar_param("SET @o = @i")),
                                       ("", 0, rawtds.nvarchar_param("@i int, @o int OUTPUT")),
                                       ("@i", 0, rawtds.int_param(3)), ("@o", 1, b"\x26\x04\x00")]))
        rvs = [(t[1], t[2]) for t in conn_reply if t[0] == "RETURNVALUE"]
        assert rvs == [(3, "@o"), (0, "")]                            # and the statement text, an input
        c.tm(5, b"\x00\x00")
        reply = tokens(c.rpc(10, [("", 0, rawtds.nvarchar_param("SELECT 1"))]))
        assert reply[0][:2] == ("ERROR", 3971)
    finally:
        c.close()


def test_bulk_load_after_insert_bulk(conn):
    conn.batch("CREATE TABLE bl (id int IDENTITY, a int NOT NULL, b nvarchar(10) DEFAULT N'dflt')")
    # rows without INSERT BULK before them are refused
    reply = tokens(conn.send(7, h("81 01 00 00 00 00 00 00 00 38 01 61 00 D1 01 00 00 00")))
    assert reply[0][:2] == ("ERROR", 4804)
    assert kinds(conn.batch("INSERT BULK bl (a int, b nvarchar(10))")) == ["DONE"]
    bulk = (h("81 02 00 00 00 00 00 00 00 38 01 61 00 00 00 00 00 09 00 E7 14 00") + h(COLL) + h("01 62 00")
            + h("D1 07 00 00 00 04 00 78 00 79 00") + h("D1 08 00 00 00 FF FF"))
    reply = tokens(conn.send(7, bulk))
    assert reply == [("DONE", DONE_COUNT, 0, 2)]
    rows = conn.batch("SELECT id, a, b FROM bl ORDER BY id")
    assert [t[1] for t in rows if t[0] == "ROW"] == [
        [struct.pack("<i", 1), struct.pack("<i", 7), b"xy".decode().encode("utf-16-le")],
        [struct.pack("<i", 2), struct.pack("<i", 8), "dflt".encode("utf-16-le")]]


# ------------------------------------------------------------------ describe and catalogue layouts
SMALLINT, INT, TINYINT, BIT = (0x26, b"\x02"), (0x26, b"\x04"), (0x26, b"\x01"), (0x68, b"\x01")
PARAM_ROWSET = ["PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PARAMETER_NAME", "ORDINAL_POSITION",
                "PARAMETER_TYPE", "PARAMETER_HASDEFAULT", "PARAMETER_DEFAULT", "IS_NULLABLE", "DATA_TYPE",
                "CHARACTER_MAXIMUM_LENGTH", "CHARACTER_OCTET_LENGTH", "NUMERIC_PRECISION", "NUMERIC_SCALE",
                "DESCRIPTION", "TYPE_NAME", "LOCAL_TYPE_NAME"]
PARAM_WIDTHS = {"ORDINAL_POSITION": SMALLINT, "PARAMETER_TYPE": SMALLINT, "PARAMETER_HASDEFAULT": BIT,
                "DATA_TYPE": SMALLINT, "CHARACTER_MAXIMUM_LENGTH": INT, "CHARACTER_OCTET_LENGTH": INT}
LAYOUTS = [
    ("sp_tables_rowset2", ["TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE", "TABLE_GUID", "DESCRIPTION",
                           "TABLE_PROPID", "DATE_CREATED", "DATE_MODIFIED"], {}),
    ("sp_columns_rowset", ["TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME", "COLUMN_GUID",
                           "COLUMN_PROPID", "ORDINAL_POSITION", "COLUMN_HASDEFAULT", "COLUMN_DEFAULT", "COLUMN_FLAGS",
                           "IS_NULLABLE", "DATA_TYPE", "TYPE_GUID", "CHARACTER_MAXIMUM_LENGTH",
                           "CHARACTER_OCTET_LENGTH", "NUMERIC_PRECISION", "NUMERIC_SCALE"],
     {"ORDINAL_POSITION": INT, "IS_NULLABLE": BIT, "DATA_TYPE": SMALLINT}),
    ("sp_procedures_rowset2", ["PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PROCEDURE_TYPE",
                               "PROCEDURE_DEFINITION", "DESCRIPTION", "DATE_CREATED", "DATE_MODIFIED"], {}),
    ("sp_procedure_params_100_rowset2", PARAM_ROWSET, PARAM_WIDTHS),
    ("[tessaly].[sys].[sp_procedure_params_100_rowset]", PARAM_ROWSET, PARAM_WIDTHS),
    ("[tessaly].[sys].[sp_procedure_params_rowset]", PARAM_ROWSET, PARAM_WIDTHS),
    ("[tessaly]..sp_procedure_params_rowset", PARAM_ROWSET, PARAM_WIDTHS),
    ("sys.sp_procedure_params_managed", PARAM_ROWSET, PARAM_WIDTHS),
    ("sp_indexes_rowset", ["TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_CATALOG", "INDEX_SCHEMA",
                           "INDEX_NAME", "PRIMARY_KEY", "UNIQUE", "CLUSTERED", "TYPE", "FILL_FACTOR",
                           "INITIAL_SIZE", "NULLS", "SORT_BOOKMARKS", "AUTO_UPDATE", "NULL_COLLATION",
                           "ORDINAL_POSITION", "COLUMN_NAME", "COLUMN_GUID", "COLUMN_PROPID", "COLLATION"],
     {"COLLATION": SMALLINT}),
    ("sp_table_constraints_rowset", ["CONSTRAINT_CATALOG", "CONSTRAINT_SCHEMA", "CONSTRAINT_NAME", "TABLE_CATALOG",
                                     "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_TYPE", "IS_DEFERRABLE",
                                     "INITIALLY_DEFERRED", "DESCRIPTION"], {}),
    ("sp_databases", ["DATABASE_NAME", "DATABASE_SIZE", "REMARKS"], {}),
    ("[tessaly].[sys].sp_table_type_columns_100",
     ["TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "PRECISION", "LENGTH",
      "SCALE", "RADIX", "NULLABLE", "REMARKS", "COLUMN_DEF", "SQL_DATA_TYPE", "SQL_DATETIME_SUB",
      "CHAR_OCTET_LENGTH", "ORDINAL_POSITION", "IS_NULLABLE"],
     {"DATA_TYPE": SMALLINT, "PRECISION": INT, "LENGTH": INT, "SCALE": SMALLINT, "NULLABLE": SMALLINT,
      "CHAR_OCTET_LENGTH": INT, "ORDINAL_POSITION": INT, "SS_DATA_TYPE": TINYINT}),
    ("dbo.sp_tables", ["TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "TABLE_TYPE", "REMARKS"], {}),
    ("dbo.sp_stored_procedures", ["PROCEDURE_QUALIFIER", "PROCEDURE_OWNER", "PROCEDURE_NAME", "NUM_INPUT_PARAMS",
                                  "NUM_OUTPUT_PARAMS", "NUM_RESULT_SETS", "REMARKS", "PROCEDURE_TYPE"], {}),
    ("dbo.sp_sproc_columns", ["PROCEDURE_QUALIFIER", "PROCEDURE_OWNER", "PROCEDURE_NAME", "COLUMN_NAME",
                              "COLUMN_TYPE", "DATA_TYPE", "TYPE_NAME", "PRECISION", "LENGTH", "SCALE", "RADIX",
                              "NULLABLE", "REMARKS", "COLUMN_DEF", "SQL_DATA_TYPE", "SQL_DATETIME_SUB",
                              "CHAR_OCTET_LENGTH", "ORDINAL_POSITION"], {}),
]
# what each is called with: an RPC by name with these parameters
CALL_ARGS = {"sp_columns_rowset": [rawtds.nvarchar_param("lay_t")], "sp_indexes_rowset": [rawtds.nvarchar_param("lay_t")],
             "[tessaly].[sys].sp_table_type_columns_100": [rawtds.nvarchar_param("lay_tt"),
                                                          rawtds.nvarchar_param("dbo")]}
PROC_PARAM_ARGS = [rawtds.nvarchar_param("lay_p"), rawtds.int_param(1), b"\xe7\x40\x1f" + h(COLL) + b"\xff\xff",
                   b"\xe7\x40\x1f" + h(COLL) + b"\xff\xff"]


@pytest.fixture
def layout_conn(conn):
    conn.batch("CREATE TABLE lay_t (id int PRIMARY KEY, n nvarchar(40) NOT NULL, t time(7), d decimal(12,3))")
    conn.batch("CREATE PROCEDURE lay_p @a int, @b nvarchar(10) = N'x' OUTPUT AS RETURN 1")
    conn.batch("CREATE TYPE lay_tt AS TABLE (k int, v nvarchar(40))")
    return conn


@pytest.mark.parametrize("proc,names,widths", LAYOUTS, ids=[x[0] for x in LAYOUTS])
def test_catalogue_procedures_publish_their_columns_in_order(layout_conn, proc, names, widths):
    args = CALL_ARGS.get(proc, PROC_PARAM_ARGS if "params" in proc and "rowset2" not in proc else [])
    reply = tokens(layout_conn.rpc(proc, [("", 0, a) for a in args]))
    assert reply[0][0] == "COLMETADATA", reply[:2]
    cols = reply[0][1]
    assert [c.name for c in cols][:len(names)] == names
    by_name = {c.name: (c.type_id, c.type_info) for c in cols}
    assert {n: by_name[n] for n in widths} == widths
    assert reply[-1][0] == "DONEPROC" and not reply[-1][1] & DONE_ERROR


def test_procedure_parameter_rowset_rows(layout_conn):
    reply = tokens(layout_conn.rpc("[tessaly].[sys].[sp_procedure_params_100_rowset]",
                                   [("", 0, a) for a in PROC_PARAM_ARGS]))
    cols = [c.name for c in reply[0][1]]
    rows = [dict(zip(cols, t[1])) for t in reply if t[0] == "ROW"]
    assert [r["PARAMETER_NAME"].decode("utf-16-le") for r in rows] == ["@RETURN_VALUE", "@a", "@b"]
    # PARAMETER_TYPE: 4 return value, 1 input, 2 input/output; DATA_TYPE in OLE DB numbers
    assert [struct.unpack("<h", r["PARAMETER_TYPE"])[0] for r in rows] == [4, 1, 2]
    assert [struct.unpack("<h", r["DATA_TYPE"])[0] for r in rows] == [3, 3, 130]
    assert [r["PARAMETER_HASDEFAULT"] for r in rows] == [b"\x00", b"\x00", b"\x01"]
    assert struct.unpack("<i", rows[2]["CHARACTER_OCTET_LENGTH"])[0] == 20
    assert rows[0]["PROCEDURE_NAME"].decode("utf-16-le") == "lay_p;1"


# An NVARCHAR(4000) NULL: a NULL parameter goes typed (NULLTYPE is refused).
NVARCHAR_NULL = b"\xe7" + struct.pack("<H", 8000) + bytes.fromhex("0904d00034") + b"\xff\xff"


def test_describe_first_result_set_layout_and_rows(layout_conn):
    reply = tokens(layout_conn.rpc("sys.sp_describe_first_result_set", [
        ("@tsql", 0, rawtds.nvarchar_param("SELECT id, n, t, d FROM lay_t")), ("@params", 0, NVARCHAR_NULL),
        ("@browse_information_mode", 0, rawtds.int_param(1))]))
    cols = reply[0][1]
    names = [c.name for c in cols]
    assert names[:9] == ["is_hidden", "column_ordinal", "name", "is_nullable", "system_type_id", "system_type_name",
                         "max_length", "precision", "scale"]
    assert names[-4:] == ["tds_type_id", "tds_length", "tds_collation_id", "tds_collation_sort_id"]
    rows = [dict(zip(names, t[1])) for t in reply if t[0] == "ROW"]

    def i(row, name):
        v = row[name]
        return None if v is None else int.from_bytes(v, "little", signed=True)
    # a NOT NULL int is described as INTN of length 4; time(7) carries its scale in tds_length
    assert [(i(r, "tds_type_id"), i(r, "tds_length")) for r in rows] == [(38, 4), (231, 80), (41, 7), (106, 9)]
    assert (i(rows[1], "tds_collation_id"), i(rows[1], "tds_collation_sort_id")) == (0x00D00409, 52)
    assert [i(r, "column_ordinal") for r in rows] == [1, 2, 3, 4]
    assert rows[0]["source_table"].decode("utf-16-le") == "lay_t"
    assert (i(rows[3], "precision"), i(rows[3], "scale")) == (12, 3)


def test_describe_undeclared_parameters(layout_conn):
    def describe(sql):
        return tokens(layout_conn.rpc("sys.sp_describe_undeclared_parameters",
                                      [("@tsql", 0, rawtds.nvarchar_param(sql))]))
    for sql in ("INSERT INTO lay_t (id, n) VALUES (@a, @b)", "UPDATE lay_t SET n = @b WHERE id = @a",
                "SELECT d FROM lay_t WHERE id > @a AND n = @b"):
        reply = describe(sql)
        names = [c.name for c in reply[0][1]]
        rows = [dict(zip(names, t[1])) for t in reply if t[0] == "ROW"]
        got = [(r["name"].decode("utf-16-le"), r["suggested_system_type_name"].decode("utf-16-le"),
                int.from_bytes(r["suggested_tds_type_id"], "little"), int.from_bytes(r["suggested_tds_length"], "little"))
               for r in rows]
        assert sorted(got) == [("@a", "int", 38, 4), ("@b", "nvarchar(40)", 231, 80)], sql
    reply = describe("SELECT @x + 1")
    assert reply[0][:2] == ("ERROR", 11503) and reply[-1][1] & DONE_ERROR
    assert describe("SELECT * FROM lay_t WHERE id = @a OR id = @a")[0][:2] == ("ERROR", 11508)


def test_fmtonly_around_sp_execute_describes_without_running(conn):
    conn.batch("CREATE TABLE fo (a int)")
    reply = tokens(conn.rpc(11, [("", 1, b"\x26\x04\x00"), ("", 0, rawtds.nvarchar_param("@k int")),
                                 ("", 0, rawtds.nvarchar_param("INSERT INTO fo VALUES (@k); SELECT @k * 2 AS d")),
                                 ("", 0, rawtds.int_param(1))]))
    handle = struct.unpack("<i", [t for t in reply if t[0] == "RETURNVALUE"][0][5])[0]
    reply = conn.batch(f"set fmtonly on exec sp_execute {handle},1 set fmtonly off")
    assert [[c.name for c in t[1]] for t in reply if t[0] == "COLMETADATA"] == [["d"]] and "ROW" not in kinds(reply)
    assert [t for t in conn.batch("SELECT COUNT(*) FROM fo") if t[0] == "ROW"] == [("ROW", [struct.pack("<i", 0)])]


def test_request_log_file_holds_every_request_as_json(make_server, tmp_path):
    import json
    path = tmp_path / "requests.jsonl"
    info = make_server(engine=None, request_log_path=str(path))
    c = Conn(info)
    try:
        c.batch("SELECT 1")
        c.rpc(10, [("", 0, rawtds.nvarchar_param("SELECT @d AS d")), ("", 0, rawtds.nvarchar_param("@d decimal(5,2)")),
                   ("@d", 0, h("6C 05 05 02 05 01 96 00 00 00"))])
        c.tm(5, b"\x02\x00")
    finally:
        c.close()
    info.server.stop()
    lines = [json.loads(line) for line in path.read_text().splitlines()]
    batch, rpc, tm = lines[-3:]
    assert batch["kind"] == "batch" and batch["text"] == "SELECT 1"
    assert (rpc["proc"], rpc["proc_id"]) == ("sp_executesql", 10)
    assert rpc["params"][2] == {"ordinal": 2, "name": "@d", "status": 0, "type": "NUMERICN(5,2)",
                                "value": {"$decimal": "1.50"}}
    assert (tm["tm"], tm["isolation"]) == ("BEGIN_XACT", 2)


def test_default_and_output_without_value(conn):
    """Status 2 with NULLTYPE: the parameter's default. Status 3 (by reference, default): an
    output parameter sent without a value still comes back."""
    conn.batch("CREATE PROCEDURE dflt @a int = 5, @b int = 6 OUTPUT AS SET @b = @a + @b; SELECT @a AS a")
    reply = tokens(conn.rpc("dflt", [("", 2, b"\x1f"), ("@b", 3, b"\x26\x04\x00")]))
    assert ("ROW", [struct.pack("<i", 5)]) in reply
    rv = [t for t in reply if t[0] == "RETURNVALUE"]
    assert [(t[1], t[2], t[5]) for t in rv] == [(1, "@b", struct.pack("<i", 11))]
    # by reference for a parameter that is not OUTPUT: SQL Server's error 8162
    reply = tokens(conn.rpc("dflt", [("@a", 1, rawtds.int_param(1))]))
    assert reply[0][:2] == ("ERROR", 8162)


def test_nulltype_is_refused_unless_it_asks_for_the_default(conn):
    """SQL Server types every parameter it is sent: NULLTYPE in a parameter is refused with
    error 8009 naming the parameter (a NULL goes typed); only the default's status 2 takes
    it. Raw bytes: pytds and FreeTDS send a NULL typed and cannot send NULLTYPE."""
    conn.batch("CREATE PROCEDURE nulltype_p @a int = 5 AS SELECT @a AS a")
    reply = tokens(conn.rpc("nulltype_p", [("@a", 0, b"\x1f")]))
    assert reply[0][:2] == ("ERROR", 8009)
    assert 'Parameter 1 ("@a"): Data type 0x1F is unknown.' in reply[0][-1] or any(
        'Data type 0x1F is unknown.' in str(t) for t in reply)
    reply = tokens(conn.rpc("nulltype_p", [("@a", 2, b"\x1f")]))
    assert ("ROW", [struct.pack("<i", 5)]) in reply
