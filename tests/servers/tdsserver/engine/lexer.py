"""T-SQL tokenizer.

Token kinds:
  'ident'   regular, [bracketed] or "quoted" identifier (value = the name; quoted=True for
            the delimited forms, which are never keywords)
  'kw'      reserved keyword (value upper-cased)
  'int', 'dec', 'float'  numeric literals (value = source text)
  'str', 'nstr'          '...' and N'...' (value = the string, quotes undoubled)
  'bin'     0x... (value = bytes)
  'money'   $12.34 (value = source text without '$')
  'var'     @name or @@name (value as written)
  'op'      punctuation and operators
  'eof'
"""
from __future__ import annotations

import re

from .errors import sql_error

# Words that SQL Server reserves: as bare words they are keywords (156 on misuse), never names.
RESERVED = frozenset("""
ADD ALL ALTER AND ANY AS ASC AUTHORIZATION BACKUP BEGIN BETWEEN BREAK BROWSE BULK BY CASCADE
CASE CHECK CHECKPOINT CLOSE CLUSTERED COALESCE COLLATE COLUMN COMMIT COMPUTE CONSTRAINT
CONTAINS CONTINUE CONVERT CREATE CROSS CURRENT CURRENT_DATE CURRENT_TIME CURRENT_TIMESTAMP
CURRENT_USER CURSOR DATABASE DEALLOCATE DECLARE DEFAULT DELETE DENY DESC DISTINCT DISTRIBUTED
DOUBLE DROP ELSE END ERRLVL ESCAPE EXCEPT EXEC EXECUTE EXISTS EXIT EXTERNAL FETCH FILE
FILLFACTOR FOR FOREIGN FREETEXT FROM FULL FUNCTION GOTO GRANT GROUP HAVING HOLDLOCK IDENTITY
IDENTITY_INSERT IDENTITYCOL IF IN INDEX INNER INSERT INTERSECT INTO IS JOIN KEY KILL LEFT LIKE
LINENO MERGE NATIONAL NOCHECK NONCLUSTERED NOT NULL NULLIF OF OFF OFFSETS ON OPEN OPTION OR
ORDER OUTER OVER PERCENT PIVOT PLAN PRIMARY PRINT PROC PROCEDURE PUBLIC RAISERROR READ
RECONFIGURE REFERENCES REPLICATION RESTORE RESTRICT RETURN REVERT REVOKE RIGHT ROLLBACK ROWCOUNT
ROWGUIDCOL RULE SAVE SCHEMA SELECT SESSION_USER SET SETUSER SHUTDOWN SOME STATISTICS SYSTEM_USER
TABLE TABLESAMPLE TEXTSIZE THEN TO TOP TRAN TRANSACTION TRIGGER TRUNCATE UNION UNIQUE UNPIVOT
UPDATE UPDATETEXT USE USER VALUES VARYING VIEW WAITFOR WHEN WHERE WHILE WITH WRITETEXT
""".split())


class Token:
    __slots__ = ("kind", "value", "line", "pos", "end", "quoted")

    def __init__(self, kind, value, line, pos, end, quoted=False):
        self.kind = kind
        self.value = value
        self.line = line
        self.pos = pos
        self.end = end
        self.quoted = quoted

    def is_kw(self, *words):
        return self.kind == "kw" and self.value in words

    def is_op(self, *ops):
        return self.kind == "op" and self.value in ops

    def is_word(self, *words):
        """A keyword or an unquoted identifier spelled as one of `words` (upper case)."""
        return (self.kind == "kw" or (self.kind == "ident" and not self.quoted)) and \
            self.value.upper() in words

    def text(self):
        """How the token reads in an error message."""
        if self.kind in ("str",):
            return self.value
        if self.kind == "nstr":
            return self.value
        if self.kind == "bin":
            return "0x" + self.value.hex().upper()
        return str(self.value)

    def norm(self):
        """Key for cache normalisation: keywords and plain names case-folded."""
        if self.kind == "kw":
            return ("kw", self.value)
        if self.kind == "ident":
            return ("ident", self.value.lower())
        if self.kind == "var":
            return ("var", self.value.lower())
        return (self.kind, self.value)

    def __repr__(self):
        return f"Token({self.kind},{self.value!r},L{self.line})"


