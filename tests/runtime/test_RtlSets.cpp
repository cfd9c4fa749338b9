#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/RtlSets.h"

using namespace tessaly;

namespace {
enum TTestStatus : uint16_t { tsMore = 0x01, tsError = 0x02, tsCount = 0x10, tsBoth = 0x03, tsNone = 0 };
using TTestFlags = TFlags<TTestStatus, uint16_t>;
} // namespace

TEST(RtlSets, FlagsTestMasksNotWholeValues) {
    const TTestFlags status(uint16_t(0x0111));
    EXPECT_TRUE(status.Has(tsMore));
    EXPECT_TRUE(status.Has(tsCount));
    EXPECT_FALSE(status.Has(tsError));
    EXPECT_FALSE(status.Has(tsBoth)); // every bit of a multi-bit mask must be set
    EXPECT_FALSE(status.Has(tsNone));
    EXPECT_TRUE(status.HasAny({tsError, tsCount}));
    // Bits no member names survive, so the value goes back to the wire unchanged.
    EXPECT_EQ(status.Bits(), 0x0111);
    EXPECT_EQ(status.Unknown({tsMore, tsError, tsCount}), 0x0100);
}

TEST(RtlSets, FlagsIncludeExcludeAndCombine) {
    TTestFlags f{tsMore};
    f.Include(tsCount).Exclude(tsMore).Set(tsError, true);
    EXPECT_EQ(f.Bits(), 0x12);
    EXPECT_EQ((f | TTestFlags{tsMore}).Bits(), 0x13);
    EXPECT_EQ((f & TTestFlags{tsError}), TTestFlags{tsError});
    EXPECT_TRUE(TTestFlags().Empty());
    static_assert(TTestFlags{tsMore, tsError}.Has(tsBoth));
}
