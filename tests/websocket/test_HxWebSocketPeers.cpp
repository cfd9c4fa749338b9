// The open client against servers: the raw server's protocol faults as a table (the
// client's state, close status, the close code it sent and its OnAsyncError text),
// echo rounds with python3-websockets and npm ws in every call mode, both close
// handshakes, and the interval thread: a heart-beat that tears a silent link down,
// and the watchdog's reconnections with fixed and growing delays.

#include <gtest/gtest.h>

#include <map>

#include "pki/HxCertificateStatus.h"
#include "websocket/WebSocketTestUtil.h"

namespace tessaly {
namespace {

using namespace wstest;

// The interval thread's "second" is 20 ms here.
class HxWebSocketPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        GRaw = StartRawServer().release();
        THxWSConnectionIntervalThread::SecondMs = 20;
    }
    static void TearDownTestSuite() {
        THxWSConnectionIntervalThread::SecondMs = 1000;
        delete GRaw;
        GRaw = nullptr;
    }
    static TServer* GRaw;
};
TServer* HxWebSocketPeers::GRaw = nullptr;

// What the handlers saw, under a lock (they may run on other threads).
struct TSeen {
    std::mutex Lock;
    std::vector<std::string> Errors;
    std::vector<std::pair<THxWebSocketMessageType, TBytes>> Messages;
    std::vector<THxWebSocketControlMessageType> Controls;
    TBytes Pending;
    int ConnectFails = 0;
    void Hook(THxWebSocketClient& c) {
        c.OnAsyncError = [this](TObject*, const Exception& e) {
            std::lock_guard<std::mutex> g(Lock);
            Errors.push_back(e.Message());
        };
        c.OnConnectFail = [this](TObject*) {
            std::lock_guard<std::mutex> g(Lock);
            ++ConnectFails;
        };
    }
    size_t ErrorCount() {
        std::lock_guard<std::mutex> g(Lock);
        return Errors.size();
    }
};

std::string Field(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\": ";
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return "?";
    const size_t from = at + key.size();
    const size_t end = line.find_first_of(",}", from);
    return line.substr(from, end - from);
}

