// What the client keeps and what it sends: the Receive road's queue of unread messages
// is bounded and holds the server back through TCP, and text messages and close
// reasons that are not UTF-8 are refused before a byte goes out.

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>

#include "websocket/WebSocketTestUtil.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSALY_WS_BOUNDS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TESSALY_WS_BOUNDS_ASAN 1
#endif
#ifdef TESSALY_WS_BOUNDS_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace tessaly {
namespace {

using namespace wstest;

// The bytes the process has allocated and not freed.
int64_t HeapInUse() {
#ifdef TESSALY_WS_BOUNDS_ASAN
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

std::string BoundsErrorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

std::unique_ptr<TServer> StartFloodServer() {
    return std::make_unique<TServer>(
        std::vector<std::string>{"/usr/bin/python3", (SourceDir() / "ws_flood_server.py").string()});
}

constexpr int64_t MiB = 1024 * 1024;

// A server that sends faster than the program reads: the client takes messages in
// until its queue is full and then reads nothing more, so TCP holds the server back
// (it has not sent everything) and the client's heap stays near the bound; read
// afterwards, every message comes whole and in order. Without the bound the client
// swallowed all the server sent: 40 MiB of large messages, and about 118 bytes of heap
// for each empty one.
TEST(HxWebSocketBounds, SlowReaderHoldsTheServerBack) {
    struct TCase {
        int32_t Count;
        int32_t Size;
        int64_t HeapSlack; // what the link itself costs beside the queue
    };
    for (const TCase& c : {TCase{40, 1 << 20, 6 * MiB}, TCase{100000, 0, 4 * MiB}}) {
        SCOPED_TRACE(std::to_string(c.Count) + " messages of " + std::to_string(c.Size) + " bytes");
        auto server = StartFloodServer();
        THxWebSocketClient client;
        const int64_t before = HeapInUse();
        client.Connect(
            server->Url("/flood?count=" + std::to_string(c.Count) + "&size=" + std::to_string(c.Size)));
        // Until the receive thread waits for room, or (without a bound) it has queued
        // everything the server sent.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return client.ReceiveHeldBack() ||
                       client.ReceivedFrameCount() == static_cast<size_t>(c.Count) + 1;
            },
            30000));
        const int64_t grown = HeapInUse() - before;
        const int64_t bound = std::min(THxWebSocketClient::MaxQueuedBytes,
                                       int64_t{THxWebSocketClient::MaxQueuedMessages} *
                                           (THxWebSocketClient::QueuedMessageOverhead + c.Size));
        EXPECT_TRUE(client.ReceiveHeldBack());
        // Frames that came in with the handshake's answer keep to the bound too.
        EXPECT_LE(client.ReceiveQueuePeakCount(), THxWebSocketClient::MaxQueuedMessages);
        EXPECT_LE(client.ReceiveQueuePeakBytes(),
                  THxWebSocketClient::MaxQueuedBytes + c.Size + THxWebSocketClient::QueuedMessageOverhead);
        EXPECT_LE(grown, bound + c.Size + c.HeapSlack) << "the heap grew by " << grown;
        // Every message, in order, then the server's last one.
        for (int32_t i = 0; i < c.Count; ++i) {
            TBytes data;
            THxWebSocketMessageType type = mtText;
            client.ReceiveMessage(data, 20000, type);
            ASSERT_EQ(type, mtBinary) << i;
            ASSERT_EQ(data.size(), static_cast<size_t>(c.Size)) << i;
            if (c.Size >= 8) {
                uint64_t number = 0;
                for (int k = 0; k < 8; ++k)
                    number = (number << 8) | data[static_cast<size_t>(k)];
                ASSERT_EQ(number, static_cast<uint64_t>(i));
            }
        }
        TBytes last;
        THxWebSocketMessageType type = mtBinary;
        client.ReceiveMessage(last, 20000, type);
        EXPECT_EQ(type, mtText);
        EXPECT_EQ(std::string(last.begin(), last.end()), "end");
        EXPECT_FALSE(server->LineWith("SENT").empty());
        client.Close();
        EXPECT_EQ(client.State(), sClosed);
        EXPECT_EQ(server->LineWith("CLOSE"), "CLOSE 1000");
    }
}

