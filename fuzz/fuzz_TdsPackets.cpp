// Fuzz target: the packet framing of a reply, as the connection reads it from its
// transport: packet headers (type, status, length against the negotiated size), the
// body across packets and transport reads, then the token stream inside. A broken
// reply may only raise the module's errors and never reads past what arrived.
//
// Input: byte 0 picks the TDS version, bytes 1-2 (big-endian) the negotiated packet
// size, byte 3 the most bytes one transport read returns (1..256); the rest is what
// the server sends, packet headers included.

#include <cstdint>

#include "TdsFuzzUtil.h"

using namespace tessaly;

namespace {

class TWireContext : public TTDS7CommandContext {
public:
    explicit TWireContext(TTDSProtocol* protocol) : TTDS7CommandContext(protocol) {}
    static std::unique_ptr<TWireContext> New(TTDSProtocol* protocol) {
        return Create<TWireContext>(protocol);
    }
};

} // namespace

TESSALY_FUZZ_INIT_TDS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartTdsUnitsOnce();
    if (size < 4)
        return 0;
    auto protocol = fuzz::TFuzzProtocol::New();
    fuzz::SetLoggedIn(*protocol, fuzz::PickTdsVersion(data[0]));
    protocol->SetPacketSize(uint16_t(data[1] << 8 | data[2]));
    protocol->UseVio(std::make_unique<fuzz::TInputVio>(data + 4, size - 4, int32_t(data[3]) + 1));
    try {
        auto context = TWireContext::New(protocol.get());
        // The request went out: the reply is what the connection waits for now.
        context->SetResponseComplete(false);
        protocol->SetResponseComplete(false);
        // No background reader: each read is the caller's own.
        context->SetMultipleConnections(true);
        try {
            context->BeginReadReply();
            fuzz::ReadWholeReply(*context);
        } catch (const Exception&) {
        }
    } catch (const Exception&) {
    }
    return 0;
}
