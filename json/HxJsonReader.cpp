// The reader interface, the stream reader and the JSON text reader with its lexer.

#include <cctype>
#include <cstring>

#include "runtime/CLREncoding.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/QvParser.h"
#include "runtime/RtlUnicode.h"
#include "json/HxJson.h"

namespace tessaly {

using namespace HxJsonReaderConsts;

// ---------------------------------------------------------------------------
// TCustomJSONReader

void TCustomJSONReader::Abstract(const char* operation) {
    throw EAbstractError(FormatArgs, SAbstractRead, operation);
}

void TCustomJSONReader::ReadAnsiString(std::string&, bool, bool, int32_t&) {
    Abstract("ReadAnsiString");
}
void TCustomJSONReader::ReadWideString(std::u16string&, bool, bool, int32_t&) {
    Abstract("ReadWideString");
}
void TCustomJSONReader::ReadNumber(std::string&, TQvJSONTag&) {
    Abstract("ReadNumber");
}
void TCustomJSONReader::ReadJavaCode(std::string&, bool&, int32_t&) {
    Abstract("ReadJavaCode");
}
int32_t TCustomJSONReader::ReadBinary(TBytes&, int32_t&) {
    Abstract("ReadBinary");
}
void TCustomJSONReader::ReadDecimal128(std::string&) {
    Abstract("ReadDecimal128");
}

void TCustomJSONReader::Check(bool condition, const char* message) {
    if (!condition)
        throw JSONException(message);
}

// ---------------------------------------------------------------------------
// TJSONStreamReader

TJSONStreamReader::~TJSONStreamReader() {
    if (FOwnsStream)
        delete FStream;
}

void TJSONStreamReader::SetStream(TStream* stream, int64_t size) {
    if (stream != FStream && FOwnsStream)
        delete FStream;
    FStream = stream;
    FStartPosition = stream != nullptr ? stream->Position() : 0;
    FOwnsStream = false;
    FSize = size;
}

void TJSONStreamReader::TakeOwnedStream(TStream* stream) {
    if (stream != FStream && FOwnsStream)
        delete FStream;
    FStream = stream;
    FOwnsStream = true;
    FStartPosition = 0;
    FSize = -1;
}

// ---------------------------------------------------------------------------
// TJSONParser: the general lexer on the secure side's lists, with strings that
// honour backslash escapes.

class TJSONParser : public TParser {
    TESSALY_CLASS(TJSONParser, TParser)
public:
    static std::unique_ptr<TJSONParser> CreateFromStream(TStream* stream, int64_t size, Encoding* encoding) {
        return ConstructFromStream(std::unique_ptr<TJSONParser>(new TJSONParser()), stream, size, encoding);
    }

protected:
    TJSONParser() = default;
    void InitParser() override {
        TParser::InitParser();
        SetSymbolList(HxParserSymbols());
        SetKeywordList(HxParserKeywords());
    }
    // A quote with an odd run of backslashes before it is part of the text.
    void ScanToQuote(char quote) override {
        while (FPos <= FTextLength) {
            const char ch = GetChar(FPos);
            if (ch == quote)
                return;
            if (ch == '\\' && FPos < FTextLength)
                ++FPos;
            else if (ch == '\n' || ch == '\r') {
                ++FLine;
                FLineStart = FPos + 1;
            }
            ++FPos;
        }
    }
    void ToRightQuote(char quote) override { ScanToQuote(quote); }

public:
    // Passes over a UTF-8 byte order mark that starts the text; true when there was
    // one. Offsets still count it, so they stay offsets into the input.
    bool SkipByteOrderMark() {
        if (FPos != 1 || GetChar(1) != '\xEF' || GetChar(2) != '\xBB' || GetChar(3) != '\xBF')
            return false;
        FPos = 4;
        return true;
    }
    // The width a UTF-16 or UTF-32 byte order mark at the start of the text names (16
    // or 32), or 0. Read byte by byte such a text would be a bare word of two
    // undecodable bytes with the document dropped behind it as trailing text.
    int32_t WideByteOrderMark() {
        if (FPos != 1)
            return 0;
        const char b0 = GetChar(1), b1 = GetChar(2);
        if (b0 == '\xFF' && b1 == '\xFE')
            return TextLength() >= 4 && GetChar(3) == '\0' && GetChar(4) == '\0' ? 32 : 16;
        if (b0 == '\xFE' && b1 == '\xFF')
            return 16;
        if (TextLength() >= 4 && b0 == '\0' && b1 == '\0' && GetChar(3) == '\xFE' && GetChar(4) == '\xFF')
            return 32;
        return 0;
    }
    // The width of a UTF-16 or UTF-32 text without a mark (16 or 32), or 0. A JSON
    // text starts with two ASCII characters, so the zero bytes among its first four
    // tell the encoding (a text of one character: two bytes, one of them zero). In
    // UTF-8 such bytes would only be a control byte outside a string, or (behind a
    // quote) raw zeros inside one at both odd places.
    int32_t WideTextWidth() {
        if (FPos != 1 || TextLength() < 2)
            return 0;
        const bool z0 = GetChar(1) == '\0', z1 = GetChar(2) == '\0';
        if (TextLength() < 4)
            return TextLength() == 2 && z0 != z1 ? 16 : 0;
        const bool z2 = GetChar(3) == '\0', z3 = GetChar(4) == '\0';
        if (z1 && z2 && z0 != z3)
            return 32;
        return z0 != z1 && z0 == z2 && z1 == z3 ? 16 : 0;
    }
    // The lexer stopped at a control byte outside a string, which starts no token.
    bool AtControlByte() {
        return FPos >= 1 && FPos <= TextLength() && static_cast<unsigned char>(GetChar(FPos)) < 0x20;
    }
};

// ---------------------------------------------------------------------------
// TJSONTextReader

namespace {

constexpr int32_t lxPlus = 11;
constexpr int32_t lxComma = 12;
constexpr int32_t lxMinus = 13;
constexpr int32_t lxColon = 16;
constexpr int32_t lxLeftSquare = 23;
constexpr int32_t lxRightSquare = 25;

inline char FoldAscii(char ch) {
    return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
}

bool SameText(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

// A string lexeme that its closing quote ends: a final quote after an odd run of
// backslashes is escaped, and the string then ran to the end of the input.
bool IsClosedString(const std::string& lexem) {
    if (!IsQuoted(lexem))
        return false;
    size_t backslashes = 0;
    for (size_t i = lexem.size() - 1; i > 1 && lexem[i - 1] == '\\'; --i)
        ++backslashes;
    return backslashes % 2 == 0;
}

struct TKeyTag {
    const char* Key;
    TQvJSONTag Tag;
};

constexpr TKeyTag CExtendedKeys[] = {{"$oid", jtObjectId},
                                     {"$numberLong", jtInt64},
                                     {"$date", jtDateTime},
                                     {"$regex", jtRegex},
                                     {"$timestamp", jtTimestamp},
                                     {"$binary", jtBinary},
                                     {"$undefined", jtUndefined},
                                     {"$code", jtJavaCode},
                                     {"$scope", jtJavaScopeCode},
                                     {"$minkey", jtMinKey},
                                     {"$maxkey", jtMaxKey},
                                     {"$ref", jtDBPointer},
                                     {"$numberDecimal", jtDecimal128}};

} // namespace

bool IsJSONNumberText(std::string_view s, bool allowPlus) {
    size_t i = 0;
    const size_t n = s.size();
    if (i < n && (s[i] == '-' || (allowPlus && s[i] == '+')))
        ++i;
    const auto digit = [&](size_t at) { return at < n && s[at] >= '0' && s[at] <= '9'; };
    if (!digit(i))
        return false;
    if (s[i] == '0')
        ++i;
    else
        while (digit(i))
            ++i;
    if (i < n && s[i] == '.') {
        ++i;
        if (!digit(i))
            return false;
        while (digit(i))
            ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (!digit(i))
            return false;
        while (digit(i))
            ++i;
    }
    return i == n;
}

namespace {

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}

// The four hexadecimal digits after "\u" at `at` of a text of n bytes, or -1.
int32_t Hex4(const char* text, size_t n, size_t at) {
    if (at + 4 > n)
        return -1;
    int32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int d = HexValue(text[at + i]);
        if (d < 0)
            return -1;
        value = value * 16 + d;
    }
    return value;
}

bool ParseDecimal(const std::string& text, bool allowMinus, int64_t low, int64_t high, int64_t& value) {
    size_t i = 0;
    bool negative = false;
    if (allowMinus && i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i >= text.size())
        return false;
    // Magnitudes are gathered negative so that the lowest 64-bit value fits.
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch < '0' || ch > '9')
            return false;
        const int d = ch - '0';
        if (v < (INT64_MIN + d) / 10)
            return false;
        v = v * 10 - d;
    }
    if (!negative) {
        if (v == INT64_MIN)
            return false;
        v = -v;
    }
    if (v < low || v > high)
        return false;
    value = v;
    return true;
}

} // namespace

