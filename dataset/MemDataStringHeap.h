#pragma once
// Allocator of the out-of-record strings and binary values of a record set.
//
// Small buffers (up to 2000 bytes, in 250 classes of 8 bytes) are carved out of 16 KiB
// blocks and recycled through one LIFO free list per class; larger ones come from the
// general heap. Every buffer has a 6-byte header in front of the address handed out:
// a 32-bit capacity, then a 16-bit mark (100 free, 101 one holder, 101 + n with n
// further holders). Clear gives every block back at once; large buffers are not
// touched by it and must be disposed of by their holders.
//
// Marks change atomically (AddRefStr takes no lock and may run beside a fetch
// thread); NewBuf, DisposeBuf and Clear exclude each other once SetThreadSafety(true)
// has created the lock.

#include <array>
#include <cstdint>
#include <memory>

#include "runtime/RtlThreads.h"

namespace tessaly {

class TStringHeap {
public:
    static constexpr int32_t SmallCap = 250;         // classes 1..250
    static constexpr int32_t MaxSmallSize = 2000;    // 8 * SmallCap
    static constexpr int32_t BlockSize = 16376;      // usable bytes per block
    static constexpr int32_t AllocBlockSize = 16384; // usable part plus the link
    static constexpr int32_t HeaderSize = 6;
    static constexpr uint16_t MarkFree = 100;
    static constexpr uint16_t MarkUsed = 101;

    TStringHeap() = default;
    ~TStringHeap();
    TStringHeap(const TStringHeap&) = delete;
    TStringHeap& operator=(const TStringHeap&) = delete;

    // A buffer of at least size bytes marked 101; nullptr for a size below 1.
    void* NewBuf(int32_t size);
    // Drops one holder; the last one gives the buffer back. Null is ignored.
    void DisposeBuf(void* buf);
    // Adds a holder. Null is ignored.
    void AddRefStr(void* buf);
    void Clear();
    void SetThreadSafety(bool value);

    // Copies of text followed by one zero unit; len < 0 reads to the first zero
    // unit; a null text gives nullptr.
    void* AllocStr(const char* str, int32_t len = -1);
    void* AllocTrimmedStr(const char* str, int32_t& len);
    void* AllocWideStr(const char16_t* str, int32_t len = -1);
    void* AllocTrimmedWideStr(const char16_t* str, int32_t& len);

    static bool IsSmall(int32_t sizeClass) { return sizeClass <= SmallCap; }
    // Header fields of a live buffer.
    static int32_t BufCapacity(const void* buf);
    static uint16_t BufMark(const void* buf);

    bool Empty() const { return FEmpty; }
    bool HasLargeBuffers() const { return FHasLargeBuffers; }
    bool ThreadSafety() const { return FThreadSafety; }

private:
    void* NewBufLocked(int32_t size);
    void NewBlock();
    void PushFree(uint8_t* buf, int32_t sizeClass);

    std::array<uint8_t*, SmallCap + 1> FSmallTab{}; // index 0 unused
    int32_t FBlockFree = 0;
    uint8_t* FRoot = nullptr;
    bool FEmpty = true;
    bool FHasLargeBuffers = false;
    bool FThreadSafety = false;
    std::unique_ptr<TCriticalSection> FLock;
};

} // namespace tessaly
