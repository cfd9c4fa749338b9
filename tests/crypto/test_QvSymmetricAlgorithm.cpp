// The cipher base on small test ciphers: the modes against an oracle written here from
// the block function alone, the partial-block rules, key and IV handling, the counters
// and the transform view.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "CryptoTestUtil.h"
#include "crypto/QvBitUtils.h"
#include "crypto/QvRNG.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "runtime/CLRClasses.h"

namespace tessaly {
namespace {

using namespace testutil;

// Promotion to int keeps bits above bit 7, and the cast drops them: 0x81 by 3 gives 0x408 | 0x04 =
// 0x40C, so 0x0C. Shifts of 3 and 5 add up to 8, which is why ToyDecrypt undoes ToyEncrypt's
// rotation with 5.
uint8_t Rotl8(uint8_t v, int s) {
    return static_cast<uint8_t>((v << s) | (v >> (8 - s)));
}

// A keyed permutation of n-byte blocks: two rounds of a per-byte step and a rotation
// of the block by one byte. Not a cipher anyone should use; enough to tell every
// block position and every key byte apart.
void ToyEncrypt(uint8_t* b, const uint8_t* key, size_t keyLength, size_t n) {
    // A scratch block is needed because byte i lands at i + 1; writing in place would overwrite
    // the next input byte before it is read. Its size limits n to 16.
    uint8_t t[16];
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < n; ++i)
            t[(i + 1) % n] =
                static_cast<uint8_t>(Rotl8(b[i] ^ key[(i + round) % keyLength], 3) + 17 * i + round);
        std::memcpy(b, t, n);
    }
}

// Runs ToyEncrypt's steps backwards: round 1 before round 0, and within a round the subtraction,
// then the rotation, then the key XOR.
void ToyDecrypt(uint8_t* b, const uint8_t* key, size_t keyLength, size_t n) {
    uint8_t t[16];
    for (int round = 1; round >= 0; --round) {
        for (size_t i = 0; i < n; ++i) {
            // Byte i was stored at (i + 1) % n, so it is fetched from there. The cast takes the
            // difference modulo 256, which cancels the wrapped addition of 17 * i + round.
            const auto v = static_cast<uint8_t>(b[(i + 1) % n] - 17 * i - round);
            t[i] = static_cast<uint8_t>(Rotl8(v, 5) ^ key[(i + round) % keyLength]);
        }
        std::memcpy(b, t, n);
    }
}

// Supplies just the block function and the key copy. Modes, chaining, IV handling and tails come
// from TSymmetricAlgorithm, so those are what the tests exercise.
template <size_t N> class TToyCipher : public TSymmetricAlgorithm {
public:
    // The offset counts 32-bit words, hence the factor 4: word offset 2 is byte 8. FKeySize is
    // used as a length in bytes.
    void EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t) override {
        ToyEncrypt(data + 4 * wordOffset, FKeySchedule, static_cast<size_t>(FKeySize), N);
    }
    void DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t) override {
        ToyDecrypt(data + 4 * wordOffset, FKeySchedule, static_cast<size_t>(FKeySize), N);
    }
    // The length check has to come before the copy, which is bounded by nothing else. Each class
    // below declares a scheduleSize equal to its longest key in bytes.
    void ExpandKey(const TBytes& key, const uint8_t* iv) override {
        CheckKey(static_cast<int32_t>(key.size()));
        std::memcpy(FKeySchedule, key.data(), key.size());
        // This must come after the copy: with a null iv it enciphers a block under the schedule
        // just stored.
        FinishKeySetup(iv);
    }
    // Open for the tests.
    using TSymmetricAlgorithm::FinishKeySetup;
};

// 8-byte blocks, keys of 8 or 16 bytes.
class TToy8 : public TToyCipher<8> {
    TESSALY_CIPHER_CLASS(TToy8, TSymmetricAlgorithm)
public:
    // Block and schedule sizes are in bytes, key sizes in bits. The limits run from 64 to 128 in
    // steps of 64, so 8 and 16 bytes are legal and 12 bytes (96 bits) is not.
    static void GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes) {
        blockSize = 8;
        scheduleSize = 16;
        keySizes = {128, 64, 64};
    }
};

