/*
 * Builds the SQL text that a record set needs to write, refresh, count and fetch its rows,
 * together with a list saying where each parameter marker stands in that text. A statement is put
 * together in six string builders that AssembleSQL joins in a fixed order, so the pieces may be
 * written in whatever order suits the method. GenerateSQL picks the key and data fields, and
 * InternalGenerateSQL clears the builders, sets the table and hands over to the method for the
 * statement type. The staged fetch first reads keys only, then splits the query once into head and
 * tail and puts a fresh key condition between them on each run.
 */
#include "mssql/JmSQLGenerator.h"

#include <algorithm>

#include "dataset/MemDataBlocks.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

// Keywords written right behind this character name a macro, not a clause.
const std::string MacroChar = "&";

} // namespace

// Positions are 1-based, as the parser reports them. A start before the text uses up part of the
// count instead of moving the window: for "ABCDE" with from -1 and count 4, count becomes 2 and
// from becomes 1, which gives "AB".
std::string TJmSQLGenerator::Slice(const std::string& text, int64_t from, int64_t count) {
    if (from < 1) {
        count += from - 1;
        from = 1;
    }
    // A start behind the end gives an empty string, because substr would throw there. A count that
    // runs past the end needs no check, as substr cuts it to what is left.
    if (count <= 0 || from > static_cast<int64_t>(text.size()))
        return std::string();
    return text.substr(static_cast<size_t>(from - 1), static_cast<size_t>(count));
}

// ---- service ------------------------------------------------------------------------

void TSQLGeneratorService::RaiseError(const std::string& message) {
    throw Exception(message);
}

// This getter and the three below raise in the base service, so a generator that needs record
// buffers or query texts has to be created with a service class that overrides them.
void* TSQLGeneratorService::GetOldRecBuf() {
    RaiseAbstract();
}

void* TSQLGeneratorService::GetNewRecBuf() {
    RaiseAbstract();
}

std::string TSQLGeneratorService::GetUserSQL() {
    RaiseAbstract();
}

std::string TSQLGeneratorService::GetFinalSQL() {
    RaiseAbstract();
}

// ---- life -----------------------------------------------------------------------------

TJmSQLGenerator::TJmSQLGenerator(TSQLGeneratorServiceClass serviceClass)
    : FService(serviceClass()), FServiceClass(serviceClass) {}

TJmSQLGenerator::~TJmSQLGenerator() = default;

// The command is derived from the record set, so both change together and a null record set leaves
// neither. The key parameters are only forgotten here, not deleted: they sit in the previous
// command's list, and RemoveKeyParams would otherwise look for them in the new one.
void TJmSQLGenerator::SetRecordSet(TQvRecordSet* recordSet) {
    FRecordSet = recordSet;
    FCommand = recordSet != nullptr ? recordSet->GetCommand() : nullptr;
    FKeyParams.clear();
}

std::unique_ptr<TJmSQLGenerator> TJmSQLGenerator::NewInstance(TSQLGeneratorServiceClass serviceClass) const {
    return std::make_unique<TJmSQLGenerator>(serviceClass);
}

// The clone gets the service class and the record set, and nothing else. Builder texts, cached
// record buffers and the list of key parameters start out empty in it.
std::unique_ptr<TSQLGenerator> TJmSQLGenerator::CloneGenerator() const {
    std::unique_ptr<TJmSQLGenerator> clone = NewInstance(FServiceClass);
    clone->SetRecordSet(FRecordSet);
    return clone;
}

// ---- surroundings -----------------------------------------------------------------------

TSQLInfo* TJmSQLGenerator::GetSQLInfo() const {
    // Without a command the generator falls back to the default name rules, and GetParserClass
    // likewise to the base parser, so names can still be quoted and texts parsed before a record
    // set is attached.
    return FCommand != nullptr ? FCommand->GetSQLInfo() : &DefaultSQLInfo();
}

TSQLParserClass TJmSQLGenerator::GetParserClass() const {
    return FCommand != nullptr ? FCommand->GetParserClass() : TSQLParser::ClassRef();
}

TQvConnection* TJmSQLGenerator::GetConnection() const {
    return FCommand != nullptr ? FCommand->GetConnection() : nullptr;
}

bool TJmSQLGenerator::QuoteNamesOption() const {
    if (FCommand == nullptr)
        return false;
    Variant value;
    FCommand->GetProp(21, value);
    return value.AsBoolean();
}

// Either property is enough. When true, GenerateRefreshSQL restricts the application's own query
// to the row instead of selecting from the updating table.
bool TJmSQLGenerator::RefreshByQuery() const {
    if (FRecordSet == nullptr)
        return false;
    Variant value;
    FRecordSet->GetProp(propRefreshWithSQL, value);
    if (value.AsBoolean())
        return true;
    FRecordSet->GetProp(propStaticBaseTable, value);
    return value.AsBoolean();
}

std::string TJmSQLGenerator::QuoteName(const std::string& name) const {
    TSQLInfo* info = GetSQLInfo();
    // With the option off, a name is still quoted when the server could not read it bare; the
    // option only adds quotes to the names that do not need them.
    if (!QuoteNamesOption() && !info->QuotesNeeded(name))
        return name;
    return info->Quote(name);
}

std::string TJmSQLGenerator::NormalizeName(const std::string& name, bool quoteNames) const {
    return GetSQLInfo()->NormalizeName(name, quoteNames, false);
}

