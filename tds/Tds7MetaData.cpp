/*
 * Runs SQL Server catalogue procedures and reshapes their rows into the standard metadata result
 * columns. Most requests build an exec text from quoted restrictions, lay out the result fields,
 * then go through BeginCopy, a NextRecord loop that fills and appends result records, and EndCopy.
 * The constraint and database requests skip that path and hand out the opened query itself. The
 * query's record set and the result data are shared by the whole object, so a copy must finish
 * before the next query starts. The class for older servers reuses the same loops and supplies
 * other procedure texts and source column numbers. The last two functions swap these classes into
 * the connection's registration and back out.
 */
#include "tds/Tds7MetaData.h"

#include "datatypes/QvDataTypeMap.h"
#include "datatypes/QvTimeStamp.h"
#include "mssql/MSConsts.h"
#include "runtime/RtlException.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"
#include "tds/TdsLoader.h"

namespace tessaly {

namespace {

// The text between single quotes with its single quotes doubled.
std::string SingleQuoted(const std::string& value) {
    return TSQLInfo::ToStringConst(value);
}

// The text between double quotes with its double quotes doubled.
std::string DoubleQuoted(const std::string& value) {
    std::string result = "\"";
    // Each double quote is written twice, so 'a"b' in single quotes becomes "'a""b'" here.
    for (const char c : value) {
        result += c;
        if (c == '"')
            result += '"';
    }
    return result + '"';
}

// The procedure name and its group number: "p;2" gives "p" and "2".
void SplitProcName(const std::string& value, std::string& name, std::string& group) {
    const size_t semicolon = value.find(';');
    // Without a semicolon the position is npos, so substr takes the whole value as the name and
    // the group comes back empty. Only the first semicolon splits.
    name = value.substr(0, semicolon);
    group = semicolon == std::string::npos ? std::string() : value.substr(semicolon + 1);
}

} // namespace

// ---------------------------------------------------------------------------
// TTDS7MetaData

std::string TTDS7MetaData::QuoteRestriction(const std::string& value) {
    // Trimming comes before the empty test, so a value of blanks counts as no restriction. For
    // example, " O'Neil " gives 'O''Neil' and "  " gives the bare word NULL.
    const std::string trimmed(TrimText(value));
    return trimmed.empty() ? std::string("NULL") : SingleQuoted(trimmed);
}

// The two lists are read in step: entry i of the source goes to entry i of the destination, so the
// destination list must be at least as long as the source list. A source row must be current and a
// result record initialised before the call.
void TTDS7MetaData::CopyColumns(const std::vector<int32_t>& sourceFieldNos,
                                const std::vector<int32_t>& destFieldNos) {
    for (size_t i = 0; i < sourceFieldNos.size(); ++i) {
        Variant value = RecordSetHelper().GetFieldValue(sourceFieldNos[i]);
        // Catalogue dates arrive as timestamps; the result columns hold date-times.
        if (VarIsSQLTimeStamp(value))
            value = Variant(SQLTimeStampToDateTime(VariantToSQLTimeStamp(value)));
        ResultHelper().SetFieldValue(destFieldNos[i], value);
    }
}

// The caller must have created the result fields first, because the result is opened and its
// record buffer allocated here. The query is opened before its own buffer is allocated, since that
// buffer depends on the query's columns.
void TTDS7MetaData::BeginCopy(const std::string& sql) {
    OpenQuery(sql);
    ResultData()->Open();
    ResultHelper().AllocBuffer();
    // The query's layout may differ from the last one's: a buffer of its own size.
    RecordSetHelper().AllocBuffer();
    RecordSet()->SetToBegin();
}

// Pairs with BeginCopy. It gives back the query's buffer and closes the query, which leaves the
// record set free for the next BeginCopy.
TData* TTDS7MetaData::EndCopy() {
    RecordSetHelper().FreeBuffer();
    RecordSet()->Close();
    ResultData()->SetToBegin();
    return ResultData();
}

// ---- tables

TData* TTDS7MetaData::GetTables(const TRestrictions& restrictions) {
    return GetTablesByType(restrictions, "exec sys.sp_tables_rowset2 %s", "%s, %s", false);
}

TData* TTDS7MetaData::GetTablesByType(const TRestrictions& restrictions, const char* baseText,
                                      const char* typeText, bool typeInDoubleQuotes) {
    const std::string schema = QuoteRestriction(restrictions.Values("TABLE_SCHEMA"));
    const std::string scope = UpperCase(Restriction(restrictions, "SCOPE"));
    std::string types = Restriction(restrictions, "TABLE_TYPE");
    // The default list applies only when no type is named; an explicit TABLE_TYPE wins over SCOPE.
    // The scope is upper-cased, so "local" works as well.
    if (types.empty() && scope == "LOCAL")
        types = "TABLE,VIEW";
    TStringList typeList;
    ParseTypes(types, typeList);

    CreateTablesFields();
    // The result is opened and later rewound outside the loop too, so the method returns an open
    // result even if the list holds no types.
    ResultData()->Open();
    for (int32_t i = 0; i < typeList.Count(); ++i) {
        // With schema dbo and type VIEW this gives exec sys.sp_tables_rowset2 'dbo', and the
        // second step gives exec sys.sp_tables_rowset2 'dbo', 'VIEW'. The first text is passed as
        // an argument of the second Format, not as its pattern, so a percent sign in the schema is
        // not read as a placeholder. An empty type leaves the base text as it is.
        std::string sql = Format(baseText, schema);
        const std::string& type = typeList[i];
        if (!type.empty()) {
            // The older procedure takes a list of quoted types; the list itself goes
            // in double quotes, so both quote characters of the type are doubled.
            std::string typeArg = SingleQuoted(type);
            if (typeInDoubleQuotes)
                typeArg = DoubleQuoted(typeArg);
            sql = Format(typeText, sql, typeArg);
        }
        CopyTableRows(sql);
    }
    ResultData()->SetToBegin();
    return ResultData();
}

void TTDS7MetaData::CopyTableRows(const std::string& sql) {
    BeginCopy(sql);
    while (RecordSetHelper().NextRecord()) {
        ResultHelper().InitRecord();
        // Virtual call: the older servers' rows have fewer usable columns, so the subclass copies
        // a shorter list while this loop stays the same.
        CopyTableRow();
        ResultHelper().AppendRecord();
    }
    EndCopy();
}

void TTDS7MetaData::CopyTableRow() {
    CopyColumns({1, 2, 3, 4, 8, 9}, {1, 2, 3, 4, 5, 6});
}

// ---- columns

TData* TTDS7MetaData::GetColumns(const TRestrictions& restrictions) {
    // The schema prefix comes from the constructor, "sys" or "dbo", which is why the subclass
    // needs no version of its own. A table Orders with nothing else set gives exec
    // sys.sp_columns_rowset 'Orders', NULL, NULL.
    const std::string sql = Format("exec %s.sp_columns_rowset %s, %s, %s", FSystemSchema,
                                   QuoteRestriction(restrictions.Values("TABLE_NAME")),
                                   QuoteRestriction(restrictions.Values("TABLE_SCHEMA")),
                                   QuoteRestriction(restrictions.Values("COLUMN_NAME")));
    CreateColumnsFields();
    BeginCopy(sql);
    while (RecordSetHelper().NextRecord()) {
        ResultHelper().InitRecord();
        CopyColumns({1, 2, 3, 4, 7, 12, 14, 16, 17}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
        // The flag is stored as the integer 1 or 0, and a null flag becomes 0, so result column 10
        // is never null.
        const Variant nullable = RecordSetHelper().GetFieldValue(11);
        ResultHelper().SetFieldValue(10,
                                     Variant(int32_t(!nullable.IsNull() && nullable.AsBoolean() ? 1 : 0)));
        ResultHelper().SetFieldValue(11, RecordSetHelper().GetFieldValue(9));
        ResultHelper().AppendRecord();
    }
    return EndCopy();
}

// ---- procedures

void TTDS7MetaData::CreateProceduresFields() {
    // The order of the AddField calls fixes the field numbers 1 to 7 that GetProceduresFrom writes
    // to. A field added in the middle would shift them.
    ClearResultFields();
    for (const char* name : {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME"})
        AddField(name, dtString, 128);
    AddField("PROCEDURE_TYPE", dtString, 20);
    AddField("DATE_CREATED", dtDateTime);
    AddField("DATE_MODIFIED", dtDateTime);
    AddField("OVERLOAD", dtInt32);
    InitResultFields();
}

TData* TTDS7MetaData::GetProcedures(const TRestrictions& restrictions) {
    return GetProceduresFrom(restrictions, "exec sys.sp_procedures_rowset2 %s", 1, 2, 3, 7, 8);
}

TData* TTDS7MetaData::GetProceduresFrom(const TRestrictions& restrictions, const char* text,
                                        int32_t catalogCol, int32_t schemaCol, int32_t nameCol,
                                        int32_t createdCol, int32_t modifiedCol) {
    // The kind's declared restriction is PROCEDURE_SCHEMA; TABLE_SCHEMA is read too,
    // for callers that name the schema as for tables.
    std::string schema = Restriction(restrictions, "PROCEDURE_SCHEMA");
    if (schema.empty())
        schema = Restriction(restrictions, "TABLE_SCHEMA");
    const bool local = UpperCase(Restriction(restrictions, "SCOPE")) == "LOCAL";

    CreateProceduresFields();
    BeginCopy(Format(text, QuoteRestriction(schema)));
    std::string name, group;
    while (RecordSetHelper().NextRecord()) {
        const std::string rowSchema = RecordSetHelper().GetFieldValue(schemaCol).AsString();
        // Rows are skipped before InitRecord, so no half-filled record is left behind. The match
        // is exact: only the lower-case schema "sys" is dropped, and only for local scope.
        if (local && rowSchema == "sys")
            continue;
        ResultHelper().InitRecord();
        ResultHelper().SetFieldValue(1, RecordSetHelper().GetFieldValue(catalogCol));
        ResultHelper().SetFieldValue(2, Variant(rowSchema));
        SplitProcName(RecordSetHelper().GetFieldValue(nameCol).AsString(), name, group);
        ResultHelper().SetFieldValue(3, Variant(name));
        ResultHelper().SetFieldValue(4, Variant("PROCEDURE"));
        // Column 0 means the query has no such date; the result field then keeps what InitRecord
        // gave it. CopyColumns is used here for its timestamp conversion.
        if (createdCol > 0)
            CopyColumns({createdCol}, {5});
        if (modifiedCol > 0)
            CopyColumns({modifiedCol}, {6});
        // "p;2" gives overload 2, while "p" and "p;" have an empty group and keep 1. A group that
        // is not a number raises an error.
        int32_t overload = 1;
        if (!group.empty() && !TryStrToInt(group, overload))
            throw EConvertError(FormatArgs, Tds7MetaDataConsts::SInvalidInteger, group);
        ResultHelper().SetFieldValue(7, Variant(overload));
        ResultHelper().AppendRecord();
    }
    return EndCopy();
}

// ---- procedure parameters

TData* TTDS7MetaData::GetProcedureParameters(const TRestrictions& restrictions) {
    const std::string schema = QuoteRestriction(restrictions.Values("PROCEDURE_SCHEMA"));
    const std::string parameter = QuoteRestriction(restrictions.Values("PARAMETER_NAME"));
    std::string name, group;
    // The group part is cut off, so "p;2" asks for 'p'; the managed call below has a plain NULL as
    // its second argument.
    SplitProcName(Restriction(restrictions, "PROCEDURE_NAME"), name, group);
    // The order matters: CopyProcedureParameters pairs these with its own result columns, so
    // source 10 lands in result 7, and it expects the parameter name in the fourth place.
    const std::vector<int32_t> columns = {1, 2, 3, 4, 5, 10, 12, 13, 14};
    if (TrimText(name).empty())
        return CopyProcedureParameters(
            Format("exec sys.sp_procedure_params_100_rowset2 %s, %s", schema, parameter), columns);
    return CopyProcedureParameters(Format("exec sys.sp_procedure_params_managed %s, NULL, %s, %s",
                                          QuoteRestriction(name), schema, parameter),
                                   columns);
}

TData* TTDS7MetaData::CopyProcedureParameters(const std::string& sql,
                                              const std::vector<int32_t>& sourceCols) {
    CreateProcedureParametersFields();
    BeginCopy(sql);
    while (RecordSetHelper().NextRecord()) {
        // Index 3 is the fourth entry of the list, the parameter name.
        if (RecordSetHelper().GetFieldValue(sourceCols[3]).IsNull())
            continue;
        ResultHelper().InitRecord();
        // Result column 6 is absent from the list because the next statement fills it.
        CopyColumns(sourceCols, {1, 2, 3, 4, 5, 7, 8, 9, 10});
        ResultHelper().SetFieldValue(6, Variant(""));
        ResultHelper().AppendRecord();
    }
    return EndCopy();
}

// ---- index columns

TData* TTDS7MetaData::GetIndexColumns(const TRestrictions& restrictions) {
    const std::string table = Restriction(restrictions, "TABLE_NAME");
    // Checked before the result is laid out or a query is run, so a failed request leaves both
    // untouched.
    if (table.empty())
        throw Exception(FormatArgs, Tds7MetaDataConsts::SRestrictionMustBeSet, "TABLE_NAME");
    // The table name is an argument of the procedure, so it goes as a literal like
    // every other restriction, not as bare text of the call.
    const std::string sql =
        Format("exec %s.sp_indexes_rowset %s, %s, %s", FSystemSchema, QuoteRestriction(table),
               QuoteRestriction(restrictions.Values("INDEX_NAME")),
               QuoteRestriction(restrictions.Values("TABLE_SCHEMA")));
    CreateIndexColumnsFields();
    BeginCopy(sql);
    while (RecordSetHelper().NextRecord()) {
        if (RecordSetHelper().GetFieldValue(6).IsNull())
            continue;
        ResultHelper().InitRecord();
        // Source columns 1 and 2 are used twice: they fill result columns 1 and 2 and again 4 and
        // 5.
        CopyColumns({1, 2, 3, 1, 2, 6, 18, 17}, {1, 2, 3, 4, 5, 6, 7, 8});
        const Variant collation = RecordSetHelper().GetFieldValue(21);
        // The value is compared as text: "1" gives ASC, and anything else, such as "2", gives
        // DESC.
        const bool ascending = !collation.IsNull() && collation.AsString() == "1";
        ResultHelper().SetFieldValue(9, Variant(ascending ? "ASC" : "DESC"));
        ResultHelper().AppendRecord();
    }
    return EndCopy();
}

// ---- constraints and databases

TData* TTDS7MetaData::GetConstraints(const TRestrictions& restrictions) {
    std::string type = Restriction(restrictions, "CONSTRAINT_TYPE");
    // Commas become spaces, so "primary,key" is sent as 'PRIMARY KEY' after the upper-casing
    // below.
    for (char& c : type)
        if (c == ',')
            c = ' ';
    const std::string sql = Format("exec %s.sp_table_constraints_rowset %s, %s, %s, %s, %s, %s, %s",
                                   FSystemSchema, QuoteRestriction(restrictions.Values("TABLE_NAME")),
                                   QuoteRestriction(restrictions.Values("TABLE_SCHEMA")),
                                   QuoteRestriction(restrictions.Values("TABLE_CATALOG")),
                                   QuoteRestriction(restrictions.Values("CONSTRAINT_NAME")), "NULL", "NULL",
                                   QuoteRestriction(UpperCase(type)));
    return OpenQuery(sql);
}

TData* TTDS7MetaData::GetDatabases(const TRestrictions&) {
    return OpenQuery(Format("EXEC %s.sp_databases", FSystemSchema));
}

// ---------------------------------------------------------------------------
// TTDS7MetaData2000

TData* TTDS7MetaData2000::GetTables(const TRestrictions& restrictions) {
    // With schema dbo and type VIEW the final text is exec dbo.sp_tables null, 'dbo', null,
    // "'VIEW'".
    return GetTablesByType(restrictions, "exec dbo.sp_tables null, %s", "%s, null, %s", true);
}

void TTDS7MetaData2000::CopyTableRow() {
    // Result columns 5 and 6 are not written here and stay as InitRecord left them.
    CopyColumns({1, 2, 3, 4}, {1, 2, 3, 4});
}

TData* TTDS7MetaData2000::GetProcedures(const TRestrictions& restrictions) {
    return GetProceduresFrom(restrictions, "exec dbo.sp_stored_procedures null, %s", 1, 2, 3, 0, 0);
}

TData* TTDS7MetaData2000::GetProcedureParameters(const TRestrictions& restrictions) {
    std::string name, group;
    SplitProcName(Restriction(restrictions, "PROCEDURE_NAME"), name, group);
    // One procedure serves both cases: an empty name is simply sent as NULL, where the base class
    // switches to another procedure.
    const std::string sql = Format("exec dbo.sp_sproc_columns %s, %s, NULL, %s", QuoteRestriction(name),
                                   QuoteRestriction(restrictions.Values("PROCEDURE_SCHEMA")),
                                   QuoteRestriction(restrictions.Values("PARAMETER_NAME")));
    // POSITION from ORDINAL_POSITION (18) and DATA_TYPE from DATA_TYPE (6): column 5 is
    // the parameter's direction, which is no position.
    return CopyProcedureParameters(sql, {1, 2, 3, 4, 18, 6, 9, 8, 10});
}

// ---------------------------------------------------------------------------
// registration

namespace {
TMSConnectionClasses GPreviousCatalogClasses;
}

void Tds7MetaDataInitialize() {
    // Starts from the current registration, so members other than the three set below keep their
    // values. The copy is saved before the changes; a second call without Finalize between would
    // save this unit's own classes as the previous ones.
    TMSConnectionClasses classes = MSConnectionClasses();
    GPreviousCatalogClasses = classes;
    classes.MetaData = TQvMetaData::ClassOf<TTDS7MetaData>();
    classes.MetaData2000 = TQvMetaData::ClassOf<TTDS7MetaData2000>();
    classes.Loader = TQvLoader::ClassOf<TTDS7Loader>();
    SetMSConnectionClasses(classes);
}

// Needs an earlier Initialize, which fills the saved set. Only the three members are put back into
// the current registration, so changes made to its other members in the meantime survive.
void Tds7MetaDataFinalize() {
    TMSConnectionClasses classes = MSConnectionClasses();
    classes.MetaData = GPreviousCatalogClasses.MetaData;
    classes.MetaData2000 = GPreviousCatalogClasses.MetaData2000;
    classes.Loader = GPreviousCatalogClasses.Loader;
    SetMSConnectionClasses(classes);
}

} // namespace tessaly
