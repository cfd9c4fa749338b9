#pragma once
// The lexer every text parser of the driver stands on (SQL text, connection strings,
// record-set filters, JSON). It cuts 8-bit text into lexemes and codes each one:
// symbols and keywords get the positive code of a lookup list, everything else one
// of the fixed negative codes below, and 0 is the end of the text. Descendants change
// the character classes and quote handling through virtual hooks and install their
// own symbol and keyword lists.
//
// Positions are 1-based and 32-bit; absolute offsets (GetCurrPos and its siblings)
// are 0-based and 64-bit, because a stream source drops the blocks it has left
// behind and can therefore run past 2^31 characters.
//
// The lexer exists for both roads (the database road and the secure side, where the
// JSON reader derives from it): one implementation, with one set of process-wide
// base lists per road.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "runtime/QvTypes.h"
#include "runtime/RtlException.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

class TStream;
class Encoding;

namespace QvParserConsts {
constexpr const char* SUnknownSymbol = "Parser: The unknown symbol $%.2X  '%s'";
// A control byte, a NUL or a byte from 0x80 is named by its code alone: raw in the text
// it would cut the message for any reader of C strings, or break its UTF-8.
constexpr const char* SUnknownSymbolCode = "Parser: The unknown symbol $%.2X";
constexpr const char* SCannotGetStoredChar = "Parser cannot get the stored char";
constexpr const char* SNoStream = "Parser: no stream given";
constexpr const char* STextTooLong = "Parser: a text of %d characters is longer than %d";
} // namespace QvParserConsts

// Lexeme codes. -101 and -104 are never produced.
constexpr int32_t lcEnd = 0;
constexpr int32_t lcSymbol = -102;
constexpr int32_t lcIdent = -103;
constexpr int32_t lcNumber = -105;
constexpr int32_t lcString = -106;
constexpr int32_t lcBlank = -107;
constexpr int32_t lcComment = -108;

// The bracket codes are fixed in every lexer: the skipping operations count depth
// by them.
constexpr int32_t lxLeftBracket = 8;
constexpr int32_t lxRightBracket = 9;

// A sorted text-to-code list with an index by key length. Keys are upper case (or
// hold no letters) and the list is sorted before a lexer uses it, so within one
// length the ascending item indexes are also ascending byte order of the keys.
//
// The length index is built once, on first use, and published only when it is
// complete; readers take the published pointer without a lock. Any change of the
// list drops the index, so a list must not change while lexers use it.
class TLexemList : public TIntValueStringList {
    TESSALY_CLASS(TLexemList, TIntValueStringList)
public:
    using TLexemIndexes = std::vector<int32_t>;

    TLexemList() = default;
    ~TLexemList() override;

    // The ascending item indexes whose key has `length` characters, or null.
    const TLexemIndexes* GetLexemsByLength(int32_t length);
    // The length of the longest key (0 for an empty list).
    int32_t MaxLength();
    void BuildLengthIndex();
    void ClearLengthIndex();

protected:
    void Changed() override;

private:
    struct TLengthIndex {
        std::vector<std::unique_ptr<TLexemIndexes>> Entries;
        int32_t MaxLength = 0;
    };
    const TLengthIndex* Index();
    std::unique_ptr<TLengthIndex> BuildIndex() const;

    TUnitObject<TLengthIndex> FLengthIndex{"The lexeme length index", "QvParser"};
};

class TParser;

