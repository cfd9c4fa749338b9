/*
 * Checks the transport that leaves its I/O to a handler object: TQvVioHandler keeps the handle
 * that Connect returns and passes it back to the TQvIOHandler for reading, writing, timeouts and
 * closing. TBareHandler shows what the base class does when an operation is not overridden.
 * TFakeHandler serves prepared bytes and logs or counts calls, so a test can compare what reached
 * the handler and in which order. Handles count their destruction in the handler's Freed, so a
 * handler must outlive the transport that owns its handles.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "runtime/RtlAssert.h"
#include "transport/QvIOHandler.h"
#include "transport/QvVioHandler.h"

namespace tessaly {
namespace {

// A handle that counts its own destruction.
class TFakeHandle : public TObject {
    TESSALY_CLASS(TFakeHandle, TObject)
public:
    explicit TFakeHandle(int* freed) : FFreed(freed) {}
    ~TFakeHandle() override { ++*FFreed; }
    std::deque<uint8_t> Incoming;
    int32_t Timeout = 30;

private:
    int* FFreed;
};

// Implements only Connect, so the base's refusals stay visible.
class TBareHandler : public TQvIOHandler {
public:
    using TQvIOHandler::TQvIOHandler;
    std::unique_ptr<TObject> Connect(const std::string&, int32_t, const THttpOptions*, const TProxyOptions*,
                                     const TSSLOptions*, const TSSHOptions*, TIPVersion) override {
        return std::make_unique<TFakeHandle>(&Freed);
    }
    int Freed = 0;
};

class TFakeHandler : public TBareHandler {
public:
    using TBareHandler::TBareHandler;
    std::unique_ptr<TObject> Connect(const std::string& host, int32_t port, const THttpOptions* http,
                                     const TProxyOptions* proxy, const TSSLOptions* ssl,
                                     const TSSHOptions* ssh, TIPVersion ip) override {
        Log.push_back("Connect " + host + ":" + std::to_string(port) + " ip" + std::to_string(ip));
        // The transport passes default options when it was built without any, so proxy points to
        // an object even in tests that give nullptr.
        LastProxy = *proxy;
        (void)http;
        (void)ssl;
        (void)ssh;
        auto handle = std::make_unique<TFakeHandle>(&Freed);
        // The handle gets its own copy of the bytes, so NextData has to be set before Connect.
        handle->Incoming.assign(NextData.begin(), NextData.end());
        return handle;
    }
    void Disconnect(TObject*) override { Log.push_back("Disconnect"); }
    int32_t ReadNoWait(TObject* handle, uint8_t* buffer, int32_t offset, int32_t count) override {
        auto* h = dynamic_cast<TFakeHandle*>(handle);
        ++ReadNoWaitCalls;
        int32_t n = 0;
        // Stops at count bytes or when the queue is empty: with ten bytes queued, a larger count
        // gives 10 and the next call gives 0.
        while (n < count && !h->Incoming.empty()) {
            buffer[offset + n++] = h->Incoming.front();
            h->Incoming.pop_front();
        }
        return n;
    }
    int32_t Write(TObject*, const uint8_t*, int32_t, int32_t count) override {
        Log.push_back("Write " + std::to_string(count));
        return count;
    }
    // Answers at once from the queue and ignores the timeout, so the tests need no real waiting.
    bool WaitForData(TObject* handle, int32_t) override {
        return !dynamic_cast<TFakeHandle*>(handle)->Incoming.empty();
    }
    int32_t GetTimeout(TObject* handle) override { return dynamic_cast<TFakeHandle*>(handle)->Timeout; }
    void SetTimeout(TObject* handle, int32_t value) override {
        Log.push_back("SetTimeout " + std::to_string(value));
        dynamic_cast<TFakeHandle*>(handle)->Timeout = value;
    }
    std::vector<std::string> Log;
    std::string NextData;
    int ReadNoWaitCalls = 0;
    TProxyOptions LastProxy;
};

void ExpectMessage(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        // FAIL returns from this helper and not from the test, so the calls after a missing
        // exception are still checked.
        FAIL() << "no exception for " << message;
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), message);
    }
}

TEST(IOHandler, BaseOperationsNameThemselves) {
    TBareHandler h(nullptr);
    TFakeHandle handle(&h.Freed);
    uint8_t b = 0;
    // Messages are compared whole, so their spelling and the choice between function and procedure
    // are part of the checked behaviour.
    const std::string f = " function must be overriden";
    const std::string p = " procedure must be overriden";
    ExpectMessage([&] { h.Renegotiate(&handle); }, "The TQvIOHandler.Renegotiate" + p);
    ExpectMessage([&] { h.Disconnect(&handle); }, "The TQvIOHandler.Disconnect" + p);
    ExpectMessage([&] { h.ReadNoWait(&handle, &b, 0, 1); }, "The TQvIOHandler.ReadNoWait" + f);
    ExpectMessage([&] { h.Read(&handle, &b, 0, 1); }, "The TQvIOHandler.Read" + f);
    ExpectMessage([&] { h.Write(&handle, &b, 0, 1); }, "The TQvIOHandler.Write" + f);
    ExpectMessage([&] { h.WaitForData(&handle, 0); }, "The TQvIOHandler.WaitForData" + f);
    ExpectMessage([&] { h.GetTimeout(&handle); }, "The TQvIOHandler.GetTimeout" + f);
    ExpectMessage([&] { h.SetTimeout(&handle, 1); }, "The TQvIOHandler.SetTimeout" + p);
    EXPECT_EQ(h.GetProtocolName(), "");
    // The calls from here on have defaults that do not raise. The base drops the value, so
    // GetIsSecure still answers false.
    h.SetIsSecure(&handle, true);
    EXPECT_FALSE(h.GetIsSecure(&handle));
    EXPECT_NO_THROW(h.NotifyHandle(&handle));
    EXPECT_TRUE(h.WaitForTLSData());
}

TEST(IOHandler, ClientListKeepsOneEntryPerRegistration) {
    TComponent owner(nullptr);
    auto* h = new TBareHandler(&owner); // freed by its owner
    TObject a, b;
    TQvIOHandlerUtils::RegisterClient(h, &a);
    TQvIOHandlerUtils::RegisterClient(h, &a);
    TQvIOHandlerUtils::UnregisterClient(h, &b);
    EXPECT_EQ(h->Clients().size(), 2u);
    // The list now holds a twice, since removing the unregistered b changed nothing. This call
    // takes out one entry and leaves the other.
    TQvIOHandlerUtils::UnregisterClient(h, &a);
    EXPECT_EQ(h->Clients(), std::vector<TObject*>{&a});
    TQvIOHandlerUtils::RegisterClient(nullptr, &a); // no handler: nothing to join
    EXPECT_EQ(owner.ComponentCount(), 1);
}

TEST(VioHandler, NeedsAHandler) {
    EXPECT_THROW(TQvVioHandler("h", 1, nullptr, nullptr, nullptr, nullptr, nullptr, ivIPv4),
                 EAssertionFailed);
}

TEST(VioHandler, BeforeConnectNothingMovesAndNothingRaises) {
    TFakeHandler h(nullptr);
    TQvVioHandler vio("db", 1433, &h, nullptr, nullptr, nullptr, nullptr, ivIPv4);
    uint8_t b[4] = {};
    EXPECT_EQ(vio.ReadNoWait(b, 0, 4), 0);
    EXPECT_EQ(vio.WriteNoWait(b, 0, 4), 0);
    EXPECT_EQ(vio.Read(b, 0, 4), 0);
    EXPECT_EQ(vio.Write(b, 0, 4), 0);
    EXPECT_FALSE(vio.WaitForData(0));
    EXPECT_FALSE(vio.GetIsSecure());
    EXPECT_TRUE(vio.GetConnected());
    // Without a handle there is nothing to forward, so even Close and Renegotiate leave the
    // handler's log empty.
    vio.Close();
    vio.Renegotiate();
    vio.SetIsSecure(true);
    vio.NotifyHandle();
    EXPECT_TRUE(h.Log.empty());
    EXPECT_TRUE(vio.ProxyOptions().ResolveDNS()); // default options without arguments
    EXPECT_EQ(vio.SSHOptions().Port(), 0);
}

TEST(VioHandler, StoredTimeoutReachesEachNewHandle) {
    TFakeHandler h(nullptr);
    TQvVioHandler vio("db", 1433, &h, nullptr, nullptr, nullptr, nullptr, ivIPBoth);
    // Set before a handle exists, the value is stored and sent right after each Connect. The later
    // 40 goes to the current handle, where GetTimeout reads it back, but the second Connect sends
    // the stored 15 again.
    vio.SetTimeout(15);
    EXPECT_EQ(vio.GetTimeout(), 15);
    vio.Connect();
    EXPECT_EQ(h.Log, (std::vector<std::string>{"Connect db:1433 ip2", "SetTimeout 15"}));
    vio.SetReceiveTimeout(40); // goes to the handle only
    EXPECT_EQ(vio.GetTimeout(), 40);
    h.Log.clear();
    vio.Connect(); // the first handle is freed without a Disconnect
    EXPECT_EQ(h.Freed, 1);
    EXPECT_EQ(h.Log, (std::vector<std::string>{"Connect db:1433 ip2", "SetTimeout 15"}));

    TQvVioHandler noTimeout("db", 1, &h, nullptr, nullptr, nullptr, nullptr, ivIPv4);
    h.Log.clear();
    // A negative value is not sent on, so the new handle keeps the timeout it was made with.
    noTimeout.SetTimeout(-3);
    noTimeout.Connect();
    EXPECT_EQ(h.Log, (std::vector<std::string>{"Connect db:1 ip0"}));
}

TEST(VioHandler, ForwardsToTheHandleAndReadsThroughTheBuffer) {
    TFakeHandler h(nullptr);
    h.NextData = "0123456789";
    TProxyOptions proxy;
    proxy.SetHostname("p");
    TQvVioHandler vio("db", 1433, &h, nullptr, &proxy, nullptr, nullptr, ivIPv4);
    proxy.SetHostname("changed later");
    vio.Connect();
    EXPECT_EQ(h.LastProxy.Hostname(), "p"); // the transport's own copy
    EXPECT_TRUE(vio.WaitForData(0));
    uint8_t b[10] = {};
    // This read takes all ten bytes into the transport's buffer and hands out 4. The other 6 come
    // from the buffer, hence a single ReadNoWait call.
    EXPECT_EQ(vio.Read(b, 0, 4), 4);
    EXPECT_EQ(vio.Read(b, 4, 6), 6);
    EXPECT_EQ(std::string(b, b + 10), "0123456789");
    EXPECT_EQ(h.ReadNoWaitCalls, 1);
    EXPECT_EQ(vio.Write(b, 0, 3), 3);
    // WriteNoWait ends in the handler's Write, just as Write does.
    EXPECT_EQ(vio.WriteNoWait(b, 0, 2), 2);
    EXPECT_EQ(h.Log.back(), "Write 2");
    TBytes buffer(4);
    ExpectMessage([&] { vio.BeginRead(buffer, 0, 4, nullptr, nullptr); }, "Input/Output error");
    ExpectMessage([&] { vio.EndRead(nullptr); }, "Input/Output error");
}

TEST(VioHandler, CloseDisconnectsAndDestructionDisconnectsAgain) {
    TFakeHandler h(nullptr);
    int closes = 0;
    {
        TQvVioHandler vio("db", 1433, &h, nullptr, nullptr, nullptr, nullptr, ivIPv4);
        vio.SetOnClose([&](TObject*) { ++closes; });
        vio.Connect();
        // Drops what Connect logged, so the comparison below sees the closing calls alone.
        h.Log.clear();
        vio.Close();
        // Close sends a Disconnect but keeps the handle and still reports connected. Destruction
        // sends a second Disconnect for the same handle before freeing it, so a handler must
        // accept both. OnClose does not fire on this path.
        EXPECT_TRUE(vio.GetConnected());
        EXPECT_NE(vio.Handle(), nullptr);
    }
    EXPECT_EQ(h.Log, (std::vector<std::string>{"Disconnect", "Disconnect"}));
    EXPECT_EQ(h.Freed, 1);
    EXPECT_EQ(closes, 0);
}

} // namespace
} // namespace tessaly
