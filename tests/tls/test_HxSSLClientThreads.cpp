// The TLS client component freed while a dispatch of its OnAsyncReceive waits in the
// process-wide event processor (the program runs under ThreadSanitizer too): the
// receive thread queues it, the processor is busy with another event, the owner frees
// the client, and the queued dispatch must never run. The peer is openssl s_server -rev
// on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ReverseServerPeer.h"
#include "runtime/HxThread.h"
#include "tls/HxSSLClient.h"

namespace tessaly {
namespace ssl_client_threads_test {

using namespace testutil;

// Holds the event processor's thread until released (at most 15 s).
struct TBlocker {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Running = false;
    bool Released = false;

    void Block() {
        std::unique_lock<std::mutex> guard(Lock);
        Running = true;
        Changed.notify_all();
        Changed.wait_for(guard, std::chrono::seconds(15), [&] { return Released; });
    }
    bool WaitRunning() {
        std::unique_lock<std::mutex> guard(Lock);
        return Changed.wait_for(guard, std::chrono::seconds(15), [&] { return Running; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(Lock);
        Released = true;
        Changed.notify_all();
    }
};

// Marks that the processor has reached it: everything queued before has run.
struct TMarker {
    std::atomic<bool> Reached{false};
    void Reach() { Reached = true; }
};

TEST(HxSSLClientThreads, FreedWhileItsDispatchIsQueued) {
    if (!ReverseServerFiles().Ready)
        GTEST_SKIP() << "openssl not installed";
    const int rounds = 3;
    const int port = FreePort();
    auto server = StartReverseServer(port, rounds);
    ASSERT_NE(server, nullptr);
    InitAsyncEventProcessor();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> handled{0};
        auto client = std::make_unique<THxSSLClient>(nullptr);
        client->SetHostName("127.0.0.1");
        client->SetPort(port);
        client->SetTimeout(15);
        client->SecurityOptions().TrustServerCertificate = true;
        client->SetOnAsyncReceive([&](TObject*) { ++handled; });
        client->SetConnected(true);
        client->SetIsSecure(true);

        TBlocker blocker;
        AddAsyncEvent(TMethod::Bind<&TBlocker::Block>(&blocker));
        ASSERT_TRUE(blocker.WaitRunning());
        const std::string text = "queued\n";
        client->WriteBuffer(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
        // The reply's dispatch waits behind the blocker.
        for (int i = 0; i < 1500 && AsyncEventProcessor()->Count() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(AsyncEventProcessor()->Count(), 0);
        client.reset();
        blocker.Release();

        TMarker marker;
        AddAsyncEvent(TMethod::Bind<&TMarker::Reach>(&marker));
        for (int i = 0; i < 1500 && !marker.Reached; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(marker.Reached);
        EXPECT_EQ(handled, 0);
    }
}

} // namespace ssl_client_threads_test
} // namespace tessaly