TJSONTextReader::TJSONTextReader() = default;

TJSONTextReader::~TJSONTextReader() = default;

void TJSONTextReader::SetBytes(const TBytes& data) {
    auto stream = std::make_unique<TMemoryStream>();
    if (!data.empty())
        stream->WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
    stream->SetPosition(0);
    TakeOwnedStream(stream.release());
}

void TJSONTextReader::SetText(const std::string& text) {
    auto stream = std::make_unique<TMemoryStream>();
    if (!text.empty())
        stream->WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
    stream->SetPosition(0);
    TakeOwnedStream(stream.release());
}

void TJSONTextReader::BeginRead() {
    if (FStream == nullptr)
        throw ArgumentException(std::string());
    FParser.reset();
    FTag = jtNone;
    FParser = TJSONParser::CreateFromStream(FStream, FSize, Encoding::UTF8());
    FParser->SetQuotedString(true);
    FParser->SetDecSeparator('.');
    FArrayEndTags = TJSONTagSet{jtArrayEnd};
    FInvalidArrayTags = TJSONTagSet{jtNone, jtObjectEnd};
    // RFC 8259 lets a reader ignore a byte order mark; read as a bare word it would
    // have been the whole value and the document behind it dropped as trailing text.
    // Strict reading takes JSON text only, which has none.
    const int64_t start = GetPosition();
    if (FParser->SkipByteOrderMark() && FStrict) {
        FLexemOffset = start;
        RaiseStrict("a byte order mark");
    }
    // Text is read as UTF-8 only: a text that announces another encoding is refused
    // where it starts, in either mode, rather than read as two replacement characters.
    if (const int32_t width = FParser->WideByteOrderMark()) {
        FLexemOffset = start;
        RaiseStrict(width == 16 ? "a UTF-16 byte order mark" : "a UTF-32 byte order mark");
    }
    if (const int32_t width = FParser->WideTextWidth()) {
        FLexemOffset = start;
        RaiseStrict(width == 16 ? SWideText16 : SWideText32);
    }
}

