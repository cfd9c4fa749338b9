"""The type table sent as RPC parameters: a table of every type a client can send, filled
row by row with one parameterised INSERT, read back and compared with what was sent."""
from __future__ import annotations

from expect import expected
from sqlgen import ddl
from typecases import ALL_CASES, nullable, value_at


def param_cases(cl, level):
    """(case id, SqlType, values) of every case the client can both send and read back."""
    out = []
    for cid, st, values in ALL_CASES:
        if cid in cl.undecodable and level >= 72:
            continue
        kept = [v for v in values if v is None or (cl.sends(st, v, level) and cl.keep_value(st, v, level))]
        if any(v is not None for v in kept) or (kept and nullable(cid)):
            out.append((cid, st, kept))
    return out


def fill_with_params(cur, cl, level, table):
    """CREATE the table and INSERT every row through parameters; returns (cases, rows)."""
    cases = param_cases(cl, level)
    cols = ", ".join(f"c_{cid} {ddl(st)}{'' if nullable(cid) else ' NOT NULL'}" for cid, st, _ in cases)
    cur.execute(f"CREATE TABLE {table} (id int NOT NULL, {cols})")
    markers = ", ".join([cl.marker] * (len(cases) + 1))
    rows = []
    for i in range(max(len(v) for _, _, v in cases)):
        row = [value_at(cid, values, i) for cid, _, values in cases]
        rows.append(row)
        cur.execute(f"INSERT INTO {table} VALUES ({markers})",
                    [i] + [cl.param(st, v, level) for (_, st, _), v in zip(cases, row)])
    return cases, rows


def read_back_failures(cur, cl, level, table, cases, rows):
    cur.execute(f"SELECT {', '.join('c_' + c for c, _, _ in cases)} FROM {table} ORDER BY id")
    got = [tuple(r) for r in cur.fetchall()]
    assert len(got) == len(rows)
    failures = []
    for j, (cid, st, _) in enumerate(cases):
        g = [r[j] for r in got]
        w = [cl.normalize(st, expected(st, row[j], level), level) for row in rows]
        if g != w:
            failures.append((cid, [repr(x)[:60] for x in g], [repr(x)[:60] for x in w]))
    return failures
