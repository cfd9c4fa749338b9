// Hostile servers and proxies against the client's promises: Connect's one bound with
// a head, a proxy's answer or a TLS handshake trickled a byte at a time, retries that
// end in success, redirect chains, a server's end right behind its interim replies and
// its 101, a read that waits while the server ends, and error handlers that call back
// into the client.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "TricklePeer.h"
#include "runtime/RtlFormat.h"
#include "websocket/WebSocketTestUtil.h"

namespace tessaly {
namespace {

using namespace wstest;
using testutil::TTricklePeer;

class HxWebSocketHostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GRaw = StartRawServer().release(); }
    static void TearDownTestSuite() {
        delete GRaw;
        GRaw = nullptr;
    }
    static TServer* GRaw;
};
TServer* HxWebSocketHostile::GRaw = nullptr;

std::unique_ptr<TServer> StartTlsRawServer() {
    const auto script = SourceDir().parent_path() / "servers" / "ws_raw_server.py";
    std::vector<std::string> argv{"/usr/bin/python3", script.string()};
    for (const std::string& arg : WssCertificates().ServerArgs())
        argv.push_back(arg);
    return std::make_unique<TServer>(argv);
}

// A peer that trickles its bytes toward the client one per 0.4 s, each read's time-out
// of 1 s never reached: the server's 101 head, a proxy's answer to the CONNECT, or (as a
// relay in front of a TLS server) the TLS handshake. Connect ends at its 2 s as a whole.
TEST_F(HxWebSocketHostile, ATrickledHandshakeEndsAtConnectsTimeOut) {
    ASSERT_TRUE(WssCertificates().Ready);
    const std::unique_ptr<TServer> tls = StartTlsRawServer();
    const std::string head = "HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\nConnection: "
                             "Upgrade\\r\\nX-Filler: abcdefghijklmnopqrstuvwxyz\\r\\n\\r\\n";
    const std::string tunnel = "HTTP/1.1 200 Connection established\\r\\nX-Filler: "
                               "abcdefghijklmnopqrstuvwxyz0123456789\\r\\n\\r\\n";
    struct TRow {
        const char* Name;
        std::vector<std::string> Options;
        bool Proxy;
        bool Secure;
        const char* Error; // the start of the failure's text
    };
    const TRow rows[] = {
        {"101 head",
         {"--wait-for", "\\r\\n\\r\\n", "--send", head, "--gap", "0.4"},
         false,
         false,
         "Time-out: the reply from ws://127.0.0.1:"},
        {"proxy's 200",
         {"--wait-for", "\\r\\n\\r\\n", "--send", tunnel, "--gap", "0.4"},
         true,
         false,
         "Time-out: the proxy 127.0.0.1:"},
        {"interim replies",
         {"--wait-for", "\\r\\n\\r\\n", "--endless", "HTTP/1.1 100 Continue\\r\\n\\r\\n", "--gap", "0.4"},
         false,
         false,
         "Time-out: the reply from ws://127.0.0.1:"},
        {"TLS handshake",
         {"--to", "127.0.0.1:" + std::to_string(tls->Port), "--gap", "0.4"},
         false,
         true,
         "The TLS handshake did not end within its time-out of 2000 milliseconds"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TTricklePeer peer(row.Options);
        ASSERT_TRUE(peer.Started());
        const int port = row.Proxy ? GRaw->Port : peer.Port();
        THxWebSocketClient c(std::string(row.Secure ? "wss://localhost:" : "ws://127.0.0.1:") +
                             std::to_string(port) + "/case/open");
        c.SetEventsCallMode(ecDirectly);
        c.Options()->SetReadWriteTimeout(2);
        const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
        if (row.Secure)
            TrustStorage(c, ca.get());
        if (row.Proxy) {
            c.Proxy()->SetAddress("127.0.0.1");
            c.Proxy()->SetPort(peer.Port());
        }
        const TFailure f = ConnectFailure(c);
        EXPECT_EQ(0u, f.Message.find(row.Error)) << f.Message;
        EXPECT_GE(f.Ms, 1900);
        EXPECT_LT(f.Ms, 3500) << f.Message;
        EXPECT_EQ(sAborted, c.State());
    }
}

// Retries that end in success open the link, within the bound; a proxy's other answers
// to the CONNECT fail at once and name the proxy; redirect chains end.
TEST_F(HxWebSocketHostile, RetriesRedirectsAndProxyAnswers) {
    const std::unique_ptr<TTricklePeer> proxy407(
        new TTricklePeer({"--wait-for", "\\r\\n\\r\\n", "--send",
                          "HTTP/1.1 407 Proxy Authentication Required\\r\\nProxy-Authenticate: Basic "
                          "realm=\"p\"\\r\\nContent-Length: 0\\r\\n\\r\\n",
                          "--down", "pass", "--then", "close"}));
    const std::unique_ptr<TTricklePeer> proxyOkClose(
        new TTricklePeer({"--wait-for", "\\r\\n\\r\\n", "--send", "HTTP/1.1 200 OK\\r\\n\\r\\n", "--down",
                          "pass", "--then", "close"}));
    const std::unique_ptr<TTricklePeer> proxyOkHold(
        new TTricklePeer({"--wait-for", "\\r\\n\\r\\n", "--send", "HTTP/1.1 200 OK\\r\\n\\r\\n", "--down",
                          "pass", "--then", "hold"}));
    ASSERT_TRUE(proxy407->Started() && proxyOkClose->Started() && proxyOkHold->Started());
    struct TRow {
        std::string Path;
        int ProxyPort;
        int32_t Timeout;
        const char* Error; // a part of the failure's text; "" when it opens
        int64_t MaxMs;
    };
    const TRow rows[] = {
        // 502 twice (1 s and 2 s apart), 503 twice with Retry-After: 1, then the 101.
        {"/case/flaky_502?id=a&n=2", 0, 10, "", 5000},
        {"/case/flaky_503?id=b&n=2", 0, 10, "", 4500},
        {"/case/interim", 0, 3, "", 1500},
        {"/case/circular_a", 0, 3, "Too many redirects", 2000},
        {"/case/to_ftp", 0, 3, "to a \"ftp:\" URL is refused", 1500},
        {"/case/open", proxy407->Port(), 3, "Proxy authentication failed: the proxy 127.0.0.1:", 1500},
        {"/case/open", proxyOkClose->Port(), 3, "the peer closed it", 1500},
        {"/case/open", proxyOkHold->Port(), 2, "Time-out: no reply from ws://127.0.0.1:", 3500},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Path + " proxy " + std::to_string(row.ProxyPort));
        THxWebSocketClient c(GRaw->Url(row.Path));
        c.SetEventsCallMode(ecDirectly);
        c.Options()->SetReadWriteTimeout(row.Timeout);
        if (row.ProxyPort != 0) {
            c.Proxy()->SetAddress("127.0.0.1");
            c.Proxy()->SetPort(row.ProxyPort);
        }
        const TFailure f = ConnectFailure(c);
        const bool opens = *row.Error == 0;
        // A proxy that closes with the client's request still unread resets the
        // connection: the client may read that reset before the close, either way at once.
        const bool closed = std::string(row.Error) == "the peer closed it" &&
                            f.Message.find("Connection reset by peer") != std::string::npos;
        EXPECT_TRUE(opens ? f.Message == "connected"
                          : f.Message.find(row.Error) != std::string::npos || closed)
            << f.Message;
        EXPECT_LT(f.Ms, row.MaxMs) << f.Message;
        if (opens) {
            c.Send("x");
            TBytes data;
            THxWebSocketMessageType type = mtBinary;
            c.ReceiveMessage(data, 5000, type);
            EXPECT_EQ(Bytes("x"), data);
            c.Close();
            EXPECT_EQ(sClosed, c.State());
        } else {
            EXPECT_EQ(sAborted, c.State());
        }
    }
}

