#pragma once
// The run-time library's assertion error: internal consistency checks (a buffer that
// is not live, a count below its floor) raise it as an exception; nothing inside the
// Python process stops it with assert() or abort().

#include <string>

#include "runtime/RtlException.h"

namespace tessaly {

TESSALY_DECLARE_EXCEPTION(EAssertionFailed, Exception)

inline void Assert(bool condition, const char* message = "") {
    if (!condition)
        throw EAssertionFailed(std::string(message));
}

} // namespace tessaly
