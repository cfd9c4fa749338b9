// The base lexer: lexeme codes and texts, options, positions and lines, stepping
// back and skipping, the search, the length index of the lexeme lists under
// concurrent first use, and the stream source against the string source.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LexerTestUtil.h"
#include "runtime/CLREncoding.h"
#include "runtime/QvParser.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlUnicode.h"

namespace tessaly {
namespace {

using testutil::LexAll;
using testutil::TLex;

enum TOption : uint32_t {
    opNone = 0,
    opKeepBlanks = 1,
    opOmitComment = 2,
    opQuoted = 4,
    opNotUppered = 8,
    opOmitKeywords = 16,
    opNoInline = 32,
    opQQuote = 64,
    opDollar = 128,
};

void Apply(TParser& p, uint32_t options) {
    p.SetOmitBlank((options & opKeepBlanks) == 0);
    p.SetOmitComment((options & opOmitComment) != 0);
    p.SetQuotedString((options & opQuoted) != 0);
    p.SetUppered((options & opNotUppered) == 0);
    p.SetOmitKeywords((options & opOmitKeywords) != 0);
    p.SetDisableInlineComment((options & opNoInline) != 0);
    p.SetAlternativeQuoting((options & opQQuote) != 0);
    p.SetDollarQuoting((options & opDollar) != 0);
}

std::vector<TLex> Lex(const std::string& text, uint32_t options = opNone) {
    auto p = TParser::Create(text);
    Apply(*p, options);
    return LexAll(*p);
}

struct TLexCase {
    const char* Name;
    std::string Text;
    uint32_t Options;
    std::vector<TLex> Expected;
};

class LexerCases : public testing::TestWithParam<TLexCase> {};

TEST_P(LexerCases, GiveTheListedLexemes) {
    const TLexCase& c = GetParam();
    EXPECT_EQ(Lex(c.Text, c.Options), c.Expected) << c.Name;
}

const TLexCase CLexCases[] = {
    {"EmptyText", "", opNone, {{lcEnd, ""}}},
    {"BlanksOnly", " \t\r\n ", opNone, {{lcEnd, ""}}},
    {"BlankRunKept", "a  b", opKeepBlanks, {{lcIdent, "a"}, {lcBlank, "  "}, {lcIdent, "b"}, {lcEnd, ""}}},
    {"DoubleHyphenIsTwoSymbols",
     "x -- y",
     opNone,
     {{lcIdent, "x"}, {13, "-"}, {13, "-"}, {lcIdent, "y"}, {lcEnd, ""}}},
    {"SlashSlashComment", "x // y", opNone, {{lcIdent, "x"}, {lcComment, "// y"}, {lcEnd, ""}}},
    {"SlashSlashCommentOmitted", "x // y\nz", opOmitComment, {{lcIdent, "x"}, {lcIdent, "z"}, {lcEnd, ""}}},
    {"InlineCommentDisabled",
     "x // y",
     opNoInline,
     {{lcIdent, "x"}, {15, "/"}, {15, "/"}, {lcIdent, "y"}, {lcEnd, ""}}},
    {"BlockCommentOmitted", "/* a */b", opOmitComment, {{lcIdent, "b"}, {lcEnd, ""}}},
    {"BlockCommentReturned", "/* a */b", opNone, {{lcComment, "/* a */"}, {lcIdent, "b"}, {lcEnd, ""}}},
    {"UnterminatedBlockComment", "/* a", opNone, {{lcComment, "/* a"}, {lcEnd, ""}}},
    {"EndMarkerDoesNotOverlapOpening",
     "/*/ x */y",
     opNone,
     {{lcComment, "/*/ x */"}, {lcIdent, "y"}, {lcEnd, ""}}},
    {"DoubledQuoteIsTwoStrings", "'it''s'", opNone, {{lcString, "it"}, {lcString, "s"}, {lcEnd, ""}}},
    {"DoubledQuoteQuoted", "'it''s'", opQuoted, {{lcString, "'it'"}, {lcString, "'s'"}, {lcEnd, ""}}},
    {"DoubleQuotedString", "\"a b\"", opNone, {{lcString, "a b"}, {lcEnd, ""}}},
    {"EmptyString", "''x", opNone, {{lcString, ""}, {lcIdent, "x"}, {lcEnd, ""}}},
    {"UnterminatedString", "'abc", opQuoted, {{lcString, "'abc"}, {lcEnd, ""}}},
    {"DecimalNumber", "1.5", opNone, {{lcNumber, "1.5"}, {lcEnd, ""}}},
    {"NoExponent", "1e5", opNone, {{lcNumber, "1"}, {lcIdent, "e5"}, {lcEnd, ""}}},
    {"TrailingSeparator", "1.", opNone, {{lcNumber, "1"}, {14, "."}, {lcEnd, ""}}},
    {"LeadingSeparator", ".5", opNone, {{14, "."}, {lcNumber, "5"}, {lcEnd, ""}}},
    {"NoSign", "-2", opNone, {{13, "-"}, {lcNumber, "2"}, {lcEnd, ""}}},
    {"DollarInsideIdentifier", "a$b1", opNone, {{lcIdent, "a$b1"}, {lcEnd, ""}}},
    {"UnderscoreStartsIdentifier", "_x9", opNone, {{lcIdent, "_x9"}, {lcEnd, ""}}},
    {"HighBytesAreLetters", "caf\xC3\xA9 x", opNone, {{lcIdent, "caf\xC3\xA9"}, {lcIdent, "x"}, {lcEnd, ""}}},
    {"KeywordUppered", "and", opNone, {{29, "AND"}, {lcEnd, ""}}},
    {"KeywordNotUppered", "and", opNotUppered, {{29, "and"}, {lcEnd, ""}}},
    {"KeywordsOmitted", "and", opOmitKeywords, {{lcIdent, "and"}, {lcEnd, ""}}},
    {"KeywordsAnyCase", "Or nOT", opNone, {{31, "OR"}, {30, "NOT"}, {lcEnd, ""}}},
    {"KeywordPrefixIsIdentifier", "an ands", opNone, {{lcIdent, "an"}, {lcIdent, "ands"}, {lcEnd, ""}}},
    {"SymbolWithoutEntry", "{", opNone, {{lcSymbol, "{"}, {lcEnd, ""}}},
    {"TildeAndPipe", "~|", opNone, {{lcSymbol, "~"}, {lcSymbol, "|"}, {lcEnd, ""}}},
    {"OneCharacterSymbols", "<>=", opNone, {{18, "<"}, {20, ">"}, {19, "="}, {lcEnd, ""}}},
    {"AllTableSymbols", "!#%&()*+,/:;?@[\\]^`", opNone, {{1, "!"},  {3, "#"},  {5, "%"},  {6, "&"},
                                                         {8, "("},  {9, ")"},  {10, "*"}, {11, "+"},
                                                         {12, ","}, {15, "/"}, {16, ":"}, {17, ";"},
                                                         {21, "?"}, {22, "@"}, {23, "["}, {24, "\\"},
                                                         {25, "]"}, {26, "^"}, {28, "`"}, {lcEnd, ""}}},
    {"CommentAndBlanksKept",
     "a /*c*/ b",
     opKeepBlanks,
     {{lcIdent, "a"}, {lcBlank, " "}, {lcComment, "/*c*/"}, {lcBlank, " "}, {lcIdent, "b"}, {lcEnd, ""}}},
    {"QQuotedBrackets", "q'(it's)' x", opQQuote, {{lcString, "it's"}, {lcIdent, "x"}, {lcEnd, ""}}},
    {"QQuotedKeepsWhole", "Q'#a#'", opQQuote | opQuoted, {{lcString, "Q'#a#'"}, {lcEnd, ""}}},
    {"QQuotedEmpty", "q'<>'", opQQuote, {{lcString, ""}, {lcEnd, ""}}},
    {"QWithoutOption", "q'a'", opNone, {{lcIdent, "q"}, {lcString, "a"}, {lcEnd, ""}}},
    {"DollarQuoted", "$t$a$b$t$ x", opDollar, {{lcString, "a$b"}, {lcIdent, "x"}, {lcEnd, ""}}},
    {"DollarQuotedEmptyTag", "$$it's$$", opDollar | opQuoted, {{lcString, "$$it's$$"}, {lcEnd, ""}}},
    {"DollarDigitIsNoQuote", "$1", opDollar, {{4, "$"}, {lcNumber, "1"}, {lcEnd, ""}}},
    {"UnterminatedDollarQuoted", "$t$abc", opDollar, {{lcString, "abc"}, {lcEnd, ""}}},
};

INSTANTIATE_TEST_SUITE_P(Parser, LexerCases, testing::ValuesIn(CLexCases),
                         [](const testing::TestParamInfo<TLexCase>& info) {
                             return std::string(info.param.Name);
                         });

TEST(Parser, ReadingPastTheEndKeepsReturningEnd) {
    auto p = TParser::Create("x");
    EXPECT_EQ(p->NextCode(), lcIdent);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(p->NextCode(), lcEnd);
}

TEST(Parser, UnknownControlCharacterRaisesWithItsCodeAndStaysOnIt) {
    auto p = TParser::Create("ab\x0C");
    EXPECT_EQ(p->NextCode(), lcIdent);
    try {
        p->NextCode();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "Exception");
        EXPECT_EQ(e.Message(), std::string("Parser: The unknown symbol $0C"));
    }
    EXPECT_EQ(p->GetCurrPos(), 2);
    for (const char ch : {'\x01', '\x08', '\x0B', '\x1F'}) {
        auto q = TParser::Create(std::string(1, ch));
        EXPECT_THROW(q->NextCode(), Exception) << int(ch);
    }
}

namespace {

// A lexer that knows no "#", so a printable character can be unknown too.
class TParserWithoutHash : public TParser {
public:
    static std::unique_ptr<TParserWithoutHash> Create(const std::string& text) {
        return Construct(std::unique_ptr<TParserWithoutHash>(new TParserWithoutHash()), text);
    }

protected:
    bool IsSymbol(char ch) override { return ch != '#' && TParser::IsSymbol(ch); }
};

} // namespace

// The message names a control byte, a NUL, DEL or a byte from 0x80 by its code alone:
// raw, a NUL cut the text for every reader of C strings and a control byte reached the
// log as it is. A printable symbol is shown beside its code.
TEST(Parser, UnknownSymbolTextNamesControlBytesByCodeOnly) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"a\0"s, "Parser: The unknown symbol $00"},    {"a\x0B", "Parser: The unknown symbol $0B"},
        {"a\x08", "Parser: The unknown symbol $08"},   {"a\x1F", "Parser: The unknown symbol $1F"},
        {"a#", "Parser: The unknown symbol $23  '#'"},
    };
    for (const auto& [text, message] : cases) {
        auto p = TParserWithoutHash::Create(text);
        EXPECT_EQ(p->NextCode(), lcIdent);
        try {
            p->NextCode();
            ADD_FAILURE() << "no exception for " << message;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), message);
            EXPECT_EQ(e.Message().find('\0'), std::string::npos);
        }
    }
}

