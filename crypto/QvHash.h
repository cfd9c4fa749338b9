#pragma once
// The message digests: MD2 (RFC 1319 with its corrected checksum step), MD4, MD5,
// SHA-1, SHA-224, SHA-256, SHA-384, SHA-512 and BLAKE2b (RFC 7693). Each computes its
// published algorithm exactly.
//
// Whole blocks are compressed straight from the caller's memory; only a partial block
// at either end of a call is copied into the block buffer. SHA-1 and SHA-256 use the
// processor's SHA instructions when the feature record allows it at creation.
//
// Every object overwrites its chaining state and block buffer when it is freed: under
// a MAC they hold key-dependent values.

#include <cstdint>

#include "crypto/QvHashAlgorithm.h"

namespace tessaly {

class THash_MD2 : public THashAlgorithm {
    TESSALY_HASH_CLASS(THash_MD2, THashAlgorithm, 16)
public:
    ~THash_MD2() override;
    void Initialize() override;

protected:
    THash_MD2() = default;
    void HashCore(const uint8_t* data, int32_t count) override;
    TBytes HashFinal() override;

private:
    void Transform(const uint8_t* block);

    uint32_t FCount = 0;
    uint8_t FBuffer[16] = {};
    uint8_t FChecksum[16] = {};
    // The state in bytes 0-15, the block in 16-31, their XOR in 32-47.
    uint8_t FX[48] = {};
};

// MD4, and the base of the 64-byte-block family (MD5, SHA-1, SHA-224, SHA-256).
class THash_MD4 : public THashAlgorithm {
    TESSALY_HASH_CLASS(THash_MD4, THashAlgorithm, 16)
public:
    ~THash_MD4() override;
    void Initialize() override;

    // Sets the count of bytes absorbed, leaving the chaining state as it is: the
    // length field of a message of 4 GiB or more is proven with it without hashing
    // that much. Call it on an initialised object with a multiple of 64.
    void PresetByteCount(uint64_t count) { FCount = count; }

protected:
    THash_MD4() = default;
    void HashCore(const uint8_t* data, int32_t count) override;
    TBytes HashFinal() override;

    // Compresses `blocks` whole 64-byte blocks at data into the chaining state.
    virtual void Transform(const uint8_t* data, size_t blocks);
    // Pads, appends the length and compresses the last block or two; leaves the
    // state words in the digest's byte order.
    virtual void Finish();
    // The padding up to the length field; the caller writes bytes 56-63.
    void PadToLengthField();

    uint64_t FCount = 0;
    uint8_t FBuffer[64] = {};
    uint32_t FState[8] = {};
};

class THash_MD5 : public THash_MD4 {
    TESSALY_HASH_CLASS(THash_MD5, THash_MD4, 16)
protected:
    THash_MD5() = default;
    void Transform(const uint8_t* data, size_t blocks) override;
};

// The SHA-1 and SHA-2/256 family's finishing: big-endian length and output words.
class THash_SHA : public THash_MD4 {
    TESSALY_CLASS(THash_SHA, THash_MD4)
protected:
    THash_SHA() = default;
    void Finish() override;
};

class THash_SHA1 : public THash_SHA {
    TESSALY_HASH_CLASS(THash_SHA1, THash_SHA, 20)
public:
    void Initialize() override;

protected:
    THash_SHA1();
    void Transform(const uint8_t* data, size_t blocks) override;

private:
    bool FHardware;
};

class THash_SHA2_256 : public THash_SHA {
    TESSALY_HASH_CLASS(THash_SHA2_256, THash_SHA, 32)
public:
    void Initialize() override;

protected:
    THash_SHA2_256();
    void Transform(const uint8_t* data, size_t blocks) override;

private:
    bool FHardware;
};

class THash_SHA2_224 : public THash_SHA2_256 {
    TESSALY_HASH_CLASS(THash_SHA2_224, THash_SHA2_256, 28)
public:
    void Initialize() override;

protected:
    THash_SHA2_224() = default;
};

class THash_SHA2_512 : public THashAlgorithm {
    TESSALY_HASH_CLASS(THash_SHA2_512, THashAlgorithm, 64)
public:
    ~THash_SHA2_512() override;
    void Initialize() override;

    // As THash_MD4::PresetByteCount, with a multiple of 128.
    void PresetByteCount(uint64_t count) { FCount = count; }

protected:
    THash_SHA2_512() = default;
    void HashCore(const uint8_t* data, int32_t count) override;
    TBytes HashFinal() override;

    uint8_t FBuffer[128] = {};
    uint64_t FState[8] = {};
    uint64_t FCount = 0;

private:
    void Transform(const uint8_t* data, size_t blocks);
    void Finish();
};

class THash_SHA2_384 : public THash_SHA2_512 {
    TESSALY_HASH_CLASS(THash_SHA2_384, THash_SHA2_512, 48)
public:
    void Initialize() override;

protected:
    THash_SHA2_384() = default;
};

// SHA-512/256: SHA-512 from its own initial values, the digest cut to 32 bytes.
class THash_SHA2_512_256 : public THash_SHA2_512 {
    TESSALY_HASH_CLASS(THash_SHA2_512_256, THash_SHA2_512, 32)
public:
    void Initialize() override;

protected:
    THash_SHA2_512_256() = default;
};

// BLAKE2b in sequential mode. The digest length (1 to 64, default 64) and the key are
// set on an initialised object, in that order, before any data. The key is not
// remembered: Initialize, and so every ComputeHash, returns to unkeyed hashing.
// GetHashSize answers 64 whatever the digest length.
class THash_Blake2b : public THashAlgorithm {
    TESSALY_HASH_CLASS(THash_Blake2b, THashAlgorithm, 64)
public:
    ~THash_Blake2b() override;
    void Initialize() override;

    // Sets the digest length and initialises; a length outside 1..64 raises
    // Exception "Invalid input arguments" and changes nothing.
    void SetDigestSize(int32_t size);
    int32_t DigestSize() const { return FDigestSize; }
    // Keyed hashing: a key of more than 64 bytes raises Exception "Invalid input
    // arguments" and changes nothing; an empty key changes nothing.
    void SetKey(const TBytes& key);

protected:
    THash_Blake2b();
    void HashCore(const uint8_t* data, int32_t count) override;
    TBytes HashFinal() override;

private:
    void Compress(const uint8_t* block, bool last);

    int32_t FDigestSize = 64;
    uint64_t FCount = 0;
    uint8_t FBuffer[128] = {};
    int32_t FBufferLen = 0;
    uint64_t FH[8] = {};
    uint64_t FIV[8] = {};
};

} // namespace tessaly
