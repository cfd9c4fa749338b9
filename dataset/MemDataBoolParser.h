#pragma once
// The lexer of the record set's filter language and of its sort order texts: the
// base lexer with the filter symbols and keywords, and strings in which a doubled
// apostrophe never ends the string.

#include <memory>
#include <string>

#include "runtime/QvParser.h"

namespace tessaly {

// Codes of the filter symbols and keywords.
// clang-format off
constexpr int32_t blEqual = 1, blMore = 2, blLess = 3, blMoreEqual = 4, blLessEqual = 5, blNoEqual = 6;
constexpr int32_t blLeftBracket = 7, blInList = 8, blRightBracket = 9, blMinus = 10, blPlus = 11;
constexpr int32_t blMul = 12, blDiv = 13, blLeftSqBracket = 14, blRightSqBracket = 15;
constexpr int32_t blAnd = 16, blFalse = 17, blIs = 18, blLike = 19, blNot = 20, blNull = 21, blOr = 22;
constexpr int32_t blTrue = 23, blIn = 24, blLower = 25, blUpper = 26, blBetween = 27, blYear = 28;
constexpr int32_t blMonth = 29, blDay = 30, blHour = 31, blMinute = 32, blSecond = 33, blGetDate = 34;
constexpr int32_t blDate = 35, blTime = 36, blTrim = 37, blTrimLeft = 38, blTrimRight = 39;
constexpr int32_t blSubstring = 40;
// clang-format on

class TBoolParser : public TParser {
    TESSALY_CLASS(TBoolParser, TParser)
public:
    static std::unique_ptr<TBoolParser> Create(const std::string& text) {
        return Construct(std::unique_ptr<TBoolParser>(new TBoolParser()), text);
    }
    static std::unique_ptr<TBoolParser> CreateFromStream(TStream* stream, int64_t size, Encoding* encoding) {
        return ConstructFromStream(std::unique_ptr<TBoolParser>(new TBoolParser()), stream, size, encoding);
    }

    // While set, no character opens a string constant.
    bool NoStringQuotes = false;

protected:
    TBoolParser() = default;
    void InitParser() override;
    bool IsStringQuote(char ch) override;
    // To the next quote character, stepping over every pair of adjacent apostrophes.
    void ToRightQuote(char quote) override;
};

// The process-wide tables, built by the MemData unit.
TLexemList* BoolSymbolLexems();
TLexemList* BoolKeywordLexems();

void MemDataInitialize();
void MemDataFinalize();

} // namespace tessaly
