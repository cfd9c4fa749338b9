#pragma once
// Environment and clock helpers of the secure-communication code: the user's home
// folder (the revocation-list cache lives under it), the thread's last system error,
// free temporary file names, the local offset from UTC as a fraction of a day, and
// Unix time stamps (TLS session tickets use the local one, one-time passwords the
// UTC one).

#include <cstdint>
#include <string>

namespace tessaly {

namespace HxEnvUtilsConsts {
constexpr const char* STempFilePrefix = "Quorvel";
constexpr const char* STempFileExt = ".tmp";
} // namespace HxEnvUtilsConsts

// The value of HOME; "" when it is not set.
std::string GetHomeDir();
// The calling thread's last system error number (errno).
int32_t GetLastErrorCode();
// A name in the folder (the system's temporary folder, TMPDIR or "/tmp", when the
// folder is empty) that names nothing yet: "Quorvel", a five-digit counter from
// 00000 up, ".tmp". The file is not created, so the name can be taken by someone
// else before the caller creates it: create it exclusively (O_EXCL) and retry.
std::string GetTempFileNameInDir(const std::string& folder);

// The local offset from UTC in days (positive east of Greenwich).
double GetTimeZoneOffsetDays();
// Seconds from 1970-01-01 00:00 to now on the local wall clock (local date and time
// counted as if they were UTC), modulo 2^32.
uint32_t GetLocalUnixTime();
// Seconds from 1970-01-01 00:00 UTC to now.
int64_t GetUtcUnixTime();

} // namespace tessaly
