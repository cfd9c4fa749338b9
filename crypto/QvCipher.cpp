/*
 * Implements AES for the block modes of TSymmetricAlgorithm, with CTR and GCM on top, choosing
 * between processor instructions and bitsliced code. ExpandKey must run first; it fills the
 * schedule and drops everything derived from the previous key. A GCM message then goes through
 * BeginAuthentication, the bulk calls with UpdateAuthentication for a short last piece, and
 * FinishAuthentication. These share FIV as the counter block, FAccumulator as the running GHASH
 * and FTag, which holds the encrypted first counter until the hash is XORed in.
 */
#include "crypto/QvCipher.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/QvBitUtils.h"
#include "crypto/QvCpuFeatures.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace {

constexpr size_t Block = 16;
// Key-stream blocks made together on the portable and mixed paths.
constexpr size_t StreamChunk = 8;

} // namespace

// The flags must be settled before a key is set: ExpandKey builds FBitsliced only when FAesNi is
// false, and the block routines rely on the same choice.
TCipher_Rijndael::TCipher_Rijndael() : FAesNi(HasCpuFeature(cfAESNI)), FClmul(HasCpuFeature(cfPCLMULQDQ)) {}

TCipher_Rijndael::~TCipher_Rijndael() {
    WipeAuthentication();
    SecureZero(&FBitsliced, sizeof FBitsliced);
}

void TCipher_Rijndael::GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes) {
    blockSize = 16;
    // Two schedules of 240 bytes, each with room for the 15 round keys of 16 bytes that a 256-bit
    // key needs. ExpandKey has the second written at offset 240.
    scheduleSize = 480;
    keySizes = {256, 128, 64};
}

void TCipher_Rijndael::WipeAuthentication() {
    // With the flag down, the next EnsureAuthentication derives the hash key again from the key
    // then in force.
    FAuthReady = false;
    FDerivedJ0 = false;
    SecureZero(FAccumulator, sizeof FAccumulator);
    SecureZero(FHashKey, sizeof FHashKey);
    SecureZero(FHashPowers, sizeof FHashPowers);
    SecureZero(FJ0, sizeof FJ0);
}

// ---- key and block operations

void TCipher_Rijndael::ExpandKey(const TBytes& key, const uint8_t* iv) {
    // The hash key and J0 depend on the old key and would give wrong tags under the new one.
    WipeAuthentication();
    CheckKey(static_cast<int32_t>(key.size()));
    FRounds = AesExpandKey(key.data(), static_cast<int32_t>(key.size()), FKeySchedule, FKeySchedule + 240);
    // One bitsliced schedule, made from the encryption keys, serves both directions.
    if (!FAesNi)
        AesBitsliceKey(EncryptionKeys(), FRounds, FBitsliced);
    FinishKeySetup(iv);
}

void TCipher_Rijndael::EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    // The offset counts 32-bit words, so 4 means byte 16.
    uint8_t* p = data + 4 * static_cast<ptrdiff_t>(wordOffset);
    if (FAesNi)
        AesNiEncrypt(EncryptionKeys(), FRounds, p, 1);
    else
        AesBitslicedEncrypt(FBitsliced, p, 1);
}

void TCipher_Rijndael::DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    uint8_t* p = data + 4 * static_cast<ptrdiff_t>(wordOffset);
    if (FAesNi)
        AesNiDecrypt(DecryptionKeys(), FRounds, p, 1);
    else
        AesBitslicedDecrypt(FBitsliced, p, 1);
}

// ---- bulk routines

void TCipher_Rijndael::EncryptECB(uint8_t* data, size_t blocks) {
    if (FAesNi) {
        AesNiEncrypt(EncryptionKeys(), FRounds, data, blocks);
        return;
    }
    // The bitsliced code takes up to four blocks a call: ten blocks go as 4, 4 and 2.
    for (size_t done = 0; done < blocks; done += 4)
        AesBitslicedEncrypt(FBitsliced, data + Block * done, std::min<size_t>(4, blocks - done));
}

void TCipher_Rijndael::DecryptECB(uint8_t* data, size_t blocks) {
    if (FAesNi) {
        AesNiDecrypt(DecryptionKeys(), FRounds, data, blocks);
        return;
    }
    for (size_t done = 0; done < blocks; done += 4)
        AesBitslicedDecrypt(FBitsliced, data + Block * done, std::min<size_t>(4, blocks - done));
}

void TCipher_Rijndael::EncryptCBC(uint8_t* data, size_t blocks) {
    // Each CBC block needs the ciphertext before it, so encryption gains nothing from the
    // four-block bitsliced calls; decryption does.
    if (FAesNi) {
        AesNiEncryptCbc(EncryptionKeys(), FRounds, data, blocks, FFeedback);
        return;
    }
    TSymmetricAlgorithm::EncryptCBC(data, blocks);
}

