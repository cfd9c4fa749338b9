"""The ODBC calls pyodbc does not offer (cursor types, block fetches with SQLFetchScroll,
positioned changes with SQLSetPos), made through unixODBC with ctypes.

    env = OdbcEnv()                       # one per process is enough
    con = env.connect(connection_string)
    st = con.statement(cursor_type=KEYSET, concurrency=CONCUR_VALUES, rowset=1)
    st.execute("SELECT id, name FROM t ORDER BY id")
    st.bind([("int",), ("str", 40)])
    rows, statuses = st.fetch_scroll(FETCH_ABSOLUTE, 4)
    st.set_pos(1, SQL_DELETE)

Every failing call raises OdbcError with the driver's diagnostic records.
"""
from __future__ import annotations

import ctypes
import ctypes.util

SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT = 1, 2, 3
SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_NO_DATA = 0, 1, 100
SQL_ATTR_ODBC_VERSION, SQL_OV_ODBC3 = 200, 3
SQL_ATTR_CURSOR_TYPE, SQL_ATTR_CONCURRENCY = 6, 7
SQL_ATTR_ROW_STATUS_PTR, SQL_ATTR_ROWS_FETCHED_PTR, SQL_ATTR_ROW_ARRAY_SIZE = 25, 26, 27
SQL_ATTR_QUERY_TIMEOUT = 0
FORWARD_ONLY, KEYSET, DYNAMIC, STATIC = 0, 1, 2, 3
CONCUR_READ_ONLY, CONCUR_LOCK, CONCUR_ROWVER, CONCUR_VALUES = 1, 2, 3, 4
FETCH_NEXT, FETCH_FIRST, FETCH_LAST, FETCH_PRIOR, FETCH_ABSOLUTE, FETCH_RELATIVE = 1, 2, 3, 4, 5, 6
SQL_POSITION, SQL_REFRESH, SQL_UPDATE, SQL_DELETE, SQL_ADD = 0, 1, 2, 3, 4
SQL_LOCK_NO_CHANGE = 0
ROW_SUCCESS, ROW_DELETED, ROW_UPDATED, ROW_NOROW, ROW_ADDED, ROW_ERROR = 0, 1, 2, 3, 4, 5
SQL_NULL_DATA = -1
SQL_NTS = -3
SQL_C_CHAR, SQL_C_SLONG = 1, -16
SQL_PARAM_INPUT, SQL_INTEGER = 1, 4
SQL_CLOSE = 0

_LEN = ctypes.c_ssize_t  # SQLLEN on 64-bit unixODBC


class OdbcError(Exception):
    def __init__(self, what, records):
        super().__init__(f"{what}: " + "; ".join(f"[{s}] {m}" for s, _, m in records))
        self.records = records

    @property
    def states(self):
        return [s for s, _, _ in self.records]


def _load():
    name = ctypes.util.find_library("odbc") or "libodbc.so.2"
    lib = ctypes.CDLL(name)
    lib.SQLSetStmtAttr.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    lib.SQLSetEnvAttr.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    lib.SQLAllocHandle.argtypes = [ctypes.c_short, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.SQLFreeHandle.argtypes = [ctypes.c_short, ctypes.c_void_p]
    lib.SQLDriverConnect.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_short,
                                     ctypes.c_char_p, ctypes.c_short, ctypes.POINTER(ctypes.c_short),
                                     ctypes.c_ushort]
    lib.SQLDisconnect.argtypes = [ctypes.c_void_p]
    lib.SQLExecDirect.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.SQLPrepare.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.SQLExecute.argtypes = [ctypes.c_void_p]
    lib.SQLBindParameter.argtypes = [ctypes.c_void_p, ctypes.c_ushort, ctypes.c_short, ctypes.c_short,
                                     ctypes.c_short, ctypes.c_size_t, ctypes.c_short, ctypes.c_void_p, _LEN,
                                     ctypes.POINTER(_LEN)]
    lib.SQLBindCol.argtypes = [ctypes.c_void_p, ctypes.c_ushort, ctypes.c_short, ctypes.c_void_p, _LEN,
                               ctypes.POINTER(_LEN)]
    lib.SQLFetchScroll.argtypes = [ctypes.c_void_p, ctypes.c_short, _LEN]
    lib.SQLSetPos.argtypes = [ctypes.c_void_p, ctypes.c_ushort, ctypes.c_ushort, ctypes.c_ushort]
    lib.SQLNumResultCols.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_short)]
    lib.SQLCloseCursor.argtypes = [ctypes.c_void_p]
    lib.SQLFreeStmt.argtypes = [ctypes.c_void_p, ctypes.c_ushort]
    lib.SQLGetDiagRec.argtypes = [ctypes.c_short, ctypes.c_void_p, ctypes.c_short, ctypes.c_char_p,
                                  ctypes.POINTER(ctypes.c_int), ctypes.c_char_p, ctypes.c_short,
                                  ctypes.POINTER(ctypes.c_short)]
    return lib