// Each row: a server behaviour and the client's outcome.
TEST_F(HxWebSocketPeers, RawServerFaultTable) {
    struct TRow {
        const char* Case;
        THxWebSocketState State;
        uint32_t CloseStatus;
        const char* Sent; // the close frame's code as the server logs it
        const char* Error;
        const char* Message; // the text message received, when one is expected
    };
    const TRow rows[] = {
        {"masked", sAborted, 1006, "1002", "The client detects a masked frame from the server", nullptr},
        {"opcode3", sAborted, 1006, "1002", "Protocol error: frame type is invalid", nullptr},
        {"opcodeB", sAborted, 1006, "1002", "Protocol error: frame type is invalid", nullptr},
        {"rsv1", sAborted, 1006, "1002", "Protocol error: reserved bits are set", nullptr},
        {"ping_nofin", sAborted, 1006, "1002", "Protocol error: control frame is fragmented", nullptr},
        {"ping_126", sAborted, 1006, "1002", "Protocol error: control frame payload exceeds 125 bytes",
         nullptr},
        {"cont_first", sAborted, 1006, "1002", "Protocol error: continuation frame without a message",
         nullptr},
        {"text_in_text", sAborted, 1006, "1002",
         "Protocol error: a new message starts before the previous one ended", nullptr},
        {"len_top_bit", sAborted, 1006, "1002", "Protocol error: frame length is invalid", nullptr},
        {"too_big", sAborted, 1006, "1009", "The message exceeds the limit of 1048576 bytes", nullptr},
        {"too_big_fragments", sAborted, 1006, "1009", "The message exceeds the limit of 1048576 bytes",
         nullptr},
        {"bad_utf8", sAborted, 1006, "1007", "Invalid UTF-8 in a text message", nullptr},
        {"utf8_cut_end", sAborted, 1006, "1007", "Invalid UTF-8 in a text message", nullptr},
        {"close_bad_reason", sAborted, 1006, "1007", "Invalid UTF-8 in the close reason", nullptr},
        {"close_one_byte", sAborted, 1006, "1002", "Protocol error: close frame body of one byte", nullptr},
        {"close_1005", sAborted, 1006, "1002", "Protocol error: close code 1005 is invalid", nullptr},
        {"close_999", sAborted, 1006, "1002", "Protocol error: close code 999 is invalid", nullptr},
        {"close_1004", sAborted, 1006, "1002", "Protocol error: close code 1004 is invalid", nullptr},
        {"close_empty", sClosed, 1005, "\"empty\"", "", nullptr},
        {"close_4000", sClosed, 4000, "4000", "", nullptr},
        {"close_bye", sClosed, 1000, "1000", "", nullptr},
        // A character split across two fragments is checked whole.
        {"utf8_straddle", sClosed, 1000, "1000", "", "caf\xC3\xA9"},
        {"dribble", sClosed, 1000, "1000", "", "hello"},
        {"with_answer", sClosed, 1000, "1000", "", "early"},
        {"drop", sAborted, 1006, "null", nullptr, nullptr},
        // Pings (answered) and an unasked pong between the fragments of one message,
        // empty fragments among them: one whole message.
        {"ping_between_fragments", sClosed, 1000, "1000", "", "abcd"},
        {"empty_fragments_text", sClosed, 1000, "1000", "", ""},
        // Text broken only where two fragments meet, and control frames out of shape.
        {"utf8_split_bad", sAborted, 1006, "1007", "Invalid UTF-8 in a text message", nullptr},
        {"utf8_split_overlong", sAborted, 1006, "1007", "Invalid UTF-8 in a text message", nullptr},
        {"utf8_split_surrogate", sAborted, 1006, "1007", "Invalid UTF-8 in a text message", nullptr},
        {"utf8_split_cut", sAborted, 1006, "1007", "Invalid UTF-8 in a text message", nullptr},
        {"close_fragmented", sAborted, 1006, "1002", "Protocol error: control frame is fragmented", nullptr},
        {"pong_126", sAborted, 1006, "1002", "Protocol error: control frame payload exceeds 125 bytes",
         nullptr},
        {"close_126", sAborted, 1006, "1002", "Protocol error: control frame payload exceeds 125 bytes",
         nullptr},
        {"binary_cont_text", sAborted, 1006, "1002",
         "Protocol error: a new message starts before the previous one ended", nullptr},
        // The server's close inside a message: the part is never a message.
        {"close_inside_fragments", sClosed, 1000, "1000", "", nullptr},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Case);
        TSeen seen;
        THxWebSocketClient c(GRaw->Url(std::string("/case/") + row.Case));
        c.SetEventsCallMode(ecDirectly);
        c.Options()->SetMaxMessageSize(1 << 20);
        seen.Hook(c);
        c.Connect();
        ASSERT_TRUE(WaitUntil([&] { return Inactive(c); }));
        const std::string line = GRaw->LineWith("\"case\": \"" + std::string(row.Case) + "\"");
        EXPECT_EQ(row.Sent, Field(line, "close")) << line;
        EXPECT_EQ(row.State, c.State());
        EXPECT_EQ(row.CloseStatus, c.CloseStatusCode());
        if (row.Error) {
            const std::vector<std::string> expected =
                *row.Error ? std::vector<std::string>{row.Error} : std::vector<std::string>{};
            EXPECT_EQ(expected, seen.Errors);
        }
        if (row.Message) {
            TBytes data;
            THxWebSocketMessageType type = mtBinary;
            c.ReceiveMessage(data, 1000, type);
            EXPECT_EQ(mtText, type);
            EXPECT_EQ(Bytes(row.Message), data);
        }
        if (std::string(row.Case) == "ping_between_fragments")
            EXPECT_EQ("2", Field(line, "pongs")) << line;
        if (std::string(row.Case) == "close_inside_fragments") {
            EXPECT_EQ("mid", c.CloseStatusDescription());
            TBytes data;
            THxWebSocketMessageType type = mtBinary;
            std::string error;
            try {
                c.ReceiveMessage(data, 1000, type);
            } catch (const Exception& e) {
                error = e.Message();
            }
            EXPECT_EQ("The link ended inside a message: its 3 bytes received are dropped", error);
            c.ReceiveMessage(data, 1000, type);
            EXPECT_EQ(mtClose, type);
        }
        if (std::string(row.Case) == "close_bye") {
            EXPECT_EQ("bye", c.CloseStatusDescription());
            TBytes data;
            THxWebSocketMessageType type = mtBinary;
            c.ReceiveMessage(data, 1000, type);
            EXPECT_EQ(mtClose, type);
            EXPECT_EQ((TBytes{0x03, 0xE8, 0x62, 0x79, 0x65}), data);
        }
    }
}

// A server that closes right behind its answer, and a Connect slow to read what came
// with the answer: the receive thread completes the close handshake, lets the read go
// and closes the socket, while the drain starts to read it (a read there failed with
// "Socket not connected", reported as an error event of a clean close). The drain now
// finds the link over and reads nothing. The hook holds the drain until the close
// handshake has completed, then a little longer, from 12 to 72 microseconds by round,
// to meet the socket's close at different points (before the mend about one round in
// eight showed the error, here and under ThreadSanitizer, and most runs of sixteen
// rounds did). The server sends its close a moment after the answer, so that the
// receive thread reads it rather than the drain; a round where the two still came in
// one read has nothing to race.
TEST_F(HxWebSocketPeers, CleanCloseBeforeTheDrainRaisesNoError) {
    int raced = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int round = 0; round < 24 && raced < 16 && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE(round);
        TSeen seen;
        THxWebSocketClient c(GRaw->Url("/case/close_late"));
        c.SetEventsCallMode(ecDirectly);
        seen.Hook(c);
        const auto pause = std::chrono::microseconds(12 + 4 * (round % 16));
        c.BeforeDrainHook = [&] {
            // Spun, not slept: the close follows within microseconds.
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (c.State() != sClosed && std::chrono::steady_clock::now() < end) {
            }
            if (c.State() != sClosed)
                return;
            ++raced;
            const auto until = std::chrono::steady_clock::now() + pause;
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        c.Connect();
        ASSERT_TRUE(WaitUntil([&] { return Inactive(c); }));
        const std::string line = GRaw->LineWith("\"case\": \"close_late\"");
        EXPECT_EQ("\"empty\"", Field(line, "close")) << line;
        EXPECT_EQ(sClosed, c.State());
        EXPECT_EQ(1005u, c.CloseStatusCode());
        std::lock_guard<std::mutex> g(seen.Lock);
        ASSERT_EQ(std::vector<std::string>{}, seen.Errors);
    }
    EXPECT_LT(0, raced);
}