TEST(Parser, CountsLinesForEveryKindOfLineEnd) {
    auto p = TParser::Create("a\r\nb\rc\nd");
    std::vector<std::pair<std::string, int64_t>> got;
    std::string lexem;
    while (p->GetNext(lexem) != lcEnd)
        got.emplace_back(lexem, p->GetCurrLine());
    const std::vector<std::pair<std::string, int64_t>> expected = {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}};
    EXPECT_EQ(got, expected);
}

TEST(Parser, ColumnsAndLinesInsideComments) {
    auto p = TParser::Create("/* x\r\n y */ z\n  w");
    p->SetOmitComment(true);
    std::string lexem;
    EXPECT_EQ(p->GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, "z");
    EXPECT_EQ(p->GetCurrLine(), 1);
    EXPECT_EQ(p->GetCurrCol(), 7);
    EXPECT_EQ(p->GetNext(lexem), lcIdent);
    EXPECT_EQ(p->GetCurrLine(), 2);
    EXPECT_EQ(p->GetCurrCol(), 3);
    EXPECT_EQ(p->GetPrevLine(), 1);
}

TEST(Parser, LineCountInQuotesOnlyWhenAsked) {
    for (const bool count : {false, true}) {
        auto p = TParser::Create("'a\nb' x");
        p->SetCountLinesInQuotes(count);
        EXPECT_EQ(p->NextCode(), lcString);
        EXPECT_EQ(p->NextCode(), lcIdent);
        EXPECT_EQ(p->GetCurrLine(), count ? 1 : 0);
    }
}

