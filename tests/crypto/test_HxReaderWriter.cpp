/*
 * Checks the SSH wire format in both directions: big-endian integers, length-prefixed strings and
 * multiple-precision integers going out through the stream classes and coming back through the
 * reader classes. The first tests feed the reader hand-written hex and pin down its position after
 * success and after failure, since a caller that catches an error continues from there. The next
 * ones compare the writer's output byte for byte and follow its buffer as it grows. The last test
 * replays a vector file, writing a list of operations, comparing the bytes, then reading them back
 * in the same order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "CryptoTestUtil.h"
#include "crypto/HxReaderWriter.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using namespace testutil;

// Passes if f raises EHxError with both the end-of-packet code and its exact text. ADD_FAILURE
// records the missing error without throwing, so the handler below does not see it. An exception
// of another type leaves the helper and fails the calling test.
template <class F> void ExpectEOP(F&& f) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seUnexpectedEOP);
        EXPECT_STREQ(e.what(), "Unexpected end of data packet");
    }
}

// Goes through ToBytes, so the comparison covers the bytes written and not the spare capacity
// behind them.
std::string HexOf(const TSSHDataStream& s) {
    return Hex(s.ToBytes());
}

// Radix 16, with a leading minus accepted; the writer tests rely on that to build negative values
// that must be refused.
TBigInteger Big(const std::string& hex) {
    return TBigInteger::CreateFromString(hex, 16);
}

TEST(HxReaderWriter, FixedSizeReadsAndTheirBounds) {
    const TBytes data = FromHex("02ffffffffffffffff0102");
    TSSHDataReader r(data);
    // PeekByte must not advance: the ReadBool after it still has to see the same 02.
    EXPECT_EQ(r.PeekByte(), 2);
    EXPECT_TRUE(r.ReadBool()); // any byte but 0
    // A copy taken mid-stream has its own position. Both readers then read the same ffffffff, once
    // as signed (-1) and once as unsigned (4294967295).
    TSSHDataReader same = r;
    EXPECT_EQ(r.ReadInt32(), -1);
    EXPECT_EQ(same.ReadUInt32(), 4294967295u);
    EXPECT_EQ(r.ReadUInt32(), 4294967295u);
    EXPECT_EQ(r.ReadWord(), 0x0102);
    EXPECT_EQ(r.GetRest(), 0);
    // Short fixed-size reads leave Position where it was.
    for (int width : {1, 2, 4, 8}) {
        // The array holds 11 bytes but the reader is told 10, so a read that checked the array's
        // size instead of the count would succeed for width 1.
        TSSHDataReader s(data, 10);
        // Leaves width - 1 bytes, the longest remainder that is still too short: for width 8 it
        // consumes 3 of the 10 and leaves 7.
        s.ReadBytes(10 - width + 1);
        const int32_t at = s.Position();
        switch (width) {
        case 1:
            ExpectEOP([&] { s.ReadByte(); });
            break;
        case 2:
            ExpectEOP([&] { s.ReadWord(); });
            break;
        case 4:
            ExpectEOP([&] { s.ReadInt32(); });
            break;
        default:
            ExpectEOP([&] { s.ReadInt64(); });
            break;
        }
        EXPECT_EQ(s.Position(), at) << width;
    }
    const TBytes four = FromHex("00000007");
    // The other side of the bound: exactly four bytes left are enough for a four-byte read.
    TSSHDataReader exact(four);
    EXPECT_EQ(exact.ReadInt32(), 7);
    EXPECT_EQ(exact.GetRest(), 0);

    const TBytes none;
    TSSHDataReader empty(none);
    EXPECT_EQ(empty.GetRest(), 0);
    // Asking for the rest at the end gives an empty array, whereas a peek or a typed read there
    // raises.
    EXPECT_TRUE(empty.ReadRest().empty());
    ExpectEOP([&] { empty.PeekByte(); });
    ExpectEOP([&] { empty.ReadBool(); });
    ExpectEOP([&] { empty.ReadMessageCode(); });
}

TEST(HxReaderWriter, StringsConsumeTheirLengthBeforeFailing) {
    struct TCase {
        const char* Hex;
        // Bytes left once ReadString has failed. A bad length stays consumed, so the rest counts
        // from behind the four length bytes; a length that is itself cut short consumes nothing,
        // hence 3 for the three-byte case.
        int32_t RestAfter; // -1: reads
    };
    const TCase cases[] = {
        {"0000000541424344", 4 - 0}, // 5 announced, 4 there
        {"00000005414243", 3},
        {"ffffffff41", 1}, // 2^32 - 1 reads as negative
        {"80000000", 0},
        {"000000", 3}, // the length itself is short: nothing consumed
        {"00000000", -1},
    };
    for (const TCase& c : cases) {
        const TBytes data = FromHex(c.Hex);
        TSSHDataReader r(data);
        if (c.RestAfter < 0) {
            EXPECT_TRUE(r.ReadString().empty());
            EXPECT_EQ(r.Position(), 4);
            continue;
        }
        ExpectEOP([&] { r.ReadString(); });
        EXPECT_EQ(r.GetRest(), c.RestAfter) << c.Hex;
        // A multiple-precision integer has the same length prefix, so the same inputs must fail
        // there too. A second reader is needed because the first has already moved past the
        // length.
        TSSHDataReader big(data);
        ExpectEOP([&] { big.ReadBigInteger(); });
    }
    // Reset starts over; the count limits what is readable.
    const TBytes ten = FromHex("00000002414200000000");
    // The limit of 4 covers the length field alone. The two content bytes exist in the array but
    // lie beyond the limit, so ReadString raises, and after Reset the length 2 is readable as a
    // plain integer.
    TSSHDataReader r(ten, 4);
    EXPECT_EQ(r.Limit(), 4);
    ExpectEOP([&] { r.ReadString(); });
    r.Reset();
    EXPECT_EQ(r.Position(), 0);
    EXPECT_EQ(r.ReadInt32(), 2);
    // A count outside the array, here 11 of 10 or a negative one, is refused at construction with
    // EHxError, before a read can run past the data.
    EXPECT_THROW(TSSHDataReader(ten, 11), EHxError);
    EXPECT_THROW(TSSHDataReader(ten, -1), EHxError);
    ExpectEOP([&] { TSSHDataReader(ten).ReadBytes(-1); });
}

TEST(HxReaderWriter, ReadStringToBuffer) {
    const TBytes data = FromHex("00000003414243"
                                "00000003444546"
                                "0000000247");
    TSSHDataReader r(data);
    TBytes buffer(6, 0xEE);
    // The arguments are the buffer, the offset to write at and the largest length accepted. With
    // offset 1 the content lands in bytes 1 to 3, and the ee filler on both sides shows that
    // nothing else was touched.
    EXPECT_EQ(r.ReadStringToBuffer(buffer, 1, 3), 3);
    EXPECT_EQ(Hex(buffer), "ee414243eeee");
    // Longer than the caller allows: raises after the length, copies nothing.
    ExpectEOP([&] { r.ReadStringToBuffer(buffer, 0, 2); });
    EXPECT_EQ(Hex(buffer), "ee414243eeee");
    // The refused string's length is consumed but its 3 content bytes are not, and the last
    // string's 5 bytes follow: 8 in total.
    EXPECT_EQ(r.GetRest(), 3 + 5);
    // A buffer without the promised room is refused before a byte is written.
    r.Reset();
    TBytes small(2);
    // The string would be allowed by the maximum of 3, but the buffer has room for 2.
    EXPECT_THROW(r.ReadStringToBuffer(small, 0, 3), EHxError);
}

TEST(HxReaderWriter, BigIntegers) {
    struct TCase {
        const char* Wire;
        const char* Value; // hex
    };
    // mpints are unsigned magnitudes: no sign, leading zeros add nothing.
    for (const TCase& c : {TCase{"000000020080", "80"}, TCase{"0000000180", "80"}, TCase{"00000000", "0"},
                           TCase{"00000003000001", "1"}}) {
        const TBytes data = FromHex(c.Wire);
        TSSHDataReader r(data);
        EXPECT_TRUE(r.ReadBigInteger().IsEqual(Big(c.Value))) << c.Wire;
        EXPECT_EQ(r.GetRest(), 0);
    }
    // Bit-count integers: (bits + 7) div 8 bytes follow; the count is not checked
    // against the magnitude.
    for (const TCase& c :
         {TCase{"0000000901ff", "1ff"}, TCase{"00000000", "0"}, TCase{"0000001000ff", "ff"}}) {
        const TBytes data = FromHex(c.Wire);
        TSSH2DataReader r(data);
        // For 0000000901ff the count is 9 bits, so (9 + 7) div 8 = 2 bytes follow. The count 16
        // before 00ff shows a magnitude shorter than announced being accepted.
        EXPECT_TRUE(r.ReadCheckedBigInteger().IsEqual(Big(c.Value))) << c.Wire;
        EXPECT_EQ(r.GetRest(), 0);
    }
    // A count that reads as negative, then 9 bits with one byte where two are needed, then 17 bits
    // with two bytes where three are needed.
    for (const char* bad : {"8000000001", "0000000901", "00000011ffff"}) {
        const TBytes data = FromHex(bad);
        TSSH2DataReader r(data);
        ExpectEOP([&] { r.ReadCheckedBigInteger(); });
        // The count stays consumed on failure, as a string's length does.
        EXPECT_EQ(r.Position(), 4) << bad;
    }
}

TEST(HxReaderWriter, WriterEncodings) {
    struct TCase {
        // The generic lambdas in the table are instantiated for TSSH2DataStream through this
        // signature, so a row can call any of its write methods.
        std::function<void(TSSH2DataStream&)> Write;
        const char* Hex;
    };
    const TCase cases[] = {
        {[](auto& s) { s.WriteMPInt(FromHex("8001")); }, "00000003008001"},
        {[](auto& s) { s.WriteMPInt(FromHex("80")); }, "000000020080"},
        {[](auto& s) { s.WriteMPInt(FromHex("7f")); }, "000000017f"},
        {[](auto& s) { s.WriteMPInt(TBytes()); }, "00000000"},
        {[](auto& s) { s.WriteMPInt(FromHex("0001")); }, "000000020001"}, // leading zero kept
        {[](auto& s) { s.WriteMPIntPart(FromHex("aa80bb"), 1, 1); }, "000000020080"},
        {[](auto& s) { s.WriteMPIntPart(FromHex("aa"), 1, 0); }, "00000000"},
        // Zero is the empty mpint both ways; a bit count of 0 has no magnitude bytes.
        {[](auto& s) { s.WriteBigInteger(Big("0")); }, "00000000"},
        {[](auto& s) { s.WriteBigInteger(Big("80")); }, "000000020080"},
        {[](auto& s) { s.WriteBigIntegerWithBitCount(Big("0")); }, "00000000"},
        {[](auto& s) { s.WriteBigIntegerWithBitCount(Big("1ff")); }, "0000000901ff"},
        {[](auto& s) { s.WriteBigIntegerWithBitCount(Big("ff")); }, "00000008ff"},
        {[](auto& s) { s.WriteBool(true), s.WriteBool(false); }, "0100"},
        {[](auto& s) { s.WriteWord(0xBEEF); }, "beef"},
        {[](auto& s) { s.WriteInt32(-1); }, "ffffffff"},
        {[](auto& s) { s.WriteInt32(0x1'0000'0002); }, "00000002"}, // the low 32 bits
        {[](auto& s) { s.WriteInt64(-2); }, "fffffffffffffffe"},
        {[](auto& s) { s.WriteWideString(u"\u00e9"); }, "00000002c3a9"},
        {[](auto& s) { s.WriteWideString(u""); }, "00000000"},
        {[](auto& s) { s.WriteString("\xc3\xa9x"); }, "00000003c3a978"}, // bytes as stored
        {[](auto& s) { s.WriteAsStringPart(FromHex("010203"), 1, 2); }, "000000020203"},
        {[](auto& s) { s.WriteBufPart(FromHex("010203"), 2, 1); }, "03"},
        {[](auto& s) { s.WriteBuf(TBytes()); }, ""},
        {[](auto& s) { s.WriteMessageCode(94); }, "5e"},
    };
    for (const TCase& c : cases) {
        // A fresh stream per row keeps a failing row from shifting the bytes of the next.
        TSSH2DataStream s;
        c.Write(s);
        EXPECT_EQ(HexOf(s), c.Hex);
    }
    TSSHDataStream s;
    EXPECT_THROW(s.WriteBigInteger(Big("-1")), EHxError);
    EXPECT_THROW(s.WriteBigIntegerWithBitCount(Big("-5")), EHxError);
    EXPECT_THROW(s.WriteBufPart(FromHex("0102"), 1, 2), EHxError);
    EXPECT_THROW(s.WriteAsStringPart(FromHex("0102"), -1, 1), EHxError);
    // Refused writes must leave no trace. Had WriteAsStringPart put out its length before checking
    // the range, the count would be 4 here.
    EXPECT_EQ(s.Count(), 0);
}

TEST(HxReaderWriter, Growth) {
    // Starting from no capacity, two four-byte writes give 4 and then 8, so small buffers do not
    // jump to 1,024 at once.
    TSSHDataStream zero(0);
    zero.WriteInt32(1);
    EXPECT_EQ(zero.Capacity(), 4);
    zero.WriteInt32(2);
    EXPECT_EQ(zero.Capacity(), 8);

    TSSHDataStream s;
    EXPECT_EQ(s.Capacity(), 1024);
    s.WriteBuf(TBytes(1024, 1));
    // Filling the buffer exactly must not make it grow; the next byte does.
    EXPECT_EQ(s.Capacity(), 1024);
    s.WriteByte(2);
    EXPECT_EQ(s.Capacity(), 2048); // a shortfall of 1 grows by 1,024
    TSSHDataStream one;
    one.WriteBuf(TBytes(1025, 1));
    EXPECT_EQ(one.Capacity(), 2048);
    TSSHDataStream big;
    big.WriteBuf(TBytes(5000, 1));
    EXPECT_EQ(big.Capacity(), 5000); // a large write grows by exactly its shortfall

    const TBytes before = s.ToBytes();
    // ToBytes returns the 1,025 bytes written, not the 2,048 of capacity.
    EXPECT_EQ(before.size(), 1025u);
    s.Clear();
    EXPECT_TRUE(s.ToBytes().empty());
    // Clear drops the content but keeps the buffer, and the next write starts again at the front.
    EXPECT_EQ(s.Capacity(), 2048);
    s.WriteByte(7);
    EXPECT_EQ(HexOf(s), "07");

    EXPECT_THROW(TSSHDataStream(-1), EHxError);
    EXPECT_THROW(s.EnsureCapacity(-1), EHxError);
    // Asking for less than is already there succeeds and does not shrink the buffer.
    s.EnsureCapacity(0);
    EXPECT_EQ(s.Capacity(), 2048);
}

// Values written and read by an independent SSH implementation, both ways.
struct TOp {
    std::string Kind, Arg;
};

// Splits "kind arg;kind arg" at semicolons and then at the first space, so an argument may hold
// further spaces. "list " yields an empty argument. An item without a space ends up whole in both
// fields, because npos + 1 wraps to 0.
std::vector<TOp> ParseOps(const std::string& text) {
    std::vector<TOp> ops;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ';')) {
        const size_t space = item.find(' ');
        ops.push_back({item.substr(0, space), item.substr(space + 1)});
    }
    return ops;
}

// A lone "-" stands for the empty byte string.
TBytes ArgBytes(const std::string& arg) {
    return arg == "-" ? TBytes() : FromHex(arg);
}

TEST(HxReaderWriter, AgreesWithAnIndependentImplementation) {
    const auto blocks = ReadVectorFile(VectorFile("ssh", "wire.vec"));
    // Guards against a truncated vector file, which would otherwise let the loop pass after
    // checking little or nothing.
    ASSERT_GE(blocks.size(), 200u);
    for (const auto& b : blocks) {
        const std::string& id = b.at("Case");
        const std::vector<TOp> ops = ParseOps(b.at("Ops"));
        const TBytes wire = FromHex(b.at("Wire"));
        // Blocks marked ReadOnly are decoded but not produced, so the writer is not held to their
        // encoding.
        if (!b.contains("ReadOnly")) {
            // Capacity 0 makes the writes go through buffer growth as well.
            TSSH2DataStream s(0);
            for (const TOp& op : ops) {
                // The last branch takes whatever kind is not named before it as a hexadecimal
                // integer; the reading chain below must treat kinds the same way.
                if (op.Kind == "byte")
                    s.WriteByte(static_cast<uint8_t>(std::stoul(op.Arg)));
                else if (op.Kind == "bool")
                    s.WriteBool(op.Arg == "1");
                else if (op.Kind == "u32")
                    s.WriteInt32(static_cast<int64_t>(std::stoull(op.Arg)));
                else if (op.Kind == "u64")
                    s.WriteInt64(static_cast<int64_t>(std::stoull(op.Arg)));
                else if (op.Kind == "str")
                    s.WriteAsString(ArgBytes(op.Arg));
                else if (op.Kind == "list")
                    s.WriteString(op.Arg);
                else
                    s.WriteBigInteger(Big(op.Arg));
            }
            EXPECT_EQ(HexOf(s), b.at("Wire")) << "case " << id;
        }
        TSSH2DataReader r(wire);
        for (const TOp& op : ops) {
            if (op.Kind == "byte")
                EXPECT_EQ(r.ReadByte(), std::stoul(op.Arg)) << id;
            else if (op.Kind == "bool")
                EXPECT_EQ(r.ReadBool(), op.Arg == "1") << id;
            else if (op.Kind == "u32")
                EXPECT_EQ(r.ReadUInt32(), std::stoull(op.Arg)) << id;
            else if (op.Kind == "u64")
                EXPECT_EQ(static_cast<uint64_t>(r.ReadInt64()), std::stoull(op.Arg)) << id;
            else if (op.Kind == "str")
                EXPECT_EQ(r.ReadString(), ArgBytes(op.Arg)) << id;
            else if (op.Kind == "list") {
                const TBytes names = r.ReadString();
                EXPECT_EQ(std::string(names.begin(), names.end()), op.Arg) << id;
            } else
                EXPECT_TRUE(r.ReadBigInteger().IsEqual(Big(op.Arg))) << id;
        }
        // A decoder that consumed too little in the last operation would still return matching
        // values; the leftover count exposes it.
        EXPECT_EQ(r.GetRest(), 0) << id;
    }
}

} // namespace
} // namespace tessaly
