// The value-tree deserializer: a reader's tags into a tree of values.

#include <algorithm>
#include <cstring>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "runtime/QvParser.h"
#include "runtime/RtlUnicode.h"
#include "json/HxJson.h"
#include "json/HxJsonTape.h"

namespace tessaly {

using namespace HxJsonReaderConsts;

namespace {

// Counts one nesting level for the life of a container's builder.
class TDepthGuard {
public:
    explicit TDepthGuard(int32_t& depth) : FDepth(depth) { ++FDepth; }
    ~TDepthGuard() { --FDepth; }
    TDepthGuard(const TDepthGuard&) = delete;
    TDepthGuard& operator=(const TDepthGuard&) = delete;

private:
    int32_t& FDepth;
};

// The tags that begin a value: every kind but the punctuation and the end of the text.
bool StartsValue(TQvJSONTag tag) {
    return tag != jtNone && tag != jtObjectEnd && tag != jtArrayEnd && tag != jtComma && tag != jtColon;
}

// A container gets the path its place will give it before its members are read, so
// that adding it to its parent finds the path already set and re-paths nothing below.
std::string ChildPath(const std::string& path, const std::string& segment) {
    return path.empty() ? segment : path + "." + segment;
}

template <class T> std::unique_ptr<T, TQvJSONValueDeleter> Own(T* value) {
    return std::unique_ptr<T, TQvJSONValueDeleter>(value);
}

// ---------------------------------------------------------------------------
// The in-memory road of FromText: one pass over the whole text, writing exactly the
// tape the lexer-driven walk below writes (same values, texts, kinds and spans). It
// takes RFC 8259 JSON only; at anything else (the lenient forms, the extended-JSON
// objects, every error) it gives up and the text is read again by the general walk,
// so that those forms and every error text and offset stay that walk's.

struct TFastTextGiveUp {};

class TJSONFastTextBuilder {
public:
    TJSONFastTextBuilder(const std::string& text, TStream* stream, void* context, TJSONStringType stringType,
                         int32_t maxDepth, bool strict)
        : FBegin(text.data()), FPos(text.data()), FEnd(text.data() + text.size()),
          FTape(stream, 0, context, stringType), FMaxDepth(maxDepth), FStrict(strict) {
        FTape.Expect(text.size());
    }

    TQvJSONValuePtr Run() {
        // One leading byte order mark is passed over as the general walk passes it
        // (strict reading refuses it there, with its own text).
        if (FEnd - FPos >= 3 && std::memcmp(FPos, "\xEF\xBB\xBF", 3) == 0) {
            if (FStrict)
                GiveUp();
            FPos += 3;
            FLast = Offset();
        }
        SkipBlanks();
        if (FPos == FEnd)
            GiveUp();
        ParseValue(0);
        SkipBlanks();
        if (FPos != FEnd)
            GiveUp();
        return FTape.TakeRoot();
    }

private:
    [[noreturn]] static void GiveUp() { throw TFastTextGiveUp(); }

    int64_t Offset() const { return FPos - FBegin; }

    void SkipBlanks() {
        while (FPos != FEnd && (*FPos == ' ' || *FPos == '\n' || *FPos == '\r' || *FPos == '\t'))
            ++FPos;
    }

    // A character that would carry a bare word on in the lexer (letters, digits, "_",
    // "$" and every byte from 0x80).
    static bool IsWordChar(char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '$' || c >= 0x80;
    }

    static bool IsHex(char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    }