// Gives the column name, with a table prefix only where it can matter. A query known to read a
// single table gets the bare name even if qualify is set. Otherwise the alias wins over the table
// name: for a column Id of table Orders with alias o the result is o.Id, because SQL no longer
// accepts the table name once an alias hides it.
std::string TJmSQLGenerator::GetFieldNameForSQL(TFieldDesc* field, bool qualify) const {
    auto* qvField = dynamic_cast<TQvFieldDesc*>(field);
    std::string name = qvField != nullptr ? qvField->GetActualNameQuoted(*GetSQLInfo(), QuoteNamesOption())
                                          : QuoteName(field->ActualName());
    if (!qualify || qvField == nullptr || qvField->TableInfo == nullptr || FRecordSet == nullptr)
        return name;
    TQvTablesInfo* tables = FRecordSet->TablesInfo();
    if (tables != nullptr && tables->GetCount() == 1)
        return name;
    const TQvTableInfo* table = qvField->TableInfo;
    const std::string& prefix = table->TableAlias().empty() ? table->TableName() : table->TableAlias();
    return NormalizeName(prefix, QuoteNamesOption()) + "." + name;
}

// GetParamOffset adds up builder lengths in this same order. Changing the order here without
// changing it there would shift the recorded parameter positions.
std::string TJmSQLGenerator::AssembleSQL() const {
    return FHeaderSB.ToString() + FFieldsSB.ToString() + FMiddleSB.ToString() + FValuesSB.ToString() +
           FConditionSB.ToString() + FFooterSB.ToString();
}

// Tells how many characters stand in front of the builder that holds the parameter. With a header
// of 10, fields of 20, a middle of 5 and no values, a marker at position 4 of the condition has
// offset 35 and so stands at 39 in the whole text. The result holds only once the earlier builders
// have their final length. Header and middle are not accepted as owners of a parameter and raise.
int32_t TJmSQLGenerator::GetParamOffset(const TJmParamInfo& paramInfo) const {
    const void* sb = paramInfo.TextBuilder;
    int32_t offset = FHeaderSB.Length();
    if (sb == &FFieldsSB)
        return offset;
    offset += FFieldsSB.Length() + FMiddleSB.Length();
    if (sb == &FValuesSB)
        return offset;
    offset += FValuesSB.Length();
    if (sb == &FConditionSB)
        return offset;
    offset += FConditionSB.Length();
    if (sb == &FFooterSB)
        return offset;
    throw Exception(FormatArgs, JmSQLGeneratorConsts::SInternalErrorInvalidValue,
                    std::string("TJmSQLGenerator.GetParamOffset"), std::string("ParamInfo.SB"),
                    std::string("Unknown"));
}

std::string TJmSQLGenerator::OriginalSQL() const {
    return FCommand != nullptr ? FCommand->UserSQL() : std::string();
}

std::string TJmSQLGenerator::GetFromClause(const std::string& sql) const {
    return tessaly::GetFromClause(sql, GetParserClass(), false, MacroChar);
}

std::string TJmSQLGenerator::GetWhereClause(const std::string& sql) const {
    return tessaly::GetWhereClause(sql, GetParserClass(), false, MacroChar);
}

std::string TJmSQLGenerator::AddWhereCondition(const std::string& sql, const std::string& condition) const {
    return tessaly::AddWhereCondition(sql, condition, GetParserClass(), false, MacroChar);
}

std::string TJmSQLGenerator::SetOrderByClause(const std::string& sql, const std::string& orderFields) const {
    return tessaly::SetOrderByClause(sql, orderFields, GetParserClass());
}

// ---- record buffers ----------------------------------------------------------------------

void TJmSQLGenerator::Clear() {
    // The record buffers are dropped along with the text, so the next statement asks the service
    // for them again instead of comparing against the previous row. The table and the list of key
    // parameters survive.
    FHeaderSB.SetLength(0);
    FFieldsSB.SetLength(0);
    FMiddleSB.SetLength(0);
    FValuesSB.SetLength(0);
    FConditionSB.SetLength(0);
    FFooterSB.SetLength(0);
    FOldRecBuf = nullptr;
    FNewRecBuf = nullptr;
    FOldRecBufSet = false;
    FNewRecBufSet = false;
}

void* TJmSQLGenerator::OldRecBuf() {
    // The separate flag makes a null buffer count as an answer too; testing the pointer alone
    // would ask the service again for each field. NewRecBuf works the same way.
    if (!FOldRecBufSet) {
        FOldRecBuf = FService->GetOldRecBuf();
        FOldRecBufSet = true;
    }
    return FOldRecBuf;
}

void* TJmSQLGenerator::NewRecBuf() {
    if (!FNewRecBufSet) {
        FNewRecBuf = FService->GetNewRecBuf();
        FNewRecBufSet = true;
    }
    return FNewRecBuf;
}

bool TJmSQLGenerator::FieldIsNullEx(TFieldDesc* field, bool useOld, TData* data, void* oldRecBuf,
                                    void* newRecBuf) {
    return data->GetNull(field, useOld ? oldRecBuf : newRecBuf);
}

bool TJmSQLGenerator::FieldIsNull(TFieldDesc* field, bool useOld) {
    // Only the buffer that will be read is fetched, so the service is not asked for a new record
    // when just the old one matters. FieldIsNullEx never looks at the other pointer.
    void* oldBuf = useOld ? OldRecBuf() : nullptr;
    void* newBuf = useOld ? nullptr : NewRecBuf();
    return FieldIsNullEx(field, useOld, FRecordSet, oldBuf, newBuf);
}

