"""Creates a table of every column type on a running TDS test server with pytds, fills it
with the type cases' edge values (as literals), and prints what pytds reads back from
`SELECT * FROM <table> ORDER BY id`: one line a row, "ROW" and then one field a column,
separated by blanks, in the text form the record-set test writes its own rows in.

    every_type_rows.py PORT USER PASSWORD TABLE

Fields: NULL; integers and bits in decimal; decimals in decimal with trailing fraction
zeros dropped ("n..."), money likewise ("m...", compared by value: the record set keeps
money as a binary float); floats as the hex of their IEEE double ("f..."); text as the
hex of its UTF-8 ("s..."); bytes in hex ("b..."); dates "d", times "h", timestamps "t"
(date "T" time) with six fraction digits; offset timestamps "o" in their own clock time with "+HH:MM";
GUIDs "g" in capitals without braces. The column names and types come first, on a line
"COLS".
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

from sqlgen import ddl, literal  # noqa: E402
from typecases import ALL_CASES, nullable, value_at  # noqa: E402

# sql_variant values come back as whatever their base type is; the record set's variant
# column is compared on its own.
SKIP = {"sql_variant"}


def text_of(value, money: bool) -> str:
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, Decimal):
        t = format(value, "f")
        if "." in t:
            t = t.rstrip("0").rstrip(".")
        if t in ("-0", ""):
            t = "0"
        return ("m" if money else "n") + t
    if isinstance(value, float):
        return "f" + struct.pack("<d", value).hex()
    if isinstance(value, str):
        return "s" + value.encode("utf-8").hex()
    if isinstance(value, (bytes, bytearray)):
        return "b" + bytes(value).hex()
    if isinstance(value, uuid.UUID):
        return "g" + str(value).upper()
    if isinstance(value, dt.datetime):
        stamp = f"{value.year:04d}-{value.month:02d}-{value.day:02d}T" + value.strftime("%H:%M:%S") + \
            f".{value.microsecond:06d}"
        if value.tzinfo is None:
            return "t" + stamp
        minutes = int(value.utcoffset().total_seconds()) // 60
        sign = "+" if minutes >= 0 else "-"
        return "o" + stamp + f"{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"
    if isinstance(value, dt.date):
        return "d" + f"{value.year:04d}-{value.month:02d}-{value.day:02d}"
    if isinstance(value, dt.time):
        return "h" + value.strftime("%H:%M:%S") + f".{value.microsecond:06d}"
    raise TypeError(f"no text form for {type(value).__name__}")


def main() -> int:
    port, user, password, table = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    cases = [c for c in ALL_CASES if c[0] not in SKIP]
    with pytds.connect(server="127.0.0.1", port=port, user=user, password=password, database="tessaly",
                       login_timeout=30, timeout=120, autocommit=True) as conn:
        cur = conn.cursor()
        cols = ", ".join(f"c_{cid} {ddl(st)}{'' if nullable(cid) else ' NOT NULL'}" for cid, st, _ in cases)
        cur.execute(f"CREATE TABLE {table} (id int NOT NULL, {cols})")
        rows = max(len(values) for _, _, values in cases)
        for i in range(rows):
            vals = ", ".join(literal(st, value_at(cid, values, i)) for cid, st, values in cases)
            cur.execute(f"INSERT INTO {table} VALUES ({i}, {vals})")
        print("COLS id " + " ".join(f"c_{cid}" for cid, _, _ in cases))
        money = [False] + [st.name in ("money", "smallmoney") for _, st, _ in cases]
        cur.execute(f"SELECT * FROM {table} ORDER BY id")
        for row in cur.fetchall():
            print("ROW " + " ".join(text_of(v, m) for v, m in zip(row, money)))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
