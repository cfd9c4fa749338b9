#include "runtime/QvParser.h"

#include <algorithm>

#include "runtime/CLREncoding.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStreams.h"

namespace tessaly {

namespace {

inline uint8_t U8(char ch) {
    return static_cast<uint8_t>(ch);
}

inline char FoldAscii(char ch) {
    return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
}

std::string UpperAscii(const std::string& text) {
    std::string result = text;
    for (char& ch : result)
        ch = FoldAscii(ch);
    return result;
}

// Every printable ASCII character that is neither a letter nor a digit, coded in
// ASCII order; "(" 8 and ")" 9 are the bracket codes every lexer counts depth by.
constexpr TLexemEntry CParserSymbols[] = {
    {"!", 1},  {"\"", 2}, {"#", 3},   {"$", 4},  {"%", 5},  {"&", 6},  {"'", 7},
    {"(", 8},  {")", 9},  {"*", 10},  {"+", 11}, {",", 12}, {"-", 13}, {".", 14},
    {"/", 15}, {":", 16}, {";", 17},  {"<", 18}, {"=", 19}, {">", 20}, {"?", 21},
    {"@", 22}, {"[", 23}, {"\\", 24}, {"]", 25}, {"^", 26}, {"_", 27}, {"`", 28},
};

constexpr TLexemEntry CParserKeywords[] = {{"AND", 29}, {"NOT", 30}, {"OR", 31}};

// One set of base lists per road.
struct TParserLists {
    TLexemList Symbols;
    TLexemList Keywords;
};

TUnitObject<TParserLists> GQvLists{"The base lexeme lists", "QvParser"};
TUnitObject<TParserLists> GHxLists{"The secure-side base lexeme lists", "HxParser"};

void CreateLists(TUnitObject<TParserLists>& lists) {
    auto built = std::make_unique<TParserLists>();
    FillLexemList(built->Symbols, CParserSymbols, std::size(CParserSymbols));
    FillLexemList(built->Keywords, CParserKeywords, std::size(CParserKeywords));
    lists.Start(std::move(built));
}

} // namespace

// ---------------------------------------------------------------------------
// TLexemList

TLexemList::~TLexemList() {
    // The base destructor clears the items, but by then Changed() no longer reaches
    // this class: drop the index here.
    ClearLengthIndex();
}

void TLexemList::Changed() {
    TIntValueStringList::Changed();
    ClearLengthIndex();
}

void TLexemList::BuildLengthIndex() {
    Index();
}

const TLexemList::TLengthIndex* TLexemList::Index() {
    return &FLengthIndex.GetOrStart([this] { return BuildIndex(); });
}

std::unique_ptr<TLexemList::TLengthIndex> TLexemList::BuildIndex() const {
    auto index = std::make_unique<TLengthIndex>();
    index->Entries.resize(1);
    const int32_t count = GetCount();
    for (int32_t i = 0; i < count; ++i) {
        const size_t length = GetKey(i).size();
        if (length == 0)
            continue;
        if (index->Entries.size() < length + 1)
            index->Entries.resize(length + 1);
        if (!index->Entries[length])
            index->Entries[length] = std::make_unique<TLexemIndexes>();
        index->Entries[length]->push_back(i);
    }
    index->MaxLength = static_cast<int32_t>(index->Entries.size()) - 1;
    return index;
}

void TLexemList::ClearLengthIndex() {
    FLengthIndex.Stop();
}

const TLexemList::TLexemIndexes* TLexemList::GetLexemsByLength(int32_t length) {
    const TLengthIndex* index = Index();
    if (length <= 0 || length > index->MaxLength)
        return nullptr;
    return index->Entries[static_cast<size_t>(length)].get();
}

int32_t TLexemList::MaxLength() {
    return Index()->MaxLength;
}

void FillLexemList(TLexemList& list, const TLexemEntry* entries, size_t count) {
    for (size_t i = 0; i < count; ++i)
        list.Add(entries[i].Key, entries[i].Code);
    list.Sort();
    // Built here, once, before any lexer on any thread looks a lexeme up.
    list.BuildLengthIndex();
}

// ---------------------------------------------------------------------------
// Lists

TLexemList* ParserSymbols() {
    return &GQvLists.Get().Symbols;
}
TLexemList* ParserKeywords() {
    return &GQvLists.Get().Keywords;
}
TLexemList* HxParserSymbols() {
    return &GHxLists.Get().Symbols;
}
TLexemList* HxParserKeywords() {
    return &GHxLists.Get().Keywords;
}

void QvParserInitialize() {
    CreateLists(GQvLists);
}
void QvParserFinalize() {
    GQvLists.Stop();
}
void HxParserInitialize() {
    CreateLists(GHxLists);
}
void HxParserFinalize() {
    GHxLists.Stop();
}

// ---------------------------------------------------------------------------
// TParser: set-up

TParser::~TParser() = default;

void TParser::AssignText(const std::string& text) {
    if (text.size() > static_cast<size_t>(MaxTextLength))
        throw EConvertError(FormatArgs, QvParserConsts::STextTooLong, static_cast<int64_t>(text.size()),
                            MaxTextLength);
    FBlock = text;
    FTextLength = static_cast<int32_t>(text.size());
    FBlockLength = FTextLength;
}

void TParser::InitParser() {
    FSymbolList = ParserSymbols();
    FKeywordList = ParserKeywords();
    FCommentBegin = "/*";
    FCommentEnd = "*/";
    FDecSeparator = DefaultFormatSettings().DecimalSeparator;
    FOmitBlank = true;
    FUppered = true;
    FQuotedString = false;
    ToBegin();
}

void TParser::ToBegin() {
    FPos = 1;
    FPrevPos = 1;
    FPrevPrevAbsPos = 1;
    FLineStart = 1;
    FPrevLineStart = 1;
    FBlockStart = 1;
    FLine = 0;
    FPrevLine = 0;
    FBlockOffset = 0;
    ForgetStoredBlock();
    if (FStream != nullptr)
        FBlockLength = 0;
    FCode = lcBlank;
    FLexem.clear();
}

void TParser::SetText(const std::string& text) {
    FStream = nullptr;
    FStoredBlocks.clear();
    ForgetStoredBlock();
    AssignText(text);
    ToBegin();
}

void TParser::SetCommentBegin(const std::string& value) {
    if (!value.empty())
        FCommentBegin = value;
}

void TParser::SetCommentEnd(const std::string& value) {
    if (!value.empty())
        FCommentEnd = value;
}

// ---------------------------------------------------------------------------
// Character classes

bool TParser::IsBlank(char ch) {
    return ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ';
}

bool TParser::IsSymbol(char ch) {
    const uint8_t c = U8(ch);
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 94) || c == 96 ||
           (c >= 123 && c <= 127);
}

