/*
 * Answers requests for schema information on a SQL Server connection. A kind name is turned into
 * an enumeration value, which decides whether the base class handles the request or it is refused.
 * The query methods trim the caller's restrictions, turn them into a filter, set it into one of
 * the constant query texts and open the result on the shared record set; where the server has
 * nothing to ask, they lay out the fields and return an empty result instead. Server version,
 * provider and the Azure test come from the connection behind the record set's command.
 */
#include "mssql/MSMetaData.h"

#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSConsts.h"
#include "mssql/MSSQLInfo.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

// The position of a name is its TMSMetaDataType value, so a new kind has to go into the same place
// here and in the enumeration. Swapping two names would compile and silently answer one kind with
// the other.
constexpr const char* CKindNames[] = {"databases",
                                      "tables",
                                      "constraints",
                                      "columns",
                                      "indexes",
                                      "indexcolumns",
                                      "procedures",
                                      "procedureparameters",
                                      "columnprivileges",
                                      "foreignkeys",
                                      "primarykeys",
                                      "linkedservers",
                                      "servertypes",
                                      "schemata",
                                      "statistics",
                                      "aliases",
                                      "synonyms",
                                      "views",
                                      "systemtables",
                                      "globaltemptables",
                                      "localtemptables",
                                      "systemviews",
                                      "aliasesinfo",
                                      "tablesinfo",
                                      "synonymsinfo",
                                      "systemtablesinfo",
                                      "viewsinfo",
                                      "globaltemptablesinfo",
                                      "localtemptablesinfo",
                                      "externaltablesinfo",
                                      "systemviewsinfo",
                                      "tableprivileges",
                                      "assemblies",
                                      "assemblydependencies",
                                      "usertypes",
                                      "xmlcollections",
                                      "checkconstraints",
                                      "checkconstraintsbytable",
                                      "constraintcolumnusage",
                                      "tablestatistics",
                                      "tabletypes",
                                      "tabletypeprimarykeys",
                                      "tabletypecolumns"};
// Catches a name added or dropped on one side only; it cannot see a wrong order.
static_assert(std::size(CKindNames) == _otUnknown, "one name for every kind");

// ---- query texts ----------------------------------------------------------------------

// The four procedure texts are built from shared pieces: the columns read from
// sysobjects (servers before 9, and the local scope) or from the catalog views, and
// the overload column of ordinary and of numbered procedures.
#define TESSALY_PROC_COLUMNS_OLD                                                                             \
    "SELECT \r\n  CAST(db_name() AS VARCHAR(128)) AS PROCEDURE_CATALOG,\r\n"                                 \
    "  CAST(%0:s(uid) AS VARCHAR(128)) AS PROCEDURE_SCHEMA,\r\n"                                             \
    "  CAST(name AS VARCHAR(128)) AS PROCEDURE_NAME,\r\n"                                                    \
    "  CAST(xtype AS VARCHAR(2)) AS PROCEDURE_TYPE,\r\n"                                                     \
    "  crdate AS DATE_CREATED,\r\n"                                                                          \
    "  CAST(null AS DATETIME) AS DATE_MODIFIED,\r\n"
// Must list the same columns in the same order as the sysobjects version, since callers read
// either result alike. Here the modification date is real, where the other returns a null
// DATETIME.
#define TESSALY_PROC_COLUMNS_VIEWS                                                                           \
    "SELECT \r\n  CAST(db_name() AS VARCHAR(128)) AS PROCEDURE_CATALOG,\r\n"                                 \
    "  CAST(%0:s(schema_id) AS VARCHAR(128)) AS PROCEDURE_SCHEMA,\r\n"                                       \
    "  CAST(name AS VARCHAR(128)) AS PROCEDURE_NAME,\r\n"                                                    \
    "  CAST(type AS VARCHAR(2)) AS PROCEDURE_TYPE,\r\n"                                                      \
    "  create_date AS DATE_CREATED,\r\n"                                                                     \
    "  modify_date AS DATE_MODIFIED,\r\n"
// Procedures ('P') and extended procedures ('X') count as overload 1, functions as 0. The column
// holding the type differs by source, hence the parameter.
#define TESSALY_PROC_OVERLOAD(typeColumn)                                                                    \
    "  CASE \r\n    WHEN " typeColumn " IN ('P','X') THEN 1 \r\n    ELSE 0 \r\n  END AS OVERLOAD \r\n"
