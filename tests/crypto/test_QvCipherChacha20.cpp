// ChaCha20-Poly1305: RFC 8439's vectors, the AEAD against python3-cryptography,
// pycryptodome and libsodium over random lengths and additional data, the SSH form
// against libsodium's plain Poly1305, and Wycheproof, on every processor path; then
// the rules of nonce, counter and tag.

#include <gtest/gtest.h>

#include <random>

#include "CryptoTestUtil.h"
#include "crypto/QvBitUtils.h"
#include "crypto/QvChacha20Kernels.h"
#include "crypto/QvCipher.h"
#include "crypto/QvHash.h"
#include "crypto/QvPoly1305.h"

namespace tessaly {
namespace {

using namespace testutil;

std::vector<TVectorBlock> Vectors(const std::string& name) {
    return ReadVectorFile(VectorFile("cipher", name));
}

// The paths of the key stream: portable, SSE2, AVX2 and all.
void ForEachChachaPath(const std::function<void(const std::string& path)>& fn) {
    ForEachCpuPath(fn, {cfSSE2, cfAVX2, cfAVX512});
}

// The order matters: SetKey clears nonce and counter, and setting a nonce restarts the counter, so
// the counter is stepped last. It is raised one at a time from 0, which suits small values.
std::shared_ptr<TCipher_Chacha20Poly1305> Chacha(const TBytes& key, TCipherMode mode,
                                                 const TBytes& nonce = {}, uint32_t counter = 0) {
    auto c = TCipher_Chacha20Poly1305::Create();
    c->SetKey(key);
    c->SetMode(mode);
    c->SetIV(nonce);
    for (uint32_t i = 0; i < counter; ++i)
        c->IncrementCounter();
    return c;
}

std::shared_ptr<TCipher_Chacha20Poly1305> Aead(const TBytes& key, const TBytes& nonce, const TBytes& aad) {
    auto c = Chacha(key, cmGCM, nonce);
    c->SetAdditionalData(aad);
    return c;
}

// Decrypts with the expected tag; true when accepted. A refused tag leaves zeros.
bool Open(const TBytes& key, const TBytes& nonce, const TBytes& aad, TBytes& data, const TBytes& tag) {
    // A refusal zeroes the caller's buffer, so pass a copy where the ciphertext is needed
    // afterwards.
    auto c = Aead(key, nonce, aad);
    c->SetExpectedTag(tag, 0, static_cast<int32_t>(tag.size()));
    try {
        c->DecryptData(data.data(), static_cast<int32_t>(data.size()));
        return true;
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Encrypted data is corrupt");
        EXPECT_EQ(Hex(data), std::string(2 * data.size(), '0'));
        return false;
    }
}

// Poly1305 alone through the kernel, with the plain rule for a short last block.
TBytes PlainPoly1305(const TBytes& key, const TBytes& data) {
    TPoly1305Data state;
    Poly1305Init(state, key.data());
    // The flag true adds the bit just above the 16 bytes that Poly1305 gives each full block.
    Poly1305Blocks(state, data.data(), data.size() / 16, true);
    if (data.size() % 16 != 0) {
        // A short block carries that bit as a 1 byte right after its data, with zeros behind, and
        // so passes false. For 34 bytes, two blocks go through above, the last 2 bytes land here
        // and last[2] is 1.
        uint8_t last[16] = {};
        std::memcpy(last, data.data() + data.size() / 16 * 16, data.size() % 16);
        last[data.size() % 16] = 1;
        Poly1305Blocks(state, last, 1, false);
    }
    TBytes tag(16);
    Poly1305Finish(state, tag.data());
    return tag;
}

// ---- vectors

TEST(QvCipherChacha20, Rfc8439Vectors) {
    const auto blocks = Vectors("chacha_published.vec");
    ForEachChachaPath([&](const std::string&) {
        for (const auto& b : blocks) {
            SCOPED_TRACE(b.at("Source"));
            const std::string& kind = b.at("Kind");
            const TBytes key = FromHex(b.at("Key"));
            // These cases exercise the MAC kernel alone, without nonce or cipher object.
            if (kind == "Poly1305") {
                EXPECT_EQ(Hex(PlainPoly1305(key, FromHex(b.at("Plain")))), b.at("Tag"));
                continue;
            }
            const TBytes nonce = FromHex(b.at("Nonce"));
            if (kind == "Block" || kind == "Encrypt") {
                // Where there is no plaintext, 64 zero bytes are encrypted, which leaves the bare
                // key stream block in the buffer.
                TBytes data = b.count("Plain") ? FromHex(b.at("Plain")) : TBytes(64, 0);
                const auto counter = static_cast<uint32_t>(std::stoul(b.at("Counter")));
                Chacha(key, cmCTR, nonce, counter)
                    ->EncryptData(data.data(), static_cast<int32_t>(data.size()));
                EXPECT_EQ(Hex(data), b.at("Out"));
            } else if (kind == "KeyGen") {
                // Block 0 is the one-time key: its MAC over nothing is s, the key's
                // second half (h stays 0).
                TBytes tag;
                auto c = Chacha(key, cmCTR, nonce);
                c->SetPlainPoly1305(true);
                c->ComputeMac(tag, TBytes(), 0, 0);
                // Skips 32 hex digits, which are the first 16 bytes of the one-time key.
                EXPECT_EQ(Hex(tag), b.at("Out").substr(32));
                TBytes block(64, 0);
                // The counter is 0 after the nonce is set, so encrypting zeros yields block 0,
                // whose first 32 bytes are the one-time key.
                Chacha(key, cmCTR, nonce)->EncryptData(block.data(), 64);
                EXPECT_EQ(Hex(TBytes(block.begin(), block.begin() + 32)), b.at("Out"));
            } else {
                const TBytes aad = FromHex(b.at("AAD")), plain = FromHex(b.at("Plain"));
                TBytes data = plain;
                auto c = Aead(key, nonce, aad);
                c->EncryptData(data.data(), static_cast<int32_t>(data.size()));
                EXPECT_EQ(Hex(data), b.at("Out"));
                EXPECT_EQ(Hex(c->GetTag()), b.at("Tag"));
                // The buffer holds the ciphertext and is opened in place; the line after compares
                // it with the plaintext.
                EXPECT_TRUE(Open(key, nonce, aad, data, FromHex(b.at("Tag"))));
                EXPECT_EQ(Hex(data), Hex(plain));
            }
        }
    });
    EXPECT_GE(blocks.size(), 31u);
}

// The AEAD whole, at a misaligned offset, and with one flipped tag bit; then the same
// ciphertext authenticated alone by ComputeMac.
TEST(QvCipherChacha20, AeadRandomCases) {
    const auto blocks = Vectors("chacha_aead_random.vec");
    std::mt19937 rng(31);
    ForEachChachaPath([&](const std::string&) {
        for (const auto& b : blocks) {
            SCOPED_TRACE("seed " + b.at("Seed"));
            const TBytes key = FromHex(b.at("Key")), nonce = FromHex(b.at("Nonce")),
                         aad = FromHex(b.at("AAD"));
            const TBytes plain = MessageOf(b);
            const auto size = static_cast<int32_t>(plain.size());
            // An offset of 1 to 15 is never a multiple of 16 and leaves at least one guard byte in
            // front.
            const int32_t offset = 1 + static_cast<int32_t>(rng() % 15);
            TBytes room(static_cast<size_t>(offset + size + 2), 0xEE);
            auto c = Aead(key, nonce, aad);
            c->EncryptBlocks(plain, 0, size, room, offset);
            // Copies the ciphertext out of the room, as the later steps need it intact while
            // opening overwrites its input.
            const TBytes sealed(room.begin() + offset, room.begin() + offset + size);
            EXPECT_EQ(Sha256Hex(sealed), b.at("CipherSha256"));
            EXPECT_EQ(Hex(c->GetTag()), b.at("Tag"));
            EXPECT_EQ(room[static_cast<size_t>(offset - 1)], 0xEE);
            EXPECT_EQ(room[static_cast<size_t>(offset + size)], 0xEE);

            TBytes opened = sealed;
            EXPECT_TRUE(Open(key, nonce, aad, opened, FromHex(b.at("Tag"))));
            EXPECT_EQ(Hex(opened), Hex(plain));
            TBytes flipped = FromHex(b.at("Tag"));
            // Flips exactly one tag bit, picked by byte and then by bit.
            flipped[rng() % 16] ^= static_cast<uint8_t>(1u << (rng() % 8));
            TBytes refused = sealed;
            EXPECT_FALSE(Open(key, nonce, aad, refused, flipped));

            TBytes mac;
            auto m = Aead(key, nonce, aad);
            // Switching to CTR after Aead keeps the nonce and additional data, so ComputeMac over
            // the ciphertext must give the AEAD tag.
            m->SetMode(cmCTR);
            m->ComputeMac(mac, sealed, 0, size);
            EXPECT_EQ(Hex(mac), b.at("Tag"));
        }
    });
    EXPECT_GE(blocks.size(), 48u);
}

// SSH: a plain Poly1305 tag keyed from block 0 of the nonce, the counter left at 1,
// then the packet deciphered in CTR in pieces of whole blocks.
TEST(QvCipherChacha20, SshFormRandomCases) {
    const auto blocks = Vectors("chacha_ssh_random.vec");
    std::mt19937 rng(37);
    ForEachChachaPath([&](const std::string&) {
        for (const auto& b : blocks) {
            SCOPED_TRACE("seed " + b.at("Seed"));
            const TBytes key = FromHex(b.at("Key")), nonce = FromHex(b.at("Nonce")), plain = MessageOf(b);
            auto c = Chacha(key, cmCTR);
            // Selects the tag over the bare data, without the padding and lengths block of the
            // AEAD form.
            c->SetPlainPoly1305(true);
            c->SetIVRange(nonce, 0, 12);
            TBytes tag;
            // The generated message stands for the received packet: its tag is computed over the
            // bytes as they arrive, before they are deciphered.
            c->ComputeMac(tag, plain, 0, static_cast<int32_t>(plain.size()));
            EXPECT_EQ(Hex(tag), b.at("Tag"));
            // Block 0 was spent on the one-time key, so the payload key stream begins at block 1
            // with no further setup.
            EXPECT_EQ(c->Counter(), 1u);
            TBytes data = plain;
            for (size_t at = 0; at < data.size();) {
                // Draws 0 to 5 blocks of 64 bytes, and a draw that reaches the end is cut to what
                // is left. Only the last piece can hold a partial block, so no key stream is lost
                // between calls; an empty piece must not move the counter.
                size_t n = 64 * (rng() % 6);
                if (n >= data.size() - at)
                    n = data.size() - at;
                // The cipher is an XOR with the key stream, so the encrypting call also deciphers,
                // here in place.
                c->EncryptMemory(data.data() + at, data.data() + at, static_cast<int32_t>(n));
                at += n;
            }
            EXPECT_EQ(Sha256Hex(data), b.at("CipherSha256"));
        }
    });
    EXPECT_GE(blocks.size(), 20u);
}

// Nonces of other than 12 bytes are refused, whatever the case's verdict.
TEST(QvCipherChacha20, Wycheproof) {
    const auto blocks = Vectors("wycheproof_chacha20_poly1305.vec");
    // Both counts add up over all processor paths, so the floors at the end apply to the sums.
    size_t checked = 0, refused = 0;
    ForEachChachaPath([&](const std::string&) {
        for (const auto& b : blocks) {
            SCOPED_TRACE(b.at("Case"));
            const TBytes key = FromHex(b.at("Key")), nonce = FromHex(b.at("Nonce")),
                         aad = FromHex(b.at("AAD"));
            const TBytes msg = FromHex(b.at("Msg"));
            const bool valid = b.at("Result") == "valid";
            if (nonce.size() != 12) {
                ++refused;
                auto c = Chacha(key, cmGCM);
                EXPECT_THROW(c->SetIVRange(nonce.data(), 0, static_cast<int32_t>(nonce.size())), Exception);
                continue;
            }
            ++checked;
            TBytes data = msg;
            auto c = Aead(key, nonce, aad);
            c->EncryptData(data.data(), static_cast<int32_t>(data.size()));
            // A valid case must match in ciphertext and tag, an invalid one must differ in at
            // least one of them.
            const bool same = Hex(data) == b.at("Cipher") && Hex(c->GetTag()) == b.at("Tag");
            EXPECT_EQ(same, valid);
            TBytes opened = FromHex(b.at("Cipher"));
            EXPECT_EQ(Open(key, nonce, aad, opened, FromHex(b.at("Tag"))), valid);
            if (valid) {
                EXPECT_EQ(Hex(opened), Hex(msg));
            }
        }
    });
    EXPECT_GE(checked, 300u);
    EXPECT_GE(refused, 8u);
}

// ---- the paths against each other

// Every run length on every path equals the portable block function, also when the
// counter wraps inside the run (it wraps alone; the nonce stays).
TEST(QvCipherChacha20, KeyStreamPathsAgreeAcrossTheCounterWrap) {
    // The words come from a generated message, constant words included, since the kernels are
    // compared on the state as given and need no real key setup.
    uint32_t state[16];
    const TBytes seed = Message(40, 64);
    for (int k = 0; k < 16; ++k)
        state[k] = GetUInt32(seed.data(), 4 * k);
    // Seven blocks, n = 0 to 6, use counters 0xFFFFFFF9 to 0xFFFFFFFF; the eighth starts again at
    // 0.
    state[12] = 0xFFFFFFF9u;
    const size_t most = 37;
    TBytes expected(64 * most, 0);
    for (size_t n = 0; n < most; ++n) {
        uint32_t x[16], in[16];
        std::memcpy(in, state, sizeof in);
        // The unsigned sum wraps within word 12 and nothing is carried into word 13.
        in[12] = state[12] + static_cast<uint32_t>(n);
        // The block function gets a working copy and the untouched input separately, so both have
        // to start out equal.
        std::memcpy(x, in, sizeof x);
        Chacha20Block(x, in);
        for (int k = 0; k < 16; ++k)
            PutUInt32(x[k], expected.data() + 64 * n, 4 * k);
    }
    for (const TChacha20Path path : {cpPortable, cpSSE2, cpAVX2, cpAVX512}) {
        // A path the processor lacks must be skipped, as its instructions would fault.
        if ((path == cpSSE2 && !DetectCpuFeatures().Has(cfSSE2)) ||
            (path == cpAVX2 && !DetectCpuFeatures().Has(cfAVX2)) ||
            (path == cpAVX512 && !DetectCpuFeatures().Has(cfAVX512)))
            continue;
        for (size_t blocks = 1; blocks <= most; ++blocks) {
            TBytes data(64 * blocks, 0);
            // XOR into zeros leaves the key stream itself. The same state array serves every run
            // and every path, so the call must not advance the counter in it.
            Chacha20XorBlocks(path, state, data.data(), blocks);
            EXPECT_EQ(Hex(data),
                      Hex(TBytes(expected.begin(), expected.begin() + static_cast<ptrdiff_t>(64 * blocks))))
                << "path " << int(path) << " blocks " << blocks;
        }
    }
}

TEST(QvCipherChacha20, PathsFollowTheFeatureRecord) {
    const TCpuFeatures saved = SetCpuFeatures(TCpuFeatures());
    EXPECT_EQ(TCipher_Chacha20Poly1305::Create()->Path(), cpPortable);
    // Forces a record with one feature, whatever the processor has.
    SetCpuFeatures(TCpuFeatures{cfSSE2});
    const TChacha20Path sse2 = TCipher_Chacha20Poly1305::Create()->Path();
    SetCpuFeatures(TCpuFeatures{cfSSE2, cfAVX2});
    const TChacha20Path avx2 = TCipher_Chacha20Poly1305::Create()->Path();
    SetCpuFeatures(DetectCpuFeatures());
    const TChacha20Path all = TCipher_Chacha20Poly1305::Create()->Path();
    SetCpuFeatures(saved);
    // The record may name a feature the processor lacks, and then the cipher must still fall back
    // to a path that can run.
    EXPECT_EQ(sse2, DetectCpuFeatures().Has(cfSSE2) ? cpSSE2 : cpPortable);
    EXPECT_EQ(avx2, DetectCpuFeatures().Has(cfAVX2)   ? cpAVX2
                    : DetectCpuFeatures().Has(cfSSE2) ? cpSSE2
                                                      : cpPortable);
    EXPECT_EQ(all, DetectCpuFeatures().Has(cfAVX512) ? cpAVX512
                   : DetectCpuFeatures().Has(cfAVX2) ? cpAVX2
                   : DetectCpuFeatures().Has(cfSSE2) ? cpSSE2
                                                     : cpPortable);
}

// ---- rules of key, nonce, counter and lengths

TEST(QvCipherChacha20, CounterAndNonceAreZeroAfterTheKey) {
    auto c = TCipher_Chacha20Poly1305::Create();
    // Nonce and counter are set before the key so that SetKey has something to clear.
    c->SetIV(Message(41, 12));
    c->IncrementCounter();
    c->SetKey(Message(42, 32));
    // IV() points at the 64-byte state: constant in bytes 0 to 15, key in 16 to 47, then counter
    // and nonce in the last 16.
    EXPECT_EQ(Hex(TBytes(c->IV() + 48, c->IV() + 64)), std::string(32, '0'));
    EXPECT_EQ(Hex(TBytes(c->IV(), c->IV() + 16)),
              Hex(TBytes{'e', 'x', 'p', 'a', 'n', 'd', ' ', '3', '2', '-', 'b', 'y', 't', 'e', ' ', 'k'}));
    EXPECT_EQ(c->KeySize(), 32);
    EXPECT_EQ(c->GetBlockSize(), 64);
    // One length is taken, so 31 and 33 test both sides of it.
    for (const size_t length : {16, 31, 33}) {
        try {
            c->SetKey(Message(43, length));
            ADD_FAILURE() << length;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(),
                         "Length from Encryption key is invalid.\r\nKeysize for TCipher_Chacha20Poly1305 "
                         "must be 32-32 bytes");
        }
    }
}

TEST(QvCipherChacha20, NonceTakesTwelveBytes) {
    const TBytes key = Message(44, 32), source = Message(45, 32), plain = Message(46, 100);
    auto c = Chacha(key, cmCTR, TBytes(source.begin(), source.begin() + 12));
    // Moves the counter off 0, so a refused nonce that still reset it would show in the comparison
    // below.
    c->IncrementCounter();
    const TBytes before(c->IV(), c->IV() + 64);
    // A longer nonce cut to 12 bytes would share its key stream with every nonce of the
    // same first 12 bytes.
    for (const int32_t count : {0, 8, 11, 13, 16, 32}) {
        try {
            c->SetIVRange(source, 0, count);
            ADD_FAILURE() << count;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Invalid Initialization Vector");
        }
        // A refused nonce must leave the whole state alone: constant, key, counter and old nonce.
        EXPECT_EQ(Hex(TBytes(c->IV(), c->IV() + 64)), Hex(before));
    }
    // Twelve bytes: the counter starts over.
    c->SetIVRange(source, 0, 12);
    EXPECT_EQ(c->Counter(), 0u);
    TBytes a = plain, b = plain;
    c->EncryptData(a.data(), 100);
    Chacha(key, cmCTR, TBytes(source.begin(), source.begin() + 12))->EncryptData(b.data(), 100);
    EXPECT_EQ(Hex(a), Hex(b));
}

// The nonce step moves nonce bytes 4 .. 11 as a big-endian number and restarts the
// counter; the constant and the key stay.
TEST(QvCipherChacha20, NonceStepEqualsSettingTheNextNonce) {
    const TBytes key = Message(47, 32), plain = Message(48, 80), aad = Message(49, 13);
    // The low two bytes are ffff, so the step has to carry into a third byte: ffff becomes 010000.
    auto a = Aead(key, FromHex("00000001000000000000ffff"), aad);
    a->IncrementNonceCounter();
    auto b = Aead(key, FromHex("000000010000000000010000"), aad);
    TBytes x = plain, y = plain;
    a->EncryptData(x.data(), 80);
    b->EncryptData(y.data(), 80);
    EXPECT_EQ(Hex(x), Hex(y));
    // The one-time Poly1305 key comes from the nonce as well, so equal tags show that it was
    // derived from the stepped one.
    EXPECT_EQ(Hex(a->GetTag()), Hex(b->GetTag()));
}

// The lengths block carries 64-bit counts, and it is there for empty additional data
// in the AEAD form: the tag equals Poly1305 of ciphertext, padding and lengths.
TEST(QvCipherChacha20, AeadTagWithoutAdditionalDataCoversTheLengths) {
    const TBytes key = Message(50, 32), nonce = Message(51, 12), plain = Message(52, 21);
    auto c = Aead(key, nonce, {});
    TBytes data = plain;
    c->EncryptData(data.data(), 21);
    TBytes block0(64, 0);
    // Block 0 of the key stream supplies the one-time key; Poly1305Init below takes it from the
    // start of this buffer.
    Chacha(key, cmCTR, nonce)->EncryptData(block0.data(), 64);
    TBytes input = data;
    // Pads the 21 ciphertext bytes with 11 zeros to a block boundary.
    input.resize(32, 0);
    // The additional data length 0 comes first, then the ciphertext length 21, or 0x15, both
    // little-endian.
    const TBytes lengths = FromHex("0000000000000000"
                                   "1500000000000000");
    input.insert(input.end(), lengths.begin(), lengths.end());
    TPoly1305Data state;
    Poly1305Init(state, block0.data());
    // 32 bytes of padded ciphertext and 16 of lengths make three full blocks, so the short-block
    // rule is not needed.
    Poly1305Blocks(state, input.data(), input.size() / 16, true);
    TBytes tag(16);
    Poly1305Finish(state, tag.data());
    EXPECT_EQ(Hex(c->GetTag()), Hex(tag));
}

TEST(QvCipherChacha20, TagsOfAnyOtherLengthAreRefused) {
    const TBytes key = Message(53, 32), nonce = Message(54, 12), plain = Message(55, 40);
    auto c = Aead(key, nonce, {});
    TBytes data = plain;
    c->EncryptData(data.data(), 40);
    const TBytes tag = c->GetTag();
    TBytes copy = data;
    // All 15 bytes given match the tag, so the length alone causes the refusal.
    EXPECT_FALSE(Open(key, nonce, {}, copy, TBytes(tag.begin(), tag.begin() + 15)));
    copy = data;
    EXPECT_FALSE(Open(key, nonce, {}, copy, TBytes()));
    copy = data;
    // The same ciphertext opens with the full tag, so the refusals above were due to the tag and
    // not to the data.
    EXPECT_TRUE(Open(key, nonce, {}, copy, tag));
}

} // namespace
} // namespace tessaly