// Class reference of a lexer family: creates a lexer of the class it was taken
// from, through that class's construction (which runs its InitParser).
template <class TBase> class TLexerClass {
public:
    using TCreate = std::unique_ptr<TBase> (*)(const std::string& text);
    using TCreateFromStream = std::unique_ptr<TBase> (*)(TStream* stream, int64_t size, Encoding* encoding);

    TLexerClass() = default;
    TLexerClass(const char* name, TCreate create, TCreateFromStream createFromStream)
        : FName(name), FCreate(create), FCreateFromStream(createFromStream) {}

    template <class T> static TLexerClass Of() {
        return TLexerClass(
            T::StaticClassName(),
            [](const std::string& text) -> std::unique_ptr<TBase> { return T::Create(text); },
            [](TStream* stream, int64_t size, Encoding* encoding) -> std::unique_ptr<TBase> {
                return T::CreateFromStream(stream, size, encoding);
            });
    }

    bool Assigned() const { return FCreate != nullptr; }
    const char* ClassName() const { return FName; }
    std::unique_ptr<TBase> Create(const std::string& text) const { return FCreate(text); }
    std::unique_ptr<TBase> CreateFromStream(TStream* stream, int64_t size, Encoding* encoding) const {
        return FCreateFromStream(stream, size, encoding);
    }
    std::unique_ptr<TBase> CreateFromStreamToEnd(TStream* stream, Encoding* encoding) const {
        return FCreateFromStream(stream, -1, encoding);
    }

private:
    const char* FName = "";
    TCreate FCreate = nullptr;
    TCreateFromStream FCreateFromStream = nullptr;
};

using TParserClass = TLexerClass<TParser>;

class TParser : public TObject {
    TESSALY_CLASS(TParser, TObject)
public:
    // Blocks of a stream source are read this many bytes at a time.
    static constexpr int32_t BlockSize = 65536;
    static constexpr int32_t MaxTextLength = 2147483647;

    ~TParser() override;
    TParser(const TParser&) = delete;
    TParser& operator=(const TParser&) = delete;

    static std::unique_ptr<TParser> Create(const std::string& text) {
        return Construct(std::unique_ptr<TParser>(new TParser()), text);
    }
    // Reads `size` bytes of `stream` from its current position (-1: to its end), in
    // `encoding` (null: the default UTF-8 encoding, taken byte for byte).
    static std::unique_ptr<TParser> CreateFromStream(TStream* stream, int64_t size, Encoding* encoding) {
        return ConstructFromStream(std::unique_ptr<TParser>(new TParser()), stream, size, encoding);
    }
    static std::unique_ptr<TParser> CreateFromStreamToEnd(TStream* stream, Encoding* encoding) {
        return CreateFromStream(stream, -1, encoding);
    }
    static TParserClass ClassRef() { return TParserClass::Of<TParser>(); }

    // Restarts a string source: back to position 1.
    virtual void ToBegin();
    void SetText(const std::string& text);
    TStream* GetStream() const { return FStream; }

    // Reading.
    virtual int32_t GetNext(std::string& lexem);
    int32_t NextCode();
    // GetNext with keyword lookup off for this one read: a name after a parameter
    // marker stays an identifier even when it spells a keyword.
    int32_t GetNextNoKeyword(std::string& lexem);
    // The next read returns the last lexeme again; only one step back is possible.
    void StepBack();
    int32_t SkipToCode(int32_t code, bool checkBrackets);
    int32_t SkipToOneOf(const std::vector<int32_t>& codes, bool exitOnClose);
    // Reads until a lexeme spells `text` (ASCII case-insensitively) or the end.
    bool ToLexem(const std::string& text);

    // Positions.
    int64_t GetCurrPos() const { return FBlockOffset + FPos - 1; }
    int64_t GetPrevPos() const { return FBlockOffset + FPrevPos - 1; }
    int64_t GetPrevPrevPos() const { return FPrevPrevAbsPos - 1; }
    int64_t GetCurrLine() const { return FLine; }
    int64_t GetPrevLine() const { return FPrevLine; }
    int32_t GetCurrCol() const { return FPos - FLineStart; }
    int32_t GetPrevCol() const { return FPrevPos - FPrevLineStart; }

    // Lookups.
    int32_t FindLexem(int32_t start, int32_t length, TLexemList* list);
    static bool IsSymbolCode(int32_t code) { return code >= 1 && code <= 28; }
    std::string GetSymbolText(int32_t code) const;

    // The last lexeme.
    int32_t Code() const { return FCode; }
    const std::string& Lexem() const { return FLexem; }
    int32_t TextLength() const { return FTextLength; }
    int64_t StreamLength() const { return FStreamLength; }