// 10,000 pings get 10,000 pongs; the notifications kept stay bounded.
TEST_F(HxWebSocketPeers, PingFlood) {
    THxWebSocketClient c(GRaw->Url("/case/ping_flood"));
    c.SetEventsCallMode(ecDirectly);
    c.Connect();
    ASSERT_TRUE(WaitUntil([&] { return Inactive(c); }, 60000));
    const std::string line = GRaw->LineWith("\"case\": \"ping_flood\"");
    EXPECT_EQ("10000", Field(line, "pongs"));
    EXPECT_EQ(sClosed, c.State());
    EXPECT_EQ(1024u, c.PendingControlMessageCount());
}

// A server that stops reading: one that floods pings until the client's pongs fill the
// connection (from the write after its answer, or from the answer's own write, which
// Connect reads), and one that only answers while a 64 MiB message goes out. Every
// write ends within ReadWriteTimeout (2 s): the link is aborted (1006) and Connect,
// Send, Close and the destructor each return while the server still holds the
// connection (60 s). Before, each waited until the server let go. The bound carries a
// margin for a loaded two-core machine.
void ServerReadsNothingRounds(const std::string& base, const std::vector<std::string>& cases, TServer& server,
                              THxStorage* ca) {
    const auto bound = std::chrono::seconds(2 + 10);
    for (const std::string& name : cases) {
        SCOPED_TRACE(base + name);
        TSeen seen;
        auto c = std::make_unique<THxWebSocketClient>(base + "/case/" + name);
        if (ca)
            TrustStorage(*c, ca);
        c->SetEventsCallMode(ecDirectly);
        c->Options()->SetReadWriteTimeout(2);
        seen.Hook(*c);
        const auto timed = [](const std::function<void()>& call) {
            const auto start = std::chrono::steady_clock::now();
            std::string error;
            try {
                call();
            } catch (const Exception& e) {
                error = e.Message();
            }
            return std::make_pair(std::chrono::steady_clock::now() - start, error);
        };
        const auto connected = timed([&] { c->Connect(); });
        EXPECT_LT(connected.first, bound) << connected.second;
        ASSERT_NE("", server.LineWith("{\"stalled\": \"" + name + "\"}", 60000));
        const std::string timeOut =
            "Sending to the server did not complete within the time-out of 2 s; the connection is aborted";
        if (name == "noread") {
            const TBytes big(64 * 1024 * 1024, 0x41);
            const auto sent =
                timed([&] { c->Send(big, 0, static_cast<int32_t>(big.size()), mtBinary, true); });
            EXPECT_LT(sent.first, bound);
            EXPECT_EQ(timeOut, sent.second);
            EXPECT_EQ(sAborted, c->State());
        } else {
            const auto closed = timed([&] { c->Close(csNormalClosure, "bye"); });
            EXPECT_LT(closed.first, bound) << closed.second;
        }
        EXPECT_TRUE(WaitUntil([&] { return c->State() == sAborted; }, 10000));
        EXPECT_EQ(1006u, c->CloseStatusCode());
        // No close came from the server, so the link has no reason ("bye" is ours).
        EXPECT_EQ("", c->CloseStatusDescription());
        const auto destroyed = timed([&] { c.reset(); });
        EXPECT_LT(destroyed.first, bound);
        // The pongs' own time-out is the one error event: the Close or Send that met the
        // aborted link reports nothing more.
        std::lock_guard<std::mutex> g(seen.Lock);
        EXPECT_LE(seen.Errors.size(), 1u);
        for (const std::string& error : seen.Errors)
            EXPECT_EQ(timeOut, error);
    }
}

TEST_F(HxWebSocketPeers, AServerThatReadsNothingHoldsNoCallPastTheTimeOut) {
    ServerReadsNothingRounds("ws://127.0.0.1:" + std::to_string(GRaw->Port),
                             {"ping_flood_stall", "ping_flood_stall_early", "noread"}, *GRaw, nullptr);
}

// Over TLS the write is ended beneath the TLS client (its socket shut down first, so
// its closing alert cannot block either).
TEST_F(HxWebSocketPeers, AServerThatReadsNothingHoldsNoCallPastTheTimeOutOverTls) {
    ASSERT_TRUE(WssCertificates().Ready);
    const auto script = SourceDir().parent_path() / "servers" / "ws_raw_server.py";
    std::vector<std::string> argv{"/usr/bin/python3", script.string()};
    for (const std::string& arg : WssCertificates().ServerArgs())
        argv.push_back(arg);
    TServer server(argv);
    ASSERT_GT(server.Port, 0);
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    ServerReadsNothingRounds("wss://localhost:" + std::to_string(server.Port), {"ping_flood_stall", "noread"},
                             server, ca.get());
}

