// The shared algorithm enumerations keep their ordinals, their sets behave as sets,
// and the Diffie-Hellman prime texts have the shape of the published MODP groups.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "runtime/HxAlgorithms.h"

namespace tessaly {
namespace {

TEST(HxAlgorithms, OrdinalsAreThoseOtherUnitsIndexTablesBy) {
    EXPECT_EQ(13, saTripleDES_cbc);
    EXPECT_EQ(8, sa_RC4);
    EXPECT_EQ(8, haMD2);
    EXPECT_EQ(10, hmacMD5);
    EXPECT_EQ(9, keDHGroup1Sha1);
    EXPECT_EQ(10, keDHExchSha1);
    EXPECT_EQ(2, aaEC);
    EXPECT_EQ(19, saEC_SHA512);
    EXPECT_EQ(11, secp521r1);
    EXPECT_EQ(25, sect571k1);
    EXPECT_EQ(2, csaZLibOpenSSH);
    EXPECT_EQ(2, csRequired);
    EXPECT_EQ(3, cpAllowSFTP);
    EXPECT_EQ(3, tmAllowExplicitTLS);
    EXPECT_EQ(0, ecAsynchronous);
    EXPECT_EQ(2, ecDirectly);
    EXPECT_EQ(0, spSsl3);
    EXPECT_EQ(4, spTls13);
}

TEST(HxAlgorithms, SetsHoldOneBitPerMember) {
    THxHMACAlgorithms macs{hmacSHA2_256, hmacSHA1_etm};
    EXPECT_TRUE(macs.Has(hmacSHA1_etm));
    EXPECT_FALSE(macs.Has(hmacSHA1));
    macs.Include(hmacMD5).Exclude(hmacSHA2_256);
    EXPECT_EQ(2u, macs.Count());
    const THxHMACAlgorithms other{hmacMD5, hmacSHA1};
    EXPECT_EQ((THxHMACAlgorithms{hmacMD5}), macs & other);
    EXPECT_EQ((THxHMACAlgorithms{hmacSHA1_etm}), macs - other);
    EXPECT_EQ(3u, (macs | other).Count());
    EXPECT_TRUE(THxCompressionAlgorithms().Empty());
}

int HexValue(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'A' + 10;
}

// The remainder of the hexadecimal number modulo a small divisor.
uint32_t HexMod(const char* hex, uint32_t d) {
    uint64_t r = 0;
    for (const char* p = hex; *p; ++p)
        r = (r * 16 + static_cast<uint64_t>(HexValue(*p))) % d;
    return static_cast<uint32_t>(r);
}

TEST(HxAlgorithms, PrimeTextsHaveTheirNominalSizeAndAllOnesAtBothEnds) {
    for (const TDHPrimeText& p : DHPrimeTexts) {
        const std::string hex = p.Hex;
        ASSERT_EQ(static_cast<size_t>(p.Bits / 4), hex.size()) << p.Bits;
        EXPECT_EQ(std::string(16, 'F'), hex.substr(0, 16)) << p.Bits;
        EXPECT_EQ(std::string(16, 'F'), hex.substr(hex.size() - 16)) << p.Bits;
        for (char c : hex)
            ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) &&
                        !std::islower(static_cast<unsigned char>(c)));
        // Digits of pi follow the leading ones in every group.
        EXPECT_EQ("C90FDAA22168C234C4C6628B80DC1CD1", hex.substr(16, 32)) << p.Bits;
        // A typo would most likely show up as a small factor.
        for (uint32_t d = 3; d < 2000; d += 2)
            ASSERT_NE(0u, HexMod(p.Hex, d)) << p.Bits << " divisible by " << d;
        EXPECT_EQ(p.Hex, DHPrimeHexByBits(p.Bits));
    }
    EXPECT_EQ(nullptr, DHPrimeHexByBits(768));
}

TEST(HxAlgorithms, PrimesEndLikeThePublishedGroups) {
    const auto endsWith = [](const char* hex, const char* tail) {
        const size_t n = std::strlen(hex), m = std::strlen(tail);
        return n >= m && std::strcmp(hex + n - m, tail) == 0;
    };
    // The 1024-bit prime is RFC 2409 group 2, not the 768-bit group 1.
    EXPECT_TRUE(endsWith(DHPrime1024Hex, "49286651ECE65381FFFFFFFFFFFFFFFF"));
    EXPECT_TRUE(endsWith(DHPrime2048Hex, "15728E5A8AACAA68FFFFFFFFFFFFFFFF"));
    EXPECT_TRUE(endsWith(DHPrime8192Hex, "60C980DD98EDD3DFFFFFFFFFFFFFFFFF"));
}

} // namespace
} // namespace tessaly
