// AES and AES-GCM: the building blocks against their definitions, then the published,
// random (python3-cryptography, pycryptodome and openssl enc, through
// tests/vectors/aes/make_vectors.py) and Wycheproof vectors on every processor path,
// whole and in pieces, and the rules of the key, the nonce and the tag.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "CryptoTestUtil.h"
#include "crypto/QvAesNi.h"
#include "crypto/QvAesPortable.h"
#include "crypto/QvBitUtils.h"
#include "crypto/QvCipher.h"
#include "crypto/QvCpuFeatures.h"
#include "crypto/QvHash.h"

namespace tessaly {
namespace {

using namespace testutil;

std::vector<TVectorBlock> Vectors(const std::string& name) {
    return ReadVectorFile(VectorFile("aes", name));
}

// The key goes in before the IV because a GCM nonce of other than 12 bytes is hashed under the
// key. With the default argument SetIV receives an empty array, which it must accept; SetIVRange
// with a count of 0 throws instead.
std::shared_ptr<TCipher_Rijndael> Aes(const TBytes& key, TCipherMode mode, const TBytes& iv = {}) {
    auto c = TCipher_Rijndael::Create();
    c->SetKey(key);
    c->SetMode(mode);
    c->SetIV(iv);
    return c;
}

// Labels a failure with the block's Source, or else its Case, and adds the Seed when there is one.
std::string Str(const char* what, const TVectorBlock& b) {
    const auto source = b.find("Source");
    const auto c = b.find("Case");
    return std::string(what) + " " +
           (source != b.end() ? source->second
            : c != b.end()    ? c->second
                              : "") +
           (b.count("Seed") ? " seed " + b.at("Seed") : "");
}

// ---- the building blocks

uint8_t GfMul(uint8_t a, uint8_t b) {
    // Multiplies in the AES field by shift and add: a doubles each round and is added to r where b
    // has a bit. For 0x80 times 2, the first round doubles a to 0x1B and the second adds it, so
    // the result is 0x1B.
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1)
            r ^= a;
        // Bit 7 must be read before the shift drops it, as it decides whether the doubled value is
        // reduced.
        const bool hi = a & 0x80;
        a = static_cast<uint8_t>(a << 1);
        if (hi)
            a ^= 0x1B;
        b >>= 1;
    }
    return r;
}

TEST(QvCipher, SBoxIsTheAffineMapOfTheFieldInverse) {
    for (int x = 0; x < 256; ++x) {
        // Zero has no inverse. The search is skipped for x = 0 and the inverse stays 0, so its
        // S-box value is the bare constant 0x63.
        uint8_t inverse = 0;
        for (int y = 1; y < 256 && x != 0; ++y) {
            if (GfMul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1)
                inverse = static_cast<uint8_t>(y);
        }
        uint8_t s = inverse;
        // XORs in the inverse rotated left by 1 to 4 bits; the cast cuts off what the int shift
        // pushed above bit 7. For x = 1 the inverse is 1, the five terms make 0x1F, and 0x1F ^
        // 0x63 is 0x7C.
        for (int r = 1; r <= 4; ++r)
            s ^= static_cast<uint8_t>((inverse << r) | (inverse >> (8 - r)));
        s ^= 0x63;
        EXPECT_EQ(AesSubByte(static_cast<uint8_t>(x)), s) << x;
        // Getting x back from s for all 256 inputs also shows that no two inputs share an S-box
        // value.
        EXPECT_EQ(AesInvSubByte(s), x) << x;
    }
}

// SP 800-38D's bit-by-bit product, as the definition to hold both GHASH paths to.
TBytes GfMul128(const TBytes& x, const TBytes& y) {
    // v starts as y and is multiplied by the field's x once per round; z collects v for the set
    // bits of the first operand.
    TBytes z(16, 0), v = y;
    for (int i = 0; i < 128; ++i) {
        // GCM numbers bits from the top of byte 0, so i = 0 tests 0x80 of x[0] and i = 9 tests
        // 0x40 of x[1].
        if ((x[i / 8] >> (7 - i % 8)) & 1) {
            for (int k = 0; k < 16; ++k)
                z[k] ^= v[k];
        }
        // The bit about to fall off the end is kept first, since it decides the reduction by 0xE1
        // after the shift.
        const bool lsb = v[15] & 1;
        // Runs from the last byte down because each byte takes in the low bit of its left
        // neighbour, which must not have been shifted yet.
        for (int k = 15; k > 0; --k)
            v[k] = static_cast<uint8_t>((v[k] >> 1) | (v[k - 1] << 7));
        v[0] >>= 1;
        if (lsb)
            v[0] ^= 0xE1;
    }
    return z;
}

