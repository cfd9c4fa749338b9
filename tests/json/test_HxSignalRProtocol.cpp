// Hub records: framing over segmented sequences, the handshake, the JSON hub protocol's
// writer and reader with argument binding.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "JsonObjectsTestUtil.h"
#include "runtime/HxExceptionCloning.h"
#include "runtime/HxPipeTestUtil.h"
#include "json/HxSignalRProtocol.h"

namespace tessaly {
namespace {

using pipetest::ErrorOf;
using pipetest::Text;
using pipetest::TSegmentChain;

// The byte 0x1E that ends a record. Inside a JSON string it has to be escaped, so a raw one can
// only be the end of a record.
const std::string RS = "\x1e";

// A chain of segments and the sequence over all of it.
struct TInput {
    // Needs at least one part. The view runs from the start of segment 0 to the full length of the
    // last segment.
    explicit TInput(const std::vector<std::string>& parts)
        : Chain(parts), Buffer(Chain.View(0, parts.size() - 1, static_cast<int32_t>(parts.back().size()))) {}
    // Must be declared before Buffer: members are built in this order and Buffer is made from
    // Chain. They are destroyed in reverse, so the view goes before the segments it looks at.
    TSegmentChain Chain;
    std::unique_ptr<THxReadOnlySequence> Buffer;
};

// Parameter types by target; result and item types for every id.
class TTableBinder : public IHxInvocationBinder {
public:
    // The pair holds the parameter types and whether the arguments travel as one array.
    std::map<std::string, std::pair<TExtTypeInfoArray, bool>> Targets;
    // As a string type, any JSON value can be bound: an object comes back as its JSON text.
    TExtTypeInfo ReturnType{varString, nullptr};
    TExtTypeInfo ItemType{varString, nullptr};