bool TJmSQLGenerator::FieldModifiedEx(TFieldDesc* field, TData* data, void* oldRecBuf, void* newRecBuf) {
    if (field->IsBlob()) {
        // Outside cache processing a BLOB counts as changed when it holds something to roll back
        // or when the service reports it changed. During cache processing the two buffers refer to
        // their own BLOB objects, and the test compares which object each refers to, not the
        // contents.
        if (!data->InCacheProcessing()) {
            auto* blob = dynamic_cast<TBlob*>(data->GetBlobFromRecord(field, newRecBuf));
            return (blob != nullptr && blob->CanRollback()) || FService->BlobFieldModified(field);
        }
        return data->GetBlobFromRecord(field, oldRecBuf) != data->GetBlobFromRecord(field, newRecBuf);
    }
    const bool oldNull = data->GetNull(field, oldRecBuf);
    const bool newNull = data->GetNull(field, newRecBuf);
    // Two NULLs are no change and one NULL is a change. Values are compared only when both sides
    // have one, so CompareFields does not meet a NULL here.
    if (oldNull || newNull)
        return oldNull != newNull;
    return data->CompareFields(oldRecBuf, newRecBuf, field, TCompareOptions()) != 0;
}

bool TJmSQLGenerator::FieldModified(TFieldDesc* field) {
    return FieldModifiedEx(field, FRecordSet, OldRecBuf(), NewRecBuf());
}

// ---- parameters ---------------------------------------------------------------------------

void TJmSQLGenerator::AddParam(TJmParamsInfo& paramsInfo, AnsiStringBuilder& sb, TFieldDesc* field,
                               _TStatementType statementType, TParamDirection paramType, int32_t index,
                               bool old, bool noDuplicateCheck) {
    // The parameter name is built from the field name, "Old_" for an old value, and a numbered
    // prefix when index is 0 or more. Where names cannot be quoted, blanks become underscores: an
    // old value of "Unit Price" gives Old_Unit_Price, and with index 3 the parameter prefix and
    // "3_" come in front of that.
    TSQLInfo* info = GetSQLInfo();
    std::string name = field->Name();
    if (!ParamQuoteAllowed() && !UseUnnamedParams())
        std::replace(name.begin(), name.end(), ' ', '_');
    std::string prefix = old ? "Old_" : "";
    // In a refresh the name may already belong to one of the query's own parameters. Index 1 then
    // adds the numbered prefix, which keeps the row's value apart from the application's.
    if (statementType == _stRefresh && FService->ParamNameInUse(name))
        index = 1;
    if (index >= 0)
        prefix = ParamPrefix() + IntToStr(index) + "_" + prefix;

    bool byNumber = false;
    // A name that is too long, or that would need quotes where none are allowed, is replaced by
    // the field number: field 7 gives Old_7 instead of the old name. The length is measured with
    // the prefix but before any quotes are added.
    if (static_cast<int64_t>(prefix.size() + name.size()) > MaxParamNameLength() ||
        (!ParamQuoteAllowed() && info->QuotesNeeded(name))) {
        name = prefix + IntToStr(field->FieldNo());
        byNumber = true;
    } else {
        name = prefix + name;
    }
    if (ParamQuoteAllowed() && (QuoteNamesOption() || (!byNumber && info->QuotesNeeded(field->Name()))))
        name = info->Quote(name);

    // Positions are 1-based and relative to this builder, and the end lies one past the marker. If
    // the builder holds "Id = ", which is 5 characters, and a 3-character marker follows, start is
    // 6 and end is 9.
    const int32_t start = sb.Length() + 1;
    if (!UseUnnamedParams()) {
        sb.AppendChar(ParamMarker());
        sb.Append(name);
    } else {
        sb.Append(UnnamedParamText(paramsInfo));
    }

    // The marker is already in the text at this point, so a repeated parameter only shares the
    // existing entry. That entry keeps the position of its first marker and is widened to input
    // and output if this use needs both.
    if (!noDuplicateCheck) {
        for (int i = 0; i < paramsInfo.Count(); ++i) {
            TJmParamInfo* item = paramsInfo.GetItem(i);
            if (item->Field == field && item->ParamName == name) {
                if (paramType == pdInputOutput)
                    item->ParamType = pdInputOutput;
                return;
            }
        }
    }
    TJmParamInfo* item = paramsInfo.AddInfo();
    item->Field = field;
    item->Old = old;
    item->ParamName = name;
    item->ParamType = paramType;
    item->StartPosition = start;
    item->EndPosition = sb.Length() + 1;
    item->TextBuilder = &sb;
}

void TJmSQLGenerator::AddFieldToInsertSQL(TJmParamsInfo& paramsInfo, TFieldDesc* field, int32_t index) {
    // Column list and value list grow in step, so one length test decides the comma for both. The
    // parameter is recorded against the value builder, since its marker stands there and not
    // beside the column name.
    if (FFieldsSB.Length() > 0) {
        FFieldsSB.Append(", ");
        FValuesSB.Append(", ");
    }
    FFieldsSB.Append(GetFieldNameForSQL(field, false));
    AddParam(paramsInfo, FValuesSB, field, _stInsert, pdInput, index, false, true);
}

void TJmSQLGenerator::AddFieldToUpdateSQL(TJmParamsInfo& paramsInfo, TFieldDesc* field, bool, int32_t index) {
    if (FFieldsSB.Length() > 0)
        FFieldsSB.Append(", ");
    FFieldsSB.Append(GetFieldNameForSQL(field, false));
    FFieldsSB.Append(" = ");
    // The marker of a SET item stands in the fields builder itself. It carries the new value under
    // the plain name, while the WHERE part uses the "Old_" name, so a changed key column can
    // appear in both places with different values.
    AddParam(paramsInfo, FFieldsSB, field, _stUpdate, pdInput, index, false, true);
}