TEST(QvCipher, GHashProductsMatchTheDefinition) {
    std::mt19937 rng(41);
    // The kernels are called directly here, so what counts is what the processor really has, not
    // the feature record in force.
    const bool clmul = DetectCpuFeatures().Has(cfPCLMULQDQ);
    for (int round = 0; round < 64; ++round) {
        TBytes x = Message(rng(), 16), h = Message(rng(), 16);
        // Round 0 uses all-ones operands, so every bit position adds a term.
        if (round == 0)
            x.assign(16, 0xFF), h.assign(16, 0xFF);
        const TBytes expected = GfMul128(x, h);
        TBytes portable = x;
        GHashMultiplyPortable(portable.data(), h.data());
        EXPECT_EQ(Hex(portable), Hex(expected)) << round;
        if (!clmul)
            continue;
        // With the instructions: one block from a zero accumulator is block * H; then
        // a run of 8 + 3 blocks aggregated against the same run one block at a time.
        uint8_t powers[GHashPowersSize];
        // The table is derived from H and has to be filled before GHashClmul can use it.
        GHashClmulInit(h.data(), powers);
        TBytes acc(16, 0);
        GHashClmul(acc.data(), powers, x.data(), 1);
        EXPECT_EQ(Hex(acc), Hex(expected)) << round;
        const TBytes run = Message(rng(), 16 * 11);
        // Both accumulators start from x rather than zero, so the aggregated run must also fold
        // the earlier value into its first block.
        TBytes aggregated = x, single = x;
        GHashClmul(aggregated.data(), powers, run.data(), 11);
        // The reference does one GHASH step per block: XOR the block into the accumulator, then
        // multiply by H.
        for (int i = 0; i < 11; ++i) {
            for (int k = 0; k < 16; ++k)
                single[k] ^= run[16 * i + k];
            single = GfMul128(single, h);
        }
        EXPECT_EQ(Hex(aggregated), Hex(single)) << round;
    }
}

// ---- vectors

TBytes FeedbackModeByEcb(const std::string& mode, const TBytes& key, TBytes iv, const TBytes& plain) {
    // Builds CFB and OFB from single ECB block encryptions. The plaintext length must be a
    // multiple of 16, because each round reads a full block.
    auto ecb = Aes(key, cmECB);
    TBytes out;
    for (size_t at = 0; at < plain.size(); at += 16) {
        // ECB encrypts in place, so it works on a copy of the register.
        TBytes stream = iv;
        ecb->EncryptData(stream.data(), 16);
        for (size_t i = 0; i < 16; ++i)
            out.push_back(plain[at + i] ^ stream[i]);
        // The modes differ only in what feeds the next block: CFB takes the ciphertext just
        // written, OFB the key stream itself.
        iv = mode == "CFB" ? TBytes(out.end() - 16, out.end()) : stream;
    }
    return out;
}

TEST(QvCipher, PublishedExamples) {
    const auto blocks = Vectors("published.vec");
    ForEachCpuPath([&](const std::string&) {
        for (const auto& b : blocks) {
            const TBytes key = FromHex(b.at("Key")), iv = FromHex(b.at("IV")), plain = FromHex(b.at("Plain"));
            const std::string& mode = b.at("Mode");
            // CFB and OFB examples go through the ECB construction and are checked in the
            // encrypting direction alone.
            if (mode == "CFB" || mode == "OFB") {
                EXPECT_EQ(Hex(FeedbackModeByEcb(mode, key, iv, plain)), b.at("Cipher")) << Str("", b);
                continue;
            }
            TBytes data = plain;
            Aes(key, ModeByName(mode), iv)->EncryptData(data.data(), static_cast<int32_t>(data.size()));
            EXPECT_EQ(Hex(data), b.at("Cipher")) << Str("", b);
            // Decryption needs a new object with the original IV, because encrypting moves the
            // chaining state or counter on. The buffer holds the ciphertext at this point.
            Aes(key, ModeByName(mode), iv)->DecryptData(data.data(), static_cast<int32_t>(data.size()));
            EXPECT_EQ(Hex(data), b.at("Plain")) << Str("", b);
        }
    });
    // Without a minimum, an empty vector list would pass with nothing checked. The other vector
    // tests end with such a floor too.
    EXPECT_GE(blocks.size(), 14u);
}