TEST(Parser, StepBackRereadsTheLastLexemeFromTheBlanksBeforeIt) {
    auto p = TParser::Create("  x y");
    std::string lexem;
    EXPECT_EQ(p->GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, "x");
    p->StepBack();
    EXPECT_EQ(p->GetCurrPos(), 0);
    p->StepBack(); // a second step stays where it is
    EXPECT_EQ(p->GetCurrPos(), 0);
    EXPECT_EQ(p->GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, "x");
    EXPECT_EQ(p->GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, "y");
}

TEST(Parser, PositionsBeforeAndAfterAScan) {
    auto p = TParser::Create("SELECT x");
    EXPECT_EQ(p->NextCode(), lcIdent);
    EXPECT_EQ(p->GetCurrPos(), 6);
    EXPECT_EQ(p->GetPrevPos(), 0);
    EXPECT_EQ(p->GetPrevPrevPos(), 0);
    EXPECT_EQ(p->NextCode(), lcIdent);
    EXPECT_EQ(p->GetPrevPos(), 6);
    EXPECT_EQ(p->GetCurrPos(), 8);
    EXPECT_EQ(p->GetPrevPrevPos(), 0);
    EXPECT_EQ(p->NextCode(), lcEnd);
    EXPECT_EQ(p->GetPrevPrevPos(), 6);
    EXPECT_EQ(p->GetCurrCol(), 8);
}