// 16-byte blocks, keys of 16 bytes only.
class TToy16 : public TToyCipher<16> {
    TESSALY_CIPHER_CLASS(TToy16, TSymmetricAlgorithm)
public:
    static void GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes) {
        blockSize = 16;
        scheduleSize = 16;
        // With both limits at 128 and a step of 0, 16 bytes is the one legal length.
        keySizes = {128, 128, 0};
    }
};

// A stream cipher's shape: GetBlockSize answers 1.
class TToyStream : public TToyCipher<4> {
    TESSALY_CIPHER_CLASS(TToyStream, TSymmetricAlgorithm)
public:
    static void GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes) {
        blockSize = 4;
        scheduleSize = 8;
        keySizes = {64, 64, 0};
    }
    // The declared block stays at 4 bytes, matching the template argument, while a caller asking
    // the object is told 1.
    int32_t GetBlockSize() const override { return 1; }
};

const TBytes Key8 = FromHex("0123456789abcdef");
const TBytes Key16 = FromHex("00112233445566778899aabbccddeeff");

// The key has to be set before the IV, because SetKey zeroes the IV. An empty iv is ignored by
// SetIV, so the default argument leaves the zero IV in place.
template <class T> std::shared_ptr<T> Keyed(const TBytes& key, TCipherMode mode, const TBytes& iv = {}) {
    auto c = T::Create();
    c->SetKey(key);
    c->SetMode(mode);
    c->SetIV(iv);
    return c;
}

// The modes written again from the block function, whole blocks only.
TBytes OracleEncrypt(TCipherMode mode, const TBytes& key, TBytes iv, TBytes data, size_t n) {
    // iv is a private copy that serves as the running chain value or counter; ECB does not read
    // it, so it may be empty there. A remainder shorter than n is returned unenciphered.
    for (size_t at = 0; at + n <= data.size(); at += n) {
        uint8_t* p = data.data() + at;
        if (mode == cmECB) {
            ToyEncrypt(p, key.data(), key.size(), n);
        } else if (mode == cmCBC) {
            for (size_t i = 0; i < n; ++i)
                p[i] ^= iv[i];
            ToyEncrypt(p, key.data(), key.size(), n);
            // The ciphertext just made is what the next block is XORed with.
            std::memcpy(iv.data(), p, n);
        } else {
            // Any mode other than ECB and CBC is treated as CTR here. The counter is copied first
            // because enciphering works in place and the counter itself must survive for the
            // increment.
            TBytes ks = iv;
            ToyEncrypt(ks.data(), key.data(), key.size(), n);
            for (size_t i = 0; i < n; ++i)
                p[i] ^= ks[i];
            // Big-endian increment, stopping at the first byte that does not become zero: ..00ff
            // turns its last byte to 00, carries, makes the byte before it 01 and stops. The test
            // i-- > 0 lets the unsigned index reach 0 without wrapping.
            for (size_t i = n; i-- > 0;)
                if (++iv[i] != 0)
                    break;
        }
    }
    return data;
}

