// The block pool, windows, buffer segments and the segment stack under the pipes.

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "HxPipeTestUtil.h"
#include "runtime/HxPipeMemory.h"

namespace tessaly {
namespace {

using pipetest::ErrorOf;

// Checks the memory layers under the pipes from the bottom up: a pool that caches blocks by size
// class, bounds-checked windows over bytes, segments that own one pool block and link into a
// numbered chain, and a growing stack of spare segments. Pool tests mostly use a local pool, so
// their counts start at zero. Segments return their blocks to the global MemoryPool(), so those
// tests compare its rented count before and after. This helper sums the cached blocks over the
// size classes.
int32_t CachedTotal(const THxMemoryPool& pool) {
    int32_t total = 0;
    for (int c = 0; c < THxMemoryPool::SizeClassCount; ++c)
        total += pool.CachedCount(c);
    return total;
}

// ---- pool

TEST(THxMemoryPool, RoundsSizesUpToTheFourClasses) {
    const struct {
        int32_t Size, Rounded, Class;
    } cases[] = {{-5, 4096, 0},     {0, 4096, 0},      {1, 4096, 0},       {4096, 4096, 0},
                 {4097, 16384, 1},  {16384, 16384, 1}, {16385, 32768, 2},  {32768, 32768, 2},
                 {32769, 65536, 3}, {65536, 65536, 3}, {65537, 65537, -1}, {1 << 20, 1 << 20, -1}};
    // Sizes up to 4096, negative ones included, get the smallest block. Above 65536 a size is kept
    // as it is and has no class, shown as -1.
    for (const auto& c : cases) {
        EXPECT_EQ(THxMemoryPool::RoundUpSize(c.Size), c.Rounded) << c.Size;
        EXPECT_EQ(THxMemoryPool::GetSizeClass(c.Rounded), c.Class) << c.Size;
    }
    // The class lookup wants an exact block size and does not round: 5000 has no class, though a
    // request for 5000 bytes would get a 16384-byte block.
    EXPECT_EQ(THxMemoryPool::GetSizeClass(5000), -1);
}

TEST(THxMemoryPool, RentGivesTheClassSizeOrExactlyTheLargeSize) {
    THxMemoryPool pool;
    for (auto [size, expected] :
         {std::pair{0, 4096}, {1, 4096}, {4097, 16384}, {65536, 65536}, {65537, 65537}}) {
        const THxMemoryPiece piece = pool.Rent(size);
        ASSERT_NE(piece.Memory, nullptr);
        EXPECT_EQ(piece.Size, expected) << size;
        std::memset(piece.Memory, 0xAB, static_cast<size_t>(piece.Size)); // the whole block is usable
        // Returning inside the loop lets the request for 1 byte reuse the block just returned by
        // the request for 0. That is why class 0 ends with one cached block and not two.
        pool.Return(piece.Memory, piece.Size);
    }
    // The class blocks are cached; the 65537-byte block went back to the heap.
    EXPECT_EQ(pool.CachedCount(0), 1);
    EXPECT_EQ(pool.CachedCount(1), 1);
    EXPECT_EQ(pool.CachedCount(3), 1);
    EXPECT_EQ(CachedTotal(pool), 3);
    EXPECT_EQ(pool.RentedCount(), 0);
}

TEST(THxMemoryPool, BlockOfAnOddSizeIsFreedNotCached) {
    THxMemoryPool pool;
    // The pool takes over the block and frees it, so the test must not delete it.
    pool.Return(::operator new(5000), 5000);
    EXPECT_EQ(CachedTotal(pool), 0);
}

TEST(THxMemoryPool, KeepsAtMost64BlocksPerClass) {
    THxMemoryPool pool;
    std::vector<THxMemoryPiece> pieces;
    // All 65 blocks must be out at the same time. Returning each one before the next Rent would
    // recycle a single block and never reach the limit.
    for (int i = 0; i < 65; ++i)
        pieces.push_back(pool.Rent(4096));
    for (const THxMemoryPiece& p : pieces)
        pool.Return(p.Memory, p.Size);
    // The 65th block is freed instead of cached, yet it still counts as returned.
    EXPECT_EQ(pool.CachedCount(0), 64);
    EXPECT_EQ(pool.RentedCount(), 0);
}

TEST(THxMemoryPool, HandsOutTheLastReturnedBlockFirst) {
    THxMemoryPool pool;
    const THxMemoryPiece a = pool.Rent(16384), b = pool.Rent(16384);
    pool.Return(a.Memory, a.Size);
    pool.Return(b.Memory, b.Size);
    // 10000 rounds up to 16384 and so draws from the same class as a and b. The cache works as a
    // stack, so b, returned last, comes out first.
    const THxMemoryPiece first = pool.Rent(10000), second = pool.Rent(16384);
    EXPECT_EQ(first.Memory, b.Memory);
    EXPECT_EQ(second.Memory, a.Memory);
    pool.Return(first.Memory, first.Size);
    pool.Return(second.Memory, second.Size);
}

TEST(THxMemoryPool, ReturningNothingChangesNothing) {
    THxMemoryPool pool;
    pool.Return(nullptr, 4096);
    EXPECT_EQ(CachedTotal(pool), 0);
    EXPECT_EQ(pool.RentedCount(), 0);
}

// ---- windows

TEST(THxMemoryRefHelper, IndexOfCountsFromTheWindowOrTheGivenStart) {
    uint8_t bytes[] = {9, 1, 2, 3, 2, 1};
    const THxMemoryRef window{bytes, 1, 5}; // 1 2 3 2 1
    // The first 2 is bytes[2], which is index 1 counted from the window's offset of 1.
    EXPECT_EQ(THxMemoryRefHelper::IndexOf(window, 2), 1);
    EXPECT_EQ(THxMemoryRefHelper::IndexOf(window, 9), -1); // before the window
    // The arguments after the window are start, count and value. Three bytes from index 2 are 3 2
    // 1, so 2 is found at 1, counted from that start; the next call looks at one byte, the 3, and
    // finds nothing.
    EXPECT_EQ(THxMemoryRefHelper::IndexOf(window, 2, 3, 2), 1);
    EXPECT_EQ(THxMemoryRefHelper::IndexOf(window, 2, 1, 2), -1);
    EXPECT_EQ(THxMemoryRefHelper::IndexOf(THxMemoryRef{}, 0), -1);
    // A window without memory is treated as empty even if its count says 5.
    EXPECT_EQ(THxMemoryRefHelper::IndexOf(THxMemoryRef{nullptr, 0, 5}, 0), -1);
}

TEST(THxMemoryRefHelper, SliceStaysInsideTheWindow) {
    uint8_t bytes[16] = {};
    const THxMemoryRef window{bytes, 3, 10};
    // Slicing exactly at the end is allowed and gives an empty window at 3 + 10 = 13.
    THxMemoryRef s = THxMemoryRefHelper::Slice(window, 10);
    EXPECT_EQ(s.Offset, 13);
    EXPECT_EQ(s.Count, 0);
    s = THxMemoryRefHelper::Slice(window, 10, 0);
    EXPECT_EQ(s.Offset, 13);
    EXPECT_EQ(s.Count, 0);
    s = THxMemoryRefHelper::Slice(window, 4, 6);
    EXPECT_EQ(s.Offset, 7);
    EXPECT_EQ(s.Count, 6);
    // A start past the end, a count past the end (4 + 7 = 11 of 10), a negative start and a
    // negative count are all refused with the same message, even where the count is at fault.
    for (const auto& c : {std::pair{11, 0}, {4, 7}, {-1, 2}, {2, -1}}) {
        const int start = c.first, count = c.second;
        EXPECT_EQ(ErrorOf([&] { THxMemoryRefHelper::Slice(window, start, count); }),
                  "ArgumentException: Offset")
            << start << "," << count;
    }
    EXPECT_EQ(ErrorOf([&] { THxMemoryRefHelper::Slice(window, 11); }), "ArgumentException: Offset");
    EXPECT_EQ(ErrorOf([&] { THxMemoryRefHelper::Slice(window, -1); }), "ArgumentException: Offset");
}

TEST(THxMemoryRefHelper, CopiesCheckMemoryAndRoomAndMayOverlap) {
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Source and destination share bytes 2 and 3. A plain forward copy would overwrite them before
    // reading and end in 1 2 1 2 1 2; the expected result keeps 3 and 4.
    THxMemoryRefHelper::CopyTo(THxMemoryRef{bytes, 0, 4}, THxMemoryRef{bytes, 2, 6});
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{1, 2, 1, 2, 3, 4, 7, 8}));
    uint8_t out[3] = {};
    // Start 2 in a window at offset 1 is bytes[3]. The values 2 3 4 are there only because of the
    // overlapping copy above.
    THxMemoryRefHelper::CopyTo(THxMemoryRef{bytes, 1, 7}, 2, out, 3);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{2, 3, 4}));

    const THxMemoryRef nil{};
    EXPECT_EQ(ErrorOf([&] {
                  THxMemoryRefHelper::CopyTo(nil, THxMemoryRef{bytes, 0, 8});
              }),
              "ArgumentException: Memory");
    EXPECT_EQ(ErrorOf([&] { THxMemoryRefHelper::CopyTo(bytes, 1, nil); }), "ArgumentException: Memory");
    EXPECT_EQ(ErrorOf([&] {
                  THxMemoryRefHelper::CopyTo(THxMemoryRef{bytes, 0, 8}, 0, nullptr, 1);
              }),
              "ArgumentException: Memory");
    EXPECT_EQ(ErrorOf([&] {
                  THxMemoryRefHelper::CopyTo(THxMemoryRef{bytes, 0, 5}, THxMemoryRef{out, 0, 3});
              }),
              "ArgumentException: Destination too short");
    EXPECT_EQ(ErrorOf([&] {
                  THxMemoryRefHelper::CopyTo(bytes, 4, THxMemoryRef{out, 0, 3});
              }),
              "ArgumentException: Destination too short");
}