// sys.numbered_procedures lists only the procedures numbered 2 and up. For a group p;1 and p;2 the
// ordinary half of the query therefore gives p with OVERLOAD 1, and the numbered half adds p with
// OVERLOAD 2.
#define TESSALY_PROC_NUMBERED "  procedure_number AS OVERLOAD \r\n"
#define TESSALY_PROC_LOCAL                                                                                   \
    TESSALY_PROC_COLUMNS_OLD TESSALY_PROC_OVERLOAD("xtype") "FROM sysobjects o\r\n"                          \
                                                            "WHERE %1:s (xtype in ('P','FN','TF','X'))\r\n"

// In the procedure texts %0 is the schema function and %1 the filter. The filter stands before a
// bracketed condition, so it must be empty or end in AND.
constexpr const char* SProceduresSQL = TESSALY_PROC_COLUMNS_OLD TESSALY_PROC_OVERLOAD(
    "xtype") "FROM sysobjects o\r\nWHERE %1:s (xtype in ('P','FN','TF','X','IF'))\r\n";

// Both halves take the same two arguments, so a filter applies to the numbered procedures as well.
// Names such as name and type can stand without an alias in the join because
// sys.numbered_procedures has no columns of those names; object_id is in both views and needs one.
constexpr const char* SProceduresSQL9 = TESSALY_PROC_COLUMNS_VIEWS TESSALY_PROC_OVERLOAD(
    "type") "FROM sys.all_objects o\r\n"
            "WHERE %1:s (type in ('P','FN','TF','X','IF'))\r\n"
            "UNION \r\n" TESSALY_PROC_COLUMNS_VIEWS TESSALY_PROC_NUMBERED "FROM sys.all_objects o \r\n"
            "    JOIN sys.numbered_procedures p on (p.object_id = o.object_id)\r\n"
            "WHERE %1:s (type in ('P','X'))";

constexpr const char* SLocalProceduresSQL = TESSALY_PROC_LOCAL;

// Unlike the text above for the catalog views, this one reads sysobjects in both halves, so its
// filter must use uid and xtype, and the join goes over o.id.
constexpr const char* SLocalProceduresSQL9 =
    TESSALY_PROC_LOCAL "UNION \r\n" TESSALY_PROC_COLUMNS_OLD TESSALY_PROC_NUMBERED
                       "FROM sysobjects o JOIN sys.numbered_procedures p on (p.object_id = o.id)\r\n"
                       "WHERE %1:s (xtype in ('P','X'))";

#undef TESSALY_PROC_COLUMNS_OLD
#undef TESSALY_PROC_COLUMNS_VIEWS
#undef TESSALY_PROC_OVERLOAD
#undef TESSALY_PROC_NUMBERED
#undef TESSALY_PROC_LOCAL

// The filter follows other conditions, so it must begin with AND. A heap has a null name in
// sys.indexes, and comparing null with '_WA_Sys_' is not true, so tables without an index give no
// row for the heap. That same comparison drops the statistics the server creates by itself; LEFT
// is used, as LIKE would take the underscores for wildcards.
constexpr const char* SAzureIndexesSQL =
    "SELECT \r\n  CAST(db_name() AS VARCHAR(128)) AS TABLE_CATALOG,\r\n"
    "  CAST(schema_name(o.uid) AS VARCHAR(128)) AS TABLE_SCHEMA,\r\n"
    "  CAST(o.name AS VARCHAR(128)) AS TABLE_NAME,\r\n"
    "  CAST(db_name() AS VARCHAR(128)) AS INDEX_CATALOG,\r\n"
    "  CAST(schema_name(o.uid) AS VARCHAR(128)) AS INDEX_SCHEMA,\r\n"
    "  CAST(x.name AS VARCHAR(128)) AS INDEX_NAME,\r\n"
    "  CASE x.is_unique \r\n    WHEN 0 THEN 0 ELSE 1 \r\n  END AS [UNIQUE] \r\n"
    "FROM sysobjects o, sys.indexes x \r\n"
    "WHERE \r\n  o.id = x.object_id \r\n  AND o.xtype <> 'S' \r\n"
    "  AND LEFT(x.name, 8/*_WA_Sys_*/) <> '_WA_Sys_'\r\n"
    "  %s \r\n"
    "ORDER BY o.uid, o.name, x.name";