TEST(QvSymmetricAlgorithm, ModesMatchTheOracleInOneCallAndInPieces) {
    std::mt19937 rng(7);
    const TBytes iv = Message(3, 8);
    for (const TCipherMode mode : {cmECB, cmCBC, cmCTR}) {
        const TBytes plain = Message(static_cast<uint32_t>(mode) + 10, 8 * 37);
        const TBytes expected = OracleEncrypt(mode, Key8, iv, plain, 8);
        auto enc = Keyed<TToy8>(Key8, mode, iv);
        TBytes one = plain;
        enc->EncryptData(one.data(), static_cast<int32_t>(one.size()));
        EXPECT_EQ(Hex(one), Hex(expected)) << "mode " << int(mode);

        // Random block boundaries, each piece at an odd offset in a larger buffer.
        enc->SetIV(iv);
        TBytes pieces;
        for (size_t at = 0; at < plain.size();) {
            // Draws 0 to 5 blocks, capped at what is left. Empty pieces therefore occur too, and
            // they must not disturb the chain or the counter.
            const size_t blocks = std::min<size_t>(rng() % 6, (plain.size() - at) / 8);
            TBytes room(3 + 8 * blocks + 5, 0xEE);
            std::memcpy(room.data() + 3, plain.data() + at, 8 * blocks);
            // Source and destination are the same buffer at the same offset, so this covers
            // in-place work; the 0xEE bytes on either side reveal a write outside the range.
            enc->EncryptBlocks(room, 3, static_cast<int32_t>(8 * blocks), room, 3);
            EXPECT_EQ(room[2], 0xEE);
            EXPECT_EQ(room[3 + 8 * blocks], 0xEE);
            pieces.insert(pieces.end(), room.begin() + 3, room.begin() + 3 + 8 * blocks);
            at += 8 * blocks;
        }
        EXPECT_EQ(Hex(pieces), Hex(expected)) << "mode " << int(mode);

        auto dec = Keyed<TToy8>(Key8, mode, iv);
        // One spare byte lets the output start at offset 1, so decryption runs between separate
        // buffers with different alignment.
        TBytes back(expected.size() + 1);
        dec->DecryptBlocks(expected, 0, static_cast<int32_t>(expected.size()), back, 1);
        EXPECT_EQ(Hex(TBytes(back.begin() + 1, back.end())), Hex(plain)) << "mode " << int(mode);
    }
}

// After SetIV the feedback register equals the IV, so both are compared with the same message; an
// empty call must move neither, in all three modes.
TEST(QvSymmetricAlgorithm, CountZeroChangesNothing) {
    for (const TCipherMode mode : {cmECB, cmCBC, cmCTR}) {
        auto c = Keyed<TToy8>(Key8, mode, Message(1, 8));
        TBytes data = Message(2, 8);
        c->EncryptData(data.data(), 0);
        EXPECT_EQ(Hex(data), Hex(Message(2, 8)));
        EXPECT_EQ(Hex(TBytes(c->IV(), c->IV() + 8)), Hex(Message(1, 8)));
        EXPECT_EQ(Hex(TBytes(c->FeedbackRegister(), c->FeedbackRegister() + 8)), Hex(Message(1, 8)));
    }
}

// 13 bytes on an 8-byte cipher: one chained block, then 5 bytes XORed with the start
// of the enciphered feedback register, which then takes the XOR of that whole block.
TEST(QvSymmetricAlgorithm, CbcTailFollowsTheRuleAndRoundTrips) {
    const TBytes iv = Message(4, 8);
    const TBytes plain = Message(5, 16);
    auto enc = Keyed<TToy8>(Key8, cmCBC, iv);
    TBytes data = plain;
    // 13 bytes are one block and a tail of 5. The next call has 3 bytes and no whole block, so it
    // is a tail from its first byte and depends wholly on the register the first call left.
    enc->EncryptData(data.data(), 13);
    enc->EncryptData(data.data() + 13, 3);

    TBytes c0 = OracleEncrypt(cmCBC, Key8, iv, TBytes(plain.begin(), plain.begin() + 8), 8);
    TBytes e = c0;
    ToyEncrypt(e.data(), Key8.data(), Key8.size(), 8);
    TBytes expected = c0;
    for (size_t i = 0; i < 5; ++i)
        expected.push_back(plain[8 + i] ^ e[i]);
    // All 8 bytes enter the register although just 5 were output; using the 5 alone would change
    // the second tail.
    TBytes feedback(8);
    for (size_t i = 0; i < 8; ++i)
        feedback[i] = c0[i] ^ e[i];
    TBytes e2 = feedback;
    ToyEncrypt(e2.data(), Key8.data(), Key8.size(), 8);
    for (size_t i = 0; i < 3; ++i)
        expected.push_back(plain[13 + i] ^ e2[i]);
    EXPECT_EQ(Hex(data), Hex(expected));

    auto dec = Keyed<TToy8>(Key8, cmCBC, iv);
    // Decryption must be cut at the same places as encryption, 13 then 3. A single call of 16
    // would treat the data as two chained blocks and give other bytes.
    dec->DecryptData(data.data(), 13);
    dec->DecryptData(data.data() + 13, 3);
    EXPECT_EQ(Hex(data), Hex(plain));
    EXPECT_EQ(Hex(TBytes(dec->FeedbackRegister(), dec->FeedbackRegister() + 8)),
              Hex(TBytes(enc->FeedbackRegister(), enc->FeedbackRegister() + 8)));
}

