/*
 * Compresses whole 64-byte blocks into a SHA-1 or SHA-256 state with the x86 SHA instructions.
 * Each function rearranges the state words into the lane order the instructions want, loops over
 * the blocks, and restores host order once at the end. Within a block, four vectors m0 to m3 form
 * a rolling window of 16 schedule words, and each group macro runs four rounds while preparing
 * later words in place. Padding, length and buffering are left to the caller. On other processors
 * both functions abort.
 */
#include "crypto/QvHashShaNi.h"

#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Enables these instruction sets per function, so the rest of the program need not be built for
// them. Load carries the same target so that it can be inlined into both transforms.
#define TESSALY_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#endif

namespace tessaly {

#if defined(TESSALY_SHA_TARGET)

namespace {

TESSALY_SHA_TARGET inline __m128i Load(const void* p) {
    // Unaligned load: message pointers and state arrays need no 16-byte alignment.
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

} // namespace

// Four SHA-256 rounds over the message vector `cur`; between the two double rounds
// the schedule produces the vector after `cur` (sha256msg2) and starts the one three
// vectors ahead (sha256msg1), as long as the 64 words need them.
#define SHA256_GROUP(g, cur, prev, next)                                                                     \
    msg = _mm_add_epi32(cur, Load(QvHashTables::SHA256K + 4 * (g)));                                         \
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                                     \
    if ((g) >= 3 && (g) <= 14)                                                                               \
        next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4)), cur);                \
    msg = _mm_shuffle_epi32(msg, 0x0E);                                                                      \
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);                                                     \
    if ((g) >= 1 && (g) <= 12)                                                                               \
        prev = _mm_sha256msg1_epu32(prev, cur);

