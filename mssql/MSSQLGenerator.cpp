/*
 * Builds the Transact-SQL that the data access layer sends for a record set: session settings, row
 * counts, inserts, locks, refreshes and FILESTREAM access. Most table statements are written in
 * pieces into shared header, field, value, middle, condition and footer builders, so a method that
 * starts a new statement has to clear them first. Several methods run the base generator and then
 * add to or replace what it left in those builders. Server version, provider and cursor type are
 * asked of the connection or record set at generation time and choose between the variants of a
 * statement.
 */
#include "mssql/MSSQLGenerator.h"

#include <cinttypes>
#include <cstdio>

#include "mssql/MSConnection.h"
#include "mssql/MSParser.h"
#include "mssql/SqlClasses.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlException.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

// The record set's cursor type, answered by the TDS record set.
constexpr int32_t propCursorType = 1009;
// Stands for "no semicolon found". It is larger than the length of the text it is compared with,
// so the std::min in GenerateRecCountSQL then picks the end of the text.
constexpr int64_t NoPosition = 2147483647;

// Makes text fit between single quotes in a SQL literal: [it's] becomes [it''s]. The surrounding
// quotes are left to the caller.
std::string DoubleSingleQuotes(const std::string& text) {
    std::string result;
    result.reserve(text.size() + 2);
    for (char ch : text) {
        result += ch;
        if (ch == '\'')
            result += '\'';
    }
    return result;
}

// The set operators: the lexer knows UNION as a keyword; EXCEPT and INTERSECT come
// as plain names but combine two queries just the same.
bool IsSetOperator(int32_t code, const std::string& lexem) {
    return code == lxUnion ||
           (code == lcIdent && (SameText(lexem, "EXCEPT") || SameText(lexem, "INTERSECT")));
}

// Reads up to the next lexeme at bracket depth 0 that `stop` accepts; 0 at the end.
template <class TStop> int32_t SkipAtTopLevel(TSQLParser& parser, TStop stop) {
    // Depth starts at 0 on each call, so a call has to begin outside brackets. Successive calls
    // keep to this because a match is returned only at depth 0. In "SELECT (SELECT MAX(b) FROM u)
    // FROM t" the inner SELECT and FROM are passed over and the last FROM is the one found.
    int32_t depth = 0;
    for (;;) {
        const int32_t code = parser.NextCode();
        if (code == lcEnd)
            return code;
        // Brackets are counted before stop is asked, so stop never sees a bracket itself.
        if (code == lxLeftBracket)
            ++depth;
        else if (code == lxRightBracket)
            --depth;
        else if (depth == 0 && stop(code, parser.Lexem()))
            return code;
    }
}

// The catalog is given only when it is not the current database.
std::string FullTableName(const std::string& catalog, const std::string& schema, const std::string& table) {
    // An empty schema still leaves its dot: catalog "db" and table "t" give "db..t", which the
    // server reads as the default schema of that database.
    if (!catalog.empty())
        return catalog + "." + schema + "." + table;
    if (!schema.empty())
        return schema + "." + table;
    return table;
}

} // namespace

// ---- session statements -------------------------------------------------------------------

void TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(std::string& sql, bool on) {
    sql = on ? "SET QUOTED_IDENTIFIER ON" : "SET QUOTED_IDENTIFIER OFF";
}

// The server takes the value as milliseconds; -1 waits without limit and 0 does not wait at all.
// The number is passed on unchanged.
void TCustomMSSQLGenerator::GenerateLockTimeoutSQL(std::string& sql, int32_t timeout) {
    sql = "SET LOCK_TIMEOUT " + std::to_string(timeout);
}

void TCustomMSSQLGenerator::GenerateIsolationLevelSQL(std::string& sql, TQvIsolationLevel level) {
    const char* name = nullptr;
    switch (level) {
    case ilReadCommitted:
        name = "READ COMMITTED";
        break;
    case ilReadUnCommitted:
        name = "READ UNCOMMITTED";
        break;
    case ilRepeatableRead:
        name = "REPEATABLE READ";
        break;
    // ilIsolated is the level that becomes SERIALIZABLE, the strictest one the server has.
    case ilIsolated:
        name = "SERIALIZABLE";
        break;
    case ilSnapshot:
        name = "SNAPSHOT";
        break;
    // The exception leaves before sql is assigned, so the caller's string keeps its former text.
    default:
        throw Exception(MSSQLGeneratorConsts::SUnsupportedIsolationLevel);
    }
    sql = std::string("SET TRANSACTION ISOLATION LEVEL ") + name;
}

