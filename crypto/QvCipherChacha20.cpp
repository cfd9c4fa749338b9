#include "crypto/QvCipherChacha20.h"

#include <cstring>

#include "crypto/QvBitUtils.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace {

constexpr size_t Block = 64;
constexpr size_t PolyBlock = 16;
constexpr int32_t CounterOffset = 48;
constexpr int32_t NonceOffset = 52;
constexpr uint8_t Sigma[16] = {'e', 'x', 'p', 'a', 'n', 'd', ' ', '3',
                               '2', '-', 'b', 'y', 't', 'e', ' ', 'k'};
// Key-stream blocks made together before Poly1305 runs over them.
constexpr size_t Chunk = 64;

} // namespace

TCipher_Chacha20Poly1305::TCipher_Chacha20Poly1305()
    : FPath(Chacha20PathInForce()), FPolyPath(Poly1305PathInForce()) {}

TCipher_Chacha20Poly1305::~TCipher_Chacha20Poly1305() {
    Poly1305Wipe(FPoly);
}

void TCipher_Chacha20Poly1305::GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize,
                                                  TKeySizes& keySizes) {
    blockSize = 64;
    scheduleSize = 64;
    keySizes = {256, 256, 0};
}

// ---- key, nonce and counter

void TCipher_Chacha20Poly1305::ExpandKey(const TBytes& key, const uint8_t* iv) {
    Poly1305Wipe(FPoly);
    // Clears the state block too: counter and nonce stay zero until SetIVRange.
    CheckKey(static_cast<int32_t>(key.size()));
    std::memcpy(FIV, Sigma, sizeof Sigma);
    std::memcpy(FIV + 16, key.data(), 32);
    FinishKeySetup(iv);
}

void TCipher_Chacha20Poly1305::SetIVRange(const void* buffer, int32_t offset, int32_t count) {
    // Exactly 12 bytes: taking the first 12 of a longer nonce would give two nonces that
    // differ only after byte 12 the same key stream.
    if (count != 12)
        throw Exception(HxConsts::SInvalidIV);
    PutUInt32(0, FIV, CounterOffset);
    std::memcpy(FIV + NonceOffset, static_cast<const uint8_t*>(buffer) + offset, 12);
}

void TCipher_Chacha20Poly1305::IncrementCounter() {
    PutUInt32(GetUInt32(FIV, CounterOffset) + 1, FIV, CounterOffset);
}

void TCipher_Chacha20Poly1305::IncrementNonceCounter() {
    PutUInt64BE(GetUInt64BE(FIV, NonceOffset + 4) + 1, FIV, NonceOffset + 4);
    PutUInt32(0, FIV, CounterOffset);
}

uint32_t TCipher_Chacha20Poly1305::Counter() const {
    return GetUInt32(FIV, CounterOffset);
}

void TCipher_Chacha20Poly1305::LoadState(uint32_t* words) const {
    for (int k = 0; k < 16; ++k)
        words[k] = GetUInt32(FIV, 4 * k);
}

// ---- the block function and the bulk routines

void TCipher_Chacha20Poly1305::EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    uint8_t* p = data + 4 * static_cast<ptrdiff_t>(wordOffset);
    uint32_t x[16], state[16];
    for (int k = 0; k < 16; ++k)
        x[k] = GetUInt32(p, 4 * k);
    LoadState(state);
    Chacha20Block(x, state);
    for (int k = 0; k < 16; ++k)
        PutUInt32(x[k], p, 4 * k);
    SecureZero(x, sizeof x);
    SecureZero(state, sizeof state);
}

void TCipher_Chacha20Poly1305::DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) {
    EncryptBlock(data, wordOffset, count);
}

// The key stream of the counters from the state's on, and the counter stepped past
// them: what the per-block engine leaves.
void TCipher_Chacha20Poly1305::KeyStreamRun(uint8_t* data, size_t blocks) {
    uint32_t state[16];
    LoadState(state);
    Chacha20XorBlocks(FPath, state, data, blocks);
    PutUInt32(state[12] + static_cast<uint32_t>(blocks), FIV, CounterOffset);
    SecureZero(state, sizeof state);
}