struct TSkipCase {
    const char* Text;
    int32_t Code;
    bool CheckBrackets;
    int32_t Result;
    int64_t PosAfter;
};

TEST(Parser, SkipToCodeWithAndWithoutBrackets) {
    const TSkipCase cases[] = {
        {"f(a, b), c", 12, true, 12, 8}, {"f(a, b), c", 12, false, 12, 4}, {"(a, (b)) x", 9, true, 9, 8},
        {"(a, (b)) x", 9, false, 9, 7},  {"f(a, b)", 12, true, lcEnd, 7},  {"", 12, false, lcEnd, 0},
    };
    for (const TSkipCase& c : cases) {
        auto p = TParser::Create(c.Text);
        EXPECT_EQ(p->SkipToCode(c.Code, c.CheckBrackets), c.Result) << c.Text;
        EXPECT_EQ(p->GetCurrPos(), c.PosAfter) << c.Text;
    }
}

TEST(Parser, SkipToOneOfPassesBracketsAndStopsOnClose) {
    auto p = TParser::Create("(a or b) and c");
    EXPECT_EQ(p->SkipToOneOf({29, 31}, false), 29);
    EXPECT_EQ(p->GetCurrPos(), 12);

    auto q = TParser::Create("a, b) or c");
    EXPECT_EQ(q->SkipToOneOf({31}, true), 9);
    EXPECT_EQ(q->GetCurrPos(), 5);

    // Without the exit the depth stays below 0, where nothing is sought.
    auto r = TParser::Create("a, b) or c");
    EXPECT_EQ(r->SkipToOneOf({31}, false), lcEnd);

    auto s = TParser::Create("(x)");
    EXPECT_EQ(s->SkipToOneOf({31}, false), lcEnd);
}

struct TSearchCase {
    const char* Text;
    const char* Sought;
    bool Found;
    int64_t PosAfter;
};

TEST(Parser, ToLexemFindsWholeLexemesOnly) {
    const TSearchCase cases[] = {
        {"sel Select", "select", true, 10},
        {"SELECT", "sel", false, 6},
        {"a 12.5 b", "12", true, 6},
        {"a 'x' x", "x", true, 7},
        {"a \"x\"", "x", false, 5},
        {"a /* x */", "x", false, 9},
        {"a = b", "=", true, 3},
        {"a { b", "{", true, 3},
        {"x and y", "AND", true, 5},
        {"", "a", false, 0},
    };
    for (const TSearchCase& c : cases) {
        auto p = TParser::Create(c.Text);
        EXPECT_EQ(p->ToLexem(c.Sought), c.Found) << c.Text << " / " << c.Sought;
        EXPECT_EQ(p->GetCurrPos(), c.PosAfter) << c.Text << " / " << c.Sought;
    }
}

