#pragma once
// Helpers shared by the sources of the unit HxCMS (not part of its interface).

#include <cstdint>
#include <string>

#include "runtime/HxConsts.h"

namespace tessaly::hxcms {

[[noreturn]] inline void Raise(THxErrorCode code) {
    throw EHxError(code);
}

// ASCII letters compared without regard to case; every other byte must be equal.
inline bool SameTextAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = char(x - 32);
        if (y >= 'a' && y <= 'z')
            y = char(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

// Streamed content moves in pieces of 1,344 Base64 groups of 48 bytes, so that no
// group is split between pieces.
constexpr int32_t ContentPiece = 64512;

} // namespace tessaly::hxcms
