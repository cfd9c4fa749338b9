// The SQL lexer and the clause editing of the main SELECT.
//
// Every SELECT the editing tests produce is also written to a file (the path in
// TESSALY_CLAUSE_SQL_FILE, else clause_editing_sql.txt beside this program), one
// statement per NUL-terminated record, so that clause_editing_sqlite.py (run by CTest)
// can have an independent SQL parser (SQLite) prepare each one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "LexerTestUtil.h"
#include "runtime/QvSQLParser.h"

namespace tessaly {
namespace {

using testutil::LexAll;
using testutil::TLex;

// Both options are set before the first lexeme is read, because LexAll then drains the lexer. The
// listed results show that it also returns the closing lcEnd entry.
std::vector<TLex> LexSQL(const std::string& text, bool omitComment = false, bool quoted = false) {
    auto p = TSQLParser::Create(text);
    p->SetOmitComment(omitComment);
    p->SetQuotedString(quoted);
    return LexAll(*p);
}

// One row of the lexer table. Expected must end with the lcEnd lexeme and its empty text, since
// that entry is part of the result. Name becomes part of the test's name, so it has to be unique
// and made of letters, digits and underscores.
struct TSQLLexCase {
    const char* Name;
    std::string Text;
    bool OmitComment;
    std::vector<TLex> Expected;
};

class SQLLexerCases : public testing::TestWithParam<TSQLLexCase> {};

// Compares the whole list at once, so a missing, extra or reordered lexeme fails as surely as a
// wrong code or text.
TEST_P(SQLLexerCases, GiveTheListedLexemes) {
    const TSQLLexCase& c = GetParam();
    EXPECT_EQ(LexSQL(c.Text, c.OmitComment), c.Expected) << c.Name;
}

// Keywords come back in upper case whatever their spelling ("hAvInG" gives "HAVING"), while
// identifiers keep their case and their double quotes. A single-quoted string loses its quotes
// here, and a doubled quote ends one string and starts the next: 'it''s' gives "it" and then "s".
// A symbol with a code of its own returns that code, as "=" gives 19; others return lcSymbol, so
// "<=" arrives as lcSymbol and then 19.
const TSQLLexCase CSQLLexCases[] = {
    {"SelectWithParameter",
     "select Name from T where A = :p",
     false,
     {{148, "SELECT"},
      {lcIdent, "Name"},
      {117, "FROM"},
      {lcIdent, "T"},
      {156, "WHERE"},
      {lcIdent, "A"},
      {19, "="},
      {16, ":"},
      {lcIdent, "p"},
      {lcEnd, ""}}},
    {"DoubledQuote",
     "SELECT 'it''s'",
     false,
     {{148, "SELECT"}, {lcString, "it"}, {lcString, "s"}, {lcEnd, ""}}},
    {"QuotedIdentifierIsNoKeyword",
     "\"Order\" order",
     false,
     {{lcIdent, "\"Order\""}, {136, "ORDER"}, {lcEnd, ""}}},
    {"NotEqualIsTwoSymbols",
     "a<>b",
     false,
     {{lcIdent, "a"}, {lcSymbol, "<"}, {lcSymbol, ">"}, {lcIdent, "b"}, {lcEnd, ""}}},
    {"LessOrEqual", "a<=b", false, {{lcIdent, "a"}, {lcSymbol, "<"}, {19, "="}, {lcIdent, "b"}, {lcEnd, ""}}},
    {"LineCommentOmitted", "x -- note", true, {{lcIdent, "x"}, {lcEnd, ""}}},
    {"LineCommentReturned", "x -- note", false, {{lcIdent, "x"}, {lcComment, "-- note"}, {lcEnd, ""}}},
    {"SingleHyphenIsNoComment",
     "x - -1",
     false,
     {{lcIdent, "x"}, {lcSymbol, "-"}, {lcSymbol, "-"}, {lcNumber, "1"}, {lcEnd, ""}}},
    {"BracketsAreSymbols", "[a]", false, {{lcSymbol, "["}, {lcIdent, "a"}, {lcSymbol, "]"}, {lcEnd, ""}}},
    {"HashAndDollarInNames", "#t.$c", false, {{lcIdent, "#t"}, {14, "."}, {lcIdent, "$c"}, {lcEnd, ""}}},
    {"DoubleQuoteIsNoString", "\"a b\"", false, {{lcIdent, "\"a b\""}, {lcEnd, ""}}},
    {"SlashSlashIsNoComment",
     "a//b",
     false,
     {{lcIdent, "a"}, {15, "/"}, {15, "/"}, {lcIdent, "b"}, {lcEnd, ""}}},
    {"AtSignAndQuestionMark", "@v ?", false, {{22, "@"}, {lcIdent, "v"}, {21, "?"}, {lcEnd, ""}}},
    {"SQLKeywordsAnyCase",
     "Group By hAvInG",
     false,
     {{119, "GROUP"}, {105, "BY"}, {120, "HAVING"}, {lcEnd, ""}}},
    {"BaseKeywordCodesReplaced", "and or not", false, {{101, "AND"}, {135, "OR"}, {131, "NOT"}, {lcEnd, ""}}},
    {"DecimalNumber", "3.25", false, {{lcNumber, "3.25"}, {lcEnd, ""}}},
    // The server skips a vertical tab, a form feed and a backspace between tokens; they
    // were refused as unknown symbols.
    {"ControlBlanksBetweenTokens",
     "select 1 as x;\vselect\f2\b",
     false,
     {{148, "SELECT"},
      {lcNumber, "1"},
      {102, "AS"},
      {lcIdent, "x"},
      {17, ";"},
      {148, "SELECT"},
      {lcNumber, "2"},
      {lcEnd, ""}}},
};

// The third argument names each test after its row, so a failure reads
// GiveTheListedLexemes/DoubledQuote instead of carrying a bare index.
INSTANTIATE_TEST_SUITE_P(SQLParser, SQLLexerCases, testing::ValuesIn(CSQLLexCases),
                         [](const testing::TestParamInfo<TSQLLexCase>& info) {
                             return std::string(info.param.Name);
                         });

TEST(SQLParser, TablesHaveTheirSizes) {
    EXPECT_EQ(SQLSymbols()->GetCount(), 11);
    EXPECT_EQ(SQLKeywords()->GetCount(), 53);
    // An assertion that stops the test, because the item checks below rely on this count: 0 is the
    // first index, 6 the last, and 7 must raise.
    ASSERT_EQ(SQLClauses()->GetCount(), 7);
    EXPECT_EQ(SQLClauses()->GetItem(0), 156);
    EXPECT_EQ(SQLClauses()->GetItem(6), 136);
    EXPECT_THROW(SQLClauses()->GetItem(7), EListError);
}

// The result has four values: -1 when the first clause stands earlier in a SELECT, 1 when it
// stands later, 0 for the same clause, and -2 when either code is not in the clause list. FROM
// (117) is not in that list, so comparing it with ORDER (136) gives -2 in both directions. A
// caller that tests just for a negative result would take this for "earlier".
TEST(SQLParser, CompareClausesFollowsStatementOrder) {
    auto p = TSQLParser::Create("");
    EXPECT_EQ(p->CompareClauses(119, 136), -1);
    EXPECT_EQ(p->CompareClauses(136, 156), 1);
    EXPECT_EQ(p->CompareClauses(117, 136), -2);
    EXPECT_EQ(p->CompareClauses(136, 117), -2);
    EXPECT_EQ(p->CompareClauses(120, 120), 0);
    EXPECT_TRUE(p->IsClauseLexem(123));
    EXPECT_FALSE(p->IsClauseLexem(117));
}

TEST(SQLParser, ClassifyingHooks) {
    auto p = TSQLParser::Create("");
    // The name is compared with its case. This fits text that comes from the lexer, which returns
    // keywords in upper case.
    EXPECT_FALSE(p->IsConstantName("null"));
    EXPECT_TRUE(p->IsConstantName("NULL"));
    // Each code is streamed into its check, so a failure tells which one of the list was refused.
    for (const int32_t code : {118, 121, 126, 127, 138, 145})
        EXPECT_TRUE(p->IsJoinKeyword(code)) << code;
    EXPECT_FALSE(p->IsJoinKeyword(117));
    EXPECT_TRUE(p->IsSelectModifier(100));
    EXPECT_TRUE(p->IsSelectModifier(111));
    EXPECT_FALSE(p->IsSelectModifier(148));
    EXPECT_FALSE(p->IsNonStringLexem(lcString));
    EXPECT_TRUE(p->IsNonStringLexem(lcIdent));
    EXPECT_FALSE(p->IsExtendedSyntax());
    EXPECT_FALSE(p->IsExtendedLexem(148));
}

// After a colon the next word is a parameter name even if it spells a keyword. GetNextNoKeyword
// therefore returns lcIdent with the spelling untouched, "order", where the ordinary path would
// give 136 and "ORDER".
TEST(SQLParser, ParameterNameThatSpellsAKeywordStaysAName) {
    auto p = TSQLParser::Create(":order");
    std::string lexem;
    // The colon has to be consumed first; the name is a separate lexeme behind it.
    EXPECT_EQ(p->GetNext(lexem), 16);
    EXPECT_EQ(p->GetNextNoKeyword(lexem), lcIdent);
    EXPECT_EQ(lexem, "order");
}

// The clause functions below receive their lexer as such a class reference, so this checks that
// one creates a working SQL lexer that recognises SELECT (148) and has a clause list.
TEST(SQLParser, ClassReferenceCreatesAnSQLLexer) {
    const TSQLParserClass cls = TSQLParser::ClassRef();
    EXPECT_STREQ(cls.ClassName(), "TSQLParser");
    auto p = cls.Create("select");
    EXPECT_EQ(p->NextCode(), 148);
    EXPECT_NE(p->ClauseList(), nullptr);
}

// ---------------------------------------------------------------------------
// Clause editing

const TSQLParserClass CSQL = TSQLParser::ClassRef();

// Picks the output file: the environment variable if it is set and not empty, else a fixed name in
// the directory of the running program, else that name in the current directory if the program's
// path cannot be read.
std::string OutputPath() {
    if (const char* env = std::getenv("TESSALY_CLAUSE_SQL_FILE"); env != nullptr && *env != '\0')
        return env;
    char exe[4096];
    // readlink writes no terminating NUL, so the returned length n is what bounds the text in the
    // assign below. A result of 0 or -1 leaves dir as ".".
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string dir = ".";
    if (n > 0) {
        dir.assign(exe, static_cast<size_t>(n));
        // Cuts off the last slash and the program name: "/build/tests/prog" becomes
        // "/build/tests".
        dir = dir.substr(0, dir.find_last_of('/'));
    }
    return dir + "/clause_editing_sql.txt";
}

// Records a produced SELECT for the SQLite check; the first record of a run starts
// the file afresh.
void RecordProducedSQL(const std::string& sql) {
    // Lives as long as the process, so one run truncates the file once, at its first record, and
    // appends after that.
    static bool started = false;
    // The stream is opened and closed again for each record, so statements already recorded are in
    // the file even if a later test crashes.
    std::ofstream out(OutputPath(),
                      started ? std::ios::binary | std::ios::app : std::ios::binary | std::ios::trunc);
    started = true;
    // NUL separates the records because the statements themselves contain line breaks, for example
    // "SELECT * FROM t\nWHERE b=2 ".
    out << sql << '\0';
}

// Selects which editing function RunEdit calls for a table row.
enum TEdit { edAdd, edSet, edReplace, edOrderBy };

struct TEditCase {
    TEdit Edit;
    std::string SQL;
    // A search condition for the first three edits; for edOrderBy the sort columns, where a
    // semicolon between them is turned into a comma ("b;c" gives "ORDER BY b,c").
    std::string Argument;
    std::string Expected;
    // False for statements SQLite cannot read (OFFSET ... ROWS) or that are no SELECT.
    bool SQLiteForm = true;
};

// Maps a row to its function. The calls differ in their trailing arguments: adding and setting
// take a flag and the "&" text, replacing takes just the flag, and the sort order takes neither.
std::string RunEdit(const TEditCase& c) {
    switch (c.Edit) {
    case edAdd:
        // The old condition is bracketed so that an OR inside it cannot bind wrongly to the new
        // AND: "a=1 OR b=2" becomes "(a=1 OR b=2) AND ...". A new condition holding an OR gets
        // brackets too. If the old condition ends in a comment, a line break precedes the closing
        // bracket, or "-- note" would swallow it.
        return AddWhereCondition(c.SQL, c.Argument, CSQL, false, "&");
    case edSet:
        // Drops the old condition together with a comment at its end, and keeps what follows. A
        // blank argument leaves the statement as it is, just as it does when adding. If the new
        // condition ends in a "--" comment, a line break follows it, so that ORDER BY does not
        // become part of the comment.
        return SetWhereCondition(c.SQL, c.Argument, CSQL, false, "&");
    case edReplace:
        // Here an empty condition removes the whole clause, word and all, unlike adding and
        // setting: "FROM t WHERE a=1 ORDER BY x" becomes "FROM t ORDER BY x".
        return ReplaceWhereClause(c.SQL, c.Argument, CSQL, false);
    case edOrderBy:
        // An empty list removes the clause. What follows the sort columns (OFFSET, LIMIT or a
        // closing semicolon) stays in place, and an ORDER BY inside a bracketed subselect is left
        // alone, so the new one goes at the end of the outer statement.
        return SetOrderByClause(c.SQL, c.Argument, CSQL);
    }
    // Reached for a value outside the enumeration; without it, control would run off the end of a
    // function that must return a string.
    return std::string();
}

class ClauseEditing : public testing::TestWithParam<TEditCase> {};

TEST_P(ClauseEditing, GivesTheExpectedStatement) {
    const TEditCase& c = GetParam();
    const std::string produced = RunEdit(c);
    EXPECT_EQ(produced, c.Expected) << "input: " << c.SQL << "\nargument: " << c.Argument;
    // The check above does not stop the test, so the statement really produced is recorded even
    // when it differs from the expected text.
    if (c.SQLiteForm)
        RecordProducedSQL(produced);
}

// Blanks and line breaks are part of the expected text. The two spaces in "AND b=2  ORDER BY x"
// are one added behind the condition and one that already stood before ORDER. Rows with
// subselects, WITH, UNION or a string containing WHERE check that the edit lands in the first main
// SELECT. The UPDATE and DELETE rows come back unchanged and carry false, which keeps them out of
// the SQLite file.
const TEditCase CEditCases[] = {
    // Adding a condition: the old one is bracketed before it.
    {edAdd, "SELECT * FROM t WHERE a=1 ORDER BY x", "b=2", "SELECT * FROM t WHERE (a=1) AND b=2  ORDER BY x"},
    {edAdd, "SELECT * FROM t ORDER BY x", "b=2", "SELECT * FROM t\nWHERE b=2  ORDER BY x"},
    {edAdd, "SELECT * FROM t;", "b=2", "SELECT * FROM t\nWHERE b=2 ;"},
    {edAdd, "SELECT * FROM t", " \t\r\n", "SELECT * FROM t"},
    {edAdd, "SELECT * FROM t WHERE", "b=2", "SELECT * FROM t WHERE b=2"},
    {edAdd, "SELECT * FROM t WHERE a=1 OR b=2", "c=3 OR x=4",
     "SELECT * FROM t WHERE (a=1 OR b=2) AND (c=3 OR x=4) "},
    {edAdd, "SELECT * FROM t WHERE a=1 -- note", "b=2", "SELECT * FROM t WHERE (a=1 -- note\n) AND b=2 "},
    {edAdd, "SELECT * FROM t -- note", "b=2", "SELECT * FROM t -- note\nWHERE b=2 "},
    {edAdd, "SELECT * FROM t WHERE a=1 ORDER BY x", "b=2 -- why",
     "SELECT * FROM t WHERE (a=1) AND b=2 -- why\n ORDER BY x"},
    {edAdd, "SELECT * FROM t WHERE(a=1)ORDER BY x", "b=2", "SELECT * FROM t WHERE((a=1)) AND b=2 ORDER BY x"},
    {edAdd, "SELECT * FROM (SELECT a, x FROM y WHERE z=1) q WHERE a=1", "x=2",
     "SELECT * FROM (SELECT a, x FROM y WHERE z=1) q WHERE (a=1) AND x=2 "},
    {edAdd, "WITH c AS (SELECT 1 x WHERE 1=1) SELECT * FROM c WHERE x=1", "x=2",
     "WITH c AS (SELECT 1 x WHERE 1=1) SELECT * FROM c WHERE (x=1) AND x=2 "},
    {edAdd, "select a, b from t where a = :p", "b = 2", "select a, b from t where (a = :p) AND b = 2 "},
    {edAdd, "SELECT a FROM t GROUP BY a HAVING count(*)>1", "b=2",
     "SELECT a FROM t\nWHERE b=2  GROUP BY a HAVING count(*)>1"},
    {edAdd, "SELECT a FROM t UNION SELECT b FROM u", "b=2",
     "SELECT a FROM t\nWHERE b=2  UNION SELECT b FROM u"},
    {edAdd, "SELECT * FROM t WHERE a = 'x WHERE y' /* c */", "b=2",
     "SELECT * FROM t WHERE (a = 'x WHERE y' /* c */\n) AND b=2 "},
    {edAdd, "SELECT * FROM t WHERE a=1;\r\n", "b=2", "SELECT * FROM t WHERE (a=1) AND b=2 ;\r\n"},
    {edAdd, "SELECT * FROM t WHERE /* c */", "b=2", "SELECT * FROM t WHERE /* c */\nb=2"},
    {edAdd, "SELECT * FROM t WHERE -- c\nORDER BY x", "b=2", "SELECT * FROM t WHERE -- c\nb=2\nORDER BY x"},
    {edAdd, "SELECT * FROM t WHERE (a=1) /* c */ ORDER BY x", "b=2",
     "SELECT * FROM t WHERE ((a=1) /* c */\n) AND b=2  ORDER BY x"},
    {edAdd, "UPDATE t SET a=1", "b=2", "UPDATE t SET a=1", false},

    // Setting the condition replaces the old one.
    {edSet, "SELECT * FROM t WHERE a=1 ORDER BY x", "b=2", "SELECT * FROM t WHERE  b=2 ORDER BY x"},
    {edSet, "SELECT * FROM t", "b=2", "SELECT * FROM t\nWHERE b=2 "},
    {edSet, "SELECT * FROM t WHERE a=1;", "b=2", "SELECT * FROM t WHERE  b=2;"},
    {edSet, "SELECT * FROM t WHERE a=1", "  ", "SELECT * FROM t WHERE a=1"},
    {edSet, "SELECT * FROM t WHERE a=1 -- c\nORDER BY x", "b=2", "SELECT * FROM t WHERE  b=2\nORDER BY x"},
    {edSet, "SELECT * FROM t WHERE a=1 ORDER BY x", "b=2 -- c",
     "SELECT * FROM t WHERE  b=2 -- c\n ORDER BY x"},
    {edSet, "SELECT * FROM t WHERE(a=1)ORDER BY x", "b=2", "SELECT * FROM t WHERE b=2 ORDER BY x"},
    {edSet, "SELECT * FROM t WHERE", "b=2", "SELECT * FROM t WHERE b=2"},

    // Replacing the WHERE clause, or removing it with an empty condition.
    {edReplace, "SELECT * FROM t WHERE a=1 ORDER BY x", "", "SELECT * FROM t ORDER BY x"},
    {edReplace, "SELECT * FROM t WHERE a=1 ORDER BY x", "b=2", "SELECT * FROM t WHERE b=2 ORDER BY x"},
    {edReplace, "SELECT * FROM t ORDER BY x", "b=2", "SELECT * FROM t WHERE b=2 ORDER BY x"},
    {edReplace, "SELECT * FROM t;", "b=2", "SELECT * FROM t WHERE b=2;"},
    {edReplace, "SELECT * FROM t WHERE a=1;", "", "SELECT * FROM t;"},
    {edReplace, "SELECT * FROM t -- c", "b=2", "SELECT * FROM t -- c\n WHERE b=2"},
    {edReplace, "SELECT * FROM t WHERE(a=1)ORDER BY x", "b=2", "SELECT * FROM t WHERE b=2 ORDER BY x"},
    {edReplace, "SELECT * FROM t WHERE(a=1)ORDER BY x", "", "SELECT * FROM t ORDER BY x"},
    {edReplace, "SELECT a FROM t UNION SELECT b FROM u", "b=2",
     "SELECT a FROM t WHERE b=2 UNION SELECT b FROM u"},
    {edReplace, "SELECT a\r\nFROM t", "b=2", "SELECT a\r\nFROM t\n  WHERE b=2"},
    {edReplace, "SELECT * FROM (SELECT a FROM y WHERE z=1) q", "a=2",
     "SELECT * FROM (SELECT a FROM y WHERE z=1) q WHERE a=2"},

    // Setting the sort order.
    {edOrderBy, "SELECT a FROM t ORDER BY a DESC", "b;c", "SELECT a FROM t ORDER BY b,c"},
    {edOrderBy, "SELECT a FROM t", "b", "SELECT a FROM t ORDER BY b"},
    {edOrderBy, "SELECT a FROM t ORDER BY a", "", "SELECT a FROM t"},
    {edOrderBy, "SELECT a FROM t ORDER BY a;", "b", "SELECT a FROM t ORDER BY b;"},
    {edOrderBy, "SELECT a FROM t;", "b", "SELECT a FROM t ORDER BY b;"},
    {edOrderBy, "SELECT a FROM t ORDER BY a DESC OFFSET 5 ROWS", "b",
     "SELECT a FROM t ORDER BY b OFFSET 5 ROWS", false},
    {edOrderBy, "SELECT a\r\nFROM t", "b", "SELECT a\r\nFROM t\n  ORDER BY b"},
    {edOrderBy, "SELECT a FROM t ORDER BY CASE WHEN a=1 THEN 0 ELSE 1 END, b", "c",
     "SELECT a FROM t ORDER BY c"},
    {edOrderBy, "SELECT a FROM (SELECT a FROM t ORDER BY a) q", "a DESC",
     "SELECT a FROM (SELECT a FROM t ORDER BY a) q ORDER BY a DESC"},
    {edOrderBy, "SELECT a FROM t ORDER BY a LIMIT 5", "b", "SELECT a FROM t ORDER BY b LIMIT 5"},
    {edOrderBy, "SELECT a FROM t ORDER BY a LIMIT 5", "", "SELECT a FROM t LIMIT 5"},
    {edOrderBy, "SELECT a FROM t ORDER BY(a)", "b", "SELECT a FROM t ORDER BY b"},
    {edOrderBy, "SELECT a FROM t WHERE a IN (SELECT b FROM u ORDER BY b)", "a",
     "SELECT a FROM t WHERE a IN (SELECT b FROM u ORDER BY b) ORDER BY a"},
    {edOrderBy, "SELECT a FROM t", "b -- c", "SELECT a FROM t ORDER BY b -- c\n"},
    {edOrderBy, "DELETE FROM t", "b", "DELETE FROM t", false},
};

// Without a name function the tests are numbered by row, so inserting a row renumbers those after
// it.
INSTANTIATE_TEST_SUITE_P(Cases, ClauseEditing, testing::ValuesIn(CEditCases));

// ClauseCode decides which function reads the clause. An empty Expected stands for a missing or
// empty clause and for a statement that is not a SELECT.
struct TGetCase {
    int32_t ClauseCode; // 117 FROM, 156 WHERE, 136 ORDER BY
    std::string SQL;
    std::string Expected;
};

TEST(ClauseReading, GivesTheClauseText) {
    const TGetCase cases[] = {
        {156, "SELECT * FROM t WHERE a=1 ORDER BY x", "a=1"},
        {117, "SELECT * FROM t WHERE a=1", "t"},
        {156, "SELECT * FROM t &WHERE", ""},
        {117, "SELECT * FROM t &WHERE x", "t &WHERE x"},
        {156, "WITH c AS (SELECT 1 x WHERE 1=1) SELECT * FROM c WHERE x=1", "x=1"},
        {156, "SELECT * FROM (SELECT x FROM y WHERE z=1) q WHERE a=1", "a=1"},
        {117, "SELECT a FROM t, u WHERE a=b", "t, u"},
        {117, "SELECT * FROM t  ", "t  "},
        {156, "SELECT * FROM t WHERE a=1;", "a=1"},
        {156, "SELECT * FROM t WHERE a = 'WHERE' GROUP BY a", "a = 'WHERE'"},
        {156, "SELECT * FROM t WHERE(a=1)", "(a=1)"},
        {156, "UPDATE t SET a=1 WHERE b=2", ""},
        {136, "SELECT a FROM t ORDER BY a DESC, b OFFSET 10 ROWS", "a DESC, b"},
        {136, "SELECT a FROM t ORDER BY a /* c */", "a"},
        {136, "SELECT a FROM (SELECT a FROM t ORDER BY a) q", ""},
        {136, "SELECT a FROM t ORDER BY(a);", "(a)"},
    };
    for (const TGetCase& c : cases) {
        std::string got;
        switch (c.ClauseCode) {
        case 117:
            // With "&" passed as the marker, "&WHERE" does not start a clause: the FROM text of
            // "SELECT * FROM t &WHERE x" runs on to the end as "t &WHERE x", and the WHERE text of
            // such a statement is empty.
            got = GetFromClause(c.SQL, CSQL, false, "&");
            break;
        case 156:
            got = GetWhereClause(c.SQL, CSQL, false, "&");
            break;
        // Rows with code 136 land here, and so would a row with any code not listed above.
        default:
            got = GetOrderByClause(c.SQL, CSQL);
            break;
        }
        EXPECT_EQ(got, c.Expected) << c.SQL;
    }
}

// The bounds are 1-based and inclusive. In the first row "a=1" fills positions 23 to 25. Without a
// condition the range is empty, with End one less than Start: 16 and 15 mark the place just behind
// "t". A statement that is not a SELECT gives -1 for both and leaves the condition alone.
TEST(ClauseReading, WhereConditionBounds) {
    struct TBoundsCase {
        std::string SQL;
        int32_t Start;
        int32_t End;
        std::string Prepared;
    };
    const TBoundsCase cases[] = {
        {"SELECT * FROM t WHERE a=1 ORDER BY x", 23, 25, ") AND b=2 "},
        {"SELECT * FROM t ORDER BY x", 16, 15, "\nWHERE b=2 "},
        {"SELECT * FROM t;", 16, 15, "\nWHERE b=2 "},
        {"SELECT * FROM t WHERE", 22, 21, " b=2"},
        {"INSERT INTO t VALUES (1)", -1, -1, "b=2"},
    };
    for (const TBoundsCase& c : cases) {
        // Made anew for each row because the call rewrites it into the text to insert. For an
        // existing condition that text begins with the closing bracket, ") AND b=2 ", so the
        // caller has to put the opening one before Start.
        std::string condition = "b=2";
        // No row expects 0, so an output the call failed to set would show up.
        int32_t start = 0;
        int32_t end = 0;
        GetWhereConditionBounds(c.SQL, condition, CSQL, false, "&", start, end);
        EXPECT_EQ(start, c.Start) << c.SQL;
        EXPECT_EQ(end, c.End) << c.SQL;
        EXPECT_EQ(condition, c.Prepared) << c.SQL;
    }
}

// The bad character sits once in the statement and once in the new condition, which shows that
// both texts go through the lexer and that its error reaches the caller.
TEST(ClauseReading, LexerFailurePropagates) {
    EXPECT_THROW(GetWhereClause("SELECT * FROM t WHERE a=\x01", CSQL, false, "&"), Exception);
    EXPECT_THROW(AddWhereCondition("SELECT * FROM t", "a=\x02", CSQL, false, "&"), Exception);
}

// Texts assembled at random from SQL pieces (unbalanced brackets, open strings and
// comments, stray keywords): every function either gives text or raises the
// lexer's error; nothing reads outside the text.
TEST(ClauseEditing, SurvivesArbitraryPieceSequences) {
    const char* pieces[] = {"SELECT", "FROM", "WHERE", "ORDER", "BY", "WITH", "GROUP", "UNION", "OFFSET",
                            "CASE",   "END",  "(",     ")",     ";",  ",",    "'s",    "'",     "\"",
                            "--",     "/*",   "*/",    "\n",    "\r", " ",    "a",     "1",     "&",
                            "&WHERE", "DESC", "OR",    "AND",   ":p", "\x01"};
    // A fixed seed gives the same texts on each run, so a failing text can be reproduced. The
    // unsigned arithmetic below wraps at 32 bits by definition.
    uint32_t seed = 777;
    for (int round = 0; round < 3000; ++round) {
        std::string sql;
        // Lengths cycle from 1 to 17 pieces: round 0 gives 1, round 16 gives 17, round 17 gives 1
        // again.
        const int n = 1 + round % 17;
        for (int i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Takes the upper bits because the lowest bits of such a generator repeat after very
            // few steps.
            sql += pieces[(seed >> 16) % std::size(pieces)];
            // A blank follows about one piece in three; the others run together and form new
            // words, such as "SELECTa".
            if ((seed >> 8) % 3 == 0)
                sql += ' ';
        }
        // The results are dropped, since the point is that the calls return or raise properly. The
        // first error ends the round for this text. The remainders of round vary the flag and
        // switch between removing a clause and writing one.
        try {
            (void)GetFromClause(sql, CSQL, round % 2 == 0, "&");
            (void)GetWhereClause(sql, CSQL, round % 2 == 1, "&");
            (void)GetOrderByClause(sql, CSQL);
            (void)AddWhereCondition(sql, "b=2", CSQL, round % 2 == 0, "&");
            (void)SetWhereCondition(sql, "b=2 -- x", CSQL, round % 2 == 1, "&");
            (void)ReplaceWhereClause(sql, round % 3 == 0 ? "" : "b=2", CSQL, round % 2 == 0);
            (void)SetOrderByClause(sql, round % 3 == 0 ? "" : "a;b", CSQL);
        } catch (const Exception& e) {
            // Just the unknown-symbol error is accepted. An Exception with another message fails
            // here, and an exception of a foreign type escapes the handler and fails the test.
            EXPECT_NE(e.Message().find("Parser: The unknown symbol"), std::string::npos) << e.Message();
        }
    }
}

} // namespace

// Both the list functions and the creation of a lexer must raise between finalizing and
// initializing, instead of working on lists that are gone.
TEST(QvSQLParser, ListsRaiseWhileTheUnitIsStopped) {
    QvSQLParserFinalize();
    EXPECT_THROW(SQLKeywords(), EUnitNotStarted);
    EXPECT_THROW(TSQLParser::Create("SELECT 1"), EUnitNotStarted);
    // Must run before the test ends, as other tests in this process need the lists. The checks
    // above do not return early on failure, so this line is still reached.
    QvSQLParserInitialize();
    EXPECT_NE(SQLClauses(), nullptr);
}

} // namespace tessaly
