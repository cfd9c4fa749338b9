"""Recursive-descent parser: tokens -> list of statement nodes.

The whole batch is parsed before anything runs, as SQL Server compiles a batch first:
a syntax error (102/156) or an undeclared variable (137) fails the batch as a whole.
"""
from __future__ import annotations

from . import ast as A
from .errors import SqlError, sql_error
from .lexer import tokenize

STATEMENT_START = {"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "TRUNCATE", "SET",
                   "DECLARE", "PRINT", "RAISERROR", "USE", "WAITFOR", "BEGIN", "COMMIT",
                   "ROLLBACK", "SAVE", "IF", "WHILE", "BREAK", "CONTINUE", "RETURN", "EXEC",
                   "EXECUTE", "ALTER", "WITH", "MERGE", "GRANT", "REVOKE", "DENY", "GOTO"}

COMPARE_OPS = {"=", "<>", "!=", "<", ">", "<=", ">=", "!<", "!>"}

# the most rows one INSERT ... VALUES may list (error 10738 beyond)
MAX_INSERT_VALUES_ROWS = 1000


class Parser:
    def __init__(self, sql, declared=(), quoted_identifier=True):
        self.sql = sql
        self.toks = tokenize(sql, quoted_identifier)
        self.i = 0
        # variables are visible from their DECLARE to the end of the batch
        self.declared = {d.lower() for d in declared}
        self.checks = []
        self.fks = []

    # -- token helpers ---------------------------------------------------------------------
    @property
    def tok(self):
        return self.toks[self.i]

    def peek(self, k=1):
        j = min(self.i + k, len(self.toks) - 1)
        return self.toks[j]

    def advance(self):
        t = self.toks[self.i]
        if t.kind != "eof":
            self.i += 1
        return t

    def error(self, tok=None):
        tok = tok or self.tok
        if tok.kind == "eof":
            prev = self.toks[self.i - 1] if self.i > 0 else tok
            if prev.kind == "kw":
                return sql_error(156, prev.value, line=prev.line)
            return sql_error(102, prev.text(), line=prev.line)
        if tok.kind == "kw":
            return sql_error(156, tok.value, line=tok.line)
        return sql_error(102, tok.text(), line=tok.line)

    def expect_op(self, op):
        if not self.tok.is_op(op):
            raise self.error()
        return self.advance()

    def expect_kw(self, *words):
        if not self.tok.is_kw(*words):
            raise self.error()
        return self.advance()

    def expect_word(self, *words):
        if not self.tok.is_word(*words):
            raise self.error()
        return self.advance()

    def accept_op(self, op):
        if self.tok.is_op(op):
            return self.advance()
        return None

    def accept_kw(self, *words):
        if self.tok.is_kw(*words):
            return self.advance()
        return None

    def accept_word(self, *words):
        if self.tok.is_word(*words):
            return self.advance()
        return None

    def ident(self):
        t = self.tok
        if t.kind != "ident":
            raise self.error()
        self.advance()
        return t.value

    def name_parts(self):
        """a, a.b, a.b.c, a..c (empty part = default schema)."""
        parts = [self.ident()]
        while self.tok.is_op("."):
            self.advance()
            if self.tok.is_op("."):
                parts.append("")
                continue
            parts.append(self.ident())
        return tuple(parts)

    def proc_group(self):
        """The ;number of a numbered procedure right after its name (1 when there is none)."""
        t = self.tok
        if t.is_op(";") and self.i > 0 and self.toks[self.i - 1].end == t.pos:
            n = self.peek()
            if n.kind == "int" and n.pos == t.end:
                self.advance()
                self.advance()
                return int(n.value)
        return 1

    def target_name(self):
        """A DML target: a table name or a table variable."""
        t = self.tok
        if t.kind == "var" and not t.value.startswith("@@"):
            self.advance()
            self.check_table_var(t)
            return (t.value,)
        return self.name_parts()

    def check_table_var(self, tok):
        if tok.value.startswith("@@") or tok.value.lower() not in self.declared:
            raise sql_error(1087, tok.value, line=tok.line)

    def check_var(self, tok):
        name = tok.value
        if name.startswith("@@"):
            return
        if name.lower() not in self.declared:
            raise sql_error(137, name, line=tok.line)

    # -- batch -------------------------------------------------------------------------------
    def parse_batch(self):
        stmts = []
        while True:
            while self.accept_op(";"):
                pass
            if self.tok.kind == "eof":
                break
            stmts.append(self.statement(first=not stmts))
        return stmts

    def statement(self, first=False):
        t = self.tok
        start = self.i
        st = self._statement(first)
        st.line = t.line
        st.tokens = (start, self.i)
        return st

    def _statement(self, first):
        t = self.tok
        if t.kind == "ident" and self.peek().is_op(":"):
            # a label: the target of GOTO, no statement of its own
            self.advance()
            self.advance()
            return A.Label(t.value)
        if t.kind == "kw":
            w = t.value
            if w == "SELECT":
                return self.select_statement()
            if w == "WITH":
                return self.with_statement()
            if w == "INSERT":
                if self.peek().is_kw("BULK"):
                    return self.insert_bulk()
                return self.insert()
            if w == "UPDATE":
                return self.update()
            if w == "DELETE":
                return self.delete()
            if w == "CREATE":
                return self.create(first)
            if w == "DROP":
                return self.drop()
            if w == "ALTER" and self.peek().is_kw("TABLE"):
                return self.alter_table()
            if w == "TRUNCATE":
                self.advance()
                self.expect_kw("TABLE")
                return A.Truncate(self.name_parts())
            if w == "SET":
                return self.set_statement()
            if w == "DECLARE":
                return self.declare()
            if w == "PRINT":
                self.advance()
                return A.Print(self.expr())
            if w == "RAISERROR":
                return self.raiserror()
            if w == "USE":
                self.advance()
                return A.Use(self.ident())
            if w == "WAITFOR":
                self.advance()
                kind = self.expect_word("DELAY", "TIME").value.upper()
                return A.Waitfor(kind, self.expr())
            if w == "BEGIN":
                return self.begin()
            if w == "COMMIT":
                self.advance()
                self.accept_kw("TRAN", "TRANSACTION") or self.accept_word("WORK")
                return A.CommitTran(self.tran_name())
            if w == "ROLLBACK":
                self.advance()
                self.accept_kw("TRAN", "TRANSACTION") or self.accept_word("WORK")
                return A.RollbackTran(self.tran_name())
            if w == "SAVE":
                self.advance()
                self.expect_kw("TRAN", "TRANSACTION")
                return A.SaveTran(self.tran_name())
            if w == "IF":
                self.advance()
                cond = self.expr()
                then = self.statement()
                while self.accept_op(";"):
                    pass
                else_ = None
                if self.accept_kw("ELSE"):
                    else_ = self.statement()
                return A.If(cond, then, else_)
            if w == "WHILE":
                self.advance()
                cond = self.expr()
                return A.While(cond, self.statement())
            if w == "GOTO":
                self.advance()
                return A.Goto(self.ident())
            if w == "BREAK":
                self.advance()
                return A.Break()
            if w == "CONTINUE":
                self.advance()
                return A.Continue()
            if w == "RETURN":
                self.advance()
                e = None
                if not self._at_statement_end():
                    e = self.expr()
                return A.Return(e)
            if w in ("EXEC", "EXECUTE"):
                self.advance()
                return self.exec_body()
            raise self.error()
        if t.kind == "ident" and not t.quoted and t.value.upper() == "THROW":
            self.advance()
            args = []
            if not self._at_statement_end():
                args = [self.expr()]
                while self.accept_op(","):
                    args.append(self.expr())
                if len(args) != 3:
                    raise self.error()
            return A.Throw(args)
        if t.kind == "op" and t.value == "(" and self.peek().is_kw("SELECT"):
            return self.select_statement()
        if t.kind == "ident" and first:
            # a procedure name alone at the start of a batch runs it, as with EXEC
            return self.exec_body()
        raise self.error()

    def _at_statement_end(self):
        t = self.tok
        return t.kind == "eof" or t.is_op(";") or (t.kind == "kw" and t.value in STATEMENT_START) \
            or t.is_kw("END", "ELSE")

    def with_statement(self):
        """WITH name [(cols)] AS (SELECT ...)[, ...] followed by SELECT/INSERT/UPDATE/DELETE."""
        self.advance()
        ctes = []
        while True:
            name = self.ident()
            cols = None
            if self.tok.is_op("("):
                cols = self.column_list()
            self.expect_kw("AS")
            self.expect_op("(")
            sel = self.select_statement()
            self.expect_op(")")
            ctes.append((name, cols, sel))
            if not self.accept_op(","):
                break
        t = self.tok
        if t.is_kw("SELECT"):
            stmt = self.select_statement()
        elif t.is_kw("INSERT"):
            stmt = self.insert()
        elif t.is_kw("UPDATE"):
            stmt = self.update()
        elif t.is_kw("DELETE"):
            stmt = self.delete()
        else:
            raise self.error()
        stmt.line = t.line
        return A.WithStmt(ctes, stmt)

    def tran_name(self):
        if self.tok.kind == "ident" and not self.tok.is_word("THROW"):
            return self.advance().value
        if self.tok.kind == "var":
            t = self.advance()
            self.check_var(t)
            return t.value
        return None

    def begin(self):
        self.advance()
        if self.accept_kw("TRAN", "TRANSACTION"):
            return A.BeginTran(self.tran_name())
        if self.tok.is_kw("DISTRIBUTED"):
            self.advance()
            self.expect_kw("TRAN", "TRANSACTION")
            return A.BeginTran(self.tran_name())
        if self.tok.is_word("TRY"):
            self.advance()
            body = self.block_until("TRY")
            self.expect_kw("BEGIN")
            self.expect_word("CATCH")
            handler = self.block_until("CATCH")
            return A.TryCatch(body, handler)
        return A.Block(self.block_until(None))

    def block_until(self, word):
        """Statements up to END (END TRY / END CATCH when `word` is given)."""
        body = []
        while True:
            while self.accept_op(";"):
                pass
            if self.tok.is_kw("END") and (word is None or self.peek().is_word(word)):
                self.advance()
                if word is not None:
                    self.advance()
                return body
            if self.tok.kind == "eof":
                raise self.error()
            body.append(self.statement())

    def exec_body(self):
        ret_var = None
        if self.tok.kind == "var" and self.peek().is_op("="):
            t = self.advance()
            self.check_var(t)
            ret_var = t.value
            self.advance()
        if self.tok.kind == "var" and not self.tok.value.startswith("@@"):
            # EXEC @name: the procedure the variable names when the statement runs
            t = self.advance()
            self.check_var(t)
            name, group = (t.value,), 1
        else:
            name = self.name_parts()
            group = self.proc_group()
        args = []
        if not self._at_statement_end():
            while True:
                pname = None
                if self.tok.kind == "var" and self.peek().is_op("="):
                    pname = self.advance().value
                    self.advance()
                if self.accept_kw("DEFAULT"):
                    e = A.Literal("default", None)
                elif self.tok.kind == "ident" and (self.peek().is_op(",") or self.peek().kind == "eof"
                                                   or self.peek().is_op(";")
                                                   or self.peek().is_word("OUTPUT", "OUT")):
                    # a bare word as a procedure argument is a string (EXEC sp_tables t, "'VIEW'")
                    e = A.Literal("str", self.advance().value)
                else:
                    e = self.expr()
                out = bool(self.accept_word("OUTPUT", "OUT"))
                args.append((pname, e, out))
                if not self.accept_op(","):
                    break
        return A.Exec(name, args, ret_var, group=group)

    # -- SELECT ------------------------------------------------------------------------------
    def select_statement(self):
        if self.tok.is_op("("):
            self.advance()
            s = self.select_statement()
            self.expect_op(")")
            return s
        s = self.select_core()
        unions = []
        while self.tok.is_kw("UNION", "EXCEPT", "INTERSECT"):
            op = self.advance().value
            all_ = bool(self.accept_kw("ALL"))
            if op != "UNION":
                raise self.error(self.toks[self.i - 1])
            if self.tok.is_op("("):
                self.advance()
                other = self.select_core()
                self.expect_op(")")
            else:
                other = self.select_core()
            unions.append((all_, other))
        s.unions = unions
        # ORDER BY of a union applies to the whole; the last core parsed it
        if unions and unions[-1][1].order_by:
            s.order_by, unions[-1][1].order_by = unions[-1][1].order_by, None
            s.offset, unions[-1][1].offset = unions[-1][1].offset, None
            s.fetch, unions[-1][1].fetch = unions[-1][1].fetch, None
        return s

    def select_core(self):
        line = self.tok.line
        start = self.i
        self.expect_kw("SELECT")
        distinct = False
        if self.accept_kw("DISTINCT"):
            distinct = True
        else:
            self.accept_kw("ALL")
        top = None
        percent = False
        if self.accept_kw("TOP"):
            if self.accept_op("("):
                top = self.expr()
                self.expect_op(")")
            else:
                t = self.tok
                if t.kind not in ("int", "dec", "float", "var"):
                    raise self.error()
                top = self.primary()
            if self.accept_kw("PERCENT"):
                percent = True
            if self.tok.is_kw("WITH") and self.peek().is_word("TIES"):
                self.advance()
                self.advance()
        items = [self.select_item()]
        while self.accept_op(","):
            items.append(self.select_item())
        into = None
        if self.accept_kw("INTO"):
            into = self.name_parts()
        from_ = None
        if self.accept_kw("FROM"):
            from_ = [self.table_source()]
            while self.accept_op(","):
                from_.append(self.table_source())
        where = self.expr() if self.accept_kw("WHERE") else None
        group_by = None
        if self.accept_kw("GROUP"):
            self.expect_kw("BY")
            group_by = [self.expr()]
            while self.accept_op(","):
                group_by.append(self.expr())
        having = self.expr() if self.accept_kw("HAVING") else None
        order_by = None
        offset = fetch = None
        if self.accept_kw("ORDER"):
            self.expect_kw("BY")
            order_by = [self.order_item()]
            while self.accept_op(","):
                order_by.append(self.order_item())
            if self.accept_word("OFFSET"):
                offset = self.expr()
                self.expect_word("ROW", "ROWS")
                if self.accept_kw("FETCH"):
                    self.expect_word("NEXT", "FIRST")
                    fetch = self.expr()
                    self.expect_word("ROW", "ROWS")
                    self.expect_word("ONLY")
        return A.Select(distinct, top, percent, items, into, from_, where, group_by, having,
                        order_by, offset, fetch, [], line, (start, self.i))

    def order_item(self):
        e = self.expr()
        desc = False
        if self.accept_kw("DESC"):
            desc = True
        else:
            self.accept_kw("ASC")
        return (e, desc)

    def select_item(self):
        t = self.tok
        if t.is_op("*"):
            self.advance()
            return A.SelectItem(A.Star(None), None, None)
        if t.kind == "var" and self.peek().is_op("=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="):
            self.check_var(t)
            self.advance()
            op = self.advance().value
            e = self.expr()
            if op != "=":
                e = A.Binary(op[0], A.Var(t.value), e)
            return A.SelectItem(e, None, t.value)
        if t.kind in ("ident", "str") and self.peek().is_op("="):
            self.advance()
            self.advance()
            return A.SelectItem(self.expr(), t.value, None)
        # qualifier.*
        if t.kind == "ident":
            j = self.i
            parts = []
            while self.toks[j].kind == "ident" and self.toks[j + 1].is_op("."):
                parts.append(self.toks[j].value)
                j += 2
            if parts and self.toks[j].is_op("*"):
                self.i = j + 1
                return A.SelectItem(A.Star(tuple(parts)), None, None)
        e = self.expr()
        alias = None
        if self.accept_kw("AS"):
            if self.tok.kind not in ("ident", "str", "nstr"):
                raise self.error()
            alias = self.advance().value
        elif self.tok.kind in ("ident", "str", "nstr") and not self.tok.is_word("THROW"):
            alias = self.advance().value
        return A.SelectItem(e, alias, None)

    def table_source(self):
        left = self.table_primary()
        while True:
            t = self.tok
            kind = None
            if t.is_kw("JOIN"):
                kind = "INNER"
                self.advance()
            elif t.is_kw("INNER"):
                self.advance()
                self.expect_kw("JOIN")
                kind = "INNER"
            elif t.is_kw("LEFT", "RIGHT", "FULL"):
                kind = t.value
                self.advance()
                self.accept_kw("OUTER")
                self.expect_kw("JOIN")
            elif t.is_kw("CROSS"):
                self.advance()
                self.expect_kw("JOIN")
                kind = "CROSS"
            else:
                return left
            right = self.table_primary()
            on = None
            if kind != "CROSS":
                self.expect_kw("ON")
                on = self.expr()
            left = A.Join(kind, left, right, on)

    def table_alias(self):
        if self.accept_kw("AS"):
            return self.ident()
        if self.tok.kind == "ident" and not self.tok.is_word("THROW", "OFFSET"):
            return self.advance().value
        return None

    def table_primary(self):
        t = self.tok
        if t.is_op("("):
            self.advance()
            if self.tok.is_kw("VALUES"):
                self.advance()
                rows = [self.value_row()]
                while self.accept_op(","):
                    rows.append(self.value_row())
                self.expect_op(")")
                alias = self.table_alias()
                if alias is None:
                    raise self.error()
                cols = self.column_list() if self.tok.is_op("(") else None
                return A.ValuesSrc(rows, alias, cols)
            if self.tok.is_kw("SELECT") or self.tok.is_op("("):
                sel = self.select_statement()
                self.expect_op(")")
                alias = self.table_alias()
                if alias is None:
                    raise self.error()
                return A.DerivedSrc(sel, alias)
            src = self.table_source()
            self.expect_op(")")
            return src
        if t.kind == "var":
            # a table variable
            self.advance()
            self.check_table_var(t)
            return A.TableRef((t.value,), self.table_alias())
        parts = self.name_parts()
        if self.tok.is_op("(") and len(parts) == 1 and parts[0].upper() == "GENERATE_SERIES":
            self.advance()
            args = [self.expr()]
            while self.accept_op(","):
                args.append(self.expr())
            self.expect_op(")")
            if len(args) not in (2, 3):
                raise sql_error(174, "generate_series", 2, line=t.line)
            return A.SeriesSrc(args, self.table_alias())
        alias = self.table_alias()
        if self.tok.is_kw("WITH") and self.peek().is_op("("):
            self.advance()
            self.advance()
            while not self.tok.is_op(")"):
                if self.tok.kind == "eof":
                    raise self.error()
                self.advance()
            self.advance()
        return A.TableRef(parts, alias)

    # -- DML ---------------------------------------------------------------------------------
    def output_clause(self):
        if not self.accept_word("OUTPUT"):
            return None
        items = [self.select_item()]
        while self.accept_op(","):
            items.append(self.select_item())
        if self.accept_kw("INTO"):
            raise self.error(self.toks[self.i - 1])
        return items

    def insert_bulk(self):
        """INSERT BULK table (column type [COLLATE c] [NULL | NOT NULL], ...) [WITH (options)]."""
        self.advance()
        self.advance()
        target = self.name_parts()
        self.expect_op("(")
        cols = []
        while True:
            name = self.ident()
            tdecl = self.type_decl()
            collation = None
            if self.accept_kw("COLLATE"):
                collation = self.ident()
            if self.accept_kw("NOT"):
                self.expect_kw("NULL")
            else:
                self.accept_kw("NULL")
            cols.append((name, tdecl, collation))
            if not self.accept_op(","):
                break
        self.expect_op(")")
        options = {}
        if self.accept_kw("WITH"):
            self.expect_op("(")
            while True:
                t = self.tok
                if t.kind not in ("ident", "kw"):
                    raise self.error()
                word = self.advance().value.upper()
                value = None
                if self.accept_op("="):
                    value = self.advance().value
                elif self.tok.is_op("("):
                    self.advance()
                    self.skip_to_close()
                options[word] = value
                if not self.accept_op(","):
                    break
            self.expect_op(")")
        return A.InsertBulk(target, cols, options)

    def insert(self):
        self.advance()
        self.accept_kw("INTO")
        target = self.target_name()
        cols = None
        if self.tok.is_op("("):
            self.advance()
            cols = [self.ident()]
            while self.accept_op(","):
                cols.append(self.ident())
            self.expect_op(")")
        output = self.output_clause()
        if self.accept_kw("VALUES"):
            values = self.toks[self.i - 1]
            rows = [self.value_row()]
            while self.accept_op(","):
                rows.append(self.value_row())
            # SQL Server compiles no INSERT whose VALUES lists more rows than this (a
            # derived table of VALUES has no such bound)
            if len(rows) > MAX_INSERT_VALUES_ROWS:
                raise sql_error(10738, line=values.line)
            return A.Insert(target, cols, rows, None, False, output)
        if self.tok.is_kw("SELECT") or self.tok.is_op("("):
            return A.Insert(target, cols, None, self.select_statement(), False, output)
        if self.accept_kw("DEFAULT"):
            self.expect_kw("VALUES")
            return A.Insert(target, cols, None, None, True, output)
        if self.accept_kw("EXEC", "EXECUTE"):
            return A.Insert(target, cols, None, None, False, output, exec_=self.exec_body())
        raise self.error()

    def value_row(self):
        self.expect_op("(")
        row = []
        while True:
            if self.accept_kw("DEFAULT"):
                row.append(A.Literal("default", None))
            else:
                row.append(self.expr())
            if not self.accept_op(","):
                break
        self.expect_op(")")
        return row

    def update(self):
        self.advance()
        target = self.target_name()
        self.expect_kw("SET")
        sets = []
        while True:
            t = self.tok
            if t.kind == "var":
                self.check_var(t)
                self.advance()
                target_name = ("@", t.value)
            else:
                target_name = self.name_parts()
            op = self.tok
            if not op.is_op("=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="):
                raise self.error()
            self.advance()
            if self.tok.is_kw("DEFAULT") and op.value == "=":
                self.advance()
                e = A.Literal("default", None)
            else:
                e = self.expr()
            sets.append((target_name, op.value, e))
            if not self.accept_op(","):
                break
        output = self.output_clause()
        from_ = self.from_list() if self.accept_kw("FROM") else None
        where = self.expr() if self.accept_kw("WHERE") else None
        return A.Update(target, sets, where, output, from_)

    def delete(self):
        self.advance()
        self.accept_kw("FROM")
        target = self.target_name()
        output = self.output_clause()
        from_ = self.from_list() if self.accept_kw("FROM") else None
        where = self.expr() if self.accept_kw("WHERE") else None
        return A.Delete(target, where, output, from_)

    def from_list(self):
        items = [self.table_source()]
        while self.accept_op(","):
            items.append(self.table_source())
        return items

    # -- DDL ---------------------------------------------------------------------------------
    def create(self, first=False):
        self.advance()
        replace = False
        if self.tok.is_kw("OR") and self.peek().is_kw("ALTER"):
            self.advance()
            self.advance()
            replace = True
        if self.tok.is_kw("PROC", "PROCEDURE"):
            return self.create_procedure(first, replace)
        if self.tok.is_kw("VIEW"):
            if not first:
                raise sql_error(111, line=self.tok.line)
            self.advance()
            parts = self.name_parts()
            cols = self.column_list() if self.tok.is_op("(") else None
            self.expect_kw("AS")
            start = self.tok.pos
            sel = self.select_statement()
            text = self.sql[start:self.toks[self.i - 1].end]
            return A.CreateView(parts, cols, sel, text, replace)
        if replace:
            raise self.error()
        if self.accept_kw("TABLE"):
            return self.create_table()
        if self.tok.is_word("TYPE"):
            self.advance()
            parts = self.name_parts()
            self.expect_kw("AS")
            self.expect_kw("TABLE")
            return A.CreateType(parts, self.table_body(parts))
        self.accept_kw("UNIQUE")
        self.accept_kw("CLUSTERED", "NONCLUSTERED")
        if self.accept_kw("INDEX"):
            # indexes change nothing a client can see here: parse and accept
            self.ident()
            self.expect_kw("ON")
            self.name_parts()
            self.expect_op("(")
            self.skip_to_close()
            return A.CreateIndex()
        raise self.error()

    def skip_to_close(self):
        """Past the ")" that closes a "(" just read, over nested parentheses (parts this server
        accepts without using)."""
        depth = 1
        while depth:
            if self.tok.kind == "eof":
                raise self.error()
            if self.tok.is_op("("):
                depth += 1
            elif self.tok.is_op(")"):
                depth -= 1
            self.advance()

    def alter_table(self):
        self.advance()
        self.advance()
        parts = self.name_parts()
        if self.accept_kw("ADD"):
            cols = [self.column_def()]
            while self.accept_op(","):
                cols.append(self.column_def())
            return A.AlterTable(parts, "ADD", cols, None)
        if self.accept_kw("DROP"):
            self.expect_kw("COLUMN")
            names = [self.ident()]
            while self.accept_op(","):
                names.append(self.ident())
            return A.AlterTable(parts, "DROP", None, names)
        if self.accept_kw("ALTER"):
            self.expect_kw("COLUMN")
            return A.AlterTable(parts, "ALTER", [self.column_def()], None)
        raise self.error()

    def create_procedure(self, first, replace):
        if not first:
            raise sql_error(111, line=self.tok.line)
        self.advance()
        parts = self.name_parts()
        group = self.proc_group()
        params = []
        paren = bool(self.accept_op("("))
        while self.tok.kind == "var":
            t = self.advance()
            self.accept_kw("AS")
            typ = self.type_decl()
            default = None
            if self.accept_op("="):
                default = self.unary()
            out = bool(self.accept_word("OUTPUT", "OUT"))
            self.accept_word("READONLY")
            if any(p[0].lower() == t.value.lower() for p in params):
                raise sql_error(134, t.value, line=t.line)
            params.append((t.value, typ, default, out))
            if not self.accept_op(","):
                break
        if paren:
            self.expect_op(")")
        if self.tok.is_kw("WITH"):
            self.advance()
            self.ident()
            while self.accept_op(","):
                self.ident()
        as_tok = self.expect_kw("AS")
        body = self.sql[as_tok.end:]
        # the body is checked now (a syntax error fails the CREATE) and parsed again per call
        Parser(body, [p[0] for p in params]).parse_batch()
        self.i = len(self.toks) - 1
        return A.CreateProc(parts, params, body, as_tok.line, replace, group=group)

    def create_table(self):
        parts = self.name_parts()
        return self.table_body(parts)

    def table_body(self, parts):
        self.expect_op("(")
        cols = []
        pk = None
        pk_name = None
        uniques = []
        self.checks = []  # (constraint name, expression text, column name or None)
        self.fks = []
        while True:
            if self.tok.is_kw("CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"):
                cname = None
                if self.accept_kw("CONSTRAINT"):
                    cname = self.ident()
                if self.accept_kw("PRIMARY"):
                    self.expect_kw("KEY")
                    self.accept_kw("CLUSTERED", "NONCLUSTERED")
                    if pk is not None:
                        raise sql_error(8110, line=self.tok.line)
                    pk = self.column_list()
                    pk_name = cname
                elif self.accept_kw("UNIQUE"):
                    self.accept_kw("CLUSTERED", "NONCLUSTERED")
                    uniques.append((cname, self.column_list()))
                elif self.accept_kw("CHECK"):
                    self.checks.append((cname, self.check_text(), None))
                elif self.accept_kw("FOREIGN"):
                    self.expect_kw("KEY")
                    cols_ = self.column_list()
                    self.expect_kw("REFERENCES")
                    self.fks.append(self.references(cname, cols_))
                else:
                    raise self.error()
            else:
                cols.append(self.column_def())
            if self.accept_op(","):
                if self.tok.is_op(")"):
                    break
                continue
            break
        self.expect_op(")")
        return A.CreateTable(parts, cols, pk, pk_name, uniques, self.checks, self.fks)

    def references(self, cname, columns):
        """REFERENCES t [(cols)] [ON DELETE ...] [ON UPDATE ...] (after the REFERENCES keyword)."""
        parts = self.name_parts()
        ref_cols = self.column_list() if self.tok.is_op("(") else None
        on_delete = "NO ACTION"
        while self.tok.is_kw("ON"):
            self.advance()
            which = self.expect_kw("DELETE", "UPDATE").value
            if self.accept_word("NO"):
                self.expect_word("ACTION")
                action = "NO ACTION"
            elif self.accept_word("CASCADE"):
                action = "CASCADE"
            elif self.accept_kw("SET"):
                action = "SET " + self.expect_kw("NULL", "DEFAULT").value
            else:
                raise self.error()
            if which == "DELETE":
                on_delete = action
            elif action != "NO ACTION":
                raise sql_error(50000, "Only ON UPDATE NO ACTION is supported by this server.", severity=16,
                                line=self.tok.line)
        return (cname, columns, parts, ref_cols, on_delete)

    def check_text(self):
        self.expect_op("(")
        start = self.tok.pos
        self.expr()
        text = self.sql[start:self.toks[self.i - 1].end]
        self.expect_op(")")
        return text

    def column_list(self):
        self.expect_op("(")
        names = [self.ident()]
        self.accept_kw("ASC", "DESC")
        while self.accept_op(","):
            names.append(self.ident())
            self.accept_kw("ASC", "DESC")
        self.expect_op(")")
        return names

    def type_decl(self):
        t = self.tok
        if t.kind != "ident" and not t.is_kw("DOUBLE", "NATIONAL"):
            raise self.error()
        name = self.advance().value
        if name.upper() == "DOUBLE":
            self.expect_word("PRECISION")
            name = "float"
        parts = [name]
        while self.tok.is_op(".") and len(parts) < 2:
            self.advance()
            parts.append(self.ident())
        name = parts[-1] if len(parts) == 2 and parts[0].lower() in ("sys", "dbo") else ".".join(parts)
        args = []
        if self.tok.is_op("("):
            self.advance()
            while True:
                a = self.tok
                if a.is_word("MAX"):
                    self.advance()
                    args.append("max")
                elif a.kind == "int":
                    self.advance()
                    args.append(int(a.value))
                else:
                    raise self.error()
                if not self.accept_op(","):
                    break
            self.expect_op(")")
        return A.TypeDecl(name, args, t.line)

    def column_def(self):
        name = self.ident()
        typ = self.type_decl()
        col = A.ColumnDef(name, typ, None, None, None, None, None, False, False)
        while True:
            t = self.tok
            if t.is_kw("COLLATE"):
                self.advance()
                col.collation = self.ident()
            elif t.is_kw("NULL"):
                self.advance()
                col.nullable = True
            elif t.is_kw("NOT") and self.peek().is_kw("NULL"):
                self.advance()
                self.advance()
                col.nullable = False
            elif t.is_kw("IDENTITY"):
                self.advance()
                seed, incr = 1, 1
                if self.accept_op("("):
                    seed = self.signed_int()
                    self.expect_op(",")
                    incr = self.signed_int()
                    self.expect_op(")")
                col.identity = (seed, incr)
            elif t.is_kw("CONSTRAINT"):
                self.advance()
                cname = self.ident()
                if self.tok.is_kw("CHECK"):
                    self.advance()
                    self.checks.append((cname, self.check_text(), name))
                elif self.tok.is_kw("FOREIGN", "REFERENCES"):
                    if self.accept_kw("FOREIGN"):
                        self.expect_kw("KEY")
                    self.expect_kw("REFERENCES")
                    self.fks.append(self.references(cname, [name]))
            elif t.is_kw("PRIMARY"):
                self.advance()
                self.expect_kw("KEY")
                self.accept_kw("CLUSTERED", "NONCLUSTERED")
                col.primary_key = True
            elif t.is_kw("UNIQUE"):
                self.advance()
                self.accept_kw("CLUSTERED", "NONCLUSTERED")
                col.unique = True
            elif t.is_kw("DEFAULT"):
                self.advance()
                s = self.tok.pos
                col.default = self.expr()
                col.default_text = self.sql[s:self.toks[self.i - 1].end]
            elif t.is_kw("CHECK"):
                self.advance()
                self.checks.append((None, self.check_text(), name))
            elif t.is_kw("REFERENCES") or (t.is_kw("FOREIGN") and self.peek().is_kw("KEY")):
                if self.accept_kw("FOREIGN"):
                    self.expect_kw("KEY")
                self.expect_kw("REFERENCES")
                self.fks.append(self.references(None, [name]))
            elif t.is_kw("ROWGUIDCOL"):
                self.advance()
            else:
                return col

    def signed_int(self):
        neg = bool(self.accept_op("-"))
        if not neg:
            self.accept_op("+")
        t = self.tok
        if t.kind not in ("int", "dec"):
            raise self.error()
        self.advance()
        v = int(float(t.value)) if t.kind == "dec" else int(t.value)
        return -v if neg else v

    def drop(self):
        self.advance()
        if self.accept_kw("VIEW"):
            if_exists = False
            if self.tok.is_kw("IF") and self.peek().is_kw("EXISTS"):
                self.advance()
                self.advance()
                if_exists = True
            names = [self.name_parts()]
            while self.accept_op(","):
                names.append(self.name_parts())
            return A.DropView(names, if_exists)
        if self.accept_kw("PROC", "PROCEDURE"):
            if_exists = False
            if self.tok.is_kw("IF") and self.peek().is_kw("EXISTS"):
                self.advance()
                self.advance()
                if_exists = True
            names = [self.name_parts()]
            while self.accept_op(","):
                names.append(self.name_parts())
            return A.DropProc(names, if_exists)
        if self.accept_kw("INDEX"):
            self.ident()
            self.expect_kw("ON")
            self.name_parts()
            return A.CreateIndex()
        if self.tok.is_word("TYPE"):
            self.advance()
            if_exists = False
            if self.tok.is_kw("IF") and self.peek().is_kw("EXISTS"):
                self.advance()
                self.advance()
                if_exists = True
            return A.DropType([self.name_parts()], if_exists)
        self.expect_kw("TABLE")
        if_exists = False
        if self.tok.is_kw("IF") and self.peek().is_kw("EXISTS"):
            self.advance()
            self.advance()
            if_exists = True
        names = [self.name_parts()]
        while self.accept_op(","):
            names.append(self.name_parts())
        return A.DropTable(names, if_exists)

    # -- SET / DECLARE / misc ----------------------------------------------------------------
    def set_statement(self):
        self.advance()
        t = self.tok
        if t.kind == "var":
            self.check_var(t)
            self.advance()
            op = self.tok
            if not op.is_op("=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="):
                raise self.error()
            self.advance()
            return A.SetVar(t.value, op.value, self.expr())
        if t.is_kw("IDENTITY_INSERT"):
            self.advance()
            parts = self.name_parts()
            on = self.expect_word("ON", "OFF").value.upper() == "ON"
            return A.SetIdentityInsert(parts, on)
        if t.is_kw("TRANSACTION"):
            self.advance()
            self.expect_word("ISOLATION")
            self.expect_word("LEVEL")
            words = []
            while self.tok.is_word("READ", "UNCOMMITTED", "COMMITTED", "REPEATABLE",
                                   "SERIALIZABLE", "SNAPSHOT"):
                words.append(self.advance().value.upper())
            if not words:
                raise self.error()
            return A.SetOption(["TRANSACTION ISOLATION LEVEL"], " ".join(words))
        names = []
        while True:
            n = self.tok
            if n.kind not in ("ident", "kw") or n.quoted:
                raise self.error()
            self.advance()
            names.append(n.value.upper())
            if not self.accept_op(","):
                break
        v = self.tok
        if v.is_word("ON", "OFF"):
            self.advance()
            return A.SetOption(names, v.value.upper())
        if len(names) == 1:
            if v.kind in ("int",):
                self.advance()
                return A.SetOption(names, int(v.value))
            if v.is_op("-") and self.peek().kind == "int":
                self.advance()
                return A.SetOption(names, -int(self.advance().value))
            if v.kind in ("ident", "str", "nstr") or v.is_kw("LOW", "HIGH", "NORMAL"):
                self.advance()
                return A.SetOption(names, str(v.value))
            if v.kind == "var":
                self.check_var(v)
                self.advance()
                return A.SetOption(names, A.Var(v.value))
        raise self.error()

    def declare(self):
        self.advance()
        out = []
        while True:
            t = self.tok
            if t.kind != "var" or t.value.startswith("@@"):
                raise self.error()
            self.advance()
            self.accept_kw("AS")
            if self.tok.is_kw("CURSOR"):
                raise self.error()
            if self.tok.is_kw("TABLE"):
                self.advance()
                key = t.value.lower()
                if key in self.declared:
                    raise sql_error(134, t.value, line=t.line)
                self.declared.add(key)
                out.append((t.value, None, self.table_body((t.value,))))
                if not self.accept_op(","):
                    break
                continue
            typ = self.type_decl()
            init = None
            if self.accept_op("="):
                init = self.expr()
            key = t.value.lower()
            if key in self.declared:
                raise sql_error(134, t.value, line=t.line)
            self.declared.add(key)
            out.append((t.value, typ, init))
            if not self.accept_op(","):
                break
        return A.Declare(out)

    def raiserror(self):
        self.advance()
        self.expect_op("(")
        args = [self.expr()]
        while self.accept_op(","):
            args.append(self.expr())
        self.expect_op(")")
        if len(args) < 3:
            raise self.error(self.toks[self.i - 1])
        options = []
        if self.accept_kw("WITH"):
            options.append(self.expect_word("NOWAIT", "LOG", "SETERROR").value.upper())
            while self.accept_op(","):
                options.append(self.expect_word("NOWAIT", "LOG", "SETERROR").value.upper())
        return A.Raiserror(args, options)

    # -- expressions -------------------------------------------------------------------------
    def expr(self):
        left = self.and_expr()
        while self.accept_kw("OR"):
            left = A.Or(left, self.and_expr())
        return left

    def and_expr(self):
        left = self.not_expr()
        while self.accept_kw("AND"):
            left = A.And(left, self.not_expr())
        return left

    def not_expr(self):
        if self.accept_kw("NOT"):
            return A.Not(self.not_expr())
        return self.predicate()

    def predicate(self):
        if self.tok.is_kw("EXISTS"):
            self.advance()
            self.expect_op("(")
            sel = self.select_statement()
            self.expect_op(")")
            return A.Exists(sel)
        left = self.additive()
        t = self.tok
        if t.kind == "op" and t.value in COMPARE_OPS:
            self.advance()
            return A.Compare(t.value, left, self.additive())
        if t.is_kw("IS"):
            self.advance()
            neg = bool(self.accept_kw("NOT"))
            self.expect_kw("NULL")
            return A.IsNull(left, neg)
        neg = False
        if t.is_kw("NOT") and self.peek().is_kw("IN", "BETWEEN", "LIKE"):
            self.advance()
            neg = True
            t = self.tok
        if t.is_kw("IN"):
            self.advance()
            self.expect_op("(")
            if self.tok.is_kw("SELECT"):
                sel = self.select_statement()
                self.expect_op(")")
                return A.InSelect(left, sel, neg)
            items = [self.expr()]
            while self.accept_op(","):
                items.append(self.expr())
            self.expect_op(")")
            return A.InList(left, items, neg)
        if t.is_kw("BETWEEN"):
            self.advance()
            lo = self.additive()
            self.expect_kw("AND")
            hi = self.additive()
            return A.Between(left, lo, hi, neg)
        if t.is_kw("LIKE"):
            self.advance()
            pat = self.additive()
            esc = None
            if self.accept_kw("ESCAPE"):
                esc = self.additive()
            return A.Like(left, pat, esc, neg)
        return left

    def additive(self):
        left = self.multiplicative()
        while self.tok.is_op("+", "-", "&", "|", "^"):
            op = self.advance().value
            left = A.Binary(op, left, self.multiplicative())
        return left

    def multiplicative(self):
        left = self.unary()
        while self.tok.is_op("*", "/", "%"):
            op = self.advance().value
            left = A.Binary(op, left, self.unary())
        return left

    def unary(self):
        if self.tok.is_op("-", "+", "~"):
            op = self.advance().value
            operand = self.unary()
            if op == "-" and isinstance(operand, A.Literal) and \
                    operand.kind in ("int", "dec", "float", "money"):
                v = operand.value
                return A.Literal(operand.kind, v[1:] if v.startswith("-") else "-" + v)
            if op == "+" and isinstance(operand, A.Literal):
                return operand
            return A.Unary(op, operand)
        e = self.primary()
        while self.tok.is_kw("COLLATE"):
            self.advance()
            e = A.Collate(e, self.ident())
        return e

    def primary(self):
        t = self.tok
        k = t.kind
        if k in ("int", "dec", "float", "str", "nstr", "bin", "money"):
            self.advance()
            return A.Literal(k, t.value)
        if k == "var":
            self.advance()
            if t.value.startswith("@@"):
                return A.Global(t.value[2:].upper())
            self.check_var(t)
            return A.Var(t.value)
        if k == "op" and t.value == "(":
            self.advance()
            if self.tok.is_kw("SELECT"):
                sel = self.select_statement()
                self.expect_op(")")
                return A.ScalarSub(sel)
            e = self.expr()
            self.expect_op(")")
            return e
        if k == "kw":
            w = t.value
            if w == "NULL":
                self.advance()
                return A.Literal("null", None)
            if w == "CASE":
                return self.case()
            if w == "CONVERT":
                self.advance()
                return self.convert("CONVERT")
            if w in ("LEFT", "RIGHT", "COALESCE", "NULLIF") and self.peek().is_op("("):
                self.advance()
                return self.func_call(w, t.line)
            if w in ("CURRENT_TIMESTAMP", "CURRENT_USER", "SESSION_USER", "SYSTEM_USER", "USER",
                     "CURRENT_DATE"):
                self.advance()
                return A.Func(w, [], False, False, t.line)
            raise self.error()
        if k == "ident":
            up = t.value.upper() if not t.quoted else None
            if self.peek().is_op("(") and not t.quoted:
                self.advance()
                if up in ("CAST", "TRY_CAST"):
                    return self.cast(up)
                if up == "TRY_CONVERT":
                    return self.convert(up)
                return self.func_call(up, t.line)
            parts = self.name_parts()
            if self.tok.is_op("(") and len(parts) == 2:
                # dbo.fn(...) / sys.fn(...): schema-qualified scalar function
                self.advance()
                return self.func_call(parts[1].upper(), t.line, opened=True)
            return A.ColRef(parts)
        raise self.error()

    def func_call(self, name, line, opened=False):
        if not opened:
            self.expect_op("(")
        args = []
        distinct = False
        star = False
        if self.tok.is_op("*"):
            self.advance()
            star = True
        elif not self.tok.is_op(")"):
            if self.accept_kw("DISTINCT"):
                distinct = True
            else:
                self.accept_kw("ALL")
            args.append(self.func_arg(name, 0))
            while self.accept_op(","):
                args.append(self.func_arg(name, len(args)))
        self.expect_op(")")
        f = A.Func(name, args, distinct, star, line)
        if self.tok.is_word("WITHIN") and self.peek().is_kw("GROUP"):
            self.advance()
            self.advance()
            self.expect_op("(")
            self.expect_kw("ORDER")
            self.expect_kw("BY")
            f.within = [self.order_item()]
            while self.accept_op(","):
                f.within.append(self.order_item())
            self.expect_op(")")
        if self.accept_kw("OVER"):
            self.expect_op("(")
            partition = []
            order = []
            if self.tok.is_word("PARTITION"):
                self.advance()
                self.expect_kw("BY")
                partition = [self.expr()]
                while self.accept_op(","):
                    partition.append(self.expr())
            if self.accept_kw("ORDER"):
                self.expect_kw("BY")
                order = [self.order_item()]
                while self.accept_op(","):
                    order.append(self.order_item())
            self.expect_op(")")
            return A.Window(f, partition, order)
        return f

    def func_arg(self, name, index):
        # DATEADD(day, ...), DATEDIFF(...), DATEPART(...), DATENAME(...): first argument is a bare word
        if index == 0 and name in ("DATEADD", "DATEDIFF", "DATEDIFF_BIG", "DATEPART", "DATENAME",
                                   "DATETRUNC") and self.tok.kind == "ident":
            return A.Literal("datepart", self.advance().value.lower())
        return self.expr()

    def cast(self, kind):
        self.expect_op("(")
        e = self.expr()
        self.expect_kw("AS")
        typ = self.type_decl()
        self.expect_op(")")
        return A.Cast(e, typ, None, kind)

    def convert(self, kind):
        self.expect_op("(")
        typ = self.type_decl()
        self.expect_op(",")
        e = self.expr()
        style = None
        if self.accept_op(","):
            style = self.expr()
        self.expect_op(")")
        return A.Cast(e, typ, style, kind)

    def case(self):
        self.advance()
        operand = None
        if not self.tok.is_kw("WHEN"):
            operand = self.expr()
        whens = []
        while self.accept_kw("WHEN"):
            c = self.expr()
            self.expect_kw("THEN")
            whens.append((c, self.expr()))
        if not whens:
            raise self.error()
        else_ = None
        if self.accept_kw("ELSE"):
            else_ = self.expr()
        self.expect_kw("END")
        return A.Case(operand, whens, else_)


