"""sys.sp_describe_first_result_set and sys.sp_describe_undeclared_parameters, with their
published columns in their published order.

The first result set is found by running the text under FMTONLY (nothing runs, the metadata
comes back). Undeclared parameters get the type of the column they are compared with or
assigned to: INSERT ... VALUES, UPDATE ... SET and comparisons in WHERE; anywhere else the
type cannot be deduced and the call fails as SQL Server's does.
"""
from __future__ import annotations

from ...results import MAX, Message, ResultSet
from .. import ast as A
from .. import sqltypes as T
from ..catalog_views import SYSTEM_TYPE_ID, _precision, _scale, max_length
from ..errors import SqlError, sql_error
from ..lexer import tokenize
from ..parser import Parser
from .catalog_procs import bind, col, result

# the TDS type each SQL type travels as when it may be NULL (what tds_type_id reports)
TDS_TYPE = {"tinyint": 38, "smallint": 38, "int": 38, "bigint": 38, "bit": 104, "float": 109, "real": 109,
            "money": 110, "smallmoney": 110, "datetime": 111, "smalldatetime": 111, "decimal": 106, "numeric": 108,
            "char": 175, "varchar": 167, "nchar": 239, "nvarchar": 231, "binary": 173, "varbinary": 165,
            "text": 35, "ntext": 99, "image": 34, "uniqueidentifier": 36, "date": 40, "time": 41, "datetime2": 42,
            "datetimeoffset": 43, "xml": 241, "sql_variant": 98}
_BYTE_SIZE = {"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8, "bit": 1, "float": 8, "real": 4, "money": 8,
              "smallmoney": 4, "datetime": 8, "smalldatetime": 4, "uniqueidentifier": 16, "date": 3,
              "text": 2147483647, "ntext": 2147483646, "image": 2147483647, "sql_variant": 8016, "xml": -1}


def tds_length(t):
    """The length TYPE_INFO carries for the type: bytes, -1 for the (max) types, and for
    time, datetime2 and datetimeoffset the fractional-second scale (their TYPE_INFO byte)."""
    n = t.name
    if n in ("time", "datetime2", "datetimeoffset"):
        return 7 if t.scale is None else t.scale
    if n in T.DEC_TYPES:
        p = t.precision
        return 5 if p <= 9 else 9 if p <= 19 else 13 if p <= 28 else 17
    if n in _BYTE_SIZE:
        return _BYTE_SIZE[n]
    if t.length == MAX:
        return -1
    return 2 * t.length if n in ("nchar", "nvarchar") else t.length


def collation_id(t):
    """(tds_collation_id, tds_collation_sort_id): the collation's 32-bit word and sort id."""
    if not T.is_str(t) or t.name == "xml":
        return None, None
    from ... import collation as coll
    wire = coll.lookup(t.collation).wire
    return int.from_bytes(wire[:4], "little"), wire[4]


def _describe_args(sess, ctx, st, procname):
    a = bind(sess, ctx, st, ["@tsql", "@params", "@browse_information_mode"], procname)
    if a["@tsql"] is None:
        raise sql_error(201, procname, "@tsql")
    return a


