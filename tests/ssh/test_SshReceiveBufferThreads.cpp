// The receive buffer as an SSH channel uses it (65536-byte blocks): one producer and one
// consumer move 64 MiB through it in random pieces and agree on a checksum, and a close
// while the consumer waits ends the wait at once. The program runs under
// ThreadSanitizer too.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tls/HxReceiveBuffer.h"

using namespace tessaly;

namespace {

uint64_t Mix(uint64_t sum, const uint8_t* p, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        sum = (sum ^ p[i]) * 0x100000001B3ull;
    return sum;
}

} // namespace

TEST(SshReceiveBufferThreads, SixtyFourMebibytesInRandomPieces) {
    constexpr int64_t Total = 64ll << 20;
    TReceiveBuffer buffer(65536);
    uint64_t sentSum = 0xCBF29CE484222325ull;
    std::thread producer([&] {
        std::mt19937 rng(1);
        std::vector<uint8_t> chunk(200000);
        int64_t sent = 0;
        while (sent < Total) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(1 + rng() % chunk.size(), Total - sent));
            for (int32_t i = 0; i < n; i += 64)
                chunk[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
            sentSum = Mix(sentSum, chunk.data(), n);
            buffer.Write(chunk.data(), 0, n);
            sent += n;
            // Bounded memory: the producer waits while more than 8 MiB wait unread.
            for (int spins = 0; buffer.DataLength() > (8 << 20) && spins < 600000; ++spins)
                std::this_thread::yield();
        }
        buffer.Close();
    });
    std::mt19937 rng(2);
    std::vector<uint8_t> in(150000);
    uint64_t receivedSum = 0xCBF29CE484222325ull;
    int64_t received = 0;
    THxErrorCode code = seSuccess;
    for (int pass = 0; pass < 10000000 && received < Total; ++pass) {
        const int32_t want = static_cast<int32_t>(1 + rng() % in.size());
        if (!buffer.WaitForData(1, 60000, code))
            break;
        (void)buffer.BlockCount();
        const int32_t n = buffer.Read(in.data(), 0, want);
        receivedSum = Mix(receivedSum, in.data(), n);
        received += n;
    }
    producer.join();
    EXPECT_EQ(received, Total);
    EXPECT_EQ(receivedSum, sentSum);
    EXPECT_FALSE(buffer.WaitForData(1, 60000, code));
    EXPECT_EQ(code, seSocketClosed);
}

TEST(SshReceiveBufferThreads, CloseEndsAWait) {
    TReceiveBuffer buffer(65536);
    const uint8_t some[10] = {};
    buffer.Write(some, 0, 10);
    THxErrorCode code = seSuccess;
    bool result = true;
    const uint64_t start = GetMonotonicTickCount64();
    std::thread waiter([&] { result = buffer.WaitForData(100000, 60000, code); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    buffer.Close();
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(code, seSocketClosed);
    EXPECT_LT(GetMonotonicTickCount64() - start, 30000u);
    EXPECT_EQ(buffer.Read(nullptr, 0, 100), 10);
}
