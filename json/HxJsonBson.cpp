// BSON: the writer with its size pass, the checked reader, and the serializer's and
// deserializer's BSON entry points.

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/HxConsts.h"
#include "runtime/RtlByteCursor.h"
#include "runtime/RtlUnicode.h"
#include "json/HxJson.h"

namespace tessaly {

using namespace HxJsonBsonConsts;

namespace {

// Turns a JSON value tree into BSON bytes and reads such bytes back as tags and typed payloads.
// Writing takes two passes: BsonSize first walks the tree, refuses what BSON cannot hold and
// stores container sizes on the nodes, then the writer emits type bytes and payloads that must
// match those sizes byte for byte. Reading loads the outermost document into FData and keeps a
// stack of frames with a cursor per open container: the size reads push, ReadTag pops, and typed
// reads take from the top. After BeginRead the order is tag, name if there is one, then payload.
constexpr int64_t CMsPerDay = 86400000;
constexpr int64_t CUnixEpochDays = 25569;
// A date-time beyond the days held (10^8 either way of 30 December 1899, which a
// double holds to the millisecond): refused with its value, never wrapped or rounded
// into another date.
constexpr const char* SDateTimeMsOutOfRange =
    "Invalid DateTime: %s milliseconds from 1970 is no date-time held to the millisecond (within 10^8 "
    "days of 30 December 1899)";
// For the direction from date-time to milliseconds; the value may be NaN or infinite here, so it
// is shown as text by DoubleText.
constexpr const char* SDateTimeOutOfRange =
    "Invalid DateTime: %s days from 30 December 1899 lie beyond 10^8 days, or are no number";

// Seventeen significant digits are enough to tell any two doubles apart, so the message shows the
// exact value refused. The longest result, such as -1.2345678901234567e-308, has 24 characters and
// fits the buffer.
std::string DoubleText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// For faults found while a tree is at hand: the message carries the value's path, which the
// writer's own methods cannot give because they see only bare payloads.
[[noreturn]] void RaiseAt(const TQvJSONValue* value, const char* what, const std::string& detail) {
    throw JSONException(FormatArgs, SInvalidBsonAt, what, value->Path(), detail);
}

[[noreturn]] void RaiseBson(const char* what) {
    throw JSONException(FormatArgs, SInvalidBson, what);
}

// How a number value goes into BSON, decided from its text alone so that the size
// pass, the type byte and the payload agree.
enum TBsonNumberKind : uint8_t { bnInt32, bnInt64, bnDouble, bnInvalid };

// Gathers the digits unsigned and applies the sign last, because the magnitude of INT64_MIN is one
// more than INT64_MAX. On failure the output is left as it was.
bool ParseInteger(const std::string& text, int64_t& value) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size())
        return false;
    uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, so the magnitude cannot wrap. At 1844674407370955161 a
        // further digit 5 passes and gives UINT64_MAX, while a 6 lowers the quotient to
        // 1844674407370955160 and is refused.
        if (magnitude > (UINT64_MAX - d) / 10)
            return false;
        magnitude = magnitude * 10 + d;
    }
    if (negative) {
        if (magnitude > uint64_t(INT64_MAX) + 1)
            return false;
        // Subtracting in unsigned arithmetic wraps to the two's complement pattern, so
        // -9223372036854775808 comes out right without negating a signed value that has no
        // positive counterpart.
        value = static_cast<int64_t>(0 - magnitude);
    } else {
        if (magnitude > uint64_t(INT64_MAX))
            return false;
        value = static_cast<int64_t>(magnitude);
    }
    return true;
}

// Looks at the form only, not the range: NumberKind needs to tell an integer that is too large
// from a text that is no integer at all. An empty text or a lone sign is neither.
bool IsIntegerText(const std::string& text) {
    size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i >= text.size())
        return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// The character filter keeps out forms that strtod would take but JSON numbers do not have:
