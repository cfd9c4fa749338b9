#pragma once
// The hub protocol in its text transfer form: records of UTF-8 JSON text each ended by
// the byte 0x1E, the handshake that opens a hub connection, and the JSON encoding of
// the hub messages (json/HxSignalRMessages.h) with the binding of invocation arguments,
// stream items and completion results to the types a binder names.
//
// Every string is written escaped (a control byte as \u00XX, so a record never holds a
// raw 0x1E) and every string read has its escapes decoded. A 0x1E inside received text
// still ends the record: the protocol frames by that byte alone.
//
// No hub connection drives these classes: they are a self-contained protocol layer
// over pipe sequences, pipe writers and streams.

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/CLRClasses.h"
#include "runtime/HxPipe.h"
#include "runtime/HxPipeSequence.h"
#include "runtime/RtlSets.h"
#include "runtime/RtlStreams.h"
#include "json/HxJson.h"
#include "json/HxJsonSerializator.h"
#include "json/HxSignalRMessages.h"

namespace tessaly {

namespace HxSignalRProtocolConsts {
constexpr const char* SUnexpectedJsonObjectTokenType =
    "Unexpected JSON token type '%s'. Expected a JSON Object";
constexpr const char* SUnexpectedEndOfJson = "Unexpected end when reading JSON";
constexpr const char* SInvalidValueSeparator = "Invalid value separator";
constexpr const char* SUnexpectedResponseToken = "Unexpected token '%s' when reading handshake response JSON";
constexpr const char* SUnexpectedRequestToken =
    "Unexpected token '%s' when reading handshake request JSON. Message content: %s";
constexpr const char* SHandshakeResponseExpected = "Expected a handshake response from the server";
constexpr const char* SExpectedPropertyType = "Expected '%s' to be of type %s";
constexpr const char* SMissingRequiredPropertyContent = "Missing required property '%s'. Message content: %s";
constexpr const char* SMissingRequiredProperty = "Missing required property '%s'. ";
constexpr const char* SUnsupportedMessageType = "Unsupported message type: %s";
constexpr const char* SUnexpectedEndOfHeaders = "Unexpected end when reading message headers";
constexpr const char* SExpectedHeaderType = "Expected header '%s' to be of type %s";
constexpr const char* SArgumentCountMismatch = "Invocation provides %d argument(s) but target expects %d";
constexpr const char* SErrorBindingArguments =
    "Error binding arguments. Make sure that the types of the provided "
    "values match the types of the hub method being invoked";
constexpr const char* SErrorReadingJson = "Error reading JSON: \r\n%s";
constexpr const char* SBinder = "Binder";
constexpr const char* STrailingData = "Unexpected data after the record's JSON at offset %s";
// What the strict record reader names where no JSON token starts.
constexpr const char* SStrayCharacter = "an unexpected '%s'";
constexpr const char* SStrayByte = "an unexpected byte $%s";
constexpr const char* SSingleQuotedString = "a single-quoted string";
constexpr const char* SComment = "a comment";
} // namespace HxSignalRProtocolConsts

// Raised by hub method handlers; nothing here raises it. Its cloner is registered with
// the runtime, so a copy keeps its class.
TESSALY_DECLARE_EXCEPTION(HubException, Exception)

enum THxTransferFormat : uint8_t { tfBinary, tfText };
using THxTransferFormats = TEnumSet<THxTransferFormat>;

class THxTransferFormatHelper {
public:
    // "Binary" or "Text"; a value outside the enumeration fails an assertion.
    static std::string GetName(THxTransferFormat format);
};

// The record separator, the only framing the text form has.
constexpr uint8_t HubRecordSeparator = 0x1E;

class THxTextMessageParser {
public:
    // Splits off the first complete record: payload gets its bytes (the separator
    // belongs to neither part) and buffer is replaced by what follows the separator.
    // False, with buffer untouched and payload nil, while no separator has arrived.
    // The protocol sets no record size: the caller's buffer bounds it.
    static bool TryParseMessage(std::unique_ptr<THxReadOnlySequence>& buffer,
                                std::unique_ptr<THxReadOnlySequence>& payload);
};

class THxTextMessageFormatter {
public:
    static void WriteRecordSeparator(TStream* stream);
    static void WriteRecordSeparator(THxPipeWriter* output);
};

class THxHandshakeProtocol {
public:
    static void WriteRequestMessage(const THxHandshakeRequestMessage& request, THxPipeWriter* output);
    static void WriteResponseMessage(const THxHandshakeResponseMessage& response, THxPipeWriter* output);
    // False (message nil, buffer untouched) until a whole record has arrived. A record
    // that fails to read is consumed all the same, so the next call starts after it.
    static bool TryParseRequestMessage(std::unique_ptr<THxReadOnlySequence>& buffer,
                                       std::unique_ptr<THxHandshakeRequestMessage>& request);
    static bool TryParseResponseMessage(std::unique_ptr<THxReadOnlySequence>& buffer,
                                        std::unique_ptr<THxHandshakeResponseMessage>& response);
};

// The small reading steps the handshake and the hub protocol share.
class TJsonUtils {
public:
    // Reads the next token; InvalidDataException SUnexpectedEndOfJson when the text
    // has ended. Where the text holds something no JSON token starts with (a stray
    // character, a comment, a single-quoted string), JSONException "Invalid JSON at
    // offset N: ..." names it and its offset, here and wherever the record readers
    // read a token.
    static bool CheckRead(TJSONTextReader& reader);
    // The next token's tag; jtNone only at the end of the text (see CheckRead).
    static TQvJSONTag ReadTag(TJSONTextReader& reader);
    // The identifier of a token kind ("jtObject").
    static std::string GetTokenName(TQvJSONTag tag);
    // The member value that follows as a plain decimal 32-bit integer; any other
    // number (a fraction, an exponent, one beyond 32 bits) raises
    // InvalidDataException "'%s' is not a valid integer value", a record's fault as
    // every other.
    static int32_t ReadAsInt32(TJSONTextReader& reader, const std::string& propertyName);
    // The member value that follows as a string, escapes decoded; null is refused.
    static std::string ReadAsString(TJSONTextReader& reader, const std::string& propertyName);
};

// What the reader of hub records learns from its user: the parameter types of a hub
// method, and the types of a completion's result and of a stream's items.
class IHxInvocationBinder {
public:
    virtual ~IHxInvocationBinder() = default;
    // False when the target is unknown: its arguments then stay unbound.
    virtual bool GetParameterTypes(const std::string& target, TExtTypeInfoArray& paramTypes,
                                   bool& argumentsAsArray) = 0;
    virtual TExtTypeInfo GetReturnType(const std::string& invocationId) = 0;
    virtual TExtTypeInfo GetStreamItemType(const std::string& invocationId) = 0;
};

class THxHubProtocol : public TObject {
    TESSALY_CLASS(THxHubProtocol, TObject)
public:
    const std::string& Name() const { return FName; }
    int32_t Version() const { return FVersion; }
    THxTransferFormat TransferFormat() const { return FTransferFormat; }

