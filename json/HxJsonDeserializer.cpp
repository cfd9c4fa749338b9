// The value-tree deserializer: a reader's tags into a tree of values.

#include "runtime/QvParser.h"
#include "json/HxJson.h"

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

// A container gets the path its place will give it before its members are read, so
// that adding it to its parent finds the path already set and re-paths nothing below.
std::string ChildPath(const std::string& path, const std::string& segment) {
    return path.empty() ? segment : path + "." + segment;
}

template <class T> std::unique_ptr<T, TQvJSONValueDeleter> Own(T* value) {
    return std::unique_ptr<T, TQvJSONValueDeleter>(value);
}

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
    static_cast<TJSONTextReader*>(FReader)->SetText(text);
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
    FStrictReader = FStrict && owns ? dynamic_cast<TJSONTextReader*>(FReader) : nullptr;
    if (FStrictReader != nullptr)
        FStrictReader->SetStrict(true);
    else if (auto* text = dynamic_cast<TJSONTextReader*>(FReader); text != nullptr && owns)
        text->SetStrict(false);
    if (owns)
        FReader->BeginRead();
    TQvJSONValuePtr result;
    try {
        const TQvJSONTag tag = FReader->ReadTag();
        if (tag != jtNone)
            result = ParseValue(nullptr, tag);
        // Nothing but blanks reads as no value; a text that holds something else and
        // still gives none (a lone "]", a string left open, a stray byte) is broken,
        // and a caller must not take it for an empty input.
        auto* text = owns ? dynamic_cast<TJSONTextReader*>(FReader) : nullptr;
        if (!result && text != nullptr && text->Code() != lcEnd)
            throw JSONException(FormatArgs, HxJsonReaderConsts::SNoValueAt,
                                std::to_string(text->LexemOffset()));
        if (result && FStrictReader != nullptr) {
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

TQvJSONValuePtr TJSONDeserializer::ParseObject(TQvJSONValue* parent) {
    TDepthGuard guard(FDepth);
    Enter();
    auto object = Own(new TQvJSONObject(parent));
    object->SetPath(FNextPath);
    SetSpanStart(object.get());
    object->SetContext(FContext);
    object->SetSize(FReader->ReadObjectSize());
    // Strict: a comma only between two members.
    bool member = false;
    bool comma = false;
    for (;;) {
        TQvJSONTag tag = FReader->ReadTag();
        if (tag == jtComma) {
            if (FStrictReader != nullptr && (!member || comma))
                RaiseStrict("a comma out of place");
            comma = true;
            continue;
        }
        TCustomJSONReader::Check(tag != jtNone && tag != jtArrayEnd, SInvalidObject);
        if (FStrictReader != nullptr && (tag == jtObjectEnd ? comma : member && !comma))
            RaiseStrict(comma ? "a comma out of place" : "a missing comma");
        member = true;
        comma = false;
        if (tag == jtObjectEnd)
            break;
        TQvJSONPairPtr pair = ParsePair(object.get(), tag);
        if (pair == nullptr)
            break;
        TCustomJSONReader::Check(pair->Value() != nullptr, HxJsonConsts::SInvalidValue);
        object->AddPair(std::move(pair));
    }
    SetSpanEnd(object.get());
    return TQvJSONValuePtr(object.release());
}

TQvJSONPairPtr TJSONDeserializer::ParsePair(TQvJSONObject* object, TQvJSONTag tag) {
    auto pair = Own(new TQvJSONPair(object));
    SetSpanStart(pair.get());
    // Names are decoded like string values, so a name written escaped reads back.
    pair->SetName(ParseString(object, true, true));
    TCustomJSONReader::Check(FReader->ReadValueSeparator(), SInvalidObject);
    const TQvJSONTag valueTag = FReader->ReadValueTag(tag);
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
    const TJSONTagSet invalid = FReader->InvalidArrayTags();
    const TJSONTagSet ends = FReader->ArrayEndTags();
    // Strict: a comma only between two elements.
    bool element = false;
    bool comma = false;
    for (;;) {
        const TQvJSONTag tag = FReader->ReadTag();
        TCustomJSONReader::Check(!invalid.Has(tag), SInvalidArray);
        if (tag == jtComma) {
            if (FStrictReader != nullptr && (!element || comma))
                RaiseStrict("a comma out of place");
            comma = true;
            continue;
        }
        if (FStrictReader != nullptr && (ends.Has(tag) ? comma : element && !comma))
            RaiseStrict(comma ? "a comma out of place" : "a missing comma");
        element = true;
        comma = false;
        if (ends.Has(tag))
            break;
        std::string name;
        FReader->SkipElementName(name);
        FNextPath = ChildPath(array->Path(), std::to_string(array->Elements().Count()));
        array->AddElement(ParseValue(array.get(), tag));
    }
    SetSpanEnd(array.get());
    return TQvJSONValuePtr(array.release());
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
    switch (tag) {
    case jtObject:
        return ParseObject(parent);
    case jtArray:
        return ParseArray(parent);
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