bool TParser::IsAlpha(char ch) {
    const uint8_t c = U8(ch);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 128;
}

bool TParser::IsNumber(char ch) {
    return ch >= '0' && ch <= '9';
}

bool TParser::IsStringQuote(char ch) {
    return ch == '"' || ch == '\'';
}

bool TParser::IsIdentQuote(char) {
    return false;
}

bool TParser::IsInlineComment(char ch, int32_t pos) {
    return ch == '/' && pos < FTextLength && GetChar(pos + 1) == '/';
}

void TParser::ToRightQuote(char quote) {
    if (FStream == nullptr && !FCountLinesInQuotes) {
        const char* text = FBlock.data();
        while (FPos <= FTextLength && text[FPos - 1] != quote)
            ++FPos;
        return;
    }
    ScanToQuote(quote);
}

void TParser::ScanToQuote(char quote) {
    while (FPos <= FTextLength) {
        const char ch = GetChar(FPos);
        if (ch == '\r' || ch == '\n') {
            ++FPos;
            if (ch == '\r' && GetChar(FPos) == '\n')
                ++FPos;
            ++FLine;
            FLineStart = FPos;
            continue;
        }
        if (ch == quote)
            return;
        ++FPos;
    }
}

// ---------------------------------------------------------------------------
// Scanning

