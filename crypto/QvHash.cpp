/*
 * Computes MD2, MD4, MD5, SHA-1, SHA-2 and BLAKE2b digests over messages fed in pieces. An object
 * goes through Initialize, any number of HashCore calls and one HashFinal, and needs Initialize
 * again before its next message. HashCore buffers bytes that do not fill a block and passes whole
 * blocks to the compression method; HashFinal pads the tail, compresses it and copies the digest
 * out of the state. The MD4 class carries the buffering and padding for 64-byte blocks, the
 * SHA-512 class those for 128-byte blocks, so their variants differ mainly in starting words and
 * round functions. SHA-1 and SHA-256 objects fix their hardware or portable path when constructed.
 */
#include "crypto/QvHash.h"

#include <algorithm>

#include "crypto/QvBitUtils.h"
#include "crypto/QvCpuFeatures.h"
#include "crypto/QvHashShaNi.h"
#include "runtime/HxConsts.h"

namespace tessaly {

namespace {

// Copies the state words as they lie in memory, so the digest bytes come out in little-endian word
// order. Hashes with big-endian digests must swap their words before this call. A size below that
// of the state truncates: 48 bytes of a 64-byte state are its first six 64-bit words.
TBytes DigestBytes(const void* state, int32_t size) {
    const auto* p = static_cast<const uint8_t*>(state);
    return TBytes(p, p + size);
}

// ---- MD2

constexpr uint8_t MD2Sbox[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243,
    192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,
    103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142,
    187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,
    128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179,
    72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184, 56,  210, 150, 164, 125, 182,
    118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100, 113, 135, 32,  134, 91,  207, 101,
    230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,  97,  105, 52,  64,  126, 15,
    85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,  44,  83,  13,  110,
    133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193, 171, 250,
    36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,
    49,  68,  80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20};

// ---- MD4 and MD5 round helpers

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    // A bitwise choice: where x has a 1 the result takes y, elsewhere z. With x = 1100, y = 1010
    // and z = 0110, y ^ z is 1100, the AND keeps 1100, and the final XOR gives 1010.
    return z ^ (x & (y ^ z));
}
inline uint32_t G4(uint32_t x, uint32_t y, uint32_t z) {
    // Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
    return (x & y) | (x & z) | (y & z);
}
inline uint32_t G5(uint32_t x, uint32_t y, uint32_t z) {
    // The choice of F with the roles turned: z is the selector, taking x where its bit is 1 and y
    // where it is 0.
    return y ^ (z & (x ^ y));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    // Bitwise parity; the SHA-1 rounds 20 to 39 and 60 to 79 use it as well as MD4 and MD5.
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    // The ~z works on a full uint32_t, so no wider bits enter the result.
    return y ^ (x | ~z);
}

// One additive constant per MD5 step, in step order: the four rounds read entries 0-15, 16-31,
// 32-47 and 48-63.
constexpr uint32_t MD5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// ---- SHA-256 and SHA-512

using QvHashTables::SHA256K;

// The same choice function as F, under the name the SHA rounds use.
inline uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
inline uint32_t Maj(uint32_t x, uint32_t y, uint32_t z) {
    // The same majority as G4 with one operation fewer: z matters only where x or y is set, and
    // where both are set the first term already decides.
    return (x & y) | (z & (x | y));
}
inline uint64_t Ch64(uint64_t x, uint64_t y, uint64_t z) {
    // Ch on 64-bit words, for the SHA-512 rounds.
    return z ^ (x & (y ^ z));
}
inline uint64_t Maj64(uint64_t x, uint64_t y, uint64_t z) {
    // Maj on 64-bit words.
    return (x & y) | (z & (x | y));
}

// One constant per round, indexed by the absolute round number and not by the position in the
// 16-word schedule ring. The upper halves of the first 64 entries are the SHA256K values:
// 0x428a2f98d728ae22 begins with 0x428a2f98.
constexpr uint64_t SHA512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// ---- BLAKE2b

constexpr uint64_t Blake2bIV[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                   0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                   0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// Rows 10 and 11 repeat rows 0 and 1.
constexpr uint8_t Blake2bSigma[12][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                          {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                          {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                          {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                          {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                          {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                          {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                          {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                          {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                          {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
                                          {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                          {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

} // namespace

// Defined outside the unnamed namespace because the name belongs to QvHashTables; the using
// declaration above lets SHA256_ROUND refer to it unqualified.
const uint32_t QvHashTables::SHA256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// ======================================================================== MD2

THash_MD2::~THash_MD2() {
    // The buffer can still hold message bytes, and the checksum and working state derive from the
    // message, so none is left in freed memory. A plain memset on a dying object may be dropped by
    // the optimiser.
    SecureZero(FBuffer, sizeof(FBuffer));
    SecureZero(FChecksum, sizeof(FChecksum));
    SecureZero(FX, sizeof(FX));
}

// Both the checksum and the first 16 bytes of FX chain from block to block, so they must start at
// zero or the previous message would leak into the next digest.
void THash_MD2::Initialize() {
    FCount = 0;
    std::memset(FBuffer, 0, sizeof(FBuffer));
    std::memset(FChecksum, 0, sizeof(FChecksum));
    std::memset(FX, 0, sizeof(FX));
}

// Mixes one 16-byte block into the checksum and the state. The block must not be FChecksum itself,
// because the first loop overwrites that array before the second loop reads the block again.
void THash_MD2::Transform(const uint8_t* block) {
    // The checksum step XORs each checksum byte with the substitution of the message
    // byte XOR the previous checksum byte (the corrected form of the original text).
    uint8_t l = FChecksum[15];
    // The variable l carries the checksum byte just written into the next step, and starts from
    // the last byte the previous block left.
    for (int i = 0; i < 16; ++i) {
        FChecksum[i] ^= MD2Sbox[block[i] ^ l];
        l = FChecksum[i];
    }
    // FX is three 16-byte parts: the chained state, the block, and the XOR of the two. Only the
    // first part survives to the next call; the other two are rebuilt here.
    for (int i = 0; i < 16; ++i) {
        FX[16 + i] = block[i];
        FX[32 + i] = static_cast<uint8_t>(FX[i] ^ block[i]);
    }
    // This byte runs through all 48 positions and on into the next round, so each substitution
    // depends on the one before it and the loops cannot be reordered.
    uint8_t t = 0;
    for (int round = 0; round < 18; ++round) {
        for (int k = 0; k < 48; ++k) {
            FX[k] ^= MD2Sbox[t];
            t = FX[k];
        }
        // The cast keeps the sum modulo 256, which keeps t a valid index into the 256-entry table.
        t = static_cast<uint8_t>(t + round);
    }
}

// Completes a partly filled buffer first, then hashes straight from the caller's memory and keeps
// the rest. With 10 bytes buffered and 20 arriving, 6 complete a block and 14 are kept; FCount is
// then 30, and 30 % 16 gives the same 14.
void THash_MD2::HashCore(const uint8_t* data, int32_t count) {
    if (data == nullptr || count < 1)
        return;
    size_t n = static_cast<size_t>(count);
    const size_t k = FCount % 16;
    // MD2 puts no message length into its padding, so FCount serves only to find the fill level
    // modulo 16.
    FCount += static_cast<uint32_t>(count);
    if (k > 0) {
        if (n < 16 - k) {
            std::memcpy(FBuffer + k, data, n);
            return;
        }
        std::memcpy(FBuffer + k, data, 16 - k);
        Transform(FBuffer);
        data += 16 - k;
        n -= 16 - k;
    }
    for (; n >= 16; n -= 16, data += 16)
        Transform(data);
    // Any earlier partial block has been flushed by now, so the remainder starts at offset 0,
    // where the next call expects it.
    if (n > 0)
        std::memcpy(FBuffer, data, n);
}

// Pads, then runs the checksum through as one more block. The padding is 1 to 16 bytes, each
// holding the pad length: 13 buffered bytes get three bytes of value 3, and an empty buffer gets a
// whole block of value 16.
TBytes THash_MD2::HashFinal() {
    const size_t k = FCount % 16;
    const auto pad = static_cast<uint8_t>(16 - k);
    std::memset(FBuffer + k, pad, pad);
    Transform(FBuffer);
    // Transform updates FChecksum while it reads its block, so it needs a separate copy here.
    uint8_t checksum[16];
    std::memcpy(checksum, FChecksum, 16);
    Transform(checksum);
    return DigestBytes(FX, 16);
}

// ======================================================================== MD4 family

THash_MD4::~THash_MD4() {
    // Clears the message tail and the chaining words, which would otherwise remain in memory after
    // the object is gone.
    SecureZero(FBuffer, sizeof(FBuffer));
    SecureZero(FState, sizeof(FState));
}

// Sets five starting words, although MD4 and MD5 use only the first four; the fifth is for SHA-1,
// whose Initialize calls this one. The rest of the state stays zero.
void THash_MD4::Initialize() {
    FCount = 0;
    std::memset(FBuffer, 0, sizeof(FBuffer));
    std::memset(FState, 0, sizeof(FState));
    FState[0] = 0x67452301;
    FState[1] = 0xefcdab89;
    FState[2] = 0x98badcfe;
    FState[3] = 0x10325476;
    FState[4] = 0xc3d2e1f0;
}

// Takes input of any split and gives Transform as many whole blocks as possible in one call. With
// 60 bytes buffered and 200 arriving, 4 fill the buffer, 192 go through as three blocks and 4 are
// kept.
void THash_MD4::HashCore(const uint8_t* data, int32_t count) {
    if (data == nullptr || count < 1)
        return;
    size_t n = static_cast<size_t>(count);
    const size_t k = FCount % 64;
    FCount += static_cast<uint64_t>(count);
    if (k > 0) {
        // The comparison is strict, so input that exactly completes the block falls through and is
        // compressed. The buffer is therefore never left full, and FCount % 64 == 0 means it is
        // empty.
        if (n < 64 - k) {
            std::memcpy(FBuffer + k, data, n);
            return;
        }
        std::memcpy(FBuffer + k, data, 64 - k);
        Transform(FBuffer, 1);
        data += 64 - k;
        n -= 64 - k;
    }
    if (n >= 64) {
        Transform(data, n / 64);
        // Clearing the low six bits rounds n down to the bytes just hashed; the mask on the next
        // line keeps the others.
        data += n & ~size_t(63);
        n &= 63;
    }
    if (n > 0)
        std::memcpy(FBuffer, data, n);
}

// Appends the 0x80 marker and zeros up to byte 56, leaving bytes 56 to 63 for the length that
// Finish writes. At most 63 bytes are buffered on entry, so the marker fits.
void THash_MD4::PadToLengthField() {
    size_t k = FCount % 64;
    FBuffer[k++] = 0x80;
    // Past byte 56 the length no longer fits, and an extra block is needed. A 55-byte message
    // gives k = 56 and stays in one block; a 56-byte message gives k = 57, so this block is closed
    // with zeros and a new one started.
    if (k > 56) {
        std::memset(FBuffer + k, 0, 64 - k);
        Transform(FBuffer, 1);
        k = 0;
    }
    std::memset(FBuffer + k, 0, 56 - k);
}

// Stores the length in bits, low byte first, as MD4 and MD5 require: for a 3-byte message, byte 56
// holds 24. The shift drops the top bits, which keeps the length modulo 2^64.
void THash_MD4::Finish() {
    PadToLengthField();
    PutUInt64(FCount << 3, FBuffer, 56);
    Transform(FBuffer, 1);
}

// Finish compresses the padding into FState, so the state no longer stands for the message so far
// and no more data can be added. GetHashSize decides how much of the state becomes the digest.
TBytes THash_MD4::HashFinal() {
    Finish();
    return DigestBytes(FState, GetHashSize());
}

// Assigns to the caller's variable a. The callers rotate the argument order instead of moving
// values between the four words. Unlike MD5_STEP, it does not add b after the rotation.
#define MD4_STEP(f, a, b, c, d, x, s) a = RotateLeft32(a + f(b, c, d) + (x), s)

// Processes each 64-byte block as 16 little-endian words in three rounds of 16 steps, working on
// copies of the first four state words.
void THash_MD4::Transform(const uint8_t* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = GetUInt32(data, 4 * i);
        uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
        for (int i = 0; i < 16; i += 4) {
            MD4_STEP(F, a, b, c, d, x[i], 3);
            MD4_STEP(F, d, a, b, c, x[i + 1], 7);
            MD4_STEP(F, c, d, a, b, x[i + 2], 11);
            MD4_STEP(F, b, c, d, a, x[i + 3], 19);
        }
        // The second round reads the message words by columns: 0, 4, 8, 12, then 1, 5, 9, 13, and
        // so on.
        for (int i = 0; i < 4; ++i) {
            MD4_STEP(G4, a, b, c, d, x[i] + 0x5a827999, 3);
            MD4_STEP(G4, d, a, b, c, x[i + 4] + 0x5a827999, 5);
            MD4_STEP(G4, c, d, a, b, x[i + 8] + 0x5a827999, 9);
            MD4_STEP(G4, b, c, d, a, x[i + 12] + 0x5a827999, 13);
        }
        // With the offsets 8, 4 and 12 below, this gives the third round's word order 0, 8, 4, 12,
        // 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15.
        constexpr int order[4] = {0, 2, 1, 3};
        for (const int i : order) {
            MD4_STEP(H, a, b, c, d, x[i] + 0x6ed9eba1, 3);
            MD4_STEP(H, d, a, b, c, x[i + 8] + 0x6ed9eba1, 9);
            MD4_STEP(H, c, d, a, b, x[i + 4] + 0x6ed9eba1, 11);
            MD4_STEP(H, b, c, d, a, x[i + 12] + 0x6ed9eba1, 15);
        }
        // Adding the old state to the result chains the blocks and keeps the steps from simply
        // being run backwards to the previous state.
        FState[0] += a;
        FState[1] += b;
        FState[2] += c;
        FState[3] += d;
    }
}

#undef MD4_STEP

// Differs from the MD4 step by a per-step constant and by adding b after the rotation, so b has to
// be read before any later step changes it.
#define MD5_STEP(f, a, b, c, d, x, t, s) a = b + RotateLeft32(a + f(b, c, d) + (x) + (t), s)

// Replaces only the compression; buffering, padding and the little-endian length come from the MD4
// code. It leaves FState[4] untouched.
void THash_MD5::Transform(const uint8_t* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = GetUInt32(data, 4 * i);
        uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
        for (int i = 0; i < 16; i += 4) {
            MD5_STEP(F, a, b, c, d, x[i], MD5T[i], 7);
            MD5_STEP(F, d, a, b, c, x[i + 1], MD5T[i + 1], 12);
            MD5_STEP(F, c, d, a, b, x[i + 2], MD5T[i + 2], 17);
            MD5_STEP(F, b, c, d, a, x[i + 3], MD5T[i + 3], 22);
        }
        // Step j of this round reads word (5j + 1) mod 16. The four lines fold j = i to i + 3 into
        // one pass, so the first reads words 1, 6, 11 and 0, the last being 16 & 15.
        for (int i = 0; i < 16; i += 4) {
            MD5_STEP(G5, a, b, c, d, x[(5 * i + 1) & 15], MD5T[16 + i], 5);
            MD5_STEP(G5, d, a, b, c, x[(5 * i + 6) & 15], MD5T[17 + i], 9);
            MD5_STEP(G5, c, d, a, b, x[(5 * i + 11) & 15], MD5T[18 + i], 14);
            MD5_STEP(G5, b, c, d, a, x[(5 * i + 16) & 15], MD5T[19 + i], 20);
        }
        // Here the word is (3j + 5) mod 16: 5, 8, 11, 14, then 1.
        for (int i = 0; i < 16; i += 4) {
            MD5_STEP(H, a, b, c, d, x[(3 * i + 5) & 15], MD5T[32 + i], 4);
            MD5_STEP(H, d, a, b, c, x[(3 * i + 8) & 15], MD5T[33 + i], 11);
            MD5_STEP(H, c, d, a, b, x[(3 * i + 11) & 15], MD5T[34 + i], 16);
            MD5_STEP(H, b, c, d, a, x[(3 * i + 14) & 15], MD5T[35 + i], 23);
        }
        // Here the word is 7j mod 16: 0, 7, 14, then 21 & 15 = 5.
        for (int i = 0; i < 16; i += 4) {
            MD5_STEP(I, a, b, c, d, x[(7 * i) & 15], MD5T[48 + i], 6);
            MD5_STEP(I, d, a, b, c, x[(7 * i + 7) & 15], MD5T[49 + i], 10);
            MD5_STEP(I, c, d, a, b, x[(7 * i + 14) & 15], MD5T[50 + i], 15);
            MD5_STEP(I, b, c, d, a, x[(7 * i + 21) & 15], MD5T[51 + i], 21);
        }
        FState[0] += a;
        FState[1] += b;
        FState[2] += c;
        FState[3] += d;
    }
}

#undef MD5_STEP

// The SHA counterpart of the MD4 Finish: the same padding, but the bit length is stored high byte
// first.
void THash_SHA::Finish() {
    PadToLengthField();
    PutUInt64BE(FCount << 3, FBuffer, 56);
    Transform(FBuffer, 1);
    // Turns the words big-endian in memory for DigestBytes to copy. It has to come after the last
    // Transform, which works on native words. All eight are swapped even for SHA-1, whose digest
    // takes only the first five.
    SwapBytes32Array(FState, FState, 8);
}

// ---- SHA-1

THash_SHA1::THash_SHA1() : FHardware(HasCpuFeature(cfSHA)) {}

// SHA-1 starts from the five words the MD4 version sets. FHardware is not touched, so a reused
// object stays on its path.
void THash_SHA1::Initialize() {
    THash_MD4::Initialize();
}

// One SHA-1 round with the roles of the five words rotated by the caller, so that no
// word moves; w is a ring of 16 schedule words extended in place from round 16 on.
#define SHA1_ROUND(a, b, c, d, e, f, k, i)                                                                   \
    do {                                                                                                     \
        if ((i) >= 16)                                                                                       \
            w[(i)&15] = RotateLeft32(w[((i)-3) & 15] ^ w[((i)-8) & 15] ^ w[((i)-14) & 15] ^ w[(i)&15], 1);   \
        e += RotateLeft32(a, 5) + f(b, c, d) + (k) + w[(i)&15];                                              \
        b = RotateLeft32(b, 30);                                                                             \
    } while (0)

// After five rounds each word is back under its own name, so the loops can step by 5 and restart
// with a, b, c, d, e. It expands to several statements, so a loop body using it needs its braces.
#define SHA1_FIVE(f, k, i)                                                                                   \
    SHA1_ROUND(a, b, c, d, e, f, k, i);                                                                      \
    SHA1_ROUND(e, a, b, c, d, f, k, (i) + 1);                                                                \
    SHA1_ROUND(d, e, a, b, c, f, k, (i) + 2);                                                                \
    SHA1_ROUND(c, d, e, a, b, f, k, (i) + 3);                                                                \
    SHA1_ROUND(b, c, d, e, a, f, k, (i) + 4)

// Both paths update the same FState from the same block run, so buffering and padding need not
// know which one is in use.
void THash_SHA1::Transform(const uint8_t* data, size_t blocks) {
    if (FHardware) {
        Sha1TransformShaNi(FState, data, blocks);
        return;
    }
    for (; blocks > 0; --blocks, data += 64) {
        // Sixteen words suffice for 80 rounds because a new schedule word reaches back at most 16
        // places. Round 16 builds its word from w[13], w[8], w[2] and w[0] and stores it in w[0],
        // which no later round needs in its old form.
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = GetUInt32BE(data, 4 * i);
        uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3], e = FState[4];
        // The 80 rounds form four groups of 20, each with its own mixing function and constant; 20
        // is a multiple of 5, so the word roles line up at every boundary.
        for (int i = 0; i < 20; i += 5) {
            SHA1_FIVE(Ch, 0x5a827999, i);
        }
        for (int i = 20; i < 40; i += 5) {
            SHA1_FIVE(H, 0x6ed9eba1, i);
        }
        for (int i = 40; i < 60; i += 5) {
            SHA1_FIVE(Maj, 0x8f1bbcdc, i);
        }
        for (int i = 60; i < 80; i += 5) {
            SHA1_FIVE(H, 0xca62c1d6, i);
        }
        FState[0] += a;
        FState[1] += b;
        FState[2] += c;
        FState[3] += d;
        FState[4] += e;
    }
}

#undef SHA1_FIVE
#undef SHA1_ROUND

// ---- SHA-256 and SHA-224

THash_SHA2_256::THash_SHA2_256() : FHardware(HasCpuFeature(cfSHA)) {}

// Fills all eight state words, which SHA-256 needs in place of the five that the MD4 version sets.
void THash_SHA2_256::Initialize() {
    FCount = 0;
    std::memset(FBuffer, 0, sizeof(FBuffer));
    constexpr uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(FState, iv, sizeof(iv));
}

// SHA-224 runs the same rounds as SHA-256 from other starting words, so its shorter digest is not
// just a prefix of the SHA-256 digest.
void THash_SHA2_224::Initialize() {
    FCount = 0;
    std::memset(FBuffer, 0, sizeof(FBuffer));
    constexpr uint32_t iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    std::memcpy(FState, iv, sizeof(iv));
}

// One SHA-256 round with the roles of the eight words rotated by the caller; w is a
// ring of 16 schedule words extended in place from round 16 on.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                                              \
    do {                                                                                                     \
        if ((i) >= 16) {                                                                                     \
            const uint32_t w15 = w[((i)-15) & 15], w2 = w[((i)-2) & 15];                                     \
            w[(i)&15] += (RotateRight32(w15, 7) ^ RotateRight32(w15, 18) ^ (w15 >> 3)) + w[((i)-7) & 15] +   \
                         (RotateRight32(w2, 17) ^ RotateRight32(w2, 19) ^ (w2 >> 10));                       \
        }                                                                                                    \
        const uint32_t t1 = h + (RotateRight32(e, 6) ^ RotateRight32(e, 11) ^ RotateRight32(e, 25)) +        \
                            Ch(e, f, g) + SHA256K[i] + w[(i)&15];                                            \
        d += t1;                                                                                             \
        h = t1 + (RotateRight32(a, 2) ^ RotateRight32(a, 13) ^ RotateRight32(a, 22)) + Maj(a, b, c);         \
    } while (0)

// Takes the path chosen at construction. The portable one reads big-endian words and runs 64
// rounds per block.
void THash_SHA2_256::Transform(const uint8_t* data, size_t blocks) {
    if (FHardware) {
        Sha256TransformShaNi(FState, data, blocks);
        return;
    }
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = GetUInt32BE(data, 4 * i);
        uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
        uint32_t e = FState[4], f = FState[5], g = FState[6], h = FState[7];
        // Each round writes only d and h and shifts the names by one place, so after eight rounds
        // the roles are back where they began; 64 rounds are eight such passes.
        for (int i = 0; i < 64; i += 8) {
            SHA256_ROUND(a, b, c, d, e, f, g, h, i);
            SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1);
            SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2);
            SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3);
            SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4);
            SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5);
            SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6);
            SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7);
        }
        FState[0] += a;
        FState[1] += b;
        FState[2] += c;
        FState[3] += d;
        FState[4] += e;
        FState[5] += f;
        FState[6] += g;
        FState[7] += h;
    }
}

#undef SHA256_ROUND

// ======================================================================== SHA-512 family

THash_SHA2_512::~THash_SHA2_512() {
    // As in the MD4 class, the unhashed tail and the chaining words are cleared before the memory
    // is released.
    SecureZero(FBuffer, sizeof(FBuffer));
    SecureZero(FState, sizeof(FState));
}

// These are the same eight words as Blake2bIV, but the two uses are independent: here they are the
// chaining state itself.
void THash_SHA2_512::Initialize() {
    FCount = 0;
    std::memset(FBuffer, 0, sizeof(FBuffer));
    constexpr uint64_t iv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    std::memcpy(FState, iv, sizeof(iv));
}

// Only the starting words differ from SHA-512; the rounds, padding and length field are shared,
// and the digest is cut to size in HashFinal.
void THash_SHA2_384::Initialize() {
    FCount = 0;
    std::memset(FBuffer, 0, sizeof(FBuffer));
    constexpr uint64_t iv[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
    std::memcpy(FState, iv, sizeof(iv));
}

// Its own starting words keep this digest distinct from the first 32 bytes of a SHA-512 digest.
void THash_SHA2_512_256::Initialize() {
    FCount = 0;
    std::memset(FBuffer, 0, sizeof(FBuffer));
    constexpr uint64_t iv[8] = {0x22312194fc2bf72c, 0x9f555fa3c84c64c2, 0x2393b86b6f53b151,
                                0x963877195940eabd, 0x96283ee2a88effe3, 0xbe5e1e2553863992,
                                0x2b0199fc2c85b8aa, 0x0eb72ddc81c52ca2};
    std::memcpy(FState, iv, sizeof(iv));
}

// The MD4 buffering scheme with 128-byte blocks. With 100 bytes buffered and 300 arriving, 28 fill
// the buffer, 256 go through as two blocks and 16 are kept, which matches 400 % 128.
void THash_SHA2_512::HashCore(const uint8_t* data, int32_t count) {
    if (data == nullptr || count < 1)
        return;
    size_t n = static_cast<size_t>(count);
    const size_t k = FCount % 128;
    FCount += static_cast<uint64_t>(count);
    if (k > 0) {
        if (n < 128 - k) {
            std::memcpy(FBuffer + k, data, n);
            return;
        }
        std::memcpy(FBuffer + k, data, 128 - k);
        Transform(FBuffer, 1);
        data += 128 - k;
        n -= 128 - k;
    }
    if (n >= 128) {
        Transform(data, n / 128);
        data += n & ~size_t(127);
        n &= 127;
    }
    if (n > 0)
        std::memcpy(FBuffer, data, n);
}

// The SHA-256 round on 64-bit words with other rotation counts. From round 16 on, the schedule
// word must be extended before t1 reads it; w[i & 15] still holds the word from 16 rounds back,
// which += adds in.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, i)                                                              \
    do {                                                                                                     \
        if ((i) >= 16) {                                                                                     \
            const uint64_t w15 = w[((i)-15) & 15], w2 = w[((i)-2) & 15];                                     \
            w[(i)&15] += (RotateRight64(w15, 1) ^ RotateRight64(w15, 8) ^ (w15 >> 7)) + w[((i)-7) & 15] +    \
                         (RotateRight64(w2, 19) ^ RotateRight64(w2, 61) ^ (w2 >> 6));                        \
        }                                                                                                    \
        const uint64_t t1 = h + (RotateRight64(e, 14) ^ RotateRight64(e, 18) ^ RotateRight64(e, 41)) +       \
                            Ch64(e, f, g) + SHA512K[i] + w[(i)&15];                                          \
        d += t1;                                                                                             \
        h = t1 + (RotateRight64(a, 28) ^ RotateRight64(a, 34) ^ RotateRight64(a, 39)) + Maj64(a, b, c);      \
    } while (0)

// Runs 80 rounds per 128-byte block in ten passes of eight, after each of which the word names are
// back in their starting roles.
void THash_SHA2_512::Transform(const uint8_t* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += 128) {
        uint64_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = GetUInt64BE(data, 8 * i);
        uint64_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
        uint64_t e = FState[4], f = FState[5], g = FState[6], h = FState[7];
        for (int i = 0; i < 80; i += 8) {
            SHA512_ROUND(a, b, c, d, e, f, g, h, i);
            SHA512_ROUND(h, a, b, c, d, e, f, g, i + 1);
            SHA512_ROUND(g, h, a, b, c, d, e, f, i + 2);
            SHA512_ROUND(f, g, h, a, b, c, d, e, i + 3);
            SHA512_ROUND(e, f, g, h, a, b, c, d, i + 4);
            SHA512_ROUND(d, e, f, g, h, a, b, c, i + 5);
            SHA512_ROUND(c, d, e, f, g, h, a, b, i + 6);
            SHA512_ROUND(b, c, d, e, f, g, h, a, i + 7);
        }
        FState[0] += a;
        FState[1] += b;
        FState[2] += c;
        FState[3] += d;
        FState[4] += e;
        FState[5] += f;
        FState[6] += g;
        FState[7] += h;
    }
}

#undef SHA512_ROUND

// Pads with 0x80 and zeros, appends a 16-byte big-endian bit length, compresses, and swaps the
// words for output.
void THash_SHA2_512::Finish() {
    size_t k = FCount % 128;
    FBuffer[k++] = 0x80;
    // The length field begins at byte 112. A 111-byte message gives k = 112 and just fits; a
    // 112-byte message gives k = 113 and needs a second block.
    if (k > 112) {
        std::memset(FBuffer + k, 0, 128 - k);
        Transform(FBuffer, 1);
        k = 0;
    }
    std::memset(FBuffer + k, 0, 112 - k);
    // The length field is 128 bits of bit count: the three bits a 64-bit byte count
    // loses when multiplied by 8 go into the upper half.
    PutUInt64BE(FCount >> 61, FBuffer, 112);
    PutUInt64BE(FCount << 3, FBuffer, 120);
    Transform(FBuffer, 1);
    // Must follow the last Transform, since the rounds expect native word order; after it FState
    // is fit only for copying out.
    SwapBytes64Array(FState, FState, 8);
}

// The SHA-512 variants share this method, and GetHashSize sets how many leading bytes each
// returns.
TBytes THash_SHA2_512::HashFinal() {
    Finish();
    return DigestBytes(FState, GetHashSize());
}

// ======================================================================== BLAKE2b

THash_Blake2b::THash_Blake2b() {
    // Initialize starts the chaining value from FIV and Compress mixes it into every block, so it
    // must stay the same throughout a message.
    std::memcpy(FIV, Blake2bIV, sizeof(FIV));
}

THash_Blake2b::~THash_Blake2b() {
    SecureZero(FBuffer, sizeof(FBuffer));
    SecureZero(FH, sizeof(FH));
}

// Folds the digest size, fanout 1 and depth 1 into the first word, as BLAKE2b requires for
// sequential hashing; a 32-byte digest XORs in 0x01010020. The digest size is thus part of the
// hash, and a shorter digest is not a prefix of a longer one. It also drops any key, so SetKey has
// to be called afterwards.
void THash_Blake2b::Initialize() {
    std::memcpy(FH, FIV, sizeof(FH));
    FH[0] ^= 0x01010000u ^ static_cast<uint64_t>(FDigestSize);
    FCount = 0;
    FBufferLen = 0;
    std::memset(FBuffer, 0, sizeof(FBuffer));
}

// Accepts 1 to 64 bytes, the size of the chaining value. The size enters the first state word, so
// the hash restarts, and data or a key given earlier is lost.
void THash_Blake2b::SetDigestSize(int32_t size) {
    if (size < 1 || size > 64)
        throw Exception(HxConsts::SInvalidInputArgs);
    FDigestSize = size;
    Initialize();
}

// Call it once, right after Initialize or SetDigestSize and before any data: it overwrites the
// buffer and the count, and XORs into a word that a second call would alter again.
void THash_Blake2b::SetKey(const TBytes& key) {
    if (key.size() > 64)
        throw Exception(HxConsts::SInvalidInputArgs);
    // An empty key leaves the plain unkeyed hash; no key block is added.
    if (key.empty())
        return;
    // The key length goes into the second byte of the first word. With a 32-byte key and a 32-byte
    // digest, the total XORed in is 0x01012020.
    FH[0] ^= static_cast<uint64_t>(key.size()) << 8;
    std::memset(FBuffer, 0, sizeof(FBuffer));
    std::memcpy(FBuffer, key.data(), key.size());
    // The zero-padded key counts as a full first block, but it stays buffered: if no data follows,
    // it is the last block and must be compressed with the final flag.
    FBufferLen = 128;
    FCount = 128;
}

// Mixes two message words into four state words, with additions modulo 2^64. Each line uses the
// result of the one before, so their order is fixed.
#define BLAKE2B_G(a, b, c, d, x, y)                                                                          \
    do {                                                                                                     \
        a = a + b + (x);                                                                                     \
        d = RotateRight64(d ^ a, 32);                                                                        \
        c = c + d;                                                                                           \
        b = RotateRight64(b ^ c, 24);                                                                        \
        a = a + b + (y);                                                                                     \
        d = RotateRight64(d ^ a, 16);                                                                        \
        c = c + d;                                                                                           \
        b = RotateRight64(b ^ c, 63);                                                                        \
    } while (0)

// Folds one 128-byte block into FH. FCount must already include the block's message bytes, because
// it is mixed in here; zero padding is not counted.
void THash_Blake2b::Compress(const uint8_t* block, bool last) {
    uint64_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = GetUInt64(block, 8 * i);
    uint64_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = FH[i];
        v[i + 8] = FIV[i];
    }
    // The counter is 64 bits wide here, so its upper word (v[13]) never changes.
    v[12] ^= FCount;
    // Inverting this word marks the final block, so the same bytes give a different result when
    // more data follows.
    if (last)
        v[14] = ~v[14];
    // Each round mixes the four columns of the 4 by 4 state, then its four diagonals, taking the
    // message words in the order of the round's permutation row.
    for (int r = 0; r < 12; ++r) {
        const uint8_t* s = Blake2bSigma[r];
        BLAKE2B_G(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
        BLAKE2B_G(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
        BLAKE2B_G(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
        BLAKE2B_G(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
        BLAKE2B_G(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
        BLAKE2B_G(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
        BLAKE2B_G(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
        BLAKE2B_G(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
    }
    // Both halves of the working state are folded into the old chaining value, which carries it
    // into the next block.
    for (int i = 0; i < 8; ++i)
        FH[i] ^= v[i] ^ v[i + 8];
}

#undef BLAKE2B_G

// Unlike the other hashes here, it holds back a block even when full, since only HashFinal can
// know that it is the last.
void THash_Blake2b::HashCore(const uint8_t* data, int32_t count) {
    if (data == nullptr || count < 1)
        return;
    size_t n = static_cast<size_t>(count);
    // The last block, full or not, waits for the final compression.
    if (FBufferLen > 0 && static_cast<size_t>(FBufferLen) + n > 128) {
        // This can be 0: after SetKey the buffer is already full, so 5 bytes of data first
        // compress the key block with FCount at 128 and are then buffered themselves.
        const size_t fill = 128 - static_cast<size_t>(FBufferLen);
        std::memcpy(FBuffer + FBufferLen, data, fill);
        FCount += fill;
        Compress(FBuffer, false);
        FBufferLen = 0;
        data += fill;
        n -= fill;
    }
    // The strict comparison leaves 1 to 128 bytes over: 256 bytes into an empty buffer compress
    // one block and keep the other.
    while (n > 128) {
        FCount += 128;
        Compress(data, false);
        data += 128;
        n -= 128;
    }
    // Appends at FBufferLen because small input may join bytes already buffered. The sum is at
    // most 128, since anything larger went through the branch above and emptied the buffer.
    std::memcpy(FBuffer + FBufferLen, data, n);
    FBufferLen += static_cast<int32_t>(n);
    // Buffered bytes are counted on arrival, so a later fill adds only its own bytes and HashFinal
    // adds none.
    FCount += n;
}

// Zeros the unused part of the buffer and compresses it as the last block; an empty unkeyed
// message becomes one zero block with count 0. No byte swap is needed, as BLAKE2b digests are
// little-endian.
TBytes THash_Blake2b::HashFinal() {
    std::memset(FBuffer + FBufferLen, 0, 128 - static_cast<size_t>(FBufferLen));
    Compress(FBuffer, true);
    return DigestBytes(FH, FDigestSize);
}

} // namespace tessaly