// Every random case whole, then in pieces cut at random block boundaries (the last
// piece holding any tail), each piece at a misaligned offset of a larger buffer.
TEST(QvCipher, RandomCasesWholeAndInPieces) {
    const auto blocks = Vectors("random.vec");
    // The generator is not reseeded between processor paths, so each path gets different cuts.
    std::mt19937 rng(5);
    ForEachCpuPath([&](const std::string&) {
        for (const auto& b : blocks) {
            const TBytes key = FromHex(b.at("Key")), iv = FromHex(b.at("IV"));
            const TCipherMode mode = ModeByName(b.at("Mode"));
            const TBytes plain = MessageOf(b);
            const auto size = static_cast<int32_t>(plain.size());
            TBytes whole = plain;
            Aes(key, mode, iv)->EncryptData(whole.data(), size);
            EXPECT_EQ(Sha256Hex(whole), b.at("CipherSha256")) << Str("whole", b);

            // These two objects live through the whole message, so each piece depends on the state
            // left by the one before.
            auto enc = Aes(key, mode, iv);
            auto dec = Aes(key, mode, iv);
            TBytes pieces, back;
            for (int32_t at = 0; at < size;) {
                // Counts whole blocks, leaving out a tail: 37 bytes left give 2.
                const int32_t blocksLeft = (size - at) / 16;
                // Draws 0 to 12 blocks. A draw of 0 makes an empty call, which must leave the
                // state as it was.
                int32_t n = 16 * static_cast<int32_t>(rng() % (std::min(blocksLeft, 12) + 1));
                // With 37 bytes left, a draw of 32 covers both whole blocks and grows to 37. A
                // message shorter than one block has blocksLeft 0, draws 0 and is taken whole.
                if (n == 16 * blocksLeft)
                    n = size - at; // the last piece takes the tail
                const int32_t offset = 1 + static_cast<int32_t>(rng() % 15);
                // The room has at least one 0xEE byte before the piece and three after it, to show
                // writes outside the range.
                TBytes room(static_cast<size_t>(offset + n + 3), 0xEE);
                enc->EncryptBlocks(plain, at, n, room, offset);
                pieces.insert(pieces.end(), room.begin() + offset, room.begin() + offset + n);
                TBytes out(static_cast<size_t>(n + 5));
                // Decrypts from the misaligned piece into another buffer at offset 5, so source
                // and destination differ in alignment.
                dec->DecryptBlocks(room, offset, n, out, 5);
                back.insert(back.end(), out.begin() + 5, out.end());
                EXPECT_EQ(room[static_cast<size_t>(offset - 1)], 0xEE);
                EXPECT_EQ(room[static_cast<size_t>(offset + n)], 0xEE);
                at += n;
            }
            EXPECT_EQ(Sha256Hex(pieces), b.at("CipherSha256")) << Str("pieces", b);
            EXPECT_EQ(Hex(back), Hex(plain)) << Str("pieces back", b);
        }
    });
    EXPECT_GE(blocks.size(), 100u);
}

struct TGcmCase {
    TBytes Key, IV, AAD, Plain;
};

TGcmCase GcmCase(const TVectorBlock& b) {
    // With a Seed the message is generated by MessageOf; otherwise it is read from Plain, or from
    // Msg where the block has no Plain.
    return {FromHex(b.at("Key")), FromHex(b.at("IV")), FromHex(b.at("AAD")),
            b.count("Seed") ? MessageOf(b) : FromHex(b.count("Plain") ? b.at("Plain") : b.at("Msg"))};
}

