/*
 * Runs AES in ECB, CBC, counter and GCM form, and GHASH, on the processor's AES and carry-less
 * multiply instructions. Bulk work goes eight blocks at a time and the remainder singly, except
 * CBC encryption, where each block needs the one before. Data is transformed in place; the
 * chaining value, counter and hash accumulator are loaded at entry and stored at exit, so a
 * message can be continued over several calls. The GHASH paths need the table of key powers that
 * GHashClmulInit fills. On other processors the same functions abort.
 */
#include "crypto/QvAesNi.h"

#include <cstdlib>

#include "crypto/QvBitUtils.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Enables the instructions for single functions, so the rest of the program can be built for older
// processors. The small helpers carry it too, since they must match their callers to be inlined.
#define TESSALY_AES_TARGET __attribute__((target("aes,pclmul,sse4.1,ssse3")))
#endif

namespace tessaly {

#if defined(TESSALY_AES_TARGET)

namespace {

// Blocks handed to the instructions together: enough independent work to cover the
// latency of a round while the previous rounds are still in flight.
constexpr size_t Lanes = 8;

struct TRoundKeys {
    // One key for the initial XOR and one per round, so 15 suffice for the 14 rounds of AES-256.
    __m128i K[15];
    int32_t Rounds;
};

TESSALY_AES_TARGET inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

TESSALY_AES_TARGET inline void Store(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

TESSALY_AES_TARGET inline void LoadKeys(const uint8_t* keys, int32_t rounds, TRoundKeys& k) {
    k.Rounds = rounds;
    // Reads rounds + 1 keys of 16 bytes, which is 176 bytes for 10 rounds.
    for (int32_t i = 0; i <= rounds; ++i)
        k.K[i] = Load(keys + 16 * i);
}

template <size_t N> TESSALY_AES_TARGET inline void EncryptN(__m128i* b, const TRoundKeys& k) {
    for (size_t j = 0; j < N; ++j)
        b[j] = _mm_xor_si128(b[j], k.K[0]);
    for (int32_t r = 1; r < k.Rounds; ++r) {
        const __m128i key = k.K[r];
        for (size_t j = 0; j < N; ++j)
            b[j] = _mm_aesenc_si128(b[j], key);
    }
    // The last AES round has no MixColumns step and so needs its own instruction outside the loop.
    for (size_t j = 0; j < N; ++j)
        b[j] = _mm_aesenclast_si128(b[j], k.K[k.Rounds]);
}

// The decryption keys are used from the last to the first.
template <size_t N> TESSALY_AES_TARGET inline void DecryptN(__m128i* b, const TRoundKeys& k) {
    // The aesdec instruction expects the inner round keys already passed through InvMixColumns, so
    // the encryption schedule cannot be used here as it stands.
    for (size_t j = 0; j < N; ++j)
        b[j] = _mm_xor_si128(b[j], k.K[k.Rounds]);
    for (int32_t r = k.Rounds - 1; r > 0; --r) {
        const __m128i key = k.K[r];
        for (size_t j = 0; j < N; ++j)
            b[j] = _mm_aesdec_si128(b[j], key);
    }
    for (size_t j = 0; j < N; ++j)
        b[j] = _mm_aesdeclast_si128(b[j], k.K[0]);
}

// A big-endian counter block as two words.
struct TCounter {
    uint64_t Hi;
    uint64_t Lo;
    bool Gcm;

    TCounter(const uint8_t* p, bool gcm) : Hi(GetUInt64BE(p, 0)), Lo(GetUInt64BE(p, 8)), Gcm(gcm) {}
    void Save(uint8_t* p) const {
        PutUInt64BE(Hi, p, 0);
        PutUInt64BE(Lo, p, 8);
    }
    void Step() {
        if (Gcm) {
            // GCM counts in the last 32 bits only and never carries beyond them: a Lo of
            // 00000001FFFFFFFF steps to 0000000100000000. The plain mode below counts over all 128
            // bits.
            Lo = (Lo & 0xFFFFFFFF00000000ull) | ((Lo + 1) & 0xFFFFFFFFull);
        } else if (++Lo == 0) {
            ++Hi;
        }
    }
    __m128i Block() const {
        // The first argument is the upper half, so Lo lands in bytes 8 to 15. The swaps make the
        // register hold the same byte order that Save writes.
        return _mm_set_epi64x(static_cast<long long>(SwapBytes64(Lo)),
                              static_cast<long long>(SwapBytes64(Hi)));
    }
};

// ---- GHASH
//
// A block reversed byte for byte is, as a 128-bit integer, the block's polynomial with
// its bits reversed: the form in which carry-less products need only a one-bit shift.

TESSALY_AES_TARGET inline __m128i Reverse(__m128i x) {
    // The arguments run from byte 15 down to byte 0, so result byte 0 is source byte 15. The
    // reversal undoes itself, which is why it serves on the way in and out.
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// A 256-bit carry-less product in parts: Lo starts at bit 0, Mid at bit 64 and Hi at bit 128. Left
// unreduced, several products can be summed by XOR and share one reduction.
struct TProduct {
    __m128i Lo;
    __m128i Mid;
    __m128i Hi;
};

TESSALY_AES_TARGET inline TProduct ZeroProduct() {
    return {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
}

TESSALY_AES_TARGET inline void MulAdd(TProduct& p, __m128i a, __m128i h) {
    // The selector picks the halves: 0x00 multiplies the low ones, 0x11 the high ones, and 0x01
    // and 0x10 give the two cross products.
    p.Lo = _mm_xor_si128(p.Lo, _mm_clmulepi64_si128(a, h, 0x00));
    p.Hi = _mm_xor_si128(p.Hi, _mm_clmulepi64_si128(a, h, 0x11));
    p.Mid = _mm_xor_si128(p.Mid,
                          _mm_xor_si128(_mm_clmulepi64_si128(a, h, 0x01), _mm_clmulepi64_si128(a, h, 0x10)));
}

// 128-bit shift right by s (1 to 63).
template <int S> TESSALY_AES_TARGET inline __m128i ShiftRight128(__m128i x) {
    // SSE shifts each 64-bit half separately, so the bits leaving the upper half are brought down
    // by hand. Bits leaving the lower half are lost here; Reduce gathers them beforehand as spill.
    return _mm_or_si128(_mm_srli_epi64(x, S), _mm_slli_epi64(_mm_srli_si128(x, 8), 64 - S));
}

// The 256-bit sum of products shifted left by one, then x^128 = x^7 + x^2 + x + 1
// folds its low half into the high half; the few terms that folding pushes past
// x^127 fold once more.
TESSALY_AES_TARGET inline __m128i Reduce(const TProduct& p) {
    // Mid straddles the middle: its low half belongs to the top of lo, its high half to the bottom
    // of hi.
    __m128i lo = _mm_xor_si128(p.Lo, _mm_slli_si128(p.Mid, 8));
    __m128i hi = _mm_xor_si128(p.Hi, _mm_srli_si128(p.Mid, 8));
    // These are the bits that the one-bit shift moves across 64-bit borders. Nothing is lost at
    // the top, because a product of two 128-bit polynomials has degree 254 at most.
    const __m128i loCarry = _mm_srli_epi64(lo, 63);
    const __m128i hiCarry = _mm_srli_epi64(hi, 63);
    lo = _mm_or_si128(_mm_slli_epi64(lo, 1), _mm_slli_si128(loCarry, 8));
    hi = _mm_or_si128(_mm_or_si128(_mm_slli_epi64(hi, 1), _mm_slli_si128(hiCarry, 8)),
                      _mm_srli_si128(loCarry, 8));
    // The left shifts are 64 - 1, 64 - 2 and 64 - 7: they catch what the right shifts by 1, 2 and
    // 7 below would drop. Only the low word's share is used, and it must join lo before the fold.
    const __m128i spill =
        _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(lo, 63), _mm_slli_epi64(lo, 62)), _mm_slli_epi64(lo, 57));
    lo = _mm_xor_si128(lo, _mm_slli_si128(spill, 8));
    // With the bits reversed, multiplying by x^k is a right shift by k, so the terms 1, x, x^2 and
    // x^7 become shifts by 0, 1, 2 and 7.
    hi = _mm_xor_si128(hi, lo);
    hi = _mm_xor_si128(hi, ShiftRight128<1>(lo));
    hi = _mm_xor_si128(hi, ShiftRight128<2>(lo));
    return _mm_xor_si128(hi, ShiftRight128<7>(lo));
}

TESSALY_AES_TARGET inline __m128i Power(const uint8_t* powers, size_t exponent) {
    // The table begins with H^1 at offset 0, so the exponent must be at least 1.
    return Load(powers + 16 * (exponent - 1));
}

// x := (x XOR b0) H^n + b1 H^(n-1) + ... + b(n-1) H with one reduction.
template <size_t N>
TESSALY_AES_TARGET inline __m128i GHashN(__m128i x, const __m128i* b, const uint8_t* powers) {
    TProduct p = ZeroProduct();
    // Only the first block takes the accumulator. With N = 8 it is multiplied by H^8 and the last
    // block by H, which equals eight single steps.
    MulAdd(p, _mm_xor_si128(x, Reverse(b[0])), Power(powers, N));
    for (size_t j = 1; j < N; ++j)
        MulAdd(p, Reverse(b[j]), Power(powers, N - j));
    return Reduce(p);
}

} // namespace

namespace {

template <bool Decrypt>
TESSALY_AES_TARGET inline void Ecb(const uint8_t* keys, int32_t rounds, uint8_t* data, size_t blocks) {
    TRoundKeys k;
    LoadKeys(keys, rounds, k);
    // For 19 blocks this loop runs twice and the single loop below three times.
    for (; blocks >= Lanes; blocks -= Lanes, data += 16 * Lanes) {
        __m128i b[Lanes];
        for (size_t j = 0; j < Lanes; ++j)
            b[j] = Load(data + 16 * j);
        if constexpr (Decrypt)
            DecryptN<Lanes>(b, k);
        else
            EncryptN<Lanes>(b, k);
        for (size_t j = 0; j < Lanes; ++j)
            Store(data + 16 * j, b[j]);
    }
    for (; blocks > 0; --blocks, data += 16) {
        __m128i b = Load(data);
        if constexpr (Decrypt)
            DecryptN<1>(&b, k);
        else
            EncryptN<1>(&b, k);
        Store(data, b);
    }
}

} // namespace

TESSALY_AES_TARGET void AesNiEncrypt(const uint8_t* encKeys, int32_t rounds, uint8_t* data, size_t blocks) {
    Ecb<false>(encKeys, rounds, data, blocks);
}

TESSALY_AES_TARGET void AesNiDecrypt(const uint8_t* decKeys, int32_t rounds, uint8_t* data, size_t blocks) {
    Ecb<true>(decKeys, rounds, data, blocks);
}

TESSALY_AES_TARGET void AesNiEncryptCbc(const uint8_t* encKeys, int32_t rounds, uint8_t* data, size_t blocks,
                                        uint8_t* chain) {
    TRoundKeys k;
    LoadKeys(encKeys, rounds, k);
    __m128i c = Load(chain);
    for (; blocks > 0; --blocks, data += 16) {
        // One variable serves as cipher output and as the chaining value for the next block, so
        // with no blocks the chain is stored back unchanged.
        c = _mm_xor_si128(c, Load(data));
        EncryptN<1>(&c, k);
        Store(data, c);
    }
    Store(chain, c);
}

TESSALY_AES_TARGET void AesNiDecryptCbc(const uint8_t* decKeys, int32_t rounds, uint8_t* data, size_t blocks,
                                        uint8_t* chain) {
    TRoundKeys k;
    LoadKeys(decKeys, rounds, k);
    __m128i previous = Load(chain);
    for (; blocks >= Lanes; blocks -= Lanes, data += 16 * Lanes) {
        __m128i c[Lanes], b[Lanes];
        // The ciphertext is kept in c because the stores overwrite it in place, while each
        // following block still needs it for its XOR.
        for (size_t j = 0; j < Lanes; ++j)
            b[j] = c[j] = Load(data + 16 * j);
        DecryptN<Lanes>(b, k);
        Store(data, _mm_xor_si128(b[0], previous));
        for (size_t j = 1; j < Lanes; ++j)
            Store(data + 16 * j, _mm_xor_si128(b[j], c[j - 1]));
        // Carries the last ciphertext block into the next group, the single loop or the caller's
        // chain.
        previous = c[Lanes - 1];
    }
    for (; blocks > 0; --blocks, data += 16) {
        const __m128i c = Load(data);
        __m128i b = c;
        DecryptN<1>(&b, k);
        Store(data, _mm_xor_si128(b, previous));
        previous = c;
    }
    Store(chain, previous);
}

TESSALY_AES_TARGET void AesNiCtr(const uint8_t* encKeys, int32_t rounds, uint8_t* counter, bool gcm,
                                 uint8_t* data, size_t blocks) {
    TRoundKeys k;
    LoadKeys(encKeys, rounds, k);
    TCounter ctr(counter, gcm);
    for (; blocks >= Lanes; blocks -= Lanes, data += 16 * Lanes) {
        __m128i b[Lanes];
        for (size_t j = 0; j < Lanes; ++j) {
            // The block is taken before the step, so the caller's counter is the first one used,
            // and on return it is the next unused one.
            b[j] = ctr.Block();
            ctr.Step();
        }
        EncryptN<Lanes>(b, k);
        for (size_t j = 0; j < Lanes; ++j)
            Store(data + 16 * j, _mm_xor_si128(b[j], Load(data + 16 * j)));
    }
    for (; blocks > 0; --blocks, data += 16) {
        __m128i b = ctr.Block();
        ctr.Step();
        EncryptN<1>(&b, k);
        Store(data, _mm_xor_si128(b, Load(data)));
    }
    ctr.Save(counter);
}

// Fills the table with H, H^2, H^3 and so on, each the previous entry times H. Entries are stored
// in reversed form, so GHashN loads them without converting.
TESSALY_AES_TARGET void GHashClmulInit(const uint8_t* h, uint8_t* powers) {
    const __m128i key = Reverse(Load(h));
    __m128i power = key;
    Store(powers, power);
    for (size_t i = 1; i < GHashPowersSize / 16; ++i) {
        TProduct p = ZeroProduct();
        MulAdd(p, power, key);
        power = Reduce(p);
        Store(powers + 16 * i, power);
    }
}

TESSALY_AES_TARGET void GHashClmul(uint8_t* acc, const uint8_t* powers, const uint8_t* data, size_t blocks) {
    // The accumulator is kept in ordinary block order between calls and reversed only while in
    // use. Whole blocks are taken; padding a short last one is up to the caller.
    __m128i x = Reverse(Load(acc));
    for (; blocks >= Lanes; blocks -= Lanes, data += 16 * Lanes) {
        __m128i b[Lanes];
        for (size_t j = 0; j < Lanes; ++j)
            b[j] = Load(data + 16 * j);
        x = GHashN<Lanes>(x, b, powers);
    }
    for (; blocks > 0; --blocks, data += 16) {
        const __m128i b = Load(data);
        x = GHashN<1>(x, &b, powers);
    }
    Store(acc, Reverse(x));
}

TESSALY_AES_TARGET void AesNiGcmEncrypt(const uint8_t* encKeys, int32_t rounds, uint8_t* counter,
                                        uint8_t* acc, const uint8_t* powers, uint8_t* data, size_t blocks) {
    TRoundKeys k;
    LoadKeys(encKeys, rounds, k);
    TCounter ctr(counter, true);
    __m128i x = Reverse(Load(acc));
    for (; blocks >= Lanes; blocks -= Lanes, data += 16 * Lanes) {
        __m128i b[Lanes];
        for (size_t j = 0; j < Lanes; ++j) {
            // Steps before use, unlike AesNiCtr: the counter passed in is the last one used, and
            // so is the one saved at the end.
            ctr.Step();
            b[j] = ctr.Block();
        }
        EncryptN<Lanes>(b, k);
        for (size_t j = 0; j < Lanes; ++j) {
            // GHASH covers the ciphertext, so b is turned into ciphertext here and hashed after
            // the stores.
            b[j] = _mm_xor_si128(b[j], Load(data + 16 * j));
            Store(data + 16 * j, b[j]);
        }
        x = GHashN<Lanes>(x, b, powers);
    }
    for (; blocks > 0; --blocks, data += 16) {
        ctr.Step();
        __m128i b = ctr.Block();
        EncryptN<1>(&b, k);
        b = _mm_xor_si128(b, Load(data));
        Store(data, b);
        x = GHashN<1>(x, &b, powers);
    }
    ctr.Save(counter);
    Store(acc, Reverse(x));
}

TESSALY_AES_TARGET void AesNiGcmDecrypt(const uint8_t* encKeys, int32_t rounds, uint8_t* counter,
                                        uint8_t* acc, const uint8_t* powers, uint8_t* data, size_t blocks) {
    TRoundKeys k;
    LoadKeys(encKeys, rounds, k);
    TCounter ctr(counter, true);
    __m128i x = Reverse(Load(acc));
    for (; blocks >= Lanes; blocks -= Lanes, data += 16 * Lanes) {
        __m128i c[Lanes], b[Lanes];
        for (size_t j = 0; j < Lanes; ++j) {
            c[j] = Load(data + 16 * j);
            ctr.Step();
            b[j] = ctr.Block();
        }
        // The hash must take the received ciphertext, so it works on the copies in c, which also
        // supply the XOR below once the key stream is ready.
        x = GHashN<Lanes>(x, c, powers);
        EncryptN<Lanes>(b, k);
        for (size_t j = 0; j < Lanes; ++j)
            Store(data + 16 * j, _mm_xor_si128(b[j], c[j]));
    }
    for (; blocks > 0; --blocks, data += 16) {
        const __m128i c = Load(data);
        x = GHashN<1>(x, &c, powers);
        ctr.Step();
        __m128i b = ctr.Block();
        EncryptN<1>(&b, k);
        Store(data, _mm_xor_si128(b, c));
    }
    ctr.Save(counter);
    // Only the running hash goes back; no tag is computed or compared here.
    Store(acc, Reverse(x));
}

#else

// Never reached: the feature record has neither cfAESNI nor cfPCLMULQDQ here.
void AesNiEncrypt(const uint8_t*, int32_t, uint8_t*, size_t) {
    // Returning normally would leave the data unchanged while the caller took it for encrypted.
    std::abort();
}
void AesNiDecrypt(const uint8_t*, int32_t, uint8_t*, size_t) {
    std::abort();
}
void AesNiEncryptCbc(const uint8_t*, int32_t, uint8_t*, size_t, uint8_t*) {
    std::abort();
}
void AesNiDecryptCbc(const uint8_t*, int32_t, uint8_t*, size_t, uint8_t*) {
    std::abort();
}
void AesNiCtr(const uint8_t*, int32_t, uint8_t*, bool, uint8_t*, size_t) {
    std::abort();
}
void GHashClmulInit(const uint8_t*, uint8_t*) {
    std::abort();
}
void GHashClmul(uint8_t*, const uint8_t*, const uint8_t*, size_t) {
    std::abort();
}
void AesNiGcmEncrypt(const uint8_t*, int32_t, uint8_t*, uint8_t*, const uint8_t*, uint8_t*, size_t) {
    std::abort();
}
void AesNiGcmDecrypt(const uint8_t*, int32_t, uint8_t*, uint8_t*, const uint8_t*, uint8_t*, size_t) {
    std::abort();
}

#endif

} // namespace tessaly
