"""The catalogue procedures clients call for metadata, each with its published columns in
their published order: the OLE DB schema rowsets (sp_tables_rowset2, sp_columns_rowset,
sp_procedures_rowset2, the procedure-parameter rowsets, sp_indexes_rowset,
sp_table_constraints_rowset), the ODBC ones (sp_tables, sp_stored_procedures,
sp_sproc_columns, sp_datatype_info), sp_databases and sp_table_type_columns_100. The
describe procedures are in `describe_procs`.

Every object lives in schema dbo; the system procedures this server knows are listed under
schema sys. Rowset procedures take exact names, the ODBC ones LIKE patterns.
"""
from __future__ import annotations


from ...results import MAX, Column, ResultSet, SqlType
from .. import ast as A
from .. import sqltypes as T
from ..errors import sql_error
from ..functions import like_regex

SYSNAME = 128


# ------------------------------------------------------------------ arguments and results
def bind(sess, ctx, st, names, procname):
    """Positional and named arguments of a system procedure -> {name: value}; absent: None."""
    out = dict.fromkeys(names)
    for i, (pname, expr, _) in enumerate(st.args):
        if pname is None:
            if i >= len(names):
                raise sql_error(8144, procname)
            key = names[i]
        else:
            key = next((n for n in names if n.lower() == pname.lower()), None)
            if key is None:
                raise sql_error(8145, pname, procname)
        if isinstance(expr, A.Literal) and expr.kind == "default":
            continue
        out[key], _ = sess.eval_scalar(ctx, expr)
    return out


def proc_db(sess, st):
    """The database a procedure named [db].[sys].[name] looks at (the current one otherwise)."""
    if len(st.name) >= 3 and st.name[-3]:
        if not sess.store.db_exists(st.name[-3]):
            raise sql_error(911, st.name[-3])
        return sess.store.db_canonical(st.name[-3])
    return sess.database


def col(name, kind, length=None, nullable=True, **kw):
    if kind == "sysname":
        return Column(name, SqlType("nvarchar", SYSNAME, collation=kw.get("collation")), nullable)
    if kind in ("nvarchar", "varchar", "varbinary"):
        return Column(name, SqlType(kind, length, collation=kw.get("collation")), nullable)
    if kind == "datetime":
        return Column(name, SqlType("datetime"), nullable)
    return Column(name, SqlType(kind), nullable)


def result(sess, columns, rows):
    coll = sess.collation
    cols = [Column(c.name, SqlType(c.type.name, c.type.length, collation=coll) if T.is_str(c.type) else c.type,
                   c.nullable) for c in columns]
    rows = list(rows)
    yield ResultSet(cols, rows)
    yield sess.done(len(rows))


def exact(restriction):
    if restriction is None:
        return lambda name: True
    r = str(restriction).lower()
    return lambda name: name is not None and name.lower() == r


def pattern(restriction):
    if restriction is None:
        return lambda name: True
    rx = like_regex(str(restriction), None, True)
    return lambda name: name is not None and rx.match(name) is not None


def strip_group(name):
    """'p;2' -> ('p', 2); a name without a number has group 1."""
    if name and ";" in name:
        base, _, num = name.rpartition(";")
        if num.isdigit():
            return base, int(num)
    return name, None


# ------------------------------------------------------------------ type descriptions
# name -> (OLE DB type, ODBC type (3.x; 2.x where it differs))
OLEDB = {"tinyint": 17, "smallint": 2, "int": 3, "bigint": 20, "bit": 11, "decimal": 131, "numeric": 131,
         "money": 6, "smallmoney": 6, "float": 5, "real": 4, "char": 129, "varchar": 129, "text": 129,
         "nchar": 130, "nvarchar": 130, "ntext": 130, "binary": 128, "varbinary": 128, "image": 128,
         "uniqueidentifier": 72, "date": 133, "time": 145, "datetime": 135, "smalldatetime": 135,
         "datetime2": 135, "datetimeoffset": 146, "xml": 141, "sql_variant": 12, "table": 143}
ODBC = {"tinyint": -6, "smallint": 5, "int": 4, "bigint": -5, "bit": -7, "decimal": 3, "numeric": 2, "money": 3,
        "smallmoney": 3, "float": 6, "real": 7, "char": 1, "varchar": 12, "text": -1, "nchar": -8, "nvarchar": -9,
        "ntext": -10, "binary": -2, "varbinary": -3, "image": -4, "uniqueidentifier": -11, "date": 91,
        "time": -154, "datetime": 93, "smalldatetime": 93, "datetime2": 93, "datetimeoffset": -155, "xml": -152,
        "sql_variant": -150, "table": -153}
ODBC2 = {"date": 9, "datetime": 11, "smalldatetime": 11, "datetime2": 11}
# the legacy TDS type byte (SS_DATA_TYPE): the nullable form where a column may hold NULL
SS_NULLABLE = {"tinyint": 38, "smallint": 38, "int": 38, "bigint": 38, "float": 109, "real": 109, "money": 110,
               "smallmoney": 110, "datetime": 111, "smalldatetime": 111}
SS_FIXED = {"tinyint": 48, "smallint": 52, "int": 56, "bigint": 127, "float": 62, "real": 59, "money": 60,
            "smallmoney": 122, "datetime": 61, "smalldatetime": 58}