// leading blanks, hexadecimal, "inf" and "nan". The end check then refuses leftovers, as in
// "1.5-2".
bool ParseDouble(const std::string& text, double& value) {
    if (text.empty() || text.find_first_not_of("+-0123456789.eE") != std::string::npos)
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

// The text "5" becomes an int32, but an int64 if the node is tagged jtInt64 and a double if tagged
// jtDouble; "3000000000" exceeds INT32_MAX and becomes an int64; "1.0" is a double. Only the
// output that belongs to the returned kind is meaningful.
TBsonNumberKind NumberKind(const std::string& text, TQvJSONTag numberType, int64_t& integer, double& real) {
    if (numberType != jtDouble && IsIntegerText(text)) {
        // An integer beyond 64 bits is invalid instead of falling through to a double, which would
        // silently lose digits.
        if (!ParseInteger(text, integer))
            return bnInvalid;
        if (numberType == jtInt64 || integer > INT32_MAX || integer < INT32_MIN)
            return bnInt64;
        return bnInt32;
    }
    return ParseDouble(text, real) ? bnDouble : bnInvalid;
}

// Counts UTF-8 bytes, not characters, since that is what the length field holds. Wide text is
// converted just to be measured, with the same Utf16ToUtf8 that WriteWideString uses, so both
// passes agree.
int32_t Utf8Length(const TQvJSONString* s) {
    if (s == nullptr)
        return 0;
    if (s->StringType() == jsWideString)
        return static_cast<int32_t>(Utf16ToUtf8(s->GetAsWideString()).size());
    return static_cast<int32_t>(s->GetAsAnsiString().size());
}

std::string Utf8Of(const TQvJSONString* s) {
    if (s == nullptr)
        return std::string();
    return s->StringType() == jsWideString ? Utf16ToUtf8(s->GetAsWideString()) : s->GetAsAnsiString();
}

// A zero-terminated field (a name, a pattern) cannot hold a zero byte.
int32_t CStringLength(const TQvJSONValue* owner, const TQvJSONString* s, const char* what) {
    // A name "a", zero, "b" would end after the "a" for a reader, and the rest would be taken for
    // payload. The owner serves only to give the error a path.
    const std::string text = Utf8Of(s);
    if (text.find('\0') != std::string::npos)
        RaiseAt(owner, what, "a zero byte");
    return static_cast<int32_t>(text.size());
}

// Array elements are named by their index in decimal, so index 10 takes two bytes. WriteIndex must
// go on producing the same text.
int32_t DigitCount(int32_t i) {
    return static_cast<int32_t>(std::to_string(i).size());
}

[[noreturn]] void RaiseSizeTag(const TQvJSONValue* value) {
    throw Exception(FormatArgs, HxConsts::SInternalErrorInvalidValue, "TJSONBinaryWriter.CalcSize",
                    "Value.Tag", std::to_string(static_cast<int>(value->Tag())));
}

// Returns the bytes of the payload alone; the type byte, the name and its zero byte are added by
// the enclosing container. BSON puts a container's length ahead of its contents, so SetSize keeps
// the result on the node for use before the contents are written. A change to what a write method
// emits needs the same change here.
int32_t BsonSize(TQvJSONValue* value) {
    switch (value->Tag()) {
    case jtObject: {
        auto* object = static_cast<TQvJSONObject*>(value);
        // Four bytes of length and the closing zero byte, the size of an empty document. The
        // object {"a":5} makes 5 + (1 + 2 + 4) = 12. The sum is 64 bits wide so that passing
        // INT32_MAX can be seen instead of wrapping.
        int64_t size = 5;
        for (TQvJSONPair* pair : object->Pairs()) {
            // Reported at the object, since a missing value has no path of its own.
            if (pair->Value() == nullptr)
                RaiseAt(object, "member", "no value");
            size += CStringLength(pair->Value(), pair->Name(), "element name") + 2 + BsonSize(pair->Value());
        }
        if (size > INT32_MAX)
            RaiseAt(value, "document", "too large");
        value->SetSize(static_cast<int32_t>(size));
        return static_cast<int32_t>(size);
    }
    case jtArray: {
        auto* array = static_cast<TQvJSONArray*>(value);
        int64_t size = 5;
        // The 2 stands for the type byte and the zero byte after the index digits, as for an
        // object's members.
        for (int32_t i = 0; i < array->Elements().Count(); ++i)
            size += DigitCount(i) + 2 + BsonSize(array->Elements()[i]);
        if (size > INT32_MAX)
            RaiseAt(value, "array", "too large");
        value->SetSize(static_cast<int32_t>(size));
        return static_cast<int32_t>(size);
    }
    case jtString:
        // The 5 is the four-byte length and the terminating zero.
        return Utf8Length(static_cast<TQvJSONString*>(value)) + 5;
    case jtNumber: {
        const auto* number = static_cast<TQvJSONNumber*>(value);
        int64_t integer = 0;
        double real = 0;
        const TBsonNumberKind kind = NumberKind(number->GetValue(), number->NumberType(), integer, real);
        // Bad number texts stop here with their path; that is why ElementType can let the invalid
        // kind fall into its default branch.
        if (kind == bnInvalid)
            RaiseAt(value, "number", number->GetValue());
        return kind == bnInt32 ? 4 : 8;
    }
    case jtBoolean:
        return 1;
    case jtNull:
    case jtUndefined:
    case jtMinKey:
    case jtMaxKey:
        return 0;
    case jtObjectId:
        return 12;
    case jtInt32:
        return 4;
    case jtDateTime:
        // Run only for its check, with the result dropped: a date-time out of range is caught
        // before anything is written, and the exception is replaced by one that names the path.
        try {
            JSONDateTimeToUnixMs(static_cast<TQvJSONDateTime*>(value)->Value());
        } catch (const JSONException&) {
            RaiseAt(value, "date-time", std::to_string(static_cast<TQvJSONDateTime*>(value)->Value()));
        }
        return 8;
    case jtInt64:
    case jtTimestamp:
    case jtDouble:
        return 8;
    case jtJavaCode:
        return Utf8Length(static_cast<TQvJSONJavaCode*>(value)->Code()) + 5;
    case jtJavaScopeCode: {
        auto* code = static_cast<TQvJSONJavaScopeCode*>(value);
        if (code->Scope() == nullptr)
            RaiseAt(value, "code with scope", "no scope");
        // The 9 is the total length (4), the code's own length (4) and its zero byte (1). Code "x"
        // with an empty scope makes 1 + 9 + 5 = 15. The scope's own size is stored by the nested
        // call.
        const int32_t size = Utf8Length(code->Code()) + 9 + BsonSize(code->Scope());
        value->SetSize(size);
        return size;
    }
    case jtRegex: {
        auto* regex = static_cast<TQvJSONRegex*>(value);
        // The 2 counts the zero bytes that end the pattern and the options; neither has a length
        // field, so neither may contain a zero.
        return CStringLength(value, regex->Pattern(), "regular expression") +
               CStringLength(value, regex->Options(), "regular expression options") + 2;
    }
    case jtBinary: {
        auto* bin = static_cast<TQvJSONBinary*>(value);
        // A missing subtype counts as 0 and missing data as no bytes. The 5 below is the length
        // field and the subtype byte.
        const int32_t subtype = bin->Subtype() != nullptr ? bin->Subtype()->Value() : 0;
        // The old binary subtype holds its own length inside the payload.
        return (bin->Data() != nullptr ? static_cast<int32_t>(bin->Data()->GetValue().size()) : 0) + 5 +
               (subtype == bsBinaryOld ? 4 : 0);
    }
    case jtDBPointer:
        // The 17 is the string's length field (4), its zero byte (1) and the 12-byte id.
        return Utf8Length(static_cast<TQvJSONDBPointer*>(value)->Ref()) + 17;
    case jtDecimal128: {
        TBinaryDecimal128 d;
        const std::string text = static_cast<TQvJSONString*>(value)->GetValue();
        // The converted value is thrown away; the parse is a check, and WriteDecimal128 repeats it
        // when the bytes are due.
        if (!StringToDecimal128(text, d))
            RaiseAt(value, "Decimal128", text);
        return 16;
    }
    default:
        RaiseSizeTag(value);
    }
}

// Gives the byte that precedes an element's name. For jtNumber it asks NumberKind with the same
// text and tag as BsonSize and WriteNumber, because a type byte that disagreed with the payload
// width would shift everything read after it.
TJSONBinaryType ElementType(const TQvJSONValue* value) {
    switch (value->Tag()) {
    case jtObject:
        return btObject;
    case jtArray:
        return btArray;
    case jtString:
        return btString;
    case jtNumber: {
        const auto* number = static_cast<const TQvJSONNumber*>(value);
        int64_t integer = 0;
        double real = 0;
        switch (NumberKind(number->GetValue(), number->NumberType(), integer, real)) {
        case bnInt32:
            return btInt32;
        case bnInt64:
            return btInt64;
        default:
            return btDouble;
        }
    }
    case jtBoolean:
        return btBoolean;
    case jtNull:
        return btNull;
    case jtObjectId:
        return btObjectId;
    case jtInt32:
        return btInt32;
    case jtInt64:
        return btInt64;
    case jtDateTime:
        return btDateTime;
    case jtJavaCode:
        return btJavaCode;
    case jtUndefined:
        return btUndefined;
    case jtJavaScopeCode:
        return btJavaScopeCode;
    case jtRegex:
        return btRegex;
    case jtTimestamp:
        return btTimeStamp;
    case jtBinary:
        return btBinary;
    case jtDouble:
        return btDouble;
    case jtMinKey:
        return btMinKey;
    case jtMaxKey:
        return btMaxKey;
    case jtDBPointer:
        return btDBPointer;
    case jtDecimal128:
        return btDecimal128;
    default:
        throw Exception(FormatArgs, HxConsts::SInternalErrorInvalidValue, "TJSONBinaryWriter.WriteTag",
                        "Value.Tag", std::to_string(static_cast<int>(value->Tag())));
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Date-times as Unix milliseconds

// The day part and the time of day, the fraction counting forward from midnight
// also for days before 30 December 1899. Only values whose milliseconds come back
// exactly pass.
int64_t JSONDateTimeToUnixMs(TDateTime value) {
    // NaN compares false with every bound, so it needs the isfinite test. The bound also keeps the
    // conversion to int64_t and the millisecond product in range: 10^8 days are 8.64 * 10^15
    // milliseconds.
    if (!std::isfinite(value) || std::fabs(value) > 1e8)
        throw JSONException(FormatArgs, SDateTimeOutOfRange, DoubleText(value));
    const double whole = std::trunc(value);
    const double fraction = std::fabs(value - whole);
    int64_t day = static_cast<int64_t>(whole);
    // The fraction may sit slightly below the millisecond it stands for, so it is rounded, not
    // cut. For 25569.5 the half day gives 43200000, and as 25569 is 1 January 1970 that is also
    // the result.
    int64_t msOfDay = static_cast<int64_t>(std::llround(fraction * CMsPerDay));
    // -1.25 is 29 December 1899 06:00: day -1 and a quarter day forward from its
    // midnight, so the fraction counts forward whatever the sign.
    if (msOfDay >= CMsPerDay) {
        msOfDay -= CMsPerDay;
        day += value < 0 ? -1 : 1;
    }
    return (day - CUnixEpochDays) * CMsPerDay + msOfDay;
}

// The inverse of JSONDateTimeToUnixMs, which it calls to prove its own result. It either returns a
// value that converts back to the same milliseconds or throws.
TDateTime JSONUnixMsToDateTime(int64_t ms) {
    // Days of at most 1e8 in either direction, which a double holds to the
    // millisecond; the round trip below is the real test.
    constexpr int64_t CLimit = int64_t(100000000) * CMsPerDay;
    if (ms > CLimit || ms < -CLimit)
        throw JSONException(FormatArgs, SDateTimeMsOutOfRange, std::to_string(ms));
    int64_t days = ms / CMsPerDay;
    int64_t msOfDay = ms % CMsPerDay;
    // Division rounds toward zero, but the time of day must count forward from midnight. For -1
    // the quotient 0 and remainder -1 become day -1 and 86399999, the last millisecond of 31
    // December 1969.
    if (msOfDay < 0) {
        msOfDay += CMsPerDay;
        --days;
    }
    const int64_t day = days + CUnixEpochDays;
    // Before day 0 the fraction is subtracted, since its sign follows the day's: day -1 at 06:00
    // is -1.25, not -0.75.
    const double fraction = static_cast<double>(msOfDay) / CMsPerDay;
    const TDateTime value =
        day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
    // Far from 1899 a double no longer holds every millisecond of a day, and near the
    // bound the day itself may round past it: both are refused with the value.
    bool exact = false;
    // An exception here only means that the value is not exact. It is swallowed so that the caller
    // gets the message with the milliseconds passed in, not one about days.
    try {
        exact = JSONDateTimeToUnixMs(value) == ms;
    } catch (const JSONException&) {
    }
    if (!exact)
        throw JSONException(FormatArgs, SDateTimeMsOutOfRange, std::to_string(ms));
    return value;
}

// ---------------------------------------------------------------------------
// TJSONBinaryWriter

void TJSONBinaryWriter::InternalWriteInt32(int32_t value) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
    WriteRaw(b, 4);
}

void TJSONBinaryWriter::InternalWriteInt64(int64_t value) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    WriteRaw(b, 8);
}

void TJSONBinaryWriter::WriteTag(const TQvJSONValue* value) {
    InternalWriteByte(static_cast<uint8_t>(ElementType(value)));
}

void TJSONBinaryWriter::WriteIndex(int32_t index) {
    const std::string digits = std::to_string(index);
    // One byte more than the digits, to take in the zero that std::string keeps behind its text;
    // it ends the element name.
    WriteRaw(digits.data(), digits.size() + 1);
}

// Works the kind out again from text and tag instead of being told, so it must get the same tag
// that ElementType and BsonSize saw on the node.
void TJSONBinaryWriter::WriteNumber(const std::string& text, TQvJSONTag kind) {
    int64_t integer = 0;
    double real = 0;
    switch (NumberKind(text, kind, integer, real)) {
    case bnInt32:
        InternalWriteInt32(static_cast<int32_t>(integer));
        break;
    case bnInt64:
        InternalWriteInt64(integer);
        break;
    case bnDouble:
        WriteDouble(real);
        break;
    default:
        throw JSONException(FormatArgs, SInvalidBson, "number");
    }
}

// The length field counts the terminating zero but not itself: "abc" goes out as 04 00 00 00 61 62
// 63 00. Without a length the zero alone ends the text, so names and patterns depend on the check
// in CStringLength.
void TJSONBinaryWriter::WriteAnsiString(const std::string& value, bool withLength, bool) {
    if (withLength)
        InternalWriteInt32(static_cast<int32_t>(value.size()) + 1);
    WriteRaw(value.c_str(), value.size() + 1);
}

void TJSONBinaryWriter::WriteWideString(const std::u16string& value, bool withLength, bool escape) {
    WriteAnsiString(Utf16ToUtf8(value), withLength, escape);
}

void TJSONBinaryWriter::WriteDateTime(TDateTime value) {
    InternalWriteInt64(JSONDateTimeToUnixMs(value));
}

void TJSONBinaryWriter::WriteRegex(const std::string& pattern, const std::string& options) {
    WriteAnsiString(pattern, false, false);
    WriteAnsiString(options, false, false);
}

// Increment first, then time, the order the two timestamp reads rely on. A missing part is written
// as 0 so that the payload keeps its eight bytes.
void TJSONBinaryWriter::WriteTimestamp(const TQvJSONTimestamp& value) {
    InternalWriteInt32(value.Increment() != nullptr ? value.Increment()->Value() : 0);
    InternalWriteInt32(value.Time() != nullptr ? value.Time()->Value() : 0);
}

void TJSONBinaryWriter::WriteBinary(const TBytes& data, uint8_t subtype) {
    // Subtype 2 nests the data's length inside the payload, as every BSON peer reads it.
    const bool old = subtype == bsBinaryOld;
    // With three bytes of data an old subtype writes 7, the subtype, 3 and the data; other
    // subtypes write 3, the subtype and the data.
    InternalWriteInt32(static_cast<int32_t>(data.size()) + (old ? 4 : 0));
    InternalWriteByte(subtype);
    if (old)
        InternalWriteInt32(static_cast<int32_t>(data.size()));
    InternalWriteBytes(data);
}

// Copies the bit pattern unchanged and lets InternalWriteInt64 settle the byte order.
void TJSONBinaryWriter::WriteDouble(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    InternalWriteInt64(static_cast<int64_t>(bits));
}

// The low half goes first, making the sixteen bytes one little-endian number; ReadDecimal128 takes
// them in the same order.
void TJSONBinaryWriter::WriteDecimal128(const std::string& text) {
    TBinaryDecimal128 d;
    if (!StringToDecimal128(text, d))
        throw JSONException(FormatArgs, SInvalidBson, "Decimal128");
    InternalWriteInt64(static_cast<int64_t>(d.Low));
    InternalWriteInt64(static_cast<int64_t>(d.High));
}

// The depth is checked first because BsonSize calls itself for nested values, and a very deep tree
// could exhaust the stack. No value at all has size 0.
int32_t TJSONBinaryWriter::CalcSize(TQvJSONValue* value, int32_t maxDepth) {
    if (value == nullptr)
        return 0;
    CheckJSONTreeDepth(value, maxDepth);
    return BsonSize(value);
}

// ---------------------------------------------------------------------------
// TJSONBinaryReader

// A document, an array or a code-with-scope value being read: a cursor over its
// bytes, which must be used up exactly.
struct TJSONBinaryReader::TFrame {
    // Points into FData, so FData must not be resized or reassigned while frames are on the stack.
    TByteCursor Cursor;
    // Set for the frame around a code string and its scope document. Such a value has no end byte
    // of its own, so ReadTag closes it together with the scope.
    bool CodeWithScope = false;
};

namespace {

// Given to the cursor as its fault handler, so that a read past the end is reported with the same
// exception as the reader's own checks.
void BsonFault(const std::string& message) {
    throw JSONException(FormatArgs, SInvalidBson, message);
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        uint32_t min;
        if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
            min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
            min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
            min = 0x10000;
        } else {
            return false;
        }
        // The index of the sequence's last byte must lie inside the text, or the loop below would
        // read past it.
        if (i + extra >= n)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

} // namespace

// Defaulted here, where TFrame is complete, because creating and destroying the frame stack needs
// the full type.
TJSONBinaryReader::TJSONBinaryReader() = default;
TJSONBinaryReader::~TJSONBinaryReader() = default;

// Must run before each document: it clears what the last one left, and ReadObjectSize takes an
// empty FData as the sign that nothing is loaded yet.
void TJSONBinaryReader::BeginRead() {
    if (FStream == nullptr)
        throw ArgumentException(std::string());
    FTag = jtNone;
    FStarted = false;
    FFrames.clear();
    FData.clear();
    FBase = FStream->Position();
    // A BSON array closes with the same zero byte as a document, and ReadTag reports both as
    // jtObjectEnd, so that tag has to count as an array's end too.
    FArrayEndTags = TJSONTagSet{jtObjectEnd, jtArrayEnd};
    FInvalidArrayTags = TJSONTagSet{jtNone};
}

// An empty stack means that the outermost document has ended or was never opened; a read at that
// point is an error.
TJSONBinaryReader::TFrame& TJSONBinaryReader::Top() {
    if (FFrames.empty())
        RaiseBson("document");
    return FFrames.back();
}

// Inside a document the stream already stands behind all of its bytes, so the position is worked
// out from the start noted in BeginRead and the cursor.
int64_t TJSONBinaryReader::GetPosition() {
    if (FFrames.empty())
        return FStream != nullptr ? FStream->Position() : 0;
    return FBase + static_cast<int64_t>(FFrames.back().Cursor.AbsolutePosition());
}

// The whole first document comes into memory, its length read first; only its
// bytes are taken from the stream.
void TJSONBinaryReader::LoadDocument() {
    uint8_t head[4];
    if (FStream->Read(head, 4) != 4)
        RaiseBson("document length");
    const int32_t length = static_cast<int32_t>(uint32_t(head[0]) | (uint32_t(head[1]) << 8) |
                                                (uint32_t(head[2]) << 16) | (uint32_t(head[3]) << 24));
    if (length < 5)
        RaiseBson("document length");
    // The claimed length is held against what the stream still has before memory is taken, so a
    // few bytes claiming two gigabytes do not cause such an allocation.
    const int64_t available = FStream->Size() - FStream->Position();
    if (length - 4 > available)
        RaiseBson("document length");
    // The length bytes are kept in front so that offsets in FData match offsets in the stream;
    // ReadObjectSize steps over them.
    FData.assign(head, head + 4);
    FData.resize(static_cast<size_t>(length));
    FStream->ReadBuffer(FData.data() + 4, length - 4);
    FFrames.push_back(TFrame{TByteCursor(FData.data(), FData.size(), &BsonFault), false});
}

TQvJSONTag TJSONBinaryReader::ReadTag() {
    // The outermost document has no type byte in the stream. The first call therefore reports an
    // object without reading anything, and ReadObjectSize loads the bytes.
    if (!FStarted) {
        FStarted = true;
        FTag = jtObject;
        return FTag;
    }
    FTagPosition = GetPosition();
    // Cleared ahead of the reads, so that an exception does not leave the previous tag standing.
    FTag = jtNone;
    TFrame& frame = Top();
    const uint8_t type = frame.Cursor.ReadUInt8("element type");
    if (type == btDocumentEnd) {
        // The terminator stands exactly at the end of its document.
        if (!frame.Cursor.Empty())
            RaiseBson("document end");
        // The frame reference is dead from here on, hence the fresh look at the stack below.
        FFrames.pop_back();
        // A code-with-scope value ends with its scope document.
        if (!FFrames.empty() && FFrames.back().CodeWithScope) {
            if (!FFrames.back().Cursor.Empty())
                RaiseBson("code with scope length");
            FFrames.pop_back();
        }
        FTag = jtObjectEnd;
        return FTag;
    }
    switch (type) {
    case btDouble:
        FTag = jtDouble;
        break;
    case btString:
        FTag = jtString;
        break;
    case btObject:
        FTag = jtObject;
        break;
    case btArray:
        FTag = jtArray;
        break;
    case btBinary:
        FTag = jtBinary;
        break;
    case btUndefined:
        FTag = jtUndefined;
        break;
    case btObjectId:
        FTag = jtObjectId;
        break;
    case btBoolean:
        FTag = jtBoolean;
        break;
    case btDateTime:
        FTag = jtDateTime;
        break;
    case btNull:
        FTag = jtNull;
        break;
    case btRegex:
        FTag = jtRegex;
        break;
    case btDBPointer:
        FTag = jtDBPointer;
        break;
    case btJavaCode:
        FTag = jtJavaCode;
        break;
    case btSymbol:
        // A symbol has no tag of its own and comes back as jtNone, which BeginRead lists among the
        // tags invalid in arrays.
        FTag = jtNone;
        break;
    case btJavaScopeCode:
        FTag = jtJavaScopeCode;
        break;
    case btInt32:
        FTag = jtInt32;
        break;
    case btTimeStamp:
        FTag = jtTimestamp;
        break;
    case btInt64:
        FTag = jtInt64;
        break;
    case btDecimal128:
        FTag = jtDecimal128;
        break;
    case btMaxKey:
        FTag = jtMaxKey;
        break;
    case btMinKey:
        FTag = jtMinKey;
        break;
    default:
        throw Exception(FormatArgs, HxConsts::SInternalErrorInvalidValue, "TJSONBinaryReader.ReadTag", "Tag",
                        std::to_string(type));
    }
    return FTag;
}

// Opens a document or an array and returns its full length, the four length bytes included. Once
// the outermost document has ended the stack is empty but FData is not, so a further call fails in
// Top instead of loading a second document.
int32_t TJSONBinaryReader::ReadObjectSize() {
    if (FFrames.empty() && FData.empty()) {
        LoadDocument();
        FFrames.back().Cursor.Skip(4);
        return static_cast<int32_t>(FData.size());
    }
    TFrame& frame = Top();
    const int32_t length = frame.Cursor.ReadInt32LE("document length");
    // The lower bound is tested first because a negative difference would turn into a huge size_t.
    // The empty document 05 00 00 00 00 leaves a child of one byte, its terminator.
    if (length < 5 || static_cast<size_t>(length - 4) > frame.Cursor.Remaining())
        RaiseBson("document length");
    // Taken before push_back, which may move the frames and leave the reference dangling.
    TByteCursor child = frame.Cursor.Sub(static_cast<size_t>(length - 4), "document");
    FFrames.push_back(TFrame{child, false});
    return length;
}

// Pushes only the outer frame. The code string is read from it next, and the scope document then
// gets a frame of its own through ReadObjectSize.
void TJSONBinaryReader::ReadJavaScopeCodeSize() {
    TFrame& frame = Top();
    const int32_t length = frame.Cursor.ReadInt32LE("code with scope length");
    // The total, a string of at least its terminator and an empty document.
    if (length < 14 || static_cast<size_t>(length - 4) > frame.Cursor.Remaining())
        RaiseBson("code with scope length");
    TByteCursor child = frame.Cursor.Sub(static_cast<size_t>(length - 4), "code with scope");
    FFrames.push_back(TFrame{child, true});
}

// A name runs to its zero byte inside its document; a string has a length of at
// least one that stays inside its container and ends with a zero byte. Both must be
// UTF-8.
std::string TJSONBinaryReader::ReadRawText(bool isName) {
    TByteCursor& cursor = Top().Cursor;
    if (isName) {
        const auto rest = cursor.Rest();
        const void* zero = std::memchr(rest.data(), 0, rest.size());
        if (zero == nullptr)
            RaiseBson("element name");
        const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(zero) - rest.data());
        if (!IsUtf8(rest.data(), n))
            RaiseBson("element name");
        std::string text(reinterpret_cast<const char*>(rest.data()), n);
        cursor.Skip(n + 1);
        return text;
    }
    const int32_t length = cursor.ReadInt32LE("string length");
    if (length < 1 || static_cast<size_t>(length) > cursor.Remaining())
        RaiseBson("string length");
    const auto bytes = cursor.ReadSpan(static_cast<size_t>(length), "string");
    if (bytes[static_cast<size_t>(length) - 1] != 0)
        RaiseBson("string terminator");
    if (!IsUtf8(bytes.data(), bytes.size() - 1))
        RaiseBson("string");
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 1);
}

