// The WebSocket client as a component: construction without a random source, the
// option guards of an open client, the time-out conversion, the opcode and close-code
// tables, the state guards, the stored form of the options, assignment, and the
// handshake key with its accept value.

#include <gtest/gtest.h>

#include "crypto/QvRNG.h"
#include "pki/HxInstance.h"
#include "pki/HxStorage.h"
#include "runtime/RtlTypeInfo.h"
#include "websocket/WebSocketTestUtil.h"

namespace tessaly {
namespace {

using namespace wstest;

std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "(no error)";
}

const std::string Guard = "Changing an option is not allowed when the client is open";

TEST(HxWebSocketClient, NoRandomSourceIsAnInternalErrorAndLeavesNoClient) {
    SetWebSocketRandomSourceHook([] { return std::shared_ptr<IHxRandom>(); });
    TComponent owner(nullptr);
    EXPECT_EQ("Internal Error", MessageOf([&] { THxWebSocketClient c(&owner); }));
    EXPECT_EQ(0, owner.ComponentCount());
    SetWebSocketRandomSourceHook(nullptr);
    THxWebSocketClient c(&owner);
    EXPECT_EQ(1, owner.ComponentCount());
}

TEST(HxWebSocketClient, OpenClientRefusesOtherValuesAndKeepsTheOld) {
    THxWebSocketClient c("ws://127.0.0.1:1/x");
    c.SetEventsCallMode(ecDirectly);
    TMemoryVio* vio = OpenOnMemory(c, true);
    ASSERT_EQ(sOpen, c.State());
    // The value already stored is always accepted.
    c.SetRequestUri("ws://127.0.0.1:1/x");
    c.SetEventsCallMode(ecDirectly);
    c.Options()->SetOrigin("");
    c.SetOptions(c.Options());
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"RequestUri", [&] { c.SetRequestUri("ws://other/"); }},
        {"EventsCallMode", [&] { c.SetEventsCallMode(ecAsynchronous); }},
        {"Origin", [&] { c.Options()->SetOrigin("http://o"); }},
        {"IPVersion", [&] { c.Options()->SetIPVersion(ivIPv6); }},
        {"MaxMessageSize", [&] { c.Options()->SetMaxMessageSize(5); }},
        {"HeartBeat.Interval", [&] { c.HeartBeatOptions()->SetInterval(3); }},
        {"WatchDog.Attempts", [&] { c.WatchDogOptions()->SetAttempts(3); }},
        {"Options object",
         [&] {
             THxWebSocketClient other;
             other.Options()->SetUserAgent("agent");
             c.SetOptions(other.Options());
         }},
        {"HeartBeatOptions object",
         [&] {
             THxWebSocketClient other;
             other.HeartBeatOptions()->SetEnabled(true);
             c.SetHeartBeatOptions(other.HeartBeatOptions());
         }},
        {"SSLOptions object",
         [&] {
             THxWebSocketClient other;
             other.SSLOptions()->TrustServerCertificate = true;
             c.SetSSLOptions(other.SSLOptions());
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Guard, MessageOf(change));
    }
    EXPECT_EQ("ws://127.0.0.1:1/x", c.RequestUri());
    EXPECT_EQ(ecDirectly, c.EventsCallMode());
    EXPECT_EQ(15, c.HeartBeatOptions()->Interval());
    EXPECT_EQ("", c.Options()->UserAgent());
    EXPECT_FALSE(c.SSLOptions()->TrustServerCertificate);
    // The time-out and the fragment size may change at any time.
    c.Options()->SetReadWriteTimeout(7);
    c.Options()->SetMaxFragmentSize(100);
    EXPECT_EQ(7000, c.Options()->ReadWriteTimeoutMs());
    // The open connection has the new time-out (in seconds) at once.
    EXPECT_EQ(7, vio->GetReceiveTimeout());
    c.Abort();
    EXPECT_EQ(sAborted, c.State());
    c.SetRequestUri("ws://other/");
}

TEST(HxWebSocketClient, ReadWriteTimeoutInMilliseconds) {
    THxWebSocketClient c;
    for (const auto& [seconds, ms] : {std::pair{-5, -1}, std::pair{0, 0}, std::pair{2147483, 2147483000},
                                      std::pair{2147484, 2147483647}}) {
        c.Options()->SetReadWriteTimeout(seconds);
        EXPECT_EQ(ms, c.Options()->ReadWriteTimeoutMs()) << seconds;
    }
    EXPECT_EQ("Invalid input argument: MaxMessageSize",
              MessageOf([&] { c.Options()->SetMaxMessageSize(0); }));
}