    // Options; set them after construction, before the first read.
    bool OmitBlank() const { return FOmitBlank; }
    void SetOmitBlank(bool value) { FOmitBlank = value; }
    bool OmitComment() const { return FOmitComment; }
    void SetOmitComment(bool value) { FOmitComment = value; }
    bool DisableInlineComment() const { return FDisableInlineComment; }
    void SetDisableInlineComment(bool value) { FDisableInlineComment = value; }
    bool Uppered() const { return FUppered; }
    void SetUppered(bool value) { FUppered = value; }
    bool QuotedString() const { return FQuotedString; }
    void SetQuotedString(bool value) { FQuotedString = value; }
    bool CountLinesInQuotes() const { return FCountLinesInQuotes; }
    void SetCountLinesInQuotes(bool value) { FCountLinesInQuotes = value; }
    char DecSeparator() const { return FDecSeparator; }
    void SetDecSeparator(char value) { FDecSeparator = value; }
    const std::string& CommentBegin() const { return FCommentBegin; }
    void SetCommentBegin(const std::string& value);
    const std::string& CommentEnd() const { return FCommentEnd; }
    void SetCommentEnd(const std::string& value);
    // Block comments nest: a comment opened inside one ends at its own closing marker,
    // and the outer one runs on to the next.
    bool NestedComments() const { return FNestedComments; }
    void SetNestedComments(bool value) { FNestedComments = value; }
    bool AlternativeQuoting() const { return FAlternativeQuoting; }
    void SetAlternativeQuoting(bool value) { FAlternativeQuoting = value; }
    bool DollarQuoting() const { return FDollarQuoting; }
    void SetDollarQuoting(bool value) { FDollarQuoting = value; }
    bool OmitKeywords() const { return FOmitKeywords; }
    void SetOmitKeywords(bool value) { FOmitKeywords = value; }
    TLexemList* SymbolList() const { return FSymbolList; }
    TLexemList* KeywordList() const { return FKeywordList; }

protected:
    TParser() = default;

    // Runs the set-up that the C++ constructor cannot (it calls virtuals).
    template <class T>
    static std::unique_ptr<T> Construct(std::unique_ptr<T> parser, const std::string& text) {
        TParser* base = parser.get();
        base->AssignText(text);
        base->InitParser();
        return parser;
    }
    template <class T>
    static std::unique_ptr<T> ConstructFromStream(std::unique_ptr<T> parser, TStream* stream, int64_t size,
                                                  Encoding* encoding) {
        TParser* base = parser.get();
        base->AttachStream(stream, size, encoding);
        base->InitParser();
        return parser;
    }

    // Descendants call the inherited InitParser first, then install their lists.
    virtual void InitParser();
    // The characters between lexemes: tab, line feed, carriage return and space.
    virtual bool IsBlank(char ch);
    virtual bool IsSymbol(char ch);
    virtual bool IsAlpha(char ch);
    virtual bool IsNumber(char ch);
    virtual bool IsStringQuote(char ch);
    // Both leave FPos on the closing quote, or at FTextLength + 1 when there is none.
    virtual void ScanToQuote(char quote);
    virtual void ToRightQuote(char quote);
    virtual bool IsIdentQuote(char ch);
    virtual bool IsInlineComment(char ch, int32_t pos);

    void SetSymbolList(TLexemList* list) { FSymbolList = list; }
    void SetKeywordList(TLexemList* list) { FKeywordList = list; }

    // The character at window position p (#0 beyond the text) and lexeme text.
    char GetChar(int32_t p) {
        if (p > FTextLength || p < 1)
            return '\0';
        if (FStream == nullptr)
            return FBlock[static_cast<size_t>(p) - 1];
        // A lexeme is scanned and then read again: both stay in the block last used.
        if (p >= FBlockStart && p < FBlockStart + FBlockLength)
            return FBlock[static_cast<size_t>(p - FBlockStart)];
        if (p >= FStoredStart && p < FStoredEnd)
            return FStoredData[p - FStoredStart];
        return GetStreamChar(p);
    }
    std::string GetText(int32_t start, int32_t length);

    // Stream source.
    int64_t CharCount(int64_t bytes) const;

