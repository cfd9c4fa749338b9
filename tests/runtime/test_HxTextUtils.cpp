#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "TestUtil.h"
#include "runtime/HxConsts.h"
#include "runtime/HxTextUtils.h"
#include "runtime/PythonOracle.h"
#include "runtime/RtlStrings.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

std::vector<std::string> Items(const TStrings& list) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.Count(); ++i)
        out.push_back(list[i]);
    return out;
}

} // namespace

TEST(StringToList, DropsEmptyPiecesWithAndWithoutTrimming) {
    struct Case {
        const char* Text;
        char Delimiter;
        bool Trim;
        std::vector<std::string> Expected;
    };
    const Case cases[] = {
        {"a,,b,", ',', false, {"a", "b"}},
        {",a", ',', false, {"a"}},
        {"", ',', false, {}},
        {",,,", ',', true, {}},
        {"a,\t ,b", ',', true, {"a", "b"}},
        {"a,\t ,b", ',', false, {"a", "\t ", "b"}},
        {" x \r\n, y", ',', true, {"x", "y"}},
        {" x ", ',', false, {" x "}},
        {"www.example.com", '.', false, {"www", "example", "com"}},
    };
    TStringList list;
    for (const Case& c : cases) {
        list.Add("left over");
        StringToList(&list, c.Text, c.Delimiter, c.Trim);
        EXPECT_EQ(Items(list), c.Expected) << c.Text;
    }
}

TEST(StringToList, MissingListRaisesInvalidInputArguments) {
    try {
        StringToList(nullptr, "a", ',', false);
        FAIL();
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seInvalidInputArgs);
        EXPECT_STREQ(e.what(), "Invalid input arguments");
    }
}

TEST(TextHelpers, SearchesCountFromOne) {
    EXPECT_EQ(FindFirstOf("ab", "xxbxa", 1), 3);
    EXPECT_EQ(FindFirstOf("ab", "xxbxa", 4), 5);
    EXPECT_EQ(FindFirstOf("ab", "xxbxa", 6), 0);
    EXPECT_EQ(FindFirstOf("", "xxbxa", 1), 0);
    EXPECT_EQ(FindFirstOf("ab", "", 1), 0);
    EXPECT_EQ(FindFirstNotOf("x", "xxbxa", 1), 3);
    EXPECT_EQ(FindFirstNotOf("x", "xxbxa", 4), 5);
    EXPECT_EQ(FindFirstNotOf("xba", "xxbxa", 1), 0);
    EXPECT_EQ(FindFirstNotOf("", "xxbxa", 2), 2);
    EXPECT_EQ(FindFirstNotOf("", "xxbxa", 5), 5);
    EXPECT_EQ(FindFirstNotOf("", "xxbxa", 6), 0);
}

TEST(TextHelpers, QuotesBracketsAndBlanks) {
    EXPECT_EQ(StripDoubleQuotes("\"ab\"cd"), "ab");
    EXPECT_EQ(StripDoubleQuotes("\"ab"), "ab");
    EXPECT_EQ(StripDoubleQuotes("ab"), "ab");
    EXPECT_EQ(StripDoubleQuotes("a\"b\""), "a\"b\"");
    EXPECT_EQ(StripDoubleQuotes("\""), "");
    EXPECT_EQ(StripDoubleQuotes(""), "");
    EXPECT_EQ(AddAngleBrackets("id"), "<id>");
    EXPECT_EQ(AddAngleBrackets("<id>"), "<id>");
    EXPECT_EQ(AddAngleBrackets("<id"), "<id>");
    EXPECT_EQ(AddAngleBrackets("id>"), "<id>");
    EXPECT_EQ(AddAngleBrackets(""), "");
    EXPECT_EQ(RemoveSpaces(" a b\tc\r\n d "), "ab\tc\r\nd");
    for (int c = 0; c < 256; ++c) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        EXPECT_EQ(IsLetter(static_cast<char>(c)), letter) << c;
    }
}

