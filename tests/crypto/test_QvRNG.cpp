#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "CryptoTestUtil.h"
#include "crypto/QvRNG.h"
#include "runtime/CLRClasses.h"

namespace tessaly {
namespace {

using namespace testutil;

// Installs a replacement for getrandom for one scope.
class TGetRandomScope {
public:
    explicit TGetRandomScope(TGetRandomCall call) : FPrevious(SetGetRandomCall(call)) {}
    ~TGetRandomScope() { SetGetRandomCall(FPrevious); }
    TGetRandomScope(const TGetRandomScope&) = delete;
    TGetRandomScope& operator=(const TGetRandomScope&) = delete;

private:
    TGetRandomCall FPrevious;
};

std::atomic<int> GCalls{0};

// Interrupted on the first call, then at most 3 bytes a call, each byte 0x5A.
ssize_t InterruptedAndShort(void* buffer, size_t count, unsigned int) {
    if (GCalls.fetch_add(1) == 0) {
        errno = EINTR;
        return -1;
    }
    const size_t n = count < 3 ? count : 3;
    std::memset(buffer, 0x5A, n);
    return static_cast<ssize_t>(n);
}

// Hands out 4 bytes, then fails.
ssize_t FailsAfterFourBytes(void* buffer, size_t count, unsigned int) {
    if (GCalls.fetch_add(1) == 0) {
        std::memset(buffer, 0x77, count < 4 ? count : 4);
        return static_cast<ssize_t>(count < 4 ? count : 4);
    }
    errno = EIO;
    return -1;
}

TEST(QvRNG, InterruptedAndShortReadsAreContinued) {
    GCalls = 0;
    TGetRandomScope scope(&InterruptedAndShort);
    TBytes buffer(10, 0);
    SystemRandomBytes(buffer.data(), buffer.size());
    EXPECT_EQ(Hex(buffer), "5a5a5a5a5a5a5a5a5a5a");
    EXPECT_EQ(GCalls.load(), 5); // one EINTR, then 3 + 3 + 3 + 1
}

// A failing source raises and leaves nothing of what it had written.
TEST(QvRNG, AFailingSourceRaisesAndHandsOutNoBytes) {
    GCalls = 0;
    TGetRandomScope scope(&FailsAfterFourBytes);
    auto random = THxRandomLFSR::Create();
    TBytes buffer(12, 0xEE);
    try {
        random->RandomRange(buffer, 0, 12);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The system random source failed: " + std::string(std::strerror(EIO)));
    }
    EXPECT_EQ(Hex(buffer), std::string(24, '0'));
    EXPECT_EQ(random->ByteCounter(), 0u);
}

TEST(QvRNG, CountsOfZeroOrLessChangeNothing) {
    auto random = THxRandom::Create();
    TBytes buffer(8, 0xEE);
    random->Random(buffer.data(), 0);
    random->Random(buffer.data(), -5);
    random->RandomRange(buffer, 2, 0);
    EXPECT_EQ(Hex(buffer), "eeeeeeeeeeeeeeee");
    EXPECT_EQ(random->ByteCounter(), 0u);
}

TEST(QvRNG, RandomRangeWritesOnlyItsRange) {
    GCalls = 0;
    TGetRandomScope scope(&InterruptedAndShort);
    auto random = THxRandomLFSR::Create();
    TBytes buffer(10, 0xEE);
    random->RandomRange(buffer, 3, 4);
    EXPECT_EQ(Hex(buffer), "eeeeee5a5a5a5aeeeeee");
    EXPECT_EQ(random->ByteCounter(), 4u);
    EXPECT_THROW(random->RandomRange(buffer, 8, 4), ArgumentException);
    EXPECT_THROW(random->RandomRange(buffer, 11, 1), ArgumentException);
}

TEST(QvRNG, SizesAreFixedByClass) {
    auto lfsr = THxRandomLFSR::Create();
    auto base = THxRandom::Create();
    for (const int32_t size : {0, 16, 200, -1}) {
        lfsr->SetSize(size);
        base->SetSize(size);
        EXPECT_EQ(lfsr->Size(), 128);
        EXPECT_EQ(base->Size(), 32);
    }
}

// Seeding changes nothing: the same seed twice does not repeat the output, which a
// seeded generator would.
TEST(QvRNG, SeedingDoesNotMakeTheOutputRepeat) {
    auto random = THxRandomLFSR::Create();
    const TBytes seed = FromHex("0102030405");
    TBytes a(32), b(32);
    random->SeedBytes(seed);
    random->Random(a.data(), 32);
    random->SeedBytes(seed);
    random->Seed(nullptr, 0, -1);
    random->Random(b.data(), 32);
    EXPECT_NE(Hex(a), Hex(b));
    EXPECT_NE(Hex(a), std::string(64, '0'));
}

TEST(QvRNG, ProcessWideGeneratorsAreSeparateObjects) {
    const std::set<IHxRandom*> objects = {SharedRandom().get(), HxSharedRandom().get(),
                                          BigIntegerRandom().get(), EncryptionRandom().get()};
    EXPECT_EQ(objects.size(), 4u);
    EXPECT_EQ(SharedRandom().get(), SharedRandom().get());
    EXPECT_TRUE(IsClassByName<THxRandomLFSR>(dynamic_cast<TObject*>(SharedRandom().get())));
}

// Eight threads draw from one shared generator for a bounded count and time; the byte counter
// adds up and no two draws repeat. ThreadSanitizer runs this one too.
TEST(QvRNG, EightThreadsDrawConcurrently) {
    auto random = THxRandomLFSR::Create();
    constexpr int Threads = 8;
    constexpr int MaxDraws = 2000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::vector<std::vector<TBytes>> draws(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            // The first few draws ignore the deadline: on a loaded machine a thread
            // may only start after it has passed, and every thread must draw.
            for (int i = 0; i < MaxDraws && (i < 10 || std::chrono::steady_clock::now() < deadline); ++i) {
                TBytes b(16);
                random->Random(b.data(), 16);
                draws[t].push_back(std::move(b));
            }
        });
    }
    for (auto& w : workers)
        w.join();
    std::set<TBytes> seen;
    size_t total = 0;
    for (const auto& list : draws) {
        EXPECT_FALSE(list.empty());
        for (const auto& b : list) {
            seen.insert(b);
            ++total;
        }
    }
    EXPECT_EQ(seen.size(), total);
    EXPECT_EQ(random->ByteCounter(), static_cast<uint32_t>(16 * total));
}

} // namespace
} // namespace tessaly
