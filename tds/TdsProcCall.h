#pragma once
// What a statement text says about procedure calls, read without sending anything:
// whether it calls a procedure, which one and whether the call is plain enough to go
// out as an RPC by name, the parts of a procedure name, and the literal that stands
// for a parameter in a describe-only statement.

#include <cstdint>
#include <memory>
#include <string>

#include "dataset/QvSQLInfo.h"
#include "runtime/QvSQLParser.h"
#include "tds/TdsProtocol.h"

namespace tessaly {

// A lexer over a statement text as the request writers read it: comments skipped,
// quotes kept in the lexeme text, "." as the decimal separator; blanks returned
// unless omitBlank.
std::unique_ptr<TSQLParser> CreateTextLexer(TSQLParserClass parserClass, const std::string& text,
                                            bool omitBlank);

// True when the text calls a procedure: EXEC, EXECUTE or CALL before any DECLARE,
// DELETE, INSERT, SELECT, UPDATE or CREATE, or a first name or "?" followed by "=" or
// "?".
bool CheckProcCall(const std::string& text, TSQLParserClass parserClass);

// The procedure a call text names ("{call p;2(?)}", "EXEC [dbo].[p] ?, ?", "? = EXEC p",
// "p;2"), and whether the arguments are only markers or named markers (IsPlainCall),
// so that the call can go out as an RPC by name. A return-value marker makes the
// first parameter of paramRefs (when there is one) the result parameter. Raises
// "Expected ProcName, ..." and "Expected OverloadNo, ..." naming the lexeme found.
void ParseProcName(std::string& name, const std::string& text, bool& isPlainCall, TTDSParamRefs* paramRefs,
                   TSQLParserClass parserClass);

struct TTDSProcInfo {
    std::string Catalog;
    std::string Database;
    std::string Schema;
    std::string Name;
    int32_t OverloadNo = 1;
};

// procName split by the naming rules: catalog, schema and name (unquoted), the
// overload number after ";" (1 without one); the database is the catalog when given,
// else "master" when useMaster, else currentDatabase.
TTDSProcInfo GetProcInfo(const std::string& procName, bool useMaster, const std::string& currentDatabase,
                         const TSQLInfo& sqlInfo);

// Whether an upper-case word is one of the server's statement and clause words (its
// reserved words, THROW and WITHIN): a name spelled so is written bracketed.
bool IsStatementWord(const std::string& upper);

// The SQL literal that stands for a parameter of the data type in describe-only
// statements.
std::string GetDefaultLiteral(uint16_t dataType);

} // namespace tessaly