    // The string at FPos decoded into FText, or left in place as FView when it holds no
    // escape; FPos goes past its closing quote.
    void ScanString() {
        const char* start = ++FPos;
        bool escaped = false;
        bool wide = false;
        for (;;) {
            // Eight bytes at a time while none of them is a quote, a backslash or, for
            // the strict reading, a control character or a byte from 0x80.
            while (FEnd - FPos >= 8) {
                uint64_t word;
                std::memcpy(&word, FPos, 8);
                constexpr uint64_t ones = 0x0101010101010101ULL;
                constexpr uint64_t highs = 0x8080808080808080ULL;
                const uint64_t quote = word ^ (ones * '"');
                const uint64_t slash = word ^ (ones * '\\');
                uint64_t hit = ((quote - ones) & ~quote) | ((slash - ones) & ~slash);
                if (FStrict)
                    hit |= (word - ones * 0x20) | word;
                if ((hit & highs) != 0)
                    break;
                FPos += 8;
            }
            if (FPos == FEnd)
                GiveUp();
            const auto c = static_cast<unsigned char>(*FPos);
            if (c == '"')
                break;
            if (c == '\\') {
                escaped = true;
                if (FEnd - FPos < 2)
                    GiveUp();
                const char next = FPos[1];
                if (next == 'u') {
                    if (FEnd - FPos < 6 || !IsHex(FPos[2]) || !IsHex(FPos[3]) || !IsHex(FPos[4]) ||
                        !IsHex(FPos[5]))
                        GiveUp();
                    FPos += 6;
                } else if (next == '"' || next == '\\' || next == '/' || next == 'b' || next == 'f' ||
                           next == 'n' || next == 'r' || next == 't') {
                    FPos += 2;
                } else {
                    GiveUp();
                }
                continue;
            }
            if (FStrict && c < 0x20)
                GiveUp();
            wide |= c >= 0x80;
            ++FPos;
        }
        const size_t length = static_cast<size_t>(FPos - start);
        ++FPos;
        if (FStrict && wide) {
            FRaw.assign(start, length);
            if (JSONValidUtf8(FRaw) != FRaw)
                GiveUp();
        }
        if (escaped) {
            JSONUnescape(FText, start, length);
            FView = FText;
        } else {
            FView = std::string_view(start, length);
        }
    }

    void ParseNumber() {
        const char* start = FPos;
        const auto digit = [this] { return FPos != FEnd && *FPos >= '0' && *FPos <= '9'; };
        if (*FPos == '-')
            ++FPos;
        if (!digit())
            GiveUp();
        if (*FPos == '0')
            ++FPos;
        else
            while (digit())
                ++FPos;
        TQvJSONTag kind = jtInt32;
        if (FPos != FEnd && *FPos == '.') {
            ++FPos;
            if (!digit())
                GiveUp();
            while (digit())
                ++FPos;
            kind = jtDouble;
        }
        if (FPos != FEnd && (*FPos == 'e' || *FPos == 'E')) {
            ++FPos;
            if (FPos != FEnd && (*FPos == '+' || *FPos == '-'))
                ++FPos;
            if (!digit())
                GiveUp();
            while (digit())
                ++FPos;
            kind = jtDouble;
        }
        // The lexer joins whatever follows up to a blank, a comma or a closing bracket
        // into the number; anything else there is the general walk's to judge.
        if (FPos != FEnd && *FPos != ',' && *FPos != ']' && *FPos != '}' && *FPos != ' ' && *FPos != '\n' &&
            *FPos != '\r' && *FPos != '\t')
            GiveUp();
        FTape.Number(std::string_view(start, static_cast<size_t>(FPos - start)), kind);
    }

    // "true", "false" or "null", written exactly and not running on into a longer word.
    void Word(const char* word, size_t length) {
        if (static_cast<size_t>(FEnd - FPos) < length || std::memcmp(FPos, word, length) != 0)
            GiveUp();
        if (static_cast<size_t>(FEnd - FPos) > length && IsWordChar(FPos[length]))
            GiveUp();
        FPos += length;
    }

    void ParseValue(int32_t depth) {
        switch (*FPos) {
        case '{':
            ParseObject(depth + 1);
            break;
        case '[':
            ParseArray(depth + 1);
            break;
        case '"':
            ScanString();
            FTape.String(FView);
            break;
        case 't':
        case 'f': {
            const bool truth = *FPos == 't';
            Word(truth ? "true" : "false", truth ? 4 : 5);
            FTape.Boolean(truth);
            break;
        }
        case 'n':
            Word("null", 4);
            FTape.Null();
            break;
        default:
            if (*FPos != '-' && (*FPos < '0' || *FPos > '9'))
                GiveUp();
            ParseNumber();
            break;
        }
    }

    // After a member or element: true past a comma (and the blanks behind it), false
    // past the container's closing bracket; anything else is not for this road.
    bool More(char close) {
        SkipBlanks();
        if (FPos == FEnd)
            GiveUp();
        const char next = *FPos;
        if (next != ',' && next != close)
            GiveUp();
        ++FPos;
        FLast = Offset();
        if (next == close)
            return false;
        SkipBlanks();
        return true;
    }

    // An empty container's closing bracket, taken when it is next.
    bool Closes(char close) {
        if (FPos == FEnd || *FPos != close)
            return false;
        ++FPos;
        FLast = Offset();
        return true;
    }