// A server that ends the connection right behind interim replies and its 101 (alone or
// with a message in the same write), over "ws:" and "wss:"; and one that ends it while
// ReceiveMessage waits. The link ends (1006) behind the message, and the wait returns
// at the end, not at its time-out.
TEST_F(HxWebSocketHostile, AnEndBehindTheAnswerOrUnderAReadIsSeen) {
    ASSERT_TRUE(WssCertificates().Ready);
    const std::unique_ptr<TServer> tls = StartTlsRawServer();
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    for (const bool secure : {false, true}) {
        for (const char* name : {"interim_drop", "interim_with_answer_drop", "late_drop"}) {
            for (int round = 0; round < 4; ++round) {
                SCOPED_TRACE(std::string(secure ? "wss " : "ws ") + name + " " + std::to_string(round));
                const std::string path = std::string("/case/") + name;
                std::atomic<int> errors{0};
                THxWebSocketClient c(secure ? "wss://localhost:" + std::to_string(tls->Port) + path
                                            : GRaw->Url(path));
                if (secure)
                    TrustStorage(c, ca.get());
                c.SetEventsCallMode(ecDirectly);
                c.OnAsyncError = [&](TObject*, const Exception&) { ++errors; };
                c.Connect();
                TBytes data;
                THxWebSocketMessageType type = mtBinary;
                if (std::string(name) == "interim_with_answer_drop") {
                    c.ReceiveMessage(data, 3000, type);
                    EXPECT_EQ(Bytes("early"), data);
                }
                const auto start = std::chrono::steady_clock::now();
                std::string error;
                try {
                    c.ReceiveMessage(data, 5000, type);
                } catch (const Exception& e) {
                    error = e.Message();
                }
                EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << error;
                EXPECT_TRUE(WaitUntil([&] { return Inactive(c); }, 3000));
                EXPECT_EQ(sAborted, c.State());
                EXPECT_EQ(1006u, c.CloseStatusCode());
                EXPECT_EQ(0, errors.load());
            }
        }
    }
}

