/*
 * Computes a time-based one-time code as an HMAC, keyed with the Base32-decoded secret, over the
 * number of whole periods since 1970. GetToken supplies the current UTC time and GetTokenAt does
 * the work for a given time, so equal arguments give equal codes. No state is kept between calls.
 */
#include "pki/HxTOTP.h"

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxHMAC.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/HxEnvUtils.h"

namespace tessaly {

namespace {
constexpr int32_t Powers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
// The truncation reads four bytes at an offset of up to 15.
constexpr int32_t MinDigestSize = 20;
} // namespace

int32_t TTOTPToken::GetToken(const std::string& secret, int32_t period, int32_t digits,
                             THxHashAlgorithm hashAlgorithm) {
    return GetTokenAt(secret, period, digits, hashAlgorithm, GetUtcUnixTime());
}

int32_t TTOTPToken::GetTokenAt(const std::string& secret, int32_t period, int32_t digits,
                               THxHashAlgorithm hashAlgorithm, int64_t unixTime) {
    // Checked first because period is the divisor of the time below.
    if (period < 1)
        throw EHxError::CreateFmt(HxTOTPConsts::SInvalidPeriod, seInvalidInputArgs, period);
    // Keeps digits a valid index into Powers; 0 is accepted and yields code 0.
    if (digits < 0 || digits > 9)
        throw EHxError(seInvalidInputArgs);
    const THashAlgorithmClass hashClass = CipherFactory::GetHashClass(hashAlgorithm);
    if (hashClass.GetDigestSize() < MinDigestSize)
        throw EHxError(seInvalidHashAlgorithm);
    const TBytes key = TBase32::Decode(TBytes(secret.begin(), secret.end()));
    auto hmac = THMAC::Create(hashClass, key);

    // A time before 1970 gives a negative counter, hashed in two's complement.
    const uint64_t counter = static_cast<uint64_t>(unixTime / period);
    TBytes message(8);
    // Big-endian: time 59 with period 30 gives counter 1, seven zero bytes and then 1.
    for (int i = 0; i < 8; ++i)
        message[static_cast<size_t>(i)] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    const TBytes hash = hmac->ComputeHash(message);
    const size_t offset = hash.back() & 0x0F;
    // Masking the top bit keeps the value non-negative in an int32_t.
    const int32_t code = static_cast<int32_t>(
        (static_cast<uint32_t>(hash[offset] & 0x7F) << 24) | (static_cast<uint32_t>(hash[offset + 1]) << 16) |
        (static_cast<uint32_t>(hash[offset + 2]) << 8) | static_cast<uint32_t>(hash[offset + 3]));
    // Leading zeros are lost: 1000042 with 6 digits returns 42, to be shown as 000042.
    return code % Powers[digits];
}

} // namespace tessaly