    // The spans start where the last token ended, as the lexer's position stands before
    // it passes over the blanks in front of the next token.
    void ParseObject(int32_t depth) {
        if (depth > FMaxDepth)
            GiveUp();
        const size_t open = FTape.Open(true, FLast);
        ++FPos;
        FLast = Offset();
        SkipBlanks();
        if (Closes('}')) {
            FTape.Close(open, FLast, 0);
            return;
        }
        bool first = true;
        size_t members = 0;
        for (;;) {
            if (FPos == FEnd || *FPos != '"')
                GiveUp();
            const size_t pair = FTape.Pair(FLast);
            ScanString();
            FLast = Offset();
            // A first name that names a BSON kind makes the object an extended form.
            if (first && !FView.empty() && FView[0] == '$')
                for (const char* key : CExtendedKeyNames)
                    if (SameAsciiText(FView, key))
                        GiveUp();
            first = false;
            FTape.String(FView);
            SkipBlanks();
            if (FPos == FEnd || *FPos != ':')
                GiveUp();
            ++FPos;
            FLast = Offset();
            SkipBlanks();
            if (FPos == FEnd)
                GiveUp();
            ParseValue(depth);
            FTape.EndPair(pair, FLast = Offset());
            ++members;
            if (!More('}'))
                break;
        }
        FTape.Close(open, FLast, members);
    }

    void ParseArray(int32_t depth) {
        if (depth > FMaxDepth)
            GiveUp();
        const size_t open = FTape.Open(false, FLast);
        ++FPos;
        FLast = Offset();
        SkipBlanks();
        if (Closes(']')) {
            FTape.Close(open, FLast, 0);
            return;
        }
        size_t elements = 0;
        for (;;) {
            if (FPos == FEnd)
                GiveUp();
            ParseValue(depth);
            ++elements;
            FLast = Offset();
            if (!More(']'))
                break;
        }
        FTape.Close(open, FLast, elements);
    }

    static bool SameAsciiText(std::string_view a, const char* b) {
        const size_t n = std::strlen(b);
        if (a.size() != n)
            return false;
        for (size_t i = 0; i < n; ++i) {
            const auto fold = [](char ch) {
                return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
            };
            if (fold(a[i]) != fold(b[i]))
                return false;
        }
        return true;
    }

    static constexpr const char* CExtendedKeyNames[] = {
        "$oid",  "$numberLong", "$date",   "$regex",  "$timestamp", "$binary",       "$undefined",
        "$code", "$scope",      "$minkey", "$maxkey", "$ref",       "$numberDecimal"};