// Closing while the queue is full: the client reads on past what it holds back to
// find the server's close frame, so the close handshake completes, over "ws:" and
// over "wss:" (where the TLS layer's thread runs the receive path).
TEST(HxWebSocketBounds, CloseWhileHeldBackCompletes) {
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss:" : "ws:");
        std::vector<std::string> argv{"/usr/bin/python3", (SourceDir() / "ws_flood_server.py").string()};
        if (secure) {
            ASSERT_TRUE(WssCertificates().Ready);
            for (const std::string& arg : WssCertificates().ServerArgs())
                argv.push_back(arg);
        }
        TServer server(argv);
        const std::string path = "/flood?count=24&size=1048576";
        THxWebSocketClient client(secure ? "wss://localhost:" + std::to_string(server.Port) + path
                                         : server.Url(path));
        if (secure)
            TrustStorage(client, ca.get());
        client.Connect();
        ASSERT_TRUE(WaitUntil([&] { return client.ReceiveHeldBack(); }, 30000));
        client.Close();
        EXPECT_EQ(client.State(), sClosed);
        EXPECT_EQ(client.CloseStatusCode(), 1000u);
        EXPECT_EQ(server.LineWith("CLOSE"), "CLOSE 1000");
        EXPECT_FALSE(server.Seen().find("SENT") == std::string::npos);
    }
}

// Over "wss:", records the TLS layer decrypts while Connect reads what came with the
// answer keep to the queue's bound, and what Connect leaves is read once the reader
// makes room: every message comes, whole and in order. Before, Connect's drain read on
// past the bound for as long as the server flooded it (the whole 64 MiB here).
TEST(HxWebSocketBounds, FloodRightAfterTheAnswerOverTlsKeepsToTheBound) {
    ASSERT_TRUE(WssCertificates().Ready);
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    struct TCase {
        int32_t Count;
        int32_t Size;
    };
    for (const TCase& c : {TCase{64, 1 << 20}, TCase{30000, 0}}) {
        SCOPED_TRACE(std::to_string(c.Count) + " messages of " + std::to_string(c.Size) + " bytes");
        std::vector<std::string> argv{"/usr/bin/python3", (SourceDir() / "ws_flood_server.py").string()};
        for (const std::string& arg : WssCertificates().ServerArgs())
            argv.push_back(arg);
        TServer server(argv);
        THxWebSocketClient client("wss://localhost:" + std::to_string(server.Port) + "/flood?count=" +
                                  std::to_string(c.Count) + "&size=" + std::to_string(c.Size));
        TrustStorage(client, ca.get());
        client.Connect();
        EXPECT_LE(client.ReceiveQueuePeakCount(), THxWebSocketClient::MaxQueuedMessages);
        EXPECT_LE(client.ReceiveQueuePeakBytes(),
                  THxWebSocketClient::MaxQueuedBytes + c.Size + THxWebSocketClient::QueuedMessageOverhead);
        for (int32_t i = 0; i < c.Count; ++i) {
            TBytes data;
            THxWebSocketMessageType type = mtText;
            client.ReceiveMessage(data, 20000, type);
            ASSERT_EQ(data.size(), static_cast<size_t>(c.Size)) << i;
            if (c.Size >= 8) {
                uint64_t number = 0;
                for (int k = 0; k < 8; ++k)
                    number = (number << 8) | data[static_cast<size_t>(k)];
                ASSERT_EQ(number, static_cast<uint64_t>(i));
            }
        }
        TBytes last;
        THxWebSocketMessageType type = mtBinary;
        client.ReceiveMessage(last, 20000, type);
        EXPECT_EQ(std::string(last.begin(), last.end()), "end");
        EXPECT_LE(client.ReceiveQueuePeakCount(), THxWebSocketClient::MaxQueuedMessages);
        EXPECT_LE(client.ReceiveQueuePeakBytes(),
                  THxWebSocketClient::MaxQueuedBytes + c.Size + THxWebSocketClient::QueuedMessageOverhead);
        client.Close();
        EXPECT_EQ(client.State(), sClosed);
    }
}