SS_OTHER = {"bit": 50, "decimal": 108, "numeric": 108, "char": 39, "varchar": 39, "nchar": 39, "nvarchar": 39,
            "text": 35, "ntext": 35, "binary": 37, "varbinary": 37, "image": 34, "uniqueidentifier": 37,
            "date": 40, "time": 41, "datetime2": 42, "datetimeoffset": 43, "xml": 241, "sql_variant": 98}
FIXED_PRECISION = {"tinyint": 3, "smallint": 5, "int": 10, "bigint": 19, "bit": 1, "money": 19, "smallmoney": 10,
                   "float": 53, "real": 24, "uniqueidentifier": 36, "datetime": 23, "smalldatetime": 16, "date": 10,
                   "text": 2147483647, "ntext": 1073741823, "image": 2147483647, "xml": 0, "sql_variant": 8000}
FIXED_LENGTH = {"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8, "bit": 1, "money": 21, "smallmoney": 12,
                "float": 8, "real": 4, "uniqueidentifier": 16, "datetime": 16, "smalldatetime": 16, "date": 6,
                "text": 2147483647, "ntext": 2147483646, "image": 2147483647, "xml": 0, "sql_variant": 8000}


def odbc_type(t, ver=3):
    return (ODBC2.get(t.name) if ver == 2 else None) or ODBC[t.name]


def ss_type(t, nullable):
    if t.name in SS_FIXED:
        return (SS_NULLABLE if nullable else SS_FIXED)[t.name]
    return SS_OTHER.get(t.name)


def scale_of(t):
    if t.name in T.DEC_TYPES or t.name in ("time", "datetime2", "datetimeoffset"):
        return 7 if t.scale is None and t.name not in T.DEC_TYPES else (t.scale or 0)
    return {"money": 4, "smallmoney": 4, "datetime": 3, "smalldatetime": 0}.get(t.name, 0 if t.name in T.NUMERIC
                                                                              else None)


def column_size(t):
    """ODBC COLUMN_SIZE (PRECISION): characters, digits or bytes; 0 for the (max) types."""
    n = t.name
    if n in FIXED_PRECISION:
        return FIXED_PRECISION[n]
    if n in T.DEC_TYPES:
        return t.precision
    if n in ("time", "datetime2", "datetimeoffset"):
        s = scale_of(t)
        return {"time": 8, "datetime2": 19, "datetimeoffset": 26}[n] + (s + 1 if s else 0)
    return 0 if t.length == MAX else t.length


def octet_length(t):
    """Bytes a character or binary value takes at most (0 for the (max) types); None otherwise."""
    n = t.name
    if n in ("char", "varchar", "binary", "varbinary"):
        return 0 if t.length == MAX else t.length
    if n in ("nchar", "nvarchar"):
        return 0 if t.length == MAX else 2 * t.length
    if n in ("text", "image"):
        return 2147483647
    if n == "ntext":
        return 2147483646
    return None


def buffer_length(t):
    n = t.name
    if n in FIXED_LENGTH:
        return FIXED_LENGTH[n]
    if n in T.DEC_TYPES:
        return t.precision + 2
    if n in ("time", "datetime2", "datetimeoffset"):
        return {"time": 12, "datetime2": 16, "datetimeoffset": 20}[n]
    return octet_length(t)


def char_length(t):
    if T.is_str(t) or T.is_bin(t):
        if t.name in ("text", "ntext", "image", "xml"):
            return octet_length(t) if t.name != "ntext" else 1073741823
        return 0 if t.length == MAX else t.length
    return None


def numeric_precision(t):
    n = t.name
    if n in T.DEC_TYPES:
        return t.precision
    return {"tinyint": 3, "smallint": 5, "int": 10, "bigint": 19, "money": 19, "smallmoney": 10, "float": 15,
            "real": 7}.get(n)


# ------------------------------------------------------------------ what the database holds
def tables_of(sess, db):
    """(name, 'TABLE' | 'VIEW', TableMeta or None) of database db, by name."""
    out = [(t.name, "TABLE", t) for t in list(sess.store.tables.values()) if t.db == db and not t.owner]
    for (dbl, _), (name, _cols, _text) in list(sess.store.views.items()):
        if dbl == db.lower():
            out.append((name, "VIEW", None))
    return sorted(out, key=lambda r: r[0].lower())


def procs_of(sess, db):
    """(schema, ProcMeta or system name) of database db, by name and group."""
    from .procedures import SYSTEM_PROCS
    out = [("dbo", p) for (dbl, _), p in list(sess.store.procs.items()) if dbl == db.lower()]
    out.sort(key=lambda r: (r[1].name.lower(), r[1].group))
    from .describe_procs import DESCRIBE_PROCS
    system = [("sys", name) for name in sorted(list(SYSTEM_PROCS) + list(CATALOG_PROCS) + list(DESCRIBE_PROCS))]
    return out + system


def proc_params(proc):
    """(name, SqlType, direction, has default) of a procedure's parameters, the return value first:
    direction 1 input, 2 input/output (how SQL Server reports OUTPUT), 4 return value."""
    out = [("@RETURN_VALUE", T.T_INT, 4, False)]
    for name, typ, default, is_out in proc.params:
        out.append((name, typ, 2 if is_out else 1, default is not None))
    return out


def type_name(t):
    return t.table_type if t.name == "table" else t.name


# ------------------------------------------------------------------ OLE DB schema rowsets
def sp_tables_rowset2(sess, st, ctx):
    a = bind(sess, ctx, st, ["@table_schema", "@table_type"], "sp_tables_rowset2")
    yield from _tables_rowset(sess, st, None, a["@table_schema"], a["@table_type"])


