#pragma once
// Plain UTF-8 <-> UTF-16 transcoding for the platform layer itself (messages, file
// names). Malformed input never fails here: each bad sequence or lone surrogate
// becomes U+FFFD, so a diagnostic can always be rendered. Code that must detect
// malformed text uses the encoding objects instead.

#include <string>
#include <string_view>

namespace tessaly {

std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16(std::string_view s);

} // namespace tessaly