void TCipher_Rijndael::DecryptCBC(uint8_t* data, size_t blocks) {
    if (FAesNi) {
        AesNiDecryptCbc(DecryptionKeys(), FRounds, data, blocks, FFeedback);
    } else {
        uint8_t saved[4 * Block];
        for (size_t done = 0; done < blocks; done += 4) {
            const size_t n = std::min<size_t>(4, blocks - done);
            uint8_t* p = data + Block * done;
            // Decryption is in place, yet every plaintext block needs the ciphertext before it, so
            // the ciphertext is saved first.
            std::memcpy(saved, p, n * Block);
            AesBitslicedDecrypt(FBitsliced, p, n);
            // The first block of the batch takes the feedback from the batch before; the others
            // take the saved ciphertext one block back. With n = 3 that is 32 saved bytes, and the
            // third saved block becomes the next feedback. With n = 1 the second XOR has count 0
            // and does nothing.
            XorBuffer(p, 0, FFeedback, Block);
            XorBuffer(p + Block, 0, saved, static_cast<int32_t>((n - 1) * Block));
            std::memcpy(FFeedback, saved + (n - 1) * Block, Block);
        }
        SecureZero(saved, sizeof saved);
    }
    // The state the block-by-block rule leaves: both holders on the last ciphertext.
    std::memcpy(FWorkBlock, FFeedback, Block);
}

void TCipher_Rijndael::CounterKeyStream(uint8_t* data, size_t blocks, bool stepFirst) {
    uint8_t stream[StreamChunk * Block];
    for (size_t done = 0; done < blocks; done += StreamChunk) {
        const size_t n = std::min(StreamChunk, blocks - done);
        for (size_t i = 0; i < n; ++i) {
            // CTR uses the counter and then steps it, leaving FIV on the next unused value. GCM
            // steps first, because J0 itself is kept for the tag, and leaves FIV on the last value
            // used.
            if (stepFirst)
                IncrementCounter();
            std::memcpy(stream + Block * i, FIV, Block);
            if (!stepFirst)
                IncrementCounter();
        }
        // The counters are encrypted whether the data is being encrypted or decrypted; the XOR is
        // its own inverse.
        EncryptECB(stream, n);
        XorBuffer(data + Block * done, 0, stream, static_cast<int32_t>(n * Block));
    }
    SecureZero(stream, sizeof stream);
}

void TCipher_Rijndael::CryptCTR(uint8_t* data, size_t blocks) {
    if (FAesNi)
        AesNiCtr(EncryptionKeys(), FRounds, FIV, false, data, blocks);
    else
        CounterKeyStream(data, blocks, false);
}

void TCipher_Rijndael::EncryptGCM(uint8_t* data, size_t blocks) {
    // The combined routine needs both instruction sets; with only one of them, the loop below
    // still uses it through EncryptECB or GHash.
    if (FAesNi && FClmul) {
        AesNiGcmEncrypt(EncryptionKeys(), FRounds, FIV, FAccumulator, FHashPowers, data, blocks);
        return;
    }
    for (size_t done = 0; done < blocks; done += StreamChunk) {
        const size_t n = std::min(StreamChunk, blocks - done);
        CounterKeyStream(data + Block * done, n, true);
        // GHASH covers the ciphertext, so here it follows the XOR; DecryptGCM must hash before the
        // XOR replaces the ciphertext.
        GHash(FAccumulator, data + Block * done, n);
    }
}

void TCipher_Rijndael::DecryptGCM(uint8_t* data, size_t blocks) {
    if (FAesNi && FClmul) {
        AesNiGcmDecrypt(EncryptionKeys(), FRounds, FIV, FAccumulator, FHashPowers, data, blocks);
        return;
    }
    for (size_t done = 0; done < blocks; done += StreamChunk) {
        const size_t n = std::min(StreamChunk, blocks - done);
        GHash(FAccumulator, data + Block * done, n);
        CounterKeyStream(data + Block * done, n, true);
    }
}

// ---- counters and IV

void TCipher_Rijndael::IncrementCounter() {
    if (FMode != cmGCM) {
        TSymmetricAlgorithm::IncrementCounter();
        return;
    }
    // GCM's counter is the last 32 bits of the block and wraps there.
    PutUInt32BE(GetUInt32BE(FIV, 12) + 1, FIV, 12);
}

void TCipher_Rijndael::IncrementNonceCounter() {
    // The next message starts from the stepped nonce, not from a J0 kept aside.
    FDerivedJ0 = false;
    TSymmetricAlgorithm::IncrementNonceCounter();
}

void TCipher_Rijndael::ClearIV() {
    FDerivedJ0 = false;
    SecureZero(FJ0, sizeof FJ0);
    TSymmetricAlgorithm::ClearIV();
}

