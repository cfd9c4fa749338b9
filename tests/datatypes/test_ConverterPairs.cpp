// Every pair of the default table, both ways: a sample of the source type goes through
// the pair's get converter and must arrive as the target type's sample of the same
// value, and the target's sample goes back through the put converter and must arrive
// as the source's sample. The value depends on what the two types can share: a number
// (42), a Boolean, a date and/or time, a GUID, or the text "abc" among texts, memos,
// binaries and Variants. Binaries take the partner's stored bytes, and UTF-16 bytes
// where the partner is UTF-16 text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ConverterTestUtil.h"
#include "TestUtil.h"
#include "datatypes/QvConverterManager.h"
#include "runtime/QvBcdFunctions.h"

namespace tessaly {
namespace {

using namespace testutil;

enum TDomain { dmNumber, dmBoolean, dmDate, dmTime, dmDateTime, dmGuid, dmText };

constexpr int32_t CDay = 738950;         // 2024-03-05
constexpr int32_t CMSecs = 36672000;     // 10:11:12
constexpr double CDays = 45356;          // 2024-03-05 as a date-time number
constexpr int32_t CDay18991230 = 693594; // the date of a time alone

bool IsDateType(uint16_t t) {
    return t >= dtDate && t <= dtSQLTimeStampOffset;
}
bool IsNumberType(uint16_t t) {
    return (t >= dtInt8 && t <= dtDecimalBCD);
}
bool IsWideText(uint16_t t) {
    return t == dtWideString || t == dtWideStringByRef || t == dtWideMemo;
}
bool IsTextType(uint16_t t) {
    return (t >= dtString && t <= dtWideStringByRef) || t == dtMemo || t == dtWideMemo;
}
bool IsBytesType(uint16_t t) {
    return (t >= dtFixedBinary && t <= dtVarBinaryByRef) || t == dtBlob;
}

TDomain DomainOf(uint16_t a, uint16_t b) {
    if (a == dtGuid || b == dtGuid)
        return dmGuid;
    if (IsDateType(a) || IsDateType(b)) {
        if (a == dtDate || b == dtDate)
            return dmDate;
        if (a == dtTime || b == dtTime)
            return dmTime;
        return dmDateTime;
    }
    if (a == dtBoolean || b == dtBoolean)
        return dmBoolean;
    if (IsNumberType(a) || IsNumberType(b))
        return dmNumber;
    return dmText;
}

// A value of one type in a record buffer, with what it owns: a BLOB, a Variant object
// or string-heap buffers.
class TValue {
public:
    TValue(uint16_t type, TStringHeap& heap) : FType(type), FHeap(heap) {
        std::memset(FData, 0, sizeof FData);
        if (type == dtBlob || type == dtMemo || type == dtWideMemo) {
            FBlob = std::make_unique<testutil::TBlobSlot>(type == dtWideMemo);
            std::memcpy(FData, FBlob->Slot, 8);
        } else if (type == dtVariant) {
            FVariant = std::make_unique<testutil::TVariantSlot>();
            std::memcpy(FData, FVariant->Slot, 8);
        }
    }
    ~TValue() {
        // A by-reference target's buffers came from the heap (the sample's own buffer
        // is the first the slot held, and the converters gave it back when they replaced
        // it).
        if (IsByRef())
            FHeap.DisposeBuf(DC::ReadValue<void*>(FData));
    }
    TValue(const TValue&) = delete;
    TValue& operator=(const TValue&) = delete;

    uint16_t Type() const { return FType; }
    uint8_t* Data() { return FData; }
    int32_t Len = 0;

    bool IsByRef() const {
        return FType == dtStringByRef || FType == dtWideStringByRef || FType == dtFixedBinaryByRef ||
               FType == dtVarBinaryByRef;
    }
    TBlob* Blob() const { return static_cast<TBlob*>(HandleToObject(DC::ReadValue<TObjectHandle>(FData))); }
    const Variant& VariantValue() const {
        return static_cast<TVariantObject*>(HandleToObject(DC::ReadValue<TObjectHandle>(FData)))->Value();
    }
    // The bytes the value refers to: the buffer of a by-reference type, else its slot.
    const uint8_t* Bytes() const { return IsByRef() ? DC::ReadValue<const uint8_t*>(FData) : FData; }

