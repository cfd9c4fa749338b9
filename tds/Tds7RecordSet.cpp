/*
 * Turns the column metadata of a server reply into field descriptors and settles which kind of
 * cursor a record set reads through. Properties and the attached command set the cursor and string
 * options first; InternalOpen then adjusts the fetch settings before the base class opens.
 * FillFieldDesc reads one column from the command context and records both the server's type and
 * the type used in the record, calling FillBaseTable for the column's origin and GetDBType for the
 * server type. The string options and FInlineLongValues steer that choice, so they must be set
 * before descriptors are filled.
 */
#include <algorithm>

#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSConnection.h"
#include "mssql/MSConsts.h"
#include "mssql/MSDataTypeMap.h"
#include "mssql/MSParser.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "tds/TdsRecordSet.h"

namespace tessaly {

using namespace TdsRecordSetConsts;

namespace {

// The date and time columns that share one record form keep their own server type.
uint16_t DateTimeDBType(uint8_t tdsType) {
    // A result of 0 means the type is not one of these, and FillFieldDesc then asks GetDBType
    // instead.
    switch (tdsType) {
    case TdsTypes::DATETIMETYPE:
        return msDatetime;
    case TdsTypes::DATETIM4TYPE:
        return msSmalldatetime;
    case TdsTypes::DATENTYPE:
        return msDate;
    case TdsTypes::TIMENTYPE:
        return msTime;
    case TdsTypes::DATETIME2NTYPE:
        return msDatetime2;
    case TdsTypes::DATETIMEOFFSETNTYPE:
        return msDatetimeoffset;
    default:
        return 0;
    }
}

// Column flags of COLMETADATA.
constexpr uint32_t ColNullable = 0x0001;
// A two-bit field: either bit alone makes a column writable, so 0x0004 and 0x0008 both pass, and
// only 0 in both bits marks it read-only.
constexpr uint32_t ColUpdatable = 0x000C;
constexpr uint32_t ColIdentity = 0x0010;
// This flag and ColKey are looked at only from TDS 7.2 on.
constexpr uint32_t ColHidden = 0x1000;
constexpr uint32_t ColKey = 0x2000;

// Lexeme codes of the SQL lexers from which on a code is a keyword.
constexpr int32_t FirstKeywordCode = 100;

// A string or binary field this long or longer lives outside the record.
constexpr int32_t ByRefMinLength = 32;

// ctBaseTable does not count here, although EffectiveCursorType may turn it into ctDynamic, which
// does.
bool IsServerCursorType(TMSCursorType type) {
    return type == ctStatic || type == ctKeyset || type == ctDynamic;
}

// Relies on the integer type codes lying next to each other from dtInt8 to dtUInt64; a code placed
// between them would count as an integer too.
bool IsIntegerType(uint16_t t) {
    return t >= dtInt8 && t <= dtUInt64;
}

} // namespace

// ---------------------------------------------------------------- class functions

std::unique_ptr<TFieldDesc> TTDS7RecordSetClassFunctions::NewFieldDesc() const {
    // FillFieldDesc casts its descriptor to TMSFieldDesc and asserts on the result, so the class
    // made here must be that one or derive from it.
    return std::make_unique<TMSFieldDesc>(this);
}

TRecordSetClass TDS7RecordSetClass() {
    // One instance lives until the program ends, so the returned pointer stays valid and can be
    // compared to identify the class.
    static const TTDS7RecordSetClassFunctions instance;
    return &instance;
}

// ---------------------------------------------------------------- life cycle

void TTDS7RecordSet::Init() {
    // The base class goes first so that the defaults below have the last word.
    TTDSRecordSet::Init();
    FWideStrings = true;
    FWideMemos = true;
    FCursorType = ctDefaultResultSet;
}

TCommandClass TTDS7RecordSet::GetCommandClass() const {
    return TTDS7Command::ClassRef();
}

void TTDS7RecordSet::SetCommand(TQvCommand* value) {
    TTDSRecordSet::SetCommand(value);
    // Becomes null for a command of another class; EffectiveCursorType then falls back to the
    // record set's own FCursorType.
    FTDS7Command = dynamic_cast<TTDS7Command*>(value);
}

bool TTDS7RecordSet::UseWideMemos() {
    // With a TMSSQLConnection attached its option decides, and the record set's own FWideMemos
    // counts only without one.
    if (auto* connection = dynamic_cast<TMSSQLConnection*>(GetConnection()))
        return connection->Options().WideMemos;
    return FWideMemos;
}

// Reads the national bit that FillFieldDesc sets from the server type. The bit survives when a
// wide column is narrowed to dtString or dtMemo, so it tells what the server holds, not the form
// in the record.
bool TTDS7RecordSet::IsFlaggedLongText(const TFieldDesc* field) const {
    return (field->SubDataType() & SubTypeNational) != 0;
}

// ---------------------------------------------------------------- cursor types

TMSCursorType TTDS7RecordSet::EffectiveCursorType() const {
    // An updatable base table works as a dynamic cursor whatever the command says, so this test
    // comes before the command's own type.
    if (FCursorType == ctBaseTable && !FStaticBaseTable && CursorUpdate())
        return ctDynamic;
    return FTDS7Command != nullptr ? FTDS7Command->CursorType : FCursorType;
}

TMSCursorType TTDS7RecordSet::GetEffectiveCursorType() {
    return EffectiveCursorType();
}

bool TTDS7RecordSet::IsServerCursor() const {
    return IsServerCursorType(EffectiveCursorType());
}

bool TTDS7RecordSet::IsStaticOrKeysetCursor() const {
    const TMSCursorType type = EffectiveCursorType();
    return type == ctStatic || type == ctKeyset;
}

bool TTDS7RecordSet::IsDynamicCursor() const {
    return EffectiveCursorType() == ctDynamic;
}

void TTDS7RecordSet::ApplyCursorType() {
    // Needs a TTDS7Command stored by SetCommand, as the pointer is used directly. The command
    // receives the type before the disconnected-mode check, so it keeps the new type even when
    // that check raises its error.
    FTDS7Command->CursorType = FCursorType;
    FTDS7Command->NoServerCursor = !IsServerCursorType(FCursorType);
    if (!IsServerCursorType(FCursorType))
        return;
    if (GetDisconnectedMode())
        DataAccessError(MSConsts::SDMandServerCursors);
    // Server cursors are read one row at a time, and fetching everything at once is switched off
    // to match.
    FFetchRows = 1;
    FFetchAll = false;
}

void TTDS7RecordSet::InternalOpen(bool disableInitFields) {
    // Checked before the fetch settings below are touched, so a refused open leaves them as they
    // were.
    if (IsServerCursor() && FSmartFetchState != sfNone)
        DataAccessError(MSConsts::SSFandServerCursors);
    // The same condition under which EffectiveCursorType answers ctDynamic; keep the two in step.
    // FInlineLongValues stops FillFieldDesc from choosing the by-reference types, so it has to be
    // set before the base class opens.
    if (FCursorType == ctBaseTable && !FStaticBaseTable && CursorUpdate()) {
        FInlineLongValues = true;
        FFetchAll = false;
        FFetchRows = 1;
    }
    TTDSRecordSet::InternalOpen(disableInitFields);
}

// ---------------------------------------------------------------- properties

bool TTDS7RecordSet::SetProp(int32_t prop, const Variant& value) {
    switch (prop) {
    // These properties are accepted without effect, so setting them does not reach the base class.
    case propRecordSet1008:
    case propRecordSet1010:
    case propRecordSet1073:
    case propRecordSet1074:
    case propRecordSet1075:
    case propRecordSet1078:
        return true;
    case propCursorType:
        FCursorType = TMSCursorType(value.AsInteger());
        // Local sorting is refused beside a server cursor unless updates are cached. Client-side
        // cursor types skip the check and leave FFetchAll alone.
        if (IsServerCursorType(FCursorType)) {
            FFetchAll = false;
            // The option stays set; the caller hears that it cannot work with the
            // local sort order.
            if (!IndexFieldNames().empty() && !CachedUpdates())
                DataAccessError(SqlRecordSetConsts::SLocalSortingServerCursor);
        }
        return true;
    case propWideStrings:
        FWideStrings = value.AsBoolean();
        return true;
    // The notification settings belong to the command, which writes them into its request, so
    // nothing is kept here.
    case propNotificationMessage:
    case propNotificationService:
    case propNotificationTimeout:
        return FCommand->SetProp(prop, value);
    case propWideMemos:
        FWideMemos = value.AsBoolean();
        return true;
    default:
        return TTDSRecordSet::SetProp(prop, value);
    }
}

bool TTDS7RecordSet::GetProp(int32_t prop, Variant& value) {
    switch (prop) {
    case propRecordSet1008:
        value = Variant(true);
        return true;
    case propCursorType:
        value = Variant(int32_t(FCursorType));
        return true;
    case propWideStrings:
        value = Variant(FWideStrings);
        return true;
    case propWideMemos:
        value = Variant(FWideMemos);
        return true;
    case propRecordSet1073:
        value = Variant(false);
        return true;
    case propRecordSet1075:
        return true;
    default:
        return TTDSRecordSet::GetProp(prop, value);
    }
}

// ---------------------------------------------------------------- field descriptions

void TTDS7RecordSet::ParseTableName(const std::string& text, std::vector<std::string>& names) {
    // Splits a dotted name with the SQL lexer, so that blanks and comments between the parts drop
    // out: "db . dbo.Orders" gives three parts. Parts are appended, so the caller passes an empty
    // vector.
    std::unique_ptr<TSQLParser> parser = TMSParser::ClassRef().Create(text);
    parser->SetOmitBlank(true);
    parser->SetOmitComment(true);
    std::string lexem;
    // Bounded by the text: every round reads one lexeme.
    for (int32_t code = parser->GetNext(lexem); code != lcEnd; code = parser->GetNext(lexem)) {
        // A name part that spells a keyword ("dbo.user") is still a name part; only
        // the separators are not.
        if (code == lcIdent || code >= FirstKeywordCode)
            names.push_back(lexem);
    }
}

void TTDS7RecordSet::FillBaseTable(TMSFieldDesc& field, const TTDSFieldInfo& info) {
    const std::vector<std::string>& tableNames = Context().TableNames();
    // TableNumber counts from 1, and 0 means the column has no table. In that case, or when the
    // number is past the list, the descriptor's table fields stay as they are.
    if (info.TableNumber == 0 || info.TableNumber > tableNames.size())
        return;
    const std::string& name = tableNames[info.TableNumber - 1];
    // A name without a dot is taken as it stands and skips the parser.
    if (name.find('.') == std::string::npos) {
        field.FBaseTableName = name;
    } else {
        std::vector<std::string> parts;
        ParseTableName(name, parts);
        switch (parts.size()) {
        case 1:
            // The text held a dot but only one name part, so the whole text is kept as the table
            // name.
            field.FBaseTableName = name;
            break;
        case 2:
            field.FBaseSchemaName = parts[0];
            field.FBaseTableName = parts[1];
            break;
        case 3:
        case 4: {
            // Four parts begin with the server, which a column does not keep.
            const size_t first = parts.size() - 3;
            // For "srv.db.dbo.T" first is 1, giving db, dbo and T; for "db.dbo.T" it is 0 and
            // gives the same three.
            field.FBaseCatalogName = parts[first];
            field.FBaseSchemaName = parts[first + 1];
            field.FBaseTableName = parts[first + 2];
            break;
        }
        default:
            // Reached with no part at all or with more than four.
            throw Exception(FormatArgs, SWrongTableNameParts, int32_t(parts.size()), name);
        }
    }
    TSQLInfo* sqlInfo = FCommand->GetSQLInfo();
    std::string database;
    if (TQvConnection* connection = GetConnection())
        database = sqlInfo->NormalizeName(connection->Database(), false, false);
    const std::string catalog = sqlInfo->UnQuote(field.FBaseCatalogName);
    std::string full;
    GetFullTableName(full, catalog, field.FBaseSchemaName, field.FBaseTableName, database);
    // Without a full name there is nothing to look up, and the column is left without a table.
    if (full.empty()) {
        field.TableInfo = nullptr;
        return;
    }
    TQvTablesInfo* tables = TablesInfo();
    // Columns of one table share a single entry, found by its full name; only the first such
    // column adds it.
    TQvTableInfo* table = tables->FindByName(full);
    if (table == nullptr) {
        table = tables->Add();
        table->SetTableName(full);
        if (auto* sqlTable = dynamic_cast<TSqlTableInfo*>(table))
            sqlTable->FBaseTableName = field.FBaseTableName;
        table->SetTableAlias("");
    }
    field.TableInfo = table;
}

void TTDS7RecordSet::FillFieldDesc(std::unique_ptr<TFieldDesc>& fieldDesc, int32_t index) {
    TTDSCommandContext& context = Context();
    // The index counts every column in the context, hidden ones included, so it can run ahead of
    // the field number assigned below.
    Assert(index >= 0 && size_t(index) < context.FieldInfos().size(), "TTDS7RecordSet.FillFieldDesc: index");
    const TTDSFieldInfo& info = context.FieldInfos()[size_t(index)];
    const TTdsTypeDatails& details = Tds7TypeTable()[info.TdsType];
    // A column marked IsHidden gets no descriptor at all, and the caller finds the pointer empty.
    // The ColHidden flag is milder: its column keeps a descriptor that is merely marked hidden.
    if (info.IsHidden) {
        fieldDesc.reset();
        return;
    }
    auto* field = dynamic_cast<TMSFieldDesc*>(fieldDesc.get());
    Assert(field != nullptr, "TTDS7RecordSet.FillFieldDesc: descriptor class");

    const uint16_t t = TdsTypeToDataType(info.TdsType);
    uint16_t subType = 0;
    // The field number follows the descriptors already collected, while ActualFieldNo keeps the
    // column's place as the server reported it.
    field->SetFieldNo(uint16_t(Fields().Count() + 1));
    field->SetActualFieldNo(info.ActualFieldNo);
    field->SetName(info.Name);
    field->SetActualName(info.BaseColumnName.empty() ? info.Name : info.BaseColumnName);
    FillBaseTable(*field, info);

    int32_t length;
    // Precision wins where the column has one. Otherwise the types listed below get a fixed 19 or
    // 0, and the rest take the low 16 bits of the declared length.
    if (info.Precision != 0)
        length = info.Precision;
    else if (t == dtCurrency)
        length = 19;
    else if (IsIntegerType(t) || t == dtBoolean || t == dtBlob || t == dtMemo || t == dtWideMemo ||
             t == dtXml)
        length = 0;
    else
        length = int32_t(info.Length & 0xFFFF);
    int32_t scale = info.Scale;
    // The server counts bytes for UTF-16 text, two per unit: NVARCHAR(50) arrives as 100 and
    // becomes 50.
    if (t == dtWideString || t == dtWideStringByRef)
        length /= 2;
    // Saved before the next step widens the length to the bytes the client encoding may need;
    // DBLength for VARCHAR(20) must stay 20.
    const int32_t charLength = length;
    if (t == dtString || t == dtStringByRef)
        length = context.GetClientEncoding()->GetMaxByteCount(length);

    // Without a protocol the context is asked for its version. It must then be a
    // TTDS7CommandContext, or the reference cast throws std::bad_cast.
    const bool tds72 = Protocol() != nullptr ? Protocol()->TdsVersion() >= TdsVersions::Tds72
                                             : dynamic_cast<TTDS7CommandContext&>(context).IsTDS72();
    field->SetReadOnly((info.Flags & ColUpdatable) == 0 || info.IsExpression);
    field->SetRequired((info.Flags & ColNullable) == 0);
    field->SetIsAutoIncrement((info.Flags & ColIdentity) != 0);
    field->SetHidden(info.IsHidden || (tds72 && (info.Flags & ColHidden) != 0));
    field->SetIsKey(info.IsKey || (tds72 && (info.Flags & ColKey) != 0));
    field->SetFieldDescKind(info.FieldDescKind);
    field->FIsTimestamp = info.IsTimestamp;
    field->FIsLong = details.LengthClass == 3;
    field->SetFixed(details.IsFixedLength);

    uint16_t type = t;
    // A length of 0xFFFF marks a MAX column, which becomes a blob or memo of length 0. The raw
    // info.Length is tested because length may have been halved or widened by now.
    if (tds72 && details.MaxCapable && info.Length == 0xFFFF) {
        length = 0;
        switch (info.TdsType) {
        case TdsTypes::BIGVARBINTYPE:
            type = dtBlob;
            break;
        case TdsTypes::BIGVARCHRTYPE:
            type = dtMemo;
            break;
        case TdsTypes::NVARCHARTYPE:
            type = dtWideMemo;
            break;
        default:
            break;
        }
    }
    // Comes after the MAX step so that NVARCHAR(MAX), by now dtWideMemo, can be narrowed too. A
    // wide memo stays wide only if both wide strings and wide memos are on.
    if (type == dtWideString && !FWideStrings)
        type = dtString;
    else if (type == dtWideMemo && (!FWideStrings || !UseWideMemos()))
        type = dtMemo;

    // The DB values describe the column as the server declares it, so GetDBType gets t and not the
    // adjusted type: NVARCHAR(50) read with wide strings off is dtString in the record but still
    // msNVarchar here.
    field->DBLength = t == dtString || t == dtStringByRef ? charLength : length;
    field->DBScale = scale;
    // Asked first because the record type alone is too coarse: a TIMENTYPE column read as
    // dtSQLTimeStamp would come back from GetDBType as msDatetime2 instead of msTime.
    field->DBType = DateTimeDBType(info.TdsType);
    if (field->DBType == 0)
        field->DBType =
            GetDBType(t, details.LengthClass == 3, details.IsFixedLength, info.IsTimestamp, field->DBLength);

    // DBLength is compared, which counts characters for text: VARCHAR(31) stays inside the record,
    // while VARCHAR(32) and NVARCHAR(32) go outside.
    if ((type == dtString || type == dtWideString || type == dtVarBinary) && !FInlineLongValues &&
        field->DBLength >= ByRefMinLength)
        type = type == dtString ? dtStringByRef : type == dtWideString ? dtWideStringByRef : dtVarBinaryByRef;

    switch (type) {
    case dtString:
    case dtStringByRef:
    case dtWideString:
    case dtWideStringByRef:
    case dtMemo:
    case dtWideMemo:
        // Taken from the server type, so a narrowed NCHAR column still carries both the national
        // and the fixed bit.
        if (details.IsUnicode)
            subType = SubTypeNational;
        if (details.IsFixedLength)
            subType |= SubTypeFixed;
        break;
    case dtCurrency: {
        // Exact numbers asked for: MONEY keeps its scaled integer, which holds every
        // digit; the double form loses those past the 15th significant one.
        TTDSCommand* command = GetTDSCommand();
        if (command != nullptr && command->UseDecimalBCD()) {
            type = dtDecimalCurrency;
            scale = 4;
        }
        break;
    }
    case dtDecimalCurrency:
    case dtDecimalBCD: {
        subType = SubTypeDecimal;
        TTDSCommand* command = GetTDSCommand();
        const int32_t p = info.Precision;
        const int32_t s = info.Scale;
        const bool whenFits = command != nullptr && command->CheckDecimalPrecision();
        const bool useCurrency = command != nullptr && command->UseDecimalCurrency();
        const bool useBCD = command != nullptr && command->UseDecimalBCD();
        // With both CheckDecimalPrecision and UseDecimalCurrency on, DECIMAL(15,4) becomes a
        // currency, but DECIMAL(16,4) moves on to BCD if that is enabled and to double if not.
        // Without the precision check BCD is preferred over currency.
        if (whenFits && useCurrency && p <= 15 && s <= 4)
            type = dtDecimalCurrency;
        else if (useBCD)
            type = dtDecimalBCD;
        else if (!whenFits && useCurrency)
            type = dtDecimalCurrency;
        else
            type = dtDouble;
        // The length and scale of the type chosen: a BCD keeps every digit of the
        // column, a currency at most 18 digits with 4 after the point.
        if (type == dtDecimalBCD) {
            // The scale is cut after the length because it may not exceed it; a missing precision
            // counts as 38.
            length = length == 0 || length > 38 ? 38 : length;
            scale = std::min(scale, length);
        } else if (type == dtDecimalCurrency) {
            // DECIMAL(20,6) forced into a currency ends up with length 18 and scale 4; DBScale
            // still says 6.
            length = length >= 1 && length <= 18 ? length : 18;
            scale = std::min(scale, 4);
        }
        break;
    }
    case dtSQLTimeStamp:
        // These replace the column's own length and scale in the descriptor only; DBLength and
        // DBScale were stored earlier and keep them.
        length = Tds7TypeTable()[info.TdsType].Precision;
        scale = 6;
        if (info.TdsType == TdsTypes::TIMENTYPE)
            subType = SubTypeTime;
        break;
    case dtBlob:
        if (details.IsUDT) {
            subType = SubTypeUDT;
            field->SetUDTNames(info.UDTMetaData.DbName, info.UDTMetaData.SchemaName,
                               info.UDTMetaData.TypeName, info.UDTMetaData.AssemblyQualifiedName);
            // Puts the declared length back, since a blob starts with length 0.
            length = int32_t(info.Length & 0xFFFF);
        }
        break;
    case dtGuid:
        length = 38;
        break;
    case dtXml:
        field->SetXmlSchemaNames(info.XMLMetaData.DbName, info.XMLMetaData.OwningSchema,
                                 info.XMLMetaData.XmlSchemaCollection);
        subType = SubTypeNational;
        break;
    default:
        break;
    }
    field->SetDataType(type);
    field->SetSubDataType(subType);
    // Clamped before the cast, which would otherwise wrap: 70000 would turn into 4464 instead of
    // 65535.
    field->SetLength(uint16_t(std::clamp(length, 0, 0xFFFF)));
    field->SetScale(uint16_t(std::max(scale, 0)));
    // Needs the final type and the clamped length, so it has to follow SetLength.
    field->SetSize(GetFieldDataSize(type, field->Length()));
}

uint16_t TTDS7RecordSet::GetDBType(uint16_t dataType, bool isLong, bool fixed, bool timestamp,
                                   int32_t length) {
    // Expects the type before narrowing and the server-side length, as FillFieldDesc passes them.
    // Flags are tested in order of weight: isLong before fixed, and timestamp before fixed.
    switch (dataType) {
    case dtString:
        return fixed ? msChar : msVarchar;
    case dtStringByRef:
    case dtMemo:
        return isLong ? msText : fixed ? msChar : msVarchar;
    case dtWideString:
        return fixed ? msNChar : msNVarchar;
    case dtWideStringByRef:
    case dtWideMemo:
        return isLong ? msNText : fixed ? msNChar : msNVarchar;
    case dtUInt8:
        return msTinyint;
    case dtInt16:
    case dtUInt16:
        return msSmallint;
    case dtInt32:
    case dtUInt32:
        return msInt;
    case dtInt64:
    case dtUInt64:
        return msBigint;
    case dtSingle:
        return msReal;
    case dtDouble:
        return msFloat;
    case dtCurrency:
        // The length is the precision here: 10 gives msSmallmoney, and the 19 that FillFieldDesc
        // fills in when none is reported gives msMoney.
        return length < 11 ? msSmallmoney : msMoney;
    case dtDecimalCurrency:
    case dtDecimalBCD:
        return msDecimal;
    case dtDate:
        return msDate;
    case dtTime:
        return msTime;
    case dtDateTime:
        // Lengths up to 7 give msSmalldatetime, 8 to 23 msDatetime, and 24 or more msDatetime2.
        return length < 8 ? msSmalldatetime : length < 24 ? msDatetime : msDatetime2;
    case dtSQLTimeStamp:
        return msDatetime2;
    case dtSQLTimeStampOffset:
        return msDatetimeoffset;
    case dtBoolean:
        return msBit;
    case dtFixedBinary:
    case dtVarBinary:
    case dtVarBinaryByRef:
        return timestamp ? msTimestamp : fixed ? msBinary : msVarbinary;
    case dtBlob:
        return msImage;
    case dtVariant:
        return msSqlVariant;
    case dtGuid:
        return msUniqueIdentifier;
    case dtXml:
        return msXml;
    default:
        // No server type matches; the caller receives 0 and no error is raised.
        return 0;
    }
}

} // namespace tessaly