// With whole blocks the cut makes no difference, because the register carries the first ciphertext
// block into the second call.
TEST(QvSymmetricAlgorithm, CbcOverTwoCallsEqualsOneCall) {
    const TBytes plain = Message(6, 16);
    auto a = Keyed<TToy8>(Key8, cmCBC, Message(7, 8));
    auto b = Keyed<TToy8>(Key8, cmCBC, Message(7, 8));
    TBytes one = plain, two = plain;
    a->EncryptData(one.data(), 16);
    b->EncryptData(two.data(), 8);
    b->EncryptData(two.data() + 8, 8);
    EXPECT_EQ(Hex(one), Hex(two));
}

// A CTR tail uses one counter value whole: two 10-byte calls take two counter values
// and differ from one 20-byte call from the second block on.
TEST(QvSymmetricAlgorithm, CtrTailDiscardsTheRestOfItsKeyStreamBlock) {
    const TBytes iv = Message(8, 16);
    // The data is zero, so the output is the key stream itself and can be compared directly.
    TBytes apart(20, 0), whole(20, 0);
    auto a = Keyed<TToy16>(Key16, cmCTR, iv);
    a->EncryptData(apart.data(), 10);
    a->EncryptData(apart.data() + 10, 10);
    auto b = Keyed<TToy16>(Key16, cmCTR, iv);
    // 20 bytes take one full block and 4 bytes of a second, so this call also uses two counter
    // values.
    b->EncryptData(whole.data(), 20);
    EXPECT_EQ(Hex(TBytes(apart.begin(), apart.begin() + 10)), Hex(TBytes(whole.begin(), whole.begin() + 10)));
    EXPECT_NE(Hex(TBytes(apart.begin() + 10, apart.end())), Hex(TBytes(whole.begin() + 10, whole.end())));
    // Both counters stepped twice.
    EXPECT_EQ(Hex(TBytes(a->IV(), a->IV() + 16)), Hex(TBytes(b->IV(), b->IV() + 16)));
    auto c = Keyed<TToy16>(Key16, cmCTR, iv);
    TBytes second(16, 0);
    // Stepping the counter by hand gives the second key stream block from its start. Its first 10
    // bytes must equal the second 10-byte call, which shows that call did not resume at byte 10 of
    // the first block.
    c->IncrementCounter();
    c->EncryptData(second.data(), 16);
    EXPECT_EQ(Hex(TBytes(apart.begin() + 10, apart.end())), Hex(TBytes(second.begin(), second.begin() + 10)));
}