// A server that answers and then reads and sends nothing: Close (its close frame fits
// the socket buffers, the server's close never comes) returns within ReadWriteTimeout,
// over ws and over wss alike, and Abort at once. Over TLS the closing alert and the wait
// for the server's answer to it took a time-out of their own: Close took twice the
// time-out, Abort once.
TEST_F(HxWebSocketPeers, CloseAndAbortOfASilentServerEndWithinTheTimeOut) {
    ASSERT_TRUE(WssCertificates().Ready);
    const auto script = SourceDir().parent_path() / "servers" / "ws_raw_server.py";
    std::vector<std::string> argv{"/usr/bin/python3", script.string()};
    for (const std::string& arg : WssCertificates().ServerArgs())
        argv.push_back(arg);
    TServer tls(argv);
    ASSERT_GT(tls.Port, 0);
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    struct TRoad {
        std::string Base;
        TServer* Server;
        THxStorage* Ca;
    };
    const std::vector<TRoad> roads{{"ws://127.0.0.1:" + std::to_string(GRaw->Port), GRaw, nullptr},
                                   {"wss://localhost:" + std::to_string(tls.Port), &tls, ca.get()}};
    for (const TRoad& road : roads) {
        for (const bool abort : {false, true}) {
            SCOPED_TRACE(road.Base + (abort ? " Abort" : " Close"));
            THxWebSocketClient c(road.Base + "/case/noread");
            if (road.Ca)
                TrustStorage(c, road.Ca);
            c.SetEventsCallMode(ecDirectly);
            c.Options()->SetReadWriteTimeout(2);
            c.Connect();
            ASSERT_NE("", road.Server->LineWith("{\"stalled\": \"noread\"}", 60000));
            const auto start = std::chrono::steady_clock::now();
            try {
                if (abort)
                    c.Abort();
                else
                    c.Close(csNormalClosure, "bye");
            } catch (const Exception&) {
            }
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_LT(took, std::chrono::seconds(abort ? 1 : 3));
            EXPECT_TRUE(WaitUntil([&] { return Inactive(c); }, 5000));
        }
    }
}

// A server that resets the TCP connection (no close frame, no TLS close_notify) is a
// failure of the link both roads report through OnAsyncError, after the message that
// came before it; the link reads 1006. Before, only "ws:" reported it.
TEST_F(HxWebSocketPeers, ATcpResetIsReportedOverWsAndWss) {
    ASSERT_TRUE(WssCertificates().Ready);
    const auto script = SourceDir().parent_path() / "servers" / "ws_raw_server.py";
    std::vector<std::string> argv{"/usr/bin/python3", script.string()};
    for (const std::string& arg : WssCertificates().ServerArgs())
        argv.push_back(arg);
    TServer tlsServer(argv);
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss:" : "ws:");
        TSeen seen;
        THxWebSocketClient c(secure ? "wss://localhost:" + std::to_string(tlsServer.Port) + "/case/reset"
                                    : GRaw->Url("/case/reset"));
        if (secure)
            TrustStorage(c, ca.get());
        c.SetEventsCallMode(ecDirectly);
        seen.Hook(c);
        c.Connect();
        ASSERT_TRUE(WaitUntil([&] { return Inactive(c); }));
        EXPECT_EQ(sAborted, c.State());
        EXPECT_EQ(1006u, c.CloseStatusCode());
        EXPECT_TRUE(WaitUntil([&] { return seen.ErrorCount() > 0; }, 5000));
        {
            std::lock_guard<std::mutex> g(seen.Lock);
            ASSERT_EQ(1u, seen.Errors.size());
            EXPECT_NE(std::string::npos, seen.Errors[0].find("reset")) << seen.Errors[0];
        }
        TBytes data;
        THxWebSocketMessageType type = mtBinary;
        c.ReceiveMessage(data, 1000, type);
        EXPECT_EQ(Bytes("before"), data);
    }
}

// A frame that breaks the protocol in the same write as the answer (over "wss:" the
// same TLS record), and a message a moment later: the client fails the link with 1002
// and reads nothing more of the server's, neither the message nor the close that
// answers its own, so the link reads 1006 on both roads. Over "wss:" the client went on
// reading while its closing alert waited for the server's end: it delivered "after" and
// took the server's 1000 for the link's status.
TEST_F(HxWebSocketPeers, NothingIsReadAfterTheClientFailsTheLink) {
    ASSERT_TRUE(WssCertificates().Ready);
    const auto script = SourceDir().parent_path() / "servers" / "ws_raw_server.py";
    std::vector<std::string> argv{"/usr/bin/python3", script.string()};
    for (const std::string& arg : WssCertificates().ServerArgs())
        argv.push_back(arg);
    TServer tlsServer(argv);
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss:" : "ws:");
        TServer& server = secure ? tlsServer : *GRaw;
        TSeen seen;
        // On the heap: the locks of a client on the stack share their addresses with those
        // of another test's client, whose lock order the thread sanitizer then joins
        // with this one's (it never sees a std::mutex destroyed).
        const auto client = std::make_unique<THxWebSocketClient>(
            secure ? "wss://localhost:" + std::to_string(tlsServer.Port) + "/case/fault_with_answer"
                   : GRaw->Url("/case/fault_with_answer"));
        THxWebSocketClient& c = *client;
        if (secure)
            TrustStorage(c, ca.get());
        c.SetEventsCallMode(ecDirectly);
        seen.Hook(c);
        c.Connect();
        ASSERT_TRUE(WaitUntil([&] { return Inactive(c); }));
        const std::string line = server.LineWith("\"case\": \"fault_with_answer\"");
        EXPECT_EQ("1002", Field(line, "close")) << line;
        EXPECT_EQ(sAborted, c.State());
        EXPECT_EQ(1006u, c.CloseStatusCode());
        {
            std::lock_guard<std::mutex> g(seen.Lock);
            EXPECT_EQ(std::vector<std::string>{"The client detects a masked frame from the server"},
                      seen.Errors);
        }
        TBytes data;
        THxWebSocketMessageType type = mtBinary;
        std::string error;
        try {
            c.ReceiveMessage(data, 1000, type);
        } catch (const Exception& e) {
            error = e.Message();
        }
        EXPECT_EQ("No message is waiting to be read", error) << std::string(data.begin(), data.end());
    }
}