std::string TParser::GetText(int32_t start, int32_t length) {
    if (length <= 0)
        return std::string();
    if (FStream == nullptr || start >= FBlockStart)
        return FBlock.substr(static_cast<size_t>(start - FBlockStart), static_cast<size_t>(length));
    std::string result;
    result.reserve(static_cast<size_t>(length));
    int32_t blockStart = 1;
    for (const std::string& block : FStoredBlocks) {
        const int32_t blockLength = static_cast<int32_t>(block.size());
        const int32_t from = start + static_cast<int32_t>(result.size());
        if (from < blockStart + blockLength) {
            const size_t offset = static_cast<size_t>(from - blockStart);
            const size_t missing = static_cast<size_t>(length) - result.size();
            result.append(block, offset, std::min(missing, block.size() - offset));
            if (result.size() == static_cast<size_t>(length))
                return result;
        }
        blockStart += blockLength;
    }
    result.append(FBlock, 0, static_cast<size_t>(length) - result.size());
    return result;
}

bool TParser::MatchesAt(int32_t p, const std::string& text) {
    const int32_t length = static_cast<int32_t>(text.size());
    if (p < 1 || p > FTextLength - length + 1)
        return false;
    for (int32_t i = 0; i < length; ++i)
        if (GetChar(p + i) != text[static_cast<size_t>(i)])
            return false;
    return true;
}

bool TParser::MatchesSearch(int32_t start, int32_t length) {
    if (static_cast<size_t>(length) != FSearchText.size())
        return false;
    for (int32_t i = 0; i < length; ++i)
        if (FoldAscii(GetChar(start + i)) != FSearchText[static_cast<size_t>(i)])
            return false;
    return true;
}

int32_t TParser::EndOfText() {
    FLexemStart = -1;
    FLexemLength = 0;
    FPieceStart = -1;
    return lcEnd;
}

// The comment's end marker is sought behind its opening marker, so that "/*/" does
// not close itself; an unterminated comment runs to the end of the text. Where comments
// nest, each opening marker inside needs a closing one of its own.
char TParser::SkipBlockComment(char ch) {
    const int32_t start = FPos;
    FPos += static_cast<int32_t>(FCommentBegin.size());
    ch = GetChar(FPos);
    int64_t depth = 1;
    while (FPos <= FTextLength) {
        if (ch == '\n') {
            ch = Advance();
            ++FLine;
            FLineStart = FPos;
        } else if (ch == '\r') {
            ch = Advance();
            if (ch == '\n')
                ch = Advance();
            ++FLine;
            FLineStart = FPos;
        } else if (ch == FCommentEnd[0] && MatchesAt(FPos, FCommentEnd)) {
            FPos += static_cast<int32_t>(FCommentEnd.size());
            ch = GetChar(FPos);
            if (--depth == 0)
                break;
        } else if (FNestedComments && ch == FCommentBegin[0] && MatchesAt(FPos, FCommentBegin)) {
            FPos += static_cast<int32_t>(FCommentBegin.size());
            ch = GetChar(FPos);
            ++depth;
        } else {
            ch = Advance();
        }
    }
    if (FPos > FTextLength + 1)
        FPos = FTextLength + 1;
    AddLexemPart(start, FPos - start);
    return ch;
}

