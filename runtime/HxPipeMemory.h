#pragma once
// The memory layer under the pipes: one process-wide pool of byte blocks in four size
// classes, windows onto bytes, the buffer segment that links one pooled block into a
// chain, and the stack of spare segment objects a pipe keeps.
//
// Pooled blocks are never cleared, neither when rented nor when returned: a block may
// still hold an earlier user's bytes. A pipe's reader only ever sees bytes its writer
// committed, but whoever rents a block directly must not read what it did not write.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/CLRClasses.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

namespace HxPipeConsts {
constexpr const char* SPositionOutOfRange = "Position out of range";
constexpr const char* SEndPositionNotReached = "End position was not reached during enumeration";
constexpr const char* SWritingAfterCompleted = "Writing is not allowed after writer was completed";
constexpr const char* SReadingAfterCompleted = "Reading is not allowed after reader was completed";
constexpr const char* SInvalidExaminedOrConsumedPosition =
    "The examined position must be greater than or equal to the consumed position";
constexpr const char* SInvalidExaminedPosition =
    "The examined position cannot be less than the previously examined position";
constexpr const char* SAdvanceToInvalidCursor =
    "The PipeReader has already advanced past the provided position";
constexpr const char* SReadingIsInProgress = "Reading is already in progress";
constexpr const char* SGetResultBeforeCompleted = "Can not GetResult unless awaiter is completed";
constexpr const char* SReaderAndWriterHasToBeCompleted =
    "Both reader and writer has to be completed to be able to reset the pipe";
constexpr const char* SNoReadingOperationToComplete = "No reading operation to complete";
constexpr const char* SStreamIsReadOnly = "The stream is read-only";
constexpr const char* SStreamIsWriteOnly = "The stream is write-only";
} // namespace HxPipeConsts

// A block as the pool hands it out.
struct THxMemoryPiece {
    void* Memory = nullptr;
    int32_t Size = 0;
};

// A window of Count bytes starting Offset bytes after Memory; it owns nothing. The
// empty window is (nullptr, 0, 0).
struct THxMemoryRef {
    uint8_t* Memory = nullptr;
    int32_t Offset = 0;
    int32_t Count = 0;

    uint8_t* Data() const { return Memory + Offset; }
};

class THxMemoryPool : public TObject {
    TESSALY_CLASS(THxMemoryPool, TObject)
public:
    static constexpr int SizeClassCount = 4;
    static constexpr int32_t SizeClasses[SizeClassCount] = {4096, 16384, 32768, 65536};
    static constexpr int32_t SlotsPerClass = 64;

    THxMemoryPool() = default;
    // Frees every cached block; blocks rented out at that moment stay with their users.
    ~THxMemoryPool() override;
    THxMemoryPool(const THxMemoryPool&) = delete;
    THxMemoryPool& operator=(const THxMemoryPool&) = delete;

    // The smallest class size not below size (4096 for 0 and below); a size above the
    // largest class comes back unchanged.
    static int32_t RoundUpSize(int32_t size);
    // The class whose size is exactly size, else -1.
    static int GetSizeClass(int32_t size);
    // Frees a block to the heap; for blocks that no pool can take back.
    static void FreeBlock(void* block);

    // A block of at least size bytes: the most recently returned block of the class,
    // else a new one. Above 65536 bytes the block has exactly the size and never
    // touches the cache.
    THxMemoryPiece Rent(int32_t size);
    // Caches a block of exactly a class size while its class holds fewer than 64;
    // frees it otherwise. A null block is ignored.
    void Return(void* block, int32_t size);

    // Blocks cached in a class.
    int32_t CachedCount(int sizeClass) const;
    // Blocks handed out by Rent and not yet given back through Return.
    int64_t RentedCount() const { return FRented.load(std::memory_order_acquire); }

private:
    mutable TCriticalSection FLock;
    THxMemoryPiece FSlots[SizeClassCount][SlotsPerClass];
    int32_t FCounts[SizeClassCount] = {};
    std::atomic<int64_t> FRented{0};
};

// The process-wide pool; nullptr outside the unit's lifetime.
THxMemoryPool* MemoryPool();

