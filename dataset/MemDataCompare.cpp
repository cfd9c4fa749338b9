// Ordering of stored field values: a value given by the caller against the value of a
// field, by the data-type code of the value, with the text, prefix and substring
// options of a comparison.

#include <cmath>
#include <cstring>

#include "dataset/JmConsts.h"
#include "dataset/MemData.h"
#include "dataset/MemDataRaw.h"
#include "datatypes/QvCompareUtils.h"
#include "datatypes/QvTimeStamp.h"
#include "datatypes/QvVector.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlUnicode.h"

namespace tessaly {

namespace {

// Values read as dates are equal within just under one millisecond.
constexpr double DateTolerance = 1.15e-08;

// The 64-bit parameter lets callers pass the difference of two 32-bit lengths without overflow,
// and strcmp or memcmp results of any size shrink to -1, 0 or 1.
int32_t Sign(int64_t v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Needs nothing but operator< on T, so the result is 0 whenever neither side is less than the
// other.
template <class T> int32_t CompareNumbers(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Reads both addresses as the same T, so the caller must make sure that both buffers hold that
// storage layout.
template <class T> int32_t CompareRaw(const void* a, const void* b) {
    return CompareNumbers(memraw::Read<T>(a), memraw::Read<T>(b));
}

bool IsByRefType(uint16_t t) {
    return t == dtStringByRef || t == dtWideStringByRef || t == dtVarBinaryByRef;
}

// A range test: it relies on the codes of the string types lying next to each other, with dtString
// lowest and dtWideStringByRef highest.
bool IsStringType(uint16_t t) {
    return t >= dtString && t <= dtWideStringByRef;
}

// The bytes of a stored value: a by-reference value holds their address.
const void* ValueBytes(const void* p, uint16_t t) {
    // Null is passed on before the by-reference step, which would otherwise read an address out of
    // a null pointer.
    if (p == nullptr)
        return nullptr;
    return IsByRefType(t) ? memraw::ReadPtr(p) : p;
}

// The view copies nothing, so the buffer must outlive it. A null pointer or a length of zero or
// less gives empty text.
std::string_view Ansi(const void* p, int32_t len) {
    if (p == nullptr || len <= 0)
        return {};
    return std::string_view(static_cast<const char*>(p), static_cast<size_t>(len));
}

// The length comes from the first zero byte, so non-null text handed in here must be terminated.
std::string_view AnsiToZero(const void* p) {
    return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p));
}

// The length counts UTF-16 units, so twice as many bytes are copied: 3 units take 6 bytes. Copying
// with memcpy puts no alignment demand on the source address.
std::u16string Wide(const void* p, int32_t len) {
    std::u16string s;
    if (p != nullptr && len > 0) {
        s.resize(static_cast<size_t>(len));
        std::memcpy(s.data(), p, static_cast<size_t>(len) * 2);
    }
    return s;
}

// Collects units up to the first zero unit, reading unit i at byte offset i * 2. The text has to
// be terminated, as there is no length to stop the loop.
std::u16string WideToZero(const void* p) {
    std::u16string s;
    if (p == nullptr)
        return s;
    for (intptr_t i = 0;; ++i) {
        const char16_t c = memraw::Read<char16_t>(p, i * 2);
        if (c == 0)
            break;
        s += c;
    }
    return s;
}

// Drops spaces and zero bytes in any mixture from the end, so "ab", a space, a zero byte and
// another space become "ab". S must be a view type, because remove_suffix moves the end and leaves
// the bytes alone.
template <class S> S TrimTrailing(S s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == 0))
        s.remove_suffix(1);
    return s;
}

std::u16string TrimTrailingWide(std::u16string s) {
    while (!s.empty() && (s.back() == u' ' || s.back() == 0))
        s.pop_back();
    return s;
}

// Cuts at the first zero character and returns the text unchanged if there is none. With a view
// type the result still points into the caller's buffer.
template <class S> S UpToZero(S s) {
    const size_t z = s.find(typename S::value_type(0));
    return z == S::npos ? s : s.substr(0, z);
}