def sp_tables_rowset(sess, st, ctx):
    a = bind(sess, ctx, st, ["@table_name", "@table_schema", "@table_type"], "sp_tables_rowset")
    yield from _tables_rowset(sess, st, a["@table_name"], a["@table_schema"], a["@table_type"])


def _types_wanted(types):
    if types is None:
        return None
    return {x.strip().strip("'\"").upper() for x in str(types).split(",") if x.strip()}


def _tables_rowset(sess, st, name, schema, types):
    db = proc_db(sess, st)
    want = _types_wanted(types)
    by_name, by_schema = exact(name), exact(schema)
    cols = [col("TABLE_CATALOG", "sysname"), col("TABLE_SCHEMA", "sysname"), col("TABLE_NAME", "sysname"),
            col("TABLE_TYPE", "varchar", 32), col("TABLE_GUID", "uniqueidentifier"),
            col("DESCRIPTION", "nvarchar", 1), col("TABLE_PROPID", "int"), col("DATE_CREATED", "datetime"),
            col("DATE_MODIFIED", "datetime")]
    rows = [(db, "dbo", n, kind, None, None, None, None, None) for n, kind, _ in tables_of(sess, db)
            if by_name(n) and by_schema("dbo") and (want is None or kind in want)]
    yield from result(sess, cols, rows)


def sp_columns_rowset(sess, st, ctx):
    a = bind(sess, ctx, st, ["@table_name", "@table_schema", "@column_name"], "sp_columns_rowset")
    db = proc_db(sess, st)
    by_name, by_schema, by_col = exact(a["@table_name"]), exact(a["@table_schema"]), exact(a["@column_name"])
    cols = [col("TABLE_CATALOG", "sysname"), col("TABLE_SCHEMA", "sysname"), col("TABLE_NAME", "sysname"),
            col("COLUMN_NAME", "sysname"), col("COLUMN_GUID", "uniqueidentifier"), col("COLUMN_PROPID", "int"),
            col("ORDINAL_POSITION", "int"), col("COLUMN_HASDEFAULT", "bit"), col("COLUMN_DEFAULT", "nvarchar", 2000),
            col("COLUMN_FLAGS", "int"), col("IS_NULLABLE", "bit"), col("DATA_TYPE", "smallint"),
            col("TYPE_GUID", "uniqueidentifier"), col("CHARACTER_MAXIMUM_LENGTH", "int"),
            col("CHARACTER_OCTET_LENGTH", "int"), col("NUMERIC_PRECISION", "smallint"),
            col("NUMERIC_SCALE", "smallint"), col("DATETIME_PRECISION", "int"),
            col("CHARACTER_SET_CATALOG", "sysname"), col("CHARACTER_SET_SCHEMA", "sysname"),
            col("CHARACTER_SET_NAME", "sysname"), col("COLLATION_CATALOG", "sysname"),
            col("COLLATION_SCHEMA", "sysname"), col("COLLATION_NAME", "sysname"), col("DOMAIN_CATALOG", "sysname"),
            col("DOMAIN_SCHEMA", "sysname"), col("DOMAIN_NAME", "sysname"), col("DESCRIPTION", "nvarchar", 1),
            col("COLUMN_LCID", "int"), col("COLUMN_COMPFLAGS", "int"), col("COLUMN_SORTID", "int"),
            col("COLUMN_TDSCOLLATION", "varbinary", 5), col("IS_COMPUTED", "bit")]
    rows = []
    for tname, kind, meta in tables_of(sess, db):
        if meta is None or not by_name(tname) or not by_schema("dbo"):
            continue
        for i, c in enumerate(meta.columns):
            if not by_col(c.name):
                continue
            t = c.type
            flags = 0x8 | (0x10 if t.length != MAX and t.name not in ("varchar", "nvarchar", "varbinary", "text",
                                                                       "ntext", "image", "xml") else 0)
            if c.nullable:
                flags |= 0x20 | 0x40
            if t.length == MAX or t.name in ("text", "ntext", "image", "xml"):
                flags |= 0x80
            if c.rowversion:
                flags |= 0x200
            wire = _collation_wire(t)
            rows.append((db, "dbo", tname, c.name, None, None, i + 1, c.default_text is not None,
                         f"({c.default_text})" if c.default_text else None, flags, c.nullable, OLEDB[t.name], None,
                         char_length(t), octet_length(t), numeric_precision(t),
                         t.scale if t.name in T.DEC_TYPES else None,
                         scale_of(t) if t.name in T.DATE_TYPES and t.name != "date" else None,
                         None, None, None, None, None, t.collation if T.is_str(t) and t.name != "xml" else None,
                         None, None, None, None, 1033 if wire else None, None if not wire else 0x30001,
                         wire[4] if wire else None, wire, False))
    yield from result(sess, cols, rows)


def _collation_wire(t):
    if not T.is_str(t) or t.name == "xml":
        return None
    try:
        from ... import collation as coll
    except ImportError:
        return None
    return coll.lookup(t.collation).wire


def sp_procedures_rowset2(sess, st, ctx):
    a = bind(sess, ctx, st, ["@procedure_schema", "@procedure_name"], "sp_procedures_rowset2")
    yield from _procedures_rowset(sess, st, a["@procedure_name"], a["@procedure_schema"])


