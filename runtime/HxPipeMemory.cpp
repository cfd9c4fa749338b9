/*
 * Recycles byte blocks through a shared pool and hangs them on linked segments that together form
 * one long run of bytes. A segment takes a block from its caller through SetOwnedMemory and hands
 * it back in ReleaseBlock, which ResetMemory and the destructor share and which looks the pool up
 * afresh. Rent and Return change slots and counts under one lock but call the heap outside it.
 * HxPipeInitialize must run before MemoryPool can find a pool.
 */
#include "runtime/HxPipeMemory.h"

#include <cstring>
#include <new>

#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {
TUnitObject<THxMemoryPool> GMemoryPool{"The memory pool of the pipes", "HxPipe"};

void* AllocateBlock(int32_t size) {
    return ::operator new(static_cast<size_t>(size));
}
} // namespace

THxMemoryPool* MemoryPool() {
    return GMemoryPool.Find();
}

void HxPipeInitialize() {
    GMemoryPool.Start(std::make_unique<THxMemoryPool>());
}

void HxPipeFinalize() {
    GMemoryPool.Stop();
}

// ---- THxMemoryPool

THxMemoryPool::~THxMemoryPool() {
    // Takes no lock, so no thread may still be renting or returning when the pool is destroyed.
    for (int c = 0; c < SizeClassCount; ++c)
        for (int32_t i = 0; i < FCounts[c]; ++i)
            FreeBlock(FSlots[c][i].Memory);
}

int32_t THxMemoryPool::RoundUpSize(int32_t size) {
    // Needs SizeClasses in ascending order, so that the first match is the smallest fit: 5000
    // gives 16384, while 70000 falls through unchanged.
    for (int32_t classSize : SizeClasses)
        if (size <= classSize)
            return classSize;
    return size;
}

// Only exact sizes match. A 5000-byte block given to Return is therefore freed, not cached where
// the next user would expect 16384 bytes.
int THxMemoryPool::GetSizeClass(int32_t size) {
    for (int c = 0; c < SizeClassCount; ++c)
        if (size == SizeClasses[c])
            return c;
    return -1;
}

void THxMemoryPool::FreeBlock(void* block) {
    ::operator delete(block);
}

THxMemoryPiece THxMemoryPool::Rent(int32_t size) {
    const int32_t rounded = RoundUpSize(size);
    const int c = GetSizeClass(rounded);
    THxMemoryPiece piece;
    if (c >= 0) {
        TLockGuard guard(FLock);
        if (FCounts[c] > 0) {
            // Slots 0 to FCounts[c] - 1 are filled, so decrementing first lands on the last one
            // stored. Clearing it leaves the renter as the block's only holder.
            THxMemoryPiece& top = FSlots[c][--FCounts[c]];
            piece = top;
            top = THxMemoryPiece{};
        }
    }
    // The lock is already released, so a slow allocation holds up no other thread. If it throws,
    // the rented count has not moved yet.
    if (!piece.Memory)
        piece = THxMemoryPiece{AllocateBlock(rounded), rounded};
    FRented.fetch_add(1, std::memory_order_acq_rel);
    return piece;
}

void THxMemoryPool::Return(void* block, int32_t size) {
    if (!block)
        return;
    FRented.fetch_sub(1, std::memory_order_acq_rel);
    const int c = GetSizeClass(size);
    if (c >= 0) {
        TLockGuard guard(FLock);
        if (FCounts[c] < SlotsPerClass) {
            FSlots[c][FCounts[c]++] = THxMemoryPiece{block, size};
            return;
        }
    }
    FreeBlock(block);
}

int32_t THxMemoryPool::CachedCount(int sizeClass) const {
    TLockGuard guard(FLock);
    return sizeClass >= 0 && sizeClass < SizeClassCount ? FCounts[sizeClass] : 0;
}

// ---- THxMemoryRefHelper

int32_t THxMemoryRefHelper::IndexOf(const THxMemoryRef& ref, uint8_t value) {
    return IndexOf(ref, 0, ref.Count, value);
}

int32_t THxMemoryRefHelper::IndexOf(const THxMemoryRef& ref, int32_t start, int32_t count, uint8_t value) {
    if (!ref.Memory || count <= 0)
        return -1;
    // The result is relative to start: a hit at window index 12 with start 10 gives 2.
    const uint8_t* from = ref.Data() + start;
    const void* hit = std::memchr(from, value, static_cast<size_t>(count));
    return hit ? static_cast<int32_t>(static_cast<const uint8_t*>(hit) - from) : -1;
}

THxMemoryRef THxMemoryRefHelper::Slice(const THxMemoryRef& ref, int32_t start, int32_t length) {
    // Subtracting avoids the overflow that start + length could cause. With Count 100 and start
    // 40, length 60 fits and 61 raises; start 100 with length 0 is a valid empty window.
    if (start < 0 || length < 0 || ref.Count < start || ref.Count - start < length)
        throw ArgumentException("Offset");
    return {ref.Memory, ref.Offset + start, length};
}