void TCipher_Rijndael::SetIVRange(const void* buffer, int32_t offset, int32_t count) {
    if (count <= 0 || count > static_cast<int32_t>(Block))
        throw Exception(HxConsts::SInvalidIV);
    // Cleared for every nonce: if a 12-byte nonce followed a longer one, BeginAuthentication would
    // otherwise bring back the old J0.
    FDerivedJ0 = false;
    if (FMode != cmGCM) {
        TSymmetricAlgorithm::SetIVRange(buffer, offset, count);
        return;
    }
    const auto* nonce = static_cast<const uint8_t*>(buffer) + offset;
    // For 12 bytes, J0 is simply the nonce followed by the 32-bit big-endian value 1, and no
    // hashing is needed.
    if (count == 12) {
        std::memcpy(FIV, nonce, 12);
        PutUInt32BE(1, FIV, 12);
        return;
    }
    // J0 = GHASH(nonce padded to a block || 0^64 || bit length of the nonce as 64 bits).
    EnsureAuthentication();
    // Zero filling supplies both the padding and the 64 zero bits. An 8-byte nonce fills bytes 0
    // to 7, and its bit length, 64, goes big-endian into bytes 24 to 31.
    uint8_t blocks[2 * Block] = {};
    std::memcpy(blocks, nonce, static_cast<size_t>(count));
    PutUInt64BE(8 * static_cast<uint64_t>(count), blocks, static_cast<int32_t>(Block + 8));
    // A separate accumulator starting at zero, so setting a nonce does not disturb FAccumulator.
    uint8_t j0[Block] = {};
    GHash(j0, blocks, 2);
    std::memcpy(FJ0, j0, Block);
    std::memcpy(FIV, j0, Block);
    FDerivedJ0 = true;
    SecureZero(j0, sizeof j0);
    SecureZero(blocks, sizeof blocks);
}

// ---- GCM authentication

void TCipher_Rijndael::GHash(uint8_t* acc, const uint8_t* data, size_t blocks) {
    if (FClmul) {
        GHashClmul(acc, FHashPowers, data, blocks);
        return;
    }
    for (size_t i = 0; i < blocks; ++i) {
        // One GHASH step: acc becomes (acc XOR block) times the hash key, so block order matters.
        XorBuffer(acc, 0, data + Block * i, static_cast<int32_t>(Block));
        GHashMultiplyPortable(acc, FHashKey);
    }
}

void TCipher_Rijndael::PrepareAuthentication() {
    if (!FKeySet)
        throw Exception(FormatArgs, HxConsts::SNotInitialized, std::string(ClassName()));
    uint8_t h[Block] = {};
    // The GHASH key is the encryption of an all-zero block. It is kept as is for the portable
    // multiply and, where FClmul is set, also expanded into FHashPowers.
    EncryptBlock(h, 0, 0);
    std::memcpy(FHashKey, h, Block);
    if (FClmul)
        GHashClmulInit(h, FHashPowers);
    SecureZero(h, sizeof h);
    SecureZero(FAccumulator, sizeof FAccumulator);
    FAuthReady = true;
}

void TCipher_Rijndael::EnsureAuthentication() {
    if (!FAuthReady)
        PrepareAuthentication();
}

void TCipher_Rijndael::BeginAuthentication() {
    EnsureAuthentication();
    // The data phase steps the last four bytes of FIV. For a 12-byte nonce, putting 1 back there
    // restores J0; a hashed J0 can end in any value and needs its saved copy.
    if (FDerivedJ0)
        std::memcpy(FIV, FJ0, Block);
    else
        PutUInt32BE(1, FIV, 12);
    // FTag becomes the encryption of J0, while FIV stays on J0 so that the first data block uses
    // the counter after it.
    std::memcpy(FTag, FIV, Block);
    EncryptBlock(FTag, 0, 0);
    SecureZero(FAccumulator, sizeof FAccumulator);
    const size_t whole = FAdditionalData.size() / Block;
    if (whole > 0)
        GHash(FAccumulator, FAdditionalData.data(), whole);
    // The additional data is padded to a block of its own, so the message starts on a fresh block:
    // 20 bytes make one whole block and 4 bytes followed by 12 zeros.
    const size_t rest = FAdditionalData.size() % Block;
    if (rest > 0)
        UpdateAuthentication(FAdditionalData.data() + whole * Block, static_cast<int32_t>(rest));
}

// Takes at most 16 bytes, the size of the padding buffer. A shorter piece is filled with zeros, so
// it must be the last of the additional data or of the message.
void TCipher_Rijndael::UpdateAuthentication(const uint8_t* data, int32_t count) {
    if (count <= 0)
        return;
    if (count == static_cast<int32_t>(Block)) {
        GHash(FAccumulator, data, 1);
        return;
    }
    uint8_t padded[Block] = {};
    std::memcpy(padded, data, static_cast<size_t>(count));
    GHash(FAccumulator, padded, 1);
    SecureZero(padded, sizeof padded);
}

void TCipher_Rijndael::FinishAuthentication(int32_t dataCount) {
    std::memset(FWorkBlock, 0, Block);
    // The closing block holds both lengths in bits, big-endian: 20 bytes of additional data and 64
    // of message give 160 and 512. dataCount must therefore be the whole message length, not that
    // of the last piece.
    PutUInt64BE(8 * static_cast<uint64_t>(FAdditionalData.size()), FWorkBlock, 0);
    PutUInt64BE(8 * static_cast<uint64_t>(dataCount), FWorkBlock, 8);
    GHash(FAccumulator, FWorkBlock, 1);
    // Completes the tag in place, so this runs once for each BeginAuthentication; a second run
    // would XOR into a finished tag.
    XorBuffer(FTag, 0, FAccumulator, static_cast<int32_t>(Block));
}

} // namespace tessaly
