"""The demo: starts the bundled TDS test server, runs a few statements through
tessaly and prints the rows; the server is stopped on every way out.

The module comes from PYTHONPATH when that names one, else from the build tree
(build/release/python, then build/asan/python).
"""
from __future__ import annotations

import datetime as dt
import os
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SERVERS = ROOT / "tests" / "servers"
USER, PASSWORD = "sa", "Tessaly-Test-Pw1"  # the test server's built-in login, loopback only


def import_tessaly():
    if not os.environ.get("PYTHONPATH"):
        for candidate in (ROOT / "build" / "release" / "python", ROOT / "build" / "asan" / "python"):
            if any(candidate.glob("tessaly*.so")):
                sys.path.insert(0, str(candidate))
                break
    try:
        import tessaly
    except ModuleNotFoundError as e:
        if e.name != "tessaly":
            raise
        # Run before the build: say what to do, not a traceback.
        where = f"PYTHONPATH ({os.environ['PYTHONPATH']})" if os.environ.get("PYTHONPATH") else \
            "build/release/python, build/asan/python or the installed packages"
        print(f"demo: the tessaly module is not built: none in {where}. Build it first with "
              "`bash scripts/setup.sh` (it goes to build/release/python), or install it "
              "(README, \"Installing the module\").", file=sys.stderr)
        sys.exit(2)

    return tessaly


def start_server():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(SERVERS), os.environ.get("PYTHONPATH")])))
    proc = subprocess.Popen([sys.executable, "-m", "tdsserver", "--port", "0", "--run-seconds", "600"],
                            stdout=subprocess.PIPE, text=True, env=env)
    line = proc.stdout.readline().strip()  # "listening on HOST:PORT"
    if not line.startswith("listening on "):
        proc.kill()
        raise RuntimeError(f"the test server did not start: {line!r}")
    host, _, port = line[len("listening on "):].rpartition(":")
    return proc, host, int(port)


COLUMNS = [
    ("c_int", "int", 42),
    ("c_bigint", "bigint", 9_007_199_254_740_993),
    ("c_bit", "bit", True),
    ("c_decimal", "decimal(38, 10)", Decimal("1234567890123456789012345678.0123456789")),
    ("c_money", "money", Decimal("922337203685477.5807")),
    ("c_float", "float", 2.718281828459045),
    ("c_nvarchar", "nvarchar(40)", "Grüße, 世界"),
    ("c_varcharmax", "varchar(max)", "x" * 10_000),
    ("c_varbinary", "varbinary(16)", b"\x00\x01\xfe\xff"),
    ("c_date", "date", dt.date(2026, 12, 14)),
    ("c_time", "time(6)", dt.time(13, 45, 30, 123456)),
    ("c_datetime2", "datetime2(6)", dt.datetime(2026, 12, 14, 13, 45, 30, 123456)),
    ("c_datetimeoffset", "datetimeoffset(6)",
     dt.datetime(2026, 12, 14, 13, 45, 30, 123456, tzinfo=dt.timezone(dt.timedelta(hours=-5, minutes=-30)))),
    # GUIDs travel as text; they come back in braces, upper case
    ("c_uniqueidentifier", "uniqueidentifier", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"),
]


def shown(value):
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def run(tessaly, host, port):
    con = tessaly.connect(host=host, port=port, user=USER, password=PASSWORD, database="tessaly")
    try:
        cur = con.cursor()
        cur.execute("create table demo_people (id int primary key, name nvarchar(40), born date)")
        cur.execute("insert into demo_people (id, name, born) values (:id, :name, :born)",
                    {"id": 1, "name": "Ada", "born": dt.date(1815, 12, 10)})
        cur.executemany("insert into demo_people (id, name, born) values (:id, :name, :born)",
                        [{"id": i, "name": f"person {i}", "born": dt.date(2000, 1, i)} for i in range(2, 12)])
        print(f"executemany inserted {cur.rowcount} rows")
        cur.execute("select id, name, born from demo_people where id <= 3 order by id")
        for row in cur.fetchall():
            print("  ", tuple(row))

        cur.execute("create table demo_types (" + ", ".join(f"{n} {t}" for n, t, _ in COLUMNS) + ")")
        cur.execute("insert into demo_types values (" + ", ".join(f":{n}" for n, _, _ in COLUMNS) + ")",
                    {n: v for n, _, v in COLUMNS})
        cur.execute("select * from demo_types")
        row = cur.fetchone()
        print("a row of every common type:")
        for (name, sqltype, sent), item, got in zip(COLUMNS, cur.description, row):
            mark = "" if got == sent else "   <- differs from what was sent"
            print(f"  {name:<20} {sqltype:<18} {shown(got)}{mark}")
        con.commit()
    finally:
        con.close()


def main():
    tessaly = import_tessaly()
    print(f"tessaly {tessaly.version} from {Path(tessaly.__file__).parent}")
    proc, host, port = start_server()
    try:
        print(f"test server on {host}:{port}")
        run(tessaly, host, port)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