THxMemoryRef THxMemoryRefHelper::Slice(const THxMemoryRef& ref, int32_t start) {
    if (start < 0 || ref.Count < start)
        throw ArgumentException("Offset");
    return {ref.Memory, ref.Offset + start, ref.Count - start};
}

void THxMemoryRefHelper::CopyTo(const THxMemoryRef& source, const THxMemoryRef& destination) {
    if (!source.Memory || !destination.Memory)
        throw ArgumentException("Memory");
    if (destination.Count < source.Count)
        throw ArgumentException("Destination too short");
    if (source.Count > 0)
        std::memmove(destination.Data(), source.Data(), static_cast<size_t>(source.Count));
}

void THxMemoryRefHelper::CopyTo(const void* source, int32_t count, const THxMemoryRef& destination) {
    if (!source || !destination.Memory)
        throw ArgumentException("Memory");
    if (destination.Count < count)
        throw ArgumentException("Destination too short");
    if (count > 0)
        std::memmove(destination.Data(), source, static_cast<size_t>(count));
}

void THxMemoryRefHelper::CopyTo(const THxMemoryRef& source, int32_t start, void* destination, int32_t count) {
    if (!source.Memory || !destination)
        throw ArgumentException("Memory");
    if (count > 0)
        std::memmove(destination, source.Data() + start, static_cast<size_t>(count));
}

// ---- THxBufferSegment

THxBufferSegment::~THxBufferSegment() {
    ReleaseBlock();
}

// A block outliving the pool (a segment freed after the unit stopped) goes to the
// heap, so it is not lost.
void THxBufferSegment::ReleaseBlock() {
    if (!FOwnedMemory.Memory)
        return;
    if (THxMemoryPool* pool = MemoryPool())
        pool->Return(FOwnedMemory.Memory, FOwnedMemory.Size);
    else
        THxMemoryPool::FreeBlock(FOwnedMemory.Memory);
    // Makes a second call do nothing, as when the destructor runs after ResetMemory.
    FOwnedMemory = THxMemoryPiece{};
}

void THxBufferSegment::SetOwnedMemory(const THxMemoryPiece& piece) {
    // The previous piece is overwritten, not given back, so the segment must be new or cleared by
    // ResetMemory.
    FOwnedMemory = piece;
    FAvailableMemory = THxMemoryRef{static_cast<uint8_t*>(piece.Memory), 0, piece.Size};
}

void THxBufferSegment::ResetMemory() {
    ReleaseBlock();
    FNextSegment = nullptr;
    FRunningIndex = 0;
    FEnd.store(0, std::memory_order_relaxed);
    FAvailableMemory = THxMemoryRef{};
}

void THxBufferSegment::SetEnd(int32_t value) {
    if (value < 0 || value > FAvailableMemory.Count)
        throw ArgumentException("");
    FEnd.store(value, std::memory_order_relaxed);
}

void THxBufferSegment::SetNextSegment(THxBufferSegment* next) {
    FNextSegment = next;
    // SetEnd does not renumber, so End must be settled before linking. Running index 100 with End
    // 50 puts the next segment at 150. A null next cuts the chain and the loop does nothing.
    for (THxBufferSegment* s = this; s->FNextSegment; s = s->FNextSegment)
        s->FNextSegment->FRunningIndex = s->FRunningIndex + s->End();
}

int64_t THxBufferSegment::GetLength(const THxBufferSegment* startSegment, int32_t startIndex,
                                    const THxBufferSegment* endSegment, int32_t endIndex) {
    return GetLength(startSegment->FRunningIndex + startIndex, endSegment, endIndex);
}

int64_t THxBufferSegment::GetLength(int64_t startPosition, const THxBufferSegment* endSegment,
                                    int32_t endIndex) {
    // Subtracts absolute positions without walking the chain: an end at 150 + 30 and a start at
    // 120 give 60.
    return endSegment->FRunningIndex + endIndex - startPosition;
}

// ---- THxBufferSegmentStack

THxBufferSegmentStack::THxBufferSegmentStack(int32_t capacity)
    : FSegments(static_cast<size_t>(std::max(capacity, 4))) {}

THxBufferSegmentStack::~THxBufferSegmentStack() = default;

bool THxBufferSegmentStack::TryPop(std::unique_ptr<THxBufferSegment>& segment) {
    if (FCount <= 0) {
        segment.reset();
        return false;
    }
    segment = std::move(FSegments[static_cast<size_t>(--FCount)]);
    return true;
}

void THxBufferSegmentStack::Push(std::unique_ptr<THxBufferSegment> segment) {
    // The vector's size is the capacity and FCount the part in use; the constructor's minimum of 4
    // keeps doubling from sticking at 0.
    if (FCount >= Capacity())
        FSegments.resize(FSegments.size() * 2);
    FSegments[static_cast<size_t>(FCount++)] = std::move(segment);
}

} // namespace tessaly