def sp_describe_first_result_set(sess, st, ctx):
    from .procedures import describe_only
    a = _describe_args(sess, ctx, st, "sp_describe_first_result_set")
    browse = a["@browse_information_mode"] or 0
    first = None
    for ev in describe_only(sess, a["@tsql"], a["@params"], ctx, "sp_describe_first_result_set"):
        if isinstance(ev, Message) and ev.is_error:
            raise SqlError(11501, 16, "The metadata could not be determined because statement "
                           f"'{str(a['@tsql'])[:60]}' could not be analyzed: {ev.text}", 1)
        if isinstance(ev, ResultSet) and first is None:
            first = ev
    cols = [col("is_hidden", "bit", nullable=False), col("column_ordinal", "int", nullable=False),
            col("name", "sysname"), col("is_nullable", "bit", nullable=False),
            col("system_type_id", "int", nullable=False), col("system_type_name", "nvarchar", 256),
            col("max_length", "smallint", nullable=False), col("precision", "tinyint", nullable=False),
            col("scale", "tinyint", nullable=False), col("collation_name", "sysname"), col("user_type_id", "int"),
            col("user_type_database", "sysname"), col("user_type_schema", "sysname"), col("user_type_name", "sysname"),
            col("assembly_qualified_type_name", "nvarchar", 4000), col("xml_collection_id", "int"),
            col("xml_collection_database", "sysname"), col("xml_collection_schema", "sysname"),
            col("xml_collection_name", "sysname"), col("is_xml_document", "bit", nullable=False),
            col("is_case_sensitive", "bit", nullable=False), col("is_fixed_length_clr_type", "bit", nullable=False),
            col("source_server", "sysname"), col("source_database", "sysname"), col("source_schema", "sysname"),
            col("source_table", "sysname"), col("source_column", "sysname"), col("is_identity_column", "bit"),
            col("is_part_of_unique_key", "bit"), col("is_updateable", "bit"), col("is_computed_column", "bit"),
            col("is_sparse_column_set", "bit"), col("ordinal_in_order_by_list", "smallint"),
            col("order_by_list_length", "smallint"), col("order_by_is_descending", "smallint"),
            col("tds_type_id", "int", nullable=False), col("tds_length", "int", nullable=False),
            col("tds_collation_id", "int"), col("tds_collation_sort_id", "tinyint")]
    rows = []
    for i, c in enumerate(first.columns if first is not None else []):
        t = c.type
        cid, sort_id = collation_id(t)
        from_table = c.table is not None and not c.computed and browse
        order = list(first.order_by or ())
        pos = order.index(i + 1) + 1 if i + 1 in order else None
        rows.append((False, i + 1, c.name or None, c.nullable, SYSTEM_TYPE_ID[t.name], T.type_label(t),
                     max_length(t), _precision(t) or 0, _scale(t) or 0,
                     t.collation if T.is_str(t) and t.name != "xml" else None, SYSTEM_TYPE_ID[t.name], None, None,
                     None, None, None, None, None, None, False, bool(cid is not None and
                                                                   not T.case_insensitive(t.collation)), False,
                     None, sess.database if from_table else None, "dbo" if from_table else None,
                     c.table if from_table else None, c.name if from_table else None, c.identity, None,
                     not c.computed, c.computed, False, pos, len(order) if pos else None, 0 if pos else None,
                     TDS_TYPE[t.name], tds_length(t), cid, sort_id))
    yield from result(sess, cols, rows)


# ------------------------------------------------------------------ undeclared parameters
class _Undeducible(Exception):
    def __init__(self, name):
        super().__init__(name)
        self.name = name


def _undeclared(sess, tsql, params):
    declared = {n.lower() for n, _, _ in sess.parse_param_declarations(params)}
    order = []
    for tok in tokenize(tsql):
        if tok.kind == "var" and not tok.value.startswith("@@"):
            key = tok.value.lower()
            if key not in declared:
                order.append(tok.value)
    stmts = Parser(tsql, [v for v in order] + list(declared)).parse_batch()
    for st in stmts:
        if isinstance(st, A.Declare):
            for name, _, _ in st.vars:
                order = [v for v in order if v.lower() != name.lower()]
    seen = {}
    for v in order:
        if v.lower() in seen:
            raise SqlError(11508, 16, f"The undeclared parameter '{v}' is used more than once in the batch being "
                                      "analyzed.", 1)
        seen[v.lower()] = v
    if not seen:
        return []
    found = {}
    for st in stmts:
        _deduce(sess, st, found)
    missing = [v for v in seen.values() if v.lower() not in found]
    if missing:
        raise _Undeducible(missing[0])
    return [(v, found[v.lower()]) for v in seen.values()]


def _columns_of_sources(sess, sources):
    """name (lower) -> SqlType over the base tables a FROM list (or DML target) names."""
    out = {}

    def walk(n):
        if isinstance(n, A.Join):
            walk(n.left)
            walk(n.right)
        elif isinstance(n, A.TableRef):
            meta = sess.resolve_table(n.parts, must_exist=False)
            if meta is not None:
                for c in meta.columns:
                    out.setdefault(c.name.lower(), c.type)
    for s in sources:
        walk(s)
    return out


def _compare_vars(node, columns, found):
    """Type undeclared parameters compared with a column: col = @p, @p < col, ..."""
    if isinstance(node, (A.And, A.Or)):
        _compare_vars(node.left, columns, found)
        _compare_vars(node.right, columns, found)
    elif isinstance(node, A.Not):
        _compare_vars(node.operand, columns, found)
    elif isinstance(node, A.Compare):
        for a, b in ((node.left, node.right), (node.right, node.left)):
            if isinstance(a, A.Var) and isinstance(b, A.ColRef):
                t = columns.get(b.parts[-1].lower())
                if t is not None:
                    found.setdefault(a.name.lower(), t)
    elif isinstance(node, A.Between) and isinstance(node.operand, A.ColRef):
        t = columns.get(node.operand.parts[-1].lower())
        for e in (node.low, node.high):
            if isinstance(e, A.Var) and t is not None:
                found.setdefault(e.name.lower(), t)


