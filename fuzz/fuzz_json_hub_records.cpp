// Hub records through the JSON hub protocol's reader, the bytes cut into sequence
// segments at fuzzed points: every record either reads or raises, the walk ends, and a
// message read, written again and read back has the same fields.
//
// Input: one byte n (cuts, n % 8), then n bytes giving the segment lengths, then the
// record bytes.

#include <memory>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "json/HxJson.h"
#include "json/HxSignalRProtocol.h"
#include "json/JsonUnits.h"

using namespace tessaly;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RegisterJsonUnits();
    StartUnits();
    return 0;
}

namespace {

// "A" takes an integer and a string, "B" strings as one array; items are integers,
// results strings. Other targets are unknown.
class TTableBinder : public IHxInvocationBinder {
public:
    bool GetParameterTypes(const std::string& target, TExtTypeInfoArray& types, bool& asArray) override {
        if (target == "A") {
            types = {{varInteger, nullptr}, {varString, nullptr}};
            asArray = false;
            return true;
        }
        if (target == "B") {
            types = {{varString, nullptr}};
            asArray = true;
            return true;
        }
        return false;
    }
    TExtTypeInfo GetReturnType(const std::string&) override { return {varString, nullptr}; }
    TExtTypeInfo GetStreamItemType(const std::string&) override { return {varInteger, nullptr}; }
};

std::string ValueText(const Variant& v) {
    return std::to_string(v.VType()) + "=" + VarToStr(v);
}

std::string Dump(const THxHubMessage& message) {
    std::string out = message.ClassName();
    auto add = [&out](const std::string& field) { out += '\x01' + field; };
    if (const auto* invocation = dynamic_cast<const THxHubInvocationMessage*>(&message)) {
        add(invocation->InvocationId());
        if (const TStrValueStringList* h = invocation->Headers())
            for (int32_t i = 0; i < h->GetCount(); ++i)
                add(h->GetKey(i) + '\x02' + h->GetValue(i));
    }
    if (const auto* method = dynamic_cast<const THxHubMethodInvocationMessage*>(&message)) {
        add(method->Target());
        add(method->ArgumentsAsArray() ? "as array" : "as list");
        for (const Variant& v : method->Arguments())
            add(ValueText(v));
        for (const std::string& id : method->StreamIds())
            add(id);
    } else if (const auto* item = dynamic_cast<const THxStreamItemMessage*>(&message)) {
        add(ValueText(item->Item()));
    } else if (const auto* completion = dynamic_cast<const THxCompletionMessage*>(&message)) {
        add(completion->Error());
        add(completion->HasResult() ? ValueText(completion->Result()) : "no result");
    } else if (const auto* close = dynamic_cast<const THxCloseMessage*>(&message)) {
        add(close->Error());
    }
    return out;
}

// Binding failures have no record. A stream invocation never writes its arguments as
// one array, so one whose target takes them so reads back differently.
bool Writable(const THxHubMessage& message) {
    if (const auto* stream = dynamic_cast<const THxStreamInvocationMessage*>(&message))
        return stream->Target() != "B";
    return dynamic_cast<const THxInvocationBindingFailureMessage*>(&message) == nullptr &&
           dynamic_cast<const THxStreamBindingFailureMessage*>(&message) == nullptr;
}

void RoundTrip(const THxHubMessage& message, IHxInvocationBinder& binder) {
    THxJsonHubProtocol protocol;
    const TBytes bytes = protocol.GetMessageBytes(&message);
    fuzz::Check(!bytes.empty() && bytes.back() == HubRecordSeparator, "a record ends with the separator");
    size_t separators = 0;
    for (uint8_t b : bytes)
        separators += b == HubRecordSeparator;
    fuzz::Check(separators == 1, "a written record holds no other separator");
    const std::string text(bytes.begin(), bytes.end());
    std::unique_ptr<THxBufferSegment> segment = std::make_unique<THxBufferSegment>();
    segment->SetOwnedMemory(MemoryPool()->Rent(static_cast<int32_t>(text.size())));
    text.copy(reinterpret_cast<char*>(segment->AvailableMemory().Memory), text.size());
    segment->SetEnd(static_cast<int32_t>(text.size()));
    auto buffer = std::make_unique<THxReadOnlySequence>(segment.get(), 0, segment.get(),
                                                        static_cast<int32_t>(text.size()));
    std::unique_ptr<THxHubMessage> again;
    try {
        fuzz::Check(protocol.TryParseMessage(buffer, &binder, again), "a written record reads");
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n%s\n", e.what(), text.c_str());
        fuzz::Broken("a written record reads without error");
    }
    // The writer replaces bytes that are not UTF-8 with U+FFFD, so a message holding such
    // bytes reads back changed; its written form must still be a fixed point.
    const std::string fields = Dump(message);
    if (JSONValidUtf8(fields) == fields) {
        if (Dump(*again) != fields) {
            std::fprintf(stderr, "%s\n", text.c_str());
            fuzz::Broken("a written record reads back to the same fields");
        }
    } else if (protocol.GetMessageBytes(again.get()) != bytes) {
        std::fprintf(stderr, "%s\n", text.c_str());
        fuzz::Broken("a written record is written again the same");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t cuts = data[0] % 8;
    size_t at = 1;
    std::vector<size_t> lengths;
    for (; cuts > 0 && at < size; --cuts, ++at)
        lengths.push_back(data[at]);
    const std::string records(reinterpret_cast<const char*>(data + at), size - at);
    if (records.empty())
        return 0;

    // The segments: the given lengths, then the rest in one.
    std::vector<std::unique_ptr<THxBufferSegment>> chain;
    size_t offset = 0;
    for (size_t i = 0; i <= lengths.size() && offset < records.size(); ++i) {
        const size_t n =
            i < lengths.size() ? std::min(lengths[i], records.size() - offset) : records.size() - offset;
        auto segment = std::make_unique<THxBufferSegment>();
        segment->SetOwnedMemory(MemoryPool()->Rent(static_cast<int32_t>(n)));
        records.copy(reinterpret_cast<char*>(segment->AvailableMemory().Memory), n, offset);
        segment->SetEnd(static_cast<int32_t>(n));
        if (!chain.empty())
            chain.back()->SetNextSegment(segment.get());
        chain.push_back(std::move(segment));
        offset += n;
    }
    auto buffer = std::make_unique<THxReadOnlySequence>(chain.front().get(), 0, chain.back().get(),
                                                        chain.back()->End());
    TTableBinder binder;
    THxJsonHubProtocol protocol;
    // Each call consumes at least one record, so the walk ends within the byte count.
    for (size_t round = 0; round <= records.size(); ++round) {
        std::unique_ptr<THxHubMessage> message;
        const int64_t before = buffer->GetLength();
        try {
            if (!protocol.TryParseMessage(buffer, &binder, message)) {
                fuzz::Check(buffer->PositionOf(HubRecordSeparator).Segment == nullptr,
                            "False only when no complete record is left");
                return 0;
            }
        } catch (const Exception&) {
            fuzz::Check(buffer->GetLength() < before, "a record that fails is consumed");
            continue;
        }
        fuzz::Check(buffer->GetLength() < before, "a record read is consumed");
        if (Writable(*message))
            RoundTrip(*message, binder);
    }
    fuzz::Broken("the walk ends");
}
