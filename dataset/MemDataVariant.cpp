// Field values as Variants: reading a stored value into the Variant kind of its data
// type, and storing a Variant in a field's stored form.

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "dataset/JmConsts.h"
#include "dataset/MemData.h"
#include "dataset/MemDataRaw.h"
#include "datatypes/QvDataConverters.h"
#include "datatypes/QvTimeStamp.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlVarBcd.h"

namespace tessaly {

namespace {

// Returned for a dtGuid slot whose stored length is 0, so a reader gets text in the shape of a
// GUID instead of an empty string.
constexpr char EmptyGuid[] = "{00000000-0000-0000-0000-000000000000}";
// Characters of a braced GUID text, the room a dtGuid slot keeps before its zero byte.
constexpr uint16_t GuidTextLength = 38;

using TWideInt = __int128;

// For these types the slot holds a pointer to the bytes, not the bytes themselves.
// GetDataAsVariant follows that pointer once, before it looks at the type.
bool IsByRefType(uint16_t t) {
    return t == dtStringByRef || t == dtWideStringByRef || t == dtVarBinaryByRef;
}

// Cuts spaces and zero units from the end only; blanks inside or in front stay. "ab", a space and
// a zero unit give "ab", and a text of blanks alone becomes empty.
template <class S> S TrimTrailing(S s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == 0))
        s.pop_back();
    return s;
}

// Being noreturn, it can close an if chain: FloatOf leaves d and round unset in the branch that
// calls this.
[[noreturn]] void RaiseCannotConvert() {
    throw EConvertError(JmConsts::SCannotConvertType);
}

// Shows a BLOB's rollback copy while it is read, and switches back also on error.
class TRollbackRead {
public:
    // FBlob is set only when this guard is the one that must switch. A BLOB that already shows its
    // rollback copy is left alone, so an inner guard does not end the view an outer one still
    // needs. A null blob is accepted.
    TRollbackRead(TBlob* blob, bool useRollback)
        : FBlob(useRollback && blob != nullptr && !blob->GetUseRollback() && blob->CanRollback() ? blob
                                                                                                 : nullptr) {
        if (FBlob != nullptr)
            FBlob->SetUseRollback(true);
    }
    ~TRollbackRead() {
        if (FBlob != nullptr)
            FBlob->SetUseRollback(false);
    }
    // A copy would clear the flag when it dies, while the first guard is still reading.
    TRollbackRead(const TRollbackRead&) = delete;
    TRollbackRead& operator=(const TRollbackRead&) = delete;

private:
    // Null when the constructor changed nothing; the destructor then has nothing to switch back.
    // Not owned.
    TBlob* FBlob;
};

// ---- the Variant kinds a row accepts

bool IsNumericKind(TVarType t) {
    // Relies on the order of the platform's type codes, which form two runs. Date, Boolean and
    // string codes lie outside both, so a row that asks for a numeric kind does not take them by
    // this test.
    return (t >= varSmallint && t <= varCurrency) || (t >= varShortInt && t <= varUInt64);
}

// Includes varUInt64, whose raw value must be read unsigned; callers have to single it out before
// they use RawInt.
bool IsIntegerKind(TVarType t) {
    return t == varSmallint || t == varInteger || (t >= varShortInt && t <= varUInt64);
}

// Currency counts as a float here, so FloatOf rounds it to the field's scale as it does a double.
bool IsFloatKind(TVarType t) {
    return t == varSingle || t == varDouble || t == varCurrency;
}

// The standard to_string has no 128-bit form. Digits are taken from the value without negating it
// first, so the most negative number works too: -12 gives remainder -2, then -1, which become "12"
// and then "-12".
std::string WideIntText(TWideInt v) {
    if (v == 0)
        return "0";
    const bool negative = v < 0;
    std::string digits;
    while (v != 0) {
        const int d = static_cast<int>(v % 10);
        digits.insert(digits.begin(), static_cast<char>('0' + (d < 0 ? -d : d)));
        v /= 10;
    }
    return negative ? "-" + digits : digits;
}

