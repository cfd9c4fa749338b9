#pragma once
// The tables and select-list items of a statement, and the naming rules of an SQL
// dialect: which characters quote an identifier, how unquoted names are folded, when
// a name needs quotes, and how qualified names are split, normalised and joined.
//
// TSQLInfo keeps no state but its lexer class, so one instance may be shared by every
// object of a connection. Quoting doubles the closing quote character inside a name
// and UnQuote undoes exactly that, so any name, whatever it holds, survives a round
// trip and cannot end its quotes early.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/QvSQLParser.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace QvSQLInfoConsts {
constexpr const char* SListIndexError = "List index (%d) out of bounds";
} // namespace QvSQLInfoConsts

class TQvTablesInfo;
class TQvTableInfo;

// The text without the characters of code 32 and below at either end.
std::string TrimBlanks(const std::string& text);

// Class reference of a table-info class: a new object of that class for an owner.
using TTableInfoClass = std::unique_ptr<TQvTableInfo> (*)(TQvTablesInfo* owner);

// ---- tables of a statement ------------------------------------------------------

class TQvTableInfo : public TObject {
    TESSALY_CLASS(TQvTableInfo, TObject)
public:
    explicit TQvTableInfo(TQvTablesInfo* owner) : FOwner(owner) {}
    static std::unique_ptr<TQvTableInfo> New(TQvTablesInfo* owner) {
        return std::make_unique<TQvTableInfo>(owner);
    }
    static TTableInfoClass ClassRef() { return &TQvTableInfo::New; }

    virtual std::string GetTableNameFull() const { return FTableName; }
    virtual void SetTableNameFull(const std::string&) {}

    TQvTablesInfo* Owner() const { return FOwner; }
    int32_t Index() const { return FIndex; }
    const std::string& TableName() const { return FTableName; }
    // Store the text, then let the owner rebuild its index of it.
    void SetTableName(const std::string& value);
    const std::string& TableAlias() const { return FTableAlias; }
    void SetTableAlias(const std::string& value);
    bool FromMetaData() const { return FFromMetaData; }
    void SetFromMetaData(bool value) { FFromMetaData = value; }

private:
    friend class TQvTablesInfo;
    TQvTablesInfo* FOwner;
    int32_t FIndex = -1;
    std::string FTableName;
    std::string FTableAlias;
    bool FFromMetaData = false;
};

// Owns its table infos. Two sorted indexes (by name and by alias) answer lookups
// while no update is open; during BeginUpdate/EndUpdate they are stale and lookups
// scan the list.
class TQvTablesInfo : public TObject {
    TESSALY_CLASS(TQvTablesInfo, TObject)
public:
    explicit TQvTablesInfo(TTableInfoClass tableInfoClass = TQvTableInfo::ClassRef());
    ~TQvTablesInfo() override;
    TQvTablesInfo(const TQvTablesInfo&) = delete;
    TQvTablesInfo& operator=(const TQvTablesInfo&) = delete;

    virtual void BeginUpdate() { ++FUpdateCount; }
    virtual void EndUpdate();

    TQvTableInfo* Add();
    void AddItem(std::unique_ptr<TQvTableInfo> item);
    void Clear();
    int32_t GetCount() const { return static_cast<int32_t>(FList.size()); }
    TQvTableInfo* GetItem(int32_t index) const;
    // Replaces the reference only: the list takes ownership of `item` and hands the
    // object it held back to the caller, so nothing is freed twice or lost.
    std::unique_ptr<TQvTableInfo> SetItem(int32_t index, std::unique_ptr<TQvTableInfo> item);
    int32_t IndexOf(const TQvTableInfo* item) const;
    int32_t IndexByName(const std::string& name) const;
    int32_t IndexByAlias(const std::string& alias) const;
    TQvTableInfo* FindByName(const std::string& name) const;
    TQvTableInfo* FindByNameAndAlias(const std::string& name, const std::string& alias,
                                     bool strictAlias) const;

    bool CaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool value);
    int32_t UpdateCount() const { return FUpdateCount; }
    TTableInfoClass TableInfoClass() const { return FTableInfoClass; }

    void RebuildIndexes();
    void RebuildNameIndex();
    void RebuildAliasIndex();

private:
    using TIndex = std::vector<std::pair<std::string, TQvTableInfo*>>;
    bool SameName(const std::string& a, const std::string& b) const;
    int32_t CompareKeys(const std::string& a, const std::string& b) const;
    void SortIndex(TIndex& index) const;
    int32_t Lookup(const TIndex& index, const std::string& key) const;
    int32_t Scan(const std::string& key, bool byAlias) const;

    bool FCaseSensitive = false;
    std::vector<std::unique_ptr<TQvTableInfo>> FList;
    int32_t FUpdateCount = 0;
    TTableInfoClass FTableInfoClass;
    TIndex FNameIndex;
    TIndex FAliasIndex;
};

// ---- select-list items -------------------------------------------------------------

class TQvColumnInfo : public TObject {
    TESSALY_CLASS(TQvColumnInfo, TObject)
public:
    std::string Name;
    std::string Table;
    int32_t TableIndex = -1;
    std::string Expr;
    std::string Alias;
    bool Used = false;
};

