#pragma once
// The SQL lexer for SQL Server text: the SQL lexer with the Transact-SQL words,
// SQL Server's clause order, names quoted in square brackets as well as in double
// quotes, block comments that nest, and TOP as a select-list modifier.
//
// Inside square brackets "]]" stands for one "]" (as the server reads it), so a
// bracketed name that holds "]" stays one identifier and nothing inside it (such as
// ":x") is ever taken for a parameter marker.

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/QvSQLParser.h"

namespace tessaly {

// Keyword codes of the Transact-SQL words. 108 and 159 to 162 are free codes of the
// shared numbering below 1000; 1000 to 1014 exist only in this lexer's list.
constexpr int32_t lxDeclare = 108;
constexpr int32_t lxCall = 159;
constexpr int32_t lxCreate = 160;
constexpr int32_t lxExec = 161;
constexpr int32_t lxMerge = 162;
constexpr int32_t lxAlter = 1000;
constexpr int32_t lxCompute = 1001;
constexpr int32_t lxCross = 1002;
constexpr int32_t lxDefault = 1003;
constexpr int32_t lxFunction = 1004;
constexpr int32_t lxGo = 1005;
constexpr int32_t lxOption = 1006;
constexpr int32_t lxProc = 1007;
constexpr int32_t lxProcedure = 1008;
constexpr int32_t lxReplace = 1009;
constexpr int32_t lxRule = 1010;
constexpr int32_t lxTable = 1011;
constexpr int32_t lxTop = 1012;
constexpr int32_t lxTrigger = 1013;
constexpr int32_t lxView = 1014;

class TMSParser : public TSQLParser {
    TESSALY_CLASS(TMSParser, TSQLParser)
public:
    static std::unique_ptr<TMSParser> Create(const std::string& text) {
        return Construct(std::unique_ptr<TMSParser>(new TMSParser()), text);
    }
    static std::unique_ptr<TMSParser> CreateFromStream(TStream* stream, int64_t size, Encoding* encoding) {
        return ConstructFromStream(std::unique_ptr<TMSParser>(new TMSParser()), stream, size, encoding);
    }
    // Declared here too: the inherited one would make a lexer of the base class.
    static std::unique_ptr<TMSParser> CreateFromStreamToEnd(TStream* stream, Encoding* encoding) {
        return CreateFromStream(stream, -1, encoding);
    }
    static TSQLParserClass ClassRef() { return TSQLParserClass::Of<TMSParser>(); }

    // TOP also takes the number right behind it (TOP 10); anything else there, such
    // as the bracket of TOP (10), is left for the next read.
    bool IsSelectModifier(int32_t code) override;

protected:
    TMSParser() = default;

    void InitParser() override;
    bool IsIdentQuote(char ch) override;
    void ToRightQuote(char quote) override;
};

// The process-wide SQL Server lists, built by the unit's initialisation.
TLexemList* MSSQLKeywords();
TClauseList* MSSQLClauses();

void MSParserInitialize();
void MSParserFinalize();

} // namespace tessaly