[[noreturn]] void RaiseOutOfRange(const std::string& value, uint16_t dataType) {
    throw EConvertError(FormatArgs, MemDataConsts::SValueOutOfRange, value, DataTypeName(dataType));
}

// A float rounded to a whole number, half to even (the platform's integer conversion).
TWideInt RoundedFloat(double d, uint16_t dataType) {
    // Converting a float beyond the range of the integer type is undefined, and __int128 ends near
    // 1.7e38; the bound keeps the cast below inside it. NaN and the infinities are refused here as
    // well.
    if (!std::isfinite(d) || std::fabs(d) >= 1.0e38)
        RaiseOutOfRange(FloatToStr(d), dataType);
    // nearbyint follows the current rounding mode, by default half to even: 2.5 gives 2 and 3.5
    // gives 4.
    return static_cast<TWideInt>(std::nearbyint(d));
}

// The integer a text spells, in decimal; anything else is the invalid-integer error.
TWideInt IntegerText(const std::string& text) {
    // Signed first, then unsigned, so both 64-bit ranges are covered: 9223372036854775808 is one
    // too large for the first parse and passes the second. Whether the number fits the field is
    // left to CheckedInteger.
    int64_t s = 0;
    if (TryStrToInt64(text, s))
        return s;
    uint64_t u = 0;
    if (TryStrToUInt64(text, u))
        return u;
    throw EConvertError(FormatArgs, MemDataConsts::SInvalidInteger, text);
}

// The Variant as an integer, by the platform's conversion of its kind; text only where
// the row takes text.
TWideInt IntegerOf(const Variant& value, uint16_t dataType) {
    // varUInt64 is taken out before the general integer test, which is true for it too. Read as
    // signed, a value above INT64_MAX would turn negative and fail or pass the wrong range check.
    const TVarType t = value.VType();
    if (t == varUInt64)
        return value.RawUInt();
    if (IsIntegerKind(t))
        return value.RawInt();
    if (t == varSingle)
        return RoundedFloat(value.RawSingle(), dataType);
    if (t == varDouble || t == varDate)
        return RoundedFloat(value.RawDouble(), dataType);
    // The raw integer of a Currency counts ten-thousandths: 125000 is 12.5, which then rounds to
    // 12.
    if (t == varCurrency)
        return RoundedFloat(static_cast<double>(value.RawInt()) / 10000.0, dataType);
    if (VarIsStr(value))
        return IntegerText(VarToStr(value));
    // Reached by kinds such as Boolean, and only for the 8-bit rows, since the other rows have
    // refused them in IntegerRowAccepts.
    return value.AsInt64();
}

// The comparison is made in 128 bits, before any narrowing. So -1 for a dtUInt64 field and 300 for
// a dtUInt8 field raise the error with the number as given, instead of wrapping to some other
// value.
TWideInt CheckedInteger(const Variant& value, uint16_t dataType, TWideInt min, TWideInt max) {
    const TWideInt v = IntegerOf(value, dataType);
    if (v < min || v > max)
        RaiseOutOfRange(WideIntText(v), dataType);
    return v;
}

// Inclusive bounds, wide enough to hold both INT64_MIN and UINT64_MAX without a change of sign.
struct TIntRange {
    TWideInt Min;
    TWideInt Max;
};

TIntRange RangeOf(uint16_t dataType) {
    switch (dataType) {
    case dtInt8:
        return {INT8_MIN, INT8_MAX};
    case dtUInt8:
        return {0, UINT8_MAX};
    case dtInt16:
        return {INT16_MIN, INT16_MAX};
    case dtUInt16:
        return {0, UINT16_MAX};
    case dtInt32:
        return {INT32_MIN, INT32_MAX};
    case dtUInt32:
        return {0, UINT32_MAX};
    case dtInt64:
        return {INT64_MIN, INT64_MAX};
    case dtUInt64:
        return {0, UINT64_MAX};
    default: // dtBoolean keeps any 16-bit pattern
        // Both -1 and 65535 are therefore accepted for a Boolean; they are stored as the same 16
        // bits and read back as true.
        return {INT16_MIN, UINT16_MAX};
    }
}

