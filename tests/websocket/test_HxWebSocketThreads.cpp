// The client's threads against its destruction: queued deliveries never run after the
// client is gone, and a watchdog waiting for a live link to end does not hold the
// destructor up; the TLS reader's close handed over to the link while it may already
// run; a Close or Abort of another thread while Connect waits on a silent server ends
// that Connect at once. Part of the ThreadSanitizer program.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "websocket/WebSocketTestUtil.h"

namespace tessaly {
namespace {

using namespace wstest;

TEST(HxWebSocketThreads, DestroyedClientRunsNoQueuedDelivery) {
    std::atomic<int> runs{0};
    std::atomic<bool> gone{false};
    std::atomic<int> afterGone{0};
    TEvent release(true, false);
    {
        // On the heap: a lock left on the stack by an earlier test of the program (whose
        // std::mutex the sanitizer never sees destroyed) must not share an address with
        // this client's locks, or the lock-order check joins the two.
        auto client = std::make_unique<THxWebSocketClient>();
        THxWebSocketClient& c = *client;
        c.OnMessage = [&](TObject*, const TBytes&, THxWebSocketMessageType, bool) {
            if (gone)
                ++afterGone;
            // The first delivery holds the processor while the rest queue behind it.
            if (runs++ == 0)
                release.WaitFor(5000);
        };
        c.OnControlMessage = [&](TObject*, THxWebSocketControlMessageType) {
            if (gone)
                ++afterGone;
        };
        c.AfterDisconnect = [&](TObject*) {
            if (gone)
                ++afterGone;
        };
        InitAsyncEventProcessor();
        TMemoryVio* vio = OpenOnMemory(c, false);
        for (int i = 0; i < 50; ++i) {
            vio->Push(ServerFrame(2, TBytes(10, static_cast<uint8_t>(i))));
            vio->Push(ServerFrame(9, {}));
        }
        ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 1; }));
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            release.SetEvent();
        });
        // Destroyed while the first delivery runs and others are queued.
        c.Abort();
        releaser.join();
    }
    gone = true;
    // Give the processor the time to run anything still queued.
    TEvent done(true, false);
    AddAsyncEvent(TMethod{[](void* e) { static_cast<TEvent*>(e)->SetEvent(); }, &done});
    ASSERT_EQ(wrSignaled, done.WaitFor(10000));
    EXPECT_EQ(0, afterGone.load());
    EXPECT_GE(runs.load(), 1);
}