// The field's type picks the format, so a date field yields no time part and a time field no date
// part. Text compared with such a field has to be written in the same default format settings to
// be equal.
std::string DateText(uint16_t t, double value) {
    const TFormatSettings& fs = DefaultFormatSettings();
    switch (t) {
    case dtDate:
        return FormatDateTime(fs.ShortDateFormat, value, fs);
    case dtTime:
        return FormatDateTime(fs.LongTimeFormat, value, fs);
    default:
        return FormatDateTime("c", value, fs);
    }
}

std::string TimeStampText(const TSQLTimeStamp& ts) {
    const TFormatSettings& fs = DefaultFormatSettings();
    std::string format = fs.ShortDateFormat + " " + fs.LongTimeFormat;
    // Fractions appear in the text only when there are some, so a timestamp on a whole second is
    // equal to text written without a fraction.
    if (ts.Fractions != 0) {
        format += fs.DecimalSeparator;
        format += "zzz";
    }
    return FormatSQLTimeStamp(format, ts, fs);
}

// Goes from the scaled integer through BCD to text, so no binary floating point step can round the
// decimals.
std::string CurrencyText(int64_t scaled) {
    TBcd bcd;
    CurrToBCD(scaled, bcd, 32, 4);
    return BcdToStr(bcd, DefaultFormatSettings().DecimalSeparator);
}

// Being marked noreturn, it can end a switch case or a value-returning function without a return
// after it.
[[noreturn]] void RaiseCannotConvert() {
    throw EConvertError(JmConsts::SCannotConvertType);
}

bool IsByteArray(const Variant& v) {
    return v.VType() == varByteArray;
}

// Takes two separate runs of type codes, because the codes between them include dates, strings and
// booleans, which must not be compared as numbers.
bool IsNumericKind(TVarType t) {
    return (t >= varSmallint && t <= varCurrency) || (t >= varDecimal && t <= varInt64);
}

} // namespace

// ---- the option-driven text and byte comparisons ---------------------------------------

int32_t TData::CompareAnsiPtr(const char* s1, const char* s2, TCompareOptions options) const {
    // The ordinal comparison stops at the first zero byte of either text and reads a null pointer
    // as empty text. This option is tested first, so it wins over coCaseInsensitive when both are
    // set.
    if (options.Has(coOrdinalCompare))
        return Sign(std::strcmp(s1 != nullptr ? s1 : "", s2 != nullptr ? s2 : ""));
    if (options.Has(coCaseInsensitive))
        return StrICompA(s1, s2);
    return StrCompA(s1, s2);
}

// Works by length, unlike CompareAnsiPtr, so in the ordinal case zero bytes inside the text take
// part, and a text that is a prefix of the other orders first.
int32_t TData::CompareAnsi(std::string_view s1, std::string_view s2, TCompareOptions options) const {
    if (options.Has(coOrdinalCompare))
        return Sign(s1.compare(s2));
    if (options.Has(coCaseInsensitive))
        return CompareTextA(s1, s2);
    return CompareStrA(s1, s2);
}

// The ordinal case compares UTF-16 units, not code points, so a surrogate pair orders before a
// single unit from U+E000 upwards.
int32_t TData::CompareWide(std::u16string_view s1, std::u16string_view s2, TCompareOptions options) const {
    if (options.Has(coOrdinalCompare))
        return Sign(s1.compare(s2));
    if (options.Has(coCaseInsensitive))
        return CompareTextW(s1, s2);
    return CompareStrW(s1, s2);
}

int32_t TData::CompareWidePrefix(std::u16string_view s1, std::u16string_view s2,
                                 TCompareOptions options) const {
    // substr clamps the count to what is there, so a shorter s2 is compared whole and nothing is
    // read past its end.
    return CompareWide(s1, s2.substr(0, s1.size()), options);
}

