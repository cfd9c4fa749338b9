#pragma once
// TBigInteger: the arbitrary-precision signed integer under RSA, DSA, Diffie-Hellman,
// the elliptic curves, SSH multi-precision integers and the TDS decimal writer.
//
// Representation (the contract callers and tests rely on):
// - 32-bit words, least significant first; DataLength() of them carry the value.
// - The word at index DataLength() is the sign word: 0 for a non-negative value,
//   0xFFFFFFFF for a negative one, which is then its two's complement over the used
//   words. Every word from there to the end of the array equals the sign word.
// - Canonical form, kept by every constructor and operation: a non-negative value has
//   a non-zero top word (zero is one zero word); a negative value uses the fewest
//   words whose top word is non-zero with all-ones words above (-1 is [FFFFFFFF],
//   -2^32 is [00000000, FFFFFFFF]). Comparisons rely on it.
// - The word array is padded to an even length, so the kernels (crypto/
//   QvBigIntegerKernels.h) read it as 64-bit limbs. It is wiped when freed.
// - A default-constructed value is empty (no words, DataLength 0): a fresh result
//   object for the division routines; it reads as zero.
//
// Values are owned by value: operations return a new TBigInteger and leave their
// operands unchanged, except those named InPlace and Assign/SetZero/Normalize/SetBit/
// GenerateRandomBits. A copy takes the words and the used length only. Const
// operations only read, so threads may share a value they do not change.
//
// Cached data: a value used as a modulus keeps its reduction data (Barrett's
// constant, and Montgomery's for an odd modulus), one used as a field polynomial its
// list of term exponents. Each is built once, under the value's lock, by the first
// caller that needs it, and is then only read: threads sharing one prepared modulus
// reduce in parallel, each with scratch of its own. A move takes the cache along with
// the words; every change of the words drops it, so no stale data survives them. A
// value is not changed, nor its cache cleared, while other threads compute with it.
//
// Constant time: ModPow runs the same squarings and multiplications for every
// exponent of one bit length, reads its window table whole, and masks its final
// subtractions; Barrett's reduction (ModMul) masks its subtractions too. Gcd,
// ModInverse, the primality test and the conversions take variable time: secrets stay
// off them (blinding, or arithmetic of fixed width).
//
// Errors: EHxError with seInvalidInputArgs, seNegativeUnderflow,
// seInvalidBigIntegerRadix, seValueHasNoInverse, seNotPositiveExponents or
// seInternalError; a zero divisor or modulus raises EDivByZero.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/QvBigIntegerKernels.h"
#include "crypto/QvRNG.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlBcd.h"
#include "runtime/RtlClasses.h"

namespace tessaly {

struct TBigIntegerCache;
struct TPolyData;
namespace BigLimbs {
struct TModulusData;
}

class TBigInteger : public TPersistent {
    TESSALY_CLASS(TBigInteger, TPersistent)
public:
    using TLimbs = BigLimbs::TLimbs;

    TBigInteger() = default;
    TBigInteger(const TBigInteger& source);
    TBigInteger(TBigInteger&& source) noexcept;
    TBigInteger& operator=(const TBigInteger& source);
    TBigInteger& operator=(TBigInteger&& source) noexcept;
    ~TBigInteger() override;

    // ---- construction
    static TBigInteger CreateFromInt64(int64_t value);
    // With isUnsigned the 64 bits are read as an unsigned number (-1 gives 2^64 - 1).
    static TBigInteger CreateFromInt64Ex(int64_t value, bool isUnsigned);
    static TBigInteger CreateCopy(const TBigInteger& source);
    // The number `text` spells in `radix`: blanks and control characters around it are
    // ignored, letters of either case, an optional leading "-", no "+".
    static TBigInteger CreateFromString(std::string_view text, int32_t radix);
    // Big-endian unsigned bytes; never negative; no bytes give zero.
    static TBigInteger CreateFromBytes(const TBytes& data);
    static TBigInteger CreateFromBytesRange(const TBytes& data, int32_t offset, int32_t count);
    // Words most significant first (words[0] is the top word); none give zero.
    static TBigInteger CreateFromWords(const TLongWordArr& words);
    // Every decimal digit of the BCD as one unsigned integer: sign and scale are
    // ignored (-12.5 gives 125). A precision above 64 is refused.
    static TBigInteger CreateFromBCD(const TBcd& value);
    // A magnitude in limbs (any length, high zero limbs allowed) and a sign.
    static TBigInteger CreateFromMagnitude(TLimbs magnitude, bool negative);

