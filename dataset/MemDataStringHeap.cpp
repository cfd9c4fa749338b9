/*
 * Hands out counted buffers for text. Small requests are carved from blocks chained through FRoot
 * and, once released, wait in the free lists of FSmallTab for reuse; large ones are allocated one
 * by one. A header before the data holds the capacity and the mark, which counts holders, and
 * DisposeBuf tells from the capacity alone where a buffer goes back to. The Alloc functions size a
 * buffer, get it through NewBuf and fill it. The optional lock covers blocks and lists, while
 * marks are atomic, so AddRefStr does without it.
 */
#include "dataset/MemDataStringHeap.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dataset/MemDataRaw.h"
#include "datatypes/QvBufferUtils.h"
#include "runtime/RtlAssert.h"

namespace tessaly {

namespace {

// Takes the heap's lock only when thread safety is on.
class THeapGuard {
public:
    explicit THeapGuard(TCriticalSection* lock) : FLock(lock) {
        if (FLock != nullptr)
            FLock->Enter();
    }
    ~THeapGuard() {
        if (FLock != nullptr)
            FLock->Leave();
    }
    THeapGuard(const THeapGuard&) = delete;
    THeapGuard& operator=(const THeapGuard&) = delete;

private:
    TCriticalSection* FLock;
};

void* AllocOrThrow(size_t size) {
    void* p = std::malloc(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

// The mark sits two bytes before the data and is always 2-byte aligned (blocks start
// aligned, the link takes 8 bytes and every buffer takes 6 + a multiple of 8).
std::atomic_ref<uint16_t> MarkRef(void* buf) {
    return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(buf) - 2));
}

// Bytes of a text of len units plus its zero unit. A buffer the 32-bit capacity cannot
// describe is as unobtainable as one the general heap refuses.
int32_t TextBufSize(int32_t len, int32_t unitSize) {
    // Worked out in 64 bits because adding the zero unit or doubling for wide text can pass the
    // 32-bit range. Three wide units need (3 + 1) * 2 = 8 bytes.
    const int64_t size = (static_cast<int64_t>(len) + 1) * unitSize;
    if (size > INT32_MAX)
        throw std::bad_alloc();
    return static_cast<int32_t>(size);
}

void SetCapacity(uint8_t* buf, int32_t capacity) {
    memraw::Write<int32_t>(buf, -6, capacity);
}
void SetMark(uint8_t* buf, uint16_t mark) {
    MarkRef(buf).store(mark, std::memory_order_relaxed);
}

} // namespace

TStringHeap::~TStringHeap() {
    // An exception leaving a destructor would end the program, so whatever Clear throws stops
    // here.
    try {
        Clear();
    } catch (...) {
    }
}

int32_t TStringHeap::BufCapacity(const void* buf) {
    return memraw::Read<int32_t>(buf, -6);
}

uint16_t TStringHeap::BufMark(const void* buf) {
    return MarkRef(const_cast<void*>(buf)).load(std::memory_order_relaxed);
}

void TStringHeap::NewBlock() {
    auto* block = static_cast<uint8_t*>(AllocOrThrow(AllocBlockSize));
    memraw::WritePtr(block, 0, FRoot);
    FRoot = block;
    FBlockFree = BlockSize;
}

void TStringHeap::PushFree(uint8_t* buf, int32_t sizeClass) {
    // The list link overwrites the first 8 bytes of the released data, so even the smallest class
    // must hold a pointer.
    memraw::WritePtr(buf, 0, FSmallTab[sizeClass]);
    FSmallTab[sizeClass] = buf;
}

void* TStringHeap::NewBuf(int32_t size) {
    if (size < 1)
        return nullptr;
    THeapGuard guard(FLock.get());
    return NewBufLocked(size);
}

void* TStringHeap::NewBufLocked(int32_t size) {
    // Classes count steps of 8 bytes: sizes 1 to 8 give class 1, and 13 gives class 2, which takes
    // 16 + 6 = 22 bytes of a block.
    const int32_t sizeClass = static_cast<int32_t>((static_cast<int64_t>(size) + 7) / 8);
    uint8_t* buf;
    if (!IsSmall(sizeClass)) {
        buf = static_cast<uint8_t*>(AllocOrThrow(static_cast<size_t>(size) + HeaderSize)) + HeaderSize;
        SetCapacity(buf, size);
        FHasLargeBuffers = true;
    } else if (FSmallTab[sizeClass] != nullptr) {
        buf = FSmallTab[sizeClass];
        FSmallTab[sizeClass] = static_cast<uint8_t*>(memraw::ReadPtr(buf));
        FEmpty = false;
        MarkRef(buf).fetch_add(1, std::memory_order_relaxed);
        return buf;
    } else {
        const int32_t need = 8 * sizeClass + HeaderSize;
        if (FRoot == nullptr) {
            NewBlock();
        } else if (FBlockFree < need) {
            // The tail of the block cannot hold this buffer: it serves its own class later.
            const int32_t k = (FBlockFree - HeaderSize) / 8;
            // With 30 bytes left and 46 needed, k is (30 - 6) / 8 = 3, and a 24-byte buffer joins
            // the list of class 3. k is at least 1, because a remainder under 14 bytes is dealt
            // with below as soon as it arises.
            uint8_t* rest = FRoot + (AllocBlockSize - FBlockFree) + HeaderSize;
            SetCapacity(rest, 8 * k);
            SetMark(rest, MarkFree);
            PushFree(rest, k);
            NewBlock();
        }
        buf = FRoot + (AllocBlockSize - FBlockFree) + HeaderSize;
        int32_t capacity = 8 * sizeClass;
        FBlockFree -= need;
        if (FBlockFree < 14) {
            // Too little is left for a useful buffer: this one takes what fits of it.
            const int32_t extra = FBlockFree / 8 * 8;
            // With 10 bytes left, extra is 8. The capacity must not pass MaxSmallSize, since
            // DisposeBuf chooses by it between a free list and std::free, and a piece of a block
            // cannot be freed by itself.
            if (capacity + extra <= MaxSmallSize)
                capacity += extra;
            NewBlock();
        }
        SetCapacity(buf, capacity);
    }
    FEmpty = false;
    SetMark(buf, MarkUsed);
    return buf;
}

void TStringHeap::DisposeBuf(void* buf) {
    if (buf == nullptr)
        return;
    THeapGuard guard(FLock.get());
    auto mark = MarkRef(buf);
    uint16_t current = mark.load(std::memory_order_relaxed);
    for (;;) {
        Assert(current >= MarkUsed, "DisposeBuf failed");
        // Only the last holder goes on to release the memory; the others just lower the mark. A
        // failed exchange reloads current, so the fresh value is checked again.
        if (current == MarkUsed)
            break;
        if (mark.compare_exchange_weak(current, static_cast<uint16_t>(current - 1),
                                       std::memory_order_acq_rel))
            return;
    }
    const int32_t capacity = BufCapacity(buf);
    // The class comes from the stored capacity, not the size once requested, as NewBufLocked may
    // have enlarged the buffer.
    const int32_t sizeClass = static_cast<int32_t>((static_cast<int64_t>(capacity) + 7) / 8);
    Assert(sizeClass != 0, "SmallTab in DisposeBuf failed");
    mark.store(MarkFree, std::memory_order_relaxed);
    auto* p = static_cast<uint8_t*>(buf);
    if (!IsSmall(sizeClass))
        std::free(p - HeaderSize);
    else
        PushFree(p, sizeClass);
}

// The caller must already hold the buffer, as a free one fails the first assertion. The second
// keeps the 16-bit mark from wrapping to 0.
void TStringHeap::AddRefStr(void* buf) {
    if (buf == nullptr)
        return;
    auto mark = MarkRef(buf);
    uint16_t current = mark.load(std::memory_order_relaxed);
    do {
        Assert(current >= MarkUsed, "AddRefStr failed");
        Assert(current < UINT16_MAX, "AddRefStr failed");
    } while (
        !mark.compare_exchange_weak(current, static_cast<uint16_t>(current + 1), std::memory_order_acq_rel));
}

// Buffers carved from blocks end here whatever their marks, so no holder may use or dispose of one
// afterwards. Large buffers are not on the block chain and last until their own DisposeBuf.
void TStringHeap::Clear() {
    THeapGuard guard(FLock.get());
    if (FEmpty)
        return;
    while (FRoot != nullptr) {
        uint8_t* prior = static_cast<uint8_t*>(memraw::ReadPtr(FRoot));
        std::free(FRoot);
        FRoot = prior;
    }
    FBlockFree = BlockSize;
    FSmallTab.fill(nullptr);
    FEmpty = true;
    FHasLargeBuffers = false;
}

// A guard keeps a bare pointer to the lock, so switch only while no other thread is inside the
// heap.
void TStringHeap::SetThreadSafety(bool value) {
    if (FThreadSafety == value)
        return;
    if (value) {
        Assert(FLock == nullptr);
        FLock = std::make_unique<TCriticalSection>();
    } else {
        FLock.reset();
    }
    FThreadSafety = value;
}

void* TStringHeap::AllocStr(const char* str, int32_t len) {
    if (str == nullptr)
        return nullptr;
    if (len < 0)
        len = static_cast<int32_t>(std::strlen(str));
    // The zero unit makes the size at least 1, so empty text still gets a buffer and NewBuf does
    // not return null.
    auto* buf = static_cast<char*>(NewBuf(TextBufSize(len, 1)));
    CopyBuffer(str, buf, static_cast<size_t>(len));
    buf[len] = 0;
    return buf;
}

// A negative len asks for the length to be measured, and len returns the trimmed length: "ab" and
// two blanks turn 4 into 2. Trailing zeros are cut as well; text of blanks alone gives an empty
// string, not null.
void* TStringHeap::AllocTrimmedStr(const char* str, int32_t& len) {
    if (str == nullptr)
        return nullptr;
    if (len < 0)
        len = static_cast<int32_t>(std::strlen(str));
    while (len > 0 && (str[len - 1] == ' ' || str[len - 1] == 0))
        --len;
    return AllocStr(str, len);
}

void* TStringHeap::AllocWideStr(const char16_t* str, int32_t len) {
    if (str == nullptr)
        return nullptr;
    if (len < 0)
        len = static_cast<int32_t>(StrLenW(str));
    auto* buf = static_cast<char16_t*>(NewBuf(TextBufSize(len, 2)));
    CopyBuffer(str, buf, static_cast<size_t>(len) * 2);
    memraw::Write<char16_t>(buf, static_cast<intptr_t>(len) * 2, 0);
    return buf;
}

// Trims like the narrow version, with len counted in 2-byte units rather than bytes.
void* TStringHeap::AllocTrimmedWideStr(const char16_t* str, int32_t& len) {
    if (str == nullptr)
        return nullptr;
    if (len < 0)
        len = static_cast<int32_t>(StrLenW(str));
    while (len > 0 && (str[len - 1] == u' ' || str[len - 1] == 0))
        --len;
    return AllocWideStr(str, len);
}

} // namespace tessaly
