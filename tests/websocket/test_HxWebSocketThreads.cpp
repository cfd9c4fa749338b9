// The client's threads against its destruction: queued deliveries never run after the
// client is gone, and a watchdog waiting for a live link to end does not hold the
// destructor up. Part of the ThreadSanitizer program.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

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

} // namespace
} // namespace tessaly