// ---- surroundings ----------------------------------------------------------------------------

std::unique_ptr<TJmSQLGenerator>
TCustomMSSQLGenerator::NewInstance(TSQLGeneratorServiceClass serviceClass) const {
    // Only the service class is handed on. Settings such as LockType or IdentityFunction are not
    // copied here from this generator.
    return std::make_unique<TCustomMSSQLGenerator>(serviceClass);
}

// Requires a record set, unlike GetProvider, which answers 0 when there is no connection to ask.
int32_t TCustomMSSQLGenerator::GetCursorType() const {
    Assert(RecordSet() != nullptr, "GetCursorType: no record set");
    Variant value;
    RecordSet()->GetProp(propCursorType, value);
    return value.AsInteger();
}

int32_t TCustomMSSQLGenerator::GetProvider() const {
    TQvConnection* connection = GetConnection();
    if (connection == nullptr)
        return 0;
    Variant value;
    connection->GetProp(propProvider, value);
    return value.AsInteger();
}

std::string TCustomMSSQLGenerator::GetCurrentDatabase() const {
    TQvConnection* connection = GetConnection();
    if (connection == nullptr)
        return std::string();
    Variant value;
    connection->GetProp(propInitialCatalog, value);
    return value.AsString();
}

// Answers 0 without a connection. That is below 8, so the version test in GenerateInsertSQL treats
// it like an old server.
int32_t TCustomMSSQLGenerator::GetServerMajorVersion() const {
    TQvConnection* connection = GetConnection();
    if (connection == nullptr)
        return 0;
    if (auto* msConnection = dynamic_cast<TMSSQLConnection*>(connection))
        return msConnection->GetServerMajorVersion();
    // "15.00.2000": the number in front of the first dot.
    const std::string version = connection->GetServerVersion();
    // "15.00.2000" gives 1, then 15, then stops at the dot. Text that does not start with a digit
    // gives 0. The limit is tested before multiplying, so the result can't exceed 1000009 and
    // can't overflow.
    int32_t major = 0;
    for (char ch : version) {
        if (ch < '0' || ch > '9' || major > 100000)
            break;
        major = major * 10 + (ch - '0');
    }
    return major;
}

bool TCustomMSSQLGenerator::IsCompactServer() const {
    return IsCompactVersion(GetServerMajorVersion());
}

// Finds the first visible, top-level timestamp column of the table being updated, or nullptr. The
// refresh select list simply omits it when there is none, while the quick refresh condition cannot
// be built without it.
TFieldDesc* TCustomMSSQLGenerator::GetTimestampField() const {
    TQvRecordSet* recordSet = RecordSet();
    TQvTableInfo* updating = recordSet != nullptr ? recordSet->GetUpdatingTableInfo() : nullptr;
    if (updating == nullptr)
        return nullptr;
    for (int i = 0; i < recordSet->Fields().Count(); ++i) {
        auto* field = dynamic_cast<TSqlFieldDesc*>(recordSet->Fields()[i]);
        // In a join more than one table may bring a timestamp column. Only the updating table's
        // counts, since values from another table say nothing about changes to this one.
        if (field != nullptr && field->FIsTimestamp && !field->Hidden() && !field->HasParent() &&
            field->TableInfo == updating)
            return field;
    }
    return nullptr;
}

// Gives 0 for a null table or one of another class. The quick refresh condition then compares with
// zero and so lets through every row with a non-zero timestamp.
uint64_t TCustomMSSQLGenerator::GetMaxTimestamp(TQvTableInfo* table) const {
    auto* sqlTable = dynamic_cast<TSqlTableInfo*>(table);
    return sqlTable != nullptr ? sqlTable->FMaxTimestamp : 0;
}