_lib = None


def lib():
    global _lib
    if _lib is None:
        _lib = _load()
    return _lib


def diagnostics(kind, handle):
    out = []
    state = ctypes.create_string_buffer(6)
    native = ctypes.c_int()
    text = ctypes.create_string_buffer(1024)
    n = ctypes.c_short()
    for i in range(1, 20):
        rc = lib().SQLGetDiagRec(kind, handle, i, state, ctypes.byref(native), text, 1024, ctypes.byref(n))
        if rc not in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO):
            break
        out.append((state.value.decode(), native.value, text.value.decode("utf-8", "replace")))
    return out


def check(rc, what, kind, handle, allow=()):
    if rc in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO) or rc in allow:
        return rc
    raise OdbcError(f"{what} returned {rc}", diagnostics(kind, handle))


class OdbcEnv:
    def __init__(self):
        self.h = ctypes.c_void_p()
        check(lib().SQLAllocHandle(SQL_HANDLE_ENV, None, ctypes.byref(self.h)), "SQLAllocHandle", 0, None)
        lib().SQLSetEnvAttr(self.h, SQL_ATTR_ODBC_VERSION, ctypes.c_void_p(SQL_OV_ODBC3), 0)

    def connect(self, connection_string: str) -> "OdbcConnection":
        return OdbcConnection(self, connection_string)

    def close(self):
        if self.h:
            lib().SQLFreeHandle(SQL_HANDLE_ENV, self.h)
            self.h = ctypes.c_void_p()