TEST(QvSymmetricAlgorithm, CountersCarryAndWrap) {
    struct TCase {
        const char* Before;
        const char* After;
    };
    const TCase cases[] = {
        {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
        {"000000000000000000000000000000ff", "00000000000000000000000000000100"},
        {"0000000000000000000000000000ffff", "00000000000000000000000000010000"},
        {"00000000000000000000000000000001", "00000000000000000000000000000002"},
    };
    for (const auto& c : cases) {
        auto cipher = Keyed<TToy16>(Key16, cmCTR, FromHex(c.Before));
        cipher->IncrementCounter();
        EXPECT_EQ(Hex(TBytes(cipher->IV(), cipher->IV() + 16)), c.After);
    }
    // Just bytes 4 to 11 count, big-endian. In the first case all eight wrap to zero and the carry
    // is dropped, leaving a4 in front and b1 behind as they were.
    const TCase nonce[] = {
        {"a1a2a3a4ffffffffffffffffb1b2b3b4", "a1a2a3a40000000000000000b1b2b3b4"},
        {"a1a2a3a400000000000000ffb1b2b3b4", "a1a2a3a40000000000000100b1b2b3b4"},
    };
    for (const auto& c : nonce) {
        auto cipher = Keyed<TToy16>(Key16, cmCTR, FromHex(c.Before));
        cipher->IncrementNonceCounter();
        EXPECT_EQ(Hex(TBytes(cipher->IV(), cipher->IV() + 16)), c.After);
    }
    // An 8-byte block has no bytes 4 .. 11 to count in.
    EXPECT_THROW(Keyed<TToy8>(Key8, cmCTR)->IncrementNonceCounter(), Exception);
}

// An IV set before the key is lost, since SetKey zeroes it. A later partial IV of 8 bytes replaces
// the first 8 and keeps the other 8, and the feedback register follows the combined result.
TEST(QvSymmetricAlgorithm, KeyClearsTheIVAndAPartialIVKeepsTheRest) {
    auto c = TToy16::Create();
    c->SetIV(Message(9, 16));
    c->SetKey(Key16);
    EXPECT_EQ(Hex(TBytes(c->IV(), c->IV() + 16)), std::string(32, '0'));

    c->SetIV(FromHex("ffffffffffffffffffffffffffffffff"));
    c->SetIVRange(FromHex("0102030405060708"), 0, 8);
    EXPECT_EQ(Hex(TBytes(c->IV(), c->IV() + 16)), "0102030405060708ffffffffffffffff");
    EXPECT_EQ(Hex(TBytes(c->FeedbackRegister(), c->FeedbackRegister() + 16)),
              "0102030405060708ffffffffffffffff");

    // An empty IV is ignored.
    c->SetIV(TBytes());
    EXPECT_EQ(Hex(TBytes(c->IV(), c->IV() + 4)), "01020304");

    // A key expansion told no IV enciphers the zero IV.
    auto d = TToy16::Create();
    d->SetKey(Key16);
    // SetKey has left the IV at zero and the schedule filled, so this call with null replaces the
    // IV with the enciphered zero block.
    d->FinishKeySetup(nullptr);
    TBytes zero(16, 0);
    ToyEncrypt(zero.data(), Key16.data(), 16, 16);
    EXPECT_EQ(Hex(TBytes(d->IV(), d->IV() + 16)), Hex(zero));
}

TEST(QvSymmetricAlgorithm, IVCountsOutsideTheBlockAreRefused) {
    auto c = Keyed<TToy16>(Key16, cmCBC, Message(10, 16));
    // The source holds 20 bytes, more than the 17 tried below, so the refusal comes from the
    // 16-byte block and not from the source's length.
    const TBytes source = Message(11, 20);
    for (const int32_t count : {0, 17, -1}) {
        try {
            c->SetIVRange(source.data(), 0, count);
            ADD_FAILURE() << count;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Invalid Initialization Vector");
        }
    }
    // The refused calls must leave the earlier IV intact.
    EXPECT_EQ(Hex(TBytes(c->IV(), c->IV() + 16)), Hex(Message(10, 16)));
    // A stream cipher without an IV ignores a count of 0.
    auto s = TToyStream::Create();
    EXPECT_NO_THROW(s->SetIVRange(nullptr, 0, 0));
    // The array form checks the range first.
    EXPECT_THROW(c->SetIVRange(Message(11, 4), 2, 4), ArgumentException);
}

TEST(QvSymmetricAlgorithm, IllegalKeyLengthsNameTheLimitsAndLeaveNoKey) {
    auto c = TToy8::Create();
    // Before a key is set, KeySize reports the longest legal length in bytes; afterwards it
    // reports the length of the key in use.
    EXPECT_EQ(c->KeySize(), 16);
    c->SetKey(Key8);
    EXPECT_TRUE(c->KeySet());
    // A valid key is in place when the loop starts, so the first refusal shows that a bad length
    // also discards the old key. 12 lies within the limits but off the 8-byte step.
    for (const size_t length : {0, 7, 9, 12, 24}) {
        try {
            c->SetKey(Message(12, length));
            ADD_FAILURE() << length;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(),
                         "Length from Encryption key is invalid.\r\nKeysize for TToy8 must be 8-16 bytes");
        }
        EXPECT_FALSE(c->KeySet());
    }
    // This query takes bits, whereas the error text above gives bytes.
    EXPECT_TRUE(c->IsLegalKeySize(64));
    EXPECT_TRUE(c->IsLegalKeySize(128));
    EXPECT_FALSE(c->IsLegalKeySize(96));
    EXPECT_FALSE(c->IsLegalKeySize(192));
    TBytes data(8);
    try {
        c->EncryptData(data.data(), 8);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "TToy8 is not initialized. Set Key first");
    }
}

