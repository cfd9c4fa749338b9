// Requests as they leave the client: SQL batches and RPCs with ALL_HEADERS, the fixed
// parameters of the system procedures, the declaration list, and every parameter
// type's bytes. Each request is captured where it would be sent; a DONE token stands
// in for the server's reply.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "datatypes/QvTimeStamp.h"
#include "runtime/PythonOracle.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlVarBcd.h"
#include "tds/Tds7TestUtil.h"
#include "tds/TdsTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;
using namespace TdsTypes;

// On the wire this becomes the five bytes 09 04 D0 00 00: the language id 0x0409 and the flags
// 0x00D0, both low byte first, then a zero sort id. The expected text below writes them as
// 0904D00000.
const TTDSCollation Latin1{0x0409, 0x00D0, 0};

// Captures each message sent and answers it with a DONE; parameter values come from Values.
class TParamCaptureContext : public TCaptureContext {
public:
    // Sending and answering stay with the base class; this class adds just a store of values, so a
    // test can fill references and values without a command object.
    explicit TParamCaptureContext(TTDSProtocol* protocol) : TCaptureContext(protocol) {}
    // Parallel to ParamRefs(): entry i is the value of the reference whose Idx is i. Whoever
    // clears or extends one list has to do the same to the other.
    std::vector<Variant> Values;

    static std::unique_ptr<TParamCaptureContext> New(TTDSProtocol* protocol) {
        auto context = Create<TParamCaptureContext>(protocol);
        // Set here since no login takes place to supply a collation. Tests expecting other
        // collation bytes call SetServerCollation again before they write.
        context->SetServerCollation(Latin1);
        // The callback captures the plain pointer, not the unique_ptr, and is stored in the
        // context it points to. It returns an address inside Values, which a later push_back may
        // move, so all values are added before a request is written. The index is not checked.
        context->OnParamGetValue = [c = context.get()](int32_t idx, int32_t) {
            return &c->Values[size_t(idx)];
        };
        return context;
    }
};

struct RequestFixture : ::testing::Test {
    // Declared before Context because members are built in this order and destroyed in reverse:
    // the context receives the raw protocol pointer and must go first.
    std::unique_ptr<TReplyProtocol> Protocol = TReplyProtocol::New();
    std::unique_ptr<TParamCaptureContext> Context = TParamCaptureContext::New(Protocol.get());

    // May be called at any point before a write. Several tests switch the version on the same
    // context and expect the next request to follow the new one.
    void Version(uint32_t version) { Protocol->SetTdsVersion(version); }
    // One input parameter with a value.
    TTDSParamRef& Add(const std::string& name, uint8_t tdsType, uint32_t userType, const Variant& value,
                      int32_t size = 0, int32_t scale = 0) {
        TTDSParamRef ref;
        ref.Name = name;
        // The size before the push is the index the new reference will have, and the value pushed
        // below lands at the same index in Values. This holds only while both lists are cleared
        // together.
        ref.Idx = int32_t(Context->ParamRefs().size());
        ref.Direction = pdInput;
        ref.HasValue = true;
        ref.TdsType = tdsType;
        ref.UserType = userType;
        ref.Size = size;
        ref.Scale = scale;
        Context->ParamRefs().push_back(ref);
        Context->Values.push_back(value);
        // The reference points into the vector, so it is good until the next Add. Callers change
        // it at once, or after their last Add.
        return Context->ParamRefs().back();
    }
    // The bytes of the parameters written unnamed, after the head of the buffer.
    std::string ValueHex() {
        // The context has one write stream. Without Clear the result would start with bytes left
        // from an earlier write.
        TTDSWriteMemoryStream& ws = Context->WriteStream();
        ws.Clear();
        // False leaves the names out, so every parameter starts with a zero name length. The 1000
        // is merely far above the single parameter these tests add.
        Context->WriteParamValues(false, 0, 1000);
        return ToHex(ws.GetBuffer().data(), size_t(ws.Size()));
    }
    // Turns the declaration parameter back into readable text, so that tests compare "@id INT"
    // instead of UTF-16 bytes.
    std::string Declarations() {
        TTDSWriteMemoryStream& ws = Context->WriteStream();
        ws.Clear();
        Context->WriteParamDeclarations();
        // name 00, status 00, 63, 4-byte max, collation, 4-byte length, UTF-16 text
        const TBytes& b = ws.GetBuffer();
        std::u16string text;
        // The text starts at byte 16, after 1 + 1 + 1 + 4 + 5 + 4 bytes of head. Testing i + 1
        // keeps the read of the high byte inside the stream, and a stream with nothing behind the
        // head gives an empty string.
        for (int64_t i = 16; i + 1 < ws.Size(); i += 2)
            text += char16_t(b[size_t(i)] | b[size_t(i) + 1] << 8);
        return EncodeUtf8(text);
    }
};

// "select ?" through sp_executesql with one input parameter @a.
void ExecuteSelect(TTDS7CommandContext& context, std::vector<Variant>& values, uint8_t type,
                   uint32_t userType, int32_t size, int32_t scale, const Variant& value) {
    // Works on any TTDS7CommandContext, so the capturing tests and the live ones share it. The
    // base class has no value list of its own, hence the caller passes the vector its context's
    // callback reads.
    TTDSParamRef ref;
    ref.Name = "a";
    ref.Direction = pdInput;
    ref.HasValue = true;
    ref.TdsType = type;
    ref.UserType = userType;
    ref.Size = size;
    ref.Scale = scale;
    context.ParamRefs().push_back(ref);
    values.push_back(value);
    // The reference and its value have to be in place before WriteExecute, since the presence of a
    // parameter is what turns the request from a plain batch into an sp_executesql call.
    context.SetCommandText("select ?");
    context.WriteExecute(false);
}

// The last argument counts microseconds: 999000 is .999 s. Tests that need only a time of day pass
// 1899-12-30 as the date.
Variant Stamp(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint32_t us) {
    Variant v;
    CreateSQLTimeStampVariant(v, TSQLTimeStamp{y, mo, d, h, mi, s, us});
    return v;
}

Variant OffsetStamp(uint16_t h, uint16_t mi, int16_t zoneHour, int16_t zoneMinute) {
    Variant v;
    // The clock time is the local one and the offset says how far it lies from UTC, so 10:00 with
    // +05:30 means 04:30 UTC. For offsets between -01:00 and 00:00 the hour is 0 and the minute
    // carries the sign.
    CreateSQLTimeStampOffsetVariant(v, TSQLTimeStampOffset{2024, 3, 1, h, mi, 0, 0, zoneHour, zoneMinute});
    return v;
}