void TJSONTextReader::EndRead() {
    FParser.reset();
}

void TJSONTextReader::NextLexem() {
    FLexem.clear();
    try {
        FCode = FParser->GetNext(FLexem);
    } catch (const Exception&) {
        // Not strict, the lexer's own refusal stands ("Parser: The unknown symbol $0B").
        if (FStrict && FParser->AtControlByte())
            RaiseStrictAt(GetPosition(), SStrictControl);
        throw;
    }
    // Kept with the lexeme, so a lexeme put back still tells where it stands.
    FLexemOffset = GetPosition() - static_cast<int64_t>(FLexem.size());
}

void TJSONTextReader::StepBack() {
    FParser->StepBack();
}

void TJSONTextReader::RaiseStrict(const char* what) {
    RaiseStrictAt(LexemOffset(), what);
}

void TJSONTextReader::RaiseStrictAt(int64_t offset, const char* what) {
    throw JSONException(FormatArgs, SStrictAt, std::to_string(offset), what);
}

void TJSONTextReader::RaiseStrictTag() {
    const char* what = SStrictCharacter;
    if (FCode == lcEnd)
        what = SStrictTextEnds;
    else if (FCode == lcString)
        what = FLexem.empty() || FLexem[0] != '"' ? SStrictNotJsonString : SStrictStringOpen;
    else if (FTag == jtObjectEnd || FTag == jtArrayEnd)
        what = SStrictBracket;
    else if (FTag == jtColon)
        what = SStrictColon;
    else if (FTag == jtComma)
        what = SStrictComma;
    RaiseStrictAt(FTagLexemOffset, what);
}

