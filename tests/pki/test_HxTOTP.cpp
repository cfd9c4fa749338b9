// One-time passwords: the published values, oathtool at random times, and the
// refusals (digit counts, a period of zero, digests too short to truncate).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>

#include "KeyFileTestUtil.h"
#include "TestUtil.h"
#include "pki/HxTOTP.h"
#include "runtime/HxConsts.h"
#include "runtime/HxEnvUtils.h"

namespace tessaly {
namespace {

using namespace testutil;
using namespace keyfiletest;

// Checks TTOTPToken against a vector file and against a second implementation run through the
// shell, then probes how the secret text is decoded and which arguments are refused. HashByName
// maps hash names from the file to enum values, and ErrorCodeOf turns an exception into a code
// that fits a table. The fixed-time checks use second 59: with a period of 30 it falls in counter
// 1 (59 / 30), whose eight-digit SHA-1 password is 94287082.
const char* const Sha1Secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"; // "12345678901234567890"

// An unknown name marks the test as failed and goes on with haNone, which GetTokenAt refuses with
// seInvalidHashAlgorithm.
THxHashAlgorithm HashByName(const std::string& name) {
    if (name == "SHA1")
        return haSHA1;
    if (name == "SHA256")
        return haSHA2_256;
    if (name == "SHA512")
        return haSHA2_512;
    ADD_FAILURE() << name;
    return haNone;
}

// Returns seSuccess when nothing is thrown, so accepted and refused arguments can share one table;
// the password itself is dropped.
THxErrorCode ErrorCodeOf(const std::string& secret, int32_t period, int32_t digits, THxHashAlgorithm hash) {
    try {
        TTOTPToken::GetTokenAt(secret, period, digits, hash, 59);
    } catch (const EHxError& e) {
        return e.ErrorCode();
    }
    return seSuccess;
}

TEST(HxTOTP, PublishedValues) {
    const auto blocks = ReadVectorFile(VectorFile("otp", "published.vec"));
    // The count is asserted because the loop below would pass on an empty file.
    ASSERT_EQ(blocks.size(), 28u);
    // Passwords are compared as integers: std::stoi reads a Token such as 07081804 as 7081804.
    for (const auto& b : blocks)
        EXPECT_EQ(TTOTPToken::GetTokenAt(b.at("Secret"), std::stoi(b.at("Period")), std::stoi(b.at("Digits")),
                                         HashByName(b.at("Hash")), std::stoll(b.at("Time"))),
                  std::stoi(b.at("Token")))
            << b.at("Hash") << " at " << b.at("Time");
}

TEST(HxTOTP, AgreesWithOathtool) {
    if (ShellStdout("command -v oathtool").empty())
        GTEST_SKIP() << "oathtool is not installed";
    // The fixed seed gives the same times on every run, so a mismatch can be reproduced.
    std::mt19937_64 random(71);
    const char* const secrets[] = {Sha1Secret, "JBFHX9CSUMMI2IFV",
                                   "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43UOV3HO6DZPI"};
    const struct {
        const char* Option;
        THxHashAlgorithm Hash;
    } hashes[] = {{"", haSHA1}, {"=sha256", haSHA2_256}, {"=sha512", haSHA2_512}};
    // The remainders spread the choices over the rounds. Round 7 takes SHA-256 (7 % 3 = 1), the
    // third secret (7 / 3 = 2), a period of 60 and 7 digits. Hash and digit count both follow i %
    // 3, so SHA-1 goes with 6 digits here.
    for (int i = 0; i < 12; ++i) {
        const auto& h = hashes[i % 3];
        const char* secret = secrets[(i / 3) % 3];
        const int32_t period = i % 2 == 0 ? 30 : 60;
        const int32_t digits = 6 + i % 3;
        // Times run up to 3999999999, past the signed 32-bit limit of 2147483647.
        const int64_t time = static_cast<int64_t>(random() % 4000000000ULL);
        const std::string expected =
            ShellStdout("oathtool --totp" + std::string(h.Option) + " -b -d " + std::to_string(digits) +
                        " -s " + std::to_string(period) + " -N @" + std::to_string(time) + " " + secret);
        EXPECT_EQ(TTOTPToken::GetTokenAt(secret, period, digits, h.Hash, time), std::stoi(expected))
            << secret << " " << time;
    }
    // The clock: the password now is oathtool's now, unless a period ended between.
    const int64_t before = GetUtcUnixTime();
    const int32_t ours = TTOTPToken::GetToken(Sha1Secret, 30, 8, haSHA1);
    const std::string theirs = ShellStdout(std::string("oathtool --totp -b -d 8 ") + Sha1Secret);
    // Readings of 59 before and 61 after give periods 1 and 2, and the comparison is left out.
    if (GetUtcUnixTime() / 30 == before / 30) {
        EXPECT_EQ(ours, std::stoi(theirs));
    }
}

TEST(HxTOTP, DigitsCutTheCode) {
    // The digit count sets the power of ten whose remainder is kept: 0 digits leave the remainder
    // by 1, which is 0.
    EXPECT_EQ(TTOTPToken::GetTokenAt(Sha1Secret, 30, 0, haSHA1, 59), 0);
    // The 31-bit code is 1094287082: nine digits give 094287082, returned as a number.
    EXPECT_EQ(TTOTPToken::GetTokenAt(Sha1Secret, 30, 9, haSHA1, 59), 94287082);
    EXPECT_EQ(TTOTPToken::GetTokenAt(Sha1Secret, 30, 1, haSHA1, 59), 2);
}

TEST(HxTOTP, SecretTextRules) {
    const int32_t upper = TTOTPToken::GetTokenAt(Sha1Secret, 30, 8, haSHA1, 59);
    // Spaces and hyphens are skipped, and the next check shows that text from the first "=" on is
    // ignored.
    EXPECT_EQ(TTOTPToken::GetTokenAt("GEZD GNBV-GY3T QOJQ GEZD GNBV GY3T QOJQ", 30, 8, haSHA1, 59), upper);
    EXPECT_EQ(TTOTPToken::GetTokenAt(std::string(Sha1Secret) + "=ABCDEFGH", 30, 8, haSHA1, 59), upper);
    // Lower-case letters raise no error, but they do not decode to the same key.
    EXPECT_NE(TTOTPToken::GetTokenAt("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 30, 8, haSHA1, 59), upper);
    // An empty key is a key.
    EXPECT_EQ(TTOTPToken::GetTokenAt("", 30, 8, haSHA1, 59),
              TTOTPToken::GetTokenAt("189", 30, 8, haSHA1, 59));
}

TEST(HxTOTP, RefusesWhatItCannotCompute) {
    const struct {
        int32_t Period;
        int32_t Digits;
        THxHashAlgorithm Hash;
        THxErrorCode Error;
    } cases[] = {
        {30, 10, haSHA1, seInvalidInputArgs},
        {30, -1, haSHA1, seInvalidInputArgs},
        {0, 6, haSHA1, seInvalidInputArgs},
        {30, 6, haNone, seInvalidHashAlgorithm},
        {30, 6, haMD5, seInvalidHashAlgorithm},
        {30, 6, haMD4, seInvalidHashAlgorithm},
        {30, 6, haMD2, seInvalidHashAlgorithm},
        {30, 6, haSHA2_224, seSuccess},
        {30, 6, haSHA2_384, seSuccess},
        {-30, 6, haSHA1, seInvalidInputArgs},
        {-1, 6, haSHA1, seInvalidInputArgs},
        {INT32_MIN, 6, haSHA1, seInvalidInputArgs},
        {1, 6, haSHA1, seSuccess},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorCodeOf(Sha1Secret, c.Period, c.Digits, c.Hash), c.Error)
            << c.Period << " " << c.Digits << " " << int(c.Hash);
    try {
        TTOTPToken::GetTokenAt(Sha1Secret, 30, 10, haSHA1, 59);
    } catch (const EHxError& e) {
        EXPECT_EQ(e.Message(), "Invalid input arguments");
    }
    // A period below 1 is named in the text.
    try {
        // This refusal has the same code as a bad digit count, seInvalidInputArgs, so only the
        // message tells them apart.
        TTOTPToken::GetTokenAt(Sha1Secret, -30, 6, haSHA1, 59);
        ADD_FAILURE() << "a negative period was accepted";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.Message(), "The TOTP period must be at least 1 second, not -30");
    }
}

} // namespace
} // namespace tessaly