// Prefers the base names stored with the field and falls back on splitting the name of its table.
// All three results stay empty when neither source is there, so callers must expect an empty table
// name.
void TCustomMSSQLGenerator::GetFieldBaseNames(TFieldDesc* field, std::string& catalog, std::string& schema,
                                              std::string& table) const {
    catalog.clear();
    schema.clear();
    table.clear();
    // The base table name alone decides. Once it is set, catalog and schema are taken from the
    // same source even if they are empty, so names from the two sources are never mixed.
    if (auto* sqlField = dynamic_cast<TSqlFieldDesc*>(field);
        sqlField != nullptr && !sqlField->FBaseTableName.empty()) {
        catalog = sqlField->FBaseCatalogName;
        schema = sqlField->FBaseSchemaName;
        table = sqlField->FBaseTableName;
        return;
    }
    auto* qvField = dynamic_cast<TQvFieldDesc*>(field);
    if (qvField == nullptr || qvField->TableInfo == nullptr)
        return;
    TSQLObjectInfo info;
    GetSQLInfo()->SplitObjectName(qvField->TableInfo->TableName(), info);
    catalog = info.Catalog;
    schema = info.Schema;
    table = info.Name;
}

// ---- row count -------------------------------------------------------------------------------

std::string TCustomMSSQLGenerator::GenerateRecCountSQL(bool useUserSQL) {
    Clear();
    std::string text = useUserSQL ? Service()->GetUserSQL() : Service()->GetFinalSQL();
    if (text.empty())
        return text;
    // The ordering is replaced by empty text because it has no effect on a count, and the server
    // refuses ORDER BY in a derived table unless something like TOP goes with it.
    text = SetOrderByClause(text, "");

    std::unique_ptr<TMSParser> parser = TMSParser::Create(text);
    parser->SetOmitBlank(false);
    parser->SetOmitComment(true);
    bool hasWith = false;
    int32_t code =
        SkipAtTopLevel(*parser, [](int32_t c, const std::string&) { return c == lxWith || c == lxSelect; });
    // The bodies of the common table expressions stand in brackets and are skipped, so the next
    // top-level SELECT is the main query. Everything in front of it is kept in the result.
    if (code == lxWith) {
        hasWith = true;
        code = SkipAtTopLevel(*parser, [](int32_t c, const std::string&) { return c == lxSelect; });
    }
    if (code == lxSelect) {
        // Positions count from 1 and name the last character of the lexeme: for "SELECT a FROM t",
        // p1 is 6 and p2 becomes 13. The slice arithmetic below depends on this.
        int64_t p1 = parser->GetCurrPos();
        int64_t p2 = 0;
        int64_t p3 = NoPosition;
        bool mustWrap = false;
        bool combined = false;
        // The select list, up to FROM. A statement ends at its first top-level ";":
        // the count must not reach into the next one, which would then run twice.
        for (;;) {
            code = SkipAtTopLevel(*parser, [](int32_t c, const std::string& lexem) {
                return c == lxAll || c == lxDistinct || c == lxTop || c == lxFrom || c == lxSelect ||
                       c == lxSemicolon || IsSetOperator(c, lexem);
            });
            if (code == lcEnd)
                break;
            if (code == lxFrom) {
                p2 = parser->GetCurrPos();
                break;
            }
            // For "SELECT 1; SELECT a FROM t" p3 is 9 and p2 stays 0, so only "SELECT 1" is
            // counted and the second statement is dropped.
            if (code == lxSemicolon) {
                p3 = parser->GetCurrPos();
                break;
            }
            if (code == lxSelect) {
                // A SELECT that a set operator joined belongs to the same query.
                if (!combined)
                    p1 = parser->GetCurrPos();
            } else if (IsSetOperator(code, parser->Lexem())) {
                // "SELECT 1 UNION SELECT a FROM t" counts the whole union.
                mustWrap = true;
                combined = true;
            } else {
                // ALL, DISTINCT and TOP arrive here. DISTINCT and TOP change how many rows come
                // back, so the select list has to survive inside a derived table instead of being
                // replaced by COUNT(*).
                mustWrap = true;
            }
        }
        if (p2 > 0) {
            for (;;) {
                code = SkipAtTopLevel(*parser, [](int32_t c, const std::string& lexem) {
                    return c == lxGroup || c == lxSemicolon || IsSetOperator(c, lexem);
                });
                if (code == lcEnd)
                    break;
                if (code == lxSemicolon) {
                    p3 = parser->GetCurrPos();
                    break;
                }
                // After GROUP BY a plain COUNT(*) would give one number per group, and after a set
                // operator it would cover only one of the queries. Both need the wrapped form.
                mustWrap = true;
            }
        }
        // The last character that belongs to the statement: the one before the semicolon, or the
        // end of the text.
        const int64_t end = std::min<int64_t>(p3 - 1, static_cast<int64_t>(text.size()));
        // "SELECT DISTINCT a FROM t" becomes a count over (SELECT DISTINCT a FROM t) q. Without a
        // FROM, as in "SELECT 1", the alias f is added because each column of a derived table
        // needs a name.
        if (p2 == 0 || mustWrap) {
            text = Slice(text, 1, p1) + " COUNT(*) AS FCOUNT FROM (SELECT " + Slice(text, p1 + 1, end - p1) +
                   (mustWrap ? ") q" : " f) q");
        } else {
            // Starts at the character before FROM, so the separating blank comes along. For
            // "SELECT a FROM t" that is position 9 with length 15 - 9 + 1 = 7, giving " FROM t".
            const std::string rest = Slice(text, p2 - 4, end - (p2 - 4) + 1);
            if (GetProvider() == prCompact || hasWith)
                text = Slice(text, 1, p1) + " COUNT(*) AS FCOUNT " + rest;
            else
                text = Slice(text, 1, p1 - 6) + "SELECT COUNT(*)" + rest;
        }
    }
    HeaderSB().Append(text);
    return text;
}