std::shared_ptr<TCipher_Rijndael> Gcm(const TGcmCase& c) {
    // Key and mode are in place before the nonce, as a nonce of other than 12 bytes needs both.
    auto aes = Aes(c.Key, cmGCM);
    aes->SetIV(c.IV);
    aes->SetAdditionalData(c.AAD);
    return aes;
}

// Decrypts with the expected tag; true when the tag was accepted. A refused tag
// must leave the buffer zero.
bool GcmOpen(const TGcmCase& c, TBytes& data, const TBytes& tag) {
    auto aes = Gcm(c);
    // The length is that of the tag passed in, so a short or empty tag reaches the cipher as it
    // is.
    aes->SetExpectedTag(tag, 0, static_cast<int32_t>(tag.size()));
    try {
        aes->DecryptData(data.data(), static_cast<int32_t>(data.size()));
        return true;
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Encrypted data is corrupt");
        // Two hex digits stand for each byte, so this string is the all-zero buffer. The caller's
        // data is overwritten on refusal, which is why callers hand in a copy when they need it
        // again.
        EXPECT_EQ(Hex(data), std::string(2 * data.size(), '0'));
        return false;
    }
}

TEST(QvCipher, GcmPublishedCases) {
    const auto blocks = Vectors("gcm_published.vec");
    ForEachCpuPath([&](const std::string&) {
        for (const auto& b : blocks) {
            const TGcmCase c = GcmCase(b);
            TBytes data = c.Plain;
            auto aes = Gcm(c);
            aes->EncryptData(data.data(), static_cast<int32_t>(data.size()));
            EXPECT_EQ(Hex(data), b.at("Cipher")) << Str("", b);
            EXPECT_EQ(Hex(aes->GetTag()), b.at("Tag")) << Str("", b);
            // The buffer holds the ciphertext here and is opened in place, so the next check sees
            // the plaintext again.
            EXPECT_TRUE(GcmOpen(c, data, FromHex(b.at("Tag")))) << Str("", b);
            EXPECT_EQ(Hex(data), Hex(c.Plain)) << Str("", b);
        }
    });
    EXPECT_GE(blocks.size(), 12u);
}

TEST(QvCipher, GcmRandomCasesAndFlippedTagBits) {
    const auto blocks = Vectors("gcm_random.vec");
    std::mt19937 rng(9);
    ForEachCpuPath([&](const std::string&) {
        for (const auto& b : blocks) {
            const TGcmCase c = GcmCase(b);
            TBytes data = c.Plain;
            auto aes = Gcm(c);
            aes->EncryptData(data.data(), static_cast<int32_t>(data.size()));
            EXPECT_EQ(Sha256Hex(data), b.at("CipherSha256")) << Str("", b);
            const TBytes tag = aes->GetTag();
            EXPECT_EQ(Hex(tag), b.at("Tag")) << Str("", b);
            // The same object serves the next message from the same J0.
            TBytes again = c.Plain;
            aes->EncryptData(again.data(), static_cast<int32_t>(again.size()));
            EXPECT_EQ(Hex(again), Hex(data));
            EXPECT_EQ(Hex(aes->GetTag()), Hex(tag));

            TBytes opened = data;
            EXPECT_TRUE(GcmOpen(c, opened, tag)) << Str("", b);
            EXPECT_EQ(Hex(opened), Hex(c.Plain)) << Str("", b);
            TBytes flipped = tag;
            // Flips exactly one of the 128 tag bits; XOR with a single set bit cannot leave the
            // tag unchanged.
            flipped[rng() % 16] ^= static_cast<uint8_t>(1u << (rng() % 8));
            TBytes refused = data;
            EXPECT_FALSE(GcmOpen(c, refused, flipped)) << Str("", b);
        }
    });
    EXPECT_GE(blocks.size(), 50u);
}