def sp_procedures_rowset(sess, st, ctx):
    a = bind(sess, ctx, st, ["@procedure_name", "@group_number", "@procedure_schema"], "sp_procedures_rowset")
    yield from _procedures_rowset(sess, st, a["@procedure_name"], a["@procedure_schema"], a["@group_number"])


def _procedures_rowset(sess, st, name, schema, group=None):
    db = proc_db(sess, st)
    by_name, by_schema = exact(name), exact(schema)
    cols = [col("PROCEDURE_CATALOG", "sysname"), col("PROCEDURE_SCHEMA", "sysname"),
            col("PROCEDURE_NAME", "nvarchar", 134), col("PROCEDURE_TYPE", "smallint"),
            col("PROCEDURE_DEFINITION", "nvarchar", 1), col("DESCRIPTION", "nvarchar", 1),
            col("DATE_CREATED", "datetime"), col("DATE_MODIFIED", "datetime")]
    rows = []
    for sch, p in procs_of(sess, db):
        pname, pgroup, created = (p, 1, None) if sch == "sys" else (p.name, p.group, p.created)
        if by_name(pname) and by_schema(sch) and (group is None or group == pgroup):
            rows.append((db, sch, f"{pname};{pgroup}", 3, None, None, created, created))
    yield from result(sess, cols, rows)


PARAM_COLUMNS = ["PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PARAMETER_NAME", "ORDINAL_POSITION",
                 "PARAMETER_TYPE", "PARAMETER_HASDEFAULT", "PARAMETER_DEFAULT", "IS_NULLABLE", "DATA_TYPE",
                 "CHARACTER_MAXIMUM_LENGTH", "CHARACTER_OCTET_LENGTH", "NUMERIC_PRECISION", "NUMERIC_SCALE",
                 "DESCRIPTION", "TYPE_NAME", "LOCAL_TYPE_NAME"]


def _param_columns(extra):
    kinds = {"PROCEDURE_NAME": ("nvarchar", 134), "ORDINAL_POSITION": ("smallint", None),
             "PARAMETER_TYPE": ("smallint", None), "PARAMETER_HASDEFAULT": ("bit", None),
             "PARAMETER_DEFAULT": ("nvarchar", 255), "IS_NULLABLE": ("bit", None), "DATA_TYPE": ("smallint", None),
             "CHARACTER_MAXIMUM_LENGTH": ("int", None), "CHARACTER_OCTET_LENGTH": ("int", None),
             "NUMERIC_PRECISION": ("smallint", None), "NUMERIC_SCALE": ("smallint", None),
             "DESCRIPTION": ("nvarchar", 1)}
    cols = [col(n, *kinds.get(n, ("sysname", None))) for n in PARAM_COLUMNS]
    return cols + [col(n, "sysname") for n in extra]


SS_PARAM_EXTRA = ["SS_XML_SCHEMACOLLECTION_CATALOGNAME", "SS_XML_SCHEMACOLLECTION_SCHEMANAME",
                  "SS_XML_SCHEMACOLLECTIONNAME", "SS_UDT_CATALOGNAME", "SS_UDT_SCHEMANAME", "SS_UDT_NAME",
                  "SS_UDT_ASSEMBLY_TYPENAME"]
SS_PARAM_EXTRA_100 = SS_PARAM_EXTRA + ["SS_TYPE_CATALOG_NAME", "SS_TYPE_SCHEMANAME"]


def matching_params(sess, db, name_ok, schema_ok, group, param_ok):
    """(schema, procedure, position, parameter name, SqlType, direction, has default) of the
    parameters (the return value first, at position 0) of the user procedures that match."""
    for sch, p in procs_of(sess, db):
        if sch == "sys" or not name_ok(p.name) or not schema_ok(sch) or group not in (None, p.group):
            continue
        for pos, (pname, t, direction, has_default) in enumerate(proc_params(p)):
            if param_ok(pname):
                yield sch, p, pos, pname, t, direction, has_default


def _param_rows(sess, db, name_ok, schema_ok, group, param_ok, with_types):
    rows = []
    for sch, p, pos, pname, t, direction, has_default in matching_params(sess, db, name_ok, schema_ok, group,
                                                                         param_ok):
        table = t.name == "table"
        row = [db, sch, f"{p.name};{p.group}", pname, pos, direction, has_default, None, True, OLEDB[t.name],
               None if table else char_length(t), None if table else octet_length(t), numeric_precision(t),
               t.scale if t.name in T.DEC_TYPES else (scale_of(t) if t.name in ("time", "datetime2",
                                                                                  "datetimeoffset") else None),
               None, type_name(t), type_name(t)] + [None] * len(SS_PARAM_EXTRA)
        if with_types:
            row += [db if table else None, "dbo" if table else None]
        rows.append(tuple(row))
    return rows


def _param_rowset(sess, st, ctx, procname, with_types):
    a = bind(sess, ctx, st, ["@procedure_name", "@group_number", "@procedure_schema", "@parameter_name"], procname)
    name, group = a["@procedure_name"], a["@group_number"]
    if name is not None:
        base, num = strip_group(str(name))
        name, group = base, num if num is not None else group
    db = proc_db(sess, st)
    rows = _param_rows(sess, db, exact(name), exact(a["@procedure_schema"]), group, exact(a["@parameter_name"]),
                       with_types)
    cols = _param_columns(SS_PARAM_EXTRA_100 if with_types else SS_PARAM_EXTRA)
    yield from result(sess, cols, rows)