int32_t TParser::ReadLexem() {
    const bool searching = !FSearchText.empty();
    FPrevPrevAbsPos = FBlockOffset + FPrevPos;
    FPrevPos = FPos;
    FPrevLine = FLine;
    FPrevLineStart = FLineStart;
    if (FStream != nullptr)
        DropStoredBlocks();
    FPieceStart = -1;
    FLexemStart = -1;
    FLexemLength = 0;

    char ch;
    for (;;) {
        if (FPos > FTextLength)
            return EndOfText();
        ch = GetChar(FPos);
        FLexemStart = -1;
        FLexemLength = 0;
        FPieceStart = FPos;
        while (IsBlank(ch)) {
            const char passed = ch;
            ch = Advance();
            if (passed == '\r' && ch == '\n')
                ch = Advance();
            if (passed == '\r' || passed == '\n') {
                ++FLine;
                FLineStart = FPos;
            }
        }
        if (FPos > FPieceStart)
            AddLexemPart(FPieceStart, FPos - FPieceStart);
        else
            FPieceStart = -1;
        if (!FOmitBlank && FLexemLength != 0)
            return lcBlank;
        if (FPos > FTextLength)
            return EndOfText();

        FLexemStart = -1;
        FLexemLength = 0;
        bool isComment = false;
        if (!FDisableInlineComment && IsInlineComment(ch, FPos)) {
            isComment = true;
            const int32_t start = FPos;
            // The line end stays for the next pass, which counts it as a blank.
            while (FPos <= FTextLength && ch != '\r' && ch != '\n')
                ch = Advance();
            AddLexemPart(start, FPos - start);
        } else if (ch == FCommentBegin[0] && MatchesAt(FPos, FCommentBegin)) {
            isComment = true;
            ch = SkipBlockComment(ch);
        }
        if (isComment && !FOmitComment)
            return lcComment;
        if (!isComment)
            break;
    }

    FLexemStart = -1;
    FLexemLength = 0;
    if (IsAlpha(ch)) {
        const int32_t start = FPos;
        FPieceStart = FPos;
        do
            ch = Advance();
        while (IsAlpha(ch) || IsNumber(ch) || ch == '$');
        if (FAlternativeQuoting && FPos - start == 1 && (GetChar(start) == 'q' || GetChar(start) == 'Q') &&
            IsStringQuote(ch))
            return ReadQQuoted(start, ch);
        AddLexemPart(start, FPos - start);
        if (searching)
            FSearchFound = MatchesSearch(start, FPos - start);
        return lcIdent;
    }
    if (IsNumber(ch)) {
        const int32_t start = FPos;
        do
            ch = Advance();
        while (IsNumber(ch));
        AddLexemPart(start, FPos - start);
        if (searching)
            FSearchFound = MatchesSearch(start, FPos - start);
        // Only a separator with a digit behind it belongs to the number: no sign, no
        // exponent, so "1." is a number and a symbol.
        if (ch == FDecSeparator && FPos + 1 <= FTextLength && IsNumber(GetChar(FPos + 1))) {
            const int32_t fraction = FPos;
            ch = Advance();
            do
                ch = Advance();
            while (IsNumber(ch));
            AddLexemPart(fraction, FPos - fraction);
        }
        return lcNumber;
    }
    if (IsSymbol(ch)) {
        if (IsStringQuote(ch))
            return ReadQuoted(ch, FQuotedString, lcString);
        if (IsIdentQuote(ch))
            return ReadQuoted(ch, true, lcIdent);
        if (FDollarQuoting && ch == '$' && FPos < FTextLength && !IsNumber(GetChar(FPos + 1)))
            return ReadDollarQuoted();
        return ReadSymbol(searching);
    }
    RaiseUnknownSymbol(ch);
}

// A doubled quote is no escape here: the first quote of the pair closes the string
// and the second opens the next one. Descendants that need escapes override
// ToRightQuote.
int32_t TParser::ReadQuoted(char quote, bool keepQuotes, int32_t code) {
    if (keepQuotes)
        AddLexemPart(FPos, 1);
    ++FPos;
    const int32_t start = FPos;
    FPieceStart = start;
    ToRightQuote(quote);
    AddLexemPart(start, FPos - start);
    if (FPos <= FTextLength) {
        if (keepQuotes)
            AddLexemPart(FPos, 1);
        ++FPos;
    }
    return code;
}