// A server that writes forty messages behind its close frame: none of them reaches the
// application, and the server's code and reason stay the link's, also when the
// application answers the close itself with a reason of its own. Before, all forty
// were delivered and the reason was '' in about half of such runs.
TEST_F(HxWebSocketPeers, NothingBehindTheServersCloseFrameIsDelivered) {
    for (int round = 0; round < 12; ++round) {
        const bool answer = round % 2 == 1;
        SCOPED_TRACE(round);
        TSeen seen;
        THxWebSocketClient c(GRaw->Url("/case/close_then_data"));
        c.SetEventsCallMode(ecDirectly);
        seen.Hook(c);
        c.Connect();
        if (answer) {
            TBytes data;
            THxWebSocketMessageType type = mtBinary;
            c.ReceiveMessage(data, 10000, type);
            EXPECT_EQ(mtClose, type);
            try {
                c.Close(csNormalClosure, "mine");
            } catch (const Exception&) {
                // The close may already be complete.
            }
        }
        ASSERT_TRUE(WaitUntil([&] { return Inactive(c); }));
        const std::string line = GRaw->LineWith("\"case\": \"close_then_data\"");
        EXPECT_EQ("1000", Field(line, "close")) << line;
        EXPECT_EQ(sClosed, c.State());
        EXPECT_EQ(1000u, c.CloseStatusCode());
        EXPECT_EQ("bye", c.CloseStatusDescription());
        EXPECT_EQ(answer ? 0u : 1u, c.ReceivedFrameCount());
        if (!answer) {
            TBytes data;
            THxWebSocketMessageType type = mtBinary;
            c.ReceiveMessage(data, 1000, type);
            EXPECT_EQ(mtClose, type);
        }
        std::lock_guard<std::mutex> g(seen.Lock);
        EXPECT_EQ(std::vector<std::string>{}, seen.Errors);
    }
}

// A million empty continuation frames: past MaxMessageFragments frames in one message
// the client closes with 1009, whether frames are queued or handed to a handler, and
// the queue holds one frame for the message meanwhile.
TEST_F(HxWebSocketPeers, EmptyFragmentFloodClosesWith1009) {
    for (const bool useHandler : {false, true}) {
        SCOPED_TRACE(useHandler);
        TSeen seen;
        std::atomic<int64_t> calls{0};
        THxWebSocketClient c(GRaw->Url("/case/empty_fragments"));
        c.SetEventsCallMode(ecDirectly);
        seen.Hook(c);
        if (useHandler)
            c.OnMessage = [&](TObject*, const TBytes&, THxWebSocketMessageType, bool) { ++calls; };
        c.Connect();
        size_t most = 0;
        ASSERT_TRUE(WaitUntil(
            [&] {
                most = std::max(most, c.ReceivedFrameCount());
                return Inactive(c);
            },
            30000));
        const std::string line = GRaw->LineWith("\"case\": \"empty_fragments\"");
        EXPECT_EQ("1009", Field(line, "close")) << line;
        EXPECT_EQ(std::vector<std::string>{"The message exceeds the limit of 65536 fragments"}, seen.Errors);
        EXPECT_LE(std::max(most, c.ReceivedFrameCount()), 1u);
        EXPECT_EQ(useHandler ? MaxMessageFragments : 0, calls.load());
    }
}

// A message in 50,000 frames is one queued frame, read back whole.
TEST_F(HxWebSocketPeers, MessageInManyFramesIsQueuedAsOne) {
    THxWebSocketClient c(GRaw->Url("/case/many_fragments"));
    c.SetEventsCallMode(ecDirectly);
    c.Connect();
    ASSERT_TRUE(WaitUntil([&] { return Inactive(c); }));
    EXPECT_EQ(sClosed, c.State());
    EXPECT_EQ(2u, c.ReceivedFrameCount()); // the message and the close
    TBytes data;
    THxWebSocketMessageType type = mtText;
    c.ReceiveMessage(data, 1000, type);
    TBytes expected(50000, 'y');
    expected.front() = 'x';
    expected.back() = 'z';
    EXPECT_EQ(mtBinary, type);
    EXPECT_EQ(expected, data);
}

