/*
 * Checks the helpers for the home folder, the last system error, temporary file names and Unix
 * times. The file tests work in a scratch folder, and the clock tests allow for a second passing
 * between two calls. One test changes the time zone of the whole process and puts it back before
 * it checks anything.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "runtime/HxEnvUtils.h"
#include "runtime/PythonOracle.h"
#include "runtime/RtlDateTime.h"

using namespace tessaly;
using namespace tessaly::testutil;

TEST(EnvHelpers, HomeDirAndLastError) {
    const char* home = std::getenv("HOME");
    EXPECT_EQ(GetHomeDir(), home != nullptr ? std::string(home) : std::string());
    errno = 0;
    EXPECT_LT(::open("/nonexistent-dir/none", O_RDONLY), 0);
    EXPECT_EQ(GetLastErrorCode(), ENOENT);
}

TEST(EnvHelpers, TempFileNameSkipsFilesAndFolders) {
    TScratchDir dir;
    EXPECT_EQ(GetTempFileNameInDir(dir.Path()), dir.File("Quorvel00000.tmp"));
    // A trailing slash is not doubled, and the same name comes back because the first call created
    // nothing.
    EXPECT_EQ(GetTempFileNameInDir(dir.Path() + "/"), dir.File("Quorvel00000.tmp"));
    ::close(::open(dir.File("Quorvel00000.tmp").c_str(), O_CREAT | O_WRONLY, 0600));
    ::mkdir(dir.File("Quorvel00001.tmp").c_str(), 0700);
    // The link points nowhere, so a check that follows links would call the name free; it must
    // still count as taken.
    ASSERT_EQ(::symlink("/nonexistent", dir.File("Quorvel00002.tmp").c_str()), 0);
    const std::string name = GetTempFileNameInDir(dir.Path());
    EXPECT_EQ(name, dir.File("Quorvel00003.tmp"));
    struct stat st;
    EXPECT_NE(::lstat(name.c_str(), &st), 0); // not created
    const std::string inTemp = GetTempFileNameInDir("");
    EXPECT_NE(inTemp.find("/Quorvel"), std::string::npos);
    EXPECT_EQ(inTemp.substr(inTemp.size() - 4), ".tmp");
}

TEST(EnvHelpers, UnixTimesDifferByTheLocalOffset) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int64_t utc = GetUtcUnixTime();
        const uint32_t local = GetLocalUnixTime();
        const int64_t utcAfter = GetUtcUnixTime();
        // Equal readings before and after prove that the local time was read within the same
        // second.
        if (utc != utcAfter)
            continue; // a second ticked between the calls
        EXPECT_EQ(local, static_cast<uint32_t>(utc + GetTimeZoneOffsetSeconds()));
        EXPECT_DOUBLE_EQ(GetTimeZoneOffsetDays(), GetTimeZoneOffsetSeconds() / 86400.0);
        return;
    }
    FAIL() << "the clock ticked during each of three attempts";
}

TEST(EnvHelpers, UnixTimesFollowZoneAndPythonClock) {
    const char* oldTz = std::getenv("TZ");
    // The text is copied because a later setenv may invalidate the pointer from getenv.
    const std::string saved = oldTz != nullptr ? oldTz : "";
    ::setenv("TZ", "XST-5:30", 1); // a POSIX rule: +05:30, no daylight saving, no zone files needed
    ::tzset();
    const int64_t utc = GetUtcUnixTime();
    const uint32_t local = GetLocalUnixTime();
    if (oldTz != nullptr)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    const int64_t diff = static_cast<int64_t>(local) - static_cast<int64_t>(static_cast<uint32_t>(utc));
    // Five and a half hours are 19800 seconds; one more is accepted if the clock ticked between
    // the two readings.
    EXPECT_TRUE(diff == 19800 || diff == 19801) << diff;
    // Without Python the comparison is left out and the test passes on the offset alone.
    if (!PythonAvailable())
        return;
    bool ok = false;
    const auto lines = RunPython("import time\nprint(int(time.time()))\n", {}, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(lines.size(), 1u);
    const int64_t python = std::stoll(lines[0]);
    const int64_t after = GetUtcUnixTime();
    EXPECT_GE(python, utc);
    EXPECT_LE(python, after);
}
