// DES, triple DES, Blowfish in both byte orders, CAST-128, RC2 and RC4: the published
// vectors, random cases from pycryptodome (tests/vectors/cipher/make_vectors.py) whole
// and in pieces, bcrypt_pbkdf composed from the two expansion steps against
// python3-bcrypt, and the rules of keys, salts and resets.

#include <gtest/gtest.h>

#include <random>

#include "CryptoTestUtil.h"
#include "crypto/QvBitUtils.h"
#include "crypto/QvCipher.h"
#include "crypto/QvHash.h"

namespace tessaly {
namespace {

using namespace testutil;

std::vector<TVectorBlock> Vectors(const std::string& name) {
    return ReadVectorFile(VectorFile("cipher", name));
}

// Names match exactly, so the Algorithm field of a vector file must use these spellings. The table
// is built on the first call and holds class references; each call creates a new object from one.
std::shared_ptr<TSymmetricAlgorithm> CreateByName(const std::string& name) {
    static const std::pair<const char*, TSymmetricAlgorithmClass> classes[] = {
        {"1DES", TCipher_1DES::ClassRef()},         {"3DES", TCipher_3DES::ClassRef()},
        {"Blowfish", TCipher_Blowfish::ClassRef()}, {"BlowfishLE", TCipher_BlowfishLE::ClassRef()},
        {"Cast128", TCipher_Cast128::ClassRef()},   {"RC2", TCipher_RC2::ClassRef()},
        {"RC4", TCipher_RC4::ClassRef()},
    };
    for (const auto& [n, cls] : classes) {
        if (name == n)
            return cls.Create();
    }
    ADD_FAILURE() << "no cipher class named " << name;
    return nullptr;
}

// Every call gives a new object, so no chaining state or RC4 stream position passes from one use
// to the next. The default empty IV serves the ECB calls.
std::shared_ptr<TSymmetricAlgorithm> Keyed(const std::string& name, const TBytes& key, TCipherMode mode,
                                           const TBytes& iv = {}) {
    auto c = CreateByName(name);
    c->SetKey(key);
    c->SetMode(mode);
    c->SetIV(iv);
    return c;
}

// The data is taken by value: the caller's buffer stays as it was and calls can be nested, the
// inner result feeding the outer one. For the block ciphers the callers pass whole 8-byte blocks.
TBytes Ecb(const std::string& name, const TBytes& key, TBytes data, bool encrypt = true) {
    auto c = Keyed(name, key, cmECB);
    if (encrypt)
        c->EncryptData(data.data(), static_cast<int32_t>(data.size()));
    else
        c->DecryptData(data.data(), static_cast<int32_t>(data.size()));
    return data;
}

// The range is printed even when both ends are equal, so 1DES reports "8-8 bytes". The line break
// is CR LF and is part of the compared text.
std::string KeySizeText(const char* cls, int min, int max) {
    return "Length from Encryption key is invalid.\r\nKeysize for " + std::string(cls) + " must be " +
           std::to_string(min) + "-" + std::to_string(max) + " bytes";
}

// ---- vectors

TEST(QvCipherLegacy, PublishedVectors) {
    const auto blocks = Vectors("block_published.vec");
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.at("Source"));
        const std::string& name = b.at("Algorithm");
        const TBytes key = FromHex(b.at("Key")), plain = FromHex(b.at("Plain"));
        auto c = CreateByName(name);
        // A record with FirstKey keys the same object twice. The second SetKey must replace the
        // whole schedule, since anything left of the first would change the ciphertext.
        if (b.count("FirstKey"))
            c->SetKey(FromHex(b.at("FirstKey")));
        c->SetKey(key);
        c->SetMode(cmECB);
        TBytes data = plain;
        // Each record is a single 8-byte block. ECB keeps no chaining state, so the same object
        // can decipher it straight away.
        c->EncryptData(data.data(), 8);
        EXPECT_EQ(Hex(data), b.at("Cipher"));
        c->DecryptData(data.data(), 8);
        EXPECT_EQ(Hex(data), Hex(plain));
        if (b.count("Rounds")) {
            // The cast is unchecked, so a Rounds field may stand only in records whose Algorithm
            // is Cast128.
            EXPECT_EQ(std::static_pointer_cast<TCipher_Cast128>(c)->Rounds(), std::stoi(b.at("Rounds")));
        }
    }
    // The lower bound makes an empty or shortened vector file fail instead of passing with nothing
    // compared.
    EXPECT_GE(blocks.size(), 230u);
}