// Nonces of 1 to 16 bytes are taken; longer and empty ones are refused (the cipher's
// IV is one block), which Wycheproof lists as valid GCM.
TEST(QvCipher, WycheproofGcm) {
    const auto blocks = Vectors("wycheproof_gcm.vec");
    size_t checked = 0;
    ForEachCpuPath([&](const std::string&) {
        for (const auto& b : blocks) {
            const TGcmCase c = GcmCase(b);
            const bool valid = b.at("Result") == "valid";
            if (c.IV.empty() || c.IV.size() > 16) {
                auto aes = Aes(c.Key, cmGCM);
                // The refusal is tested on SetIVRange with the explicit count, since SetIV takes
                // an empty array without complaint.
                EXPECT_THROW(aes->SetIVRange(c.IV.data(), 0, static_cast<int32_t>(c.IV.size())), Exception);
                continue;
            }
            // Adds up over all processor paths, so the floor below applies to the sum and not to
            // one pass.
            ++checked;
            TBytes data = c.Plain;
            auto aes = Gcm(c);
            aes->EncryptData(data.data(), static_cast<int32_t>(data.size()));
            // Encrypting must reproduce both ciphertext and tag for a valid case, and miss at
            // least one of them for an invalid case.
            const bool same = Hex(data) == b.at("Cipher") && Hex(aes->GetTag()) == b.at("Tag");
            EXPECT_EQ(same, valid) << Str("", b);
            // Starts from the listed ciphertext, not from the one just computed, so opening is
            // judged independently of encryption.
            TBytes opened = FromHex(b.at("Cipher"));
            EXPECT_EQ(GcmOpen(c, opened, FromHex(b.at("Tag"))), valid) << Str("", b);
            if (valid) {
                EXPECT_EQ(Hex(opened), Hex(c.Plain)) << Str("", b);
            }
        }
    });
    EXPECT_GE(checked, 250u);
}

TEST(QvCipher, WycheproofCbcWithTheTestsPadding) {
    const auto blocks = Vectors("wycheproof_cbc.vec");
    ForEachCpuPath([&](const std::string&) {
        for (const auto& b : blocks) {
            const TBytes key = FromHex(b.at("Key")), iv = FromHex(b.at("IV")), msg = FromHex(b.at("Msg"));
            const TBytes cipher = FromHex(b.at("Cipher"));
            const bool valid = b.at("Result") == "valid";
            if (valid) {
                TBytes padded = msg;
                // The padding is 1 to 16 bytes, each holding the padding length: 5 message bytes
                // get eleven bytes of 11, and a message of whole blocks gets a further block of
                // 16s.
                padded.insert(padded.end(), 16 - msg.size() % 16, static_cast<uint8_t>(16 - msg.size() % 16));
                Aes(key, cmCBC, iv)->EncryptData(padded.data(), static_cast<int32_t>(padded.size()));
                EXPECT_EQ(Hex(padded), Hex(cipher)) << Str("", b);
            }
            // Decrypt whole blocks and check the padding here.
            bool unpadded = false;
            // An empty ciphertext or one with a partial block counts as invalid without being
            // decrypted.
            if (!cipher.empty() && cipher.size() % 16 == 0) {
                TBytes data = cipher;
                Aes(key, cmCBC, iv)->DecryptData(data.data(), static_cast<int32_t>(data.size()));
                const uint8_t pad = data.back();
                // The range check comes first and keeps the loop inside the buffer, which holds at
                // least 16 bytes.
                unpadded = pad >= 1 && pad <= 16;
                for (size_t i = 0; unpadded && i < pad; ++i)
                    unpadded = data[data.size() - 1 - i] == pad;
                // Well-formed padding is not enough: the bytes before it must equal the message
                // too.
                if (unpadded)
                    unpadded = Hex(TBytes(data.begin(), data.end() - pad)) == Hex(msg);
            }
            EXPECT_EQ(unpadded, valid) << Str("", b);
        }
    });
    EXPECT_GE(blocks.size(), 200u);
}

// ---- rules of key, nonce and tag