TEST(QvSymmetricAlgorithm, ModeAndTagRules) {
    auto c = Keyed<TToy8>(Key8, cmCBC);
    try {
        c->SetMode(cmGCM);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "GCM supports only symmetric block ciphers whose block size is 128 bits");
    }
    // A refused mode leaves the previous one in force.
    EXPECT_EQ(c->GetMode(), cmCBC);
    try {
        c->GetTag();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "GCM mode must be used");
    }
    EXPECT_THROW(c->SetMode(static_cast<TCipherMode>(9)), Exception);
    auto d = Keyed<TToy16>(Key16, cmGCM);
    EXPECT_EQ(d->GetMode(), cmGCM);
    // The tag has its full 16 bytes even when no data has been processed.
    EXPECT_EQ(d->GetTag().size(), 16u);
}

TEST(QvSymmetricAlgorithm, ResetRestartsTheChainFromTheIV) {
    auto c = Keyed<TToy8>(Key8, cmCBC, Message(13, 8));
    TBytes a = Message(14, 24), b = Message(14, 24);
    // Three chained blocks, after which the register returns to the IV. Without the reset the
    // second call would chain from the last ciphertext block and b would differ from a. The oracle
    // check pins the restart to the IV itself.
    c->EncryptAndReset(a.data(), 24);
    c->EncryptAndReset(b.data(), 24);
    EXPECT_EQ(Hex(a), Hex(b));
    EXPECT_EQ(Hex(a), Hex(OracleEncrypt(cmCBC, Key8, Message(13, 8), Message(14, 24), 8)));
}

TEST(QvSymmetricAlgorithm, BothViewsTakeTheLastDirection) {
    auto c = Keyed<TToy8>(Key8, cmECB);
    TBytes data = Message(15, 16);
    try {
        // The call must raise before changing data, because data serves as the expected plaintext
        // further down.
        c->TransformBlock(data, 0, 16);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "TToy8 has no direction yet: call CreateEncryptor or CreateDecryptor first");
    }
    const auto enc = c->CreateEncryptor();
    // The order matters: the decryptor is created last, so the view from CreateEncryptor decrypts
    // as well. Swapping the two lines would make both encrypt.
    const auto dec = c->CreateDecryptor();
    const TBytes cipherText = OracleEncrypt(cmECB, Key8, {}, Message(15, 16), 8);
    TBytes viaEnc = cipherText, viaDec = cipherText;
    enc->TransformBlock(viaEnc, 0, 16);
    dec->TransformFinalBlock(viaDec, 0, 16);
    EXPECT_EQ(Hex(viaEnc), Hex(data));
    EXPECT_EQ(Hex(viaDec), Hex(data));
    TBytes out(20);
    // Offset 4 plus 16 bytes fills the 20-byte buffer exactly, and the result is the number of
    // bytes written. Offset 5 would need 21, so the call below raises.
    EXPECT_EQ(enc->TransformBlock(cipherText, 0, 16, out, 4), 16);
    EXPECT_EQ(Hex(TBytes(out.begin() + 4, out.end())), Hex(data));
    EXPECT_THROW(enc->TransformBlock(cipherText, 0, 16, out, 5), ArgumentException);
    // The views keep the object alive.
    TToy8* raw = c.get();
    // Drops the test's own reference. The raw pointer stays valid just because enc and dec still
    // hold the object, so it must not be used after they are gone.
    c.reset();
    EXPECT_EQ(enc->GetBlockSize(), 8);
    EXPECT_EQ(raw->KeySize(), 8);
}