namespace {

// A string lexeme as RFC 8259 has it: no raw control character, only the escapes it
// defines, UTF-8 throughout.
bool IsStrictString(const std::string& lexem) {
    if (lexem.size() < 2 || lexem.front() != '"')
        return false;
    const size_t end = lexem.size() - 1;
    for (size_t i = 1; i < end; ++i) {
        const auto ch = static_cast<unsigned char>(lexem[i]);
        if (ch < 0x20)
            return false;
        if (ch != '\\')
            continue;
        const char next = lexem[++i];
        if (next == 'u') {
            for (size_t k = 1; k <= 4; ++k)
                if (i + k >= end || !std::isxdigit(static_cast<unsigned char>(lexem[i + k])))
                    return false;
            i += 4;
        } else if (std::strchr("\"\\/bfnrt", next) == nullptr || next == '\0') {
            return false;
        }
    }
    return JSONValidUtf8(lexem) == lexem;
}

} // namespace

int64_t TJSONTextReader::LexemOffset() {
    return FLexemOffset;
}

int64_t TJSONTextReader::GetPosition() {
    return (FParser ? FParser->GetCurrPos() : 0) + FStartPosition;
}

TQvJSONTag TJSONTextReader::ReadTag() {
    FTagPosition = GetPosition();
    NextLexem();
    FTagLexemOffset = FLexemOffset;
    TQvJSONTag tag = jtNone;
    if (FLexem == "{" && FCode == lcSymbol) {
        tag = jtObject;
        NextLexem();
        if (FCode != lcEnd) {
            bool matched = false;
            if (FCode == lcString && IsClosedString(FLexem)) {
                // Matched as decoded, the way the name would read: "\u0024oid" is
                // "$oid" too, so no ordinary object ever reads back as a BSON kind.
                std::string key;
                Unescape(key, UnquoteString(FLexem));
                for (const TKeyTag& entry : CExtendedKeys)
                    if (SameText(key, entry.Key)) {
                        tag = entry.Tag;
                        matched = true;
                        break;
                    }
            }
            if (!matched)
                StepBack();
        }
    } else if (FLexem == "}" && FCode == lcSymbol) {
        tag = jtObjectEnd;
    } else {
        switch (FCode) {
        case lxComma:
            tag = jtComma;
            break;
        case lxColon:
            tag = jtColon;
            break;
        case lxLeftSquare:
            tag = jtArray;
            break;
        case lxRightSquare:
            tag = jtArrayEnd;
            break;
        case lcString:
            if (IsClosedString(FLexem)) {
                tag = jtString;
                StepBack();
            }
            break;
        case lcNumber:
        case lxMinus:
        case lxPlus:
            tag = jtNumber;
            StepBack();
            break;
        case lcIdent:
            if (FStrict && FLexem != "false" && FLexem != "true" && FLexem != "null")
                RaiseStrict("a bare word");
            // Only the one mark that starts the text is passed over (BeginRead). A mark
            // anywhere else, a second one or one behind a blank, would begin a bare word
            // that read as the string "\ufeff" with the document dropped behind it.
            if (FLexem.compare(0, 3, "\xEF\xBB\xBF") == 0)
                RaiseStrict("a byte order mark");
            if (SameText(FLexem, "false") || SameText(FLexem, "true")) {
                tag = jtBoolean;
                StepBack();
            } else if (SameText(FLexem, "null")) {
                tag = jtNull;
            } else {
                tag = jtString;
                StepBack();
            }
            break;
        default:
            break;
        }
    }
    FTag = tag;
    return tag;
}