// A slow OnMessage handler (asynchronous mode) holds the server back as a slow reader
// does: the deliveries waiting for it stop at the bound and the receive thread reads
// nothing more until the handler catches up; then every message is delivered, in
// order. Before, a flooding server's messages queued as deliveries without limit.
TEST(HxWebSocketBounds, SlowHandlerHoldsTheServerBack) {
    for (const int32_t size : {0, 8192}) {
        SCOPED_TRACE(std::to_string(size) + " bytes a message");
        const int32_t count = size == 0 ? 20000 : 4000;
        auto server = StartFloodServer();
        THxWebSocketClient client;
        std::mutex lock;
        std::condition_variable opened;
        bool gateOpen = false;
        std::atomic<int32_t> delivered{0};
        std::atomic<bool> inOrder{true};
        std::atomic<bool> ended{false};
        client.OnMessage = [&](TObject*, const TBytes& data, THxWebSocketMessageType type, bool) {
            {
                std::unique_lock<std::mutex> guard(lock);
                opened.wait_for(guard, std::chrono::seconds(60), [&] { return gateOpen; });
            }
            if (type != mtBinary) {
                if (type == mtText)
                    ended = true;
                return;
            }
            const int32_t i = delivered++;
            if (data.size() != static_cast<size_t>(size))
                inOrder = false;
            if (size >= 8) {
                uint64_t number = 0;
                for (int k = 0; k < 8; ++k)
                    number = (number << 8) | data[static_cast<size_t>(k)];
                if (number != static_cast<uint64_t>(i))
                    inOrder = false;
            }
        };
        client.Connect(
            server->Url("/flood?count=" + std::to_string(count) + "&size=" + std::to_string(size)));
        ASSERT_TRUE(WaitUntil(
            [&] { return client.ReceiveHeldBack() || client.PendingDeliveryCount() > 2 * count / 3; },
            30000));
        EXPECT_TRUE(client.ReceiveHeldBack());
        EXPECT_LE(client.PendingDeliveryCount(), THxWebSocketClient::MaxQueuedMessages);
        EXPECT_LE(client.PendingDeliveryBytes(),
                  THxWebSocketClient::MaxQueuedBytes + size + THxWebSocketClient::QueuedMessageOverhead);
        {
            std::lock_guard<std::mutex> guard(lock);
            gateOpen = true;
        }
        opened.notify_all();
        EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, 60000));
        EXPECT_EQ(delivered.load(), count);
        EXPECT_TRUE(inOrder.load());
        EXPECT_FALSE(server->LineWith("SENT").empty());
        client.Close();
        EXPECT_EQ(client.State(), sClosed);
        EXPECT_TRUE(WaitUntil([&] { return client.PendingDeliveryCount() == 0; }));
    }
}

// Without a receive thread (a memory transport that a test drives), DoAsyncReceive
// stops at a full queue and leaves the rest in the connection until Receive makes room.
TEST(HxWebSocketBounds, PollingStopsAtAFullQueue) {
    THxWebSocketClient c;
    TMemoryVio* vio = OpenOnMemory(c, true);
    const int32_t total = THxWebSocketClient::MaxQueuedMessages + 10;
    TBytes wire;
    for (int32_t i = 0; i < total; ++i) {
        const TBytes f = ServerFrame(0x2, TBytes{static_cast<uint8_t>(i)});
        wire.insert(wire.end(), f.begin(), f.end());
    }
    vio->Push(wire);
    c.DoAsyncReceive();
    EXPECT_EQ(c.ReceivedFrameCount(), static_cast<size_t>(THxWebSocketClient::MaxQueuedMessages));
    EXPECT_EQ(c.ReceiveQueueBytes(), int64_t{THxWebSocketClient::MaxQueuedMessages} *
                                         (1 + THxWebSocketClient::QueuedMessageOverhead));
    for (int32_t i = 0; i < total; ++i) {
        if (c.ReceivedFrameCount() == 0 || i % 7 == 0)
            c.DoAsyncReceive();
        TBytes data;
        THxWebSocketMessageType type = mtText;
        c.ReceiveMessage(data, 1000, type);
        ASSERT_EQ(data, TBytes{static_cast<uint8_t>(i)}) << i;
        ASSERT_LE(c.ReceivedFrameCount(), static_cast<size_t>(THxWebSocketClient::MaxQueuedMessages));
    }
    EXPECT_EQ(c.ReceiveQueueBytes(), 0);
    // A message still arriving is completed past the bound: a reader waits for its end.
    for (int32_t i = 0; i < THxWebSocketClient::MaxQueuedMessages - 1; ++i)
        vio->Push(ServerFrame(0x2, TBytes{1}));
    vio->Push(ServerFrame(0x2, TBytes{2}, false));
    vio->Push(ServerFrame(0x0, TBytes{3}, false));
    vio->Push(ServerFrame(0x0, TBytes{4}));
    vio->Push(ServerFrame(0x2, TBytes{5}));
    c.DoAsyncReceive();
    EXPECT_EQ(c.ReceivedFrameCount(), static_cast<size_t>(THxWebSocketClient::MaxQueuedMessages));
    c.Abort();
}