// Which kinds each integer row takes besides text.
bool IntegerRowAccepts(uint16_t dataType, TVarType t) {
    // Text is let through by the caller with VarIsStr, not here. The 8-bit rows take whatever
    // IntegerOf can convert, the unsigned 64-bit row refuses Currency, and the rest take the
    // numeric kinds.
    switch (dataType) {
    case dtInt8:
    case dtUInt8:
        return true;
    case dtUInt64:
        return IsNumericKind(t) && t != varCurrency;
    default:
        return IsNumericKind(t);
    }
}

// Integer kinds are passed on unrounded. Floats, Currency and text are rounded to scale unless
// noRounding is set. Any other kind, a date or a Boolean for instance, is refused.
double FloatOf(const Variant& value, uint16_t scale, bool noRounding) {
    const TVarType t = value.VType();
    double d;
    bool round;
    if (IsIntegerKind(t)) {
        d = t == varUInt64 ? static_cast<double>(value.RawUInt()) : static_cast<double>(value.RawInt());
        round = false;
    } else if (IsFloatKind(t)) {
        d = value.AsDouble();
        round = true;
    } else if (VarIsStr(value)) {
        const std::string text = VarToStr(value);
        if (!TryStrToFloat(text, d, DefaultFormatSettings()))
            throw EConvertError(FormatArgs, MemDataConsts::SInvalidFloat, text);
        round = true;
    } else {
        RaiseCannotConvert();
    }
    return round && !noRounding ? RoundDouble(scale, d) : d;
}

// A BCD value goes through unchanged. Other kinds travel by way of their text, cut to 255
// characters, so the digits stored are those the text shows.
TBcd BcdOf(const Variant& value) {
    if (VarIsFMTBcd(value))
        return VarToFMTBcd(value);
    std::string text = VarToStr(value);
    if (text.size() > 255)
        text.resize(255);
    return StrToBcd(text, DefaultFormatSettings().DecimalSeparator);
}

// A null lenPtr means the field keeps no length of its own; PutFieldAsVariant passes null for such
// fields.
void SetLen(void* lenPtr, uint16_t n) {
    if (lenPtr != nullptr)
        memraw::Write<uint16_t>(lenPtr, 0, n);
}

} // namespace

// ---- reading --------------------------------------------------------------------------

void TData::BlobToVariant(TBlob* blob, Variant& value, bool useRollback) {
    // The guard stands before the null test, so that the null state, the size and the bytes all
    // come from the same copy.
    TRollbackRead view(blob, useRollback);
    if (blob == nullptr || blob->IsNull()) {
        value = Variant::Null();
        return;
    }
    const uint32_t size = blob->GetSize();
    // A BLOB of size 0 that is not null gives an empty byte array, not a Null.
    TBytes bytes(size);
    if (size > 0)
        blob->Read(0, size, bytes.data());
    value = Variant::FromBytes(bytes);
}