// ---- single statements -----------------------------------------------------------------------

std::string TCustomMSSQLGenerator::GenerateEmptyTableSQL(const std::string& tableName) {
    // TRUNCATE TABLE fires no delete triggers, resets the identity counter, and is refused by the
    // server while a foreign key references the table.
    return "TRUNCATE TABLE " + GetSQLInfo()->NormalizeName(tableName, false, false);
}

std::string TCustomMSSQLGenerator::GetFieldTableName(TFieldDesc* field) {
    std::string catalog;
    std::string schema;
    std::string table;
    GetFieldBaseNames(field, catalog, schema, table);
    TSQLInfo* info = GetSQLInfo();
    // The quotes come off first so that [Sales] and Sales compare as the same database.
    if (info->IsQuoted(catalog))
        catalog = info->UnQuote(catalog);
    const std::string database = info->NormalizeName(GetCurrentDatabase(), false, true);
    const bool otherDatabase = !catalog.empty() && !SameText(catalog, database);
    // Parts as the server reports them: a "." or a bracket inside one must not split
    // or end the name when the parts are joined and written into SQL.
    if (auto* msInfo = dynamic_cast<TMSSQLInfo*>(info)) {
        for (std::string* part : {&catalog, &schema, &table}) {
            if (!part->empty() && !msInfo->IsQuoted(*part))
                *part = msInfo->QuoteNamePart(*part);
        }
    }
    // The catalog is left out when it matches the current database: the result is then [dbo].[t],
    // not [db].[dbo].[t].
    return FullTableName(otherDatabase ? catalog : std::string(), schema, table);
}

// ---- data-modification statements -------------------------------------------------------------