// ---- segments

TEST(THxBufferSegment, EndCommitsThePrefixOfTheBlock) {
    THxBufferSegment segment;
    segment.SetOwnedMemory(MemoryPool()->Rent(1));
    EXPECT_EQ(segment.AvailableMemory().Count, 4096);
    // Memory covers only the committed part of the block, which is empty until SetEnd moves the
    // end.
    EXPECT_EQ(segment.Memory().Count, 0);
    segment.SetEnd(100);
    EXPECT_EQ(segment.Memory().Memory, segment.AvailableMemory().Memory);
    EXPECT_EQ(segment.Memory().Count, 100);
    EXPECT_EQ(segment.WritableBytes(), 3996);
    EXPECT_EQ(ErrorOf([&] { segment.SetEnd(4097); }), "ArgumentException: ");
    EXPECT_EQ(ErrorOf([&] { segment.SetEnd(-1); }), "ArgumentException: ");
    // The refused ends, one past the block and one negative, left the committed length as it was.
    EXPECT_EQ(segment.End(), 100);
}

TEST(THxBufferSegment, LinkingRenumbersEveryLaterSegment) {
    pipetest::TSegmentChain chain({"abc", "defg", "hi"});
    // A running index is the number of bytes before the segment: 3 after "abc", then 3 + 4 = 7.
    EXPECT_EQ(chain[1]->RunningIndex(), 3);
    EXPECT_EQ(chain[2]->RunningIndex(), 7);
    chain[0]->SetRunningIndex(100);
    chain[0]->SetEnd(1);
    // Linking again passes the new numbers down the chain: 100 + 1 = 101 for the second segment
    // and 101 + 4 = 105 for the third.
    chain[0]->SetNextSegment(chain[1]);
    EXPECT_EQ(chain[1]->RunningIndex(), 101);
    EXPECT_EQ(chain[2]->RunningIndex(), 105);
    // A length is the difference of absolute positions: (105 + 2) - (100 + 0) = 7, and below (105
    // + 1) - 101 = 5.
    EXPECT_EQ(THxBufferSegment::GetLength(chain[0], 0, chain[2], 2), 7);
    EXPECT_EQ(THxBufferSegment::GetLength(101, chain[2], 1), 5);
}

