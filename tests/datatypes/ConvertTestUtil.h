#pragma once
// Shared by the converter tests: statuses by the names the vector files write.

#include <iterator>
#include <string>

#include "datatypes/QvDataTypeMap.h"

namespace tessaly::testutil {

// The vectors name statuses, so a reordered enumeration cannot pass unnoticed.
inline constexpr const char* CStatusNames[] = {
    "csSuccess",
    "csBinaryTruncated",
    "csStringTruncated",
    "csDataTruncated",
    "csFractionTruncated",
    "csInvalidBinaryValue",
    "csInvalidBlobValue",
    "csInvalidDataMapping",
    "csInvalidValueScale",
    "csValueOverflow",
    "csValueOutOfRange",
    "csInvalidBooleanValue",
    "csInvalidGUIDValue",
    "csInvalidIntervalValue",
    "csInvalidDateTimeValue",
    "csInvalidSQLTimeStampValue",
    "csInvalidIntegerValue",
    "csInvalidNumericValue",
};
static_assert(std::size(CStatusNames) == ConvertStatusCount);
static_assert(csFractionTruncated == 4 && csValueOverflow == 9 && csInvalidNumericValue == 17);

inline std::string ConvertStatusName(TConvertStatus status) {
    return status < ConvertStatusCount ? CStatusNames[status] : "?" + std::to_string(int(status));
}

} // namespace tessaly::testutil
