/*
 * Checks THMAC against vector files and against identities it can work out for itself. The vector
 * tests read their blocks once, then go through them on each path that ForEachCpuPath selects,
 * comparing tags as hex or, for the Wycheproof set, comparing bytes for match or mismatch. The
 * other tests fix the rules around the key: when it is hashed first, what an empty key means and
 * what a missing hash class does. Mac is the one-shot reference that the object-reuse and
 * interface checks lean on.
 */
#include <gtest/gtest.h>

#include "CryptoTestUtil.h"
#include "crypto/HxHMAC.h"
#include "crypto/QvBitUtils.h"

namespace tessaly {
namespace {

using namespace testutil;

std::vector<TVectorBlock> Vectors(const std::string& name) {
    return ReadVectorFile(VectorFile("hmac", name));
}

// Builds a new object on each call, so no state from an earlier message can reach the result.
TBytes Mac(const std::string& alg, const TBytes& key, const TBytes& msg) {
    return THMAC::Create(HashClassByName(alg), key)->ComputeHash(msg);
}

TEST(HxHMAC, PublishedExamples) {
    const auto blocks = Vectors("published.vec");
    ForEachCpuPath([&](const std::string&) {
        for (const auto& b : blocks) {
            // A published tag may be shorter than the full MAC, so its own length decides how much
            // is compared: a tag of 32 hex digits checks the first 16 bytes.
            const std::string tag = b.at("Tag");
            const TBytes mac = Mac(b.at("Alg"), FromHex(b.at("Key")), FromHex(b.at("Msg")));
            EXPECT_EQ(Hex(mac).substr(0, tag.size()), tag) << b.at("Source") << " " << b.at("Alg");
        }
    });
    // The loop passes trivially on an empty list, so this floor is what notices a vector file that
    // lost blocks.
    EXPECT_GE(blocks.size(), 56u);
}

// Random keys around the block size and messages, through the one-shot and the
// streaming route on one object, which serves every message under its key.
TEST(HxHMAC, RandomKeysAndMessages) {
    const auto blocks = Vectors("random.vec");
    ForEachCpuPath([&](const std::string&) {
        for (const auto& b : blocks) {
            auto mac = THMAC::Create(HashClassByName(b.at("Alg")), FromHex(b.at("Key")));
            const TBytes msg = MessageOf(b);
            EXPECT_EQ(Hex(mac->ComputeHash(msg)), b.at("Tag"));
            EXPECT_EQ(Hex(mac->ComputeHash(msg)), b.at("Tag")) << "second message, same object";
            // The split rounds down, so 33 bytes go in as 16 and 17, and an empty message as 0 and
            // 0.
            const auto half = static_cast<int32_t>(msg.size() / 2);
            mac->Update(msg, 0, half);
            mac->TransformFinalBlock(msg, half, static_cast<int32_t>(msg.size()) - half);
            EXPECT_EQ(Hex(mac->HashValue()), b.at("Tag"));
            mac->Initialize();
        }
    });
    EXPECT_GE(blocks.size(), 300u);
}

TEST(HxHMAC, WycheproofTagsMatchOnlyWhenValid) {
    const auto blocks = Vectors("wycheproof.vec");
    ForEachCpuPath([&](const std::string&) {
        for (const auto& b : blocks) {
            const TBytes tag = FromHex(b.at("Tag"));
            const TBytes mac = Mac(b.at("Alg"), FromHex(b.at("Key")), FromHex(b.at("Msg")));
            const bool same =
                ConstantTimeCompare(mac.data(), tag.data(), static_cast<int32_t>(tag.size())) == 0;
            // Works in both directions: a valid tag has to match, and a tag with another result
            // has to differ.
            EXPECT_EQ(same, b.at("Result") == "valid") << b.at("Case");
        }
    });
    EXPECT_GE(blocks.size(), 600u);
}

TEST(HxHMAC, KeysUpToTheBlockAreUsedUnchanged) {
    struct TCase {
        const char* Alg;
        size_t KeyLength;
        int32_t Block;
        bool Hashed;
    };
    // Pairs sit at the block length and one byte above it. A 100-byte key shows that the hash's
    // block decides, not the key length: it is hashed for SHA2_256 (block 64) and used as it
    // stands for SHA2_384 (block 128).
    const TCase cases[] = {{"SHA2_256", 64, 64, false},   {"SHA2_256", 65, 64, true},
                           {"SHA2_512", 128, 128, false}, {"SHA2_512", 129, 128, true},
                           {"SHA2_256", 100, 64, true},   {"SHA2_384", 100, 128, false},
                           {"MD5", 64, 64, false},        {"SHA1", 65, 64, true},
                           {"MD2", 16, 16, false},        {"MD2", 17, 16, true}};
    const TBytes msg = Message(8, 33);
    for (const auto& c : cases) {
        const TBytes key = Message(9, c.KeyLength);
        const auto mac = THMAC::Create(HashClassByName(c.Alg), key);
        EXPECT_EQ(mac->BlockSize(), c.Block) << c.Alg;
        // KeyValue gives back the caller's key even in the cases where the MAC works with its
        // digest.
        EXPECT_EQ(mac->KeyValue(), key);
        // The MAC under the hashed key equals the MAC under the key when, and only
        // when, the key was hashed first.
        const TBytes hashedKey = HashClassByName(c.Alg).Create()->ComputeHash(key);
        // The digest fits in a block for each hash listed, so Mac uses it unhashed. With SHA2_256,
        // a 65-byte key and its 32-byte digest therefore give the same MAC, while a 64-byte key
        // and its digest do not.
        EXPECT_EQ(Mac(c.Alg, hashedKey, msg) == mac->ComputeHash(msg), c.Hashed)
            << c.Alg << " " << c.KeyLength;
    }
}

TEST(HxHMAC, EmptyMessageAndEmptyKey) {
    auto mac = THMAC::Create(THash_SHA1::ClassRef(), TBytes());
    const TBytes oneShot = mac->ComputeHash(TBytes());
    // Finishing with no Update after ComputeHash must give the empty message's MAC again, which
    // fails if the first message left anything behind.
    mac->TransformFinalBlock();
    EXPECT_EQ(mac->HashValue(), oneShot);
    // An empty key is the all-zero padded key.
    EXPECT_EQ(oneShot, Mac("SHA1", TBytes(64, 0), TBytes()));
    // The checks above compare the class with itself; this literal ties it to a known value.
    EXPECT_EQ(Hex(oneShot), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
    EXPECT_EQ(mac->GetHashSize(), 20);
}

TEST(HxHMAC, CreateWithoutHashClassIsRefused) {
    try {
        // A default-constructed class reference names no hash. The key is not empty, so the
        // refusal can't come from the key.
        THMAC::Create(THashAlgorithmClass(), TBytes(3, 1));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Invalid input arguments");
    }
}

TEST(HxHMAC, SharedThroughTheInterface) {
    std::shared_ptr<IHashTransform> mac = THMAC::Create(THash_SHA2_512::ClassRef(), Message(1, 20));
    const TBytes msg = Message(2, 300);
    EXPECT_EQ(mac->GetHashSize(), 64);
    // Offset 100 and count 50 cover bytes 100 to 149, the same range as the iterator pair below.
    EXPECT_EQ(mac->ComputeHash(msg, 100, 50),
              Mac("SHA2_512", Message(1, 20), TBytes(msg.begin() + 100, msg.begin() + 150)));
}

} // namespace
} // namespace tessaly