// dataLen counts units for text, 16-bit ones for the wide types, and bytes for binary data; the
// fixed-size types ignore it. Null fields are expected to be sorted out before this call, since
// nothing here looks at the record's null flag.
void TData::GetDataAsVariant(const void* dataBuf, uint16_t dataLen, uint16_t dataType, uint16_t,
                             bool hasParent, bool isFixed, Variant& value, bool useRollback) {
    // Fixed-length and varying text obey separate settings, so the same stored blanks may be kept
    // for one field and dropped for another.
    const bool trim = isFixed ? TrimFixedChar() : TrimVarChar();
    const void* bytes = IsByRefType(dataType) ? memraw::ReadPtr(dataBuf) : dataBuf;
    // A by-reference slot without a buffer is an empty value: whatever length is recorded for it
    // must not be read through the null pointer.
    if (bytes == nullptr)
        dataLen = 0;
    switch (dataType) {
    case dtString:
    case dtStringByRef: {
        std::string s(static_cast<const char*>(bytes), dataLen);
        value = Variant(trim ? TrimTrailing(std::move(s)) : std::move(s));
        break;
    }
    case dtWideString:
    case dtWideStringByRef: {
        std::u16string s(dataLen, u'\0');
        // A byte copy works at whatever address the text lies; the test keeps a null pointer out
        // of memcpy.
        if (dataLen > 0)
            std::memcpy(s.data(), bytes, static_cast<size_t>(dataLen) * 2);
        value = Variant::FromOleStr(trim ? TrimTrailing(std::move(s)) : std::move(s));
        break;
    }
    case dtInt8:
        value = Variant(memraw::Read<int8_t>(bytes));
        break;
    case dtInt16:
        value = Variant(memraw::Read<int16_t>(bytes));
        break;
    case dtInt32:
        value = Variant(memraw::Read<int32_t>(bytes));
        break;
    case dtInt64:
        value = Variant(memraw::Read<int64_t>(bytes));
        break;
    case dtUInt8:
        value = Variant(memraw::Read<uint8_t>(bytes));
        break;
    case dtUInt16:
        value = Variant(memraw::Read<uint16_t>(bytes));
        break;
    case dtUInt32:
        value = Variant(memraw::Read<uint32_t>(bytes));
        break;
    case dtUInt64:
        value = Variant(memraw::Read<uint64_t>(bytes));
        break;
    case dtSingle:
        // Widening shows the stored precision: 0.1 kept as a single reads as about
        // 0.100000001490116.
        value = Variant(static_cast<double>(memraw::Read<float>(bytes)));
        break;
    // The three types share one stored form, an 8-byte double, and PutDataAsVariant writes them
    // alike.
    case dtDouble:
    case dtExtended:
    case dtCurrency:
        value = Variant(memraw::Read<double>(bytes));
        break;
    case dtDecimalCurrency:
        value = Variant::FromCurrency(memraw::Read<int64_t>(bytes));
        break;
    case dtDecimalBCD:
        value = VarFMTBcdCreate(memraw::Read<TBcd>(bytes));
        break;
    case dtDate: {
        int32_t day = 0;
        GetDateFromBuf(bytes, &day, hasParent, dfDate);
        // Stored days count from another day zero than a Variant date. A stored day equal to
        // DateDelta becomes 0.0, and the next one 1.0, each at midnight.
        value = Variant::FromDate(static_cast<double>(day) - DateDelta);
        break;
    }
    case dtTime: {
        int32_t msecs = 0;
        GetDateFromBuf(bytes, &msecs, hasParent, dfTime);
        // A day has 86400000 milliseconds: 21600000 gives 0.25, six in the morning on day zero.
        value = Variant::FromDate(msecs / 86400000.0);
        break;
    }
    case dtDateTime: {
        double msecs = 0;
        GetDateFromBuf(bytes, &msecs, hasParent, dfMSecs);
        // One count of milliseconds holds both parts: the quotient by MSecsPerDay is the day, the
        // remainder the time within it. Two days and 5 ms split into day 2 and time 5; a fraction
        // of a millisecond is dropped.
        const auto whole = static_cast<int64_t>(msecs);
        value = Variant::FromDate(ConvertTimeStampToDateTime(TTimeStamp{
            static_cast<int32_t>(whole % MSecsPerDay), static_cast<int32_t>(whole / MSecsPerDay)}));
        break;
    }
    case dtSQLTimeStamp:
        CreateSQLTimeStampVariant(value, memraw::Read<TSQLTimeStamp>(bytes));
        break;
    case dtSQLTimeStampOffset:
        // The zone is part of the value: it is kept.
        CreateSQLTimeStampOffsetVariant(value, memraw::Read<TSQLTimeStampOffset>(bytes));
        break;
    case dtBoolean:
        value = Variant(memraw::Read<uint16_t>(bytes) != 0);
        break;
    case dtFixedBinary:
    case dtVarBinary:
    case dtVarBinaryByRef:
        value = Variant::FromBytes(static_cast<const uint8_t*>(bytes), dataLen);
        break;
    case dtBlob:
        // An object that is missing or of another class comes out of the cast as null, which
        // BlobToVariant turns into Null.
        BlobToVariant(dynamic_cast<TBlob*>(GetObjectFromBuf(bytes)), value, useRollback);
        break;
    case dtMemo:
    case dtWideMemo: {
        auto* blob = dynamic_cast<TBlob*>(GetObjectFromBuf(bytes));
        TRollbackRead view(blob, useRollback);
        if (blob == nullptr || blob->IsNull())
            value = Variant::Null();
        else if (dataType == dtMemo)
            value = Variant(blob->GetAsString());
        else
            value = Variant::FromOleStr(blob->GetAsWideString());
        break;
    }
    case dtVariant: {
        auto* obj = dynamic_cast<TVariantObject*>(GetObjectFromBuf(bytes));
        // A slot without its object gives an Empty Variant, not a Null.
        value = obj != nullptr ? obj->Value() : Variant();
        break;
    }
    case dtGuid: {
        std::string s(static_cast<const char*>(bytes), dataLen);
        value = Variant(s.empty() ? std::string(EmptyGuid) : std::move(s));
        break;
    }
    default:
        throw EConvertError(std::string(JmConsts::SCannotConvertType) + " " + std::to_string(dataType));
    }
}

