// Hub records of a three-argument invocation written and read per second, for
// bench/hub_vs_peer.py: prints "write_per_s read_per_s".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/RtlUnits.h"
#include "json/HxSignalRProtocol.h"
#include "json/JsonUnits.h"

using namespace tessaly;

namespace {

// Supplies the parser with the argument types, since the record's text goes in without them; the
// same answer is given for any target name.
class TSendBinder : public IHxInvocationBinder {
public:
    bool GetParameterTypes(const std::string&, TExtTypeInfoArray& types, bool& asArray) override {
        // Same order and kinds as the arguments of the message built in main: 42, "hello world",
        // 3.5.
        types = {{varInteger, nullptr}, {varString, nullptr}, {varDouble, nullptr}};
        asArray = false;
        return true;
    }
    TExtTypeInfo GetReturnType(const std::string&) override { return {varString, nullptr}; }
    TExtTypeInfo GetStreamItemType(const std::string&) override { return {varString, nullptr}; }
};

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 200000;
    RegisterJsonUnits();
    StartUnits();
    THxJsonHubProtocol protocol;
    THxInvocationMessage message("1", "Send", {Variant(int32_t(42)), Variant("hello world"), Variant(3.5)},
                                 false, false, {});
    size_t total = 0;
    auto start = std::chrono::steady_clock::now();
    TBytes bytes;
    for (long i = 0; i < n; ++i) {
        // Each round overwrites the last, so one encoded record remains afterwards as the input of
        // the read loop.
        bytes = protocol.GetMessageBytes(&message);
        total += bytes.size();
    }
    // Records per second: 200000 records in 0.5 s give 400000.
    const double writeRate = n / Seconds(start);

    THxBufferSegment segment;
    segment.SetOwnedMemory(MemoryPool()->Rent(static_cast<int32_t>(bytes.size())));
    std::copy(bytes.begin(), bytes.end(), segment.AvailableMemory().Memory);
    // The sequences below stop at End(), so it must equal the number of bytes copied in.
    segment.SetEnd(static_cast<int32_t>(bytes.size()));
    TSendBinder binder;
    start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        // A fresh sequence over the same segment starts each parse at offset 0; its allocation
        // counts towards the read time.
        auto buffer = std::make_unique<THxReadOnlySequence>(&segment, 0, &segment, segment.End());
        std::unique_ptr<THxHubMessage> parsed;
        // The cast is reached only after a successful parse; a failure or a wrong argument count
        // exits with 1 before any rate is printed.
        if (!protocol.TryParseMessage(buffer, &binder, parsed) ||
            static_cast<THxInvocationMessage*>(parsed.get())->Arguments().size() != 3)
            return 1;
    }
    const double readRate = n / Seconds(start);
    // The third figure is the mean record size in bytes, rounded down.
    std::printf("%.0f %.0f %zu\n", writeRate, readRate, total / static_cast<size_t>(n));
    StopUnits();
    return 0;
}
