// The SQL lexer and the clause editing of the main SELECT over outside SQL text and
// an outside condition (the input split at its first zero byte): every read moves
// forward, the bounds found lie inside the text, and nothing reads or writes past it.

#include <string>

#include "FuzzUtil.h"
#include "runtime/QvSQLParser.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view sqlPart, conditionPart;
    fuzz::SplitAtZero(fuzz::AsText(data, size), sqlPart, conditionPart);
    const std::string sql(sqlPart), condition(conditionPart);
    const TSQLParserClass cls = TSQLParser::ClassRef();

    try {
        std::unique_ptr<TSQLParser> parser = TSQLParser::Create(sql);
        std::string lexem;
        size_t n = 0;
        while (parser->GetNext(lexem) != lcEnd)
            fuzz::Check(++n <= sql.size() + 1, "the SQL lexer does not reach the end");
    } catch (const Exception&) {
        return 0; // a character the lexer refuses: so does every editing function
    }
    GetFromClause(sql, cls, true, "&");
    GetWhereClause(sql, cls, false, "&");
    GetOrderByClause(sql, cls);
    std::string prepared;
    int32_t start = 0, end = 0;
    GetWhereConditionBounds(sql, prepared, cls, true, "&", start, end);
    fuzz::Check(start == -1 || (start >= 1 && end >= start - 1 && end <= static_cast<int32_t>(sql.size())),
                "condition bounds inside the text");
    // The condition is outside text too: a character the lexer refuses in it is an
    // error of the call, nothing worse.
    try {
        AddWhereCondition(sql, condition, cls, false, "&");
        SetWhereCondition(sql, condition, cls, true, "&");
        ReplaceWhereClause(sql, condition, cls, false);
        SetOrderByClause(sql, condition, cls);
    } catch (const Exception&) {
    }
    return 0;
}