void TJmSQLGenerator::AddFieldToCondition(TJmParamsInfo& paramsInfo, AnsiStringBuilder& sb, TFieldDesc* field,
                                          _TStatementType statementType, int32_t index) {
    if (sb.Length() > 0)
        sb.Append(" AND ");
    Assert(field != nullptr, "AddFieldToCondition: no field");
    const bool refresh = statementType == _stRefresh;
    sb.Append(GetFieldNameForSQL(field, refresh && RefreshByQuery()));
    // A refresh tests the new record and the other statements test the old one. NULL has to be
    // written as IS NULL, because "= NULL" matches no row in SQL; such a field adds no parameter.
    if (FieldIsNull(field, !refresh)) {
        sb.Append(" IS NULL");
        return;
    }
    sb.Append(" = ");
    // A refresh reads the row by the values it has now, unless cached updates still
    // hold the change back from the server.
    const bool old = !refresh || (FRecordSet->CachedUpdates() && !FRecordSet->InCacheProcessing());
    AddParam(paramsInfo, sb, field, statementType, pdInput, index, old, true);
}

// ---- data-modification statements ----------------------------------------------------------

std::string TJmSQLGenerator::GenerateSQL(TJmParamsInfo& paramsInfo, _TStatementType statementType,
                                         bool modifiedFieldsOnly, int32_t index) {
    Assert(FRecordSet != nullptr, "GenerateSQL: no record set");
    std::string sql;
    // With no table to update the result is an empty text and paramsInfo is left as it was;
    // nothing is raised.
    if (FRecordSet->UpdatingTableIndex() == -1)
        return sql;
    const TQvTablesInfo* tables = FRecordSet->TablesInfo();
    const bool qualify =
        statementType == _stRefresh && RefreshByQuery() && (tables == nullptr || tables->GetCount() != 1);
    TKeyAndDataFields fields;
    FRecordSet->GetKeyAndDataFields(fields, qualify, false);
    InternalGenerateSQL(sql, paramsInfo, statementType, modifiedFieldsOnly, index,
                        FRecordSet->GetUpdatingTableInfo(), fields.KeyFieldDescs, fields.DataFieldDescs);
    return sql;
}

void TJmSQLGenerator::InternalGenerateSQL(std::string& sql, TJmParamsInfo& paramsInfo,
                                          _TStatementType statementType, bool modifiedFieldsOnly,
                                          int32_t index, TQvTableInfo* tableInfo,
                                          const TFieldDescArray& keyFields,
                                          const TFieldDescArray& dataFields) {
    if (tableInfo == nullptr || tableInfo->TableName().empty())
        FService->RaiseError(JmSQLGeneratorConsts::SBadTableInfoName);
    // Clearing comes before the dispatch because the methods below append to the builders and use
    // their length to decide on commas and AND. FTableInfo must be set by then too, as they take
    // the table name from it.
    Clear();
    paramsInfo.Clear();
    FTableInfo = tableInfo;
    switch (statementType) {
    case _stInsert:
        GenerateInsertSQL(paramsInfo, keyFields, dataFields, modifiedFieldsOnly, index);
        break;
    case _stUpdate:
        GenerateUpdateSQL(paramsInfo, keyFields, dataFields, modifiedFieldsOnly, index);
        break;
    case _stDelete:
        GenerateDeleteSQL(paramsInfo, keyFields, dataFields, index);
        break;
    case _stLock:
        GenerateLockSQL(paramsInfo, keyFields, dataFields, index);
        break;
    case _stRefresh:
        // Refresh statements take no index. Their conditions are built with -1, so parameter names
        // carry no number unless AddParam finds the name already in use.
        GenerateRefreshSQL(paramsInfo, keyFields, dataFields);
        break;
    case _stRefreshQuick:
        GenerateRefreshQuickSQL(paramsInfo, keyFields, dataFields);
        break;
    case _stRefreshCheckDeleted:
        GenerateRefreshCheckDeletedSQL(keyFields, dataFields);
        break;
    case _stRecCount:
        // The returned text can be ignored: the method leaves its pieces in the builders, and
        // AssembleSQL below joins the same text again.
        GenerateRecCountSQL(true);
        break;
    default:
        FService->RaiseError(JmSQLGeneratorConsts::SBadStatementType);
    }
    sql = AssembleSQL();
}

void TJmSQLGenerator::GenerateInsertSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray&,
                                        const TFieldDescArray& dataFields, bool modifiedFieldsOnly,
                                        int32_t index) {
    // The fields go first and the header last, which is fine because AssembleSQL sets the order.
    // For the columns Id and Name of table T the pieces join to INSERT INTO T (Id, Name) VALUES
    // with two markers in the second pair of parentheses, apart from the line breaks.
    for (TFieldDesc* field : dataFields) {
        // In modified-only mode a NULL goes in only when the caller set it on purpose,
        // so that the column's default applies otherwise.
        if (!modifiedFieldsOnly || !FieldIsNull(field, false) || FRecordSet->GetChanged(field, NewRecBuf()))
            AddFieldToInsertSQL(paramsInfo, field, index);
    }
    FHeaderSB.Append("INSERT INTO " + NormalizeName(FTableInfo->TableName(), QuoteNamesOption()) + "\n  (");
    FMiddleSB.Append(")\nVALUES\n  (");
    FFooterSB.Append(")");
}