// One client's echo round: text, binary, empty, 70,000 bytes, a message in fragments
// of MaxFragmentSize, one sent fragment by fragment, a ping both ways, then the close
// the caller asks for.
void EchoRound(THxWebSocketClient& c, TSeen& seen, bool useHandler) {
    const std::vector<std::pair<THxWebSocketMessageType, TBytes>> messages = {
        {mtText, Bytes("hello \xC3\xA9")}, {mtBinary, TBytes{0, 1, 2, 255}}, {mtText, TBytes()},
        {mtBinary, TBytes(70000, 0x5A)},   {mtBinary, TBytes(2500, 0x11)},   {mtText, Bytes("one two three")},
    };
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto& [type, data] = messages[i];
        c.Options()->SetMaxFragmentSize(i == 4 ? 1000 : 0);
        if (i == 5) {
            c.Send(data, 0, 4, type, false);
            c.Send(data, 4, 4, type, false);
            c.Send(data, 8, static_cast<int32_t>(data.size()) - 8, type, true);
        } else {
            c.Send(data, 0, static_cast<int32_t>(data.size()), type, true);
        }
    }
    c.Ping(Bytes("are you there"));
    c.Send("ping-me");
    std::vector<std::pair<THxWebSocketMessageType, TBytes>> got;
    if (useHandler) {
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> g(seen.Lock);
            return seen.Messages.size() >= messages.size();
        }));
        std::lock_guard<std::mutex> g(seen.Lock);
        got.assign(seen.Messages.begin(), seen.Messages.begin() + static_cast<long>(messages.size()));
    } else {
        for (size_t i = 0; i < messages.size(); ++i) {
            TBytes data;
            THxWebSocketMessageType type = mtClose;
            c.ReceiveMessage(data, 10000, type);
            got.emplace_back(type, data);
        }
    }
    EXPECT_EQ(messages, got);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(seen.Lock);
        return std::find(seen.Controls.begin(), seen.Controls.end(), cmtPing) != seen.Controls.end();
    }));
}