// Each expected string reads in wire order: name length 00, status 00, type byte, type details
// such as maximum length, collation or scale, then the value's length and its bytes. Numbers are
// low byte first, so 42 is 2A000000.
TEST_F(RequestFixture, ParameterBytes) {
    struct Case {
        const char* What;
        uint32_t Version;
        uint8_t Type;
        // Picks the width where one wire type covers several SQL types. INTNTYPE gives 4 bytes for
        // 7 and 8 bytes for 42; DATETIMNTYPE gives 4 bytes for 22 and 8 for 0.
        uint32_t UserType;
        Variant Value;
        // For the time types the scale sets both the unit and the number of bytes. Noon is 43200
        // at scale 0, sent in 3 bytes as C0A800, and 432,000,000,000 at scale 7, sent in 5 bytes.
        // At scale 3 the time 00:00:01.999999 becomes 1999 (CF070000): digits beyond the scale are
        // dropped, not rounded.
        int32_t Scale;
        // Spaces are there for the reader and do not count in the comparison. They separate the
        // fields, which makes a failing byte easier to place.
        const char* Hex;
    };
    Variant bytes3 = Variant::FromBytes(TBytes{1, 2, 3});
    // Worked rows: -123.45 goes as precision 5, scale 2, length 17 (hex 11), sign byte 00 for
    // negative and 12345 (39300000) in 16 bytes. DATETIME counts days from 1900-01-01 and 1/300 s
    // ticks; 23:59:59.999 stays on the day's last tick, 25,919,999, and 1753-01-01 is day -53690.
    // From 7.2 a varchar has the marker FFFF, an 8-byte total, a 4-byte chunk length, the data and
    // a zero chunk; an empty value has only the total and the zero chunk, and NULL is a total of
    // eight FF bytes.
    const Case cases[] = {
        {"INT 42", TdsVersions::Tds74, INTNTYPE, 7, Variant(int32_t(42)), 0, "00 00 26 04 04 2A000000"},
        {"NULL INT", TdsVersions::Tds74, INTNTYPE, 7, Variant::Null(), 0, "00 00 26 04 00"},
        {"BIGINT", TdsVersions::Tds74, INTNTYPE, 42, Variant(int64_t(-2)), 0,
         "00 00 26 08 08 FEFFFFFFFFFFFFFF"},
        {"NULL NUMERIC", TdsVersions::Tds71, NUMERICNTYPE, 0, Variant::Null(), 0, "00 00 6C 11 1D 00 00"},
        {"NUMERIC 123.45", TdsVersions::Tds74, NUMERICNTYPE, 0, Variant(std::string("-123.45")), 0,
         "00 00 6C 11 05 02 11 00 39300000 00000000 00000000 00000000"},
        {"varchar 7.2", TdsVersions::Tds72, BIGVARCHRTYPE, 0, Variant(std::string("abc")), 0,
         "00 00 A7 FFFF 0904D00000 0300000000000000 03000000 616263 00000000"},
        {"varchar 7.1", TdsVersions::Tds71, BIGVARCHRTYPE, 0, Variant(std::string("abc")), 0,
         "00 00 A7 401F 0904D00000 0300 616263"},
        {"nvarchar 7.1", TdsVersions::Tds71, NVARCHARTYPE, 0, Variant(std::u16string(u"\u00e9")), 0,
         "00 00 E7 A00F 0904D00000 0200 E900"},
        {"TIME(7) 12:00", TdsVersions::Tds73B, TIMENTYPE, 0, Stamp(1899, 12, 30, 12, 0, 0, 0), 7,
         "00 00 29 07 05 00E0349564"},
        {"TIME(0) 12:00", TdsVersions::Tds73B, TIMENTYPE, 0, Stamp(1899, 12, 30, 12, 0, 0, 0), 0,
         "00 00 29 00 03 C0A800"},
        {"TIME(3) microseconds cut", TdsVersions::Tds73B, TIMENTYPE, 0, Stamp(1899, 12, 30, 0, 0, 1, 999999),
         3, "00 00 29 03 04 CF070000"},
        {"NULL TIME", TdsVersions::Tds73B, TIMENTYPE, 0, Variant::Null(), 7, "00 00 29 07 00"},
        {"DATE", TdsVersions::Tds73B, DATENTYPE, 0, Stamp(2001, 1, 1, 0, 0, 0, 0), 0, "00 00 28 03 75250B"},
        {"DATETIME 23:59:59.999", TdsVersions::Tds74, DATETIMNTYPE, 0, Stamp(2000, 1, 1, 23, 59, 59, 999000),
         0, "00 00 6F 08 08 AC8E0000 FF818B01"},
        {"DATETIME 1753-01-01", TdsVersions::Tds74, DATETIMNTYPE, 0, Stamp(1753, 1, 1, 0, 0, 0, 0), 0,
         "00 00 6F 08 08 462EFFFF 00000000"},
        // Rounded to minute 1440: the next day at 00:00.
        {"SMALLDATETIME 23:59:40", TdsVersions::Tds74, DATETIMNTYPE, 22, Stamp(1900, 1, 1, 23, 59, 40, 0), 0,
         "00 00 6F 04 04 0100 0000"},
        {"SMALLDATETIME 23:59:29", TdsVersions::Tds74, DATETIMNTYPE, 22, Stamp(1900, 1, 1, 23, 59, 29, 0), 0,
         "00 00 6F 04 04 0000 9F05"},
        {"MONEY", TdsVersions::Tds74, MONEYNTYPE, 11, Variant::FromCurrency(-1), 0,
         "00 00 6E 08 08 FFFFFFFF FFFFFFFF"},
        {"REAL", TdsVersions::Tds74, FLTNTYPE, 23, Variant(1.5), 0, "00 00 6D 04 04 0000C03F"},
        {"BIT", TdsVersions::Tds74, BITNTYPE, 0, Variant(true), 0, "00 00 68 01 01 01"},
        {"GUID", TdsVersions::Tds74, GUIDTYPE, 0,
         Variant(std::string(" 00112233-4455-6677-8899-aabbccddeeff ")), 0,
         "00 00 24 10 10 33221100 5544 7766 8899AABBCCDDEEFF"},
        {"varbinary 7.4", TdsVersions::Tds74, BIGVARBINTYPE, 0, bytes3, 0,
         "00 00 A5 FFFF 0300000000000000 03000000 010203 00000000"},
        {"empty varbinary 7.4", TdsVersions::Tds74, BIGVARBINTYPE, 0, Variant(std::string()), 0,
         "00 00 A5 FFFF 0000000000000000 00000000"},
        // An empty value below 7.2 is length 0, not the NULL marker.
        {"empty varbinary 7.1", TdsVersions::Tds71, BIGVARBINTYPE, 0, Variant(std::string()), 0,
         "00 00 A5 401F 0000"},
        {"NULL varbinary 7.1", TdsVersions::Tds71, BIGVARBINTYPE, 0, Variant::Null(), 0,
         "00 00 A5 401F FFFF"},
        {"NULL varbinary 7.4", TdsVersions::Tds74, BIGVARBINTYPE, 0, Variant::Null(), 0,
         "00 00 A5 FFFF FFFFFFFFFFFFFFFF"},
        {"IMAGE bytes", TdsVersions::Tds71, IMAGETYPE, 0, bytes3, 0, "00 00 22 03000000 03000000 010203"},
        {"NTEXT", TdsVersions::Tds71, NTEXTTYPE, 0, Variant(std::string("ab")), 0,
         "00 00 63 04000000 0904D00000 04000000 61006200"},
        {"sql_variant NULL", TdsVersions::Tds74, SSVARIANTTYPE, 0, Variant::Null(), 0,
         "00 00 62 00000000 00000000"},
        {"sql_variant INT 5", TdsVersions::Tds74, SSVARIANTTYPE, 0, Variant(int32_t(5)), 0,
         "00 00 62 06000000 06000000 38 00 05000000"},
        // The milliseconds as 1/300 s ticks: 12:00:00.5 is 12,960,150.
        {"sql_variant DATETIME", TdsVersions::Tds74, SSVARIANTTYPE, 0,
         Variant::FromDate(36526.0 + 0.5 + 0.5 / 86400.0), 0,
         "00 00 62 0A000000 0A000000 3D 00 AC8E0000 96C1C500"},
        {"sql_variant varbinary", TdsVersions::Tds74, SSVARIANTTYPE, 0, bytes3, 0,
         "00 00 62 07000000 07000000 A5 02 0300 010203"},
        {"sql_variant nvarchar", TdsVersions::Tds74, SSVARIANTTYPE, 0, Variant(std::u16string(u"a")), 0,
         "00 00 62 0B000000 0B000000 E7 07 0904D00000 0200 6100"},
        // The value's own offset; the time in UTC (10:00 at +05:30 is 04:30).
        {"DATETIMEOFFSET +05:30", TdsVersions::Tds74, DATETIMEOFFSETNTYPE, 0, OffsetStamp(10, 0, 5, 30), 0,
         "00 00 2B 00 08 483F00 81460B 4A01"},
        {"DATETIMEOFFSET -00:30", TdsVersions::Tds74, DATETIMEOFFSETNTYPE, 0, OffsetStamp(10, 0, 0, -30), 0,
         "00 00 2B 00 08 A89300 81460B E2FF"},
        {"DATETIMEOFFSET +14:00", TdsVersions::Tds74, DATETIMEOFFSETNTYPE, 0, OffsetStamp(10, 0, 14, 0), 0,
         "00 00 2B 00 08 401901 80460B 4803"},
        {"DATETIMEOFFSET -14:00", TdsVersions::Tds74, DATETIMEOFFSETNTYPE, 0, OffsetStamp(10, 0, -14, 0), 0,
         "00 00 2B 00 08 000000 82460B B8FC"},
    };
    for (const Case& c : cases) {
        // Both lists are emptied so that Add gives index 0 again and ValueHex writes this case
        // alone.
        Context->ParamRefs().clear();
        Context->Values.clear();
        // The version has to be set before the bytes are made, because it selects the layout: the
        // same "abc" has a 2-byte length at 7.1 and chunks at 7.2.
        Version(c.Version);
        Add("", c.Type, c.UserType, c.Value, 0, c.Scale);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and What tells
        // which row it was.
        EXPECT_EQ(ValueHex(), SpacedHex(c.Hex)) << c.What;
    }
}

