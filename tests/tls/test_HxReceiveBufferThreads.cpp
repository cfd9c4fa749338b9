// One writer, one reader and a close at once: the reader gets every byte in order, the
// close ends its wait, and nothing of the buffer is touched unguarded (the program runs
// under ThreadSanitizer too).

#include <gtest/gtest.h>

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