TEST(THxBufferSegment, GivesItsBlockBackExactlyOnce) {
    THxMemoryPool* pool = MemoryPool();
    const int64_t rented = pool->RentedCount();
    {
        THxBufferSegment segment;
        segment.SetOwnedMemory(pool->Rent(4096));
        segment.SetEnd(10);
        EXPECT_EQ(pool->RentedCount(), rented + 1);
        // Gives the block back and clears the segment, so the destructor has nothing left to
        // return; a second return would make the rented count too low.
        segment.ResetMemory();
        EXPECT_EQ(pool->RentedCount(), rented);
        EXPECT_EQ(segment.OwnedMemory().Memory, nullptr);
        EXPECT_EQ(segment.AvailableMemory().Count, 0);
        EXPECT_EQ(segment.End(), 0);
        EXPECT_EQ(segment.NextSegment(), nullptr);
    }
    EXPECT_EQ(pool->RentedCount(), rented); // the destructor returned nothing more
    {
        THxBufferSegment segment;
        // A block above the largest class is counted as rented too, and here only the destructor
        // gives it back.
        segment.SetOwnedMemory(pool->Rent(70000));
    }
    EXPECT_EQ(pool->RentedCount(), rented);
}

// A segment that outlives the pool frees its block instead of losing it, and a pipe
// without a pool refuses to allocate.
TEST(THxBufferSegment, OutlivingThePoolFreesTheBlock) {
    auto segment = std::make_unique<THxBufferSegment>();
    segment->SetOwnedMemory(MemoryPool()->Rent(4096));
    THxPipe pipe;
    // Removes the global pool while the segment still holds one of its blocks and the pipe already
    // exists.
    HxPipeFinalize();
    EXPECT_EQ(MemoryPool(), nullptr);
    EXPECT_EQ(ErrorOf([&] { pipe.Writer()->GetMemory(0); }), "InvalidOperationException: Internal Error");
    // Must come before the pool is set up again, so that the segment is destroyed with no pool to
    // return its block to.
    segment.reset();
    // Later tests use the global pool, so it has to be restored before this one ends.
    HxPipeInitialize();
    EXPECT_NE(MemoryPool(), nullptr);
}