// s1 is the text looked for and s2 the field's text; the partial options are not symmetric, so
// swapping the two changes the result. coPartialCompare is tested first and wins over
// coPartialKey.
int32_t TData::CompareStrings(std::string_view s1, std::string_view s2, TCompareOptions options) const {
    if (options.Has(coPartialCompare)) {
        // A substring search only tells found (0) from not found (1), so its result must not be
        // used for sorting. "BC" is found in "abcd" when both are upper-cased first, and an empty
        // s1 is found in any text.
        if (options.Has(coCaseInsensitive))
            return UpperTextA(s2).find(UpperTextA(s1)) != std::string::npos ? 0 : 1;
        return s2.find(s1) != std::string_view::npos ? 0 : 1;
    }
    if (options.Has(coPartialKey)) {
        // An empty key takes the length of the field, so the whole field is compared with it
        // instead of an empty slice.
        const size_t n = s1.empty() ? s2.size() : s1.size();
        // A field shorter than the key cannot begin with it, so the result is 1 without looking at
        // the characters: "abc" against "ab" gives 1.
        if (s2.size() < n)
            return 1;
        return CompareAnsi(s1, s2.substr(0, n), options);
    }
    return CompareAnsi(s1, s2, options);
}

int32_t TData::CompareWideStrings(std::u16string_view s1, std::u16string_view s2,
                                  TCompareOptions options) const {
    if (options.Has(coPartialCompare)) {
        if (options.Has(coCaseInsensitive))
            return UpperTextW(s2).find(UpperTextW(s1)) != std::u16string::npos ? 0 : 1;
        return s2.find(s1) != std::u16string_view::npos ? 0 : 1;
    }
    if (options.Has(coPartialKey)) {
        // Rules out short fields first, so CompareWidePrefix gets an s2 of at least the key's
        // length and compares two texts of equal size.
        if (s2.size() < s1.size())
            return 1;
        return CompareWidePrefix(s1, s2, options);
    }
    return CompareWide(s1, s2, options);
}

int32_t TData::CompareBinary(const void* s1, int32_t len1, const void* s2, int32_t len2,
                             TCompareOptions options) const {
    const auto* a = static_cast<const uint8_t*>(s1);
    const auto* b = static_cast<const uint8_t*>(s2);
    // Negative lengths count as zero, which keeps the size_t conversions below from turning them
    // into huge sizes.
    len1 = std::max(len1, 0);
    len2 = std::max(len2, 0);
    if (options.Has(coPartialCompare)) {
        if (len2 < len1)
            return 1;
        // Slides s1 along s2 one byte at a time; with lengths 2 and 5 the offsets 0 to 3 are
        // tried. The test for a zero length comes before memcmp, so an empty s1 matches at once
        // and its pointer, which may be null, is not used.
        for (int32_t offset = 0; offset + len1 <= len2; ++offset)
            if (len1 == 0 || std::memcmp(a, b + offset, static_cast<size_t>(len1)) == 0)
                return 0;
        return 1;
    }
    if (options.Has(coPartialKey)) {
        if (len2 < len1)
            return 1;
        return len1 == 0 ? 0 : Sign(std::memcmp(a, b, static_cast<size_t>(len1)));
    }
    // Compares the common length first and lets the lengths decide only on a tie: bytes 1, 2 order
    // before 1, 2, 0, while 3 orders after 1, 2, 0.
    const int32_t n = std::min(len1, len2);
    const int32_t c = n == 0 ? 0 : Sign(std::memcmp(a, b, static_cast<size_t>(n)));
    return c != 0 ? c : Sign(static_cast<int64_t>(len1) - len2);
}

// A value strictly between -1 and 1 is moved one away from zero, and the field value is moved by
// the same amount, so their order stays as it was. For 0.5 against 0.25 the comparison is 1.5 with
// 1.25 and gives 1; for -0.5 against -0.25 it is -1.5 with -1.25 and gives -1.
int32_t TData::CompareBcd(const TBcd& value, const TBcd& fieldValue) {
    static const TBcd one = StrToBcd("1");
    static const TBcd minusOne = StrToBcd("-1");
    if (BcdCompare(value, minusOne) > 0 && BcdCompare(value, one) < 0) {
        TBcd a, b;
        if (!value.IsNegative()) {
            BcdAdd(value, one, a);
            BcdAdd(fieldValue, one, b);
        } else {
            BcdSubtract(value, one, a);
            BcdSubtract(fieldValue, one, b);
        }
        return BcdCompare(a, b);
    }
    return BcdCompare(value, fieldValue);
}