// Each case whole, then in pieces cut at random block boundaries (the last piece holding
// any tail), each piece at a misaligned offset of a larger buffer, and back.
TEST(QvCipherLegacy, RandomCasesWholeAndInPieces) {
    const auto blocks = Vectors("block_random.vec");
    // A fixed seed gives the same cuts on each run. The draws are reduced with % because the
    // standard fixes the output of mt19937 but not that of its distributions.
    std::mt19937 rng(17);
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.at("Algorithm") + " " + b.at("Mode") + " seed " + b.at("Seed"));
        const std::string& name = b.at("Algorithm");
        const TBytes key = FromHex(b.at("Key")), iv = FromHex(b.at("IV"));
        const TCipherMode mode = ModeByName(b.at("Mode"));
        const TBytes plain = MessageOf(b);
        const auto size = static_cast<int32_t>(plain.size());
        TBytes whole = plain;
        Keyed(name, key, mode, iv)->EncryptData(whole.data(), size);
        EXPECT_EQ(Sha256Hex(whole), b.at("CipherSha256"));

        // Two objects are needed because each carries its own chaining state from piece to piece,
        // one for each direction.
        auto enc = Keyed(name, key, mode, iv);
        auto dec = Keyed(name, key, mode, iv);
        TBytes pieces, back;
        for (int32_t at = 0; at < size;) {
            const int32_t blocksLeft = (size - at) / 8;
            // Draws 0 to 20 blocks, so empty pieces occur and must leave the chaining state alone.
            // With 29 bytes left, blocksLeft is 3 and n is 0, 8, 16 or 24; 24 takes all the whole
            // blocks, so n becomes 29 and the 5 tail bytes go along. A message under 8 bytes has
            // blocksLeft 0 and is one piece.
            int32_t n = 8 * static_cast<int32_t>(rng() % (std::min(blocksLeft, 20) + 1));
            if (n == 8 * blocksLeft)
                n = size - at;
            const int32_t offset = 1 + static_cast<int32_t>(rng() % 7);
            // The piece lies between guard bytes of 0xEE: offset of them before it, 3 after it.
            // The nearest one on each side is compared below, which shows a write that runs over
            // either end.
            TBytes room(static_cast<size_t>(offset + n + 3), 0xEE);
            enc->EncryptBlocks(plain, at, n, room, offset);
            pieces.insert(pieces.end(), room.begin() + offset, room.begin() + offset + n);
            EXPECT_EQ(room[static_cast<size_t>(offset - 1)], 0xEE);
            EXPECT_EQ(room[static_cast<size_t>(offset + n)], 0xEE);
            // Deciphered bytes start at index 3 and end exactly at the end of the buffer, so
            // everything from index 3 on belongs to the message.
            TBytes out(static_cast<size_t>(n + 3));
            dec->DecryptBlocks(room, offset, n, out, 3);
            back.insert(back.end(), out.begin() + 3, out.end());
            at += n;
        }
        // The joined pieces must match the digest of the whole message, so the cuts may not show
        // in the ciphertext.
        EXPECT_EQ(Sha256Hex(pieces), b.at("CipherSha256"));
        EXPECT_EQ(Hex(back), Hex(plain));
    }
    EXPECT_GE(blocks.size(), 140u);
}

