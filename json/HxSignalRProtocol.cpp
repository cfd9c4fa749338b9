// Record framing, the handshake and the JSON hub protocol.

#include "json/HxSignalRProtocol.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <typeinfo>
#include <vector>

#include "runtime/CLREncoding.h"
#include "runtime/HxExceptionCloning.h"
#include "runtime/QvDateFunctions.h"
#include "runtime/QvParser.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlFormatSettings.h"

namespace tessaly {

using namespace HxSignalRProtocolConsts;

namespace {

// The record's text for the request errors that quote it.
std::string RecordText(const THxReadOnlySequence& payload) {
    // Copies the whole payload, however far the reader has got in it, so an error quotes the full
    // record. The separator is not part of it, as the framing has cut it off.
    const TBytes bytes = payload.ToArray();
    return std::string(bytes.begin(), bytes.end());
}

// The separator is asked for before every member, the first included, so the writer itself has to
// know when no comma is due. Callers can therefore leave members out without counting them.
void WriteName(TJSONTextWriter& writer, const char* name) {
    writer.WriteValueSeparator();
    writer.WriteString(name, false, true);
    writer.WriteNameSeparator();
}

void WriteStringMember(TJSONTextWriter& writer, const char* name, const std::string& value) {
    WriteName(writer, name);
    writer.WriteString(value, false, true);
}

void WriteInt32Member(TJSONTextWriter& writer, const char* name, int32_t value) {
    WriteName(writer, name);
    writer.WriteInt32(value);
}

// A member name after its ReadTag, escapes decoded, and the colon that must follow.
std::string ReadMemberName(TJSONTextReader& reader) {
    // The name's tag must have been read and be jtString. Afterwards the reader stands just behind
    // the colon, and the value's own tag is still to be read.
    std::string name;
    int32_t size = 0;
    reader.ReadAnsiString(name, true, true, size);
    if (!reader.ReadValueSeparator())
        throw JSONException(SInvalidValueSeparator);
    return name;
}

// The offset is that of the last tag read, so raise before reading another one. ReadTag relies on
// this not returning: its last path ends in such a call with no return behind it.
[[noreturn]] void RaiseAtTag(TJSONTextReader& reader, const char* what) {
    reader.RaiseStrictAt(reader.TagLexemOffset(), what);
}

// The commas of an object or array, as JSON has them: exactly one between two members
// or elements, none before the first or after the last. `tag` is what was read where a
// member, an element or the closing bracket belongs; the result is that member's or
// element's tag (the comma before it read past) or the closing bracket. `any` tells
// whether a member or element came before; `next` reads the next tag.
template <class Next>
TQvJSONTag PastComma(TJSONTextReader& reader, TQvJSONTag tag, TQvJSONTag close, bool& any, Next next) {
    // For [1,2] the first call sees a number with any false and returns it; the second sees the
    // comma, reads on and returns the tag of 2; the third returns the closing bracket. [1 2] fails
    // for the missing comma, while [,1], [1,,2] and [1,] fail for a comma out of place.
    if (tag == close)
        return tag;
    if (any) {
        if (tag != jtComma)
            RaiseAtTag(reader, "a missing comma");
        tag = next();
        if (tag == jtComma || tag == close)
            RaiseAtTag(reader, "a comma out of place");
    } else if (tag == jtComma) {
        RaiseAtTag(reader, "a comma out of place");
    }
    any = true;
    return tag;
}

// The next tag of a record's own members, its end raising the bare "Unexpected end".
TQvJSONTag NextRecordTag(TJSONTextReader& reader) {
    // The end of the text is an InvalidDataException here, which passes through ParseMessage
    // unchanged. ReadTagOrEnd raises a JSONException instead, which ParseMessage wraps in its own
    // text, so the two helpers are not interchangeable.
    TJsonUtils::CheckRead(reader);
    return reader.Tag();
}

TQvJSONTag ReadTagOrEnd(TJSONTextReader& reader) {
    const TQvJSONTag tag = TJsonUtils::ReadTag(reader);
    if (tag == jtNone)
        throw JSONException(SUnexpectedEndOfJson);
    return tag;
}

// Reads past one value whose tag has been read, checking it as JSON, without
// recursion: an unknown member may nest as deep as a peer's parser takes it. An
// extended-JSON object is an object here like any other, as a peer sees it.
void PassOverValue(TJSONTextReader& reader, TQvJSONTag tag) {
    // The open containers, innermost last: true for an object.
    std::vector<bool> open;
    const auto next = [&reader] { return ReadTagOrEnd(reader); };
    // Each pass takes one value whose tag is known, and the inner loop then finds the next one.
    // For {"a":[1,2]} the object is pushed, the name a is read, the array is pushed, 1 and 2 are
    // read, and the two closing brackets pop both containers, at which point the empty stack ends
    // the call.
    for (;;) {
        // `tag` is a value's: read it.
        bool opened = false;
        switch (tag) {
        case jtString: {
            std::string text;
            int32_t size = 0;
            // The text is dropped; reading it is what moves the reader past the string.
            reader.ReadAnsiString(text, false, false, size);
            break;
        }
        case jtNumber: {
            std::string text;
            TQvJSONTag kind = jtNone;
            reader.ReadNumber(text, kind);
            break;
        }
        case jtBoolean:
            reader.ReadBoolean();
            break;
        case jtNull:
            break;
        case jtObject:
        case jtArray:
            // Opening a container only records it. Its contents are read by the passes that
            // follow, so a level of nesting costs an entry in this vector and not a stack frame.
            open.push_back(tag == jtObject);
            opened = true;
            break;
        default:
            // A closing bracket or comma where a value belongs ends up here, as in {"a":}. The
            // test relies on the enum keeping the tags of the extended forms at jtObjectId and
            // above.
            if (tag < jtObjectId)
                RaiseAtTag(reader, "a missing value");
            // The "{" and the first name of an extended form are read: its value follows.
            open.push_back(true);
            if (!reader.ReadValueSeparator())
                throw JSONException(SInvalidValueSeparator);
            // The value of that first name is taken by the next outer pass. As opened is false
            // there, the object then counts as having a member, and a comma or its closing bracket
            // must follow.
            tag = next();
            continue;
        }
        // The next value's tag, past the commas, names and closing brackets before it.
        for (;;) {
            if (open.empty())
                return;
            const bool object = open.back();
            const TQvJSONTag close = object ? jtObjectEnd : jtArrayEnd;
            // Only a container entered just now has no element yet. After a nested container
            // closes, opened is false, so its parent expects a comma or its own end next.
            bool any = !opened;
            opened = false;
            tag = PastComma(reader, next(), close, any, next);
            if (tag == close) {
                open.pop_back();
                continue;
            }
            if (object) {
                if (tag != jtString)
                    RaiseAtTag(reader, HxJsonReaderConsts::SStrictNameNotString);
                ReadMemberName(reader);
                tag = next();
            }
            break;
        }
    }
}

// Reader over a record: the stream, UTF-8 text, started.
struct TRecordReader {
    explicit TRecordReader(TStream* stream) {
        Reader.SetStream(stream, -1);
        // A record is JSON text: a peer's parser takes nothing wider.
        Reader.SetStrict(true);
        // The stream and the strict mode are set before reading begins. The destructor ends the
        // read on exceptions too and may still use the stream, so the stream has to be declared
        // before this object and outlive it.
        Reader.BeginRead();
    }
    ~TRecordReader() { Reader.EndRead(); }
    TJSONTextReader Reader;
};

// A record is one JSON object: whatever follows it before the separator is refused,
// as a peer refuses it, rather than dropped unseen.
void CheckRecordEnd(TJSONTextReader& reader) {
    // Called once the object's closing brace has been read. Two objects without a separator
    // between them, {}{}, are refused with the offset of the second brace.
    reader.NextLexem();
    if (reader.Code() != lcEnd)
        throw InvalidDataException(FormatArgs, STrailingData, std::to_string(reader.LexemOffset()));
}

int32_t StrictInt32(const std::string& text) {
    int32_t value = 0;
    // The number has to fit an int32 as a whole: 2147483648 is refused, not wrapped. Empty text
    // and a leading blank are refused on their own, independent of what the conversion accepts.
    if (!TryStrToInt(text, value) || text.empty() || text.front() == ' ')
        throw InvalidDataException(FormatArgs, QvDateConsts::SInvalidInteger, text);
    return value;
}

} // namespace

// ---- Transfer formats, framing --------------------------------------------------------

std::string THxTransferFormatHelper::GetName(THxTransferFormat format) {
    switch (format) {
    case tfBinary:
        return "Binary";
    case tfText:
        return "Text";
    default:
        // With asserts compiled out, a value outside the enum gives an empty name.
        assert(false && "transfer format out of range");
        return std::string();
    }
}

bool THxTextMessageParser::TryParseMessage(std::unique_ptr<THxReadOnlySequence>& buffer,
                                           std::unique_ptr<THxReadOnlySequence>& payload) {
    // Cleared first, so that a False result cannot leave an earlier record in the caller's hands.
    payload.reset();
    if (!buffer)
        return false;
    std::unique_ptr<THxReadOnlySequence> rest;
    if (buffer->IsSingleSegment()) {
        // In one contiguous segment the index is enough. With a two-byte record {} the separator
        // is at index 2: the payload is bytes 0 and 1, and the rest starts at 3. When no separator
        // is found the buffer is left as it was, so the caller can add bytes and try again.
        const int32_t index = THxMemoryRefHelper::IndexOf(buffer->GetFirst(), HubRecordSeparator);
        if (index < 0)
            return false;
        payload = buffer->Slice(0, index);
        // Widened before the addition, so the largest int32 index cannot overflow.
        rest = buffer->Slice(static_cast<int64_t>(index) + 1);
    } else {
        // A record may lie across segments, so it is cut by position and not by index. A null
        // segment means that the separator was not found.
        const THxSequencePosition position = buffer->PositionOf(HubRecordSeparator);
        if (position.Segment == nullptr)
            return false;
        payload = buffer->Slice(buffer->GetStart(), position);
        rest = buffer->Slice(buffer->GetPosition(1, position));
    }
    // The buffer moves behind the separator before anyone parses the payload. A record that later
    // fails to parse is therefore already consumed, and the next call starts with the one after
    // it.
    buffer = std::move(rest);
    return true;
}

void THxTextMessageFormatter::WriteRecordSeparator(TStream* stream) {
    stream->WriteBuffer(&HubRecordSeparator, 1);
}

void THxTextMessageFormatter::WriteRecordSeparator(THxPipeWriter* output) {
    // Passes no size and relies on getting room for at least one byte. The byte counts as written
    // only with Advance.
    const THxMemoryRef memory = output->GetMemory(0);
    memory.Data()[0] = HubRecordSeparator;
    output->Advance(1);
}

// ---- TJsonUtils ------------------------------------------------------------------------

TQvJSONTag TJsonUtils::ReadTag(TJSONTextReader& reader) {
    const TQvJSONTag tag = reader.ReadTag();
    if (tag != jtNone)
        return tag;
    // No token: the end of the text, or a lexeme JSON has no token for. A string left
    // open runs to the end of the record, so it is the end too.
    const std::string& lexem = reader.Lexem();
    // Only two cases return jtNone to the callers: the end of the text and a string left open.
    // Everything else without a tag raises here, at its own offset, so callers can take jtNone to
    // mean that the record ended.
    switch (reader.Code()) {
    case lcEnd:
        return tag;
    case lcString:
        if (lexem.empty() || lexem.front() != '\'')
            return tag;
        RaiseAtTag(reader, SSingleQuotedString);
    case lcComment:
        RaiseAtTag(reader, SComment);
    default:
        break;
    }
    // Taken as unsigned, since a byte of 0x80 or more could be negative as a char and would then
    // neither compare nor print as one byte. Visible ASCII is shown as the character itself.
    const auto first = static_cast<uint8_t>(lexem.empty() ? 0 : lexem.front());
    if (first > 0x20 && first < 0x7F)
        RaiseAtTag(reader, Format(SStrayCharacter, std::string(1, static_cast<char>(first))).c_str());
    // Two hex digits and the closing zero: a vertical tab is shown as 0B.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", first);
    RaiseAtTag(reader, Format(SStrayByte, std::string(hex)).c_str());
}

bool TJsonUtils::CheckRead(TJSONTextReader& reader) {
    if (ReadTag(reader) == jtNone)
        throw InvalidDataException(SUnexpectedEndOfJson);
    return true;
}

std::string TJsonUtils::GetTokenName(TQvJSONTag tag) {
    return JSONTagName(tag);
}

int32_t TJsonUtils::ReadAsInt32(TJSONTextReader& reader, const std::string& propertyName) {
    // Reads the value's tag itself, so it must be called right behind the colon. A record ending
    // there fails as a wrong type as well, since jtNone is not jtNumber; the text names the
    // property and the type it should have.
    if (ReadTag(reader) != jtNumber)
        throw InvalidDataException(FormatArgs, SExpectedPropertyType, propertyName, GetTokenName(jtNumber));
    std::string text;
    TQvJSONTag kind = jtNone;
    reader.ReadNumber(text, kind);
    return StrictInt32(text);
}

std::string TJsonUtils::ReadAsString(TJSONTextReader& reader, const std::string& propertyName) {
    if (ReadTag(reader) != jtString)
        throw InvalidDataException(FormatArgs, SExpectedPropertyType, propertyName, GetTokenName(jtString));
    std::string value;
    int32_t size = 0;
    reader.ReadAnsiString(value, false, true, size);
    return value;
}

// ---- Handshake -------------------------------------------------------------------------

void THxHandshakeProtocol::WriteRequestMessage(const THxHandshakeRequestMessage& request,
                                               THxPipeWriter* output) {
    {
        // The inner scope destroys the writer and then the stream before the separator goes to the
        // same output. Whatever they write out on the way down thus comes before the separator and
        // belongs to the record.
        THxPipeWriterStream stream(output);
        TJSONTextWriter writer(&stream);
        writer.WriteObjectBegin(0);
        WriteStringMember(writer, "protocol", request.Protocol());
        WriteInt32Member(writer, "version", request.Version());
        writer.WriteObjectEnd();
    }
    THxTextMessageFormatter::WriteRecordSeparator(output);
}

void THxHandshakeProtocol::WriteResponseMessage(const THxHandshakeResponseMessage& response,
                                                THxPipeWriter* output) {
    {
        THxPipeWriterStream stream(output);
        TJSONTextWriter writer(&stream);
        writer.WriteObjectBegin(0);
        // No error is written as no member at all; TryParseResponseMessage starts from an empty
        // error, so the absence reads back the same.
        if (!response.Error().empty())
            WriteStringMember(writer, "error", response.Error());
        WriteInt32Member(writer, "minorVersion", response.MinorVersion());
        writer.WriteObjectEnd();
    }
    THxTextMessageFormatter::WriteRecordSeparator(output);
}

bool THxHandshakeProtocol::TryParseRequestMessage(std::unique_ptr<THxReadOnlySequence>& buffer,
                                                  std::unique_ptr<THxHandshakeRequestMessage>& request) {
    request.reset();
    std::unique_ptr<THxReadOnlySequence> payload;
    if (!THxTextMessageParser::TryParseMessage(buffer, payload))
        return false;
    // Each of these objects points at the one declared before it: the reader at the stream, the
    // stream at the payload. Destruction in reverse order keeps every pointer valid, so the order
    // of the declarations matters.
    THxReadOnlyStream stream(payload.get());
    TRecordReader record(&stream);
    TJSONTextReader& reader = record.Reader;
    const auto next = [&reader] { return NextRecordTag(reader); };
    TJsonUtils::CheckRead(reader);
    if (reader.Tag() != jtObject)
        throw InvalidDataException(FormatArgs, SUnexpectedJsonObjectTokenType,
                                   TJsonUtils::GetTokenName(reader.Tag()));
    std::string protocol;
    // The value -1 stands for no version read, as the empty string does for the protocol; both are
    // tested once the object is complete.
    int32_t version = -1;
    bool any = false;
    for (;;) {
        const TQvJSONTag tag = PastComma(reader, next(), jtObjectEnd, any, next);
        if (tag == jtObjectEnd)
            break;
        if (tag != jtString)
            throw InvalidDataException(FormatArgs, SUnexpectedRequestToken, TJsonUtils::GetTokenName(tag),
                                       RecordText(*payload));
        // Names match exactly, letter case included. A known name met twice keeps its later value,
        // and an unknown one is checked as JSON and passed over, so a peer may send members this
        // side does not use.
        const std::string name = ReadMemberName(reader);
        if (name == "protocol")
            protocol = TJsonUtils::ReadAsString(reader, name);
        else if (name == "version")
            version = TJsonUtils::ReadAsInt32(reader, name);
        else
            PassOverValue(reader, ReadTagOrEnd(reader));
    }
    // Checked after the loop because the members may come in any order. These tests stand before
    // CheckRecordEnd, so a missing member is reported in preference to trailing data.
    if (protocol.empty())
        throw InvalidDataException(FormatArgs, SMissingRequiredPropertyContent, "protocol",
                                   RecordText(*payload));
    if (version == -1)
        throw InvalidDataException(FormatArgs, SMissingRequiredPropertyContent, "version",
                                   RecordText(*payload));
    CheckRecordEnd(reader);
    request = std::make_unique<THxHandshakeRequestMessage>(protocol, version);
    return true;
}

bool THxHandshakeProtocol::TryParseResponseMessage(std::unique_ptr<THxReadOnlySequence>& buffer,
                                                   std::unique_ptr<THxHandshakeResponseMessage>& response) {
    response.reset();
    std::unique_ptr<THxReadOnlySequence> payload;
    if (!THxTextMessageParser::TryParseMessage(buffer, payload))
        return false;
    THxReadOnlyStream stream(payload.get());
    TRecordReader record(&stream);
    TJSONTextReader& reader = record.Reader;
    const auto next = [&reader] { return NextRecordTag(reader); };
    TJsonUtils::CheckRead(reader);
    if (reader.Tag() != jtObject)
        throw InvalidDataException(FormatArgs, SUnexpectedJsonObjectTokenType,
                                   TJsonUtils::GetTokenName(reader.Tag()));
    std::string error;
    // Neither member is required: the response {} means no error and minor version 0.
    int32_t minorVersion = 0;
    bool any = false;
    for (;;) {
        const TQvJSONTag tag = PastComma(reader, next(), jtObjectEnd, any, next);
        if (tag == jtObjectEnd)
            break;
        if (tag != jtString)
            throw InvalidDataException(FormatArgs, SUnexpectedResponseToken, TJsonUtils::GetTokenName(tag));
        const std::string name = ReadMemberName(reader);
        // A type member marks an ordinary hub message that came where the handshake answer was
        // due. It is refused as soon as the name is met, before its value is read.
        if (name == "type")
            throw InvalidDataException(SHandshakeResponseExpected);
        if (name == "error")
            error = TJsonUtils::ReadAsString(reader, name);
        else if (name == "minorVersion")
            minorVersion = TJsonUtils::ReadAsInt32(reader, name);
        else
            PassOverValue(reader, ReadTagOrEnd(reader));
    }
    CheckRecordEnd(reader);
    response = std::make_unique<THxHandshakeResponseMessage>(minorVersion, error);
    return true;
}

// ---- Binding ---------------------------------------------------------------------------

namespace {

// Variants that own the objects of their object values until released: whatever is
// still held when the owner goes is freed, on every path.
class TOwnedVariants {
public:
    ~TOwnedVariants() { FreeAll(); }
    TVariantArray& Items() { return FItems; }
    // Leaves an empty list that can be filled again, which lets BindList start from it and fall
    // back to it after a failure.
    void FreeAll() {
        for (Variant& v : FItems)
            FreeObjectValue(v);
        FItems.clear();
    }
    // Hands the values over; the new owner frees their objects.
    TVariantArray Release() { return std::move(FItems); }

private:
    TVariantArray FItems;
};

class TOwnedVariant {
public:
    ~TOwnedVariant() { FreeObjectValue(FValue); }
    Variant& Value() { return FValue; }
    // Empties the Variant without freeing the object. Call it right after a message has taken the
    // same pointer: without it both would delete the object, and called earlier it would leave the
    // object with no owner.
    void Released() { FValue = Variant(); }

private:
    Variant FValue;
};

void BindList(TJSONToObjectDeserializer& converter, const TQvJSONArray& elements,
              const std::vector<TExtTypeInfo>& types, bool onlyFirstType, TOwnedVariants& out) {
    // The caller must have matched the counts: types needs an entry for each element, or one entry
    // when onlyFirstType is set. Nothing is tested here.
    const int32_t n = elements.Elements().Count();
    out.FreeAll();
    // The list gets its full size before the first conversion. If element 2 of 3 fails, the
    // objects made so far sit in their slots and the untouched slots are empty, so FreeAll can go
    // over the whole list.
    out.Items().assign(static_cast<size_t>(n), Variant());
    try {
        for (int32_t i = 0; i < n; ++i) {
            const TExtTypeInfo& type = types[onlyFirstType ? 0 : static_cast<size_t>(i)];
            converter.JSONValueToVariant(out.Items()[static_cast<size_t>(i)], elements.Elements()[i],
                                         type.VarType, type.ObjClass);
        }
    } catch (...) {
        out.FreeAll();
        // Whatever the converter raised is replaced by this one text, so the cause is not passed
        // on.
        throw InvalidDataException(SErrorBindingArguments);
    }
}

void BindArguments(TJSONToObjectDeserializer& converter, IHxInvocationBinder* binder,
                   const std::string& target, const TQvJSONArray& arguments, TOwnedVariants& out,
                   bool& argumentsAsArray) {
    TExtTypeInfoArray types;
    argumentsAsArray = false;
    // When the binder has no types for the target, out stays empty and the count is not checked.
    // The invocation is then built without arguments, and no error is raised here.
    if (!binder->GetParameterTypes(target, types, argumentsAsArray))
        return;
    const int32_t p = static_cast<int32_t>(types.size());
    const int32_t a = arguments.Elements().Count();
    // The text takes the received count first and the expected one second: three arguments for two
    // parameters are reported as 3 and 2.
    if (p != a)
        throw InvalidDataException(FormatArgs, SArgumentCountMismatch, a, p);
    if (!argumentsAsArray) {
        BindList(converter, arguments, types, false, out);
        return;
    }
    // In this form one argument stands for the whole list. As both counts are equal by now, types
    // has exactly one entry as well, and BindList applies it to each inner element.
    if (a != 1)
        throw InvalidDataException(FormatArgs, SArgumentCountMismatch, a, p);
    // With "arguments":["[1,2]"] the text is [1,2], which is parsed on its own and gives two
    // Variants of the type types[0].
    const TQvJSONValue* first = arguments.Elements()[0];
    const std::string text = first->GetAsString();
    // The string holds JSON text of its own, read as strictly as the record and its
    // faults named as the record's are (with their offset in that text).
    TJSONDeserializer deserializer;
    deserializer.SetStrict(true);
    TQvJSONValuePtr inner;
    try {
        inner = deserializer.FromText(text, nullptr, jsWideString);
    } catch (const JSONException& e) {
        // Wrapped here because MethodInvocation catches everything binding raises and stores it in
        // a message, so the wrapping in ParseMessage would not be reached.
        throw InvalidDataException(FormatArgs, SErrorReadingJson, e.Message());
    }
    if (!inner || inner->Tag() != jtArray)
        throw InvalidDataException(SErrorBindingArguments);
    BindList(converter, *static_cast<const TQvJSONArray*>(inner.get()), types, true, out);
}

std::unique_ptr<Exception> CloneCurrent() {
    // Works only inside a catch handler, where there is a current exception. The copy is needed
    // because the message carrying it lives on after the handler has ended.
    const std::unique_ptr<Exception> captured = CaptureCurrentException();
    return CloneException(captured.get());
}

[[noreturn]] void Missing(const char* name) {
    throw InvalidDataException(FormatArgs, SMissingRequiredProperty, name);
}

// The members of one record, held until the whole object is read.
struct THubRecord {
    // Any number is a type, -1 included: only a record without the member lacks one.
    bool HasType = false;
    int32_t Type = 0;
    // A string cannot tell an absent member from an empty one, so the checks in Dispatch and
    // MethodInvocation treat both as missing.
    std::string InvocationId;
    std::string Target;
    std::string Error;
    TStringDynArray StreamIds;
    // For the trees a null pointer means that the member did not occur, as ReadTree never returns
    // null.
    TQvJSONValuePtr Arguments;
    TQvJSONValuePtr Item;
    TQvJSONValuePtr Result;
    std::unique_ptr<TStrValueStringList> Headers;
};

// The headers as the list's set-value operation leaves them when each pair is set in
// turn: a name met again, in any letter case, keeps its first place and spelling and
// takes the later value. Looking each name up in the list as it came made a record of
// n headers cost n^2 / 2 comparisons (100,000 headers took minutes); the names are
// grouped by one sort instead, with the list's own key comparison.
std::unique_ptr<TStrValueStringList> BuildHeaders(std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<uint32_t> order(pairs.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Sorting indexes leaves the pairs in their arrival order, and a stable sort keeps equal names
    // in that order too. For A:1, b:2, a:3 the order becomes 0, 2, 1: pair 0 takes the value 3,
    // pair 2 is dropped, and the list comes out as A:3, b:2. An unstable sort could pick the wrong
    // place or value.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return CompareKeys(pairs[a].first, pairs[b].first) < 0; });
    std::vector<bool> kept(pairs.size(), true);
    for (size_t i = 0; i < order.size();) {
        size_t j = i + 1;
        while (j < order.size() && CompareKeys(pairs[order[i]].first, pairs[order[j]].first) == 0)
            ++j;
        // order[i] is the first of its name, order[j - 1] the last.
        if (j - i > 1) {
            pairs[order[i]].second = std::move(pairs[order[j - 1]].second);
            for (size_t k = i + 1; k < j; ++k)
                kept[order[k]] = false;
        }
        i = j;
    }
    auto headers = std::make_unique<TStrValueStringList>();
    // Goes by the pairs' own order and not by the sorted one, so headers stay in the order in
    // which their names first came. Add is enough, as no name is left twice.
    for (size_t i = 0; i < pairs.size(); ++i)
        if (kept[i])
            headers->Add(pairs[i].first, pairs[i].second);
    return headers;
}

std::unique_ptr<TStrValueStringList> ReadHeaders(TJSONTextReader& reader) {
    // The caller has read the value's tag already. Only an object is accepted, with a string for
    // each value.
    if (reader.Tag() != jtObject)
        throw InvalidDataException(FormatArgs, SExpectedPropertyType, "headers",
                                   TJsonUtils::GetTokenName(jtObject));
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto next = [&reader] {
        // Has its own end check so that a record cut off inside the headers is reported as such.
        const TQvJSONTag tag = TJsonUtils::ReadTag(reader);
        if (tag == jtNone)
            throw JSONException(SUnexpectedEndOfHeaders);
        return tag;
    };
    bool any = false;
    for (;;) {
        const TQvJSONTag tag = PastComma(reader, next(), jtObjectEnd, any, next);
        if (tag == jtObjectEnd)
            return BuildHeaders(pairs);
        if (tag != jtString)
            RaiseAtTag(reader, HxJsonReaderConsts::SStrictNameNotString);
        std::string name = ReadMemberName(reader);
        TJsonUtils::CheckRead(reader);
        if (reader.Tag() != jtString)
            throw InvalidDataException(FormatArgs, SExpectedHeaderType, name,
                                       TJsonUtils::GetTokenName(jtString));
        std::string value;
        int32_t size = 0;
        reader.ReadAnsiString(value, false, true, size);
        pairs.emplace_back(std::move(name), std::move(value));
    }
}

TQvJSONValuePtr ReadTree(TJSONTextReader& reader) {
    TJSONDeserializer deserializer;
    // Takes the value from the record's own reader, tag included, so the caller must not have read
    // that tag. The reader's strict setting covers it.
    TQvJSONValuePtr tree = deserializer.FromReader(&reader, nullptr, jsWideString);
    if (!tree)
        throw JSONException(SUnexpectedEndOfJson);
    return tree;
}

void ReadStreamIds(TJSONTextReader& reader, TStringDynArray& ids) {
    TJsonUtils::CheckRead(reader);
    if (reader.Tag() != jtArray)
        throw InvalidDataException(FormatArgs, SExpectedPropertyType, "streamIds",
                                   TJsonUtils::GetTokenName(jtArray));
    // A second streamIds member replaces the first instead of adding to it.
    ids.clear();
    const auto next = [&reader] { return ReadTagOrEnd(reader); };
    bool any = false;
    for (;;) {
        const TQvJSONTag tag = PastComma(reader, next(), jtArrayEnd, any, next);
        if (tag == jtArrayEnd)
            return;
        if (tag == jtString) {
            std::string id;
            int32_t size = 0;
            reader.ReadAnsiString(id, false, true, size);
            ids.push_back(std::move(id));
        } else if (tag == jtNumber) {
            std::string text;
            TQvJSONTag kind = jtNone;
            reader.ReadNumber(text, kind);
            // A number is kept as the text the reader gives, so ids [1,"a",null] come out as "1"
            // and "a"; elements of other types are checked as JSON and left out.
            ids.push_back(std::move(text));
        } else {
            PassOverValue(reader, tag);
        }
    }
}

void ReadRecord(TJSONTextReader& reader, THubRecord& record) {
    TJsonUtils::CheckRead(reader);
    if (reader.Tag() != jtObject)
        throw InvalidDataException(FormatArgs, SUnexpectedJsonObjectTokenType,
                                   TJsonUtils::GetTokenName(reader.Tag()));
    const auto next = [&reader] { return NextRecordTag(reader); };
    bool any = false;
    for (;;) {
        const TQvJSONTag tag = PastComma(reader, next(), jtObjectEnd, any, next);
        if (tag == jtObjectEnd)
            return;
        if (tag != jtString)
            RaiseAtTag(reader, HxJsonReaderConsts::SStrictNameNotString);
        // The loop only collects: a repeated member overwrites the earlier one, and nothing is
        // judged missing until Dispatch knows the type.
        const std::string name = ReadMemberName(reader);
        if (name == "type") {
            record.Type = TJsonUtils::ReadAsInt32(reader, name);
            record.HasType = true;
        } else if (name == "invocationId") {
            record.InvocationId = TJsonUtils::ReadAsString(reader, name);
        } else if (name == "target") {
            record.Target = TJsonUtils::ReadAsString(reader, name);
        } else if (name == "error") {
            record.Error = TJsonUtils::ReadAsString(reader, name);
        } else if (name == "streamIds") {
            ReadStreamIds(reader, record.StreamIds);
        } else if (name == "arguments") {
            // Arguments, item and result are kept as trees because converting them takes the
            // target or the invocation id, which may come later in the record, as in
            // {"arguments":[1],"target":"add","type":1}.
            TQvJSONValuePtr tree = ReadTree(reader);
            if (tree->Tag() != jtArray)
                throw InvalidDataException(FormatArgs, SExpectedPropertyType, "arguments",
                                           TJsonUtils::GetTokenName(jtArray));
            record.Arguments = std::move(tree);
        } else if (name == "item") {
            record.Item = ReadTree(reader);
        } else if (name == "result") {
            record.Result = ReadTree(reader);
        } else if (name == "headers") {
            TJsonUtils::CheckRead(reader);
            record.Headers = ReadHeaders(reader);
        } else {
            PassOverValue(reader, ReadTagOrEnd(reader));
        }
    }
}

std::unique_ptr<THxHubMessage> MethodInvocation(TJSONToObjectDeserializer& converter, THubRecord& record,
                                                IHxInvocationBinder* binder, bool stream) {
    TOwnedVariants arguments;
    bool asArray = false;
    if (record.Arguments) {
        // Binding comes before the checks for missing members. If it fails, the result is a
        // binding failure message even when the target or the id is missing too, so one bad call
        // is reported as a message and not as an exception.
        try {
            BindArguments(converter, binder, record.Target,
                          *static_cast<const TQvJSONArray*>(record.Arguments.get()), arguments, asArray);
        } catch (...) {
            arguments.FreeAll();
            return std::make_unique<THxInvocationBindingFailureMessage>(record.InvocationId, record.Target,
                                                                        CloneCurrent());
        }
    }
    // Only a stream invocation needs an id; a plain one may come without it and then carries an
    // empty id.
    if (stream && record.InvocationId.empty())
        Missing("invocationId");
    if (record.Target.empty())
        Missing("target");
    if (!record.Arguments)
        Missing("arguments");
    // The message gets copies of the Variants, which point to the same objects, and is told that
    // it owns them. The target was checked above, so the constructor does not refuse it. The two
    // kinds take the last parameters in a different order.
    std::unique_ptr<THxHubMessage> message;
    if (stream)
        message = std::make_unique<THxStreamInvocationMessage>(
            record.InvocationId, record.Target, arguments.Items(), true, record.StreamIds, asArray);
    else
        message = std::make_unique<THxInvocationMessage>(record.InvocationId, record.Target,
                                                         arguments.Items(), asArray, true, record.StreamIds);
    // From here the message alone frees the objects. The returned list is dropped at once, which
    // discards the Variants but not what they point to. Nothing that can throw belongs between the
    // construction and this call.
    arguments.Release();
    return message;
}

std::unique_ptr<THxHubMessage> Dispatch(TJSONToObjectDeserializer& converter, THubRecord& record,
                                        IHxInvocationBinder* binder) {
    if (!record.HasType)
        Missing("type");
    switch (record.Type) {
    case 1:
        return MethodInvocation(converter, record, binder, false);
    case 2: {
        TOwnedVariant item;
        if (record.Item) {
            // As with arguments, a failure of the binder or the converter becomes a message. It is
            // identified by the invocation id, which is the stream's id here, and comes before the
            // check for an empty id.
            try {
                const TExtTypeInfo type = binder->GetStreamItemType(record.InvocationId);
                converter.JSONValueToVariant(item.Value(), record.Item.get(), type.VarType, type.ObjClass);
            } catch (...) {
                FreeObjectValue(item.Value());
                return std::make_unique<THxStreamBindingFailureMessage>(record.InvocationId, CloneCurrent());
            }
        }
        if (record.InvocationId.empty())
            Missing("invocationId");
        if (!record.Item)
            Missing("item");
        auto message = std::make_unique<THxStreamItemMessage>(record.InvocationId, item.Value());
        // The message holds the same object now, so the local owner has to let go before its
        // destructor runs.
        item.Released();
        return message;
    }
    case 3: {
        TOwnedVariant result;
        if (record.Result) {
            // Nothing is caught here: unlike for arguments and items, an error of the binder or
            // the converter leaves the parser as an exception. The local owner still frees an
            // object already made.
            const TExtTypeInfo type = binder->GetReturnType(record.InvocationId);
            converter.JSONValueToVariant(result.Value(), record.Result.get(), type.VarType, type.ObjClass);
        }
        if (record.InvocationId.empty())
            Missing("invocationId");
        const bool hasResult = record.Result != nullptr;
        // Tested before the message is built, so that a bad record raises InvalidDataException and
        // not the constructor's ArgumentException, and while the local owner can still free the
        // result.
        if (!record.Error.empty() && hasResult)
            throw InvalidDataException(HxSignalRConsts::SExpectedErrorOrResult);
        auto message = std::make_unique<THxCompletionMessage>(
            record.InvocationId, record.Error, hasResult ? result.Value() : Variant(), hasResult);
        result.Released();
        return message;
    }
    case 4:
        return MethodInvocation(converter, record, binder, true);
    case 5:
        if (record.InvocationId.empty())
            Missing("invocationId");
        return std::make_unique<THxCancelInvocationMessage>(record.InvocationId);
    case 6:
        // A new object and not the shared ping, because the caller's unique_ptr will delete what
        // it gets.
        return std::make_unique<THxPingMessage>();
    case 7:
        return std::make_unique<THxCloseMessage>(record.Error);
    default:
        // Null means an unknown type and makes TryParseMessage go on to the next record.
        return nullptr;
    }
}

// A peer reads a number as a double: a 64-bit integer that a double holds exactly
// goes as a plain number, any other in the serializer's extended form, which keeps
// every digit.
bool ExactInDouble(uint64_t magnitude) {
    // Trailing zero bits go into a double's exponent and cost no precision, so they are shifted
    // out first. The test for zero is needed, since the loop would not end on it.
    while (magnitude != 0 && (magnitude & 1) == 0)
        magnitude >>= 1;
    // What remains has to fit 53 bits. 9007199254740993 is odd and above the limit, so it fails;
    // 9007199254740994 halves to 4503599627370497 and passes.
    return magnitude < (uint64_t(1) << 53);
}

void WriteHubValue(TObjectSerializer& serializer, TJSONTextWriter& writer, const Variant& value) {
    if (value.VType() == varInt64) {
        const int64_t v = value.AsInt64();
        // Negated as unsigned, because the smallest int64 has no positive counterpart. Its
        // magnitude is 2^63, which shifts down to 1, so it goes as a plain number.
        const uint64_t magnitude = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        if (ExactInDouble(magnitude)) {
            writer.WriteNumber(std::to_string(v), jtInt32);
            return;
        }
    } else if (value.VType() == varUInt64) {
        const uint64_t v = value.AsUInt64();
        if (ExactInDouble(v)) {
            writer.WriteNumber(std::to_string(v), jtInt32);
            return;
        }
    }
    // Takes all other types and the 64-bit values a double cannot hold. The test above looks at
    // the value itself only; 64-bit members inside an object are up to the serializer.
    serializer.SerializeValue(&writer, value);
}

} // namespace

// ---- THxJsonHubProtocol ------------------------------------------------------------------

THxJsonHubProtocol::THxJsonHubProtocol()
    : THxHubProtocol("json", 1, tfText), FSerializer(std::make_unique<TObjectSerializer>()),
      FDeserializer(std::make_unique<TJSONToObjectDeserializer>()) {}

THxJsonHubProtocol::~THxJsonHubProtocol() = default;

bool THxJsonHubProtocol::TryParseMessage(std::unique_ptr<THxReadOnlySequence>& input,
                                         IHxInvocationBinder* binder,
                                         std::unique_ptr<THxHubMessage>& message) {
    message.reset();
    // Refused before the input is touched, so no record is lost to a call without a binder.
    if (binder == nullptr)
        throw ArgumentException(SBinder);
    // A record of a type this protocol does not know is dropped and the next one read:
    // answering False for it would look like an incomplete buffer and leave the
    // records behind it (a close among them) waiting for bytes that may never come.
    for (;;) {
        std::unique_ptr<THxReadOnlySequence> payload;
        // False leaves message null and the incomplete tail in input. Records skipped on the way
        // there are gone from input already.
        if (!THxTextMessageParser::TryParseMessage(input, payload))
            return false;
        THxReadOnlyStream stream(payload.get());
        std::unique_ptr<THxHubMessage> parsed = ParseMessage(&stream, binder);
        if (parsed) {
            message = std::move(parsed);
            return true;
        }
    }
}

std::unique_ptr<THxHubMessage> THxJsonHubProtocol::ParseMessage(TStream* stream,
                                                                IHxInvocationBinder* binder) {
    try {
        // JSON errors of both steps, reading and binding, come through here and leave as
        // InvalidDataException with the reader's text inside. Other exceptions pass unchanged.
        return DoParseMessage(stream, binder);
    } catch (const JSONException& e) {
        throw InvalidDataException(FormatArgs, SErrorReadingJson, e.Message());
    }
}

std::unique_ptr<THxHubMessage> THxJsonHubProtocol::DoParseMessage(TStream* stream,
                                                                  IHxInvocationBinder* binder) {
    THubRecord record;
    try {
        // The reader lives only as long as the record is read. Everything Dispatch needs has been
        // copied into the THubRecord by then.
        TRecordReader reader(stream);
        ReadRecord(reader.Reader, record);
        CheckRecordEnd(reader.Reader);
    } catch (const Exception& e) {
        // The lexer raises its own faults (a byte no JSON token starts with: a vertical
        // tab or a form feed between tokens, a NUL behind the record) as the base class;
        // they are the record's JSON faults as much as the reader's.
        if (typeid(e) != typeid(Exception))
            throw;
        throw JSONException(e.Message());
    }
    // Stands outside the try, so a bare Exception from the binder or the converter is not mistaken
    // for a JSON fault of the record.
    std::unique_ptr<THxHubMessage> message = Dispatch(*FDeserializer, record, binder);
    // Headers are kept for messages with an invocation id, binding failures of an invocation
    // included. For a ping, a close or a stream binding failure they are dropped, and the cast of
    // a null message gives null, so an unknown type passes too.
    if (record.Headers)
        if (auto* invocation = dynamic_cast<THxHubInvocationMessage*>(message.get()))
            invocation->SetHeaders(record.Headers.get());
    return message;
}

void THxJsonHubProtocol::WriteMessage(const THxHubMessage* message, TStream* output) {
    {
        TJSONTextWriter writer(output);
        writer.WriteObjectBegin(0);
        // The numbers are those Dispatch switches on, so both have to change together. None of the
        // tested classes derives from another, which makes the order of the tests free. Handshake
        // and binding failure messages have no number and are refused, and so is null, reported as
        // nil.
        int32_t type = 0;
        if (dynamic_cast<const THxInvocationMessage*>(message))
            type = 1;
        else if (dynamic_cast<const THxStreamInvocationMessage*>(message))
            type = 4;
        else if (dynamic_cast<const THxStreamItemMessage*>(message))
            type = 2;
        else if (dynamic_cast<const THxCompletionMessage*>(message))
            type = 3;
        else if (dynamic_cast<const THxCancelInvocationMessage*>(message))
            type = 5;
        else if (dynamic_cast<const THxPingMessage*>(message))
            type = 6;
        else if (dynamic_cast<const THxCloseMessage*>(message))
            type = 7;
        else
            throw InvalidOperationException(FormatArgs, SUnsupportedMessageType,
                                            message ? message->ClassName() : "nil");
        WriteInt32Member(writer, "type", type);
        if (const auto* invocation = dynamic_cast<const THxHubInvocationMessage*>(message)) {
            const TStrValueStringList* headers = invocation->Headers();
            // A list without pairs is written like no list at all.
            if (headers != nullptr && headers->GetCount() > 0) {
                WriteName(writer, "headers");
                writer.WriteObjectBegin(0);
                for (int32_t i = 0; i < headers->GetCount(); ++i) {
                    writer.WriteValueSeparator();
                    writer.WriteString(headers->GetKey(i), false, true);
                    writer.WriteNameSeparator();
                    writer.WriteString(headers->GetValue(i), false, true);
                }
                writer.WriteObjectEnd();
            }
            // An invocation without an id is written without the member; reading it back gives the
            // empty id again.
            if (!invocation->InvocationId().empty())
                WriteStringMember(writer, "invocationId", invocation->InvocationId());
        }
        if (const auto* method = dynamic_cast<const THxHubMethodInvocationMessage*>(message)) {
            WriteStringMember(writer, "target", method->Target());
            WriteName(writer, "arguments");
            writer.WriteArrayBegin(0);
            // The list is then wrapped as a single argument: 1 and 2 go out as [[1,2]] instead of
            // [1,2].
            if (method->ArgumentsAsArray())
                writer.WriteArrayBegin(0);
            for (const Variant& argument : method->Arguments()) {
                writer.WriteValueSeparator();
                WriteHubValue(*FSerializer, writer, argument);
            }
            if (method->ArgumentsAsArray())
                writer.WriteArrayEnd();
            writer.WriteArrayEnd();
            if (!method->StreamIds().empty()) {
                WriteName(writer, "streamIds");
                writer.WriteArrayBegin(0);
                for (const std::string& id : method->StreamIds()) {
                    writer.WriteValueSeparator();
                    writer.WriteString(id, false, true);
                }
                writer.WriteArrayEnd();
            }
        } else if (const auto* item = dynamic_cast<const THxStreamItemMessage*>(message)) {
            WriteName(writer, "item");
            WriteHubValue(*FSerializer, writer, item->Item());
        } else if (const auto* completion = dynamic_cast<const THxCompletionMessage*>(message)) {
            // The constructor rules out an error together with a result, so at most one of the two
            // members is written. A completion with neither has just its type and id.
            if (!completion->Error().empty()) {
                WriteStringMember(writer, "error", completion->Error());
            } else if (completion->HasResult()) {
                WriteName(writer, "result");
                WriteHubValue(*FSerializer, writer, completion->Result());
            }
        } else if (const auto* close = dynamic_cast<const THxCloseMessage*>(message)) {
            if (!close->Error().empty())
                WriteStringMember(writer, "error", close->Error());
        }
        writer.WriteObjectEnd();
    }
    // Written after the scope above has ended the writer, for the same reason as in the handshake.
    THxTextMessageFormatter::WriteRecordSeparator(output);
}

TBytes THxJsonHubProtocol::GetMessageBytes(const THxHubMessage* message) {
    TMemoryStream stream;
    WriteMessage(message, &stream);
    // Writing leaves the position at the end, so the stream is rewound before it is read. The
    // bytes include the record separator and can be sent as they are.
    stream.SetPosition(0);
    TBytes bytes(static_cast<size_t>(stream.Size()));
    if (!bytes.empty())
        stream.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    return bytes;
}

// ---- Unit ------------------------------------------------------------------------------------

void HxSignalRProtocolInitialize() {
    // Registered by class name, so that CloneCurrent can copy a HubException raised while binding
    // as a HubException. The copy is built from the message text, which is all it carries over.
    RegisterExceptionCloner(HubException::StaticClassName(),
                            [](const Exception& e) -> std::unique_ptr<Exception> {
                                return std::make_unique<HubException>(e.Message());
                            });
}

void HxSignalRProtocolFinalize() {
    // Has to use the same class name as the registration, which is the key.
    UnregisterExceptionCloner(HubException::StaticClassName());
}

} // namespace tessaly