int32_t TData::CompareVariantValues(const Variant& value, const Variant& fieldValue,
                                    TCompareOptions options) const {
    // Byte arrays are settled before the general variant comparison. Null orders before a byte
    // array on either side, and a byte array against another non-null kind falls back to the order
    // of the type codes.
    if (IsByteArray(value) || IsByteArray(fieldValue)) {
        if (value.IsNull() && !fieldValue.IsNull())
            return -1;
        if (!value.IsNull() && fieldValue.IsNull())
            return 1;
        if (IsByteArray(value) && IsByteArray(fieldValue)) {
            const TVarArray* a = value.ArrayPtr();
            const TVarArray* b = fieldValue.ArrayPtr();
            if (a == nullptr || b == nullptr)
                return a == b ? 0 : (a == nullptr ? -1 : 1);
            // The element count decides before the content, so the single byte 9 orders before the
            // two bytes 1, 1. CompareBinary then sees equal lengths, which leaves a partial search
            // with offset 0 only.
            const int32_t count = CompareNumbers(a->ElementCount(), b->ElementCount());
            if (count != 0)
                return count;
            if (a->ElementCount() == 0)
                return 0;
            return CompareBinary(a->Data(), static_cast<int32_t>(a->ElementCount()), b->Data(),
                                 static_cast<int32_t>(b->ElementCount()), options);
        }
        return CompareNumbers(value.VType(), fieldValue.VType());
    }
    // Values of the same type, or two numbers of different types, keep their natural order, so an
    // integer 9 comes before a double 10. The options are not used on this path, and a result that
    // is neither less nor greater counts as equal.
    if (value.VType() == fieldValue.VType() ||
        (IsNumericKind(value.VType()) && IsNumericKind(fieldValue.VType()))) {
        switch (VarCompareValue(value, fieldValue)) {
        case vrLessThan:
            return -1;
        case vrGreaterThan:
            return 1;
        default:
            return 0;
        }
    }
    if (!VarIsStr(value) && !VarIsStr(fieldValue))
        return CompareNumbers(value.VType(), fieldValue.VType());
    // Reached when the types differ and at least one side is a string. Both become text, so the
    // integer 10 orders before the string "9". The temporary strings live until the call returns,
    // which keeps the views on them valid.
    return CompareStrings(VarToStr(value), VarToStr(fieldValue), options);
}

// ---- values against field values ------------------------------------------------------

