// The TLS client component freed while a dispatch of its OnAsyncReceive waits in the
// process-wide event processor (the program runs under ThreadSanitizer too): the
// receive thread queues it, the processor is busy with another event, the owner frees
// the client, and the queued dispatch must never run. The peer is openssl s_server -rev
// on 127.0.0.1. And an owner that waits for OnAsyncReceive alone is woken by the peer's
// end, with or without close_notify (the peer: a Python ssl server, peers/secure_socket_peer.py),
// and a client freed while its close handler, on the receive thread, still reads it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ReverseServerPeer.h"
#include "TestUtil.h"
#include "runtime/HxThread.h"
#include "tls/HxSSLClient.h"
#include "tls/HxSecureSocket.h"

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

// The Python peer on the program's P-256 certificate, started once; null when it could
// not start.
struct TPythonPeer {
    std::unique_ptr<TPeerProcess> Process;
    int Port = 0;

    TPythonPeer() {
        const std::string python = FindProgram("python3");
        const std::string script = VectorFile("../tls/peers", "secure_socket_peer.py").string();
        TReverseServerFiles& files = ReverseServerFiles();
        if (python.empty() || !files.Ready || !std::filesystem::exists(script))
            return;
        Process = std::make_unique<TPeerProcess>(std::vector<std::string>{
            python, script, files.Dir.Path() + "/ec.crt", files.Dir.Path() + "/ec.key"});
        const std::string line = Process->ReadLine(30000);
        if (line.rfind("PORT ", 0) == 0)
            Port = std::stoi(line.substr(5));
    }
};

// In background mode with the handler called on the receive thread, the owner sends a
// line and then waits for OnAsyncReceive alone. The peer answers with 300 bytes and
// ends: with close_notify ("close"), or by closing the connection ("cut"). The end wakes
// the owner once it is recorded (a handler call finds the session closed), and a read
// then hands out the data and the end: 0 after close_notify, the failure without it.
TEST(HxSSLClientThreads, PeerEndWakesAnOwnerWaitingForOnAsyncReceive) {
    // A peer of this run's own: the script ends itself after 300 s, so one kept for the
    // program refused the third of twenty repeats.
    TPythonPeer peer;
    if (peer.Port == 0)
        GTEST_SKIP() << "python3 or openssl not installed";
    for (const bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "without close_notify" : "with close_notify");
        // What the handler touches outlives the client.
        std::atomic<TSecureController*> session{nullptr};
        std::mutex lock;
        std::condition_variable woken;
        int wakeUps = 0;
        bool endSeen = false;
        THxSSLClient client(nullptr);
        client.SetHostName("127.0.0.1");
        client.SetPort(peer.Port);
        client.SetTimeout(15);
        client.SecurityOptions().TrustServerCertificate = true;
        client.SetUseAsyncReceive(true);
        client.SetEventsCallMode(ecDirectly);
        client.SetOnAsyncReceive([&](TObject*) {
            TSecureController* controller = session.load();
            std::lock_guard<std::mutex> guard(lock);
            ++wakeUps;
            endSeen = endSeen || (controller != nullptr && controller->Closed());
            woken.notify_all();
        });
        client.SetConnected(true);
        const std::string mode = cut ? "cut 300\n" : "close 300\n";
        client.WriteBuffer(reinterpret_cast<const uint8_t*>(mode.data()), static_cast<int32_t>(mode.size()));
        client.SetIsSecure(true);
        session = static_cast<TSecureSocket&>(*client.Connection()).Controller();
        // The peer answers only this line: every record of its answer, and its end,
        // come after the owner holds the session.
        const std::string go = "go\n";
        client.WriteBuffer(reinterpret_cast<const uint8_t*>(go.data()), static_cast<int32_t>(go.size()));
        {
            std::unique_lock<std::mutex> guard(lock);
            EXPECT_TRUE(woken.wait_for(guard, std::chrono::seconds(10), [&] { return endSeen; }))
                << "woken " << wakeUps << " times, never after the end";
        }
        std::string text;
        std::string failure;
        uint8_t buffer[4096];
        for (int i = 0; i < 100; ++i) {
            int32_t n = 0;
            try {
                n = client.ReadBuffer(buffer, sizeof buffer);
            } catch (const Exception& e) {
                failure = e.Message();
                break;
            }
            if (n <= 0)
                break;
            text.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        }
        std::string expected(300, '\0');
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = static_cast<char>(i % 251);
        EXPECT_EQ(text, expected);
        if (cut)
            EXPECT_NE(failure.find("close_notify"), std::string::npos) << failure;
        else
            EXPECT_EQ(failure, "");
    }
}

// The peer's end without close_notify closes the session on the receive thread, which
// then runs the owner's close handler; one that reads the client there (its last error,
// as the WebSocket client's does) may still be reading when the owner, told the link is
// over, frees the client. Freeing let go of the connection before it joined that
// thread: the handler found no connection (no error), and ThreadSanitizer saw the free
// write what the handler read. The handler reads the client until the owner's free has
// gone on for a while, and the failure is there every time.
TEST(HxSSLClientThreads, FreedWhileItsCloseHandlerReadsIt) {
    TPythonPeer peer;
    if (peer.Port == 0)
        GTEST_SKIP() << "python3 or openssl not installed";
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool freeing = false;
    std::atomic<int> reads{0};
    std::atomic<int> missing{0};
    auto client = std::make_unique<THxSSLClient>(nullptr);
    THxSSLClient* raw = client.get();
    client->SetHostName("127.0.0.1");
    client->SetPort(peer.Port);
    client->SetTimeout(15);
    client->SecurityOptions().TrustServerCertificate = true;
    client->SetUseAsyncReceive(true);
    client->SetEventsCallMode(ecDirectly);
    client->SetOnAsyncReceive([](TObject*) {});
    client->SetConnected(true);
    const std::string mode = "cut 300\n";
    client->WriteBuffer(reinterpret_cast<const uint8_t*>(mode.data()), static_cast<int32_t>(mode.size()));
    client->SetIsSecure(true);
    client->SetAfterDisconnect([&](TObject*) {
        {
            std::unique_lock<std::mutex> guard(lock);
            entered = true;
            changed.notify_all();
            changed.wait_for(guard, std::chrono::seconds(10), [&] { return freeing; });
        }
        for (int i = 0; i < 50; ++i) {
            ++reads;
            if (raw->GetLastError() == nullptr)
                ++missing;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const std::string go = "go\n";
    client->WriteBuffer(reinterpret_cast<const uint8_t*>(go.data()), static_cast<int32_t>(go.size()));
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return entered; }));
        freeing = true;
        changed.notify_all();
    }
    client.reset();
    EXPECT_EQ(50, reads.load());
    EXPECT_EQ(0, missing.load());
}

} // namespace ssl_client_threads_test
} // namespace tessaly
