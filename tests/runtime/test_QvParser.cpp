// The base lexer: lexeme codes and texts, options, positions and lines, stepping
// back and skipping, the search, the length index of the lexeme lists under
// concurrent first use, and the stream source against the string source.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/QvParser.h"

namespace tessaly {
namespace {

struct TLex {
    int32_t Code;
    std::string Text;
    bool operator==(const TLex& other) const { return Code == other.Code && Text == other.Text; }
};

void PrintTo(const TLex& lex, std::ostream* os) { *os << "{" << lex.Code << ", \"" << lex.Text << "\"}"; }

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

// Every lexeme up to and including the end.
std::vector<TLex> LexAll(TParser& p) {
    std::vector<TLex> result;
    for (int guard = 0; guard < 100000; ++guard) {
        std::string lexem;
        const int32_t code = p.GetNext(lexem);
        result.push_back({code, lexem});
        if (code == lcEnd)
            break;
    }
    return result;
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
    {"DoubleHyphenIsTwoSymbols", "x -- y", opNone, {{lcIdent, "x"}, {13, "-"}, {13, "-"}, {lcIdent, "y"}, {lcEnd, ""}}},
    {"SlashSlashComment", "x // y", opNone, {{lcIdent, "x"}, {lcComment, "// y"}, {lcEnd, ""}}},
    {"SlashSlashCommentOmitted", "x // y\nz", opOmitComment, {{lcIdent, "x"}, {lcIdent, "z"}, {lcEnd, ""}}},
    {"InlineCommentDisabled", "x // y", opNoInline, {{lcIdent, "x"}, {15, "/"}, {15, "/"}, {lcIdent, "y"}, {lcEnd, ""}}},
    {"BlockCommentOmitted", "/* a */b", opOmitComment, {{lcIdent, "b"}, {lcEnd, ""}}},
    {"BlockCommentReturned", "/* a */b", opNone, {{lcComment, "/* a */"}, {lcIdent, "b"}, {lcEnd, ""}}},
    {"UnterminatedBlockComment", "/* a", opNone, {{lcComment, "/* a"}, {lcEnd, ""}}},
    {"EndMarkerDoesNotOverlapOpening", "/*/ x */y", opNone, {{lcComment, "/*/ x */"}, {lcIdent, "y"}, {lcEnd, ""}}},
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
    {"AllTableSymbols", "!#%&()*+,/:;?@[\\]^`", opNone,
     {{1, "!"}, {3, "#"}, {5, "%"}, {6, "&"}, {8, "("}, {9, ")"}, {10, "*"}, {11, "+"}, {12, ","}, {15, "/"},
      {16, ":"}, {17, ";"}, {21, "?"}, {22, "@"}, {23, "["}, {24, "\\"}, {25, "]"}, {26, "^"}, {28, "`"},
      {lcEnd, ""}}},
    {"CommentAndBlanksKept", "a /*c*/ b", opKeepBlanks,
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
                         [](const testing::TestParamInfo<TLexCase>& info) { return std::string(info.param.Name); });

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
        EXPECT_EQ(e.Message(), std::string("Parser: The unknown symbol $0C  '\x0C'"));
    }
    EXPECT_EQ(p->GetCurrPos(), 2);
    for (const char ch : {'\x01', '\x08', '\x0B', '\x1F'}) {
        auto q = TParser::Create(std::string(1, ch));
        EXPECT_THROW(q->NextCode(), Exception) << int(ch);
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
        {"f(a, b), c", 12, true, 12, 8},
        {"f(a, b), c", 12, false, 12, 4},
        {"(a, (b)) x", 9, true, 9, 8},
        {"(a, (b)) x", 9, false, 9, 7},
        {"f(a, b)", 12, true, lcEnd, 7},
        {"", 12, false, lcEnd, 0},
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

} // namespace
} // namespace tessaly