// A blob with no bytes must go out as maximum 0 and length 0, so that the server stores an empty
// image and the two states stay distinct.
TEST_F(RequestFixture, EmptyImageBlobIsNotNull) {
    Version(TdsVersions::Tds71);
    TBlob* blob = new TBlob(false);
    Add("", IMAGETYPE, 0, Variant::FromObjectRef(blob));
    EXPECT_EQ(ValueHex(), SpacedHex("00 00 22 00000000 00000000"));
    // Gives back the reference the test got from new. It comes after ValueHex because the blob is
    // read while the parameter is written.
    TSharedObject::Release(blob);
}

// Inside a sql_variant a narrow string travels in the code page of the collation sent with it. The
// three UTF-8 bytes D0 96 61 therefore shrink to two, and the length has to count the converted
// bytes.
TEST_F(RequestFixture, VariantVarcharInTheCollationsCodePage) {
    Version(TdsVersions::Tds74);
    // Cyrillic_General: code page 1251; the UTF-8 text "Жa" is C6 61 there.
    Context->SetServerCollation(TTDSCollation{0x0419, 0x00D0, 0});
    // The literal is split because a hex escape takes every hex digit that follows it: written
    // together, \x96a would be one escape instead of a byte and the letter a.
    Add("", SSVARIANTTYPE, 0,
        Variant(std::string("\xD0\x96"
                            "a")));
    // The length 0B is 11: type byte A7, property count 07, seven property bytes (five of
    // collation, two of maximum length) and the two characters. 1904 is the language id 0x0419,
    // low byte first.
    EXPECT_EQ(ValueHex(), SpacedHex("00 00 62 0B000000 0B000000 A7 07 1904D00000 0200 C661"));
}

// Shows how direction and HasValue combine into the status byte: 01 stands for by reference and 02
// for use the default, so 03 is both.
TEST_F(RequestFixture, StatusAndNames) {
    Version(TdsVersions::Tds71);
    Add("x", INTNTYPE, 7, Variant(int32_t(1)));
    // An input parameter without a value is sent as status 02 with the NULL type 1F and nothing
    // behind it, so its 2 never reaches the wire.
    Add("y", INTNTYPE, 7, Variant(int32_t(2))).HasValue = false;
    // Holding this reference is fine because no further Add follows that could move the vector.
    TTDSParamRef& out = Add("z", INTNTYPE, 7, Variant(int32_t(3)));
    out.Direction = pdInputOutput;
    // Unlike the input parameter y, a by-reference one keeps its type and value (26 04 04
    // 03000000) even when HasValue is false; only the status bit tells the difference.
    out.HasValue = false;
    TTDSWriteMemoryStream& ws = Context->WriteStream();
    ws.Clear();
    // True asks for names. A name goes as a count of UTF-16 units that includes the @, so "x"
    // becomes 02 4000 7800.
    Context->WriteParamValues(true, 0, 10);
    EXPECT_EQ(ToHex(ws.GetBuffer().data(), size_t(ws.Size())),
              SpacedHex("02 4000 7800 00 26 04 04 01000000"
                        "02 4000 7900 02 1F"
                        "02 4000 7A00 03 26 04 04 03000000"));
}

// Covers which references enter the list and what the unnamed ones are called. An empty or blank
// name turns into @p_ and the parameter's position counted from 1.
TEST_F(RequestFixture, Declarations) {
    Version(TdsVersions::Tds74);
    Add("id", INTNTYPE, 7, Variant(1));
    Add("", INTNTYPE, 7, Variant(1));
    Add(" ", INTNTYPE, 7, Variant(1));
    Add("x", INTNTYPE, 7, Variant(1));
    EXPECT_EQ(Declarations(), "@id INT, @p_2 INT, @p_3 INT, @x INT");

    // Leaving out the first parameter does not renumber the others: the second stays @p_2, so
    // generated names depend on the position in ParamRefs and not on the position in the list.
    Context->ParamRefs()[0].Omitted = true;
    // A result parameter is left out by default and appears, with OUTPUT, only once
    // SetResultParamPassed(true) is called.
    Context->ParamRefs()[3].Direction = pdResult;
    EXPECT_EQ(Declarations(), "@p_2 INT, @p_3 INT");
    Context->SetResultParamPassed(true);
    EXPECT_EQ(Declarations(), "@p_2 INT, @p_3 INT, @x INT OUTPUT");
}

// GetParamDeclaration takes its reference and value as arguments, so this test uses neither Add
// nor the Values list and can change one property at a time.
TEST_F(RequestFixture, DeclaredTypes) {
    struct Case {
        uint32_t Version;
        uint8_t Type;
        uint32_t UserType;
        Variant Value;
        // For string and binary types the declared length is not the size itself. Sizes 10 and
        // 3999 are declared as the full 8000 or 4000; size 0, or the limit itself, becomes MAX at
        // 7.4 and stays 8000 at 7.1, which has no MAX types.
        int32_t Size;
        int32_t Scale;
        TParamDirection Direction;
        const char* Expected;
    };
    // 28 digits before the point and 10 after it make 38, the largest precision NUMERIC has, so
    // the expected type is NUMERIC(38,10).
    TBcd big;
    ASSERT_TRUE(TryStrToBcd("-1234567890123456789012345678.9012345678", big));
    // For NUMERIC a value outranks the reference: "123.45" with size 4 and scale 0 still gives
    // NUMERIC(5,2). A NULL has no digits to count, so size and scale apply, as in NUMERIC(12,3),
    // and with size 0 the result is NUMERIC(8,2).
    const Case cases[] = {
        {TdsVersions::Tds74, INTNTYPE, 5, Variant(1), 0, 0, pdInput, "TINYINT"},
        {TdsVersions::Tds74, INTNTYPE, 42, Variant(1), 0, 0, pdInput, "BIGINT"},
        {TdsVersions::Tds74, FLTNTYPE, 23, Variant(1.0), 0, 0, pdInput, "REAL"},
        {TdsVersions::Tds74, FLTNTYPE, 8, Variant(1.0), 0, 0, pdInput, "FLOAT"},
        {TdsVersions::Tds74, DATETIMNTYPE, 22, Variant(1.0), 0, 0, pdInput, "SMALLDATETIME"},
        {TdsVersions::Tds74, DATETIMNTYPE, 0, Variant(1.0), 0, 0, pdInput, "DATETIME"},
        {TdsVersions::Tds74, BIGVARCHRTYPE, 0, Variant("a"), 10, 0, pdInput, "VARCHAR(8000)"},
        {TdsVersions::Tds74, BIGVARCHRTYPE, 0, Variant("a"), 0, 0, pdInput, "VARCHAR(MAX)"},
        {TdsVersions::Tds74, BIGVARCHRTYPE, 0, Variant("a"), 8000, 0, pdInput, "VARCHAR(MAX)"},
        {TdsVersions::Tds71, BIGVARCHRTYPE, 0, Variant("a"), 0, 0, pdInput, "VARCHAR(8000)"},
        {TdsVersions::Tds74, NVARCHARTYPE, 0, Variant("a"), 3999, 0, pdInput, "NVARCHAR(4000)"},
        {TdsVersions::Tds74, NVARCHARTYPE, 0, Variant("a"), 4000, 0, pdInput, "NVARCHAR(MAX)"},
        {TdsVersions::Tds71, BIGVARBINTYPE, 0, Variant("a"), 0, 0, pdInput, "VARBINARY(8000)"},
        {TdsVersions::Tds74, NUMERICNTYPE, 0, Variant::Null(), 0, 0, pdInput, "NUMERIC(8,2)"},
        {TdsVersions::Tds74, NUMERICNTYPE, 0, Variant::Null(), 12, 3, pdInput, "NUMERIC(12,3)"},
        // A value keeps every digit it has: its own precision and scale.
        {TdsVersions::Tds74, NUMERICNTYPE, 0, Variant("123.45"), 4, 0, pdInput, "NUMERIC(5,2)"},
        {TdsVersions::Tds74, NUMERICNTYPE, 0, VarFMTBcdCreate(big), 0, 0, pdInput, "NUMERIC(38,10)"},
        {TdsVersions::Tds74, TIMENTYPE, 0, Variant(1.0), 0, 3, pdInput, "TIME(3)"},
        {TdsVersions::Tds74, DATETIMEOFFSETNTYPE, 0, Variant(1.0), 0, 0, pdInput, "DATETIMEOFFSET(0)"},
        {TdsVersions::Tds74, GUIDTYPE, 0, Variant("a"), 0, 0, pdInput, "UNIQUEIDENTIFIER"},
        {TdsVersions::Tds74, SSVARIANTTYPE, 0, Variant(1), 0, 0, pdInput, "SQL_VARIANT"},
        {TdsVersions::Tds74, NTEXTTYPE, 0, Variant(1), 0, 0, pdInput, "NTEXT"},
        {TdsVersions::Tds74, IMAGETYPE, 0, Variant(1), 0, 0, pdInput, "IMAGE"},
        {TdsVersions::Tds74, INTNTYPE, 7, Variant(1), 0, 0, pdInputOutput, "INT OUTPUT"},
        {TdsVersions::Tds74, INTNTYPE, 7, Variant(1), 0, 0, pdOutput, "INT OUTPUT"},
        // A statement's own marker is sent by value: nothing comes back for it.
        {TdsVersions::Tds74, INTNTYPE, 7, Variant(1), 0, 0, pdUnknown, "INT"},
        {TdsVersions::Tds74, NULLTYPE, 0, Variant(1), 0, 0, pdUnknown, "SQL_VARIANT"},
    };
    for (const Case& c : cases) {
        Version(c.Version);
        TTDSParamRef ref;
        ref.TdsType = c.Type;
        ref.UserType = c.UserType;
        ref.Size = c.Size;
        ref.Scale = c.Scale;
        ref.Direction = c.Direction;
        EXPECT_EQ(Context->GetParamDeclaration(ref, &c.Value), c.Expected) << c.Expected;
    }
    // The unsigned 16- and 64-bit data types have no declaration.
    for (const uint32_t userType : {44u, 46u}) {
        TTDSParamRef ref;
        ref.TdsType = INTNTYPE;
        ref.UserType = userType;
        ref.Direction = pdInput;
        const Variant one(1);
        try {
            Context->GetParamDeclaration(ref, &one);
            // Reached only when nothing was thrown. Without it a call that accepts the type would
            // pass the test unnoticed.
            ADD_FAILURE();
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      "GetParamDeclaration: Unknown UserType " + std::to_string(userType));
        }
    }
}

