// Fuzz target: server bytes in fuzzed chunks through the WebSocket client's receive
// path, over a memory transport that keeps what the client writes. Whatever the bytes,
// the client raises nothing out of the receive path, leaks nothing, and every close
// frame it sends carries a legal code (or none).
//
// Input: a byte that picks the call mode and the message limit, then chunks, each a
// length byte and that many bytes.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "runtime/RtlUnits.h"
#include "transport/HxHttpConnection.h"
#include "transport/QvVio.h"
#include "websocket/HxWebSocketClient.h"
#include "websocket/WebSocketUnits.h"

using namespace tessaly;

namespace {

// Nothing to wait for: the receive thread never fires, the target drives the reads.
class TMemoryVio : public TQvVio {
public:
    ~TMemoryVio() override { CloseForDestruction(); }
    void Connect() override { TryConnect(); }
    void Push(const uint8_t* data, size_t n) { FIn.insert(FIn.end(), data, data + n); }
    int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
        std::lock_guard<std::mutex> guard(FLock);
        const int32_t n = std::min<int32_t>(count, static_cast<int32_t>(FIn.size() - FPos));
        std::copy(FIn.begin() + FPos, FIn.begin() + FPos + n, buffer + offset);
        FPos += static_cast<size_t>(n);
        return n;
    }
    int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override {
        std::lock_guard<std::mutex> guard(FLock);
        Out.insert(Out.end(), buffer + offset, buffer + offset + count);
        return count;
    }
    bool WaitForData(int32_t timeoutMs) override {
        if (timeoutMs < 0) {
            // The receive thread's wait: until the transport closes.
            while (!Closed())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return false;
        }
        std::lock_guard<std::mutex> guard(FLock);
        return FPos < FIn.size();
    }
    void Shutdown() override {}
    void DoClose() override {}
    int32_t GetReceiveTimeout() override { return 0; }
    void SetReceiveTimeout(int32_t) override {}
    int32_t GetConnectionTimeout() override { return 0; }
    void SetConnectionTimeout(int32_t) override {}
    int32_t GetSendTimeout() override { return 0; }
    void SetSendTimeout(int32_t) override {}
    TBytes Out;

private:
    std::mutex FLock;
    TBytes FIn;
    size_t FPos = 0;
};

// Every close frame among the client's frames has an empty body or a code it may send.
void CheckCloseFrames(const TBytes& out) {
    size_t p = 0;
    while (p + 2 <= out.size()) {
        const uint8_t op = out[p] & 0x0F;
        uint64_t n = out[p + 1] & 0x7F;
        size_t q = p + 2;
        if (n == 126) {
            n = (uint64_t{out[q]} << 8) | out[q + 1];
            q += 2;
        } else if (n == 127) {
            n = 0;
            for (int i = 0; i < 8; ++i)
                n = (n << 8) | out[q + i];
            q += 8;
        }
        const uint8_t* key = &out[q];
        q += 4;
        if (op == 8 && n != 0) {
            if (n < 2)
                std::abort();
            const uint32_t code = uint32_t(out[q] ^ key[0]) << 8 | uint32_t(out[q + 1] ^ key[1]);
            if (!THxWebSocketClient::ValidReceivedCloseCode(code) || code == 1004)
                std::abort();
        }
        p = q + n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterWebSocketUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    if (size < 1)
        return 0;
    const uint8_t selector = data[0];
    THxWebSocketClient client;
    client.SetEventsCallMode(ecDirectly);
    client.Options()->SetReadWriteTimeout(0);
    client.Options()->SetMaxMessageSize((selector & 1) ? 256 : 1 << 20);
    if (selector & 2)
        client.OnMessage = [](TObject*, const TBytes&, THxWebSocketMessageType, bool) {};
    auto owned = TQvVio::Create<TMemoryVio>();
    TMemoryVio* vio = owned.get();
    auto* connection = new THxSecureConnection();
    THxSecureConnectionParameters parameters;
    connection->InitWithTransport(parameters, std::move(owned));
    connection->Connect();
    client.TakeOver(connection);
    size_t p = 1;
    while (p < size) {
        const size_t n = std::min<size_t>(data[p], size - p - 1);
        vio->Push(data + p + 1, n);
        p += 1 + n;
        client.DoAsyncReceive();
    }
    CheckCloseFrames(vio->Out);
    return 0;
}
