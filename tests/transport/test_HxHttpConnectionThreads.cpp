// The HTTP client's connection closed from another thread while its owner waits in a
// read: the abort path of a request. Part of the ThreadSanitizer program too (the
// closed and valid flags the reader tests beside the closing thread, and the socket
// closed under a blocked receive), so objects holding locks live on the heap.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "runtime/RtlThreads.h"
#include "transport/HxHttpConnection.h"
#include "transport/HxHttpRequest.h"
#include "transport/HxHttpResponse.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

// Reads the request head, reports it, then answers nothing until the client goes (at
// most 30 s).
std::unique_ptr<TScriptedServer> SilentServer(TEvent* gotHead) {
    return std::make_unique<TScriptedServer>([gotHead](int fd) {
        if (!RecvHead(fd).empty())
            gotHead->SetEvent();
        for (int i = 0; i < 300 && PollFd(fd, POLLIN, 100) == false; ++i) {
        }
        char b[64];
        while (PollFd(fd, POLLIN, 100) && ::recv(fd, b, sizeof b, 0) > 0) {
        }
    });
}

TEST(HxHttpConnectionThreads, AbortEndsASendWaitingForTheHead) {
    auto gotHead = std::make_unique<TEvent>();
    auto server = SilentServer(gotHead.get());
    auto request =
        std::make_unique<TQvHttpWebRequest>("http://127.0.0.1:" + std::to_string(server->Port()) + "/");
    request->SetReadWriteTimeout(30);
    std::atomic<int> outcome{0}; // 1: canceled, 2: anything else
    std::string other;
    std::thread sender([&] {
        try {
            request->GetResponse();
            outcome = 2;
        } catch (const OperationCanceledException&) {
            outcome = 1;
        } catch (const Exception& e) {
            other = e.Message();
            outcome = 2;
        } catch (...) {
            outcome = 2;
        }
    });
    ASSERT_EQ(gotHead->WaitFor(10000), wrSignaled);
    const auto start = std::chrono::steady_clock::now();
    request->Abort();
    sender.join();
    EXPECT_EQ(outcome, 1) << other;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(request->CurrentConnection(), nullptr);
    server->Join();
}

// Disconnect on one thread, a blocked ReadLine on another and a third asking whether
// the connection is still open.
TEST(HxHttpConnectionThreads, DisconnectEndsABlockedReadWhileOthersAsk) {
    auto gotHead = std::make_unique<TEvent>();
    auto server = SilentServer(gotHead.get());
    TQvSecureConnectionParameters p;
    p.Hostname = "127.0.0.1";
    p.Port = server->Port();
    p.Timeout = 30;
    auto* c = new THxSecureConnection();
    c->Init(p);
    c->Connect();
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    c->Write(reinterpret_cast<const uint8_t*>(head.data()), 0, static_cast<int32_t>(head.size()));
    ASSERT_EQ(gotHead->WaitFor(10000), wrSignaled);
    std::atomic<bool> readEnded{false};
    std::thread reader([&] {
        std::string line;
        try {
            c->ReadLine(line);
        } catch (...) {
        }
        readEnded = true;
    });
    std::atomic<bool> stop{false};
    std::atomic<int> seenClosed{0};
    std::thread asker([&] {
        for (int i = 0; i < 20000 && !stop; ++i) {
            if (!c->GetConnected() && !c->Valid())
                seenClosed = 1;
            std::this_thread::yield();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c->Disconnect();
    reader.join();
    stop = true;
    asker.join();
    EXPECT_TRUE(readEnded);
    EXPECT_FALSE(c->GetConnected());
    EXPECT_FALSE(c->IsValid());
    // A second close from either side does nothing.
    c->Release();
    TQvWebHandler::Release(c);
    server->Join();
}

} // namespace
} // namespace tessaly