TEST(Parser, ToLexemAndNoKeywordReadRestoreTheirSettingsWhenAReadFails) {
    auto p = TParser::Create("and \x01 and");
    EXPECT_THROW(p->ToLexem("zz"), Exception);
    auto q = TParser::Create("\x01");
    std::string lexem;
    EXPECT_THROW(q->GetNextNoKeyword(lexem), Exception);
    EXPECT_FALSE(q->OmitKeywords());
    // The search is over: later reads compare nothing.
    auto r = TParser::Create("and or");
    EXPECT_EQ(r->GetNextNoKeyword(lexem), lcIdent);
    EXPECT_EQ(lexem, "and");
    EXPECT_EQ(r->GetNext(lexem), 31);
}

TEST(Parser, SymbolTextAndCodes) {
    auto p = TParser::Create("");
    EXPECT_EQ(p->GetSymbolText(19), "=");
    EXPECT_EQ(p->GetSymbolText(8), "(");
    EXPECT_EQ(p->GetSymbolText(29), "");
    EXPECT_TRUE(TParser::IsSymbolCode(1));
    EXPECT_TRUE(TParser::IsSymbolCode(28));
    EXPECT_FALSE(TParser::IsSymbolCode(0));
    EXPECT_FALSE(TParser::IsSymbolCode(29));
    EXPECT_EQ(ParserSymbols()->GetCount(), 28);
    EXPECT_EQ(ParserKeywords()->GetCount(), 3);
}

TEST(Parser, SetTextRestartsOnANewText) {
    auto p = TParser::Create("a b");
    EXPECT_EQ(p->NextCode(), lcIdent);
    p->SetText("or");
    EXPECT_EQ(p->GetCurrPos(), 0);
    EXPECT_EQ(p->NextCode(), 31);
    p->ToBegin();
    EXPECT_EQ(p->NextCode(), 31);
}

TEST(Parser, ClassReferenceCreatesThroughTheClass) {
    const TParserClass cls = TParser::ClassRef();
    EXPECT_STREQ(cls.ClassName(), "TParser");
    auto p = cls.Create("not");
    EXPECT_EQ(p->NextCode(), 30);
}

TEST(Parser, EachRoadHasItsOwnBaseLists) {
    EXPECT_NE(ParserSymbols(), HxParserSymbols());
    EXPECT_NE(ParserKeywords(), HxParserKeywords());
    EXPECT_EQ(HxParserSymbols()->GetCount(), 28);
    EXPECT_EQ(HxParserKeywords()->GetCount(), 3);
}

// Random texts over the characters that open and close lexemes, under every option:
// each read moves forward or ends, and the lexeme lies inside the text.
TEST(Parser, ArbitraryTextsLexToTheEndUnderEveryOption) {
    const char alphabet[] = "qQ'\"$t(<[{}]>)/*-\r\n \t1.a_#";
    uint32_t seed = 4242;
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const int n = round % 23;
        for (int i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            text += alphabet[(seed >> 16) % (sizeof(alphabet) - 1)];
        }
        auto p = TParser::Create(text);
        Apply(*p, static_cast<uint32_t>(round) & 0xFF);
        int64_t last = 0;
        int reads = 0;
        for (; reads <= n + 1; ++reads) {
            std::string lexem;
            const int32_t code = p->GetNext(lexem);
            ASSERT_LE(lexem.size(), text.size()) << text;
            if (code == lcEnd)
                break;
            ASSERT_GT(p->GetCurrPos(), last) << text;
            ASSERT_LE(p->GetCurrPos(), static_cast<int64_t>(text.size())) << text;
            last = p->GetCurrPos();
        }
        EXPECT_LE(reads, n + 1) << text;
    }
}

// ---------------------------------------------------------------------------
// Lexeme lists

TEST(LexemList, IndexByLengthFollowsChanges) {
    TLexemList list;
    const TLexemEntry entries[] = {{"BB", 2}, {"A", 1}, {"AB", 3}, {"", 9}};
    FillLexemList(list, entries, std::size(entries));
    EXPECT_EQ(list.MaxLength(), 2);
    EXPECT_EQ(list.GetLexemsByLength(0), nullptr);
    EXPECT_EQ(list.GetLexemsByLength(3), nullptr);
    const auto* two = list.GetLexemsByLength(2);
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ(list.GetKey((*two)[0]), "AB");
    EXPECT_EQ(list.GetKey((*two)[1]), "BB");
    list.Add("CCCC", 4);
    EXPECT_EQ(list.MaxLength(), 4);
    EXPECT_EQ(list.GetLexemsByLength(3), nullptr);
    ASSERT_NE(list.GetLexemsByLength(4), nullptr);
}