    virtual bool TryParseMessage(std::unique_ptr<THxReadOnlySequence>& input, IHxInvocationBinder* binder,
                                 std::unique_ptr<THxHubMessage>& message) = 0;
    virtual void WriteMessage(const THxHubMessage* message, TStream* output) = 0;
    virtual TBytes GetMessageBytes(const THxHubMessage* message) = 0;
    virtual bool IsVersionSupported(int32_t version) = 0;

protected:
    THxHubProtocol(std::string name, int32_t version, THxTransferFormat format)
        : FName(std::move(name)), FVersion(version), FTransferFormat(format) {}

private:
    std::string FName;
    int32_t FVersion;
    THxTransferFormat FTransferFormat;
};

// "json", version 1, text. One object writes one message at a time (its serializer
// keeps the writer of the value being written).
class THxJsonHubProtocol : public THxHubProtocol {
    TESSALY_CLASS(THxJsonHubProtocol, THxHubProtocol)
public:
    THxJsonHubProtocol();
    ~THxJsonHubProtocol() override;

    TObjectSerializer* Serializer() const { return FSerializer.get(); }
    // Binds arguments, results and stream items to the binder's types.
    TJSONToObjectDeserializer* Deserializer() const { return FDeserializer.get(); }

    // One complete record into a message. False only when no complete record is left:
    // a record of a type this protocol does not know (a later version's) is dropped
    // and the next record read. The message is the caller's. An exception leaves the
    // bad record consumed. Records are read through the JSON reader's depth limit;
    // their size is bounded by the caller's buffer. ArgumentException "Binder" for a
    // nil binder.
    bool TryParseMessage(std::unique_ptr<THxReadOnlySequence>& input, IHxInvocationBinder* binder,
                         std::unique_ptr<THxHubMessage>& message) override;
    // The record of one text (nil for a type it does not know); JSON faults reach the
    // caller as InvalidDataException "Error reading JSON: " CRLF and their message.
    std::unique_ptr<THxHubMessage> ParseMessage(TStream* stream, IHxInvocationBinder* binder);
    void WriteMessage(const THxHubMessage* message, TStream* output) override;
    TBytes GetMessageBytes(const THxHubMessage* message) override;
    bool IsVersionSupported(int32_t version) override { return version == Version(); }

private:
    std::unique_ptr<THxHubMessage> DoParseMessage(TStream* stream, IHxInvocationBinder* binder);
    std::unique_ptr<TObjectSerializer> FSerializer;
    std::unique_ptr<TJSONToObjectDeserializer> FDeserializer;
};

void HxSignalRProtocolInitialize();
void HxSignalRProtocolFinalize();

} // namespace tessaly