void TJmSQLGenerator::GenerateUpdateSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                        const TFieldDescArray& dataFields, bool modifiedFieldsOnly,
                                        int32_t index) {
    for (TFieldDesc* field : dataFields) {
        if (!modifiedFieldsOnly)
            AddFieldToUpdateSQL(paramsInfo, field, false, index);
        else if (FieldModified(field))
            AddFieldToUpdateSQL(paramsInfo, field, true, index);
    }
    // When no field has changed, all builders are still empty and the caller gets an empty
    // statement, meaning there is nothing to send. The header must therefore not be written before
    // this test.
    if (FFieldsSB.Length() == 0)
        return;
    FHeaderSB.Append("UPDATE " + NormalizeName(FTableInfo->TableName(), QuoteNamesOption()) + "\nSET\n  ");
    FMiddleSB.Append("\nWHERE\n  ");
    GenerateConditions(paramsInfo, FConditionSB, _stUpdate, keyFields, dataFields, index);
}

void TJmSQLGenerator::GenerateDeleteSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                        const TFieldDescArray& dataFields, int32_t index) {
    FHeaderSB.Append("DELETE FROM " + NormalizeName(FTableInfo->TableName(), QuoteNamesOption()) +
                     "\nWHERE\n  ");
    GenerateConditions(paramsInfo, FConditionSB, _stDelete, keyFields, dataFields, index);
}

// No lock text is written here, so after the clearing in InternalGenerateSQL the statement comes
// out empty.
void TJmSQLGenerator::GenerateLockSQL(TJmParamsInfo&, const TFieldDescArray&, const TFieldDescArray&,
                                      int32_t) {}

void TJmSQLGenerator::GenerateConditions(TJmParamsInfo& paramsInfo, AnsiStringBuilder& sb,
                                         _TStatementType statementType, const TFieldDescArray& keyFields,
                                         const TFieldDescArray& dataFields, int32_t index) {
    // The first source that exists identifies the row: the key fields, then the identity column,
    // then the data columns. The key is used alone, so a row found by its key is written even if
    // another column has changed on the server in the meantime.
    if (!keyFields.empty()) {
        for (TFieldDesc* field : keyFields)
            AddFieldToCondition(paramsInfo, sb, field, statementType, index);
        return;
    }
    if (FRecordSet->IdentityField() != nullptr) {
        AddFieldToCondition(paramsInfo, sb, FRecordSet->IdentityField(), statementType, index);
        return;
    }
    if (dataFields.empty())
        FService->RaiseError(JmSQLGeneratorConsts::SNoKeyFields);
    // Without a key every comparable column stands in for one; a BLOB cannot be
    // compared with "=".
    for (TFieldDesc* field : dataFields) {
        if (!field->IsBlob())
            AddFieldToCondition(paramsInfo, sb, field, statementType, index);
    }
    // Catches a field list that holds nothing but BLOBs. Without this test an UPDATE or DELETE
    // would end in a bare WHERE.
    if (sb.Length() == 0)
        FService->RaiseError(JmSQLGeneratorConsts::SNoKeyFields);
}

// ---- read statements -------------------------------------------------------------------------

std::string TJmSQLGenerator::GenerateTableSQL(const std::string& tableName, const std::string& orderFields) {
    // The table name is normalized, but orderFields goes in as written apart from outer blanks, so
    // any quoting in it is up to the caller. A blank list leaves the ORDER BY out.
    std::string sql = "SELECT * FROM " + NormalizeName(tableName, QuoteNamesOption()) + "\n";
    const std::string order = TrimBlanks(orderFields);
    if (!order.empty())
        sql += "ORDER BY " + order + "\n";
    return sql;
}

// useUserSQL chooses between the application's text and the service's final text. The text is
// fetched and checked before the builders are cleared, so an empty query raises without disturbing
// what they hold.
std::string TJmSQLGenerator::GenerateRecCountSQL(bool useUserSQL) {
    const std::string text = useUserSQL ? FService->GetUserSQL() : FService->GetFinalSQL();
    if (text.empty())
        FService->RaiseError(JmSQLGeneratorConsts::SEmptySQLStatement);
    Clear();
    FHeaderSB.Append("SELECT COUNT(*) FROM (");
    FMiddleSB.Append(text);
    FFooterSB.Append(")");
    return AssembleSQL();
}

std::string TJmSQLGenerator::GenerateSelectValues(const std::string& valuesList) {
    return "SELECT " + valuesList;
}

std::string TJmSQLGenerator::GenerateEmptyTableSQL(const std::string& tableName) {
    return "DELETE FROM " + NormalizeName(tableName, QuoteNamesOption());
}

std::string TJmSQLGenerator::GetFieldTableName(TFieldDesc* field) {
    auto* qvField = dynamic_cast<TQvFieldDesc*>(field);
    return qvField != nullptr && qvField->TableInfo != nullptr ? qvField->TableInfo->TableName()
                                                               : std::string();
}

std::string TJmSQLGenerator::IndexToFieldAlias(const std::string& indexText) {
    return "_" + indexText;
}

// Reverses IndexToFieldAlias: "_12" gives 12, while "_", "12" and "_1x" give -1. The limit is
// checked after each digit in 64 bits, so "_2147483648" also gives -1 and a long run of digits
// cannot overflow.
int32_t TJmSQLGenerator::DecodeFieldIndex(const std::string& alias) {
    if (alias.size() < 2 || alias[0] != '_')
        return -1;
    int64_t value = 0;
    for (size_t i = 1; i < alias.size(); ++i) {
        const char ch = alias[i];
        if (ch < '0' || ch > '9')
            return -1;
        value = value * 10 + (ch - '0');
        if (value > 2147483647)
            return -1;
    }
    return static_cast<int32_t>(value);
}

void TJmSQLGenerator::AddFieldToRefreshSQL(TFieldDesc* field) {
    if (FFieldsSB.Length() > 0)
        FFieldsSB.Append(", ");
    FFieldsSB.Append(GetFieldNameForSQL(field, false));
    // The alias holds the field's index in the record set, so a result column can be traced back
    // with DecodeFieldIndex whatever its own name is. A Price column at index 4 is written as
    // Price AS _4.
    FFieldsSB.Append(" AS " + IndexToFieldAlias(IntToStr(FRecordSet->Fields().IndexOf(field))));
}

