/*
 * XORs ChaCha20 key stream into data, picking the block kernel by path and by how many blocks are
 * left. Chacha20XorBlocks runs the widest permitted kernel first, hands the remainder to narrower
 * ones and ends with the portable loop, carrying one running counter through them all. The vector
 * kernels keep one state word per register and one block per 32-bit lane, so the rounds look like
 * the scalar ones, and a transpose afterwards puts the words back in block order. The caller's
 * state is only read.
 */
#include "crypto/QvChacha20Kernels.h"

#include "crypto/QvBitUtils.h"
#include "crypto/QvCpuFeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define TESSALY_CHACHA_VECTORS 1
// The attribute enables the wider instructions for single functions, so the rest of the file still
// runs on processors without them. Such a function may be called only once the processor is known
// to have the feature.
#define TESSALY_AVX2_TARGET __attribute__((target("avx2")))
#define TESSALY_AVX512_TARGET __attribute__((target("avx512f")))
#endif

namespace tessaly {

namespace {

constexpr size_t Block = 64;

// Uses additions, XORs and fixed rotations only, so its timing does not depend on the values. Each
// step consumes the result of the one before, so the order is part of the cipher.
inline void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    a += b;
    d = RotateLeft32(d ^ a, 16);
    c += d;
    b = RotateLeft32(b ^ c, 12);
    a += b;
    d = RotateLeft32(d ^ a, 8);
    c += d;
    b = RotateLeft32(b ^ c, 7);
}

void PortableXor(const uint32_t* state, uint8_t* data, size_t blocks) {
    uint32_t input[16];
    // Works on a copy because the counter word is stepped for each block and the caller's state
    // must stay as it was.
    for (int k = 0; k < 16; ++k)
        input[k] = state[k];
    uint32_t x[16];
    for (size_t n = 0; n < blocks; ++n) {
        for (int k = 0; k < 16; ++k)
            x[k] = input[k];
        // x goes in as a copy of input: the rounds scramble x, and the untouched input is added at
        // the end.
        Chacha20Block(x, input);
        uint8_t* p = data + Block * n;
        for (int k = 0; k < 16; ++k)
            PutUInt32(GetUInt32(p, 4 * k) ^ x[k], p, 4 * k);
        // Unsigned wrap takes 0xFFFFFFFF to 0 with no carry into word 13, which belongs to the
        // nonce.
        ++input[12];
    }
    // x still holds the last block's key stream and input holds the key itself.
    SecureZero(x, sizeof x);
    SecureZero(input, sizeof input);
}

#if defined(TESSALY_CHACHA_VECTORS)

// ---- four blocks in SSE2 registers: register k holds word k of every block

template <int N> inline __m128i Rotl128(__m128i v) {
    // The shift counts are compile-time constants, and N must lie in 1 to 31. With N = 8,
    // 0x12345678 gives 0x34567800 | 0x12 = 0x34567812.
    return _mm_or_si128(_mm_slli_epi32(v, N), _mm_srli_epi32(v, 32 - N));
}

// One call does the same quarter round for four blocks, since each lane belongs to a different
// block and lanes never mix.
inline void QuarterRound128(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    a = _mm_add_epi32(a, b);
    d = Rotl128<16>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d);
    b = Rotl128<12>(_mm_xor_si128(b, c));
    a = _mm_add_epi32(a, b);
    d = Rotl128<8>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d);
    b = Rotl128<7>(_mm_xor_si128(b, c));
}

// Words g .. g + 3 of four blocks, one block per register after the transpose, XORed
// into bytes 16g .. 16g + 15 of each block.
inline void XorGroup128(const __m128i* v, uint8_t* data, int g) {
    // The first unpack pairs words: t0 is g and g + 1 of block 0, then of block 1; t1 is the same
    // for g + 2 and g + 3. Joining their low 64-bit halves gives block 0's four words in order,
    // the high halves give block 1's, and t2 and t3 serve blocks 2 and 3.
    const __m128i t0 = _mm_unpacklo_epi32(v[g], v[g + 1]);
    const __m128i t1 = _mm_unpacklo_epi32(v[g + 2], v[g + 3]);
    const __m128i t2 = _mm_unpackhi_epi32(v[g], v[g + 1]);
    const __m128i t3 = _mm_unpackhi_epi32(v[g + 2], v[g + 3]);
    const __m128i out[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1),
                            _mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)};
    for (int b = 0; b < 4; ++b) {
        // 4 * g turns a word index into a byte offset: block 2 with g = 8 lands at 128 + 32 = 160.
        auto* p = reinterpret_cast<__m128i*>(data + Block * b + 4 * g);
        _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), out[b]));
    }
}