    // ---- representation
    int32_t DataLength() const { return FDataLength; }
    // Number of 32-bit words in the array (used words, sign word, padding).
    int32_t ArrayLength() const { return static_cast<int32_t>(2 * FLimbs.size()); }
    // Word `index` of the array; beyond the array the sign word.
    uint32_t Data(int32_t index) const;
    // The limbs of the array (ArrayLength() / 2 of them), for the kernels.
    const uint64_t* Limbs() const { return FLimbs.data(); }
    // |value| as limbs without high zero limbs (empty for zero).
    TLimbs Magnitude() const;

    void Assign(const TPersistent* source) override;
    void SetZero();
    // Drops high zero words of a non-negative value (values are canonical already;
    // kept for callers that count on it).
    void Normalize();

    // ---- tests and comparisons
    bool IsNegative() const;
    bool IsZeroOrNegative() const;
    bool IsEqual(const TBigInteger* value) const;
    bool IsEqual(const TBigInteger& value) const { return IsEqual(&value); }
    bool NotEqual(const TBigInteger& value) const { return !IsEqual(&value); }
    bool GreaterThan(const TBigInteger& value) const { return CompareTo(value) > 0; }
    bool LessThan(const TBigInteger& value) const { return CompareTo(value) < 0; }
    bool GreaterOrEqual(const TBigInteger& value) const { return CompareTo(value) >= 0; }
    bool LessOrEqual(const TBigInteger& value) const { return CompareTo(value) <= 0; }
    int CompareTo(const TBigInteger& value) const;

    // ---- bits
    // Sets bit `index` in place (for a negative value: of its two's complement).
    void SetBit(uint32_t index);
    // Bit `index` of the used words; false beyond them, for negative values too.
    bool TestBit(uint32_t index) const;
    // Significant bits of a non-negative value (0 for zero and for the empty value).
    int32_t BitCount() const;

    // ---- conversions
    std::string ToStringRadix(int32_t radix) const;
    std::string ToString() const { return ToStringRadix(10); }
    // The low 64 bits of the two's complement: exact for every value in Int64's range.
    int64_t ToInt64() const;
    // The 32 bits of word 0.
    int32_t ToInteger() const;
    TBytes GetBytes() const { return GetBytesPadded(-1); }
    // Big-endian magnitude of a non-negative value, left-filled with zero bytes to
    // `len` bytes; -1 asks for the shortest form (one zero byte for zero).
    TBytes GetBytesPadded(int32_t len) const;
    // Little-endian magnitude, shortest form, at least one byte.
    TBytes GetBytesLE() const;
    // A copy of the used words, least significant first.
    TLongWordArr GetWords() const;
    // Writes GetBytes() of `value` least significant first into buffer[offset ..];
    // returns the number of bytes. The buffer is not resized.
    static int32_t ToLittleEndian(const TBigInteger& value, TBytes& buffer, int32_t offset);
    // A little-endian unsigned number as its minimal big-endian bytes.
    static TBytes LittleToBigEndian(const TBytes& data);
    static TBytes LittleToBigEndian(const TBytes& data, int32_t offset, int32_t count);

