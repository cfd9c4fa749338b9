#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ConverterTestUtil.h"
#include "TestUtil.h"
#include "datatypes/QvBufferUtils.h"

namespace tessaly {
namespace {

using namespace testutil;

TEST(QvBufferUtils, HexTextStopsAtTheFirstCharacterThatIsNoDigit) {
    struct TCase {
        const char* Text;
        size_t TextLen;
        int32_t Count;
        const char* Hex;
    };
    const TCase cases[] = {
        {"0aFf", 4, 2, "0aff"}, {"12x4", 4, 2, "12"}, {"1G", 2, 1, ""}, {"G1", 2, 1, ""},
        {"abc", 4, 2, "ab"},    {":0", 2, 1, ""},     {"@1", 2, 1, ""}, {"`1", 2, 1, ""},
        {"0aff", 4, 1, "0a"},   {"0aff", 4, 0, ""},   {"1", 2, 1, ""},  {"DEADbeef", 8, 4, "deadbeef"},
    };
    for (const auto& c : cases) {
        uint8_t out[8];
        std::memset(out, 0xEE, sizeof out);
        const int32_t n = HexTextToBuffer(c.Text, out, c.Count);
        EXPECT_EQ(ToHex(out, static_cast<size_t>(n)), c.Hex) << c.Text;
        EXPECT_EQ(out[n], 0xEE) << c.Text; // nothing past the decoded bytes
        std::u16string wide(c.Text, c.Text + c.TextLen);
        uint8_t outW[8];
        EXPECT_EQ(HexTextToBufferW(wide.c_str(), outW, c.Count), n) << c.Text;
        EXPECT_EQ(std::memcmp(out, outW, static_cast<size_t>(n)), 0);
    }
    // A character outside ASCII ends UTF-16 text too.
    uint8_t w[2];
    EXPECT_EQ(HexTextToBufferW(u"0\u0661", w, 1), 0);
    // In place: every byte lands after both its characters were read.
    char text[] = "48656C6C6F";
    EXPECT_EQ(HexTextToBuffer(text, text, 5), 5);
    EXPECT_EQ(std::string(text, 5), "Hello");
}

TEST(QvBufferUtils, BufferToHexTextWritesUpperCaseDigits) {
    const uint8_t bytes[] = {0x00, 0x9F, 0xAB};
    char text[8] = "xxxxxxx";
    BufferToHexText(bytes, text, 2);
    EXPECT_EQ(std::string(text), "009Fxxx");
    char16_t wide[7] = u"xxxxxx";
    BufferToHexTextW(bytes, wide, 3);
    EXPECT_EQ(std::u16string(wide), u"009FAB");
    BufferToHexText(bytes, text, 0);
    EXPECT_EQ(text[0], '0');
}

TEST(QvBufferUtils, TrimsTrailingBlanksAndZeros) {
    char a[8] = {'A', 'B', ' ', 0, ' ', 'x', 'x', 'x'};
    EXPECT_EQ(TrimRightBuffer(a, 5), 2);
    EXPECT_EQ(a[2], 0);
    char blanks[6] = "     ";
    EXPECT_EQ(TrimRightBuffer(blanks, 5), 0);
    EXPECT_EQ(blanks[0], 0);
    char full[4] = {'a', 'b', 'c', 'x'};
    EXPECT_EQ(TrimRightBuffer(full, 3), 3);
    EXPECT_EQ(full[3], 0);
    char16_t w[5] = {u'a', u' ', 0, u' ', u'z'};
    EXPECT_EQ(TrimRightBufferW(w, 4), 1);
    EXPECT_EQ(w[1], 0);
    EXPECT_EQ(CopyAnsiStrTrimRight("ab  ", -1), "ab");
    EXPECT_EQ(CopyAnsiStrTrimRight("ab\0cd", -1), "ab");
    EXPECT_EQ(CopyAnsiStrTrimRight(" \0 \0", 4), "");
    EXPECT_EQ(CopyWideStrTrimRight(u"xy \0", 4), u"xy");
    EXPECT_EQ(CopyWideStrTrimRight(u"xy ", -1), u"xy");
    EXPECT_EQ(StrLenW(u"abc"), 3);
    EXPECT_EQ(StrLenW(nullptr), 0);
}

TEST(QvBufferUtils, TimeStampsAsDateTimeNumbers) {
    EXPECT_EQ(ConvertTimeStampToDateTime(TTimeStamp{43200000, 693594}), 0.5);
    EXPECT_EQ(ConvertTimeStampToDateTime(TTimeStamp{21600000, 693593}), -1.25);
    EXPECT_EQ(ConvertTimeStampToDateTime(TTimeStamp{0, 1}), -693593.0);
    const struct {
        TTimeStamp Value;
        const char* Message;
    } bad[] = {{{5, 0}, "'0.5' is not a valid timestamp"},
               {{-1, 693594}, "'693594.-1' is not a valid timestamp"}};
    for (const auto& b : bad) {
        try {
            ConvertTimeStampToDateTime(b.Value);
            ADD_FAILURE() << b.Message;
        } catch (const EConvertError& e) {
            EXPECT_STREQ(e.what(), b.Message);
        }
    }
}

TEST(QvBufferUtils, SwapsTheBytesOf64BitValues) {
    static_assert(SwapBytes64(0x0102030405060708ull) == 0x0807060504030201ull);
    EXPECT_EQ(SwapBytes64(0xFF00000000000000ull), 0xFFull);
}

TEST(QvBufferUtils, HandlesAreTheObjects) {
    TObject obj;
    const TObjectHandle h = AllocObjectHandle(&obj, 0);
    EXPECT_EQ(HandleToObject(h), &obj);
    EXPECT_EQ(HandleToObject(0), nullptr);
    FreeObjectHandle(h);
}

} // namespace
} // namespace tessaly