void Sse2Xor4(const uint32_t* state, uint32_t counter, uint8_t* data) {
    __m128i in[16], v[16];
    for (int k = 0; k < 16; ++k)
        in[k] = _mm_set1_epi32(static_cast<int>(state[k]));
    // Replaces the broadcast state[12] with the running counter, which is ahead of it once earlier
    // blocks are done. Lanes get counter + 0 to counter + 3, each wrapping on its own at 2^32.
    in[12] = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(counter)), _mm_setr_epi32(0, 1, 2, 3));
    for (int k = 0; k < 16; ++k)
        v[k] = in[k];
    // Each pass is two rounds, four quarter rounds on columns and then four on diagonals, so ten
    // passes make twenty. With one word per register a diagonal is just another choice of
    // registers and needs no shuffling.
    for (int round = 0; round < 10; ++round) {
        QuarterRound128(v[0], v[4], v[8], v[12]);
        QuarterRound128(v[1], v[5], v[9], v[13]);
        QuarterRound128(v[2], v[6], v[10], v[14]);
        QuarterRound128(v[3], v[7], v[11], v[15]);
        QuarterRound128(v[0], v[5], v[10], v[15]);
        QuarterRound128(v[1], v[6], v[11], v[12]);
        QuarterRound128(v[2], v[7], v[8], v[13]);
        QuarterRound128(v[3], v[4], v[9], v[14]);
    }
    // Adding the input back is what stops the rounds from being run backwards from the key stream
    // to the key; it has to use the same per-lane counters, hence in and not state.
    for (int k = 0; k < 16; ++k)
        v[k] = _mm_add_epi32(v[k], in[k]);
    for (int g = 0; g < 16; g += 4)
        XorGroup128(v, data, g);
    for (int k = 0; k < 16; ++k)
        v[k] = _mm_setzero_si128();
}

// ---- eight blocks in AVX2 registers: lane j of register k is word k of block j

template <int N> TESSALY_AVX2_TARGET inline __m256i Rotl256(__m256i v) {
    return _mm256_or_si256(_mm256_slli_epi32(v, N), _mm256_srli_epi32(v, 32 - N));
}

// Rotations by whole bytes as byte shuffles.
TESSALY_AVX2_TARGET inline __m256i Rotl256By16(__m256i v) {
    // Entry i names the source byte for result byte i, so 0x12345678, stored as 78 56 34 12,
    // becomes 34 12 78 56, which is 0x56781234. The shuffle works within each 128-bit half, so the
    // sixteen indices appear twice.
    const __m256i m = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                                       4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(v, m);
}

TESSALY_AVX2_TARGET inline __m256i Rotl256By8(__m256i v) {
    // Each word's top byte moves to the bottom and the others move up one: 0x12345678 becomes
    // 0x34567812.
    const __m256i m = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4,
                                       5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(v, m);
}

TESSALY_AVX2_TARGET inline void QuarterRound256(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    a = _mm256_add_epi32(a, b);
    d = Rotl256By16(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d);
    // Rotations by 12 and 7 are not whole bytes, so they need the two shifts and the OR.
    b = Rotl256<12>(_mm256_xor_si256(b, c));
    a = _mm256_add_epi32(a, b);
    d = Rotl256By8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d);
    b = Rotl256<7>(_mm256_xor_si256(b, c));
}