void TData::GetFieldAsVariant(TFieldDesc* field, const void* recBuf, Variant& value, bool useRollback) {
    // Three outcomes are kept apart: Null for a null field, Empty for a child field whose data
    // cannot be found, otherwise the value.
    value = Variant();
    if (GetNull(field, recBuf)) {
        value = Variant::Null();
        return;
    }
    if (!field->HasParent()) {
        // The length lies at Offset and the data at DataOffset; only fields with a stored length
        // have the first.
        const uint16_t len = field->HasValueLen() ? memraw::Read<uint16_t>(recBuf, field->Offset()) : 0;
        GetDataAsVariant(static_cast<const uint8_t*>(recBuf) + field->DataOffset(), len, field->DataType(),
                         field->SubDataType(), false, field->Fixed(), value, useRollback);
        return;
    }
    void* data = nullptr;
    uint16_t len = 0;
    bool blank = true;
    bool native = true;
    GetChildFieldValue(field, recBuf, data, len, blank, native);
    if (data == nullptr)
        return;
    try {
        GetDataAsVariant(data, len, field->DataType(), field->SubDataType(), true, field->Fixed(), value,
                         useRollback);
    } catch (...) {
        // When native is false the buffer came from the heap for this call, and it is freed on
        // both ways out. The conversion can throw, for an unknown type for example.
        if (!native)
            std::free(data);
        throw;
    }
    if (!native)
        std::free(data);
}

// For callers whose buffer holds the value itself although its type is a by-reference one. Left as
// it was, the type would make GetDataAsVariant take the first bytes of the text for an address.
uint16_t PlainOfByRef(uint16_t t) {
    switch (t) {
    case dtStringByRef:
        return dtString;
    case dtWideStringByRef:
        return dtWideString;
    case dtVarBinaryByRef:
        return dtVarBinary;
    default:
        return t;
    }
}

// Works on the type, length and fixed flag GetMappedFieldData reports, which need not be the
// field's own. A blank result gives Null; no data without the blank flag leaves the Variant Empty.
void TData::GetMappedFieldAsVariant(TFieldDesc* field, const void* recBuf, Variant& value, bool useRollback,
                                    bool valueInBuffer) {
    value = Variant();
    uint16_t len = 0;
    uint16_t dataType = 0;
    bool hasParent = false, isFixed = false, isBlank = false, native = true;
    void* data = GetMappedFieldData(recBuf, field, len, dataType, hasParent, isFixed, isBlank, native);
    try {
        if (isBlank)
            value = Variant::Null();
        else if (data != nullptr)
            GetDataAsVariant(data, len, valueInBuffer && dataType > 1 ? PlainOfByRef(dataType) : dataType,
                             field->SubDataType(), hasParent, isFixed, value, useRollback);
    } catch (...) {
        if (!native)
            std::free(data);
        throw;
    }
    if (!native)
        std::free(data);
}