    const char* FBegin;
    const char* FPos;
    const char* FEnd;
    TJSONTapeBuilder FTape;
    int32_t FMaxDepth;
    bool FStrict;
    // Where the last token read ends.
    int64_t FLast = 0;
    std::string FText;
    std::string_view FView;
    std::string FRaw;
};

} // namespace

TJSONDeserializer::~TJSONDeserializer() {
    FreeReader();
}

void TJSONDeserializer::FreeReader() {
    if (FOwnsReader)
        delete FReader;
    FReader = nullptr;
    FOwnsReader = false;
}

template <class R> void TJSONDeserializer::UseOwnReader() {
    if (FOwnsReader && FReader != nullptr && typeid(*FReader) == typeid(R))
        return;
    FreeReader();
    FReader = new R();
    FOwnsReader = true;
}

TQvJSONValuePtr TJSONDeserializer::FromText(const std::string& text, void* context,
                                            TJSONStringType stringType) {
    FContext = context;
    FStringType = stringType;
    UseOwnReader<TJSONTextReader>();
    auto* reader = static_cast<TJSONTextReader*>(FReader);
    reader->SetText(text);
    // A descendant may read pairs its own way, so only this class takes the short road.
    if (typeid(*this) == typeid(TJSONDeserializer)) {
        try {
            return TJSONFastTextBuilder(text, reader->Stream(), FContext, FStringType, FMaxDepth, FStrict)
                .Run();
        } catch (const TFastTextGiveUp&) {
        }
    }
    return DoDeserialize();
}

TQvJSONValuePtr TJSONDeserializer::FromStream(TStream* stream, void* context, TJSONStringType stringType) {
    FContext = context;
    FStringType = stringType;
    UseOwnReader<TJSONTextReader>();
    static_cast<TJSONTextReader*>(FReader)->SetStream(stream, -1);
    return DoDeserialize();
}

TQvJSONValuePtr TJSONDeserializer::FromBinaryStream(TStream* stream, void* context,
                                                    TJSONStringType stringType) {
    FContext = context;
    FStringType = stringType;
    UseOwnReader<TJSONBinaryReader>();
    static_cast<TJSONBinaryReader*>(FReader)->SetStream(stream, -1);
    return DoDeserialize();
}

TQvJSONValuePtr TJSONDeserializer::FromReader(TCustomJSONReader* reader, void* context,
                                              TJSONStringType stringType) {
    FContext = context;
    FStringType = stringType;
    FreeReader();
    FReader = reader;
    FOwnsReader = false;
    return DoDeserialize();
}

void TJSONDeserializer::RaiseStrict(const char* what) {
    FStrictReader->RaiseStrict(what);
}

TQvJSONValuePtr TJSONDeserializer::DoDeserialize() {
    FDepth = 0;
    FNextPath.clear();
    const bool owns = FOwnsReader;
    auto* textReader = dynamic_cast<TJSONTextReader*>(FReader);
    // A caller's text reader is walked strictly when this deserializer is strict (for
    // the walk only) or when the reader itself is: its tokens alone cannot refuse a
    // missing or stray comma.
    const bool callerStrict = textReader != nullptr && !owns && textReader->Strict();
    FStrictReader = FStrict || callerStrict ? textReader : nullptr;
    const bool restoreLenient = FStrictReader != nullptr && !owns && !callerStrict;
    if (FStrictReader != nullptr)
        FStrictReader->SetStrict(true);
    else if (textReader != nullptr && owns)
        textReader->SetStrict(false);
    struct TRestore {
        TJSONTextReader* Reader;
        ~TRestore() {
            if (Reader != nullptr)
                Reader->SetStrict(false);
        }
    } restore{restoreLenient ? textReader : nullptr};
    if (owns)
        FReader->BeginRead();
    // JSON text this class reads with its own reader is kept compact; a descendant may
    // read pairs its own way, and a caller's reader may be left anywhere.
    const bool compact = owns && textReader != nullptr && typeid(*this) == typeid(TJSONDeserializer);
    TQvJSONValuePtr result;
    try {
        const TQvJSONTag tag = FReader->ReadTag();
        if (tag != jtNone)
            result = compact ? ReadCompact(tag) : ParseValue(nullptr, tag);
        // Nothing but blanks reads as no value; a text that holds something else and
        // still gives none (a lone "]", a string left open, a stray byte) is broken,
        // and a caller must not take it for an empty input.
        auto* text = owns ? dynamic_cast<TJSONTextReader*>(FReader) : nullptr;
        if (!result && text != nullptr && text->Code() != lcEnd)
            throw JSONException(FormatArgs, HxJsonReaderConsts::SNoValueAt,
                                std::to_string(text->LexemOffset()));
        if (result && FStrictReader != nullptr && owns) {
            FStrictReader->NextLexem();
            if (FStrictReader->Code() != lcEnd)
                RaiseStrict("text after the value");
        }
    } catch (...) {
        if (owns)
            FReader->EndRead();
        throw;
    }
    if (owns)
        FReader->EndRead();
    return result;
}

void TJSONDeserializer::Enter() {
    if (FDepth > FMaxDepth)
        throw JSONException(FormatArgs, HxJsonWriterConsts::STooDeep, FMaxDepth);
}

void TJSONDeserializer::Separator(const char* message) {
    TCustomJSONReader::Check(FReader->ReadValueSeparator(), message);
}

void TJSONDeserializer::SetSpanStart(TQvJSONValue* value) {
    if (auto* stream = dynamic_cast<TJSONStreamReader*>(FReader))
        value->SetStream(stream->Stream());
    value->SetStartPosition(FReader->GetTagPosition());
}

void TJSONDeserializer::SetSpanEnd(TQvJSONValue* value) {
    value->SetEndPosition(FReader->GetPosition());
}

std::unique_ptr<TQvJSONString> TJSONDeserializer::CreateStringValue(TQvJSONValue* parent) {
    if (FStringType == jsWideString)
        return std::make_unique<TQvJSONWideString>(parent);
    return std::make_unique<TQvJSONAnsiString>(parent);
}

std::unique_ptr<TQvJSONString> TJSONDeserializer::ParseString(TQvJSONValue* parent, bool isName,
                                                              bool unescape) {
    auto value = CreateStringValue(parent);
    int32_t size = 0;
    if (FStringType == jsWideString) {
        std::u16string text;
        FReader->ReadWideString(text, isName, unescape, size);
        value->SetAsWideString(text);
    } else {
        std::string text;
        FReader->ReadAnsiString(text, isName, unescape, size);
        value->SetAsAnsiString(text);
    }
    value->SetSize(size);
    return value;
}

// The members of an object, each from its name's tag: `member` reads it and says
// whether to go on. Strict reading takes a comma only between two members and a
// string only as a name.
template <class F> void TJSONDeserializer::WalkMembers(F&& member) {
    bool seen = false;
    bool comma = false;
    for (;;) {
        const TQvJSONTag tag = FReader->ReadTag();
        if (tag == jtComma) {
            if (FStrictReader != nullptr && (!seen || comma))
                RaiseStrict(SStrictComma);
            comma = true;
            continue;
        }
        if (FStrictReader != nullptr && (tag == jtNone || tag == jtArrayEnd))
            FStrictReader->RaiseStrictTag();
        TCustomJSONReader::Check(tag != jtNone && tag != jtArrayEnd, SInvalidObject);
        if (FStrictReader != nullptr && (tag == jtObjectEnd ? comma : seen && !comma))
            RaiseStrict(comma ? SStrictComma : "a missing comma");
        // A name is a string: a number, true, false, null or a container there is
        // refused where it stands.
        if (FStrictReader != nullptr && tag != jtObjectEnd && tag != jtString)
            FStrictReader->RaiseStrictAt(FStrictReader->TagLexemOffset(), SStrictNameNotString);
        seen = true;
        comma = false;
        if (tag == jtObjectEnd || !member(tag))
            break;
    }
}

// The elements of an array, each from its tag. Strict reading takes a comma only
// between two elements.
template <class F> void TJSONDeserializer::WalkElements(F&& element) {
    const TJSONTagSet invalid = FReader->InvalidArrayTags();
    const TJSONTagSet ends = FReader->ArrayEndTags();
    bool seen = false;
    bool comma = false;
    for (;;) {
        const TQvJSONTag tag = FReader->ReadTag();
        if (FStrictReader != nullptr && invalid.Has(tag))
            FStrictReader->RaiseStrictTag();
        TCustomJSONReader::Check(!invalid.Has(tag), SInvalidArray);
        if (tag == jtComma) {
            if (FStrictReader != nullptr && (!seen || comma))
                RaiseStrict(SStrictComma);
            comma = true;
            continue;
        }
        if (FStrictReader != nullptr && (ends.Has(tag) ? comma : seen && !comma))
            RaiseStrict(comma ? SStrictComma : "a missing comma");
        seen = true;
        comma = false;
        if (ends.Has(tag))
            break;
        if (FStrictReader != nullptr && !StartsValue(tag))
            FStrictReader->RaiseStrictTag();
        element(tag);
    }
}

// The colon behind a member's name and the tag of its value.
TQvJSONTag TJSONDeserializer::ReadMemberValueTag(TQvJSONTag nameTag) {
    if (!FReader->ReadValueSeparator()) {
        if (FStrictReader != nullptr)
            RaiseStrict(SStrictMissingColon);
        throw JSONException(SInvalidObject);
    }
    const TQvJSONTag tag = FReader->ReadValueTag(nameTag);
    if (FStrictReader != nullptr && !StartsValue(tag))
        FStrictReader->RaiseStrictTag();
    return tag;
}

TQvJSONValuePtr TJSONDeserializer::ParseObject(TQvJSONValue* parent) {
    TDepthGuard guard(FDepth);
    Enter();
    auto object = Own(new TQvJSONObject(parent));
    object->SetPath(FNextPath);
    SetSpanStart(object.get());
    object->SetContext(FContext);
    object->SetSize(FReader->ReadObjectSize());
    WalkMembers([&](TQvJSONTag tag) {
        TQvJSONPairPtr pair = ParsePair(object.get(), tag);
        if (pair == nullptr)
            return false;
        TCustomJSONReader::Check(pair->Value() != nullptr, HxJsonConsts::SInvalidValue);
        object->AddPair(std::move(pair));
        return true;
    });
    SetSpanEnd(object.get());
    return TQvJSONValuePtr(object.release());
}

TQvJSONPairPtr TJSONDeserializer::ParsePair(TQvJSONObject* object, TQvJSONTag tag) {
    auto pair = Own(new TQvJSONPair(object));
    SetSpanStart(pair.get());
    // Names are decoded like string values, so a name written escaped reads back.
    pair->SetName(ParseString(object, true, true));
    const TQvJSONTag valueTag = ReadMemberValueTag(tag);
    if (valueTag == jtNone)
        return pair;
    FNextPath = ChildPath(object->Path(), pair->NameText());
    TQvJSONValuePtr value = ParseValue(pair.get(), valueTag);
    TCustomJSONReader::Check(value != nullptr, HxJsonConsts::SInvalidValue);
    pair->SetValue(std::move(value));
    SetSpanEnd(pair.get());
    return pair;
}

TQvJSONValuePtr TJSONDeserializer::ParseArray(TQvJSONValue* parent) {
    TDepthGuard guard(FDepth);
    Enter();
    auto array = Own(new TQvJSONArray(parent));
    array->SetPath(FNextPath);
    SetSpanStart(array.get());
    array->SetSize(FReader->ReadArraySize());
    WalkElements([&](TQvJSONTag tag) {
        std::string name;
        FReader->SkipElementName(name);
        FNextPath = ChildPath(array->Path(), std::to_string(array->Elements().Count()));
        array->AddElement(ParseValue(array.get(), tag));
    });
    SetSpanEnd(array.get());
    return TQvJSONValuePtr(array.release());
}

// ---------------------------------------------------------------------------
// The compact road: the same walk writing the tape, for JSON text this class reads
// with its own reader.

TQvJSONValuePtr TJSONDeserializer::ReadCompact(TQvJSONTag tag) {
    if (!StartsValue(tag))
        return nullptr;
    auto* reader = static_cast<TJSONStreamReader*>(FReader);
    TJSONTapeBuilder tape(reader->Stream(), reader->StartPosition(), FContext, FStringType);
    const int64_t size =
        reader->Size() >= 0 ? reader->Size() : reader->Stream()->Size() - reader->StartPosition();
    tape.Expect(static_cast<size_t>(std::max<int64_t>(size, 0)));
    FTape = &tape;
    FTapeContext = nullptr;
    try {
        TapeValue(tag);
    } catch (...) {
        FTape = nullptr;
        throw;
    }
    FTape = nullptr;
    return tape.TakeRoot();
}

void TJSONDeserializer::TapeValue(TQvJSONTag tag) {
    // Recurses once a level, as ParseValue does, in a small frame.
    switch (tag) {
    case jtObject:
        TapeObject();
        break;
    case jtArray:
        TapeArray();
        break;
    default:
        TapeScalar(tag);
        break;
    }
}

void TJSONDeserializer::TapeObject() {
    TDepthGuard guard(FDepth);
    Enter();
    const size_t open = FTape->Open(true, FReader->GetTagPosition());
    // What lies below an object has the deserializer's context.
    void* const outer = std::exchange(FTapeContext, FContext);
    size_t members = 0;
    WalkMembers([&](TQvJSONTag tag) {
        const size_t pair = FTape->Pair(FReader->GetTagPosition());
        TapeName();
        const TQvJSONTag valueTag = ReadMemberValueTag(tag);
        TCustomJSONReader::Check(StartsValue(valueTag), HxJsonConsts::SInvalidValue);
        TapeValue(valueTag);
        FTape->EndPair(pair, FReader->GetPosition());
        ++members;
        return true;
    });
    FTape->Close(open, FReader->GetPosition(), members);
    FTapeContext = outer;
}

void TJSONDeserializer::TapeArray() {
    TDepthGuard guard(FDepth);
    Enter();
    const size_t open = FTape->Open(false, FReader->GetTagPosition());
    size_t elements = 0;
    WalkElements([&](TQvJSONTag tag) {
        TCustomJSONReader::Check(StartsValue(tag), HxJsonConsts::SInvalidValue);
        TapeValue(tag);
        ++elements;
    });
    FTape->Close(open, FReader->GetPosition(), elements);
}

__attribute__((noinline)) void TJSONDeserializer::TapeName() {
    std::string name;
    int32_t size = 0;
    FReader->ReadAnsiString(name, true, true, size);
    FTape->String(name);
}

__attribute__((noinline)) void TJSONDeserializer::TapeScalar(TQvJSONTag tag) {
    switch (tag) {
    case jtString: {
        std::string text;
        int32_t size = 0;
        FReader->ReadAnsiString(text, false, true, size);
        FTape->String(text);
        break;
    }
    case jtNumber: {
        std::string text;
        TQvJSONTag kind = jtInt32;
        FReader->ReadNumber(text, kind);
        FTape->Number(text, kind);
        break;
    }
    case jtBoolean:
        FTape->Boolean(FReader->ReadBoolean());
        break;
    case jtNull:
        FTape->Null();
        break;
    default: {
        // The BSON kinds are built as nodes, under a stand-in parent that gives them
        // the context their place would (the deserializer's below an object, none
        // below arrays alone); the node gets its real parent when it is handed out.
        TQvJSONNull standIn(nullptr);
        standIn.SetContext(FTapeContext);
        TQvJSONValuePtr value = ParseValue(&standIn, tag);
        TCustomJSONReader::Check(value != nullptr, HxJsonConsts::SInvalidValue);
        FTape->Node(std::move(value));
        break;
    }
    }
}

TQvJSONValuePtr TJSONDeserializer::ParseRegex(TQvJSONValue* parent) {
    auto regex = Own(new TQvJSONRegex(parent));
    SetSpanStart(regex.get());
    Separator(SInvalidRegex);
    regex->SetPattern(ParseString(regex.get(), true, true));
    TCustomJSONReader::Check(FReader->ReadElementSeparator(), SInvalidRegex);
    FReader->ReadRegexOptionsKey();
    regex->SetOptions(ParseString(regex.get(), true, true));
    FReader->ReadRegexEnd();
    SetSpanEnd(regex.get());
    return TQvJSONValuePtr(regex.release());
}

TQvJSONValuePtr TJSONDeserializer::ParseValue(TQvJSONValue* parent, TQvJSONTag tag) {
    // Nesting recurses through this frame, once a level: the other kinds are read in a
    // frame of their own, so that this one stays small. Unoptimised builds keep a stack
    // slot for every local of every case (over 4 KiB here, with the address
    // sanitizer's red zones), and the deepest nesting allowed then outgrew a 4 MiB
    // thread stack.
    switch (tag) {
    case jtObject:
        return ParseObject(parent);
    case jtArray:
        return ParseArray(parent);
    default:
        return FStrictReader != nullptr && tag >= jtObjectId ? ParseExtendedStrict(parent, tag)
                                                             : ParseScalar(parent, tag);
    }
}

// An extended-JSON object that is not one of its kind is refused where it began, as
// strict reading refuses everything.
__attribute__((noinline)) TQvJSONValuePtr TJSONDeserializer::ParseExtendedStrict(TQvJSONValue* parent,
                                                                                 TQvJSONTag tag) {
    const int64_t offset = FStrictReader->TagLexemOffset();
    try {
        return ParseScalar(parent, tag);
    } catch (const JSONException& e) {
        if (e.Message().rfind("Invalid JSON", 0) == 0)
            throw;
        FStrictReader->RaiseStrictAt(offset, e.Message().c_str());
    }
}

__attribute__((noinline)) TQvJSONValuePtr TJSONDeserializer::ParseScalar(TQvJSONValue* parent,
                                                                         TQvJSONTag tag) {
    switch (tag) {
    case jtString:
        return TQvJSONValuePtr(ParseString(parent, false, true).release());
    case jtNumber: {
        std::string text;
        TQvJSONTag kind = jtInt32;
        FReader->ReadNumber(text, kind);
        return std::make_unique<TQvJSONNumber>(parent, text, kind);
    }
    case jtBoolean: {
        auto value = std::make_unique<TQvJSONBoolean>(parent, FReader->ReadBoolean());
        value->SetSize(1);
        return value;
    }
    case jtNull:
        return std::make_unique<TQvJSONNull>(parent);
    case jtObjectId: {
        Separator(HxJsonConsts::SInvalidObjectId);
        auto value = std::make_unique<TQvJSONObjectId>(parent);
        value->SetOid(FReader->ReadObjectId());
        value->SetSize(24);
        return value;
    }
    case jtInt32: {
        Separator(SInvalidInteger);
        auto value = std::make_unique<TQvJSONInt32>(parent, FReader->ReadInt32());
        value->SetSize(4);
        return value;
    }
    case jtInt64: {
        Separator(SInvalidInt64);
        auto value = std::make_unique<TQvJSONInt64>(parent, FReader->ReadInt64());
        value->SetSize(8);
        return value;
    }
    case jtDateTime: {
        Separator(SInvalidDateTime);
        auto value = std::make_unique<TQvJSONDateTime>(parent, FReader->ReadDateTime());
        value->SetSize(8);
        return value;
    }
    case jtUndefined: {
        Separator(SInvalidUndefined);
        FReader->ReadUndefined();
        auto value = std::make_unique<TQvJSONUndefined>(parent);
        value->SetSize(0);
        return value;
    }
    case jtMinKey:
    case jtMaxKey: {
        Separator(SInvalidKey);
        FReader->ReadMinMaxKey();
        TQvJSONValuePtr value;
        if (tag == jtMinKey)
            value = std::make_unique<TQvJSONMinKey>(parent);
        else
            value = std::make_unique<TQvJSONMaxKey>(parent);
        value->SetSize(0);
        return value;
    }
    case jtDouble: {
        Separator(SInvalidDouble);
        auto value = std::make_unique<TQvJSONDouble>(parent, FReader->ReadDouble());
        value->SetSize(8);
        return value;
    }
    case jtDecimal128: {
        Separator(SInvalidDecimal128);
        std::string text;
        FReader->ReadDecimal128(text);
        auto value = std::make_unique<TQvJSONDecimal128>(parent, text);
        value->SetSize(16);
        return value;
    }
    case jtTimestamp: {
        auto ts = Own(new TQvJSONTimestamp(parent));
        SetSpanStart(ts.get());
        Separator(SInvalidTimeStamp);
        ts->SetTime(std::make_unique<TQvJSONInt32>(ts.get(), FReader->ReadTimestampTime()));
        TCustomJSONReader::Check(FReader->ReadElementSeparator(), SInvalidTimeStamp);
        ts->SetIncrement(std::make_unique<TQvJSONInt32>(ts.get(), FReader->ReadTimestampIncrement()));
        ts->SetSize(8);
        SetSpanEnd(ts.get());
        return TQvJSONValuePtr(ts.release());
    }
    case jtDBPointer: {
        auto ptr = Own(new TQvJSONDBPointer(parent));
        SetSpanStart(ptr.get());
        Separator(SInvalidDBPointer);
        // Decoded like every string, since the writer escapes it like every string.
        ptr->SetRef(ParseString(ptr.get(), false, true));
        TCustomJSONReader::Check(FReader->ReadElementSeparator(), SInvalidDBPointer);
        auto id = std::make_unique<TQvJSONObjectId>(ptr.get());
        id->Oid() = FReader->ReadDBPointerId();
        id->SetSize(24);
        ptr->SetId(std::move(id));
        SetSpanEnd(ptr.get());
        return TQvJSONValuePtr(ptr.release());
    }
    case jtBinary: {
        auto bin = Own(new TQvJSONBinary(parent));
        Separator(SInvalidBinary);
        bin->SetSubtype(std::make_unique<TQvJSONInt32>(bin.get()));
        bin->SetData(std::make_unique<TQvJSONBytes>(bin.get()));
        TBytes data;
        int32_t subtype = 0;
        const int32_t count = FReader->ReadBinary(data, subtype);
        bin->Data()->SetValue(std::move(data));
        bin->Subtype()->SetValue(subtype);
        bin->Data()->SetSize(count);
        bin->Subtype()->SetSize(4);
        return TQvJSONValuePtr(bin.release());
    }
    case jtJavaCode: {
        std::string code;
        bool hasScope = false;
        int32_t size = 0;
        FReader->ReadJavaCode(code, hasScope, size);
        if (!hasScope) {
            auto value = Own(new TQvJSONJavaCode(parent));
            value->SetCode(CreateStringValue(value.get()));
            value->Code()->SetValue(code);
            value->Code()->SetSize(size);
            return TQvJSONValuePtr(value.release());
        }
        auto value = Own(new TQvJSONJavaScopeCode(parent));
        value->SetCode(CreateStringValue(value.get()));
        value->Code()->SetValue(code);
        value->Code()->SetSize(size);
        TCustomJSONReader::Check(FReader->ReadTag() == jtObject, HxJsonReaderConsts::SInvalidJavaScript);
        FNextPath.clear();
        TQvJSONValuePtr scope = ParseObject(value.get());
        value->SetScope(std::unique_ptr<TQvJSONObject>(static_cast<TQvJSONObject*>(scope.release())));
        FReader->ReadJavaScopeEnd();
        return TQvJSONValuePtr(value.release());
    }
    case jtJavaScopeCode: {
        auto value = Own(new TQvJSONJavaScopeCode(parent));
        FReader->ReadJavaScopeCodeSize();
        std::string code;
        bool hasScope = false;
        int32_t size = 0;
        FReader->ReadJavaCode(code, hasScope, size);
        value->SetCode(CreateStringValue(value.get()));
        value->Code()->SetValue(code);
        value->Code()->SetSize(size);
        FNextPath.clear();
        // The scope document follows the code directly (BSON); the text form with
        // "$scope" first has no code before it and fails in ReadJavaCode.
        TQvJSONValuePtr scope = ParseObject(value.get());
        value->SetScope(std::unique_ptr<TQvJSONObject>(static_cast<TQvJSONObject*>(scope.release())));
        return TQvJSONValuePtr(value.release());
    }
    case jtRegex:
        return ParseRegex(parent);
    default:
        return nullptr;
    }
}

} // namespace tessaly
