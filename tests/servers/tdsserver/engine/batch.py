"""What one running batch carries between its statements: variables, the control-flow
signals that unwind statement handlers, and the row stream of a result set."""
from __future__ import annotations

from .errors import SqlError, sql_error


class Abort(Exception):
    """Stops the rest of the batch (compile errors, THROW, XACT_ABORT, cancel)."""


class Break(Exception):
    pass


class Continue(Exception):
    pass


class Goto(Exception):
    """GOTO: unwinds to the statement list that holds the label (the parser made sure one does)."""

    def __init__(self, label):
        super().__init__(label)
        self.label = label


class Return(Exception):
    def __init__(self, value=None):
        super().__init__("return")
        self.value = value


class Caught(Exception):
    """A run-time error inside BEGIN TRY: goes to the CATCH block instead of the client."""

    def __init__(self, error):
        super().__init__(error.text)
        self.error = error


# what unwinds a statement handler without being an error of that statement
SIGNALS = (Abort, Break, Continue, Goto, Return, Caught)


class Variable:
    __slots__ = ("name", "type", "value")

    def __init__(self, name, type_, value=None):
        self.name = name
        self.type = type_
        self.value = value


class BatchContext:
    def __init__(self):
        self.vars = {}
        self.ctes = {}  # common table expressions of the running statement: name -> (columns, Select)
        self.table_vars = {}  # @name -> private temp table name
        self.outer = []  # (scope, row cell) of the queries enclosing the subquery being compiled
        self.corr_used = set()  # ids of cells a correlated reference reads
        self.cte_busy = set()
        self.bound_outputs = set()  # caller variables an OUTPUT parameter wrote back (lower-cased)
        self.readonly = set()  # table-valued parameters (READONLY): @name lower-cased
        self.default_vars = set()  # RPC output arguments sent as "use the parameter's default"

    def get_var(self, name):
        v = self.vars.get(name.lower())
        if v is None:
            raise sql_error(137, name)
        return v


def internal_error(e):
    return SqlError(50000, 16, f"Internal engine error: {type(e).__name__}: {e}", 1)


class RowStream:
    """Counts rows as the consumer pulls them and turns a failure mid-stream into a stored
    error, so the statement can report it after the rows already sent."""

    def __init__(self, factory, cancel):
        self.factory = factory
        self.cancel = cancel
        self.count = 0
        self.error = None
        self.started = False
        self.complete = False

    def __iter__(self):
        self.started = True
        cancel = self.cancel
        n = 0
        try:
            for r in self.factory():
                n += 1
                if not n & 4095:
                    self.count = n
                    if cancel():
                        return
                yield r
            self.complete = True
        except SqlError as e:
            self.error = e
        except Exception as e:  # a fault of ours: report it rather than drop the connection
            self.error = internal_error(e)
        finally:
            self.count = n