// The name is dropped but still checked, so a malformed one fails whether or not the caller wants
// it.
void TJSONBinaryReader::SkipElementName(std::string& name) {
    name.clear();
    ReadRawText(true);
}

void TJSONBinaryReader::ReadAnsiString(std::string& value, bool isName, bool, int32_t& size) {
    value = ReadRawText(isName);
    size = static_cast<int32_t>(value.size());
}

// The size is the number of UTF-8 bytes read, not of UTF-16 units stored.
void TJSONBinaryReader::ReadWideString(std::u16string& value, bool isName, bool, int32_t& size) {
    const std::string text = ReadRawText(isName);
    value = JSONUtf8ToUtf16(text);
    size = static_cast<int32_t>(text.size());
}

bool TJSONBinaryReader::ReadBoolean() {
    // Only 0 and 1 are accepted; any other byte is an error, not true.
    const uint8_t b = Top().Cursor.ReadUInt8("boolean");
    if (b > 1)
        RaiseBson("boolean");
    return b == 1;
}

TJSONOid TJSONBinaryReader::ReadObjectId() {
    TJSONOid oid;
    Top().Cursor.ReadInto(oid.data(), oid.size(), "ObjectId");
    return oid;
}

int32_t TJSONBinaryReader::ReadInt32() {
    return Top().Cursor.ReadInt32LE("int32");
}