namespace {

// The text of a field value for a comparison with 8-bit text; adds the options the
// field's kind compares under.
std::string FieldAnsiText(TData& data, const void* fieldData, int32_t fieldDataLen, uint16_t fieldType,
                          bool trim, TCompareOptions& options) {
    // Resolves a by-reference field here, so callers must pass the field's own slot and not an
    // address that ValueBytes has already followed.
    const void* bytes = ValueBytes(fieldData, fieldType);
    switch (fieldType) {
    case dtString:
    case dtStringByRef: {
        std::string_view s = Ansi(bytes, fieldDataLen);
        return std::string(trim ? TrimTrailing(s) : s);
    }
    case dtWideString:
    case dtWideStringByRef: {
        std::u16string s = Wide(bytes, fieldDataLen);
        // UTF-16 text is turned into UTF-8, so 8-bit text compared with a wide field is matched
        // against its UTF-8 bytes.
        return Utf16ToUtf8(trim ? TrimTrailingWide(s) : s);
    }
    case dtInt8:
        // to_string takes the 8-bit value as an int, so a stored 65 becomes "65" and not the
        // letter "A".
        return std::to_string(memraw::Read<int8_t>(bytes));
    case dtInt16:
        return std::to_string(memraw::Read<int16_t>(bytes));
    case dtInt32:
        return std::to_string(memraw::Read<int32_t>(bytes));
    case dtInt64:
        return std::to_string(memraw::Read<int64_t>(bytes));
    case dtUInt8:
        return std::to_string(memraw::Read<uint8_t>(bytes));
    case dtUInt16:
        return std::to_string(memraw::Read<uint16_t>(bytes));
    case dtUInt32:
        return std::to_string(memraw::Read<uint32_t>(bytes));
    case dtUInt64:
        return std::to_string(memraw::Read<uint64_t>(bytes));
    case dtSingle:
        return FloatToStr(memraw::Read<float>(bytes), DefaultFormatSettings());
    case dtDouble:
    case dtCurrency:
        return FloatToStr(memraw::Read<double>(bytes), DefaultFormatSettings());
    case dtDecimalCurrency:
        // The option is added to the caller's set, which is why callers pass a copy: the change is
        // meant for this one comparison.
        options.Include(coCaseInsensitive);
        return CurrencyText(memraw::Read<int64_t>(bytes));
    case dtDecimalBCD:
        options.Include(coCaseInsensitive);
        return BcdToStr(memraw::Read<TBcd>(bytes), DefaultFormatSettings().DecimalSeparator);
    case dtDate:
    case dtTime:
    case dtDateTime: {
        double value = 0;
        TData::GetDateFromBuf(bytes, &value, false, dfDateTime);
        return DateText(fieldType, value);
    }
    case dtSQLTimeStamp:
        return TimeStampText(memraw::Read<TSQLTimeStamp>(bytes));
    case dtVariant: {
        auto* obj = dynamic_cast<TVariantObject*>(TData::GetObjectFromBuf(bytes));
        return obj != nullptr ? VarToStr(obj->Value()) : std::string();
    }
    case dtGuid:
        options.Include(coCaseInsensitive);
        // The length comes from the zero terminator; fieldDataLen is not used for this type.
        return std::string(AnsiToZero(bytes));
    default:
        if (data.IsBlobDataType(fieldType)) {
            auto* blob = dynamic_cast<TBlob*>(TData::GetObjectFromBuf(bytes));
            // A slot that holds no blob object reads as empty text, so it can still be compared
            // with a text value.
            if (blob == nullptr)
                return std::string();
            return blob->IsUnicode() ? Utf16ToUtf8(blob->GetAsWideString()) : blob->GetAsAnsiString();
        }
        // A type that has no case above and is not a blob has no text form here, so comparing text
        // with it raises a conversion error.
        RaiseCannotConvert();
    }
}

} // namespace