def sp_procedure_params_rowset(sess, st, ctx):
    yield from _param_rowset(sess, st, ctx, "sp_procedure_params_rowset", False)


def sp_procedure_params_100_rowset(sess, st, ctx):
    yield from _param_rowset(sess, st, ctx, "sp_procedure_params_100_rowset", True)


def sp_procedure_params_managed(sess, st, ctx):
    # answered with the procedure-parameter rowset's columns (the names a client reads)
    yield from _param_rowset(sess, st, ctx, "sp_procedure_params_managed", True)


def sp_procedure_params_rowset2(sess, st, ctx):
    a = bind(sess, ctx, st, ["@procedure_schema", "@parameter_name"], "sp_procedure_params_rowset2")
    rows = _param_rows(sess, proc_db(sess, st), exact(None), exact(a["@procedure_schema"]), None,
                       exact(a["@parameter_name"]), False)
    yield from result(sess, _param_columns(SS_PARAM_EXTRA), rows)


def sp_procedure_params_100_rowset2(sess, st, ctx):
    a = bind(sess, ctx, st, ["@procedure_schema", "@parameter_name"], "sp_procedure_params_100_rowset2")
    rows = _param_rows(sess, proc_db(sess, st), exact(None), exact(a["@procedure_schema"]), None,
                       exact(a["@parameter_name"]), True)
    yield from result(sess, _param_columns(SS_PARAM_EXTRA_100), rows)


def _indexes(meta):
    """(index name, primary key, unique, [column indexes]) of a table."""
    out = []
    if meta.pk:
        out.append((meta.pk_name or f"PK__{meta.name[:8]}", True, True, meta.pk))
    for i, (name, cols_) in enumerate(meta.uniques):
        out.append((name or f"UQ__{meta.name[:8]}__{i + 1}", False, True, cols_))
    return out


def sp_indexes_rowset(sess, st, ctx):
    a = bind(sess, ctx, st, ["@table_name", "@index_name", "@table_schema"], "sp_indexes_rowset")
    if a["@table_name"] is None:
        raise sql_error(201, "sp_indexes_rowset", "@table_name")
    db = proc_db(sess, st)
    by_name, by_index, by_schema = exact(a["@table_name"]), exact(a["@index_name"]), exact(a["@table_schema"])
    cols = [col("TABLE_CATALOG", "sysname"), col("TABLE_SCHEMA", "sysname"), col("TABLE_NAME", "sysname"),
            col("INDEX_CATALOG", "sysname"), col("INDEX_SCHEMA", "sysname"), col("INDEX_NAME", "sysname"),
            col("PRIMARY_KEY", "bit"), col("UNIQUE", "bit"), col("CLUSTERED", "bit"), col("TYPE", "smallint"),
            col("FILL_FACTOR", "int"), col("INITIAL_SIZE", "int"), col("NULLS", "int"),
            col("SORT_BOOKMARKS", "bit"), col("AUTO_UPDATE", "bit"), col("NULL_COLLATION", "int"),
            col("ORDINAL_POSITION", "int"), col("COLUMN_NAME", "sysname"), col("COLUMN_GUID", "uniqueidentifier"),
            col("COLUMN_PROPID", "int"), col("COLLATION", "smallint"), col("CARDINALITY", "int"),
            col("PAGES", "int"), col("FILTER_CONDITION", "nvarchar", 1), col("INTEGRATED", "bit")]
    rows = []
    for tname, kind, meta in tables_of(sess, db):
        if meta is None or not by_name(tname) or not by_schema("dbo"):
            continue
        for iname, primary, unique, cidx in _indexes(meta):
            if not by_index(iname):
                continue
            for pos, ci in enumerate(cidx):
                # TYPE 1: a B-tree; COLLATION 1: ascending
                rows.append((db, "dbo", tname, db, "dbo", iname, primary, unique, primary, 1, 0, None, 0, False,
                             True, 4, pos + 1, meta.columns[ci].name, None, None, 1, None, None, None, True))
    yield from result(sess, cols, rows)


def sp_table_constraints_rowset(sess, st, ctx):
    a = bind(sess, ctx, st, ["@table_name", "@table_schema", "@table_catalog", "@constraint_name",
                             "@constraint_schema", "@constraint_catalog", "@constraint_type"],
             "sp_table_constraints_rowset")
    db = proc_db(sess, st)
    by_name, by_schema = exact(a["@table_name"]), exact(a["@table_schema"])
    by_cat, by_cname = exact(a["@table_catalog"]), exact(a["@constraint_name"])
    ctype = a["@constraint_type"]
    wanted = None if ctype is None else " " + str(ctype).upper().replace(",", " ") + " "
    cols = [col("CONSTRAINT_CATALOG", "sysname"), col("CONSTRAINT_SCHEMA", "sysname"),
            col("CONSTRAINT_NAME", "sysname"), col("TABLE_CATALOG", "sysname"), col("TABLE_SCHEMA", "sysname"),
            col("TABLE_NAME", "sysname"), col("CONSTRAINT_TYPE", "nvarchar", 11), col("IS_DEFERRABLE", "bit"),
            col("INITIALLY_DEFERRED", "bit"), col("DESCRIPTION", "nvarchar", 1)]
    rows = []
    for tname, kind, meta in tables_of(sess, db):
        if meta is None or not by_name(tname) or not by_schema("dbo") or not by_cat(db):
            continue
        found = [(iname, "PRIMARY KEY" if primary else "UNIQUE") for iname, primary, _u, _c in _indexes(meta)]
        found += [(fk[0], "FOREIGN KEY") for fk in meta.fks]
        found += [(ck[0], "CHECK") for ck in meta.checks]
        for cname, kind_ in found:
            if by_cname(cname) and (wanted is None or f" {kind_} " in wanted):
                rows.append((db, "dbo", cname, db, "dbo", tname, kind_, False, False, None))
    yield from result(sess, cols, rows)