def _deduce(sess, st, found):
    if isinstance(st, A.Insert) and st.values is not None:
        meta = sess.resolve_table(st.target)
        if st.columns is not None:
            targets = [meta.columns[meta.by_name[c.lower()]] for c in st.columns if c.lower() in meta.by_name]
        else:
            targets = [c for c in meta.columns if not c.identity and not c.rowversion]
        for row in st.values:
            for e, c in zip(row, targets):
                if isinstance(e, A.Var):
                    found.setdefault(e.name.lower(), c.type)
    elif isinstance(st, A.Update):
        columns = _columns_of_sources(sess, [A.TableRef(tuple(st.target), None)] + list(st.from_ or []))
        for target, _op, e in st.sets:
            if target[0] != "@" and isinstance(e, A.Var):
                t = columns.get(target[-1].lower())
                if t is not None:
                    found.setdefault(e.name.lower(), t)
        if st.where is not None:
            _compare_vars(st.where, columns, found)
    elif isinstance(st, A.Delete) and st.where is not None:
        columns = _columns_of_sources(sess, [A.TableRef(tuple(st.target), None)] + list(st.from_ or []))
        _compare_vars(st.where, columns, found)
    elif isinstance(st, A.Select):
        columns = _columns_of_sources(sess, st.from_ or [])
        if st.where is not None:
            _compare_vars(st.where, columns, found)


def sp_describe_undeclared_parameters(sess, st, ctx):
    a = _describe_args(sess, ctx, st, "sp_describe_undeclared_parameters")
    try:
        params = _undeclared(sess, a["@tsql"], a["@params"])
    except _Undeducible as e:
        raise SqlError(11503, 16, f"The parameter type for '{e.name}' cannot be deduced in this context.", 1)
    except SqlError as e:
        if e.number in (11508,):
            raise
        raise SqlError(11501, 16, f"The batch could not be analyzed because of compile errors: {e.text}", 1)
    cols = [col("parameter_ordinal", "int", nullable=False), col("name", "sysname", nullable=False),
            col("suggested_system_type_id", "int", nullable=False), col("suggested_system_type_name", "nvarchar", 256),
            col("suggested_max_length", "smallint", nullable=False),
            col("suggested_precision", "tinyint", nullable=False), col("suggested_scale", "tinyint", nullable=False),
            col("suggested_user_type_id", "int"), col("suggested_user_type_database", "sysname"),
            col("suggested_user_type_schema", "sysname"), col("suggested_user_type_name", "sysname"),
            col("suggested_assembly_qualified_type_name", "nvarchar", 4000), col("suggested_xml_collection_id", "int"),
            col("suggested_xml_collection_database", "sysname"), col("suggested_xml_collection_schema", "sysname"),
            col("suggested_xml_collection_name", "sysname"), col("suggested_is_xml_document", "bit", nullable=False),
            col("suggested_is_case_sensitive", "bit", nullable=False),
            col("suggested_is_fixed_length_clr_type", "bit", nullable=False),
            col("suggested_is_input", "bit", nullable=False), col("suggested_is_output", "bit", nullable=False),
            col("formal_parameter_name", "sysname"), col("suggested_tds_type_id", "int", nullable=False),
            col("suggested_tds_length", "int", nullable=False)]
    rows = []
    for i, (name, t) in enumerate(params):
        cid, _ = collation_id(t)
        rows.append((i + 1, name, SYSTEM_TYPE_ID[t.name], T.type_label(t), max_length(t), _precision(t) or 0,
                     _scale(t) or 0, SYSTEM_TYPE_ID[t.name], None, None, None, None, None, None, None, None, False,
                     bool(cid is not None and not T.case_insensitive(t.collation)), False, True, False, None,
                     TDS_TYPE[t.name], tds_length(t)))
    yield from result(sess, cols, rows)


DESCRIBE_PROCS = {"sp_describe_first_result_set": sp_describe_first_result_set,
                  "sp_describe_undeclared_parameters": sp_describe_undeclared_parameters}