// Over "ws:" and over "wss:" (the servers' certificate checked against the test CA).
TEST_F(HxWebSocketPeers, EchoWithPeerServersInEveryCallMode) {
    ASSERT_TRUE(WssCertificates().Ready);
    const auto dir = SourceDir();
    const std::vector<std::pair<const char*, std::vector<std::string>>> peers = {
        {"python3-websockets", {"/usr/bin/python3", (dir / "ws_echo_python.py").string()}},
        {"npm ws", {"/usr/bin/node", (dir / "ws_echo_node.js").string()}},
    };
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    std::string skipped;
    for (const auto& [peer, plainArgv] : peers) {
        if (std::string(peer) == "npm ws" && !NpmWsMissing().empty()) {
            skipped = NpmWsMissing();
            continue;
        }
        for (const bool secure : {false, true}) {
            SCOPED_TRACE(std::string(peer) + (secure ? " wss:" : " ws:"));
            std::vector<std::string> argv = plainArgv;
            if (secure)
                for (const std::string& arg : WssCertificates().ServerArgs())
                    argv.push_back(arg);
            TServer server(argv);
            ASSERT_GT(server.Port, 0);
            const std::string url =
                secure ? "wss://localhost:" + std::to_string(server.Port) + "/" : server.Url("/");
            struct TMode {
                THxEventCallMode Mode;
                bool Handler;
            };
            for (const TMode mode :
                 {TMode{ecDirectly, true}, TMode{ecAsynchronous, true}, TMode{ecSynchronous, false}}) {
                SCOPED_TRACE(static_cast<int>(mode.Mode));
                for (const bool serverCloses : {false, true}) {
                    TSeen seen;
                    THxWebSocketClient c(url);
                    TrustStorage(c, ca.get());
                    c.SetEventsCallMode(mode.Mode);
                    seen.Hook(c);
                    if (mode.Handler)
                        c.OnMessage = [&seen](TObject*, const TBytes& data, THxWebSocketMessageType type,
                                              bool eom) {
                            std::lock_guard<std::mutex> g(seen.Lock);
                            // Fragments of one message arrive one call each.
                            seen.Pending.insert(seen.Pending.end(), data.begin(), data.end());
                            if (eom) {
                                seen.Messages.emplace_back(type, seen.Pending);
                                seen.Pending.clear();
                            }
                        };
                    c.OnControlMessage = [&seen](TObject*, THxWebSocketControlMessageType t) {
                        std::lock_guard<std::mutex> g(seen.Lock);
                        seen.Controls.push_back(t);
                    };
                    c.Connect();
                    EXPECT_EQ(secure, c.GetIsSecure());
                    EchoRound(c, seen, mode.Handler);
                    if (serverCloses) {
                        c.Send("close-me");
                        ASSERT_TRUE(WaitUntil([&] { return Inactive(c); }));
                        EXPECT_EQ(sClosed, c.State());
                        EXPECT_EQ(4000u, c.CloseStatusCode());
                        EXPECT_EQ("bye", c.CloseStatusDescription());
                        EXPECT_EQ("CLOSE 4000 bye", server.LineWith("CLOSE"));
                    } else {
                        c.Close(csNormalClosure, "done");
                        EXPECT_EQ(sClosed, c.State());
                        EXPECT_EQ("CLOSE 1000 done", server.LineWith("CLOSE"));
                    }
                    EXPECT_EQ(0u, seen.ErrorCount()) << (seen.Errors.empty() ? "" : seen.Errors[0]);
                }
            }
            EXPECT_EQ(std::string::npos, server.Seen().find("ERROR")) << server.Seen();
            EXPECT_EQ(std::string::npos, server.Seen().find("TLSFAIL")) << server.Seen();
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

// "wss:" checks the server's certificate and name by default: an unknown root and a
// name the certificate does not carry fail the TLS handshake (the server sees it fail,
// no request reaches it) and leave the client aborted; TrustServerCertificate lets
// both through.
TEST_F(HxWebSocketPeers, WssChecksTheServerCertificateByDefault) {
    ASSERT_TRUE(WssCertificates().Ready);
    if (const std::string why = NpmWsMissing(); !why.empty())
        GTEST_SKIP() << why;
    std::vector<std::string> argv{"/usr/bin/node", (SourceDir() / "ws_echo_node.js").string()};
    for (const std::string& arg : WssCertificates().ServerArgs())
        argv.push_back(arg);
    TServer server(argv);
    ASSERT_GT(server.Port, 0);
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    struct TRow {
        const char* Name;
        const char* Host;
        bool TrustCa;
        bool TrustServer;
        THxErrorCode Error;
    };
    const TRow rows[] = {
        {"trusted CA, the certificate's name", "localhost", true, false, seSuccess},
        {"unknown root", "localhost", false, false, CertificateStatusErrorCodes[csUntrustedRoot]},
        {"a name the certificate lacks", "127.0.0.1", true, false,
         CertificateStatusErrorCodes[csInvalidSubjectName]},
        {"trust flag, unknown root", "localhost", false, true, seSuccess},
        {"trust flag, a name the certificate lacks", "127.0.0.1", false, true, seSuccess},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        THxWebSocketClient c("wss://" + std::string(row.Host) + ":" + std::to_string(server.Port) + "/");
        c.SetEventsCallMode(ecDirectly);
        if (row.TrustCa)
            TrustStorage(c, ca.get());
        c.SSLOptions()->TrustServerCertificate = row.TrustServer;
        if (row.Error == seSuccess) {
            c.Connect();
            EXPECT_TRUE(c.GetIsSecure());
            c.Send("over TLS");
            THxWebSocketMessageType type;
            TBytes data;
            c.ReceiveMessage(data, 10000, type);
            EXPECT_EQ(Bytes("over TLS"), data);
            c.Close();
            EXPECT_EQ("CLOSE 1000 ", server.LineWith("CLOSE"));
            continue;
        }
        THxErrorCode error = seSuccess;
        try {
            c.Connect();
        } catch (const EHxError& e) {
            error = e.ErrorCode();
        } catch (const Exception& e) {
            ADD_FAILURE() << e.Message();
        }
        EXPECT_EQ(row.Error, error);
        EXPECT_EQ(sAborted, c.State());
        EXPECT_NE("", server.LineWith("TLSFAIL"));
    }
    EXPECT_EQ(std::string::npos, server.Seen().find("ERROR")) << server.Seen();
}

TEST(HxWebSocketIntervalThread, PingPendingAllowsOneWrap) {
    EXPECT_FALSE(THxWSConnectionIntervalThread::PingPending(0xFFFFF000u, 0x00000800u));
    EXPECT_TRUE(THxWSConnectionIntervalThread::PingPending(0xFFFFF000u, 0));
    EXPECT_TRUE(THxWSConnectionIntervalThread::PingPending(100, 50));
    EXPECT_FALSE(THxWSConnectionIntervalThread::PingPending(100, 100));
    EXPECT_FALSE(THxWSConnectionIntervalThread::PingPending(0, 0));
}

// A thread terminated at once (before it has run, most of the time) counts as finished
// as soon as it has ended. The loop is bounded; each wait guards only against a hang.
TEST(HxWebSocketIntervalThread, TerminatedAtOnceItEndsFinished) {
    THxWebSocketClient c("ws://127.0.0.1:9/");
    for (int i = 0; i < 200; ++i) {
        THxWSConnectionIntervalThread thread(&c);
        thread.Terminate();
        ASSERT_TRUE(thread.WaitFor(10000)) << i;
        ASSERT_TRUE(thread.IsFinished()) << i;
    }
}

// Timeout 3, Interval 1: pings go out every step, none is answered, and the link is
// torn down with an empty close body; the time-out itself raises no error. Steps are
// counted, not timed (a loaded machine wakes the thread late, and fewer steps then fit
// in the time-out): with a "second" far too long to time anything out, each wake-up of
// the interval thread is a step, and the server tells every ping it gets in a text
// message (never a pong). After three pings the second is 20 ms again and the time-out
// ends the link.
TEST_F(HxWebSocketPeers, HeartBeatTearsASilentLinkDown) {
    struct TRestoreSecond {
        ~TRestoreSecond() { THxWSConnectionIntervalThread::SecondMs = 20; }
    } restore;
    THxWSConnectionIntervalThread::SecondMs = 600000;
    TSeen seen;
    THxWebSocketClient c(GRaw->Url("/case/silent_count"));
    c.SetEventsCallMode(ecDirectly);
    seen.Hook(c);
    c.HeartBeatOptions()->SetEnabled(true);
    c.HeartBeatOptions()->SetInterval(1);
    c.HeartBeatOptions()->SetTimeout(3);
    // Connect wakes the thread for the first step.
    c.Connect();
    for (int ping = 1; ping <= 3; ++ping) {
        TBytes data;
        THxWebSocketMessageType type = mtBinary;
        c.ReceiveMessage(data, 10000, type);
        ASSERT_EQ(mtText, type);
        ASSERT_EQ(Bytes(std::to_string(ping)), data);
        ASSERT_EQ(sOpen, c.State());
        if (ping < 3)
            c.IntervalThread()->Wake();
    }
    THxWSConnectionIntervalThread::SecondMs = 20;
    c.IntervalThread()->Wake();
    ASSERT_TRUE(WaitUntil([&] { return Inactive(c); }));
    const std::string line = GRaw->LineWith("\"case\": \"silent_count\"");
    EXPECT_EQ("\"empty\"", Field(line, "close")) << line;
    EXPECT_LE(3, std::atoi(Field(line, "pings").c_str())) << line;
    EXPECT_EQ(1006u, c.CloseStatusCode());
    EXPECT_EQ(0u, seen.ErrorCount());
}

// A close by the server or by the application is not followed by a reconnection.
TEST_F(HxWebSocketPeers, WatchDogLeavesAClosedLinkClosed) {
    for (const bool serverCloses : {true, false}) {
        SCOPED_TRACE(serverCloses);
        THxWebSocketClient c(GRaw->Url(serverCloses ? "/case/close_bye" : "/case/open"));
        c.SetEventsCallMode(ecDirectly);
        c.WatchDogOptions()->SetEnabled(true);
        c.WatchDogOptions()->SetInterval(0);
        c.Connect();
        if (!serverCloses)
            c.Close();
        ASSERT_TRUE(WaitUntil([&] { return Inactive(c); }));
        ASSERT_TRUE(WaitUntil([&] { return c.IntervalThread()->IsFinished(); }));
        EXPECT_EQ(sClosed, c.State());
    }
}

// Attempts 3 against a server that has gone: three errors, one OnConnectFail, and the
// thread ends. With a negative Interval the delays start random and grow by half.
TEST_F(HxWebSocketPeers, WatchDogGivesUpAfterItsAttempts) {
    for (const int interval : {1, -1}) {
        SCOPED_TRACE(interval);
        std::mutex lock;
        std::vector<uint32_t> delays;
        THxWSConnectionIntervalThread::DelayHook = [&](uint32_t ms) {
            std::lock_guard<std::mutex> g(lock);
            delays.push_back(ms);
        };
        TSeen seen;
        auto gone = StartRawServer();
        // On the heap, as above.
        const auto client = std::make_unique<THxWebSocketClient>(gone->Url("/case/open"));
        THxWebSocketClient& c = *client;
        c.SetEventsCallMode(ecDirectly);
        seen.Hook(c);
        c.WatchDogOptions()->SetEnabled(true);
        c.WatchDogOptions()->SetAttempts(3);
        c.WatchDogOptions()->SetInterval(interval);
        c.Connect();
        const std::string firstKey = c.SecWebSocketKey();
        gone.reset();
        ASSERT_TRUE(WaitUntil([&] { return c.IntervalThread()->IsFinished(); }, 30000));
        THxWSConnectionIntervalThread::DelayHook = nullptr;
        EXPECT_EQ(sAborted, c.State());
        EXPECT_EQ(3u, seen.ErrorCount());
        EXPECT_EQ(1, seen.ConnectFails);
        // The first delay, then one after each of the first two failures.
        ASSERT_EQ(3u, delays.size());
        if (interval > 0) {
            EXPECT_EQ((std::vector<uint32_t>{20, 20, 20}), delays);
        } else {
            EXPECT_GE(delays[0], 1u);
            EXPECT_LE(delays[0], 100u);
            EXPECT_EQ(delays[0] + delays[0] / 2, delays[1]);
            EXPECT_EQ(delays[1] + delays[1] / 2, delays[2]);
        }
        EXPECT_NE(firstKey, c.SecWebSocketKey());
    }
}

// A watchdog reconnects a dropped link with a key of its own for every attempt.
TEST_F(HxWebSocketPeers, WatchDogReconnectsWithFreshKeys) {
    auto c = std::make_unique<THxWebSocketClient>(GRaw->Url("/case/drop"));
    c->SetEventsCallMode(ecDirectly);
    c->WatchDogOptions()->SetEnabled(true);
    c->WatchDogOptions()->SetInterval(0);
    c->Connect();
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        const std::string line = GRaw->LineWith("\"case\": \"drop\"");
        const size_t at = line.find("Sec-WebSocket-Key: ");
        ASSERT_NE(std::string::npos, at);
        keys.push_back(line.substr(at + 19, 24));
    }
    c.reset();
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
}

} // namespace
} // namespace tessaly