// Reads from a buffer the caller supplies, not from a record, so no null flag is consulted and a
// null field must be handled before the call.
void TData::GetFieldDataAsVariant(TFieldDesc* field, void* dataBuf, uint16_t dataLen, Variant& value,
                                  bool useRollback, bool valueInBuffer) {
    value = Variant();
    uint16_t dataType = field->DataType();
    bool hasParent = field->HasParent();
    bool isFixed = field->Fixed();
    bool native = true;
    void* data = GetMappedDataBuf(field, dataBuf, dataLen, dataType, hasParent, isFixed, native);
    try {
        GetDataAsVariant(data, dataLen, valueInBuffer && dataType > 1 ? PlainOfByRef(dataType) : dataType,
                         field->SubDataType(), hasParent, isFixed, value, useRollback);
    } catch (...) {
        if (!native)
            std::free(data);
        throw;
    }
    if (!native)
        std::free(data);
}

// ---- writing --------------------------------------------------------------------------

void TData::PutFieldAsVariant(TFieldDesc* field, void* recBuf, const Variant& value, bool noRounding) {
    // Only the flags change: the stored bytes stay in the slot, and readers must test the null
    // flag before they look at them.
    if (value.IsEmpty() || value.IsNull()) {
        SetNull(field, recBuf, true);
        SetChanged(field, recBuf, true);
        return;
    }
    // A caller's text is stored whole or not at all, as PutField stores it.
    const uint16_t t = field->DataType();
    // Stays -1 for types whose length is not limited here, so the test below lets them pass.
    int32_t given = -1;
    if (t == dtString || t == dtStringByRef || t == dtGuid)
        given = static_cast<int32_t>(VarToStr(value).size());
    else if (t == dtWideString || t == dtWideStringByRef)
        given = static_cast<int32_t>(VarToWideStr(value).size());
    // A GUID field declared longer than its text still takes 38 characters at most: Length 50
    // gives 38.
    const int32_t allowed =
        t == dtGuid ? std::min<int32_t>(field->Length(), GuidTextLength) : field->Length();
    // Thrown before the record is touched, so the old value and its flags survive.
    if (given > allowed)
        throw Exception(FormatArgs, JmConsts::SValueTooLong, field->Name(), given, allowed);
    if (!field->HasParent()) {
        uint8_t* data = static_cast<uint8_t*>(recBuf) + field->DataOffset();
        // Without a stored length the slot's size is passed instead. The 8-bit integer rows depend
        // on it: they choose a one-byte or two-byte store by that number.
        if (field->HasValueLen())
            PutDataAsVariant(data, static_cast<uint8_t*>(recBuf) + field->Offset(), t, field->Length(),
                             field->Scale(), false, value, noRounding);
        else
            PutDataAsVariant(data, nullptr, t, static_cast<uint16_t>(field->Size()), field->Scale(), false,
                             value, noRounding);
    } else {
        void* data = nullptr;
        uint16_t len = 0;
        bool blank = true;
        bool native = true;
        GetChildFieldValue(field, recBuf, data, len, blank, native);
        if (data != nullptr) {
            try {
                PutDataAsVariant(data, &len, t, field->Length(), field->Scale(), true, value, noRounding);
            } catch (...) {
                if (!native)
                    std::free(data);
                throw;
            }
            if (!native)
                std::free(data);
        }
    }
    // Flags are changed last; a conversion that throws leaves the field's null and changed state
    // as it was.
    SetNull(field, recBuf, false);
    SetChanged(field, recBuf, true);
}