// The longest run of symbol characters that the list holds wins; a run with no entry
// is one lcSymbol character.
int32_t TParser::ReadSymbol(bool searching) {
    const int32_t start = FPos;
    int32_t end = FPos + 1;
    int32_t code = lcSymbol;
    const int32_t maxLength = FSymbolList->MaxLength();
    char ch;
    do {
        AddLexemPart(FPos, 1);
        ch = Advance();
        const int32_t i = FindLexem(FLexemStart, FLexemLength, FSymbolList);
        if (i >= 0) {
            FLexem = FSymbolList->GetKey(i);
            end = FPos;
            code = FSymbolList->GetValue(i);
        }
    } while (FLexemLength < maxLength && IsSymbol(ch));
    if (code == lcSymbol) {
        FLexemStart = start;
        FLexemLength = 1;
    }
    FPos = end;
    if (searching) {
        if (code == lcSymbol)
            FSearchFound = FSearchText.size() == 1 && FSearchText[0] == GetChar(start);
        else
            FSearchFound = FLexem == FSearchText;
    }
    return code;
}

int32_t TParser::ReadQQuoted(int32_t start, char quote) {
    // FPos is on the quote behind "q"; the character after it opens the string.
    FPos += 1;
    if (FPos > FTextLength) {
        AddLexemPart(FQuotedString ? start : FPos, FQuotedString ? FPos - start : 0);
        return lcString;
    }
    const char open = GetChar(FPos);
    char close = open;
    switch (open) {
    case '(':
        close = ')';
        break;
    case '<':
        close = '>';
        break;
    case '[':
        close = ']';
        break;
    case '{':
        close = '}';
        break;
    default:
        break;
    }
    ++FPos;
    const int32_t contentStart = FPos;
    int32_t contentEnd = -1;
    while (FPos <= FTextLength) {
        const char ch = GetChar(FPos);
        if (ch == close && GetChar(FPos + 1) == quote && FPos + 1 <= FTextLength) {
            contentEnd = FPos;
            FPos += 2;
            break;
        }
        ++FPos;
        if (ch == '\r' && GetChar(FPos) == '\n')
            ++FPos;
        if (ch == '\r' || ch == '\n') {
            ++FLine;
            FLineStart = FPos;
        }
    }
    if (contentEnd < 0)
        contentEnd = FPos;
    if (FQuotedString)
        AddLexemPart(start, FPos - start);
    else
        AddLexemPart(contentStart, contentEnd - contentStart);
    return lcString;
}

int32_t TParser::ReadDollarQuoted() {
    const int32_t start = FPos;
    ++FPos;
    const int32_t tagStart = FPos;
    ToRightQuote('$');
    int32_t contentStart = FPos + 1;
    int32_t contentEnd = -1;
    if (FPos <= FTextLength) {
        const std::string tag = "$" + GetText(tagStart, FPos - tagStart) + "$";
        ++FPos;
        contentStart = FPos;
        while (FPos <= FTextLength) {
            ToRightQuote('$');
            if (FPos > FTextLength)
                break;
            if (MatchesAt(FPos, tag)) {
                contentEnd = FPos;
                FPos += static_cast<int32_t>(tag.size());
                break;
            }
            ++FPos;
        }
    }
    if (FPos > FTextLength + 1)
        FPos = FTextLength + 1;
    if (contentEnd < 0)
        contentEnd = FPos;
    if (contentStart > contentEnd)
        contentStart = contentEnd;
    if (FQuotedString)
        AddLexemPart(start, FPos - start);
    else
        AddLexemPart(contentStart, contentEnd - contentStart);
    return lcString;
}