// After the in-lane transpose of words g .. g + 3, register b holds those words of
// block b in its low half and of block b + 4 in its high half.
TESSALY_AVX2_TARGET inline void Transpose256(const __m256i* v, int g, __m256i* out) {
    // The 256-bit unpacks act on each 128-bit half separately, so the result is two 4 x 4
    // transposes side by side, for blocks 0 to 3 and 4 to 7. Avx2Xor8 must still bring the halves
    // together.
    const __m256i t0 = _mm256_unpacklo_epi32(v[g], v[g + 1]);
    const __m256i t1 = _mm256_unpacklo_epi32(v[g + 2], v[g + 3]);
    const __m256i t2 = _mm256_unpackhi_epi32(v[g], v[g + 1]);
    const __m256i t3 = _mm256_unpackhi_epi32(v[g + 2], v[g + 3]);
    out[0] = _mm256_unpacklo_epi64(t0, t1);
    out[1] = _mm256_unpackhi_epi64(t0, t1);
    out[2] = _mm256_unpacklo_epi64(t2, t3);
    out[3] = _mm256_unpackhi_epi64(t2, t3);
}

TESSALY_AVX2_TARGET inline void Xor256(uint8_t* p, __m256i v) {
    auto* q = reinterpret_cast<__m256i*>(p);
    _mm256_storeu_si256(q, _mm256_xor_si256(_mm256_loadu_si256(q), v));
}

TESSALY_AVX2_TARGET void Avx2Xor8(const uint32_t* state, uint32_t counter, uint8_t* data) {
    __m256i in[16], v[16];
    for (int k = 0; k < 16; ++k)
        in[k] = _mm256_set1_epi32(static_cast<int>(state[k]));
    // A start of 0xFFFFFFFE gives lanes 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 and so on, the same wrap as
    // the portable loop.
    in[12] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(counter)),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    for (int k = 0; k < 16; ++k)
        v[k] = in[k];
    for (int round = 0; round < 10; ++round) {
        QuarterRound256(v[0], v[4], v[8], v[12]);
        QuarterRound256(v[1], v[5], v[9], v[13]);
        QuarterRound256(v[2], v[6], v[10], v[14]);
        QuarterRound256(v[3], v[7], v[11], v[15]);
        QuarterRound256(v[0], v[5], v[10], v[15]);
        QuarterRound256(v[1], v[6], v[11], v[12]);
        QuarterRound256(v[2], v[7], v[8], v[13]);
        QuarterRound256(v[3], v[4], v[9], v[14]);
    }
    for (int k = 0; k < 16; ++k)
        v[k] = _mm256_add_epi32(v[k], in[k]);
    // a, b, c and d cover bytes 0-15, 16-31, 32-47 and 48-63 of each block.
    __m256i a[4], b[4], c[4], d[4];
    Transpose256(v, 0, a);
    Transpose256(v, 4, b);
    Transpose256(v, 8, c);
    Transpose256(v, 12, d);
    for (int k = 0; k < 4; ++k) {
        // Block k: the low halves; block k + 4: the high halves.
        uint8_t* lo = data + Block * k;
        uint8_t* hi = data + Block * (k + 4);
        // Selector 0x20 joins the low halves of its two operands and 0x31 the high halves. For k =
        // 1 the first two XORs therefore finish block 1 and the last two block 5.
        Xor256(lo, _mm256_permute2x128_si256(a[k], b[k], 0x20));
        Xor256(lo + 32, _mm256_permute2x128_si256(c[k], d[k], 0x20));
        Xor256(hi, _mm256_permute2x128_si256(a[k], b[k], 0x31));
        Xor256(hi + 32, _mm256_permute2x128_si256(c[k], d[k], 0x31));
    }
    for (int k = 0; k < 16; ++k)
        v[k] = _mm256_setzero_si256();
    for (int k = 0; k < 4; ++k)
        a[k] = b[k] = c[k] = d[k] = _mm256_setzero_si256();
    // Clears the upper register halves so that the SSE2 code that may run next does not pay for
    // mixing them with legacy SSE instructions.
    _mm256_zeroupper();
}

// ---- sixteen blocks in AVX-512 registers: lane j of register k is word k of block j

