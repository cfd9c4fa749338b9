"""Sends the client's sp_executesql requests to the TDS test server over a raw
connection, and pytds's request for the same Python value through pytds itself, and
compares what the server received: each parameter's type family and decoded value,
and that the engine ran the statement without an error.

    compare_params.py INPUT

INPUT holds blocks "Case = <id>", "Version = <7.1|7.2|7.3|7.4>", "Request = <hex of
the RPC message body>". Prints one line per difference and exits 1 when there is one.
"""
from __future__ import annotations

import datetime as dt
import os
import sys
import uuid
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "servers")
for p in (SERVERS, os.path.join(SERVERS, "tests")):
    sys.path.insert(0, p)

import pytds  # noqa: E402
import pytds.tds_base as tb  # noqa: E402

from rawtds import login7, packet, prelogin, split, Raw  # noqa: E402
from support import PASSWORD, USER  # noqa: E402
from tdsserver import ServerConfig, TdsServer  # noqa: E402
from tdsserver.reqlog import Oversized  # noqa: E402

VERSIONS = {"7.1": (0x71000001, tb.TDS71), "7.2": (0x72090002, tb.TDS72), "7.3": (0x730B0003, tb.TDS73),
            "7.4": (0x74000004, tb.TDS74)}

DIGITS = "12345678901234567890123456789012345678"
BIG_TEXT = "x\u00e9" * 300000           # 600,000 characters, 1.2 MB as UTF-16
BIG_BYTES = bytes(range(256)) * 5000     # 1.28 MB


def zone(minutes):
    return dt.timezone(dt.timedelta(minutes=minutes))


def value_of(case):
    """The Python value of a case, as the C++ test names it."""
    if case.startswith("decimal38_"):
        _, scale, sign = case.split("_")
        s = int(scale)
        text = ("-" if sign == "neg" else "") + (DIGITS[:38 - s] or "0") + ("." + DIGITS[38 - s:] if s else "")
        return Decimal(text)
    return {
        "int_null": None, "int": 42, "bigint": -9223372036854775808, "tinyint": 255, "smallint": -32768,
        "float": 1.5e300, "real": 1.5, "bit": True, "money": Decimal("-922337203685477.5808"),
        "decimal_null": None, "decimal_small": Decimal("123.45"), "decimal_zero": Decimal("0"),
        "nvarchar": "h\u00e9llo \u4e16", "nvarchar_empty": "", "nvarchar_null": None, "nvarchar_max": BIG_TEXT,
        "varchar": "caf\u00e9", "varchar_empty": "",
        "varbinary": b"\x00\xff\x10", "varbinary_empty": b"", "varbinary_null": None, "varbinary_max": BIG_BYTES,
        "guid": uuid.UUID("00112233-4455-6677-8899-aabbccddeeff"),
        "datetime": dt.datetime(2000, 1, 2, 3, 4, 5, 123000),
        "date_low": dt.date(1, 1, 1), "date_high": dt.date(9999, 12, 31),
        "time": dt.time(23, 59, 59, 999999),
        "datetime2": dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
        "dto_plus14": dt.datetime(2024, 3, 1, 10, 0, 0, 500000, tzinfo=zone(14 * 60)),
        "dto_minus14": dt.datetime(2024, 3, 1, 10, 0, 0, 500000, tzinfo=zone(-14 * 60)),
        "dto_minus0030": dt.datetime(2024, 3, 1, 10, 0, 0, 500000, tzinfo=zone(-30)),
    }[case]


FAMILIES = {"INTN": "int", "INT1": "int", "INT2": "int", "INT4": "int", "INT8": "int", "BITN": "bit",
            "BIT": "bit", "FLTN": "float", "FLT8": "float", "FLT4": "float", "MONEYN": "decimal",
            "NUMERICN": "decimal", "DECIMALN": "decimal", "NVARCHAR": "text", "BIGVARCHR": "text",
            "BIGVARCHAR": "text", "VARCHAR": "text", "NTEXT": "text", "TEXT": "text", "BIGVARBIN": "binary",
            "BIGVARBINARY": "binary", "VARBINARY": "binary", "IMAGE": "binary", "GUID": "guid",
            "DATETIMN": "datetime", "DATETIME2N": "datetime", "DATETIME": "datetime", "DATEN": "date",
            "TIMEN": "time", "DATETIMEOFFSETN": "dto"}


