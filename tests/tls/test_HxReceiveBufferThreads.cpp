// One writer, one reader and a close at once: the reader gets every byte in order, the
// close ends its wait, and nothing of the buffer is touched unguarded; the data handler
// outside the buffer's locks; wake-ups held over several pieces (the program runs
// under ThreadSanitizer too).

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tls/HxReceiveBuffer.h"
#include "tls/HxSSLTypes.h"

using namespace tessaly;

TEST(HxReceiveBufferThreads, WriterReaderAndClose) {
    constexpr int32_t Total = 300000;
    TReceiveBuffer buffer(1024);
    int handlerCalls = 0;
    buffer.SetOnDataReceived([&](TObject*) {
        ++handlerCalls;
        (void)buffer.DataLength();
    });
    std::thread writer([&] {
        uint8_t chunk[1024];
        int32_t sent = 0;
        for (int32_t size = 1; sent < Total; size = size % 777 + 97) {
            const int32_t n = std::min(size, Total - sent);
            for (int32_t i = 0; i < n; ++i)
                chunk[i] = static_cast<uint8_t>((sent + i) * 31);
            buffer.Write(chunk, 0, n);
            sent += n;
        }
        buffer.Close();
    });
    int32_t received = 0;
    bool inOrder = true;
    THxErrorCode code = seSuccess;
    uint8_t in[1500];
    // Bounded: every wait ends on data or on the close; a stuck writer fails on time.
    for (int pass = 0; pass < 10 * Total; ++pass) {
        if (!buffer.WaitForData(1 + pass % 900, 60000, code) && code != seSocketClosed)
            break;
        if (buffer.DataLength() > 0 && buffer.IndexOf(static_cast<uint8_t>(received * 31), 0) != 0)
            inOrder = false;
        const int32_t n = buffer.Read(in, 0, 1 + pass % 1500);
        for (int32_t i = 0; i < n; ++i)
            inOrder = inOrder && in[i] == static_cast<uint8_t>((received + i) * 31);
        received += n;
        if (code == seSocketClosed && buffer.DataLength() == 0)
            break;
    }
    writer.join();
    EXPECT_EQ(code, seSocketClosed);
    EXPECT_EQ(received, Total);
    EXPECT_TRUE(inOrder);
    EXPECT_GT(handlerCalls, 0);
}

TEST(HxReceiveBufferThreads, AsyncResultWaiterWakesWhenTheCallbackRaises) {
    auto result =
        THxAsyncResult::Create([](const IHxAsyncResultPtr&) { throw EHxError(seInvalidMessage); }, nullptr);
    TEvent* handle = result->AsyncWaitHandle();
    TWaitResult waited = wrTimeout;
    std::thread waiter([&] { waited = handle->WaitFor(60000); });
    std::thread worker([&] { EXPECT_THROW(result->Complete(nullptr), EHxError); });
    worker.join();
    waiter.join();
    EXPECT_EQ(waited, wrSignaled);
    EXPECT_TRUE(result->IsCompleted());
}

// The data handler runs outside the buffer's locks: a handler that takes a lock of its
// owner, who holds that lock while replacing the handler, forms no lock-order cycle
// (ThreadSanitizer reports one otherwise).
TEST(HxReceiveBufferThreads, HandlerRunsOutsideTheBuffersLocks) {
    TReceiveBuffer buffer(64);
    std::mutex ownerLock;
    int calls = 0;
    const auto handler = [&](TObject*) {
        std::lock_guard<std::mutex> guard(ownerLock);
        ++calls;
    };
    std::thread owner([&] {
        std::lock_guard<std::mutex> guard(ownerLock);
        buffer.SetOnDataReceived(handler);
    });
    owner.join();
    std::thread writer([&] {
        const uint8_t data[3] = {1, 2, 3};
        buffer.Write(data, 0, 3);
    });
    writer.join();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(buffer.DataLength(), 3);
}

// Held wake-ups: pieces written meanwhile wake a waiting reader, and call the handler,
// once at the release; a reader that looks meanwhile still finds the bytes; Close
// wakes at once.
TEST(HxReceiveBufferThreads, HeldWakeUpsWakeOnceAtTheRelease) {
    TReceiveBuffer buffer(16);
    std::atomic<int> calls{0};
    buffer.SetOnDataReceived([&](TObject*) { ++calls; });
    EXPECT_FALSE(buffer.ReleaseWakeUps());
    EXPECT_FALSE(buffer.WakeUpsHeld());

    buffer.HoldWakeUps();
    EXPECT_TRUE(buffer.WakeUpsHeld());
    const uint8_t data[40] = {};
    for (int i = 0; i < 4; ++i)
        buffer.Write(data, 0, 10);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(buffer.WaitForData(40, 0));
    EXPECT_TRUE(buffer.ReleaseWakeUps());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(buffer.Read(nullptr, 0, 40), 40);

    // A reader already waiting wakes at the release, with all the pieces there.
    buffer.HoldWakeUps();
    std::atomic<bool> ready{false};
    int32_t seen = 0;
    std::thread reader([&] {
        ready = true;
        // Bounded: the release below ends the wait; 60 s only guards against a hang.
        if (buffer.WaitForData(30, 60000))
            seen = buffer.DataLength();
    });
    while (!ready)
        std::this_thread::yield();
    for (int i = 0; i < 3; ++i)
        buffer.Write(data, 0, 10);
    buffer.ReleaseWakeUps();
    reader.join();
    EXPECT_EQ(seen, 30);
    EXPECT_EQ(calls.load(), 2);

    // Nothing written while held: no handler call.
    buffer.HoldWakeUps();
    EXPECT_TRUE(buffer.ReleaseWakeUps());
    EXPECT_EQ(calls.load(), 2);

    // Close is never held back.
    buffer.HoldWakeUps();
    THxErrorCode code = seSuccess;
    std::thread waiter([&] { buffer.WaitForData(1000, 60000, code); });
    buffer.Close();
    waiter.join();
    EXPECT_EQ(code, seSocketClosed);
    buffer.ReleaseWakeUps();
}