class TQvColumnsInfo : public TQvObjectList {
    TESSALY_CLASS(TQvColumnsInfo, TQvObjectList)
public:
    TQvColumnInfo* GetItem(int index) const { return static_cast<TQvColumnInfo*>(Items(index)); }
};

// ---- naming rules ------------------------------------------------------------------

enum TIdentCase : uint8_t { icUpper = 0, icLower = 1, icMixed = 2, icMixedCaseSensitive = 3 };

struct TSQLObjectInfo {
    std::string Name;
    std::string Schema;
    std::string Catalog;
    std::string DBLink;
    std::string Synonym;
    uint8_t Flag = 0;
};

class TSQLInfo;
// Class reference of a naming-rule class: a new object of it over a lexer class.
using TSQLInfoClass = std::unique_ptr<TSQLInfo> (*)(TSQLParserClass parserClass);

class TSQLInfo : public TObject {
    TESSALY_CLASS(TSQLInfo, TObject)
public:
    explicit TSQLInfo(TSQLParserClass parserClass) : FParserClass(parserClass) {}
    template <class T> static std::unique_ptr<TSQLInfo> New(TSQLParserClass parserClass) {
        return std::make_unique<T>(parserClass);
    }
    static TSQLInfoClass ClassRef() { return &TSQLInfo::New<TSQLInfo>; }

    TSQLParserClass ParserClass() const { return FParserClass; }

    virtual void ParseExtColumnName(TSQLParser* parser, int32_t& code, std::string& lexem) const;
    virtual bool FirstCharQuotesNeed(char ch, TIdentCase identCase) const;
    virtual bool NextCharQuotesNeed(char ch, TIdentCase identCase) const;
    virtual bool TableAliasAfterAS() const { return true; }
    virtual bool TablePrefixAllowed() const { return false; }
    virtual void ParseExtTableName(TSQLParser* parser, int32_t& code, std::string& lexem,
                                   std::string& tableName) const;
    virtual char LeftQuote() const { return '"'; }
    virtual char RightQuote() const { return '"'; }
    virtual TIdentCase IdentCase() const { return icMixed; }
    virtual bool DialectOption() const { return true; }
    virtual char ParamQuoteChar() const { return ':'; }
    virtual bool IsCursorSQLType(int32_t) const { return false; }
    virtual bool HasReturning() const { return false; }
    // The value between the two characters, each closing character inside doubled;
    // a value that is already well quoted comes back as it is.
    virtual std::string QuoteWith(const std::string& value, char opening, char closing) const;
    // Undoes Quote exactly; anything that is not a well-formed quoted value stays.
    virtual std::string UnQuote(const std::string& value) const;
    // Opens with LeftQuote, closes with RightQuote, and every RightQuote between them
    // is doubled: a value whose quotes end early is not quoted.
    virtual bool IsQuoted(const std::string& value) const;
    virtual bool QuotesNeeded(const std::string& value) const;
    virtual std::string NormalizeName(const std::string& value, bool quoteNames, bool unQuoteNames) const;
    virtual std::string NormalizeNameWith(const std::string& value, char opening, char closing,
                                          bool quoteNames, bool unQuoteNames) const;
    virtual void SplitObjectName(const std::string& name, TSQLObjectInfo& info) const;
    virtual void ParseTablesInfo(const std::string& sql, TQvTablesInfo* tablesInfo) const;
    virtual void ParseColumnsInfo(const std::string& sql, TQvColumnsInfo* columnsInfo) const;
    virtual std::string NamesFromList(const TStrings& list, bool normalize,
                                      const std::string& delimiter) const;
    virtual void NamesToList(const std::string& text, TStrings& list, bool normalize) const;

    std::string Quote(const std::string& value) const { return QuoteWith(value, LeftQuote(), RightQuote()); }
    std::string QuoteIfNeeded(const std::string& value) const;
    static std::string ToStringConst(const std::string& value);

protected:
    // `value` opens with `opening`, closes with `closing`, and every `closing` between
    // them is doubled.
    static bool IsQuotedWith(const std::string& value, char opening, char closing);
    // `value` between the two characters with every `closing` inside doubled, whether
    // it looks quoted already or not.
    static std::string EncloseWith(const std::string& value, char opening, char closing);

private:
    void ReadTables(TSQLParser* parser, int32_t& code, std::string& lexem, bool topLevel,
                    TQvTablesInfo* tablesInfo) const;

    // The lexer class's parser; the base SQL lexer when the object was made without one.
    std::unique_ptr<TSQLParser> CreateParser(const std::string& sql) const;

    TSQLParserClass FParserClass;
};

// The process-wide naming rules of the base class, without a lexer class: what the
// SQL generator uses when no command gives it its own. Made by QvAccessInitialize
// and freed by QvAccessFinalize (the ordered unit list); only read in between.
TSQLInfo& DefaultSQLInfo();
void QvAccessInitialize();
void QvAccessFinalize();

} // namespace tessaly