TEST(QvCipherLegacy, Rc4KeyStreamsOfRfc6229) {
    const auto blocks = Vectors("rc4_rfc6229.vec");
    // Several records share a key and look at different places of its stream, so each stream is
    // generated once and kept by key.
    std::map<std::string, TBytes> streams;
    for (const auto& b : blocks) {
        const std::string& key = b.at("Key");
        if (!streams.count(key)) {
            // Enciphering zeros leaves the key stream itself, as RC4 only xors. 4112 bytes have
            // room for a 16-byte window at offsets up to 4096.
            TBytes zeros(4112);
            Keyed("RC4", FromHex(key), cmECB)->EncryptData(zeros.data(), 4112);
            streams[key] = zeros;
        }
        const size_t offset = std::stoul(b.at("Offset"));
        const TBytes& s = streams[key];
        EXPECT_EQ(Hex(TBytes(s.begin() + static_cast<ptrdiff_t>(offset),
                             s.begin() + static_cast<ptrdiff_t>(offset + 16))),
                  b.at("Stream"))
            << key << " @" << offset;
    }
    // Counts distinct keys, not records.
    EXPECT_EQ(streams.size(), 14u);
}

// RC4 in calls of any length, cut at any byte, gives the one key stream.
TEST(QvCipherLegacy, Rc4SplitAtAnyByte) {
    const auto blocks = Vectors("rc4_random.vec");
    std::mt19937 rng(23);
    for (const auto& b : blocks) {
        const TBytes key = FromHex(b.at("Key")), plain = MessageOf(b);
        TBytes whole = plain;
        Keyed("RC4", key, cmECB)->EncryptData(whole.data(), static_cast<int32_t>(whole.size()));
        EXPECT_EQ(Sha256Hex(whole), b.at("CipherSha256")) << b.at("Seed");
        auto rc4 = Keyed("RC4", key, cmECB);
        TBytes split = plain;
        for (size_t at = 0; at < split.size();) {
            // Lengths run from 0 to 69. A call with no bytes must not move the stream, or
            // everything after it would differ from the whole run.
            const size_t n = std::min<size_t>(split.size() - at, rng() % 70);
            // Source and destination are the same memory, so this also covers working in place.
            // The position in the stream lives in the rc4 object between calls.
            rc4->EncryptMemory(split.data() + at, split.data() + at, static_cast<int32_t>(n));
            at += n;
        }
        EXPECT_EQ(Hex(split), Hex(whole)) << b.at("Seed");
        // Deciphering is the same operation.
        Keyed("RC4", key, cmECB)->DecryptData(split.data(), static_cast<int32_t>(split.size()));
        EXPECT_EQ(Hex(split), Hex(plain)) << b.at("Seed");
    }
    EXPECT_GE(blocks.size(), 16u);
}

// ---- bcrypt_pbkdf from the two expansion steps

TBytes Sha512(const TBytes& data) {
    return THash_SHA2_512::Create()->ComputeHash(data);
}

// The bcrypt hash of the key-file derivation, on a little-endian Blowfish in ECB.
TBytes BcryptHash(const TBytes& password, const TBytes& salt) {
    auto bf = TCipher_BlowfishLE::Create();
    bf->SetMode(cmECB);
    bf->ExpandStateSalted(password, salt);
    for (int i = 0; i < 64; ++i) {
        bf->ExpandState(salt);
        bf->ExpandState(password);
    }
    // The constant's big-endian words, each stored little-endian for this cipher.
    const std::string text = "OxychromaticBlowfishSwatDynamite";
    TBytes data(text.begin(), text.end());
    // "Oxyc" becomes "cyxO", and so on for the eight words of the 32-byte text.
    for (size_t i = 0; i < data.size(); i += 4)
        ReverseBytesInPlace(data, static_cast<int32_t>(i), 4);
    // In ECB nothing passes between blocks or calls, so this enciphers each of the four blocks 64
    // times over, independently.
    for (int i = 0; i < 64; ++i)
        bf->EncryptData(data.data(), 32);
    // The words are not reversed back: the derivation uses them in the little-endian form the
    // cipher leaves.
    return data;
}

