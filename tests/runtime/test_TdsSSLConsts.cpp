#include <gtest/gtest.h>

#include <string>

#include "runtime/TdsSSLConsts.h"

namespace tessaly {
namespace {

using namespace TdsSSLConsts;

TEST(TdsSSLConsts, WordListIsTheFullDictionary) {
    EXPECT_STREQ(OTPWords[0], "A");
    EXPECT_STREQ(OTPWords[1], "ABE");
    EXPECT_STREQ(OTPWords[OTPWordCount - 1], "YOKE");
    for (size_t i = 0; i < OTPWordCount; ++i) {
        const std::string w = OTPWords[i];
        EXPECT_TRUE(w.size() >= 1 && w.size() <= 4) << i;
        for (const char c : w)
            EXPECT_TRUE(c >= 'A' && c <= 'Z') << w;
    }
}

TEST(TdsSSLConsts, FileExtensionRowsKeepTheirPlaces) {
    struct TRow {
        size_t Row; // 1-based
        const char* Extension;
        const char* MimeType;
    };
    const TRow rows[] = {
        {1, ".aac", "audio/mp4"},
        {5, ".au", "audio/basic"},
        {8, ".m3u", "audio/mpegurl"},
        {16, ".m3u", "audio/x-mpegurl"},
        {13, ".mp2", "audio/x-mpg"},
        {91, ".mp2", "video/mpeg"},
        {21, ".rm", "audio/x-pn-realaudio"},
        {254, ".rm", "application/vnd.rn-realmedia"},
        {66, ".xbm", "image/xbm"},
        {67, ".xbm", "image/x-xbitmap"},
        {71, ".xml", "text/xml"},
        {381, ".xml", "text/xml"},
        {262, ".rss", "application/rss+xml"},
        {377, ".rss", "application/rss+xml"},
    };
    for (const auto& r : rows) {
        EXPECT_STREQ(FileExtensionMimeTypes[r.Row - 1].Extension, r.Extension) << r.Row;
        EXPECT_STREQ(FileExtensionMimeTypes[r.Row - 1].MimeType, r.MimeType) << r.Row;
    }
    for (const auto& r : FileExtensionMimeTypes)
        EXPECT_EQ(r.Extension[0], '.');
}

} // namespace
} // namespace tessaly