    // False means the target is unknown. The reader then still returns the invocation, but with no
    // arguments.
    bool GetParameterTypes(const std::string& target, TExtTypeInfoArray& types, bool& asArray) override {
        const auto it = Targets.find(target);
        if (it == Targets.end())
            return false;
        types = it->second.first;
        asArray = it->second.second;
        return true;
    }
    TExtTypeInfo GetReturnType(const std::string&) override { return ReturnType; }
    TExtTypeInfo GetStreamItemType(const std::string&) override { return ItemType; }
};

// Enough for simple types. An object parameter also needs its class in the second field, as
// ObjectValuesBindAndNoneLeak shows.
TExtTypeInfo T(uint16_t varType) {
    return TExtTypeInfo{varType, nullptr};
}

std::string Bytes(THxJsonHubProtocol& protocol, const THxHubMessage& message) {
    return Text(protocol.GetMessageBytes(&message));
}

// The one message of a record, or the error raised.
std::unique_ptr<THxHubMessage> ParseOne(const std::string& record, IHxInvocationBinder& binder) {
    // Input and protocol die on return while the message lives on, so the message must not refer
    // to the buffer's bytes.
    TInput input({record + RS});
    THxJsonHubProtocol protocol;
    std::unique_ptr<THxHubMessage> message;
    // Null means no message and no error, as for a record of unknown type.
    if (!protocol.TryParseMessage(input.Buffer, &binder, message))
        return nullptr;
    return message;
}

// The binder knows no targets, so what is reported here is a fault of the record itself, not of
// binding arguments. The result is "none" when nothing was raised.
std::string ParseError(const std::string& record) {
    TTableBinder binder;
    return ErrorOf([&] { ParseOne(record, binder); });
}

// ---- Framing and handshake ---------------------------------------------------------------

TEST(THxTextMessageParser, SplitsRecordsAcrossSegments) {
    // No separator yet: False, buffer untouched.
    TInput partial({"{\"a\":", "1}"});
    // The plain pointer shows that a False return leaves the very same sequence object in place,
    // not an equal copy.
    THxReadOnlySequence* before = partial.Buffer.get();
    std::unique_ptr<THxReadOnlySequence> payload;
    EXPECT_FALSE(THxTextMessageParser::TryParseMessage(partial.Buffer, payload));
    EXPECT_EQ(partial.Buffer.get(), before);
    EXPECT_EQ(payload, nullptr);

    // A record spanning segments, a second one behind it, and an empty record.
    TInput input({"{\"type\"", ":6}", RS + "{\"ty", "pe\":7}" + RS, RS});
    // The first record covers two segments and its separator is the first byte of the third. The
    // payload leaves the separator out, and the buffer is replaced by what follows it.
    ASSERT_TRUE(THxTextMessageParser::TryParseMessage(input.Buffer, payload));
    EXPECT_EQ(Text(payload->ToArray()), "{\"type\":6}");
    EXPECT_EQ(Text(input.Buffer->ToArray()), "{\"type\":7}" + RS + RS);
    ASSERT_TRUE(THxTextMessageParser::TryParseMessage(input.Buffer, payload));
    EXPECT_EQ(Text(payload->ToArray()), "{\"type\":7}");
    // Only a separator is left: that is a complete record with an empty payload, so the result is
    // True. False is kept for a missing separator.
    ASSERT_TRUE(THxTextMessageParser::TryParseMessage(input.Buffer, payload));
    EXPECT_EQ(Text(payload->ToArray()), "");
    EXPECT_EQ(input.Buffer->GetLength(), 0);
    // An empty buffer holds no separator, so it counts as incomplete and raises nothing.
    EXPECT_FALSE(THxTextMessageParser::TryParseMessage(input.Buffer, payload));
}

TEST(THxTransferFormatHelper, Names) {
    EXPECT_EQ(THxTransferFormatHelper::GetName(tfBinary), "Binary");
    EXPECT_EQ(THxTransferFormatHelper::GetName(tfText), "Text");
}

// Flushes what was written, takes it as text and then marks it consumed, so the next call returns
// only the bytes written after this one.
std::string Drain(THxPipe& pipe) {
    pipe.Writer()->Flush(0);
    THxReadResult r;
    EXPECT_TRUE(pipe.Reader()->TryRead(r));
    const std::string text = Text(r.Buffer->ToArray());
    pipe.Reader()->AdvanceTo(r.Buffer->GetEnd());
    return text;
}

TEST(THxHandshakeProtocol, WritesTheRecordsByteForByte) {
    THxPipe pipe;
    THxHandshakeProtocol::WriteRequestMessage(THxHandshakeRequestMessage("json", 1), pipe.Writer());
    EXPECT_EQ(Drain(pipe), "{\"protocol\":\"json\",\"version\":1}" + RS);
    THxHandshakeProtocol::WriteResponseMessage(THxHandshakeResponseMessage(0, ""), pipe.Writer());
    // An empty error leaves the "error" member out, while "minorVersion" is written even when 0.
    EXPECT_EQ(Drain(pipe), "{\"minorVersion\":0}" + RS);
    // Strings are escaped: a quote cannot end the string, a control byte cannot end the record.
    THxHandshakeProtocol::WriteResponseMessage(THxHandshakeResponseMessage(2, "no \"x\"\x1e\\"),
                                               pipe.Writer());
    EXPECT_EQ(Drain(pipe), "{\"error\":\"no \\\"x\\\"\\u001E\\\\\",\"minorVersion\":2}" + RS);
    THxHandshakeProtocol::WriteRequestMessage(THxHandshakeRequestMessage("a\"b", -3), pipe.Writer());
    // The writer does not judge the version; the reader below is the one that refuses a negative
    // one.
    EXPECT_EQ(Drain(pipe), "{\"protocol\":\"a\\\"b\",\"version\":-3}" + RS);
}

TEST(THxHandshakeProtocol, ReadsResponses) {
    // "{}" shows the defaults: no error and minor version 0. Unknown members are skipped whatever
    // their value, but a "type" member is refused, since it marks a hub message, not a handshake.
    // Offsets count from 0 within the record: in {"minorVersion":2,@} the name with its quotes
    // takes 1 to 14, the colon 15, the number 16, the comma 17, so the '@' stands at 18.
    const struct {
        const char* Record;
        std::string Expected; // "error|minor" or the error raised
    } cases[] = {
        {"{}", "|0"},
        {"{\"error\":\"bad \\\"x\\\" \\u00e9\",\"minorVersion\":2}", "bad \"x\" \xc3\xa9|2"},
        {"{\"minorVersion\":3,\"other\":{\"a\":[1,{\"b\":2}]},\"more\":\"s\"}", "|3"},
        {"", "InvalidDataException: Unexpected end when reading JSON"},
        {"[]", "InvalidDataException: Unexpected JSON token type 'jtArray'. Expected a JSON Object"},
        {"{\"minorVersion\":1,\"type\":1}",
         "InvalidDataException: Expected a handshake response from the server"},
        {"{\"minorVersion\":\"2\"}", "InvalidDataException: Expected 'minorVersion' to be of type jtNumber"},
        {"{\"minorVersion\":2.5}", "InvalidDataException: '2.5' is not a valid integer value"},
        {"{\"minorVersion\":2,@}", "JSONException: Invalid JSON at offset 18: an unexpected '@'"},
        {"{\"error\":null}", "InvalidDataException: Expected 'error' to be of type jtString"},
        {"{\"error\" \"x\"}", "JSONException: Invalid value separator"},
        {"{1}", "InvalidDataException: Unexpected token 'jtNumber' when reading handshake response JSON"},
        {"{\"minorVersion\":1", "InvalidDataException: Unexpected end when reading JSON"},
        {"{} {}", "InvalidDataException: Unexpected data after the record's JSON at offset 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Record);
        // A second record follows, to show how far the parser moved the buffer.
        TInput input({std::string(c.Record) + RS + "{}" + RS});
        std::unique_ptr<THxHandshakeResponseMessage> response;
        // ErrorOf turns an exception into "Class: message" and gives "none" when there was none,
        // so one table holds both good and bad records.
        const std::string error = ErrorOf(
            [&] { ASSERT_TRUE(THxHandshakeProtocol::TryParseResponseMessage(input.Buffer, response)); });
        // After an error there may be no response object, so its fields are read only in this
        // branch.
        if (error == "none")
            EXPECT_EQ(response->Error() + "|" + std::to_string(response->MinorVersion()), c.Expected);
        else
            EXPECT_EQ(error, c.Expected);
        // The record is consumed either way; the next one reads.
        EXPECT_EQ(Text(input.Buffer->ToArray()), "{}" + RS);
    }
}

TEST(THxHandshakeProtocol, ReadsRequests) {
    const struct {
        const char* Record;
        std::string Expected;
    } cases[] = {
        {"{\"protocol\":\"json\",\"version\":1}", "json|1"},
        {"{\"version\":1,\"x\":5,\"protocol\":\"j\\u0073on\",\"y\":\"z\"}", "json|1"},
        {"{\"protocol\":\"json\",\"version\":-1}",
         "InvalidDataException: Missing required property 'version'. Message content: "
         "{\"protocol\":\"json\",\"version\":-1}"},
        {"{\"Protocol\":\"json\",\"version\":1}",
         "InvalidDataException: Missing required property 'protocol'. Message content: "
         "{\"Protocol\":\"json\",\"version\":1}"},
        {"{\"protocol\":\"json\",[]}", "InvalidDataException: Unexpected token 'jtArray' when reading "
                                       "handshake request JSON. Message content: "
                                       "{\"protocol\":\"json\",[]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Record);
        // No record follows here; the table above already covers what stays in the buffer.
        TInput input({std::string(c.Record) + RS});
        std::unique_ptr<THxHandshakeRequestMessage> request;
        const std::string error = ErrorOf(
            [&] { ASSERT_TRUE(THxHandshakeProtocol::TryParseRequestMessage(input.Buffer, request)); });
        // The request is read only when nothing was raised, as it may not exist otherwise.
        if (error == "none")
            EXPECT_EQ(request->Protocol() + "|" + std::to_string(request->Version()), c.Expected);
        else
            EXPECT_EQ(error, c.Expected);
    }
}

// ---- Writer ------------------------------------------------------------------------------------

TEST(THxJsonHubProtocol, WritesTheRecordsByteForByte) {
    THxJsonHubProtocol p;
    EXPECT_EQ(p.Name(), "json");
    EXPECT_EQ(p.Version(), 1);
    EXPECT_EQ(p.TransferFormat(), tfText);
    // Version 1 is the one accepted; its neighbours 0 and 2 are both refused.
    EXPECT_TRUE(p.IsVersionSupported(1));
    EXPECT_FALSE(p.IsVersionSupported(0));
    EXPECT_FALSE(p.IsVersionSupported(2));

    // A list that is set but has no pairs must write the same as no list: the "empty headers" case
    // expects no "headers" member.
    TStrValueStringList empty;
    THxCancelInvocationMessage cancel("c1");
    cancel.SetHeaders(&empty);
    TStrValueStringList headers;
    // A quote in a name and a backslash in a value: both sides of a pair need escaping. The empty
    // value of k2 is still written as "".
    headers.Add("k\"1", "v\\1");
    headers.Add("k2", "");
    THxStreamInvocationMessage stream("9", "Count", {Variant(true), Variant(1.5), Variant::Null()}, false,
                                      {"s1", "s\"2"});
    stream.SetHeaders(&headers);
    // The records are written while the table is built, all by the one protocol object p, so
    // anything left over from one message would show in the next. Members come in a fixed order:
    // type, headers, invocationId, target, arguments, streamIds. An empty id, an empty stream list
    // and an empty close error are left out, but "arguments" is written even when it is [].
    const struct {
        const char* Name;
        std::string Bytes;
        std::string Expected;
    } cases[] = {
        {"ping", Bytes(p, THxPingMessage()), "{\"type\":6}"},
        {"invocation",
         Bytes(p, THxInvocationMessage("Send", {Variant(int32_t(1)), Variant("x")}, false, false)),
         "{\"type\":1,\"target\":\"Send\",\"arguments\":[1,\"x\"]}"},
        {"arguments as array",
         Bytes(p, THxInvocationMessage("Send", {Variant(int32_t(1)), Variant("x")}, true, false)),
         "{\"type\":1,\"target\":\"Send\",\"arguments\":[[1,\"x\"]]}"},
        {"no arguments", Bytes(p, THxInvocationMessage("7", "Go", {}, false, false, {})),
         "{\"type\":1,\"invocationId\":\"7\",\"target\":\"Go\",\"arguments\":[]}"},
        {"stream invocation with headers", Bytes(p, stream),
         "{\"type\":4,\"headers\":{\"k\\\"1\":\"v\\\\1\",\"k2\":\"\"},\"invocationId\":\"9\",\"target\":"
         "\"Count\","
         "\"arguments\":[true,1.5,null],\"streamIds\":[\"s1\",\"s\\\"2\"]}"},
        {"empty headers", Bytes(p, cancel), "{\"type\":5,\"invocationId\":\"c1\"}"},
        {"completion, nothing", Bytes(p, *THxCompletionMessage::CreateWithoutResult("")), "{\"type\":3}"},
        {"completion, error wins", Bytes(p, THxCompletionMessage("1", "bad", Variant(int32_t(5)), false)),
         "{\"type\":3,\"invocationId\":\"1\",\"error\":\"bad\"}"},
        {"completion, result", Bytes(p, *THxCompletionMessage::CreateWithResult("1", Variant("r"))),
         "{\"type\":3,\"invocationId\":\"1\",\"result\":\"r\"}"},
        {"stream item", Bytes(p, THxStreamItemMessage("2", Variant(int32_t(-7)))),
         "{\"type\":2,\"invocationId\":\"2\",\"item\":-7}"},
        {"close", Bytes(p, THxCloseMessage("")), "{\"type\":7}"},
        {"close with error", Bytes(p, THxCloseMessage("gone")), "{\"type\":7,\"error\":\"gone\"}"},
        // A target that would add a member, and control bytes, stay inside their string.
        {"escaped target",
         Bytes(p, THxInvocationMessage("\",\"x\":1", {Variant("a\x1e\n\x01")}, false, false)),
         "{\"type\":1,\"target\":\"\\\",\\\"x\\\":1\",\"arguments\":[\"a\\u001E\\n\\u0001\"]}"},
    };
    // Each expected text lacks the separator, which is added here once for the whole table.
    for (const auto& c : cases)
        EXPECT_EQ(c.Bytes, c.Expected + RS) << c.Name;

    // The stream form writes the same bytes.
    TMemoryStream out;
    // The same message goes through both ways of writing, and the byte counts must agree,
    // separator included.
    p.WriteMessage(&stream, &out);
    EXPECT_EQ(out.Size(), static_cast<int64_t>(p.GetMessageBytes(&stream).size()));
}

TEST(THxJsonHubProtocol, RefusesMessagesWithoutARecordType) {
    // Both classes are hub messages to the compiler, so only a check at run time can refuse them.
    // The binding failure exists only on the reading side and has no record form.
    THxJsonHubProtocol p;
    THxHandshakeRequestMessage handshake("json", 1);
    // The failure message takes the exception over through the unique_ptr.
    THxInvocationBindingFailureMessage failure("1", "T", std::make_unique<Exception>("x"));
    // The error names the object's own class, which tells the caller which message was passed.
    EXPECT_EQ(ErrorOf([&] { p.GetMessageBytes(&handshake); }),
              "InvalidOperationException: Unsupported message type: THxHandshakeRequestMessage");
    EXPECT_EQ(ErrorOf([&] { p.GetMessageBytes(&failure); }),
              "InvalidOperationException: Unsupported message type: THxInvocationBindingFailureMessage");
}

// ---- Reader ------------------------------------------------------------------------------------

TEST(THxJsonHubProtocol, ReadsEveryTypeWithMembersInAnyOrder) {
    TTableBinder binder;
    // "Send" needs an integer and then a string; the records below give 1 and "x".
    binder.Targets["Send"] = {{T(varInteger), T(varString)}, false};
    // In the second and third record the arguments come before the target, so their types are not
    // yet known when they are met. The reader has to keep them until the target has been read and
    // only then bind them.
    for (const char* record : {
             "{\"type\":1,\"target\":\"Send\",\"arguments\":[1,\"x\"]}",
             "{\"arguments\":[1,\"x\"],\"target\":\"Send\",\"type\":1}",
             "{\"arguments\":[1,\"x\"],\"extra\":{\"a\":[true,null]},\"type\":1,\"n\":null,\"target\":"
             "\"S\\u0065nd\"}",
         }) {
        SCOPED_TRACE(record);
        // The message must stay in a variable: the pointers cast from it below own nothing.
        auto message = ParseOne(record, binder);
        auto* invocation = dynamic_cast<THxInvocationMessage*>(message.get());
        ASSERT_NE(invocation, nullptr);
        EXPECT_EQ(invocation->ToString(), "InvocationMessage { InvocationId: \"\", Target: \"Send\", "
                                          "Arguments: [ 1, x ], StreamIds: [  ] }");
        // The type comes from the binder's table, which shows the arguments were bound and not
        // just carried over.
        EXPECT_EQ(invocation->Arguments()[0].VType(), varInteger);
        // A message that was read frees its object arguments itself; there is no other owner.
        EXPECT_TRUE(invocation->OwnsArguments());
    }

    // A stream id that is a number is taken as its text, so 7 becomes "7". The header names "K"
    // and "k" differ only in case and count as one.
    auto stream = ParseOne("{\"type\":4,\"invocationId\":\"i\\\"d\",\"target\":\"T\",\"arguments\":[],"
                           "\"streamIds\":[\"a\\\\b\",7],\"headers\":{\"K\":\"1\",\"k\":\"\\u00e9\"}}",
                           binder);
    auto* s = dynamic_cast<THxStreamInvocationMessage*>(stream.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->InvocationId(), "i\"d");
    EXPECT_EQ(s->StreamIds(), (TStringDynArray{"a\\b", "7"}));
    EXPECT_TRUE(s->Arguments().empty());
    ASSERT_NE(s->Headers(), nullptr);
    ASSERT_EQ(s->Headers()->GetCount(), 1);
    EXPECT_EQ(s->Headers()->GetValue(0), "\xc3\xa9");

    // The item type is a string, so the object comes back as its compact JSON text. The item also
    // stands before the id, so its binding cannot depend on member order.
    auto item = ParseOne("{\"item\":{\"a\":[1]},\"invocationId\":\"5\",\"type\":2}", binder);
    ASSERT_NE(dynamic_cast<THxStreamItemMessage*>(item.get()), nullptr);
    EXPECT_EQ(static_cast<THxStreamItemMessage*>(item.get())->ToString(),
              "StreamItem { InvocationId: \"5\", Item: {\"a\":[1]} }");

    // Set before parsing, because the result is bound to this type while the record is read.
    binder.ReturnType = T(varInteger);
    // An empty "error" counts as no error. It may therefore stand beside a result, which a real
    // error may not.
    auto completion = ParseOne("{\"type\":3,\"invocationId\":\"5\",\"result\":42,\"error\":\"\"}", binder);
    ASSERT_NE(dynamic_cast<THxCompletionMessage*>(completion.get()), nullptr);
    EXPECT_EQ(static_cast<THxCompletionMessage*>(completion.get())->ToString(),
              "Completion { InvocationId: \"5\", Error: <null>, Result: 42 }");
    // A null result is still a result: the text shows "Result: <null>", where a completion without
    // one would show no Result at all.
    auto nullResult = ParseOne("{\"type\":3,\"invocationId\":\"5\",\"result\":null}", binder);
    EXPECT_EQ(static_cast<THxCompletionMessage*>(nullResult.get())->ToString(),
              "Completion { InvocationId: \"5\", Error: <null>, Result: <null> }");

    EXPECT_NE(dynamic_cast<THxCancelInvocationMessage*>(
                  ParseOne("{\"type\":5,\"invocationId\":\"1\"}", binder).get()),
              nullptr);
    auto close = ParseOne("{\"type\":7,\"error\":\"line\\nbreak\"}", binder);
    ASSERT_NE(dynamic_cast<THxCloseMessage*>(close.get()), nullptr);
    // The escape \n in the record has become a real line feed in the error.
    EXPECT_EQ(static_cast<THxCloseMessage*>(close.get())->Error(), "line\nbreak");
    EXPECT_NE(dynamic_cast<THxPingMessage*>(ParseOne("{\"type\":6}", binder).get()), nullptr);

    // A record is JSON: a stray value where a member name belongs is refused, as a
    // peer's JSON.parse refuses it (ParseError below has the other wider forms).
    EXPECT_EQ(ParseError("{1,[{\"type\":5}],{\"type\":5},{\"$numberLong\":\"5\"},true,\"type\":7,"
                         "\"error\":\"e\"}"),
              "InvalidDataException: Error reading JSON: \r\nInvalid JSON at offset 1: a member name that is "
              "not a string");
}

TEST(THxJsonHubProtocol, UnknownRecordTypesAreSkipped) {
    TTableBinder binder;
    // One protocol object serves the whole sequence of calls, as it would on a live connection.
    THxJsonHubProtocol p;
    // The later version's Ack and Sequence records, then a ping and a close.
    TInput input(
        {"{\"type\":8,\"sequenceId\":1}" + RS + "{\"type\":9,\"sequenceId\":2}" + RS + "{\"type\":6}",
         RS + "{\"type\":7}" + RS + "{\"type\":99}" + RS + "{\"type\":-1}" + RS + "{\"typ"});
    std::unique_ptr<THxHubMessage> message;
    // A single call steps over types 8 and 9 and returns the ping. The ping's separator is only in
    // the next segment, so the record is also cut at a segment border.
    ASSERT_TRUE(p.TryParseMessage(input.Buffer, &binder, message));
    EXPECT_NE(dynamic_cast<THxPingMessage*>(message.get()), nullptr);
    ASSERT_TRUE(p.TryParseMessage(input.Buffer, &binder, message));
    EXPECT_NE(dynamic_cast<THxCloseMessage*>(message.get()), nullptr);
    // Only an unknown record and an incomplete one are left: False, the partial kept.
    EXPECT_FALSE(p.TryParseMessage(input.Buffer, &binder, message));
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(Text(input.Buffer->ToArray()), "{\"typ");
}

TEST(THxJsonHubProtocol, ReadErrors) {
    // Two families of text: faults in the JSON begin with "Error reading JSON: " and a line break,
    // while a missing or wrongly typed member is named directly. A record that simply ends is
    // reported without that prefix at the top level and with it inside a nested value. In
    // {"type":6,#} the name takes 1 to 6, the colon 7, the 6 is at 8 and the comma at 9, so '#' is
    // at 10. The NUL case gives its length, 11, because a plain literal would end at the NUL.
    const struct {
        std::string Record;
        std::string Expected;
    } cases[] = {
        {"", "InvalidDataException: Unexpected end when reading JSON"},
        // A control byte between tokens (no JSON blank) is a JSON fault named where it
        // stands: a vertical tab, a form feed, a NUL behind the record.
        {"{\"type\":\v6}",
         "InvalidDataException: Error reading JSON: \r\nInvalid JSON at offset 8: a control "
         "character outside a string"},
        {"{\f\"type\":6}",
         "InvalidDataException: Error reading JSON: \r\nInvalid JSON at offset 1: a control "
         "character outside a string"},
        {std::string("{\"type\":6}\0", 11),
         "InvalidDataException: Error reading JSON: \r\nInvalid JSON at offset 10: a control character "
         "outside a string"},
        {"{\"type\":6", "InvalidDataException: Unexpected end when reading JSON"},
        {"{\"type\":4,\"streamIds\":[\"a\",",
         "InvalidDataException: Error reading JSON: \r\nUnexpected end when reading JSON"},
        {"{\"type\":1,\"arguments\":",
         "InvalidDataException: Error reading JSON: \r\nUnexpected end when reading JSON"},
        {"{\"type\":1,\"headers\":{\"a\":\"b\"",
         "InvalidDataException: Error reading JSON: \r\nUnexpected end when "
         "reading message headers"},
        {"{\"type\" 1}", "InvalidDataException: Error reading JSON: \r\nInvalid value separator"},
        {"{\"target\":\"Send\"}", "InvalidDataException: Missing required property 'type'. "},
        {"{\"type\":4,\"target\":\"T\",\"arguments\":[]}",
         "InvalidDataException: Missing required property 'invocationId'. "},
        {"{\"type\":1,\"arguments\":[]}", "InvalidDataException: Missing required property 'target'. "},
        {"{\"type\":1,\"target\":\"T\"}", "InvalidDataException: Missing required property 'arguments'. "},
        {"{\"type\":2,\"invocationId\":\"1\"}", "InvalidDataException: Missing required property 'item'. "},
        {"{\"type\":2,\"item\":\"x\"}", "InvalidDataException: Missing required property 'invocationId'. "},
        {"{\"type\":3,\"invocationId\":\"1\",\"error\":\"e\",\"result\":null}",
         "InvalidDataException: Expected either \"Error\" or \"Result\" to be provided, but not both"},
        {"{\"type\":5,\"invocationId\":\"\"}",
         "InvalidDataException: Missing required property 'invocationId'. "},
        {"{\"type\":1,\"target\":\"T\",\"arguments\":{}}",
         "InvalidDataException: Expected 'arguments' to be of type jtArray"},
        {"{\"type\":1,\"streamIds\":\"a\"}",
         "InvalidDataException: Expected 'streamIds' to be of type jtArray"},
        {"{\"type\":1,\"headers\":[]}", "InvalidDataException: Expected 'headers' to be of type jtObject"},
        {"{\"type\":1,\"headers\":{\"a\":1}}",
         "InvalidDataException: Expected header 'a' to be of type jtString"},
        {"{\"type\":\"1\"}", "InvalidDataException: Expected 'type' to be of type jtNumber"},
        // "type" is a plain decimal 32-bit integer; any other number is the record's
        // fault, as every other fault of a record is.
        {"{\"type\":1.0}", "InvalidDataException: '1.0' is not a valid integer value"},
        {"{\"type\":1e3}", "InvalidDataException: '1e3' is not a valid integer value"},
        {"{\"type\":99999999999999999999999}",
         "InvalidDataException: '99999999999999999999999' is not a valid integer value"},
        // What no JSON token starts with is named where it stands, not taken for the
        // end of the text.
        {"{\"type\":6,#}",
         "InvalidDataException: Error reading JSON: \r\nInvalid JSON at offset 10: an unexpected '#'"},
        {"{\"type\":6 @}",
         "InvalidDataException: Error reading JSON: \r\nInvalid JSON at offset 10: an unexpected '@'"},
        {"{\"type\":6,\x7f}",
         "InvalidDataException: Error reading JSON: \r\nInvalid JSON at offset 10: an unexpected byte $7F"},
        {"{~\"type\":6}",
         "InvalidDataException: Error reading JSON: \r\nInvalid JSON at offset 1: an unexpected '~'"},
        {"{\"type\":#6}",
         "InvalidDataException: Error reading JSON: \r\nInvalid JSON at offset 8: an unexpected '#'"},
        {"{\"type\":6,\"x\":[1,@]}",
         "InvalidDataException: Error reading JSON: \r\nInvalid JSON at offset 17: an unexpected '@'"},
        {"{\"type\":1,\"headers\":{\"a\":\"b\",#}}",
         "InvalidDataException: Error reading JSON: \r\nInvalid JSON at offset 29: an unexpected '#'"},
        {"{\"type\":4,\"streamIds\":[#]}",
         "InvalidDataException: Error reading JSON: \r\nInvalid JSON at offset 23: an unexpected '#'"},
        {"{\"type\":6,/*x*/}",
         "InvalidDataException: Error reading JSON: \r\nInvalid JSON at offset 10: a comment"},
        {"{\"type\":6,'x':1}",
         "InvalidDataException: Error reading JSON: \r\nInvalid JSON at offset 10: a single-quoted string"},
        // A string left open runs to the end of the record: the text ended.
        {"{\"type\":6,\"x", "InvalidDataException: Unexpected end when reading JSON"},
        {"[1]", "InvalidDataException: Unexpected JSON token type 'jtArray'. Expected a JSON Object"},
        // Nothing may follow the record's object.
        {"{\"type\":6}x", "InvalidDataException: Unexpected data after the record's JSON at offset 10"},
        {"{\"type\":6} ,", "InvalidDataException: Unexpected data after the record's JSON at offset 11"},
        {"{\"type\":6}}", "InvalidDataException: Unexpected data after the record's JSON at offset 10"},
    };
    // The record is printed with a failure, since several cases expect the same message.
    for (const auto& c : cases)
        EXPECT_EQ(ParseError(c.Record), c.Expected) << c.Record;
}

// The record reader shares the lexer: a record holding one string of 12 MiB costs about
// what the same bytes in 12,288 strings of 1 KiB cost, not the tens of times a lookup
// from the first stored block per character cost.
TEST(THxJsonHubProtocol, LongStringCostsLinearTime) {
    // 12 * 1,048,576 = 12,582,912 characters.
    const size_t length = size_t{12} << 20;
    // Both records share this frame, so they differ only in how the characters are divided into
    // strings.
    const auto record = [](const std::string& ids) {
        return "{\"type\":4,\"invocationId\":\"i\",\"target\":\"T\",\"arguments\":[],\"streamIds\":[" + ids +
               "]}";
    };
    // One stream id of the full length.
    const std::string one = record("\"" + std::string(length, 'w') + "\"");
    std::string ids;
    // Quote, 1021 letters, quote and comma make exactly 1024 bytes, so length / 1024 = 12,288
    // pieces add up to the same size as the one long string.
    const std::string piece = "\"" + std::string(1021, 'w') + "\",";
    for (size_t i = 0; i < length / 1024; ++i)
        ids += piece;
    // Drops the comma behind the last piece, which would make the array invalid.
    ids.pop_back();
    const std::string many = record(ids);
    TTableBinder binder;
    // Times one whole ParseOne, including the copy into the input, which grows in step with the
    // size for both records. The id count is checked so that a read that stopped early cannot pass
    // as a fast one.
    const auto seconds = [&](const std::string& text, size_t count) {
        const auto start = std::chrono::steady_clock::now();
        auto message = ParseOne(text, binder);
        auto* s = dynamic_cast<THxStreamInvocationMessage*>(message.get());
        EXPECT_NE(s, nullptr);
        // EXPECT_NE lets the test go on after a failure, so the pointer is tested again before
        // use.
        if (s)
            EXPECT_EQ(s->StreamIds().size(), count);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Measured again (twice at most, the least times kept) when the ratio fails: a
    // loaded machine can stall one measurement, never all three of a quadratic cost.
    double split = seconds(many, length / 1024);
    // Timed after the split record, so the first measurement's warm-up falls on the side that
    // raises the limit.
    double whole = seconds(one, 1);
    // The floor of 0.05 s keeps timer noise from deciding: if the split record takes 0.01 s, the
    // limit is 0.3 s and not 0.06 s. The same limit is used in the final check, so the loop stops
    // as soon as that check would pass.
    for (int again = 0; again < 2 && whole >= 6 * std::max(split, 0.05); ++again) {
        // The smallest time is the one least disturbed by other work, so both sides keep theirs.
        split = std::min(split, seconds(many, length / 1024));
        whole = std::min(whole, seconds(one, 1));
    }
    // The factor 6 leaves room for an uneven machine, while a cost that grows with the square of
    // the string's length would be far beyond it.
    EXPECT_LT(whole, 6 * std::max(split, 0.05)) << "1 KiB strings " << split << " s";
}

// The headers of a record end as setting each pair in turn leaves the list: a name met
// again, in any ASCII letter case, keeps its first place and spelling and takes the
// later value. Random names of a few letters in both cases, against the list's own
// set-value operation.
TEST(THxJsonHubProtocol, RepeatedHeaderNamesKeepTheirPlaceAndTakeTheLastValue) {
    // A fixed seed, so a failing set of names comes up again on the next run.
    std::mt19937 random(7);
    // Only ASCII letters fold: é and É are two names.
    const char* letters[] = {"a", "A", "b", "B", "c", "\xc3\xa9", "\xc3\x89"};
    TTableBinder binder;
    // A round has 0 to 39 pairs. Names of one or two letters out of seven allow just 56 spellings,
    // fewer once case is folded, so repeats are common.
    for (int round = 0; round < 50; ++round) {
        TStrValueStringList expected;
        std::string members;
        const int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) {
            std::string name;
            // k starts at 0 or 1, which gives a name of one or two letters.
            for (int k = static_cast<int>(random() % 2); k >= 0; --k)
                name += letters[random() % 7];
            // The index is unique within the round, so the value left in the list tells which of
            // the repeated pairs won.
            const std::string value = std::to_string(i);
            // The expected list is built pair by pair in the order the members are written: for
            // "a":"0","b":"1","A":"2" it should end as a=2, b=1.
            expected.SetValueByKey(name, value);
            // The comma goes before every pair but the first, so the text is valid JSON for any
            // count, 0 included.
            members += (i ? "," : "") + ("\"" + name + "\":\"" + value + "\"");
        }
        auto message = ParseOne("{\"type\":5,\"invocationId\":\"1\",\"headers\":{" + members + "}}", binder);
        auto* cancel = dynamic_cast<THxCancelInvocationMessage*>(message.get());
        ASSERT_NE(cancel, nullptr) << members;
        // Wanted in a round with no pairs too: "headers":{} must leave an empty list, not a null
        // one.
        ASSERT_NE(cancel->Headers(), nullptr);
        // Copied into vectors, so order and spelling are compared along with the values, and a
        // failure prints both lists.
        std::vector<std::pair<std::string, std::string>> want, got;
        for (int i = 0; i < expected.GetCount(); ++i)
            want.emplace_back(expected.GetKey(i), expected.GetValue(i));
        for (int i = 0; i < cancel->Headers()->GetCount(); ++i)
            got.emplace_back(cancel->Headers()->GetKey(i), cancel->Headers()->GetValue(i));
        EXPECT_EQ(want, got) << members;
    }
}

// A record's headers are read in time linear in their count: 25,000 headers cost about
// what an argument object of 25,000 members costs, the same bytes. Each header used to
// be looked up in the list before it was stored, n^2 / 2 comparisons (25,000 headers
// took 6 s and 100,000 took 97 s, where 50,000 members took 0.2 s). A ratio, not a
// time: absolute speeds belong to bench/.
TEST(THxJsonHubProtocol, HeadersCostLinearTime) {
    // Large enough for a quadratic cost to stand out: 25,000 * 25,000 / 2 is over 300 million
    // comparisons.
    const int count = 25000;
    std::string members;
    // Gives "h0":"v","h1":"v" and so on. No name repeats, so a lookup before storing would search
    // the whole list without finding anything, the slowest case for it.
    for (int i = 0; i < count; ++i)
        members += (i ? ",\"h" : "\"h") + std::to_string(i) + "\":\"v\"";
    // No parameter types for "T": the arguments are read as a tree and left unbound.
    TTableBinder binder;
    const auto seconds = [&](const std::string& record, int headers) {
        const auto start = std::chrono::steady_clock::now();
        auto message = ParseOne(record, binder);
        auto* invocation = dynamic_cast<THxInvocationMessage*>(message.get());
        EXPECT_NE(invocation, nullptr);
        // The record with the object has no headers and a null list, which is counted as 0.
        if (invocation)
            EXPECT_EQ(invocation->Headers() ? invocation->Headers()->GetCount() : 0, headers);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // The same members stand once inside an argument and once as headers, so both records have
    // nearly the same bytes and the same number of names to read.
    const std::string asObject = "{\"type\":1,\"target\":\"T\",\"arguments\":[{" + members + "}]}";
    const std::string asHeaders =
        "{\"type\":1,\"target\":\"T\",\"arguments\":[],\"headers\":{" + members + "}}";
    // Measured again (twice at most, the least times kept) when the ratio fails: a
    // loaded machine can stall one measurement, never all three of a quadratic cost.
    double object = seconds(asObject, 0);
    double headers = seconds(asHeaders, count);
    // As in the long string test, 0.05 s is the least base time, so the limit never falls below
    // 0.3 s.
    for (int again = 0; again < 2 && headers >= 6 * std::max(object, 0.05); ++again) {
        object = std::min(object, seconds(asObject, 0));
        headers = std::min(headers, seconds(asHeaders, count));
    }
    // Headers do more than a plain object, such as matching names without case, so they may cost
    // more, but only by a constant factor.
    EXPECT_LT(headers, 6 * std::max(object, 0.05)) << "an object of as many members " << object << " s";
}

TEST(THxJsonHubProtocol, DeepRecordsAreRefusedByTheDepthLimit) {
    // 600 levels are well past the limit of 512. An item has to be kept as a value, so its nesting
    // counts.
    const std::string deep =
        "{\"type\":2,\"invocationId\":\"1\",\"item\":" + std::string(600, '[') + std::string(600, ']') + "}";
    EXPECT_EQ(ParseError(deep),
              "InvalidDataException: Error reading JSON: \r\nJSON nesting is deeper than 512 levels");
    // An unknown member is skipped without recursion at any depth.
    TTableBinder binder;
    // 100,000 levels under a member the reader does not use. Recursion that deep could exhaust the
    // stack, and the depth limit must not apply here either.
    const std::string skipped =
        "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"type\":6}";
    // The "type" behind the deep value is still found, so the skip ended at exactly the right
    // bracket.
    EXPECT_NE(dynamic_cast<THxPingMessage*>(ParseOne(skipped, binder).get()), nullptr);
}

TEST(THxJsonHubProtocol, BindingFailuresBecomeMessages) {
    TTableBinder binder;
    // "One" takes a single integer. "Arr" takes its arguments as one array, with a double as the
    // type of its elements.
    binder.Targets["One"] = {{T(varInteger)}, false};
    binder.Targets["Arr"] = {{T(varDouble)}, true};
    binder.ItemType = T(varInteger);

    // Two arguments for one parameter. The fault lies in the call, not in the record, so the
    // reader returns a message in place of an exception.
    auto count = ParseOne("{\"type\":1,\"invocationId\":\"3\",\"target\":\"One\",\"arguments\":[1,2],"
                          "\"headers\":{\"h\":\"v\"}}",
                          binder);
    auto* failure = dynamic_cast<THxInvocationBindingFailureMessage*>(count.get());
    ASSERT_NE(failure, nullptr);
    // Id, target and headers are kept on the failure, so whoever receives it can tell which call
    // went wrong.
    EXPECT_EQ(failure->InvocationId(), "3");
    EXPECT_EQ(failure->Target(), "One");
    EXPECT_EQ(failure->BindingFailure()->Message(), "Invocation provides 2 argument(s) but target expects 1");
    ASSERT_NE(failure->Headers(), nullptr);
    EXPECT_EQ(failure->Headers()->GetValue(0), "v");

    // The count is right here but "x" is no integer. The error is a general one and does not name
    // the argument.
    auto wrongType =
        ParseOne("{\"type\":4,\"invocationId\":\"3\",\"target\":\"One\",\"arguments\":[\"x\"]}", binder);
    failure = dynamic_cast<THxInvocationBindingFailureMessage*>(wrongType.get());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(std::string(failure->BindingFailure()->ClassName()) + ": " +
                  failure->BindingFailure()->Message(),
              "InvalidDataException: Error binding arguments. Make sure that the types of the provided "
              "values match "
              "the types of the hub method being invoked");

    // Arguments as one array: given as a string holding the array, or as the array itself.
    for (const char* arguments : {"[\"[1,2.5,3]\"]", "[[1,2.5,3]]"}) {
        SCOPED_TRACE(arguments);
        // Both spellings must end as the same three values: in the first the array is the text of
        // a string, in the second it is a JSON array inside the arguments.
        auto message =
            ParseOne(std::string("{\"type\":1,\"target\":\"Arr\",\"arguments\":") + arguments + "}", binder);
        auto* invocation = dynamic_cast<THxInvocationMessage*>(message.get());
        ASSERT_NE(invocation, nullptr);
        // The flag is kept on the message, so writing it again can wrap the values in one array.
        EXPECT_TRUE(invocation->ArgumentsAsArray());
        ASSERT_EQ(invocation->Arguments().size(), 3u);
        // The single type in the table served all three elements: the second is a double, as is
        // needed for 2.5.
        EXPECT_EQ(invocation->Arguments()[1].VType(), varDouble);
        EXPECT_EQ(invocation->Arguments()[1].AsDouble(), 2.5);
    }
    // The string holds valid JSON, but an object where an array is needed, so this is a binding
    // failure as well.
    auto notArray = ParseOne("{\"type\":1,\"target\":\"Arr\",\"arguments\":[\"{}\"]}", binder);
    EXPECT_NE(dynamic_cast<THxInvocationBindingFailureMessage*>(notArray.get()), nullptr);
    // The array text inside the string is read as strictly as the record, its faults
    // named with their offset. Before, "[#]" read "Invalid Array" and "[1,]" was taken.
    const std::pair<const char*, const char*> badArrays[] = {
        {"[#]", "Invalid JSON at offset 1: a character that is not JSON"},
        {"[1,@]", "Invalid JSON at offset 3: a character that is not JSON"},
        {"[1,]", "Invalid JSON at offset 3: a comma out of place"},
        {"[1", "Invalid JSON at offset 2: the end of the text"},
    };
    // Offsets count within the inner text, not within the record: in "[1,@]" the '@' is at 3, and
    // "[1" ends at 2.
    for (const auto& [text, fault] : badArrays) {
        SCOPED_TRACE(text);
        auto bad =
            ParseOne(std::string("{\"type\":1,\"target\":\"Arr\",\"arguments\":[\"") + text + "\"]}", binder);
        auto* badFailure = dynamic_cast<THxInvocationBindingFailureMessage*>(bad.get());
        ASSERT_NE(badFailure, nullptr);
        // Class and message are joined, so both are compared in one step and in the form the other
        // tables use.
        EXPECT_EQ(std::string(badFailure->BindingFailure()->ClassName()) + ": " +
                      badFailure->BindingFailure()->Message(),
                  std::string("InvalidDataException: Error reading JSON: \r\n") + fault);
    }

    // An unknown target keeps its arguments unbound.
    auto unknown = ParseOne("{\"type\":1,\"target\":\"Nope\",\"arguments\":[1,2]}", binder);
    // The cast below is unchecked and depends on this assertion.
    ASSERT_NE(dynamic_cast<THxInvocationMessage*>(unknown.get()), nullptr);
    // Two arguments were sent and none are kept, so an unknown target shows as an ordinary
    // invocation with an empty list, not as a failure message.
    EXPECT_TRUE(static_cast<THxInvocationMessage*>(unknown.get())->Arguments().empty());

    // An item that does not fit has a failure class of its own, which carries the record's
    // invocationId as the stream id.
    auto item = ParseOne("{\"type\":2,\"invocationId\":\"4\",\"item\":\"x\"}", binder);
    auto* streamFailure = dynamic_cast<THxStreamBindingFailureMessage*>(item.get());
    ASSERT_NE(streamFailure, nullptr);
    EXPECT_EQ(streamFailure->StreamId(), "4");
    EXPECT_EQ(streamFailure->BindingFailure()->Message(),
              "Unexpected JSON token type 'TQvJSONWideString'. Expected a TQvJSONInt32 type");

    // A completion's result that does not convert raises.
    binder.ReturnType = T(varBoolean);
    EXPECT_EQ(
        ErrorOf([&] { ParseOne("{\"type\":3,\"invocationId\":\"1\",\"result\":1}", binder); }),
        "InvalidDataException: Unexpected JSON token type 'TQvJSONNumber'. Expected a TQvJSONBoolean type");
}

TEST(THxJsonHubProtocol, ObjectValuesBindAndNoneLeak) {
    testutil::RegisterTestClasses();
    // An object type needs the class as well as varObjectValue, so the reader knows what to
    // create.
    const TExtTypeInfo node{varObjectValue, ClassInfoOf<testutil::TTestNode>()};
    TTableBinder binder;
    // Two objects and then an integer, so that a bad third argument fails when two objects have
    // already been made.
    binder.Targets["Objs"] = {{node, node, T(varInteger)}, false};
    binder.ItemType = node;
    binder.ReturnType = node;

    auto message =
        ParseOne("{\"type\":1,\"target\":\"Objs\",\"arguments\":[{\"Level\":1},{\"Level\":2},3]}", binder);
    auto* invocation = dynamic_cast<THxInvocationMessage*>(message.get());
    ASSERT_NE(invocation, nullptr);
    // Checked before RawRef is cast below, since the cast itself tests nothing.
    ASSERT_TRUE(IsObjectValue(invocation->Arguments()[1]));
    // The message still owns the node; it is only looked at here.
    EXPECT_EQ(static_cast<testutil::TTestNode*>(invocation->Arguments()[1].RawRef())->FLevel, 2);
    // Written back, the objects travel as their published properties.
    THxJsonHubProtocol p;
    // "Next" was not in the record but is written as null, because the writer goes by the object's
    // properties and not by what was read.
    EXPECT_EQ(Bytes(p, *invocation), "{\"type\":1,\"target\":\"Objs\",\"arguments\":[{\"Level\":1,\"Next\":"
                                     "null},{\"Level\":2,\"Next\":null},3]}" +
                                         RS);

    // The objects made before a failing argument are freed (the sanitizer's leak check
    // sees any that is not); so are those of messages that fail after binding.
    for (const char* record : {
             "{\"type\":1,\"target\":\"Objs\",\"arguments\":[{\"Level\":1},{\"Level\":2},\"x\"]}",
             "{\"type\":4,\"target\":\"Objs\",\"arguments\":[{\"Level\":1},{\"Level\":2},3]}",
             "{\"type\":2,\"item\":{\"Level\":1}}",
             "{\"type\":3,\"result\":{\"Level\":1}}",
             "{\"type\":3,\"invocationId\":\"1\",\"error\":\"e\",\"result\":{\"Level\":1}}",
         }) {
        SCOPED_TRACE(record);
        // Declared outside the lambda so that a failure message outlives it. The first record
        // gives such a message for its third argument; the others raise, four of the five in all:
        // three lack the invocationId and one has both error and result.
        std::unique_ptr<THxHubMessage> parsed;
        const std::string error = ErrorOf([&] { parsed = ParseOne(record, binder); });
        // Either outcome will do, because the point is that the objects already created are freed
        // on both ways out.
        EXPECT_TRUE(error != "none" ||
                    dynamic_cast<THxInvocationBindingFailureMessage*>(parsed.get()) != nullptr)
            << error;
    }
    // The same item and result as above, now with an id: the messages are built and take ownership
    // of the objects.
    auto item = ParseOne("{\"type\":2,\"invocationId\":\"1\",\"item\":{\"Level\":5}}", binder);
    ASSERT_NE(dynamic_cast<THxStreamItemMessage*>(item.get()), nullptr);
    EXPECT_TRUE(IsObjectValue(static_cast<THxStreamItemMessage*>(item.get())->Item()));
    auto result = ParseOne("{\"type\":3,\"invocationId\":\"1\",\"result\":{\"Level\":5}}", binder);
    ASSERT_NE(dynamic_cast<THxCompletionMessage*>(result.get()), nullptr);
    EXPECT_TRUE(IsObjectValue(static_cast<THxCompletionMessage*>(result.get())->Result()));
}

TEST(THxJsonHubProtocol, WrittenRecordsReadBack) {
    THxJsonHubProtocol p;
    TTableBinder binder;
    // The key is the target with its quotes and comma. It is found only if the reader gets back
    // exactly the text that was written.
    binder.Targets["\",\"x\":1"] = {{T(varString), T(varString)}, false};
    TStrValueStringList headers;
    // Separator bytes are put into a header name, here, and into a stream id below; other control
    // bytes, quotes and backslashes fill the values.
    headers.Add("a\x1e", "\"\\\x01\xc3\xa9");
    THxInvocationMessage original("id\"", "\",\"x\":1", {Variant("q\"\\\x1f/"), Variant("\xe2\x82\xac")},
                                  false, false, {"s\x1e"});
    original.SetHeaders(&headers);
    const std::string bytes = Text(p.GetMessageBytes(&original));
    // The first separator byte found is the last byte of the record, so the ones in the header and
    // the stream id were escaped. A raw one would cut the record in two.
    EXPECT_EQ(bytes.find('\x1e'), bytes.size() - 1);
    // The closing separator is cut off, since ParseOne adds its own.
    auto message = ParseOne(bytes.substr(0, bytes.size() - 1), binder);
    auto* copy = dynamic_cast<THxInvocationMessage*>(message.get());
    ASSERT_NE(copy, nullptr);
    // One comparison covers id, target, arguments and stream ids. Headers are not part of that
    // text, so they are checked on their own.
    EXPECT_EQ(copy->ToString(), original.ToString());
    EXPECT_EQ(copy->Headers()->GetKey(0), "a\x1e");
    EXPECT_EQ(copy->Headers()->GetValue(0), "\"\\\x01\xc3\xa9");
}

// A record read and written again gives the same bytes: a stream invocation whose
// target takes its arguments as one array keeps that array, and 64-bit integers are
// plain numbers where a double holds them exactly, the extended form elsewhere.
TEST(THxJsonHubProtocol, RecordsWriteBackAsRead) {
    THxJsonHubProtocol p;
    TTableBinder binder;
    // One 64-bit type serves all elements of the array, as with "Arr" in the binding test.
    binder.Targets["Arr"] = {{T(varInt64)}, true};
    binder.Targets["Longs"] = {{T(varInt64), T(varInt64), T(varInt64), T(varInt64)}, false};
    // 9007199254740992 is 2^53, up to which a double holds every integer. The next one, ...993,
    // has no exact double and so takes the extended form. 9223372036854774784 is 2^63 - 1024, the
    // largest double below 2^63, and stays plain, as does -2^63; 2^63 - 1 does not.
    const char* records[] = {
        "{\"type\":4,\"invocationId\":\"1\",\"target\":\"Arr\",\"arguments\":[[1,2,3]]}",
        "{\"type\":1,\"target\":\"Arr\",\"arguments\":[[-4]]}",
        "{\"type\":1,\"target\":\"Longs\",\"arguments\":[5,-9007199254740992,9223372036854774784,"
        "{\"$numberLong\":\"9007199254740993\"}]}",
        "{\"type\":4,\"invocationId\":\"2\",\"target\":\"Longs\",\"arguments\":[0,"
        "{\"$numberLong\":\"-9223372036854775807\"},-9223372036854775808,"
        "{\"$numberLong\":\"9223372036854775807\"}]}",
    };
    for (const char* record : records) {
        SCOPED_TRACE(record);
        auto message = ParseOne(record, binder);
        ASSERT_NE(message, nullptr);
        // Compared with the record itself, so a changed order of members or another spelling of a
        // number would fail.
        EXPECT_EQ(Bytes(p, *message), record + RS);
    }
    // Items and results are bound through their own binder calls, so they are tried separately
    // from arguments.
    binder.ItemType = T(varInt64);
    binder.ReturnType = T(varInt64);
    EXPECT_EQ(Bytes(p, *ParseOne("{\"type\":2,\"invocationId\":\"1\",\"item\":1024}", binder)),
              "{\"type\":2,\"invocationId\":\"1\",\"item\":1024}" + RS);
    EXPECT_EQ(Bytes(p, *ParseOne("{\"type\":3,\"invocationId\":\"1\",\"result\":-1}", binder)),
              "{\"type\":3,\"invocationId\":\"1\",\"result\":-1}" + RS);
    // This is 2^64 - 2048, the largest double below 2^64. It lies beyond the signed 64-bit range,
    // so writing it as signed would give a negative number.
    EXPECT_EQ(Bytes(p, THxStreamItemMessage("1", Variant(uint64_t(18446744073709549568ull)))),
              "{\"type\":2,\"invocationId\":\"1\",\"item\":18446744073709549568}" + RS);
}

TEST(HubException, ClonesKeepTheClass) {
    HubException e("hub failed");
    // The clone is made through a pointer to the exception, so it must find the real class at run
    // time; copying it as a plain Exception would lose that class.
    auto copy = CloneException(&e);
    ASSERT_NE(copy, nullptr);
    // Compares the characters of the names, not the addresses of the two strings.
    EXPECT_STREQ(copy->ClassName(), "HubException");
    EXPECT_EQ(copy->Message(), "hub failed");
}

} // namespace
} // namespace tessaly