TEST(LexemList, ConcurrentFirstLookupsBuildOneIndex) {
    for (int round = 0; round < 40; ++round) {
        TLexemList list;
        for (int i = 0; i < 300; ++i)
            list.Add(std::string(1 + i % 12, static_cast<char>('A' + i % 26)) + std::to_string(i), i);
        list.Sort();
        constexpr int NThreads = 8;
        std::atomic<int> ready{0};
        std::vector<const TLexemList::TLexemIndexes*> seen(NThreads);
        std::vector<int32_t> maxLength(NThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < NThreads; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < NThreads) {
                }
                seen[t] = list.GetLexemsByLength(5);
                maxLength[t] = list.MaxLength();
            });
        for (auto& th : threads)
            th.join();
        for (int t = 0; t < NThreads; ++t) {
            EXPECT_EQ(seen[t], seen[0]);
            EXPECT_EQ(maxLength[t], maxLength[0]);
        }
        ASSERT_NE(seen[0], nullptr);
        for (const int32_t i : *seen[0])
            EXPECT_EQ(list.GetKey(i).size(), 5u);
    }
}

TEST(LexemList, LexersOnManyThreadsShareTheLists) {
    const std::string text = "a and (b or not c) , 'x' 12.5 /* c */ z";
    const std::vector<TLex> expected = Lex(text);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (Lex(text) != expected)
                    ++failures;
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------------------------
// Stream source

// A stream over bytes that hands out at most `chunk` bytes per read, as a pipe or
// socket would.
class TChunkedStream : public TStream {
public:
    TChunkedStream(std::string bytes, int32_t chunk) : FBytes(std::move(bytes)), FChunk(chunk) {}
    int32_t Read(void* buffer, int32_t count) override {
        const int64_t left = static_cast<int64_t>(FBytes.size()) - FPosition;
        const int32_t n =
            static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>({left, count, FChunk})));
        std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
        FPosition += n;
        return n;
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const int64_t base = origin == soBeginning ? 0
                             : origin == soCurrent ? FPosition
                                                   : int64_t(FBytes.size());
        FPosition = std::clamp<int64_t>(base + offset, 0, static_cast<int64_t>(FBytes.size()));
        return FPosition;
    }

private:
    std::string FBytes;
    int32_t FChunk;
    int64_t FPosition = 0;
};

struct TLexAt {
    int32_t Code;
    std::string Text;
    int64_t CurrPos;
    int64_t PrevPos;
    int64_t PrevPrevPos;
    int64_t Line;
    int32_t Col;
    bool operator==(const TLexAt& o) const {
        return Code == o.Code && Text == o.Text && CurrPos == o.CurrPos && PrevPos == o.PrevPos &&
               PrevPrevPos == o.PrevPrevPos && Line == o.Line && Col == o.Col;
    }
};

void PrintTo(const TLexAt& l, std::ostream* os) {
    *os << "{" << l.Code << ", \"" << l.Text.substr(0, 40) << "\", pos " << l.CurrPos << ", prev "
        << l.PrevPos << ", prevprev " << l.PrevPrevPos << ", line " << l.Line << ", col " << l.Col << "}";
}

// Every lexeme with its positions; every seventh lexeme is read twice through a
// StepBack, which must give the same lexeme again.
std::vector<TLexAt> LexWithPositions(TParser& p) {
    p.SetOmitBlank(false);
    p.SetCountLinesInQuotes(true); // a stream source always counts lines in quotes
    std::vector<TLexAt> result;
    for (int n = 0; n < 1000000; ++n) {
        std::string lexem;
        int32_t code = p.GetNext(lexem);
        if (n % 7 == 3) {
            p.StepBack();
            std::string again;
            const int32_t code2 = p.GetNext(again);
            if (code2 != code || again != lexem)
                ADD_FAILURE() << "StepBack gave " << code2 << " '" << again << "' for " << code << " '"
                              << lexem << "'";
        }
        result.push_back({code, lexem, p.GetCurrPos(), p.GetPrevPos(), p.GetPrevPrevPos(), p.GetCurrLine(),
                          p.GetCurrCol()});
        if (code == lcEnd)
            break;
    }
    return result;
}

