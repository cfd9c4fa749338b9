// The lenient UTF-8 / UTF-16 transcoding of the platform layer.

#include <gtest/gtest.h>

#include <string>

#include "runtime/RtlUnicode.h"

namespace tessaly {
namespace {

TEST(Unicode, TranscodesAndReplacesMalformedInput) {
    EXPECT_EQ(u"a\u00E9\U0001F600", Utf8ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80"));
    EXPECT_EQ("a\xC3\xA9\xF0\x9F\x98\x80", Utf16ToUtf8(u"a\u00E9\U0001F600"));
    EXPECT_EQ(u"\uFFFDx", Utf8ToUtf16("\xC3x"));
    EXPECT_EQ(u"\uFFFD", Utf8ToUtf16("\xC0\x80"));
    EXPECT_EQ("\xEF\xBF\xBD", Utf16ToUtf8(std::u16string(1, char16_t(0xD800))));
}

} // namespace
} // namespace tessaly
