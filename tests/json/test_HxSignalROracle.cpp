// The hub protocol against the npm hub client's protocol module: the two halves run by
// tests/json/signalr_peer_oracle.py, which compares what each side reads of the other.
//
// Write half (TESSALY_HUB_CASES_IN, TESSALY_HUB_RECORDS_OUT): message descriptions, one a
// line, become our records. Read half (TESSALY_HUB_PEER_RECORDS_IN, TESSALY_HUB_BINDER_IN,
// TESSALY_HUB_PARSED_OUT): the peer's records, cut into segments at seeded points, are
// read one at a time and every message's fields dumped, one a line.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "JsonObjectsTestUtil.h"
#include "runtime/HxPipeTestUtil.h"
#include "json/HxSignalRProtocol.h"

namespace tessaly {
namespace {

using testutil::TTestNode;

// Undoes ToHex: "6a73" gives "js" and "-" gives the empty string. An empty field also gives the
// empty string, which lets MessageOf pass on fields a line does not have.
std::string FromHex(const std::string& hex) {
    if (hex == "-")
        return std::string();
    std::string out;
    // Two digits make one byte; the bound i + 1 keeps substr from taking half a pair, so a single
    // digit left at the end is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Hex text holds no tab, comma, colon or semicolon, so the fields of a line can be split without
// escaping. Empty text becomes "-" to tell it from an empty field.
std::string ToHex(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    if (text.empty())
        return "-";
    std::string out;
    // The byte must be unsigned: 0xC3 as a negative char would index before the digits. Here it
    // gives 12 and 3, so "c3".
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Empty parts are kept: "a,,b" gives three parts and "a," gives two, the last one empty. Only
// empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> out;
    if (text.empty())
        return out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);)
        out.push_back(part);
    // getline reports no part behind a closing separator, so the empty last one is added here.
    if (text.back() == sep)
        out.emplace_back();
    return out;
}

// "i:5", "d:1.5", "s:HEX", "b:1", "n:", "o:1,2" (a chain of nodes by level; the nodes
// stay in `nodes`).
Variant ValueOf(const std::string& coded, std::vector<std::unique_ptr<TTestNode>>& nodes) {
    const char kind = coded[0];
    // The coded text needs its two leading characters, even for null ("n:"): substr raises when
    // the text is shorter than the position it starts from.
    const std::string text = coded.substr(2);
    switch (kind) {
    case 'i':
        return Variant(static_cast<int32_t>(std::stol(text)));
    case 'd':
        return Variant(std::stod(text));
    case 's':
        return Variant(FromHex(text));
    case 'b':
        return Variant(text == "1");
    // For "o:1,2" this makes nodes of level 1 and 2, links the first to the second and returns a
    // reference to the first. The nodes stay owned by the vector, so the vector must outlive the
    // value.
    case 'o': {
        TTestNode* first = nullptr;
        TTestNode* last = nullptr;
        for (const std::string& level : Split(text, ',')) {
            nodes.push_back(std::make_unique<TTestNode>());
            nodes.back()->FLevel = std::stoi(level);
            if (last)
                last->FNext = nodes.back().get();
            else
                first = nodes.back().get();
            last = nodes.back().get();
        }
        return Variant::FromRef(varEmpty, first);
    }
    // Reached by "n:" and by a kind letter not listed above.
    default:
        return Variant::Null();
    }
}

// An item or result value: its first node passes to the message, which frees it.
Variant OwnedValueOf(const std::string& coded, std::vector<std::unique_ptr<TTestNode>>& nodes) {
    Variant v = ValueOf(coded, nodes);
    // The vector gives up the node the value points to; otherwise both the vector and the message
    // would delete it. Later nodes of a chain stay in the vector.
    if (IsObjectValue(v))
        for (auto& node : nodes)
            if (node.get() == v.RawRef())
                node.release();
    return v;
}

std::unique_ptr<THxHubMessage> MessageOf(const std::string& line,
                                         std::vector<std::unique_ptr<TTestNode>>& nodes) {
    // A missing field reads as an empty string through operator[], which then becomes empty text
    // or an empty list, so a line need only name the fields its kind uses.
    std::map<std::string, std::string> f;
    for (const std::string& field : Split(line, '\t')) {
        // Cut at the first '=', so a value may hold further ones.
        const size_t eq = field.find('=');
        f[field.substr(0, eq)] = field.substr(eq + 1);
    }
    const std::string id = FromHex(f["id"]);
    TVariantArray args;
    // Arguments are parted by ';' because an object argument uses ',' between its levels.
    for (const std::string& coded : Split(f["args"], ';'))
        args.push_back(ValueOf(coded, nodes));
    TStringDynArray streams;
    for (const std::string& hex : Split(f["streams"], ','))
        streams.push_back(FromHex(hex));
    std::unique_ptr<THxHubMessage> message;
    // This reference stays valid while the code below adds missing fields to f: inserting into a
    // std::map does not move its elements.
    const std::string& kind = f["kind"];
    // The arguments are passed as not owned, so their nodes must outlive the message. Item and
    // result values go through OwnedValueOf instead, because those messages free them.
    if (kind == "inv")
        message = std::make_unique<THxInvocationMessage>(id, FromHex(f["target"]), args, f["asarray"] == "1",
                                                         false, streams);
    else if (kind == "stream")
        message =
            std::make_unique<THxStreamInvocationMessage>(id, FromHex(f["target"]), args, false, streams);
    else if (kind == "item")
        message = std::make_unique<THxStreamItemMessage>(id, OwnedValueOf(f["item"], nodes));
    else if (kind == "completion")
        message = std::make_unique<THxCompletionMessage>(
            id, FromHex(f["error"]), f["hasresult"] == "1" ? OwnedValueOf(f["result"], nodes) : Variant(),
            f["hasresult"] == "1");
    else if (kind == "cancel")
        message = std::make_unique<THxCancelInvocationMessage>(id);
    else if (kind == "ping")
        message = std::make_unique<THxPingMessage>();
    else
        message = std::make_unique<THxCloseMessage>(FromHex(f["error"]));
    // count, not f["headers"], so that a line without the field sets no list at all. Messages
    // outside this base class take no headers here.
    if (auto* invocation = dynamic_cast<THxHubInvocationMessage*>(message.get());
        invocation && f.count("headers")) {
        TStrValueStringList headers;
        for (const std::string& pair : Split(f["headers"], ',')) {
            // Key and value are hex, so the first colon can only be the divider between them.
            const size_t colon = pair.find(':');
            headers.Add(FromHex(pair.substr(0, colon)), FromHex(pair.substr(colon + 1)));
        }
        // SetHeaders copies the pairs, so the local list may go out of scope.
        invocation->SetHeaders(&headers);
    }
    return message;
}

TEST(HxSignalROracle, WriteHalf) {
    const char* in = std::getenv("TESSALY_HUB_CASES_IN");
    const char* out = std::getenv("TESSALY_HUB_RECORDS_OUT");
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/json/signalr_peer_oracle.py";
    testutil::RegisterTestClasses();
    std::ifstream input(in);
    // Binary, so that no platform turns a line feed into two bytes; the records must reach the
    // peer unchanged.
    std::ofstream result(out, std::ios::binary);
    THxJsonHubProtocol protocol;
    // Declared outside the loop: the messages refer to these nodes as arguments without owning
    // them, and each message dies at the end of its turn.
    std::vector<std::unique_ptr<TTestNode>> nodes;
    for (std::string line; std::getline(input, line);) {
        // rfind from position 0 tests for the prefix only, without searching the rest of the line.
        if (line.rfind("handshake\t", 0) == 0) {
            // handshake PROTOCOL VERSION ERROR MINOR: both records after a NUL.
            const std::vector<std::string> w = Split(line, '\t');
            THxPipe pipe;
            THxHandshakeProtocol::WriteRequestMessage(
                THxHandshakeRequestMessage(FromHex(w[1]), std::stoi(w[2])), pipe.Writer());
            // The response takes the minor version before the error, the reverse of their order in
            // the line, hence w[4] before w[3].
            THxHandshakeProtocol::WriteResponseMessage(
                THxHandshakeResponseMessage(std::stoi(w[4]), FromHex(w[3])), pipe.Writer());
            // One flush makes both handshake records readable together, so a single TryRead
            // returns the two.
            pipe.Writer()->Flush(0);
            THxReadResult r;
            ASSERT_TRUE(pipe.Reader()->TryRead(r));
            // The text is taken before AdvanceTo, which gives the bytes back to the pipe as
            // consumed.
            result << '\0' << pipetest::Text(r.Buffer->ToArray());
            pipe.Reader()->AdvanceTo(r.Buffer->GetEnd());
            continue;
        }
        const auto message = MessageOf(line, nodes);
        result << pipetest::Text(protocol.GetMessageBytes(message.get()));
    }
}

// Parameter counts by target, and whether the arguments travel as one array; every type
// is an 8-bit string, so a value's own text (a string's characters, any other value's
// JSON text) comes back for comparison.
class TCountBinder : public IHxInvocationBinder {
public:
    std::map<std::string, std::pair<int, bool>> Targets;
    // A target entered as {2, true} gets two string types and asArray True. An unknown target
    // returns False and leaves both outputs as they were.
    bool GetParameterTypes(const std::string& target, TExtTypeInfoArray& types, bool& asArray) override {
        const auto it = Targets.find(target);
        if (it == Targets.end())
            return false;
        types.assign(static_cast<size_t>(it->second.first), TExtTypeInfo{varString, nullptr});
        asArray = it->second.second;
        return true;
    }
    TExtTypeInfo GetReturnType(const std::string&) override { return {varString, nullptr}; }
    TExtTypeInfo GetStreamItemType(const std::string&) override { return {varString, nullptr}; }
};

// Empty text becomes "-", so no element is lost: {"", "b"} gives "-,62". That also keeps the test
// for an empty out a correct sign of the first element.
std::string Texts(const TVariantArray& values) {
    std::string out;
    for (const Variant& v : values)
        out += (out.empty() ? "" : ",") + ToHex(VarToStr(v));
    return out;
}

// The class name comes first, then tab-separated fields: the id and headers common to invocation
// messages, then those of the particular kind. A list with no elements still adds its empty field,
// so the columns do not shift.
std::string Dump(const THxHubMessage& message) {
    std::string line = message.ClassName();
    auto add = [&line](const std::string& field) { line += "\t" + field; };
    if (const auto* invocation = dynamic_cast<const THxHubInvocationMessage*>(&message)) {
        add(ToHex(invocation->InvocationId()));
        std::string headers;
        if (const TStrValueStringList* h = invocation->Headers())
            for (int32_t i = 0; i < h->GetCount(); ++i)
                headers += (headers.empty() ? "" : ",") + ToHex(h->GetKey(i)) + ":" + ToHex(h->GetValue(i));
        add(headers);
    }
    if (const auto* method = dynamic_cast<const THxHubMethodInvocationMessage*>(&message)) {
        add(ToHex(method->Target()));
        add(Texts(method->Arguments()));
        std::string streams;
        for (const std::string& id : method->StreamIds())
            streams += (streams.empty() ? "" : ",") + ToHex(id);
        add(streams);
    } else if (const auto* item = dynamic_cast<const THxStreamItemMessage*>(&message)) {
        add(ToHex(VarToStr(item->Item())));
    } else if (const auto* completion = dynamic_cast<const THxCompletionMessage*>(&message)) {
        add(ToHex(completion->Error()));
        // An empty field means no result; a result whose text is empty shows as "-".
        add(completion->HasResult() ? ToHex(VarToStr(completion->Result())) : "");
    } else if (const auto* close = dynamic_cast<const THxCloseMessage*>(&message)) {
        add(ToHex(close->Error()));
    } else if (const auto* failure = dynamic_cast<const THxInvocationBindingFailureMessage*>(&message)) {
        add(failure->BindingFailure()->Message());
    }
    return line;
}

TEST(HxSignalROracle, ReadHalf) {
    const char* in = std::getenv("TESSALY_HUB_PEER_RECORDS_IN");
    const char* binderIn = std::getenv("TESSALY_HUB_BINDER_IN");
    const char* out = std::getenv("TESSALY_HUB_PARSED_OUT");
    if (in == nullptr || binderIn == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/json/signalr_peer_oracle.py";
    TCountBinder binder;
    std::ifstream binderFile(binderIn);
    for (std::string line; std::getline(binderFile, line);) {
        const std::vector<std::string> w = Split(line, '\t');
        // A line is the target in hex, the parameter count, and "1" when the arguments travel as
        // one array.
        binder.Targets[FromHex(w[0])] = {std::stoi(w[1]), w[2] == "1"};
    }
    std::ifstream input(in, std::ios::binary);
    // The extra parentheses round the first iterator keep this from being read as the declaration
    // of a function.
    const std::string all((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    // The hub records end at the first NUL; behind it stands the handshake request.
    const size_t nul = all.find('\0');
    ASSERT_NE(nul, std::string::npos);
    const std::string hub = all.substr(0, nul);
    std::ofstream result(out, std::ios::binary);

    // Several cuttings of the same bytes must read alike.
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        // A fixed seed gives the same cuts on every run, so a failure can be repeated.
        std::mt19937 rng(seed);
        std::vector<std::string> parts;
        for (size_t at = 0; at < hub.size();) {
            // Between 1 and 40 bytes, never 0, so the loop moves on; min shortens the last piece
            // to what is left.
            const size_t n = std::min<size_t>(hub.size() - at, 1 + rng() % 40);
            parts.push_back(hub.substr(at, n));
            at += n;
        }
        pipetest::TSegmentChain chain(parts);
        auto buffer = chain.View(0, parts.size() - 1, static_cast<int32_t>(parts.back().size()));
        THxJsonHubProtocol protocol;
        std::unique_ptr<THxHubMessage> message;
        // The guard ends the loop if the parser should return True without consuming anything; the
        // length check behind it then fails.
        for (int guard = 0; guard < 10000 && protocol.TryParseMessage(buffer, &binder, message); ++guard)
            result << Dump(*message) << "\n";
        EXPECT_EQ(buffer->GetLength(), 0);
        // Ends one cutting's dump, so the three can be compared with one another.
        result << "--\n";
    }
    pipetest::TSegmentChain chain({all.substr(nul + 1)});
    auto buffer = chain.View(0, 0, static_cast<int32_t>(all.size() - nul - 1));
    std::unique_ptr<THxHandshakeRequestMessage> request;
    ASSERT_TRUE(THxHandshakeProtocol::TryParseRequestMessage(buffer, request));
    result << "handshake\t" << ToHex(request->Protocol()) << "\t" << request->Version() << "\n";
}

// Verdicts (TESSALY_HUB_VERDICTS_IN, TESSALY_HUB_VERDICTS_OUT): record texts, NUL
// between them, each read alone; one line each, "accepted" or "refused: " and why.
TEST(HxSignalROracle, Verdicts) {
    const char* in = std::getenv("TESSALY_HUB_VERDICTS_IN");
    const char* out = std::getenv("TESSALY_HUB_VERDICTS_OUT");
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/json/signalr_peer_oracle.py";
    std::ifstream input(in, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    std::ofstream result(out, std::ios::binary);
    TCountBinder binder;
    // Two NULs in a row give an empty record, which gets its own verdict, so the lines keep step
    // with the records.
    for (const std::string& record : Split(all, '\0')) {
        // The separator makes the record complete; without it the parser would only report that
        // more bytes are needed.
        const std::string bytes = record + "\x1e";
        pipetest::TSegmentChain chain({bytes});
        auto buffer = chain.View(0, 0, static_cast<int32_t>(bytes.size()));
        THxJsonHubProtocol protocol;
        std::unique_ptr<THxHubMessage> message;
        try {
            // The return value is not used: a record of unknown type is skipped without an
            // exception and so counts as accepted.
            protocol.TryParseMessage(buffer, &binder, message);
            result << "accepted\n";
        } catch (const Exception& e) {
            std::string why = e.Message();
            // Reader messages can hold a line break after "Error reading JSON: "; it is flattened
            // so that a verdict stays on one line.
            for (char& c : why)
                if (c == '\r' || c == '\n')
                    c = ' ';
            result << "refused: " << why << "\n";
        }
    }
}

} // namespace
} // namespace tessaly