    // ---- arithmetic
    TBigInteger Add(const TBigInteger& value) const;
    TBigInteger Subtract(const TBigInteger& value) const;
    TBigInteger Multiply(const TBigInteger& value) const;
    TBigInteger AddInt64(int64_t value) const;
    TBigInteger SubtractInt64(int64_t value) const;
    TBigInteger MultiplyInt64(int64_t value) const;
    TBigInteger Negate() const;
    TBigInteger Abs() const;
    TBigInteger Max(const TBigInteger& value) const;
    TBigInteger Min(const TBigInteger& value) const;
    // Self * 2^count (negative values keep their sign); count <= 0 gives a copy.
    TBigInteger ShiftLeft(int32_t count) const;
    // floor(Self / 2^count); count <= 0 gives a copy.
    TBigInteger ShiftRight(int32_t count) const;
    // Self := floor(Self / 2).
    void ShiftRightOneInPlace();

    // Quotient truncated toward zero: -7 div 2 = -3.
    TBigInteger Divide(const TBigInteger& value) const;
    // Residue in [0, |value|) whatever the signs: -7 mod 3 = 2, 7 mod -3 = 1.
    TBigInteger Modulo(const TBigInteger& value) const;
    TBigInteger ModuloInt64(int64_t value) const;
    // x in [0, |modulus|) with Self x = 1 (mod modulus); Self is reduced first, so it
    // may be negative or longer than the modulus. 1 gives 1.
    TBigInteger ModInverse(const TBigInteger& modulus) const;
    // Quotient and remainder of a non-negative dividend by a divisor of one used word
    // (DivModSingleWord) or of two or more (DivModWords), into the given objects.
    static void DivModSingleWord(const TBigInteger& dividend, const TBigInteger& divisor,
                                 TBigInteger& quotient, TBigInteger& remainder);
    static void DivModWords(const TBigInteger& dividend, const TBigInteger& divisor, TBigInteger& quotient,
                            TBigInteger& remainder);

    // ---- bitwise: the used words as bit patterns, the shorter extended with zeros;
    // the result is never negative.
    TBigInteger Or(const TBigInteger& value) const;
    TBigInteger And(const TBigInteger& value) const;
    TBigInteger Xor(const TBigInteger& value) const;
    void XorInPlace(const TBigInteger& value);

    // Word-array shifts: the first `length` words left by `count` bits, growing the
    // array by a word for each carry out of the top, returning the new used length;
    // the whole array right by `count` bits, returning the used length left.
    static int32_t ShiftLeftWords(TLongWordArr& words, int32_t length, int32_t count);
    static int32_t ShiftRightWords(TLongWordArr& words, int32_t count);

    // ---- modular arithmetic (QvBigIntegerModular.cpp)
    // Self^exponent mod |modulus|. The modulus is prepared (PrepareBarrett) and keeps
    // its data; an odd one takes Montgomery's fixed-window ladder, an even one the
    // same ladder on Barrett's reduction. Exponent 0 gives 1, modulus 1 gives 0.
    // seNotPositiveExponents for a negative base or exponent; EDivByZero for modulus 0.
    TBigInteger ModPow(const TBigInteger& exponent, const TBigInteger& modulus) const;
    // Builds the reduction data of this modulus (taken as |Self|) once; later calls
    // return at once. EDivByZero for zero.
    void PrepareBarrett() const;
    // Drops the reduction data; nothing when there are none.
    void ClearBarrett() const;
    // Whether the reduction data exist.
    bool Prepared() const;
    // Self mod modulus with the modulus's reduction data; seInvalidInputArgs when it
    // has none. Exact for every Self (values of more than twice the modulus's words,
    // and negative ones, take the long division).
    TBigInteger BarrettReduce(const TBigInteger& modulus) const;
    // (Self * value) reduced as BarrettReduce does.
    TBigInteger ModMul(const TBigInteger& value, const TBigInteger& modulus) const;
    // gcd(|Self|, |value|); gcd(0, 0) is 0.
    TBigInteger Gcd(const TBigInteger& value) const;
    // Whether bit 0 is set (false for the empty value).
    bool IsOdd() const;