def parse_proc_name(name):
    """(name parts, group number) of a procedure named in an RPC request: an object name with
    an optional ;number, nothing else."""
    p = Parser(name)
    parts = p.name_parts()
    group = p.proc_group()
    if p.tok.kind != "eof":
        raise p.error()
    return parts, group


def _inner_lists(st):
    """The statement lists nested in a statement: a GOTO in them may jump out to a label of
    a list around them."""
    if isinstance(st, A.Block):
        return [st.body]
    if isinstance(st, A.TryCatch):
        return [st.body, st.handler]
    if isinstance(st, A.While):
        return [[st.body]]
    if isinstance(st, A.If):
        return [[st.then]] + ([[st.else_]] if st.else_ is not None else [])
    return []


def check_labels(stmts):
    """Labels are unique within the batch (132) and every GOTO names one (133). A GOTO may
    jump to a label of its own statement list or of one around it; this server does not
    jump into a block from outside it."""
    seen = set()

    def declare(body):
        for st in body:
            if isinstance(st, A.Label):
                if st.name.lower() in seen:
                    raise sql_error(132, st.name, line=st.line)
                seen.add(st.name.lower())
            for inner in _inner_lists(st):
                declare(inner)

    def resolve(body, around):
        here = around | {st.name.lower() for st in body if isinstance(st, A.Label)}
        for st in body:
            if isinstance(st, A.Goto) and st.name.lower() not in here:
                if st.name.lower() not in seen:
                    raise sql_error(133, st.name, line=st.line)
                raise SqlError(50000, 16, f"The test server jumps only to a label of the GOTO's own block or of "
                               f"one around it, not into the block of '{st.name}'.", line=st.line,
                               batch_abort=True)
            for inner in _inner_lists(st):
                resolve(inner, here)

    declare(stmts)
    resolve(stmts, frozenset())


def parse_batch(sql, declared=(), quoted_identifier=True):
    p = Parser(sql, declared, quoted_identifier)
    stmts = p.parse_batch()
    check_labels(stmts)
    return stmts, p.toks
