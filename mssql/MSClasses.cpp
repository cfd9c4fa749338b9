/*
 * Adapts field, loader column and parameter descriptors to SQL Server, and builds the text that
 * runs one statement for many parameter sets. SetValue converts a plain value to the form its data
 * type calls for; GetValue, GetNull and SetNull look through a stored blob object, or the first
 * item of a value array. For a batch the statement is trimmed and its markers are shifted to
 * match, then either the VALUES row of an INSERT or the whole statement is repeated. The batch
 * methods share one test for a repeatable row, so their answers agree when given the same
 * statement and parameter record.
 */
#include "mssql/MSClasses.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dataset/MemDataBlob.h"
#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSParser.h"
#include "runtime/CLRStringBuilder.h"
#include "runtime/QvSQLParser.h"

namespace tessaly {

namespace {

// Must match the code that the parser from TMSParser reports for the word, since FindValuesRow
// searches for it. With a mismatch no row is found and an INSERT is repeated as a whole statement.
constexpr int32_t lxValues = 158;

// The types for which GetNull and SetNull look into a stored blob object. dtXml belongs here, yet
// SetValue leaves it out of anyBlob, so the two sets are not interchangeable.
bool IsBlobType(uint16_t dataType) {
    return dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo || dataType == dtXml;
}

// Decides whether SetValue stores converted text as a wide or a narrow string.
bool IsWideType(uint16_t dataType) {
    return dataType == dtWideString || dataType == dtWideMemo || dataType == dtXml;
}

// The integer's own width, most significant byte first: what SQL Server's CAST of an
// integer to binary gives, so 258 as a 4-byte integer is 00 00 01 02.
bool IntegerToBigEndian(const Variant& value, Variant& bytes) {
    // The width follows the variant's own type, not the size of the number: 1 held as varInt64
    // gives eight bytes. For a type outside the list the result is false and bytes is left
    // untouched.
    int width = 0;
    switch (value.VType()) {
    case varShortInt:
    case varByte:
        width = 1;
        break;
    case varSmallint:
    case varWord:
        width = 2;
        break;
    case varInteger:
    case varLongWord:
        width = 4;
        break;
    case varInt64:
    case varUInt64:
        width = 8;
        break;
    default:
        return false;
    }
    // The shift falls by 8 per byte: for 258 in two bytes, a shift of 8 gives 01 and a shift of 0
    // gives 02.
    const uint64_t raw = value.RawUInt();
    uint8_t out[8];
    for (int i = 0; i < width; ++i)
        out[i] = static_cast<uint8_t>(raw >> (8 * (width - 1 - i)));
    bytes = Variant::FromBytes(out, static_cast<size_t>(width));
    return true;
}

// Characters at or below the blank, as the trimming of statement texts counts them.
bool IsTrimmed(char ch) {
    // The cast matters where char is signed: a byte of 0x80 or above would otherwise be negative
    // and be trimmed as if it were a blank.
    return static_cast<unsigned char>(ch) <= ' ';
}

// A marker's place in the trimmed text: [Start, End) as 0-based offsets.
struct TMarker {
    int64_t Start;
    int64_t End;
};

// Recorded positions are 1-based in the untrimmed text, and lead is the number of characters
// trimmed from its front. With lead 2, a marker recorded at 10 to 11 becomes the offsets 7 to 8.
std::vector<TMarker> MarkersOf(const TJmParamsInfo& paramsInfo, int64_t lead, int64_t length) {
    std::vector<TMarker> markers;
    for (int i = 0; i < paramsInfo.Count(); ++i) {
        const TJmParamInfo* info = paramsInfo.GetItem(i);
        const int64_t start = static_cast<int64_t>(info->StartPosition) - 1 - lead;
        const int64_t end = static_cast<int64_t>(info->EndPosition) - 1 - lead;
        // A record that does not fit inside the trimmed text is dropped, so nothing is rewritten
        // for it. An end equal to length is valid because End is exclusive.
        if (start >= 0 && end >= start && end <= length)
            markers.push_back({start, end});
    }
    // AppendWithMarkers copies forward from the end of one marker to the start of the next, so it
    // depends on text order, which the parameter record need not have.
    std::sort(markers.begin(), markers.end(),
              [](const TMarker& a, const TMarker& b) { return a.Start < b.Start; });
    return markers;
}

// Appends text[from, to) with every marker inside it written as "?".
void AppendWithMarkers(AnsiStringBuilder& builder, const std::string& text, int64_t from, int64_t to,
                       const std::vector<TMarker>& markers) {
    // Expects markers sorted by Start and not overlapping, since the length of each copied piece
    // is marker.Start minus pos. pos is the first character not yet written.
    int64_t pos = from;
    for (const TMarker& marker : markers) {
        // Markers that are not wholly inside the range are passed over, which lets the head, the
        // row and the tail of an INSERT share one marker list.
        if (marker.Start < from || marker.End > to)
            continue;
        builder.Append(text.substr(static_cast<size_t>(pos), static_cast<size_t>(marker.Start - pos)));
        builder.Append("?");
        pos = marker.End;
    }
    builder.Append(text.substr(static_cast<size_t>(pos), static_cast<size_t>(to - pos)));
}

// True when the statement ends inside a "--" comment: a ";" and a further copy
// written straight behind it would be commented out.
bool EndsInLineComment(const std::string& text) {
    // Comments are kept as lexems here, unlike in the other scans, and blanks are omitted so that
    // the last lexem seen is the last real piece of text.
    std::unique_ptr<TSQLParser> parser = TMSParser::Create(text);
    parser->SetOmitBlank(true);
    parser->SetOmitComment(false);
    parser->SetQuotedString(true);
    std::string lexem;
    std::string last;
    int32_t lastCode = lcEnd;
    for (int32_t code = parser->GetNext(lexem); code != lcEnd; code = parser->GetNext(lexem)) {
        lastCode = code;
        last = lexem;
    }
    // rfind with position 0 is a starts-with test. It tells a "--" comment, which runs to the end
    // of the line, from a block comment, which closes itself and needs no line break.
    return lastCode == lcComment && last.rfind("--", 0) == 0;
}

// Writes iters full copies, each closed by one semicolon: "DELETE FROM t WHERE a = ?" with iters 2
// gives "DELETE FROM t WHERE a = ?;DELETE FROM t WHERE a = ?;". A semicolon already at the end of
// the text is not doubled.
void AppendRepeated(AnsiStringBuilder& builder, const std::string& text, const std::vector<TMarker>& markers,
                    int32_t iters) {
    const auto length = static_cast<int64_t>(text.size());
    const bool endsWithSemicolon = !text.empty() && text.back() == ';';
    const bool needsLineBreak = !endsWithSemicolon && EndsInLineComment(text);
    for (int32_t i = 0; i < iters; ++i) {
        AppendWithMarkers(builder, text, 0, length, markers);
        // The break has to come before the semicolon, because a semicolon on the comment's own
        // line would be part of the comment.
        if (needsLineBreak)
            builder.Append("\r\n");
        if (!endsWithSemicolon)
            builder.Append(";");
    }
}

// The bounds of the one VALUES row of an INSERT as offsets of its "(" and ")"; false
// when the statement has no such row or a marker stands outside it (then the row
// cannot be repeated without binding the sets out of order).
bool FindValuesRow(const std::string& text, const std::vector<TMarker>& markers, int64_t& rowStart,
                   int64_t& rowEnd) {
    std::unique_ptr<TSQLParser> parser = TMSParser::Create(text);
    parser->SetOmitBlank(true);
    parser->SetOmitComment(true);
    parser->SetQuotedString(true);
    if (parser->SkipToCode(lxValues, false) == lcEnd || parser->SkipToCode(lxLeftBracket, false) == lcEnd)
        return false;
    rowStart = parser->GetCurrPos() - 1;
    // Stepping back lets the search for the closing bracket begin at the opening one, so that
    // brackets nested inside the row, as in "(ABS(?))", are paired off.
    parser->StepBack();
    if (parser->SkipToCode(lxRightBracket, true) == lcEnd)
        return false;
    rowEnd = parser->GetCurrPos() - 1;
    // The parser's positions are checked against the text itself before the caller slices by them.
    if (rowStart < 0 || rowEnd <= rowStart || text[static_cast<size_t>(rowStart)] != '(' ||
        text[static_cast<size_t>(rowEnd)] != ')')
        return false;
    // In "INSERT TOP (?) INTO t VALUES (?)" two sets hold four values, but repeating the row alone
    // would leave three markers. "VALUES (?),(?)" is refused too, as its second marker lies
    // outside the first row.
    return std::all_of(markers.begin(), markers.end(),
                       [&](const TMarker& m) { return m.Start > rowStart && m.End <= rowEnd; });
}

// The rows an INSERT's VALUES lists after the one at [rowStart, rowEnd]: they stay in
// the batch text beside the repeated row, and count against the server's bound on rows.
int32_t FurtherValuesRows(const std::string& text, int64_t rowEnd) {
    // Scanning starts just behind the first row's ")". For "VALUES (?),(1),(2)" the remaining text
    // is ",(1),(2)" and the result is 2; the count stops at the first lexem that is not a comma
    // followed by a bracketed row.
    std::unique_ptr<TSQLParser> parser = TMSParser::Create(text.substr(static_cast<size_t>(rowEnd) + 1));
    parser->SetOmitBlank(true);
    parser->SetOmitComment(true);
    parser->SetQuotedString(true);
    int32_t rows = 0;
    std::string lexem;
    while (parser->GetNext(lexem) != lcEnd && lexem == ",") {
        if (parser->GetNext(lexem) != lxLeftBracket)
            break;
        parser->StepBack();
        if (parser->SkipToCode(lxRightBracket, true) == lcEnd)
            break;
        ++rows;
    }
    return rows;
}

// A statement without the blanks around it, and its markers' places in that text.
struct TTrimmedStatement {
    std::string Text;
    std::vector<TMarker> Markers;
};

// The text and its marker offsets are made together because the offsets hold for this trimmed text
// only. A statement of nothing but blanks gives an empty text.
TTrimmedStatement Trimmed(const std::string& sql, const TJmParamsInfo& paramsInfo) {
    size_t first = 0;
    while (first < sql.size() && IsTrimmed(sql[first]))
        ++first;
    size_t last = sql.size();
    while (last > first && IsTrimmed(sql[last - 1]))
        --last;
    TTrimmedStatement statement{sql.substr(first, last - first), {}};
    statement.Markers =
        MarkersOf(paramsInfo, static_cast<int64_t>(first), static_cast<int64_t>(statement.Text.size()));
    return statement;
}

// The bounds of the VALUES row an INSERT repeats, when it has one to repeat.
bool RepeatableValuesRow(const TTrimmedStatement& statement, const TJmParamsInfo& paramsInfo,
                         int64_t& rowStart, int64_t& rowEnd) {
    // Without parameters there is nothing to bind per row, so the statement is treated as one to
    // repeat whole. rowStart and rowEnd are meaningful only when the result is true.
    return paramsInfo.Count() > 0 && FindValuesRow(statement.Text, statement.Markers, rowStart, rowEnd);
}

} // namespace

// ---------------------------------------------------------------- TMSFieldDesc

void TMSFieldDesc::Assign(const TFieldDesc& source) {
    TSqlFieldDesc::Assign(source);
    // A source of another descriptor class has no such names to give, so the names already held
    // here stay as they are.
    if (const auto* ms = dynamic_cast<const TMSFieldDesc*>(&source)) {
        FUDTAssemblyQualifiedName = ms->FUDTAssemblyQualifiedName;
        FUDTSchemaName = ms->FUDTSchemaName;
        FUDTTypeName = ms->FUDTTypeName;
        FUDTCatalogName = ms->FUDTCatalogName;
        FXmlSchemaCatalogName = ms->FXmlSchemaCatalogName;
        FXmlSchemaOwningSchema = ms->FXmlSchemaOwningSchema;
        FXmlSchemaCollectionName = ms->FXmlSchemaCollectionName;
    }
}

void TMSFieldDesc::SetUDTNames(const std::string& dbName, const std::string& schemaName,
                               const std::string& typeName, const std::string& assemblyQualifiedName) {
    FUDTAssemblyQualifiedName = assemblyQualifiedName;
    FUDTSchemaName = schemaName;
    FUDTTypeName = typeName;
    FUDTCatalogName = dbName;
}

void TMSFieldDesc::SetXmlSchemaNames(const std::string& dbName, const std::string& owningSchema,
                                     const std::string& collectionName) {
    FXmlSchemaCatalogName = dbName;
    FXmlSchemaOwningSchema = owningSchema;
    FXmlSchemaCollectionName = collectionName;
}

// ---------------------------------------------------------------- TMSLoaderColumn

void TMSLoaderColumn::SetDataType(uint16_t value) {
    // IsWide is read at the moment of the call, so it has to be set before the data type; setting
    // it afterwards does not convert a type already stored.
    if (IsWide && value == dtString)
        value = dtWideString;
    else if (IsWide && value == dtMemo)
        value = dtWideMemo;
    TSqlLoaderColumn::SetDataType(value);
}

// ---------------------------------------------------------------- TMSParamDesc

Variant TMSParamDesc::FirstValue() const {
    // The base getter is named explicitly because this class's GetValue calls FirstBlob, which
    // calls this method; a virtual call would recurse without end. An empty array gives an empty
    // Variant.
    Variant value = TParamDesc::GetValue();
    if (value.VType() == varVariantArrayRef) {
        const auto* items = static_cast<const TVariantArray*>(value.RawRef());
        return items != nullptr && !items->empty() ? (*items)[0] : Variant();
    }
    return value;
}

// Gives nullptr both when the value is no object and when the object is not a TBlob. GetBlob skips
// the second test and returns a shared object of any class.
TBlob* TMSParamDesc::FirstBlob() const {
    const Variant value = FirstValue();
    if (value.VType() != varObjectRef)
        return nullptr;
    return dynamic_cast<TBlob*>(TSharedObject::FromVariant(value));
}

TSharedObject* TMSParamDesc::GetBlob() const {
    const Variant value = FirstValue();
    return value.VType() == varObjectRef ? TSharedObject::FromVariant(value) : nullptr;
}

Variant TMSParamDesc::GetValue() const {
    // The base null state is asked, not this class's GetNull, so a blob that is null only in
    // itself is still read as text instead of being returned as an object. For an array whose
    // first item is a blob, the text of that item alone is returned.
    if (!TParamDesc::GetNull()) {
        if (TBlob* blob = FirstBlob())
            return blob->IsUnicode() ? Variant(blob->GetAsWideString()) : Variant(blob->GetAsString());
    }
    return TParamDesc::GetValue();
}

void TMSParamDesc::SetValue(const Variant& value) {
    const TVarType type = value.VType();
    // Arrays, empty and null values are stored unconverted; the items of an array are not brought
    // to the parameter's data type here.
    if (type == varVariantArrayRef || ((type & varArray) == varArray && (type & varTypeMask) == varVariant) ||
        value.IsEmpty() || value.IsNull()) {
        TParamDesc::SetValue(value);
        return;
    }
    const uint16_t dataType = GetDataType();
    // A date is kept as a whole day number with its time cut off: 45000.75 is stored as the
    // integer 45000.
    if (dataType == dtDate) {
        const double day = std::trunc(value.AsDateTime());
        TParamDesc::SetValue(Variant(static_cast<int64_t>(day)));
        return;
    }
    const bool isBytes = type == varByteArray;
    // Integers become big-endian bytes and strings become their raw characters, so "AB" is stored
    // as 41 42. Other values are stored as given, and a value that is already a byte array goes on
    // to the last line unchanged.
    if ((dataType == dtFixedBinary || dataType == dtVarBinary) && !isBytes) {
        Variant bytes;
        if (IntegerToBigEndian(value, bytes)) {
            TParamDesc::SetValue(bytes);
        } else if (VarIsStr(value)) {
            const std::string text = value.AsString();
            TParamDesc::SetValue(
                Variant::FromBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        } else {
            TParamDesc::SetValue(value);
        }
        return;
    }
    if (!isBytes && type != varObjectRef) {
        // Text conversion depends on direction: dtString, dtWideString and dtXml are converted for
        // input parameters only, while dtBlob, dtMemo and dtWideMemo are converted for every
        // direction.
        const bool inputText = GetParamType() == pdInput &&
                               (dataType == dtString || dataType == dtWideString ||
                                dataType == dtFixedBinary || dataType == dtVarBinary || dataType == dtBlob ||
                                dataType == dtMemo || dataType == dtWideMemo || dataType == dtXml);
        const bool anyBlob = dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo;
        if (inputText || anyBlob) {
            TParamDesc::SetValue(IsWideType(dataType) ? Variant(value.AsWideString())
                                                      : Variant(value.AsString()));
            return;
        }
    }
    TParamDesc::SetValue(value);
}

bool TMSParamDesc::GetNull() const {
    // With a blob object stored, the blob itself decides about null. An object that is not a TBlob
    // counts as null.
    if (IsBlobType(GetDataType()) && FirstValue().VType() == varObjectRef) {
        TBlob* blob = FirstBlob();
        return blob == nullptr || blob->IsNull();
    }
    return TParamDesc::GetNull();
}

void TMSParamDesc::SetNull(bool value) {
    // The blob is found through the stored value, so it is cleared before the base call changes
    // the null state. The object's content is emptied, which any other holder of the same blob
    // will see.
    if (value && IsBlobType(GetDataType())) {
        if (TBlob* blob = FirstBlob())
            blob->Clear();
    }
    TParamDesc::SetNull(value);
}

// ---------------------------------------------------------------- TMSSQLCommandHelper

void TMSSQLCommandHelper::GetBatchSQL(std::string& result, const std::string& sql, TParsedSQLType sqlType,
                                      const TJmParamsInfo& paramsInfo, int32_t iters) {
    // The text is copied before result is written, and sql is not read again, so a caller may pass
    // the same string for both.
    const TTrimmedStatement statement = Trimmed(sql, paramsInfo);
    const std::string& text = statement.Text;
    const std::vector<TMarker>& markers = statement.Markers;
    result = text;
    if (iters < 1)
        iters = 1;
    // The capacity is a hint; a huge product must not overflow into a negative size.
    const int64_t capacity = std::min<int64_t>(static_cast<int64_t>(text.size()) * iters + 16, 1 << 26);
    AnsiStringBuilder builder(static_cast<int32_t>(capacity));
    switch (sqlType) {
    case qtInsert: {
        int64_t rowStart = 0;
        int64_t rowEnd = 0;
        // With three sets, "INSERT INTO t (a) VALUES (?)" becomes "INSERT INTO t (a) VALUES
        // (?),(?),(?)". The text before and after the row is written once.
        if (RepeatableValuesRow(statement, paramsInfo, rowStart, rowEnd)) {
            AppendWithMarkers(builder, text, 0, rowStart, markers);
            for (int32_t i = 0; i < iters; ++i) {
                if (i > 0)
                    builder.Append(",");
                AppendWithMarkers(builder, text, rowStart, rowEnd + 1, markers);
            }
            AppendWithMarkers(builder, text, rowEnd + 1, static_cast<int64_t>(text.size()), markers);
        } else {
            AppendRepeated(builder, text, markers, iters);
        }
        break;
    }
    case qtUpdate:
    case qtDelete:
    case qtMerge:
        AppendRepeated(builder, text, markers, iters);
        break;
    default:
        break;
    }
    result = builder.ToString();
}

// Answers, without building any text, whether GetBatchSQL would write whole copies of the
// statement rather than repeat a row.
bool TMSSQLCommandHelper::RepeatsStatement(const std::string& sql, TParsedSQLType sqlType,
                                           const TJmParamsInfo& paramsInfo) {
    switch (sqlType) {
    case qtInsert: {
        int64_t rowStart = 0;
        int64_t rowEnd = 0;
        return !RepeatableValuesRow(Trimmed(sql, paramsInfo), paramsInfo, rowStart, rowEnd);
    }
    case qtUpdate:
    case qtDelete:
    case qtMerge:
        return true;
    default:
        return false;
    }
}

bool TMSSQLCommandHelper::RepeatedPart(const std::string& sql, TParsedSQLType sqlType,
                                       const TJmParamsInfo& paramsInfo, bool& valuesRow, int64_t& length,
                                       int32_t& otherRows) {
    // The outputs are reset first, so they hold defined values even when the result is false.
    valuesRow = false;
    length = 0;
    otherRows = 0;
    switch (sqlType) {
    case qtInsert:
    case qtUpdate:
    case qtDelete:
    case qtMerge:
        break;
    default:
        return false;
    }
    const TTrimmedStatement statement = Trimmed(sql, paramsInfo);
    int64_t rowStart = 0;
    int64_t rowEnd = 0;
    if (sqlType == qtInsert && RepeatableValuesRow(statement, paramsInfo, rowStart, rowEnd)) {
        valuesRow = true;
        // The row with both brackets plus the comma between rows: "(?)" at offsets 25 to 27 gives
        // 27 - 25 + 2 = 4.
        length = rowEnd - rowStart + 2;
        otherRows = FurtherValuesRows(statement.Text, rowEnd);
    } else {
        // Leaves room for the semicolon and the two-character line break that AppendRepeated may
        // add, so a 40-character UPDATE counts as 43. Markers are measured at their written
        // length, not as "?".
        length = static_cast<int64_t>(statement.Text.size()) + 3;
    }
    return true;
}

} // namespace tessaly
