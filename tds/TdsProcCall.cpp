#include "tds/TdsProcCall.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string_view>

#include "datatypes/QvDataTypeMap.h"
#include "runtime/QvDateFunctions.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"
#include "tds/TdsConsts.h"

namespace tessaly {

using namespace TdsConsts;

namespace {

// The words of the server's own statements and clauses (its reserved words, with THROW
// and WITHIN, which begin a statement or a clause without being reserved). None of them
// names a procedure called without EXEC: "IF ? > 0 ..." or "PRINT ?" is a statement,
// while a procedure of such a name is reached only by a quoted name ([if]) or EXEC.
// Sorted, upper case.
// clang-format off
constexpr std::string_view CStatementWords[] = {
    "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "AUTHORIZATION", "BACKUP", "BEGIN", "BETWEEN", "BREAK",
    "BROWSE", "BULK", "BY", "CASCADE", "CASE", "CHECK", "CHECKPOINT", "CLOSE", "CLUSTERED", "COALESCE",
    "COLLATE", "COLUMN", "COMMIT", "COMPUTE", "CONSTRAINT", "CONTAINS", "CONTAINSTABLE", "CONTINUE", "CONVERT",
    "CREATE", "CROSS", "CURRENT", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER",
    "CURSOR", "DATABASE", "DBCC", "DEALLOCATE", "DECLARE", "DEFAULT", "DELETE", "DENY", "DESC", "DISK",
    "DISTINCT", "DISTRIBUTED", "DOUBLE", "DROP", "DUMP", "ELSE", "END", "ERRLVL", "ESCAPE", "EXCEPT", "EXEC",
    "EXECUTE", "EXISTS", "EXIT", "EXTERNAL", "FETCH", "FILE", "FILLFACTOR", "FOR", "FOREIGN", "FREETEXT",
    "FREETEXTTABLE", "FROM", "FULL", "FUNCTION", "GOTO", "GRANT", "GROUP", "HAVING", "HOLDLOCK", "IDENTITY",
    "IDENTITYCOL", "IDENTITY_INSERT", "IF", "IN", "INDEX", "INNER", "INSERT", "INTERSECT", "INTO", "IS",
    "JOIN", "KEY", "KILL", "LEFT", "LIKE", "LINENO", "LOAD", "MERGE", "NATIONAL", "NOCHECK", "NONCLUSTERED",
    "NOT", "NULL", "NULLIF", "OF", "OFF", "OFFSETS", "ON", "OPEN", "OPENDATASOURCE", "OPENQUERY", "OPENROWSET",
    "OPENXML", "OPTION", "OR", "ORDER", "OUTER", "OVER", "PERCENT", "PIVOT", "PLAN", "PRECISION", "PRIMARY",
    "PRINT", "PROC", "PROCEDURE", "PUBLIC", "RAISERROR", "READ", "READTEXT", "RECONFIGURE", "REFERENCES",
    "REPLICATION", "RESTORE", "RESTRICT", "RETURN", "REVERT", "REVOKE", "RIGHT", "ROLLBACK", "ROWCOUNT",
    "ROWGUIDCOL", "RULE", "SAVE", "SCHEMA", "SECURITYAUDIT", "SELECT", "SEMANTICKEYPHRASETABLE",
    "SEMANTICSIMILARITYDETAILSTABLE", "SEMANTICSIMILARITYTABLE", "SESSION_USER", "SET", "SETUSER", "SHUTDOWN",
    "SOME", "STATISTICS", "SYSTEM_USER", "TABLE", "TABLESAMPLE", "TEXTSIZE", "THEN", "THROW", "TO", "TOP",
    "TRAN", "TRANSACTION", "TRIGGER", "TRUNCATE", "TRY_CONVERT", "TSEQUAL", "UNION", "UNIQUE", "UNPIVOT",
    "UPDATE", "UPDATETEXT", "USE", "USER", "VALUES", "VARYING", "VIEW", "WAITFOR", "WHEN", "WHERE", "WHILE",
    "WITH", "WITHIN", "WRITETEXT"
};
// clang-format on

bool IsKeywordCode(int32_t code) {
    return code > 28;
}

// A name part: a plain or quoted identifier, or the separators between parts.
bool IsNamePart(int32_t code, const std::string& lexem) {
    return code == lcIdent || lexem == "." || lexem == "[" || lexem == "]";
}

void MarkResultParam(TTDSParamRefs* paramRefs) {
    if (paramRefs != nullptr && !paramRefs->empty())
        (*paramRefs)[0].Direction = pdResult;
}

[[noreturn]] void RaiseExpected(const char* message, const std::string& lexem) {
    throw Exception(FormatArgs, message, lexem.c_str());
}

// The name steps both call forms share: a blank after the name ends it (state 4),
// name parts build it, ";" leads to the overload number (state 2). False when the
// lexeme is none of these.
bool TakeNamePart(int32_t code, const std::string& lexem, std::string& name, int& state) {
    if (code == lcBlank) {
        if (!name.empty())
            state = 4;
    } else if (IsNamePart(code, lexem)) {
        name += lexem;
    } else if (lexem == ";") {
        name += lexem;
        state = 2;
    } else {
        return false;
    }
    return true;
}

void TakeOverloadNo(int32_t code, const std::string& lexem, std::string& name, int& state) {
    if (code != lcNumber)
        RaiseExpected(SExpectedOverloadNo, lexem);
    name += lexem;
    state = 4;
}

// Inside the call escape: "{[? =] call name[;n][(args)]}".
void ParseEscapedCall(TSQLParser& parser, std::string& name, bool& isPlainCall, TTDSParamRefs* paramRefs) {
    int state = 0;
    std::string lexem;
    int32_t code;
    while ((code = parser.GetNext(lexem)) != lcEnd) {
        switch (state) {
        case 0:
            if (UpperCase(lexem) == "CALL")
                state = 1;
            else if (lexem == "=")
                MarkResultParam(paramRefs);
            break;
        case 1:
            if (TakeNamePart(code, lexem, name, state))
                break;
            if (name.empty())
                RaiseExpected(SExpectedProcName, lexem);
            if (lexem == "(" || lexem == "?") {
                state = 4;
                break;
            }
            isPlainCall = false;
            return;
        case 2:
            TakeOverloadNo(code, lexem, name, state);
            break;
        default: // 4: the arguments
            if (code == lcBlank || lexem == "(" || lexem == ")" || lexem == "," || lexem == ";" ||
                lexem == "?")
                break;
            if (lexem == "@") {
                const int32_t next = parser.GetNext(lexem);
                if (next == lcIdent || next == lcNumber || IsKeywordCode(next))
                    break;
            }
            isPlainCall = false;
            return;
        }
    }
}

// After "name;": a number right behind the ";" is the procedure's number. Anything else
// means the ";" ended the call's statement, which is then no call by name unless only
// blanks follow (state 5); the ";" is no part of the name.
void TakeOverloadNoOrEnd(int32_t code, const std::string& lexem, std::string& name, int& state,
                         bool& isPlainCall) {
    if (code == lcNumber) {
        name += lexem;
        state = 4;
        return;
    }
    name.pop_back();
    state = 5;
    if (code != lcBlank)
        isPlainCall = false;
}

// "[? =] EXEC[UTE] name[;n] args" or a bare "name[;n] args".
void ParseExecCall(TSQLParser& parser, std::string& name, bool& isPlainCall, TTDSParamRefs* paramRefs) {
    int state = 0;
    bool atSeen = false;
    std::string lexem;
    int32_t code;
    while ((code = parser.GetNext(lexem)) != lcEnd) {
        const std::string upper = UpperCase(lexem);
        switch (state) {
        case 0:
            if (code == lcBlank || upper == "CREATE") {
            } else if (upper == "EXEC" || upper == "EXECUTE") {
                state = 1;
            } else if (name.empty() && IsStatementWord(upper)) {
                // "IF ? > 0 EXEC p ?": a statement that calls, not a call by name.
                isPlainCall = false;
                return;
            } else if (IsNamePart(code, lexem)) {
                name += lexem;
            } else if (lexem == ";") {
                name += lexem;
                state = 2;
            } else if (lexem == "?") {
                if (!name.empty())
                    return;
                state = 3;
            } else if (name.empty()) {
                RaiseExpected(SExpectedProcName, lexem);
            } else if (lexem == "(") {
                state = 4;
            } else {
                isPlainCall = false;
                return;
            }
            break;
        case 1:
            if (name.empty() && (upper == "EXEC" || upper == "EXECUTE"))
                break; // "? = EXEC p": the return value came first
            if (TakeNamePart(code, lexem, name, state))
                break;
            if (lexem == "?" || lexem == "@") {
                state = name.empty() ? 3 : 4;
                atSeen = lexem == "@";
                break;
            }
            if (name.empty())
                RaiseExpected(SExpectedProcName, lexem);
            isPlainCall = false;
            return;
        case 2:
            TakeOverloadNoOrEnd(code, lexem, name, state, isPlainCall);
            if (!isPlainCall)
                return;
            break;
        case 5: // behind the ";" that ended the call
            if (code != lcBlank) {
                isPlainCall = false;
                return;
            }
            break;
        case 3: // the return value: "? =" or "@var ="
            if (lexem == "=") {
                state = 1;
                MarkResultParam(paramRefs);
            } else {
                atSeen = false;
            }
            break;
        default: // 4: the arguments
            if (code == lcBlank || lexem == "(" || lexem == ")" || lexem == "," || lexem == ";" ||
                lexem == "?") {
            } else if (lexem == "@") {
                atSeen = true;
            } else if (atSeen) {
                atSeen = false; // the name of a named marker
            } else {
                isPlainCall = false;
                return;
            }
            break;
        }
    }
    // "EXEC p;" ends with the statement's ";", no part of the name.
    if (state == 2)
        name.pop_back();
}

} // namespace

bool IsStatementWord(const std::string& upper) {
    return std::binary_search(std::begin(CStatementWords), std::end(CStatementWords),
                              std::string_view(upper));
}

std::unique_ptr<TSQLParser> CreateTextLexer(TSQLParserClass parserClass, const std::string& text,
                                            bool omitBlank) {
    std::unique_ptr<TSQLParser> parser = parserClass.Create(text);
    parser->SetOmitBlank(omitBlank);
    parser->SetOmitComment(true);
    parser->SetQuotedString(true);
    parser->SetDecSeparator('.');
    return parser;
}

bool CheckProcCall(const std::string& text, TSQLParserClass parserClass) {
    std::unique_ptr<TSQLParser> parser = CreateTextLexer(parserClass, text, true);
    std::string lexem;
    bool first = true;
    for (;;) {
        const int32_t code = parser->GetNext(lexem);
        if (code == lcEnd)
            return false;
        const std::string upper = UpperCase(lexem);
        if (code != lcString && code != lcIdent) {
            if (upper == "DECLARE" || upper == "DELETE" || upper == "INSERT" || upper == "SELECT" ||
                upper == "UPDATE" || upper == "CREATE")
                return false;
            if (upper == "EXEC" || upper == "EXECUTE" || upper == "CALL")
                return true;
        }
        // "name ?" or "name = ..." calls the procedure of that name, unless the name is
        // one of the server's statement words ("IF ? > 0 ...", "PRINT ?", "RETURN ?").
        if (first && ((code == lcIdent && !IsStatementWord(upper)) || lexem == "?")) {
            const int32_t next = parser->GetNext(lexem);
            return next != lcEnd && (lexem == "=" || lexem == "?");
        }
        first = false;
    }
}

void ParseProcName(std::string& name, const std::string& text, bool& isPlainCall, TTDSParamRefs* paramRefs,
                   TSQLParserClass parserClass) {
    name.clear();
    isPlainCall = true;
    if (text.size() > 1 && text.front() == '{' && text.back() == '}') {
        std::unique_ptr<TSQLParser> parser =
            CreateTextLexer(parserClass, text.substr(1, text.size() - 2), false);
        ParseEscapedCall(*parser, name, isPlainCall, paramRefs);
    } else {
        std::unique_ptr<TSQLParser> parser = CreateTextLexer(parserClass, text, false);
        ParseExecCall(*parser, name, isPlainCall, paramRefs);
    }
}

TTDSProcInfo GetProcInfo(const std::string& procName, bool useMaster, const std::string& currentDatabase,
                         const TSQLInfo& sqlInfo) {
    TSQLObjectInfo parts;
    sqlInfo.SplitObjectName(procName, parts);
    TTDSProcInfo info;
    info.Catalog = parts.Catalog;
    info.Schema = sqlInfo.NormalizeName(parts.Schema, false, true);
    std::string name = sqlInfo.NormalizeName(parts.Name, false, true);
    const size_t semicolon = name.find(';');
    if (semicolon != std::string::npos) {
        const std::string number = name.substr(semicolon + 1);
        if (!TryStrToInt(number, info.OverloadNo))
            throw EConvertError(FormatArgs, QvDateConsts::SInvalidInteger, number.c_str());
        name.resize(semicolon);
    }
    info.Name = name;
    if (!info.Catalog.empty())
        info.Database = sqlInfo.NormalizeName(info.Catalog, false, true);
    else
        info.Database = useMaster ? "master" : currentDatabase;
    return info;
}

std::string GetDefaultLiteral(uint16_t dataType) {
    switch (dataType) {
    case dtString:
    case dtStringByRef:
    case dtWideString:
    case dtWideStringByRef:
    case dtMemo:
    case dtWideMemo:
        return "' '";
    case dtCurrency:
    case dtDecimalCurrency:
    case dtDecimalBCD:
    case dtBoolean:
    case dtVariant:
        return "1";
    case dtDate:
        return "'01-01-1991'";
    case dtTime:
        return "'01:01:01'";
    case dtDateTime:
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset:
        return "'01-01-1991 01:01:01'";
    case dtFixedBinary:
    case dtVarBinary:
    case dtVarBinaryByRef:
    case dtBlob:
    case dtXml:
        return "'0x0'";
    case dtGuid:
        return "'{00000000-0000-0000-0000-000000000000}'";
    default:
        // 8 (dtInt16) to 16 (dtDouble) are numbers.
        return dataType >= 8 && dataType <= 16 ? "1" : "0";
    }
}

} // namespace tessaly