TEST(THxBufferSegmentStack, GrowsByDoublingAndPopsLastInFirst) {
    THxBufferSegmentStack stack(0);
    // A requested capacity below 4 is raised to 4, so doubling always has something to start from.
    EXPECT_EQ(stack.Capacity(), 4);
    std::unique_ptr<THxBufferSegment> popped;
    EXPECT_FALSE(stack.TryPop(popped));
    EXPECT_EQ(popped, nullptr);
    std::vector<THxBufferSegment*> pushed;
    for (int i = 0; i < 5; ++i) {
        auto s = std::make_unique<THxBufferSegment>();
        // The raw pointer is taken before Push, which moves ownership into the stack; it serves
        // only to identify the segment popped later.
        pushed.push_back(s.get());
        stack.Push(std::move(s));
    }
    EXPECT_EQ(stack.Count(), 5);
    // Four pushes fill the initial capacity, and the fifth doubles it to 8.
    EXPECT_EQ(stack.Capacity(), 8);
    ASSERT_TRUE(stack.TryPop(popped));
    EXPECT_EQ(popped.get(), pushed[4]);
    EXPECT_EQ(stack.Count(), 4);
    EXPECT_EQ(THxBufferSegmentStack(1).Capacity(), 4);
    EXPECT_EQ(THxBufferSegmentStack(16).Capacity(), 16);
    // The four left are freed with the stack.
}

} // namespace
} // namespace tessaly
