// Fuzz target: the messages a server sends after the key exchange, on a connection over
// a memory transport whose sends go nowhere. First the authentication dialogue reads
// its replies from the input (method chosen by the first byte); then every further
// message is dispatched as the receive thread would: to an open direct channel (1), a
// session channel (2) or a channel still opening (3), as a channel open or a global
// request of the server, or as a global-request reply while a forwarding is granted.
// Whatever the bytes, only EHxError and SocketException come out.
//
// Input: a selector byte, then messages, each a 2-byte big-endian length and its bytes.

#include <cstdint>
#include <cstdlib>
#include <deque>

#include "runtime/RtlUnits.h"
#include "ssh/HxSSH2Channel.h"
#include "ssh/HxSSH2Connection.h"
#include "ssh/SshUnits.h"

using namespace tessaly;

namespace {

class TFixedRandom : public IHxRandom {
public:
    void SeedBytes(const TBytes&) override {}
    void RandomRange(TBytes& buffer, int32_t offset, int32_t count) override {
        Random(buffer.data() + offset, count);
    }
    void Random(void* buffer, int32_t count) override {
        auto* p = static_cast<uint8_t*>(buffer);
        for (int32_t i = 0; i < count; ++i)
            p[i] = static_cast<uint8_t>(FState = FState * 1103515245u + 12345u);
    }

private:
    uint32_t FState = 1;
};

// A transport with nothing to read that takes every write.
class TMemoryVio : public TQvVio {
public:
    ~TMemoryVio() override { CloseForDestruction(); }
    void Connect() override { TryConnect(); }
    int32_t ReadNoWait(uint8_t*, int32_t, int32_t) override { return 0; }
    int32_t WriteNoWait(const uint8_t*, int32_t, int32_t count) override { return count; }
    bool WaitForData(int32_t) override { return false; }
    void Shutdown() override {}
    void DoClose() override {}
    int32_t GetReceiveTimeout() override { return 0; }
    void SetReceiveTimeout(int32_t) override {}
    int32_t GetConnectionTimeout() override { return 0; }
    void SetConnectionTimeout(int32_t) override {}
    int32_t GetSendTimeout() override { return 0; }
    void SetSendTimeout(int32_t) override {}
};

class TFuzzConnection : public TSsh2Connection {
public:
    TFuzzConnection(const TSshConnectionParameters& p, TQvVio* vio) : TSsh2Connection(p) {
        FSocket = std::make_unique<TPlainSocket>(vio, &PacketHandler());
        FSessionId = TBytes(32, 7);
    }
    ~TFuzzConnection() override { Cleanup(); }
    void GoOnline() { SetNotConnected(false); }
    TBytes ReceivePayload() override {
        if (Messages.empty())
            throw EHxError(seSocketClosed);
        TBytes next = std::move(Messages.front());
        Messages.pop_front();
        return next;
    }
    void SendPayload(const TBytes&, int32_t, int32_t) override {}
    void Grant(const std::string& address, int32_t port) {
        TLockGuard guard(FForwardLock);
        FForwardedPorts.push_back(TForwardedPort{port, address, "127.0.0.1", 1433});
    }
    std::deque<TBytes> Messages;
};

std::shared_ptr<THxKey> ClientKey() {
    static std::shared_ptr<THxKey> key = [] {
        auto k = THxKey::Create(TunnelInstance());
        k->GenerateEC(secp256r1, std::make_shared<TFixedRandom>());
        return k;
    }();
    return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterSshUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    if (size < 1)
        return 0;
    const uint8_t selector = data[0];
    TSshConnectionParameters p;
    p.Random = std::make_shared<TFixedRandom>();
    p.User = "user";
    p.SetPassword("secret");
    p.Authentication = static_cast<THxSSHAuthentication>(selector % 3);
    p.ClientKey = ClientKey().get();
    if (selector & 0x10) {
        p.OnAuthenticationPrompt =
            [](TObject*, const std::string&, const std::string&, const std::vector<std::string>& prompts,
               std::vector<std::string>& responses) { responses.assign(prompts.size(), "answer"); };
    }
    std::vector<std::unique_ptr<TSsh2Channel>> accepted;
    TFuzzConnection* self = nullptr;
    p.OnEstablishPortForwarding = [&](const TChannelRequest& request) {
        accepted.push_back(self->AcceptChannel(request));
    };
    p.OnOpenSession = [](TObject*, THxTerminalInfo*, const std::string&, const std::string&) {};
    TMemoryVio vio;
    TFuzzConnection connection(p, &vio);
    self = &connection;
    for (size_t at = 1; at + 2 <= size;) {
        const size_t n = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (n > size - at)
            break;
        connection.Messages.emplace_back(data + at, data + at + n);
        at += n;
    }
    if (selector & 0x20) {
        try {
            connection.RequestUserAuthService();
            connection.DoAuthentication();
        } catch (const EHxError&) {
        }
    }
    connection.GoOnline();
    connection.Grant("127.0.0.1", 8022);
    std::unique_ptr<TSsh2Channel> direct = connection.OpenDirectChannel("db", 1433, "localhost", 4000);
    std::unique_ptr<TSsh2Channel> session = connection.OpenSessionChannel();
    std::unique_ptr<TSsh2Channel> opening = connection.OpenDirectChannel("db", 1433, "localhost", 4000);
    const TBytes confirm{91, 0, 0, 0, 9, 0, 0, 0x80, 0, 0, 0, 0x40, 0};
    for (TSsh2Channel* c : {direct.get(), session.get()}) {
        TSSH2DataReader r(confirm);
        r.ReadByte();
        c->ProcessMessage(91, r);
    }
    TSsh2Packet encoder;
    TSsh2Packet decoder;
    for (const TBytes& message : connection.Messages) {
        // Key-exchange messages belong to the exchange's own target.
        if (message.empty() || (message[0] >= 20 && message[0] < 50))
            continue;
        TDataPacket buffer;
        encoder.Encode(message, 0, static_cast<int32_t>(message.size()), *p.Random);
        buffer.Append(encoder.WireBytes(), encoder.WireLength());
        int32_t needed = 0;
        if (!decoder.TryRead(buffer, needed))
            std::abort();
        try {
            connection.DispatchPacket(decoder);
        } catch (const EHxError&) {
        } catch (const SocketException&) {
        }
    }
    for (const auto& c : accepted)
        c->Close();
    return 0;
}