    void SetText(const std::string& text) {
        Len = static_cast<int32_t>(text.size());
        switch (FType) {
        case dtWideString:
        case dtWideStringByRef:
        case dtWideMemo: {
            const std::u16string wide = DC::AnsiToUtf16(text);
            if (FType == dtWideMemo)
                Blob()->SetAsWideString(wide);
            else
                Place(wide.c_str(), (wide.size() + 1) * 2);
            break;
        }
        case dtMemo:
            Blob()->SetAsAnsiString(text);
            break;
        default:
            Place(text.c_str(), text.size() + 1);
        }
    }
    void SetBytes(const std::vector<uint8_t>& bytes) {
        Len = static_cast<int32_t>(bytes.size());
        if (FType == dtBlob) {
            Blob()->SetAsBytes(bytes);
            return;
        }
        std::vector<uint8_t> stored = bytes;
        if (FType == dtVarBinary || FType == dtVarBinaryByRef) {
            stored.insert(stored.begin(), {uint8_t(bytes.size()), uint8_t(bytes.size() >> 8)});
        }
        Place(stored.data(), stored.size());
    }
    template <class T> void Set(const T& value) { std::memcpy(FData, &value, sizeof value); }
    void SetVariant(const Variant& value) { FVariant->Object->SetValue(value); }

private:
    void Place(const void* bytes, size_t count) {
        if (IsByRef()) {
            void* buffer = FHeap.NewBuf(static_cast<int32_t>(count) + 1);
            std::memcpy(buffer, bytes, count);
            DC::WriteValue<void*>(FData, buffer);
        } else {
            ASSERT_LE(count, sizeof FData);
            std::memcpy(FData, bytes, count);
        }
    }