TEST(UrlEncoding, KnownCases) {
    EXPECT_EQ(UrlEncode("a b"), "a%20b");
    EXPECT_EQ(UrlEncode(std::string(1, '\xFF')), "%FF");
    EXPECT_EQ(UrlEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(UrlEncode(std::string("\0+/", 3)), "%00%2B%2F");
    EXPECT_EQ(Base64UrlEncode(B({0xFB, 0xFF})), "-_8");
    EXPECT_EQ(Base64UrlEncode(B({0xFB})), "-w");
    EXPECT_EQ(Base64UrlEncode(B({1, 2, 3})), "AQID");
    EXPECT_EQ(Base64UrlEncode(TBytes()), "");
}

// Random byte strings against urllib.parse.quote(safe='-._~') and
// base64.urlsafe_b64encode without its padding.
TEST(UrlEncoding, MatchesPython) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    std::mt19937 rng(20240611);
    std::vector<std::string> args;
    std::vector<TBytes> inputs;
    for (int i = 0; i < 200; ++i) {
        TBytes b(rng() % 40);
        for (uint8_t& x : b)
            x = static_cast<uint8_t>(rng());
        inputs.push_back(b);
        args.push_back("x" + ToHex(b.data(), b.size()));
    }
    bool ok = false;
    const auto lines = RunPython("import sys, base64, urllib.parse\n"
                                 "for a in sys.argv[1:]:\n"
                                 "    b = bytes.fromhex(a[1:])\n"
                                 "    print(urllib.parse.quote(b, safe='-._~'),\n"
                                 "          base64.urlsafe_b64encode(b).decode().rstrip('='))\n",
                                 args, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(lines.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string text(inputs[i].begin(), inputs[i].end());
        EXPECT_EQ(UrlEncode(text) + " " + Base64UrlEncode(inputs[i]), lines[i]) << args[i];
    }
}

TEST(CharsetTable, HoldsEachNameOnceWithoutRegardToCase) {
    EXPECT_STREQ(HxCharsets[0].Name, "");
    EXPECT_EQ(HxCharsets[0].CodePage, 0);
    std::set<std::string> names;
    std::set<int32_t> codePages;
    for (int32_t i = 1; i < HxCharsetCount; ++i) {
        ASSERT_NE(HxCharsets[i].Name[0], '\0') << i;
        names.insert(LowerCase(HxCharsets[i].Name));
        codePages.insert(HxCharsets[i].CodePage);
    }
    EXPECT_EQ(names.size(), 404u);
    EXPECT_EQ(codePages.size(), 144u);
}

TEST(CharsetTable, LooksNamesUpWithoutRegardToCase) {
    EXPECT_EQ(GetCharsetEncoding("utf-8"), Encoding::UTF8());
    EXPECT_EQ(GetCharsetCodePage("utf-8"), 65001);
    EXPECT_EQ(GetCharsetCodePage("latin1"), 28591);
    EXPECT_EQ(GetCharsetEncoding("latin1"), Encoding::GetEncoding(28591));
    EXPECT_NE(GetCharsetEncoding("latin1"), Encoding::Default());
    EXPECT_EQ(GetCharsetEncoding("LATIN1"), GetCharsetEncoding("ISO-8859-1"));
    EXPECT_EQ(GetCharsetEncoding("csshiftjis"), Encoding::GetEncoding(932));
    EXPECT_EQ(GetCharsetEncoding("no-such-charset"), Encoding::Default());
    EXPECT_EQ(GetCharsetEncoding(""), Encoding::Default());
    EXPECT_EQ(GetCharsetCodePage("x-iscii-de"), 57002);
    // A registered name of a code page iconv cannot convert falls back as well.
    EXPECT_EQ(GetCharsetEncoding("x-iscii-de"), Encoding::Default());
    EXPECT_EQ(GetCharsetCodePage("ISO-8859-1 "), 0);
}

// A sample of names that Python's codecs also know: both encode a text of the
// character set to the same bytes.
TEST(CharsetTable, EncodesLikePythonCodecs) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    struct Sample {
        const char* Name;
        const char* Text;
    };
    const Sample samples[] = {
        {"US-ASCII", "Hello, world"},
        {"latin1", "caf\xC3\xA9 \xC3\xBC"},
        {"ISO-8859-2", "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87"},
        {"ISO-8859-5", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"KOI8-R", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"KOI8-U", "\xD0\x9A\xD0\xB8\xD1\x97\xD0\xB2 \xD1\x96"},
        {"IBM866", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"IBM437", "\xC3\x87"
                   "a \xC3\xA9"},
        {"cp850", "\xC3\x87"
                  "a \xC3\xB1"},
        {"windows-1251", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"windows-1252", "\xE2\x82\xAC caf\xC3\xA9"},
        {"ISO-8859-15", "\xE2\x82\xAC \xC5\x93"},
        {"greek", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1"},
        {"Shift_JIS", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86\xE3\x82\xAD"},
        {"EUC-JP", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"EUC-KR", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
        {"GB2312", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"Big5", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"GB18030", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"UTF-16LE", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"UTF-16BE", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"UTF-32BE", "\xE6\x97\xA5"},
        {"utf-8", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"IBM037", "Hello"},
        {"ebcdic-cp-be", "Hello"},
        {"macintosh", "caf\xC3\xA9"},
        {"windows-1250", "\xC5\xBC\xC3\xB3\xC5\x82w"},
    };
    std::vector<std::string> args;
    for (const Sample& s : samples) {
        args.push_back(s.Name);
        args.push_back("x" + ToHex(reinterpret_cast<const uint8_t*>(s.Text), std::strlen(s.Text)));
    }
    bool ok = false;
    const auto lines = RunPython("import sys, codecs\n"
                                 "a = sys.argv[1:]\n"
                                 "for name, text in zip(a[0::2], a[1::2]):\n"
                                 "    c = codecs.lookup(name)\n"
                                 "    print(c.encode(bytes.fromhex(text[1:]).decode('utf-8'))[0].hex())\n",
                                 args, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(lines.size(), std::size(samples));
    for (size_t i = 0; i < std::size(samples); ++i) {
        Encoding* encoding = GetCharsetEncoding(samples[i].Name);
        ASSERT_NE(GetCharsetCodePage(samples[i].Name), 0) << samples[i].Name;
        const TBytes bytes = encoding->GetBytes(std::string(samples[i].Text));
        EXPECT_EQ(ToHex(bytes.data(), bytes.size()), lines[i]) << samples[i].Name;
    }
}
