// Parameters of remote procedure calls: the declaration list of sp_executesql and
// sp_prepare, and each parameter on the wire (name, status, TYPE_INFO, value).
//
// Names are checked before anything of a list is written: a name goes into the
// declaration text, so one that is not an identifier would rewrite the declarations
// the server compiles.
//
// Dates and times are encoded from the value's own fields (never through a floating
// day number), so microseconds, the 1/300 s ticks of DATETIME and the offset of a
// DATETIMEOFFSET arrive as the value holds them.

#include <cstring>

#include "datatypes/QvTimeStamp.h"
#include "mssql/SqlClasses.h"
#include "runtime/QvBcdFunctions.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "tds/Tds7Protocol.h"
#include "tds/TdsConsts.h"
#include "tds/TdsTableType.h"

namespace tessaly {

using namespace TdsConsts;
using namespace TdsTypes;

namespace {

// The user type tells apart the variants that share one nullable TDS type. INTNTYPE with 5, 6, 7
// or 42 is declared TINYINT, SMALLINT, INT or BIGINT, and the same number picks 1, 2, 4 or 8 bytes
// in GetVarlenSize and WriteByteLenValue. The three places have to agree, or the announced size
// and the written value differ.
constexpr uint32_t UserTypeTinyInt = 5;
constexpr uint32_t UserTypeSmallInt = 6;
constexpr uint32_t UserTypeInt = 7;
constexpr uint32_t UserTypeBigInt = 42;
constexpr uint32_t UserTypeWord = 44;
constexpr uint32_t UserTypeUInt64 = 46;
constexpr uint32_t UserTypeLongWord = 53;
constexpr uint32_t UserTypeSmallDateTime = 22;
constexpr uint32_t UserTypeReal = 23;
constexpr uint32_t UserTypeCurrencyFloat = 26;

// The two limits count different things. A declared name is measured in UTF-8 bytes and without
// its "@", a wire name in UTF-16 units and with it, because its length is sent in one byte.
constexpr int32_t MaxDeclaredNameBytes = 128;
constexpr int32_t MaxWireNameUnits = 255;
// Days from 0001-01-01 to 1900-01-01, the first day of DATETIME.
constexpr int64_t DaysTo1900 = 693595;
// 1753-01-01, the first day DATETIME holds, in its own count.
constexpr int64_t FirstDateTimeDay = -53690;
// 24 * 60 * 60 * 300 = 25920000, so the last tick of a day is 25919999.
constexpr uint32_t TicksPerDay = 25920000; // 1/300 s

// Byte lengths of the date and time values: the row is the type code minus TIMENTYPE, so the three
// codes must stay consecutive, and the column is the scale 0 to 7. The rows for DATETIME2 and
// DATETIMEOFFSET are the TIME row plus 3 date bytes and plus 3 date and 2 offset bytes: DATETIME2
// at scale 3 takes 4 + 3 = 7.
const uint8_t DateTimeLengths[3][8] = {
    {3, 3, 3, 4, 4, 5, 5, 5}, {6, 6, 6, 7, 7, 8, 8, 8}, {8, 8, 8, 9, 9, 10, 10, 10}};

// A missing pointer, an unassigned Variant and an explicit null all count as SQL NULL. An empty
// string, array or blob does not, and the writers below keep the two apart.
bool IsNullValue(const Variant* value) {
    return value == nullptr || value->IsEmpty() || value->IsNull();
}

// A by-reference value that is no array is taken to point at a TObject. The dynamic_cast then
// returns null for an object of another class, so callers can go on to their next kind of value or
// raise their own error.
TBlob* BlobOf(const Variant& value) {
    if ((value.VType() & varByRef) == 0 || (value.VType() & varArray) != 0)
        return nullptr;
    return dynamic_cast<TBlob*>(static_cast<TObject*>(value.RawRef()));
}

// A byte array with at least one dimension.
const TVarArray* ByteArrayOf(const Variant& value) {
    // Null here means "not an array of plain bytes": no array at all, one without dimensions or
    // one that holds variants. Callers test this before BlobOf or a string conversion.
    if ((value.VType() & varArray) == 0)
        return nullptr;
    const TVarArray* array = value.ArrayPtr();
    return array != nullptr && array->DimCount() > 0 && !array->HoldsVariants() ? array : nullptr;
}

// The identifier rule of names after "@": a letter, "_", "@" or "#" first, then
// letters, digits, "_", "@", "#" or "$". Bytes above 127 are parts of UTF-8 letters.
bool IsIdentifierName(const std::string& name) {
    if (name.empty())
        return false;
    // The test runs over bytes, which works for UTF-8 because the parts of a multi-byte letter are
    // all 0x80 or above. "a$1" passes; "1a" fails on its first byte, and "a int, @b" fails on the
    // space, so no separator can get into the declaration text.
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(name[i]);
        const bool letter = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch >= 0x80 || ch == '_' ||
                            ch == '@' || ch == '#';
        const bool digit = (ch >= '0' && ch <= '9') || ch == '$';
        if (!letter && !(i > 0 && digit))
            return false;
    }
    return true;
}

bool IsBlankName(const std::string& name) {
    // Spaces and control characters count as blank, and so does an empty name, for which the loop
    // does not run. The cast to unsigned keeps UTF-8 bytes from comparing as negative numbers and
    // passing for blanks.
    for (const char ch : name)
        if (static_cast<unsigned char>(ch) > 32)
            return false;
    return true;
}

// The date and time fields of a value; an offset value gives its own clock time.
TSQLTimeStamp TimeStampOf(const Variant& value) {
    if (VarIsSQLTimeStampOffset(value)) {
        const TSQLTimeStampOffset stamp = VariantToSQLTimeStampOffset(value);
        TSQLTimeStamp result;
        // This relies on TSQLTimeStampOffset beginning with the same fields in the same layout as
        // TSQLTimeStamp; the zone fields behind them are left out. CheckOffsetParam and the
        // DATETIMEOFFSET writer copy in the same way, so a change to either struct affects all of
        // them.
        std::memcpy(&result, &stamp, sizeof(result));
        return result;
    }
    return VariantToSQLTimeStamp(value);
}

int64_t DaysFrom0001(const TSQLTimeStamp& t) {
    // Days from 0001-01-01 in the proleptic Gregorian calendar.
    const int64_t y = int64_t(t.Year) - (t.Month <= 2 ? 1 : 0);
    // Years are counted from March, so that a leap day is the last day of its year, and grouped in
    // eras of 400 years or 146097 days. For 1900-01-01: y = 1899, era = 4, yoe = 299, doy = 306,
    // doe = 109135 + 74 - 2 + 306 = 109513, and 584388 + 109513 - 306 = 693595, which is
    // DaysTo1900.
    const int64_t era = y / 400;
    const int64_t yoe = y - era * 400;
    const int64_t m = t.Month;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.Day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 306;
}

// Days from 0001-01-01 to 10000-01-01: the dates of DATE, DATETIME2 and DATETIMEOFFSET
// lie below.
constexpr int64_t DaysToYear10000 = 3652059;
constexpr int32_t MaxOffsetMinutes = 14 * 60;

void CheckParamDate(const TSQLTimeStamp& t, const char* typeName) {
    // The accepted range is half open: 0 is 0001-01-01 and 3652058 is 9999-12-31. The type name
    // serves the message alone.
    const int64_t days = DaysFrom0001(t);
    if (days < 0 || days >= DaysToYear10000)
        throw Exception(FormatArgs, SDateParamRange, typeName, int32_t(t.Year), int32_t(t.Month),
                        int32_t(t.Day));
}

// The offset and the instant in UTC the server holds: both are checked before the
// instant is moved to UTC, where a year 0 or 10000 has no date to be.
void CheckOffsetParam(const TSQLTimeStampOffset& own) {
    const int32_t offset = SQLTimeStampOffsetMinutes(own);
    TSQLTimeStamp local;
    std::memcpy(&local, &own, sizeof(local));
    // Minutes are enough, since seconds cannot carry an instant across a whole-minute bound.
    // 0001-01-01 00:30 at +01:00 gives 30 - 60 = -30 and is refused, although its local date is
    // valid; the same clock time at -01:00 gives 90 and passes.
    const int64_t utc = DaysFrom0001(local) * 1440 + int64_t(local.Hour) * 60 + local.Minute - offset;
    if (offset >= -MaxOffsetMinutes && offset <= MaxOffsetMinutes && utc >= 0 && utc < DaysToYear10000 * 1440)
        return;
    // The sign is printed on its own and the digits come from the absolute value. Otherwise an
    // offset of -30 minutes would lose its sign in the hour, as -30 / 60 is 0; this way it reads
    // "-00:30".
    const int32_t size = offset < 0 ? -offset : offset;
    const std::string zone = Format("%s%.2d:%.2d", offset < 0 ? "-" : "+", size / 60, size % 60);
    throw Exception(FormatArgs, SDateTimeOffsetRange, int32_t(local.Year), int32_t(local.Month),
                    int32_t(local.Day), int32_t(local.Hour), int32_t(local.Minute), zone.c_str());
}

int64_t MicrosecondsOfDay(const TSQLTimeStamp& t) {
    // Fractions is added as microseconds. The arithmetic has to be 64-bit: a full day is
    // 86400000000 microseconds, far beyond 32 bits.
    return (int64_t(t.Hour) * 3600 + int64_t(t.Minute) * 60 + t.Second) * 1000000 + t.Fractions;
}

// Rounded to the nearest, ties to even.
int64_t RoundDivide(int64_t numerator, int64_t denominator) {
    // Made for numerators of zero or more, because C++ division truncates toward zero and would
    // leave a negative remainder otherwise. 5 / 2 leaves a tie at the even 2 and stays 2; 7 / 2
    // leaves a tie at the odd 3 and becomes 4.
    int64_t q = numerator / denominator;
    const int64_t r = numerator % denominator;
    if (2 * r > denominator || (2 * r == denominator && (q & 1) != 0))
        ++q;
    return q;
}

// DATETIME's day (from 1900-01-01) and 1/300 s ticks, the ticks capped below the
// next day as the server's own rounding never reaches it.
void DateTimeParts(const Variant& value, int32_t& days, uint32_t& ticks) {
    const TSQLTimeStamp t = TimeStampOf(value);
    // The day may be negative, down to -53690 for 1753-01-01, which is why it is handed on as a
    // signed number.
    const int64_t day = DaysFrom0001(t) - DaysTo1900;
    if (day < FirstDateTimeDay)
        throw Exception(FormatArgs, SDateTimeBefore1753, int32_t(t.Year), int32_t(t.Month), int32_t(t.Day));
    days = int32_t(day);
    // Microseconds times 3 / 10000 are 1/300 s ticks: one second gives 3000000 / 10000 = 300. For
    // 23:59:59.999999 the rounding gives 25920000, one tick past the day, and the cap on the next
    // line brings it back to 25919999 without touching the date.
    const int64_t rounded = RoundDivide(MicrosecondsOfDay(t) * 3, 10000);
    ticks = uint32_t(rounded >= TicksPerDay ? TicksPerDay - 1 : rounded);
}

void StoreLE(uint8_t* p, uint64_t v, int32_t count) {
    // The lowest byte goes first, and bytes of v beyond count are dropped, so the caller picks a
    // count that holds the value. 693595 (0x0A955B) in 3 bytes is 5B 95 0A.
    for (int32_t i = 0; i < count; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void CheckScale(uint8_t tdsType, int32_t scale) {
    // Besides reporting a wrong scale, this guards the table lookups by scale: DateTimeLengths has
    // eight columns, and the TIME writer indexes its powers of ten with 7 - scale.
    if (scale < 0 || scale > 7)
        throw Exception(FormatArgs, SParamScaleOutOfRange, scale, int32_t(tdsType));
}

// A decimal value as TDS carries it; precision 0 (zero) becomes the default.
DB_NUMERIC NumericOf(const Variant& value, uint8_t defaultPrecision) {
    DB_NUMERIC numeric = BcdToDBNumeric(VariantToBcd(value));
    // 38 digits are the most a TDS decimal can declare. A larger precision is refused here, before
    // any byte of the value is written.
    if (numeric.precision > 38)
        throw Exception(FormatArgs, SParamPrecisionOver38, int32_t(numeric.precision));
    if (numeric.precision == 0)
        numeric.precision = defaultPrecision;
    return numeric;
}

} // namespace

// ---- declarations

std::string TTDS7CommandContext::GetParamDeclaration(const TTDSParamRef& ref, const Variant* value) {
    // The branches run from special to general, and their order matters: table types and types
    // without a declaration text are settled first, then those whose text takes digits or a
    // length, then those told apart by user type. What is left uses the text of the type table as
    // it stands.
    const TTdsTypeDatails& e = (*FTypeTable)[ref.TdsType];
    std::string result;
    // Puts arg in place of the first "%s" of the type's text. A text without a placeholder comes
    // back unchanged.
    const auto withArg = [&e](const std::string& arg) {
        std::string text = e.Declaration;
        const size_t at = text.find("%s");
        return at == std::string::npos ? text : text.replace(at, 2, arg);
    };
    if (ref.TdsType == TABLETYPE) {
        // The table type itself, read-only as every table-valued parameter is: never
        // an output, whatever direction the parameter was given.
        return TableParamDeclaration(OnParamGetObject ? OnParamGetObject(ref.Idx, ref.ItemIdx) : nullptr,
                                     ref.Idx);
    } else if (e.Declaration.empty()) {
        result = "SQL_VARIANT";
    } else if (e.IsDecimal) {
        int32_t precision;
        int32_t scale;
        // Without a value the digits come from the parameter's own size and scale, each cut to its
        // low byte: size 18 and scale 4 give precision 18 and scale 4. Size 0 means that nothing
        // was set, and the result is precision 8 and scale 2.
        if (IsNullValue(value)) {
            precision = ref.Size == 0 ? 8 : (ref.Size & 0xFF);
            scale = ref.Size == 0 ? 2 : (ref.Scale & 0xFF);
        } else {
            TBcd bcd = VariantToBcd(*value);
            if (bcd.Precision == 0) {
                precision = 8;
                scale = 2;
            } else {
                // The digits are taken from the value through BcdToDBNumeric, the same conversion
                // NumericOf uses for the wire. The declaration can therefore differ from one value
                // to the next, even though ref.Size and ref.Scale stay the same.
                const DB_NUMERIC numeric = BcdToDBNumeric(bcd);
                precision = numeric.precision;
                scale = numeric.scale;
            }
        }
        result = Format(e.Declaration, precision, scale);
    } else if (e.HasDeclArg) {
        const bool tds72 = IsTDS72();
        switch (ref.TdsType) {
        case TIMENTYPE:
        case DATETIME2NTYPE:
        case DATETIMEOFFSETNTYPE:
            result = withArg(std::to_string(ref.Scale));
            break;
        case IMAGETYPE:
            result = e.Declaration;
            break;
        case VARBINARYTYPE:
        case BINARYTYPE:
        case BIGVARBINTYPE:
            // The length of a binary parameter is not looked at: MAX where the protocol has it,
            // and otherwise 8000, the longest length that can be written as a number.
            result = withArg(tds72 ? "MAX" : "8000");
            break;
        case VARCHARTYPE:
        case CHARTYPE:
        case BIGVARCHRTYPE:
        case BIGCHARTYPE:
            // All sizes from 1 to 7999 give the same text, so a size of 50 is declared with 8000,
            // and the list does not change with the length of a string. Size 0 (not set) and sizes
            // from 8000 up become MAX from TDS 7.2 on, and 8000 before it.
            result = withArg(ref.Size > 0 && ref.Size < 8000 ? "8000" : tds72 ? "MAX" : "8000");
            break;
        case BIGBINARYTYPE:
            // BINARY has no MAX form, so this one stays at 8000 for each protocol version.
            result = withArg("8000");
            break;
        case NVARCHARTYPE:
        case NCHARTYPE:
            // As for the 8-bit strings, but the bound is 4000 characters, since each takes two
            // bytes.
            result = withArg(ref.Size > 0 && ref.Size < 4000 ? "4000" : tds72 ? "MAX" : "4000");
            break;
        default:
            throw Exception(FormatArgs, SUnknownTdsFieldType, uint32_t(ref.TdsType));
        }
    } else if (ref.TdsType == DATETIMNTYPE && ref.UserType == UserTypeSmallDateTime) {
        result = "SMALLDATETIME";
    } else if (ref.TdsType == INTNTYPE) {
        switch (ref.UserType) {
        case UserTypeTinyInt:
            result = "TINYINT";
            break;
        case UserTypeSmallInt:
            result = "SMALLINT";
            break;
        case UserTypeInt:
            result = "INT";
            break;
        case UserTypeBigInt:
            result = "BIGINT";
            break;
        default:
            throw Exception(FormatArgs, SDeclUnknownUserType, int32_t(ref.UserType));
        }
    } else if (ref.UserType == UserTypeReal) {
        // This test does not look at the TDS type, so it must stay behind the INTNTYPE branch,
        // which reads the user type in its own way.
        result = "REAL";
    } else {
        result = e.Declaration;
    }
    if (IsDeclaredOutput(ref))
        result += " OUTPUT";
    return result;
}

// pdUnknown is treated as an input here, just as WriteParamValues does when it chooses the status
// byte.
bool TTDS7CommandContext::IsDeclaredOutput(const TTDSParamRef& ref) {
    // Only a value wanted back is an output: the server returns every OUTPUT one.
    return (ref.Direction == pdOutput || ref.Direction == pdInputOutput || ref.Direction == pdResult) &&
           ref.TdsType != NULLTYPE;
}

// WriteParamValues skips parameters by the same three conditions. Change both together: a value
// sent for an undeclared parameter, or a declared one left out, would no longer match the list.
bool TTDS7CommandContext::IsDeclared(const TTDSParamRef& ref) const {
    // A repeat of a name is the variable its first marker declares.
    return !ref.Omitted && ref.SameAs < 0 && (ref.Direction != pdResult || FResultParamPassed);
}

std::string TTDS7CommandContext::DeclaredName(size_t index) const {
    // The number is the place in FParamRefs plus one, not the place among the declared parameters.
    // If the second of three parameters is omitted and the third has no name, the third is "@p_3".
    // WriteParamValues builds the same name from the same index, and the two must stay equal.
    const TTDSParamRef& ref = FParamRefs[index];
    return IsBlankName(ref.Name) ? "@p_" + std::to_string(index + 1) : "@" + ref.Name;
}

std::string TTDS7CommandContext::GetParamDeclarations() {
    if (!OnParamGetValue)
        throw EAssertionFailed(SNoParamValueEvent);
    // Every name first: nothing of the list is built from a name that would change it.
    for (const TTDSParamRef& ref : FParamRefs) {
        // Parameters that stay out of the list are not checked, and a blank name needs no check
        // because DeclaredName replaces it.
        if (!IsDeclared(ref) || IsBlankName(ref.Name))
            continue;
        // size() counts UTF-8 bytes, so a name of 100 two-byte letters has 200 and is refused.
        if (int32_t(ref.Name.size()) > MaxDeclaredNameBytes)
            throw Exception(FormatArgs, SParamNameTooLong, ref.Name.c_str(), MaxDeclaredNameBytes);
        if (!IsIdentifierName(ref.Name))
            throw Exception(FormatArgs, SParamNameNotIdentifier, ref.Name.c_str());
    }
    std::string list;
    for (size_t i = 0; i < FParamRefs.size(); ++i) {
        const TTDSParamRef& ref = FParamRefs[i];
        if (!IsDeclared(ref))
            continue;
        // The separator depends on the list having text already, not on i being above 0: the first
        // parameters may have been skipped, and the list would then begin with a comma.
        if (!list.empty())
            list += ", ";
        // The value is fetched for the declaration too, because a decimal takes its precision and
        // scale from it.
        list += DeclaredName(i) + " " + GetParamDeclaration(ref, OnParamGetValue(ref.Idx, ref.ItemIdx));
    }
    return list;
}

void TTDS7CommandContext::WriteParamDeclarations() {
    WriteParamDeclarations(GetParamDeclarations());
}

void TTDS7CommandContext::WriteParamDeclarations(const std::string& list) {
    TTDSParamRef ref;
    // The list travels as a parameter of its own, as NTEXT. With ptDefinition instead of ptValue,
    // WriteParam leaves out the maximum length that it writes for values of variable types.
    InitParamRef(ref, ptDefinition, NTEXTTYPE, 0, 0);
    const Variant value(list);
    WriteParam(ref, &value);
    // The list takes up one parameter of the request, so the base for the ordinals of those that
    // follow moves on by one.
    ++FParamOrdinalBase;
}

// ---- the parameter loop and one parameter

void TTDS7CommandContext::WriteParamValues(bool withNames, int32_t fromIndex, int32_t toIndex) {
    if (!OnParamGetValue)
        throw EAssertionFailed(SNoParamValueEvent);
    // size() is converted to a signed number before 1 is taken off. With no parameters toIndex
    // becomes -1 and the loop does not run, where an unsigned 0 - 1 would wrap to a huge count. A
    // negative fromIndex starts at 0.
    if (toIndex > int32_t(FParamRefs.size()) - 1)
        toIndex = int32_t(FParamRefs.size()) - 1;
    for (int32_t i = fromIndex < 0 ? 0 : fromIndex; i <= toIndex; ++i) {
        // A copy, because name, status, type and user type are changed below for the wire.
        // FParamRefs keeps the original name and type, which DeclaredName and GetParamDeclaration
        // need when the list is built again.
        TTDSParamRef p = FParamRefs[size_t(i)];
        // A repeat of a name was declared once, with the first marker's value.
        if (p.Omitted || p.SameAs >= 0 || (p.Direction == pdResult && !FResultParamPassed))
            continue;
        if (withNames && IsBlankName(p.Name)) {
            // The name the declaration list gave it.
            p.Name = "@p_" + std::to_string(i + 1);
        } else if (withNames) {
            // The check is repeated because this method can run without GetParamDeclarations
            // having looked at the names first.
            if (!IsIdentifierName(p.Name))
                throw Exception(FormatArgs, SParamNameNotIdentifier, p.Name.c_str());
            p.Name = "@" + p.Name;
        } else {
            // Without a name the server assigns the value by its position in the request.
            p.Name.clear();
        }
        const Variant* value = OnParamGetValue(p.Idx, p.ItemIdx);
        p.ParamType = ptValue;
        const Variant unassigned;
        if (p.Direction == pdUnknown || p.Direction == pdInput) {
            // Bit 0 of the status byte marks a parameter passed by reference, bit 1 one that takes
            // its default. An input is 0 with a value and 2 without; the other directions give 1
            // and 3. An input without a value also becomes NULLTYPE, so WriteParam stops after the
            // type byte, while a status 3 parameter keeps its type and still sends TYPE_INFO and a
            // value.
            if (!p.HasValue) {
                p.Status = 2;
                p.TdsType = NULLTYPE;
                p.UserType = 0;
                value = &unassigned;
            } else {
                p.Status = 0;
            }
        } else {
            p.Status = p.HasValue ? 1 : 3;
        }
        WriteParam(p, value);
    }
}

void TTDS7CommandContext::WriteParam(const TTDSParamRef& ref, const Variant* value) {
    TTDSWriteMemoryStream& ws = WriteStream();
    // The length byte counts UTF-16 units, not UTF-8 bytes, so the name is decoded before it is
    // measured. The order from here on is the wire format: name, status, type, TYPE_INFO, value.
    const std::u16string name = DecodeUtf8(ref.Name);
    // The length byte cannot announce more; a longer name would misframe the request.
    if (int32_t(name.size()) > MaxWireNameUnits)
        throw Exception(FormatArgs, SParamNameTooLong, ref.Name.c_str(), MaxWireNameUnits);
    ws.WriteByte(uint8_t(name.size()));
    ws.WriteWideString(name);
    ws.WriteByte(ref.Status);
    ws.WriteByte(ref.TdsType);
    if (ref.TdsType == NULLTYPE)
        return;
    const TTdsTypeDatails& e = (*FTypeTable)[ref.TdsType];
    if (e.TypeName.empty())
        throw EAssertionFailed(Format(STypeNotDefined, int32_t(ref.TdsType)));
    // The value writers take a reference, so a missing value becomes an empty Variant, which
    // IsNullValue recognises in them as well. It has to live until the end of this method, because
    // v may refer to it.
    const Variant none;
    const Variant& v = value != nullptr ? *value : none;
    const bool isNull = IsNullValue(value);
    const bool tds72 = IsTDS72();

    if (e.HasTextPtr)
        ws.WriteUInt32(GetValueLength(e, value));
    if (ref.ParamType == ptValue && e.IsVariable) {
        // A maximum length of 0xFFFF announces the MAX form, whose value is framed differently
        // from one with a two-byte length. The same tds72 flag goes to WriteUShortLenValue below,
        // so that the value is written in the form announced here.
        if (tds72) {
            ws.WriteWord(0xFFFF);
        } else if (e.LengthClass == 1) {
            ws.WriteByte(uint8_t(e.MaxSize));
        } else if (e.LengthClass == 2) {
            ws.WriteWord(uint16_t(e.MaxSize));
        } else {
            ws.WriteInt32(e.MaxSize);
        }
    }
    // The collation belongs between the maximum length and the value, and character types carry it
    // from TDS 7.1 on. An earlier server would read these bytes as part of the value.
    if (e.IsCharacter && Version() >= TdsVersions::Tds71)
        WriteCollation(ws, e.IsAnsi);

    switch (e.LengthClass) {
    case 1:
        switch (ref.TdsType) {
        case DATENTYPE:
            // The TYPE_INFO of a DATE has no length, so this byte is already the length of the
            // value, with 0 for NULL. WriteByteLenValue adds just the three date bytes; called for
            // a null it would write a second 0 and shift everything after it.
            ws.WriteByte(isNull ? 0 : 3);
            if (!isNull)
                WriteByteLenValue(ref.TdsType, ref.UserType, ref.Scale, v);
            return;
        case TIMENTYPE:
        case DATETIME2NTYPE:
        case DATETIMEOFFSETNTYPE:
            CheckScale(ref.TdsType, ref.Scale);
            ws.WriteByte(uint8_t(ref.Scale));
            if (isNull) {
                ws.WriteByte(0);
                return;
            }
            // The length of the value, which follows the scale. As for DATE, the writer adds the
            // bytes without a length of its own, so the table and the number of bytes it writes
            // must agree.
            ws.WriteByte(DateTimeLengths[ref.TdsType - TIMENTYPE][ref.Scale]);
            WriteByteLenValue(ref.TdsType, ref.UserType, ref.Scale, v);
            return;
        default:
            // For these types the first byte is the maximum length of TYPE_INFO. WriteByteLenValue
            // then writes the actual length itself, so an INT goes out as 4, 4 and four bytes, and
            // a NULL INT as 4, 0.
            ws.WriteByte(GetVarlenSize(ref, e));
            WriteByteLenValue(ref.TdsType, ref.UserType, ref.Scale, v);
            return;
        }
    case 2:
        WriteUShortLenValue(ref.TdsType, tds72, v);
        return;
    case 3:
        // The callback writes the rest of a table parameter, its type information included.
        // Without a callback the call below ends in an exception, since WriteLongLenValue has no
        // case for TABLETYPE.
        if (ref.TdsType == TABLETYPE && ref.OnSetExtValue) {
            ref.OnSetExtValue(ref.Idx, ws);
            return;
        }
        WriteLongLenValue(ref.TdsType, true, v);
        return;
    default:
        throw Exception(FormatArgs, SUnknownLengthType, e.LengthClass);
    }
}

uint8_t TTDS7CommandContext::GetVarlenSize(const TTDSParamRef& ref, const TTdsTypeDatails& entry) {
    // Gives the maximum length that stands in TYPE_INFO, even when the value is NULL. The size
    // therefore comes from the type and the user type, not from the value.
    if (entry.IsNullableFixed) {
        switch (ref.TdsType) {
        case INTNTYPE:
            switch (ref.UserType) {
            case UserTypeTinyInt:
                return 1;
            case UserTypeSmallInt:
                return 2;
            case UserTypeInt:
                return 4;
            case UserTypeBigInt:
                return 8;
            default:
                throw Exception(FormatArgs, SVarlenWrongUserType, int32_t(ref.UserType));
            }
        case BITNTYPE:
            return 1;
        case FLTNTYPE:
        case MONEYNTYPE:
            return ref.UserType == UserTypeReal ? 4 : 8;
        case DATETIMNTYPE:
            return ref.UserType == UserTypeSmallDateTime ? 4 : 8;
        default:
            break;
        }
    }
    if (ref.TdsType == GUIDTYPE)
        return 16;
    // One sign byte and the 16 bytes of the number, whatever the precision.
    if (ref.TdsType == DECIMALNTYPE || ref.TdsType == NUMERICNTYPE)
        return 17;
    throw Exception(FormatArgs, SByteLenNotImplemented, int32_t(ref.TdsType));
}

uint32_t TTDS7CommandContext::GetValueLength(const TTdsTypeDatails& entry, const Variant* value) {
    if (IsNullValue(value))
        return 0;
    if (TBlob* blob = BlobOf(*value)) {
        const uint32_t size = blob->GetSize();
        // A blob reports bytes. Unicode text has its final size already, while 8-bit text sent as
        // a Unicode type is counted double: 10 bytes become 20.
        return !blob->IsUnicode() && entry.IsUnicode ? size * 2 : size;
    }
    if (const TVarArray* array = ByteArrayOf(*value))
        return uint32_t(array->ElementCount());
    // An upper bound for text beyond ASCII: no UTF-8 byte gives more than one UTF-16 unit. "é" has
    // 2 bytes and counts as 4 here, though it takes 2 on the wire. That is enough for the maximum
    // length WriteParam announces.
    const uint32_t length = uint32_t(value->AsString().size());
    return entry.IsUnicode ? length * 2 : length;
}

// ---- values of the one-byte length class

void TTDS7CommandContext::WriteByteLenValue(uint8_t tdsType, uint32_t userType, int32_t scale,
                                            const Variant& value) {
    TTDSWriteMemoryStream& ws = WriteStream();
    const bool isNull = IsNullValue(&value);
    // Decimals are left out because their precision and scale come before the length byte and have
    // to be sent for a NULL as well. The other types write a single length 0.
    if (isNull && tdsType != DECIMALNTYPE && tdsType != NUMERICNTYPE) {
        ws.WriteByte(0);
        return;
    }
    switch (tdsType) {
    case GUIDTYPE: {
        const TGUID guid = TextToGuid(value.AsString());
        ws.WriteByte(16);
        // The first three fields are written as numbers and the last eight bytes in the order they
        // stand, which is how a uniqueidentifier is laid out on the wire.
        ws.WriteUInt32(guid.D1);
        ws.WriteWord(guid.D2);
        ws.WriteWord(guid.D3);
        ws.WriteBuf(guid.D4, 8);
        return;
    }
    case INTNTYPE:
        switch (userType) {
        case UserTypeTinyInt:
            ws.WriteByte(1);
            ws.WriteByte(uint8_t(value.AsInt64()));
            return;
        case UserTypeSmallInt:
        case UserTypeWord:
            ws.WriteByte(2);
            ws.WriteWord(uint16_t(value.AsInt64()));
            return;
        case UserTypeInt:
        case UserTypeLongWord:
            ws.WriteByte(4);
            ws.WriteUInt32(uint32_t(value.AsInt64()));
            return;
        case UserTypeBigInt:
            ws.WriteByte(8);
            ws.WriteInt64(value.AsInt64());
            return;
        case UserTypeUInt64:
            ws.WriteByte(8);
            // Read as unsigned, because values above 9223372036854775807 do not fit AsInt64.
            ws.WriteUInt64(value.AsUInt64());
            return;
        default:
            throw Exception(FormatArgs, SUnknownUserType, int32_t(userType));
        }
    case BITNTYPE:
        ws.WriteByte(1);
        ws.WriteByte(value.AsBoolean() ? 1 : 0);
        return;
    case FLTNTYPE:
        if (userType == UserTypeReal) {
            ws.WriteByte(4);
            ws.WriteSingle(float(value.AsDouble()));
        } else if (userType == UserTypeCurrencyFloat) {
            ws.WriteByte(8);
            // AsCurrency returns ten-thousandths as a whole number: 12.5 arrives as 125000 and is
            // divided back to 12.5.
            ws.WriteDouble(double(value.AsCurrency()) / 10000.0);
        } else {
            ws.WriteByte(8);
            ws.WriteDouble(value.AsDouble());
        }
        return;
    case MONEYNTYPE: {
        // MONEY is the same count of ten-thousandths in 8 bytes, but with the high half first, so
        // it cannot be written as one 64-bit integer. The cast to unsigned keeps the bit pattern
        // of a negative amount while it is split.
        const uint64_t amount = uint64_t(value.AsCurrency());
        ws.WriteByte(8);
        ws.WriteUInt32(uint32_t(amount >> 32));
        ws.WriteUInt32(uint32_t(amount));
        return;
    }
    case DATETIMNTYPE: {
        if (userType == UserTypeSmallDateTime) {
            const TSQLTimeStamp t = TimeStampOf(value);
            int64_t days = DaysFrom0001(t) - DaysTo1900;
            // Whole minutes, with ties to even: 12:00:30 is 720.5 and becomes 720, 12:01:30 is
            // 721.5 and becomes 722. 23:59:30 is 1439.5 and becomes 1440, which the next step
            // turns into minute 0 of the following day.
            int64_t minutes = RoundDivide(MicrosecondsOfDay(t), 60000000);
            // Seconds that round up to midnight belong to the next day.
            if (minutes >= 1440) {
                minutes -= 1440;
                ++days;
            }
            // Checked after the carry, because the day may just have changed: 1899-12-31 23:59:30
            // rounds into day 0 and is accepted, while the same time on day 65535 rounds out of
            // the range. The day is sent as an unsigned 16-bit word.
            if (days < 0 || days > 65535)
                throw Exception(FormatArgs, SSmallDateTimeRange, int32_t(t.Year), int32_t(t.Month),
                                int32_t(t.Day));
            ws.WriteByte(4);
            ws.WriteWord(uint16_t(days));
            ws.WriteWord(uint16_t(minutes));
            return;
        }
        int32_t days;
        uint32_t ticks;
        DateTimeParts(value, days, ticks);
        ws.WriteByte(8);
        ws.WriteInt32(days);
        ws.WriteUInt32(ticks);
        return;
    }
    case DECIMALNTYPE:
    case NUMERICNTYPE: {
        const uint8_t defaultPrecision = Version() >= TdsVersions::Tds71 ? 29 : 28;
        // The default precision and scale 0 complete TYPE_INFO, and the last 0 is the length of
        // the value, which marks the NULL.
        if (isNull) {
            ws.WriteByte(defaultPrecision);
            ws.WriteByte(0);
            ws.WriteByte(0);
            return;
        }
        const DB_NUMERIC numeric = NumericOf(value, defaultPrecision);
        ws.WriteByte(numeric.precision);
        ws.WriteByte(numeric.scale);
        ws.WriteByte(17);
        // 1 stands for a positive number and 0 for a negative one. Together with the 16 bytes of
        // the number this makes the 17 announced just before.
        ws.WriteByte(numeric.sign == 1 ? 1 : 0);
        ws.WriteBuf(numeric.val, 16);
        return;
    }
    case DATENTYPE: {
        // The time of day is dropped. The largest day number, 3652058, fits into three bytes.
        const TSQLTimeStamp date = TimeStampOf(value);
        CheckParamDate(date, "DATE");
        uint8_t bytes[3];
        StoreLE(bytes, uint64_t(DaysFrom0001(date)), 3);
        ws.WriteBuf(bytes, 3);
        return;
    }
    case TIMENTYPE: {
        CheckScale(tdsType, scale);
        static constexpr uint64_t Powers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
        // Microseconds times 10 are 100 ns units, and the division reduces them to the scale by
        // cutting off, not rounding. 00:00:01.234567 at scale 3 is 12345670 / 10000 = 1234.
        // Because of this 23:59:59.999999 cannot turn into a full day, which TIME could not hold.
        const uint64_t ticks = uint64_t(MicrosecondsOfDay(TimeStampOf(value))) * 10 / Powers[7 - scale];
        uint8_t bytes[8];
        StoreLE(bytes, ticks, 8);
        // All 8 bytes are filled, but the low ones that the scale needs are sent. At scale 7 a day
        // has 864000000000 units, which fit into five bytes.
        ws.WriteBuf(bytes, TimeLength(scale));
        return;
    }
    case DATETIME2NTYPE: {
        CheckScale(tdsType, scale);
        const TSQLTimeStamp stamp = TimeStampOf(value);
        CheckParamDate(stamp, "DATETIME2");
        uint8_t bytes[8];
        EncodeDateTime2(stamp, scale, bytes);
        // The time part is followed by the three bytes of the date.
        ws.WriteBuf(bytes, TimeLength(scale) + 3);
        return;
    }
    case DATETIMEOFFSETNTYPE: {
        CheckScale(tdsType, scale);
        // The instant in UTC with the value's own offset; a value without a zone is
        // sent as it reads, at offset 0.
        TSQLTimeStampOffset stamp{};
        if (VarIsSQLTimeStampOffset(value)) {
            const TSQLTimeStampOffset own = VariantToSQLTimeStampOffset(value);
            CheckOffsetParam(own);
            const TSQLTimeStamp utc = SQLTimeStampOffsetToUTC(own);
            // The fields of the UTC instant replace the clock time, and the zone is copied
            // separately: 10:00 at +02:00 becomes 08:00 with zone hour 2. The server derives the
            // local time from the two.
            std::memcpy(&stamp, &utc, sizeof(utc));
            stamp.TimeZoneHour = own.TimeZoneHour;
            stamp.TimeZoneMinute = own.TimeZoneMinute;
        } else {
            const TSQLTimeStamp plain = TimeStampOf(value);
            CheckParamDate(plain, "DATETIMEOFFSET");
            std::memcpy(&stamp, &plain, sizeof(plain));
        }
        uint8_t bytes[10];
        EncodeDateTimeOffset(stamp, scale, bytes);
        // Three bytes of date and two of offset follow the time; with the longest time of 5 bytes
        // this fills the buffer of 10.
        ws.WriteBuf(bytes, TimeLength(scale) + 5);
        return;
    }
    default:
        throw Exception(FormatArgs, SByteLenNotImplemented, int32_t(tdsType));
    }
}

// ---- character values

TTDSCollation TTDS7CommandContext::ParamCollation(bool isAnsi) const {
    // AnsiBytes asks this method for its target code page as well, so the bytes of a translated
    // text match the collation sent with them. A default collation without a locale id counts as
    // not set, and the client's collation takes its place.
    if (isAnsi && FTranslateChars)
        return FDefaultCollation.LcidLow != 0 ? FDefaultCollation : ClientCollation();
    return ServerCollation();
}

void TTDS7CommandContext::WriteCollation(TTDSWriteMemoryStream& buffer, bool isAnsi) {
    const TTDSCollation collation = ParamCollation(isAnsi);
    // The struct is sent as it lies in memory, so its size and layout are the wire format. The
    // stream is a parameter because AddVariantParam writes into a buffer of its own.
    buffer.WriteBuf(&collation, sizeof(collation));
}

namespace {

// The bytes of an 8-bit value: as they stand, or, when characters are translated,
// the text in the code page of the collation sent beside them.
TBytes AnsiBytes(TTDS7CommandContext& context, const Variant& value, bool keepBlobBytes) {
    std::string text;
    bool translate = context.TranslateChars();
    if (TBlob* blob = BlobOf(value)) {
        if (blob->IsUnicode()) {
            text = EncodeUtf8(blob->GetAsWideString());
            translate = false;
        } else if (keepBlobBytes) {
            // TEXT asks for this and sends the stored bytes of an 8-bit blob without translation.
            // VARCHAR passes false, so the text of its blob goes through the code page conversion
            // below like a string.
            return blob->GetAsBytes();
        } else {
            text = blob->GetAsString();
        }
    } else {
        text = value.AsString();
    }
    TBytes bytes(text.begin(), text.end());
    if (translate && !bytes.empty()) {
        Encoding* target = context.GetEncoding(context.ParamCollation(true));
        if (target != Encoding::UTF8())
            bytes = Encoding::Convert(Encoding::UTF8(), target, bytes);
    }
    return bytes;
}

std::u16string WideText(const Variant& value) {
    if (TBlob* blob = BlobOf(value))
        return blob->GetAsWideString();
    return value.AsWideString();
}

} // namespace

void TTDS7CommandContext::WriteUShortLenValue(uint8_t tdsType, bool isLong, const Variant& value) {
    TTDSWriteMemoryStream& ws = WriteStream();
    if (IsNullValue(&value)) {
        // A null pointer with length 0 is how NULL is handed to the stream, in the long as well as
        // the short form.
        ws.WriteUSVarByte(nullptr, 0, isLong);
        return;
    }
    // Gives an empty value an address to pass, since a null pointer would mean NULL and data() of
    // an empty vector may return one.
    static const uint8_t NoBytes = 0;
    switch (tdsType) {
    case BIGVARBINTYPE: {
        if (const TVarArray* array = ByteArrayOf(value)) {
            const int32_t count = int32_t(array->Bound(0).ElementCount);
            if (count == 0 && !isLong)
                ws.WriteWord(0); // empty, not NULL
            else
                ws.WriteUSVarByte(count == 0 ? &NoBytes : array->Data(), count, isLong);
            return;
        }
        if (TBlob* blob = BlobOf(value)) {
            if (blob->GetSize() == 0 && !isLong)
                ws.WriteWord(0);
            else
                ws.WriteUSVarByteBlob(blob, isLong);
            return;
        }
        TBytes bytes;
        if (const std::string* text = value.AnsiPtr()) {
            bytes.assign(text->begin(), text->end());
        } else if (const std::u16string* wide = value.WidePtr()) {
            // UTF-16 text goes out with the low byte of each unit first: "A" becomes 41 00. 8-bit
            // text is taken byte for byte, and other kinds of value are refused rather than
            // converted to text.
            for (const char16_t unit : *wide) {
                bytes.push_back(uint8_t(unit));
                bytes.push_back(uint8_t(unit >> 8));
            }
        } else {
            throw Exception(FormatArgs, SNotBinaryValue, int32_t(value.VType()));
        }
        if (bytes.empty() && !isLong)
            ws.WriteWord(0);
        else
            ws.WriteUSVarByte(bytes.empty() ? &NoBytes : bytes.data(), int32_t(bytes.size()), isLong);
        return;
    }
    case BIGVARCHRTYPE:
    case NVARCHARTYPE: {
        // Arrays are sent as they stand, without a character conversion, so their bytes must
        // already be in the encoding of the parameter's type.
        if (const TVarArray* array = ByteArrayOf(value)) {
            const int32_t count = int32_t(array->Bound(0).ElementCount);
            if (count == 0 && !isLong)
                ws.WriteWord(0);
            else
                ws.WriteUSVarByte(count == 0 ? &NoBytes : array->Data(), count, isLong);
            return;
        }
        if ((*FTypeTable)[tdsType].IsUnicode) {
            ws.WriteUSVarWideChar(WideText(value), isLong);
        } else {
            const TBytes bytes = AnsiBytes(*this, value, false);
            ws.WriteUSVarChar(bytes.empty() ? &NoBytes : bytes.data(), int32_t(bytes.size()), isLong);
        }
        return;
    }
    default:
        throw Exception(FormatArgs, SUShortLenNotImplemented, int32_t(tdsType));
    }
}

// ---- values of the four-byte length class

void TTDS7CommandContext::WriteLongLenValue(uint8_t tdsType, bool withMaxLength, const Variant& value) {
    TTDSWriteMemoryStream& ws = WriteStream();
    const bool isNull = IsNullValue(&value);
    switch (tdsType) {
    case IMAGETYPE:
        if (isNull) {
            ws.WriteUInt32(0xFFFFFFFF);
        } else if (const TVarArray* array = ByteArrayOf(value)) {
            ws.WriteUInt32(uint32_t(array->ElementCount()));
            ws.WriteBuf(array->Data(), int32_t(array->ElementCount()));
        } else if (TBlob* blob = BlobOf(value)) {
            // An empty value is sent with length 0: the all-ones length is NULL.
            ws.WriteUInt32(blob->GetSize());
            ws.WriteBlobData(blob);
        } else {
            // Unlike VARBINARY, IMAGE takes no strings.
            throw Exception(SNotArrayOrBlob);
        }
        return;
    case TEXTTYPE:
    case NTEXTTYPE: {
        if (isNull) {
            ws.WriteUInt32(0xFFFFFFFF);
            return;
        }
        // Here too the bytes go out unconverted: an array for NTEXT has to contain UTF-16 already.
        if (const TVarArray* array = ByteArrayOf(value)) {
            ws.WriteUInt32(uint32_t(array->ElementCount()));
            ws.WriteBuf(array->Data(), int32_t(array->ElementCount()));
        } else if ((*FTypeTable)[tdsType].IsUnicode) {
            ws.WriteLongVarWideChar(WideText(value));
        } else {
            ws.WriteLongVarChar(AnsiBytes(*this, value, true));
        }
        return;
    }
    case SSVARIANTTYPE:
        AddVariantParam(withMaxLength, value);
        return;
    default:
        throw Exception(FormatArgs, SLongLenNotImplemented, int32_t(tdsType));
    }
}

// ---- sql_variant

void TTDS7CommandContext::AddVariantParam(bool withMaxLength, const Variant& value) {
    TTDSWriteMemoryStream& ws = WriteStream();
    if (IsNullValue(&value)) {
        // A sql_variant of length 0 is NULL. A value that is present is longer in any case,
        // because its base type and property count come first.
        if (withMaxLength)
            ws.WriteUInt32(0);
        ws.WriteUInt32(0);
        return;
    }
    const TVarType vtype = value.VType();
    uint8_t baseType;
    // Arrays and blobs travel as VARBINARY whatever their element type says, so the flags are
    // tested before the type itself.
    if ((vtype & (varArray | varByRef)) != 0)
        baseType = BIGVARBINTYPE;
    else if ((vtype & varTypeMask) == varUString)
        baseType = NVARCHARTYPE; // the UTF-16 string kind, as varOleStr
    else
        baseType = VariantTypeToTdsType(int32_t(vtype & varTypeMask));
    const TTdsTypeDatails& e = (*FTypeTable)[baseType];
    if (e.TypeName.empty())
        throw EAssertionFailed(Format(STypeNotDefined, int32_t(baseType)));

    // The total length stands before the value and is known at the end, so the value is built in a
    // buffer first. An exception on the way, such as for a text that is too long, then leaves the
    // request stream without half a variant.
    TTDS7WriteMemoryStream temp;
    temp.WriteByte(baseType);
    // The number of property bytes between this byte and the data. What is written below for each
    // base type must add up to it: for character types the collation and a two-byte maximum
    // length, for VARBINARY the length alone.
    temp.WriteByte(e.VariantPropBytes);
    if (e.IsCharacter && Version() >= TdsVersions::Tds71)
        WriteCollation(temp, e.IsAnsi);
    switch (baseType) {
    case INT1TYPE:
        temp.WriteByte(uint8_t(value.AsInt64()));
        break;
    case BITTYPE:
        temp.WriteByte(value.AsBoolean() ? 1 : 0);
        break;
    case INT2TYPE:
        temp.WriteWord(uint16_t(value.AsInt64()));
        break;
    case INT4TYPE:
        temp.WriteUInt32(uint32_t(value.AsInt64()));
        break;
    case INT8TYPE:
        if ((vtype & varTypeMask) == varUInt64)
            temp.WriteUInt64(value.AsUInt64());
        else
            temp.WriteInt64(value.AsInt64());
        break;
    case FLT4TYPE:
        temp.WriteSingle(float(value.AsDouble()));
        break;
    case FLT8TYPE:
        temp.WriteDouble(value.AsDouble());
        break;
    case DATETIMETYPE: {
        // The milliseconds as 1/300 s ticks, as a DATETIME parameter carries them.
        int32_t days;
        uint32_t ticks;
        DateTimeParts(value, days, ticks);
        temp.WriteInt32(days);
        temp.WriteUInt32(ticks);
        break;
    }
    case NVARCHARTYPE: {
        const std::u16string text = value.AsWideString();
        if (text.size() > size_t(TTDS7WriteMemoryStream::MaxCharLength))
            throw Exception(FormatArgs, SUSVarByteExceeds, int32_t(text.size()),
                            TTDS7WriteMemoryStream::MaxCharLength);
        // Units times two, as the property counts bytes: 5 units give 10. The text has no other
        // length of its own; the server derives it from the total.
        temp.WriteWord(uint16_t(text.size() * 2));
        temp.WriteWideString(text);
        break;
    }
    case BIGVARCHRTYPE: {
        // The text in the code page of the collation written above, whether or not
        // the session translates characters: 8-bit strings here are UTF-8.
        const std::string text = value.AsString();
        TBytes bytes(text.begin(), text.end());
        Encoding* target = GetEncoding(ParamCollation(true));
        if (!bytes.empty() && target != Encoding::UTF8())
            bytes = Encoding::Convert(Encoding::UTF8(), target, bytes);
        // Checked after the conversion, because the code page can need a different number of bytes
        // than UTF-8.
        if (bytes.size() > size_t(TTDS7WriteMemoryStream::MaxByteLength))
            throw Exception(FormatArgs, SUSVarByteExceeds, int32_t(bytes.size()),
                            TTDS7WriteMemoryStream::MaxByteLength);
        temp.WriteWord(uint16_t(bytes.size()));
        temp.WriteBytes(bytes);
        break;
    }
    case BIGVARBINTYPE: {
        const TVarArray* array = ByteArrayOf(value);
        TBlob* blob = array == nullptr ? BlobOf(value) : nullptr;
        // -1 says that there is no source of bytes, as opposed to 0, an empty array or blob, which
        // is a valid value.
        const int64_t size = array != nullptr  ? int64_t(array->ElementCount())
                             : blob != nullptr ? int64_t(blob->GetSize())
                                               : -1;
        if (size < 0 && (vtype & varArray) == 0)
            throw Exception(SNotArrayOrBlob);
        if (size > TTDS7WriteMemoryStream::MaxByteLength)
            throw Exception(FormatArgs, SUSVarByteExceeds, int32_t(size),
                            TTDS7WriteMemoryStream::MaxByteLength);
        // The 2-byte count stands where sql_variant keeps the maximum length: an empty
        // value is 0 here, never the NULL marker.
        temp.WriteWord(uint16_t(size < 0 ? 0 : size));
        if (array != nullptr)
            temp.WriteBuf(array->Data(), int32_t(size));
        else if (blob != nullptr)
            temp.WriteBlobData(blob);
        break;
    }
    default:
        throw Exception(FormatArgs, SUnknownVariantType, int32_t(vtype & varTypeMask));
    }
    // With withMaxLength the same number is sent twice, first as the maximum length of TYPE_INFO
    // and then as the length of the value. An INT gives 6: base type, property count and four
    // bytes.
    const uint32_t size = uint32_t(temp.Size());
    if (withMaxLength)
        ws.WriteUInt32(size);
    ws.WriteUInt32(size);
    ws.WriteBuf(temp.GetBuffer().data(), int32_t(size));
}

// ---- table-valued parameter columns

void TTDS7CommandContext::WriteTvpColumnMetadata(bool isTimestamp, uint16_t flags, uint16_t dataType,
                                                 uint8_t tdsType, const TTdsTypeDatails& entry,
                                                 const TTDSCollation& collation,
                                                 const std::string& columnName, uint16_t length,
                                                 uint16_t scale, int32_t size) {
    TTDSWriteMemoryStream& ws = WriteStream();
    const uint32_t userType = isTimestamp ? 80 : 0;
    // The user type grew from two to four bytes with TDS 7.2; the wrong width would shift all
    // fields behind it.
    if (IsTDS72())
        ws.WriteUInt32(userType);
    else
        ws.WriteWord(uint16_t(userType));
    ws.WriteWord(flags);
    ws.WriteByte(tdsType);
    switch (entry.LengthClass) {
    case 1:
        if (tdsType == DATENTYPE) {
            // A date's TYPE_INFO is the type byte alone.
        } else if (tdsType == TIMENTYPE || tdsType == DATETIME2NTYPE || tdsType == DATETIMEOFFSETNTYPE) {
            // The column's fraction digits, which its values are written with.
            CheckScale(tdsType, scale);
            ws.WriteByte(uint8_t(scale));
        } else if (dataType == 20 /* dtDecimalBCD */) {
            // For a decimal column length carries the precision. The order is maximum size,
            // precision, scale, as in the TYPE_INFO of a decimal parameter.
            ws.WriteByte(uint8_t(size));
            ws.WriteByte(uint8_t(length));
            ws.WriteByte(uint8_t(scale));
        } else if (dataType == 26 /* dtBoolean */) {
            ws.WriteByte(1);
        } else if (dataType == 39 /* dtGuid */) {
            ws.WriteByte(16);
        } else {
            ws.WriteByte(uint8_t(size));
        }
        break;
    case 2:
        // Length 0 means no limit and is sent as 0xFFFF, the mark of a MAX column. Other lengths
        // are in characters and are doubled for Unicode types: 50 becomes 100 bytes.
        ws.WriteWord(length == 0 ? 0xFFFF : uint16_t(entry.IsUnicode ? length * 2 : length));
        break;
    case 3:
        ws.WriteUInt32(length == 0 ? 0x7FFFFFFF : length);
        break;
    default:
        break;
    }
    // The collation comes from the caller, not from ParamCollation, and must stand between the
    // length and the column name.
    if (entry.IsCharacter && Version() >= TdsVersions::Tds71)
        ws.WriteBuf(&collation, sizeof(collation));
    const std::u16string name = DecodeUtf8(columnName);
    // Measured after decoding, since the length byte counts UTF-16 units. A column name is sent
    // without "@" and does not have to be an identifier, as it is not put into any statement text
    // here.
    if (name.size() > size_t(MaxWireNameUnits))
        throw Exception(FormatArgs, SParamNameTooLong, columnName.c_str(), MaxWireNameUnits);
    ws.WriteByte(uint8_t(name.size()));
    ws.WriteWideString(name);
}

} // namespace tessaly