// A name becomes part of the declaration text, where "a INT, @b" would read as two parameters.
// Names are therefore held to identifier characters and to 128 characters.
TEST_F(RequestFixture, NamesThatAreNoIdentifiersAreRefusedBeforeWriting) {
    Version(TdsVersions::Tds74);
    const std::pair<std::string, std::string> cases[] = {
        {"a INT, @b", "Parameter name \"a INT, @b\" is not an identifier"},
        {"x ", "Parameter name \"x \" is not an identifier"},
        {"1a", "Parameter name \"1a\" is not an identifier"},
        {"a)--", "Parameter name \"a)--\" is not an identifier"},
        {std::string(129, 'n'), "Parameter name \"" + std::string(129, 'n') + "\" is longer than 128"},
    };
    for (const auto& [name, message] : cases) {
        Context->ParamRefs().clear();
        Context->Values.clear();
        // The valid parameter comes first on purpose. If names were checked one by one while
        // writing, "ok" would already be in the stream when the second one is refused; the size of
        // 0 checked below shows that all names are checked before the first byte.
        Add("ok", INTNTYPE, 7, Variant(1));
        Add(name, INTNTYPE, 7, Variant(1));
        TTDSWriteMemoryStream& ws = Context->WriteStream();
        // Empties the stream, so that the size check after the exception measures this call alone.
        ws.Clear();
        try {
            Context->WriteParamDeclarations();
            ADD_FAILURE() << name;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_EQ(ws.Size(), 0) << name;
    }
    Context->ParamRefs().clear();
    Context->Values.clear();
    // The counterpart of the refused cases: exactly 128 characters are allowed, @, # and $ may
    // follow the first character, and letters outside ASCII count as letters.
    Add(std::string(128, 'n'), INTNTYPE, 7, Variant(1));
    Add("_x@#$1", INTNTYPE, 7, Variant(1));
    Add("\xC3\xA9t\xC3\xA9", INTNTYPE, 7, Variant(1));
    EXPECT_NO_THROW(Context->WriteParamDeclarations());
    // A name whose length byte could not hold it.
    TTDSParamRef ref;
    // WriteParam is called directly here, without the declaration list and its check. The name
    // length is a single byte, which holds at most 255, so 256 has to be refused instead of
    // wrapping round.
    ref.Name = std::string(256, 'n');
    ref.TdsType = INTNTYPE;
    ref.UserType = 7;
    const Variant one(1);
    // The accepted declarations above have just been written to this stream, so it must be emptied
    // for the size check to mean anything.
    Context->WriteStream().Clear();
    EXPECT_THROW(Context->WriteParam(ref, &one), Exception);
    EXPECT_EQ(Context->WriteStream().Size(), 0);
}

// Each value is one the server's type cannot hold or one with no encoding here. The full message
// is compared, because it should name the type and the value to the user.
TEST_F(RequestFixture, ValueFailures) {
    Version(TdsVersions::Tds74);
    // Like OffsetStamp, but with a free date, which is needed to put the UTC instant on either
    // side of the calendar's limits.
    const auto offsetAt = [](uint16_t y, uint16_t mo, uint16_t d, uint16_t h, int16_t zoneHour,
                             int16_t zoneMinute) {
        Variant v;
        CreateSQLTimeStampOffsetVariant(v, TSQLTimeStampOffset{y, mo, d, h, 0, 0, 0, zoneHour, zoneMinute});
        return v;
    };
    const std::string outside = " lies outside what the server holds: an offset of -14:00 to +14:00 and an "
                                "instant from 0001-01-01 to 9999-12-31 in UTC";
    // Local dates alone do not decide. 0001-01-01 00:00 at +05:00 is 19:00 on the day before year
    // 1, and 9999-12-31 23:00 at -05:00 is 04:00 in year 10000. In the third row the hour is -14
    // and the minute 30, which reads as -14:30: the minute takes the sign of a negative hour.
    const std::tuple<uint8_t, uint32_t, Variant, int32_t, std::string> cases[] = {
        // Its instant in UTC before year 1 or after 9999, or an offset past 14 hours: it
        // failed as "Invalid date-time value -693594", or went to the server.
        {DATETIMEOFFSETNTYPE, 0, offsetAt(1, 1, 1, 0, 5, 0), 0,
         "DATETIMEOFFSET parameter 0001-01-01 00:00 +05:00" + outside},
        {DATETIMEOFFSETNTYPE, 0, offsetAt(9999, 12, 31, 23, -5, 0), 0,
         "DATETIMEOFFSET parameter 9999-12-31 23:00 -05:00" + outside},
        {DATETIMEOFFSETNTYPE, 0, offsetAt(2024, 3, 1, 10, -14, 30), 0,
         "DATETIMEOFFSET parameter 2024-03-01 10:00 -14:30" + outside},
        {DATETIMNTYPE, 0, Stamp(1752, 12, 31, 0, 0, 0, 0), 0,
         "DATETIME parameter 1752-12-31 lies before 1753-01-01"},
        {DATETIMNTYPE, 22, Stamp(2079, 6, 7, 0, 0, 0, 0), 0,
         "SMALLDATETIME parameter 2079-06-07 lies outside 1900-01-01 to 2079-06-06"},
        {INTNTYPE, 99, Variant(1), 0, "GetVarlenSize wrong UserType 99"},
        {TIMENTYPE, 0, Variant(1.0), 8, "Scale 8 is outside 0 to 7 for a parameter of TDS type 41"},
        {BIGVARBINTYPE, 0, Variant(1), 0, "A value of Variant type 3 cannot be sent as binary"},
        {IMAGETYPE, 0, Variant(1), 0, "Not an array or Blob"},
        {BIGCHARTYPE, 0, Variant("a"), 0, "LENGTH_TYPE_USHORT: TdsFieldType 175 not implemented yet"},
        {XMLTYPE, 0, Variant("a"), 0, "Unknown lengthType 0"},
        {SSVARIANTTYPE, 0, Variant::FromError(1), 0, "Unknown VariantTypeToTdsParamType 10"},
    };
    for (const auto& [type, userType, value, scale, message] : cases) {
        Context->ParamRefs().clear();
        Context->Values.clear();
        Add("", type, userType, value, 0, scale);
        try {
            // The returned hex is dropped, since only the exception counts.
            ValueHex();
            ADD_FAILURE() << message;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// Follows one context through the forms a statement can take: plain batch, batch for column
// information only, RPC by number at 7.4 and RPC by name at 7.0.
TEST_F(RequestFixture, BatchAndExecuteSql) {
    Version(TdsVersions::Tds74);
    // Eight different bytes make the byte order visible: the header has to show 0807060504030201.
    Context->SetTransactionDescriptor(0x0102030405060708);
    // The blanks at both ends check that the text is trimmed: 8 characters remain, 16 bytes in
    // UTF-16.
    Context->SetCommandText(" select 1 ");
    Context->WriteExecute(false);
    ASSERT_EQ(Context->Sent.size(), 1u);
    EXPECT_EQ(Context->Sent[0].Type, TdsPacketTypes::SqlBatch);
    // ALL_HEADERS takes 22 bytes (16000000): the total itself, then one header of 18 (12000000)
    // with type 2, the 8-byte transaction descriptor and a request count of 1. The statement
    // follows at once.
    EXPECT_EQ(ToHex(Context->Sent[0].Body.data(), Context->Sent[0].Body.size()),
              SpacedHex("16000000 12000000 0200 0807060504030201 01000000 730065006c0065006300740020003100"));

    Context->SetCommandText("select a from t");
    // True asks for the shape of the result without rows, which is reached by rewriting the query
    // with TOP 0.
    Context->WriteExecute(true);
    const TBytes& topZero = Context->Sent.back().Body;
    // Skips the 22 header bytes. topZero refers to an element of Sent, so it is used before the
    // next WriteExecute adds another message and may move the elements.
    EXPECT_EQ(EncodeUtf8(DecodeUtf16LE(topZero.data() + 22, topZero.size() - 22)), "SELECT TOP 0  a FROM t");
    // A query that already has a TOP is sent unchanged, because a second TOP clause would not be
    // valid SQL.
    Context->SetCommandText("select top 1 a from t");
    Context->WriteExecute(true);
    const TBytes& kept = Context->Sent.back().Body;
    EXPECT_EQ(EncodeUtf8(DecodeUtf16LE(kept.data() + 22, kept.size() - 22)), "select top 1 a from t");

    // With a parameter: sp_executesql by its ProcID, unnamed values from 7.2 on.
    Context->SetTransactionDescriptor(0);
    // This single parameter is what makes the next WriteExecute send an RPC; the calls above ran
    // without any and went as batches.
    Add("a", INTNTYPE, 7, Variant(int32_t(9)));
    Context->SetCommandText("select ?");
    Context->WriteExecute(false);
    const std::string body = ToHex(Context->Sent.back().Body.data(), Context->Sent.back().Body.size());
    EXPECT_EQ(Context->Sent.back().Type, TdsPacketTypes::Rpc);
    // Offset 44 is 22 bytes of headers at two hex digits each. FFFF says that a number follows
    // instead of a name, 0A00 is procedure 10 (sp_executesql) and 0000 are the option flags.
    EXPECT_EQ(body.substr(44, 12), SpacedHex("FFFF 0A00 0000"));
    // The statement: unnamed NTEXT "select @a" (9 characters).
    EXPECT_EQ(body.substr(56, 32), SpacedHex("00 00 63 12000000 0904D00000 12000000"));
    // The last 9 bytes are the parameter itself: no name, status 00, type 26, size 04, length 04
    // and the value 9.
    EXPECT_EQ(body.substr(body.size() - 18), SpacedHex("00 00 26 04 04 09000000"));
    // The statement and the declaration list come before the user's parameters, hence 2. Return
    // values are matched to ParamRefs with the help of this base.
    EXPECT_EQ(Context->ParamOrdinalBase(), 2);

    // Below 7.2: no ALL_HEADERS, named values; at 7.0 the procedure by name.
    Version(TdsVersions::Tds70);
    Context->WriteExecute(false);
    const std::string old = ToHex(Context->Sent.back().Body.data(), Context->Sent.back().Body.size());
    // The message starts with the procedure name at offset 0, which shows that no headers were
    // written. The name takes a 2-byte count (13) and 13 UTF-16 units, so 4 + 13 * 4 hex digits.
    // The cast relies on a little-endian host.
    EXPECT_EQ(old.substr(0, 4 + 13 * 4),
              SpacedHex("0D00") + ToHex(reinterpret_cast<const uint8_t*>(u"sp_executesql"), 26));
    EXPECT_EQ(old.substr(old.size() - 26), SpacedHex("02 4000 6100 00 26 04 04 09000000"));

    // An empty statement is refused, even though a parameter is still present.
    Context->SetCommandText("");
    EXPECT_THROW(Context->WriteExecute(false), Exception);
}

TEST_F(RequestFixture, ParameterSetsGoAsOneCallEachInOneRequest) {
    // Two sets of "select ?": the second's reference reads the second value.
    const auto write = [this](uint32_t version) {
        Version(version);
        // The lambda runs once per version, so both lists have to be emptied first. Otherwise the
        // second version would start with the references of the first.
        Context->ParamRefs().clear();
        Context->Values.clear();
        Add("a", INTNTYPE, 7, Variant(int32_t(9)));
        Add("a", INTNTYPE, 7, Variant(int32_t(10)));
        Context->SetCommandText("select ?");
        // Two sets of one parameter each: ParamRefs holds the sets one after the other, so it must
        // contain 2 * 1 entries.
        Context->SetRpcSets(2, 1);
        Context->WriteExecute(false);
        // Returns the context to ordinary execution. The setting stays until it is changed, and
        // the next request would otherwise be split into sets too.
        Context->SetRpcSets(0, 0);
        EXPECT_EQ(Context->Sent.back().Type, TdsPacketTypes::Rpc);
        EXPECT_EQ(Context->ParamRefs().size(), 2u) << "the references stay the command's";
        return ToHex(Context->Sent.back().Body.data(), Context->Sent.back().Body.size());
    };
    const std::string text = ToHex(reinterpret_cast<const uint8_t*>(u"select @a"), 18);
    const std::string declared = ToHex(reinterpret_cast<const uint8_t*>(u"@a INT"), 12);
    // The byte between two calls of one request depends on the version: FF at 7.4 and 80 at 7.1.
    for (const auto& [version, flag] :
         {std::pair{TdsVersions::Tds74, "FF"}, std::pair{TdsVersions::Tds71, "80"}}) {
        const std::string body = write(version);
        // Each call: sp_executesql by its ProcID, the statement as written with its
        // marker named, the declaration (no OUTPUT), that set's value by name.
        const std::string first = SpacedHex("02 4000 6100 00 26 04 04 09000000");
        // 0A000000 is 10, the second set's value. Finding it at the end proves that the second
        // call did not repeat the first set's 9.
        const std::string second = SpacedHex("02 4000 6100 00 26 04 04 0A000000");
        // Looking for the value, the separator and the next call's head as one string proves that
        // they stand side by side with nothing in between.
        const size_t between = body.find(first + SpacedHex(std::string(flag) + " FFFF 0A00 0000"));
        ASSERT_NE(between, std::string::npos) << version << " " << body;
        EXPECT_EQ(body.substr(body.size() - second.size()), second) << "no flag after the last call";
        size_t texts = 0, declarations = 0;
        // Counts how often the text occurs: one copy per call, since each call carries its own
        // statement and declarations.
        for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1))
            ++texts;
        for (size_t at = body.find(declared); at != std::string::npos; at = body.find(declared, at + 1))
            ++declarations;
        EXPECT_EQ(texts, 2u);
        EXPECT_EQ(declarations, 2u);
    }
}

TEST_F(RequestFixture, ParameterSetsAfterTheFirstOfARequestRunOnlyWhileATransactionStands) {
    // The first call as written; the second runs the statement through a guard that
    // passes the text, the declarations and the value on by name, and, the request's
    // last, checks the levels after it.
    const auto units = [](const char16_t* text) {
        // The literal arrives as a pointer, so its length has to be counted; each UTF-16 unit is 2
        // bytes, or 4 hex digits.
        return ToHex(reinterpret_cast<const uint8_t*>(text), std::char_traits<char16_t>::length(text) * 2);
    };
    // The guard takes the statement text as a parameter, and the type for long text depends on the
    // version: NVARCHAR(MAX) at 7.4, NTEXT at 7.1, where MAX is not known.
    for (const auto& [version, type] :
         {std::pair{TdsVersions::Tds74, u"NVARCHAR(MAX)"}, std::pair{TdsVersions::Tds71, u"NTEXT"}}) {
        Version(version);
        Context->ParamRefs().clear();
        Context->Values.clear();
        Add("a", INTNTYPE, 7, Variant(int32_t(9)));
        Add("a", INTNTYPE, 7, Variant(int32_t(10)));
        Context->SetCommandText("select ?");
        // The third argument switches the guard on. The level is left out here, and the text
        // expected below shows that it is then 1.
        Context->SetRpcSets(2, 1, true);
        Context->WriteExecute(false);
        Context->SetRpcSets(0, 0);
        const std::string body = ToHex(Context->Sent.back().Body.data(), Context->Sent.back().Body.size());
        // The guard's own parameter list: statement and declarations first, then the set's
        // parameters, so that @a exists in the outer call and can be passed on as @a = @a.
        const std::u16string outer =
            std::u16string(u"@stmt_set ") + type + u", @params_set " + type + u", @a INT";
        // The quote in "statement''s" is doubled because the message is itself a string literal
        // inside the SQL text.
        const size_t guard =
            body.find(units(u"IF @@TRANCOUNT >= 1 EXEC sp_executesql @stmt_set, @params_set, @a = @a;\r"
                            u"IF @@TRANCOUNT < 1 RAISERROR(N'The transaction the parameter sets ran "
                            u"in ended at the server during the call (a COMMIT or ROLLBACK of the "
                            u"statement''s own): the sets after that did not run', 16, 1)"));
        ASSERT_NE(guard, std::string::npos) << version << " " << body;
        EXPECT_LT(body.find(units(u"select @a")), guard) << "the first call as written";
        // The search starts at the guard, since the first call contains the same statement and
        // declaration texts further up.
        const size_t declared = body.find(units(outer.c_str()), guard);
        const size_t statement = body.find(units(u"select @a"), guard);
        // The outer list ends in "@a INT" as well, so the search for the inner one must start
        // behind it: 4 hex digits for each unit of outer.
        const size_t inner = body.find(units(u"@a INT"), declared + outer.size() * 4);
        EXPECT_NE(declared, std::string::npos);
        // Together with the next check this fixes the order in the second call: outer
        // declarations, statement, inner declarations, and at the very end the value.
        EXPECT_LT(declared, statement);
        EXPECT_LT(statement, inner);
        EXPECT_NE(inner, std::string::npos);
        const std::string second = SpacedHex("02 4000 6100 00 26 04 04 0A000000");
        EXPECT_EQ(body.substr(body.size() - second.size()), second) << "the set's value last";
        // The statement and its declarations go by the names the guard gives them.
        EXPECT_NE(body.find("09" + units(u"@stmt_set") + "0063", declared), std::string::npos);
        // 0b is 11, the length of @params_set with its @; 00 is the status and 63 the NTEXT type
        // byte.
        EXPECT_NE(body.find("0b" + units(u"@params_set") + "0063", declared), std::string::npos);
    }
}

TEST_F(RequestFixture, GuardedSetsCheckTheLevelsTheUnitHolds) {
    // Inside two levels a set's COMMIT leaves one standing: a guard that asked for one
    // let the later sets run outside the call's savepoint. A middle set raises when it
    // finds fewer, the last one also when it leaves fewer; the first goes as written.
    const auto units = [](const char16_t* text) {
        return ToHex(reinterpret_cast<const uint8_t*>(text), std::char_traits<char16_t>::length(text) * 2);
    };
    Version(TdsVersions::Tds74);
    Context->ParamRefs().clear();
    Context->Values.clear();
    // Three sets are the smallest number that has a first, a middle and a last one, which are the
    // three forms to tell apart.
    for (int32_t v : {9, 10, 11})
        Add("a", INTNTYPE, 7, Variant(v));
    Context->SetCommandText("select ?");
    // Three sets of one parameter, guarded, inside two transaction levels. The 2 has to appear in
    // the comparison with @@TRANCOUNT.
    Context->SetRpcSets(3, 1, true, 2);
    Context->WriteExecute(false);
    Context->SetRpcSets(0, 0);
    const std::string body = ToHex(Context->Sent.back().Body.data(), Context->Sent.back().Body.size());
    const std::string run = units(u"IF @@TRANCOUNT >= 2 EXEC sp_executesql @stmt_set, @params_set, @a = @a");
    const std::string raise = units(u" RAISERROR(N'The transaction the parameter sets ran in");
    // A middle set tests only on entry. Should it end a level itself, the next set's test finds
    // that out, so no second test is needed here.
    const size_t middle = body.find(run + units(u" ELSE") + raise);
    ASSERT_NE(middle, std::string::npos) << body;
    // No set follows the last one, so it tests again after running. That single test also covers
    // the case where its statement was skipped, which is why it has no ELSE.
    const size_t last = body.find(run + units(u";\rIF @@TRANCOUNT < 2") + raise, middle + 1);
    EXPECT_NE(last, std::string::npos) << body;
    EXPECT_EQ(body.find(units(u"@@TRANCOUNT > 0")), std::string::npos);
    // The next guard after the middle one is the last one, so no third guarded call hides between
    // them.
    EXPECT_EQ(body.find(run, middle + 1), last) << "two guarded calls";
    EXPECT_LT(body.find(units(u"select @a")), middle) << "the first call as written";
}

TEST_F(RequestFixture, PrepareExecuteUnprepare) {
    Version(TdsVersions::Tds71);
    Add("a", INTNTYPE, 7, Variant(int32_t(9)));
    Context->SetCommandText("select ?");
    int32_t handle = 0;
    // 11 is the number of sp_prepare. The handle goes out as 0 and by reference, so that the
    // server can fill it in.
    Context->WritePrepare(11, handle);
    std::string body = ToHex(Context->Sent.back().Body.data(), Context->Sent.back().Body.size());
    // ProcID 11, the handle by reference under its reserved name (below 7.2).
    const std::string reserved = "ReservedParamName_StatementID";
    // At 7.1 there are no headers, so the call starts at offset 0: marker FFFF, number 0B00, flags
    // 0000.
    EXPECT_EQ(body.substr(0, 12), SpacedHex("FFFF 0B00 0000"));
    // Hex 1d is 29, the number of characters in the reserved name.
    EXPECT_EQ(body.substr(12, 2), "1d");
    // Skips 12 digits of head, 2 of name length and 4 for each character of the name. Status 01
    // marks the handle as passed by reference.
    EXPECT_EQ(body.substr(14 + reserved.size() * 4, 16), SpacedHex("01 26 04 04 00000000"));
    // The call ends in an unnamed integer 1, the options argument of sp_prepare. The value 9 is
    // not sent, since preparing needs only the declaration of @a.
    EXPECT_EQ(body.substr(body.size() - 18), SpacedHex("00 00 26 04 04 01000000"));
    EXPECT_EQ(Context->ParamOrdinalBase(), 3);
    EXPECT_FALSE(Context->ExpectHandle());

    handle = 5;
    Context->WritePrepare(12, handle);
    body = ToHex(Context->Sent.back().Body.data(), Context->Sent.back().Body.size());
    // Procedure 12, sp_execute, carries just the handle and the values: no statement and no
    // declarations. The handle has no name this time, while @a is still sent by name at this
    // version.
    EXPECT_EQ(body, SpacedHex("FFFF 0C00 0000 00 01 26 04 04 05000000 02 4000 6100 00 26 04 04 09000000"));

    Context->WritePrepare(15, handle);
    // Unpreparing (15) sends the handle and then forgets it. -1 stands for no handle, so a later
    // execute cannot use the released one by mistake.
    EXPECT_EQ(Context->StatementHandle(), -1);
    EXPECT_EQ(Context->ParamOrdinalBase(), 1);
}

// Three more kinds of call on one context, all at 7.4, so every body starts with 22 header bytes
// and the checks begin at hex offset 44.
TEST_F(RequestFixture, StoredProcDescribeAndCursor) {
    Version(TdsVersions::Tds74);
    Add("a", INTNTYPE, 7, Variant(int32_t(1)));
    Context->WriteStoredProcCall("dbo.p");
    std::string body = ToHex(Context->Sent.back().Body.data(), Context->Sent.back().Body.size());
    // A user's procedure goes by name: 0500 is its length in characters, 0000 the flags. Its
    // parameters follow without names, so the server matches them by position.
    EXPECT_EQ(body.substr(44), SpacedHex("0500") + ToHex(reinterpret_cast<const uint8_t*>(u"dbo.p"), 10) +
                                   SpacedHex("0000 00 00 26 04 04 01000000"));

    Context->SetCommandText("sys.sp_procedure_params_100_managed");
    Context->WriteDescribeProcParams("", "p", 1);
    body = ToHex(Context->Sent.back().Body.data(), Context->Sent.back().Body.size());
    // The name p, as a chunked NVARCHAR, and the number 1 are followed by two NVARCHAR NULLs of
    // eight FF bytes. Text that was not given thus goes as NULL, not as an empty string.
    EXPECT_NE(body.find(SpacedHex("00 00 E7 FFFF 0904D00000 0200000000000000 02000000 7000 00000000"
                                  "00 00 26 04 04 01000000"
                                  "00 00 E7 FFFF 0904D00000 FFFFFFFFFFFFFFFF"
                                  "00 00 E7 FFFF 0904D00000 FFFFFFFFFFFFFFFF")),
              std::string::npos);

    // Five fixed parameters, then one known by its name.
    for (int i = 1; i < 6; ++i)
        Add("p" + std::to_string(i), INTNTYPE, 7, Variant(int32_t(i)));
    Context->ParamRefs()[0].Name = "a";
    // The arguments are the procedure number, the option flags and the number of leading
    // parameters sent without a name. With six references, the first five go by position and p5 by
    // name.
    EXPECT_EQ(Context->WriteCursorRequest(2, 0x0001, 5), 0);
    body = ToHex(Context->Sent.back().Body.data(), Context->Sent.back().Body.size());
    // The same head as for the other numbered procedures, but here the flags are not zero: 0100 is
    // 0x0001, low byte first.
    EXPECT_EQ(body.substr(44, 12), SpacedHex("FFFF 0200 0100"));
    // The named parameter closes the message: length 3 for @p5, status 00 and the value 5, 15
    // bytes in all.
    EXPECT_EQ(body.substr(body.size() - 30), SpacedHex("03 4000 7000 3500 00 26 04 04 05000000"));
    EXPECT_EQ(body.substr(56, 12), SpacedHex("00 00 26 04 04 01"));
}

TEST_F(RequestFixture, QueryNotificationHeader) {
    Version(TdsVersions::Tds74);
    Context->NotificationRequest = true;
    Context->NotifyId = "n";
    Context->SSBDeployment = "service=s";
    Context->NotifyTimeout = 60;
    // WriteAllHeaders is called on its own instead of through an execute, so the test empties the
    // stream itself.
    Context->WriteStream().Clear();
    Context->WriteAllHeaders();
    TTDSWriteMemoryStream& ws = Context->WriteStream();
    // 22 + (10 + 2 + 18 + 4)
    EXPECT_EQ(ToHex(ws.GetBuffer().data(), 4), SpacedHex("38000000"));
    // 0x38 is 56: the 22 bytes up to the end of the transaction header plus 34 for the
    // notification header. The total at the front must match what was really written.
    EXPECT_EQ(ws.Size(), 0x38);
    // The second header starts where the first ends. 22000000 is its length, 34; 0100 its type;
    // 0200 the byte length of the id, not its character count; 6E00 the letter n.
    EXPECT_EQ(ToHex(ws.GetBuffer().data() + 22, 10), SpacedHex("22000000 0100 0200 6E00"));
}

} // namespace
} // namespace tessaly