_NUM = re.compile(r"(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
_IDENT = re.compile(r"[A-Za-z_#\u0080-\uffff][A-Za-z0-9_@#$\u0080-\uffff]*")
_VAR = re.compile(r"@@?[A-Za-z0-9_@#$\u0080-\uffff]*")
_HEX = re.compile(r"0[xX]([0-9A-Fa-f]*)")
_OPS = ("<>", "!=", ">=", "<=", "!<", "!>", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=",
        "::", "(", ")", ",", ".", ";", "=", "<", ">", "+", "-", "*", "/", "%", "&", "|", "^",
        "~", ":")


def tokenize(sql: str, quoted_identifier: bool = True) -> list:
    """Tokens of a batch. With QUOTED_IDENTIFIER OFF, "..." is a string literal, not a name."""
    toks = []
    i = 0
    n = len(sql)
    line = 1
    while i < n:
        c = sql[i]
        if c == "\n":
            line += 1
            i += 1
            continue
        if c in " \t\r\f\v\u00a0\ufeff":
            i += 1
            continue
        if c == "-" and sql.startswith("--", i):
            j = sql.find("\n", i)
            i = n if j < 0 else j
            continue
        if c == "/" and sql.startswith("/*", i):
            # block comments nest in T-SQL
            depth = 0
            j = i
            while j < n:
                if sql.startswith("/*", j):
                    depth += 1
                    j += 2
                elif sql.startswith("*/", j):
                    depth -= 1
                    j += 2
                    if depth == 0:
                        break
                else:
                    if sql[j] == "\n":
                        line += 1
                    j += 1
            if depth:
                raise sql_error(113, line=line)
            i = j
            continue
        start = i
        if c in "Nn" and i + 1 < n and sql[i + 1] == "'":
            s, i, nl = _read_quoted(sql, i + 1, "'", line)
            toks.append(Token("nstr", s, line, start, i))
            line += nl
            continue
        if c == "'":
            s, i, nl = _read_quoted(sql, i, "'", line)
            toks.append(Token("str", s, line, start, i))
            line += nl
            continue
        if c == "[":
            j = i + 1
            buf = []
            while True:
                k = sql.find("]", j)
                if k < 0:
                    raise sql_error(105, sql[i + 1:i + 40], line=line)
                buf.append(sql[j:k])
                if sql.startswith("]]", k):
                    buf.append("]")
                    j = k + 2
                    continue
                j = k + 1
                break
            name = "".join(buf)
            toks.append(Token("ident", name, line, start, j, quoted=True))
            line += sql.count("\n", i, j)
            i = j
            continue
        if c == '"':
            s, i, nl = _read_quoted(sql, i, '"', line)
            if quoted_identifier:
                toks.append(Token("ident", s, line, start, i, quoted=True))
            else:
                toks.append(Token("str", s, line, start, i))
            line += nl
            continue
        if c == "0" and i + 1 < n and sql[i + 1] in "xX":
            m = _HEX.match(sql, i)
            h = m.group(1)
            if len(h) % 2:
                h = "0" + h
            toks.append(Token("bin", bytes.fromhex(h), line, start, m.end()))
            i = m.end()
            continue
        if c.isdigit() or (c == "." and i + 1 < n and sql[i + 1].isdigit()):
            m = _NUM.match(sql, i)
            txt = m.group(0)
            kind = "float" if m.group(2) else ("dec" if "." in txt else "int")
            toks.append(Token(kind, txt, line, start, m.end()))
            i = m.end()
            continue
        if c == "$" and i + 1 < n and (sql[i + 1].isdigit() or sql[i + 1] == "."):
            m = _NUM.match(sql, i + 1)
            toks.append(Token("money", m.group(1), line, start, m.end()))
            i = m.end()
            continue
        if c == "@":
            m = _VAR.match(sql, i)
            toks.append(Token("var", m.group(0), line, start, m.end()))
            i = m.end()
            continue
        m = _IDENT.match(sql, i)
        if m:
            w = m.group(0)
            up = w.upper()
            if up in RESERVED:
                toks.append(Token("kw", up, line, start, m.end()))
            else:
                toks.append(Token("ident", w, line, start, m.end()))
            i = m.end()
            continue
        for op in _OPS:
            if sql.startswith(op, i):
                toks.append(Token("op", op, line, start, i + len(op)))
                i += len(op)
                break
        else:
            raise sql_error(102, c, line=line)
    toks.append(Token("eof", "", line, n, n))
    return toks


def _read_quoted(sql, i, q, line):
    """Read a quoted run starting at sql[i] == q; doubled quotes stand for one."""
    j = i + 1
    buf = []
    n = len(sql)
    while True:
        k = sql.find(q, j)
        if k < 0:
            raise sql_error(105, sql[i + 1:], line=line)
        buf.append(sql[j:k])
        if k + 1 < n and sql[k + 1] == q:
            buf.append(q)
            j = k + 2
            continue
        return "".join(buf), k + 1, sql.count("\n", i, k + 1)
