#pragma once
// Big-integer helpers shared by the crypto tests: values written as signed hex (an
// optional "-" and the big-endian magnitude, the form of the bigint vector files),
// and the check of the canonical word form that every result must have.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "TestUtil.h"
#include "crypto/QvBigInteger.h"

namespace tessaly::testutil {

inline TBigInteger BigHex(std::string_view text) {
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        text.remove_prefix(1);
    std::string even(text);
    if (even.size() % 2 != 0)
        even.insert(0, "0");
    TBigInteger v = TBigInteger::CreateFromBytes(FromHex(even));
    return negative ? v.Negate() : v;
}

inline std::string SignedHex(const TBigInteger& v) {
    const TBytes bytes = v.Abs().GetBytes();
    return (v.IsNegative() ? "-" : "") + ToHex(bytes.data(), bytes.size());
}

// Every word from DataLength up is the sign word; a non-negative value has a non-zero
// top word (zero is one zero word); a negative one uses the fewest words whose top
// word is non-zero.
inline ::testing::AssertionResult IsCanonical(const TBigInteger& v) {
    const int32_t n = v.DataLength();
    if (n < 1)
        return ::testing::AssertionFailure() << "DataLength " << n;
    if (v.ArrayLength() < n + 1 || v.ArrayLength() % 2 != 0)
        return ::testing::AssertionFailure() << "array of " << v.ArrayLength() << " words for " << n;
    const uint32_t sign = v.Data(n);
    if (sign != 0 && sign != 0xFFFFFFFFu)
        return ::testing::AssertionFailure() << "sign word " << sign;
    for (int32_t i = n; i < v.ArrayLength(); ++i)
        if (v.Data(i) != sign)
            return ::testing::AssertionFailure() << "word " << i << " is not the sign word";
    const uint32_t top = v.Data(n - 1);
    if (sign == 0 && n > 1 && top == 0)
        return ::testing::AssertionFailure() << "zero top word";
    if (sign != 0) {
        if (top == 0)
            return ::testing::AssertionFailure() << "negative with a zero top word";
        if (n > 1 && top == 0xFFFFFFFFu && v.Data(n - 2) != 0)
            return ::testing::AssertionFailure() << "negative with a redundant all-ones top word";
    }
    return ::testing::AssertionSuccess();
}

} // namespace tessaly::testutil
