// BSON: Decimal128 text conversions, the BSON writer and the checked reader, and the
// public BSON corpus as a table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "JsonTestUtil.h"
#include "runtime/RtlUnicode.h"
#include "json/HxJson.h"

namespace tessaly {
namespace {

// Takes two hex digits per byte, so "0500" gives 05 00. An odd last digit is dropped and empty
// text gives no bytes. A pair that does not start as a number makes std::stoi throw a standard
// exception, which ErrorOf and Refusal do not name in their handlers.
TBytes FromHex(const std::string& hex) {
    TBytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const TBytes& bytes) {
    return testutil::HexText(std::string(bytes.begin(), bytes.end()));
}

// Returns the whole stream wherever its position stands, and leaves the position moved. An empty
// stream skips the read, since data() of an empty vector may be null.
TBytes StreamBytes(TMemoryStream& stream) {
    TBytes out(static_cast<size_t>(stream.Size()));
    stream.SetPosition(0);
    if (!out.empty())
        stream.ReadBuffer(out.data(), static_cast<int32_t>(out.size()));
    return out;
}

// The deserializer reads from the stream's current position, and writing leaves that at the end,
// so the stream is rewound first. Malformed input reaches the caller as an Exception, which
// ErrorOf and Refusal turn into text.
TQvJSONValuePtr ReadBson(const TBytes& bytes, TJSONStringType type = jsAnsiString) {
    TMemoryStream stream;
    if (!bytes.empty())
        stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    stream.SetPosition(0);
    TJSONDeserializer d;
    return d.FromBinaryStream(&stream, nullptr, type);
}

// The caller keeps the tree. Nothing is rewound here because StreamBytes does that itself.
TBytes WriteBson(TQvJSONValue* value) {
    TMemoryStream stream;
    TJSONSerializer s;
    s.ToBinary(value, &stream);
    return StreamBytes(stream);
}

TQvJSONValuePtr Parse(const std::string& text) {
    TJSONDeserializer d;
    return d.FromText(text);
}

// A call that throws nothing gives the marker text, so a comparison with an expected message fails
// readably instead of passing unnoticed. Exceptions of other types pass through to gtest.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "<no error>";
}

// ---------------------------------------------------------------------------
// Decimal128

TEST(HxJsonDecimal128, TextToBitsAndBack) {
    TBinaryDecimal128 d;
    ASSERT_TRUE(StringToDecimal128("1.5", d));
    // 1.5 is the coefficient 15 with exponent -1. The exponent is stored with a bias of 6176, so
    // 6175, and sits just below the sign bit, from bit 49 of the high half.
    EXPECT_EQ(d.High, uint64_t(6175) << 49);
    EXPECT_EQ(d.Low, 15u);
    EXPECT_EQ(Decimal128ToString(d), "1.5");
    ASSERT_TRUE(StringToDecimal128("-1.5", d));
    EXPECT_EQ(d.High, (uint64_t(6175) << 49) | 0x8000000000000000ull);
    EXPECT_EQ(Decimal128ToString(d), "-1.5");
    // Text in, printed text out. Plain notation holds down to a leading digit at 10^-6, so
    // 0.000001 stays and 0.0000001 becomes 1E-7; a positive exponent is always printed with E.
    // 1E6112 exceeds the greatest stored exponent, 6111, and is held as 10 with exponent 6111. A
    // zero has no digits to pad, so 0E7000 is clamped to 6111. In the other direction 10E-6177
    // gives up its trailing zero to become 1E-6176.
    const std::pair<const char*, const char*> texts[] = {
        {"-0.5", "-0.5"},
        {"0.001", "0.001"},
        {"0.0000001", "1E-7"},
        {"0.000001", "0.000001"},
        {"100", "100"},
        {"1E5", "1E+5"},
        {"1.23E4", "1.23E+4"},
        {"0", "0"},
        {"0.00", "0.00"},
        {"0E3", "0E+3"},
        {"-0", "-0"},
        {"1E6112", "1.0E+6112"},
        {"0E7000", "0E+6111"},
        {"5.", "5"},
        {"+12", "12"},
        {"inf", "Infinity"},
        {"-Infinity", "-Infinity"},
        {"NaN", "NaN"},
        {"-nan", "NaN"},
        {"INF", "Infinity"},
        {"1E-6176", "1E-6176"},
        {"10E-6177", "1E-6176"},
    };
    for (const auto& [text, printed] : texts) {
        ASSERT_TRUE(StringToDecimal128(text, d)) << text;
        EXPECT_EQ(Decimal128ToString(d), printed) << text;
    }
    // The greatest power of ten that fits: 6144 - 6111 leaves 33 zeros to pad, which makes exactly
    // 34 digits. 1E6145 in the list below would need 35.
    ASSERT_TRUE(StringToDecimal128("1E6144", d));
    EXPECT_EQ(Decimal128ToString(d), "1.000000000000000000000000000000000E+6144");
    // 35 digits fit here because the last is a zero: it is dropped and the exponent rises to 1.
    ASSERT_TRUE(StringToDecimal128(std::string(34, '9') + "0", d));
    EXPECT_EQ(Decimal128ToString(d), "9.999999999999999999999999999999999E+34");
    // Besides broken syntax the list holds numbers that could only be stored inexactly: too many
    // nines for 34 digits, or 1E-6177, whose single digit would be lost. They are refused, not
    // rounded. A refusal also sets the output to the NaN pattern, so the value left from the call
    // before does not survive.
    for (const char* bad :
         {"", "abc", "12abc", "1e", "1e5x", "1..2", ".", "Infi", "NaNq", "infinit", "1E6145", "-", "1E-6177",
          "e5", "1E2147483648", "99999999999999999999999999999999999"}) {
        EXPECT_FALSE(StringToDecimal128(bad, d)) << bad;
        EXPECT_EQ(d.High, 0x7C00000000000000ull) << bad;
        EXPECT_EQ(d.Low, 0u) << bad;
    }
    // The whole text is scanned, however long.
    ASSERT_TRUE(StringToDecimal128("1" + std::string(42, '0') + "E-42", d));
    // 43 digits with exponent -42 lose nine trailing zeros: 34 digits remain and the exponent
    // becomes -33, hence 33 zeros after the point.
    EXPECT_EQ(Decimal128ToString(d), "1.000000000000000000000000000000000");
}

TEST(HxJsonDecimal128, SpecialBitPatterns) {
    // The braces fill Low first, then High. The five bits after the sign decide: 11110 is infinity
    // and 11111 is NaN. The sign shows on infinity but not on NaN.
    EXPECT_EQ(Decimal128ToString({0, 0x7800000000000000ull}), "Infinity");
    EXPECT_EQ(Decimal128ToString({0, 0xF800000000000000ull}), "-Infinity");
    EXPECT_EQ(Decimal128ToString({0, 0xFC00000000000000ull}), "NaN");
    // A combination starting 11 that is neither special: a zero coefficient.
    EXPECT_EQ(Decimal128ToString({5, 0x6000000000000000ull | (uint64_t(6176) << 47)}), "0");
}

TEST(HxJsonDecimal128, Arithmetic) {
    TUInt128 p;
    // The largest operands exercise every carry: (2^64 - 1)^2 is 2^128 - 2^65 + 1, so the high
    // half is 2^64 - 2 and the low half 1.
    Multiply64x64(0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, p);
    EXPECT_EQ(p.High, 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(p.Low, 1u);
    TUInt128Parts q;
    uint32_t r;
    // The four 32-bit parts run from most to least significant, so {0, 0, 1, 5} is 2^32 + 5 =
    // 4294967301. Divided by 10^9 that leaves quotient 4 and remainder 294967301.
    UInt128DivideBy1E9({0, 0, 1, 5}, q, r);
    EXPECT_EQ((uint64_t(q[2]) << 32) | q[3], (uint64_t(1) << 32 | 5) / 1000000000);
    EXPECT_EQ(r, ((uint64_t(1) << 32) | 5) % 1000000000);
}

// ---------------------------------------------------------------------------
// Writer

// The old binary subtype (2) carries the data's length again inside its payload.
TEST(HxJsonBsonWriter, OldBinarySubtypeNestsItsLength) {
    TQvJSONObject object(nullptr);
    // Nodes take their parent as a raw pointer when built, while ownership passes upwards later
    // through std::move. A child therefore has to be created from parent.get() before the parent
    // itself is moved away.
    TQvJSONPairPtr pair(new TQvJSONPair(&object, "b", jsAnsiString));
    auto bin = std::make_unique<TQvJSONBinary>(pair.get());
    bin->SetSubtype(std::make_unique<TQvJSONInt32>(bin.get(), 2));
    bin->SetData(std::make_unique<TQvJSONBytes>(bin.get()));
    bin->Data()->SetValue(TBytes{'a', 'b'});
    pair->SetValue(std::move(bin));
    object.AddPair(std::move(pair));
    // As python3-bson encodes {"b": Binary(b"ab", 2)}.
    const std::string expected = "13000000056200060000000202000000616200";
    // 19 bytes in all: the length, tag 05, the name "b", outer length 6, subtype 2, inner length
    // 2, the two data bytes and the end byte. The outer 6 is the inner length field's 4 bytes plus
    // the 2 of data.
    EXPECT_EQ(ToHex(WriteBson(&object)), expected);
    auto back = ReadBson(FromHex(expected));
    auto* read = static_cast<TQvJSONBinary*>(static_cast<TQvJSONObject&>(*back).FindValue("b"));
    EXPECT_EQ(read->Subtype()->Value(), 2);
    EXPECT_EQ(read->Data()->GetValue(), (TBytes{'a', 'b'}));
    // Reading strips the inner length and writing adds it again. If either side skipped its step,
    // this second pass would show a length that is off by four.
    EXPECT_EQ(ToHex(WriteBson(back.get())), expected);
}

// Integers are little-endian, and a document's length counts its own four bytes and the end byte:
// {"a":1} is 4 + 1 + 2 + 4 + 1 = 12, or 0c. An array is a document with the names "0", "1" and so
// on. A string's length counts its terminator, so an empty string has length 1. 3000000000 is
// beyond int32 and takes the int64 tag 12.
TEST(HxJsonBsonWriter, Layouts) {
    EXPECT_EQ(ToHex(WriteBson(Parse("{}").get())), "0500000000");
    EXPECT_EQ(ToHex(WriteBson(Parse("{\"a\":1}").get())), "0c0000001061000100000000");
    EXPECT_EQ(ToHex(WriteBson(Parse("[true]").get())), "090000000830000100");
    EXPECT_EQ(ToHex(WriteBson(Parse("{\"s\":\"\"}").get())), "0d000000027300010000000000");
    EXPECT_EQ(ToHex(WriteBson(Parse("{\"n\":1.5}").get())), "10000000016e00000000000000f83f00");
    EXPECT_EQ(ToHex(WriteBson(Parse("{\"n\":3000000000}").get())), "10000000126e00005ed0b20000000000");
    TQvJSONObject object(nullptr);
    TQvJSONPairPtr pair(new TQvJSONPair(&object, "t", jsAnsiString));
    auto ts = std::make_unique<TQvJSONTimestamp>(pair.get());
    ts->SetTime(std::make_unique<TQvJSONInt32>(ts.get(), 1));
    ts->SetIncrement(std::make_unique<TQvJSONInt32>(ts.get(), 2));
    pair->SetValue(std::move(ts));
    object.AddPair(std::move(pair));
    // The increment is stored before the time, so 2 comes ahead of 1 in the bytes.
    EXPECT_EQ(ToHex(WriteBson(&object)), "10000000117400020000000100000000");
    auto back = ReadBson(WriteBson(&object));
    auto* t = static_cast<TQvJSONTimestamp*>(static_cast<TQvJSONObject&>(*back).FindValue("t"));
    EXPECT_EQ(t->Time()->Value(), 1);
    EXPECT_EQ(t->Increment()->Value(), 2);
    // Both keys consist of tag and name with no value bytes: 4 + 3 + 3 + 1 = 11.
    EXPECT_EQ(ToHex(WriteBson(Parse("{\"a\":{\"$minkey\":1},\"b\":{\"$maxkey\":1}}").get())),
              "0b000000ff61007f620000");
}

TEST(HxJsonBsonWriter, DateTimes) {
    EXPECT_EQ(JSONDateTimeToUnixMs(EncodeDate(1970, 1, 1)), 0);
    // 10957 days lie between the two dates, and 10957 * 86400000 is 946684800000.
    EXPECT_EQ(JSONDateTimeToUnixMs(EncodeDate(2000, 1, 1)), 946684800000);
    EXPECT_EQ(JSONUnixMsToDateTime(-86400000), EncodeDate(1969, 12, 31));
    EXPECT_EQ(JSONUnixMsToDateTime(0), EncodeDate(1970, 1, 1));
    // The values sit on edges: the first and last millisecond of years 1 to 9999, the one after
    // them, the last before 1900, and both neighbours of 1970.
    for (int64_t ms : {int64_t(-62135596800000), int64_t(253402300799999), int64_t(253402300800000),
                       int64_t(-2208988800001), int64_t(-2209075200000), int64_t(1), int64_t(-1)})
        EXPECT_EQ(JSONDateTimeToUnixMs(JSONUnixMsToDateTime(ms)), ms) << ms;
    // Beyond the days held, the value is named: BSON's whole int64 range both ways, and
    // the first millisecond past the bound (the last one inside it reads).
    // A double holds every millisecond only up to 2^26 days: beyond, a millisecond that
    // does not come back is refused with the value, never read as another date.
    const std::string beyondMs = " milliseconds from 1970 is no date-time held to the millisecond (within "
                                 "10^8 days of 30 December 1899)";
    // 8000000000000001 is about 92.6 million days, inside the 10^8 bound but past 2^26 days.
    // Neighbouring doubles are there 2^-26 of a day apart, about 1.29 ms, so this millisecond
    // cannot be held.
    for (const int64_t ms : {INT64_MAX, INT64_MIN, int64_t{8637790838400001}, int64_t{-8640000000000001},
                             int64_t{8000000000000001}}) {
        EXPECT_EQ(ErrorOf([ms] { JSONUnixMsToDateTime(ms); }),
                  "Invalid DateTime: " + std::to_string(ms) + beyondMs)
            << ms;
    }
    // The upper value is the bound itself: 8637790838400000 ms are 99974431 days, and the 25569
    // days from 30 December 1899 to 1970 bring them to 10^8. Both values are whole days, which a
    // double holds exactly.
    for (const int64_t ms : {int64_t{8637790838400000}, int64_t{-8640000000000000}})
        EXPECT_EQ(JSONDateTimeToUnixMs(JSONUnixMsToDateTime(ms)), ms) << ms;
    // An infinite or huge day count would overflow int64 milliseconds, and NaN converts to no
    // integer at all, so such values have to be refused before the conversion.
    EXPECT_EQ(ErrorOf([] { JSONDateTimeToUnixMs(1e300); }),
              "Invalid DateTime: 1.0000000000000001e+300 days from 30 December 1899 lie beyond 10^8 days, or "
              "are no number");
    EXPECT_EQ(ErrorOf([] { JSONDateTimeToUnixMs(std::nan("")); }),
              "Invalid DateTime: nan days from 30 December 1899 lie beyond 10^8 days, or are no number");
    // Every date-time BSON holds reads, and its text reads back: beyond the years 1 to
    // 9999 (where the text form has no year) as {"$date":{"$numberLong":"N"}}. Before,
    // the text of 1 January 10000 raised "Invalid date-time value 2958466".
    const struct {
        int64_t Ms;
        const char* Text;
    } rows[] = {
        {0, "{\"a\":{\"$date\":\"1970-01-01 00:00:00.000\"}}"},
        {253402300799999, "{\"a\":{\"$date\":\"9999-12-31 23:59:59.999\"}}"},
        {253402300800000, "{\"a\":{\"$date\":{\"$numberLong\":\"253402300800000\"}}}"},
        {-62135596800000, "{\"a\":{\"$date\":\"0001-01-01 00:00:00.000\"}}"},
        {-62135596800001, "{\"a\":{\"$date\":{\"$numberLong\":\"-62135596800001\"}}}"},
        {8000000000000000, "{\"a\":{\"$date\":{\"$numberLong\":\"8000000000000000\"}}}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Ms);
        // A document of one date-time, built by hand: 4 bytes of length, tag 9, the name "a" with
        // its zero, 8 value bytes and the end byte make 16.
        TBytes bson{16, 0, 0, 0, 9, 'a', 0};
        // The value goes out low byte first. The cast to unsigned before the shift gives negative
        // times their two's complement bytes.
        for (int i = 0; i < 8; ++i)
            bson.push_back(static_cast<uint8_t>(static_cast<uint64_t>(row.Ms) >> (8 * i)));
        bson.push_back(0);
        auto tree = ReadBson(bson);
        const std::string text = TJSONSerializer().ToText(tree.get());
        EXPECT_EQ(text, row.Text);
        EXPECT_EQ(tree->GetAsString(), row.Text);
        // Closes the circle from bytes to tree to text to tree to bytes. The byte comparison also
        // catches a change that IsEqual might not tell apart.
        auto again = Parse(text);
        EXPECT_TRUE(again->IsEqual(tree.get()));
        EXPECT_EQ(ToHex(WriteBson(again.get())), ToHex(bson));
    }
    // The text form keeps to the same bound as the bytes: 9 * 10^15 ms are over 104 million days.
    // The row below it shows that $numberLong has to be a string; a bare number is refused.
    EXPECT_EQ(ErrorOf([] { Parse("{\"a\":{\"$date\":{\"$numberLong\":\"9000000000000000\"}}}"); }),
              "Invalid DateTime: 9000000000000000" + beyondMs);
    EXPECT_EQ(ErrorOf([] { Parse("{\"a\":{\"$date\":{\"$numberLong\":1}}}"); }), "Invalid DateTime");
}

TEST(HxJsonBsonWriter, CalcSizeOfCodeWithScope) {
    TQvJSONObject object(nullptr);
    TQvJSONPairPtr pair(new TQvJSONPair(&object, "x", jsAnsiString));
    auto code = std::make_unique<TQvJSONJavaScopeCode>(pair.get());
    code->SetCode(std::make_unique<TQvJSONAnsiString>(code.get(), "c"));
    code->SetScope(std::make_unique<TQvJSONObject>(code.get()));
    // The raw pointer is taken before the move so that the node's size can be read after CalcSize
    // has filled it in. It stays valid because the tree owns the node.
    TQvJSONJavaScopeCode* raw = code.get();
    pair->SetValue(std::move(code));
    object.AddPair(std::move(pair));
    // From the inside out: the empty scope is 5 bytes; the code with scope is 4 for its total, 4
    // for the string length, 2 for "c" and its zero, plus 5, which is 15; the document is 4 + 1 +
    // 2 + 15 + 1 = 23.
    EXPECT_EQ(TJSONBinaryWriter::CalcSize(&object), 23);
    EXPECT_EQ(raw->Size(), 15);
    EXPECT_EQ(raw->Scope()->Size(), 5);
    // A pair is a node of the tree but no BSON value, so WriteTag has no tag for it and reports
    // the kind's number.
    TQvJSONPair lonely(nullptr);
    TJSONBinaryWriter writer;
    EXPECT_EQ(ErrorOf([&] { writer.WriteTag(&lonely); }),
              "Internal error in TJSONBinaryWriter.WriteTag.\r\nInvalid Value.Tag: 3");
}

// Nothing is written for a tree the size pass refuses.
TEST(HxJsonBsonWriter, RefusesBeforeWriting) {
    // The messages name the place by its dotted path, as in "a.b". Names and regular expressions
    // are zero-terminated in BSON, so a zero byte inside would cut them short. The expected text
    // with such a byte is joined from pieces, because a plain literal would end at the zero.
    const std::pair<const char*, std::string> cases[] = {
        {"{\"a\":{\"b\":123456789012345678901234567890}}",
         "Invalid BSON number at \"a.b\": 123456789012345678901234567890"},
        {"{\"d\":{\"$numberDecimal\":\"12abc\"}}", "Invalid BSON Decimal128 at \"d\": 12abc"},
        {"{\"a\\u0000b\":1}", std::string("Invalid BSON element name at \"a") + '\0' + "b\": a zero byte"},
        {"{\"r\":{\"$regex\":\"a\\u0000\",\"$options\":\"\"}}",
         "Invalid BSON regular expression at \"r\": a zero byte"},
    };
    for (const auto& [text, message] : cases) {
        auto tree = Parse(text);
        ASSERT_TRUE(tree) << text;
        TMemoryStream stream;
        // The stream starts with old contents so that the check for size 0 proves two things: they
        // were cleared, and no partial document followed.
        stream.WriteBuffer("old", 3);
        TJSONSerializer s;
        EXPECT_EQ(ErrorOf([&] { s.ToBinary(tree.get(), &stream); }), message) << text;
        EXPECT_EQ(stream.Size(), 0) << text;
    }
    TQvJSONObject object(nullptr);
    TQvJSONPairPtr pair(new TQvJSONPair(&object, "n", jsAnsiString));
    // Text and stated kind disagree on purpose; the kind is just a label on the text.
    pair->SetValue(std::make_unique<TQvJSONNumber>(pair.get(), "1.5", jtInt32));
    object.AddPair(std::move(pair));
    // The number's kind follows its value: 1.5 is a double whatever NumberType says.
    EXPECT_EQ(ToHex(WriteBson(&object)), "10000000016e00000000000000f83f00");
}

// ---------------------------------------------------------------------------
// Reader

TEST(HxJsonBsonReader, RefusesMalformedInput) {
    // The bytes differ in what is wrong, and the message shows which check stops them. 5 is the
    // smallest length, a document with no elements, so 4 fails at once. In 0500000001 the last
    // byte is taken for a tag whose name then has no room. In 06000000106100 the name's zero byte
    // is in the stream but past the six declared bytes, so the document's length bounds the read.
    const std::pair<const char*, const char*> cases[] = {
        {"", "Invalid BSON document length"},
        {"04000000", "Invalid BSON document length"},
        {"0600000000", "Invalid BSON document length"},
        {"0500000001", "Invalid BSON element name"},
        {"06000000000000", "Invalid BSON document end"},
        {"0d000000027300ffffffff0000", "Invalid BSON string length"},
        {"0d000000027300000000000000", "Invalid BSON string length"},
        {"0e00000002730002000000610100", "Invalid BSON string terminator"},
        {"0e00000002730002000000ff0000", "Invalid BSON string"},
        {"090000000861000200", "Invalid BSON boolean"},
        {"0d000000056100ffffffff0000", "Invalid BSON binary length"},
        // Subtype 2: an inner length that disagrees, or no room for one.
        {"13000000056200060000000203000000616200", "Invalid BSON binary length"},
        {"10000000056200030000000261626300", "Invalid BSON binary length"},
        {"0700000002ff00", "Invalid BSON element name"},
        {"06000000106100", "Invalid BSON element name"},
        {"0800000010610000",
         "Invalid BSON Unexpected end of data in int32 at offset 7: 4 bytes needed, 1 left"},
        {"0c0000000361000400000000", "Invalid BSON document length"},
        {"0b00000014610000000000", "Internal error in TJSONBinaryReader.ReadTag.\r\nInvalid Tag: 20"},
        {"100000000961"
         "00ffffffffffffff7f00",
         "Invalid DateTime: 9223372036854775807 milliseconds from 1970 is no date-time held to the "
         "millisecond "
         "(within 10^8 days of 30 December 1899)"},
        {"0e0000000e610002000000610000", "Invalid Object"},
    };
    // The lambda copies hex under its own name because C++17 does not let a lambda capture a
    // structured binding directly.
    for (const auto& [hex, message] : cases)
        EXPECT_EQ(ErrorOf([&, hex = hex] { ReadBson(FromHex(hex)); }), message) << hex;
}

TEST(HxJsonBsonReader, TagsPositionsAndTrailingBytes) {
    TMemoryStream stream;
    // Ten bytes of padding, an empty document and two bytes that do not belong to it. Starting at
    // 10 shows that lengths are counted from where the document begins, not from the start of the
    // stream.
    const TBytes bytes = FromHex("0000000000000000000005000000000102");
    stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    stream.SetPosition(10);
    TJSONBinaryReader r;
    r.SetStream(&stream);
    r.BeginRead();
    EXPECT_EQ(r.GetPosition(), 10);
    // The outermost document has no tag in BSON, so this first call answers jtObject without
    // consuming a byte: the length and the end byte alone account for all five.
    EXPECT_EQ(r.ReadTag(), jtObject);
    EXPECT_EQ(r.ReadObjectSize(), 5);
    EXPECT_EQ(r.ReadTag(), jtObjectEnd);
    // The bytes after the document stay for the caller.
    EXPECT_EQ(stream.Position(), 15);
    // The deserializer has to leave the position at the document's end too. The oracle test relies
    // on this to read documents laid one after another.
    TJSONDeserializer d;
    stream.SetPosition(10);
    EXPECT_TRUE(d.FromBinaryStream(&stream));
    EXPECT_EQ(stream.Position(), 15);
}

TEST(HxJsonBsonReader, EveryKindRoundTrips) {
    // Includes edge values: the least int64, a timestamp whose time fills all 32 unsigned bits,
    // and containers nested inside a code's scope.
    const std::string text =
        "{\"s\":\"a\\u00e9\",\"n\":-1.5,\"i\":12,\"L\":3000000000,\"b\":true,\"z\":null,"
        "\"o\":{\"$oid\":\"0123456789ABCDEF01234567\"},\"l\":{\"$numberLong\":\"-9223372036854775808\"},"
        "\"d\":{\"$date\":\"2024-01-02 12:00:00.007\"},\"c\":{\"$code\":\"f()\"},"
        "\"cs\":{\"$code\":\"g\",\"$scope\":{\"x\":[1,{\"y\":2}]}},\"u\":{\"$undefined\":true},"
        "\"r\":{\"$regex\":\"^a\",\"$options\":\"i\"},\"t\":{\"$timestamp\":{\"t\":4294967295,\"i\":2}},"
        "\"bin\":{\"$binary\":\"AQID\",\"$type\":\"128\"},\"mn\":{\"$minkey\":1},\"mx\":{\"$maxkey\":1},"
        "\"p\":{\"$ref\":\"c\",\"$id\":\"0123456789ABCDEF01234567\"},\"dec\":{\"$numberDecimal\":\"1.5E-7\"},"
        "\"arr\":[[],{},\"x\"]}";
    auto tree = Parse(text);
    const TBytes bytes = WriteBson(tree.get());
    for (TJSONStringType type : {jsAnsiString, jsWideString}) {
        auto back = ReadBson(bytes, type);
        ASSERT_TRUE(back);
        // Compares bytes, not trees, because a number read from text and one read from BSON may be
        // different node types with the same encoding.
        EXPECT_EQ(WriteBson(back.get()), bytes);
        // The path goes through the scope and into the array by index: x.1 is its second element.
        EXPECT_EQ(static_cast<TQvJSONObject&>(*back).FindValue("cs.scope.x.1.y")->Tag(), jtInt32);
    }
}

TEST(HxJsonBsonWriter, RegexOptionsSortedWhenLetters) {
    // "xmi" is written as "imx", 69 6d 78, followed by its zero byte.
    auto sorted = Parse("{\"r\":{\"$regex\":\"a\",\"$options\":\"xmi\"}}");
    EXPECT_EQ(ToHex(WriteBson(sorted.get())), "0e0000000b72006100696d780000");
    // Options that are not ASCII stay as they are, and stay UTF-8.
    auto other = Parse("{\"r\":{\"$regex\":\"a\",\"$options\":\"\u00e9i\"}}");
    auto back = ReadBson(WriteBson(other.get()));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->IsEqual(other.get()));
}

TEST(HxJsonBsonReader, DepthLimit) {
    // The first pass of the loop ignores this start text and wraps "{}" instead, so 600 passes
    // give 601 nested objects.
    std::string text = "0";
    for (int i = 0; i < 600; ++i)
        text = "{\"a\":" + (i == 0 ? std::string("{}") : text) + "}";
    TJSONDeserializer d;
    // The limit is raised for parsing here and for writing below, so that neither stops the deep
    // tree first. The second deserializer keeps its default limit, and that is the one under test.
    d.SetMaxDepth(1000);
    auto tree = d.FromText(text);
    TMemoryStream stream;
    TJSONSerializer s;
    s.SetMaxDepth(1000);
    s.ToBinary(tree.get(), &stream);
    stream.SetPosition(0);
    TJSONDeserializer reader;
    EXPECT_EQ(ErrorOf([&] { reader.FromBinaryStream(&stream); }), "JSON nesting is deeper than 512 levels");
}

// ---------------------------------------------------------------------------
// The public BSON corpus

std::string Member(const TQvJSONValue* object, const char* name) {
    // The cast does not check the kind, so callers must pass an object. A missing member and an
    // empty string both come back empty, and the corpus loop takes empty to mean that the optional
    // member is absent.
    const TQvJSONPair* pair = static_cast<const TQvJSONObject*>(object)->FindPair(name);
    return pair != nullptr && pair->Value() != nullptr ? pair->Value()->GetAsString() : std::string();
}

// True needs a boolean member that holds true; a missing member or one of another kind counts as
// false.
bool Flag(const TQvJSONValue* object, const char* name) {
    const TQvJSONPair* pair = static_cast<const TQvJSONObject*>(object)->FindPair(name);
    return pair != nullptr && pair->Value() != nullptr && pair->Value()->Tag() == jtBoolean &&
           static_cast<const TQvJSONBoolean*>(pair->Value())->Value();
}

// Null when the file has no such list, so callers test the result before they loop. The cast takes
// for granted that the member is an array.
const TQvJSONArray* Cases(const TQvJSONValue* file, const char* name) {
    const TQvJSONPair* pair = static_cast<const TQvJSONObject*>(file)->FindPair(name);
    return pair != nullptr ? static_cast<const TQvJSONArray*>(pair->Value()) : nullptr;
}

// Empty text means the bytes were accepted. A read that throws nothing but returns no tree still
// counts as a refusal.
std::string Refusal(const TBytes& bytes) {
    try {
        auto tree = ReadBson(bytes);
        return tree ? std::string() : "no value";
    } catch (const Exception& e) {
        return e.Message();
    }
}

// The Decimal128 string of an extended-JSON document {"d": {"$numberDecimal": "..."}}.
std::string DecimalText(const std::string& extjson) {
    // The text is returned as a string of its own because the tree is destroyed on return. The
    // parsed Decimal128 node is read through its string base, so this gives the decimal as text,
    // not as bits.
    auto tree = Parse(extjson);
    const auto* pair = static_cast<TQvJSONObject&>(*tree).Pairs()[0];
    return static_cast<const TQvJSONString*>(pair->Value())->GetValue();
}

TEST(HxJsonBsonCorpus, CorpusTable) {
    std::map<std::string, std::string> accepted;
    {
        // The key is the part of a line before its first space; the rest is a free remark. A line
        // without a space is a key as a whole, because find then gives npos.
        std::ifstream in(testutil::JsonVectorFile("bson", "accepted_decode_errors.txt"));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line[0] != '#')
                accepted[line.substr(0, line.find(' '))] = line;
    }
    int cases = 0;
    for (const auto& entry : std::filesystem::directory_iterator(testutil::JsonVectorFile("bson", ""))) {
        if (entry.path().extension() != ".json")
            continue;
        const std::string file = entry.path().filename().string();
        auto tree = Parse(testutil::ReadWholeFile(entry.path().string()));
        ASSERT_TRUE(tree) << file;
        // These files hold the deprecated symbol type, which the reader refuses. Their valid cases
        // therefore expect a refusal and skip the round trip.
        const bool symbols = file == "symbol.json" || file == "multi-type-deprecated.json";
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        const bool decimal = file.rfind("decimal128-", 0) == 0;
        if (const TQvJSONArray* valid = Cases(tree.get(), "valid")) {
            for (const TQvJSONValue* c : valid->Elements()) {
                ++cases;
                const std::string what = file + ": " + Member(c, "description");
                const TBytes canonical = FromHex(Member(c, "canonical_bson"));
                if (symbols) {
                    EXPECT_FALSE(Refusal(canonical).empty()) << what << " (symbols are refused)";
                    continue;
                }
                auto read = ReadBson(canonical);
                ASSERT_TRUE(read) << what;
                // A Decimal128 whose bytes are not the canonical encoding of what they
                // print (negative and signalling NaNs, coefficients beyond 34 digits)
                // cannot come back from its text; the rest must.
                bool canonicalBytes = true;
                if (decimal) {
                    TBinaryDecimal128 bits, again;
                    // The value starts at 7: 4 bytes of length, 1 tag and the name "d" with its
                    // zero. Low takes bytes 7 to 14 and High 15 to 22. Copying straight into the
                    // integers relies on a little-endian host.
                    std::memcpy(&bits.Low, canonical.data() + 7, 8);
                    std::memcpy(&bits.High, canonical.data() + 15, 8);
                    canonicalBytes = StringToDecimal128(Decimal128ToString(bits), again) && again == bits;
                }
                if (canonicalBytes) {
                    EXPECT_EQ(ToHex(WriteBson(read.get())), ToHex(canonical)) << what;
                }
                // A degenerate form is a looser encoding of the same value. It has to be readable,
                // but it is written back in the canonical form.
                const std::string degenerate = Member(c, "degenerate_bson");
                if (!degenerate.empty()) {
                    auto d = ReadBson(FromHex(degenerate));
                    EXPECT_EQ(ToHex(WriteBson(d.get())), ToHex(canonical)) << what << " (degenerate)";
                }
                const bool lossy = Flag(c, "lossy");
                const std::string extjson = Member(c, "canonical_extjson");
                if (decimal) {
                    const TBytes payload(canonical.begin() + 7, canonical.begin() + 23);
                    TBinaryDecimal128 d;
                    const std::string s = DecimalText(extjson);
                    // A lossy case has text that cannot carry all its bits, so text and bytes are
                    // compared in neither direction.
                    if (!lossy) {
                        ASSERT_TRUE(StringToDecimal128(s, d)) << what;
                        TBytes bits(16);
                        std::memcpy(bits.data(), &d.Low, 8);
                        std::memcpy(bits.data() + 8, &d.High, 8);
                        EXPECT_EQ(ToHex(bits), ToHex(payload)) << what;
                        const std::string degenerateText = Member(c, "degenerate_extjson");
                        if (!degenerateText.empty()) {
                            ASSERT_TRUE(StringToDecimal128(DecimalText(degenerateText), d)) << what;
                            std::memcpy(bits.data(), &d.Low, 8);
                            std::memcpy(bits.data() + 8, &d.High, 8);
                            EXPECT_EQ(ToHex(bits), ToHex(payload)) << what << " (degenerate text)";
                        }
                    }
                    // d still holds the result of parsing text, so it is loaded from the bytes
                    // again. The print below then tests the way from bits to text on its own.
                    std::memcpy(&d.Low, payload.data(), 8);
                    std::memcpy(&d.High, payload.data() + 8, 8);
                    if (!lossy) {
                        EXPECT_EQ(Decimal128ToString(d), s) << what;
                    }
                }
                // The extended forms the text reader shares read to the tree of the bytes.
                if ((decimal && !lossy) || file == "oid.json" || file == "int64.json" ||
                    file == "datetime.json") {
                    auto fromText = Parse(extjson);
                    EXPECT_TRUE(fromText->IsEqual(read.get())) << what;
                }
            }
        }
        if (const TQvJSONArray* errors = Cases(tree.get(), "decodeErrors")) {
            for (const TQvJSONValue* c : errors->Elements()) {
                ++cases;
                const std::string what = file + ": " + Member(c, "description");
                const std::string key = file + "/" + Member(c, "description");
                // The list of accepted cases ends its keys at a space, so descriptions are spelled
                // there with underscores and the key must be brought to the same form.
                std::string keyNoSpaces = key;
                std::replace(keyNoSpaces.begin(), keyNoSpaces.end(), ' ', '_');
                const std::string refusal = Refusal(FromHex(Member(c, "bson")));
                // The check runs both ways: a listed case that starts to be refused fails just as
                // an unlisted one that gets through.
                if (accepted.count(keyNoSpaces))
                    EXPECT_TRUE(refusal.empty()) << what << " is listed as accepted: " << refusal;
                else
                    EXPECT_FALSE(refusal.empty()) << what;
            }
        }
        if (decimal) {
            if (const TQvJSONArray* errors = Cases(tree.get(), "parseErrors")) {
                for (const TQvJSONValue* c : errors->Elements()) {
                    ++cases;
                    TBinaryDecimal128 d;
                    EXPECT_FALSE(StringToDecimal128(Member(c, "string"), d))
                        << file << ": " << Member(c, "string");
                    // The output is checked as well as the return value: a caller that ignores
                    // false holds NaN, not leftover bits.
                    EXPECT_EQ(d, (TBinaryDecimal128{0, 0x7C00000000000000ull}));
                }
            }
        }
    }
    // Guards against a run that finds few or no files and would pass without testing anything.
    EXPECT_GT(cases, 900);
}

} // namespace
} // namespace tessaly