TEST(HxWebSocketClient, OpcodeAndCloseCodeTables) {
    const std::map<uint8_t, THxWebSocketFrameType> known = {{0x0, ftContinue}, {0x1, ftText}, {0x2, ftBinary},
                                                            {0x8, ftClose},    {0x9, ftPing}, {0xA, ftPong}};
    for (uint8_t op = 0; op < 16; ++op) {
        const auto it = known.find(op);
        if (it != known.end())
            EXPECT_EQ(it->second, THxWebSocketClient::OpcodeToFrameType(op));
        else
            EXPECT_EQ("Protocol error: frame type is invalid",
                      MessageOf([&] { THxWebSocketClient::OpcodeToFrameType(op); }))
                << int(op);
    }
    for (const auto& [code, status] :
         {std::pair{1000u, csNormalClosure}, std::pair{1015u, csTLSHandshakeError},
          std::pair{1011u, csInternalServerError}, std::pair{1004u, csUnknown}, std::pair{1012u, csUnknown},
          std::pair{4000u, csUnknown}, std::pair{0u, csUnknown}})
        EXPECT_EQ(status, THxWebSocketClient::CodeToCloseStatus(code)) << code;
}

// The server's close frame puts the client in sCloseReceived while the frame is
// delivered: it may still send. Its own close frame puts it in sCloseSent: it may not.
TEST(HxWebSocketClient, CheckOpenedAfterEitherSideClosed) {
    THxWebSocketClient c;
    c.SetEventsCallMode(ecDirectly);
    std::string inHandler;
    c.OnMessage = [&](TObject*, const TBytes&, THxWebSocketMessageType t, bool) {
        if (t != mtClose)
            return;
        inHandler = c.State() == sCloseReceived ? "received" : "?";
        c.CheckOpened();
        c.Send("late");
    };
    TMemoryVio* vio = OpenOnMemory(c, true);
    vio->Push(ServerFrame(8, {0x03, 0xE8}));
    c.DoAsyncReceive();
    EXPECT_EQ("received", inHandler);
    const auto frames = ParseFrames(vio->TakeWritten());
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(Bytes("late"), frames[0].Payload);
    EXPECT_EQ((TBytes{0x03, 0xE8}), frames[1].Payload);
    EXPECT_EQ(sClosed, c.State());

    THxWebSocketClient d;
    d.Options()->SetReadWriteTimeout(10);
    TMemoryVio* v2 = OpenOnMemory(d, true);
    std::thread closer([&] { d.Close(); });
    ASSERT_TRUE(WaitUntil([&] { return d.State() == sCloseSent; }));
    EXPECT_EQ("The operation is not allowed when the client is closed", MessageOf([&] { d.CheckOpened(); }));
    v2->Push(ServerFrame(8, {0x03, 0xE8}));
    d.DoAsyncReceive();
    closer.join();
    EXPECT_EQ(sClosed, d.State());
    EXPECT_EQ(1000u, d.CloseStatusCode());
}

TEST(HxWebSocketClient, RequestHeadersTextIsStoredOnlyWhenThereAreHeaders) {
    THxWebSocketClient c;
    EXPECT_EQ(std::string::npos, WriteObjectProperties(c.Options()).find("RequestHeadersText"));
    c.Options()->RequestHeaders()->Add("X-One", "1");
    c.Options()->RequestHeaders()->Add("X-Two", "a b");
    c.Options()->SetOrigin("http://o");
    const std::string text = WriteObjectProperties(&c);
    EXPECT_NE(std::string::npos, text.find("Options.RequestHeadersText=X-One=1\\r\\nX-Two=a b\\r\\n\r\n"))
        << text;
    THxWebSocketClient d;
    ReadObjectProperties(&d, text);
    ASSERT_EQ(2, d.Options()->RequestHeaders()->GetCount());
    EXPECT_EQ("X-Two", d.Options()->RequestHeaders()->GetKey(1));
    EXPECT_EQ("a b", d.Options()->RequestHeaders()->GetValue(1));
    EXPECT_EQ("http://o", d.Options()->Origin());
}

