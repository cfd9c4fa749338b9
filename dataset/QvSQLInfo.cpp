/*
 * Keeps the list of tables a SQL statement names and pulls table and column information out of
 * statement text, with the quoting and name rules of a dialect supplied by virtual methods.
 * ParseTablesInfo and ParseColumnsInfo drive a parser lexem by lexem, pass names through
 * NormalizeName and add the results to a list the caller gave. The table list owns its items and
 * looks them up through two sorted indexes, one by name and one by alias, which are rebuilt when a
 * name changes or an update ends. While an update is open the indexes may be stale, so lookups
 * scan the list instead. The shared default dialect object is started by QvAccessInitialize and
 * stopped by QvAccessFinalize, so it is meant to be used between those two calls.
 */
#include "dataset/QvSQLInfo.h"

#include <algorithm>

#include "runtime/RtlException.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {

// Folds ASCII letters only, whatever the locale; bytes of multi-byte characters pass through
// unchanged, so non-ASCII letters that differ in case stay different names.
char UpAsciiChar(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameAsciiText(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (UpAsciiChar(a[i]) != UpAsciiChar(b[i]))
            return false;
    return true;
}

bool IsKeywordCode(int32_t code) {
    return code > 0 && !TParser::IsSymbolCode(code);
}

constexpr int32_t lxAs = 102;
constexpr int32_t lxOn = 133;
constexpr int32_t lxStar = 10;
constexpr int32_t lxComma = 12;
constexpr int32_t lxDot = 14;
constexpr int32_t lxTablePrefix = 134;

} // namespace

// Control characters count as blanks too, since everything up to code 32 goes. The cast to
// unsigned matters: where char is signed, bytes from 128 up would be negative and be cut off as
// blanks.
std::string TrimBlanks(const std::string& text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32)
        --e;
    return text.substr(b, e - b);
}

// ---------------------------------------------------------------------------
// TQvTableInfo

void TQvTableInfo::SetTableName(const std::string& value) {
    FTableName = value;
    // The owner's index holds a copy of the name, so it must be rebuilt to find the table under
    // the new one. During an update the rebuild returns at once and EndUpdate makes up for it.
    if (FOwner != nullptr)
        FOwner->RebuildNameIndex();
}

void TQvTableInfo::SetTableAlias(const std::string& value) {
    FTableAlias = value;
    if (FOwner != nullptr)
        FOwner->RebuildAliasIndex();
}

// ---------------------------------------------------------------------------
// TQvTablesInfo

TQvTablesInfo::TQvTablesInfo(TTableInfoClass tableInfoClass) : FTableInfoClass(tableInfoClass) {}

TQvTablesInfo::~TQvTablesInfo() {
    Clear();
}

// Updates can nest: the rebuild does nothing until the count is back at zero, so the outermost
// EndUpdate does the sorting once for all changes.
void TQvTablesInfo::EndUpdate() {
    --FUpdateCount;
    RebuildIndexes();
}

// The list owns the new item and the returned pointer is only borrowed; it dies with Clear. The
// item enters the indexes when its name or alias is set, or at the end of the open update.
TQvTableInfo* TQvTablesInfo::Add() {
    std::unique_ptr<TQvTableInfo> item = FTableInfoClass(this);
    TQvTableInfo* result = item.get();
    AddItem(std::move(item));
    return result;
}

void TQvTablesInfo::AddItem(std::unique_ptr<TQvTableInfo> item) {
    // The position must be taken before the push, while the count still equals the new item's
    // zero-based index. Lookup returns this stored value.
    item->FIndex = GetCount();
    FList.push_back(std::move(item));
}

void TQvTablesInfo::Clear() {
    if (FList.empty())
        return;
    FList.clear();
    // The indexes hold plain pointers to the freed items, so they have to be emptied along with
    // the list.
    RebuildIndexes();
}

TQvTableInfo* TQvTablesInfo::GetItem(int32_t index) const {
    if (index < 0 || index >= GetCount())
        throw Exception(FormatArgs, QvSQLInfoConsts::SListIndexError, index);
    return FList[static_cast<size_t>(index)].get();
}

