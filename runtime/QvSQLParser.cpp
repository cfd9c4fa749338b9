#include "runtime/QvSQLParser.h"

#include <algorithm>

#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {

constexpr TLexemEntry CSQLSymbols[] = {
    {"(", 8},  {")", 9},  {"*", 10}, {",", 12}, {".", 14}, {"/", 15},
    {":", 16}, {";", 17}, {"=", 19}, {"?", 21}, {"@", 22},
};

// Codes 108 and 159 to 162 belong to keywords the SQL Server lexer adds.
constexpr TLexemEntry CSQLKeywords[] = {
    {"ALL", 100},      {"AND", 101},       {"AS", 102},     {"ASC", 103},      {"BEGIN", 104},
    {"BY", 105},       {"CASE", 106},      {"COMMIT", 107}, {"DELETE", 109},   {"DESC", 110},
    {"DISTINCT", 111}, {"ELSE", 112},      {"END", 113},    {"EXECUTE", 114},  {"FETCH", 115},
    {"FOR", 116},      {"FROM", 117},      {"FULL", 118},   {"GROUP", 119},    {"HAVING", 120},
    {"INNER", 121},    {"INSERT", 122},    {"INTO", 124},   {"IS", 125},       {"JOIN", 126},
    {"LEFT", 127},     {"LIMIT", 128},     {"LOCK", 129},   {"MINUS", 130},    {"NOT", 131},
    {"OFFSET", 132},   {"ON", 133},        {"OR", 135},     {"ORDER", 136},    {"OUTER", 138},
    {"RELEASE", 143},  {"RETURNING", 144}, {"RIGHT", 145},  {"ROLLBACK", 146}, {"SAVEPOINT", 147},
    {"SELECT", 148},   {"SET", 149},       {"THEN", 150},   {"TO", 151},       {"TRANSACTION", 152},
    {"UNION", 153},    {"UPDATE", 154},    {"WHEN", 155},   {"WHERE", 156},    {"WITH", 157},
    {"VALUES", 158},   {"CONFLICT", 163},  {"FIRST", 164},
};

// WHERE, GROUP, HAVING, UNION, (123), MINUS, ORDER.
constexpr int32_t CSQLClauses[] = {156, 119, 120, 153, 123, 130, 136};

struct TSQLLists {
    TLexemList Symbols;
    TLexemList Keywords;
    TClauseList Clauses;
};

TUnitObject<TSQLLists> GSQLLists{"The SQL lexeme lists", "QvSQLParser"};

} // namespace

// ---------------------------------------------------------------------------
// TClauseList

int32_t TClauseList::GetItem(int32_t index) const {
    if (index < 0 || index >= GetCount())
        throw EListError(FormatArgs, QvSQLParserConsts::SListIndexError, index);
    return FItems[static_cast<size_t>(index)];
}

void TClauseList::SetItem(int32_t index, int32_t code) {
    if (index < 0 || index >= GetCount())
        throw EListError(FormatArgs, QvSQLParserConsts::SListIndexError, index);
    FItems[static_cast<size_t>(index)] = code;
}

int32_t TClauseList::Add(int32_t code) {
    FItems.push_back(code);
    return GetCount() - 1;
}

int32_t TClauseList::IndexOf(int32_t code) const {
    const auto it = std::find(FItems.begin(), FItems.end(), code);
    return it == FItems.end() ? -1 : static_cast<int32_t>(it - FItems.begin());
}

// ---------------------------------------------------------------------------
// Tables

TLexemList* SQLSymbols() {
    return &GSQLLists.Get().Symbols;
}
TLexemList* SQLKeywords() {
    return &GSQLLists.Get().Keywords;
}
TClauseList* SQLClauses() {
    return &GSQLLists.Get().Clauses;
}

void QvSQLParserInitialize() {
    auto lists = std::make_unique<TSQLLists>();
    FillLexemList(lists->Symbols, CSQLSymbols, std::size(CSQLSymbols));
    FillLexemList(lists->Keywords, CSQLKeywords, std::size(CSQLKeywords));
    for (const int32_t code : CSQLClauses)
        lists->Clauses.Add(code);
    GSQLLists.Start(std::move(lists));
}

