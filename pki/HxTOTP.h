#pragma once
// Time-based one-time passwords: an HMAC over the number of whole periods since
// 1970-01-01 UTC, cut to a number of decimal digits by the dynamic truncation of
// one-time password counters. The secret is Base32 text (upper-case letters and the
// digits 2 to 7; other characters are skipped, and the text ends at the first "=").

#include <cstdint>
#include <string>

#include "runtime/HxAlgorithms.h"

namespace tessaly {

namespace HxTOTPConsts {
constexpr const char* SInvalidPeriod = "The TOTP period must be at least 1 second, not %d";
} // namespace HxTOTPConsts

class TTOTPToken {
public:
    TTOTPToken() = delete;

    // The password now; a number, so leading zeros are the caller's to add. Digits
    // outside 0..9 raise seInvalidInputArgs, and a Period below 1 the same code with
    // SInvalidPeriod (a negative one would count periods backwards); haNone and digests
    // shorter than 20 bytes (MD2, MD4, MD5), whose truncation would read past the
    // digest, seInvalidHashAlgorithm.
    static int32_t GetToken(const std::string& secret, int32_t period, int32_t digits,
                            THxHashAlgorithm hashAlgorithm);
    // The same at a given time in seconds since 1970-01-01 UTC.
    static int32_t GetTokenAt(const std::string& secret, int32_t period, int32_t digits,
                              THxHashAlgorithm hashAlgorithm, int64_t unixTime);
};

} // namespace tessaly
