// Statement texts before they go out (the call escape, "?" markers, TOP 0) and what a
// text says about procedure calls.

#include <gtest/gtest.h>

#include <cctype>

#include "dataset/QvSQLInfo.h"
#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSParser.h"
#include "tds/Tds7TestUtil.h"
#include "tds/TdsProcCall.h"

namespace tessaly {
namespace {

using namespace testutil;

// Members are destroyed in reverse order of declaration, so Protocol has to stay above Context:
// the context was built with the protocol's raw pointer and must go first.
struct TextFixture : ::testing::Test {
    std::unique_ptr<TReplyProtocol> Protocol = TReplyProtocol::New();
    std::unique_ptr<TReplyContext> Context = TReplyContext::New(Protocol.get());

    // Starts a case with a fresh list in which only the names are set. ReplaceParamMarkers writes
    // names back into the references, so a list left from the case before would change the next
    // result.
    void Params(const std::vector<std::string>& names) {
        Context->ParamRefs().clear();
        for (const std::string& name : names) {
            TTDSParamRef ref;
            ref.Name = name;
            Context->ParamRefs().push_back(ref);
        }
    }
};

// Checks the two steps that let one variable serve several markers: MarkRepeatedNames links the
// references, then ReplaceParamMarkers gives a linked one the name of its first. Names match
// without regard to case and the first spelling wins, so "a", "b", "A" becomes @a, @b, @a.
TEST_F(TextFixture, ANameAtSeveralMarkersOfARowIsOneVariable) {
    struct Case {
        std::vector<std::string> Names;
        std::vector<int32_t> Items; // the parameter row of each reference
        std::string Text;
        std::string Expected;
        // The index, in the whole list and not within the row, of the first reference with the
        // same name and row, or -1 if there is none before it. In the interleaved case "B" at
        // index 4 (row 1) finds "b" at 3, and the last "a" (row 0) finds 0, passing over the "a"
        // at 2 because that belongs to row 1.
        std::vector<int32_t> SameAs;
    };
    const Case cases[] = {
        {{"a", "a"}, {0, 0}, "select ?, ?", "select @a, @a", {-1, 0}},
        {{"a", "b", "A"}, {0, 0, 0}, "? + ? + ?", "@a + @b + @a", {-1, -1, 0}},
        // Unnamed markers are parameters of their own.
        {{"", "", "[x]", "[x]"}, {0, 0, 0, 0}, "?,?,?,?", "@P0,@P1,@P2,@P3", {-1, -1, -1, -1}},
        // Rows of an array execution: the name repeats within each row only.
        {{"a", "a", "a", "a"}, {0, 0, 1, 1}, "(?,?),(?,?)", "(@a,@a),(@a_2,@a_2)", {-1, 0, -1, 2}},
        // A repeat finds the first of its own row however the rows interleave.
        {{"a", "b", "a", "b", "B", "a"},
         {0, 0, 1, 1, 1, 0},
         "(?,?),(?,?,?),?",
         "(@a,@b),(@a_2,@b_3,@b_3),@a",
         {-1, -1, -1, -1, 3, 0}},
    };
    for (const Case& c : cases) {
        Params(c.Names);
        for (size_t i = 0; i < c.Items.size(); ++i)
            Context->ParamRefs()[i].ItemIdx = c.Items[i];
        // Must come before the replacement. Unlinked, the second "a" of the first case would get a
        // name of its own, @a_1, as MarkersBecomeNamedParameters shows. The same suffix, the
        // reference's index in the list, keeps rows apart here: the "a" that opens row 1 stands at
        // index 2 and becomes @a_2.
        Context->MarkRepeatedNames();
        std::vector<int32_t> sameAs;
        for (const TTDSParamRef& ref : Context->ParamRefs())
            sameAs.push_back(ref.SameAs);
        EXPECT_EQ(sameAs, c.SameAs) << c.Text;
        EXPECT_EQ(Context->ReplaceParamMarkers(c.Text), c.Expected) << c.Text;
    }
    // A call by name passes every argument.
    Context->ClearRepeatedNames();
    // The list is still that of the last case, where two references were linked to 3 and 0, so -1
    // throughout means that the links were removed.
    for (const TTDSParamRef& ref : Context->ParamRefs())
        EXPECT_EQ(ref.SameAs, -1);
}

// Without MarkRepeatedNames each marker gets a variable of its own. A free name is kept, a name
// already taken (in either case) gets "_" and its index, and an empty or bracketed name becomes
// "P" and its index: "a", "a", "" gives @a, @a_1, @P2.
TEST_F(TextFixture, MarkersBecomeNamedParameters) {
    struct Case {
        std::vector<std::string> Names;
        std::string Text;
        std::string Expected;
        // The names chosen for the text are stored back in the references, without the "@", so
        // that list and text agree.
        std::vector<std::string> NamesAfter;
    };
    const Case cases[] = {
        {{"a", "a", ""}, "select ?, ?, ?", "select @a, @a_1, @P2", {"a", "a_1", "P2"}},
        {{"A", "a"}, "? + ?", "@A + @a_1", {"A", "a_1"}},
        {{"[x]", "y"}, "f(?,?)", "f(@P0,@y)", {"P0", "y"}},
        // Markers inside literals, quoted names and comments stay as they are.
        {{"a"},
         "select '?', [?], \"?\" /* ? */ -- ?\n, ?",
         "select '?', [?], \"?\" /* ? */ -- ?\n, @a",
         {"a"}},
        // Parameters beyond the markers keep their names.
        {{"a", "b"}, "select ?", "select @a", {"a", "b"}},
        {{"a"}, "select 1", "select 1", {"a"}},
    };
    for (const Case& c : cases) {
        Params(c.Names);
        EXPECT_EQ(Context->ReplaceParamMarkers(c.Text), c.Expected) << c.Text;
        // Collected only after the replacement, which is what changes the names.
        std::vector<std::string> after;
        for (const TTDSParamRef& ref : Context->ParamRefs())
            after.push_back(ref.Name);
        EXPECT_EQ(after, c.NamesAfter) << c.Text;
    }
    // An empty list switches the replacement off and the marker stays, whereas a list that is
    // merely too short raises, as the next test shows.
    Params({});
    EXPECT_EQ(Context->ReplaceParamMarkers("select ?"), "select ?");
}

TEST_F(TextFixture, MoreMarkersThanParametersIsRefused) {
    Params({"a"});
    try {
        Context->ReplaceParamMarkers("select ?, ?");
        // Reached only if nothing was raised; it records the failure and leaves the test.
        FAIL();
    } catch (const Exception& e) {
        // The index counts from zero: the second marker asks for parameter 1 of a list that holds
        // only 0.
        EXPECT_STREQ(e.what(), "ParamIndex 1 out of range");
    }
}

// The expected spaces are exact. The outer braces and the blanks around them go, "call" is cut out
// but the blanks beside it stay, each parenthesis becomes a blank, and "EXEC " is put in front: "?
// = call p(?, ?)" turns into "EXEC ? =  p ?, ? ". With no call word only the trimming is left, and
// a lone "{" is no escape and stays.
TEST_F(TextFixture, CallEscape) {
    const std::pair<std::string, std::string> cases[] = {
        {"{? = call p(?, ?)}", "EXEC ? =  p ?, ? "},
        {"  {call dbo.p}\r\n", "EXEC  dbo.p"},
        {"{select 1}", "select 1"},
        {"\tselect 1 ", "select 1"},
        {"{", "{"},
        {"{}", ""},
        // A call word inside a literal is no call.
        {"{select 'call'}", "select 'call'"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Context->ConvertCallEscape(text), expected) << text;
}

// The text is rebuilt from its lexemes, with "TOP 0 " put in behind each SELECT, in union branches
// and subqueries alike. The blank that followed the SELECT is kept, hence the two blanks before
// the column.
TEST_F(TextFixture, TopZeroAfterEverySelect) {
    EXPECT_EQ(Context->AddTopZero("select a from t union select b from (select c from u) x"),
              // Keywords come out as the lexer spells them.
              "SELECT TOP 0  a FROM t UNION SELECT TOP 0  b FROM (SELECT TOP 0  c FROM u) x");
    // The word inside the literal is left alone, and the comment is dropped while the blank before
    // it remains.
    EXPECT_EQ(Context->AddTopZero("select 'select' /* select */"), "SELECT TOP 0  'select' ");
    // The search goes by lexeme and not by characters, so a literal or a bracketed name that
    // spells the keyword does not count.
    EXPECT_TRUE(Context->ContainsLexemCode("select top 1 a", {lxTop}));
    EXPECT_FALSE(Context->ContainsLexemCode("select 'top' [top]", {lxTop}));
    EXPECT_TRUE(Context->ContainsLexem("x = 1; Call p", {"CALL"}));
    EXPECT_FALSE(Context->ContainsLexem("select 'call' -- call", {"call"}));
}

// The EXEC need not open the text: one after "SET NOCOUNT ON;" or after an IF condition counts,
// but one that feeds an INSERT does not. A text that begins with a word unknown as a statement is
// taken for a call by name, which is why even "x = 1" is true.
TEST(ProcCall, CheckProcCall) {
    const std::pair<std::string, bool> cases[] = {
        {"EXEC p", true},
        {"execute p", true},
        {"SET NOCOUNT ON; EXEC p", true},
        {"select 1", false},
        {"? = call p", true},
        {"x = 1", true},
        {"SELECT * FROM t WHERE x IN (SELECT y FROM p)", false},
        {"", false},
        {"insert into t exec p", false},
        {"/* exec */ select 1", false},
        // A statement word followed by a marker begins a statement, never a call of a
        // procedure of that name; a quoted name or EXEC still calls one.
        {"p ?", true},
        {"[if] ?", true},
        {"if ? > 0 insert into t values (?)", false},
        {"IF ?=1 PRINT 'x'", false},
        {"print ?", false},
        {"Print ?", false},
        {"throw ?, ?, 1", false},
        {"while ? > 0 break", false},
        {"return ?", false},
        {"raiserror ?", false},
        {"waitfor ?", false},
        {"set ? = 1", false},
        {"declare ?", false},
        {"goto ?", false},
        {"kill ?", false},
        {"use ?", false},
        {"with ? as (select 1) select 1", false},
        {"if ? > 0 exec p ?", true},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(CheckProcCall(text, TMSParser::ClassRef()), expected) << text;
}

// Every reserved word and statement word of the server followed by a marker is a
// statement of its own, not a call by name.
TEST(ProcCall, NoStatementWordNamesAProcedure) {
    // clang-format off
    const char* const words[] = {
        "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "AUTHORIZATION", "BACKUP", "BEGIN", "BETWEEN",
        "BREAK", "BROWSE", "BULK", "BY", "CASCADE", "CASE", "CHECK", "CHECKPOINT", "CLOSE", "CLUSTERED",
        "COALESCE", "COLLATE", "COLUMN", "COMMIT", "COMPUTE", "CONSTRAINT", "CONTAINS", "CONTAINSTABLE",
        "CONTINUE", "CONVERT", "CREATE", "CROSS", "CURRENT", "CURRENT_DATE", "CURRENT_TIME",
        "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "DATABASE", "DBCC", "DEALLOCATE", "DECLARE", "DEFAULT",
        "DELETE", "DENY", "DESC", "DISK", "DISTINCT", "DISTRIBUTED", "DOUBLE", "DROP", "DUMP", "ELSE", "END",
        "ERRLVL", "ESCAPE", "EXCEPT", "EXISTS", "EXIT", "EXTERNAL", "FETCH", "FILE", "FILLFACTOR", "FOR",
        "FOREIGN", "FREETEXT", "FREETEXTTABLE", "FROM", "FULL", "FUNCTION", "GOTO", "GRANT", "GROUP", "HAVING",
        "HOLDLOCK", "IDENTITY", "IDENTITY_INSERT", "IDENTITYCOL", "IF", "IN", "INDEX", "INNER", "INSERT",
        "INTERSECT", "INTO", "IS", "JOIN", "KEY", "KILL", "LEFT", "LIKE", "LINENO", "LOAD", "MERGE",
        "NATIONAL", "NOCHECK", "NONCLUSTERED", "NOT", "NULL", "NULLIF", "OF", "OFF", "OFFSETS", "ON", "OPEN",
        "OPENDATASOURCE", "OPENQUERY", "OPENROWSET", "OPENXML", "OPTION", "OR", "ORDER", "OUTER", "OVER",
        "PERCENT", "PIVOT", "PLAN", "PRECISION", "PRIMARY", "PRINT", "PROC", "PROCEDURE", "PUBLIC",
        "RAISERROR", "READ", "READTEXT", "RECONFIGURE", "REFERENCES", "REPLICATION", "RESTORE", "RESTRICT",
        "RETURN", "REVERT", "REVOKE", "RIGHT", "ROLLBACK", "ROWCOUNT", "ROWGUIDCOL", "RULE", "SAVE", "SCHEMA",
        "SECURITYAUDIT", "SELECT", "SEMANTICKEYPHRASETABLE", "SEMANTICSIMILARITYDETAILSTABLE",
        "SEMANTICSIMILARITYTABLE", "SESSION_USER", "SET", "SETUSER", "SHUTDOWN", "SOME", "STATISTICS",
        "SYSTEM_USER", "TABLE", "TABLESAMPLE", "TEXTSIZE", "THEN", "THROW", "TO", "TOP", "TRAN", "TRANSACTION",
        "TRIGGER", "TRUNCATE", "TRY_CONVERT", "TSEQUAL", "UNION", "UNIQUE", "UNPIVOT", "UPDATE", "UPDATETEXT",
        "USE", "USER", "VALUES", "VARYING", "VIEW", "WAITFOR", "WHEN", "WHERE", "WHILE", "WITH", "WITHIN",
        "WRITETEXT"
    };
    // clang-format on
    for (const char* word : words) {
        const std::string upper = word;
        std::string lower = upper;
        for (char& ch : lower)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        // For IF these are "IF ?", "if ?", "IF ? = 1" and "if", a line break and "?". They vary
        // the case and the white space, and the third resembles an assignment, a form that
        // CheckProcCall accepts for an ordinary name ("x = 1").
        for (const std::string& text : {upper + " ?", lower + " ?", upper + " ? = 1", lower + "\n?"}) {
            EXPECT_FALSE(CheckProcCall(text, TMSParser::ClassRef())) << text;
            // Read as a call text, it is no plain call of a procedure by name (or no
            // call text at all).
            std::string name;
            bool plain = false;
            try {
                ParseProcName(name, text, plain, nullptr, TMSParser::ClassRef());
            } catch (const Exception&) {
                // The parser may have set the flag before it raised, so it is reset; a refusal is
                // as good an answer here as "not plain".
                plain = false;
            }
            // Both parts are needed, since a text may be plain and yet name nothing: "EXEC" alone
            // gives an empty name with the flag set.
            EXPECT_FALSE(plain && !name.empty()) << text << " read as a call of " << name;
        }
    }
}

// A call is plain when its arguments are only markers or variables and nothing follows it. A
// literal (p(1)), an argument passed by name (@a = ?) or a second statement makes it not plain,
// though the name is still returned. An overload number directly behind the ";" stays part of the
// name, as in "p;2".
TEST(ProcCall, ParseProcName) {
    struct Case {
        std::string Text;
        std::string Name;
        bool Plain;
        // Whether the first parameter was turned into the return value, which happens for "? ="
        // and for "@r =" alike.
        bool Result;
    };
    const Case cases[] = {
        {"{call dbo.p;2(?)}", "dbo.p;2", true, false},
        {"{? = CALL p(?, ?)}", "p", true, true},
        {"{call p(@a, ?)}", "p", true, false},
        {"{call p(1)}", "p", false, false},
        {"EXEC [dbo].[p] ?, ?", "[dbo].[p]", true, false},
        {"p;2", "p;2", true, false},
        {"? = EXEC p ?", "p", true, true},
        {"EXEC @r = p @a, ?", "p", true, true},
        {"EXEC p @a = ?", "p", false, false},
        {"EXEC p 1", "p", false, false},
        {"EXEC", "", true, false},
        {"p(?)", "p", true, false},
        // A ";" with no number right behind it ends the call's statement: what follows
        // makes the text no plain call.
        {"EXEC p; SELECT ?", "p", false, false},
        {"EXEC p;SELECT ?", "p", false, false},
        {"EXEC p ?; SELECT ?", "p", false, false},
        {"EXEC p;", "p", true, false},
        {"EXEC p; ", "p", true, false},
        {"p; SELECT ?", "p", false, false},
    };
    for (const Case& c : cases) {
        // One reference to receive the result direction and a second to show that no other is
        // touched. They are made anew for each case because the parser writes into them.
        TTDSParamRefs refs(2);
        // A value the parser has to overwrite even when it finds no name, as for "EXEC".
        std::string name = "stale";
        bool plain = false;
        ParseProcName(name, c.Text, plain, &refs, TMSParser::ClassRef());
        EXPECT_EQ(name, c.Name) << c.Text;
        EXPECT_EQ(plain, c.Plain) << c.Text;
        EXPECT_EQ(refs[0].Direction == pdResult, c.Result) << c.Text;
        EXPECT_EQ(refs[1].Direction, pdUnknown) << c.Text;
    }
    // Inside the call escape a ";" must be followed by a number, so "{call p;x}" raises, while in
    // "EXEC p;SELECT ?" the ";" merely ends the statement.
    const std::pair<std::string, std::string> failures[] = {
        {"{call p;x}", "Expected OverloadNo, \"x\" instead"},
        {"(", "Expected ProcName, \"(\" instead"},
        {"{call (?)}", "Expected ProcName, \"(\" instead"},
    };
    for (const auto& [text, message] : failures) {
        std::string name;
        bool plain = false;
        try {
            ParseProcName(name, text, plain, nullptr, TMSParser::ClassRef());
            // Unlike FAIL, this does not leave the test, so the remaining texts are still tried.
            ADD_FAILURE() << text;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // A return-value marker with no parameter to receive it changes nothing.
    std::string name;
    bool plain = false;
    ParseProcName(name, "{? = call p}", plain, nullptr, TMSParser::ClassRef());
    EXPECT_EQ(name, "p");
}

// Splits a name into its parts and fills the gaps: the database passed in serves only when the
// name has none, and the overload number is 1 unless given. So "db.s.p" gives db, s, p and 1
// although "shop" was passed.
TEST(ProcCall, GetProcInfo) {
    const TSQLInfo info(TMSParser::ClassRef());
    TTDSProcInfo p = GetProcInfo("p;3", false, "shop", info);
    EXPECT_EQ(p.Name, "p");
    EXPECT_EQ(p.OverloadNo, 3);
    EXPECT_EQ(p.Database, "shop");
    p = GetProcInfo("db.s.p", false, "shop", info);
    EXPECT_EQ(p.Database, "db");
    EXPECT_EQ(p.Schema, "s");
    EXPECT_EQ(p.Name, "p");
    EXPECT_EQ(p.OverloadNo, 1);
    // With the flag set, an unqualified name goes to master and not to the database passed in.
    EXPECT_EQ(GetProcInfo("p", true, "shop", info).Database, "master");
    // Here an overload number that is not numeric fails as a conversion error, not with the
    // message ParseProcName gives.
    EXPECT_THROW(GetProcInfo("p;x", false, "shop", info), EConvertError);
}

// The literal hangs on the exact type and not on its family: dtString gives a quoted blank but
// dtFixedString 0, and dtInt16 gives 1 but dtInt8 0. Quotes are part of the returned text, so it
// can stand in a statement as it is.
TEST(ProcCall, DefaultLiterals) {
    const std::pair<uint16_t, std::string> cases[] = {
        {dtString, "' '"},
        {dtWideMemo, "' '"},
        {dtInt16, "1"},
        {dtDouble, "1"},
        {dtDecimalBCD, "1"},
        {dtBoolean, "1"},
        {dtVariant, "1"},
        {dtDate, "'01-01-1991'"},
        {dtTime, "'01:01:01'"},
        {dtSQLTimeStampOffset, "'01-01-1991 01:01:01'"},
        {dtBlob, "'0x0'"},
        {dtXml, "'0x0'"},
        {dtGuid, "'{00000000-0000-0000-0000-000000000000}'"},
        {dtFixedString, "0"},
        {dtInt8, "0"},
        {dtExtended, "0"},
        {dtFixedBinaryByRef, "0"},
        {dtTable, "0"},
    };
    for (const auto& [type, literal] : cases)
        EXPECT_EQ(GetDefaultLiteral(type), literal) << type;
}

} // namespace
} // namespace tessaly