// Spreads the output of each block over the whole key instead of laying blocks end to end. For a
// length of 48, stride is 2 and amount is 24: block 1 fills the even positions 0 to 46, block 2
// the odd ones 1 to 47. The length must be above zero, since stride is a divisor.
TBytes BcryptPbkdf(const TBytes& password, const TBytes& salt, int rounds, size_t length) {
    const size_t stride = (length + 31) / 32;
    const size_t amount = (length + stride - 1) / stride;
    const TBytes pass = Sha512(password);
    TBytes key(length);
    size_t left = length;
    // Blocks are numbered from 1, which is why count - 1 is the first position a block fills.
    for (uint32_t count = 1; left > 0; ++count) {
        TBytes countSalt = salt;
        // Appends the block number as four big-endian bytes, 00 00 00 01 for the first. countSalt
        // is a new copy for each block, so the suffixes do not pile up.
        for (int shift = 24; shift >= 0; shift -= 8)
            countSalt.push_back(static_cast<uint8_t>(count >> shift));
        TBytes tmp = BcryptHash(pass, Sha512(countSalt));
        TBytes out = tmp;
        // The first round is already in out, so a rounds value of 1 skips the loop. Each round
        // hashes the previous tmp, not the xor collected in out.
        for (int r = 1; r < rounds; ++r) {
            tmp = BcryptHash(pass, Sha512(tmp));
            for (size_t i = 0; i < out.size(); ++i)
                out[i] ^= tmp[i];
        }
        size_t i = 0;
        // After the loop i is the number of bytes really stored, and left must fall by that much.
        // For a length of 97, stride is 4 and amount 25: block 1 stores 25 bytes, block 2 stops at
        // position 97 after 24, and left goes from 72 to 48.
        for (; i < std::min(amount, left); ++i) {
            const size_t dest = i * stride + (count - 1);
            if (dest >= length)
                break;
            key[dest] = out[i];
        }
        left -= i;
    }
    return key;
}

TEST(QvCipherLegacy, BcryptPbkdfFromTheExpansionSteps) {
    const auto blocks = Vectors("bcrypt_pbkdf.vec");
    for (const auto& b : blocks) {
        const TBytes out = FromHex(b.at("Out"));
        EXPECT_EQ(Hex(BcryptPbkdf(FromHex(b.at("Password")), FromHex(b.at("Salt")), std::stoi(b.at("Rounds")),
                                  out.size())),
                  b.at("Out"))
            << b.at("Password");
    }
    EXPECT_GE(blocks.size(), 9u);
}

TEST(QvCipherLegacy, SaltedExpansionChecksTheSaltFirst) {
    auto bf = TCipher_BlowfishLE::Create();
    const TBytes key = Message(1, 64);
    // The key is valid in these calls, so the salt length alone causes the refusal. The message
    // speaks of an initialization vector although the argument is a salt, and the object must stay
    // unkeyed.
    for (const size_t length : {0, 6, 63}) {
        try {
            bf->ExpandStateSalted(key, Message(2, length));
            ADD_FAILURE() << length;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Invalid Initialization Vector");
        }
        EXPECT_FALSE(bf->KeySet());
    }
    // An empty key has no words to take.
    EXPECT_THROW(bf->ExpandState(TBytes()), Exception);
    // The salt has an accepted length here, so the exception comes from the empty key.
    EXPECT_THROW(bf->ExpandStateSalted(TBytes(), Message(3, 16)), Exception);
    // A fresh object starts from the initial tables and ends keyed: with a salt of
    // zero words the salted step is the standard key schedule.
    bf->ExpandStateSalted(key.size() > 56 ? TBytes(key.begin(), key.begin() + 56) : key, TBytes(16, 0));
    EXPECT_TRUE(bf->KeySet());
    bf->SetMode(cmECB);
    TBytes a = Message(4, 16), b = a;
    bf->EncryptData(a.data(), 16);
    // This object goes through the ordinary SetKey, which takes at most 56 bytes. That is why the
    // 64-byte key was cut for the salted step: both sides need the same key.
    Keyed("BlowfishLE", TBytes(key.begin(), key.begin() + 56), cmECB)->EncryptData(b.data(), 16);
    EXPECT_EQ(Hex(a), Hex(b));
}