TEST(QvCipher, KeyLengthsAndTheirRoundCounts) {
    auto aes = TCipher_Rijndael::Create();
    EXPECT_EQ(aes->KeySize(), 32);
    EXPECT_EQ(aes->GetBlockSize(), 16);
    // The same object is rekeyed each time, so the round count must follow the newest key.
    for (const auto& [length, rounds] :
         std::vector<std::pair<size_t, int32_t>>{{16, 10}, {24, 12}, {32, 14}}) {
        aes->SetKey(Message(1, length));
        EXPECT_EQ(aes->Rounds(), rounds);
    }
    for (const size_t length : {0, 8, 20, 33}) {
        try {
            aes->SetKey(Message(2, length));
            ADD_FAILURE() << length;
        } catch (const Exception& e) {
            EXPECT_STREQ(
                e.what(),
                "Length from Encryption key is invalid.\r\nKeysize for TCipher_Rijndael must be 16-32 bytes");
        }
        // The object held a 32-byte key before this loop; a refused key must leave it with none.
        EXPECT_FALSE(aes->KeySet());
    }
}

TEST(QvCipher, NonceRules) {
    ForEachCpuPath([&](const std::string&) {
        auto aes = Aes(Message(3, 16), cmGCM);
        const TBytes nonce = FromHex("cafebabefacedbaddecaf888");
        aes->SetIV(nonce);
        // A 12-byte nonce is followed by a 32-bit big-endian block counter that starts at 1.
        EXPECT_EQ(Hex(TBytes(aes->IV(), aes->IV() + 16)), "cafebabefacedbaddecaf88800000001");
        // The counts lie just outside the accepted range of 1 to 16, and CBC must refuse them as
        // GCM does.
        for (const int32_t count : {0, 17}) {
            const TBytes source = Message(4, 20);
            EXPECT_THROW(aes->SetIVRange(source.data(), 0, count), Exception);
            auto cbc = Aes(Message(3, 16), cmCBC);
            try {
                cbc->SetIVRange(source.data(), 0, count);
                ADD_FAILURE();
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), "Invalid Initialization Vector");
            }
        }
        // A GCM nonce of other length needs the key first: its J0 comes from GHASH.
        auto unkeyed = TCipher_Rijndael::Create();
        // The mode is set first, so that the 8-byte nonce is treated as a GCM nonce.
        unkeyed->SetMode(cmGCM);
        try {
            unkeyed->SetIV(Message(5, 8));
            ADD_FAILURE();
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "TCipher_Rijndael is not initialized. Set Key first");
        }
    });
}

// Two messages from one object restart from J0 unless the nonce moves on; stepping it
// with IncrementNonceCounter equals setting the stepped nonce.
TEST(QvCipher, MessagesRestartFromJ0UntilTheNonceSteps) {
    ForEachCpuPath([&](const std::string&) {
        const TBytes key = Message(6, 32), nonce = FromHex("000000010000000000000009ffffffff");
        const TBytes plain = Message(7, 100);
        auto a = Aes(key, cmGCM);
        // Takes 12 of the 16 bytes; the trailing ffffffff must not get into the counter.
        a->SetIVRange(nonce, 0, 12);
        TBytes first = plain, second = plain;
        a->EncryptData(first.data(), 100);
        a->EncryptData(second.data(), 100);
        EXPECT_EQ(Hex(first), Hex(second));
        // The step raises the last eight nonce bytes as one number, so the final 09 becomes the 0a
        // set on the second object below.
        a->IncrementNonceCounter();
        TBytes third = plain;
        a->EncryptData(third.data(), 100);
        auto b = Aes(key, cmGCM);
        b->SetIV(FromHex("00000001000000000000000a"));
        TBytes expected = plain;
        b->EncryptData(expected.data(), 100);
        EXPECT_EQ(Hex(third), Hex(expected));
        EXPECT_EQ(Hex(a->GetTag()), Hex(b->GetTag()));
    });
}

TEST(QvCipher, TagsOfAnyOtherLengthAreRefused) {
    const TBytes key = Message(8, 16), nonce = Message(9, 12), plain = Message(10, 40);
    auto enc = Aes(key, cmGCM, nonce);
    TBytes data = plain;
    enc->EncryptData(data.data(), 40);
    const TBytes tag = enc->GetTag();
    const TGcmCase c{key, nonce, {}, plain};
    TBytes copy = data;
    // The 15 bytes given are all correct, so the refusal comes from the length alone.
    EXPECT_FALSE(GcmOpen(c, copy, TBytes(tag.begin(), tag.begin() + 15)));
    copy = data;
    EXPECT_FALSE(GcmOpen(c, copy, TBytes()));
    // No expected tag set at all.
    auto dec = Aes(key, cmGCM, nonce);
    copy = data;
    EXPECT_THROW(dec->DecryptData(copy.data(), 40), Exception);
    copy = data;
    // The full tag is accepted for the same ciphertext, which shows that the refusals above were
    // due to the tag.
    EXPECT_TRUE(GcmOpen(c, copy, tag));
}