TESSALY_AVX512_TARGET inline void QuarterRound512(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    a = _mm512_add_epi32(a, b);
    // AVX-512F has a rotate instruction for 32-bit lanes, so neither shift pairs nor byte shuffles
    // are needed here.
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16);
    c = _mm512_add_epi32(c, d);
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12);
    a = _mm512_add_epi32(a, b);
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);
    c = _mm512_add_epi32(c, d);
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);
}

// After the in-lane transpose of words g .. g + 3, 128-bit lane L of register b holds
// those words of block b + 4L.
TESSALY_AVX512_TARGET inline void Transpose512(const __m512i* v, int g, __m512i* out) {
    // The unpacks stay within 128-bit lanes, giving four separate 4 x 4 transposes. Avx512Xor16
    // collects the lanes of each block afterwards.
    const __m512i t0 = _mm512_unpacklo_epi32(v[g], v[g + 1]);
    const __m512i t1 = _mm512_unpacklo_epi32(v[g + 2], v[g + 3]);
    const __m512i t2 = _mm512_unpackhi_epi32(v[g], v[g + 1]);
    const __m512i t3 = _mm512_unpackhi_epi32(v[g + 2], v[g + 3]);
    out[0] = _mm512_unpacklo_epi64(t0, t1);
    out[1] = _mm512_unpackhi_epi64(t0, t1);
    out[2] = _mm512_unpacklo_epi64(t2, t3);
    out[3] = _mm512_unpackhi_epi64(t2, t3);
}

TESSALY_AVX512_TARGET inline void Xor512(uint8_t* p, __m512i v) {
    _mm512_storeu_si512(p, _mm512_xor_si512(_mm512_loadu_si512(p), v));
}