void TJmSQLGenerator::GenerateRefreshSQLSelectPart(const TFieldDescArray& keyFields,
                                                   const TFieldDescArray& dataFields) {
    FHeaderSB.Append("SELECT ");
    // Without data fields the key columns are selected instead, so that the list does not end up
    // empty while a key exists.
    for (TFieldDesc* field : dataFields.empty() ? keyFields : dataFields)
        AddFieldToRefreshSQL(field);
}

void TJmSQLGenerator::GenerateRefreshSQLFromPart() {
    FMiddleSB.Append(NormalizeName(FTableInfo->TableName(), QuoteNamesOption()));
    if (!FTableInfo->TableAlias().empty())
        FMiddleSB.Append(" " + NormalizeName(FTableInfo->TableAlias(), QuoteNamesOption()));
}

void TJmSQLGenerator::GenerateRefreshSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                         const TFieldDescArray& dataFields) {
    // The condition is needed in both forms below, and they differ in where it ends up: behind the
    // WHERE of a new SELECT, or merged into the application's query.
    GenerateConditions(paramsInfo, FConditionSB, _stRefresh, keyFields, dataFields, -1);
    if (!RefreshByQuery()) {
        GenerateRefreshSQLSelectPart(keyFields, dataFields);
        FMiddleSB.Append(" FROM ");
        GenerateRefreshSQLFromPart();
        FMiddleSB.Append("\nWHERE\n  ");
        return;
    }
    if (FConditionSB.Length() == 0) {
        FHeaderSB.Append(FService->GetFinalSQL());
        return;
    }
    // The application's own query restricted to the row; the parameter items keep
    // their positions within the condition.
    FHeaderSB.Append(AddWhereCondition(FService->GetUserSQL(), "\n  " + FConditionSB.ToString()));
    // The condition now stands inside the header. Left in its own builder, AssembleSQL would
    // append it a second time.
    FConditionSB.SetLength(0);
}

void TJmSQLGenerator::GenerateRefreshQuickSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                              const TFieldDescArray& dataFields) {
    // Unlike the refresh by query, this one extends the service's final text and not the user's.
    // The condition is again emptied after it has been merged, to keep it from being written
    // twice.
    GenerateConditions(paramsInfo, FConditionSB, _stRefreshQuick, keyFields, dataFields, -1);
    FHeaderSB.Append(AddWhereCondition(FService->GetFinalSQL(), FConditionSB.ToString()));
    FConditionSB.SetLength(0);
}

// Selects only the key columns, under the same FROM and WHERE as the final query, sorted by those
// keys. Each name goes into the fields builder, with an alias if the field is named differently,
// and into the footer without one, as ORDER BY repeats the column itself.
void TJmSQLGenerator::GenerateRefreshCheckDeletedSQL(const TFieldDescArray& keyFields,
                                                     const TFieldDescArray&) {
    FHeaderSB.Append("SELECT ");
    for (TFieldDesc* field : keyFields) {
        if (FFieldsSB.Length() > 0) {
            FFieldsSB.Append(", ");
            FFooterSB.Append(", ");
        }
        const std::string name = GetFieldNameForSQL(field, true);
        FFieldsSB.Append(name);
        FFooterSB.Append(name);
        if (!SameText(field->ActualName(), field->Name()))
            FFieldsSB.Append(" AS " + QuoteName(field->Name()));
    }
    const std::string sql = FService->GetFinalSQL();
    FMiddleSB.Append(" FROM " + GetFromClause(sql));
    const std::string where = GetWhereClause(sql);
    if (!where.empty())
        FMiddleSB.Append(" WHERE " + where);
    // The condition and value builders stay empty here, so the names collected in the footer
    // follow directly behind ORDER BY.
    FMiddleSB.Append(" ORDER BY ");
}

void TJmSQLGenerator::AddRefreshSelectListAllFields() {
    FHeaderSB.Append("SELECT ");
    std::vector<std::string> tables;
    bool fieldWritten = false;
    for (int i = 0; i < FRecordSet->Fields().Count(); ++i) {
        auto* field = dynamic_cast<TQvFieldDesc*>(FRecordSet->Fields()[i]);
        // Calculated fields and fields without a table have no column to read and are left out.
        // The alias uses the position in the whole field list, so skipped fields leave gaps: with
        // field 1 skipped the aliases run _0, _2.
        if (field == nullptr || field->FieldDescKind() != fdkData || field->TableInfo == nullptr)
            continue;
        const std::string table = GetFieldTableName(field);
        // Several fields usually share a table, which must appear only once in FROM. The tables
        // keep the order in which the fields first mention them.
        if (std::find(tables.begin(), tables.end(), table) == tables.end())
            tables.push_back(table);
        FHeaderSB.Append(GetFieldNameForSQL(field, true) + " AS " + IndexToFieldAlias(IntToStr(i)) + ", ");
        fieldWritten = true;
    }
    if (fieldWritten)
        FHeaderSB.SetLength(FHeaderSB.Length() - 2);
    FHeaderSB.Append(" FROM ");
    for (const std::string& table : tables)
        FHeaderSB.Append(GetSQLInfo()->NormalizeName(table, true, false) + ", ");
    if (!tables.empty())
        FHeaderSB.SetLength(FHeaderSB.Length() - 2);
    // WHERE is added only when the condition builder already has text, so the conditions have to
    // be generated before this method is called.
    if (FConditionSB.Length() > 0)
        FMiddleSB.Append(" WHERE ");
}