TEST(HxWebSocketThreads, DestroyingAClientWhoseWatchDogWaitsReturns) {
    auto c = std::make_unique<THxWebSocketClient>();
    c->SetEventsCallMode(ecDirectly);
    c->WatchDogOptions()->SetEnabled(true);
    // The watchdog's thread exists once a Connect has asked for it; TakeOver does not,
    // so a failed Connect makes it, and a link over memory is then the live one.
    c->SetRequestUri("ws://127.0.0.1:1/");
    EXPECT_THROW(c->Connect(), Exception);
    ASSERT_NE(nullptr, c->IntervalThread());
    OpenOnMemory(*c, true);
    ASSERT_TRUE(WaitUntil([&] { return !c->IntervalThread()->IsFinished(); }, 100));
    const auto start = std::chrono::steady_clock::now();
    c.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A "wss:" server that closes the connection right behind its 101 (alone, or with a
// message in the same write): the TLS client's background reader meets the end while
// Connect is still taking the connection over. The close handler was set beside that
// reader with no lock between them (a data race on the handler itself), and a close
// the reader reported before the link's handler was in place was never told to the
// link: it read open with close code 0 until a read's time-out (2 to 4 Connects in 40
// in a Release build). Every round must see the link end as a server's drop ends it,
// after the message that came before the end.
TEST(HxWebSocketThreads, WssCloseRightBehindTheAnswerIsSeen) {
    ASSERT_TRUE(WssCertificates().Ready);
    const auto script = SourceDir().parent_path() / "servers" / "ws_raw_server.py";
    std::vector<std::string> argv{"/usr/bin/python3", script.string()};
    for (const std::string& arg : WssCertificates().ServerArgs())
        argv.push_back(arg);
    TServer server(argv);
    ASSERT_GT(server.Port, 0);
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    for (int round = 0; round < 8; ++round) {
        const bool withMessage = round % 2 == 1;
        SCOPED_TRACE(std::to_string(round) + (withMessage ? " with_answer_drop" : " drop"));
        auto client =
            std::make_unique<THxWebSocketClient>("wss://localhost:" + std::to_string(server.Port) +
                                                 (withMessage ? "/case/with_answer_drop" : "/case/drop"));
        THxWebSocketClient& c = *client;
        TrustStorage(c, ca.get());
        c.SetEventsCallMode(ecDirectly);
        c.Options()->SetReadWriteTimeout(10);
        std::atomic<int> errors{0};
        c.OnAsyncError = [&](TObject*, const Exception&) { ++errors; };
        c.Connect();
        ASSERT_TRUE(WaitUntil([&] { return Inactive(c); }, 5000)) << "state " << int(c.State());
        EXPECT_EQ(sAborted, c.State());
        EXPECT_EQ(1006u, c.CloseStatusCode());
        // A drop without close_notify is an end, not a failure, as over "ws:".
        EXPECT_EQ(0, errors.load());
        TBytes data;
        THxWebSocketMessageType type = mtBinary;
        if (withMessage) {
            c.ReceiveMessage(data, 1000, type);
            EXPECT_EQ(Bytes("early"), data);
        }
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        try {
            c.ReceiveMessage(data, 3000, type);
        } catch (const Exception& e) {
            error = e.Message();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ("No message is waiting to be read", error);
    }
}

// A server that answers "GET /hop" with a redirect to /silent and holds every other
// connection without a word (the request of the 101, a TLS ClientHello, a proxy's
// CONNECT) until the client leaves; Stalled counts the connections it holds.
class TSilentServer {
public:
    TSilentServer()
        : FServer([this](int fd) {
              std::string head;
              char buf[4096];
              while (head.find("\r\n\r\n") == std::string::npos && testutil::PollFd(fd, POLLIN, 5000)) {
                  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                  if (n <= 0)
                      return;
                  head.append(buf, static_cast<size_t>(n));
                  // A TLS ClientHello has no blank line: it is held as it is.
                  if (static_cast<uint8_t>(head[0]) == 0x16)
                      break;
              }
              if (head.rfind("GET /hop", 0) == 0) {
                  testutil::SendAll(fd,
                                    "HTTP/1.1 302 Found\r\nLocation: /silent\r\nContent-Length: 0\r\n\r\n");
                  return;
              }
              ++Stalled;
              while (testutil::PollFd(fd, POLLIN, 15000))
                  if (::recv(fd, buf, sizeof buf, 0) <= 0)
                      return;
          }) {}
    int Port() const { return FServer.Port(); }
    std::atomic<int> Stalled{0};

private:
    testutil::TLoopServer FServer;
};

// A client of the URL whose handlers run on the thread that meets their event, with a
// read time-out (10 s) far beyond the bounds the tests check.
std::unique_ptr<THxWebSocketClient> DirectClient(const std::string& url) {
    auto client = std::make_unique<THxWebSocketClient>(url);
    client->SetEventsCallMode(ecDirectly);
    client->Options()->SetReadWriteTimeout(10);
    return client;
}

// Runs an Abort or a Close while `pending` (a Connect or a Close of another thread)
// waits on the server: it returns within a second, raising nothing, the pending call
// ends within two, and the link reads aborted (1006).
template <class T> void ExpectEndsPromptly(THxWebSocketClient& c, bool abort, std::future<T>& pending) {
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    try {
        if (abort)
            c.Abort();
        else
            c.Close();
    } catch (const Exception& e) {
        error = e.Message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ("", error);
    ASSERT_EQ(std::future_status::ready, pending.wait_for(std::chrono::seconds(15)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(sAborted, c.State());
    EXPECT_EQ(1006u, c.CloseStatusCode());
}

// Connect held ConnectLock across its waits on the server, and a Close or Abort of
// another thread waited for that lock until Connect's read time-out (10 s here) ended
// it: then Close raised "not allowed when the client is closed". Both return at once
// now, the Connect ends with them, and the link reads aborted (1006), over ws and wss,
// through a proxy and after a redirect.
TEST(HxWebSocketThreads, CloseOrAbortDuringAStalledConnectEndsIt) {
    struct TRow {
        const char* Name;
        const char* Scheme;
        const char* Path;
        bool Proxy;
    };
    const TRow rows[] = {{"answer of ws", "ws", "/silent", false},
                         {"TLS handshake of wss", "wss", "/silent", false},
                         {"answer after a redirect", "ws", "/hop", false},
                         {"proxy's CONNECT", "ws", "/silent", true}};
    TSilentServer server;
    for (const TRow& row : rows) {
        for (const bool abort : {false, true}) {
            SCOPED_TRACE(std::string(row.Name) + (abort ? " / Abort" : " / Close"));
            const std::unique_ptr<THxWebSocketClient> client = DirectClient(
                std::string(row.Scheme) + "://localhost:" + std::to_string(server.Port()) + row.Path);
            THxWebSocketClient& c = *client;
            if (row.Proxy) {
                c.Proxy()->SetAddress("127.0.0.1");
                c.Proxy()->SetPort(server.Port());
            }
            const int stalled = server.Stalled.load();
            auto connect = std::async(std::launch::async, [&] { return ConnectFailure(c); });
            ASSERT_TRUE(WaitUntil([&] { return server.Stalled.load() > stalled; }, 5000));
            ExpectEndsPromptly(c, abort, connect);
            EXPECT_EQ(std::string(HxWebSocketClientConsts::SConnectCancelled), connect.get().Message);
        }
    }
}

// Close held ConnectLock while it waited for the server's answer to its close frame:
// an Abort of another thread waited for that lock until the Close's deadline (10 s
// here) against a server that never answers. The Abort ends the Close at once.
TEST(HxWebSocketThreads, AbortDuringAnUnansweredCloseEndsIt) {
    std::unique_ptr<TServer> server = StartRawServer();
    ASSERT_GT(server->Port, 0);
    const std::unique_ptr<THxWebSocketClient> client = DirectClient(server->Url("/case/noread"));
    THxWebSocketClient& c = *client;
    c.Connect();
    auto close = std::async(std::launch::async, [&] { c.Close(); });
    ASSERT_TRUE(WaitUntil([&] { return c.State() == sCloseSent; }, 5000));
    ExpectEndsPromptly(c, true, close);
    EXPECT_NO_THROW(close.get());
}

// A reconnection while the old link's close handler still runs on another thread (an
// Abort's, which tells AfterDisconnect there): the new link opened beside it, and the
// old link's AfterDisconnect was delivered after the new link had opened. Connect now
// waits (bounded) for the old connection's handlers to leave the client first.
TEST(HxWebSocketThreads, ReconnectWaitsForTheOldLinksHandlers) {
    std::unique_ptr<TServer> server = StartRawServer();
    ASSERT_GT(server->Port, 0);
    const std::unique_ptr<THxWebSocketClient> client = DirectClient(server->Url("/case/open"));
    THxWebSocketClient& c = *client;
    std::atomic<bool> inHandler{false};
    std::atomic<bool> newOpened{false};
    std::atomic<int> afterNew{0};
    std::atomic<int> disconnects{0};
    c.AfterDisconnect = [&](TObject*) {
        if (disconnects++ != 0)
            return;
        inHandler = true;
        // Held a moment (bounded), as a handler doing work would be.
        WaitUntil([&] { return newOpened.load(); }, 1000);
        if (newOpened)
            ++afterNew;
    };
    c.Connect();
    auto abort = std::async(std::launch::async, [&] { c.Abort(); });
    ASSERT_TRUE(WaitUntil([&] { return inHandler.load(); }, 5000));
    c.Connect();
    newOpened = true;
    ASSERT_EQ(std::future_status::ready, abort.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0, afterNew.load());
    EXPECT_EQ(sOpen, c.State());
    c.Close();
}

// Reconnections at once behind links the server ends while it still sends (3000
// messages, then the end): every link's close is told once, before the next link
// starts (no AfterDisconnect finds the next link connecting or open).
TEST(HxWebSocketThreads, ReconnectionsBehindASendingServerTellEachEndBeforeTheNextLink) {
    std::unique_ptr<TServer> server = StartRawServer();
    ASSERT_GT(server->Port, 0);
    const std::unique_ptr<THxWebSocketClient> client = DirectClient(server->Url("/case/flood_drop"));
    THxWebSocketClient& c = *client;
    std::atomic<int> disconnects{0};
    std::atomic<int> late{0};
    std::atomic<int> messages{0};
    c.OnMessage = [&](TObject*, const TBytes&, THxWebSocketMessageType, bool) { ++messages; };
    c.AfterDisconnect = [&](TObject*) {
        ++disconnects;
        if (!Inactive(c))
            ++late;
    };
    constexpr int Cycles = 12;
    for (int cycle = 0; cycle < Cycles; ++cycle) {
        c.Connect();
        ASSERT_TRUE(WaitUntil([&] { return Inactive(c); }, 5000)) << cycle;
    }
    ASSERT_TRUE(WaitUntil([&] { return disconnects.load() == Cycles; }, 5000)) << disconnects.load();
    EXPECT_EQ(0, late.load());
    EXPECT_GT(messages.load(), 0);
}

} // namespace
} // namespace tessaly

namespace tessaly {
namespace {

using namespace wstest;

// An AfterDisconnect handler (run on the link's own receive thread) that reconnects,
// behind a server that drops each link right after its answer: the end is told from
// inside the connection's release, and the reconnection freed that connection (and
// its receive thread) under the code still running in it. Five reconnections, each
// link's end told once.
TEST(HxWebSocketThreads, AHandlerOnTheLinksOwnThreadReconnects) {
    std::unique_ptr<TServer> server = StartRawServer();
    ASSERT_GT(server->Port, 0);
    const std::unique_ptr<THxWebSocketClient> client = DirectClient(server->Url("/case/drop"));
    THxWebSocketClient& c = *client;
    std::atomic<int> disconnects{0};
    std::atomic<int> reconnects{0};
    std::atomic<int> failures{0};
    c.AfterDisconnect = [&](TObject*) {
        if (disconnects++ >= 5)
            return;
        try {
            c.Connect();
            ++reconnects;
        } catch (const Exception&) {
            ++failures;
        }
    };
    c.Connect();
    EXPECT_TRUE(WaitUntil([&] { return disconnects.load() >= 6 || failures.load() > 0; }, 15000));
    EXPECT_EQ(5, reconnects.load());
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(6, disconnects.load());
    c.AfterDisconnect = nullptr;
}

} // namespace
} // namespace tessaly