// Ownership goes both ways: the caller gets back the item that was replaced, or its own item when
// the index is out of range or nothing would change.
std::unique_ptr<TQvTableInfo> TQvTablesInfo::SetItem(int32_t index, std::unique_ptr<TQvTableInfo> item) {
    if (index < 0 || index >= GetCount() || item.get() == FList[static_cast<size_t>(index)].get())
        return item;
    std::swap(FList[static_cast<size_t>(index)], item);
    return item;
}

int32_t TQvTablesInfo::IndexOf(const TQvTableInfo* item) const {
    for (size_t i = 0; i < FList.size(); ++i)
        if (FList[i].get() == item)
            return static_cast<int32_t>(i);
    return -1;
}

bool TQvTablesInfo::SameName(const std::string& a, const std::string& b) const {
    return FCaseSensitive ? a == b : SameAsciiText(a, b);
}

// Must give 0 exactly where SameName gives true, or indexed lookups and scans would disagree.
// Bytes are compared unsigned after folding, and a prefix sorts first: "ab" against "ABC" is equal
// for two characters and then gives -1.
int32_t TQvTablesInfo::CompareKeys(const std::string& a, const std::string& b) const {
    if (FCaseSensitive)
        return a.compare(b);
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(UpAsciiChar(a[i]));
        const auto cb = static_cast<unsigned char>(UpAsciiChar(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The sort is stable, so entries with equal keys keep their order. After a rebuild that is list
// order, and a duplicate name resolves to the earlier table, as it does in Scan.
void TQvTablesInfo::SortIndex(TIndex& index) const {
    std::stable_sort(index.begin(), index.end(),
                     [this](const auto& x, const auto& y) { return CompareKeys(x.first, y.first) < 0; });
}

// A binary search, valid only while the index is sorted by the same CompareKeys. lower_bound stops
// at the first entry not below the key, which may be a larger one, hence the second comparison
// before the hit is accepted.
int32_t TQvTablesInfo::Lookup(const TIndex& index, const std::string& key) const {
    const auto it =
        std::lower_bound(index.begin(), index.end(), key, [this](const auto& entry, const std::string& k) {
            return CompareKeys(entry.first, k) < 0;
        });
    if (it == index.end() || CompareKeys(it->first, key) != 0)
        return -1;
    return it->second->Index();
}

int32_t TQvTablesInfo::Scan(const std::string& key, bool byAlias) const {
    for (size_t i = 0; i < FList.size(); ++i)
        if (SameName(byAlias ? FList[i]->TableAlias() : FList[i]->TableName(), key))
            return static_cast<int32_t>(i);
    return -1;
}

int32_t TQvTablesInfo::IndexByName(const std::string& name) const {
    // With an update open the setters leave the indexes alone, so only the scan sees the current
    // names.
    return FUpdateCount == 0 ? Lookup(FNameIndex, name) : Scan(name, false);
}

int32_t TQvTablesInfo::IndexByAlias(const std::string& alias) const {
    return FUpdateCount == 0 ? Lookup(FAliasIndex, alias) : Scan(alias, true);
}

TQvTableInfo* TQvTablesInfo::FindByName(const std::string& name) const {
    const int32_t i = IndexByName(name);
    return i < 0 ? nullptr : FList[static_cast<size_t>(i)].get();
}

// Walks the list itself and so works during an update. Without strictAlias a listed table that has
// no alias matches whatever alias is asked for, but not the other way round: a listed "t x" is not
// found by "t" with an empty alias.
TQvTableInfo* TQvTablesInfo::FindByNameAndAlias(const std::string& name, const std::string& alias,
                                                bool strictAlias) const {
    for (const auto& item : FList)
        if (SameName(item->TableName(), name) &&
            (SameName(item->TableAlias(), alias) || (!strictAlias && item->TableAlias().empty())))
            return item.get();
    return nullptr;
}

void TQvTablesInfo::SetCaseSensitive(bool value) {
    FCaseSensitive = value;
    // Case sensitivity changes the order CompareKeys defines, and a binary search over the old
    // order could miss entries.
    SortIndex(FNameIndex);
    SortIndex(FAliasIndex);
}

void TQvTablesInfo::RebuildIndexes() {
    RebuildNameIndex();
    RebuildAliasIndex();
}

// Each entry pairs a copy of the name with a plain pointer into the list; the rebuild starts from
// nothing, so entries of renamed tables do not linger.
void TQvTablesInfo::RebuildNameIndex() {
    if (FUpdateCount != 0)
        return;
    FNameIndex.clear();
    for (const auto& item : FList)
        FNameIndex.emplace_back(item->TableName(), item.get());
    SortIndex(FNameIndex);
}

void TQvTablesInfo::RebuildAliasIndex() {
    if (FUpdateCount != 0)
        return;
    FAliasIndex.clear();
    for (const auto& item : FList)
        FAliasIndex.emplace_back(item->TableAlias(), item.get());
    SortIndex(FAliasIndex);
}

// ---------------------------------------------------------------------------
// TSQLInfo: identifiers and quoting

void TSQLInfo::ParseExtColumnName(TSQLParser*, int32_t&, std::string&) const {}

// Does nothing here. ReadTables calls it with the lexem after the table name current and before
// the alias is read, so an override may consume further lexems and change the name, and must leave
// the next unread lexem in code and lexem.
void TSQLInfo::ParseExtTableName(TSQLParser*, int32_t&, std::string&, std::string&) const {}

// A letter of the other case needs quotes because an unquoted name is folded to the dialect's
// case: with icUpper "a" would come back as "A". Digits, "_" and "$" are accepted only from the
// second character on.
bool TSQLInfo::FirstCharQuotesNeed(char ch, TIdentCase identCase) const {
    switch (identCase) {
    case icUpper:
        return !(ch >= 'A' && ch <= 'Z');
    case icLower:
        return !(ch >= 'a' && ch <= 'z');
    default:
        return !((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'));
    }
}

bool TSQLInfo::NextCharQuotesNeed(char ch, TIdentCase identCase) const {
    if (ch == '$' || ch == '_' || (ch >= '0' && ch <= '9'))
        return false;
    switch (identCase) {
    case icUpper:
        return !(ch >= 'A' && ch <= 'Z');
    case icLower:
        return !(ch >= 'a' && ch <= 'z');
    default:
        return !((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'));
    }
}

// True only when the whole value is one quoted name: a closing character inside must be doubled.
// With brackets, [a]]b] passes, while [a].[b] fails at its first "]", which a dot follows.
bool TSQLInfo::IsQuotedWith(const std::string& value, char opening, char closing) {
    if (value.size() < 2 || value.front() != opening || value.back() != closing)
        return false;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] != closing)
            continue;
        // The first test rejects a closing character just before the last one: in [a]] the pair
        // would use up the final bracket and leave the name unclosed.
        if (i + 2 >= value.size() || value[i + 1] != closing)
            return false;
        ++i;
    }
    return true;
}

bool TSQLInfo::IsQuoted(const std::string& value) const {
    return IsQuotedWith(value, LeftQuote(), RightQuote());
}

std::string TSQLInfo::QuoteWith(const std::string& value, char opening, char closing) const {
    // The check is for the dialect's own quotes, not for the pair passed in; a value that already
    // has them is returned as it is, so quoting twice does no harm.
    return IsQuoted(value) ? value : EncloseWith(value, opening, closing);
}

// Wraps without looking whether the value is quoted already. Only the closing character is
// doubled, since it alone could end the name early: a]b becomes [a]]b].
std::string TSQLInfo::EncloseWith(const std::string& value, char opening, char closing) {
    std::string result;
    result.reserve(value.size() + 2);
    result += opening;
    for (const char c : value) {
        result += c;
        if (c == closing)
            result += closing;
    }
    result += closing;
    return result;
}

std::string TSQLInfo::UnQuote(const std::string& value) const {
    if (!IsQuoted(value))
        return value;
    // A well-quoted value ends with its closing character (a dialect may accept more
    // than one pair).
    const char closing = value.back();
    std::string result;
    result.reserve(value.size() - 2);
    for (size_t i = 1; i + 1 < value.size(); ++i) {
        result += value[i];
        // Skips the second half of a doubled closing character, so [a]]b] gives a]b. IsQuoted has
        // made sure that such characters come in pairs.
        if (value[i] == closing)
            ++i;
    }
    return result;
}

// Looks at characters only; a reserved word spelt in plain letters of the dialect's case gives
// false.
bool TSQLInfo::QuotesNeeded(const std::string& value) const {
    if (value.empty())
        return false;
    const TIdentCase identCase = IdentCase();
    if (FirstCharQuotesNeed(value[0], identCase))
        return true;
    for (size_t i = 1; i < value.size(); ++i)
        if (NextCharQuotesNeed(value[i], identCase))
            return true;
    return false;
}

std::string TSQLInfo::QuoteIfNeeded(const std::string& value) const {
    return QuotesNeeded(value) ? Quote(value) : value;
}

std::string TSQLInfo::ToStringConst(const std::string& value) {
    std::string result = "'";
    for (const char c : value) {
        result += c;
        if (c == '\'')
            result += '\'';
    }
    result += '\'';
    return result;
}

std::string TSQLInfo::NormalizeName(const std::string& value, bool quoteNames, bool unQuoteNames) const {
    return NormalizeNameWith(value, LeftQuote(), RightQuote(), quoteNames, unQuoteNames);
}

// Splits off the first part at a dot and calls itself for both sides, so each part of a qualified
// name is folded and quoted alone. The flags combine: neither quotes only where needed, quoteNames
// alone quotes each part, unQuoteNames alone strips quotes, and both together strip them and put
// back the needed ones. With icUpper and double quotes, both flags turn "ABC" into ABC and leave
// "abc" quoted.
std::string TSQLInfo::NormalizeNameWith(const std::string& value, char opening, char closing, bool quoteNames,
                                        bool unQuoteNames) const {
    if (value.empty())
        return value;
    size_t split = std::string::npos;
    if (value[0] == opening) {
        // The quoted first part ends at its well-formed closing character (doubled
        // ones belong to the name); only a "." right after it splits.
        size_t end = std::string::npos;
        for (size_t i = 1; i < value.size(); ++i) {
            if (value[i] != closing)
                continue;
            if (i + 1 < value.size() && value[i + 1] == closing) {
                ++i;
                continue;
            }
            end = i + 1;
            break;
        }
        if (end != std::string::npos && end < value.size() && value[end] == '.')
            split = end;
        else if (end != std::string::npos) {
            // With other text after the closing character, the search goes on for a later closing
            // character that has a dot behind it: [a]x].b splits into [a]x] and b. The + 1 moves
            // the split from the bracket to the dot.
            const size_t p = value.find(std::string{closing, '.'}, end);
            if (p != std::string::npos)
                split = p + 1;
        }
    } else {
        split = value.find('.');
    }
    if (split != std::string::npos)
        return NormalizeNameWith(value.substr(0, split), opening, closing, quoteNames, unQuoteNames) + "." +
               NormalizeNameWith(value.substr(split + 1), opening, closing, quoteNames, unQuoteNames);

    std::string part = value;
    // A quoted name keeps its case, as the quotes make it exact. Folding comes before
    // QuotesNeeded, or with icUpper a plain "orders" would be quoted for its small letters instead
    // of becoming ORDERS.
    if (!quoteNames && !IsQuoted(part)) {
        if (IdentCase() == icUpper)
            part = UpperCase(part);
        else if (IdentCase() == icLower)
            part = LowerCase(part);
    }
    if (!unQuoteNames && (quoteNames || QuotesNeeded(part)))
        return QuoteWith(part, opening, closing);
    std::string result = UnQuote(part);
    if (quoteNames && QuotesNeeded(result))
        result = QuoteWith(result, opening, closing);
    return result;
}

// Reads from the right, because the last part is the object name however many qualifiers stand
// before it: a.b.c gives Name c, Schema b and Catalog a. Parts beyond the third are dropped, and
// the parts keep their quotes.
void TSQLInfo::SplitObjectName(const std::string& name, TSQLObjectInfo& info) const {
    info.Name.clear();
    info.Schema.clear();
    info.Catalog.clear();
    info.DBLink.clear();
    std::string* parts[] = {&info.Name, &info.Schema, &info.Catalog};
    size_t partIndex = 0;
    bool inQuotes = false;
    size_t end = name.size();
    for (size_t i = name.size(); i-- > 0;) {
        const char c = name[i];
        // Going backwards, a closing quote begins a quoted stretch and an opening one ends it, and
        // dots within it do not split. The inQuotes tests also let this work where both quotes are
        // the same character.
        if (!inQuotes && c == RightQuote())
            inQuotes = true;
        else if (inQuotes && c == LeftQuote())
            inQuotes = false;
        else if (!inQuotes && c == '.') {
            if (partIndex < 3)
                *parts[partIndex] = name.substr(i + 1, end - i - 1);
            ++partIndex;
            end = i;
        }
    }
    if (partIndex < 3)
        *parts[partIndex] = name.substr(0, end);
}

std::string TSQLInfo::NamesFromList(const TStrings& list, bool normalize,
                                    const std::string& delimiter) const {
    std::string result;
    for (int32_t i = 0; i < list.Count(); ++i) {
        if (i > 0)
            result += delimiter;
        result += normalize ? NormalizeName(list[i], false, false) : list[i];
    }
    return result;
}

void TSQLInfo::NamesToList(const std::string& text, TStrings& list, bool normalize) const {
    // The text is copied before the list is cleared, so it may refer to a string held by that
    // list.
    const std::string trimmed = TrimBlanks(text);
    list.Clear();
    size_t start = 0;
    for (;;) {
        const size_t p = trimmed.find_first_of(",;", start);
        std::string piece =
            TrimBlanks(trimmed.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (normalize)
            piece = NormalizeName(piece, false, true);
        // Tested after normalising, so a piece that is only an empty pair of quotes is dropped
        // like a blank one: "a; ;b," gives a and b.
        if (!piece.empty())
            list.Add(piece);
        if (p == std::string::npos)
            break;
        start = p + 1;
    }
}

// ---------------------------------------------------------------------------
// TSQLInfo: tables and select list of a statement

namespace {

int32_t ReadOn(TSQLParser* parser, int32_t& code, std::string& lexem) {
    code = parser->GetNext(lexem);
    return code;
}

// Count 1 for the "(" already read and stop on its matching ")" or the end.
void SkipToMatchingBracket(TSQLParser* parser, int32_t& code, std::string& lexem) {
    int32_t depth = 1;
    while (depth > 0 && ReadOn(parser, code, lexem) != lcEnd) {
        if (code == lxLeftBracket)
            ++depth;
        else if (code == lxRightBracket)
            --depth;
    }
}

} // namespace

// Expects the first lexem already read and returns with the one that stopped it still current: the
// end, an unmatched ")", or at top level a clause keyword. It calls itself for a bracketed join,
// where only the bracket or the end stops it. In "a x JOIN b ON a.id = b.id WHERE" it records a
// with alias x, then b, and stops on WHERE.
void TSQLInfo::ReadTables(TSQLParser* parser, int32_t& code, std::string& lexem, bool topLevel,
                          TQvTablesInfo* tablesInfo) const {
    for (;;) {
        if (code == lcEnd || code == lxRightBracket || (topLevel && parser->IsClauseLexem(code)))
            return;
        // Takes join words that follow one another, since the loop at the bottom consumes only the
        // first of them.
        if (parser->IsJoinKeyword(code) || code == lxComma) {
            ReadOn(parser, code, lexem);
            continue;
        }
        if (code == lxLeftBracket) {
            ReadOn(parser, code, lexem);
            // A subquery is passed over whole, so its inner tables are not listed; its alias is
            // skipped by the loop at the bottom.
            if (code == lxSelect || code == lxWith)
                SkipToMatchingBracket(parser, code, lexem);
            else
                ReadTables(parser, code, lexem, false, tablesInfo);
            if (code == lcEnd)
                return;
            if (code == lxRightBracket)
                ReadOn(parser, code, lexem);
        } else {
            if (TablePrefixAllowed() && code == lxTablePrefix)
                ReadOn(parser, code, lexem);
            std::string name;
            while (code == lcIdent || IsKeywordCode(code) || code == lxDot) {
                name += lexem;
                // A word not followed by a dot ends the name, which leaves "x" in "a.b x" to be
                // read as the alias. Dots are also taken by themselves, so db..t keeps its empty
                // middle part.
                if (code != lxDot) {
                    ReadOn(parser, code, lexem);
                    if (code != lxDot)
                        break;
                    name += lexem;
                }
                ReadOn(parser, code, lexem);
            }
            if (!name.empty()) {
                if (TableAliasAfterAS() && code == lxAs)
                    ReadOn(parser, code, lexem);
                ParseExtTableName(parser, code, lexem, name);
                std::string alias;
                // Keywords are accepted as aliases except those that carry the FROM clause on or
                // end it; without these exceptions "a JOIN b" would give a the alias JOIN.
                if (code == lcIdent || (IsKeywordCode(code) && !parser->IsJoinKeyword(code) && code != lxOn &&
                                        !parser->IsClauseLexem(code))) {
                    alias = lexem;
                    ReadOn(parser, code, lexem);
                }
                // A name with an opening bracket behind it, such as the call f(1), is not
                // recorded; the loop below skips its arguments.
                if (code != lxLeftBracket) {
                    const std::string normName = NormalizeName(name, false, false);
                    const std::string normAlias = NormalizeName(alias, false, false);
                    // The loose alias match makes the order count: "t, t x" lists t once, because
                    // the entry without an alias answers for both, whereas "t x, t" lists two
                    // entries.
                    if (tablesInfo->FindByNameAndAlias(normName, normAlias, false) == nullptr) {
                        TQvTableInfo* info = tablesInfo->Add();
                        info->SetTableName(normName);
                        info->SetTableAlias(normAlias);
                    }
                }
            }
        }
        // On to the next table, past ON conditions, hints and call brackets.
        for (;;) {
            if (code == lcEnd)
                return;
            // Bracketed text is skipped in one go, so the comma in "ON f(a, b) = 1" is not taken
            // for the start of another table.
            if (code == lxLeftBracket) {
                SkipToMatchingBracket(parser, code, lexem);
                if (code == lcEnd)
                    return;
                ReadOn(parser, code, lexem);
                continue;
            }
            if (parser->IsJoinKeyword(code) || code == lxComma) {
                ReadOn(parser, code, lexem);
                break;
            }
            if (code == lxRightBracket || (topLevel && parser->IsClauseLexem(code)))
                return;
            ReadOn(parser, code, lexem);
        }
    }
}

std::unique_ptr<TSQLParser> TSQLInfo::CreateParser(const std::string& sql) const {
    // A dialect that names no parser class of its own gets the plain TSQLParser.
    if (!FParserClass.Assigned())
        return TSQLParser::ClassRef().Create(sql);
    return FParserClass.Create(sql);
}

void TSQLInfo::ParseTablesInfo(const std::string& sql, TQvTablesInfo* tablesInfo) const {
    std::unique_ptr<TSQLParser> parser = CreateParser(sql);
    parser->SetOmitComment(true);
    // Holds back the index rebuilds that the setters in ReadTables would otherwise start for every
    // table. The guard below closes the update on each early return and on an exception; without
    // it the count would stay raised and the indexes stale.
    tablesInfo->BeginUpdate();
    struct TEndUpdate {
        TQvTablesInfo* Info;
        ~TEndUpdate() { Info->EndUpdate(); }
    } endUpdate{tablesInfo};
    // After WITH the search goes on to a SELECT before FROM is looked for. Tables are added to
    // whatever the list holds, and a statement without SELECT or FROM adds none.
    int32_t code = parser->SkipToOneOf({lxWith, lxSelect}, false);
    if (code == lxWith)
        code = parser->SkipToCode(lxSelect, true);
    if (code == lcEnd)
        return;
    if (parser->SkipToCode(lxFrom, true) == lcEnd)
        return;
    std::string lexem;
    ReadOn(parser.get(), code, lexem);
    ReadTables(parser.get(), code, lexem, true, tablesInfo);
}

void TSQLInfo::ParseColumnsInfo(const std::string& sql, TQvColumnsInfo* columnsInfo) const {
    std::unique_ptr<TSQLParser> parser = CreateParser(sql);
    parser->SetQuotedString(true);
    parser->SetOmitComment(true);
    int32_t code = parser->SkipToOneOf({lxWith, lxSelect}, false);
    // Puts a SELECT just read back, so that the search below finds it again; after WITH that
    // search simply continues to the SELECT that follows.
    if (code != lxWith)
        parser->StepBack();
    if (parser->SkipToCode(lxSelect, true) == lcEnd)
        return;
    std::string lexem;
    ReadOn(parser.get(), code, lexem);
    // One pass per column. It is first read as a plain [table.]name with an optional alias; if
    // anything is left before the comma, FROM or the end, the column is turned into an expression
    // and what was read becomes the start of its text.
    for (;;) {
        while (parser->IsSelectModifier(code))
            ReadOn(parser.get(), code, lexem);
        std::string name, table, alias, expr;
        bool isExpr = false;
        if (code == lcIdent || code == lxStar || (IsKeywordCode(code) && code != lxFrom)) {
            name = lexem;
            ReadOn(parser.get(), code, lexem);
            // Up to three dots are followed, each moving the previous name into the table part:
            // a.b.c.d ends as table a.b.c and name d.
            for (int n = 0; n < 3 && code == lxDot; ++n) {
                ReadOn(parser.get(), code, lexem);
                if (code == lcIdent || IsKeywordCode(code) || code == lxStar) {
                    table = table.empty() ? name : table + "." + name;
                    name = lexem;
                    ReadOn(parser.get(), code, lexem);
                }
            }
            ParseExtColumnName(parser.get(), code, lexem);
            if (code == lxAs) {
                std::string aliasText;
                // Whatever lexem follows AS is taken as the alias without looking at its code, so
                // even a keyword will do.
                parser->GetNext(aliasText);
                lexem = aliasText;
                alias = aliasText;
                ReadOn(parser.get(), code, lexem);
            } else if (code == lcIdent || (IsKeywordCode(code) && code != lxFrom)) {
                alias = lexem;
                ReadOn(parser.get(), code, lexem);
            }
        }
        int32_t depth = 0;
        int32_t prevCode = 0;
        bool firstPass = true;
        // Commas and FROM end the column only outside brackets, so the arguments of f(a, b) and
        // the FROM of a bracketed subquery stay in the expression. For "price * 2 AS total" the
        // loop builds price*2, lexems joined without blanks, and leaves total as the alias.
        while (code != lcEnd && !(depth == 0 && (code == lxComma || code == lxFrom))) {
            if (firstPass) {
                isExpr = true;
                expr = table.empty() ? name : table + "." + name;
                prevCode = table.empty() && name.empty() ? 0 : lcIdent;
                alias.clear();
                firstPass = false;
            } else if (!alias.empty()) {
                expr += alias;
                alias.clear();
            }
            if (code == lxLeftBracket)
                ++depth;
            else if (code == lxRightBracket)
                --depth;
            if (depth == 0) {
                if (code == lxAs) {
                    // passed over
                } else if ((code == lcIdent || IsKeywordCode(code)) &&
                           (prevCode == lcIdent || prevCode == lcNumber || prevCode == lcString ||
                            IsKeywordCode(prevCode) || prevCode == lxRightBracket)) {
                    alias = lexem;
                } else {
                    expr += lexem;
                }
            } else {
                // Inside brackets the text goes on whole, so a call keeps its arguments.
                expr += lexem;
            }
            // AS is not remembered, so the word after it is still judged by what stood before AS
            // and is recognised as the alias.
            if (code != lxAs)
                prevCode = code;
            ReadOn(parser.get(), code, lexem);
        }
        // A lone name that the parser knows as a constant is no column, so it is moved to the
        // expression; with a table in front it stays a column.
        if (!isExpr && table.empty() && parser->IsConstantName(name)) {
            isExpr = true;
            expr = name;
        }
        auto info = std::make_unique<TQvColumnInfo>();
        // Either Expr is filled, or Name and Table. Unlike table names from ReadTables, which keep
        // needed quotes, these are stored without any, so the two forms can differ for names that
        // need quoting.
        if (isExpr) {
            info->Expr = expr;
        } else {
            info->Name = NormalizeName(name, false, true);
            info->Table = NormalizeName(table, false, true);
        }
        // No table is matched to the column here, hence -1 rather than a position in a table list.
        info->TableIndex = -1;
        info->Alias = NormalizeName(alias, false, true);
        columnsInfo->Add(info.release());
        if (code == lcEnd || code == lxFrom)
            return;
        ReadOn(parser.get(), code, lexem);
    }
}

namespace {
TUnitObject<TSQLInfo> GDefaultSQLInfo{"The default SQL info", "QvAccess"};
} // namespace

TSQLInfo& DefaultSQLInfo() {
    return GDefaultSQLInfo.Get();
}

void QvAccessInitialize() {
    // The object gets a default-constructed parser class; CreateParser falls back to TSQLParser
    // when that class is unassigned.
    GDefaultSQLInfo.Start(TSQLInfo::ClassRef()(TSQLParserClass()));
}

void QvAccessFinalize() {
    GDefaultSQLInfo.Stop();
}

} // namespace tessaly
