#pragma once
// The transaction of a connection.

#include <cstdint>

namespace tessaly {

enum TQvIsolationLevel : uint8_t {
    ilReadCommitted,
    ilReadUnCommitted,
    ilRepeatableRead,
    ilIsolated,
    ilSnapshot,
    ilCustom
};

} // namespace tessaly