TESSALY_SHA_TARGET void Sha256TransformShaNi(uint32_t* state, const uint8_t* data, size_t blocks) {
    // Reverses the bytes inside each 32-bit word but keeps the word order: bytes 61 62 63 80
    // become 0x61626380 in lane 0.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The instructions keep the state as ABEF and CDGH.
    __m128i tmp = _mm_shuffle_epi32(Load(state), 0xB1);
    // From low lane to high, tmp holds b a d c and state1 becomes h g f e. The next two steps pick
    // f e b a for state0 and h g d c for state1; state0 must be built first, because the blend
    // overwrites state1.
    __m128i state1 = _mm_shuffle_epi32(Load(state + 4), 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);

    // With blocks at 0 the loop is skipped and the two rearrangements cancel out, leaving the
    // state unchanged.
    for (; blocks > 0; --blocks, data += 64) {
        // The state before the block is added back after its 64 rounds.
        const __m128i abefSave = state0;
        const __m128i cdghSave = state1;
        __m128i msg;
        __m128i m0 = _mm_shuffle_epi8(Load(data), byteSwap);
        __m128i m1 = _mm_shuffle_epi8(Load(data + 16), byteSwap);
        __m128i m2 = _mm_shuffle_epi8(Load(data + 32), byteSwap);
        __m128i m3 = _mm_shuffle_epi8(Load(data + 48), byteSwap);
        // The vector arguments rotate by one each group. Words 16-19 show the schedule: group 1
        // applies sha256msg1 to m0, and group 3 adds words 9-12, taken across m2 and m3, and
        // finishes with sha256msg2. That addition reads prev before the same group's sha256msg1
        // changes it, so the macro's order matters. Each double round returns the new ABEF while
        // the old one serves as CDGH, so after two of them state0 is ABEF again.
        SHA256_GROUP(0, m0, m3, m1)
        SHA256_GROUP(1, m1, m0, m2)
        SHA256_GROUP(2, m2, m1, m3)
        SHA256_GROUP(3, m3, m2, m0)
        SHA256_GROUP(4, m0, m3, m1)
        SHA256_GROUP(5, m1, m0, m2)
        SHA256_GROUP(6, m2, m1, m3)
        SHA256_GROUP(7, m3, m2, m0)
        SHA256_GROUP(8, m0, m3, m1)
        SHA256_GROUP(9, m1, m0, m2)
        SHA256_GROUP(10, m2, m1, m3)
        SHA256_GROUP(11, m3, m2, m0)
        SHA256_GROUP(12, m0, m3, m1)
        SHA256_GROUP(13, m1, m0, m2)
        SHA256_GROUP(14, m2, m1, m3)
        SHA256_GROUP(15, m3, m2, m0)
        state0 = _mm_add_epi32(state0, abefSave);
        state1 = _mm_add_epi32(state1, cdghSave);
    }

    // Undoes the opening rearrangement: tmp becomes a b e f and state1 g h c d, which combine into
    // a b c d and e f g h. The blend must read state1 before the last shuffle replaces it.
    tmp = _mm_shuffle_epi32(state0, 0x1B);
    state1 = _mm_shuffle_epi32(state1, 0xB1);
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);
    state1 = _mm_alignr_epi8(state1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

#undef SHA256_GROUP

// Four SHA-1 rounds over `cur` with the round function of group g / 5; e1 takes the
// next E while e0 is consumed. The schedule finishes the next vector (sha1msg2),
// starts the one three ahead (sha1msg1) and folds `cur` into the one two ahead.
#define SHA1_GROUP(g, e0, e1, cur, next, prev1, prev2)                                                       \
    e0 = _mm_sha1nexte_epu32(e0, cur);                                                                       \
    e1 = abcd;                                                                                               \
    if ((g) >= 3 && (g) <= 18)                                                                               \
        next = _mm_sha1msg2_epu32(next, cur);                                                                \
    abcd = _mm_sha1rnds4_epu32(abcd, e0, (g) / 5);                                                           \
    if ((g) >= 1 && (g) <= 16)                                                                               \
        prev1 = _mm_sha1msg1_epu32(prev1, cur);                                                              \
    if ((g) >= 2 && (g) <= 17)                                                                               \
        prev2 = _mm_xor_si128(prev2, cur);

TESSALY_SHA_TARGET void Sha1TransformShaNi(uint32_t* state, const uint8_t* data, size_t blocks) {
    // Reverses all 16 bytes, unlike the SHA-256 mask: words become host order and the first
    // message word lands in the highest lane, where the SHA-1 instructions expect it.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(Load(state), 0x1B);
    // E sits in the highest lane above three zeros, so adding a message vector changes only its
    // first word.
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    __m128i e1;

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcdSave = abcd;
        // The lower lanes of eSave are zero for every block, since sha1nexte at the end of the
        // loop passes them through from here.
        const __m128i eSave = e0;
        __m128i m0 = _mm_shuffle_epi8(Load(data), byteSwap);
        __m128i m1 = _mm_shuffle_epi8(Load(data + 16), byteSwap);
        __m128i m2 = _mm_shuffle_epi8(Load(data + 32), byteSwap);
        __m128i m3 = _mm_shuffle_epi8(Load(data + 48), byteSwap);

        // Group 0 stands apart because E is available directly and is simply added. Later groups
        // derive it with sha1nexte, which rotates the A of four rounds earlier left by 30.
        e0 = _mm_add_epi32(e0, m0);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        // e0 and e1 swap roles each group, one being consumed while the other saves abcd for the
        // next E. Words 16-19 are built in m0 over three groups: sha1msg1 in group 1, the XOR with
        // m2 in group 2, sha1msg2 in group 3. The last vector, words 76-79, takes the same steps
        // in groups 16, 17 and 18, hence the three different upper limits in the macro.
        SHA1_GROUP(1, e1, e0, m1, m2, m0, m3)
        SHA1_GROUP(2, e0, e1, m2, m3, m1, m0)
        SHA1_GROUP(3, e1, e0, m3, m0, m2, m1)
        SHA1_GROUP(4, e0, e1, m0, m1, m3, m2)
        SHA1_GROUP(5, e1, e0, m1, m2, m0, m3)
        SHA1_GROUP(6, e0, e1, m2, m3, m1, m0)
        SHA1_GROUP(7, e1, e0, m3, m0, m2, m1)
        SHA1_GROUP(8, e0, e1, m0, m1, m3, m2)
        SHA1_GROUP(9, e1, e0, m1, m2, m0, m3)
        SHA1_GROUP(10, e0, e1, m2, m3, m1, m0)
        SHA1_GROUP(11, e1, e0, m3, m0, m2, m1)
        SHA1_GROUP(12, e0, e1, m0, m1, m3, m2)
        SHA1_GROUP(13, e1, e0, m1, m2, m0, m3)
        SHA1_GROUP(14, e0, e1, m2, m3, m1, m0)
        SHA1_GROUP(15, e1, e0, m3, m0, m2, m1)
        SHA1_GROUP(16, e0, e1, m0, m1, m3, m2)
        SHA1_GROUP(17, e1, e0, m1, m2, m0, m3)
        SHA1_GROUP(18, e0, e1, m2, m3, m1, m0)
        SHA1_GROUP(19, e1, e0, m3, m0, m2, m1)

        e0 = _mm_sha1nexte_epu32(e0, eSave);
        // E has already had its addition: sha1nexte rotated the A saved before group 19 and added
        // eSave in one step.
        abcd = _mm_add_epi32(abcd, abcdSave);
    }

    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    // Lane 3 is the only one of e0 that holds state.
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHA1_GROUP

#else

// Never reached: the feature record has no cfSHA on these processors.
void Sha1TransformShaNi(uint32_t*, const uint8_t*, size_t) {
    // Returning would leave the state uncompressed and give a wrong digest; abort ends the process
    // instead.
    std::abort();
}
void Sha256TransformShaNi(uint32_t*, const uint8_t*, size_t) {
    std::abort();
}

#endif

} // namespace tessaly