TEST(HxWebSocketClient, AssignCopiesSettingsAndRefusesAnOpenTarget) {
    THxWebSocketClient a("ws://h/a");
    a.SetEventsCallMode(ecSynchronous);
    a.Options()->SetSubProtocols("chat");
    a.Options()->SetMaxFragmentSize(10);
    a.HeartBeatOptions()->SetTimeout(3);
    a.WatchDogOptions()->SetInterval(2);
    THxWebSocketClient b;
    b.Assign(&a);
    EXPECT_EQ("ws://h/a", b.RequestUri());
    EXPECT_EQ(ecSynchronous, b.EventsCallMode());
    EXPECT_EQ("chat", b.Options()->SubProtocols());
    EXPECT_EQ(10u, b.Options()->MaxFragmentSize());
    EXPECT_EQ(3, b.HeartBeatOptions()->Timeout());
    EXPECT_EQ(2, b.WatchDogOptions()->Interval());
    EXPECT_EQ(&b, THxWebSocketClientUtils::GetOwnerClient(b.WatchDogOptions()));

    THxWebSocketClient open;
    OpenOnMemory(open, true);
    EXPECT_EQ(Guard, MessageOf([&] { open.Assign(&a); }));
    EXPECT_EQ("", open.RequestUri());
}

// The TLS options keep a storage by reference: when it is freed, every client that
// holds it (also one that got it by assignment) drops it; freeing another component
// the client hears of leaves it.
TEST(HxWebSocketClient, FreedStorageIsDroppedFromTheTlsOptions) {
    auto a = std::make_unique<THxWebSocketClient>("wss://h/");
    THxWebSocketClient b;
    auto storage = std::make_unique<THxMemoryStorage>(nullptr, TunnelInstance());
    a->SSLOptions()->SetStorage(storage.get());
    a->SSLOptions()->TrustStorageCertificates = true;
    b.Assign(a.get());
    EXPECT_EQ(storage.get(), b.SSLOptions()->Storage());
    EXPECT_TRUE(b.SSLOptions()->TrustStorageCertificates);
    delete new THxMemoryStorage(&b, TunnelInstance());
    EXPECT_EQ(storage.get(), b.SSLOptions()->Storage());
    storage.reset();
    EXPECT_EQ(nullptr, a->SSLOptions()->Storage());
    EXPECT_EQ(nullptr, b.SSLOptions()->Storage());
    // A client freed first leaves nothing behind in a storage that outlives it.
    auto kept = std::make_unique<THxMemoryStorage>(nullptr, TunnelInstance());
    a->SSLOptions()->SetStorage(kept.get());
    a.reset();
    kept.reset();
}

TEST(HxWebSocketClient, KeyAndAcceptValue) {
    THxWebSocketClient c;
    EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", c.ComputeAccept("dGhlIHNhbXBsZSBub25jZQ=="));
    c.GenerateSecWebSocketKey();
    const std::string first = c.SecWebSocketKey();
    EXPECT_EQ(24u, first.size());
    EXPECT_EQ("==", first.substr(22));
    EXPECT_EQ(c.ComputeAccept(first), c.ExpectedAccept());
    c.GenerateSecWebSocketKey();
    EXPECT_NE(first, c.SecWebSocketKey());
}

TEST(HxWebSocketClient, ConnectGuards) {
    THxWebSocketClient c;
    EXPECT_EQ("The RequestUri cannot be empty", MessageOf([&] { c.Connect(); }));
    EXPECT_EQ(sClosed, c.State());
    c.SetRequestUri("ws://127.0.0.1:1/");
    OpenOnMemory(c, true);
    EXPECT_EQ("The operation is not allowed when the client is open", MessageOf([&] { c.Connect(); }));
    EXPECT_EQ(sOpen, c.State());
    c.Send("still open");
}

// No extension is implemented, so none is offered: one the server agreed to would
// bring frames the client cannot read. The refusal comes before any connection.
TEST(HxWebSocketClient, ExtensionsAreNotOffered) {
    for (const char* offer : {"permessage-deflate", "x-custom; a=1"}) {
        THxWebSocketClient c("ws://127.0.0.1:1/");
        c.Options()->SetExtensions(offer);
        EXPECT_EQ(std::string("The client implements no WebSocket extension and cannot offer \"") + offer +
                      "\"",
                  MessageOf([&] { c.Connect(); }));
        EXPECT_EQ(sClosed, c.State());
    }
}

} // namespace
} // namespace tessaly