def sp_databases(sess, st, ctx):
    bind(sess, ctx, st, [], "sp_databases")
    cols = [col("DATABASE_NAME", "sysname", nullable=False), col("DATABASE_SIZE", "int"),
            col("REMARKS", "varchar", 254)]
    names = [sess.store.db_canonical(k) for k in sess.store.schemas if k != "tempdb"]
    yield from result(sess, cols, [(n, 1024, None) for n in sorted(names, key=str.lower)])


# ------------------------------------------------------------------ ODBC catalogue procedures
def sp_tables(sess, st, ctx):
    a = bind(sess, ctx, st, ["@table_name", "@table_owner", "@table_qualifier", "@table_type", "@fUsePattern"],
             "sp_tables")
    db = proc_db(sess, st)
    if a["@table_qualifier"] is not None and str(a["@table_qualifier"]).lower() != db.lower():
        db = sess.store.db_canonical(str(a["@table_qualifier"])) if sess.store.db_exists(
            str(a["@table_qualifier"])) else None
    match = pattern if a["@fUsePattern"] in (None, 1, True) else exact
    by_name, by_owner = match(a["@table_name"]), match(a["@table_owner"])
    want = _types_wanted(a["@table_type"])
    cols = [col("TABLE_QUALIFIER", "sysname"), col("TABLE_OWNER", "sysname"), col("TABLE_NAME", "sysname"),
            col("TABLE_TYPE", "varchar", 32), col("REMARKS", "varchar", 254)]
    rows = [] if db is None else [(db, "dbo", n, kind, None) for n, kind, _ in tables_of(sess, db)
                                  if by_name(n) and by_owner("dbo") and (want is None or kind in want)]
    yield from result(sess, cols, rows)


def sp_stored_procedures(sess, st, ctx):
    a = bind(sess, ctx, st, ["@sp_name", "@sp_owner", "@sp_qualifier", "@fUsePattern"], "sp_stored_procedures")
    db = proc_db(sess, st)
    match = pattern if a["@fUsePattern"] in (None, 1, True) else exact
    by_name, by_owner = match(a["@sp_name"]), match(a["@sp_owner"])
    cols = [col("PROCEDURE_QUALIFIER", "sysname"), col("PROCEDURE_OWNER", "sysname"),
            col("PROCEDURE_NAME", "nvarchar", 134), col("NUM_INPUT_PARAMS", "int"), col("NUM_OUTPUT_PARAMS", "int"),
            col("NUM_RESULT_SETS", "int"), col("REMARKS", "varchar", 254), col("PROCEDURE_TYPE", "smallint")]
    rows = []
    for sch, p in procs_of(sess, db):
        pname, pgroup = (p, 1) if sch == "sys" else (p.name, p.group)
        if by_name(pname) and by_owner(sch):
            # SQL_PT_FUNCTION (2): a procedure may return a value
            rows.append((db, sch, f"{pname};{pgroup}", -1, -1, -1, None, 2))
    yield from result(sess, cols, rows)


def sp_sproc_columns(sess, st, ctx):
    a = bind(sess, ctx, st, ["@procedure_name", "@procedure_owner", "@procedure_qualifier", "@column_name",
                             "@ODBCVer", "@fUsePattern"], "sp_sproc_columns")
    db = proc_db(sess, st)
    ver = a["@ODBCVer"] or 2
    match = pattern if a["@fUsePattern"] in (None, 1, True) else exact
    name = a["@procedure_name"]
    group = None
    if name is not None:
        name, group = strip_group(str(name))
    by_name, by_owner, by_col = match(name), match(a["@procedure_owner"]), match(a["@column_name"])
    cols = [col("PROCEDURE_QUALIFIER", "sysname"), col("PROCEDURE_OWNER", "sysname"),
            col("PROCEDURE_NAME", "nvarchar", 134), col("COLUMN_NAME", "sysname"), col("COLUMN_TYPE", "smallint"),
            col("DATA_TYPE", "smallint"), col("TYPE_NAME", "sysname"), col("PRECISION", "int"),
            col("LENGTH", "int"), col("SCALE", "smallint"), col("RADIX", "smallint"), col("NULLABLE", "smallint"),
            col("REMARKS", "varchar", 254), col("COLUMN_DEF", "nvarchar", 4000), col("SQL_DATA_TYPE", "smallint"),
            col("SQL_DATETIME_SUB", "smallint"), col("CHAR_OCTET_LENGTH", "int"), col("ORDINAL_POSITION", "int"),
            col("IS_NULLABLE", "varchar", 254), col("SS_DATA_TYPE", "tinyint")]
    rows = []
    for sch, p, pos, pname, t, direction, _ in matching_params(sess, db, by_name, by_owner, group, by_col):
        # COLUMN_TYPE: SQL_PARAM_INPUT 1, SQL_PARAM_INPUT_OUTPUT 2, SQL_RETURN_VALUE 5
        ctype = {1: 1, 2: 2, 4: 5}[direction]
        rows.append(_odbc_column_row(db, sch, f"{p.name};{p.group}", pname, ctype, t, True, pos, ver))
    yield from result(sess, cols, rows)