def family(type_label):
    base = type_label.split("(")[0]
    return FAMILIES.get(base, base)


def comparable(v):
    """Value, its class and, for decimals and offsets, the form the server keeps."""
    if isinstance(v, Decimal):
        return ("Decimal", str(v))
    if isinstance(v, dt.datetime) and v.tzinfo is not None:
        return ("dto", v.isoformat())
    if isinstance(v, Oversized):
        return ("Oversized", v.size)
    if isinstance(v, (bytes, bytearray)):
        return ("bytes", bytes(v))
    return (type(v).__name__, v)


def read_input(path):
    blocks, cur = [], {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                if cur:
                    blocks.append(cur)
                cur = {}
                continue
            key, _, val = line.partition(" = ")
            cur[key] = val
    if cur:
        blocks.append(cur)
    return blocks


def params_of(server):
    calls = server.requests.rpcs("sp_executesql")
    assert calls, "no sp_executesql reached the server"
    call = calls[-1]
    return call, call.params[2:]


def main(path):
    blocks = read_input(path)
    server = TdsServer(ServerConfig(port=0))
    host, port = server.start()
    failures = []
    compared = 0
    try:
        for version in sorted({b["Version"] for b in blocks}):
            mine = [b for b in blocks if b["Version"] == version]
            # pytds: the same value through its own parameter encoding
            conn = pytds.connect(dsn=host, port=port, user=USER, password=PASSWORD, database="master",
                                 tds_version=VERSIONS[version][1], autocommit=True, login_timeout=10, timeout=60)
            cur = conn.cursor()
            theirs = {}
            for b in mine:
                if value_of(b["Case"]) is None:
                    continue  # pytds writes NULL into the text instead of sending it
                server.requests.clear()
                value = value_of(b["Case"])
                # pytds infers binary only for its own wrapper (plain bytes go as text)
                cur.execute("select %(a)s", {"a": pytds.Binary(value) if isinstance(value, bytes) else value})
                cur.fetchall()
                call, params = params_of(server)
                theirs[b["Case"]] = (call, params)
            conn.close()
            # ours: the request bytes as the client built them
            raw = Raw(host, port, timeout=60)
            try:
                raw.send(packet(0x12, prelogin()))
                assert raw.read_message()[0] == 4
                raw.send(packet(0x10, login7(USER, PASSWORD, tds=VERSIONS[version][0])))
                assert raw.read_message()[0] == 4
                for b in mine:
                    server.requests.clear()
                    raw.send(split(0x03, bytes.fromhex(b["Request"]), 4096))
                    reply = raw.read_message()
                    assert reply is not None and reply[0] == 4, "no reply"
                    call, params = params_of(server)
                    name = f"{version} {b['Case']}"
                    compared += 1
                    if call.error is not None:
                        failures.append(f"{name}: the server answered error {call.error}")
                    if len(params) != 1:
                        failures.append(f"{name}: {len(params)} parameters")
                        continue
                    p = params[0]
                    if b["Case"] not in theirs:
                        if p.value is not None:
                            failures.append(f"{name}: value {p.value!r:.200}, not NULL")
                        continue
                    t = theirs[b["Case"]][1][0]
                    if family(p.type) != family(t.type):
                        failures.append(f"{name}: type {p.type}, pytds {t.type}")
                    if comparable(p.value) != comparable(t.value):
                        failures.append(f"{name}: value {comparable(p.value)!r:.200}, pytds {comparable(t.value)!r:.200}")
            finally:
                raw.close()
    finally:
        server.stop(timeout=5)
    for f in failures:
        print(f)
    print(f"compared {compared}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