// Class operations on windows. The bounds-checked ones raise ArgumentException whose
// whole message is the argument's name; the unchecked ones trust their caller.
class THxMemoryRefHelper : public TObject {
    TESSALY_CLASS(THxMemoryRefHelper, TObject)
public:
    // Index from the window's start of the first byte equal to value; -1 when none or
    // when the window has no memory.
    static int32_t IndexOf(const THxMemoryRef& ref, uint8_t value);
    // Searches count bytes from window index start; the index is counted from start.
    // Unchecked against the window.
    static int32_t IndexOf(const THxMemoryRef& ref, int32_t start, int32_t count, uint8_t value);
    // Raise "Offset" when the slice leaves the window (negative values included).
    static THxMemoryRef Slice(const THxMemoryRef& ref, int32_t start, int32_t length);
    static THxMemoryRef Slice(const THxMemoryRef& ref, int32_t start);
    // Overlap-safe copies into the start of a destination window ("Memory" for a null
    // side, "Destination too short" when the window is shorter).
    static void CopyTo(const THxMemoryRef& source, const THxMemoryRef& destination);
    static void CopyTo(const void* source, int32_t count, const THxMemoryRef& destination);
    // Copies count bytes from window index start; unchecked against the window.
    static void CopyTo(const THxMemoryRef& source, int32_t start, void* destination, int32_t count);
};

// One link of a chain of pooled blocks. A segment owns its block (and gives it back
// to the pool), never its next link. Invariant along a chain: the next segment's
// RunningIndex is this one's RunningIndex plus End, so RunningIndex + index is the
// absolute position of a byte.
//
// End is atomic because a reader walks committed segments without the pipe's lock
// while the writer may grow End of the last one; readers never look past the end
// position the pipe handed them.
class THxBufferSegment : public TObject {
    TESSALY_CLASS(THxBufferSegment, TObject)
public:
    THxBufferSegment() = default;
    // Gives a still-owned block back.
    ~THxBufferSegment() override;
    THxBufferSegment(const THxBufferSegment&) = delete;
    THxBufferSegment& operator=(const THxBufferSegment&) = delete;

    // Takes the block; AvailableMemory becomes the whole of it. End, Memory and
    // RunningIndex stay as they are.
    void SetOwnedMemory(const THxMemoryPiece& piece);
    // Gives the block back and clears every field.
    void ResetMemory();

    const THxMemoryPiece& OwnedMemory() const { return FOwnedMemory; }
    // The committed bytes: the first End bytes of the block.
    THxMemoryRef Memory() const { return {FAvailableMemory.Memory, 0, End()}; }
    const THxMemoryRef& AvailableMemory() const { return FAvailableMemory; }
    int32_t End() const { return FEnd.load(std::memory_order_relaxed); }
    // Raises ArgumentException (empty message) beyond the block or below 0.
    void SetEnd(int32_t value);
    THxBufferSegment* NextSegment() const { return FNextSegment; }
    // Links next and renumbers every later segment of the chain.
    void SetNextSegment(THxBufferSegment* next);
    int64_t RunningIndex() const { return FRunningIndex; }
    void SetRunningIndex(int64_t value) { FRunningIndex = value; }
    int32_t WritableBytes() const { return FAvailableMemory.Count - End(); }

    static int64_t GetLength(const THxBufferSegment* startSegment, int32_t startIndex,
                             const THxBufferSegment* endSegment, int32_t endIndex);
    static int64_t GetLength(int64_t startPosition, const THxBufferSegment* endSegment, int32_t endIndex);

private:
    void ReleaseBlock();

    THxMemoryPiece FOwnedMemory;
    THxMemoryRef FAvailableMemory;
    THxBufferSegment* FNextSegment = nullptr;
    std::atomic<int32_t> FEnd{0};
    int64_t FRunningIndex = 0;
};

// Spare segment objects of one pipe; owns what it holds. Not thread-safe: the pipe
// calls it under its own lock.
class THxBufferSegmentStack : public TObject {
    TESSALY_CLASS(THxBufferSegmentStack, TObject)
public:
    // At least 4 slots.
    explicit THxBufferSegmentStack(int32_t capacity);
    ~THxBufferSegmentStack() override;
    THxBufferSegmentStack(const THxBufferSegmentStack&) = delete;
    THxBufferSegmentStack& operator=(const THxBufferSegmentStack&) = delete;

    // The top segment, or false and nullptr when empty.
    bool TryPop(std::unique_ptr<THxBufferSegment>& segment);
    // Doubles the capacity when full.
    void Push(std::unique_ptr<THxBufferSegment> segment);
    int32_t Count() const { return FCount; }
    int32_t Capacity() const { return static_cast<int32_t>(FSegments.size()); }

private:
    std::vector<std::unique_ptr<THxBufferSegment>> FSegments;
    int32_t FCount = 0;
};

void HxPipeInitialize();
void HxPipeFinalize();

} // namespace tessaly