// A server that writes 3000 numbered messages right behind its 101 and ends the TCP
// connection at once, over "wss:" without close_notify, as many servers and middleboxes
// end one. Over TLS the reader that meets the end is not the one that reads the frames:
// the link read ended while records it had decrypted still waited, and the messages in
// them were lost without a word (a few connections in a hundred). Every message comes,
// in order, before the end (1006).
TEST_F(HxWebSocketHostile, EveryMessageBeforeAnEndWithoutCloseNotifyComes) {
    ASSERT_TRUE(WssCertificates().Ready);
    const std::unique_ptr<TServer> tls = StartTlsRawServer();
    constexpr int Messages = 3000;
    // Four clients at once, as four programs beside each other: the end meets the
    // frames' reader at more moments.
    constexpr int Clients = 4;
    constexpr int Rounds = 15;
    std::mutex lock;
    std::vector<std::string> faults;
    const auto run = [&](int client) {
        // A storage of its own: a storage's list of the components it tells of its
        // end is one thread's.
        const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
        for (int round = 0; round < Rounds; ++round) {
            // The Receive road, and OnMessage on the processor's thread and on the
            // receive thread.
            const int road = (client + round) % 3;
            const std::string name = "client " + std::to_string(client) + " connection " +
                                     std::to_string(round) +
                                     (road == 0   ? " (ReceiveMessage)"
                                      : road == 1 ? " (OnMessage)"
                                                  : " (direct OnMessage)");
            THxWebSocketClient c("wss://localhost:" + std::to_string(tls->Port) + "/case/flood_drop");
            TrustStorage(c, ca.get());
            std::string fault;
            std::atomic<int> received{0};
            std::atomic<bool> disordered{false};
            const auto take = [&](const TBytes& data) {
                char expected[17];
                std::snprintf(expected, sizeof expected, "%016d", received.load());
                if (data != Bytes(expected))
                    disordered = true;
                ++received;
            };
            if (road != 0) {
                c.SetEventsCallMode(road == 1 ? ecAsynchronous : ecDirectly);
                c.OnMessage = [&](TObject*, const TBytes& data, THxWebSocketMessageType, bool) {
                    take(data);
                };
            }
            try {
                c.Connect();
                for (int i = 0; road == 0 && i <= Messages && !disordered; ++i) {
                    TBytes data;
                    THxWebSocketMessageType type = mtBinary;
                    c.ReceiveMessage(data, 5000, type);
                    take(data);
                }
            } catch (const Exception& e) {
                if (received != Messages)
                    fault = std::to_string(received) + " messages, then: " + e.Message();
            }
            if (fault.empty() && !WaitUntil([&] { return Inactive(c); }, 5000))
                fault = "the link did not end";
            // The deliveries queued before the end run after it.
            if (fault.empty() && road == 1)
                WaitUntil([&] { return received == Messages; }, 5000);
            if (fault.empty() && (received != Messages || disordered))
                fault = std::to_string(received) + (disordered ? " messages, out of order" : " messages");
            if (fault.empty() && c.CloseStatusCode() != 1006)
                fault = "close code " + std::to_string(c.CloseStatusCode());
            if (!fault.empty()) {
                std::lock_guard<std::mutex> guard(lock);
                faults.push_back(name + ": " + fault);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < Clients; ++i)
        threads.emplace_back(run, i);
    for (std::thread& t : threads)
        t.join();
    std::string all;
    for (const std::string& f : faults)
        all += f + "\n";
    EXPECT_TRUE(faults.empty()) << all;
}

// Over "wss:" a server that keeps a connection open without reading it or ending it:
// one that answered a redirect, one whose close frame came with the 101. Connect closed
// the old connection and waited for the server's answer to its closing alert with a
// read time-out of its own (2.9 s at ReadWriteTimeout 1, then failing; 15.9 s at 8), and
// waited out its time-out for the server's end behind the close handshake it had
// completed, and so it did for a 101 it refused. Over "ws:" these end at once: so they
// do over TLS.
TEST_F(HxWebSocketHostile, AConnectionLeftBehindHoldsNoConnect) {
    ASSERT_TRUE(WssCertificates().Ready);
    const std::unique_ptr<TServer> tls = StartTlsRawServer();
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    struct TRow {
        const char* Case;
        int32_t ReadWriteTimeout;
        THxWebSocketState State;         // once Connect has returned
        const char* Error = "connected"; // the start of Connect's failure
    };
    // The last two: a 101 the client refuses, and a refused handshake, each from a
    // server that then holds the connection.
    for (const TRow& row :
         {TRow{"redirect_hold", 1, sOpen}, TRow{"redirect_hold", 8, sOpen}, TRow{"close_hold", 3, sClosed},
          TRow{"wrong_accept?hold=1", 3, sAborted, "\"Sec-WebSocket-Accept\" header field"},
          TRow{"refused?hold=1", 3, sAborted, "The WebSocket handshake with"}}) {
        SCOPED_TRACE(std::string(row.Case) + " at " + std::to_string(row.ReadWriteTimeout) + " s");
        THxWebSocketClient c("wss://localhost:" + std::to_string(tls->Port) + "/case/" + row.Case);
        TrustStorage(c, ca.get());
        c.Options()->SetReadWriteTimeout(row.ReadWriteTimeout);
        const TFailure f = ConnectFailure(c);
        EXPECT_EQ(0u, f.Message.find(row.Error)) << f.Message;
        // Two TLS handshakes at most, well within the time-out (generous bounds for a
        // loaded machine; at 1 s the wait, had it come back, fails Connect itself).
        if (row.ReadWriteTimeout > 1)
            EXPECT_LT(f.Ms, std::min(row.ReadWriteTimeout * 1000 - 500, 4000));
        EXPECT_EQ(row.State, c.State());
        if (row.State == sClosed)
            EXPECT_EQ(1000u, c.CloseStatusCode());
    }
}

// A Close from OnMessage on the receive thread (direct mode) against a server that
// neither answers nor ends the connection: the handler's Close returns at once, and its
// wait for the answer keeps the read time-out, as a Close of another thread does. The
// link stayed closing (state 2) for good; it ends, aborted (1006), at the time-out. The
// handler closes at every message: against a server that still sends one every 0.2 s,
// each Close had pushed the bound out, and the link stayed closing while they came.
TEST_F(HxWebSocketHostile, AHandlersCloseEndsAtItsTimeOut) {
    ASSERT_TRUE(WssCertificates().Ready);
    const std::unique_ptr<TServer> tls = StartTlsRawServer();
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    for (const char* path : {"/case/message_hold", "/case/message_stream"}) {
        for (const bool secure : {false, true}) {
            SCOPED_TRACE(std::string(secure ? "wss " : "ws ") + path);
            THxWebSocketClient c(secure ? "wss://localhost:" + std::to_string(tls->Port) + path
                                        : GRaw->Url(path));
            if (secure)
                TrustStorage(c, ca.get());
            c.Options()->SetReadWriteTimeout(1);
            c.SetEventsCallMode(ecDirectly);
            std::atomic<int> errors{0};
            std::atomic<int64_t> closeMs{-1};
            c.OnAsyncError = [&](TObject*, const Exception&) { ++errors; };
            c.OnMessage = [&](TObject*, const TBytes&, THxWebSocketMessageType, bool) {
                const auto start = std::chrono::steady_clock::now();
                c.Close();
                const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
                closeMs = std::max(closeMs.load(), ms);
            };
            const auto start = std::chrono::steady_clock::now();
            c.Connect();
            EXPECT_TRUE(WaitUntil([&] { return closeMs >= 0; }, 5000));
            EXPECT_TRUE(WaitUntil([&] { return Inactive(c); }, 6000)) << "state " << int(c.State());
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            EXPECT_LT(closeMs.load(), 500);
            EXPECT_GE(ms, 900);
            EXPECT_EQ(sAborted, c.State());
            EXPECT_EQ(1006u, c.CloseStatusCode());
            EXPECT_EQ(0, errors.load());
        }
    }
}

// A server that answers the client's close frame and then keeps the connection, without
// close_notify, reading nothing: the link is over once the answer has come, so Close
// returns at once, over "wss:" as over "ws:". Over TLS the Close that let go of the
// connection before the receive thread did (every time an OnMessage handler was set)
// waited out the rest of its time-out for the server's answer to the closing alert.
// Freeing a client whose link is open, against a server that neither reads nor ends
// the connection, waited so for the whole read time-out.
TEST_F(HxWebSocketHostile, AnAnsweredCloseAndAFreeWaitForNothingMore) {
    ASSERT_TRUE(WssCertificates().Ready);
    const std::unique_ptr<TServer> tls = StartTlsRawServer();
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    for (const bool secure : {false, true}) {
        for (const bool free : {false, true}) {
            const std::string path = free ? "/case/message_hold" : "/case/answer_hold";
            SCOPED_TRACE(std::string(secure ? "wss" : "ws") + (free ? ", freed open" : ", Close answered"));
            auto c = std::make_unique<THxWebSocketClient>(
                secure ? "wss://localhost:" + std::to_string(tls->Port) + path : GRaw->Url(path));
            if (secure)
                TrustStorage(*c, ca.get());
            c->Options()->SetReadWriteTimeout(3);
            c->SetEventsCallMode(ecAsynchronous);
            c->OnMessage = [](TObject*, const TBytes&, THxWebSocketMessageType, bool) {};
            c->Connect();
            const auto start = std::chrono::steady_clock::now();
            if (free) {
                c.reset();
            } else {
                c->Close();
                EXPECT_EQ(sClosed, c->State());
                EXPECT_EQ(1000u, c->CloseStatusCode());
            }
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            EXPECT_LT(ms, 1500);
        }
    }
}

// Handlers the receive loop runs (ecDirectly) that call back into the client. A Close
// there waited for the server's answer that only the loop it held up reads: it ran out
// the read time-out (30 s by default) and the link read aborted (1006) though the server
// answered at once; from OnAsyncError it went out before the fault's own close, and told
// the server 1000 for a frame that broke the protocol. Abort, Send and a Receive there
// return as well.
TEST_F(HxWebSocketHostile, HandlersThatCallBackIntoTheClient) {
    struct TRow {
        const char* Path;
        const char* Action;
        THxWebSocketState State;
        uint32_t Code;    // the link's close status
        const char* Wire; // what the server read
    };
    const TRow rows[] = {
        {"/case/open", "close", sClosed, 1000, "1000"},
        // The message came with the 101: Connect's own drain runs the handler.
        {"/case/with_answer", "close", sClosed, 1000, "1000"},
        {"/case/masked", "close", sAborted, 1006, "1002"},
        {"/case/bad_utf8", "close", sAborted, 1006, "1007"},
        {"/case/opcode3", "close", sAborted, 1006, "1002"},
        {"/case/masked", "abort", sAborted, 1006, "1002"},
        {"/case/masked", "send", sAborted, 1006, "1002"},
        {"/case/masked", "receive", sAborted, 1006, "1002"},
        {"/case/reset", "close", sAborted, 1006, "?"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(std::string(row.Action) + " " + row.Path);
        const std::string action(row.Action);
        std::atomic<int> calls{0};
        std::atomic<bool> back{false};
        THxWebSocketClient* client = nullptr;
        const auto callBack = [&] {
            ++calls;
            try {
                if (action == "close")
                    client->Close();
                else if (action == "abort")
                    client->Abort();
                else if (action == "send")
                    client->Send("late");
                else {
                    TBytes data;
                    THxWebSocketMessageType type = mtBinary;
                    client->ReceiveMessage(data, 200, type);
                }
            } catch (const Exception&) {
            }
            back = true;
        };
        THxWebSocketClient c(GRaw->Url(row.Path));
        client = &c;
        c.SetEventsCallMode(ecDirectly);
        c.Options()->SetReadWriteTimeout(5);
        c.OnAsyncError = [&](TObject*, const Exception&) { callBack(); };
        c.OnMessage = [&](TObject*, const TBytes&, THxWebSocketMessageType t, bool) {
            if (t != mtClose)
                callBack();
        };
        const auto start = std::chrono::steady_clock::now();
        c.Connect();
        if (std::string(row.Path) == "/case/open")
            c.Send("hi");
        ASSERT_TRUE(WaitUntil([&] { return back.load() && Inactive(c); }, 8000)) << int(c.State());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        // The reset row: its message, then the reset that ends the close handshake.
        EXPECT_EQ(std::string(row.Path) == "/case/reset" ? 2 : 1, calls.load());
        EXPECT_EQ(row.State, c.State());
        EXPECT_EQ(row.Code, c.CloseStatusCode());
        const std::string line = GRaw->LineWith(std::string("\"case\": \"") + (row.Path + 6) + "\"");
        if (std::string(row.Wire) != "?")
            EXPECT_EQ(std::string("\"close\": ") + row.Wire,
                      line.substr(line.find("\"close\": "), 9 + strlen(row.Wire)))
                << line;
    }
}

// Close, Abort and a read of the caller's against the receive thread, which meets a
// flood of pings or of fragments and then the server's close, over "ws:" and "wss:".
TEST_F(HxWebSocketHostile, CloseAndAbortRaceTheReceiveThread) {
    ASSERT_TRUE(WssCertificates().Ready);
    const std::unique_ptr<TServer> tls = StartTlsRawServer();
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(round);
        const bool secure = round >= 8;
        const std::string path = round % 2 ? "/case/ping_flood" : "/case/many_fragments";
        THxWebSocketClient c(secure ? "wss://localhost:" + std::to_string(tls->Port) + path
                                    : GRaw->Url(path));
        if (secure)
            TrustStorage(c, ca.get());
        c.SetEventsCallMode(ecDirectly);
        c.OnAsyncError = [](TObject*, const Exception&) {};
        c.Connect();
        std::thread aborter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 8));
            try {
                c.Abort();
            } catch (const Exception&) {
            }
        });
        std::thread reader([&] {
            TBytes data;
            THxWebSocketMessageType type = mtBinary;
            try {
                c.ReceiveMessage(data, 500, type);
            } catch (const Exception&) {
            }
        });
        try {
            c.Close();
        } catch (const Exception&) {
        }
        aborter.join();
        reader.join();
        EXPECT_TRUE(WaitUntil([&] { return Inactive(c); }, 5000));
    }
}

} // namespace
} // namespace tessaly