    // In place: Self becomes a random value whose top bit is bit bits - 1 (and bit
    // bits - 2 too when bits is a multiple of 32). seInvalidInputArgs for bits below
    // 1, seInternalError ("Internal Error") without a random source.
    void GenerateRandomBits(int32_t bits, const std::shared_ptr<IHxRandom>& random);
    // An odd probable prime of exactly `bits` bits (at least 2), passing `rounds`
    // Rabin-Miller rounds.
    static TBigInteger GeneratePseudoPrime(int32_t bits, int32_t rounds,
                                           const std::shared_ptr<IHxRandom>& random);
    // Trial division by the primes below 2000, then RabinMillerTest, on |Self|.
    bool IsProbablePrime(int32_t rounds) const;
    // `rounds` Rabin-Miller rounds on |Self|, bases drawn uniformly from 2 .. n - 2 by
    // the big integers' random generator.
    bool RabinMillerTest(int32_t rounds) const;

    // ---- polynomials over GF(2) (QvBigIntegerPoly.cpp)
    // A non-negative value is the polynomial whose coefficient of x^i is bit i. A
    // field polynomial has three or five terms, the constant term among them; its
    // exponent list is built once (BuildPolyExponents) before it reduces anything, and
    // with it the product path (carry-less multiply instructions when the processor
    // record allows them, else 3-bit windows over 32-bit words).
    void BuildPolyExponents() const;
    // The exponents of the terms, highest first; builds them when needed.
    TIntArr GetPolyExponents() const;
    TBigInteger PolyMod(const TBigInteger& poly) const;
    TBigInteger PolySquareMod(const TBigInteger& poly) const;
    TBigInteger PolyMultiplyMod(const TBigInteger& value, const TBigInteger& poly) const;
    // seInvalidInputArgs when Self is 0 modulo poly (or shares a factor with a
    // reducible poly).
    TBigInteger PolyInverseMod(const TBigInteger& poly) const;
    TBigInteger PolyDivideMod(const TBigInteger& value, const TBigInteger& poly) const;
    // The 64-bit carry-less product of two words.
    static void PolyMul1x1(uint32_t a, uint32_t b, uint32_t& hi, uint32_t& lo);
    // r[0 .. 3] = (a1:a0)(b1:b0) carry-less, r[0] least significant.
    static void PolyMul2x2(uint32_t (&r)[4], uint32_t a1, uint32_t a0, uint32_t b1, uint32_t b0);
    // The low, respectively high, 16 bits of w spread to the even bit positions.
    static uint32_t PolySqrLow(uint32_t w);
    static uint32_t PolySqrHigh(uint32_t w);
    static int32_t NumBitsWord(uint32_t w);

private:
    // Takes a two's-complement limb array (the top limb's top bit is the sign) and
    // fits it to the canonical form.
    static TBigInteger FromTwosComplement(TLimbs limbs);
    void Canonicalize();
    uint64_t SignLimb() const { return IsNegative() ? ~uint64_t(0) : 0; }
    // The used words as an unsigned pattern (sign word masked off), in limbs.
    TLimbs UsedPattern() const;
    enum TBitOp { boOr, boAnd, boXor };
    static TLimbs CombinePatterns(const TBigInteger& a, const TBigInteger& b, TBitOp op);

    // The cache block, made on first use; nullptr when nothing is cached.
    TBigIntegerCache& Cache() const;
    // Frees the cache: the words are about to change.
    void DropCache();
    // The published parts of the cache; nullptr while not built.
    const BigLimbs::TModulusData* ReductionData() const;
    const TPolyData* PolyData() const;
    // The coefficients as limbs (empty for zero); seInvalidInputArgs when negative.
    TLimbs PolyMagnitude() const;

    TLimbs FLimbs;
    int32_t FDataLength = 0;
    mutable std::atomic<TBigIntegerCache*> FCache{nullptr};
};

} // namespace tessaly