void TParser::RaiseUnknownSymbol(char ch) {
    const uint32_t code = U8(ch);
    if (code < 0x20 || code >= 0x7F)
        throw Exception(FormatArgs, QvParserConsts::SUnknownSymbolCode, code);
    throw Exception(FormatArgs, QvParserConsts::SUnknownSymbol, code, std::string(1, ch));
}

// ---------------------------------------------------------------------------
// Reading

int32_t TParser::NextCode() {
    FCode = ReadLexem();
    if (FCode <= 0)
        FLexem = GetText(FLexemStart, FLexemLength);
    if (!FOmitKeywords && FCode == lcIdent) {
        const int32_t i = FindLexem(FLexemStart, FLexemLength, FKeywordList);
        if (i >= 0) {
            FCode = FKeywordList->GetValue(i);
            if (FUppered)
                FLexem = UpperAscii(FLexem);
        }
    }
    return FCode;
}

int32_t TParser::GetNext(std::string& lexem) {
    const int32_t code = NextCode();
    lexem = FLexem;
    return code;
}

int32_t TParser::GetNextNoKeyword(std::string& lexem) {
    const bool saved = FOmitKeywords;
    FOmitKeywords = true;
    try {
        const int32_t code = GetNext(lexem);
        FOmitKeywords = saved;
        return code;
    } catch (...) {
        FOmitKeywords = saved;
        throw;
    }
}

void TParser::StepBack() {
    FPos = FPrevPos;
    FLine = FPrevLine;
    FLineStart = FPrevLineStart;
}

int32_t TParser::SkipToCode(int32_t code, bool checkBrackets) {
    int32_t depth = 0;
    for (;;) {
        const int32_t read = NextCode();
        if (read == lcEnd)
            return read;
        if (checkBrackets) {
            if (read == lxLeftBracket)
                ++depth;
            else if (read == lxRightBracket)
                --depth;
            if (read == code && depth == 0)
                return read;
        } else if (read == code) {
            return read;
        }
    }
}

int32_t TParser::SkipToOneOf(const std::vector<int32_t>& codes, bool exitOnClose) {
    int32_t depth = 0;
    for (;;) {
        const int32_t read = NextCode();
        if (read == lcEnd)
            return read;
        if (read == lxLeftBracket) {
            ++depth;
        } else if (read == lxRightBracket) {
            --depth;
            if (exitOnClose && depth < 0)
                return read;
        } else if (depth == 0 && std::find(codes.begin(), codes.end(), read) != codes.end()) {
            return read;
        }
    }
}

bool TParser::ToLexem(const std::string& text) {
    FSearchText = UpperAscii(text);
    FSearchFound = false;
    bool found = false;
    try {
        while (NextCode() != lcEnd && !FSearchFound) {
        }
        found = FSearchFound;
    } catch (...) {
        FSearchText.clear();
        FSearchFound = false;
        throw;
    }
    FSearchText.clear();
    FSearchFound = false;
    return found;
}

// ---------------------------------------------------------------------------
// Lookups

int32_t TParser::FindLexem(int32_t start, int32_t length, TLexemList* list) {
    const TLexemList::TLexemIndexes* sub = list->GetLexemsByLength(length);
    if (sub == nullptr)
        return -1;
    // The lexeme is compared in place, folded a-z to A-Z on the fly: no copy.
    int32_t lo = 0;
    int32_t hi = static_cast<int32_t>(sub->size()) - 1;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        const int32_t item = (*sub)[static_cast<size_t>(mid)];
        const std::string& key = list->GetKey(item);
        int d = 0;
        for (int32_t k = 0; k < length && d == 0; ++k)
            d = static_cast<int>(U8(key[static_cast<size_t>(k)])) -
                static_cast<int>(U8(FoldAscii(GetChar(start + k))));
        if (d < 0)
            lo = mid + 1;
        else if (d > 0)
            hi = mid - 1;
        else
            return item;
    }
    return -1;
}