void TCipher_Chacha20Poly1305::CryptCTR(uint8_t* data, size_t blocks) {
    KeyStreamRun(data, blocks);
}

// The per-block rule steps the counter before each block; one step first and the
// run's own steps after come to the same counters.
void TCipher_Chacha20Poly1305::EncryptGCM(uint8_t* data, size_t blocks) {
    for (size_t done = 0; done < blocks; done += Chunk) {
        const size_t n = blocks - done < Chunk ? blocks - done : Chunk;
        uint8_t* p = data + Block * done;
        IncrementCounter();
        KeyStreamRun(p, n);
        // Leave the counter on the last block used, as the per-block rule does.
        PutUInt32(GetUInt32(FIV, CounterOffset) - 1, FIV, CounterOffset);
        Poly1305Blocks(FPoly, p, n * (Block / PolyBlock), true);
    }
}

void TCipher_Chacha20Poly1305::DecryptGCM(uint8_t* data, size_t blocks) {
    for (size_t done = 0; done < blocks; done += Chunk) {
        const size_t n = blocks - done < Chunk ? blocks - done : Chunk;
        uint8_t* p = data + Block * done;
        Poly1305Blocks(FPoly, p, n * (Block / PolyBlock), true);
        IncrementCounter();
        KeyStreamRun(p, n);
        PutUInt32(GetUInt32(FIV, CounterOffset) - 1, FIV, CounterOffset);
    }
}

// ---- Poly1305

void TCipher_Chacha20Poly1305::BeginAuthentication() {
    PutUInt32(0, FIV, CounterOffset);
    std::memcpy(FWorkBlock, FIV, Block);
    EncryptBlock(FWorkBlock, 0, 0);
    Poly1305Init(FPoly, FWorkBlock, FPolyPath);
    // The rest of block 0 is never used.
    SecureZero(FWorkBlock, Block);
    const size_t aad = FAdditionalData.size();
    if (aad == 0)
        return;
    Poly1305Blocks(FPoly, FAdditionalData.data(), aad / PolyBlock, true);
    if (aad % PolyBlock != 0) {
        uint8_t last[PolyBlock] = {};
        std::memcpy(last, FAdditionalData.data() + aad - aad % PolyBlock, aad % PolyBlock);
        Poly1305Blocks(FPoly, last, 1, true);
        SecureZero(last, sizeof last);
    }
}

void TCipher_Chacha20Poly1305::UpdateAuthentication(const uint8_t* data, int32_t count) {
    if (count <= 0)
        return;
    const size_t whole = static_cast<size_t>(count) / PolyBlock;
    const size_t rest = static_cast<size_t>(count) % PolyBlock;
    Poly1305Blocks(FPoly, data, whole, true);
    if (rest == 0)
        return;
    // A short last piece: zero-padded as a whole block in the AEAD layout; with plain
    // Poly1305, 0x01 after the data and no 2^128 term.
    uint8_t last[PolyBlock] = {};
    std::memcpy(last, data + whole * PolyBlock, rest);
    if (FPlainPoly1305)
        last[rest] = 1;
    Poly1305Blocks(FPoly, last, 1, !FPlainPoly1305);
    SecureZero(last, sizeof last);
}

void TCipher_Chacha20Poly1305::FinishAuthentication(int32_t dataCount) {
    if (!FPlainPoly1305 || !FAdditionalData.empty()) {
        uint8_t lengths[PolyBlock];
        PutUInt64(static_cast<uint64_t>(FAdditionalData.size()), lengths, 0);
        PutUInt64(static_cast<uint64_t>(static_cast<uint32_t>(dataCount)), lengths, 8);
        Poly1305Blocks(FPoly, lengths, 1, true);
    }
    Poly1305Finish(FPoly, FTag);
}

} // namespace tessaly