void QvSQLParserFinalize() {
    GSQLLists.Stop();
}

// ---------------------------------------------------------------------------
// TSQLParser

void TSQLParser::InitParser() {
    TParser::InitParser();
    SetKeywordList(SQLKeywords());
    SetSymbolList(SQLSymbols());
    FClauseList = SQLClauses();
    SetDecSeparator('.');
}

bool TSQLParser::IsBlank(char ch) {
    return ch == '\v' || ch == '\f' || ch == '\b' || TParser::IsBlank(ch);
}

bool TSQLParser::IsAlpha(char ch) {
    return ch == '#' || ch == '$' || TParser::IsAlpha(ch);
}

bool TSQLParser::IsStringQuote(char ch) {
    return ch == '\'';
}

bool TSQLParser::IsIdentQuote(char ch) {
    return ch == '"';
}

bool TSQLParser::IsInlineComment(char ch, int32_t pos) {
    return ch == '-' && pos + 1 <= FTextLength && GetChar(pos + 1) == '-';
}

bool TSQLParser::IsJoinKeyword(int32_t code) {
    switch (code) {
    case lxFull:
    case lxInner:
    case lxJoin:
    case lxLeft:
    case lxOuter:
    case lxRight:
        return true;
    default:
        return false;
    }
}

bool TSQLParser::IsNonStringLexem(int32_t code) {
    return code != lcString;
}

bool TSQLParser::IsSelectModifier(int32_t code) {
    return code == lxAll || code == lxDistinct;
}

bool TSQLParser::IsExtendedSyntax() {
    return false;
}

bool TSQLParser::IsConstantName(const std::string& text) const {
    return text == "NULL";
}

bool TSQLParser::IsExtendedLexem(int32_t) {
    return false;
}

bool TSQLParser::IsClauseLexem(int32_t code) const {
    return FClauseList->IndexOf(code) >= 0;
}

int32_t TSQLParser::CompareClauses(int32_t code1, int32_t code2) const {
    const int32_t i1 = FClauseList->IndexOf(code1);
    const int32_t i2 = FClauseList->IndexOf(code2);
    if (i1 == -1 || i2 == -1)
        return -2;
    if (i1 > i2)
        return 1;
    if (i1 < i2)
        return -1;
    return 0;
}

// ---------------------------------------------------------------------------
// Clause editing