// ---- staged fetch --------------------------------------------------------------------------

std::string TJmSQLGenerator::GenerateSmartFetchMetaInfoSQL() {
    // No row, but the full description of the columns.
    return AddWhereCondition(OriginalSQL(), "1=0");
}

void TJmSQLGenerator::AddKeyFieldToSelectList(TFieldDesc* field) {
    if (FFieldsSB.Length() > 0)
        FFieldsSB.Append(", ");
    FFieldsSB.Append(GetFieldNameForSQL(field, true));
    // The alias makes the result column carry the field's name where the server column is called
    // something else; a difference in letter case alone does not count.
    if (!SameText(field->ActualName(), field->Name()))
        FFieldsSB.Append(" AS " + QuoteName(field->Name()));
}

// Replaces the select list of the original query with the key fields and keeps the rest: "SELECT
// Id, Name FROM T" with key Id becomes "SELECT Id FROM T". A record set without key fields raises
// ESmartFetchError, while a text in which no SELECT with a FROM is found gives an empty string,
// which the caller has to check for.
std::string TJmSQLGenerator::GenerateSmartFetchKeyOnlySQL(const std::vector<TFieldDesc*>& primaryKeyFields) {
    Clear();
    TFieldDescArray keyFields;
    FRecordSet->GetCachedKeyFields(keyFields, false);
    if (keyFields.empty())
        throw ESmartFetchError(JmSQLGeneratorConsts::SNoKeyFields);
    for (TFieldDesc* field : keyFields)
        AddKeyFieldToSelectList(field);
    // Primary key fields that are already among the cached keys are skipped, so no column is
    // selected twice.
    for (TFieldDesc* field : primaryKeyFields) {
        if (std::find(keyFields.begin(), keyFields.end(), field) == keyFields.end())
            AddKeyFieldToSelectList(field);
    }

    const std::string text = OriginalSQL();
    std::unique_ptr<TSQLParser> parser = GetParserClass().Create(text);
    parser->SetOmitBlank(false);
    parser->SetOmitComment(true);
    // A query may open with WITH. The search then goes on to a later SELECT, and the text in front
    // of it stays in the header, so the named subqueries remain defined.
    int32_t code = parser->SkipToOneOf({lxWith, lxSelect}, false);
    if (code == lxWith)
        code = parser->SkipToCode(lxSelect, true);
    if (code != lxSelect)
        return std::string();
    const int64_t selectEnd = parser->GetCurrPos();
    if (parser->SkipToCode(lxFrom, true) != lxFrom)
        return std::string();
    // The current position is that of the lexeme's last character, so its start is found by going
    // back over its length. In "SELECT Id, Name FROM T" the word FROM ends at 20 and has 4
    // characters, which gives 17.
    const int64_t fromStart = parser->GetCurrPos() - static_cast<int64_t>(parser->Lexem().size()) + 1;
    FHeaderSB.Append(Slice(text, 1, selectEnd) + " ");
    FMiddleSB.Append(" " + Slice(text, fromStart, static_cast<int64_t>(text.size())));
    return AssembleSQL();
}

// Splits the query at the place where the key condition belongs, so that each later run only has
// to fill the gap. The parameter positions in info are changed in place, so a second call on the
// same info needs a newly filled parameter list, or they would be shifted twice.
void TJmSQLGenerator::PrepareSmartFetchDataByKeySQL(TSmartFetchInfo& info, const std::string& sql) {
    std::string connector;
    int32_t condPos = 0;
    int32_t endPos = 0;
    GetWhereConditionBounds(sql, connector, GetParserClass(), false, MacroChar, condPos, endPos);
    if (condPos == -1)
        throw ESmartFetchError(JmSQLGeneratorConsts::SOnlySelectAllowed);
    TJmParamsInfo& params = info.ParamsInfo();
    for (int i = 0; i < params.Count(); ++i) {
        TJmParamInfo* item = params.GetItem(i);
        if (item->StartPosition > endPos) {
            // Markers behind the split are counted from the start of the tail: with endPos 40,
            // position 50 becomes 10. The entry stores the address of this object's footer
            // builder, so the same generator must later build the fetch; GetParamOffset raises for
            // a builder it does not know.
            item->TextBuilder = &FFooterSB;
            item->StartPosition -= endPos;
            item->EndPosition -= endPos;
        } else if (condPos != endPos && item->StartPosition >= condPos) {
            // The existing condition gets an opening parenthesis in front.
            ++item->StartPosition;
            ++item->EndPosition;
        }
    }
    std::string prefix = Slice(sql, 1, endPos) + connector;
    if (condPos <= endPos)
        prefix.insert(static_cast<size_t>(condPos - 1), "(");
    info.SQLHead = prefix;
    info.SQLTail = Slice(sql, static_cast<int64_t>(endPos) + 1, static_cast<int64_t>(sql.size()));
}

TParamDesc* TJmSQLGenerator::AddKeyParam(TJmParamsInfo& paramsInfo, AnsiStringBuilder& sb, TFieldDesc* field,
                                         _TStatementType statementType, TParamDirection paramType,
                                         int32_t index) {
    // The duplicate check is switched off so that an entry is added on each call. The next line
    // relies on this when it takes the last entry as the new one.
    AddParam(paramsInfo, sb, field, statementType, paramType, index, false, true);
    TJmParamInfo* item = paramsInfo.GetItem(paramsInfo.Count() - 1);
    TParamDesc* param = FCommand->AddParam();
    FKeyParams.push_back(param);
    param->SetName(item->ParamName);
    param->SetParamType(item->ParamType);
    // A parameter carries its value itself, never a reference into a record.
    param->SetDataType(PlainOfByRef(field->DataType()));
    param->SetSubDataType(field->SubDataType());
    param->SetSize(field->Length());
    if (auto* qvField = dynamic_cast<TQvFieldDesc*>(field); qvField != nullptr && qvField->EncryptMethod)
        param->SetEncryptMethod(qvField->EncryptMethod);
    // Links the text entry to the command's parameter, so that the two lists can later be put in
    // the same order.
    item->ParamRef = param;
    return param;
}

