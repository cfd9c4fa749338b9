#include "dataset/MemDataBoolParser.h"

#include <iterator>

#include "dataset/MemData.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {

constexpr TLexemEntry CBoolSymbols[] = {
    {"=", blEqual},         {">", blMore},           {"<", blLess},        {">=", blMoreEqual},
    {"<=", blLessEqual},    {"<>", blNoEqual},       {"(", blLeftBracket}, {")", blRightBracket},
    {"-", blMinus},         {"+", blPlus},           {"*", blMul},         {"/", blDiv},
    {"[", blLeftSqBracket}, {"]", blRightSqBracket},
};

constexpr TLexemEntry CBoolKeywords[] = {
    {"AND", blAnd},
    {"FALSE", blFalse},
    {"IS", blIs},
    {"LIKE", blLike},
    {"NOT", blNot},
    {"NULL", blNull},
    {"OR", blOr},
    {"TRUE", blTrue},
    {"IN", blIn},
    {"LOWER", blLower},
    {"UPPER", blUpper},
    {"BETWEEN", blBetween},
    {"YEAR", blYear},
    {"MONTH", blMonth},
    {"DAY", blDay},
    {"HOUR", blHour},
    {"MINUTE", blMinute},
    {"SECOND", blSecond},
    {"GETDATE", blGetDate},
    {"DATE", blDate},
    {"TIME", blTime},
    {"TRIM", blTrim},
    {"TRIMLEFT", blTrimLeft},
    {"TRIMRIGHT", blTrimRight},
    {"SUBSTRING", blSubstring},
    {"SUBSTR", blSubstring},
};

struct TBoolLexems {
    TLexemList Symbols;
    TLexemList Keywords;
};

TUnitObject<TBoolLexems> GBoolLexems{"The filter lexeme tables", "MemData"};

} // namespace

TLexemList* BoolSymbolLexems() {
    return &GBoolLexems.Get().Symbols;
}

TLexemList* BoolKeywordLexems() {
    return &GBoolLexems.Get().Keywords;
}

void MemDataInitialize() {
    StartWaitProc = nullptr;
    StopWaitProc = nullptr;
    TextHookFunc = nullptr;
    auto lexems = std::make_unique<TBoolLexems>();
    FillLexemList(lexems->Symbols, CBoolSymbols, std::size(CBoolSymbols));
    FillLexemList(lexems->Keywords, CBoolKeywords, std::size(CBoolKeywords));
    GBoolLexems.Start(std::move(lexems));
    RefreshIteration.store(1, std::memory_order_relaxed);
}

void MemDataFinalize() {
    GBoolLexems.Stop();
}

void TBoolParser::InitParser() {
    TParser::InitParser();
    SetSymbolList(BoolSymbolLexems());
    SetKeywordList(BoolKeywordLexems());
    NoStringQuotes = false;
}

bool TBoolParser::IsStringQuote(char ch) {
    return !NoStringQuotes && TParser::IsStringQuote(ch);
}

void TBoolParser::ToRightQuote(char quote) {
    while (FPos <= FTextLength) {
        const char ch = GetChar(FPos);
        if (ch == '\'' && GetChar(FPos + 1) == '\'') {
            FPos += 2;
            continue;
        }
        if (ch == quote)
            return;
        ++FPos;
    }
}

} // namespace tessaly
