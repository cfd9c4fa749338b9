/*
 * Checks the string, encoding, GUID and hash helpers with fixed inputs, many of them in small
 * tables that pair an input with its expected result. Most tests share no state and can run in any
 * order. The locale tests are different: the code page helpers read LC_ALL, LC_CTYPE and LANG, so
 * a guard object replaces these variables for one block and puts them back when the block ends.
 * The ANSI round trip runs under whatever locale the process has, and therefore asks the converter
 * for its code page before testing an accented letter.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "runtime/CLREncoding.h"
#include "runtime/QvStrFunctions.h"

using namespace tessaly;

namespace {

using tessaly::testutil::B;

// Sets the three locale variables for the life of the object and restores them.
class TLocaleEnv {
public:
    // A null argument removes the variable, while an empty string sets it to empty; the locale
    // tests need both cases. The environment belongs to the whole process, so no other thread may
    // read it meanwhile.
    TLocaleEnv(const char* lcAll, const char* lcCtype, const char* lang) {
        Set("LC_ALL", lcAll);
        Set("LC_CTYPE", lcCtype);
        Set("LANG", lang);
    }
    // A variable that did not exist before is removed again, not left behind as an empty one.
    ~TLocaleEnv() {
        for (auto& [name, value] : FSaved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    void Set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        // The old value is copied before the variable changes, because the pointer from getenv may
        // become invalid with the next setenv or unsetenv.
        FSaved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Name and earlier value of each variable; an empty optional means that it was not set.
    std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

} // namespace

// Positions count from 1 and the third argument is where the search starts: from 3 in "abcb" the
// next "b" is at 4. The result is 0 when nothing is found, when the start lies behind the text,
// and for an empty search text.
TEST(QvStrFunctions, PosEx) {
    EXPECT_EQ(PosEx("b", "abcb", 3), 4);
    EXPECT_EQ(PosEx("b", "abcb", 1), 2);
    EXPECT_EQ(PosEx("b", "abcb", 5), 0);
    EXPECT_EQ(PosEx("", "abcb", 1), 0);
    EXPECT_EQ(PosEx("cb", "abcb", 2), 3);
    EXPECT_EQ(PosEx("abcbx", "abcb", 1), 0);
}

// Each character of the second argument separates on its own, so ",;" splits at either. Empty
// pieces are kept, also at the end, which makes "," two empty pieces; an empty text gives no piece
// at all.
TEST(QvStrFunctions, SplitString) {
    using V = std::vector<std::string>;
    EXPECT_EQ(SplitString("a,,b,", ","), (V{"a", "", "b", ""}));
    EXPECT_EQ(SplitString(",", ","), (V{"", ""}));
    EXPECT_EQ(SplitString("", ","), V{});
    EXPECT_EQ(SplitString("a;b,c", ",;"), (V{"a", "b", "c"}));
    EXPECT_EQ(SplitString("abc", ","), (V{"abc"}));
}

// The unbalanced rows matter most. A missing closing quote is tolerated ('abc gives abc), but text
// behind the closing quote leaves the input untouched ('a'b), unless that text ends in a quote
// again: 'a'b' gives a.
TEST(QvStrFunctions, UnquoteString) {
    struct TCase {
        const char* In;
        const char* Out;
    };
    const TCase cases[] = {
        {"'it''s'", "it's"}, {"''", ""}, {"'abc", "abc"}, {"'a'b", "'a'b"}, {"'a'b'", "a"},
        {"abc", "abc"},      {"'", ""},  {"", ""},        {"'''", "'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UnquoteString(c.In, '\''), c.Out) << c.In;
}

TEST(QvStrFunctions, TokensAndPrefixes) {
    std::string s = "key=value=more";
    // FetchToken shortens s itself, removing the token and its separator. If the separator does
    // not occur, the whole rest is the token and s ends up empty.
    EXPECT_EQ(FetchToken(s, "="), "key");
    EXPECT_EQ(s, "value=more");
    EXPECT_EQ(FetchToken(s, "::"), "value=more");
    EXPECT_EQ(s, "");
    EXPECT_EQ(ExtractBefore("a::b", "::"), "a");
    EXPECT_EQ(ExtractBefore("ab", "::"), "ab");
    EXPECT_EQ(LeftStr("abc", 2), "ab");
    EXPECT_EQ(LeftStr("abc", 5), "abc");
    EXPECT_EQ(RightStr("abc", 2), "bc");
    EXPECT_EQ(RightStr("abc", -1), "");
    EXPECT_EQ(StringOfCharA('x', 3), "xxx");
    EXPECT_EQ(StringOfCharW(u'y', 0), u"");
    std::string z = "ab";
    SetLengthA(z, 4);
    // The length 4 is given explicitly because a string built from the bare literal would stop at
    // the first NUL and miss the padding.
    EXPECT_EQ(z, std::string("ab\0\0", 4));
}

// Accepts what fits a signed 64-bit integer, so 9223372036854775807 passes and the next number
// fails. Leading blanks and the hexadecimal prefixes "$" and "0x" are allowed, trailing blanks are
// not.
TEST(QvStrFunctions, IsNumericText) {
    struct TCase {
        const char* Text;
        bool Numeric;
    };
    const TCase cases[] = {{"123", true},
                           {"-9223372036854775808", true},
                           {"9223372036854775807", true},
                           {"9223372036854775808", false},
                           {" 42", true},
                           {"42 ", false},
                           {"$FF", true},
                           {"0x1f", true},
                           {"", false},
                           {"-", false},
                           {"1.5", false},
                           {"12a", false}};
    for (const auto& c : cases)
        EXPECT_EQ(IsNumericText(c.Text), c.Numeric) << c.Text;
}

TEST(QvStrFunctions, HexText) {
    EXPECT_EQ(BytesToHex(B({0x01, 0xAB, 0xFF})), "01abff");
    EXPECT_EQ(BytesToHex({}), "");
    EXPECT_EQ(BytesToHexSeparated(B({0x01, 0xAB, 0xFF}), ":"), "01:ab:ff");
    // Just the first character of the separator is used, so ":-" gives the same text as ":".
    EXPECT_EQ(BytesToHexSeparated(B({0x01, 0xAB, 0xFF}), ":-"), "01:ab:ff");
    EXPECT_EQ(BytesToHexSeparated({}, ":"), "");
    try {
        // The separator is checked before the array is looked at, so even an empty array raises.
        BytesToHexSeparated({}, "");
        FAIL() << "an empty separator must raise, even for an empty array";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "Exception");
        EXPECT_EQ(e.Message(), "Invalid input arguments");
    }
    // An odd number of digits is read as if a zero stood in front: "abc" gives 0A BC.
    EXPECT_EQ(HexToBytesLenient("abc"), B({0x0A, 0xBC}));
    EXPECT_EQ(HexToBytesLenient("1G2h"), B({0x10, 0x00}));
    EXPECT_EQ(HexToBytesLenient("ABcd"), B({0xAB, 0xCD}));
    EXPECT_EQ(HexToBytesLenient(""), TBytes{});
    // The size of the result follows from the length of the text; bytes behind the stopping point
    // stay zero, so the valid "11" is not converted.
    EXPECT_EQ(HexToBytesLenient("zz11"), B({0, 0})) << "a first pair outside the range stops at once";
}

TEST(QvStrFunctions, GuidText) {
    TGUID g;
    g.D1 = 0x0123ABCD;
    g.D2 = 0x4567;
    g.D3 = 0x89EF;
    const uint8_t d4[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    std::copy(d4, d4 + 8, g.D4);
    EXPECT_EQ(GuidToStr(g, false), "0123ABCD-4567-89EF-FEDC-BA9876543210");
    EXPECT_EQ(GuidToStr(g, true), "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
    // 32 hexadecimal digits and 4 hyphens; the braces would add 2.
    EXPECT_EQ(GuidToStr(TGUID{}, false).size(), 36u);
    TGUID back;
    // Reading requires the braces and accepts both letter cases. It reports failure by its result,
    // and the comparison below makes sense just after success, hence the assertion.
    ASSERT_TRUE(TryStrToGuid("{0123abcd-4567-89EF-FEDC-BA9876543210}", back));
    EXPECT_TRUE(back == g);
    for (const char* bad : {"0123ABCD-4567-89EF-FEDC-BA9876543210", "{0123ABCD-4567-89EF-FEDC-BA987654321G}",
                            "{0123ABCD-4567-89EF+FEDC-BA9876543210}", "", "{}"})
        EXPECT_FALSE(TryStrToGuid(bad, back)) << bad;
}

// The first helper tells how many bytes at the end belong to an unfinished character: 41 E2 82 has
// 2 of the 3 bytes that E2 announces, so 2. A run of continuation bytes without a lead counts as
// 0. The second gives the 0-based start of the last character, or -1 for no bytes.
TEST(QvStrFunctions, Utf8TailHelpers) {
    const uint8_t a[] = {0x41, 0xE2, 0x82};
    const uint8_t b[] = {0x41, 0xE2, 0x82, 0xAC};
    const uint8_t c[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    const uint8_t d[] = {0xF0, 0x9F};
    EXPECT_EQ(Utf8IncompleteTailLength(a, 3), 2);
    EXPECT_EQ(Utf8IncompleteTailLength(b, 4), 0);
    EXPECT_EQ(Utf8IncompleteTailLength(c, 7), 0);
    EXPECT_EQ(Utf8IncompleteTailLength(d, 2), 2);
    EXPECT_EQ(Utf8IncompleteTailLength(a, 0), 0);
    EXPECT_EQ(Utf8LastCharStart(b, 4), 1);
    EXPECT_EQ(Utf8LastCharStart(a, 1), 0);
    EXPECT_EQ(Utf8LastCharStart(c, 7), 6);
    EXPECT_EQ(Utf8LastCharStart(a, 0), -1);
}

// Refused bytes give one "?" each, so an encoded surrogate (ED A0 80) yields three, but a sequence
// that is merely cut short yields a single one, and decoding goes on with the byte behind it.
TEST(QvStrFunctions, StrictUtf8Codec) {
    struct TCase {
        std::string In;
        std::u16string Out;
    };
    const TCase cases[] = {
        {"A\xC3\xA9", u"A\u00E9"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\x80", u"?"},                // stray continuation byte
        {"\xC0\xAF", u"??"},           // overlong lead, then a stray continuation
        {"\xE0\x80\xAF", u"???"},      // overlong three-byte form
        {"\xED\xA0\x80", u"???"},      // encoded surrogate
        {"\xF4\x90\x80\x80", u"????"}, // above U+10FFFF
        {"\xE2\x82", u"?"},            // truncated sequence: one "?"
        {"\xE2\x82x", u"?x"},
        {"\xEF\xBF\xBF", u"\uFFFF"}, // a noncharacter is still valid text
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeUtf8(c.In), c.Out) << c.In;
    EXPECT_EQ(EncodeUtf8(u"a\U0001F600"), "a\xF0\x9F\x98\x80");
    // The string is built from separate units because a literal may not contain a lone surrogate
    // escape.
    EXPECT_EQ(EncodeUtf8(std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)}), "ab")
        << "unpaired surrogates are left out";
}

TEST(QvStrFunctions, BufferConvertersStayInsideTheDestination) {
    const std::u16string w = u"a\u00E9\U0001F600";
    // A null destination just measures. The four UTF-16 units are three characters of 1, 2 and 4
    // bytes, together 7.
    EXPECT_EQ(WideToUtf8Buffer(w.data(), 4, nullptr, 0), 7);
    uint8_t out[8] = {};
    EXPECT_EQ(WideToUtf8Buffer(w.data(), 4, out, 7), 7);
    // The first two characters take 3 bytes, and the 4-byte one does not fit in the single byte
    // left.
    EXPECT_EQ(WideToUtf8Buffer(w.data(), 4, out, 4), 4) << "a last character that does not fit becomes '?'";
    EXPECT_EQ(out[3], '?');

    const std::string s = "a\xF0\x9F\x98\x80";
    const auto* src = reinterpret_cast<const uint8_t*>(s.data());
    EXPECT_EQ(Utf8ToWideBuffer(src, 5, nullptr, 0), 3);
    // Filled with a marker, so that wide[2] still being 'x' proves that nothing was written behind
    // a room of 2.
    char16_t wide[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(Utf8ToWideBuffer(src, 5, wide, 2), 2) << "half a surrogate pair is never written past the room";
    EXPECT_EQ(wide[1], u'?');
    EXPECT_EQ(wide[2], u'x');
    EXPECT_EQ(Utf8ToWideBuffer(src, 5, wide, 3), 3);
    EXPECT_EQ(wide[2], char16_t(0xDE00));
    EXPECT_EQ(Utf8ToWideBuffer(src, 0, wide, 3), 0);
}

// Bytes are swapped in pairs, and an odd last byte stays where it is. Swapping the first four a
// second time restores 1, 2, 3, 4.
TEST(QvStrFunctions, SwapWordBytes) {
    uint8_t b[] = {1, 2, 3, 4, 5};
    SwapWordBytes(b, 5);
    EXPECT_EQ(TBytes(b, b + 5), B({2, 1, 4, 3, 5}));
    uint8_t d[4] = {};
    SwapWordBytesTo(b, d, 4);
    EXPECT_EQ(TBytes(d, d + 4), B({1, 2, 3, 4}));
}

TEST(QvStrFunctions, ConvertToUtf32AndNextCharIndex) {
    int32_t units = 0;
    EXPECT_EQ(ConvertToUtf32("abc", 3, units), 99);
    // Reports how many elements of the text the character took up.
    EXPECT_EQ(units, 1);
    struct TCase {
        int32_t Index;
        const char* Message;
    };
    const TCase cases[] = {{4, "String index out of range (4).  Must be >= 1 and <= 3"},
                           {0, "String index out of range (0).  Must be >= 1 and <= 3"}};
    for (const auto& c : cases) {
        try {
            ConvertToUtf32("abc", c.Index, units);
            FAIL();
        } catch (const EArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.Message(), c.Message);
            EXPECT_TRUE(e.InheritsFromClassName("EArgumentException"));
        }
    }
    EXPECT_EQ(NextCharIndex("a\xC3\xA9z", 1), 2);
    // Index 2 is the lead byte C3 of a two-byte character, so the next one starts at 4.
    EXPECT_EQ(NextCharIndex("a\xC3\xA9z", 2), 4);
    // E2 announces three bytes, which would lead to 5, but the text has just 3, so the result
    // stops at 4.
    EXPECT_EQ(NextCharIndex("a\xE2\x82", 2), 4) << "never past Length + 1";
    EXPECT_THROW(NextCharIndex("abc", 0), EArgumentOutOfRangeException);
}

// The script part of a name counts: "zh-Hant_TW" gives 936 although "zh_TW" gives 950. Letter case
// does not matter, and names without an entry, the empty one included, fall back to 1252.
TEST(QvStrFunctions, AnsiCodePageOfLocaleTable) {
    struct TCase {
        const char* Id;
        int32_t CodePage;
    };
    const TCase cases[] = {{"ru_RU", 1251},      {"sr-Latn_RS", 1250}, {"zh-Hant_TW", 936}, {"de_DE", 1252},
                           {"zh_TW", 950},       {"zh_CN", 936},       {"ja_JP", 932},      {"ko_KR", 949},
                           {"th_TH", 874},       {"vi_VN", 1258},      {"", 1252},          {"C", 1252},
                           {"uz-Latn_UZ", 1254}, {"zh", 936},          {"z", 1252},         {"PL_pl", 1250}};
    for (const auto& c : cases)
        EXPECT_EQ(AnsiCodePageOfLocale(c.Id), c.CodePage) << c.Id;
}

TEST(QvStrFunctions, LocaleComesFromTheEnvironment) {
    {
        TLocaleEnv env(nullptr, nullptr, "ru_RU.UTF-8");
        // The character set behind the dot is cut from the identifier. It still decides
        // DefaultSystemCodePage, whereas the ANSI page follows from language and region.
        EXPECT_EQ(GetLocaleIdentifier(), "ru_RU");
        EXPECT_EQ(GetSystemAnsiCodePage(), 1251);
        EXPECT_EQ(DefaultSystemCodePage(), 65001u);
    }
    {
        TLocaleEnv env(nullptr, nullptr, "de_DE@euro");
        EXPECT_EQ(GetSystemAnsiCodePage(), 1252);
    }
    {
        TLocaleEnv env(nullptr, nullptr, "zh_TW.Big5");
        EXPECT_EQ(GetSystemAnsiCodePage(), 950);
        EXPECT_EQ(DefaultSystemCodePage(), 950u);
    }
    {
        // LC_ALL wins over LANG; an empty variable counts as unset.
        TLocaleEnv env("", "pl_PL.ISO-8859-2", "ru_RU.UTF-8");
        EXPECT_EQ(GetSystemAnsiCodePage(), 1250);
        // 28592 is the code page of ISO-8859-2, so the two functions differ for the same locale.
        EXPECT_EQ(DefaultSystemCodePage(), 28592u);
    }
    {
        TLocaleEnv env(nullptr, nullptr, nullptr);
        EXPECT_EQ(GetLocaleIdentifier(), "");
        EXPECT_EQ(GetSystemAnsiCodePage(), 1252);
        // With no character set named, UTF-8 (65001) is assumed.
        EXPECT_EQ(DefaultSystemCodePage(), 65001u);
    }
}

TEST(QvStrFunctions, AnsiRoundTripThroughTheLocaleCodePage) {
    TEncoding* ansi = GetSystemAnsiEncoding();
    ASSERT_NE(ansi, nullptr);
    EXPECT_EQ(ansi, GetSystemAnsiEncoding()) << "one cached converter";
    EXPECT_EQ(AnsiToUtf8(Utf8ToAnsi("abc")), "abc");
    EXPECT_EQ(AnsiToUtf8(""), "");
    // The byte E9 stands for the accented letter in code page 1252, but not in all others; under
    // another page just the plain ASCII text is checked.
    if (ansi->CodePage() == 1252) {
        EXPECT_EQ(Utf8ToAnsi("caf\xC3\xA9"), "caf\xE9");
        EXPECT_EQ(AnsiToUtf8("caf\xE9"), "caf\xC3\xA9");
    }
}

TEST(QvStrFunctions, HashLittleMatchesLookup3SelfTest) {
    const std::string four = "Four score and seven years ago";
    EXPECT_EQ(HashLittle("", 0, 0), 0xDEADBEEFu);
    // With no input the start value comes back unmixed: DEADBEEF plus the seed DEADBEEF is
    // 1BD5B7DDE, cut to 32 bits BD5B7DDE.
    EXPECT_EQ(HashLittle("", 0, 0xDEADBEEFu), 0xBD5B7DDEu);
    EXPECT_EQ(HashLittle(four.data(), 30, 0), 0x17770551u);
    EXPECT_EQ(HashLittle(four.data(), 30, 1), 0xCD628161u);
    EXPECT_EQ(HashString(four, 0), 0x17770551u);
    // 12 bytes exactly: the last block goes through the final mix, not the loop.
    EXPECT_NE(HashLittle("abcdefghijkl", 12, 0), HashLittle("abcdefghijk", 11, 0));
    // The wide text is hashed by its bytes; "A" is 41 00 in little-endian order, hence the length
    // 2.
    EXPECT_EQ(HashWideString(u"A", 0), HashLittle("A\0", 2, 0));
}

TEST(QvStrFunctions, SmallMembers) {
    EXPECT_EQ(IndexOfString({"a", "B", "c"}, "c"), 2);
    EXPECT_EQ(IndexOfString({"a", "B"}, "b"), -1);
    EXPECT_TRUE(ByteInBytes(3, B({1, 2, 3})));
    EXPECT_FALSE(ByteInBytes(4, B({1, 2, 3})));
    uint8_t set[32] = {};
    // One bit per byte value, 256 in 32 bytes: 'A' is 65, so byte 8, bit 1. 'B' is bit 2 of the
    // same byte and stays clear.
    set['A' >> 3] |= 1 << ('A' & 7);
    EXPECT_TRUE(ByteInSet('A', set));
    EXPECT_FALSE(ByteInSet('B', set));
    EXPECT_EQ(CacheMetadataToStr(cmHour), "Hour");
    EXPECT_EQ(CacheMetadataToStr(cmFalse), "False");
    // A value without a name of its own falls back to "False" instead of raising.
    EXPECT_EQ(CacheMetadataToStr(static_cast<TCacheMetadata>(9)), "False");
}