// The type of the value picks the comparison. Text and blob values adapt to the field's type
// through the two lambdas, and floating point values adapt to date fields; the other cases read
// the field's bytes in the value's own type, so the caller must supply a value whose type fits the
// field's storage.
int32_t TData::InternalCompareFieldValue(const void* value, int32_t valueLen, uint16_t valueType,
                                         const void* fieldData, int32_t fieldDataLen, uint16_t fieldType,
                                         bool hasParent, bool isFixed, TCompareOptions options) {
    // Fixed-length and variable-length fields have separate trim settings; the chosen one applies
    // to the value and to the field alike, so padding on one side alone cannot make them differ.
    const bool trim = isFixed ? TrimFixedChar() : TrimVarChar();
    const bool partial = options.Has(coPartialKey) || options.Has(coPartialCompare);
    const void* v = ValueBytes(value, valueType);
    const void* f = ValueBytes(fieldData, fieldType);

    // Value as 8-bit text against the field's text.
    auto asString = [&](std::string_view text, bool trimValue) -> int32_t {
        if (trimValue && IsStringType(fieldType))
            text = TrimTrailing(text);
        // Without trimming or partial options both texts end at their first zero byte. The field
        // is copied into a string to give it a terminator, since its stored bytes are bounded by a
        // length.
        if ((fieldType == dtString || fieldType == dtStringByRef) && !trimValue && !partial) {
            const std::string field(Ansi(f, fieldDataLen));
            return CompareAnsiPtr(std::string(UpToZero(text)).c_str(), field.c_str(), options);
        }
        TCompareOptions o = options;
        // Passes fieldData and not f, because FieldAnsiText follows a by-reference slot itself and
        // would otherwise follow it twice.
        const std::string field = FieldAnsiText(*this, fieldData, fieldDataLen, fieldType, trimValue, o);
        // The field's text for these types is produced without padding, so a value that comes in a
        // longer zero-filled buffer is cut at its first zero to be able to match.
        if (fieldType == dtGuid || fieldType == dtDecimalCurrency || fieldType == dtDecimalBCD)
            text = UpToZero(text);
        if (fieldType == dtGuid)
            return CompareStrings(text, UpToZero(std::string_view(field)), o);
        return CompareStrings(text, field, o);
    };
    // Value as UTF-16 text against the field's text.
    auto asWide = [&](std::u16string text, bool trimValue) -> int32_t {
        if (trimValue && IsStringType(fieldType))
            text = TrimTrailingWide(text);
        TCompareOptions o = options;
        std::u16string field;
        switch (fieldType) {
        case dtWideString:
        case dtWideStringByRef:
            field = Wide(f, fieldDataLen);
            if (trimValue)
                field = TrimTrailingWide(field);
            break;
        // Wide text has no comparison with a GUID field, whereas the 8-bit lambda above accepts
        // one.
        case dtGuid:
            RaiseCannotConvert();
        default:
            if (IsVectorDataType(fieldType)) {
                // A vector field orders against text by its own text form.
                std::string vectorText;
                // A slot without a vector leaves the text empty, so it is compared as an empty
                // string.
                if (auto* vector = dynamic_cast<TQvVector*>(GetObjectFromBuf(fieldData)))
                    vector->GetAsString(vectorText);
                field = Utf8ToUtf16(vectorText);
                text = UpToZero(std::u16string_view(text));
                o.Include(coCaseInsensitive);
                break;
            }
            // Other field types take the detour through 8-bit text, read back as UTF-8; options
            // added on the way arrive in the copy o and apply to the wide comparison too.
            field = Utf8ToUtf16(FieldAnsiText(*this, fieldData, fieldDataLen, fieldType, trimValue, o));
            if (fieldType == dtDecimalCurrency || fieldType == dtDecimalBCD)
                text = UpToZero(std::u16string_view(text));
            break;
        }
        return CompareWideStrings(text, field, o);
    };

    switch (valueType) {
    case dtString:
    case dtStringByRef:
    case dtGuid: {
        // A length below 1 means that the value is zero-terminated, so a caller cannot use length
        // 0 to mark unterminated empty text.
        std::string_view text = valueLen < 1 ? AnsiToZero(v) : Ansi(v, valueLen);
        if (valueType != dtGuid && (fieldType == dtString || fieldType == dtStringByRef) && !partial && !trim)
            return CompareAnsiPtr(std::string(UpToZero(text)).c_str(),
                                  std::string(Ansi(f, fieldDataLen)).c_str(), options);
        return asString(text, trim);
    }
    case dtWideString:
    case dtWideStringByRef:
        return asWide(valueLen < 1 ? WideToZero(v) : Wide(v, valueLen), trim);
    case dtInt8:
        return CompareRaw<int8_t>(v, f);
    case dtInt16:
        return CompareRaw<int16_t>(v, f);
    case dtInt32:
        return CompareRaw<int32_t>(v, f);
    case dtInt64:
        return CompareRaw<int64_t>(v, f);
    case dtUInt64:
        return CompareRaw<uint64_t>(v, f);
    case dtUInt8:
        return CompareRaw<uint8_t>(v, f);
    case dtUInt16:
        return CompareRaw<uint16_t>(v, f);
    case dtUInt32:
        return CompareRaw<uint32_t>(v, f);
    case dtSingle:
        return CompareRaw<float>(v, f);
    case dtDouble:
    case dtCurrency: {
        // Both dtDouble and dtCurrency are stored as a double, unlike dtDecimalCurrency below,
        // which is a 64-bit integer.
        const double a = memraw::Read<double>(v);
        if (fieldType == dtDate || fieldType == dtTime || fieldType == dtDateTime) {
            double b = 0;
            // The value is already a date-time number, so only the field is decoded. A difference
            // of 0.00000001 days lies within the tolerance and counts as equal.
            GetDateFromBuf(f, &b, hasParent, dfDateTime);
            return std::fabs(a - b) <= DateTolerance ? 0 : (a < b ? -1 : 1);
        }
        return CompareNumbers(a, memraw::Read<double>(f));
    }
    case dtDecimalCurrency:
        return CompareRaw<int64_t>(v, f);
    case dtDecimalBCD:
        return CompareBcd(memraw::Read<TBcd>(v), memraw::Read<TBcd>(f));
    case dtDate:
    case dtTime:
    case dtDateTime: {
        double a = 0, b = 0;
        // Both sides are decoded with the same hasParent flag, so the value must be laid out in
        // its buffer the same way as the field's data.
        GetDateFromBuf(v, &a, hasParent, dfDateTime);
        GetDateFromBuf(f, &b, hasParent, dfDateTime);
        return std::fabs(a - b) <= DateTolerance ? 0 : (a < b ? -1 : 1);
    }
    case dtSQLTimeStamp:
        return CompareSQLTimeStamps(memraw::Read<TSQLTimeStamp>(v), memraw::Read<TSQLTimeStamp>(f));
    case dtSQLTimeStampOffset:
        return CompareSQLTimeStampOffsets(memraw::Read<TSQLTimeStampOffset>(v),
                                          memraw::Read<TSQLTimeStampOffset>(f));
    case dtBoolean: {
        // Any non-zero byte counts as true, so stored 1 and 255 are equal; false orders before
        // true.
        const bool a = memraw::Read<uint8_t>(v) != 0;
        const bool b = memraw::Read<uint8_t>(f) != 0;
        return a == b ? 0 : (a ? 1 : -1);
    }
    case dtFixedBinary:
    case dtVarBinary:
    case dtVarBinaryByRef: {
        int32_t len1 = valueLen;
        int32_t len2 = fieldDataLen;
        // Trims by adjusting whichever length is longer. A value 1, 2, 0, 0 against a field 1, 2
        // shrinks from 4 to 2 and is equal, while 1, 2, 0, 3 stops at once on the 3 and stays
        // longer.
        if (valueType == dtFixedBinary && len1 != len2) {
            // Trailing zero bytes of the longer value do not count, down to the
            // length of the shorter one.
            const auto* longer = static_cast<const uint8_t*>(len1 > len2 ? v : f);
            int32_t& longLen = len1 > len2 ? len1 : len2;
            const int32_t shortLen = std::min(len1, len2);
            while (longLen > shortLen && longer[longLen - 1] == 0)
                --longLen;
        }
        return CompareBinary(v, len1, f, len2, options);
    }
    case dtVariant: {
        auto* a = dynamic_cast<TVariantObject*>(GetObjectFromBuf(v));
        auto* b = dynamic_cast<TVariantObject*>(GetObjectFromBuf(f));
        // A slot without a variant object is compared as a default-constructed Variant, so the
        // comparison below gets two real objects to work on.
        return CompareVariantValues(a != nullptr ? a->Value() : Variant(),
                                    b != nullptr ? b->Value() : Variant(), options);
    }
    default:
        if (IsVectorDataType(valueType)) {
            const auto* a = dynamic_cast<TQvVector*>(GetObjectFromBuf(v));
            const auto* b = dynamic_cast<TQvVector*>(GetObjectFromBuf(f));
            // A slot without a vector holds no values: it orders before any vector
            // that holds some, as the vectors' own comparison counts values first.
            if (a == nullptr || b == nullptr) {
                const int32_t countA = a != nullptr ? a->GetCount() : 0;
                const int32_t countB = b != nullptr ? b->GetCount() : 0;
                return countA < countB ? -1 : (countA > countB ? 1 : 0);
            }
            return a->Compare(*b);
        }
        if (IsBlobDataType(valueType)) {
            // A blob value is compared as text, wide or 8-bit by its own kind, and without
            // trimming whatever the field's settings say. A missing blob counts as empty 8-bit
            // text.
            auto* blob = dynamic_cast<TBlob*>(GetObjectFromBuf(v));
            if (blob != nullptr && blob->IsUnicode())
                return asWide(blob->GetAsWideString(), false);
            return asString(blob != nullptr ? blob->GetAsAnsiString() : std::string(), false);
        }
        throw Exception(FormatArgs, MemDataConsts::SInvalidValueType, static_cast<int32_t>(valueType));
    }
}

