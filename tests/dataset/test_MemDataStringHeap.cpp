/*
 * Exercises the string heap through its public calls and reads back the capacity and mark kept
 * with a buffer. NewBuf rounds a small request up to a multiple of 8 and serves it from a freed
 * buffer of that class or from a block, while DisposeBuf lowers the mark and frees the buffer when
 * the last holder lets go. A mark of 100 means free, and 100 + n means n holders. Each test builds
 * its own heap, so the block arithmetic starts from an empty one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "dataset/MemDataStringHeap.h"
#include "runtime/RtlAssert.h"

using namespace tessaly;

TEST(StringHeap, SizesBelowOneGiveNothingAndLeaveTheHeapEmpty) {
    TStringHeap heap;
    EXPECT_EQ(heap.NewBuf(0), nullptr);
    EXPECT_EQ(heap.NewBuf(-5), nullptr);
    EXPECT_TRUE(heap.Empty());
}

TEST(StringHeap, TwoThousandBytesComeFromABlockAndMoreFromTheGeneralHeap) {
    TStringHeap heap;
    void* small = heap.NewBuf(2000);
    EXPECT_EQ(TStringHeap::BufCapacity(small), 2000);
    EXPECT_EQ(TStringHeap::BufMark(small), 101);
    EXPECT_FALSE(heap.HasLargeBuffers());
    std::memset(small, 0xAB, 2000);

    void* large = heap.NewBuf(2001);
    EXPECT_EQ(TStringHeap::BufCapacity(large), 2001);
    EXPECT_TRUE(heap.HasLargeBuffers());
    std::memset(large, 0xCD, 2001);
    heap.DisposeBuf(large);
    heap.DisposeBuf(small);
}

TEST(StringHeap, FreedBufferIsReusedFirstByItsClass) {
    TStringHeap heap;
    void* a = heap.NewBuf(20);
    // Requests of 20 and 24 bytes both round up to 24, which puts a and b in one class.
    void* b = heap.NewBuf(24);
    heap.DisposeBuf(a);
    EXPECT_EQ(TStringHeap::BufMark(a), 100);
    heap.DisposeBuf(b);
    EXPECT_EQ(heap.NewBuf(17), b); // same class (24 bytes), last in first out
    EXPECT_EQ(TStringHeap::BufMark(b), 101);
    EXPECT_EQ(heap.NewBuf(24), a);
}

TEST(StringHeap, HoldersAreCountedAndASecondDisposeOfAFreeBufferFails) {
    TStringHeap heap;
    void* p = heap.NewBuf(10);
    heap.AddRefStr(p);
    EXPECT_EQ(TStringHeap::BufMark(p), 102);
    heap.DisposeBuf(p);
    EXPECT_EQ(TStringHeap::BufMark(p), 101);
    heap.DisposeBuf(p);
    EXPECT_EQ(TStringHeap::BufMark(p), 100);
    try {
        // The mark is already 100, so one more dispose has to raise and not count down to 99.
        heap.DisposeBuf(p);
        FAIL() << "no exception";
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), "DisposeBuf failed");
    }
    EXPECT_THROW(heap.AddRefStr(p), EAssertionFailed);
    heap.DisposeBuf(nullptr);
    heap.AddRefStr(nullptr);
}

TEST(StringHeap, BlockTailServesItsOwnClassAndSmallRemaindersAreAbsorbed) {
    TStringHeap heap;
    // 16376 usable bytes: eight 2000-byte buffers take 8 * 2006 = 16048, leaving 328.
    std::vector<void*> bufs;
    for (int i = 0; i < 8; ++i)
        bufs.push_back(heap.NewBuf(2000));
    // 328 bytes cannot hold 2000 + 6: the tail becomes a free buffer of class (328 - 6) / 8 = 40.
    void* next = heap.NewBuf(2000);
    EXPECT_EQ(TStringHeap::BufCapacity(next), 2000);
    void* tail = heap.NewBuf(320);
    EXPECT_EQ(TStringHeap::BufCapacity(tail), 320);
    EXPECT_EQ(TStringHeap::BufMark(tail), 101);
    std::memset(tail, 1, 320);

    // A fresh heap: a buffer leaving 8..13 bytes takes 8 more.
    TStringHeap h2;
    std::vector<void*> parts;
    for (int i = 0; i < 8; ++i)
        parts.push_back(h2.NewBuf(2000)); // 16048 used, 328 left
    void* absorb = h2.NewBuf(312);        // 318 used, 10 left: takes 8 of them
    EXPECT_EQ(TStringHeap::BufCapacity(absorb), 320);
    std::memset(absorb, 2, 320);
    // After absorbing 8 bytes the tail has 2 left, too few for 8 + 6, so this buffer comes from a
    // new block.
    void* fresh = h2.NewBuf(8);
    EXPECT_EQ(TStringHeap::BufCapacity(fresh), 8);
}

TEST(StringHeap, ClearGivesBackEveryBlockAndStartsAfresh) {
    TStringHeap heap;
    heap.Clear();
    // A buffer takes 1006 bytes with its overhead, so 16 fit in 16376 and a hundred need seven
    // blocks.
    for (int i = 0; i < 100; ++i)
        heap.NewBuf(1000);
    EXPECT_FALSE(heap.Empty());
    heap.Clear();
    EXPECT_TRUE(heap.Empty());
    void* p = heap.NewBuf(1);
    EXPECT_EQ(TStringHeap::BufCapacity(p), 8);
    EXPECT_FALSE(heap.Empty());
}

TEST(StringHeap, CopyHelpersAddOneZeroUnitAndTrim) {
    TStringHeap heap;
    EXPECT_EQ(heap.AllocStr(nullptr), nullptr);
    EXPECT_EQ(heap.AllocWideStr(nullptr), nullptr);
    EXPECT_TRUE(heap.Empty());

    auto* s = static_cast<char*>(heap.AllocStr("abcdef", 3));
    EXPECT_STREQ(s, "abc");
    int32_t len = 5;
    // Blanks and zeros are both cut from the end, so five of them shrink to length 0. The result
    // is still a buffer with its closing zero, not null.
    auto* t = static_cast<char*>(heap.AllocTrimmedStr("  \0 \0", len));
    EXPECT_EQ(len, 0);
    EXPECT_EQ(t[0], 0);
    len = -1;
    auto* w = static_cast<char16_t*>(heap.AllocTrimmedWideStr(u"ab  ", len));
    EXPECT_EQ(len, 2);
    EXPECT_EQ(std::u16string(w), u"ab");
    auto* w2 = static_cast<char16_t*>(heap.AllocWideStr(u"xyz"));
    EXPECT_EQ(std::u16string(w2), u"xyz");
}

TEST(StringHeap, LengthsBeyondA32BitBufferAreRefusedBeforeAnyCopy) {
    // The text is shorter than the length claims: nothing may be read from it.
    TStringHeap heap;
    // One closing unit is added to the length: INT32_MAX + 1 no longer fits, and (INT32_MAX / 2 +
    // 1) * 2 is 2147483648, one past the limit.
    EXPECT_THROW(heap.AllocStr("ab", INT32_MAX), std::bad_alloc);
    EXPECT_THROW(heap.AllocWideStr(u"ab", INT32_MAX / 2), std::bad_alloc);
    EXPECT_THROW(heap.AllocWideStr(u"ab", 0x40000000), std::bad_alloc);
    EXPECT_TRUE(heap.Empty());
}

TEST(StringHeap, LockedHeapServesTwoThreads) {
    // Each thread fills its buffers with its own byte and checks them before giving
    // them back: a buffer handed out twice shows up as the other thread's byte.
    TStringHeap heap;
    // Locking has to be on before the threads start, as both use the same heap.
    heap.SetThreadSafety(true);
    std::atomic<int> damaged{0};
    auto work = [&heap, &damaged](uint8_t fill) {
        std::vector<std::pair<void*, size_t>> mine;
        auto give = [&] {
            // The pair is copied, not bound by reference, because pop_back destroys the element it
            // came from.
            const auto [p, n] = mine.back();
            mine.pop_back();
            const auto* bytes = static_cast<const uint8_t*>(p);
            if (std::any_of(bytes, bytes + n, [fill](uint8_t b) { return b != fill; }))
                ++damaged;
            heap.DisposeBuf(p);
        };
        for (int i = 0; i < 5000; ++i) {
            const size_t n = static_cast<size_t>(1 + i % 300);
            void* p = heap.NewBuf(static_cast<int32_t>(n));
            std::memset(p, fill, n);
            mine.emplace_back(p, n);
            // One buffer in three goes back at once and the others stay held until the final loop,
            // so reuse happens while many buffers are live.
            if (i % 3 == 0)
                give();
        }
        while (!mine.empty())
            give();
    };
    std::thread a(work, uint8_t{0xA1}), b(work, uint8_t{0xB2});
    a.join();
    b.join();
    EXPECT_EQ(damaged.load(), 0);
    heap.SetThreadSafety(false);
}