// Each case converts before it stores, so a value that is refused leaves the slot alone. len is
// the room in characters for text, the slot's width for 8-bit integers and the capacity in bytes
// for in-record binary.
void TData::PutDataAsVariant(void* dataBuf, void* dataLenPtr, uint16_t dataType, uint16_t len, uint16_t scale,
                             bool hasParent, const Variant& value, bool noRounding) {
    const TVarType t = value.VType();
    switch (dataType) {
    case dtString:
    case dtStringByRef:
    case dtGuid: {
        const std::string text = value.IsNull() ? std::string() : VarToStr(value);
        const uint16_t room = dataType == dtGuid ? std::min(len, GuidTextLength) : len;
        // Longer text is cut to the room here. PutFieldAsVariant has already refused it, but a
        // direct caller gets the shortened text.
        const auto n = static_cast<uint16_t>(std::min<size_t>(text.size(), room));
        if (dataType == dtStringByRef) {
            // The new buffer is made before the old one is dropped: if the allocation fails, the
            // slot still points at a live buffer.
            void* buf = StringHeap().AllocStr(text.data(), n);
            StringHeap().DisposeBuf(memraw::ReadPtr(dataBuf));
            memraw::WritePtr(dataBuf, 0, buf);
        } else {
            std::memcpy(dataBuf, text.data(), n);
            // The zero byte goes behind the text, so a slot needs one byte more than its declared
            // length.
            static_cast<uint8_t*>(dataBuf)[n] = 0;
        }
        SetLen(dataLenPtr, n);
        break;
    }
    case dtWideString:
    case dtWideStringByRef: {
        const std::u16string text = VarToWideStr(value);
        const auto n = static_cast<uint16_t>(std::min<size_t>(text.size(), len));
        if (dataType == dtWideStringByRef) {
            void* buf = StringHeap().AllocWideStr(text.data(), n);
            StringHeap().DisposeBuf(memraw::ReadPtr(dataBuf));
            memraw::WritePtr(dataBuf, 0, buf);
        } else {
            std::memcpy(dataBuf, text.data(), static_cast<size_t>(n) * 2);
            // Offsets are in bytes: after 3 units the closing zero unit goes to offset 6.
            memraw::Write<char16_t>(dataBuf, static_cast<intptr_t>(n) * 2, 0);
        }
        SetLen(dataLenPtr, n);
        break;
    }
    case dtInt8:
    case dtUInt8:
    case dtInt16:
    case dtUInt16:
    case dtInt32:
    case dtUInt32:
    case dtInt64:
    case dtUInt64: {
        if (!IntegerRowAccepts(dataType, t) && !VarIsStr(value))
            RaiseCannotConvert();
        const TIntRange range = RangeOf(dataType);
        const TWideInt v = CheckedInteger(value, dataType, range.Min, range.Max);
        if (dataType == dtInt8 || dataType == dtUInt8) {
            // An 8-bit value may sit in a one-byte or a two-byte slot. For -1 these get FF and
            // FFFF: the wider store keeps the sign.
            Assert(len == 1 || len == 2);
            if (len == 1)
                memraw::Write<uint8_t>(dataBuf, 0, static_cast<uint8_t>(v));
            else
                memraw::Write<uint16_t>(dataBuf, 0, static_cast<uint16_t>(v));
        } else if (dataType == dtInt16 || dataType == dtUInt16) {
            // Signed and unsigned rows share one store, because the range is already checked and
            // the cast keeps the bit pattern: -2 becomes FFFE.
            memraw::Write<uint16_t>(dataBuf, 0, static_cast<uint16_t>(v));
        } else if (dataType == dtInt32 || dataType == dtUInt32) {
            memraw::Write<uint32_t>(dataBuf, 0, static_cast<uint32_t>(v));
        } else {
            memraw::Write<uint64_t>(dataBuf, 0, static_cast<uint64_t>(v));
        }
        break;
    }
    case dtBoolean: {
        uint16_t stored;
        if (t == varBoolean) {
            stored = value.RawBool() ? 1 : 0;
        } else if (IsNumericKind(t)) {
            // A number is kept as given, not reduced to 1: 5 is stored as 5 and reads as true.
            // Fractions are rounded first, so 0.5 is stored as 0 and reads as false.
            const TIntRange range = RangeOf(dtBoolean);
            stored = static_cast<uint16_t>(CheckedInteger(value, dtBoolean, range.Min, range.Max));
        } else if (VarIsStr(value)) {
            const std::string text = VarToStr(value);
            bool b = false;
            if (!TryStrToBool(text, b))
                throw EConvertError(FormatArgs, MemDataConsts::SInvalidBoolean, text);
            stored = b ? 1 : 0;
        } else {
            RaiseCannotConvert();
        }
        memraw::Write<uint16_t>(dataBuf, 0, stored);
        break;
    }
    case dtSingle: {
        const double d = FloatOf(value, scale, noRounding);
        // Only finite values can be too large; an infinity or NaN has its own single form and is
        // stored as it is.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
            RaiseOutOfRange(FloatToStr(d), dataType);
        memraw::Write<float>(dataBuf, 0, static_cast<float>(d));
        break;
    }
    case dtDouble:
    case dtCurrency:
    case dtExtended:
        memraw::Write<double>(dataBuf, 0, FloatOf(value, scale, noRounding));
        break;
    case dtDecimalCurrency:
        memraw::Write<int64_t>(dataBuf, 0, value.AsCurrency());
        break;
    case dtDecimalBCD:
        memraw::Write<TBcd>(dataBuf, 0, BcdOf(value));
        break;
    case dtDate:
    case dtTime:
    case dtDateTime: {
        const double d = value.AsDateTime();
        PutDateToBuf(dataBuf, &d, hasParent, dfDateTime);
        break;
    }
    case dtSQLTimeStamp:
        memraw::Write<TSQLTimeStamp>(dataBuf, 0, VariantToSQLTimeStamp(value));
        break;
    case dtSQLTimeStampOffset: {
        // An offset value keeps its own zone; any other value is taken in the
        // machine's zone. The zone bytes already there never survive a write.
        TSQLTimeStampOffset stored;
        if (VarIsSQLTimeStampOffset(value) || VarIsStr(value))
            stored = VariantToSQLTimeStampOffset(value);
        else
            TDataConverters::SQLTimeStampToSQLTimeStampOffset(VariantToSQLTimeStamp(value), stored);
        memraw::Write<TSQLTimeStampOffset>(dataBuf, 0, stored);
        break;
    }
    case dtFixedBinary:
    case dtVarBinary:
    case dtVarBinaryByRef: {
        // Only byte arrays are taken: text is not turned into bytes for a binary field.
        Assert(t == varByteArray, MemDataConsts::SInvalidVType);
        const TVarArray* array = value.ArrayPtr();
        const size_t n = array != nullptr ? array->ElementCount() : 0;
        // The stored length is 16 bits, also for a value kept outside the record.
        Assert(n <= (dataType == dtVarBinaryByRef ? size_t{UINT16_MAX} : size_t{len}),
               MemDataConsts::SInvalidDataSize);
        void* target = dataBuf;
        if (dataType == dtVarBinaryByRef) {
            // NewBuf returns null for size 0, so an empty value leaves a null pointer in the slot,
            // which GetDataAsVariant reads as length 0. As with text, the old buffer is dropped
            // after the new one exists.
            target = StringHeap().NewBuf(static_cast<int32_t>(n));
            StringHeap().DisposeBuf(memraw::ReadPtr(dataBuf));
            memraw::WritePtr(dataBuf, 0, target);
        }
        if (n > 0)
            std::memcpy(target, array->Data(), n);
        SetLen(dataLenPtr, static_cast<uint16_t>(n));
        break;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
        // The object must already be in the slot; its content is replaced, the object itself is
        // not.
        auto* blob = dynamic_cast<TBlob*>(GetObjectFromBuf(dataBuf));
        Assert(blob != nullptr, JmConsts::SInvalidBlob);
        // The wide type is tested first, so a byte array given to it passes through the wide text
        // conversion. Null becomes an empty text in both text branches.
        if (dataType == dtWideMemo)
            blob->SetAsWideString(value.IsNull() ? std::u16string() : VarToWideStr(value));
        else if (value.VType() == varByteArray)
            // Bytes go in as they are; only text passes through the 8-bit conversion.
            blob->SetAsBytes(VarArrayToBytes(value));
        else
            blob->SetAsAnsiString(value.IsNull() ? std::string() : VarToStr(value));
        break;
    }
    case dtVariant: {
        auto* obj = dynamic_cast<TVariantObject*>(GetObjectFromBuf(dataBuf));
        Assert(obj != nullptr);
        obj->SetValue(value);
        break;
    }
    default:
        RaiseCannotConvert();
    }
}

} // namespace tessaly