void TJSONTextReader::ReadLexemValue(std::string& value, bool unescape) {
    value.clear();
    NextLexem();
    if (FCode == lcEnd)
        return;
    if (FStrict && FCode == lcString && !IsStrictString(FLexem))
        RaiseStrict(SStrictNotJsonString);
    if (unescape)
        Unescape(value, UnquoteString(FLexem));
    else
        value = UnquoteString(FLexem);
}

void TJSONTextReader::CheckStrictName(bool isName) {
    if (FStrict && isName && FCode != lcString)
        RaiseStrict(SStrictNameNotString);
}

void TJSONTextReader::ReadAnsiString(std::string& value, bool isName, bool unescape, int32_t& size) {
    ReadLexemValue(value, unescape);
    CheckStrictName(isName);
    size = static_cast<int32_t>(value.size());
}

void TJSONTextReader::ReadWideString(std::u16string& value, bool isName, bool unescape, int32_t& size) {
    std::string text;
    ReadLexemValue(text, unescape);
    CheckStrictName(isName);
    value = JSONUtf8ToUtf16(text);
    size = static_cast<int32_t>(value.size());
}

bool TJSONTextReader::ReadValueSeparator() {
    NextLexem();
    if (FCode == lxColon)
        return true;
    if (FCode != lcEnd)
        StepBack();
    return false;
}

bool TJSONTextReader::ReadElementSeparator() {
    NextLexem();
    if (FCode == lxComma)
        return true;
    if (FCode != lcEnd)
        StepBack();
    return false;
}

void TJSONTextReader::ReadNumber(std::string& text, TQvJSONTag& kind) {
    text.clear();
    kind = jtInt32;
    NextLexem();
    Check(FCode != lcEnd, SInvalidNumber);
    const int64_t start = FLexemOffset;
    // The lexer cuts "-1.5e+3" into "-", "1.5", "e", "+", "3": every lexeme up to a
    // blank or a separator belongs to the number.
    FParser->SetOmitBlank(false);
    try {
        while (FCode != lcEnd && FCode != lcBlank && FCode != lxComma && FCode != lxRightSquare &&
               !(FCode == lcSymbol && FLexem == "}")) {
            text += FLexem;
            NextLexem();
        }
        if (FCode != lcEnd)
            StepBack();
    } catch (...) {
        FParser->SetOmitBlank(true);
        throw;
    }
    FParser->SetOmitBlank(true);
    if (FStrict && !IsJSONNumberText(text, false))
        RaiseStrictAt(start, SStrictNumber);
    Check(IsJSONNumberText(text, true), SInvalidNumber);
    if (text.find_first_of(".eE") != std::string::npos)
        kind = jtDouble;
}

bool TJSONTextReader::ReadBoolean() {
    NextLexem();
    Check(FCode != lcEnd, SInvalidBoolean);
    if (SameText(FLexem, "true"))
        return true;
    Check(SameText(FLexem, "false"), SInvalidBoolean);
    return false;
}

bool TJSONTextReader::NextIsClosingBrace() {
    NextLexem();
    return FCode != lcEnd && FLexem == "}";
}

bool TJSONTextReader::NextIsString(std::string& text) {
    NextLexem();
    if (FCode != lcString || !IsClosedString(FLexem))
        return false;
    text = UnquoteString(FLexem);
    return true;
}

bool TJSONTextReader::NextIsKey(const char* key) {
    std::string text;
    return NextIsString(text) && SameText(text, key);
}

TJSONOid TJSONTextReader::ReadObjectId() {
    std::string text;
    Check(NextIsString(text), HxJsonConsts::SInvalidObjectId);
    const TJSONOid oid = HexToObjectId(text);
    Check(NextIsClosingBrace(), HxJsonConsts::SInvalidObjectId);
    return oid;
}

void TJSONTextReader::ReadUndefined() {
    NextLexem();
    Check(FCode == lcIdent && SameText(FLexem, "true"), SInvalidUndefined);
    Check(NextIsClosingBrace(), SInvalidUndefined);
}

int32_t TJSONTextReader::ReadInt32() {
    throw Exception(FormatArgs, HxConsts::SFunctionMustBeOverriden, "TJSONTextReader.ReadInt32");
}