// A text message or a close reason that is not UTF-8 is refused before anything goes
// out (a server ends the link with 1007 at such a byte), naming the first byte that
// breaks it; the link stays open and usable. A character may straddle two sends of one
// message.
TEST(HxWebSocketBounds, TextAndCloseReasonMustBeUtf8) {
    THxWebSocketClient c;
    TMemoryVio* vio = OpenOnMemory(c, true);
    const auto send = [&](const std::string& text, THxWebSocketMessageType type, bool end) {
        return BoundsErrorText([&] {
            c.Send(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), type,
                   end);
        });
    };
    const std::pair<const char*, const char*> refused[] = {
        {"a\xED\xA0\x80", "Invalid UTF-8 in the text message to send at byte 2"},
        {"\xFF", "Invalid UTF-8 in the text message to send at byte 0"},
        {"ab\xC0\xAF", "Invalid UTF-8 in the text message to send at byte 2"},
        {"\xF4\x90\x80\x80", "Invalid UTF-8 in the text message to send at byte 1"},
        {"caf\xC3", "Invalid UTF-8 in the text message to send: it ends inside a character"},
    };
    for (const auto& [text, message] : refused) {
        EXPECT_EQ(send(text, mtText, true), message) << text;
        EXPECT_EQ(BoundsErrorText([&, text = text] { c.Send(std::string(text)); }), message) << text;
    }
    EXPECT_TRUE(vio->TakeWritten().empty());
    // Binary data is anything; a character split over two sends is whole.
    EXPECT_EQ(send("\xFF", mtBinary, true), "");
    EXPECT_EQ(send("caf\xC3", mtText, false), "");
    EXPECT_EQ(send("\xA9!", mtText, true), "");
    const auto frames = ParseFrames(vio->TakeWritten());
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].Payload, Bytes("caf\xC3"));
    EXPECT_EQ(frames[2].Opcode, 0x0);
    // A split character left open by the message's last send, or broken by it.
    EXPECT_EQ(send("x\xE2\x82", mtText, false), "");
    EXPECT_EQ(send("", mtText, true),
              "Invalid UTF-8 in the text message to send: it ends inside a character");
    EXPECT_EQ(send("A", mtText, true), "Invalid UTF-8 in the text message to send at byte 0");
    EXPECT_EQ(send("\xAC", mtText, true), "");
    vio->TakeWritten();
    // Close reasons.
    EXPECT_EQ(BoundsErrorText([&] { c.Close(csNormalClosure, "ab\xED\xA0\x80"); }),
              "Invalid UTF-8 in the close reason to send at byte 3");
    EXPECT_EQ(BoundsErrorText([&] { c.Close(csNormalClosure, "\xE2\x82"); }),
              "Invalid UTF-8 in the close reason to send: it ends inside a character");
    EXPECT_TRUE(vio->TakeWritten().empty());
    EXPECT_EQ(c.State(), sOpen);
    c.Abort();
}

// Against python3-websockets: the refused message never reaches the server, which
// echoes what follows and ends the link with the client's own close.
TEST(HxWebSocketBounds, RefusedTextLeavesThePeerLinkOpen) {
    TServer server({"/usr/bin/python3", (SourceDir() / "ws_echo_python.py").string()});
    THxWebSocketClient c;
    c.Connect(server.Url("/"));
    const TBytes bad{0x61, 0xED, 0xA0, 0x80};
    EXPECT_EQ(BoundsErrorText([&] { c.Send(bad, 0, 4, mtText, true); }),
              "Invalid UTF-8 in the text message to send at byte 2");
    EXPECT_EQ(BoundsErrorText([&] { c.Close(csNormalClosure, "ab\xED\xA0\x80"); }),
              "Invalid UTF-8 in the close reason to send at byte 3");
    c.Send(std::string("caf\xC3\xA9"));
    TBytes echoed;
    THxWebSocketMessageType type = mtBinary;
    c.ReceiveMessage(echoed, 20000, type);
    EXPECT_EQ(type, mtText);
    EXPECT_EQ(std::string(echoed.begin(), echoed.end()), "caf\xC3\xA9");
    c.Close(csNormalClosure, "bye \xE2\x82\xAC");
    EXPECT_EQ(server.LineWith("CLOSE"), "CLOSE 1000 bye \xE2\x82\xAC");
}

} // namespace
} // namespace tessaly