// ---- the same values through pytds, to the TDS test server

namespace tessaly {
namespace {

// One value to be encoded by both clients. The id and the version together name a case, so an id
// may appear twice if the version ranges do not overlap, as "datetime" does.
struct TPeerCase {
    std::string Id;
    uint8_t Type;
    uint32_t UserType;
    int32_t Size;
    int32_t Scale;
    Variant Value;
    // Both ends of the range are inclusive, and a row that gives neither runs at every version
    // tested.
    uint32_t MinVersion = TdsVersions::Tds71;
    uint32_t MaxVersion = TdsVersions::Tds74;
};

Variant Decimal(const std::string& text) {
    TBcd bcd;
    // Stops the run on a bad literal, so a typing error in the table cannot turn into a wrong
    // value that is then compared.
    if (!TryStrToBcd(text, bcd))
        throw Exception("bad decimal text " + text);
    // The BCD variant keeps all 38 digits. A double holds about 15 to 17 and would change the
    // value before it is encoded.
    return VarFMTBcdCreate(bcd);
}

std::vector<TPeerCase> PeerCases() {
    const std::string digits = "12345678901234567890123456789012345678";
    // 600,000 UTF-16 units, or 1,200,000 bytes, is far above the 8000-byte limit of the older
    // types, so the row starts at 7.2.
    std::u16string bigText;
    for (int i = 0; i < 300000; ++i)
        bigText += u"x\u00e9";
    // 5000 rounds over all 256 byte values give 1,280,000 bytes. Every value occurs, so a byte
    // altered on the way would show.
    TBytes bigBytes;
    for (int i = 0; i < 5000; ++i)
        for (int b = 0; b < 256; ++b)
            bigBytes.push_back(uint8_t(b));
    const uint32_t v73 = TdsVersions::Tds73B;
    const uint32_t v72 = TdsVersions::Tds72;
    std::vector<TPeerCase> cases = {
        {"int_null", INTNTYPE, 7, 0, 0, Variant::Null()},
        {"int", INTNTYPE, 7, 0, 0, Variant(int32_t(42))},
        {"bigint", INTNTYPE, 42, 0, 0, Variant(int64_t(INT64_MIN))},
        {"tinyint", INTNTYPE, 5, 0, 0, Variant(int32_t(255))},
        {"smallint", INTNTYPE, 6, 0, 0, Variant(int32_t(-32768))},
        {"float", FLTNTYPE, 8, 0, 0, Variant(1.5e300)},
        {"real", FLTNTYPE, 23, 0, 0, Variant(1.5)},
        {"bit", BITNTYPE, 0, 0, 0, Variant(true)},
        {"money", MONEYNTYPE, 11, 0, 0, Variant::FromCurrency(INT64_MIN)},
        {"decimal_null", NUMERICNTYPE, 0, 0, 0, Variant::Null()},
        {"decimal_small", NUMERICNTYPE, 0, 0, 0, Decimal("123.45")},
        {"decimal_zero", NUMERICNTYPE, 0, 0, 0, Decimal("0")},
        {"nvarchar", NVARCHARTYPE, 0, 0, 0, Variant(std::u16string(u"h\u00e9llo \u4e16"))},
        {"nvarchar_empty", NVARCHARTYPE, 0, 0, 0, Variant(std::u16string())},
        {"nvarchar_null", NVARCHARTYPE, 0, 0, 0, Variant::Null()},
        {"nvarchar_max", NVARCHARTYPE, 0, 0, 0, Variant(bigText), v72},
        {"varchar", BIGVARCHRTYPE, 0, 10, 0, Variant(std::string("caf\xC3\xA9"))},
        {"varchar_empty", BIGVARCHRTYPE, 0, 10, 0, Variant(std::string())},
        {"varbinary", BIGVARBINTYPE, 0, 0, 0, Variant::FromBytes(TBytes{0x00, 0xFF, 0x10})},
        {"varbinary_empty", BIGVARBINTYPE, 0, 0, 0, Variant::FromBytes(TBytes{})},
        {"varbinary_null", BIGVARBINTYPE, 0, 0, 0, Variant::Null()},
        {"varbinary_max", BIGVARBINTYPE, 0, 0, 0, Variant::FromBytes(bigBytes), v72},
        {"guid", GUIDTYPE, 0, 0, 0, Variant(std::string("{00112233-4455-6677-8899-AABBCCDDEEFF}"))},
        // At 7.1 both clients send DATETIME (1/300 s); from 7.2 pytds sends DATETIME2.
        {"datetime", DATETIMNTYPE, 0, 0, 0, Stamp(2000, 1, 2, 3, 4, 5, 123000), TdsVersions::Tds71,
         TdsVersions::Tds71},
        {"datetime", DATETIME2NTYPE, 0, 0, 6, Stamp(2000, 1, 2, 3, 4, 5, 123000), v73},
        {"date_low", DATENTYPE, 0, 0, 0, Stamp(1, 1, 1, 0, 0, 0, 0), v73},
        {"date_high", DATENTYPE, 0, 0, 0, Stamp(9999, 12, 31, 0, 0, 0, 0), v73},
        {"time", TIMENTYPE, 0, 0, 6, Stamp(1899, 12, 30, 23, 59, 59, 999999), v73},
        {"datetime2", DATETIME2NTYPE, 0, 0, 6, Stamp(9999, 12, 31, 23, 59, 59, 999999), v73},
    };
    const std::tuple<const char*, int16_t, int16_t> zones[] = {
        {"dto_plus14", 14, 0}, {"dto_minus14", -14, 0}, {"dto_minus0030", 0, -30}};
    // Taking 10:00 at these offsets moves the UTC date both ways: +14:00 falls on the day before,
    // -14:00 on midnight of the next day.
    for (const auto& [id, hour, minute] : zones) {
        Variant v;
        CreateSQLTimeStampOffsetVariant(v, TSQLTimeStampOffset{2024, 3, 1, 10, 0, 0, 500000, hour, minute});
        cases.push_back({id, DATETIMEOFFSETNTYPE, 0, 0, 6, v, v73});
    }
    // Covers each possible scale at the full precision of 38, positive and negative: 39 * 2 = 78
    // cases.
    for (int scale = 0; scale <= 38; ++scale)
        for (const bool negative : {false, true}) {
            // The point moves through the same 38 digits. At scale 2 the first 36 stand before it
            // and "78" after it.
            const std::string integer = digits.substr(0, size_t(38 - scale));
            // At scale 38 no digit is left before the point, and a "0" takes the place. It is a
            // leading zero, so the value still has 38 significant digits.
            std::string text = (negative ? "-" : "") + (integer.empty() ? "0" : integer);
            if (scale > 0)
                text += "." + digits.substr(size_t(38 - scale));
            cases.push_back({"decimal38_" + std::to_string(scale) + (negative ? "_neg" : "_pos"),
                             NUMERICNTYPE, 0, 0, 0, Decimal(text)});
        }
    return cases;
}

// The requests are written to a text file, and a Python script compares them with what pytds sends
// for the same ids. This checks the bytes against a second client instead of against constants in
// this source.
TEST(Tds7RequestsPeer, ServerReceivesWhatPytdsSends) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    const std::pair<const char*, uint32_t> versions[] = {{"7.1", TdsVersions::Tds71},
                                                         {"7.2", TdsVersions::Tds72},
                                                         {"7.3", TdsVersions::Tds73B},
                                                         {"7.4", TdsVersions::Tds74}};
    TScratchDir dir;
    const std::string input = dir.File("requests.txt");
    {
        // The inner block closes the stream before the script starts. Without it the last requests
        // could still sit in the buffer when the file is read.
        std::ofstream out(input);
        for (const auto& [name, version] : versions) {
            for (const TPeerCase& c : PeerCases()) {
                if (version < c.MinVersion || version > c.MaxVersion)
                    continue;
                // Every case gets a new protocol and context, so no reference, value or handle of
                // an earlier case can end up in its request.
                auto protocol = TReplyProtocol::New();
                protocol->SetTdsVersion(version);
                auto context = TParamCaptureContext::New(protocol.get());
                context->SetTranslateChars(true);
                context->SetDefaultCollation("en-US");
                ExecuteSelect(*context, context->Values, c.Type, c.UserType, c.Size, c.Scale, c.Value);
                const TBytes& body = context->Sent.back().Body;
                // Three "name = value" lines and a blank line make one record, the form in which
                // the script receives its input.
                out << "Case = " << c.Id << "\nVersion = " << name
                    << "\nRequest = " << ToHex(body.data(), body.size()) << "\n\n";
            }
        }
    }
    const TPeerOutput peer = RunPeerScript("compare_params.py", input);
    // A nonzero status means the script failed or found a difference; its whole output is shown,
    // because the details are in there.
    EXPECT_EQ(peer.Status, 0) << peer.Text;
    // The last line sums the comparison up.
    std::string last = peer.Text.substr(0, peer.Text.find_last_not_of('\n') + 1);
    // The line breaks at the end were cut first, so the last one remaining stands before the final
    // line. If there is none, find_last_of returns npos, npos + 1 is 0, and the whole text is
    // kept.
    last = last.substr(last.find_last_of('\n') + 1);
    EXPECT_NE(last.find("compared"), std::string::npos) << peer.Text;
}

} // namespace
} // namespace tessaly

