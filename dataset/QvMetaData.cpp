/*
 * Turns a catalogue request into rows of one reusable in-memory result. GetMetaData drops the row
 * buffers, closes both data objects and normalizes the kind; InternalGetMetaData then picks a
 * handler. A base handler lays out the result, opens it, allocates the helper's buffer, appends
 * rows one at a time and rewinds. Layouts and restriction names come from static tables, and
 * TDataHelper moves values between a record buffer and its data object by field number. The order
 * matters because a buffer is sized for one layout, and its objects are released through that same
 * layout.
 */
#include "dataset/QvMetaData.h"

#include <algorithm>
#include <cstring>

#include "datatypes/QvCompareUtils.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormatSettings.h"

namespace tessaly {

namespace {

// The result object: an in-memory record set whose layout survives closing, so each
// kind lays it out once per request.
class TQvMetaDataResult : public TMemData {
    TESSALY_CLASS(TQvMetaDataResult, TMemData)
public:
    TQvMetaDataResult() = default;
};

// One column of a fixed layout. A Length of -1 reaches AddField as "no declared length", and a
// column's place in its list becomes its field number, counted from 1.
struct TMetaColumn {
    const char* Name;
    uint16_t DataType;
    int32_t Length;
};

using TMetaLayout = std::vector<TMetaColumn>;

// The function-local static is built on the first call and kept, so the returned reference stays
// valid for later requests. The other layout functions work the same way.
const TMetaLayout& MetaDataKindsLayout() {
    static const TMetaLayout layout = {{"METADATA_NAME", dtString, 50}};
    return layout;
}

const TMetaLayout& RestrictionsLayout() {
    static const TMetaLayout layout = {{"METADATA_NAME", dtString, 50}, {"RESTRICTION_NAME", dtString, 50}};
    return layout;
}

// TABLE_NAME is field 3 and TABLE_TYPE field 4. A column inserted before them would shift the
// numbers that code passes to SetFieldValue and CopyRecord, so new columns belong at the end.
const TMetaLayout& TablesLayout() {
    static const TMetaLayout layout = {{"TABLE_CATALOG", dtString, 100},
                                       {"TABLE_SCHEMA", dtString, 100},
                                       {"TABLE_NAME", dtString, 100},
                                       {"TABLE_TYPE", dtString, 50}};
    return layout;
}

// POSITION is field 5, the type description runs from field 6 to 9, and DEFAULT_VALUE is field 11,
// a memo without a declared length rather than a bounded string.
const TMetaLayout& ColumnsLayout() {
    static const TMetaLayout layout = {
        {"TABLE_CATALOG", dtString, 100}, {"TABLE_SCHEMA", dtString, 100}, {"TABLE_NAME", dtString, 100},
        {"COLUMN_NAME", dtString, 100},   {"POSITION", dtInt32, -1},       {"DATA_TYPE", dtString, 50},
        {"DATA_LENGTH", dtInt32, -1},     {"DATA_PRECISION", dtInt32, -1}, {"DATA_SCALE", dtInt32, -1},
        {"NULLABLE", dtInt32, -1},        {"DEFAULT_VALUE", dtMemo, -1}};
    return layout;
}

const TMetaLayout& ProceduresLayout() {
    static const TMetaLayout layout = {{"PROCEDURE_CATALOG", dtString, 100},
                                       {"PROCEDURE_SCHEMA", dtString, 100},
                                       {"PROCEDURE_NAME", dtString, 100},
                                       {"PROCEDURE_TYPE", dtString, 50}};
    return layout;
}

// Fields 1 to 3 identify the procedure and field 4 the parameter. DIRECTION is declared with 10
// characters, so longer words would not fit its declared length.
const TMetaLayout& ProcedureParametersLayout() {
    static const TMetaLayout layout = {{"PROCEDURE_CATALOG", dtString, 100},
                                       {"PROCEDURE_SCHEMA", dtString, 100},
                                       {"PROCEDURE_NAME", dtString, 100},
                                       {"PARAMETER_NAME", dtString, 100},
                                       {"POSITION", dtInt32, -1},
                                       {"DIRECTION", dtString, 10},
                                       {"DATA_TYPE", dtString, 50},
                                       {"DATA_LENGTH", dtInt32, -1},
                                       {"DATA_PRECISION", dtInt32, -1},
                                       {"DATA_SCALE", dtInt32, -1}};
    return layout;
}

// The table is named by fields 1 to 3 and the index by fields 4 to 6, so an index can carry a
// catalogue and schema of its own. UNIQUE is an integer, not a boolean.
const TMetaLayout& IndexesLayout() {
    static const TMetaLayout layout = {{"TABLE_CATALOG", dtString, 100}, {"TABLE_SCHEMA", dtString, 100},
                                       {"TABLE_NAME", dtString, 100},    {"INDEX_CATALOG", dtString, 100},
                                       {"INDEX_SCHEMA", dtString, 100},  {"INDEX_NAME", dtString, 100},
                                       {"UNIQUE", dtInt32, -1}};
    return layout;
}

// The first six columns match IndexesLayout, so both kinds identify an index by the same field
// numbers; fields 7 to 9 describe one column of it. SORT_ORDER has room for four characters,
// enough for "DESC".
const TMetaLayout& IndexColumnsLayout() {
    static const TMetaLayout layout = {
        {"TABLE_CATALOG", dtString, 100}, {"TABLE_SCHEMA", dtString, 100},  {"TABLE_NAME", dtString, 100},
        {"INDEX_CATALOG", dtString, 100}, {"INDEX_SCHEMA", dtString, 100},  {"INDEX_NAME", dtString, 100},
        {"COLUMN_NAME", dtString, 100},   {"COLUMN_POSITION", dtInt32, -1}, {"SORT_ORDER", dtString, 4}};
    return layout;
}

// Fields 6 to 8 name an index and correspond to fields 4 to 6 of IndexesLayout, so the numbers
// differ although the column names are the same.
const TMetaLayout& ConstraintsLayout() {
    static const TMetaLayout layout = {{"TABLE_CATALOG", dtString, 100},   {"TABLE_SCHEMA", dtString, 100},
                                       {"TABLE_NAME", dtString, 100},      {"CONSTRAINT_NAME", dtString, 100},
                                       {"CONSTRAINT_TYPE", dtString, 100}, {"INDEX_CATALOG", dtString, 100},
                                       {"INDEX_SCHEMA", dtString, 100},    {"INDEX_NAME", dtString, 100}};
    return layout;
}

// The first four columns match ConstraintsLayout, so a constraint is identified by the same field
// numbers in both kinds.
const TMetaLayout& ConstraintColumnsLayout() {
    static const TMetaLayout layout = {{"TABLE_CATALOG", dtString, 100}, {"TABLE_SCHEMA", dtString, 100},
                                       {"TABLE_NAME", dtString, 100},    {"CONSTRAINT_NAME", dtString, 100},
                                       {"COLUMN_NAME", dtString, 100},   {"COLUMN_POSITION", dtInt32, -1}};
    return layout;
}

// The base's GetDatabases raises the unsupported-kind error, so this layout serves a driver that
// overrides it.
const TMetaLayout& DatabasesLayout() {
    static const TMetaLayout layout = {{"DATABASE_NAME", dtString, 100}};
    return layout;
}

// The kinds the base lists, before sorting.
constexpr const char* CBaseKinds[] = {"MetaDataKinds", "Restrictions",        "Tables",  "Columns",
                                      "Procedures",    "ProcedureParameters", "Indexes", "IndexColumns",
                                      "Constraints",   "ConstraintColumns"};

// Kind holds the normalized spelling because the lookup compares with == and folds no case. Names
// go to the caller in the order they have here.
struct TKindRestrictions {
    const char* Kind;
    std::vector<const char*> Names;
};

// "restrictions" first, then the others in the order a kind table lists them.
const std::vector<TKindRestrictions>& RestrictionTable() {
    // A key with capitals would never match a normalized kind. "metadatakinds" has no entry, so
    // its restriction list comes out empty.
    static const std::vector<TKindRestrictions> table = {
        {"restrictions", {"METADATA_NAME"}},
        {"tables", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE"}},
        {"columns", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"}},
        {"procedures", {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PROCEDURE_TYPE"}},
        {"procedureparameters",
         {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PARAMETER_NAME"}},
        {"indexes", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME"}},
        {"indexcolumns", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME"}},
        {"constraints",
         {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE"}},
        {"constraintcolumns",
         {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME"}}};
    return table;
}

// A kind as requests compare it: without the blanks and control characters around it,
// the ASCII letters lower-cased.
std::string NormalizeKind(const std::string& kind) {
    // " Tables " becomes "tables", the spelling that the dispatch table and the restriction table
    // hold.
    return LowerCase(TrimText(kind));
}

// The items of a comma-separated type list, trimmed and upper-cased; empty items kept.
std::vector<std::string> SplitTypes(const std::string& objectTypes) {
    // "table, view" gives "TABLE" and "VIEW", "a," gives "A" and an empty item, and an empty text
    // gives one empty item. Callers decide what an empty item means.
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t comma = objectTypes.find(',', start);
        const std::string_view item =
            std::string_view(objectTypes)
                .substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        items.push_back(UpperCase(TrimText(item)));
        // The last item has no comma behind it, so the test comes after the push; otherwise that
        // item would be lost. After a trailing comma, start equals the text's size, which substr
        // accepts and answers with an empty view.
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

// The record's bytes an AddField size table gives a value of that type; the slot
// adds what the record layout keeps beside it (the length prefix of text and binary
// values), so a value of the declared length never reaches the next field.
int32_t DeclaredValueSize(uint16_t dataType, int32_t length) {
    // A dtString of length 50 gives 51 bytes and a dtWideString of length 50 gives 102, each with
    // room for a terminator. Types without a case get 8, which AddField raises when the record
    // layout asks for more.
    switch (dataType) {
    case dtString:
        return length + 1;
    case dtWideString:
        return (length + 1) * 2;
    case dtInt8:
    case dtUInt8:
    case dtBoolean:
        return 1;
    case dtInt16:
    case dtUInt16:
        return 2;
    case dtInt32:
        return 4;
    default:
        return 8;
    }
}

} // namespace

// ---- TDataHelper --------------------------------------------------------------------

TDataHelper::~TDataHelper() {
    // Releasing an unappended row goes through FData, so the data object has to outlive its
    // helper.
    FreeBuffer();
}

// The old buffer goes first, so a repeated call does not leak it. RecordSize is read here, which
// is why a changed layout needs a new call.
void TDataHelper::AllocBuffer() {
    FreeBuffer();
    FData->AllocRecBuf(FRecBuf);
    // The zero fill keeps a field read before the first InitRecord or NextRecord from seeing
    // indeterminate bytes.
    std::memset(FRecBuf, 0, static_cast<size_t>(std::max(FData->RecordSize(), 1)));
}

void TDataHelper::FreeBuffer() {
    if (FRecBuf == nullptr)
        return;
    // The owned objects are reached through the buffer, so they have to go before the buffer
    // itself does.
    DropOwnedValues();
    TData::FreeRecBuf(FRecBuf);
    FRecBuf = nullptr;
}

// The flag, not the buffer's content, decides whether anything is freed: after NextRecord or
// AppendRecord the same bytes refer to objects that belong to the data. Clearing it makes a second
// call do nothing.
void TDataHelper::DropOwnedValues() {
    if (FOwnsValues && FRecBuf != nullptr)
        FData->FreeComplexFields(FRecBuf, true);
    FOwnsValues = false;
}

void TDataHelper::InitRecord() {
    Assert(FRecBuf != nullptr, "TDataHelper.InitRecord before AllocBuffer");
    // Objects of a row that was begun but never appended are freed first; FData->InitRecord would
    // otherwise overwrite the only references to them.
    DropOwnedValues();
    FData->InitRecord(FRecBuf);
    if (FData->HasComplexFields()) {
        FData->CreateComplexFields(FRecBuf, true);
        // From here until AppendRecord succeeds, this helper has to free the new objects.
        FOwnsValues = true;
    }
}

void TDataHelper::AppendRecord() {
    Assert(FRecBuf != nullptr, "TDataHelper.AppendRecord before AllocBuffer");
    // If this throws, FOwnsValues is still true and the objects are freed with the buffer. The
    // flag is therefore cleared only after the row is stored.
    FData->AppendRecord(FRecBuf);
    // The stored row owns the buffer's objects now.
    FOwnsValues = false;
}

bool TDataHelper::NextRecord() {
    Assert(FRecBuf != nullptr, "TDataHelper.NextRecord before AllocBuffer");
    // A row read in only points at the data's own objects.
    DropOwnedValues();
    // The end is known only after the attempt to read, so on false the buffer holds no new row.
    // This suits a loop of the form while (NextRecord()).
    FData->GetNextRecord(FRecBuf);
    return !FData->GetEof();
}

// Field number 1 maps to list index 0. The number is not checked here.
TFieldDesc* TDataHelper::Field(int32_t fieldNo) const {
    return FData->Fields().GetItem(fieldNo - 1);
}

void TDataHelper::GetFieldValue(int32_t fieldNo, Variant& value) {
    // The reset keeps the value of an earlier field from surviving when a caller reuses one
    // Variant for several reads, as CopyRecord does.
    value = Variant();
    FData->GetFieldAsVariant(Field(fieldNo), FRecBuf, value);
}

Variant TDataHelper::GetFieldValue(int32_t fieldNo) {
    Variant value;
    GetFieldValue(fieldNo, value);
    return value;
}

void TDataHelper::SetFieldValue(int32_t fieldNo, const Variant& value) {
    FData->PutFieldAsVariant(Field(fieldNo), FRecBuf, value);
}

// ---- TQvMetaData: construction --------------------------------------------------------

void TQvMetaData::Init() {
    // Created before the helpers, which keep raw pointers to the data objects. Neither object may
    // be replaced later without rebuilding its helper.
    FResultData = TData::Create<TQvMetaDataResult>();
    // Closing keeps the layout of the last kind.
    FResultData->SetCreateFieldsOnOpen(false);
    // This virtual call reaches the driver's override because Create runs Init after the
    // constructor has finished; inside the base constructor it would not.
    FRecordSet = CreateRecordSet();
    Assert(FRecordSet != nullptr, "TQvMetaData.CreateRecordSet made no record set");
    // Catalogue columns are read as the server describes them, never remapped.
    if (FRecordSet->MapRules() != nullptr)
        FRecordSet->MapRules()->Enabled = false;
    FRecordSet->SetProp(propFetchAll, Variant(true));
    FRecordSet->SetProp(propInlineLongValues, Variant(false));
    FResultHelper = std::make_unique<TDataHelper>(FResultData.get());
    FRecordSetHelper = std::make_unique<TDataHelper>(FRecordSet.get());
}

TQvMetaData::~TQvMetaData() = default;

// Being [[noreturn]], it lets functions that return TData* end with this call and no return
// statement.
void TQvMetaData::RaiseUnsupportedKind() {
    throw Exception(QvMetaDataConsts::SUnsupportedMetaDataKind);
}

// ---- requests -----------------------------------------------------------------------

TData* TQvMetaData::GetMetaData(TQvConnection* connection, TQvTransaction* transaction,
                                const std::string& metaDataKind, const TRestrictions& restrictions) {
    // The helpers' buffers belong to the layouts of the last request.
    FResultHelper->FreeBuffer();
    FRecordSetHelper->FreeBuffer();
    // Both objects are closed before the connection changes, and the rows of the previous request
    // go with them. A pointer from an earlier GetMetaData call is this same object, so a caller
    // must finish with one result before asking for the next.
    FResultData->Close();
    FRecordSet->Close();
    FRecordSet->SetConnection(connection);
    FRecordSet->SetTransaction(transaction);
    return InternalGetMetaData(NormalizeKind(metaDataKind), restrictions);
}

TData* TQvMetaData::InternalGetMetaData(const std::string& metaDataKind, const TRestrictions& restrictions) {
    using TRequest = TData* (TQvMetaData::*)(const TRestrictions&);
    // A call through a pointer to a virtual member still dispatches virtually, so the entry for
    // GetTables runs the driver's override. A kind listed here may still be refused, since several
    // base handlers only raise.
    static const std::pair<const char*, TRequest> requests[] = {
        {"restrictions", &TQvMetaData::GetRestrictions},
        {"tables", &TQvMetaData::GetTables},
        {"columns", &TQvMetaData::GetColumns},
        {"procedures", &TQvMetaData::GetProcedures},
        {"procedureparameters", &TQvMetaData::GetProcedureParameters},
        {"indexes", &TQvMetaData::GetIndexes},
        {"indexcolumns", &TQvMetaData::GetIndexColumns},
        {"constraints", &TQvMetaData::GetConstraints},
        {"constraintcolumns", &TQvMetaData::GetConstraintColumns},
        {"databases", &TQvMetaData::GetDatabases},
        {"datatypes", &TQvMetaData::GetDataTypes},
        {"users", &TQvMetaData::GetUsers},
        {"roles", &TQvMetaData::GetRoles},
        {"userdefinedtypes", &TQvMetaData::GetUserDefinedTypes},
        {"packages", &TQvMetaData::GetPackages},
    };
    if (metaDataKind.empty() || metaDataKind == "metadatakinds")
        return GetMetaDataKinds();
    for (const auto& [name, request] : requests)
        if (metaDataKind == name)
            return (this->*request)(restrictions);
    // GetMetaData has already closed the previous result by now, so an unknown kind leaves the
    // result closed instead of showing old rows.
    RaiseUnsupportedKind();
}

// Works on a copy of the names and then refills the list. The base kinds come out with "Columns"
// first and "Tables" last, and "ConstraintColumns" before "Constraints".
void TQvMetaData::SortKindNames(TStrings& list) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < list.Count(); ++i)
        names.push_back(list[i]);
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return CompareTextA(a, b) < 0; });
    list.Clear();
    for (const std::string& name : names)
        list.Add(name);
}

void TQvMetaData::InternalGetMetaDataKindsList(TStringList& list) {
    list.Clear();
    for (const char* kind : CBaseKinds)
        list.Add(kind);
    // GetMetaDataKindsList does not sort, so an override that adds kinds after calling this has to
    // sort the list again.
    SortKindNames(list);
}

void TQvMetaData::GetMetaDataKindsList(TStrings& list) {
    // The names are gathered in a local list, so the caller's list keeps its content if the
    // virtual call throws.
    TStringList kinds;
    InternalGetMetaDataKindsList(kinds);
    list.Clear();
    list.AddStrings(kinds);
}

// Expects a normalized kind. An unknown kind leaves the list empty and raises nothing.
void TQvMetaData::InternalGetRestrictionsList(TStrings& list, const std::string& metaDataKind) {
    list.Clear();
    for (const TKindRestrictions& entry : RestrictionTable())
        if (metaDataKind == entry.Kind) {
            for (const char* name : entry.Names)
                list.Add(name);
            return;
        }
}

void TQvMetaData::GetRestrictionsList(TStrings& list, const std::string& metaDataKind) {
    TStringList names;
    InternalGetRestrictionsList(names, NormalizeKind(metaDataKind));
    list.Clear();
    list.AddStrings(names);
}

// Builds one row per kind name. The layout has to be complete before Open, and the result open
// before AllocBuffer, because the buffer takes the record size at that moment.
TData* TQvMetaData::GetMetaDataKinds() {
    TStringList kinds;
    GetMetaDataKindsList(kinds);
    CreateMetaDataKindsFields();
    FResultData->Open();
    FResultHelper->AllocBuffer();
    for (int32_t i = 0; i < kinds.Count(); ++i) {
        FResultHelper->InitRecord();
        FResultHelper->SetFieldValue(1, Variant(kinds[i]));
        FResultHelper->AppendRecord();
    }
    // Appending leaves the position to the data object, so the result is rewound for the caller to
    // start at the first row.
    FResultData->SetToBegin();
    return FResultData.get();
}

TData* TQvMetaData::GetRestrictions(const TRestrictions& restrictions) {
    // The filter is METAINFO_NAME, not the METADATA_NAME the rows carry.
    const std::string filter = NormalizeKind(restrictions.Values("METAINFO_NAME"));
    CreateRestrictionsFields();
    FResultData->Open();
    FResultHelper->AllocBuffer();
    // Adds one row per restriction name of a kind, so "tables" gives four rows and a kind without
    // restrictions gives none. The lookup normalizes the kind, while the row shows listedKind as
    // passed.
    auto addRows = [this](const std::string& kind, const std::string& listedKind) {
        TStringList names;
        GetRestrictionsList(names, kind);
        for (int32_t i = 0; i < names.Count(); ++i) {
            FResultHelper->InitRecord();
            FResultHelper->SetFieldValue(1, Variant(listedKind));
            FResultHelper->SetFieldValue(2, Variant(names[i]));
            FResultHelper->AppendRecord();
        }
    };
    // Without a filter the rows carry the listed spelling, such as "Tables"; with one they carry
    // the normalized "tables". The base tables give 35 rows unfiltered, and an unknown filter
    // gives an open result without rows.
    if (filter.empty()) {
        TStringList kinds;
        GetMetaDataKindsList(kinds);
        for (int32_t i = 0; i < kinds.Count(); ++i)
            addRows(kinds[i], kinds[i]);
    } else {
        addRows(filter, filter);
    }
    FResultData->SetToBegin();
    return FResultData.get();
}

// ---- layouts ------------------------------------------------------------------------

void TQvMetaData::AddField(const std::string& name, uint16_t dataType, int32_t length) {
    // The unique_ptr keeps the descriptor until the field list takes it, so an exception in a
    // setter does not leak it.
    std::unique_ptr<TFieldDesc> field = std::make_unique<TFieldDesc>(FRecordSet->GetClass());
    field->SetName(name);
    field->SetActualName(name);
    field->SetDataType(dataType);
    // The length is clamped to 16 bits: 50 stays 50, 70000 becomes 65535, and -1 becomes 0.
    const uint16_t declared = length > 0 ? static_cast<uint16_t>(std::min<int32_t>(length, UINT16_MAX)) : 0;
    // Never less than the record layout needs for the type: text keeps a length
    // prefix beside its characters and several types are wider than 8 bytes.
    field->SetSize(
        std::max(DeclaredValueSize(dataType, declared), FResultData->GetFieldDataSize(dataType, declared)));
    if (length > 0)
        field->SetLength(declared);
    TFieldDescs& fields = FResultData->Fields();
    // Taken before the descriptor is added, so the first field gets 1, in step with the 1-based
    // numbers of TDataHelper.
    field->SetFieldNo(static_cast<uint16_t>(fields.Count() + 1));
    fields.Add(field.release());
}

void TQvMetaData::ClearResultFields() {
    // A row begun on the old layout is released by that layout.
    FResultHelper->FreeBuffer();
    static_cast<TData*>(FResultData.get())->ClearFields();
}

void TQvMetaData::InitResultFields() {
    FResultData->InitFields();
}

// Each use defines one virtual member that empties the field list, adds the columns in table order
// and lets the result compute its record. A result buffer has to be allocated after such a call,
// since ClearResultFields frees the old one.
#define TESSALY_META_LAYOUT(Operation, Layout)                                                               \
    void TQvMetaData::Operation() {                                                                          \
        ClearResultFields();                                                                                 \
        for (const TMetaColumn& column : Layout())                                                           \
            AddField(column.Name, column.DataType, column.Length);                                           \
        InitResultFields();                                                                                  \
    }

TESSALY_META_LAYOUT(CreateMetaDataKindsFields, MetaDataKindsLayout)
TESSALY_META_LAYOUT(CreateRestrictionsFields, RestrictionsLayout)
TESSALY_META_LAYOUT(CreateTablesFields, TablesLayout)
TESSALY_META_LAYOUT(CreateColumnsFields, ColumnsLayout)
TESSALY_META_LAYOUT(CreateProceduresFields, ProceduresLayout)
TESSALY_META_LAYOUT(CreateProcedureParametersFields, ProcedureParametersLayout)
TESSALY_META_LAYOUT(CreateIndexesFields, IndexesLayout)
TESSALY_META_LAYOUT(CreateIndexColumnsFields, IndexColumnsLayout)
TESSALY_META_LAYOUT(CreateConstraintsFields, ConstraintsLayout)
TESSALY_META_LAYOUT(CreateConstraintColumnsFields, ConstraintColumnsLayout)
TESSALY_META_LAYOUT(CreateDatabasesFields, DatabasesLayout)

#undef TESSALY_META_LAYOUT

// ---- helpers for the driver's queries ---------------------------------------------------

void TQvMetaData::CopyRecord(const std::vector<int32_t>& sourceFieldNos,
                             const std::vector<int32_t>& destFieldNos) {
    // Surplus target numbers are ignored. Sources {1, 3} with targets {2, 5} copy field 1 to field
    // 2 and field 3 to field 5. The source buffer must hold a row and the target buffer one begun
    // with InitRecord.
    Assert(destFieldNos.size() >= sourceFieldNos.size(), "TQvMetaData.CopyRecord: fewer target fields");
    Variant value;
    for (size_t i = 0; i < sourceFieldNos.size(); ++i) {
        FRecordSetHelper->GetFieldValue(sourceFieldNos[i], value);
        FResultHelper->SetFieldValue(destFieldNos[i], value);
    }
}

void TQvMetaData::AddWhere(std::string& whereText, const std::string& name, const std::string& value,
                           bool addNull) {
    // An empty restriction means "not restricted", so it adds no condition unless the caller asks
    // for the IS NULL form.
    if (value.empty() && !addNull)
        return;
    // A restriction names an object the way SQL does: a quoted name is compared
    // without its quotes, an unquoted one in the server's identifier case.
    const std::string normalized = FRecordSet->GetCommand()->GetSQLInfo()->NormalizeName(value, false, true);
    if (normalized.empty() && !addNull)
        return;
    // The separator is written only once a condition is certain to follow, so whereText never ends
    // in a dangling AND.
    if (!whereText.empty())
        whereText += " AND ";
    // Tests the original value, not the normalized one, and is reached with an empty value only
    // when addNull is set.
    if (value.empty()) {
        whereText += name;
        whereText += " IS NULL";
        return;
    }
    whereText += name;
    whereText += ' ';
    whereText += FComparisonOperator;
    whereText += " '";
    // Each quote inside the value is doubled, since a single one would end the literal early. With
    // the operator "=", the name T.NAME and the normalized text O'NEIL, the result is T.NAME =
    // 'O''NEIL'.
    for (char c : normalized) {
        if (c == '\'')
            whereText += '\'';
        whereText += c;
    }
    whereText += '\'';
}

void TQvMetaData::ParseTypes(const std::string& objectTypes, TStringList& typesList) {
    std::vector<std::string> sorted;
    for (std::string& item : SplitTypes(objectTypes)) {
        if (item.empty())
            continue;
        // A binary search finds the place that keeps the list sorted, and an equal item, if
        // present, is exactly there. "view, table,,VIEW" therefore ends as TABLE, VIEW.
        auto at = std::lower_bound(
            sorted.begin(), sorted.end(), item,
            [](const std::string& a, const std::string& b) { return CompareTextA(a, b) < 0; });
        if (at == sorted.end() || CompareTextA(*at, item) != 0)
            sorted.insert(at, std::move(item));
    }
    typesList.Clear();
    for (const std::string& item : sorted)
        typesList.Add(item);
    // A text of only commas and blanks also ends here, since its empty items were skipped above.
    if (typesList.Count() == 0)
        typesList.Add("");
}

void TQvMetaData::ParseTypeFlags(std::vector<bool>& flags, const std::string& objectTypes,
                                 const std::vector<std::string>& allTypes) {
    // An empty text sets all flags. A text of blanks is not empty: it yields one empty item, which
    // matches no named type, so all flags stay false.
    flags.assign(allTypes.size(), objectTypes.empty());
    if (objectTypes.empty())
        return;
    // With the known types TABLE and VIEW, "view" gives {false, true}. Names that match no known
    // type are ignored, and for duplicates in allTypes only the first is flagged.
    for (const std::string& item : SplitTypes(objectTypes))
        for (size_t i = 0; i < allTypes.size(); ++i)
            if (UpperCase(allTypes[i]) == item) {
                flags[i] = true;
                break;
            }
}

} // namespace tessaly
