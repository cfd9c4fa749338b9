"""AST of the T-SQL subset. Plain classes: the parser builds them, the compiler reads them."""
from __future__ import annotations


class Node:
    __slots__ = ()

    def __repr__(self):
        fields = ", ".join(f"{k}={getattr(self, k)!r}" for k in self.__slots__)
        return f"{type(self).__name__}({fields})"

    def key(self):
        """Structural identity (GROUP BY matching): the node's class and fields."""
        def k(v):
            if isinstance(v, Node):
                return v.key()
            if isinstance(v, (list, tuple)):
                return tuple(k(x) for x in v)
            if isinstance(v, str):
                return v.lower()
            return v
        return (type(self).__name__,) + tuple(k(getattr(self, s)) for s in self.__slots__
                                              if s not in ("line",))


def node(name, *fields):
    return type(name, (Node,), {"__slots__": fields, "__init__": _make_init(fields)})


def _make_init(fields):
    def __init__(self, *args, **kw):
        for f, a in zip(fields, args):
            setattr(self, f, a)
        for f in fields[len(args):]:
            setattr(self, f, kw.pop(f, None))
        if kw:
            raise TypeError(f"unexpected fields {sorted(kw)}")
    return __init__


# expressions
Literal = node("Literal", "kind", "value")           # kind: int dec float str nstr bin money null
Value = node("Value", "value", "type")                # a typed value handed in by a caller (RPC)
Var = node("Var", "name")                             # @name (lower-cased key kept in name)
Global = node("Global", "name")                       # @@NAME upper-case
ColRef = node("ColRef", "parts")                      # tuple of names
Star = node("Star", "qualifier")                      # qualifier tuple or None
Unary = node("Unary", "op", "operand")
Binary = node("Binary", "op", "left", "right")
Compare = node("Compare", "op", "left", "right")
And = node("And", "left", "right")
Or = node("Or", "left", "right")
Not = node("Not", "operand")
IsNull = node("IsNull", "operand", "negate")
InList = node("InList", "operand", "items", "negate")
InSelect = node("InSelect", "operand", "select", "negate")
Between = node("Between", "operand", "low", "high", "negate")
Like = node("Like", "operand", "pattern", "escape", "negate")
Case = node("Case", "operand", "whens", "else_")
Func = node("Func", "name", "args", "distinct", "star", "line", "within")  # within: WITHIN GROUP order
Window = node("Window", "func", "partition", "order")  # func OVER (PARTITION BY ... ORDER BY ...)
Cast = node("Cast", "operand", "type", "style", "kind")   # kind CAST CONVERT TRY_CAST TRY_CONVERT
ScalarSub = node("ScalarSub", "select")
Exists = node("Exists", "select")
Collate = node("Collate", "operand", "collation")
TypeDecl = node("TypeDecl", "name", "args", "line")     # args: list of int or 'max'

# table sources
TableRef = node("TableRef", "parts", "alias")
SeriesSrc = node("SeriesSrc", "args", "alias")
DerivedSrc = node("DerivedSrc", "select", "alias")
ValuesSrc = node("ValuesSrc", "rows", "alias", "columns")
Join = node("Join", "kind", "left", "right", "on")      # kind INNER LEFT RIGHT FULL CROSS

# statements (each has line; tokens = (start, end) token indexes for cache keys)
SelectItem = node("SelectItem", "expr", "alias", "assign")   # assign: variable name for SELECT @v = e
Select = node("Select", "distinct", "top", "top_percent", "items", "into", "from_", "where",
              "group_by", "having", "order_by", "offset", "fetch", "unions", "line", "tokens")
Insert = node("Insert", "target", "columns", "values", "select", "default_values", "output",
              "line", "tokens", "exec_")  # exec_: INSERT ... EXEC
Update = node("Update", "target", "sets", "where", "output", "from_", "line", "tokens")
Delete = node("Delete", "target", "where", "output", "from_", "line", "tokens")
ColumnDef = node("ColumnDef", "name", "type", "collation", "nullable", "identity", "default",
                 "default_text", "primary_key", "unique")
# fks: (name, [columns], referenced table parts, [referenced columns] or None, on delete action)
CreateTable = node("CreateTable", "parts", "columns", "pk", "pk_name", "uniques", "checks", "fks", "line",
                   "tokens")
CreateIndex = node("CreateIndex", "line", "tokens")
# action: ADD (columns: ColumnDefs), DROP (names), ALTER (one ColumnDef)
AlterTable = node("AlterTable", "parts", "action", "columns", "names", "line", "tokens")
DropTable = node("DropTable", "names", "if_exists", "line", "tokens")
Truncate = node("Truncate", "parts", "line", "tokens")
SetOption = node("SetOption", "names", "value", "line", "tokens")
SetVar = node("SetVar", "name", "op", "expr", "line", "tokens")
SetIdentityInsert = node("SetIdentityInsert", "parts", "on", "line", "tokens")
Declare = node("Declare", "vars", "line", "tokens")      # vars: list of (name, TypeDecl, expr)
Print = node("Print", "expr", "line", "tokens")
Raiserror = node("Raiserror", "args", "options", "line", "tokens")
Throw = node("Throw", "args", "line", "tokens")
Use = node("Use", "name", "line", "tokens")
Waitfor = node("Waitfor", "kind", "expr", "line", "tokens")
BeginTran = node("BeginTran", "name", "line", "tokens")
CommitTran = node("CommitTran", "name", "line", "tokens")
RollbackTran = node("RollbackTran", "name", "line", "tokens")
SaveTran = node("SaveTran", "name", "line", "tokens")
If = node("If", "cond", "then", "else_", "line", "tokens")
While = node("While", "cond", "body", "line", "tokens")
Block = node("Block", "body", "line", "tokens")
TryCatch = node("TryCatch", "body", "handler", "line", "tokens")
Break = node("Break", "line", "tokens")
Continue = node("Continue", "line", "tokens")
Return = node("Return", "expr", "line", "tokens")
Label = node("Label", "name", "line", "tokens")  # name: the label as written, without its colon
Goto = node("Goto", "name", "line", "tokens")
# args: list of (name|None, expr, output); group: the ;number of a numbered procedure (1 if none)
Exec = node("Exec", "name", "args", "ret_var", "line", "tokens", "rpc", "group")
Noop = node("Noop", "line", "tokens")
# params: list of (name, TypeDecl, default expr or None, output); body: source text after AS
CreateProc = node("CreateProc", "parts", "params", "body", "body_line", "replace", "line", "tokens", "group")
DropProc = node("DropProc", "names", "if_exists", "line", "tokens")
# CREATE TYPE name AS TABLE (...): table is a CreateTable node naming the columns
CreateType = node("CreateType", "parts", "table", "line", "tokens")
DropType = node("DropType", "names", "if_exists", "line", "tokens")
# INSERT BULK table (column type, ...) WITH (options): the rows follow in a BULK LOAD message
InsertBulk = node("InsertBulk", "target", "columns", "options", "line", "tokens")
CreateView = node("CreateView", "parts", "columns", "select", "text", "replace", "line", "tokens")
DropView = node("DropView", "names", "if_exists", "line", "tokens")
WithStmt = node("WithStmt", "ctes", "stmt", "line", "tokens")  # ctes: list of (name, columns, Select)