int64_t TJSONBinaryReader::ReadInt64() {
    return Top().Cursor.ReadInt64LE("int64");
}

TDateTime TJSONBinaryReader::ReadDateTime() {
    return JSONUnixMsToDateTime(Top().Cursor.ReadInt64LE("date-time"));
}

// The increment comes first in the bytes, the time second; the time is asked for
// first, so it is read ahead and the position put back.
int32_t TJSONBinaryReader::ReadTimestampTime() {
    // Works on a copy of the cursor, so the frame does not move. ReadTimestampIncrement must
    // follow, as it is the one that steps over all eight bytes.
    TByteCursor ahead = Top().Cursor;
    ahead.Skip(4, "timestamp");
    return ahead.ReadInt32LE("timestamp");
}

int32_t TJSONBinaryReader::ReadTimestampIncrement() {
    TByteCursor& cursor = Top().Cursor;
    const int32_t increment = cursor.ReadInt32LE("timestamp");
    cursor.Skip(4, "timestamp");
    return increment;
}

void TJSONBinaryReader::ReadJavaCode(std::string& code, bool& hasScope, int32_t& size) {
    hasScope = false;
    code = ReadRawText(false);
    size = static_cast<int32_t>(code.size());
}

int32_t TJSONBinaryReader::ReadBinary(TBytes& data, int32_t& subtype) {
    TByteCursor& cursor = Top().Cursor;
    const int32_t length = cursor.ReadInt32LE("binary length");
    subtype = cursor.ReadUInt8("binary subtype");
    if (length < 0 || static_cast<size_t>(length) > cursor.Remaining())
        RaiseBson("binary length");
    if (subtype == bsBinaryOld) {
        // The payload is the data's own length and the data: the two lengths must agree.
        if (length < 4 || cursor.ReadInt32LE("binary length") != length - 4)
            RaiseBson("binary length");
        data = cursor.ReadBytes(static_cast<size_t>(length - 4), "binary");
        return length - 4;
    }
    data = cursor.ReadBytes(static_cast<size_t>(length), "binary");
    return length;
}

