#pragma once
// Helpers of the elliptic-curve tests: curves by name, a random source that hands out
// given bytes, and the error checks.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "TestUtil.h"
#include "crypto/HxECCryptography.h"
#include "runtime/HxConsts.h"

namespace tessaly::testutil {

inline std::unique_ptr<THxECCryptographyBI> CurveBI(THxECName name) {
    std::unique_ptr<THxCustomECCryptography> c = CreateNamedCurve(name);
    return std::unique_ptr<THxECCryptographyBI>(dynamic_cast<THxECCryptographyBI*>(c.release()));
}

inline TBigInteger Hex16(const std::string& text) {
    return TBigInteger::CreateFromString(text, 16);
}

template <class F> void ExpectHxError(F&& f, THxErrorCode code) {
    try {
        f();
        ADD_FAILURE() << "no error, expected code " << int(code);
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), code) << e.Message();
    }
}

// Hands out the queued byte strings, one per draw (a draw must ask for exactly the
// next string's length); then raises.
class TQueuedRandom : public IHxRandom {
public:
    void Push(const TBytes& b) { FQueue.push_back(b); }
    void SeedBytes(const TBytes&) override {}
    void RandomRange(TBytes& buffer, int32_t offset, int32_t count) override {
        Random(buffer.data() + offset, count);
    }
    void Random(void* buffer, int32_t count) override {
        if (FQueue.empty())
            throw Exception("queued random source is empty");
        const TBytes b = FQueue.front();
        FQueue.pop_front();
        if (b.size() != size_t(count))
            throw Exception("queued random source: wrong draw length");
        std::copy(b.begin(), b.end(), static_cast<uint8_t*>(buffer));
    }
    size_t Left() const { return FQueue.size(); }

private:
    std::deque<TBytes> FQueue;
};

inline std::unique_ptr<THxECPointBI> AffinePoint(const TBigInteger& x, const TBigInteger& y) {
    auto p = std::make_unique<THxECPointBI>();
    p->X = std::make_unique<TBigInteger>(x);
    p->Y = std::make_unique<TBigInteger>(y);
    p->Z = std::make_unique<TBigInteger>(TBigInteger::CreateFromInt64(1));
    return p;
}

inline bool SameAffine(const THxECPointBI& a, const THxECPointBI& b) {
    return a.X->IsEqual(*b.X) && a.Y->IsEqual(*b.Y) && a.Z->IsEqual(*b.Z);
}

} // namespace tessaly::testutil