namespace tessaly {
namespace {

// ---------------------------------------------------------------------------
// python3-bson as oracle: run by tests/json/bson_python_oracle.py, which hands over
// the documents bson.encode wrote and judges ours. Without its files the test does
// nothing.

class TBsonTreeMaker {
public:
    // The standard fixes the number sequence of mt19937, so a failing run can be repeated from its
    // seed with the same build.
    explicit TBsonTreeMaker(uint32_t seed) : FRandom(seed) {}

    // Draws up to five pairs; a repeated name is skipped, so there may be fewer, or none. Values
    // get depth + 1, and that is what ends the recursion between Document and Value.
    std::unique_ptr<TQvJSONObject> Document(TQvJSONValue* parent, int depth) {
        auto object = std::make_unique<TQvJSONObject>(parent);
        for (int i = Pick(6); i > 0; --i) {
            // Unique names: a Python dict keeps one value per name.
            const std::string name = Name();
            if (object->FindPair(name) != nullptr)
                continue;
            TQvJSONPairPtr pair(new TQvJSONPair(object.get(), name, Pick(2) ? jsAnsiString : jsWideString));
            pair->SetValue(Value(pair.get(), depth + 1));
            object->AddPair(std::move(pair));
        }
        return object;
    }

private:
    TQvJSONValuePtr Value(TQvJSONValue* parent, int depth) {
        // The last two of the 20 choices are the ones that nest, and they are drawn only below
        // depth 4. The root's values have depth 1, so at most three more levels follow and then
        // the tree ends in plain values.
        switch (Pick(depth < 4 ? 20 : 18)) {
        case 0:
            return std::make_unique<TQvJSONNull>(parent);
        case 1:
            return std::make_unique<TQvJSONBoolean>(parent, Pick(2) == 1);
        case 2:
            return std::make_unique<TQvJSONInt32>(parent, static_cast<int32_t>(FRandom()));
        case 3:
            return std::make_unique<TQvJSONInt64>(
                parent, static_cast<int64_t>((uint64_t(FRandom()) << 32) | FRandom()));
        // Random bits reach infinities, subnormals and negative zero as well as ordinary numbers.
        // NaN is drawn again.
        case 4: {
            double d;
            do {
                const uint64_t bits = (uint64_t(FRandom()) << 32) | FRandom();
                std::memcpy(&d, &bits, sizeof d);
            } while (std::isnan(d));
            return std::make_unique<TQvJSONDouble>(parent, d);
        }
        case 5:
            // The same range as the plain int32 above, but held as number text, so the writer has
            // to convert it.
            return std::make_unique<TQvJSONNumber>(parent, std::to_string(static_cast<int32_t>(FRandom())),
                                                   jtInt32);
        case 6: {
            auto s = std::make_unique<TQvJSONAnsiString>(parent, Text());
            return s;
        }
        case 7: {
            auto id = std::make_unique<TQvJSONObjectId>(parent);
            TJSONOid oid;
            for (auto& b : oid)
                b = static_cast<uint8_t>(FRandom());
            id->SetOid(oid);
            return id;
        }
        case 8: {
            // Milliseconds of years 1 to 9999.
            const int64_t span = int64_t(253402300799999) + int64_t(62135596800000);
            // The remainder runs from 0 to span - 1 and is shifted down to the first millisecond
            // of year 1, so the last millisecond of 9999 is the one value not drawn. The division
            // is done unsigned, since a negative remainder would fall before year 1.
            const int64_t ms =
                static_cast<int64_t>(((uint64_t(FRandom()) << 32) | FRandom()) % uint64_t(span)) -
                int64_t(62135596800000);
            return std::make_unique<TQvJSONDateTime>(parent, JSONUnixMsToDateTime(ms));
        }
        case 9: {
            auto code = std::make_unique<TQvJSONJavaCode>(parent);
            code->SetCode(std::make_unique<TQvJSONAnsiString>(code.get(), Text()));
            return code;
        }
        case 10: {
            auto regex = std::make_unique<TQvJSONRegex>(parent);
            // The pattern comes from Name, not Text, because a zero byte in it would make the
            // writer refuse the document.
            regex->SetPattern(std::make_unique<TQvJSONAnsiString>(regex.get(), Name()));
            // Letters are taken in alphabetical order, so the options already stand as the writer
            // would sort them.
            std::string options;
            for (char ch : std::string("ilmsux"))
                if (Pick(2))
                    options += ch;
            regex->SetOptions(std::make_unique<TQvJSONAnsiString>(regex.get(), options));
            return regex;
        }
        case 11: {
            auto ts = std::make_unique<TQvJSONTimestamp>(parent);
            // All 32 bits are used. BSON's timestamp halves are unsigned, so a negative number
            // here stands for the upper half of that range.
            ts->SetTime(std::make_unique<TQvJSONInt32>(ts.get(), static_cast<int32_t>(FRandom())));
            ts->SetIncrement(std::make_unique<TQvJSONInt32>(ts.get(), static_cast<int32_t>(FRandom())));
            return ts;
        }
        case 12: {
            // Subtype 2 brings in the nested length, and 128 and 200 lie in the range left to
            // users. The data below may be empty, so lengths of 0 are covered too.
            static const uint8_t CSubtypes[] = {0, 1, 2, 5, 128, 200};
            auto bin = std::make_unique<TQvJSONBinary>(parent);
            bin->SetSubtype(std::make_unique<TQvJSONInt32>(bin.get(), CSubtypes[Pick(6)]));
            bin->SetData(std::make_unique<TQvJSONBytes>(bin.get()));
            TBytes data(static_cast<size_t>(Pick(40)));
            for (auto& b : data)
                b = static_cast<uint8_t>(FRandom());
            bin->Data()->SetValue(std::move(data));
            return bin;
        }
        case 13:
            return std::make_unique<TQvJSONMinKey>(parent);
        case 14:
            return std::make_unique<TQvJSONMaxKey>(parent);
        case 15: {
            // Covers the ends of the range, a signed zero, the specials and both notations, since
            // random text would rarely be a valid Decimal128.
            static const char* CDecimals[] = {"1.5",
                                              "-0",
                                              "0E+6111",
                                              "1E-6176",
                                              "-Infinity",
                                              "NaN",
                                              "9.999999999999999999999999999999999E+6144",
                                              "123456789012345678901234567890",
                                              "-0.000001",
                                              "1E+3"};
            return std::make_unique<TQvJSONDecimal128>(parent, CDecimals[Pick(10)]);
        }
        case 16:
            // The shift gives multiples of 2^20 up to about 4.5 * 10^15. A raw number below 2048
            // still fits int32 afterwards, so the stated kind and the value's size can disagree.
            return std::make_unique<TQvJSONNumber>(parent, std::to_string(int64_t(FRandom()) << 20), jtInt64);
        case 17:
            return std::make_unique<TQvJSONWideString>(parent, Text());
        case 18: {
            auto array = std::make_unique<TQvJSONArray>(parent);
            for (int i = Pick(5); i > 0; --i)
                array->AddElement(Value(array.get(), depth + 1));
            return array;
        }
        // Half of these are plain documents and half code with a scope. Depth is passed on
        // unchanged because Document adds the next level itself.
        default: {
            if (Pick(2))
                return Document(parent, depth);
            auto code = std::make_unique<TQvJSONJavaScopeCode>(parent);
            code->SetCode(std::make_unique<TQvJSONAnsiString>(code.get(), Text()));
            code->SetScope(Document(code.get(), depth));
            return code;
        }
        }
    }