std::string TParser::GetSymbolText(int32_t code) const {
    const int32_t count = FSymbolList->GetCount();
    for (int32_t i = 0; i < count; ++i)
        if (FSymbolList->GetValue(i) == code)
            return FSymbolList->GetKey(i);
    return std::string();
}

// ---------------------------------------------------------------------------
// Stream source
//
// The text is read in blocks; earlier blocks stay only while the current scan or
// one StepBack can still need them (DropStoredBlocks), and the window positions are
// shifted down as they go, FBlockOffset keeping the absolute count. Input in the
// default UTF-8 encoding is taken byte for byte; any other encoding is decoded block
// by block into UTF-8, and the character count, first estimated from the byte
// count, follows the decoded text, so the scan reaches the real end of the text.

namespace {

bool IsUtf16(const Encoding* encoding) {
    return encoding == Encoding::Unicode() || encoding == Encoding::BigEndianUnicode();
}

// Reads until `count` bytes arrived or the stream has no more; a short count is the
// stream's end.
int32_t ReadFully(TStream& stream, uint8_t* buffer, int32_t count) {
    int32_t total = 0;
    while (total < count) {
        const int32_t got = stream.Read(buffer + total, count - total);
        if (got <= 0)
            break;
        total += got;
    }
    return total;
}

} // namespace

void TParser::AttachStream(TStream* stream, int64_t size, Encoding* encoding) {
    if (stream == nullptr)
        throw Exception(QvParserConsts::SNoStream);
    FStream = stream;
    FEncoding = encoding != nullptr ? encoding : Encoding::Default();
    if (size < 0)
        size = std::max<int64_t>(0, stream->Size() - stream->Position());
    FStreamSize = size;
    FStreamLength = CharCount(size);
    // A block never asks for more than the attached bytes, so a short text (one
    // record of a message stream) does not pay for clearing a whole block.
    FReadBuffer.resize(static_cast<size_t>(std::min<int64_t>(BlockSize, size)));
    FBytesRead = 0;
    FCarry.clear();
    FStoredBlocks.clear();
    ForgetStoredBlock();
    FBlock.clear();
    FBlockLength = 0;
    FBlockOffset = 0;
    SetTextLengthFromStream();
}

int64_t TParser::CharCount(int64_t bytes) const {
    return IsUtf16(FEncoding) ? bytes / 2 : bytes;
}

void TParser::SetTextLengthFromStream() {
    const int64_t length = FStreamLength - FBlockOffset;
    FTextLength = static_cast<int32_t>(std::clamp<int64_t>(length, 0, MaxTextLength));
}

char TParser::GetStreamChar(int32_t p) {
    while (p >= FBlockStart + FBlockLength)
        if (!ReadNextBlock())
            return '\0';
    if (p < FBlockStart)
        return GetStoredChar(p);
    return FBlock[static_cast<size_t>(p - FBlockStart)];
}

// A lexeme that spans blocks is read character by character, each one near the last:
// the search starts at the block found last time, so a long string costs one step per
// block rather than a walk over every stored block per character.
char TParser::GetStoredChar(int32_t p) {
    if (FStoredIndex >= FStoredBlocks.size() || p < FStoredStart)
        ForgetStoredBlock();
    while (FStoredIndex < FStoredBlocks.size()) {
        const std::string& block = FStoredBlocks[FStoredIndex];
        const int32_t length = static_cast<int32_t>(block.size());
        if (p >= FStoredStart && p < FStoredStart + length) {
            FStoredEnd = FStoredStart + length;
            FStoredData = block.data();
            return block[static_cast<size_t>(p - FStoredStart)];
        }
        FStoredStart += length;
        ++FStoredIndex;
    }
    ForgetStoredBlock();
    throw Exception(QvParserConsts::SCannotGetStoredChar);
}

void TParser::ForgetStoredBlock() {
    FStoredIndex = 0;
    FStoredStart = 1;
    FStoredEnd = 1;
    FStoredData = nullptr;
}

