// The SQL Server lexer: Transact-SQL words, bracket quoting with "]]", TOP, the
// clause order, and token boundaries against python3-sqlparse.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LexerTestUtil.h"
#include "TestUtil.h"
#include "mssql/MSParser.h"
#include "runtime/RtlStreams.h"

namespace tessaly {
namespace {

using testutil::LexAll;
using testutil::TLex;

// The list ends with the closing lcEnd lexeme, so expected values must include it and a lone word
// gives two entries.
std::vector<TLex> Lex(const std::string& text) {
    auto parser = TMSParser::Create(text);
    return LexAll(*parser);
}

// The lexeme is compared as raw source text, so brackets, quotes and doubled brackets stay in it
// and nothing is unescaped. In "[]]]]] x" the five closing brackets read as two pairs and one
// closer, so the name ends before the blank. In "[unclosed]]" the pair uses up both brackets, no
// closer is left and the name runs to the end of the text.
TEST(MSParser, BracketedNamesAreOneIdentifierAndDoubledBracketIsOneBracket) {
    const std::pair<std::string, std::vector<TLex>> cases[] = {
        {"[Order Details]", {{lcIdent, "[Order Details]"}, {lcEnd, ""}}},
        {"\"Order Details\"", {{lcIdent, "\"Order Details\""}, {lcEnd, ""}}},
        {"[a]]b]", {{lcIdent, "[a]]b]"}, {lcEnd, ""}}},
        {"[a]]]", {{lcIdent, "[a]]]"}, {lcEnd, ""}}},
        {"[]]]]] x", {{lcIdent, "[]]]]]"}, {lcIdent, "x"}, {lcEnd, ""}}},
        {"[a]]:x] = :y", {{lcIdent, "[a]]:x]"}, {19, "="}, {16, ":"}, {lcIdent, "y"}, {lcEnd, ""}}},
        {"[a].[b]", {{lcIdent, "[a]"}, {14, "."}, {lcIdent, "[b]"}, {lcEnd, ""}}},
        {"[unclosed]]", {{lcIdent, "[unclosed]]"}, {lcEnd, ""}}},
        {"[x", {{lcIdent, "[x"}, {lcEnd, ""}}},
        {"[select]", {{lcIdent, "[select]"}, {lcEnd, ""}}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Lex(text), expected) << text;
}

TEST(MSParser, DoubledBracketAcrossTheBlocksOfAStream) {
    // The "]]" pair split by the 64 KiB block boundary of a stream source.
    for (const int shift : {-1, 0, 1}) {
        // With shift 0 the opening bracket and BlockSize - 2 letters put the first "]" at offset
        // BlockSize - 1, the last byte of a block, and its partner at the start of the next. Shift
        // -1 leaves the pair just before the boundary and shift 1 just behind it.
        const std::string name =
            "[" + std::string(static_cast<size_t>(TParser::BlockSize - 2 + shift), 'x') + "]]y]";
        const std::string text = name + " z";
        // The parser gets a pointer to the stream, which is declared first and so is destroyed
        // after the parser.
        TBytesStream stream(TBytes(text.begin(), text.end()));
        auto parser = TMSParser::CreateFromStreamToEnd(&stream, nullptr);
        std::string lexem;
        EXPECT_EQ(parser->GetNext(lexem), lcIdent);
        // Size and equality are checked apart, so that a failure does not print two names of more
        // than 64 KiB.
        EXPECT_EQ(lexem.size(), name.size()) << shift;
        EXPECT_TRUE(lexem == name) << shift;
        EXPECT_EQ(parser->GetNext(lexem), lcIdent);
        // Cutting the lexeme to eight characters only shortens a failure message, as "z" still
        // matches nothing but the whole lexeme "z".
        EXPECT_EQ(lexem.substr(0, 8), "z") << shift << " " << lexem.size();
    }
}

TEST(MSParser, BlockCommentsNestAsTheServerReadsThem) {
    // A "/*" inside a comment opens one that needs its own "*/"; a marker, a quote or a
    // line comment inside stays comment text. One left open runs to the end.
    const std::pair<std::string, std::vector<TLex>> cases[] = {
        {"/* a /* :b */ c */ :d",
         {{lcComment, "/* a /* :b */ c */"}, {16, ":"}, {lcIdent, "d"}, {lcEnd, ""}}},
        {"/*/**/*/x", {{lcComment, "/*/**/*/"}, {lcIdent, "x"}, {lcEnd, ""}}},
        {"/* ' -- /* \n */ */ x", {{lcComment, "/* ' -- /* \n */ */"}, {lcIdent, "x"}, {lcEnd, ""}}},
        {"/*/ x */ y", {{lcComment, "/*/ x */"}, {lcIdent, "y"}, {lcEnd, ""}}},
        {"/* a */* b", {{lcComment, "/* a */"}, {10, "*"}, {lcIdent, "b"}, {lcEnd, ""}}},
        {"/* /* */ :x", {{lcComment, "/* /* */ :x"}, {lcEnd, ""}}},
    };
    for (const auto& [text, expected] : cases) {
        auto parser = TMSParser::Create(text);
        // Comments must be returned as lexemes here, or their extent could not be compared.
        parser->SetOmitComment(false);
        EXPECT_EQ(LexAll(*parser), expected) << text;
    }
}

// The mixed spellings, such as "Call" and "COMPUTE", show that the lookup ignores case.
TEST(MSParser, TransactSqlWordsComeBackWithTheirCodes) {
    const std::pair<const char*, int32_t> words[] = {
        {"alter", lxAlter},
        {"Call", lxCall},
        {"COMPUTE", lxCompute},
        {"create", lxCreate},
        {"cross", lxCross},
        {"declare", lxDeclare},
        {"default", lxDefault},
        {"exec", lxExec},
        {"function", lxFunction},
        {"go", lxGo},
        {"option", lxOption},
        {"proc", lxProc},
        {"procedure", lxProcedure},
        {"replace", lxReplace},
        {"rule", lxRule},
        {"table", lxTable},
        {"top", lxTop},
        {"trigger", lxTrigger},
        {"view", lxView},
        {"merge", lxMerge},
        {"select", lxSelect},
        {"first", lxFirst},
        {"execute", 114},
        {"for", lxFor},
    };
    for (const auto& [word, code] : words) {
        const auto lexemes = Lex(word);
        ASSERT_EQ(lexemes.size(), 2u) << word;
        EXPECT_EQ(lexemes[0].Code, code) << word;
    }
    // A keyword has to match the whole word: GOTO begins with GO but stays an identifier.
    EXPECT_EQ(Lex("GOTO")[0].Code, lcIdent);
    // The plain SQL lexer does not know them.
    auto sql = TSQLParser::Create("GO");
    EXPECT_EQ(LexAll(*sql)[0].Code, lcIdent);
}

// After lxTop and the IsSelectModifier call the next lexeme is a, so the 10 has been passed over
// as part of TOP. Code that walks the column list can go straight on, but it must not expect to
// see the number.
TEST(MSParser, TopTakesTheNumberBehindItButNotABracket) {
    auto parser = TMSParser::Create("SELECT TOP 10 a FROM t");
    std::string lexem;
    EXPECT_EQ(parser->GetNext(lexem), lxSelect);
    EXPECT_EQ(parser->GetNext(lexem), lxTop);
    EXPECT_TRUE(parser->IsSelectModifier(lxTop));
    EXPECT_EQ(parser->GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, "a");

    parser = TMSParser::Create("SELECT TOP (10) a FROM t");
    parser->GetNext(lexem);
    parser->GetNext(lexem);
    EXPECT_TRUE(parser->IsSelectModifier(lxTop));
    // A bracketed count may hold an expression, so the bracket and the number behind it come back
    // as ordinary lexemes for the caller to handle.
    EXPECT_EQ(parser->GetNext(lexem), lxLeftBracket);
    EXPECT_EQ(parser->GetNext(lexem), lcNumber);

    parser = TMSParser::Create("DISTINCT a");
    EXPECT_EQ(parser->GetNext(lexem), lxDistinct);
    EXPECT_TRUE(parser->IsSelectModifier(lxDistinct));
    EXPECT_EQ(parser->GetNext(lexem), lcIdent);
    EXPECT_FALSE(parser->IsSelectModifier(lxGo));
}

TEST(MSParser, ClauseOrderOfSqlServer) {
    // The clause questions depend only on the codes passed in, so an empty text is enough.
    auto parser = TMSParser::Create("");
    for (const int32_t code : {lxWhere, lxGroup, lxHaving, lxOrder, lxCompute, lxFor, lxOption})
        EXPECT_TRUE(parser->IsClauseLexem(code)) << code;
    for (const int32_t code : {lxUnion, lxMinus, 123})
        EXPECT_FALSE(parser->IsClauseLexem(code)) << code;
    // The result is -1 when the first clause comes earlier in a statement, 1 when it comes later,
    // and -2 when a code such as lxUnion is no clause word and has no place in the order.
    EXPECT_EQ(parser->CompareClauses(lxOrder, lxCompute), -1);
    EXPECT_EQ(parser->CompareClauses(lxCompute, lxFor), -1);
    EXPECT_EQ(parser->CompareClauses(lxOption, lxFor), 1);
    EXPECT_EQ(parser->CompareClauses(lxWhere, lxUnion), -2);
    // The clause editing stops at SQL Server's clause words.
    EXPECT_EQ(
        GetWhereClause("SELECT a FROM t WHERE b = 1 OPTION (RECOMPILE)", TMSParser::ClassRef(), true, ""),
        "b = 1");
}

// One span of the oracle's notation: kind, byte start, byte end.
struct TSpan {
    char Kind;
    // Offsets count bytes from the start of the text, and End is one past the last byte, so End -
    // Start is the length.
    int64_t Start;
    int64_t End;
};

// Items are separated by white space, so "k:0:6 i:7:8" gives two spans, the first covering bytes 0
// to 5. The second colon is searched from behind the first, which separates the two numbers.
std::vector<TSpan> ParseSpans(const std::string& text) {
    std::vector<TSpan> spans;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        const size_t a = item.find(':');
        const size_t b = item.find(':', a + 1);
        spans.push_back({item[0], std::stoll(item.substr(a + 1, b - a - 1)), std::stoll(item.substr(b + 1))});
    }
    return spans;
}

// Words, quoted names and strings as this lexer reads them. A doubled quote in a
// string ends one string lexeme and opens the next; together they are the literal.
std::vector<TSpan> OurSpans(const std::string& text) {
    auto parser = TMSParser::Create(text);
    parser->SetOmitComment(true);
    parser->SetQuotedString(true);
    std::vector<TSpan> spans;
    std::string lexem;
    // The bound turns a lexer that fails to reach lcEnd into a failed comparison instead of an
    // endless loop.
    for (int guard = 0; guard < 10000; ++guard) {
        const int32_t code = parser->GetNext(lexem);
        if (code == lcEnd)
            break;
        const int64_t end = parser->GetCurrPos();
        // The start is worked out backwards from the position behind the lexeme, so the lexeme
        // must be its exact source text, quotes included. For the a in "SELECT a" the end is 8,
        // the length 1 and the start 7.
        const int64_t start = end - static_cast<int64_t>(lexem.size());
        if (code == lcString) {
            // The literal 'it''s' arrives as 'it' at 0 to 4 and 's' at 4 to 7. Because they touch,
            // they merge into one span from 0 to 7, while strings with a gap between them stay
            // apart.
            if (!spans.empty() && spans.back().Kind == 's' && spans.back().End == start)
                spans.back().End = end;
            else
                spans.push_back({'s', start, end});
        } else if (code == lcIdent) {
            spans.push_back({lexem[0] == '[' || lexem[0] == '"' ? 'q' : 'w', start, end});
        } else if (code >= 100) {
            // Word codes start at 100. Lower codes, such as 16 for ":" and 19 for "=", get no
            // span, so the oracle's list must leave them out too.
            spans.push_back({'k', start, end});
        }
    }
    return spans;
}

// Our keywords that sqlparse does not know as keywords.
const std::set<std::string> CWordsSqlparseLacks = {"COMPUTE", "PROC", "TOP", "RELEASE"};

// The word must be passed in upper case, because the exception set is searched by exact text.
bool KindsAgree(char theirs, char ours, const std::string& word) {
    switch (theirs) {
    case 'k': // sqlparse knows far more keywords than a lexer needs
    case 'n':
        // A keyword of theirs may be a plain word here, but not a quoted name or a string.
        return ours == 'k' || ours == 'w';
    case 'i':
        // The other direction is strict: a keyword of ours that they call an identifier is
        // accepted only if it is listed as an exception.
        return ours == 'w' || (ours == 'k' && CWordsSqlparseLacks.count(word) > 0);
    default:
        return ours == theirs;
    }
}

TEST(MSParser, TokenBoundariesAgreeWithSqlparse) {
    const auto blocks = testutil::ReadVectorFile(testutil::VectorFile("sql", "tsql_tokens.vec"));
    // A missing or shortened vector file would otherwise let the loop pass with little or nothing
    // checked.
    ASSERT_GE(blocks.size(), 30u);
    for (const auto& block : blocks) {
        const std::string text = testutil::FromHexText(block.at("Text"));
        const std::vector<TSpan> theirs = ParseSpans(block.at("Spans"));
        const std::vector<TSpan> ours = OurSpans(text);
        // The counts must match before the loop uses one index for both lists.
        ASSERT_EQ(ours.size(), theirs.size()) << text;
        for (size_t i = 0; i < ours.size(); ++i) {
            const std::string word = text.substr(static_cast<size_t>(ours[i].Start),
                                                 static_cast<size_t>(ours[i].End - ours[i].Start));
            EXPECT_EQ(ours[i].Start, theirs[i].Start) << word << " in " << text;
            EXPECT_EQ(ours[i].End, theirs[i].End) << word << " in " << text;
            std::string upper = word;
            // The cast to unsigned char is needed because std::toupper is undefined for negative
            // values, which bytes above 127 can be in a plain char.
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_TRUE(KindsAgree(theirs[i].Kind, ours[i].Kind, upper))
                << word << ": " << theirs[i].Kind << " vs " << ours[i].Kind << " in " << text;
        }
    }
}

} // namespace
} // namespace tessaly