    // Gives 0 to n - 1. n must be positive, as 0 would divide by zero.
    int Pick(int n) { return static_cast<int>(FRandom() % static_cast<uint32_t>(n)); }

    // Three quarters of the characters are ASCII, zero included, and the rest come from the whole
    // Unicode range. Surrogates D800 to DFFF are drawn again because they have no well-formed
    // UTF-8. The result may be empty.
    std::string Text() {
        std::string out;
        for (int i = Pick(10); i > 0; --i) {
            char32_t cp;
            do
                cp = static_cast<char32_t>(Pick(4) == 0 ? Pick(0x110000) : Pick(0x80));
            while (cp >= 0xD800 && cp <= 0xDFFF);
            AppendUtf8(out, cp);
        }
        return out;
    }

    // Dropping zero bytes one at a time cannot damage a longer character, since UTF-8 uses the
    // zero byte for U+0000 alone. The name may end up empty, which BSON allows.
    std::string Name() {
        std::string out;
        for (const char ch : Text())
            if (ch != '\0')
                out += ch;
        return out;
    }

    std::mt19937 FRandom;
};

TEST(HxJsonBsonOracle, AgainstPythonBson) {
    const char* in = std::getenv("TESSALY_BSON_ORACLE_IN");
    const char* out = std::getenv("TESSALY_BSON_ORACLE_OUT");
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/json/bson_python_oracle.py";
    // Opened in binary so that a line ends with a single \n on Windows as well.
    std::ofstream result(out, std::ios::binary);
    const std::string all = testutil::ReadWholeFile(in);
    // Python's documents, one after another in one stream: each read and written again.
    TMemoryStream stream;
    stream.WriteBuffer(all.data(), static_cast<int32_t>(all.size()));
    stream.SetPosition(0);
    TJSONDeserializer reader;
    TJSONSerializer writer;
    // There is no separator in the input: reading one document leaves the position at the start of
    // the next, and the loop ends when it reaches the stream's size.
    while (stream.Position() < stream.Size()) {
        TBytes bytes;
        try {
            auto tree = reader.FromBinaryStream(&stream);
            bytes = WriteBson(tree.get());
        } catch (const Exception& e) {
            // The error takes the place of the document's line and the output stops there, without
            // the "--" line. The test itself does not fail; the outcome is in the file.
            result << "error: " << e.what() << '\n';
            return;
        }
        result << ToHex(bytes) << '\n';
    }
    // Divides the rewritten input documents from the generated ones.
    result << "--\n";
    TBsonTreeMaker maker(20261214);
    // The fixed seed makes the 300 documents repeatable. They go out as one line of hex each, and
    // an Exception here is not caught, so it fails the test.
    for (int i = 0; i < 300; ++i) {
        auto tree = maker.Document(nullptr, 0);
        result << ToHex(WriteBson(tree.get())) << '\n';
    }
}

} // namespace
} // namespace tessaly