def _odbc_column_row(db, owner, table, name, ctype, t, nullable, pos, ver):
    table_type = t.name == "table"
    dt = odbc_type(t, ver)
    radix = 10 if t.name in T.NUMERIC and t.name != "bit" else None
    sub = None
    if t.name in ("date", "datetime", "smalldatetime", "datetime2"):
        sub = {"date": 1}.get(t.name, 3)
    sql_dt = 9 if sub is not None else dt
    row = (db, owner, table, name, ctype, dt, type_name(t), None if table_type else column_size(t),
           None if table_type else buffer_length(t), scale_of(t), radix, 1 if nullable else 0, None, None, sql_dt,
           sub, octet_length(t), pos, "YES" if nullable else "NO", None if table_type else ss_type(t, nullable))
    return row


# the types SQLGetTypeInfo reports, in the order a client reads them (the best match of each
# ODBC type first: datetime2 before datetime for SQL_TYPE_TIMESTAMP)
TYPE_INFO = ["bit", "tinyint", "bigint", "image", "varbinary", "binary", "text", "char", "numeric", "decimal",
             "money", "smallmoney", "int", "smallint", "float", "real", "date", "time", "datetime2", "datetime",
             "smalldatetime", "varchar", "ntext", "nchar", "nvarchar", "uniqueidentifier", "sql_variant", "xml",
             "datetimeoffset"]
_LITERALS = {"char": ("'", "'"), "varchar": ("'", "'"), "text": ("'", "'"), "nchar": ("N'", "'"),
             "nvarchar": ("N'", "'"), "ntext": ("N'", "'"), "binary": ("0x", None), "varbinary": ("0x", None),
             "image": ("0x", None), "date": ("'", "'"), "time": ("'", "'"), "datetime": ("'", "'"),
             "smalldatetime": ("'", "'"), "datetime2": ("'", "'"), "datetimeoffset": ("'", "'"),
             "uniqueidentifier": ("'", "'"), "money": ("$", None), "smallmoney": ("$", None)}
_CREATE_PARAMS = {"char": "length", "varchar": "max length", "nchar": "length", "nvarchar": "max length",
                  "binary": "length", "varbinary": "max length", "decimal": "precision,scale",
                  "numeric": "precision,scale", "time": "scale", "datetime2": "scale", "datetimeoffset": "scale"}


def _type_info_type(name):
    return {"char": SqlType("char", 8000), "varchar": SqlType("varchar", 8000), "nchar": SqlType("nchar", 4000),
            "nvarchar": SqlType("nvarchar", 4000), "binary": SqlType("binary", 8000),
            "varbinary": SqlType("varbinary", 8000), "decimal": SqlType("decimal", precision=38, scale=0),
            "numeric": SqlType("numeric", precision=38, scale=0), "time": SqlType("time", scale=7),
            "datetime2": SqlType("datetime2", scale=7),
            "datetimeoffset": SqlType("datetimeoffset", scale=7)}.get(name, SqlType(name))


# the types SQL Server 2005 (the _90 procedure) did not have yet
NEWER_TYPES = {"date", "time", "datetime2", "datetimeoffset"}


def sp_datatype_info(sess, st, ctx, name="sp_datatype_info"):
    a = bind(sess, ctx, st, ["@data_type", "@ODBCVer"], name)
    want = a["@data_type"] or 0
    ver = a["@ODBCVer"] or 2
    cols = [col("TYPE_NAME", "sysname"), col("DATA_TYPE", "smallint"), col("PRECISION", "int"),
            col("LITERAL_PREFIX", "varchar", 32), col("LITERAL_SUFFIX", "varchar", 32),
            col("CREATE_PARAMS", "varchar", 32), col("NULLABLE", "smallint"), col("CASE_SENSITIVE", "smallint"),
            col("SEARCHABLE", "smallint"), col("UNSIGNED_ATTRIBUTE", "smallint"), col("MONEY", "smallint"),
            col("AUTO_INCREMENT", "smallint"), col("LOCAL_TYPE_NAME", "sysname"), col("MINIMUM_SCALE", "smallint"),
            col("MAXIMUM_SCALE", "smallint"), col("SQL_DATA_TYPE", "smallint"), col("SQL_DATETIME_SUB", "smallint"),
            col("NUM_PREC_RADIX", "int"), col("INTERVAL_PRECISION", "smallint"), col("USERTYPE", "smallint"),
            col("LENGTH", "int"), col("SS_DATA_TYPE", "tinyint")]
    rows = []
    for n in TYPE_INFO:
        if name == "sp_datatype_info_90" and n in NEWER_TYPES:
            continue
        t = _type_info_type(n)
        dt = odbc_type(t, ver)
        if want and dt != want:
            continue
        pre, suf = _LITERALS.get(n, (None, None))
        numeric = n in T.NUMERIC and n != "bit"
        scale = scale_of(t) if n in ("time", "datetime2", "datetimeoffset", "decimal", "numeric") else None
        sub = {"date": 1}.get(n, 3) if n in ("date", "datetime", "smalldatetime", "datetime2") else None
        rows.append((n, dt, column_size(t), pre, suf, _CREATE_PARAMS.get(n), 1,
                     1 if T.is_str(t) and n != "xml" and not T.case_insensitive(sess.collation) else 0,
                     3 if n not in ("text", "ntext", "image", "xml") else 1, 0 if numeric else None,
                     1 if n in ("money", "smallmoney") else 0, 0 if numeric else None, n,
                     0 if numeric or scale is not None else None,
                     38 if n in T.DEC_TYPES else (7 if n in ("time", "datetime2", "datetimeoffset") else
                                                  (4 if n in ("money", "smallmoney") else (0 if numeric else None))),
                     9 if sub is not None else dt, sub, 10 if numeric else None, None, 0, buffer_length(t),
                     ss_type(t, True)))
    yield from result(sess, cols, rows)