// Expects that the caller has ruled out null on both sides, as CompareFieldValue does: isBlank is
// filled by the read but not looked at here.
int32_t TData::CompareNonNullFieldValue(const void* value, uint16_t valueLen, uint16_t valueType,
                                        TFieldDesc* field, const void* recBuf, TCompareOptions options,
                                        bool mapped) {
    void* data = nullptr;
    uint16_t len = 0;
    // The mapped read gets these locals along with the buffer, and the comparison uses them as
    // they stand afterwards, so they must not be taken from the field again after the read.
    uint16_t dataType = field->DataType();
    bool hasParent = field->HasParent();
    bool isFixed = field->Fixed();
    bool isBlank = false;
    bool native = true;
    if (field->ParentField() != nullptr)
        GetChildFieldValue(field, recBuf, data, len, isBlank, native);
    else if (mapped)
        data = GetMappedFieldData(recBuf, field, len, dataType, hasParent, isFixed, isBlank, native);
    else
        data = GetFieldData(recBuf, field, len, isBlank, native);
    int32_t result;
    // A buffer reported as not native belongs to this method and is released with std::free on
    // both ways out; the catch block frees it before passing the exception on. A native pointer is
    // not freed here.
    try {
        result = InternalCompareFieldValue(value, valueLen, valueType, data, len, dataType, hasParent,
                                           isFixed, options);
    } catch (...) {
        if (!native)
            std::free(data);
        throw;
    }
    if (!native)
        std::free(data);
    return result;
}

