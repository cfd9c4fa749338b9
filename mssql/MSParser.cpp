#include "mssql/MSParser.h"

#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {

constexpr TLexemEntry CMSKeywords[] = {
    {"ALTER", lxAlter},
    {"CALL", lxCall},
    {"COMPUTE", lxCompute},
    {"CREATE", lxCreate},
    {"CROSS", lxCross},
    {"DECLARE", lxDeclare},
    {"DEFAULT", lxDefault},
    {"EXEC", lxExec},
    {"FUNCTION", lxFunction},
    {"GO", lxGo},
    {"OPTION", lxOption},
    {"PROC", lxProc},
    {"PROCEDURE", lxProcedure},
    {"REPLACE", lxReplace},
    {"RULE", lxRule},
    {"TABLE", lxTable},
    {"TOP", lxTop},
    {"TRIGGER", lxTrigger},
    {"VIEW", lxView},
    {"MERGE", lxMerge},
};

// The order in which these clauses may follow one another in a SELECT. UNION and
// MINUS start no clause here; COMPUTE, FOR and OPTION do.
constexpr int32_t CMSClauses[] = {lxWhere, lxGroup, lxHaving, lxOrder, lxCompute, lxFor, lxOption};

struct TMSLists {
    TLexemList Keywords;
    TClauseList Clauses;
};

TUnitObject<TMSLists> GMSLists{"The SQL Server lexeme lists", "MSParser"};

} // namespace

TLexemList* MSSQLKeywords() {
    return &GMSLists.Get().Keywords;
}

TClauseList* MSSQLClauses() {
    return &GMSLists.Get().Clauses;
}

void MSParserInitialize() {
    auto lists = std::make_unique<TMSLists>();
    lists->Keywords.Assign(*SQLKeywords());
    for (const TLexemEntry& entry : CMSKeywords)
        lists->Keywords.Add(entry.Key, entry.Code);
    lists->Keywords.Sort();
    // Built here, once, before any lexer on any thread looks a word up.
    lists->Keywords.BuildLengthIndex();
    for (const int32_t code : CMSClauses)
        lists->Clauses.Add(code);
    GMSLists.Start(std::move(lists));
}

void MSParserFinalize() {
    GMSLists.Stop();
}

// ---- TMSParser ---------------------------------------------------------------------

void TMSParser::InitParser() {
    TSQLParser::InitParser();
    SetKeywordList(MSSQLKeywords());
    SetClauseList(MSSQLClauses());
    SetCommentBegin("/*");
    SetCommentEnd("*/");
    // The server nests block comments: "/* a /* :b */ c */" is one comment, and nothing
    // inside it is a marker.
    SetNestedComments(true);
}

bool TMSParser::IsIdentQuote(char ch) {
    return ch == '"' || ch == '[' || ch == ']';
}

void TMSParser::ToRightQuote(char quote) {
    if (quote != '[') {
        TSQLParser::ToRightQuote(quote);
        return;
    }
    for (;;) {
        TSQLParser::ToRightQuote(']');
        if (FPos >= FTextLength || GetChar(FPos + 1) != ']')
            return;
        FPos += 2;
    }
}

bool TMSParser::IsSelectModifier(int32_t code) {
    if (code != lxTop)
        return TSQLParser::IsSelectModifier(code);
    std::string lexem;
    if (GetNext(lexem) != lcNumber)
        StepBack();
    return true;
}

} // namespace tessaly
