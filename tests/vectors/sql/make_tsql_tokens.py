#!/usr/bin/env python3
"""Token boundaries of T-SQL texts as an independent lexer (python3-sqlparse) sees
them: where each word, quoted name and string literal begins and ends.

Each case has the text and its spans, "kind:start:end" with byte offsets into the
UTF-8 text (end exclusive), in text order:
  k  a word sqlparse takes for a keyword
  i  a word sqlparse takes for a name
  n  a word sqlparse calls a name only because of what follows it (a "(" or a
     "."), so its class says nothing
  q  a name in square brackets or double quotes
  s  a string literal (a doubled quote inside belongs to it)
Numbers, symbols, blanks and comments are left out. "@x" and ":x" count as the
word x: the SQL Server lexer reads the prefix as a symbol of its own.

The texts avoid what sqlparse reads differently from T-SQL by design: "]]" inside
brackets (sqlparse knows no escape there), backslashes in strings (sqlparse takes
them for escapes), "$" names and exponent numbers.

Writes tsql_tokens.vec beside this script (or to the path given).
"""

import sys
from pathlib import Path

from sqlparse import lexer
from sqlparse import tokens as T

TEXTS = [
    "SELECT TOP 10 [Order Details].[Unit Price], o.OrderID FROM dbo.[Order Details] AS od "
    "JOIN Orders o ON o.OrderID = od.OrderID WHERE o.ShipCity = N'Berlin' ORDER BY 1 DESC",
    "SELECT 'it''s', '''', 'a''''b' FROM t WHERE c = 'x'",
    "DECLARE @x INT = 5; SELECT @x AS [value]",
    "EXEC dbo.sp_help 'tbl'",
    "CREATE TABLE #temp (id INT NOT NULL, name NVARCHAR(50) DEFAULT 'x')",
    "INSERT INTO t (a, b) VALUES (1, 'two')",
    "UPDATE t SET a = 1 WHERE b = :b AND c = :c",
    "DELETE FROM t WHERE id IN (SELECT id FROM u)",
    "MERGE INTO target AS t USING source AS s ON t.id = s.id WHEN MATCHED THEN UPDATE SET t.v = s.v;",
    "SELECT a FROM t GROUP BY a HAVING COUNT(*) > 1 OPTION (RECOMPILE)",
    "SELECT a FROM t FOR XML PATH('row')",
    "WITH c AS (SELECT a FROM t) SELECT a FROM c",
    'SELECT "quoted col", "x" FROM "my table"',
    "-- a line comment 'x'\nSELECT 1 /* block 'not a string' [nor a name] */ , 'x'",
    "ALTER VIEW v AS SELECT a FROM t",
    "CREATE PROCEDURE p @a INT AS BEGIN SELECT @a END",
    "CREATE PROC p AS SELECT 1",
    "CREATE FUNCTION f() RETURNS INT AS BEGIN RETURN 1 END",
    "SELECT * FROM a CROSS JOIN b",
    "SELECT x FROM t LEFT OUTER JOIN u ON t.a = u.a RIGHT JOIN w ON w.a = t.a",
    "BEGIN TRANSACTION; SAVE TRANSACTION s1; COMMIT; ROLLBACK",
    "GO",
    "CREATE TRIGGER tr ON t AFTER INSERT AS SELECT 1",
    "SELECT CASE WHEN a IS NULL THEN 'n' ELSE 'v' END FROM t",
    "SELECT a FROM t ORDER BY a OFFSET 10 ROWS FETCH NEXT 5 ROWS ONLY",
    "SELECT [a b], [c] FROM [x].[y].[z]",
    "SELECT 'multi\nline', 'tab\there' FROM t",
    "SELECT N'\u65e5\u672c\u8a9e' AS [\u540d\u524d], [\u00e9t\u00e9] FROM t",
    "SELECT [a:b], [x;y], [--not a comment] FROM t WHERE [c] = :p",
    "SELECT DISTINCT a, b FROM t UNION ALL SELECT a, b FROM u",
    "SELECT a FROM t COMPUTE SUM(a)",
    "SELECT REPLACE(a, 'x', 'y') FROM t",
    "SELECT a FROM t WHERE b LIKE 'x%' AND c NOT IN (1, 2) OR d IS NOT NULL",
    "ALTER TABLE t ADD CONSTRAINT df DEFAULT 0 FOR c",
    "SELECT ##global.a, #local.b FROM ##global, #local",
    "SELECT a AS 'alias', b 'other' FROM t",
    "create view v as select top (5) a from t",
]

STRIPPED_PREFIXES = ("@", ":")


def word_spans(value, start):
    """Each run of non-blank characters of a (possibly multi-word) keyword token."""
    i = 0
    while i < len(value):
        if value[i].isspace():
            i += 1
            continue
        j = i
        while j < len(value) and not value[j].isspace():
            j += 1
        yield start + i, start + j
        i = j


def spans_of(text):
    spans = []
    pos = 0
    toks = list(lexer.tokenize(text))
    for index, (ttype, value) in enumerate(toks):
        start, end = pos, pos + len(value)
        pos = end
        following = "".join(v for _, v in toks[index + 1:index + 3]).lstrip()
        if ttype in T.Comment or ttype in T.Whitespace or ttype in T.Newline:
            continue
        if ttype in T.String.Single:
            spans.append(("s", start, end))
        elif ttype in T.String.Symbol or (ttype in T.Name and value.startswith("[")):
            spans.append(("q", start, end))
        elif ttype in T.Name:
            if value.startswith(STRIPPED_PREFIXES):
                start += 1
                value = value[1:]
            if not value or not (value[0].isalnum() or value[0] in "_#"):
                continue
            kind = "n" if following[:1] in ("(", ".") else "i"
            spans.append((kind, start, end))
        elif ttype in T.Keyword or (ttype in T.Operator and value[:1].isalpha()):
            for s, e in word_spans(value, start):
                spans.append(("k", s, e))
    assert pos == len(text)
    return spans


def to_bytes(text, spans):
    """Character offsets to UTF-8 byte offsets."""
    def b(i):
        return len(text[:i].encode("utf-8"))
    return [(kind, b(s), b(e)) for kind, s, e in spans]


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("tsql_tokens.vec")
    lines = ["# Generated by make_tsql_tokens.py from python3-sqlparse. Do not edit.", ""]
    for text in TEXTS:
        spans = to_bytes(text, spans_of(text))
        lines.append("Text = " + text.encode("utf-8").hex())
        lines.append("Spans = " + " ".join("%s:%d:%d" % s for s in spans))
        lines.append("")
    out.write_text("\n".join(lines))


if __name__ == "__main__":
    main()
