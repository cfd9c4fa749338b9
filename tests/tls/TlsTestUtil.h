/*
 * Gives the TLS tests a check that a call fails with one exact error code, and a parser for lists
 * of hex codes.
 */
#pragma once
// Helpers of the TLS library's tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordLayerTestUtil.h"
#include "runtime/HxConsts.h"

namespace tessaly::testutil {

template <class F> void ExpectHxError(F&& f, THxErrorCode code) {
    try {
        f();
        ADD_FAILURE() << "no error, expected code " << int(code);
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), code) << e.Message();
    }
}

// A comma list of hex numbers ("1302,00FF").
inline std::vector<int> HexList(const std::string& text) {
    std::vector<int> values;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        // std::stoi throws on an empty item, so "1302,,00FF" is an error, while a trailing comma
        // just ends the loop.
        values.push_back(std::stoi(text.substr(start, comma - start), nullptr, 16));
        start = comma + 1;
    }
    return values;
}

} // namespace tessaly::testutil
