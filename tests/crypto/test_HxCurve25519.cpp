#include <gtest/gtest.h>

#include <array>

#include "CryptoTestUtil.h"
#include "crypto/HxCurve25519.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using namespace testutil;
using TKey = std::array<uint8_t, 32>;

TKey Key(const std::string& hex) {
    const TBytes b = FromHex(hex);
    TKey k{};
    EXPECT_EQ(b.size(), 32u) << hex;
    std::copy_n(b.begin(), std::min<size_t>(32, b.size()), k.begin());
    return k;
}

std::string HexKey(const TKey& k) {
    return Hex(TBytes(k.begin(), k.end()));
}

TKey X25519(const TKey& n, const TKey& u) {
    TKey q;
    X25519ScalarMult(q.data(), n.data(), u.data());
    return q;
}

TKey PublicOf(const TKey& seed) {
    TKey pub;
    Ed25519PublicKey(seed.data(), pub.data());
    return pub;
}

// Every X25519 and Ed25519 case of a vector file.
void RunFile(const std::string& name, size_t atLeast) {
    const auto blocks = ReadVectorFile(VectorFile("25519", name));
    ASSERT_GE(blocks.size(), atLeast) << name;
    for (const auto& b : blocks) {
        const std::string& id = b.at("Case");
        const std::string& op = b.at("Op");
        if (op == "x25519") {
            // Wycheproof's acceptable cases (small order, twist, non-canonical u) are
            // computed like the valid ones: this is the RFC function.
            if (b.contains("Result"))
                (void)b.at("Result");
            EXPECT_EQ(HexKey(X25519(Key(b.at("Scalar")), Key(b.at("U")))), b.at("Out")) << id;
        } else if (op == "x25519-iterate") {
            TKey k = Key("09" + std::string(62, '0')), u = k;
            const int n = std::stoi(b.at("Iterations"));
            for (int i = 0; i < n; ++i) {
                const TKey next = X25519(k, u);
                u = k;
                k = next;
            }
            EXPECT_EQ(HexKey(k), b.at("Out")) << id;
        } else if (op == "ed25519") {
            const TKey seed = Key(b.at("Seed")), pub = Key(b.at("PublicKey"));
            const TBytes msg = FromHex(b.at("Msg"));
            EXPECT_EQ(HexKey(PublicOf(seed)), b.at("PublicKey")) << id;
            const TBytes sig = Ed25519Sign(msg, seed.data(), pub.data());
            EXPECT_EQ(Hex(sig), b.at("Signature")) << id;
            EXPECT_TRUE(Ed25519Verify(msg, sig, pub.data())) << id;
        } else {
            const TKey pub = Key(b.at("PublicKey"));
            const bool valid = b.at("Result") == "valid";
            EXPECT_EQ(Ed25519Verify(FromHex(b.at("Msg")), FromHex(b.at("Signature")), pub.data()), valid)
                << id;
        }
    }
}

TEST(HxCurve25519, PublishedVectors) {
    RunFile("rfc.vec", 12);
}

TEST(HxCurve25519, AgreesWithTwoIndependentImplementations) {
    RunFile("random.vec", 200);
}

TEST(HxCurve25519, WycheproofX25519) {
    RunFile("wycheproof_x25519.vec", 518);
}

// Strict verification: S below L, canonical and decodable keys (S + L and the other
// malleable forms are invalid there).
TEST(HxCurve25519, WycheproofEd25519) {
    RunFile("wycheproof_ed25519.vec", 151);
}

TEST(HxCurve25519, X25519InputRules) {
    const TKey k = Key("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    const TKey u = Key("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    const TKey q = X25519(k, u);
    TKey u255 = u;
    u255[31] |= 0x80; // bit 255 of u is ignored
    EXPECT_EQ(X25519(k, u255), q);
    TKey kBits = k;
    kBits[0] ^= 7;     // the low three bits
    kBits[31] ^= 0x80; // bit 255
    kBits[31] &= 0xBF; // bit 254 is always set
    EXPECT_EQ(X25519(kBits, u), q);
    // u from p to 2^255 - 1 is taken modulo p: p + 9 acts as 9.
    TKey p9 = Key("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    TKey nine{};
    nine[0] = 9;
    EXPECT_EQ(X25519(k, p9), X25519(k, nine));
    // Small order: zeros, no error (the curve object refuses them).
    for (uint8_t small : {0, 1}) {
        TKey s{};
        s[0] = small;
        EXPECT_EQ(X25519(k, s), TKey{});
    }
}

TEST(HxCurve25519, SignaturesAreDeterministicAndBound) {
    const TKey seed = Key("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
    const TKey pub = PublicOf(seed);
    const TBytes msg{'t', 'e', 's', 's', 'a'};
    const TBytes sig = Ed25519Sign(msg, seed.data(), pub.data());
    EXPECT_EQ(Ed25519Sign(msg, seed.data(), pub.data()), sig);
    ASSERT_TRUE(Ed25519Verify(msg, sig, pub.data()));
    // Any flipped bit of the message, R or S fails.
    for (size_t bit = 0; bit < msg.size() * 8; bit += 3) {
        TBytes m = msg;
        m[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(Ed25519Verify(m, sig, pub.data())) << bit;
    }
    for (size_t bit = 0; bit < 512; ++bit) {
        TBytes s = sig;
        s[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(Ed25519Verify(msg, s, pub.data())) << bit;
    }
    TBytes shorter(sig.begin(), sig.end() - 1), longer = sig;
    longer.push_back(0);
    EXPECT_FALSE(Ed25519Verify(msg, shorter, pub.data()));
    EXPECT_FALSE(Ed25519Verify(msg, longer, pub.data()));
    // S + L is the same scalar modulo L, and malleable: refused.
    TBytes plusL = sig;
    const TKey l = Key("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned t = plusL[32 + i] + l[i] + carry;
        plusL[32 + i] = static_cast<uint8_t>(t);
        carry = t >> 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(Ed25519Verify(msg, plusL, pub.data()));
    // A key of another seed makes signing refuse: it would leak the private scalar.
    TKey other = pub;
    other[0] ^= 1;
    try {
        Ed25519Sign(msg, seed.data(), other.data());
        ADD_FAILURE() << "signed under a foreign key";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seInvalidInputArgs);
    }
    // Keys that are not points, not canonical, or x = 0 with the sign bit set.
    TKey notOnCurve{};
    notOnCurve[0] = 2;                                                                      // y = 2 has no x
    TKey yAboveP = Key("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"); // y = p
    TKey negativeZero =
        Key("0100000000000000000000000000000000000000000000000000000000000080"); // y = 1, x = -0
    for (const TKey& bad : {notOnCurve, yAboveP, negativeZero})
        EXPECT_FALSE(Ed25519Verify(msg, sig, bad.data()));
}

} // namespace
} // namespace tessaly
