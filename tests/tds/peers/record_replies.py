"""Records the TDS test server's replies to `select case <id>` for every type case, raw
packets and all, and what pytds reads from the same rows, as text the C++ replay test
compares with.

    record_replies.py OUTPUT

Each record: "Case = <configuration> <case>", "Version = <TDS version, hex>",
"Packets = <the reply's packets as the wire carried them, hex>", "Expect = <rows, hex
of the text>". Values are written as the replay writes them: numbers in decimal
(trailing fraction zeros dropped), floats as their IEEE bytes, text as the hex of its
UTF-8, bytes in hex, GUIDs as text, dates and times with six fraction digits and an
offset value in its own clock time with "+HH:MM", sql_variant values with a "v".
"""
from __future__ import annotations

import datetime as dt
import os
import struct
import sys
import uuid
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "servers")
for p in (SERVERS, os.path.join(SERVERS, "tests")):
    sys.path.insert(0, p)

import pytds  # noqa: E402
import pytds.tds_base as tb  # noqa: E402

from fake_engine import FakeEngine  # noqa: E402
from rawtds import HDR, Raw, login7, packet, prelogin, sql_batch  # noqa: E402
from support import PASSWORD, USER  # noqa: E402
from tdsserver import Faults, ServerConfig, TdsServer  # noqa: E402
from tdsserver.results import Column, SqlVariantValue  # noqa: E402
from typecases import ALL_CASES, nullable  # noqa: E402

VERSIONS = {"7.1": (0x71000001, tb.TDS71), "7.2": (0x72090002, tb.TDS72), "7.3": (0x730B0003, tb.TDS73),
            "7.4": (0x74000004, tb.TDS74)}
BIG = {"varchar_max", "nvarchar_max", "varbinary_max"}

# name, TDS version, faults, packet size, whether the values over 1 MiB go whole
CONFIGS = [
    ("7.1", "7.1", Faults(), 4096, False),
    ("7.2", "7.2", Faults(), 4096, False),
    ("7.3", "7.3", Faults(), 4096, False),
    ("7.4", "7.4", Faults(), 4096, True),
    ("straddle512", "7.4", Faults(straddle=True), 512, False),
    ("plp3", "7.4", Faults(plp_unknown_length=True, plp_chunk=3), 4096, False),
    ("plp-unknown", "7.4", Faults(plp_unknown_length=True, plp_chunk=8000), 4096, True),
]


def values_of(cid, values, big):
    if big or cid not in BIG:
        return values
    return [v if v is None else v[:3000] for v in values]


def frac(us):
    return f".{us:06d}"


def day(v):
    # Four-digit years also below 1000 (strftime leaves them short).
    return f"{v.year:04d}-{v.month:02d}-{v.day:02d}"


def stamp(v):
    return day(v) + f" {v:%H:%M:%S}" + frac(v.microsecond)


def number(v: Decimal):
    text = format(v, "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def text_of(st, v, variant=False):
    if v is None:
        return "NULL"
    if variant:
        return "v" + text_of(None, v)
    name = st.name if st is not None else ""
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return "f" + struct.pack("<f" if name == "real" else "<d", v).hex()
    if isinstance(v, Decimal):
        return number(v)
    if isinstance(v, str):
        return v.encode("utf-8").hex()
    if isinstance(v, (bytes, bytearray)):
        return bytes(v).hex()
    if isinstance(v, uuid.UUID):
        return str(v)
    if isinstance(v, dt.datetime):
        if name == "datetime":
            # DATETIME's 1/300 s ticks read as the nearest millisecond.
            ms = (v.microsecond + 500) // 1000
            v = v.replace(microsecond=0) + dt.timedelta(milliseconds=ms)
        if v.tzinfo is not None:
            off = v.utcoffset()
            minutes = int(off.total_seconds() // 60)
            sign = "-" if minutes < 0 else "+"
            return stamp(v) + f"{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"
        return stamp(v)
    if isinstance(v, dt.date):
        return day(v)
    if isinstance(v, dt.time):
        return f"{v:%H:%M:%S}" + frac(v.microsecond)
    raise TypeError(f"no text form for {type(v)}")


def raw_reply(host, port, version, packet_size, sql):
    raw = Raw(host, port)
    try:
        raw.send(packet(0x12, prelogin()))
        assert raw.read_message()[0] == 4
        raw.send(packet(0x10, login7(USER, PASSWORD, tds=VERSIONS[version][0], packet_size=packet_size)))
        assert raw.read_message()[0] == 4
        raw.send(packet(0x01, sql_batch(sql, tds72=version >= "7.2")))
        out = b""
        for _ in range(1000000):
            h = raw._exact(8)
            assert h is not None, "server closed"
            _, status, length, _, _, _ = HDR.unpack(h)
            out += h + raw._exact(length - 8)
            if status & 1:
                return out
        raise AssertionError("reply never ended")
    finally:
        raw.close()


def start(faults, big):
    engine = FakeEngine()
    for cid, st, values in ALL_CASES:
        engine.result(f"select case {cid}", [Column("v", st, nullable=nullable(cid), table="cases")],
                      [(v,) for v in values_of(cid, values, big)])
    server = TdsServer(ServerConfig(port=0, faults=faults), engine=engine)
    host, port = server.start()
    return server, host, port


def expected_rows(version, big):
    """What pytds reads for every case, from a server that frames its replies plainly: the
    values do not depend on the framing, and pytds does not follow every legal one."""
    server, host, port = start(Faults(), big)
    try:
        conn = pytds.connect(dsn=host, port=port, user=USER, password=PASSWORD, database="master",
                             tds_version=VERSIONS[version][1], autocommit=True, login_timeout=10, timeout=60)
        cur = conn.cursor()
        out = {}
        for cid, st, _ in ALL_CASES:
            cur.execute(f"select case {cid}")
            variant = st.name == "sql_variant" and version >= "7.2"
            rows = [text_of(st, r[0], variant) for r in cur.fetchall()]
            out[cid] = "# v\n" + "".join(r + "\n" for r in rows)
        conn.close()
        return out
    finally:
        server.stop(timeout=5)


def main(output):
    with open(output, "w") as f:
        for name, version, faults, packet_size, big in CONFIGS:
            expect = expected_rows(version, big)
            server, host, port = start(faults, big)
            try:
                for cid, _, _ in ALL_CASES:
                    packets = raw_reply(host, port, version, packet_size, f"select case {cid}")
                    f.write(f"Case = {name} {cid}\nVersion = {VERSIONS[version][0]:08x}\n"
                            f"Packets = {packets.hex()}\nExpect = {expect[cid].encode().hex()}\n\n")
            finally:
                server.stop(timeout=5)


if __name__ == "__main__":
    main(sys.argv[1])