double TJSONBinaryReader::ReadDouble() {
    return Top().Cursor.ReadFloat64LE("double");
}

void TJSONBinaryReader::ReadDecimal128(std::string& text) {
    TByteCursor& cursor = Top().Cursor;
    TBinaryDecimal128 d;
    d.Low = cursor.ReadUInt64LE("Decimal128");
    d.High = cursor.ReadUInt64LE("Decimal128");
    text = Decimal128ToString(d);
}

// ---------------------------------------------------------------------------
// Serializer and deserializer

void TJSONSerializer::ToBinary(TQvJSONValue* value, TStream* stream) {
    // A binary writer from an earlier call is used again; a writer of another kind is replaced.
    // FWriter owns it, and FCurrent only points to it.
    if (dynamic_cast<TJSONBinaryWriter*>(FWriter.get()) == nullptr)
        FWriter = std::make_unique<TJSONBinaryWriter>();
    auto* writer = static_cast<TJSONBinaryWriter*>(FWriter.get());
    writer->SetStream(stream);
    writer->Clear();
    // Every check runs before the first byte: a tree that cannot be written leaves
    // the stream empty.
    TJSONBinaryWriter::CalcSize(value, FMaxDepth);
    FCurrent = writer;
    try {
        WriteValue(value);
    } catch (...) {
        // A failure halfway through cuts the stream to nothing, including what it held before the
        // call, and the exception goes on to the caller.
        stream->SetSize(0);
        throw;
    }
}

} // namespace tessaly