// The view has one row for each column of an index; the grouping folds them into one row for each
// index. The text has no WHERE of its own, so the filter brings the keyword along.
constexpr const char* SCompactIndexesSQL = "SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, \r\n"
                                           "  INDEX_CATALOG, INDEX_SCHEMA, INDEX_NAME, \r\n"
                                           "  CASE [UNIQUE] WHEN 0 THEN 0 ELSE 1 END AS [UNIQUE] \r\n"
                                           "FROM INFORMATION_SCHEMA.INDEXES \r\n"
                                           "  %s \r\n"
                                           "GROUP BY TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, \r\n"
                                           "  INDEX_CATALOG, INDEX_SCHEMA, INDEX_NAME, [UNIQUE] \r\n"
                                           "ORDER BY TABLE_NAME, INDEX_NAME";

// Arguments by position: %0 is the catalog as a value for the result columns, %1 the database name
// in the FROM clause, %2 the filter beginning with AND, %3 the schema function. An empty %1 leaves
// "..sysobjects", which is the current database. Uniqueness is the bit 0x2 of status: a status of
// 2 gives 1, a status of 0 gives 0.
constexpr const char* SIndexesSQL = "SELECT \r\n  %0:s AS TABLE_CATALOG,\r\n"
                                    "  CAST(%3:s(o.uid) AS VARCHAR(128)) AS TABLE_SCHEMA,\r\n"
                                    "  CAST(o.name AS VARCHAR(128)) AS TABLE_NAME,\r\n"
                                    "  %0:s AS INDEX_CATALOG,\r\n"
                                    "  CAST(%3:s(o.uid) AS VARCHAR(128)) AS INDEX_SCHEMA,\r\n"
                                    "  CAST(x.name AS VARCHAR(128)) AS INDEX_NAME,\r\n"
                                    "  (CASE WHEN x.status & 0x2 <> 0 THEN 1 ELSE 0 END) AS [UNIQUE] \r\n"
                                    "FROM %1:s..sysobjects o, %1:s..sysindexes x \r\n"
                                    "WHERE \r\n  o.id = x.id \r\n  AND o.xtype <> 'S' \r\n"
                                    "  AND LEFT(x.name, 8/*_WA_Sys_*/) <> '_WA_Sys_'\r\n"
                                    "  %2:s \r\n"
                                    "ORDER BY o.uid, o.name, x.name";

// KEY_COLUMN_USAGE covers primary key, unique and foreign key constraints, so check constraints do
// not show up here. The filter includes its own WHERE.
constexpr const char* SConstraintColumnsSQL =
    "SELECT   TABLE_CATALOG AS TABLE_CATALOG,   TABLE_SCHEMA AS TABLE_SCHEMA,   TABLE_NAME AS TABLE_NAME,   "
    "CONSTRAINT_NAME AS CONSTRAINT_NAME,   COLUMN_NAME AS COLUMN_NAME,   ORDINAL_POSITION AS COLUMN_POSITION "
    "FROM information_schema.KEY_COLUMN_USAGE %s ORDER BY   TABLE_SCHEMA,   TABLE_NAME,   CONSTRAINT_NAME ";

} // namespace

TMSMetaDataType TMSMetaDataKind(const std::string& name) {
    // Letter case does not matter, so "Databases", as the kinds list spells it, finds "databases"
    // at position 0.
    for (size_t i = 0; i < std::size(CKindNames); ++i)
        if (SameText(name, CKindNames[i]))
            return static_cast<TMSMetaDataType>(i);
    return _otUnknown;
}

// ---------------------------------------------------------------------------
// TMSSQLMetaData

std::unique_ptr<TQvRecordSet> TMSSQLMetaData::CreateRecordSet() {
    const TQvRecordSetFactory recordSetClass = MSConnectionClasses().RecordSet;
    // Without a registered class the call below would go through a null pointer, so the request
    // ends here with an error that says what is lacking.
    if (recordSetClass == nullptr)
        RaiseMSClassNotRegistered("record set");
    return recordSetClass();
}

TMSSQLConnection* TMSSQLMetaData::GetConnection() const {
    // Null is a normal answer: there may be no record set, no command, or a connection of another
    // class, for which the cast gives null. The helpers below turn it into a default, except
    // GetSchemaFunction, which insists on a connection.
    if (RecordSet() == nullptr || RecordSet()->GetCommand() == nullptr)
        return nullptr;
    return dynamic_cast<TMSSQLConnection*>(RecordSet()->GetCommand()->GetConnection());
}