bool TParser::ReadNextBlock() {
    const int64_t remaining = FStreamSize - FBytesRead;
    if (remaining <= 0 && FCarry.empty())
        return false;
    const int32_t wanted =
        static_cast<int32_t>(std::min<int64_t>(BlockSize, std::max<int64_t>(remaining, 0)));
    std::string block;
    int32_t got = 0;
    int64_t decodedBytes = 0;
    if (FEncoding == Encoding::Default()) {
        block.resize(static_cast<size_t>(wanted));
        got = ReadFully(*FStream, reinterpret_cast<uint8_t*>(block.data()), wanted);
        block.resize(static_cast<size_t>(got));
        decodedBytes = got;
    } else {
        got = ReadFully(*FStream, FReadBuffer.data(), wanted);
        TBytes bytes = std::move(FCarry);
        FCarry.clear();
        bytes.insert(bytes.end(), FReadBuffer.begin(), FReadBuffer.begin() + got);
        const bool more = got == wanted && FBytesRead + got < FStreamSize;
        size_t keep = bytes.size();
        if (IsUtf16(FEncoding)) {
            // A UTF-16 text is cut into blocks at code-unit boundaries, and the first
            // half of a surrogate pair waits for its second half.
            keep -= keep % 2;
            if (more && keep >= 2) {
                const bool littleEndian = FEncoding == Encoding::Unicode();
                const uint8_t high = littleEndian ? bytes[keep - 1] : bytes[keep - 2];
                if (high >= 0xD8 && high <= 0xDB)
                    keep -= 2;
            }
            if (more)
                FCarry.assign(bytes.begin() + static_cast<std::ptrdiff_t>(keep), bytes.end());
        } else if (more) {
            // A character of several bytes that the block cuts waits for its rest too.
            keep = static_cast<size_t>(FEncoding->GetCompleteByteCount(bytes, static_cast<int32_t>(keep)));
            FCarry.assign(bytes.begin() + static_cast<std::ptrdiff_t>(keep), bytes.end());
        }
        if (keep > 0)
            block = FEncoding->GetStringRange(bytes, 0, static_cast<int32_t>(keep));
        decodedBytes = static_cast<int64_t>(keep);
    }
    FBytesRead += got;
    const bool ended = got < wanted || (FBytesRead >= FStreamSize && FCarry.empty());
    if (block.empty() && ended) {
        // The stream ended (possibly before the size it promised): the text ends
        // with the characters read so far.
        FStreamLength = FBlockOffset + FBlockStart - 1 + FBlockLength;
        FCarry.clear();
        SetTextLengthFromStream();
        return false;
    }
    if (FBlockLength > 0) {
        FBlockStart += FBlockLength;
        FStoredBlocks.push_back(std::move(FBlock));
    }
    FBlock = std::move(block);
    FBlockLength = static_cast<int32_t>(FBlock.size());
    if (ended) {
        FCarry.clear();
        FStreamLength = FBlockOffset + FBlockStart - 1 + FBlockLength;
    } else {
        FStreamLength += FBlockLength - CharCount(decodedBytes);
    }
    SetTextLengthFromStream();
    return true;
}

void TParser::DropStoredBlocks() {
    int32_t drop = 0;
    while (!FStoredBlocks.empty()) {
        const int32_t length = static_cast<int32_t>(FStoredBlocks.front().size());
        // The block that holds the start of this scan stays: the lexeme text and a
        // StepBack need it.
        if (FPrevPos <= drop + length)
            break;
        drop += length;
        FStoredBlocks.pop_front();
    }
    if (drop == 0)
        return;
    ForgetStoredBlock();
    FPrevLineStart -= drop;
    FLineStart -= drop;
    FPrevPos -= drop;
    FPos -= drop;
    FBlockStart -= drop;
    FBlockOffset += drop;
    SetTextLengthFromStream();
}

} // namespace tessaly
