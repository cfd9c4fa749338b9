#pragma once
// The data a TBigInteger caches when it serves as a modulus or a field polynomial.
// Private to the big-integer sources.
//
// Each part is built whole under Lock and then published through its atomic pointer
// (release); readers load the pointer (acquire) and use the data without the lock,
// since nothing changes it until it is dropped with the words it was built for.

#include <atomic>

#include "crypto/QvBigIntegerReduction.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

struct TPolyData {
    // The exponents of the terms, highest first, ending with 0.
    TIntArr Exponents;
    // The product path chosen when the list was built.
    bool Clmul = false;
};

struct TBigIntegerCache {
    TCriticalSection Lock;
    std::atomic<const BigLimbs::TModulusData*> Reduction{nullptr};
    std::atomic<const TPolyData*> Poly{nullptr};

    TBigIntegerCache() = default;
    TBigIntegerCache(const TBigIntegerCache&) = delete;
    TBigIntegerCache& operator=(const TBigIntegerCache&) = delete;
    ~TBigIntegerCache() {
        delete Reduction.load(std::memory_order_acquire);
        delete Poly.load(std::memory_order_acquire);
    }
};

} // namespace tessaly