std::string TMSSQLMetaData::GetSchemaFunction() const {
    TMSSQLConnection* connection = GetConnection();
    Assert(connection != nullptr, "TMSSQLMetaData.GetSchemaFunction needs the record set's connection");
    // Before version 9 an object's uid named its owning user, who stood in for the schema; from 9
    // on schemas are separate. Version 8 gives user_name, version 9 schema_name.
    return connection->GetServerMajorVersion() < 9 ? "user_name" : "schema_name";
}

int32_t TMSSQLMetaData::ServerMajorVersion() const {
    TMSSQLConnection* connection = GetConnection();
    // With no connection the result 0 counts as older than any version tested here, so the choice
    // falls on the branch for the oldest servers.
    return connection != nullptr ? connection->GetServerMajorVersion() : 0;
}

TMSProvider TMSSQLMetaData::Provider() const {
    TMSSQLConnection* connection = GetConnection();
    // prAuto differs from prCompact, so an unknown provider does not take the compact edition's
    // branches.
    return connection != nullptr ? connection->Provider() : prAuto;
}

std::string TMSSQLMetaData::Restriction(const TRestrictions& restrictions, const char* name) {
    // A restriction made of blanks alone becomes empty and so counts as not given.
    return TrimBlanks(restrictions.Values(name));
}

TData* TMSSQLMetaData::OpenQuery(const std::string& sql) {
    TQvRecordSet* recordSet = RecordSet();
    // Closed before the text changes, because the same record set serves one query after another.
    // The returned data is that record set itself, so the result of an earlier query is gone once
    // the next one opens.
    recordSet->Close();
    recordSet->SetSQL(sql);
    recordSet->Open();
    return recordSet;
}

TData* TMSSQLMetaData::EmptyResult() {
    // The caller must have laid out the fields first; opening then gives the full set of columns
    // and no rows, so code that looks up a field by name still works.
    ResultData()->Open();
    return ResultData();
}

TData* TMSSQLMetaData::InternalGetMetaData(const std::string& metaDataKind,
                                           const TRestrictions& restrictions) {
    const TMSMetaDataType kind = TMSMetaDataKind(metaDataKind);
    // Names outside the table are left to the base class, which may know kinds of its own or
    // refuse them.
    if (kind == _otUnknown)
        return TQvMetaData::InternalGetMetaData(metaDataKind, restrictions);
    TMSSQLConnection* connection = GetConnection();
    if (connection != nullptr && connection->IsSqlAzure()) {
        // The comparison depends on the order of the enumeration: kinds up to _otStoredProcParams
        // belong to the base class on Azure and on ordinary servers alike. A kind placed before
        // that value would change its route.
        if (kind <= _otStoredProcParams)
            return TQvMetaData::InternalGetMetaData(metaDataKind, restrictions);
        throw Exception(MSConsts::SAzureNotSupportMetaDataKind);
    }
    if (kind <= _otStoredProcParams)
        return TQvMetaData::InternalGetMetaData(metaDataKind, restrictions);
    // Reached only for later kinds on a server that is not Azure, or with no connection. The split
    // lets Azure users see a message naming Azure as the reason.
    return GetServerMetaData(kind, restrictions);
}

TData* TMSSQLMetaData::GetServerMetaData(TMSMetaDataType, const TRestrictions&) {
    // This class answers none of the later kinds, so both arguments go unused.
    throw Exception(QvMetaDataConsts::SUnsupportedMetaDataKind);
}

void TMSSQLMetaData::InternalGetMetaDataKindsList(TStringList& list) {
    TQvMetaData::InternalGetMetaDataKindsList(list);
    list.Add("Databases");
    // Sorted after the addition, since the new name is appended behind the base's list.
    SortKindNames(list);
}

// ---- layouts ---------------------------------------------------------------------------

void TMSSQLMetaData::CreateTablesFields() {
    // Each layout method runs in three steps: drop the fields of the previous request, add the new
    // ones in result order, then initialise them. Skipping the first step would mix two layouts.
    // The 128 used for names is the longest identifier SQL Server allows.
    ClearResultFields();
    AddField("TABLE_CATALOG", dtString, 128);
    AddField("TABLE_SCHEMA", dtString, 128);
    AddField("TABLE_NAME", dtString, 128);
    AddField("TABLE_TYPE", dtString, 20);
    AddField("DATE_CREATED", dtDateTime);
    AddField("DATE_MODIFIED", dtDateTime);
    InitResultFields();
}