class OdbcConnection:
    def __init__(self, env, cs):
        self.h = ctypes.c_void_p()
        check(lib().SQLAllocHandle(SQL_HANDLE_DBC, env.h, ctypes.byref(self.h)), "SQLAllocHandle", 1, env.h)
        raw = cs.encode()
        out = ctypes.create_string_buffer(1024)
        n = ctypes.c_short()
        rc = lib().SQLDriverConnect(self.h, None, raw, len(raw), out, 1024, ctypes.byref(n), 0)
        try:
            check(rc, "SQLDriverConnect", SQL_HANDLE_DBC, self.h)
        except OdbcError:
            lib().SQLFreeHandle(SQL_HANDLE_DBC, self.h)
            raise

    def statement(self, cursor_type=FORWARD_ONLY, concurrency=CONCUR_READ_ONLY, rowset=1):
        return OdbcStatement(self, cursor_type, concurrency, rowset)

    def execute(self, sql):
        """Runs a statement to its end on a plain statement handle."""
        st = OdbcStatement(self, FORWARD_ONLY, CONCUR_READ_ONLY, 1)
        try:
            st.execute(sql)
        finally:
            st.close()

    def close(self):
        if self.h:
            lib().SQLDisconnect(self.h)
            lib().SQLFreeHandle(SQL_HANDLE_DBC, self.h)
            self.h = ctypes.c_void_p()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class OdbcStatement:
    def __init__(self, con, cursor_type, concurrency, rowset):
        self.h = ctypes.c_void_p()
        check(lib().SQLAllocHandle(SQL_HANDLE_STMT, con.h, ctypes.byref(self.h)), "SQLAllocHandle",
              SQL_HANDLE_DBC, con.h)
        self.rowset = rowset
        self.set_attr(SQL_ATTR_CURSOR_TYPE, cursor_type)
        self.set_attr(SQL_ATTR_CONCURRENCY, concurrency)
        self.set_attr(SQL_ATTR_ROW_ARRAY_SIZE, rowset)
        self.statuses = (ctypes.c_ushort * rowset)()
        self.fetched = _LEN()
        lib().SQLSetStmtAttr(self.h, SQL_ATTR_ROW_STATUS_PTR, ctypes.cast(self.statuses, ctypes.c_void_p), 0)
        lib().SQLSetStmtAttr(self.h, SQL_ATTR_ROWS_FETCHED_PTR, ctypes.cast(ctypes.byref(self.fetched),
                                                                              ctypes.c_void_p), 0)
        self.columns = []

    def set_attr(self, attr, value):
        check(lib().SQLSetStmtAttr(self.h, attr, ctypes.c_void_p(value), 0), f"SQLSetStmtAttr({attr})",
              SQL_HANDLE_STMT, self.h)

    def _check(self, rc, what, allow=()):
        return check(rc, what, SQL_HANDLE_STMT, self.h, allow)

    def execute(self, sql):
        raw = sql.encode()
        return self._check(lib().SQLExecDirect(self.h, raw, len(raw)), "SQLExecDirect", (SQL_NO_DATA,))

    def execute_with(self, sql, *ints):
        """Prepares `sql` and runs it with integer parameters bound to its markers."""
        raw = sql.encode()
        self._check(lib().SQLPrepare(self.h, raw, len(raw)), "SQLPrepare")
        self._params = [(ctypes.c_int(v), _LEN(ctypes.sizeof(ctypes.c_int))) for v in ints]
        for i, (val, ind) in enumerate(self._params, start=1):
            self._check(lib().SQLBindParameter(self.h, i, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                               ctypes.byref(val), 0, ctypes.byref(ind)), "SQLBindParameter")
        return self._check(lib().SQLExecute(self.h), "SQLExecute", (SQL_NO_DATA,))

    def num_columns(self):
        n = ctypes.c_short()
        self._check(lib().SQLNumResultCols(self.h, ctypes.byref(n)), "SQLNumResultCols")
        return n.value

    def bind(self, kinds):
        """kinds: ("int",) or ("str", width) per column, bound in order for the whole rowset."""
        self.columns = []
        for i, kind in enumerate(kinds, start=1):
            if kind[0] == "int":
                buf = (ctypes.c_int * self.rowset)()
                size, ctype = ctypes.sizeof(ctypes.c_int), SQL_C_SLONG
            else:
                size, ctype = kind[1] + 1, SQL_C_CHAR
                buf = (ctypes.c_char * (size * self.rowset))()
            ind = (_LEN * self.rowset)()
            self._check(lib().SQLBindCol(self.h, i, ctype, ctypes.cast(buf, ctypes.c_void_p), size, ind),
                        "SQLBindCol")
            self.columns.append((kind[0], size, buf, ind))

    def row(self, k):
        out = []
        for kind, size, buf, ind in self.columns:
            if ind[k] == SQL_NULL_DATA:
                out.append(None)
            elif kind == "int":
                out.append(buf[k])
            else:
                out.append(bytes(buf[k * size:k * size + ind[k]]).decode())
        return tuple(out)

    def set_value(self, k, col, value):
        """Puts a new value into the bound buffer of rowset row k (from 0), column col (from 0)."""
        kind, size, buf, ind = self.columns[col]
        if value is None:
            ind[k] = SQL_NULL_DATA
        elif kind == "int":
            buf[k] = value
            ind[k] = ctypes.sizeof(ctypes.c_int)
        else:
            raw = value.encode()
            ctypes.memmove(ctypes.addressof(buf) + k * size, raw, len(raw))
            ind[k] = len(raw)

    def fetch_scroll(self, orientation=FETCH_NEXT, offset=0):
        """(rows, statuses) of the rowset fetched; ([], []) at either end."""
        rc = self._check(lib().SQLFetchScroll(self.h, orientation, offset), "SQLFetchScroll", (SQL_NO_DATA,))
        if rc == SQL_NO_DATA:
            return [], []
        n = self.fetched.value
        return [self.row(k) for k in range(n)], [self.statuses[k] for k in range(n)]

    def set_pos(self, row, op, lock=SQL_LOCK_NO_CHANGE):
        return self._check(lib().SQLSetPos(self.h, row, op, lock), "SQLSetPos")

    def close_cursor(self):
        self._check(lib().SQLCloseCursor(self.h), "SQLCloseCursor")

    def close(self):
        if self.h:
            lib().SQLFreeHandle(SQL_HANDLE_STMT, self.h)
            self.h = ctypes.c_void_p()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
