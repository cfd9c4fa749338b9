// The node slabs: each slab is aligned to its size, so a block finds its slab from its
// own address; the slab counts its live blocks in one atomic, which also lets a block
// built on one thread be released on another.

#include "json/HxJsonPool.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TESSALY_JSON_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSALY_JSON_POOL_ASAN 1
#endif
#endif

#ifdef TESSALY_JSON_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tessaly {

namespace {

constexpr std::size_t CJSONSlabSize = 64 * 1024;
constexpr std::size_t CJSONBlockAlign = JSONPoolAlign;
// While a thread carves a slab its count holds this bias besides the blocks released,
// so that releases alone never bring it to zero; the thread settles the bias when it
// leaves the slab.
constexpr int64_t CJSONSlabBias = int64_t(1) << 40;
#ifdef TESSALY_JSON_POOL_ASAN
// Poisoned bytes behind each block, so that running past a node is caught as on the heap.
constexpr std::size_t CJSONRedZone = 16;
#else
constexpr std::size_t CJSONRedZone = 0;
#endif

struct alignas(CJSONBlockAlign) TJSONSlab {
    std::atomic<int64_t> Live;
};
constexpr std::size_t CJSONSlabHead = sizeof(TJSONSlab);
static_assert(CJSONSlabHead % CJSONBlockAlign == 0);

std::atomic<std::size_t> GJSONSlabCount{0};

void PoisonJSONBlock(void* block, std::size_t size) {
#ifdef TESSALY_JSON_POOL_ASAN
    ASAN_POISON_MEMORY_REGION(block, size);
#else
    (void)block;
    (void)size;
#endif
}

void UnpoisonJSONBlock(void* block, std::size_t size) {
#ifdef TESSALY_JSON_POOL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
    (void)block;
    (void)size;
#endif
}

void FreeJSONSlab(TJSONSlab* slab) {
    UnpoisonJSONBlock(slab, CJSONSlabSize);
    slab->~TJSONSlab();
    std::free(slab);
    GJSONSlabCount.fetch_sub(1, std::memory_order_relaxed);
}

// The slab a thread carves from; trivially destructible so that the hot path reads it
// without a thread-exit guard (TJSONSlabLeaver settles it when the thread ends).
struct TJSONSlabCursor {
    TJSONSlab* Slab;
    char* Next;
    char* End;
    int64_t Carved;
};
constinit thread_local TJSONSlabCursor tJSONCursor{nullptr, nullptr, nullptr, 0};

void LeaveJSONSlab(TJSONSlabCursor& cursor) {
    TJSONSlab* slab = cursor.Slab;
    if (slab == nullptr)
        return;
    const int64_t settle = CJSONSlabBias - cursor.Carved;
    cursor = TJSONSlabCursor{nullptr, nullptr, nullptr, 0};
    if (slab->Live.fetch_sub(settle, std::memory_order_acq_rel) == settle)
        FreeJSONSlab(slab);
}

struct TJSONSlabLeaver {
    ~TJSONSlabLeaver() { LeaveJSONSlab(tJSONCursor); }
};
thread_local TJSONSlabLeaver tJSONLeaver;

void NewJSONSlab(TJSONSlabCursor& cursor) {
    LeaveJSONSlab(cursor);
    void* memory = std::aligned_alloc(CJSONSlabSize, CJSONSlabSize);
    if (memory == nullptr)
        throw std::bad_alloc();
    // Touching the leaver registers its destructor, which gives the slab back when the
    // thread ends.
    (void)&tJSONLeaver;
    auto* slab = new (memory) TJSONSlab{CJSONSlabBias};
    GJSONSlabCount.fetch_add(1, std::memory_order_relaxed);
    cursor.Slab = slab;
    cursor.Next = static_cast<char*>(memory) + CJSONSlabHead;
    cursor.End = static_cast<char*>(memory) + CJSONSlabSize;
    cursor.Carved = 0;
    PoisonJSONBlock(cursor.Next, static_cast<std::size_t>(cursor.End - cursor.Next));
}

constexpr std::size_t RoundJSONBlock(std::size_t size) {
    return (size + CJSONBlockAlign - 1) & ~(CJSONBlockAlign - 1);
}

} // namespace

void* JSONPoolAllocate(std::size_t size) {
    if (size > JSONPoolLargest)
        return ::operator new(size);
    const std::size_t step = RoundJSONBlock(size + CJSONRedZone);
    TJSONSlabCursor& cursor = tJSONCursor;
    if (static_cast<std::size_t>(cursor.End - cursor.Next) < step)
        NewJSONSlab(cursor);
    char* block = cursor.Next;
    cursor.Next += step;
    ++cursor.Carved;
    UnpoisonJSONBlock(block, size);
    return block;
}

void JSONPoolRelease(void* block, std::size_t size) noexcept {
    if (block == nullptr)
        return;
    if (size > JSONPoolLargest) {
        ::operator delete(block);
        return;
    }
    PoisonJSONBlock(block, size);
    auto* slab = reinterpret_cast<TJSONSlab*>(reinterpret_cast<std::uintptr_t>(block) & ~(CJSONSlabSize - 1));
    if (slab->Live.fetch_sub(1, std::memory_order_acq_rel) == 1)
        FreeJSONSlab(slab);
}

std::size_t JSONPoolSlabCount() {
    return GJSONSlabCount.load(std::memory_order_relaxed);
}

} // namespace tessaly