int32_t TData::CompareFieldValue(const void* valuePtr, uint16_t len, bool isBlank, uint16_t dataType,
                                 const void* recBuf, TFieldDesc* field, TCompareOptions options,
                                 bool mapped) {
    // Nulls are settled before any data is read: null orders before a value, or after it with
    // coInvertNullOrder, and two nulls are equal. The text options have no influence on this.
    const bool fieldBlank = GetNull(field, recBuf);
    const bool invert = options.Has(coInvertNullOrder);
    if (isBlank && !fieldBlank)
        return invert ? 1 : -1;
    if (!isBlank && fieldBlank)
        return invert ? -1 : 1;
    if (isBlank)
        return 0;
    return CompareNonNullFieldValue(valuePtr, len, dataType, field, recBuf, options, mapped);
}

// Treats the field of the first record as the caller's value and compares it with the same field
// of the second, so sorting records and looking up a value share one set of rules.
int32_t TData::CompareFields(const void* recBuf1, const void* recBuf2, TFieldDesc* field,
                             TCompareOptions options, bool mapped) {
    uint16_t len = 0;
    uint16_t dataType = field->DataType();
    bool hasParent = field->HasParent();
    bool isFixed = field->Fixed();
    bool isBlank = false;
    bool native = true;
    void* value = mapped
                      ? GetMappedFieldData(recBuf1, field, len, dataType, hasParent, isFixed, isBlank, native)
                      : GetFieldData(recBuf1, field, len, isBlank, native);
    int32_t result;
    try {
        // Hands on the data type left by the read, so a mapped field is compared under its mapped
        // type. The first record's null state comes from isBlank, the second's from GetNull.
        result = CompareFieldValue(value, len, isBlank, dataType, recBuf2, field, options, mapped);
    } catch (...) {
        if (!native)
            std::free(value);
        throw;
    }
    // The value buffer must stay alive until the comparison is over, so it is released only here
    // or in the catch block.
    if (!native)
        std::free(value);
    return result;
}

} // namespace tessaly