double TJSONTextReader::ReadDouble() {
    throw Exception(FormatArgs, HxConsts::SFunctionMustBeOverriden, "TJSONTextReader.ReadDouble");
}

int64_t TJSONTextReader::ReadInt64() {
    std::string text;
    int64_t value = 0;
    Check(NextIsString(text) && ParseDecimal(text, true, INT64_MIN, INT64_MAX, value), SInvalidInt64);
    Check(NextIsClosingBrace(), SInvalidInt64);
    return value;
}

TDateTime TJSONTextReader::ReadDateTime() {
    std::string text;
    TDateTime value = 0;
    NextLexem();
    if (FCode == lcSymbol && FLexem == "{") {
        // {"$numberLong": "N"}: Unix milliseconds, the form of a date beyond the years
        // 1 to 9999, which the text form has no year for.
        int64_t ms = 0;
        Check(NextIsKey("$numberLong") && ReadValueSeparator() && NextIsString(text) &&
                  ParseDecimal(text, true, INT64_MIN, INT64_MAX, ms) && NextIsClosingBrace(),
              SInvalidDateTime);
        value = JSONUnixMsToDateTime(ms);
    } else {
        StepBack();
        Check(NextIsString(text) && JSONTextToDateTime(text, value), SInvalidDateTime);
    }
    Check(NextIsClosingBrace(), SInvalidDateTime);
    return value;
}

// The halves of a timestamp are unsigned 32-bit numbers, held in the tree's
// 32-bit integers bit for bit.
uint32_t TJSONTextReader::ReadUnsigned32(const char* message) {
    NextLexem();
    int64_t value = 0;
    Check(FCode == lcNumber && ParseDecimal(FLexem, false, 0, UINT32_MAX, value), message);
    return static_cast<uint32_t>(value);
}

int32_t TJSONTextReader::ReadTimestampTime() {
    NextLexem();
    Check(FCode == lcSymbol && FLexem == "{", SInvalidTimeStamp);
    Check(NextIsKey("t"), SInvalidTimeStamp);
    Check(ReadValueSeparator(), SInvalidTimeStamp);
    return static_cast<int32_t>(ReadUnsigned32(SInvalidTimeStamp));
}

int32_t TJSONTextReader::ReadTimestampIncrement() {
    Check(NextIsKey("i"), SInvalidTimeStamp);
    Check(ReadValueSeparator(), SInvalidTimeStamp);
    const uint32_t value = ReadUnsigned32(SInvalidTimeStamp);
    Check(NextIsClosingBrace(), SInvalidTimeStamp);
    Check(NextIsClosingBrace(), SInvalidTimeStamp);
    return static_cast<int32_t>(value);
}

void TJSONTextReader::ReadMinMaxKey() {
    NextLexem();
    Check(FCode == lcNumber && FLexem == "1", SInvalidKey);
    Check(NextIsClosingBrace(), SInvalidKey);
}

TJSONOid TJSONTextReader::ReadDBPointerId() {
    Check(NextIsKey("$id"), SInvalidDBPointer);
    Check(ReadValueSeparator(), SInvalidDBPointer);
    return ReadObjectId();
}

void TJSONTextReader::ReadRegexOptionsKey() {
    Check(NextIsKey("$options"), SInvalidRegex);
    Check(ReadValueSeparator(), SInvalidRegex);
}

void TJSONTextReader::ReadRegexEnd() {
    Check(NextIsClosingBrace(), SInvalidRegex);
}

void TJSONTextReader::ReadJavaCode(std::string& code, bool& hasScope, int32_t& size) {
    hasScope = false;
    Check(ReadValueSeparator(), SInvalidJavaScript);
    ReadLexemValue(code, true);
    size = static_cast<int32_t>(code.size());
    const TQvJSONTag tag = ReadTag();
    if (tag == jtComma) {
        Check(NextIsKey("$scope"), SInvalidJavaScript);
        Check(ReadValueSeparator(), SInvalidJavaScript);
        hasScope = true;
        return;
    }
    Check(tag == jtObjectEnd, SInvalidJavaScript);
}