void TMSSQLMetaData::CreateColumnsFields() {
    ClearResultFields();
    for (const char* name : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"})
        AddField(name, dtString, 128);
    for (const char* name :
         {"POSITION", "DATA_TYPE", "DATA_LENGTH", "DATA_PRECISION", "DATA_SCALE", "NULLABLE"})
        AddField(name, dtInt32);
    // A default is an expression of no fixed length, so it is held as large text.
    AddField("DEFAULT_VALUE", dtMemo);
    InitResultFields();
}

void TMSSQLMetaData::CreateProceduresFields() {
    // Same names and order as the columns of the procedure queries, so the empty result for the
    // compact edition looks like a query that found nothing. A change to one needs the same change
    // in the other.
    ClearResultFields();
    for (const char* name : {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME"})
        AddField(name, dtString, 128);
    AddField("PROCEDURE_TYPE", dtString, 0);
    AddField("DATE_CREATED", dtDateTime);
    AddField("DATE_MODIFIED", dtDateTime);
    AddField("OVERLOAD", dtInt32);
    InitResultFields();
}

void TMSSQLMetaData::CreateProcedureParametersFields() {
    ClearResultFields();
    for (const char* name : {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PARAMETER_NAME"})
        AddField(name, dtString, 128);
    AddField("POSITION", dtInt32);
    AddField("DIRECTION", dtString, 10);
    for (const char* name : {"DATA_TYPE", "DATA_LENGTH", "DATA_PRECISION", "DATA_SCALE"})
        AddField(name, dtInt32);
    InitResultFields();
}

void TMSSQLMetaData::CreateIndexColumnsFields() {
    ClearResultFields();
    for (const char* name : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_CATALOG", "INDEX_SCHEMA",
                             "INDEX_NAME", "COLUMN_NAME"})
        AddField(name, dtString, 128);
    AddField("COLUMN_POSITION", dtInt32);
    AddField("SORT_ORDER", dtString, 4);
    InitResultFields();
}

void TMSSQLMetaData::CreateConstraintsFields() {
    ClearResultFields();
    for (const char* name : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME"})
        AddField(name, dtString, 128);
    // "PRIMARY KEY" and "FOREIGN KEY" are eleven characters long.
    AddField("CONSTRAINT_TYPE", dtString, 11);
    for (const char* name : {"INDEX_CATALOG", "INDEX_SCHEMA", "INDEX_NAME"})
        AddField(name, dtString, 0);
    InitResultFields();
}

void TMSSQLMetaData::CreateDatabasesFields() {
    ClearResultFields();
    AddField("DATABASE_NAME", dtString, 128);
    InitResultFields();
}

// ---- queries ---------------------------------------------------------------------------

TData* TMSSQLMetaData::GetProcedures(const TRestrictions& restrictions) {
    // The compact edition has no stored procedures, so nothing is asked of the server.
    if (Provider() == prCompact) {
        CreateProceduresFields();
        return EmptyResult();
    }
    const std::string schema = Restriction(restrictions, "PROCEDURE_SCHEMA");
    const std::string name = Restriction(restrictions, "PROCEDURE_NAME");
    // The server's type codes are in capitals; raising the value lets "fn" match 'FN' even under a
    // case-sensitive collation.
    const std::string type = UpperCase(Restriction(restrictions, "PROCEDURE_TYPE"));
    const bool local = UpperCase(Restriction(restrictions, "SCOPE")) == "LOCAL";
    // Decides the column names of the filter and must agree with the text chosen below. Local
    // scope reads sysobjects on any version, so it needs uid and xtype even on version 9 and
    // later, where the other scope uses schema_id and type.
    const bool catalogViews = !local && ServerMajorVersion() >= 9;
    const std::string schemaFunction = GetSchemaFunction();

    std::string where;
    AddWhere(where, schemaFunction + (catalogViews ? "(schema_id)" : "(uid)"), schema);
    AddWhere(where, "name", name);
    AddWhere(where, catalogViews ? "type" : "xtype", type);
    // Joins the filter to the bracketed type condition that follows it in the text. With no
    // restrictions the string stays empty and WHERE is followed directly by that condition.
    if (!where.empty())
        where += " AND";

    const char* text;
    // Version 9 is the first with sys.numbered_procedures, so from there on the local text gains
    // its second half as well.
    if (local)
        text = ServerMajorVersion() >= 9 ? SLocalProceduresSQL9 : SLocalProceduresSQL;
    else
        text = catalogViews ? SProceduresSQL9 : SProceduresSQL;
    // Columns 2 and 3 are schema and name. Positions are used because the sort applies to the
    // whole UNION. The filter goes in as an argument and not as part of the format text, so a
    // percent sign in a restriction is not taken for a placeholder.
    return OpenQuery(Format(text, schemaFunction, where) + " ORDER BY 2, 3");
}

TData* TMSSQLMetaData::GetIndexes(const TRestrictions& restrictions) {
    const std::string catalog = Restriction(restrictions, "TABLE_CATALOG");
    const std::string schema = Restriction(restrictions, "TABLE_SCHEMA");
    const std::string table = Restriction(restrictions, "TABLE_NAME");
    const std::string index = Restriction(restrictions, "INDEX_NAME");
    TMSSQLConnection* connection = GetConnection();

    std::string where;
    // Tested first, because the general text puts a database name before its tables. This branch
    // reads the current database and filters by schema, table and index only.
    if (connection != nullptr && connection->IsSqlAzure()) {
        AddWhere(where, "schema_name(o.uid)", schema);
        AddWhere(where, "o.name", table);
        AddWhere(where, "x.name", index);
        if (!where.empty())
            where = " AND " + where;
        return OpenQuery(Format(SAzureIndexesSQL, where));
    }
    // Here the filter uses the view's plain column names, and the text needs the WHERE keyword
    // added, not AND.
    if (Provider() == prCompact) {
        AddWhere(where, "TABLE_NAME", table);
        AddWhere(where, "INDEX_NAME", index);
        if (!where.empty())
            where = "WHERE " + where;
        return OpenQuery(Format(SCompactIndexesSQL, where));
    }

    // The catalog stands in the FROM clause as a name, so it is taken as one name:
    // kept when it is already well quoted, bracketed (inner "]" doubled) when it
    // needs quotes. Its text in the result columns is a string literal.
    std::string prefix;
    std::string catalogExpression = "CAST(db_name() AS VARCHAR(128))";
    if (!catalog.empty()) {
        const TMSSQLInfo& info = MSSQLInfo();
        // For the catalog My Db the prefix becomes [My Db], giving [My Db]..sysobjects. A catalog
        // passed as [My Db] is kept, so it is not bracketed twice.
        prefix = info.IsQuoted(catalog) ? catalog : info.QuoteIfNeeded(catalog);
        // The quotes are taken off before the literal is made, so both spellings show up as My Db
        // in TABLE_CATALOG and INDEX_CATALOG.
        catalogExpression = TSQLInfo::ToStringConst(info.UnQuote(prefix));
    }
    const std::string schemaFunction = GetSchemaFunction();
    AddWhere(where, schemaFunction + "(o.uid)", schema);
    AddWhere(where, "o.name", table);
    AddWhere(where, "x.name", index);
    if (!where.empty())
        where = " AND " + where;
    // The argument order has to follow the numbers in SIndexesSQL: value, database, filter, schema
    // function.
    return OpenQuery(Format(SIndexesSQL, catalogExpression, prefix, where, schemaFunction));
}

TData* TMSSQLMetaData::GetConstraintColumns(const TRestrictions& restrictions) {
    // The compact edition is exempt because its major versions, such as 3 and 4, are numbered
    // separately and would fail the test. With no connection the version is 0 and the provider
    // prAuto, so the result is empty too.
    if (ServerMajorVersion() < 10 && Provider() != prCompact) {
        CreateConstraintColumnsFields();
        return EmptyResult();
    }
    std::string where;
    AddWhere(where, "TABLE_SCHEMA", Restriction(restrictions, "TABLE_SCHEMA"));
    AddWhere(where, "TABLE_NAME", Restriction(restrictions, "TABLE_NAME"));
    AddWhere(where, "CONSTRAINT_NAME", Restriction(restrictions, "CONSTRAINT_NAME"));
    AddWhere(where, "COLUMN_NAME", Restriction(restrictions, "COLUMN_NAME"));
    // The text has no condition of its own, so without restrictions the clause is left out and the
    // key columns of the whole current database are returned.
    if (!where.empty())
        where = "WHERE " + where;
    return OpenQuery(Format(SConstraintColumnsSQL, where));
}

} // namespace tessaly
