#pragma once
// The SQL lexer, and the editing of the main SELECT's FROM, WHERE and ORDER BY
// clauses built on it.
//
// TSQLParser is the base lexer with SQL character classes (single-quoted strings,
// double-quoted identifiers, "--" comments, "#" and "$" in names), the SQL symbol
// and keyword tables and the clause keywords in statement order. The SQL Server
// lexer derives from it.
//
// The clause functions do not parse SQL into a tree: they walk the lexemes of the
// main SELECT (passing over brackets and common table expressions), note character
// positions and cut or insert text.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/QvParser.h"

namespace tessaly {

namespace QvSQLParserConsts {
constexpr const char* SListIndexError = "List index out of bounds (%d)";
} // namespace QvSQLParserConsts

// Keyword codes of the SQL lexer that the clause editing and its callers use.
constexpr int32_t lxAll = 100;
constexpr int32_t lxAnd = 101;
constexpr int32_t lxAsc = 103;
constexpr int32_t lxBy = 105;
constexpr int32_t lxCase = 106;
constexpr int32_t lxDesc = 110;
constexpr int32_t lxDistinct = 111;
constexpr int32_t lxEnd = 113;
constexpr int32_t lxFor = 116;
constexpr int32_t lxFrom = 117;
constexpr int32_t lxFull = 118;
constexpr int32_t lxGroup = 119;
constexpr int32_t lxHaving = 120;
constexpr int32_t lxInner = 121;
constexpr int32_t lxJoin = 126;
constexpr int32_t lxLeft = 127;
constexpr int32_t lxMinus = 130;
constexpr int32_t lxOffset = 132;
constexpr int32_t lxOr = 135;
constexpr int32_t lxOrder = 136;
constexpr int32_t lxOuter = 138;
constexpr int32_t lxRight = 145;
constexpr int32_t lxSelect = 148;
constexpr int32_t lxUnion = 153;
constexpr int32_t lxWhere = 156;
constexpr int32_t lxWith = 157;
constexpr int32_t lxFirst = 164;
constexpr int32_t lxSemicolon = 17;

// Clause keyword codes in statement order.
class TClauseList {
public:
    int32_t GetCount() const { return static_cast<int32_t>(FItems.size()); }
    int32_t GetItem(int32_t index) const;
    void SetItem(int32_t index, int32_t code);
    int32_t Add(int32_t code);
    int32_t IndexOf(int32_t code) const;

private:
    std::vector<int32_t> FItems;
};

class TSQLParser;
using TSQLParserClass = TLexerClass<TSQLParser>;

class TSQLParser : public TParser {
    TESSALY_CLASS(TSQLParser, TParser)
public:
    static std::unique_ptr<TSQLParser> Create(const std::string& text) {
        return Construct(std::unique_ptr<TSQLParser>(new TSQLParser()), text);
    }
    static std::unique_ptr<TSQLParser> CreateFromStream(TStream* stream, int64_t size, Encoding* encoding) {
        return ConstructFromStream(std::unique_ptr<TSQLParser>(new TSQLParser()), stream, size, encoding);
    }
    // Declared here too: the inherited one would make a lexer of the base class.
    static std::unique_ptr<TSQLParser> CreateFromStreamToEnd(TStream* stream, Encoding* encoding) {
        return CreateFromStream(stream, -1, encoding);
    }
    static TSQLParserClass ClassRef() { return TSQLParserClass::Of<TSQLParser>(); }

    // FULL, INNER, JOIN, LEFT, OUTER, RIGHT: words the table-list reader skips.
    virtual bool IsJoinKeyword(int32_t code);
    virtual bool IsNonStringLexem(int32_t code);
    // ALL and DISTINCT: words a select-list reader skips.
    virtual bool IsSelectModifier(int32_t code);
    virtual bool IsExtendedSyntax();
    // A name the select-list reader takes for an expression, not a column:
    // exactly "NULL".
    virtual bool IsConstantName(const std::string& text) const;
    virtual bool IsExtendedLexem(int32_t code);

    bool IsClauseLexem(int32_t code) const;
    // -2 when either code is no clause keyword, else -1, 0 or 1 as code1's clause
    // comes before, with or after code2's.
    int32_t CompareClauses(int32_t code1, int32_t code2) const;
    TClauseList* ClauseList() const { return FClauseList; }

protected:
    TSQLParser() = default;

    void InitParser() override;
    // Vertical tab, form feed and backspace too: the server skips them between tokens.
    bool IsBlank(char ch) override;
    bool IsAlpha(char ch) override;
    bool IsStringQuote(char ch) override;
    bool IsIdentQuote(char ch) override;
    bool IsInlineComment(char ch, int32_t pos) override;

    void SetClauseList(TClauseList* list) { FClauseList = list; }

private:
    TClauseList* FClauseList = nullptr;
};

// Process-wide SQL tables, built by the unit's initialisation.
TLexemList* SQLSymbols();
TLexemList* SQLKeywords();
TClauseList* SQLClauses();

void QvSQLParserInitialize();
void QvSQLParserFinalize();

// Clause editing. Each creates a lexer of parserClass over sql, and frees it
// before returning. MacroChar marks a macro name: a keyword right after it
// ("&WHERE") neither starts nor ends a clause.
std::string GetClause(const std::string& sql, TSQLParserClass parserClass, bool omitComment,
                      int32_t clauseCode, const std::string& macroChar);
std::string GetFromClause(const std::string& sql, TSQLParserClass parserClass, bool omitComment,
                          const std::string& macroChar);
std::string GetWhereClause(const std::string& sql, TSQLParserClass parserClass, bool omitComment,
                           const std::string& macroChar);
std::string GetOrderByClause(const std::string& sql, TSQLParserClass parserClass);
// The 1-based bounds of the existing condition (startPos > endPos: none) and the
// condition prepared for insertion at endPos + 1; -1 and -1 without a main SELECT.
void GetWhereConditionBounds(const std::string& sql, std::string& condition, TSQLParserClass parserClass,
                             bool omitComment, const std::string& macroChar, int32_t& startPos,
                             int32_t& endPos);
std::string AddWhereCondition(const std::string& sql, const std::string& condition,
                              TSQLParserClass parserClass, bool omitComment, const std::string& macroChar);
std::string SetWhereCondition(const std::string& sql, const std::string& condition,
                              TSQLParserClass parserClass, bool omitComment, const std::string& macroChar);
std::string ReplaceWhereClause(const std::string& sql, const std::string& newCondition,
                               TSQLParserClass parserClass, bool omitComment);
std::string SetOrderByClause(const std::string& sql, const std::string& fields, TSQLParserClass parserClass);

} // namespace tessaly