// ---- the rules of each cipher

TEST(QvCipherLegacy, TripleDesKeyForms) {
    const TBytes k1 = Message(10, 8), k2 = Message(11, 8), k3 = Message(12, 8);
    const TBytes data = Message(13, 64);
    const TBytes twoKeys = Concat(k1, k2);
    // With 16 bytes the third key is the first one again.
    EXPECT_EQ(Hex(Ecb("3DES", twoKeys, data)), Hex(Ecb("3DES", Concat(twoKeys, k1), data)));
    // With three equal keys the middle step, a decipherment, undoes the first, which leaves a
    // single DES.
    EXPECT_EQ(Hex(Ecb("3DES", Concat(Concat(k3, k3), k3), data)), Hex(Ecb("1DES", k3, data)));
    EXPECT_EQ(Hex(Ecb("3DES", twoKeys, Ecb("3DES", twoKeys, data), false)), Hex(data));
}

TEST(QvCipherLegacy, DesIgnoresParityAndAcceptsWeakKeys) {
    const TBytes key = Message(14, 8), data = Message(15, 16);
    // The lowest bit of each key byte is parity and takes no part in the key schedule, so flipping
    // it must change nothing.
    TBytes flipped = key;
    for (uint8_t& byte : flipped)
        byte ^= 1;
    EXPECT_EQ(Hex(Ecb("1DES", key, data)), Hex(Ecb("1DES", flipped, data)));
    // The two halves are the same DES key apart from parity, so this also shows that a triple DES
    // key with equal halves is accepted.
    EXPECT_EQ(Hex(Ecb("3DES", Concat(key, flipped), data)), Hex(Ecb("3DES", Concat(flipped, key), data)));
    // A weak key is its own inverse: enciphering twice gives the plaintext back.
    const TBytes weak = FromHex("0101010101010101");
    EXPECT_EQ(Hex(Ecb("1DES", weak, Ecb("1DES", weak, data))), Hex(data));
}

TEST(QvCipherLegacy, BlowfishLittleEndianIsTheStandardOnReversedHalves) {
    const TBytes key = Message(16, 20);
    TBytes data = Message(17, 48);
    TBytes reversed = data;
    // Bytes turn round within each 4-byte half and the halves keep their places: 01 02 03 04 05 06
    // 07 08 becomes 04 03 02 01 08 07 06 05. The key is passed unchanged to both ciphers.
    for (size_t i = 0; i < reversed.size(); i += 4)
        ReverseBytesInPlace(reversed, static_cast<int32_t>(i), 4);
    TBytes expected = Ecb("Blowfish", key, reversed);
    for (size_t i = 0; i < expected.size(); i += 4)
        ReverseBytesInPlace(expected, static_cast<int32_t>(i), 4);
    EXPECT_EQ(Hex(Ecb("BlowfishLE", key, data)), Hex(expected));
}

TEST(QvCipherLegacy, KeyLengthLimits) {
    struct TCase {
        const char* Name;
        const char* ClassName;
        // Good holds the ends of the accepted range. Bad holds lengths outside it and, for 3DES,
        // also 20, which lies inside the reported 16-24 but is neither two keys nor three.
        std::vector<size_t> Good, Bad;
        int Min, Max;
    };
    const TCase cases[] = {
        {"Blowfish", "TCipher_Blowfish", {4, 56}, {0, 3, 57}, 4, 56},
        {"BlowfishLE", "TCipher_BlowfishLE", {4, 56}, {3, 57}, 4, 56},
        {"1DES", "TCipher_1DES", {8}, {7, 9, 16}, 8, 8},
        {"3DES", "TCipher_3DES", {16, 24}, {8, 20, 32}, 16, 24},
        {"Cast128", "TCipher_Cast128", {5, 16}, {4, 17}, 5, 16},
        {"RC2", "TCipher_RC2", {1, 128}, {0, 129}, 1, 128},
        {"RC4", "TCipher_RC4", {5, 256}, {4, 257}, 5, 256},
    };
    for (const auto& c : cases) {
        auto cipher = CreateByName(c.Name);
        EXPECT_EQ(cipher->KeySize(), c.Max) << c.Name; // the default length
        for (const size_t length : c.Good) {
            cipher->SetKey(Message(18, length));
            EXPECT_TRUE(cipher->KeySet()) << c.Name << " " << length;
        }
        // The object still holds the last good key when the first bad one arrives, so a refused
        // SetKey must also drop the key in force.
        for (const size_t length : c.Bad) {
            try {
                cipher->SetKey(Message(19, length));
                ADD_FAILURE() << c.Name << " " << length;
            } catch (const Exception& e) {
                EXPECT_EQ(std::string(e.what()), KeySizeText(c.ClassName, c.Min, c.Max));
            }
            EXPECT_FALSE(cipher->KeySet()) << c.Name;
        }
    }
}