// A deterministic text of about `size` bytes with every kind of lexeme, line ends
// of all three kinds, strings and comments running over lines, and letters outside
// ASCII (two-, three- and four-byte UTF-8 sequences).
std::string MakeText(size_t size) {
    const char* pieces[] = {
        "alpha",
        "b$1",
        "_x9",
        "12.5",
        "7",
        "'str ing'",
        "''",
        "\"dq\"",
        "/* c\r\nm */",
        "// eol",
        "\r\n",
        "\n",
        "\r",
        "and",
        "OR",
        "(",
        ")",
        ",",
        "caf\xC3\xA9",
        "\xE4\xB8\xAD\xE6\x96\x87",
        "x\xF0\x9F\x98\x80y",
        "'multi\nline\r\nstr'",
        "{",
        "+",
        "  ",
        "\t",
        ";",
        "1.",
        ".5",
        "a.b",
    };
    std::string text;
    uint32_t seed = 12345;
    while (text.size() < size) {
        seed = seed * 1103515245u + 12345u;
        text += pieces[(seed >> 16) % std::size(pieces)];
        text += ' ';
    }
    return text;
}

std::vector<TLexAt> LexString(const std::string& text) {
    auto p = TParser::Create(text);
    return LexWithPositions(*p);
}

std::vector<TLexAt> LexStream(const std::string& bytes, Encoding* encoding, int32_t chunk = 1 << 20) {
    TChunkedStream stream(bytes, chunk);
    auto p = TParser::CreateFromStreamToEnd(&stream, encoding);
    return LexWithPositions(*p);
}

std::string Utf16Bytes(const std::string& utf8, bool littleEndian) {
    const std::u16string wide = Utf8ToUtf16(utf8);
    std::string bytes;
    bytes.reserve(wide.size() * 2);
    for (const char16_t unit : wide) {
        const char lo = static_cast<char>(unit & 0xFF);
        const char hi = static_cast<char>(unit >> 8);
        bytes += littleEndian ? lo : hi;
        bytes += littleEndian ? hi : lo;
    }
    return bytes;
}

TEST(ParserStream, Utf8StreamOfSeveralBlocksLexesAsTheString) {
    const std::string text = MakeText(3 * TParser::BlockSize + 777);
    const auto expected = LexString(text);
    ASSERT_GT(expected.size(), 10000u);
    EXPECT_EQ(LexStream(text, nullptr), expected);
    EXPECT_EQ(LexStream(text, Encoding::UTF8(), 1000), expected);
}

TEST(ParserStream, Utf16StreamIsScannedToItsRealEnd) {
    // Letters outside ASCII make the UTF-8 text longer than half the UTF-16 bytes:
    // a count taken from the bytes would stop the scan early.
    const std::string text = MakeText(3 * TParser::BlockSize + 123) + " lastword";
    const auto expected = LexString(text);
    for (const bool littleEndian : {true, false}) {
        const auto got = LexStream(Utf16Bytes(text, littleEndian),
                                   littleEndian ? Encoding::Unicode() : Encoding::BigEndianUnicode(), 4096);
        ASSERT_EQ(got.size(), expected.size()) << (littleEndian ? "LE" : "BE");
        EXPECT_EQ(got, expected) << (littleEndian ? "LE" : "BE");
        // The last lexeme (a word, or a string or comment left open) reaches the end.
        const std::string& last = got[got.size() - 2].Text;
        EXPECT_EQ(last.substr(last.size() - 8), "lastword");
    }
}

TEST(ParserStream, SurrogatePairCutByTheBlockBoundaryStaysWhole) {
    // 32767 code units fill 65534 bytes; the pair's first half ends the first block.
    const std::string text = std::string(32767, 'a') + "\xF0\x9F\x98\x80" + "b c";
    const auto got = LexStream(Utf16Bytes(text, true), Encoding::Unicode());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].Text, std::string(32767, 'a') + "\xF0\x9F\x98\x80" + "b");
    EXPECT_EQ(got[2].Text, "c");
    EXPECT_EQ(got[3].Code, lcEnd);
}

