/*
 * Answers questions about the process's surroundings: home folder, last system error, an unused
 * temporary file name, and the current time. Both clock functions take their values from
 * NowAndOffset, so the local time uses the offset in force at that same moment.
 */
#include "runtime/HxEnvUtils.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "runtime/RtlDateTime.h"

namespace tessaly {

std::string GetHomeDir() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? std::string(home) : std::string();
}

// errno is per thread and later library calls may change it, so read it right after the failing
// call.
int32_t GetLastErrorCode() {
    return errno;
}

namespace {

std::string TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

bool NameExists(const std::string& path) {
    // lstat: a dangling symbolic link names something too.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

std::string GetTempFileNameInDir(const std::string& folder) {
    std::string dir = folder.empty() ? TempFolder() : folder;
    // dir is not empty here, as back() requires: TempFolder falls back to /tmp when TMPDIR is
    // unset or empty.
    if (dir.back() != '/')
        dir.push_back('/');
    // Tries 00000, 00001 and so on; numbers above 99999 simply get longer. The file itself is not
    // created.
    for (uint32_t counter = 0;; ++counter) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%05u", counter);
        std::string name = dir + HxEnvUtilsConsts::STempFilePrefix + digits + HxEnvUtilsConsts::STempFileExt;
        if (!NameExists(name) || counter == UINT32_MAX)
            return name;
    }
}

double GetTimeZoneOffsetDays() {
    return GetTimeZoneOffsetSeconds() / 86400.0;
}

namespace {

// Whole seconds since 1970 UTC and the local offset in force at that moment.
void NowAndOffset(int64_t& utcSeconds, int64_t& offsetSeconds) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t secs = ts.tv_sec;
    tm local{};
    localtime_r(&secs, &local);
    utcSeconds = static_cast<int64_t>(secs);
    // tm_gmtoff counts seconds east of UTC, 3600 for UTC+1, so adding it to UTC gives local time.
    offsetSeconds = static_cast<int64_t>(local.tm_gmtoff);
}

} // namespace

uint32_t GetLocalUnixTime() {
    int64_t utc = 0;
    int64_t offset = 0;
    NowAndOffset(utc, offset);
    return static_cast<uint32_t>(static_cast<uint64_t>(utc + offset));
}

int64_t GetUtcUnixTime() {
    int64_t utc = 0;
    int64_t offset = 0;
    NowAndOffset(utc, offset);
    return utc;
}

} // namespace tessaly