// GHASH alone over a buffer, as the SSH construction uses the hook: the tag of an
// empty message whose additional data is that buffer.
TEST(QvCipher, ComputeMacAuthenticatesWithoutEnciphering) {
    ForEachCpuPath([&](const std::string&) {
        const TBytes key = Message(11, 16), nonce = Message(12, 12), data = Message(13, 45);
        auto aes = Aes(key, cmCTR);
        TBytes tag;
        aes->ComputeMac(tag, data, 0, 45);
        EXPECT_EQ(tag.size(), 16u);
        // The counter stands at 2, where GCM's message key stream begins; counter 1 is the block
        // that masks a tag.
        EXPECT_EQ(Hex(TBytes(aes->IV(), aes->IV() + 16)), "00000000000000000000000000000002");
        // Deterministic and keyed: the same call again agrees, another key does not.
        TBytes again;
        // A new object is used, because the first one's counter has moved on.
        Aes(key, cmCTR)->ComputeMac(again, data, 0, 45);
        EXPECT_EQ(Hex(again), Hex(tag));
        Aes(Message(14, 16), cmCTR)->ComputeMac(again, data, 0, 45);
        EXPECT_NE(Hex(again), Hex(tag));
    });
}

// Every path leaves the same state behind: a CBC chain and a CTR or GCM counter carry
// on identically into the next call.
TEST(QvCipher, PathsLeaveTheSameState) {
    const TBytes key = Message(15, 24), iv = FromHex("00112233445566778899aabbfffffffe");
    std::string reference;
    ForEachCpuPath([&](const std::string&) {
        std::string state;
        for (const TCipherMode mode : {cmECB, cmCBC, cmCTR, cmGCM}) {
            // GCM takes the first 12 bytes as its nonce, the other modes all 16. Those end in
            // fffffffe, so in CTR the low 32 bits of the counter overflow from the second to the
            // third block.
            auto aes = Aes(key, mode, mode == cmGCM ? TBytes(iv.begin(), iv.begin() + 12) : iv);
            // The lengths cover a run of ten blocks, two blocks with a 5-byte tail, one block, and
            // a tail alone, all on one object.
            for (const int32_t n : {160, 37, 16, 3}) {
                TBytes data = Message(16 + static_cast<uint32_t>(n), static_cast<size_t>(n));
                aes->EncryptData(data.data(), n);
                // Recording the IV and feedback register next to the output catches a path with
                // the right bytes but a different state.
                state += Hex(data) + Hex(TBytes(aes->IV(), aes->IV() + 16)) +
                         Hex(TBytes(aes->FeedbackRegister(), aes->FeedbackRegister() + 16));
            }
        }
        // The first path run supplies the reference, and later ones are held to it.
        if (reference.empty())
            reference = state;
        EXPECT_EQ(state, reference);
    });
}

TEST(QvCipher, PathsFollowTheFeatureRecord) {
    // SetCpuFeatures returns the record it replaces, which is put back before the checks so that
    // later tests are not affected.
    const TCpuFeatures saved = SetCpuFeatures(TCpuFeatures());
    auto portable = TCipher_Rijndael::Create();
    SetCpuFeatures(DetectCpuFeatures());
    auto hardware = TCipher_Rijndael::Create();
    SetCpuFeatures(saved);
    // The normal record is in force again here, so this also shows that an object keeps the path
    // chosen when it was created.
    EXPECT_FALSE(portable->UsesAesInstructions());
    EXPECT_FALSE(portable->UsesClmulInstructions());
    EXPECT_EQ(hardware->UsesAesInstructions(), DetectCpuFeatures().Has(cfAESNI));
    EXPECT_EQ(hardware->UsesClmulInstructions(), DetectCpuFeatures().Has(cfPCLMULQDQ));
}

} // namespace
} // namespace tessaly