namespace {

bool IsBlankChar(char ch) {
    return static_cast<uint8_t>(ch) <= 32;
}

bool IsTrimmedEmpty(const std::string& text) {
    return std::all_of(text.begin(), text.end(), IsBlankChar);
}

std::string Trimmed(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsBlankChar(text[first]))
        ++first;
    while (last > first && IsBlankChar(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

// The text from 1-based position `from` to `to`, both included.
std::string Slice(const std::string& text, int64_t from, int64_t to) {
    const int64_t length = static_cast<int64_t>(text.size());
    if (from < 1)
        from = 1;
    if (to > length)
        to = length;
    if (from > to)
        return std::string();
    return text.substr(static_cast<size_t>(from - 1), static_cast<size_t>(to - from + 1));
}

void EraseRange(std::string& text, int64_t from, int64_t to) {
    const int64_t length = static_cast<int64_t>(text.size());
    if (to > length)
        to = length;
    if (from < 1 || from > to)
        return;
    text.erase(static_cast<size_t>(from - 1), static_cast<size_t>(to - from + 1));
}

void InsertAt(std::string& text, int64_t pos, const std::string& piece) {
    const size_t at = static_cast<size_t>(std::clamp<int64_t>(pos - 1, 0, static_cast<int64_t>(text.size())));
    text.insert(at, piece);
}

bool IsWordChar(char ch) {
    const uint8_t c = static_cast<uint8_t>(ch);
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           c == '$' || c == '#' || c == '@' || c >= 128;
}

// Inserts a piece where text was cut out, with a blank on a side where the piece
// (or, for an empty piece, the two sides) would otherwise glue two words together:
// "WHERE(a=1)ORDER" must not become "WHERE b=2ORDER".
void InsertSeparated(std::string& text, int64_t pos, std::string piece) {
    const size_t at = static_cast<size_t>(std::clamp<int64_t>(pos - 1, 0, static_cast<int64_t>(text.size())));
    const bool wordBefore = at > 0 && IsWordChar(text[at - 1]);
    const bool wordAfter = at < text.size() && IsWordChar(text[at]);
    if (piece.empty()) {
        if (wordBefore && wordAfter)
            piece = " ";
    } else {
        if (wordBefore && IsWordChar(piece.front()))
            piece.insert(piece.begin(), ' ');
        if (wordAfter && IsWordChar(piece.back()))
            piece.push_back(' ');
    }
    text.insert(at, piece);
}

// A clause's text starts at the first character after its keyword that is not a
// blank, so "WHERE(a=1)" keeps its bracket and extra blanks are not part of it.
int64_t FirstAfterKeyword(const std::string& sql, int64_t keywordEnd) {
    int64_t p = keywordEnd + 1;
    const int64_t length = static_cast<int64_t>(sql.size());
    while (p <= length && IsBlankChar(sql[static_cast<size_t>(p - 1)]))
        ++p;
    return p;
}

bool HoldsCarriageReturn(const std::string& text, int64_t upTo) {
    const size_t n = static_cast<size_t>(std::clamp<int64_t>(upTo, 0, static_cast<int64_t>(text.size())));
    return text.find('\r', 0) < n;
}

// Passes the common table expressions and stops behind the main SELECT; false when
// the text has none.
bool FindMainSelect(TSQLParser& parser) {
    int32_t code = parser.SkipToOneOf({lxWith, lxSelect}, false);
    if (code == lxWith)
        code = parser.SkipToCode(lxSelect, true);
    return code != lcEnd;
}

bool IsLineComment(TSQLParser& parser, int32_t code, const std::string& lexem) {
    return code == lcComment && lexem.compare(0, parser.CommentBegin().size(), parser.CommentBegin()) != 0;
}

// What an inserted piece of SQL needs so that it keeps its meaning where it goes:
// a top-level OR must be bracketed before it is joined with AND, and a piece that
// ends in an end-of-line comment must be followed by a line end, or the comment
// would swallow the text behind it.
struct TPieceShape {
    bool TopLevelOr = false;
    bool EndsInLineComment = false;
};

TPieceShape ShapeOf(const std::string& piece, TSQLParserClass parserClass) {
    TPieceShape shape;
    auto parser = parserClass.Create(piece);
    parser->SetOmitComment(false);
    std::string lexem;
    int32_t depth = 0;
    int32_t code;
    while ((code = parser->GetNext(lexem)) != lcEnd) {
        if (code == lxLeftBracket)
            ++depth;
        else if (code == lxRightBracket)
            --depth;
        else if (code == lxOr && depth == 0)
            shape.TopLevelOr = true;
        shape.EndsInLineComment = IsLineComment(*parser, code, lexem);
    }
    return shape;
}

std::string LineEndIfNeeded(const TPieceShape& shape) {
    return shape.EndsInLineComment ? "\n" : "";
}

// The new condition as the right operand of "AND", with a blank behind it.
std::string AndOperand(const std::string& condition, const TPieceShape& shape) {
    if (shape.TopLevelOr)
        return "(" + condition + LineEndIfNeeded(shape) + ") ";
    return condition + (shape.EndsInLineComment ? "\n" : " ");
}

} // namespace

std::string GetClause(const std::string& sql, TSQLParserClass parserClass, bool omitComment,
                      int32_t clauseCode, const std::string& macroChar) {
    auto parser = parserClass.Create(sql);
    parser->SetOmitComment(omitComment);
    parser->SetOmitBlank(true);
    if (!FindMainSelect(*parser))
        return std::string();
    int64_t start = 0;
    int32_t depth = 0;
    bool afterMacro = false;
    std::string lexem;
    for (;;) {
        const int32_t code = parser->GetNext(lexem);
        const bool isMacroName = afterMacro;
        if (code == clauseCode && !isMacroName && depth == 0)
            start = FirstAfterKeyword(sql, parser->GetCurrPos());
        else if (code == lxLeftBracket)
            ++depth;
        else if (code == lxRightBracket)
            --depth;
        afterMacro = code != lcString && lexem == macroChar;
        if (depth == 0 && !isMacroName && code != clauseCode &&
            (parser->IsClauseLexem(code) || code == lxSemicolon)) {
            parser->StepBack();
            break;
        }
        if (code == lcEnd)
            break;
    }
    if (start > 0)
        return Slice(sql, start, parser->GetCurrPos());
    return std::string();
}

std::string GetFromClause(const std::string& sql, TSQLParserClass parserClass, bool omitComment,
                          const std::string& macroChar) {
    return GetClause(sql, parserClass, omitComment, lxFrom, macroChar);
}

std::string GetWhereClause(const std::string& sql, TSQLParserClass parserClass, bool omitComment,
                           const std::string& macroChar) {
    return GetClause(sql, parserClass, omitComment, lxWhere, macroChar);
}

std::string GetOrderByClause(const std::string& sql, TSQLParserClass parserClass) {
    auto parser = parserClass.Create(sql);
    parser->SetOmitComment(true);
    if (!FindMainSelect(*parser))
        return std::string();
    if (parser->SkipToCode(lxOrder, true) != lxOrder || parser->NextCode() != lxBy)
        return std::string();
    const int64_t byEnd = parser->GetCurrPos();
    // The list ends with its last lexeme: a comment behind it is no part of it.
    int64_t listEnd = byEnd;
    int32_t depth = 0;
    int32_t code;
    while ((code = parser->NextCode()) != lcEnd) {
        if (code == lxLeftBracket)
            ++depth;
        else if (code == lxRightBracket)
            --depth;
        else if (depth == 0 && (code == lxOffset || code == lxSemicolon || parser->IsClauseLexem(code)))
            break;
        listEnd = parser->GetCurrPos();
    }
    return Trimmed(Slice(sql, byEnd + 1, listEnd));
}

void GetWhereConditionBounds(const std::string& sql, std::string& condition, TSQLParserClass parserClass,
                             bool omitComment, const std::string& macroChar, int32_t& startPos,
                             int32_t& endPos) {
    auto parser = parserClass.Create(sql);
    parser->SetOmitComment(omitComment);
    if (!FindMainSelect(*parser)) {
        startPos = -1;
        endPos = -1;
        return;
    }
    int32_t depth = 0;
    bool afterMacro = false;
    bool fromSeen = false;
    bool whereSeen = false;
    // A WHERE followed by comments only has no condition to bracket.
    bool conditionSeen = false;
    int64_t wherePos = 0;
    int32_t last = 0;
    int32_t code = 0;
    std::string lexem;
    for (;;) {
        last = code;
        code = parser->GetNext(lexem);
        const bool isMacroName = afterMacro;
        const bool isWhere = code == lxWhere && depth == 0 && !isMacroName;
        if (isWhere) {
            whereSeen = true;
            conditionSeen = false;
            wherePos = FirstAfterKeyword(sql, parser->GetCurrPos());
        } else if (code == lxFrom && depth == 0 && !isMacroName) {
            fromSeen = true;
        } else if (code == lxLeftBracket) {
            ++depth;
        } else if (code == lxRightBracket) {
            --depth;
        }
        if (whereSeen && !isWhere && code != lcComment && code != lcEnd && code != lxSemicolon &&
            !(depth == 0 && parser->IsClauseLexem(code)))
            conditionSeen = true;
        afterMacro = code != lcString && lexem == macroChar;
        if (code == lcEnd)
            break;
        // A ";" ends the statement: the condition goes in before it.
        if (fromSeen && depth == 0 && !isMacroName &&
            (code == lxSemicolon || (code != lxWhere && parser->IsClauseLexem(code))))
            break;
    }
    endPos = static_cast<int32_t>(parser->GetPrevPos());

    const TPieceShape shape = ShapeOf(condition, parserClass);
    if (whereSeen && !conditionSeen) {
        condition = (last == lcComment ? "\n" : " ") + condition + LineEndIfNeeded(shape);
        startPos = endPos + 1;
    } else if (whereSeen) {
        startPos = static_cast<int32_t>(wherePos);
        if (last == lcComment)
            condition = "\n) AND " + AndOperand(condition, shape);
        else if (endPos < startPos) {
            condition = " " + condition + LineEndIfNeeded(shape);
            startPos = endPos + 1;
        } else
            condition = ") AND " + AndOperand(condition, shape);
    } else {
        condition = "\nWHERE " + condition + (shape.EndsInLineComment ? "\n" : " ");
        startPos = endPos + 1;
    }
}

std::string AddWhereCondition(const std::string& sql, const std::string& condition,
                              TSQLParserClass parserClass, bool omitComment, const std::string& macroChar) {
    std::string result = sql;
    if (IsTrimmedEmpty(condition))
        return result;
    std::string prepared = condition;
    int32_t startPos = 0;
    int32_t endPos = 0;
    GetWhereConditionBounds(sql, prepared, parserClass, omitComment, macroChar, startPos, endPos);
    if (startPos == -1)
        return result;
    InsertAt(result, endPos + 1, prepared);
    if (startPos <= endPos)
        InsertAt(result, startPos, "(");
    return result;
}

std::string SetWhereCondition(const std::string& sql, const std::string& condition,
                              TSQLParserClass parserClass, bool omitComment, const std::string& macroChar) {
    std::string result = sql;
    if (IsTrimmedEmpty(condition))
        return result;
    std::string newText = " " + condition + LineEndIfNeeded(ShapeOf(condition, parserClass));
    std::string prepared = condition;
    int32_t startPos = 0;
    int32_t endPos = 0;
    GetWhereConditionBounds(sql, prepared, parserClass, omitComment, macroChar, startPos, endPos);
    if (startPos == -1)
        return result;
    if (endPos < startPos)
        newText = prepared;
    else
        EraseRange(result, startPos, endPos);
    InsertSeparated(result, startPos, newText);
    return result;
}

std::string ReplaceWhereClause(const std::string& sql, const std::string& newCondition,
                               TSQLParserClass parserClass, bool omitComment) {
    std::string result = sql;
    auto parser = parserClass.Create(sql);
    parser->SetOmitBlank(false);
    parser->SetOmitComment(omitComment);
    if (!FindMainSelect(*parser))
        return result;
    int64_t start = 0;
    int64_t end = 0;
    int32_t depth = 0;
    int32_t last = 0;
    int32_t lastSolidCode = 0;
    std::string lastSolidLexem;
    bool blankAfterWhere = true;
    std::string lexem;
    int32_t code = parser->GetNext(lexem);
    for (;;) {
        if (code == lcBlank) {
            if (end == 0)
                end = parser->GetPrevPos();
        } else {
            end = 0;
            if (code == lxWhere && depth == 0) {
                if (newCondition.empty()) {
                    start = 1 + (last == lcBlank ? parser->GetPrevPrevPos() : parser->GetPrevPos());
                } else {
                    std::string blank;
                    if (parser->GetNext(blank) != lcBlank) {
                        parser->StepBack();
                        blankAfterWhere = false;
                    }
                    start = parser->GetCurrPos() + 1;
                }
            } else if (code == lxLeftBracket) {
                ++depth;
            } else if (code == lxRightBracket) {
                --depth;
            }
            lastSolidCode = code;
            lastSolidLexem = lexem;
        }
        last = code;
        code = parser->GetNext(lexem);
        if (code == lcEnd)
            break;
        if (depth == 0 && (code == lxSemicolon || (code != lxWhere && parser->IsClauseLexem(code)))) {
            // The clause or ";" may follow the condition without a blank between.
            if (end == 0)
                end = parser->GetPrevPos();
            break;
        }
    }
    if (end == 0)
        end = static_cast<int64_t>(sql.size());
    if (start > 0) {
        EraseRange(result, start, end);
        if (newCondition.empty())
            InsertSeparated(result, start, std::string());
    }
    if (!newCondition.empty()) {
        std::string text = newCondition + LineEndIfNeeded(ShapeOf(newCondition, parserClass));
        if (start == 0) {
            start = end + 1;
            text = " WHERE " + text;
            if (IsLineComment(*parser, lastSolidCode, lastSolidLexem))
                text = "\n" + text;
            else if (HoldsCarriageReturn(result, start))
                text = "\n " + text;
        } else if (!blankAfterWhere) {
            text = " " + text;
        }
        InsertSeparated(result, start, text);
    }
    return result;
}

std::string SetOrderByClause(const std::string& sql, const std::string& fields, TSQLParserClass parserClass) {
    std::string list = fields;
    std::replace(list.begin(), list.end(), ';', ',');
    std::string result = sql;
    auto parser = parserClass.Create(sql);
    parser->SetOmitBlank(false);
    parser->SetOmitComment(true);
    if (!FindMainSelect(*parser))
        return result;
    int64_t start = 0;
    int64_t end = 0;
    int32_t depth = 0;
    int32_t last = 0;
    bool blankAfterBy = true;
    bool orderByFound = false;
    std::string lexem;
    int32_t code = parser->GetNext(lexem);
    for (;;) {
        if (code == lcBlank) {
            if (end == 0)
                end = parser->GetPrevPos();
        } else {
            end = 0;
            if (code == lxOrder && depth == 0) {
                const int64_t clauseStart =
                    1 + (last == lcBlank ? parser->GetPrevPrevPos() : parser->GetPrevPos());
                int32_t next = parser->GetNext(lexem);
                if (next == lcBlank)
                    next = parser->GetNext(lexem);
                if (next == lxBy) {
                    if (list.empty()) {
                        start = clauseStart;
                    } else {
                        std::string blank;
                        if (parser->GetNext(blank) != lcBlank) {
                            parser->StepBack();
                            blankAfterBy = false;
                        }
                        start = parser->GetCurrPos() + 1;
                    }
                    orderByFound = true;
                    code = next;
                    break;
                }
                // Not ORDER BY: read that lexeme again in the loop.
                parser->StepBack();
            } else if (code == lxLeftBracket) {
                ++depth;
            } else if (code == lxRightBracket && depth > 0) {
                --depth;
            }
        }
        last = code;
        code = parser->GetNext(lexem);
        if (code == lcEnd)
            break;
        if (depth == 0 && (code == lxSemicolon || parser->CompareClauses(code, lxOrder) >= 1)) {
            if (end == 0)
                end = parser->GetPrevPos();
            break;
        }
    }

    if (orderByFound) {
        // The sort list runs to the first keyword at depth 0 outside CASE that is not
        // ASC, DESC or FIRST (keywords from 1000 on, the SQL Server lexer's own, do
        // not end it), or to a ";".
        bool inCase = false;
        int64_t solidEnd = parser->GetCurrPos();
        end = 0;
        while (code != lcEnd) {
            code = parser->GetNext(lexem);
            if (code == lcEnd || code == lcBlank)
                continue;
            if (code == lxLeftBracket)
                ++depth;
            else if (code == lxRightBracket)
                --depth;
            else if (code == lxAsc || code == lxDesc || code == lxFirst) {
            } else if (code == lxCase)
                inCase = true;
            else if (code == lxEnd)
                inCase = false;
            else if (depth == 0 && !inCase && ((code >= 100 && code <= 999) || code == lxSemicolon)) {
                end = solidEnd;
                break;
            }
            solidEnd = parser->GetCurrPos();
        }
    }
    if (end == 0)
        end = static_cast<int64_t>(sql.size());
    if (start > 0) {
        EraseRange(result, start, end);
        if (list.empty())
            InsertSeparated(result, start, std::string());
    }
    if (!list.empty()) {
        std::string text = list + LineEndIfNeeded(ShapeOf(list, parserClass));
        if (start == 0) {
            start = end + 1;
            text = " ORDER BY " + text;
            if (HoldsCarriageReturn(result, start))
                text = "\n " + text;
        } else if (!blankAfterBy) {
            text = " " + text;
        }
        InsertSeparated(result, start, text);
    }
    return result;
}

} // namespace tessaly
