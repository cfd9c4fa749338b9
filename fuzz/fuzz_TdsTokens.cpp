// Fuzz target: the token stream of a reply after the login, as the command context
// reads it: results, rows of every type, server messages, DONE bookkeeping, return
// values. A broken reply may only raise the module's errors; it never reads or writes
// outside what arrived, never allocates by an announced size, and never loops.
//
// Input: byte 0 picks the TDS version (bits 0-1) and text translation (bit 2), byte 1
// the packet body size (1..256), byte 2 bit 0 leaves the end-of-message flag off the
// last packet (the connection then resets); the rest is the message, cut into packets
// of that size.

#include <cstdint>
#include <cstring>
#include <deque>

#include "TdsFuzzUtil.h"

using namespace tessaly;

namespace {

class TScriptContext : public TTDS7CommandContext {
public:
    explicit TScriptContext(TTDSProtocol* protocol) : TTDS7CommandContext(protocol) {}
    ~TScriptContext() override { AbandonReading(); }

    void ReceivePacket(int32_t& length, bool& last) override {
        if (Packets.empty()) {
            SetResponseComplete(true);
            throw SocketException::CreateWithCode("scripted connection reset", 104);
        }
        length = int32_t(Packets.front().Body.size());
        last = Packets.front().Last;
        Offset = 0;
        if (length == 0) {
            Packets.pop_front();
            SetResponseComplete(last);
        }
    }
    void ReceiveBuffer(uint8_t* buffer, int32_t count, bool last) override {
        const TBytes& body = Packets.front().Body;
        std::memcpy(buffer, body.data() + Offset, size_t(count));
        Offset += size_t(count);
        if (Offset == body.size())
            Packets.pop_front();
        SetResponseComplete(last);
    }

    struct TPacket {
        TBytes Body;
        bool Last;
    };
    std::deque<TPacket> Packets;
    size_t Offset = 0;

    static std::unique_ptr<TScriptContext> New(TTDSProtocol* protocol) {
        return Create<TScriptContext>(protocol);
    }
};

} // namespace

TESSALY_FUZZ_INIT_TDS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartTdsUnitsOnce();
    if (size < 3)
        return 0;
    auto protocol = fuzz::TFuzzProtocol::New();
    fuzz::SetLoggedIn(*protocol, fuzz::PickTdsVersion(data[0]));
    // No background reader: the packets are here already.
    auto context = TScriptContext::New(protocol.get());
    context->SetMultipleConnections(true);
    context->SetTranslateChars((data[0] & 4) != 0);
    const size_t cut = size_t(data[1]) + 1;
    const bool cutShort = (data[2] & 1) != 0;
    const uint8_t* message = data + 3;
    const size_t length = size - 3;
    for (size_t at = 0; at < length || at == 0; at += cut) {
        const size_t n = std::min(cut, length - at);
        const bool last = at + n >= length && !cutShort;
        context->Packets.push_back({TBytes(message + at, message + at + n), last});
        if (at + n >= length)
            break;
    }
    context->SetResponseComplete(false);
    try {
        fuzz::ReadWholeReply(*context);
    } catch (const Exception&) {
    }
    return 0;
}