    uint16_t FType;
    TStringHeap& FHeap;
    alignas(8) uint8_t FData[128];
    std::unique_ptr<testutil::TBlobSlot> FBlob;
    std::unique_ptr<testutil::TVariantSlot> FVariant;
};

std::vector<uint8_t> BytesOf(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

std::string DateText(TDomain d) {
    return d == dmDate ? "2024-03-05" : d == dmTime ? "10:11:12" : "2024-03-05 10:11:12";
}

TSQLTimeStamp DateRecord(TDomain d) {
    if (d == dmDate)
        return TSQLTimeStamp{2024, 3, 5, 0, 0, 0, 0};
    if (d == dmTime)
        return TSQLTimeStamp{1899, 12, 30, 10, 11, 12, 0};
    return TSQLTimeStamp{2024, 3, 5, 10, 11, 12, 0};
}

double DateTimeMSecs(TDomain d) {
    const double day = d == dmTime ? CDay18991230 : CDay;
    return day * 86400000.0 + (d == dmDate ? 0 : CMSecs);
}

double DateTimeNumber(TDomain d) {
    return (d == dmTime ? 0 : CDays) + (d == dmDate ? 0 : CMSecs / 86400000.0);
}

// The stored bytes of `type`'s sample in `domain` (for the binaries to carry).
std::vector<uint8_t> StoredBytes(uint16_t type, TDomain domain, TStringHeap& heap);

// Fills `v` with its type's sample of the value the domain stands for, next to a value
// of type `partner`.
void FillSample(TValue& v, TDomain domain, uint16_t partner, TStringHeap& heap) {
    const uint16_t t = v.Type();
    if (IsTextType(t)) {
        switch (domain) {
        case dmNumber:
            return v.SetText("42");
        case dmBoolean:
            return v.SetText("True");
        case dmGuid:
            return v.SetText(CGuid);
        case dmText:
            return v.SetText("abc");
        default:
            return v.SetText(DateText(domain));
        }
    }
    if (IsBytesType(t)) {
        if (domain == dmText) {
            const std::vector<uint8_t> ascii{'a', 'b', 'c'}, wide{'a', 0, 'b', 0, 'c', 0};
            return v.SetBytes(IsWideText(partner) ? wide : ascii);
        }
        if (domain == dmGuid)
            return v.SetBytes(testutil::FromHex("00112233445566778899aabbccddeeff"));
        if (domain == dmBoolean)
            return v.SetBytes({1, 0});
        return v.SetBytes(StoredBytes(partner, domain, heap));
    }
    switch (t) {
    case dtVariant:
        switch (domain) {
        case dmNumber:
            return v.SetVariant(Variant(int32_t(42)));
        case dmBoolean:
            return v.SetVariant(Variant(true));
        case dmText:
            if (IsBytesType(partner))
                return v.SetVariant(Variant::FromBytes({'a', 'b', 'c'}));
            return v.SetVariant(IsWideText(partner) ? Variant::FromOleStr(u"abc") : Variant("abc"));
        default:
            return v.SetVariant(Variant::FromDate(DateTimeNumber(domain)));
        }
    case dtGuid:
        v.SetText(CGuid);
        return;
    case dtBoolean:
        return v.Set<int16_t>(-1);
    case dtDate:
        return v.Set<int32_t>(CDay);
    case dtTime:
        return v.Set<int32_t>(CMSecs);
    case dtDateTime:
        return v.Set<double>(DateTimeMSecs(domain));
    case dtSQLTimeStamp:
        return v.Set(DateRecord(domain));
    case dtSQLTimeStampOffset:
        return v.Set(SQLTimeStampWithZone(DateRecord(domain), 0, 0));
    default:
        break;
    }
    // Numbers: 42, or 1 beside a Boolean.
    const int64_t n = domain == dmBoolean ? 1 : 42;
    switch (t) {
    case dtInt8:
    case dtUInt8:
        return v.Set<int8_t>(int8_t(n));
    case dtInt16:
    case dtUInt16:
        return v.Set<int16_t>(int16_t(n));
    case dtInt32:
    case dtUInt32:
        return v.Set<int32_t>(int32_t(n));
    case dtInt64:
    case dtUInt64:
        return v.Set<int64_t>(n);
    case dtSingle:
        return v.Set<float>(float(n));
    case dtDouble:
    case dtCurrency:
    case dtExtended:
        return v.Set<double>(double(n));
    case dtDecimalCurrency:
        return v.Set<int64_t>(n * 10000);
    case dtDecimalBCD:
        return v.Set(StrToBcd(std::to_string(n)));
    default:
        FAIL() << "no sample for " << DataTypeName(t);
    }
}

std::vector<uint8_t> StoredBytes(uint16_t type, TDomain domain, TStringHeap& heap) {
    TValue v(type, heap);
    FillSample(v, domain, type, heap);
    const size_t width =
        type == dtBoolean || type == dtInt16 || type == dtUInt16                                      ? 2
        : type == dtInt8 || type == dtUInt8                                                           ? 1
        : type == dtInt32 || type == dtUInt32 || type == dtSingle || type == dtDate || type == dtTime ? 4
        : type == dtSQLTimeStamp                                                                      ? 16
        : type == dtSQLTimeStampOffset                                                                ? 20
        : type == dtDecimalBCD ? sizeof(TBcd)
                               : 8;
    return BytesOf(v.Data(), width);
}

// The text a value of `type` renders beside `partner`: an offset timestamp shows its
// zone, which reading the text back does not take.
std::string ExpectedText(TDomain domain, uint16_t partner) {
    switch (domain) {
    case dmNumber:
        return "42";
    case dmBoolean:
        return "True";
    case dmGuid:
        return CGuid;
    case dmText:
        return "abc";
    default:
        return DateText(domain) + (partner == dtSQLTimeStampOffset ? " +00:00" : "");
    }
}

std::string TextOf(const TValue& v) {
    switch (v.Type()) {
    case dtMemo:
        return v.Blob()->GetAsAnsiString();
    case dtWideMemo:
        return DC::Utf16ToAnsi(v.Blob()->GetAsWideString());
    case dtWideString:
    case dtWideStringByRef:
        return DC::Utf16ToAnsi(reinterpret_cast<const char16_t*>(v.Bytes()));
    default:
        return reinterpret_cast<const char*>(v.Bytes());
    }
}

// Whether `got` holds `expected`'s value, as its type compares.
::testing::AssertionResult Same(const TValue& got, const TValue& expected, TDomain domain, uint16_t partner) {
    const uint16_t t = got.Type();
    auto fail = [&](const std::string& a, const std::string& b) {
        return ::testing::AssertionFailure() << DataTypeName(t) << ": got " << a << ", expected " << b;
    };
    if (IsTextType(t) || t == dtGuid) {
        const std::string a = TextOf(got), b = t == dtGuid ? TextOf(expected) : ExpectedText(domain, partner);
        return a == b ? ::testing::AssertionSuccess() : fail(a, b);
    }
    if (t == dtBlob) {
        const TBytes a = got.Blob()->GetAsBytes(), b = expected.Blob()->GetAsBytes();
        return a == b ? ::testing::AssertionSuccess()
                      : fail(ToHex(a.data(), a.size()), ToHex(b.data(), b.size()));
    }
    if (t == dtVariant) {
        const Variant &a = got.VariantValue(), &b = expected.VariantValue();
        bool same;
        if (domain == dmText && IsBytesType(partner))
            same = a.VType() == varByteArray && a.ArrayPtr()->ElementCount() == 3 &&
                   std::memcmp(a.ArrayPtr()->Data(), "abc", 3) == 0;
        else if (domain == dmText)
            same = a.AsString() == b.AsString();
        else if (domain == dmBoolean)
            same = a.AsBoolean() == b.AsBoolean();
        else
            same = std::fabs(a.AsDouble() - b.AsDouble()) < 1e-9;
        return same ? ::testing::AssertionSuccess() : fail(a.AsString(), b.AsString());
    }
    if (t == dtDecimalBCD) {
        const std::string a = BcdToStr(DC::ReadValue<TBcd>(got.Bytes())),
                          b = BcdToStr(DC::ReadValue<TBcd>(expected.Bytes()));
        return a == b ? ::testing::AssertionSuccess() : fail(a, b);
    }
    size_t n = expected.Len > 0 ? static_cast<size_t>(expected.Len) : 20;
    if (t == dtVarBinary || t == dtVarBinaryByRef)
        n += 2;
    const std::string a = ToHex(got.Bytes(), n), b = ToHex(expected.Bytes(), n);
    return a == b ? ::testing::AssertionSuccess() : fail(a, b);
}

// The capacity a record gives a field of `type`: room for the samples; a decimal's
// precision and scale 0 set no limit.
int32_t Capacity(uint16_t type) {
    if (type == dtGuid)
        return 38;
    if (type == dtDecimalCurrency || type == dtDecimalBCD || type == dtBlob || type == dtMemo ||
        type == dtWideMemo)
        return 0;
    return 60;
}

// One direction: the sample of `from` beside `to`, through `convert`, compared with
// the sample of `to`.
void Check(TConvertProcedure convert, uint16_t from, uint16_t to, TCalcSizeFunc calcLength, TStringHeap& heap,
           const TFormatSettings& settings, const char* direction) {
    const TDomain domain = DomainOf(from, to);
    TValue source(from, heap), target(to, heap), expected(to, heap);
    FillSample(source, domain, to, heap);
    FillSample(expected, domain, from, heap);
    TConvertInfo ci;
    ci.StringHeap = &heap;
    ci.Source = source.Data();
    ci.SourceLen = source.Len;
    ci.Dest = target.Data();
    ci.DestLen = calcLength != nullptr ? calcLength(source.Len) : Capacity(to);
    ci.FormatSettings = &settings;
    const std::string label = std::string(direction) + " " + DataTypeName(from) + " -> " + DataTypeName(to);
    ASSERT_EQ(convert(ci), csSuccess) << label;
    if (convert == TConvertProcedure(DC::CopyPointer)) {
        EXPECT_EQ(ToHex(target.Data(), 8), ToHex(source.Data(), 8)) << label;
        return;
    }
    EXPECT_TRUE(Same(target, expected, domain, from)) << label;
}

TEST(ConverterPairs, EveryPairCarriesASampleBothWays) {
    // Offsets are the machine's: UTC keeps them 0.
    testutil::TZoneScope utc("UTC");
    TConverterManager manager;
    TStringHeap heap;
    const TFormatSettings settings = DefaultFormatSettings();
    int pairs = 0;
    for (uint16_t s = 0; s <= dtLastDataType; ++s)
        for (uint16_t d = 0; d <= dtLastDataType; ++d) {
            const TOnDemandConverter* pair = manager.FindOnDemandConverter(s, d);
            if (pair == nullptr)
                continue;
            ++pairs;
            Check(pair->GetDataConverter, s, d, pair->CalcLength, heap, settings, "get");
            Check(pair->PutDataConverter, d, s, nullptr, heap, settings, "put");
        }
    EXPECT_EQ(pairs, 756);
}

} // namespace
} // namespace tessaly
