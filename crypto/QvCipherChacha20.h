#pragma once
// ChaCha20 with the Poly1305 authenticator (TCipher_Chacha20Poly1305), RFC 8439.
//
// The whole cipher state lives in the base's 64-byte IV block as sixteen little-endian
// words: the constant "expand 32-byte k", the key, the block counter (word 12) and the
// 12-byte nonce (words 13 to 15). The 64-byte key-stream block is the engines' block,
// so the base's CTR engine yields ChaCha20 from the counter in the state, and its
// authenticated engine (cmGCM) yields AEAD_CHACHA20_POLY1305: the Poly1305 key from
// block 0, the data from block 1 on, the additional data and the data each zero-padded
// to 16 bytes, then the lengths block (64-bit little-endian byte counts), which is
// authenticated whenever PlainPoly1305 is false, empty additional data included.
//
// PlainPoly1305 true, in cmCTR with ComputeMac and no additional data, is the SSH
// construction: Poly1305 over the bare bytes keyed from block 0 of the current nonce,
// a short last block padded by Poly1305's own rule (0x01 then zeros) and no lengths
// block. With additional data set the lengths block is authenticated in both forms.
//
// Paths: the key stream runs on AVX-512, AVX2 or SSE2 and Poly1305 on AVX-512 or AVX2
// when the processor-feature record holds them at creation, otherwise on portable code. Nothing branches on
// or indexes with secret data, and tags are compared in constant time. The Poly1305 state is wiped at the end
// of every message and when the object is freed; the base wipes the state block (key included).

#include <cstdint>

#include "crypto/QvChacha20Kernels.h"
#include "crypto/QvPoly1305.h"
#include "crypto/QvSymmetricAlgorithm.h"

namespace tessaly {

class TCipher_Chacha20Poly1305 : public TSymmetricAlgorithm {
    TESSALY_CIPHER_CLASS(TCipher_Chacha20Poly1305, TSymmetricAlgorithm)
public:
    ~TCipher_Chacha20Poly1305() override;

    // 64-byte blocks; 32-byte keys only; 64 schedule bytes (unused: the state is the IV).
    static void GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes);

    // Count below 12 raises "Invalid Initialization Vector" and changes nothing;
    // otherwise the counter := 0 and the nonce := the first 12 bytes (the rest is
    // ignored). The feedback register is not touched.
    void SetIVRange(const void* buffer, int32_t offset, int32_t count) override;
    using TSymmetricAlgorithm::SetIVRange;
    // The block counter (word 12) plus one, modulo 2^32; the nonce stays.
    void IncrementCounter() override;
    // Nonce bytes 4 .. 11 as one big-endian 64-bit number, plus one (wrapping), and the
    // counter back to 0: the step from one record's nonce to the next.
    void IncrementNonceCounter() override;

    bool PlainPoly1305() const { return FPlainPoly1305; }
    void SetPlainPoly1305(bool value) { FPlainPoly1305 = value; }

    uint32_t Counter() const;
    TChacha20Path Path() const { return FPath; }
    TPoly1305Path PolyPath() const { return FPolyPath; }

protected:
    TCipher_Chacha20Poly1305();

    void BeginAuthentication() override;
    void UpdateAuthentication(const uint8_t* data, int32_t count) override;
    void FinishAuthentication(int32_t dataCount) override;
    // The 64 bytes at data + 4 * wordOffset run through the twenty rounds, then the
    // state's words are added: given a copy of the state, the key-stream block of the
    // current counter.
    void EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void ExpandKey(const TBytes& key, const uint8_t* iv) override;

    void CryptCTR(uint8_t* data, size_t blocks) override;
    void EncryptGCM(uint8_t* data, size_t blocks) override;
    void DecryptGCM(uint8_t* data, size_t blocks) override;

private:
    // The state words, read from and written to the IV block.
    void LoadState(uint32_t* words) const;
    void KeyStreamRun(uint8_t* data, size_t blocks);

    TChacha20Path FPath;
    TPoly1305Path FPolyPath;
    TPoly1305Data FPoly = {};
    bool FPlainPoly1305 = false;
};

} // namespace tessaly