void TJmSQLGenerator::RemoveKeyParams() {
    // Each run binds its own key values: those of the previous run would pile up in
    // the command's list, one per key value, for as long as the cursor lives.
    TParamDescs& params = FCommand->Params();
    for (TParamDesc* param : FKeyParams) {
        // A parameter that has already left the command's list is passed over.
        const int i = params.IndexOf(param);
        if (i >= 0)
            params.Delete(i);
    }
    FKeyParams.clear();
}

std::string TJmSQLGenerator::GenerateSmartFetchDataByKeySQL(TSmartFetchInfo& info, const void* firstItem,
                                                            int32_t rowCount) {
    return GenerateSmartFetchDataByKeySQL(info, FCommand->ParamsInfo(), firstItem, rowCount);
}

// Joins head, key condition and tail into the query for one block of rows. With a single key Id
// and three rows, the second of them NULL, the condition is ((Id=m) OR (Id IS NULL) OR (Id=m))
// where m is a marker; with several key fields each row's tests are joined by AND in parentheses
// of their own.
std::string TJmSQLGenerator::GenerateSmartFetchDataByKeySQL(TSmartFetchInfo& info, TJmParamsInfo& paramsInfo,
                                                            const void* firstItem, int32_t rowCount) {
    Clear();
    FUnnamedParams = true;
    // The previous run's key parameters leave the command before new ones are added, and the text
    // entries start again from the list prepared in info, whose positions are still relative to
    // their builders.
    RemoveKeyParams();
    paramsInfo.Assign(&info.ParamsInfo());

    const TFieldDescArray& keyFields = info.KeyFields;
    const bool many = keyFields.size() > 1;
    FConditionSB.Append("(");
    auto item = static_cast<PItemHeader>(const_cast<void*>(firstItem));
    // rowCount is an upper limit; a shorter chain of records ends the loop earlier.
    for (int32_t row = 0; row < rowCount && item != nullptr; ++row, item = item->Next) {
        void* rec = TBlockManager::GetRecordPtr(item);
        if (row > 0)
            FConditionSB.Append(" OR ");
        if (many)
            FConditionSB.Append("(");
        for (size_t k = 0; k < keyFields.size(); ++k) {
            TFieldDesc* field = keyFields[k];
            if (k > 0)
                FConditionSB.Append(" AND ");
            FConditionSB.Append("(" + GetFieldNameForSQL(field, true));
            if (FRecordSet->GetNull(field, rec)) {
                FConditionSB.Append(" IS NULL");
            } else {
                FConditionSB.Append("=");
                // The row number serves as index, so the same key field gets a different parameter
                // name in each row.
                TParamDesc* param = AddKeyParam(paramsInfo, FConditionSB, field, _stCustom, pdInput, row);
                // Complex types hand over the object held by the record and are marked as not null
                // explicitly; other types pass their value as a Variant.
                if (field->IsComplexType()) {
                    param->SetObject(FRecordSet->GetBlobFromRecord(field, rec));
                    param->SetNull(false);
                } else {
                    Variant value;
                    FRecordSet->GetFieldAsVariant(field, rec, value);
                    param->SetValue(value);
                }
            }
            FConditionSB.Append(")");
        }
        if (many)
            FConditionSB.Append(")");
    }
    FConditionSB.Append(") ");
    FHeaderSB.Append(info.SQLHead);
    FFooterSB.Append(info.SQLTail);
    const std::string sql = AssembleSQL();

    // Runs after all builders are filled, since an offset depends on their final lengths. An entry
    // without a builder belongs to the head, which opens the text, so its position is already
    // right. A key marker at 7 in the condition behind a head of 50 characters moves to 57.
    for (int i = 0; i < paramsInfo.Count(); ++i) {
        TJmParamInfo* p = paramsInfo.GetItem(i);
        if (p->TextBuilder == nullptr)
            continue;
        const int32_t offset = GetParamOffset(*p);
        p->StartPosition += offset;
        p->EndPosition += offset;
    }
    // The markers of the suffix stand behind the key markers: both lists follow the
    // order of the markers in the text.
    std::vector<TJmParamInfo*> suffix;
    // The suffix entries are collected first because the loop below reorders the list, which would
    // make a walk by index skip or repeat entries.
    for (int i = 0; i < paramsInfo.Count(); ++i) {
        if (paramsInfo.GetItem(i)->TextBuilder == &FFooterSB)
            suffix.push_back(paramsInfo.GetItem(i));
    }
    TParamDescs& params = FCommand->Params();
    for (TJmParamInfo* p : suffix) {
        // Moving each suffix entry to the end in turn keeps their own order: s1, s2, k1, k2
        // becomes s2, k1, k2, s1 and then k1, k2, s1, s2. The command's parameters are moved the
        // same way, since unnamed markers are matched by position alone.
        p->SetIndex(paramsInfo.Count() - 1);
        const int at = p->ParamRef != nullptr ? params.IndexOf(p->ParamRef) : -1;
        if (at >= 0)
            params.Move(at, params.Count() - 1);
    }
    return sql;
}

} // namespace tessaly