// Keys of up to 10 bytes take 12 rounds and longer ones 16. The count is 0 until a key is set, and
// one object is rekeyed throughout, so it must follow each new key.
TEST(QvCipherLegacy, Cast128RoundsFollowTheKeyLength) {
    auto cast = TCipher_Cast128::Create();
    EXPECT_EQ(cast->Rounds(), 0);
    for (const auto& [length, rounds] :
         std::vector<std::pair<size_t, int32_t>>{{5, 12}, {10, 12}, {11, 16}, {16, 16}}) {
        cast->SetKey(Message(20, length));
        EXPECT_EQ(cast->Rounds(), rounds) << length;
    }
}

// The first key fixes the effective bits at eight times its length, 128 for 16 bytes, and a later
// key of another length does not change them. They enter the key expansion, so the same 8-byte key
// can encipher differently in a reused object and in a new one.
TEST(QvCipherLegacy, Rc2KeepsTheFirstKeysEffectiveBits) {
    auto rc2 = TCipher_RC2::Create();
    EXPECT_EQ(rc2->EffectiveKeyBits(), 0);
    rc2->SetKey(Message(21, 16));
    EXPECT_EQ(rc2->EffectiveKeyBits(), 128);
    rc2->SetKey(Message(22, 8));
    EXPECT_EQ(rc2->EffectiveKeyBits(), 128);
    auto other = TCipher_RC2::Create();
    other->SetKey(Message(22, 8));
    EXPECT_EQ(other->EffectiveKeyBits(), 64);
}

TEST(QvCipherLegacy, Rc4ResetRestartsTheKeyStream) {
    auto rc4 = Keyed("RC4", Message(23, 5), cmECB);
    const TBytes plain = Message(24, 100);
    TBytes first = plain, second = plain;
    rc4->EncryptData(first.data(), 100);
    // Reset goes back to the first byte of the stream without a new SetKey.
    rc4->Reset();
    rc4->EncryptData(second.data(), 100);
    EXPECT_EQ(Hex(first), Hex(second));
    EXPECT_NE(Hex(first), Hex(plain));
    // Without Reset the stream runs on.
    TBytes third = plain;
    // This call uses bytes 100 to 199 of the stream, where the second one used 0 to 99.
    rc4->EncryptData(third.data(), 100);
    EXPECT_NE(Hex(third), Hex(second));
}

TEST(QvCipherLegacy, Rc4ReportsByteBlocksToTheIvRules) {
    auto rc4 = Keyed("RC4", Message(25, 16), cmECB);
    EXPECT_EQ(rc4->GetBlockSize(), 1);
    const TBytes source = Message(26, 40);
    // An IV length of 0 or 32 is accepted although the block size is 1; 33 is the first length
    // refused here.
    rc4->SetIVRange(source.data(), 0, 0);
    rc4->SetIVRange(source.data(), 0, 32);
    EXPECT_THROW(rc4->SetIVRange(source.data(), 0, 33), Exception);
}

} // namespace
} // namespace tessaly
