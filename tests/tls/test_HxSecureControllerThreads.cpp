// One thread sends while another receives on the same session: the record layer's
// write lock, the flush lock and the pipe keep both directions whole (the program runs
// under ThreadSanitizer too). A failed send closes the session outside the flush lock.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ControllerTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

TEST(HxSecureControllerThreads, SendWhileReceiving) {
    THxSecurityOptions o;
    ClientOptions(o);
    TTransport t;
    auto c = MakeController(o);
    t.Attach(*c);
    t.Push(Record(22, {0xFF}));
    c->Connect();
    t.TakeSent();

    constexpr int Messages = 200;
    TBytes incoming;
    for (int i = 0; i < Messages; ++i) {
        const TBytes r = Record(23, TBytes(static_cast<size_t>(1 + i % 50), static_cast<uint8_t>(i)));
        incoming.insert(incoming.end(), r.begin(), r.end());
    }
    t.Push(incoming);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        for (int i = 0; i < Messages; ++i) {
            const TBytes data(static_cast<size_t>(1 + i % 300), static_cast<uint8_t>(i));
            c->Send(data.data(), 0, static_cast<int32_t>(data.size()));
        }
        sent = true;
    });
    int64_t expected = 0;
    for (int k = 0; k < Messages; ++k)
        expected += 1 + k % 50;
    int64_t received = 0;
    uint8_t buffer[64];
    // Bounded: every Receive returns at least one byte or raises.
    for (int i = 0; i < 100000 && received < expected; ++i)
        received += c->Receive(buffer, 0, static_cast<int32_t>(sizeof buffer));
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(received, expected);
    // Every record the sender made went out whole and in order.
    const TBytes out = t.TakeSent();
    size_t at = 0;
    int records = 0;
    while (at + 5 <= out.size()) {
        const size_t length = static_cast<size_t>(out[at + 3] << 8 | out[at + 4]);
        ASSERT_EQ(out[at], 23);
        ASSERT_LE(at + 5 + length, out.size());
        EXPECT_EQ(out[at + 5], static_cast<uint8_t>(records));
        at += 5 + length;
        ++records;
    }
    EXPECT_EQ(at, out.size());
    EXPECT_EQ(records, Messages);
}

// The peer's close_notify is answered on the receiving thread while the application
// shuts down on another: one close_notify goes out, and the two paths take the locks in
// the same order.
TEST(HxSecureControllerThreads, CloseNotifyMeetsShutdown) {
    for (int round = 0; round < 20; ++round) {
        THxSecurityOptions o;
        ClientOptions(o);
        TTransport t;
        auto c = MakeController(o);
        t.Attach(*c);
        t.Push(Record(22, {0xFF}));
        c->Connect();
        t.TakeSent();
        t.Push(Record(21, {1, 0}));
        std::thread closer([&] {
            try {
                c->Shutdown();
            } catch (const EHxError&) {
                // Closed by the peer first: nothing more to send.
            }
        });
        uint8_t buffer[4];
        EXPECT_EQ(c->Receive(buffer, 0, 4), 0);
        closer.join();
        EXPECT_EQ(t.TakeSent(), Record(21, {1, 0})) << round;
        // Both lock orders on one session, whatever the interleaving above was: the
        // record layer's shutdown after the answered close_notify sends nothing more.
        c->RecordLayer().Shutdown();
        EXPECT_TRUE(t.TakeSent().empty());
    }
}

// A send that fails closes the session once the flush lock is free: the close handler
// may take a lock of the owner's that the owner holds while it sends (a WebSocket
// client's state lock), which would otherwise be a lock-order cycle with the flush lock
// (ThreadSanitizer reports one). The failure is raised by that send.
TEST(HxSecureControllerThreads, FailedSendClosesOutsideTheFlushLock) {
    THxSecurityOptions o;
    ClientOptions(o);
    TTransport t;
    // Declared before the controller: its destructor still closes, and the close
    // handler and the send hook use these.
    std::atomic<bool> fail{false};
    std::mutex ownerLock;
    std::atomic<int> closes{0};
    auto c = MakeController(o);
    t.Attach(*c);
    const THxSendDataEvent send = c->OnSendData;
    c->OnSendData = [&, send](const uint8_t* data, int32_t offset, int32_t count) {
        if (fail)
            throw EHxError(seCannotWriteSocketData);
        send(data, offset, count);
    };
    c->OnClose = [&](TObject*) {
        std::lock_guard<std::mutex> guard(ownerLock);
        ++closes;
    };
    t.Push(Record(22, {0xFF}));
    c->Connect();
    const uint8_t data[4] = {1, 2, 3, 4};
    std::thread owner([&] {
        std::lock_guard<std::mutex> guard(ownerLock);
        c->Send(data, 0, 4);
    });
    owner.join();
    fail = true;
    std::thread failing([&] { EXPECT_THROW(c->Send(data, 0, 4), EHxError); });
    failing.join();
    EXPECT_TRUE(c->Closed());
    EXPECT_EQ(closes.load(), 1);
}