void TCustomMSSQLGenerator::GenerateInsertSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                              const TFieldDescArray& dataFields, bool modifiedFieldsOnly,
                                              int32_t index) {
    TJmSQLGenerator::GenerateInsertSQL(paramsInfo, keyFields, dataFields, modifiedFieldsOnly, index);
    const std::string table = NormalizeName(TableInfo()->TableName(), QuoteNamesOption());
    const bool compact = IsCompactServer();
    // No fields after the base generator has run means the insert has no value to set, and an
    // empty column list is not valid SQL.
    if (FieldsSB().Length() == 0) {
        if (!compact) {
            // Drops the pieces the base generator wrote, as DEFAULT VALUES replaces the column and
            // value lists altogether.
            Clear();
            HeaderSB().Append("INSERT INTO " + table + " DEFAULT VALUES");
        } else {
            // The compact edition has no DEFAULT VALUES: every writable column gets
            // its default by name.
            for (TFieldDesc* field : dataFields) {
                if (field->ReadOnly())
                    continue;
                // Both lists get their separator in the same step, which keeps names and values
                // paired.
                if (FieldsSB().Length() > 0) {
                    FieldsSB().Append(", ");
                    ValuesSB().Append(", ");
                }
                FieldsSB().Append(GetFieldNameForSQL(field, false));
                ValuesSB().Append("DEFAULT");
            }
        }
    }
    TFieldDesc* identity = RecordSet()->IdentityField();
    if (identity == nullptr || !IdentityReadBack || compact)
        return;
    const int32_t cursorType = GetCursorType();
    if (cursorType != ctDefaultResultSet && cursorType != ctBaseTable)
        return;
    // Adds a second statement to the batch that assigns the new identity value to an input/output
    // parameter, so that it comes back with the insert itself.
    FooterSB().Append("\r\nSET ");
    AddParam(paramsInfo, FooterSB(), identity, _stInsert, pdInputOutput, -1, false, true);
    FooterSB().Append(" = ");
    // SCOPE_IDENTITY and IDENT_CURRENT came with version 8; older servers have only @@Identity.
    if (GetServerMajorVersion() < 8) {
        FooterSB().Append("@@Identity");
        return;
    }
    // The three differ in what they see. SCOPE_IDENTITY is limited to this session and scope,
    // @@Identity also picks up inserts made by triggers, and IDENT_CURRENT reports the table's
    // last value from any session.
    switch (IdentityFunction) {
    case vfIdentCurrent:
        // The name is text inside a string literal here, not an identifier.
        FooterSB().Append(
            "IDENT_CURRENT('" +
            DoubleSingleQuotes(GetSQLInfo()->NormalizeName(TableInfo()->TableName(), false, false)) + "')");
        break;
    case vfIdentity:
        FooterSB().Append("@@Identity");
        break;
    default:
        FooterSB().Append("SCOPE_IDENTITY()");
        break;
    }
}

void TCustomMSSQLGenerator::GenerateLockSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                            const TFieldDescArray& dataFields, int32_t index) {
    // Indexed by lock type, then by locked object: an exclusive table lock is Hints[1][1], "WITH
    // (TABLOCKX, HOLDLOCK)". HOLDLOCK keeps the lock until the transaction ends.
    static const char* const Hints[2][2] = {
        {"WITH (UPDLOCK, ROWLOCK, HOLDLOCK)", "WITH (UPDLOCK, TABLOCK, HOLDLOCK)"},
        {"WITH (ROWLOCK, XLOCK)", "WITH (TABLOCKX, HOLDLOCK)"},
    };
    const int type = LockType == iltExclusive ? 1 : 0;
    const int object = LockObject == iloTable ? 1 : 0;
    HeaderSB().Append("SELECT * FROM " + NormalizeName(TableInfo()->TableName(), QuoteNamesOption()) + "\n");
    MiddleSB().Append(std::string(Hints[type][object]) + "\nWHERE\n  ");
    // A row lock needs the key conditions to find its row. For a table the condition matches
    // nothing, so no key is bound and no data is returned.
    if (object == 0)
        GenerateConditions(paramsInfo, ConditionSB(), _stLock, keyFields, dataFields, index);
    else
        ConditionSB().Append("1 = 0");
}

// ---- refresh ---------------------------------------------------------------------------------