TESSALY_AVX512_TARGET void Avx512Xor16(const uint32_t* state, uint32_t counter, uint8_t* data) {
    __m512i in[16], v[16];
    for (int k = 0; k < 16; ++k)
        in[k] = _mm512_set1_epi32(static_cast<int>(state[k]));
    // Sixteen lanes take sixteen consecutive counters, so the caller must advance its counter by
    // 16 after each call.
    in[12] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(counter)),
                              _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    for (int k = 0; k < 16; ++k)
        v[k] = in[k];
    for (int round = 0; round < 10; ++round) {
        QuarterRound512(v[0], v[4], v[8], v[12]);
        QuarterRound512(v[1], v[5], v[9], v[13]);
        QuarterRound512(v[2], v[6], v[10], v[14]);
        QuarterRound512(v[3], v[7], v[11], v[15]);
        QuarterRound512(v[0], v[5], v[10], v[15]);
        QuarterRound512(v[1], v[6], v[11], v[12]);
        QuarterRound512(v[2], v[7], v[8], v[13]);
        QuarterRound512(v[3], v[4], v[9], v[14]);
    }
    for (int k = 0; k < 16; ++k)
        v[k] = _mm512_add_epi32(v[k], in[k]);
    __m512i a[4], b[4], c[4], d[4];
    Transpose512(v, 0, a);
    Transpose512(v, 4, b);
    Transpose512(v, 8, c);
    Transpose512(v, 12, d);
    for (int k = 0; k < 4; ++k) {
        // Lane L of a, b, c and d holds bytes 0-15, 16-31, 32-47 and 48-63 of block
        // k + 4L: a 4 x 4 transpose of lanes gives each block whole.
        const __m512i ab01 = _mm512_shuffle_i32x4(a[k], b[k], _MM_SHUFFLE(1, 0, 1, 0));
        // Writing a0 for lane 0 of a[k], ab01 is a0 a1 b0 b1 and cd01 is c0 c1 d0 d1; ab23 and
        // cd23 hold lanes 2 and 3 in the same way.
        const __m512i cd01 = _mm512_shuffle_i32x4(c[k], d[k], _MM_SHUFFLE(1, 0, 1, 0));
        const __m512i ab23 = _mm512_shuffle_i32x4(a[k], b[k], _MM_SHUFFLE(3, 2, 3, 2));
        const __m512i cd23 = _mm512_shuffle_i32x4(c[k], d[k], _MM_SHUFFLE(3, 2, 3, 2));
        // Selector (2, 0, 2, 0) takes lanes 0 and 2 of each operand, giving a0 b0 c0 d0, the 64
        // bytes of block k. Selector (3, 1, 3, 1) takes lanes 1 and 3, giving a1 b1 c1 d1 for
        // block k + 4.
        Xor512(data + Block * k, _mm512_shuffle_i32x4(ab01, cd01, _MM_SHUFFLE(2, 0, 2, 0)));
        Xor512(data + Block * (k + 4), _mm512_shuffle_i32x4(ab01, cd01, _MM_SHUFFLE(3, 1, 3, 1)));
        Xor512(data + Block * (k + 8), _mm512_shuffle_i32x4(ab23, cd23, _MM_SHUFFLE(2, 0, 2, 0)));
        Xor512(data + Block * (k + 12), _mm512_shuffle_i32x4(ab23, cd23, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    for (int k = 0; k < 16; ++k)
        v[k] = _mm512_setzero_si512();
    for (int k = 0; k < 4; ++k)
        a[k] = b[k] = c[k] = d[k] = _mm512_setzero_si512();
    _mm256_zeroupper();
}

#endif

} // namespace

// x must start as a copy of state and be a separate array: were they the same, the closing
// addition would double the scrambled words instead of adding the input.
void Chacha20Block(uint32_t* x, const uint32_t* state) {
    for (int round = 0; round < 10; ++round) {
        QuarterRound(x[0], x[4], x[8], x[12]);
        QuarterRound(x[1], x[5], x[9], x[13]);
        QuarterRound(x[2], x[6], x[10], x[14]);
        QuarterRound(x[3], x[7], x[11], x[15]);
        // The diagonals: each quarter round takes one word from every row and column, so a change
        // in one column reaches the others.
        QuarterRound(x[0], x[5], x[10], x[15]);
        QuarterRound(x[1], x[6], x[11], x[12]);
        QuarterRound(x[2], x[7], x[8], x[13]);
        QuarterRound(x[3], x[4], x[9], x[14]);
    }
    for (int k = 0; k < 16; ++k)
        x[k] += state[k];
}

TChacha20Path Chacha20PathInForce() {
    const TCpuFeatures features = CpuFeatures();
    // Tested from widest to narrowest, so the first hit is the answer.
    if (features.Has(cfAVX512))
        return cpAVX512;
    if (features.Has(cfAVX2))
        return cpAVX2;
    if (features.Has(cfSSE2))
        return cpSSE2;
    return cpPortable;
}

void Chacha20XorBlocks(TChacha20Path path, const uint32_t* state, uint8_t* data, size_t blocks) {
    // Kept apart from state because every kernel takes its starting counter as an argument. It
    // must move in step with done, or two runs of blocks would share key stream.
    uint32_t counter = state[12];
    size_t done = 0;
#if defined(TESSALY_CHACHA_VECTORS)
    if (path == cpAVX512) {
        // done never exceeds blocks, so the unsigned subtraction cannot wrap. On this path 31
        // blocks split into 16, then 8, then 4, with 3 left for the portable loop.
        for (; blocks - done >= 16; done += 16, counter += 16)
            Avx512Xor16(state, counter, data + Block * done);
    }
    // AVX-512 is taken only where AVX2 is there too.
    if (path == cpAVX2 || path == cpAVX512) {
        for (; blocks - done >= 8; done += 8, counter += 8)
            Avx2Xor8(state, counter, data + Block * done);
    }
    if (path != cpPortable) {
        for (; blocks - done >= 4; done += 4, counter += 4)
            Sse2Xor4(state, counter, data + Block * done);
    }
#else
    (void)path;
#endif
    // After a vector path at most three blocks remain; on the portable path this handles the whole
    // run.
    if (done < blocks) {
        uint32_t rest[16];
        for (int k = 0; k < 16; ++k)
            rest[k] = state[k];
        // PortableXor counts from word 12, and leaving state[12] there would repeat the key stream
        // of the first blocks.
        rest[12] = counter;
        PortableXor(rest, data + Block * done, blocks - done);
        SecureZero(rest, sizeof rest);
    }
}

} // namespace tessaly
