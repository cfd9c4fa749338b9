/*
 * Runs the hash classes over vector files and checks their streaming rules: when a message ends,
 * which ranges are refused and what a reset clears. Bytes fed through Update or TransformBlock
 * gather in the object until ComputeHash or a TransformFinal call closes the message. ComputeHash
 * returns the digest and leaves the object ready for the next message; after a TransformFinal call
 * the digest is read from HashValue, and Initialize comes before the object is used again. The
 * vector and length field tests repeat their work for each path that ForEachCpuPath offers.
 */
#include <gtest/gtest.h>

#include <random>

#include "CryptoTestUtil.h"
#include "crypto/QvHash.h"
#include "runtime/CLRClasses.h"

namespace tessaly {
namespace {

using namespace testutil;

// Each file is parsed once, although the parameterised test asks for it for every algorithm and
// path. References into a std::map survive later insertions, so the returned one stays valid.
const std::vector<TVectorBlock>& Vectors(const std::string& name) {
    static std::map<std::string, std::vector<TVectorBlock>> cache;
    auto it = cache.find(name);
    if (it == cache.end())
        it = cache.emplace(name, ReadVectorFile(VectorFile("hash", name))).first;
    return it->second;
}

// Every hash through the same steps: one-shot, a misaligned range, random pieces
// finished with an empty final block, ComputeHash after Update of a prefix, and a
// reset after unrelated bytes. One object serves all the steps of a vector.
class HashVectors : public ::testing::TestWithParam<const char*> {};

void CheckOneMessage(THashAlgorithm& h, const TBytes& msg, const std::string& want, std::mt19937& rng) {
    const auto n = static_cast<int32_t>(msg.size());
    EXPECT_EQ(Hex(h.ComputeHash(msg)), want) << "one-shot, length " << n;

    // The offset is 1 to 7, so the message never begins at the start of the buffer; the 0xA5 bytes
    // around it would change the digest if they were read.
    const int32_t offset = 1 + static_cast<int32_t>(rng() % 7);
    TBytes shifted(msg.size() + static_cast<size_t>(offset) + 3, 0xA5);
    std::copy(msg.begin(), msg.end(), shifted.begin() + offset);
    EXPECT_EQ(Hex(h.ComputeHash(shifted, offset, n)), want) << "misaligned by " << offset;

    int32_t pos = 0;
    while (pos < n) {
        // Pieces are 0 to 299 bytes long, so some are empty and others span several blocks.
        const int32_t piece = std::min<int32_t>(n - pos, static_cast<int32_t>(rng() % 300));
        h.Update(msg, pos, piece);
        pos += piece;
    }
    h.TransformFinalBlock();
    EXPECT_EQ(Hex(h.HashValue()), want) << "random pieces";
    // The state is back to 0 once the message is closed, while the digest can still be read.
    EXPECT_EQ(h.State(), 0);
    h.Initialize();

    // The cut may fall on 0 or on n, leaving an empty prefix or an empty rest. ComputeHash must
    // carry on from the bytes already fed, not start over.
    const int32_t cut = n == 0 ? 0 : static_cast<int32_t>(rng() % static_cast<uint32_t>(n + 1));
    h.Update(msg, 0, cut);
    EXPECT_EQ(Hex(h.ComputeHash(msg, cut, n - cut)), want) << "prefix of " << cut;

    // 77 bytes leave 13 over in 64-byte blocks and do not fill a 128-byte one, so Initialize has
    // to discard buffered bytes as well as the chaining state.
    const TBytes junk = Message(rng(), 77);
    h.Update(junk, 0, 77);
    h.Initialize();
    EXPECT_EQ(Hex(h.ComputeHash(msg)), want) << "after reset";
}

TEST_P(HashVectors, PublishedAndRandomMessagesOnEveryPath) {
    const std::string alg = GetParam();
    const THashAlgorithmClass cls = HashClassByName(alg);
    ForEachCpuPath([&](const std::string&) {
        // Seeded anew on each path, so that all paths get the same offsets and cuts.
        std::mt19937 rng(40);
        const auto h = cls.Create();
        int cases = 0;
        for (const auto& b : Vectors("published.vec")) {
            if (b.at("Alg") != alg)
                continue;
            const TBytes piece = FromHex(b.at("Msg"));
            const int repeat = std::stoi(b.at("Repeat"));
            if (repeat == 1) {
                CheckOneMessage(*h, piece, b.at("Digest"), rng);
            } else {
                for (int i = 0; i < repeat; ++i)
                    h->Update(piece.data(), static_cast<int32_t>(piece.size()));
                // The repeated pieces are already in the object; this empty call only closes the
                // message.
                EXPECT_EQ(Hex(h->ComputeHash(nullptr, 0)), b.at("Digest")) << repeat << " times";
            }
            ++cases;
        }
        for (const auto& b : Vectors("random.vec")) {
            if (b.at("Alg") != alg)
                continue;
            CheckOneMessage(*h, MessageOf(b), b.at("Digest"), rng);
            ++cases;
        }
        EXPECT_GE(cases, 35) << alg;
    });
}

INSTANTIATE_TEST_SUITE_P(AllHashes, HashVectors,
                         ::testing::Values("MD2", "MD4", "MD5", "SHA1", "SHA2_224", "SHA2_256", "SHA2_384",
                                           "SHA2_512", "BLAKE2b", "MD5SHA1", "SHA2_512_256"));

TEST(QvHash, DigestSizesAreClassValues) {
    // The base class has no digest, so its size is 0, and so is that of an unassigned class
    // reference below.
    EXPECT_EQ(THashAlgorithm::GetDigestSize(), 0);
    const std::pair<THashAlgorithmClass, int32_t> sizes[] = {
        {THash_MD2::ClassRef(), 16},      {THash_MD4::ClassRef(), 16},
        {THash_MD5::ClassRef(), 16},      {THash_SHA1::ClassRef(), 20},
        {THash_SHA2_224::ClassRef(), 28}, {THash_SHA2_256::ClassRef(), 32},
        {THash_SHA2_384::ClassRef(), 48}, {THash_SHA2_512::ClassRef(), 64},
        {THash_Blake2b::ClassRef(), 64},  {THash_SHA2_512_256::ClassRef(), 32}};
    for (const auto& [cls, size] : sizes) {
        EXPECT_EQ(cls.GetDigestSize(), size) << cls.ClassName();
        const auto h = cls.Create();
        EXPECT_EQ(h->GetHashSize(), size) << cls.ClassName();
        EXPECT_TRUE(h->GetClass() == cls);
        EXPECT_STREQ(h->ClassName(), cls.ClassName());
    }
    EXPECT_FALSE(THashAlgorithmClass().Assigned());
    EXPECT_EQ(THashAlgorithmClass().GetDigestSize(), 0);
}

TEST(QvHash, TransformBlockCopiesOnlyToAnotherPlace) {
    auto h = THash_SHA2_256::Create();
    TBytes data = Message(3, 40);
    const TBytes original = data;
    EXPECT_EQ(h->State(), 0);
    // Source and destination are the same place, so there is nothing to copy; the bytes are hashed
    // and the count is returned.
    EXPECT_EQ(h->TransformBlock(data, 4, 20, data, 4), 20);
    EXPECT_EQ(h->State(), 1);
    EXPECT_EQ(data, original);
    TBytes out(30, 0);
    EXPECT_EQ(h->TransformBlock(data, 24, 16, out, 10), 16);
    EXPECT_EQ(TBytes(out.begin() + 10, out.begin() + 26), TBytes(data.begin() + 24, data.end()));
    EXPECT_EQ(TBytes(out.begin(), out.begin() + 10), TBytes(10, 0));
    h->TransformFinalBlock();
    // The two calls took bytes 4 to 23 and 24 to 39, together the 36 bytes from offset 4.
    const TBytes want = THash_SHA2_256::Create()->ComputeHash(data, 4, 36);
    EXPECT_EQ(h->HashValue(), want);
    // The source range fits, but 11 + 20 is 31 and the destination has 30 bytes.
    EXPECT_THROW(h->TransformBlock(data, 0, 20, out, 11), ArgumentException);
}

TEST(QvHash, DigestHandedOutKeepsItsBytes) {
    auto h = THash_SHA1::Create();
    const TBytes first = h->ComputeHash(Message(1, 10));
    h->TransformFinalBuffer(Message(2, 10), 10);
    const TBytes& value = h->HashValue();
    // Copied before the object is used again, since value may refer to storage that the next
    // message changes.
    const TBytes kept = value;
    h->Initialize();
    h->TransformFinalBlock(Message(3, 10), 0, 10);
    EXPECT_NE(h->HashValue(), kept);
    EXPECT_EQ(first, THash_SHA1::Create()->ComputeHash(Message(1, 10)));
    EXPECT_EQ(kept, THash_SHA1::Create()->ComputeHash(Message(2, 10)));
}

TEST(QvHash, EmptyFeedsAndBadRangesChangeNothing) {
    auto h = THash_MD5::Create();
    const TBytes data = Message(9, 50);
    h->Update(nullptr, 0);
    h->Update(data.data(), 0);
    h->Update(data.data(), -5);
    // 40 + 11 passes the 50 bytes by one. Below, an offset of 51 is refused even with a count of
    // 0.
    EXPECT_THROW(h->Update(data, 40, 11), ArgumentException);
    EXPECT_THROW(h->Update(data, -1, 2), ArgumentException);
    EXPECT_THROW(h->ComputeHash(data, 51, 0), ArgumentException);
    EXPECT_EQ(h->ComputeHash(data), THash_MD5::Create()->ComputeHash(data));
}

// The length field of messages of 4 GiB and more (SHA-512: beyond 2^61 bytes, where
// the bit count needs more than 64 bits), proven by presetting the byte count.
TEST(QvHash, LengthFieldOfHugeMessages) {
    int cases = 0;
    for (const auto& b : Vectors("length_field.vec")) {
        const std::string alg = b.at("Alg");
        const uint64_t preset = std::stoull(b.at("Preset"));
        ForEachCpuPath([&](const std::string&) {
            const auto h = HashClassByName(alg).Create();
            // The object is either of the THash_MD4 family or of the THash_SHA2_512 one; the
            // reference cast throws std::bad_cast for anything else.
            if (auto* md = dynamic_cast<THash_MD4*>(h.get()))
                md->PresetByteCount(preset);
            else
                dynamic_cast<THash_SHA2_512&>(*h).PresetByteCount(preset);
            const TBytes msg = MessageOf(b);
            h->Update(msg, 0, static_cast<int32_t>(msg.size()));
            h->TransformFinalBlock();
            EXPECT_EQ(Hex(h->HashValue()), b.at("Digest")) << alg << " after " << preset;
        });
        ++cases;
    }
    EXPECT_GE(cases, 24);
}

TEST(QvHash, Blake2bKeysAndDigestSizes) {
    int cases = 0;
    std::mt19937 rng(7693);
    for (const auto& b : Vectors("blake2b.vec")) {
        auto h = THash_Blake2b::Create();
        h->SetDigestSize(std::stoi(b.at("DigestSize")));
        const TBytes key = FromHex(b.at("Key"));
        const TBytes msg = MessageOf(b);
        const std::string want = b.at("Digest");
        h->SetKey(key);
        EXPECT_EQ(Hex(h->ComputeHash(msg)), want);
        // In pieces, finished through the streaming route.
        h->SetKey(key);
        int32_t pos = 0;
        while (pos < static_cast<int32_t>(msg.size())) {
            const int32_t piece = std::min<int32_t>(static_cast<int32_t>(msg.size()) - pos, rng() % 140);
            h->Update(msg, pos, piece);
            pos += piece;
        }
        h->TransformFinalBlock();
        EXPECT_EQ(Hex(h->HashValue()), want);
        // The size reported here stays 64 whatever SetDigestSize was given.
        EXPECT_EQ(h->GetHashSize(), 64);
        ++cases;
    }
    EXPECT_GE(cases, 160);
}

TEST(QvHash, Blake2bForgetsItsKeyAndRefusesBadSettings) {
    auto h = THash_Blake2b::Create();
    const TBytes msg = Message(4, 129);
    const TBytes unkeyed = h->ComputeHash(msg);
    h->SetKey(Message(5, 64));
    const TBytes keyed = h->ComputeHash(msg);
    EXPECT_NE(keyed, unkeyed);
    // A key serves one message, so the second call gives the unkeyed digest.
    EXPECT_EQ(h->ComputeHash(msg), unkeyed);
    try {
        h->SetKey(TBytes(65, 1));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Invalid input arguments");
    }
    // A refused key must leave the object unkeyed, and an empty key counts as none.
    EXPECT_EQ(h->ComputeHash(msg), unkeyed);
    h->SetKey(TBytes());
    EXPECT_EQ(h->ComputeHash(msg), unkeyed);
    h->SetDigestSize(32);
    const TBytes short32 = h->ComputeHash(msg);
    EXPECT_EQ(short32.size(), 32u);
    // BLAKE2b mixes the digest length into its initial state, so a 32-byte digest is not the start
    // of the 64-byte one.
    EXPECT_NE(short32, TBytes(unkeyed.begin(), unkeyed.begin() + 32));
    EXPECT_THROW(h->SetDigestSize(0), Exception);
    EXPECT_THROW(h->SetDigestSize(65), Exception);
    // The refused sizes 0 and 65 leave the earlier setting in force.
    EXPECT_EQ(h->DigestSize(), 32);
}

} // namespace
} // namespace tessaly