namespace tessaly {
namespace {

using namespace wstest;

// Real proxies that cannot reach the server (a port nothing listens on) answer the
// CONNECT with an error of their own: squid with 503, tinyproxy with 500. The answer is
// the proxy's refusal, named as the proxy's and never asked again (a 503 taken for the
// server's would be retried); without the login each asks for, the refusal names the
// authentication.
TEST_F(HxWebSocketHostile, RealProxiesThatCannotReachTheServer) {
    const int closed = testutil::FreePort();
    for (const char* name : {"squid", "tinyproxy"}) {
        SCOPED_TRACE(name);
        testutil::TLoginProxyPeer proxy(name);
        ASSERT_TRUE(proxy.Ready);
        const std::string at = "127.0.0.1:" + std::to_string(proxy.Port);
        const std::string refusal =
            std::string(name) == "squid" ? "503 Service Unavailable" : "500 Unable to connect";
        for (const bool login : {true, false}) {
            THxWebSocketClient c("ws://127.0.0.1:" + std::to_string(closed) + "/");
            c.SetEventsCallMode(ecDirectly);
            c.Options()->SetReadWriteTimeout(10);
            c.Proxy()->SetAddress("127.0.0.1");
            c.Proxy()->SetPort(proxy.Port);
            if (login) {
                c.Proxy()->Credentials()->SetUserName("pu");
                c.Proxy()->Credentials()->SetPassword("pp");
            }
            const TFailure f = ConnectFailure(c);
            EXPECT_EQ(login ? "HTTP error: " + refusal + " from the HTTP proxy " + at
                            : "Proxy authentication failed: the proxy " + at +
                                  " answered 407 Proxy Authentication Required to CONNECT 127.0.0.1:" +
                                  std::to_string(closed) + " with no credentials; it asks for Basic",
                      f.Message);
            EXPECT_EQ(login ? std::atoi(refusal.c_str()) : 407, f.Code);
            EXPECT_LT(f.Ms, 3000);
            EXPECT_EQ(sAborted, c.State());
        }
    }
}

} // namespace
} // namespace tessaly