def sp_datatype_info_100(sess, st, ctx):
    yield from sp_datatype_info(sess, st, ctx, "sp_datatype_info_100")


def sp_datatype_info_90(sess, st, ctx):
    yield from sp_datatype_info(sess, st, ctx, "sp_datatype_info_90")


def sp_table_type_columns_100(sess, st, ctx):
    a = bind(sess, ctx, st, ["@table_name", "@table_owner", "@table_qualifier", "@column_name", "@ODBCVer",
                             "@fUsePattern"], "sp_table_type_columns_100")
    db = proc_db(sess, st)
    if a["@table_qualifier"] is not None and sess.store.db_exists(str(a["@table_qualifier"])):
        db = sess.store.db_canonical(str(a["@table_qualifier"]))
    ver = a["@ODBCVer"] or 2
    match = pattern if a["@fUsePattern"] in (None, 1, True) else exact
    by_name, by_owner, by_col = match(a["@table_name"]), match(a["@table_owner"]), match(a["@column_name"])
    cols = [col("TABLE_QUALIFIER", "sysname"), col("TABLE_OWNER", "sysname"), col("TABLE_NAME", "sysname"),
            col("COLUMN_NAME", "sysname"), col("DATA_TYPE", "smallint"), col("TYPE_NAME", "sysname"),
            col("PRECISION", "int"), col("LENGTH", "int"), col("SCALE", "smallint"), col("RADIX", "smallint"),
            col("NULLABLE", "smallint"), col("REMARKS", "varchar", 254), col("COLUMN_DEF", "nvarchar", 4000),
            col("SQL_DATA_TYPE", "smallint"), col("SQL_DATETIME_SUB", "smallint"), col("CHAR_OCTET_LENGTH", "int"),
            col("ORDINAL_POSITION", "int"), col("IS_NULLABLE", "varchar", 254), col("SS_IS_SPARSE", "smallint"),
            col("SS_IS_COLUMN_SET", "smallint"), col("SS_IS_COMPUTED", "smallint"), col("SS_IS_IDENTITY", "smallint"),
            col("SS_UDT_CATALOG_NAME", "nvarchar", 128), col("SS_UDT_SCHEMA_NAME", "nvarchar", 128),
            col("SS_UDT_ASSEMBLY_TYPE_NAME", "nvarchar", 4000), col("SS_XML_SCHEMACOLLECTION_CATALOG_NAME", "sysname"),
            col("SS_XML_SCHEMACOLLECTION_SCHEMA_NAME", "sysname"), col("SS_XML_SCHEMACOLLECTION_NAME", "sysname"),
            col("SS_DATA_TYPE", "tinyint")]
    rows = []
    for (dbl, _), tt in sorted(list(sess.store.table_types.items())):
        if dbl != db.lower() or not by_name(tt.name) or not by_owner("dbo"):
            continue
        for pos, cd in enumerate(tt.table.columns):
            if not by_col(cd.name):
                continue
            t = T.make_type(cd.type, T.known_collation(cd.collation) if cd.collation else None, sess.collation,
                            col_index=pos + 1)
            nullable = cd.nullable is not False and not cd.primary_key and not cd.identity
            row = _odbc_column_row(db, "dbo", tt.name, cd.name, None, t, nullable, pos + 1, ver)
            rows.append(row[:4] + row[5:18] + (row[18], 0, 0, 0, 1 if cd.identity else 0, None, None, None, None,
                                               None, None, row[19]))
    yield from result(sess, cols, rows)


CATALOG_PROCS = {
    "sp_tables_rowset": sp_tables_rowset, "sp_tables_rowset2": sp_tables_rowset2,
    "sp_columns_rowset": sp_columns_rowset, "sp_procedures_rowset": sp_procedures_rowset,
    "sp_procedures_rowset2": sp_procedures_rowset2, "sp_procedure_params_rowset": sp_procedure_params_rowset,
    "sp_procedure_params_100_rowset": sp_procedure_params_100_rowset,
    "sp_procedure_params_rowset2": sp_procedure_params_rowset2,
    "sp_procedure_params_100_rowset2": sp_procedure_params_100_rowset2,
    "sp_procedure_params_managed": sp_procedure_params_managed, "sp_indexes_rowset": sp_indexes_rowset,
    "sp_table_constraints_rowset": sp_table_constraints_rowset, "sp_databases": sp_databases,
    "sp_tables": sp_tables, "sp_stored_procedures": sp_stored_procedures, "sp_sproc_columns": sp_sproc_columns,
    "sp_sproc_columns_100": sp_sproc_columns, "sp_datatype_info": sp_datatype_info,
    "sp_datatype_info_100": sp_datatype_info_100, "sp_datatype_info_90": sp_datatype_info_90, "sp_table_type_columns_100": sp_table_type_columns_100,
}