// The buffer holds 16 bytes: a source range from 10 ends at 18 and a destination range from 9 ends
// at 17. Both must be refused before a byte is changed, which the last line checks.
TEST(QvSymmetricAlgorithm, NegativeCountsAndRangesRaiseBeforeTouchingData) {
    auto c = Keyed<TToy8>(Key8, cmCBC);
    TBytes data = Message(16, 16);
    EXPECT_THROW(c->EncryptData(data.data(), -1), ArgumentException);
    EXPECT_THROW(c->EncryptBlocks(data, 10, 8, data, 0), ArgumentException);
    EXPECT_THROW(c->DecryptBlocks(data, 0, 8, data, 9), ArgumentException);
    EXPECT_EQ(Hex(data), Hex(Message(16, 16)));
}

// Key and IV are drawn from the system's random source: a source that hands out a
// known pattern shows up as that key and that IV.
TEST(QvSymmetricAlgorithm, GeneratedKeysAndIVsComeFromTheSystemSource) {
    // The pattern restarts at a0 on each call, so the key and the IV come out equal. The hook is
    // global, so the previous one is put back below.
    const TGetRandomCall previous = SetGetRandomCall([](void* buffer, size_t count, unsigned int) -> ssize_t {
        for (size_t i = 0; i < count; ++i)
            static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>(0xA0 + i);
        return static_cast<ssize_t>(count);
    });
    auto c = TToy16::Create();
    c->GenerateKey();
    c->GenerateIV();
    SetGetRandomCall(previous);
    const TBytes pattern = FromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(Hex(TBytes(c->IV(), c->IV() + 16)), Hex(pattern));
    TBytes data(16, 0);
    c->EncryptData(data.data(), 16);
    // The key is checked through its effect: a zero block must encipher as the oracle does with
    // the pattern as both key and IV. CBC is right here because no mode was set and a new cipher
    // starts in it.
    EXPECT_EQ(Hex(data), Hex(OracleEncrypt(cmCBC, pattern, pattern, TBytes(16, 0), 16)));
}

// A class value makes ciphers without the caller naming the type. A new object starts in CBC with
// no key, and a default-constructed class value refers to no class.
TEST(QvSymmetricAlgorithm, ClassValuesCreateAndDescribe) {
    const TSymmetricAlgorithmClass cls = TToy8::ClassRef();
    EXPECT_STREQ(cls.ClassName(), "TToy8");
    int32_t block = 0, schedule = 0;
    TKeySizes sizes;
    cls.GetAlgorithmParams(block, schedule, sizes);
    EXPECT_EQ(block, 8);
    EXPECT_EQ(sizes.MinSize, 64);
    const auto obj = cls.Create();
    EXPECT_STREQ(obj->ClassName(), "TToy8");
    EXPECT_EQ(obj->GetMode(), cmCBC);
    EXPECT_FALSE(obj->KeySet());
    EXPECT_TRUE(obj->GetClass() == cls);
    EXPECT_FALSE(TSymmetricAlgorithmClass().Assigned());
}

} // namespace
} // namespace tessaly