TEST(ParserStream, MultiByteCharacterCutByTheBlockBoundaryStaysWhole) {
    // Code page 932: 65535 one-byte letters, then a two-byte character whose lead
    // byte ends the first block of 65536 bytes.
    Encoding* shiftJis = Encoding::GetEncoding(932);
    const std::string text = std::string(65535, 'a') + "\x82\xA0" + "b c";
    const auto got = LexStream(text, shiftJis);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].Text, std::string(65535, 'a') + "\xE3\x81\x82" + "b");
    EXPECT_EQ(got[2].Text, "c");
    EXPECT_EQ(got[3].Code, lcEnd);
}

TEST(ParserStream, LexemeAcrossTheBlockBoundaryIsReadWholeAndSteppedBackTo) {
    const std::string text = std::string(65530, ' ') + "abcdefghij klm";
    TChunkedStream stream(text, 1 << 20);
    auto p = TParser::CreateFromStream(&stream, -1, nullptr);
    std::string lexem;
    EXPECT_EQ(p->GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, "abcdefghij");
    EXPECT_EQ(p->GetCurrPos(), 65540);
    EXPECT_EQ(p->GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, "klm");
    p->StepBack();
    EXPECT_EQ(p->GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, "klm");
    EXPECT_EQ(p->GetCurrPos(), static_cast<int64_t>(text.size()));
    EXPECT_EQ(p->NextCode(), lcEnd);
}

TEST(ParserStream, SizesAndStartPositions) {
    {
        TBytesStream stream(TBytes{'a', 'b'});
        auto p = TParser::CreateFromStream(&stream, 0, nullptr);
        EXPECT_EQ(p->NextCode(), lcEnd);
    }
    {
        std::string bytes = "0123456789 first second third ";
        ASSERT_EQ(bytes.size(), 30u);
        TBytesStream stream(TBytes(bytes.begin(), bytes.end()));
        stream.SetPosition(10);
        auto p = TParser::CreateFromStreamToEnd(&stream, nullptr);
        EXPECT_EQ(p->TextLength(), 20);
        std::vector<std::string> words;
        std::string lexem;
        while (p->GetNext(lexem) != lcEnd)
            words.push_back(lexem);
        EXPECT_EQ(words, (std::vector<std::string>{"first", "second", "third"}));
    }
    {
        const std::string bytes = Utf16Bytes("abcdefghij", true);
        ASSERT_EQ(bytes.size(), 20u);
        TBytesStream stream(TBytes(bytes.begin(), bytes.end()));
        auto p = TParser::CreateFromStreamToEnd(&stream, Encoding::Unicode());
        EXPECT_EQ(p->TextLength(), 10);
        std::string lexem;
        EXPECT_EQ(p->GetNext(lexem), lcIdent);
        EXPECT_EQ(lexem, "abcdefghij");
    }
    {
        // A size below the stream's leaves the rest unread.
        const std::string bytes = "alpha beta gamma";
        TBytesStream stream(TBytes(bytes.begin(), bytes.end()));
        auto p = TParser::CreateFromStream(&stream, 10, nullptr);
        std::string lexem;
        EXPECT_EQ(p->GetNext(lexem), lcIdent);
        EXPECT_EQ(p->GetNext(lexem), lcIdent);
        EXPECT_EQ(lexem, "beta");
        EXPECT_EQ(p->NextCode(), lcEnd);
        EXPECT_EQ(stream.Position(), 10);
    }
}

TEST(ParserStream, StreamShorterThanPromisedEndsWhereItEnds) {
    const std::string text = MakeText(2 * TParser::BlockSize + 5);
    const auto expected = LexString(text);
    for (Encoding* encoding : {static_cast<Encoding*>(nullptr), Encoding::Unicode()}) {
        const std::string bytes = encoding == nullptr ? text : Utf16Bytes(text, true);
        TChunkedStream stream(bytes, 3000);
        auto p = TParser::CreateFromStream(&stream, static_cast<int64_t>(bytes.size()) + 100000, encoding);
        EXPECT_EQ(LexWithPositions(*p), expected);
    }
}

TEST(ParserStream, NoStreamIsAnError) {
    EXPECT_THROW(TParser::CreateFromStream(nullptr, -1, nullptr), Exception);
}

} // namespace
} // namespace tessaly