void TJSONTextReader::ReadJavaScopeEnd() {
    Check(NextIsClosingBrace(), SInvalidJavaScript);
}

int32_t TJSONTextReader::ReadBinary(TBytes& data, int32_t& subtype) {
    NextLexem();
    Check(FCode == lcString && IsClosedString(FLexem), SInvalidBinary);
    // The decoder passes over the quotes, as over any byte outside its alphabet.
    data = TBase64::Decode(TBytes(FLexem.begin(), FLexem.end()));
    Check(ReadElementSeparator(), SInvalidBinary);
    Check(NextIsKey("$type"), SInvalidBinary);
    Check(ReadValueSeparator(), SInvalidBinary);
    std::string text;
    int64_t value = 0;
    // The subtype is one byte in BSON; a larger number could not be written back.
    Check(NextIsString(text) && ParseDecimal(text, false, 0, 255, value), SInvalidBinary);
    Check(NextIsClosingBrace(), SInvalidBinary);
    subtype = static_cast<int32_t>(value);
    return static_cast<int32_t>(data.size());
}

void TJSONTextReader::ReadDecimal128(std::string& text) {
    ReadLexemValue(text, true);
    Check(FCode != lcEnd, SInvalidDecimal128);
    Check(NextIsClosingBrace(), SInvalidDecimal128);
}

void TJSONTextReader::SkipValue() {
    // An object or array whose opening bracket ReadTag consumed is one level in; so
    // is an extended form, whose "{" and key it consumed as well.
    int32_t depth = (FTag == jtObject || FTag == jtArray || FTag >= jtObjectId) ? 1 : 0;
    for (;;) {
        NextLexem();
        if (FCode == lcEnd)
            return;
        if ((FCode == lcSymbol && FLexem == "{") || FCode == lxLeftSquare) {
            ++depth;
        } else if ((FCode == lcSymbol && FLexem == "}") || FCode == lxRightSquare) {
            FTag = FCode == lxRightSquare ? jtArrayEnd : jtObjectEnd;
            --depth;
            if (depth == 0)
                return;
            if (depth < 0) {
                StepBack();
                return;
            }
        } else if (FCode == lxComma) {
            FTag = jtComma;
            if (depth <= 0) {
                StepBack();
                return;
            }
        }
    }
}

void TJSONTextReader::Unescape(std::string& result, const std::string& text) {
    JSONUnescape(result, text.data(), text.size());
}

void JSONUnescape(std::string& result, const char* text, size_t n) {
    result.clear();
    result.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char ch = text[i];
        if (ch != '\\') {
            // The run up to the next backslash goes over whole.
            const void* found = std::memchr(text + i, '\\', n - i);
            const size_t stop =
                found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - text) : n;
            result.append(text + i, stop - i);
            i = stop - 1;
            continue;
        }
        if (i + 1 >= n) {
            result += ch;
            continue;
        }
        const char next = text[i + 1];
        switch (next) {
        case '"':
        case '/':
        case '\\':
            result += next;
            ++i;
            continue;
        case 'b':
            result += '\b';
            ++i;
            continue;
        case 'f':
            result += '\f';
            ++i;
            continue;
        case 'n':
            result += '\n';
            ++i;
            continue;
        case 'r':
            result += '\r';
            ++i;
            continue;
        case 't':
            result += '\t';
            ++i;
            continue;
        case 'u': {
            int32_t unit = Hex4(text, n, i + 2);
            if (unit < 0)
                break;
            i += 5;
            char32_t cp = static_cast<char32_t>(unit);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // A high surrogate joins the low one of a following "\u" escape.
                const int32_t low =
                    (i + 2 < n && text[i + 1] == '\\' && text[i + 2] == 'u') ? Hex4(text, n, i + 3) : -1;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                         (static_cast<char32_t>(low) - 0xDC00);
                    i += 6;
                } else {
                    cp = 0xFFFD;
                }
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                cp = 0xFFFD;
            }
            AppendUtf8(result, cp);
            continue;
        }
        default:
            break;
        }
        // Any other escape keeps its backslash; the next character is then read as
        // an ordinary one.
        result += ch;
    }
}

} // namespace tessaly