namespace tessaly {
namespace {

using namespace wstest;

// OnMessage closing the link in direct mode against npm ws and python3-websockets, over
// "ws:" and "wss:": the close handshake completes with the peer's answer (the link reads
// closed, 1000, at once), where it ran out the read time-out and read aborted. A Ping
// there fails at once, saying why, where it waited out its time-out.
TEST_F(HxWebSocketHostile, AHandlersCloseCompletesWithPeerServers) {
    ASSERT_TRUE(WssCertificates().Ready);
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    const auto dir = SourceDir();
    std::string skipped;
    for (const char* peer : {"npm ws", "python3-websockets"}) {
        if (std::string(peer) == "npm ws" && !NpmWsMissing().empty()) {
            skipped = NpmWsMissing();
            continue;
        }
        for (const bool secure : {false, true}) {
            SCOPED_TRACE(std::string(peer) + (secure ? " wss" : " ws"));
            std::vector<std::string> argv =
                std::string(peer) == "npm ws"
                    ? std::vector<std::string>{"/usr/bin/node", (dir / "ws_echo_node.js").string()}
                    : std::vector<std::string>{"/usr/bin/python3", (dir / "ws_echo_python.py").string()};
            if (secure)
                for (const std::string& arg : WssCertificates().ServerArgs())
                    argv.push_back(arg);
            TServer server(argv);
            ASSERT_GT(server.Port, 0);
            std::atomic<bool> back{false};
            THxWebSocketClient* client = nullptr;
            THxWebSocketClient c(secure ? "wss://localhost:" + std::to_string(server.Port) + "/"
                                        : server.Url("/"));
            client = &c;
            if (secure)
                TrustStorage(c, ca.get());
            c.SetEventsCallMode(ecDirectly);
            c.Options()->SetReadWriteTimeout(5);
            std::string pingError;
            c.OnMessage = [&](TObject*, const TBytes&, THxWebSocketMessageType type, bool) {
                if (type == mtClose)
                    return;
                // A Ping here waited its whole time-out for a pong nothing could read.
                try {
                    client->Ping();
                } catch (const Exception& e) {
                    pingError = e.Message();
                }
                client->Close();
                back = true;
            };
            c.Connect();
            const auto start = std::chrono::steady_clock::now();
            c.Send("hi");
            ASSERT_TRUE(WaitUntil([&] { return back.load() && Inactive(c); }, 8000)) << int(c.State());
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
            EXPECT_EQ(sClosed, c.State());
            EXPECT_EQ(1000u, c.CloseStatusCode());
            EXPECT_EQ("CLOSE 1000 ", server.LineWith("CLOSE"));
            EXPECT_EQ(HxWebSocketClientConsts::SPingOnReceiveThread, pingError);
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

} // namespace
} // namespace tessaly