// ---- through a real login: the server runs the statement and sends the value back

namespace tessaly {
namespace {

// Derives from the real command context, not from the capturing one, so requests travel over the
// connection and replies come from a server.
class TLiveContext : public TTDS7CommandContext {
public:
    explicit TLiveContext(TTDSProtocol* protocol) : TTDS7CommandContext(protocol) {}
    std::vector<Variant> Values;
    static std::unique_ptr<TLiveContext> New(TTDSProtocol* protocol) {
        auto context = Create<TLiveContext>(protocol);
        // The same arrangement as in the capturing context: the stored callback points back to its
        // owner and hands out addresses inside Values.
        context->OnParamGetValue = [c = context.get()](int32_t idx, int32_t) {
            return &c->Values[size_t(idx)];
        };
        return context;
    }
};

TEST(Tds7RequestsLive, ValuesComeBackFromTheServer) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    struct Case {
        uint8_t Type;
        uint32_t UserType;
        int32_t Scale;
        Variant Value;
        // Needed next to Hex, because NULL and an empty value both have no bytes.
        bool Null;
        // This can differ from the bytes sent. -123.45 leaves with a 16-byte magnitude but returns
        // as a NUMERIC(5,2), with a sign byte and 4 bytes.
        const char* Hex; // the row's value as the server sends it back
        // DATETIMEOFFSET does not exist before 7.3, so that row cannot run on the 7.1 connection.
        bool From73;
    };
    Variant dto;
    CreateSQLTimeStampOffsetVariant(dto, TSQLTimeStampOffset{2024, 3, 1, 10, 0, 0, 0, 0, -30});
    const Case cases[] = {
        {INTNTYPE, 7, 0, Variant(int32_t(42)), false, "2A000000", false},
        {INTNTYPE, 7, 0, Variant::Null(), true, "", false},
        {NVARCHARTYPE, 0, 0, Variant(std::u16string(u"h\u00e9")), false, "6800E900", false},
        {NUMERICNTYPE, 0, 0, Decimal("-123.45"), false, "00 39300000", false},
        {DATETIMEOFFSETNTYPE, 0, 0, dto, false, "A89300 81460B E2FF", true},
    };
    const std::pair<const char*, uint32_t> versions[] = {{"7.1", TdsVersions::Tds71},
                                                         {"7.4", TdsVersions::Tds74}};
    for (const auto& [name, version] : versions) {
        // Each version gets its own server, started with that version, and one login that all its
        // cases share.
        TTdsTestServer server({"--tds-version", name});
        ASSERT_GT(server.Port(), 0);
        auto protocol = TTDS7Protocol::New();
        protocol->CreateVio("127.0.0.1", server.Port());
        protocol->SetTimeout(10);
        TTDSConnectionSettings settings;
        settings.UserName = server.User();
        settings.Password = server.Password();
        settings.ServerName = "127.0.0.1";
        settings.ApplicationName = "tessaly-tests";
        protocol->Connect(
            settings, false,
            [](int32_t code, const std::string& msg, TObject*) {
                // Turning both callbacks into exceptions ends the test with the real message at
                // the place of failure, instead of with a puzzling missing row later on.
                throw SocketException::CreateWithCode(msg, code);
            },
            [](const TTDSServerErrorContextArray& errors, TObject*) {
                throw Exception(errors.empty() ? std::string("server error") : errors[0].MsgText);
            },
            nullptr);
        // The login settles the version. If it were another one, the cases would pass or fail for
        // a layout they are not meant to test.
        ASSERT_EQ(protocol->TdsVersion(), version);
        for (const Case& c : cases) {
            if (c.From73 && version < TdsVersions::Tds73A)
                continue;
            auto context = TLiveContext::New(protocol.get());
            ExecuteSelect(*context, context->Values, c.Type, c.UserType, 0, c.Scale, c.Value);
            // The cell list is sized from the columns of the reply, so it can be built only after
            // the statement has been executed.
            TTDSCellValues cells(context->FieldInfos().size());
            ASSERT_TRUE(context->FetchRow(cells, false)) << name << " " << c.Hex;
            // An ASSERT, because the next lines read cells[0], which would not exist in an empty
            // list.
            ASSERT_EQ(cells.size(), 1u);
            EXPECT_EQ(cells[0].IsNull, c.Null) << name << " " << c.Hex;
            EXPECT_EQ(ToHex(cells[0].Data.data(), cells[0].Data.size()), SpacedHex(c.Hex)) << name;
            // Reads the reply to its end. The next case uses the same connection, and unread
            // tokens of this result would get in its way.
            while (context->FetchRow(cells, false)) {
            }
        }
    }
}

} // namespace
} // namespace tessaly