void TCustomMSSQLGenerator::GenerateRefreshSQLSelectPart(const TFieldDescArray& keyFields,
                                                         const TFieldDescArray& dataFields) {
    TJmSQLGenerator::GenerateRefreshSQLSelectPart(keyFields, dataFields);
    TFieldDesc* timestamp = GetTimestampField();
    if (timestamp == nullptr)
        return;
    // The base list may be empty, and a leading comma would break the statement.
    if (FieldsSB().Length() > 0)
        FieldsSB().Append(", ");
    // The alias is made from the field's index in the record set, which ties the returned column
    // to its field whatever its place in the select list.
    FieldsSB().Append(GetFieldNameForSQL(timestamp, false) + " AS " +
                      IndexToFieldAlias(IntToStr(RecordSet()->Fields().IndexOf(timestamp))));
}

void TCustomMSSQLGenerator::GenerateRefreshSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                               const TFieldDescArray& dataFields) {
    Variant byCommand;
    Variant byRecordSet;
    if (Command() != nullptr)
        Command()->GetProp(31, byCommand);
    RecordSet()->GetProp(propRefreshWithSQL, byRecordSet);
    // Either property being set is enough to select all fields; the base refresh runs only when
    // both are off.
    if (!byCommand.AsBoolean() && !byRecordSet.AsBoolean()) {
        TJmSQLGenerator::GenerateRefreshSQL(paramsInfo, keyFields, dataFields);
        return;
    }
    AddRefreshSelectListAllFields();
}

void TCustomMSSQLGenerator::GenerateConditions(TJmParamsInfo& paramsInfo, AnsiStringBuilder& sb,
                                               _TStatementType statementType,
                                               const TFieldDescArray& keyFields,
                                               const TFieldDescArray& dataFields, int32_t index) {
    // Only the quick refresh is conditioned on the timestamp; the other statement types, including
    // the lock and FILESTREAM ones, use the base conditions.
    if (statementType != _stRefreshQuick) {
        TJmSQLGenerator::GenerateConditions(paramsInfo, sb, statementType, keyFields, dataFields, index);
        return;
    }
    TFieldDesc* timestamp = GetTimestampField();
    if (timestamp == nullptr)
        Service()->RaiseError(MSConsts::STimestampFieldRequired);
    auto* qvField = dynamic_cast<TQvFieldDesc*>(timestamp);
    const uint64_t highest = GetMaxTimestamp(qvField != nullptr ? qvField->TableInfo : nullptr);
    // Sixteen digits and the terminator take 17 of the 24 bytes. The fixed width matches the eight
    // bytes of a timestamp: 2001 is written 0x00000000000007D1, and rows with a higher value are
    // the ones selected.
    char hex[24];
    std::snprintf(hex, sizeof hex, "%016" PRIX64, highest);
    sb.Append(GetFieldNameForSQL(timestamp, true) + " > 0x" + hex);
}

// ---- FILESTREAM ------------------------------------------------------------------------------

std::string TCustomMSSQLGenerator::GenerateFileStreamSQL(const std::string& fieldName,
                                                         TJmParamsInfo& paramsInfo) {
    Assert(RecordSet() != nullptr, "GenerateFileStreamSQL: no record set");
    TKeyAndDataFields fields;
    RecordSet()->GetKeyAndDataFields(fields, false, false);
    TQvTableInfo* table = RecordSet()->GetUpdatingTableInfo();
    if (table == nullptr || table->TableName().empty())
        Service()->RaiseError(JmSQLGeneratorConsts::SBadTableInfoName);
    if (fieldName.empty())
        Service()->RaiseError(MSConsts::SFieldNameNotDefined);
    // The builders and the parameter list are emptied together, so that markers and parameters of
    // an earlier statement can't mix with this one.
    Clear();
    paramsInfo.Clear();
    // The server returns NULL as the transaction context when no transaction is open, so the
    // statement has to run inside one for the file to be opened.
    HeaderSB().Append("SELECT " + NormalizeName(fieldName, QuoteNamesOption()) +
                      ".PathName(), GET_FILESTREAM_TRANSACTION_CONTEXT()\n");
    MiddleSB().Append("FROM " + NormalizeName(table->TableName(), QuoteNamesOption()) + "\nWHERE ");
    GenerateConditions(paramsInfo, ConditionSB(), _stCustom, fields.KeyFieldDescs, fields.DataFieldDescs, -1);
    return AssembleSQL();
}

} // namespace tessaly