    // Scanner state, for descendants' hooks.
    int32_t FPos = 1;
    int32_t FTextLength = 0;
    int64_t FLine = 0;
    int32_t FLineStart = 1;

private:
    void AssignText(const std::string& text);
    void AttachStream(TStream* stream, int64_t size, Encoding* encoding);
    int32_t ReadLexem();
    char Advance() { return GetChar(++FPos); }
    void AddLexemPart(int32_t start, int32_t count) {
        FPieceStart = -1;
        if (FLexemStart == -1)
            FLexemStart = start;
        FLexemLength += count;
    }
    int32_t EndOfText();
    bool MatchesAt(int32_t p, const std::string& text);
    bool MatchesSearch(int32_t start, int32_t length);
    char SkipBlockComment(char ch);
    int32_t ReadQuoted(char quote, bool keepQuotes, int32_t code);
    int32_t ReadSymbol(bool searching);
    int32_t ReadQQuoted(int32_t start, char quote);
    int32_t ReadDollarQuoted();
    [[noreturn]] void RaiseUnknownSymbol(char ch);

    char GetStreamChar(int32_t p);
    char GetStoredChar(int32_t p);
    void ForgetStoredBlock();
    bool ReadNextBlock();
    void DropStoredBlocks();
    void SetTextLengthFromStream();

    bool FOmitBlank = true;
    bool FOmitComment = false;
    bool FDisableInlineComment = false;
    bool FUppered = true;
    bool FQuotedString = false;
    bool FCountLinesInQuotes = false;
    char FDecSeparator = '.';
    std::string FCommentBegin = "/*";
    std::string FCommentEnd = "*/";
    int32_t FPrevPos = 1;
    int64_t FPrevPrevAbsPos = 1;
    int64_t FPrevLine = 0;
    int32_t FPrevLineStart = 1;
    int32_t FPieceStart = -1;
    int32_t FLexemStart = -1;
    int32_t FLexemLength = 0;
    int32_t FCode = lcBlank;
    std::string FLexem;
    Encoding* FEncoding = nullptr;
    TStream* FStream = nullptr;
    int64_t FStreamSize = 0;
    // Earlier blocks still in the window, in reading order (a deque of texts rather
    // than a keyed list: only the texts and their lengths are needed).
    std::deque<std::string> FStoredBlocks;
    // The stored block GetStoredChar found last: its index, its window positions
    // [FStoredStart, FStoredEnd) and its text (stored blocks are never changed, and a
    // deque keeps its elements in place as blocks are added behind them).
    size_t FStoredIndex = 0;
    int32_t FStoredStart = 1;
    int32_t FStoredEnd = 1;
    const char* FStoredData = nullptr;
    std::string FBlock;
    int32_t FBlockStart = 1;
    int32_t FBlockLength = 0;
    std::vector<uint8_t> FReadBuffer;
    // Bytes read from the stream so far, and undecoded bytes held back for the next
    // block (the first half of a UTF-16 surrogate pair cut by the block boundary).
    int64_t FBytesRead = 0;
    std::vector<uint8_t> FCarry;
    bool FNestedComments = false;
    bool FAlternativeQuoting = false;
    bool FDollarQuoting = false;
    int64_t FStreamLength = 0;
    int64_t FBlockOffset = 0;
    TLexemList* FSymbolList = nullptr;
    TLexemList* FKeywordList = nullptr;
    bool FOmitKeywords = false;
    std::string FSearchText;
    bool FSearchFound = false;
};

// The process-wide base lists of the database road ...
TLexemList* ParserSymbols();
TLexemList* ParserKeywords();
// ... and of the secure side, whose JSON lexer installs them.
TLexemList* HxParserSymbols();
TLexemList* HxParserKeywords();

// Fills a lexeme list from a table of keys and codes, sorts it and builds its
// length index, as every lexer family does for its tables at start-up.
struct TLexemEntry {
    const char* Key;
    int32_t Code;
};
void FillLexemList(TLexemList& list, const TLexemEntry* entries, size_t count);

void QvParserInitialize();
void QvParserFinalize();
void HxParserInitialize();
void HxParserFinalize();

} // namespace tessaly
